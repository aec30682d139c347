/*
 * Checks buildDownloadPlan, which turns the files to download into three things. The first is
 * entries, one per URL, each with the files it is written into. The second is a count of places
 * per content hash. The third is one shared state per file, saying how the file is written and
 * where each chunk lies. Inputs use a short text notation parsed by fileOf, and entriesOf,
 * placesOf, writersOf and unfitOf render the plan back into strings, so each data row states the
 * whole expected plan.
 */
#include "installation/downloadplan.h"

#include <QtTest>

#include <limits>
#include <optional>

using namespace korvane::launcher;

namespace {

// A file written as "NAME[@SIZE][[I,J,...]]: URL[=CONTENT]:SIZE ...": the content defaults to the URL's
// name, the file's size to the sum of its chunks and the indices to download to every chunk once.
TFileToDownload fileOf(const QString& line)
{
    // The first colon ends the head, since names hold none; the colons inside chunk tokens are
    // split apart later.
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    QString head = line.left(colon).trimmed();
    TFileToDownload file;
    std::optional<quint64> size;
    std::optional<std::vector<int>> indices;
    if (const qsizetype bracket = head.indexOf(QLatin1Char('[')); bracket >= 0) {
        std::vector<int> listed;
        // chopped(1) drops the closing bracket. "A[]" yields an explicit empty list, meaning
        // nothing to fetch, unlike a head with no brackets.
        for (const QString& index : head.mid(bracket + 1).chopped(1).split(QLatin1Char(','), Qt::SkipEmptyParts))
            listed.push_back(index.toInt());
        indices = listed;
        head = head.left(bracket);
    }
    if (const qsizetype at = head.indexOf(QLatin1Char('@')); at >= 0) {
        size = head.mid(at + 1).toULongLong();
        head = head.left(at);
    }
    file.localFile = head;
    quint64 total = 0;
    for (const QString& token : line.mid(colon + 1).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList nameAndSize = token.split(QLatin1Char(':'));
        const QStringList urlAndContent = nameAndSize[0].split(QLatin1Char('='));
        TChunkInPackage chunk;
        chunk.url = QUrl(QStringLiteral("http://127.0.0.1:1/") + urlAndContent[0]);
        chunk.unpackedSize = nameAndSize[1].toULongLong();
        // Packed size equals unpacked size, since nothing here is packed.
        chunk.packedSize = chunk.unpackedSize;
        // The hash is the part after '=', or the URL name when there is none: "y1=y:7" has URL y1,
        // size 7 and hash y.
        chunk.unpackedHash = urlAndContent.value(urlAndContent.size() - 1).toLatin1();
        total += chunk.unpackedSize;
        file.chunks.push_back(chunk);
    }
    // Without @SIZE the file is exactly as long as its chunks.
    file.unpackedSize = size.value_or(total);
    if (indices) {
        file.chunkIndicesToDownload = *indices;
    } else {
        for (int i = 0; i < int(file.chunks.size()); ++i)
            file.chunkIndicesToDownload.push_back(i);
    }
    return file;
}

// "URL>FILE,FILE" per entry, in plan order.
QStringList entriesOf(const TDownloadPlan& plan)
{
    QStringList entries;
    for (const TDownloadEntry& entry : plan.entries) {
        QStringList files;
        for (const auto& file : entry.files)
            files << file->localFile;
        // Drops the path's leading slash to give back the name used in the row.
        entries << entry.url.path().mid(1) + QLatin1Char('>') + files.join(QLatin1Char(','));
    }
    return entries;
}

// "CONTENT=PLACES", sorted by content.
QStringList placesOf(const TDownloadPlan& plan)
{
    QStringList places;
    // Keys are content hashes, and values count how many places across all files take that
    // content.
    for (auto it = plan.placesPerContent.cbegin(); it != plan.placesPerContent.cend(); ++it)
        places << QString::fromLatin1(it.key()) + QLatin1Char('=') + QString::number(it.value());
    // Sorted so the expected list does not depend on the map's order.
    places.sort();
    return places;
}

// How each file is written: "any N" takes N places in any order, "front I J" writes those indices front first.
QStringList writersOf(const TDownloadPlan& plan)
{
    QStringList writers;
    for (const auto& file : plan.files) {
        // Outstanding indices are appended in either mode, so a row shows them whenever the state
        // holds any.
        QString writer = file->anyOrder ? QStringLiteral("any %1").arg(file->placesLeft) : QStringLiteral("front");
        for (const int index : file->outstandingChunkIndices)
            writer += QLatin1Char(' ') + QString::number(index);
        writers << writer;
    }
    return writers;
}

QStringList unfitOf(const TDownloadPlan& plan)
{
    QStringList unfit;
    for (const TDownloadEntry& entry : plan.entries)
        if (!fitsInAFile(entry))
            unfit << entry.url.path().mid(1);
    return unfit;
}

} // namespace

class TestDownloadPlan : public QObject
{
    Q_OBJECT

private slots:
    void plan_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("chunkVerification");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("places");
        QTest::addColumn<QStringList>("writers");
        QTest::addColumn<QStringList>("unfit");

        QTest::newRow("empty") << QStringList() << false << QStringList() << QStringList() << QStringList()
                               << QStringList();
        QTest::newRow("nothing to fetch") << QStringList { "A[]: a:4" } << false << QStringList() << QStringList()
                                          << QStringList { "front" } << QStringList();
        // a3 begins at 10 in A but at 2 in B, so it comes before a2.
        QTest::newRow("chunk shared by files, by offset")
            << QStringList { "A: a1:4 a2:6 a3:5", "B: b1:2 a3:5" } << false
            << QStringList { "a1>A", "b1>B", "a3>A,B", "a2>A" } << QStringList { "a1=1", "a2=1", "a3=2", "b1=1" }
            << QStringList { "any 3", "any 2" } << QStringList();
        // The same files with verification on: each file is written front first and lists its
        // outstanding indices.
        QTest::newRow("chunk verification writes front first")
            << QStringList { "A: a1:4 a2:6 a3:5", "B: b1:2 a3:5" } << true
            << QStringList { "a1>A", "b1>B", "a3>A,B", "a2>A" } << QStringList { "a1=1", "a2=1", "a3=2", "b1=1" }
            << QStringList { "front 0 1 2", "front 0 1" } << QStringList();
        // Both places of x count, but the URL gets one entry for the file, not one per place.
        QTest::newRow("one content twice in a file")
            << QStringList { "C: x:3 x:3" } << false << QStringList { "x>C" } << QStringList { "x=2" }
            << QStringList { "any 2" } << QStringList();
        // Different URLs stay separate entries, while their shared hash still counts two places.
        QTest::newRow("one content under two URLs in two files")
            << QStringList { "D: y1=y:7", "E: y2=y:7" } << false << QStringList { "y1>D", "y2>E" }
            << QStringList { "y=2" } << QStringList { "any 1", "any 1" } << QStringList();
        // Only z1 is fetched for F, while both places count under z.
        QTest::newRow("one content under two URLs in one file")
            << QStringList { "F: z1=z:9 z2=z:9" } << false << QStringList { "z1>F" } << QStringList { "z=2" }
            << QStringList { "any 2" } << QStringList();
        // Listed back to front, x still begins at 0 in L.
        QTest::newRow("places listed back to front")
            << QStringList { "L[1,0]: x:3 x:3", "M: m:2 n:2" } << false << QStringList { "x>L", "m>M", "n>M" }
            << QStringList { "m=1", "n=1", "x=2" } << QStringList { "any 2", "any 2" } << QStringList();
        // Each repeated index counts as one place, and the file is written front first even with
        // verification off. h is never listed, so it gets no entry.
        QTest::newRow("a chunk listed many times")
            << QStringList { "G[0,0,0]: g:3 h:3" } << false << QStringList { "g>G" } << QStringList { "g=3" }
            << QStringList { "front 0 0 0" } << QStringList();
        // Only index 0 counts toward entries and places, but the writer keeps the indices as
        // listed.
        QTest::newRow("indices outside the table are left out")
            << QStringList { "H[-1,0,5]: h:2" } << false << QStringList { "h>H" } << QStringList { "h=1" }
            << QStringList { "front -1 0 5" } << QStringList();
        // Kept chunks still place the fetched ones: p3 begins at 8.
        QTest::newRow("partial update keys by the whole table")
            << QStringList { "P[2]: p1:4 p2:4 p3:4", "Q: q1:6 q2:6" } << false << QStringList { "q1>Q", "q2>Q", "p3>P" }
            << QStringList { "p3=1", "q1=1", "q2=1" } << QStringList { "front 2", "any 2" } << QStringList();
        // k is too big for J but fits K, and fitting one of its files keeps it off the unfit list.
        // big exceeds I, its only file.
        QTest::newRow("chunk that fits no file")
            << QStringList { "I@3: big:8", "J@4: k:8", "K: k:8" } << false << QStringList { "big>I", "k>J,K" }
            << QStringList { "big=1", "k=2" } << QStringList { "any 1", "any 1", "any 1" } << QStringList { "big" };
    }

    void plan()
    {
        QFETCH(QStringList, files);
        QFETCH(bool, chunkVerification);
        std::vector<TFileToDownload> inputs;
        for (const QString& line : files)
            inputs.push_back(fileOf(line));
        QFETCH(QStringList, entries);
        QFETCH(QStringList, places);
        QFETCH(QStringList, writers);
        QFETCH(QStringList, unfit);

        const TDownloadPlan plan = buildDownloadPlan(inputs, chunkVerification);
        QCOMPARE(entriesOf(plan), entries);
        QCOMPARE(placesOf(plan), places);
        QCOMPARE(writersOf(plan), writers);
        QCOMPARE(unfitOf(plan), unfit);
        // The plan keeps one state per input, in input order.
        QCOMPARE(plan.files.size(), inputs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i)
            QCOMPARE(plan.files[i]->localFile, inputs[i].localFile);
    }

    // Each entry holds the same state as the plan's file, so what one writer does the others see.
    void entriesShareTheFileState()
    {
        // Entry 0 is a1 in A; entry 1 is a2, written into both A and B.
        const TDownloadPlan plan = buildDownloadPlan({ fileOf("A: a1:4 a2:6"), fileOf("B: a2:6") }, false);
        QCOMPARE(plan.entries.size(), 2u);
        // The same pointers, not equal copies, so progress recorded through an entry shows in
        // plan.files.
        QCOMPARE(plan.entries[1].files[0].get(), plan.files[0].get());
        QCOMPARE(plan.entries[1].files[1].get(), plan.files[1].get());
        QCOMPARE(plan.entries[0].files[0].get(), plan.files[0].get());
    }

    void offsets_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QList<quint64>>("offsets");
        QTest::addColumn<int>("firstOutside");
        QTest::addColumn<bool>("reachesEnd");

        // 4 + 6 + 5 = 15 bytes. firstChunkOutsideFile equals the chunk count when every chunk ends
        // inside the file.
        QTest::newRow("exact") << "A: a:4 b:6 c:5" << QList<quint64> { 0, 4, 10 } << 3 << true;
        // The chunks cover 10 of 15 bytes, so none lies outside but they do not reach the end.
        QTest::newRow("chunks end early") << "A@15: a:4 b:6" << QList<quint64> { 0, 4 } << 2 << false;
        // c spans 10 to 18 in a 15-byte file, so it is the first chunk outside, and the chunks do
        // reach the end.
        QTest::newRow("last chunk runs past the end")
            << "A@15: a:4 b:6 c:8" << QList<quint64> { 0, 4, 10 } << 2 << true;
        // Offsets are still given for every chunk, and a, 4 bytes in a 3-byte file, is outside
        // from the start.
        QTest::newRow("first chunk larger than the file") << "A@3: a:4 b:1" << QList<quint64> { 0, 4 } << 0 << true;
        // An empty file needs no chunks to be reached, while the 5-byte file below is not reached.
        QTest::newRow("empty file, no chunks") << "A: " << QList<quint64>() << 0 << true;
        QTest::newRow("file without chunks") << "A@5: " << QList<quint64>() << 0 << false;
        // A zero-length chunk at offset 4 ends exactly at the end of the 4-byte file, so it counts
        // as inside.
        QTest::newRow("empty chunk at the end") << "A: a:4 b:0" << QList<quint64> { 0, 4 } << 2 << true;
    }

    void offsets()
    {
        QFETCH(QString, file);
        QFETCH(QList<quint64>, offsets);
        QFETCH(int, firstOutside);
        QFETCH(bool, reachesEnd);

        const TDownloadPlan plan = buildDownloadPlan({ fileOf(file) }, true);
        const TChunkedFileState& state = *plan.files.front();
        QCOMPARE(QList<quint64>(state.chunkOffsets.begin(), state.chunkOffsets.end()), offsets);
        QCOMPARE(state.firstChunkOutsideFile, std::size_t(firstOutside));
        QCOMPARE(state.chunksReachFileEnd, reachesEnd);
    }

    // A size near the top of the range must not wrap around and pass for a chunk inside the file.
    void hugeChunkLiesOutside()
    {
        TFileToDownload input = fileOf("A@10: a:4 b:4");
        // b begins at 4, and 4 + (2^64 − 3) wraps to 1, which a plain sum would place inside the
        // 10-byte file.
        input.chunks[1].unpackedSize = std::numeric_limits<quint64>::max() - 2;
        const TDownloadPlan plan = buildDownloadPlan({ input }, true);
        QCOMPARE(plan.files.front()->firstChunkOutsideFile, std::size_t(1));
        // The last entry is b's, at offset 4 after a's at 0.
        QVERIFY(!fitsInAFile(plan.entries.back()));
    }
};

QTEST_GUILESS_MAIN(TestDownloadPlan)
#include "tst_downloadplan.moc"
