/*
 * Tests TPackageFileDownloader against a loopback HTTP server that serves chunk bodies as they
 * are, as raw packed buffers or as packed buffers of raw deflate, each under a path derived from
 * its content. Each test starts from init's fresh server, temporary folder and launcher settings,
 * changes settings if it needs to, builds a downloader over a new download pool with
 * makeDownloader, and then either drives it through run or calls downloadFiles and watches its
 * signals itself. The checks cover the planned queue, the bytes on disk, the progress values, how
 * many requests the server saw and how many ran at once, and the reason and detail reported for
 * each failure. cleanup drops the pool before the server.
 */
#include "installation/packagefiledownloader.h"

#include "packbuf/unpackmemory.h"
#include "shared/downloadpool.h"
#include "shared/networkaccessmanagerwrapper.h"
#include "shared/sha256.h"
#include "support/flushrecorder.h"
#include "support/hostilezpaq.h"
#include "support/loopbackserver.h"
#include "support/packedbuffers.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <csignal>
#include <cstring>

using namespace korvane::launcher;
using korvane::test::packedBuffer;
using korvane::test::rawDeflate;
using korvane::test::TLoopbackServer;
using korvane::test::TResponse;
using korvane::test::TScript;
using packbuf::ECodecId;

// Registers TScript so that faults_data can use it as a column type.
Q_DECLARE_METATYPE(korvane::test::TScript)

namespace {

// How a chunk's body goes over the wire: the piece itself, a raw packed buffer around it, or a
// packed buffer holding its raw deflate stream.
enum class EPacking { None, Raw, Deflate };

// Every packed form records piece.size() as the unpacked size, so the downloader can check the
// size it unpacks against the chunk's.
QByteArray packBody(const QByteArray& piece, EPacking packing)
{
    switch (packing) {
    case EPacking::None:
        return piece;
    case EPacking::Raw:
        return packedBuffer(ECodecId::RAW, quint64(piece.size()), piece);
    case EPacking::Deflate:
        return packedBuffer(ECodecId::MINIZ, quint64(piece.size()), rawDeflate(piece));
    }
    // Reached only for a value outside the enumeration, which then gives an empty body.
    return {};
}

// Compressible but distinct per seed, so deflate has something to do and chunks differ.
QByteArray content(qsizetype size, int seed)
{
    // Fills the buffer with the seven letters 'a' to 'g', chosen from the high bits of a linear
    // congruential sequence. The same size and seed always give the same bytes, which is why a
    // test can compare a file with a second call to content.
    QByteArray data(size, Qt::Uninitialized);
    // The seed enters only the starting state, so two seeds give two different sequences of the
    // same length.
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char('a' + (x >> 16) % 7);
    }
    return data;
}

// Lower-case hex of a digest, used as the last part of a chunk's path.
QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Describes a chunk by its unpacked content: the size and SHA-256 come from the piece, and the
// packed size is whatever the caller passes. With unpack false the body is taken to be the content
// itself.
TChunkInPackage chunkOf(const QByteArray& piece, const QUrl& url, quint64 packedSize, bool unpack = true)
{
    TChunkInPackage chunk;
    chunk.url = url;
    chunk.packedSize = packedSize;
    chunk.unpackedSize = quint64(piece.size());
    chunk.unpackedHash = shared::TSha256::hash(piece);
    chunk.unpack = unpack;
    return chunk;
}

// Lists every chunk index for download, so the file is fetched whole. Tests that keep part of an
// existing file overwrite chunkIndicesToDownload afterwards.
TFileToDownload fileOf(const QString& name, const QByteArray& data, const TChunkInPackageVector& chunks)
{
    TFileToDownload file;
    file.localFile = name;
    file.unpackedSize = quint64(data.size());
    file.unpackedHash = shared::TSha256::hash(data);
    file.chunks = chunks;
    for (int i = 0; i < int(chunks.size()); ++i)
        file.chunkIndicesToDownload.push_back(i);
    return file;
}

// Empty when the file cannot be opened, so a missing file never compares equal to non-empty data.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What run saw: how often each end signal fired, the first failure's reason (-1 when nothing
// failed), how many progress signals came, and the arguments of the last one. Tests read index 2
// of those arguments as the bytes written and index 3 as the bytes planned.
struct TOutcome
{
    int completed = 0;
    int failed = 0;
    int reason = -1;
    int progressCount = 0;
    QList<QVariant> lastProgress;
};

// Each test gets a new server, folder, network manager and filesystem helper from init, so no
// state carries over from one test to the next.
class TestPackageFileDownloader : public QObject
{
    Q_OBJECT

    std::unique_ptr<TLoopbackServer> server;
    // A new temporary folder for every test, the target folder of every download.
    std::unique_ptr<QTemporaryDir> folder;
    std::shared_ptr<QNetworkAccessManager> manager;
    // Holds the launcher settings that the downloader reads; tests change them after init and
    // before they start a download.
    std::shared_ptr<TLauncherFilesystemHelper> helper;
    // Kept as a member so that cleanup can release it before the server goes away.
    std::shared_ptr<shared::TDownloadPool> pool;

    TLauncherSettings& settings() { return *helper->getLauncherSettings(); }

    // Builds a new pool on every call, with concurrency as its bound on simultaneous requests, and
    // replaces the member pool with it.
    std::unique_ptr<TPackageFileDownloader> makeDownloader(int concurrency)
    {
        // Plain-http chunks through the own client, as an installation sends them.
        auto managers = std::make_shared<shared::QNetworkAccessManagerWrapper>(manager);
        // Chunk URLs here are plain http on the loopback address.
        managers->sendThroughOwnClient();
        pool = std::make_shared<shared::TDownloadPool>(concurrency, managers, false);
        return std::make_unique<TPackageFileDownloader>(pool, helper);
    }

    // Cuts data into chunks served under the hash of their content.
    TFileToDownload servedFile(const QString& name, const QByteArray& data, qsizetype chunkSize,
        EPacking packing = EPacking::Deflate, const QString& prefix = QStringLiteral("/c/"))
    {
        // Steps through the data chunkSize bytes at a time, so the last piece may be shorter:
        // 10017 bytes at 1000 give eleven chunks, the last of them 17 bytes long.
        TChunkInPackageVector chunks;
        for (qsizetype offset = 0; offset < data.size(); offset += chunkSize) {
            const QByteArray piece = data.mid(offset, chunkSize);
            const QByteArray body = packBody(piece, packing);
            // Equal pieces get the same path and the same body, so a later setBody for a repeated
            // piece overwrites an identical one.
            const QString path = prefix + hex(shared::TSha256::hash(piece));
            server->setBody(path, body);
            // The packed size is the length of the body actually served; only the EPacking::None
            // form marks the chunk as not to be unpacked.
            chunks.push_back(chunkOf(piece, server->url(path), quint64(body.size()), packing != EPacking::None));
        }
        return fileOf(name, data, chunks);
    }

    QString pathOf(const QString& name) const { return folder->filePath(name); }

    // Returns once a result has come, or after 30 seconds; a download that never ends then shows
    // as zero completions and zero failures. mode is passed to downloadFiles unchanged.
    TOutcome run(TPackageFileDownloader& downloader, const std::vector<TFileToDownload>& files, int mode = 0)
    {
        // The spies are created before downloadFiles, so signals emitted inside that call are
        // counted as well.
        QSignalSpy completed(&downloader, &TPackageFileDownloader::downloadCompleted);
        QSignalSpy failed(&downloader, &TPackageFileDownloader::downloadFailed);
        QSignalSpy progress(&downloader, &TPackageFileDownloader::progress);
        // An event loop rather than polling: a poll sleeps between its rounds, which would add its sleep
        // to every request of a run made one request at a time.
        QEventLoop loop;
        connect(&downloader, &TPackageFileDownloader::downloadCompleted, &loop, &QEventLoop::quit);
        connect(&downloader, &TPackageFileDownloader::downloadFailed, &loop, &QEventLoop::quit);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        downloader.downloadFiles(QDir(folder->path()), mode, files);
        // A result signalled inside downloadFiles has already sent its quit, and an event loop
        // started after that would never see it.
        if (completed.count() + failed.count() == 0)
            loop.exec();
        QTest::qWait(20); // a second result would show here
        TOutcome outcome;
        outcome.completed = int(completed.count());
        outcome.failed = int(failed.count());
        if (!failed.isEmpty())
            outcome.reason = int(failed.first().first().value<EPackageDownloaderError>());
        outcome.progressCount = int(progress.count());
        if (!progress.isEmpty())
            outcome.lastProgress = progress.last();
        return outcome;
    }

private slots:
    // The defaults: no retries, so one bad answer fails its chunk; a transport time-out long
    // enough for every scripted delay below; room for 100 cached chunks; and no chunk
    // verification, so no ".log" file appears next to a target.
    void init()
    {
        server = std::make_unique<TLoopbackServer>();
        QVERIFY(server->isListening());
        folder = std::make_unique<QTemporaryDir>();
        manager = std::make_shared<QNetworkAccessManager>();
        helper = std::make_shared<TLauncherFilesystemHelper>();
        settings().retries = 0;
        settings().chunkTransportTimeOut = 10000;
        settings().maxCachedChunks = 100;
        settings().chunkVerification = false;
        settings().ipV4Mode = false;
    }

    // The pool goes first and the server after it; init replaces the folder, the manager and the
    // helper before the next test.
    void cleanup()
    {
        pool.reset();
        server.reset();
    }

    // Builds the plan without downloading anything; the URLs point at port 1 and are never
    // requested. Each entry is keyed by the smallest offset at which its content is needed: a3
    // sits at offset 10 in A and at offset 2 in B, so its key is 2.
    void planIsDeduplicatedAndOrderedByOffset()
    {
        const auto url = [](const char* name) { return QUrl(QStringLiteral("http://127.0.0.1:1/") + name); };
        const QByteArray a1(4, '1'), a2(6, '2'), a3(5, '3'), b1(2, 'b'), x(3, 'x'), y(7, 'y');
        // A: a1 a2 a3; B: b1 a3 - the example of a chunk that begins earlier in another file.
        const TFileToDownload fileA = fileOf(
            "A", a1 + a2 + a3, { chunkOf(a1, url("a1"), 4), chunkOf(a2, url("a2"), 6), chunkOf(a3, url("a3"), 5) });
        const TFileToDownload fileB = fileOf("B", b1 + a3, { chunkOf(b1, url("b1"), 2), chunkOf(a3, url("a3"), 5) });
        // C needs one content twice; D and E need one content under two URLs; F lists one content
        // under two URLs in one file.
        const TFileToDownload fileC = fileOf("C", x + x, { chunkOf(x, url("x"), 3), chunkOf(x, url("x"), 3) });
        const TFileToDownload fileD = fileOf("D", y, { chunkOf(y, url("y1"), 7) });
        const TFileToDownload fileE = fileOf("E", y, { chunkOf(y, url("y2"), 7) });
        const QByteArray z(9, 'z');
        const TFileToDownload fileF = fileOf("F", z + z, { chunkOf(z, url("z1"), 9), chunkOf(z, url("z2"), 9) });

        // buildDownloadQueue only fills the queue, so the pool's bound plays no part in this test.
        auto downloader = makeDownloader(1);
        downloader->buildDownloadQueue({ fileA, fileB, fileC, fileD, fileE, fileF });
        QStringList order;
        for (const TDownloadEntry& entry : downloader->getDownloadQueue())
            order << entry.url.path().mid(1);
        // Keys: a1 0, b1 0, x 0, y1 0, y2 0, z1 0, a3 2, a2 4; z2 is never fetched.
        QCOMPARE(order.size(), 8);
        // The six entries with key 0 come first, in an order the test does not check; a3 and a2
        // follow in key order.
        QCOMPARE(QSet<QString>(order.begin(), order.begin() + 6), QSet<QString>({ "a1", "b1", "x", "y1", "y2", "z1" }));
        QCOMPARE(order.mid(6), QStringList({ "a3", "a2" }));

        const auto entryOf = [&](const char* name) {
            for (const TDownloadEntry& entry : downloader->getDownloadQueue())
                if (entry.url == url(name))
                    return entry;
            return TDownloadEntry();
        };
        // One entry for a3 lists both files in the order they were given, and the pending use
        // count of a content counts every place it fills. That is two for a3, two for x in C, one
        // each for y in D and E, and two for z in F, although only z1 is fetched.
        const TDownloadEntry sharedEntry = entryOf("a3");
        QCOMPARE(sharedEntry.files.size(), 2u);
        QCOMPARE(sharedEntry.files[0]->localFile, QStringLiteral("A"));
        QCOMPARE(sharedEntry.files[1]->localFile, QStringLiteral("B"));
        QCOMPARE(downloader->getPendingUseCount(shared::TSha256::hash(a3)), 2);
        QCOMPARE(entryOf("x").files.size(), 1u);
        QCOMPARE(downloader->getPendingUseCount(shared::TSha256::hash(x)), 2);
        QCOMPARE(entryOf("y1").files.size(), 1u);
        QCOMPARE(entryOf("y2").files.size(), 1u);
        QCOMPARE(downloader->getPendingUseCount(shared::TSha256::hash(y)), 2);
        QCOMPARE(downloader->getPendingUseCount(shared::TSha256::hash(z)), 2);
    }

    // frontChunksLate delays the first chunk each file still lacks; with maxCachedChunks at 0 no
    // chunk that arrives early can wait in memory.
    void downloadsAndWrites_data()
    {
        QTest::addColumn<int>("packing");
        QTest::addColumn<int>("concurrency");
        QTest::addColumn<int>("maxCachedChunks");
        QTest::addColumn<bool>("frontChunksLate");
        QTest::addColumn<bool>("chunkVerification");
        // The first chunk of one.bin is on the disk already: the file is written front first around it.
        QTest::addColumn<bool>("firstChunkKept");

        QTest::newRow("plain bodies, one at a time") << int(EPacking::None) << 1 << 100 << false << false << false;
        QTest::newRow("raw packed") << int(EPacking::Raw) << 4 << 100 << false << false << false;
        QTest::newRow("deflate packed") << int(EPacking::Deflate) << 4 << 100 << false << false << false;
        QTest::newRow("out of order") << int(EPacking::Deflate) << 8 << 0 << true << false << false;
        QTest::newRow("out of order, chunk verification") << int(EPacking::Deflate) << 8 << 0 << true << true << false;
        QTest::newRow("out of order, kept chunk, cached in memory")
            << int(EPacking::Deflate) << 8 << 100 << true << false << true;
        QTest::newRow("out of order, kept chunk, maxCachedChunks 0")
            << int(EPacking::Deflate) << 8 << 0 << true << false << true;
    }

    // one.bin has 10017 bytes in eleven chunks and two.bin has 6000 bytes in six. With
    // firstChunkKept the first 1000 bytes of one.bin are already right on disk and only chunks 1
    // to 10 are fetched.
    void downloadsAndWrites()
    {
        QFETCH(int, packing);
        QFETCH(int, concurrency);
        QFETCH(int, maxCachedChunks);
        QFETCH(bool, frontChunksLate);
        QFETCH(bool, chunkVerification);
        QFETCH(bool, firstChunkKept);
        settings().maxCachedChunks = maxCachedChunks;
        settings().chunkVerification = chunkVerification;

        const QByteArray first = content(10 * 1000 + 17, 1);
        const QByteArray second = content(6 * 1000, 2);
        std::vector<TFileToDownload> files { servedFile("one.bin", first, 1000, EPacking(packing)),
            servedFile("sub/dir/two.bin", second, 1000, EPacking(packing)) };
        files[1].executable = true;
        // Removing index 0 also moves the delayed chunk of one.bin to index 1, the new front of
        // what the file lacks.
        if (firstChunkKept)
            files[0].chunkIndicesToDownload.erase(files[0].chunkIndicesToDownload.begin());
        if (frontChunksLate) {
            // The front of what each file lacks arrives last.
            for (const TFileToDownload& file : files)
                server->setScript(file.chunks[std::size_t(file.chunkIndicesToDownload.front())].url.path(),
                    { TResponse::delayed(400) });
        }
        // An older, longer file at the place of a file that is fetched whole is replaced; one that keeps a
        // chunk is cut to its length.
        QVERIFY(QDir(folder->path()).mkpath("sub/dir"));
        // Whole fetch: 50000 wrong bytes, much longer than the 10017 the file ends up with. Kept
        // chunk: the right first 1000 bytes, followed by the same wrong tail.
        QFile old(pathOf("one.bin"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(firstChunkKept ? first.left(1000) + QByteArray(50000, 'o') : QByteArray(50000, 'o'));
        old.close();

        auto downloader = makeDownloader(concurrency);
        const TOutcome outcome = run(*downloader, files);
        QCOMPARE(outcome.failed, 0);
        QCOMPARE(outcome.completed, 1);
        QCOMPARE(readFile(pathOf("one.bin")), first);
        QCOMPARE(readFile(pathOf("sub/dir/two.bin")), second);
        // Only the file marked executable gains the execute bits.
        QVERIFY(QFileInfo(pathOf("sub/dir/two.bin")).permissions().testFlag(QFileDevice::ExeOther));
        QVERIFY(!QFileInfo(pathOf("one.bin")).permissions().testFlag(QFileDevice::ExeOwner));

        // 10017 + 6000 = 16017 bytes, or 15017 when the kept chunk is not fetched; both written
        // and planned must come to that.
        const TFileSize total = TFileSize(first.size() + second.size() - (firstChunkKept ? 1000 : 0));
        QCOMPARE(outcome.lastProgress.size(), 4);
        QCOMPARE(outcome.lastProgress[2].value<TFileSize>(), total);
        QCOMPARE(outcome.lastProgress[3].value<TFileSize>(), total);
        QCOMPARE(outcome.lastProgress[0].value<TFileSize>(), outcome.lastProgress[1].value<TFileSize>());
        // The downloader's own byte counters must agree at the end as well.
        QCOMPARE(downloader->getBytesDownloaded(), downloader->getBytesTotalToDownload());
        QCOMPARE(downloader->getDownloadStatistics().sampleCount, 0u);
        // Every cached copy was released once its last place was written.
        for (const TFileToDownload& file : files)
            for (const TChunkInPackage& chunk : file.chunks)
                QCOMPARE(downloader->getPendingUseCount(chunk.unpackedHash), 0);
        // A log is written only with chunk verification on. Each line is an offset, a colon and
        // what happened there, and the chunk at 1000 may reach the file through either of two
        // paths.
        QCOMPARE(QFileInfo::exists(pathOf("one.bin.log")), chunkVerification);
        if (chunkVerification) {
            const QList<QByteArray> lines = readFile(pathOf("one.bin.log")).split('\n');
            QVERIFY(lines.contains("0: write succeeded"));
            QVERIFY(lines.contains("1000: write tmp file correct") || lines.contains("1000: write cache correct"));
        }
    }

    // Forty chunks of 1000 bytes, the first held back for 3000 ms. Within 2500 ms the bytes
    // written must reach 39000, everything behind the first chunk.
    void newFileTakesChunksAsTheyArrive()
    {
        // A new file has nothing to keep between its chunks: a late first chunk holds up nothing behind
        // it, and nothing waits in the cache for it.
        const QByteArray data = content(40 * 1000, 3);
        const TFileToDownload file = servedFile("new.bin", data, 1000);
        server->setScript(file.chunks.front().url.path(), { TResponse::delayed(3000) });
        auto downloader = makeDownloader(4);
        QSignalSpy progress(downloader.get(), &TPackageFileDownloader::progress);
        downloader->downloadFiles(QDir(folder->path()), 0, { file });
        const TFileSize behindFirst = TFileSize(data.size() - 1000);
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last()[2].value<TFileSize>() == behindFirst, 2500);
        // Only the late first chunk still has a place to fill; the last chunk's use count is
        // already back to zero.
        QCOMPARE(downloader->getPendingUseCount(file.chunks.front().unpackedHash), 1);
        QCOMPARE(downloader->getPendingUseCount(file.chunks.back().unpackedHash), 0);

        QSignalSpy completed(downloader.get(), &TPackageFileDownloader::downloadCompleted);
        QVERIFY(completed.wait(5000));
        QCOMPARE(readFile(pathOf("new.bin")), data);
    }

    // Each row gives the mode, the name the file is written under in that mode, and whether that
    // file is flushed to disk.
    void onlyASelfUpdateFlushesAsItCompletes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("written");
        QTest::addColumn<bool>("flushed");
        // The installation flushes every file itself before its markers: a worker waiting for the disk
        // here would leave the processor idle.
        QTest::newRow("installation") << int(NormalInstallationMode) << "game.bin" << false;
        // Renamed over the running launcher's file right after the download: on disk before that.
        QTest::newRow("self-update") << int(SelfUpdateInstallationMode) << ".game.bin.kvupdate" << true;
    }

    // The recorder collects the paths flushed while it lives; the test looks for the written
    // file's absolute path among them.
    void onlyASelfUpdateFlushesAsItCompletes()
    {
        QFETCH(int, mode);
        QFETCH(QString, written);
        QFETCH(bool, flushed);
        const QByteArray data = content(5000, 4);
        korvane::test::TFlushRecorder flushes;
        auto downloader = makeDownloader(2);
        QCOMPARE(run(*downloader, { servedFile("game.bin", data, 1000) }, mode).completed, 1);
        QCOMPARE(readFile(pathOf(written)), data);
        QCOMPARE(flushes.flushed().contains(QFileInfo(pathOf(written)).absoluteFilePath()), flushed);
    }

    // With urlParsedPerFile each file gets its own QUrl built from the same string, equal in value
    // but separate objects.
    void chunkNeededByThreeFiles_data()
    {
        QTest::addColumn<bool>("urlParsedPerFile");
        QTest::newRow("one URL") << false;
        // Equal URLs that share nothing: the writer reports each file's own, which must find the chunk's
        // state by its value.
        QTest::newRow("URL parsed per file") << true;
    }

    // x is needed at offset 0 of front, at offset 2000 of behind after the delayed y, and twice in
    // twice, which lists one chunk object at both places.
    void chunkNeededByThreeFiles()
    {
        QFETCH(bool, urlParsedPerFile);
        const QByteArray x = content(3000, 7), y = content(2000, 8);
        const QString xPath = "/c/x", yPath = "/c/y";
        server->setBody(xPath, packBody(x, EPacking::Deflate));
        server->setBody(yPath, packBody(y, EPacking::Deflate));
        // The packed size of 1 passed to chunkOf plays no part in what is checked here.
        server->setScript(yPath, { TResponse::delayed(300) }); // the gap in front of x in "behind"
        const TChunkInPackage cx = chunkOf(x, server->url(xPath), 1), cy = chunkOf(y, server->url(yPath), 1);
        const auto inFile = [&] {
            TChunkInPackage chunk = cx;
            if (urlParsedPerFile)
                chunk.url = QUrl(cx.url.toString());
            return chunk;
        };
        const TChunkInPackage inTwice = inFile();
        const std::vector<TFileToDownload> files { fileOf("front", x, { inFile() }),
            fileOf("behind", y + x, { cy, inFile() }), fileOf("twice", x + x, { inTwice, inTwice }) };

        auto downloader = makeDownloader(4);
        const TOutcome outcome = run(*downloader, files);
        QCOMPARE(outcome.completed, 1);
        QCOMPARE(readFile(pathOf("front")), x);
        QCOMPARE(readFile(pathOf("behind")), y + x);
        QCOMPARE(readFile(pathOf("twice")), x + x);
        // One request for x fills all four of its places.
        QCOMPARE(server->requestCount(xPath), 1);
        // Bytes written count each URL once, however many places it fills.
        QCOMPARE(outcome.lastProgress[2].value<TFileSize>(), TFileSize(x.size() + y.size()));
        QCOMPARE(outcome.lastProgress[3].value<TFileSize>(), TFileSize(x.size() + y.size()));
        QCOMPARE(downloader->getPendingUseCount(shared::TSha256::hash(x)), 0);
    }

    // Each row scripts the answers for the middle chunk of a three-chunk file and gives the retry
    // setting, whether the run succeeds, how many requests that chunk gets, and part of the
    // failure detail.
    void faults_data()
    {
        QTest::addColumn<TScript>("script");
        QTest::addColumn<int>("retries");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("requests");
        // What the player is told failed; empty when nothing did.
        QTest::addColumn<QString>("detail");

        const QByteArray middle = content(1000, 11);
        // With retries at 0 a checksum mismatch is still asked for again: three bad answers and a
        // good one make four requests and a success, while four bad answers fail after four
        // requests.
        QTest::newRow("corrupted three times, then right")
            << korvane::test::firstRequests(3, TResponse::corrupted()) << 0 << true << 4 << QString();
        QTest::newRow("corrupted four times") << korvane::test::firstRequests(4, TResponse::corrupted()) << 0 << false
                                              << 4 << QStringLiteral("did not match its checksum");
        // A dropped connection does use the retry setting: with one retry it is asked for twice.
        QTest::newRow("dropped connection")
            << TScript { TResponse::dropped(10) } << 1 << false << 2 << QStringLiteral("the connection failed for");
        QTest::newRow("dropped once, then right")
            << korvane::test::firstRequests(1, TResponse::dropped(10)) << 1 << true << 2 << QString();
        // The answer stops for 3000 ms after 10 bytes, longer than the 500 ms time-out that faults
        // sets.
        TResponse stall;
        stall.stallAfterBytes = 10;
        stall.stallMs = 3000;
        QTest::newRow("stall past the transport time-out")
            << TScript { stall } << 0 << false << 1 << QStringLiteral("the connection failed for");
        QTest::newRow("not found") << TScript { TResponse::withStatus(404) } << 0 << false << 1
                                   << QStringLiteral("the server answered 404 for");

        // Unpack failures are never retried.
        TResponse badHeader;
        // Only the first 8 bytes of a packed buffer that claims 1000 unpacked bytes are served, so
        // its payload never arrives.
        badHeader.body = packedBuffer(ECodecId::MINIZ, 1000, QByteArray(10, '\x01')).left(8);
        QTest::newRow("packed header claiming a payload past the body")
            << TScript { badHeader } << 0 << false << 1 << QStringLiteral("could not be unpacked");
        TResponse undecodable;
        // 200 bytes of 0xff given as the deflate payload of a buffer that claims 1000 bytes.
        undecodable.body = packedBuffer(ECodecId::MINIZ, 1000, QByteArray(200, '\xff'));
        QTest::newRow("payload that does not inflate")
            << TScript { undecodable } << 0 << false << 1 << QStringLiteral("could not be unpacked");
        TResponse oversized;
        // The header says one million bytes and the payload inflates to exactly that many, the
        // chunk's own 1000 bytes followed by 999000 of 'q'; the chunk itself holds only 1000.
        oversized.body = packedBuffer(ECodecId::MINIZ, 1000 * 1000, rawDeflate(middle + QByteArray(999000, 'q')));
        QTest::newRow("header claiming more than the chunk")
            << TScript { oversized } << 0 << false << 1 << QStringLiteral("could not be unpacked");
        TResponse endless;
        // 3 MiB of 'e' for a chunk whose raw packed body is not much more than 1000 bytes.
        endless.body = QByteArray(3 * 1024 * 1024, 'e');
        QTest::newRow("reply far past the chunk's size")
            << TScript { endless } << 0 << false << 1 << QStringLiteral("more data than the chunk holds for");
        // Refused as soon as the head announces it, not once the transfer time-out has run out.
        TResponse announced;
        // The body holds the chunk's right bytes, but the head announces a length of 1 GiB.
        announced.body = middle;
        announced.announcedLength = qint64(1) << 30;
        QTest::newRow("length far past the chunk's size announced, and held")
            << TScript { announced } << 0 << false << 1 << QStringLiteral("more data than the chunk holds for");
    }

    // The transport time-out drops to 500 ms, and the script applies only to chunk 1, whose path
    // must appear in the failure detail.
    void faults()
    {
        QFETCH(TScript, script);
        QFETCH(int, retries);
        QFETCH(bool, succeeds);
        QFETCH(int, requests);
        QFETCH(QString, detail);
        settings().retries = retries;
        settings().chunkTransportTimeOut = 500;

        // Raw packed buffers: a flipped byte gets through the unpack step and is caught by the check.
        const QByteArray data = content(1000, 10) + content(1000, 11) + content(1000, 12);
        const std::vector<TFileToDownload> files { servedFile("file.bin", data, 1000, EPacking::Raw) };
        const QString faulty = files[0].chunks[1].url.path();
        server->setScript(faulty, script);

        auto downloader = makeDownloader(2);
        const TOutcome outcome = run(*downloader, files);
        QCOMPARE(outcome.completed + outcome.failed, 1);
        QCOMPARE(outcome.completed == 1, succeeds);
        if (succeeds)
            QCOMPARE(readFile(pathOf("file.bin")), data);
        else
            QCOMPARE(outcome.reason, int(EPackageDownloaderError::DownloadFailed));
        QCOMPARE(server->requestCount(faulty), requests);
        const QString told = downloader->getFailureDetail();
        QVERIFY2(detail.isEmpty() ? told.isEmpty() : told.contains(detail) && told.contains(faulty), qPrintable(told));
        // The other chunks still went their way.
        QCOMPARE(server->requestCount(files[0].chunks[2].url.path()), 1);
    }

    // Both chunks are served as they are but marked to be unpacked. a.bin opens with bytes that
    // look like a packed header, and b.bin's body is a real packed buffer whose unpacked "abc" is
    // not the content its hash names.
    void rawChunkThatLooksPacked()
    {
        // Starts like a packed buffer with codec 5; about one raw chunk in a few thousand does.
        const QByteArray data = QByteArray("\x00\x70\x05\x20\x08", 5) + content(2000, 3);
        const QByteArray packedToo
            = packedBuffer(ECodecId::RAW, 3, QByteArray("abc")); // unpacks, but to the wrong bytes
        std::vector<TFileToDownload> files { servedFile("a.bin", data, 4096, EPacking::None),
            servedFile("b.bin", packedToo, 4096, EPacking::None) };
        // Marking them after servedFile changes only what the downloader is told; the served
        // bodies stay unpacked.
        for (TFileToDownload& file : files)
            file.chunks[0].unpack = true;
        auto downloader = makeDownloader(2);
        const TOutcome outcome = run(*downloader, files);
        QCOMPARE(outcome.completed, 1);
        QCOMPARE(readFile(pathOf("a.bin")), data);
        QCOMPARE(readFile(pathOf("b.bin")), packedToo);
        // Each file completes with its body as received, and neither chunk is asked for a second
        // time.
        QCOMPARE(server->requestCount(), 2);
    }

    // A body that would unpack cleanly is still written byte for byte when its chunk says unpack
    // is false.
    void unpackFalseKeepsBodyAsReceived()
    {
        const QByteArray data = packedBuffer(ECodecId::RAW, 4, QByteArray("wxyz"));
        const std::vector<TFileToDownload> files { servedFile("p.bin", data, 4096, EPacking::None) };
        QVERIFY(!files[0].chunks[0].unpack);
        auto downloader = makeDownloader(1);
        QCOMPARE(run(*downloader, files).completed, 1);
        QCOMPARE(readFile(pathOf("p.bin")), data);
    }

    // 25 chunks of 500 bytes, each delayed 30 ms, with room for three at a time: at least nine
    // rounds, so about 270 ms in all.
    void concurrencyStaysWithinLimit()
    {
        const QByteArray data = content(25 * 500, 4);
        const std::vector<TFileToDownload> files { servedFile("many.bin", data, 500) };
        for (const TChunkInPackage& chunk : files[0].chunks)
            server->setScript(chunk.url.path(), { TResponse::delayed(30) });
        auto downloader = makeDownloader(3);
        const TOutcome outcome = run(*downloader, files);
        QCOMPARE(outcome.completed, 1);
        // At least 250 ms of requests: the 100 ms tick reported on the way.
        QVERIFY(outcome.progressCount >= 3);
        QCOMPARE(readFile(pathOf("many.bin")), data);
        QCOMPARE(server->requestCount(), 25);
        // The server sees the pool's bound kept and also reached at least twice at once.
        QVERIFY(server->maxConcurrentRequests() <= 3);
        QVERIFY(server->maxConcurrentRequests() >= 2);
    }

    // 44000 bytes in chunks of 40 give 1100 chunks; the check below needs more than 1024 of them
    // to be planned.
    void planLargerThanABatchIsAskedForInOrder()
    {
        // More URLs than are handed to the pool in one turn of the event loop: each is asked for
        // once, in the plan's order, and the file is complete.
        const QByteArray data = content(1100 * 40, 5);
        const std::vector<TFileToDownload> files { servedFile("many.bin", data, 40, EPacking::None) };
        // One at a time, so that the server sees the requests in the order they were made.
        auto downloader = makeDownloader(1);
        const TOutcome outcome = run(*downloader, files);
        QCOMPARE(outcome.completed, 1);
        QCOMPARE(readFile(pathOf("many.bin")), data);
        QStringList planned;
        for (const TDownloadEntry& entry : downloader->getDownloadQueue())
            planned << entry.url.path();
        QVERIFY(planned.size() > 1024);
        QStringList asked;
        for (const auto& request : server->requests())
            asked << request.path;
        // Requests arrive in exactly the order of the plan, and each planned URL is asked for
        // exactly once.
        QCOMPARE(asked, planned);
    }

    // The row's index picks the chunk whose URL is replaced by a relative one.
    void urlThePoolRefusesFailsWhereverItIsQueued_data()
    {
        QTest::addColumn<int>("index");
        // URLs past the first batch are checked ahead, off the window's thread.
        QTest::newRow("in the first batch") << 3;
        QTest::newRow("past the first batch") << 700;
    }

    void urlThePoolRefusesFailsWhereverItIsQueued()
    {
        QFETCH(int, index);
        std::vector<TFileToDownload> files { servedFile("many.bin", content(1100 * 40, 5), 40, EPacking::None) };
        // A relative URL has no host, so the pool refuses it, and the failure detail reports it as
        // a 400.
        files[0].chunks[std::size_t(index)].url = QUrl(QStringLiteral("chunks/relative"));
        auto downloader = makeDownloader(4);
        const TOutcome outcome = run(*downloader, files);
        QCOMPARE(outcome.failed, 1);
        QCOMPARE(outcome.reason, int(EPackageDownloaderError::DownloadFailed));
        QCOMPARE(downloader->getFailureDetail(), QStringLiteral("the server answered 400 for chunks/relative"));
        // Refused at once, and the other chunks went their way.
        QCOMPARE(server->requests().size(), 1099);
    }

    // Each row gives the number of bodies that may wait for a writer and the number of requests
    // the server sees while the writer is held out of the file.
    void slotIsGivenBackWhenTheBodyHasArrived_data()
    {
        QTest::addColumn<int>("maxCachedChunks");
        QTest::addColumn<int>("requestsWhileWriterBlocked");
        QTest::newRow("bodies may wait for the workers") << 100 << 4;
        QTest::newRow("two bodies may wait") << 2 << 3;
        QTest::newRow("none may wait: the slot is held through the save") << 0 << 1;
    }

    // One request at a time and four chunks. With room for 100 waiting bodies all four arrive;
    // with room for two, three requests are made; with none, the single slot stays taken until its
    // body is saved.
    void slotIsGivenBackWhenTheBodyHasArrived()
    {
        QFETCH(int, maxCachedChunks);
        QFETCH(int, requestsWhileWriterBlocked);
        settings().maxCachedChunks = maxCachedChunks;
        const QByteArray data = content(4 * 1000, 60);
        const std::vector<TFileToDownload> files { servedFile("slots.bin", data, 1000) };
        auto downloader = makeDownloader(1);
        QSignalSpy completed(downloader.get(), &TPackageFileDownloader::downloadCompleted);
        downloader->downloadFiles(QDir(folder->path()), 0, files);
        // The writer is kept out of the file, so every body that arrived stays with the workers.
        TChunkedFileState& state = *downloader->getDownloadQueue().front().files.front();
        state.mutex.lock();
        // The guard unlocks the mutex if a failed check leaves the test early; on the normal path
        // it is dismissed and the mutex is unlocked by hand.
        auto unlock = qScopeGuard([&] { state.mutex.unlock(); });
        QElapsedTimer timer;
        timer.start();
        while (server->requestCount() < requestsWhileWriterBlocked && timer.elapsed() < 5000)
            QTest::qWait(5);
        QTest::qWait(100); // a request past the bound would show here
        QCOMPARE(server->requestCount(), requestsWhileWriterBlocked);
        QCOMPARE(server->maxConcurrentRequests(), 1);
        unlock.dismiss();
        state.mutex.unlock();
        QTRY_COMPARE_WITH_TIMEOUT(completed.count(), 1, 10000);
        QCOMPARE(readFile(pathOf("slots.bin")), data);
        // Once the writer is free the remaining chunks are fetched, four requests in all.
        QCOMPARE(server->requestCount(), 4);
    }

    // A save failure alone is reported as SavingFailed; when a download fails in the same run,
    // DownloadFailed is the reason given.
    void failureReasons_data()
    {
        QTest::addColumn<bool>("alsoDownloadFailure");
        QTest::addColumn<int>("reason");
        QTest::newRow("only a save fails") << false << int(EPackageDownloaderError::SavingFailed);
        QTest::newRow("a save and a download fail") << true << int(EPackageDownloaderError::DownloadFailed);
    }

    void failureReasons()
    {
        QFETCH(bool, alsoDownloadFailure);
        QFETCH(int, reason);
        // A name with "../" would land outside the target folder, and its save fails; its chunk is
        // served under "/e/".
        std::vector<TFileToDownload> files { servedFile("good.bin", content(2000, 5), 1000),
            servedFile("../escapes.bin", content(1000, 6), 1000, EPacking::Deflate, "/e/") };
        if (alsoDownloadFailure)
            server->setScript(files[0].chunks[1].url.path(), { TResponse::withStatus(404) });
        auto downloader = makeDownloader(2);
        const TOutcome outcome = run(*downloader, files);
        QCOMPARE(outcome.completed, 0);
        QCOMPARE(outcome.failed, 1);
        QCOMPARE(outcome.reason, reason);
        // Nothing was created outside the target folder.
        QVERIFY(!QFileInfo::exists(QDir(folder->path()).absoluteFilePath("../escapes.bin")));
        // A failed run writes less than it planned.
        QVERIFY(outcome.lastProgress[2].value<TFileSize>() < outcome.lastProgress[3].value<TFileSize>());
    }

    // A missing index of -1 keeps every chunk in the list, so the target is a new file. Each row's
    // error text must appear in the warning that the save logs.
    void writerFailuresAreSavingFailures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("missingIndex");
        QTest::addColumn<QString>("error");
        // A missing index of -1: the file is new, every chunk is fetched.
        // The reason is named: a limit or a full disk reads differently from a broken file.
        const QString tooLarge = "couldn't write chunk file: " + QString::fromLocal8Bit(std::strerror(EFBIG));
        QTest::newRow("write refused") << "size limit" << 0 << tooLarge;
        QTest::newRow("write refused, new file") << "size limit" << -1 << tooLarge;
        QTest::newRow("seek refused") << "full" << 1 << "couldn't seek in target file";
        QTest::newRow("chunk table longer than the file") << "long" << 1 << "chunk lies outside the file";
        QTest::newRow("chunk table longer than a new file") << "long" << -1 << "chunk lies outside the file";
        QTest::newRow("chunk table shorter than the file") << "short" << 1 << "chunks end before the file does";
        QTest::newRow("chunk table shorter than a new file") << "short" << -1 << "chunks end before the file does";
        QTest::newRow("target that cannot be opened") << "folder" << 1 << "couldn't open target file";
    }

    // Two chunks of 1000 bytes. "long" claims 1500 bytes, so the second chunk lies past the file's
    // end; "short" claims 2500, so no chunk covers the last 500.
    void writerFailuresAreSavingFailures()
    {
        QFETCH(QString, fault);
        QFETCH(int, missingIndex);
        QFETCH(QString, error);
        const QByteArray a = content(1000, 50), b = content(1000, 51);
        TFileToDownload file = servedFile("target.bin", a + b, 1000);
        // Only one chunk is missing, so the existing target is kept and written into.
        if (missingIndex >= 0)
            file.chunkIndicesToDownload = { missingIndex };
        // A pipe opens for writing but cannot seek. (A link to /dev/full would now be replaced by a
        // real file, as every link planted in an installation folder is.)
        if (fault == "full")
            QCOMPARE(::mkfifo(QFile::encodeName(pathOf("target.bin")).constData(), 0600), 0);
        else if (fault == "folder")
            QVERIFY(QDir(folder->path()).mkdir("target.bin"));
        else if (fault == "long")
            file.unpackedSize = 1500;
        else if (fault == "short")
            file.unpackedSize = 2500; // no chunk says what the last 500 bytes are
        // Files of this process may not grow past 500 bytes, so the first write comes up short.
        rlimit previousLimit {};
        // The current limit is read first so that the guard can put it back, whatever the row.
        getrlimit(RLIMIT_FSIZE, &previousLimit);
        if (fault == "size limit") {
            // A write past the size limit raises SIGXFSZ, which would end the process; ignored,
            // the write fails with EFBIG instead.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = previousLimit;
            limit.rlim_cur = 500;
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        // Restores the file size limit on every way out of the test, including a failed QCOMPARE.
        const auto restoreLimit = qScopeGuard([&] { setrlimit(RLIMIT_FSIZE, &previousLimit); });
        auto downloader = makeDownloader(1);
        // QTest fails the test if the expected warning never comes, so this also checks the reason
        // given in the message.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("Failed to save file .*" + QRegularExpression::escape(error)));
        const TOutcome outcome = run(*downloader, { file });
        QCOMPARE(outcome.completed, 0);
        QCOMPARE(outcome.reason, int(EPackageDownloaderError::SavingFailed));
    }

    // The chunk claims 256 MiB for a file of 1000 bytes. It is refused before any request is made,
    // while the other file is still fetched and written.
    void chunkLargerThanItsFileIsNotFetched()
    {
        // The body unpacks to whatever size the chunk is announced at: a chunk that no file can hold
        // would take that much memory before its save failed.
        const QByteArray a = content(1000, 52);
        const quint64 announced = quint64(256) << 20;
        const QByteArray body = packedBuffer(ECodecId::RAW, announced, a);
        server->setBody("/c/large", body);
        TChunkInPackage large = chunkOf(a, server->url("/c/large"), quint64(body.size()));
        large.unpackedSize = announced;
        const TFileToDownload small = fileOf("small.bin", a, { large });
        const TFileToDownload other = servedFile("other.bin", content(2000, 53), 1000);

        auto downloader = makeDownloader(2);
        const TOutcome outcome = run(*downloader, { small, other });
        QCOMPARE(outcome.reason, int(EPackageDownloaderError::SavingFailed));
        QCOMPARE(server->requestCount("/c/large"), 0);
        QCOMPARE(readFile(pathOf("other.bin")), content(2000, 53));
    }

    // Two files list one URL under two different hashes. The served body matches only a's hash: a
    // is written, b cannot be, and the run ends in SavingFailed.
    void urlListedWithTwoHashesIsNotASuccess()
    {
        const QByteArray right = content(1000, 20), other = content(1000, 21);
        const QString path = "/c/same";
        server->setBody(path, right);
        const std::vector<TFileToDownload> files { fileOf(
                                                       "a", right, { chunkOf(right, server->url(path), 1000, false) }),
            fileOf("b", other, { chunkOf(other, server->url(path), 1000, false) }) };
        auto downloader = makeDownloader(2);
        const TOutcome outcome = run(*downloader, files);
        QCOMPARE(outcome.completed, 0);
        QCOMPARE(outcome.reason, int(EPackageDownloaderError::SavingFailed));
        QCOMPARE(readFile(pathOf("a")), right);
    }

    // Only chunk 1 is fetched; the existing a and c stay as they are, and a single request goes to
    // the server.
    void partialUpdateKeepsOtherChunks()
    {
        settings().chunkVerification = true;
        const QByteArray a = content(1000, 30), b = content(1000, 31), c = content(500, 32);
        TFileToDownload file = servedFile("part.bin", a + b + c, 1000);
        file.chunkIndicesToDownload = { 1 };
        QFile existing(pathOf("part.bin"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write(a + QByteArray(1000, '?') + c);
        existing.close();

        auto downloader = makeDownloader(2);
        QCOMPARE(run(*downloader, { file }).completed, 1);
        QCOMPARE(readFile(pathOf("part.bin")), a + b + c);
        QCOMPARE(server->requestCount(), 1);
        // With verification on, the kept chunk at 0 is checked and the fetched one at 1000 is
        // written; the log holds exactly these two lines.
        QCOMPARE(readFile(pathOf("part.bin.log")), QByteArray("0: check succeeded\n1000: write succeeded\n"));
    }

    // The kept chunk at offset 0 does not match its hash; the check fails there and the log holds
    // only that line.
    void chunkVerificationRefusesBadKeptChunk()
    {
        settings().chunkVerification = true;
        const QByteArray a = content(1000, 33), b = content(1000, 34);
        TFileToDownload file = servedFile("kept.bin", a + b, 1000);
        file.chunkIndicesToDownload = { 1 };
        QFile existing(pathOf("kept.bin"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write(QByteArray(1000, '!') + QByteArray(1000, '?')); // the kept chunk is not what it should be
        existing.close();

        auto downloader = makeDownloader(1);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Failed to save file .*invalid hash"));
        const TOutcome outcome = run(*downloader, { file });
        QCOMPARE(outcome.reason, int(EPackageDownloaderError::SavingFailed));
        QCOMPARE(readFile(pathOf("kept.bin.log")), QByteArray("0: check failed\n"));
    }

    // 200 chunks, up to eight at a time, destroyed 30 ms in. The later wait lets any event still
    // queued for the downloader run; the test passes when nothing crashes.
    void destroyedWhileRunning()
    {
        const std::vector<TFileToDownload> files { servedFile("big.bin", content(200 * 1000, 40), 1000) };
        auto downloader = makeDownloader(8);
        downloader->downloadFiles(QDir(folder->path()), 0, files);
        QTest::qWait(30);
        downloader.reset(); // waits for its tasks instead of leaving them a dangling pointer
        QTest::qWait(50);
    }

    void longUnpackEndsWithTheDownloaderOrTheProgram_data()
    {
        QTest::addColumn<bool>("programEnds");
        QTest::newRow("downloader destroyed") << false;
        QTest::newRow("program ends") << true;
    }

    // The body is a ZPAQ packed buffer built by a test helper, and its unpack keeps one core busy
    // for a long time. Destroying the downloader, or ending the event loop and then destroying it,
    // must end that unpack within 2000 ms and give its memory back.
    void longUnpackEndsWithTheDownloaderOrTheProgram()
    {
        QFETCH(bool, programEnds);
        // A packed chunk of 1 MiB whose decoder program walks its memory until its work runs out: for
        // such a chunk many seconds of one core.
        const QByteArray body = packedBuffer(
            ECodecId::ZPAQ, quint64(1) << 20, QByteArray::fromStdString(korvane::test::zpaqPointerChase(20, 16384)));
        const QByteArray data(1 << 20, 'z');
        server->setBody("/c/walk", body);
        const TFileToDownload file
            = fileOf("walk.bin", data, { chunkOf(data, server->url("/c/walk"), quint64(body.size())) });
        auto downloader = makeDownloader(1);
        downloader->downloadFiles(QDir(folder->path()), 0, { file });
        // The unpack holds its share of the memory budget while it runs.
        const packbuf::TUnpackMemoryBudget& memory = packbuf::TUnpackMemoryBudget::process();
        // A share of the process memory budget in use means the unpack has begun.
        QTRY_VERIFY_WITH_TIMEOUT(memory.inUse() > 0, 10000);
        QTest::qWait(200);
        QElapsedTimer timer;
        // The timer starts before the event loop ends, so waiting for the memory and destroying
        // the downloader together must take less than two seconds.
        timer.start();
        if (programEnds) {
            // The event loop ends as the program's would; the downloader stays, as a deferred deletion does.
            QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
            // exec returns almost at once, when the quit queued just before it runs.
            QCoreApplication::exec();
            // Waits up to 5 s for the unpack to give back its memory once the loop has ended,
            // before the downloader is destroyed.
            while (memory.inUse() > 0 && timer.elapsed() < 5000)
                QThread::msleep(10);
        }
        downloader.reset();
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(memory.inUse(), quint64(0));
    }
};

} // namespace

// A QCoreApplication without a GUI, whose event loop the last test ends on purpose.
QTEST_GUILESS_MAIN(TestPackageFileDownloader)
#include "tst_packagefiledownloader.moc"
