/*
 * Tests how TInstallationScan decides what to fetch: filesThatNeedUpdate compares a next
 * configuration with the installed one and with the bytes on disk, and returns, for each file, the
 * chunk indices still to download, while filesToDelete picks the installed version's files that
 * may go. Each test builds its configurations from TFileSpec maps with scanfixture's
 * configuration(), writes the local files, and runs the scan through the scan() helper, which
 * collects the records and every progress report. Many tests then call applyDownloads and compare
 * the result with the wanted content, so a wrong plan shows up as wrong bytes. Some also check
 * that the global thread pool is back at rest afterwards, even after a failure.
 */
#include "installation/installationscan.h"

#include "model/launcherfilesystemhelper.h"
#include "scanfixture.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane::launcher;
using namespace scanfixture;

namespace {

// One scan's outcome: the records it returned and each progress report, in the order the callback
// received them.
struct TScanRun
{
    std::vector<TFileToDownload> files;
    // Each pair is (scanned, total) as given to the callback; tests look at the count of reports
    // and at the last one.
    std::vector<std::pair<TFileSize, TFileSize>> progress;
};

// Runs filesThatNeedUpdate with a fresh filesystem helper and collects its reports into run by
// reference; run is returned only after the call ends, so all reports are in. mode is passed
// straight through: only selfUpdateModeLeavesTheRunningFilesAlone passes 1. An exception from the
// scan leaves this helper unchanged and reaches the test.
TScanRun scan(const TPackageConfigurationReader& next, const TPackageConfigurationReader& installed, bool fastScan,
    const QDir& folder, int mode = 0)
{
    TScanRun run;
    run.files = TInstallationScan::filesThatNeedUpdate(next.files, next.chunks, installed.files, installed.chunks,
        fastScan, folder, std::make_shared<TLauncherFilesystemHelper>(), mode,
        [&run](TFileSize scanned, TFileSize total) { run.progress.emplace_back(scanned, total); });
    return run;
}

// The pool's count of threads at work once it is idle: a scan lends its own thread while it waits and must
// take it back, also when it fails.
int poolThreadsAtRest()
{
    // Waiting first means threads still finishing earlier work are not counted, so a count taken
    // before a scan and one after it can be compared.
    QThreadPool::globalInstance()->waitForDone();
    return QThreadPool::globalInstance()->activeThreadCount();
}

// Linear search by localFile; returns nullptr when no record matches, so callers QVERIFY the
// pointer before using it. The pointer is only valid while the vector is left unchanged.
const TFileToDownload* recordOf(const std::vector<TFileToDownload>& files, const QString& name)
{
    for (const TFileToDownload& file : files) {
        if (file.localFile == name)
            return &file;
    }
    return nullptr;
}

} // namespace

// Each slot is an independent test on its own temporary folder; only big is shared between them.
class TestInstallationScan : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void firstInstallation();
    void unchangedInstallationNeedsNothing();
    void insertionNearStartMovesTheRest();
    void fastScanTrustsOnlyAFileOfTheRecordedSize();
    void fastScanMovesByTheRecordedChunks();
    void selfUpdateModeLeavesTheRunningFilesAlone();
    void workerFailureFailsTheScan();
    void refusedPathFailsTheScanByTheFirstOne();
    void whatIsNoFileIsClearedUnread();
    void fileWithoutChunksFailsTheScan_data();
    void fileWithoutChunksFailsTheScan();
    void filesToDeleteNeverTouchWhatTheNewConfigurationNeeds();
    void fixedChunksAreCheckedWhereTheyBelong_data();
    void fixedChunksAreCheckedWhereTheyBelong();
    void keptFilesGetTheExecutePermission();
    void whatThePackageNeverListedIsMovedAside();

private:
    QByteArray big; // shared random content, cut once
};

void TestInstallationScan::initTestCase()
{
    // Made once with seed 42 because content this size is costly to generate; tests derive
    // variants with left, mid and inserted bytes rather than generating new content.
    big = xorshiftBytes(40 * MiB + 321, 42);
}

void TestInstallationScan::firstInstallation()
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    const QMap<QString, TFileSpec> specs { { "small.txt", { "hello", false, true } },
        { "other/small.txt", { "world", false, false } }, { "bin/big.dat", { big, true, false } },
        { "whole.dat", { big.left(20 * MiB), true, true } } };
    const TPackageConfigurationReader next = configuration(specs, "1");
    // No installed configuration and an empty folder, so all four files must be fetched.
    const TScanRun run = scan(next, TPackageConfigurationReader(), false, folder);

    // A first installation reports (0, 0) once: the one-chunk files add nothing, and a report that
    // adds nothing is not sent again (thousands of them would each wake the window's thread).
    QCOMPARE(run.progress.size(), std::size_t(1));
    QCOMPARE(run.progress.front(), std::make_pair(TFileSize(0), TFileSize(0)));
    QCOMPARE(run.files.size(), std::size_t(4));
    const TFileToDownload* chunked = recordOf(run.files, "bin/big.dat");
    QVERIFY(chunked);
    QVERIFY(chunked->chunks.size() > 2);
    // Nothing on disk matches, so every chunk of the chunked file is listed.
    QCOMPARE(chunked->chunkIndicesToDownload.size(), chunked->chunks.size());
    const TFileToDownload* whole = recordOf(run.files, "whole.dat");
    QVERIFY(whole);
    QCOMPARE(whole->chunks.size(), std::size_t(1)); // fetched as its whole-file piece
    QCOMPARE(whole->chunks[0].url, QUrl("https://cdn.example/whole/whole.dat"));
    QCOMPARE(whole->chunkIndicesToDownload, std::vector<int> { 0 });

    // applyDownloads writes the listed chunks; reading back the big file checks that the indices
    // pointed at the right pieces.
    applyDownloads(folder, run.files, specs);
    QCOMPARE(readFile(folder, "bin/big.dat"), big);
}

void TestInstallationScan::unchangedInstallationNeedsNothing()
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    const QMap<QString, TFileSpec> specs { { "a.txt", { "alpha", false, false } },
        { "big.dat", { big, true, false } } };
    for (auto it = specs.begin(); it != specs.end(); ++it)
        writeFile(folder, it.key(), it->content);
    const TPackageConfigurationReader next = configuration(specs, "1");
    // ignoreMessage also makes the test fail if the scan never logs that a.txt can be reused.
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("reuseable file found .*a.txt"));
    const int poolThreads = poolThreadsAtRest();
    // The same configuration as next and installed, with a full (not fast) scan, so the files on
    // disk are read and found complete.
    const TScanRun run = scan(next, next, false, folder);
    // The scan must give back any pool thread it used while waiting.
    QCOMPARE(poolThreadsAtRest(), poolThreads);
    QVERIFY(run.files.empty());
    // 5 is the length of "alpha": the final report counts every byte of both files, e.g. 40 MiB +
    // 321 + 5.
    const TFileSize total = TFileSize(big.size() + 5);
    QCOMPARE(run.progress.back(), std::make_pair(total, total));
    QCOMPARE(readFile(folder, "big.dat"), big);
}

void TestInstallationScan::insertionNearStartMovesTheRest()
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    // 777 new bytes after the first 1000, so only the start of the content differs and the rest is
    // only shifted.
    const QByteArray changed = big.left(1000) + xorshiftBytes(777, 3) + big.mid(1000);
    const QMap<QString, TFileSpec> specs { { "big.dat", { changed, true, true } } };
    writeFile(folder, "big.dat", big);
    const TPackageConfigurationReader next = configuration(specs, "2");
    // With no installed configuration, the pieces can only be found by reading the old file on
    // disk.
    const TScanRun run = scan(next, TPackageConfigurationReader(), false, folder);
    QCOMPARE(run.files.size(), std::size_t(1));
    const TFileToDownload& record = run.files.front();
    // Only the chunk around the insertion is fetched; the rest was moved into place.
    QVERIFY(record.chunks.size() > 3);
    QCOMPARE(record.chunkIndicesToDownload, std::vector<int> { 0 });
    applyDownloads(folder, run.files, specs);
    QVERIFY(readFile(folder, "big.dat") == changed);
}

void TestInstallationScan::fastScanTrustsOnlyAFileOfTheRecordedSize()
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    const QMap<QString, TFileSpec> specs { { "big.dat", { big, true, false } },
        { "gone.dat", { big.left(30 * MiB), true, false } } };
    // The same configuration serves as installed and next, with fast scan on.
    const TPackageConfigurationReader installed = configuration(specs, "1");
    writeFile(folder, "big.dat", big);
    // gone.dat is missing although the installed configuration lists it.
    const TScanRun run = scan(installed, installed, true, folder);
    // Only the missing file is planned, and all of its chunks, since nothing of it exists.
    QCOMPARE(run.files.size(), std::size_t(1));
    QCOMPARE(run.files.front().localFile, QString("gone.dat"));
    QCOMPARE(run.files.front().chunkIndicesToDownload.size(), run.files.front().chunks.size());
    // The file of the recorded size is not read: its progress comes from the recorded chunks.
    QCOMPARE(run.progress.back().first, TFileSize(big.size()));
}

void TestInstallationScan::fastScanMovesByTheRecordedChunks()
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    // 4096 bytes inserted after 5000, so the file on disk no longer has the recorded size and fast
    // scan cannot simply trust it.
    const QByteArray changed = big.left(5000) + xorshiftBytes(4096, 9) + big.mid(5000);
    const QMap<QString, TFileSpec> installedSpecs { { "big.dat", { big, true, false } } };
    const QMap<QString, TFileSpec> nextSpecs { { "big.dat", { changed, true, false } } };
    writeFile(folder, "big.dat", big);
    // Fast scan, with the installed configuration describing the old file's chunks; only chunk 0
    // has to come from the server.
    const TScanRun run = scan(configuration(nextSpecs, "2"), configuration(installedSpecs, "1"), true, folder);
    QCOMPARE(run.files.size(), std::size_t(1));
    QCOMPARE(run.files.front().chunkIndicesToDownload, std::vector<int> { 0 });
    applyDownloads(folder, run.files, nextSpecs);
    QVERIFY(readFile(folder, "big.dat") == changed);
}

void TestInstallationScan::selfUpdateModeLeavesTheRunningFilesAlone()
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    const QByteArray changed = big.left(1000) + "inserted" + big.mid(1000);
    const QMap<QString, TFileSpec> specs { { "launcher", { "new launcher", false, true } },
        { "lib.so", { changed, true, true } }, { "same.txt", { "same", false, true } } };
    writeFile(folder, "launcher", "old launcher");
    writeFile(folder, "lib.so", big);
    writeFile(folder, "same.txt", "same");
    writeFile(folder, "launcher.old", "stale");
    // Mode 1, on files that all exist: launcher and lib.so differ from the next version, same.txt
    // matches, and launcher.old is a leftover.
    const TScanRun run = scan(configuration(specs, "2"), TPackageConfigurationReader(), false, folder, 1);
    // same.txt matches and is left out, so two records remain.
    QCOMPARE(run.files.size(), std::size_t(2));
    for (const TFileToDownload& record : run.files)
        QCOMPARE(record.chunkIndicesToDownload, std::vector<int> { 0 }); // whole, never patched in place
    // The new files are written beside them and put in place at the end; until then nothing moves.
    QCOMPARE(readFile(folder, "launcher"), QByteArray("old launcher"));
    QVERIFY(readFile(folder, "lib.so") == big);
    QCOMPARE(readFile(folder, "launcher.old"), QByteArray("stale"));
    // Neither the running library nor its replacement was renamed during the scan.
    QVERIFY(!QFileInfo::exists(folder.filePath("lib.so.old")));
    QCOMPARE(readFile(folder, "same.txt"), QByteArray("same"));
}

void TestInstallationScan::workerFailureFailsTheScan()
{
    QTemporaryDir dir;
    TPackageConfigurationReader next
        = configuration({ { "a", { "x", false, false } }, { "b", { "y", false, false } } }, "1");
    // File "b" is given a chunk index, 99, beyond the chunks its configuration defines, so the
    // worker for that file fails.
    next.files[1].chunkIndices = { 0, 99 };
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("installation scan worker failed"));
    const int poolThreads = poolThreadsAtRest();
    // The failure must come back to the caller as std::runtime_error and the pool must end where
    // it began.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, scan(next, TPackageConfigurationReader(), false, QDir(dir.path())));
    QCOMPARE(poolThreadsAtRest(), poolThreads);
}

void TestInstallationScan::refusedPathFailsTheScanByTheFirstOne()
{
    // The files are looked at side by side: a refusal must come back to the caller, not end a pool thread,
    // and it must be the first file's.
    QTemporaryDir dir;
    QMap<QString, TFileSpec> files;
    // Names f000 to f299; the zero padding keeps the map's order equal to the numbering, so index
    // 120 is f120.
    for (int i = 0; i < 300; ++i)
        files[QStringLiteral("f%1").arg(i, 3, 10, QLatin1Char('0'))] = { "x", false, false };
    TPackageConfigurationReader next = configuration(files, "1");
    // Two paths leave the folder; whichever worker reaches its file first, the error must name the
    // one at index 120.
    next.files[120].localFile = QStringLiteral("../first");
    next.files[250].localFile = QStringLiteral("../second");
    try {
        scan(next, TPackageConfigurationReader(), false, QDir(dir.path()));
        QFAIL("the scan went on past a path that leaves its folder");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains("'../first'"), e.what());
    }
}

void TestInstallationScan::whatIsNoFileIsClearedUnread()
{
    // Named pipes and a folder where the package has files, one of one chunk and one chunked each: none is
    // opened (a pipe would keep the scan waiting for a writer), all are cleared and fetched whole.
    QTemporaryDir dir;
    const QDir folder(dir.path());
    const QMap<QString, TFileSpec> specs { { "pipe.txt", { "hello", false, false } },
        { "pipe.dat", { big, true, false } }, { "folder.txt", { "world", false, false } } };
    // Two named pipes stand where a one-chunk file and a chunked file belong; a folder with
    // content stands where folder.txt belongs.
    const QStringList pipes { folder.filePath("pipe.txt"), folder.filePath("pipe.dat") };
    for (const QString& pipe : pipes)
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    writeFile(folder, "folder.txt/inside", "x");
    const TPackageConfigurationReader next = configuration(specs, "1");
    // Run on another thread so that a scan blocked on a pipe cannot hang the test thread; the wait
    // below gives it 10 s.
    QFuture<TScanRun> running
        = QtConcurrent::run([&] { return scan(next, TPackageConfigurationReader(), false, folder); });
    if (!QTest::qWaitFor([&] { return running.isFinished(); }, 10000)) {
        // A writer lets a reader stuck in a pipe go on, so that the test can end.
        for (const QString& pipe : pipes)
            ::close(::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK));
        // Waited for before failing, because the lambda refers to locals of this function.
        running.waitForFinished();
        QFAIL("the scan waited on a named pipe");
    }
    const TScanRun run = running.result();
    // All three names are planned, since none held a usable file.
    QCOMPARE(run.files.size(), std::size_t(3));
    // Nothing of it was the package's: moved aside, not removed.
    QVERIFY(QFileInfo(folder.filePath("folder.txt.moved-aside/inside")).isFile());
    for (const QString name : { "pipe.txt", "pipe.dat" }) {
        struct stat info;
        // Each pipe is expected under its name plus ".moved-aside", e.g.
        // pipe.txt.moved-aside/pipe.txt.
        const QByteArray aside = QFile::encodeName(folder.filePath(name + ".moved-aside/" + name));
        // lstat checks the entry itself, so a pipe that was moved, not replaced by a file, passes.
        QVERIFY2(::lstat(aside.constData(), &info) == 0 && S_ISFIFO(info.st_mode), aside.constData());
    }
    for (const TFileToDownload& file : run.files)
        QCOMPARE(file.chunkIndicesToDownload.size(), file.chunks.size());
    applyDownloads(folder, run.files, specs);
    for (auto it = specs.begin(); it != specs.end(); ++it)
        QVERIFY(readFile(folder, it.key()) == it->content);
}

void TestInstallationScan::fileWithoutChunksFailsTheScan_data()
{
    QTest::addColumn<QByteArray>("onDisk");
    // An empty value means no file is written at all (see the check before writeFile).
    QTest::newRow("missing") << QByteArray();
    QTest::newRow("older content") << QByteArray("older");
}

void TestInstallationScan::fileWithoutChunksFailsTheScan()
{
    // Nothing could ever fetch such a file: left out of the downloads, it counted as installed.
    QFETCH(QByteArray, onDisk);
    QTemporaryDir dir;
    const QDir folder(dir.path());
    TPackageConfigurationReader next = configuration({ { "empty.txt", { "hello", false, false } } }, "1");
    // The only file now lists no chunks.
    next.files[0].chunkIndices.clear();
    if (!onDisk.isEmpty())
        writeFile(folder, "empty.txt", onDisk);
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("installation scan worker failed"));
    try {
        scan(next, TPackageConfigurationReader(), false, folder);
        QFAIL("the scan took a file that lists no chunks");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains("'empty.txt'"), e.what());
    }
    // The failing scan leaves the file on disk as it found it.
    QCOMPARE(readFile(folder, "empty.txt"), onDisk);
}

void TestInstallationScan::filesToDeleteNeverTouchWhatTheNewConfigurationNeeds()
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    const TPackageConfigurationReader next
        = configuration({ { "a/b.txt", { "b", false, false } }, { "keep.txt", { "k", false, false } } }, "2");
    TFileInPackageVector old;
    // Besides gone.txt, every entry names something the new configuration needs through another
    // spelling (a//b.txt, ./keep.txt), its parent folder "a", or a path that names no file of the
    // folder ("", ".", "../outside.txt", "x/../a").
    for (const char* name : { "gone.txt", "a", "a//b.txt", "./keep.txt", "", ".", "../outside.txt", "x/../a" }) {
        TFileInPackage file;
        file.localFile = QString::fromUtf8(name);
        old.push_back(file);
    }
    std::sort(old.begin(), old.end(), TFileInPackage::lessByLocalFile);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not deleting .*"));
    // Seven warnings in all with the line above, one for each name except gone.txt.
    for (int i = 0; i < 6; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not deleting .*"));
    const TFileInPackageVector result
        = TInstallationScan::filesToDelete(old, next.files, folder, std::make_shared<TLauncherFilesystemHelper>());
    // Only gone.txt may be deleted.
    QCOMPARE(result.size(), std::size_t(1));
    QCOMPARE(result.front().localFile, QString("gone.txt"));
}

void TestInstallationScan::fixedChunksAreCheckedWhereTheyBelong_data()
{
    // The package's chunks are 64 KiB, far shorter than any piece the chunker cuts, so the pieces meet
    // none of them: each is looked for where it belongs.
    QTest::addColumn<QByteArray>("local");
    QTest::addColumn<QByteArray>("next");
    QTest::addColumn<std::vector<int>>("fetched");
    constexpr qsizetype chunk = 64 * 1024;
    // Ten whole 64 KiB chunks plus 100 bytes: 11 chunks, indices 0 to 10.
    const QByteArray content = xorshiftBytes(10 * chunk + 100, 21);
    QByteArray changed = content;
    // Bytes 3*65536+5 to 3*65536+14 lie within chunk 3 alone.
    changed.replace(3 * chunk + 5, 10, xorshiftBytes(10, 22));
    QTest::newRow("unchanged") << content << content << std::vector<int> {};
    QTest::newRow("one chunk changed") << content << changed << std::vector<int> { 3 };
    // Cut at 7*65536+3, chunk 7 is incomplete and chunks 8 to 10 are missing.
    QTest::newRow("cut short") << content.left(7 * chunk + 3) << content << std::vector<int> { 7, 8, 9, 10 };
    // The extra bytes lie after the last chunk, so every chunk still matches where it belongs.
    QTest::newRow("longer than the new version") << content + xorshiftBytes(5000, 23) << content << std::vector<int> {};
    QTest::newRow("bytes inserted at the start")
        << content << xorshiftBytes(16, 24) + content << std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
}

void TestInstallationScan::fixedChunksAreCheckedWhereTheyBelong()
{
    QFETCH(QByteArray, local);
    QFETCH(QByteArray, next);
    QFETCH(std::vector<int>, fetched);
    QTemporaryDir dir;
    const QDir folder(dir.path());
    // The fourth field sets the package's chunk size to 64 KiB.
    const QMap<QString, TFileSpec> specs { { "data/world.pak", { next, false, false, 64 * 1024 } } };
    const TPackageConfigurationReader configuration = scanfixture::configuration(specs, "1");
    // Both kinds of scan on the same row; the file is written again each pass because the first
    // pass applies its downloads.
    for (bool fastScan : { false, true }) {
        writeFile(folder, "data/world.pak", local);
        // The installed configuration says that the file holds the next version.
        const TScanRun run = scan(configuration, configuration, fastScan, folder);
        const std::vector<int> indices
            = run.files.empty() ? std::vector<int>() : run.files.front().chunkIndicesToDownload;
        // Fast scan trusts a file of the recorded size without reading it, which in this data
        // holds for "unchanged" and "one chunk changed".
        if (fastScan && local.size() == next.size()) {
            QVERIFY(indices.empty()); // taken at its word: the verification looks at the bytes
            continue;
        }
        QCOMPARE(indices, fetched);
        // A full scan reads the local file to its end, so its last report is the local size, also
        // when it is longer than the new version.
        if (!fastScan)
            QCOMPARE(run.progress.back(), std::make_pair(TFileSize(local.size()), TFileSize(local.size())));
        applyDownloads(folder, run.files, specs);
        QVERIFY(readFile(folder, "data/world.pak") == next);
    }
}

void TestInstallationScan::keptFilesGetTheExecutePermission()
{
    // A file of one chunk and one of several, complete but without the permission, as a kill before the
    // permission change leaves them; the second also has a name outside the folder.
    QTemporaryDir dir;
    QTemporaryDir outside;
    const QDir folder(dir.path());
    // The fifth field marks the two files under bin as executable; data/plain.bin is not.
    const QMap<QString, TFileSpec> specs { { "bin/client", { "#!/bin/sh\n", false, false, 0, true } },
        { "bin/engine", { big, true, false, 0, true } }, { "data/plain.bin", { "plain", false, false, 0, false } } };
    const QFile::Permissions plain = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    for (auto it = specs.begin(); it != specs.end(); ++it) {
        writeFile(folder, it.key(), it->content);
        QVERIFY(QFile::setPermissions(folder.filePath(it.key()), plain));
    }
    // The hard link shares the inode of bin/engine, so the check on it below holds only if the
    // permission is not set on that shared inode.
    QCOMPARE(::link(QFile::encodeName(folder.filePath("bin/engine")).constData(),
                 QFile::encodeName(outside.filePath("engine")).constData()),
        0);
    const TPackageConfigurationReader next = configuration(specs, "1");
    const TScanRun run = scan(next, next, false, folder);
    // All contents are already complete, so nothing is fetched; only permissions change.
    QVERIFY(run.files.empty());
    const QFile::Permissions executable = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    for (const QString name : { "bin/client", "bin/engine" })
        QCOMPARE(QFile::permissions(folder.filePath(name)) & executable, executable);
    QCOMPARE(QFile::permissions(folder.filePath("data/plain.bin")) & executable, QFile::Permissions());
    QCOMPARE(QFile::permissions(outside.filePath("engine")) & executable, QFile::Permissions());
    QVERIFY(readFile(folder, "bin/engine") == big);
}

void TestInstallationScan::whatThePackageNeverListedIsMovedAside()
{
    // The new version puts files at "saves" and "old", where folders stand, and folders at "mods" and
    // "gone", where files stand; "old/listed.txt" and "gone" are files of the installed version.
    QTemporaryDir dir;
    const QDir folder(dir.path());
    const QMap<QString, TFileSpec> installedSpecs { { "old/listed.txt", { "listed", false, false } },
        { "gone", { "gone", false, false } } };
    // New files stand at "saves" and "old", where folders are, and new folders at "mods" and
    // "gone", where files are.
    const QMap<QString, TFileSpec> nextSpecs { { "saves", { "saves", false, false } },
        { "old", { "old", false, false } }, { "mods/pack.bin", { "pack", false, false } },
        { "gone/inside.bin", { "inside", false, false } } };
    const QMap<QString, QByteArray> player { { "saves/slot1.sav", "one" }, { "saves/deep/slot2.sav", "two" },
        { "old/mine.sav", "mine" }, { "mods", "a mod list" } };
    writeFile(folder, "old/listed.txt", "listed");
    writeFile(folder, "gone", "gone");
    for (auto it = player.begin(); it != player.end(); ++it)
        writeFile(folder, it.key(), it.value());
    QVERIFY(folder.mkpath("saves/empty"));
    // One warning each for the four files of the player's that must be moved, each naming where it
    // went.
    for (const char* moved : { "saves/slot1.sav.* aside to .*saves.moved-aside/slot1.sav",
             "saves/deep/slot2.sav.* aside to .*saves.moved-aside/deep/slot2.sav",
             "old/mine.sav.* aside to .*old.moved-aside/mine.sav", "mods\".* aside to .*mods.moved-aside/mods" })
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("moved .*") + moved));
    const TScanRun run = scan(configuration(nextSpecs, "2"), configuration(installedSpecs, "1"), false, folder);
    // All four files of the new version are planned.
    QCOMPARE(run.files.size(), std::size_t(4));
    for (auto it = player.begin(); it != player.end(); ++it) {
        const QString name = it.key();
        // The first path component gets ".moved-aside": "saves/deep/slot2.sav" becomes
        // "saves.moved-aside/deep/slot2.sav", and "mods", having no slash, becomes
        // "mods.moved-aside/mods".
        const qsizetype slash = name.indexOf('/');
        const QString aside
            = slash < 0 ? name + ".moved-aside/" + name : name.left(slash) + ".moved-aside" + name.mid(slash);
        QCOMPARE(readFile(folder, aside), it.value());
    }
    // The installed version's own files give way; no folder is made for them.
    QVERIFY(!QFileInfo::exists(folder.filePath("old")));
    QVERIFY(!QFileInfo::exists(folder.filePath("old.moved-aside/listed.txt")));
    // The installed file "gone" is still there with its content, and nothing was moved aside for
    // it.
    QCOMPARE(readFile(folder, "gone"), QByteArray("gone"));
    QVERIFY(!QFileInfo::exists(folder.filePath("gone.moved-aside")));
}

QTEST_MAIN(TestInstallationScan)
#include "tst_installationscan.moc"
