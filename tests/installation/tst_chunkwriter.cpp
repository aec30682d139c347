/*
 * Drives TChunkWriter over a download plan and checks what each received body does to the files.
 * Each data row gives the files in a letter notation, the order in which bodies arrive, the cache
 * bound and whether the writer is cancelled first. The test writes the kept chunks to disk, builds
 * the plan with buildDownloadPlan and starts the writer with the plan's files and place counts. It
 * then feeds every body through process() and compares the step each one ended in, the places
 * written, completeness and the final bytes.
 */
#include "installation/chunkwriter.h"

#include "shared/sha256.h"
#include "support/hostilezpaq.h"
#include "support/packedbuffers.h"
#include "support/randombytes.h"
#include "support/testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace korvane::launcher;
using korvane::test::readAll;
using korvane::test::writeAll;

namespace {

QByteArray contentOf(QChar letter)
{
    // Seeded by the letter's code unit, so one letter always yields the same 1000 bytes, and two
    // files naming one letter share a content.
    return korvane::test::randomBytes(1000, letter.unicode());
}

// "name:abc" is a file of the contents a, b and c in that order; an upper-case letter is a chunk that is
// on the disk already and kept.
TFileToDownload fileOf(const QString& line)
{
    TFileToDownload file;
    file.localFile = line.section(':', 0, 0);
    const QString letters = line.section(':', 1);
    QByteArray data;
    for (int i = 0; i < letters.size(); ++i) {
        const QByteArray piece = contentOf(letters[i].toLower());
        TChunkInPackage chunk;
        // The URL path is the lower-case letter, so every use of a letter, kept or not, maps to
        // one URL and one plan entry. The test finds entries by this path.
        chunk.url = QUrl(QStringLiteral("http://127.0.0.1:1/") + letters[i].toLower());
        chunk.packedSize = quint64(piece.size());
        chunk.unpackedSize = quint64(piece.size());
        chunk.unpackedHash = shared::TSha256::hash(piece);
        file.chunks.push_back(chunk);
        // Example: "Abcd" has chunks a, b, c and d and downloads indices 1, 2 and 3.
        if (letters[i].isLower())
            file.chunkIndicesToDownload.push_back(i);
        data += piece;
    }
    file.unpackedSize = quint64(data.size());
    file.unpackedHash = shared::TSha256::hash(data);
    return file;
}

// What the file holds when it is whole, and what is on the disk before the run: its kept chunks.
QByteArray wholeContent(const QString& line, bool keptOnly)
{
    QByteArray data;
    for (const QChar letter : line.section(':', 1))
        data += keptOnly && letter.isLower() ? QByteArray(1000, '?') : contentOf(letter.toLower());
    return data;
}

// The body of a letter as the server sends it: "b" plain, "b!" with a byte changed, "b*" packed.
QByteArray bodyOf(const QString& token)
{
    QByteArray body = contentOf(token[0]);
    // Flipping one bit of byte 10 keeps the size but changes the hash, so the body fails at the
    // check step.
    if (token.endsWith('!'))
        body[10] = char(body[10] ^ 0x20);
    if (token.endsWith('*')) {
        const std::string stored = korvane::test::zpaqStoredBlock(
            std::string(4, '\0'), std::string(1, '\0') + body.toStdString()); // no post-processor
        body = korvane::test::packedBuffer(
            packbuf::ECodecId::ZPAQ, quint64(body.size()), QByteArray::fromStdString(stored));
    }
    return body;
}

char stepLetter(TChunkWriter::EStep step)
{
    switch (step) {
    case TChunkWriter::EStep::Unpack:
        return 'U';
    case TChunkWriter::EStep::Check:
        return 'C';
    case TChunkWriter::EStep::Save:
        return 'S';
    }
    // Reached only for a value outside the three enumerators.
    return '?';
}

class TestChunkWriter : public QObject
{
    Q_OBJECT

private slots:
    void writesChunksIntoTheirFiles_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("bodies");
        QTest::addColumn<int>("maxCachedChunks");
        QTest::addColumn<bool>("cancelled");
        // The step each body ended in (S saved, C check failed, U unpack failed), the places written
        // and whether every file is whole.
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("writes");
        QTest::addColumn<bool>("complete");

        // A file that keeps its first chunk is written front first: what arrives before its front waits.
        QTest::newRow("front late, copies in memory")
            << QStringList { "front.bin:Abcd" } << "d c b" << 100 << false << "SSS" << 3 << true;
        QTest::newRow("front late, copies past the bound in a temporary file")
            << QStringList { "front.bin:Abcd" } << "d c b" << 0 << false << "SSS" << 3 << true;
        // The one body for a fills a in both files and b fills two.bin, so two bodies make three
        // writes.
        QTest::newRow("chunk shared by two new files")
            << QStringList { "one.bin:a", "two.bin:ba" } << "a b" << 100 << false << "SS" << 3 << true;
        // b goes straight into new.bin but must wait in front.bin, which is written front first,
        // until c arrives. That makes three places in all.
        QTest::newRow("chunk shared by a waiting file and a new one")
            << QStringList { "front.bin:Acb", "new.bin:b" } << "b c" << 100 << false << "SS" << 3 << true;
        // The failed body writes nothing, so only a is written and one.bin stays incomplete.
        QTest::newRow("body that does not match its hash")
            << QStringList { "one.bin:ab" } << "b! a" << 100 << false << "CS" << 1 << false;
        QTest::newRow("packed body") << QStringList { "one.bin:a" } << "a*" << 100 << false << "S" << 1 << true;
        // Cancelled before any body arrives, the packed body stops at unpacking and nothing is
        // written.
        QTest::newRow("packed body after cancel")
            << QStringList { "one.bin:a" } << "a*" << 100 << true << "U" << 0 << false;
    }

    void writesChunksIntoTheirFiles()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, bodies);
        QFETCH(int, maxCachedChunks);
        QFETCH(bool, cancelled);
        QFETCH(QString, steps);
        QFETCH(int, writes);
        QFETCH(bool, complete);

        QTemporaryDir folder;
        auto helper = std::make_shared<TLauncherFilesystemHelper>();
        helper->getLauncherSettings()->chunkVerification = false;
        // The bound comes from the row: 100 keeps waiting copies in memory, and 0 pushes them into
        // a temporary file.
        helper->getLauncherSettings()->maxCachedChunks = maxCachedChunks;
        std::vector<TFileToDownload> inputs;
        for (const QString& line : files) {
            inputs.push_back(fileOf(line));
            // Only a file with an upper-case letter has kept chunks, so only such files are
            // written to disk beforehand.
            if (line.section(':', 1) != line.section(':', 1).toLower())
                QVERIFY(writeAll(folder.filePath(inputs.back().localFile), wholeContent(line, true)));
        }
        TDownloadPlan plan = buildDownloadPlan(inputs, false);
        // The entries are copied before the plan's files are moved into the writer, because the
        // loop below still needs them to look up bodies.
        const std::vector<TDownloadEntry> entries = plan.entries;

        TChunkWriter writer(helper);
        writer.setTarget(QDir(folder.path()), NormalInstallationMode);
        writer.start(std::move(plan.files), plan.placesPerContent);
        if (cancelled)
            writer.cancel();
        QString ended;
        for (const QString& token : bodies.split(' ')) {
            const auto entry = std::find_if(entries.begin(), entries.end(),
                [&](const TDownloadEntry& e) { return e.url.path() == QStringLiteral("/") + token[0]; });
            QVERIFY(entry != entries.end());
            const TChunkWriter::TResult result = writer.process(*entry, bodyOf(token));
            // An error message is present exactly when the body did not reach Save.
            QCOMPARE(result.errorMessage.isEmpty(), result.step == TChunkWriter::EStep::Save);
            ended += stepLetter(result.step);
        }
        QCOMPARE(ended, steps);
        QCOMPARE(int(writer.takeWrittenChunks().size()), writes);
        // A second take returns nothing, so taking empties the writer's list.
        QVERIFY(writer.takeWrittenChunks().empty());
        QCOMPARE(writer.allFilesComplete(), complete);
        // An incomplete run leaves gaps in its files, so their bytes are not compared.
        if (!complete)
            return;
        for (const QString& line : files)
            QCOMPARE(readAll(folder.filePath(line.section(':', 0, 0))), wholeContent(line, false));
        // Every cached copy went with its last place.
        for (const TDownloadEntry& entry : entries)
            QCOMPARE(writer.pendingUseCount(entry.unpackedHash), 0);
    }
};

} // namespace

QTEST_GUILESS_MAIN(TestChunkWriter)
#include "tst_chunkwriter.moc"
