/*
 * Runs the installation manager end to end against a local server that serves two published
 * releases of one game package, r1 and r2, both built from deterministic byte trees. initTestCase
 * publishes both releases once. init gives each test a new filesystem helper, an emptied packages
 * folder and cleared server scripts and counters, so no installed state passes from one test to
 * the next. Each test points the package at a release with load, drives a fresh
 * TInstallationManager through run, then checks the folder with compareInstalled and the chunk
 * requests the server counted.
 */
#include "flowfixture.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QtTest>

using namespace korvane::launcher;
using namespace flowfixture;
using korvane::test::TResponse;
using scanfixture::MiB;
using scanfixture::xorshiftBytes;

namespace {

// Builds the first release: two large random binaries of 64 and 48 MiB, a start script, an empty
// file under logs, and thirty 64 KiB data files.
TTree release1()
{
    TTree tree { { "bin/game", xorshiftBytes(64 * MiB, 100) }, { "bin/engine.so", xorshiftBytes(48 * MiB, 101) },
        { "bin/start.sh", "#!/bin/sh\nexec ./game \"$@\"\n" }, { "logs/.keep", QByteArray() } };
    // The number is padded to two digits with '0', so i = 7 gives data/part07.bin. release2 and
    // the interrupted-installation test build the same names.
    for (int i = 0; i < 30; ++i)
        tree.insert(
            QString("data/part%1.bin").arg(i, 2, 10, QLatin1Char('0')), xorshiftBytes(64 * 1024, quint64(i) + 1));
    return tree;
}

// The only asset, identical in both releases, so the asset side does not change between r1 and r2.
TTree assets1()
{
    return { { "maps/world.map", xorshiftBytes(200000, 77) } };
}

// About 1 % of the bytes changed: three places of the large file overwritten, one small file changed,
// one removed and one added.
TTree release2()
{
    TTree tree = release1();
    // A reference, so the replace calls below edit the tree's entry in place.
    QByteArray& game = tree["bin/game"];
    // Two 500000-byte stretches are overwritten, starting at 3 MiB and at 37 MiB + 12345.
    // Replacing with data of equal length keeps the file at 64 MiB. Each offset also serves as the
    // seed, so the two stretches differ from each other.
    for (qsizetype offset : { qsizetype(3 * MiB), qsizetype(37 * MiB + 12345) })
        game.replace(offset, 500000, xorshiftBytes(500000, quint64(offset)));
    tree["data/part07.bin"] = xorshiftBytes(64 * 1024, 1007);
    tree.remove("data/part08.bin");
    tree.insert("data/new.bin", xorshiftBytes(30000, 1008));
    return tree;
}

// Collects the distinct unpacked hashes of the configuration's chunks, so chunks with equal
// content count once. The tests compare request counts against the size of this set.
QSet<QByteArray> chunkHashes(const TPackageConfigurationReader& configuration)
{
    QSet<QByteArray> hashes;
    for (const TChunkInPackage& chunk : configuration.chunks)
        hashes.insert(chunk.unpackedHash);
    return hashes;
}

} // namespace

// Holds a home folder used as XDG_DATA_HOME, a folder of published releases and the server, all
// kept for the whole run. The helper and configuration are rebuilt by init for each test. One
// network manager is shared by every installation manager a test creates.
class TestEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void firstInstallation();
    void updateDownloadsOnlyTheChangedChunks();
    void verificationFindsAFlippedByteAndAnUpdateRepairsIt();
    void interruptedInstallationIsCompletedByANewManager();

private:
    // The installed game folder under the helper's packages directory.
    QDir folder() { return QDir(helper->packagesDirectory().filePath("game")); }
    // Runs one operation of a new manager to its end; false when it did not finish in time.
    bool run(const std::shared_ptr<TPackage>& package, bool verifyOnly, bool expectSuccess);
    void compareInstalled(const TTree& content, const TTree& assets);
    int chunkRequests(const QString& release) const;

    QTemporaryDir home;
    QTemporaryDir served;
    TLoopbackServer server;
    std::shared_ptr<TLauncherFilesystemHelper> helper;
    std::shared_ptr<QNetworkAccessManager> network = std::make_shared<QNetworkAccessManager>();
    std::shared_ptr<TLauncherConfigurationReader> configuration;
};

// The server, the temporary folders and the published releases are set up once here, because
// publishing the large trees is costly.
void TestEndToEnd::initTestCase()
{
    QVERIFY(home.isValid() && served.isValid() && server.isListening());
    // Set before any helper is made, so the packages directory and settings fall inside the
    // temporary home.
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    registerInstallationMetaTypes();
    server.serveFolder(served.path());
    const QDir root(served.path());
    // Raw packed buffers: the unpack step runs, without the cost of compressing random data.
    QVERIFY(publish(root, "r1", release1(), "1", assets1(), "7", { "bin/start.sh" }, "raw"));
    QVERIFY(publish(root, "r2", release2(), "2", assets1(), "7", { "bin/start.sh" }, "raw"));
    // Only the information and debug lines of the engine are many; warnings stay.
    QLoggingCategory::setFilterRules("default.info=false\ndefault.debug=false");
}

// retries = 1 gives each chunk one more try. The 30 s transport timeout is the same length as the
// delay the interrupted-installation test scripts.
void TestEndToEnd::init()
{
    helper = std::make_shared<TLauncherFilesystemHelper>();
    QDir(helper->packagesDirectory()).removeRecursively();
    helper->getLauncherSettings()->retries = 1;
    helper->getLauncherSettings()->chunkTransportTimeOut = 30000;
    configuration = launcherConfiguration({ "game" });
    server.clearScripts();
    server.resetCounters();
}

// Builds a new manager for every call, so nothing carries over between operations, and the manager
// is destroyed on return. The call waits up to 60 s, processing events, for allFinished to reach
// one. It then requires exactly one finish whose success flag equals expectSuccess.
bool TestEndToEnd::run(const std::shared_ptr<TPackage>& package, bool verifyOnly, bool expectSuccess)
{
    TInstallationManager manager(configuration, network, helper);
    TFinishes finishes(manager);
    if (verifyOnly)
        manager.verifyPackage(package);
    else
        manager.installOrUpdatePackage(package);
    if (!QTest::qWaitFor([&] { return finishes.allFinished == 1; }, 60000))
        return false;
    return finishes.finished.size() == 1 && finishes.succeeded.front() == expectSuccess;
}

// Merges the assets into the content; an asset on the same path as a content file wins. The folder
// must hold both marker files, which are dropped before the comparison. The key set is compared
// first, then each file's bytes, with the key given as the failure message. start.sh must be
// executable, since it was the one path published as executable, and bin/game must not be.
void TestEndToEnd::compareInstalled(const TTree& content, const TTree& assets)
{
    TTree expected = content;
    for (auto it = assets.begin(); it != assets.end(); ++it)
        expected.insert(it.key(), it.value());
    TTree found = readTree(folder());
    QVERIFY(found.remove("package.json"));
    QVERIFY(found.remove("assets.json"));
    QCOMPARE(found.keys(), expected.keys());
    for (auto it = expected.begin(); it != expected.end(); ++it)
        QVERIFY2(found.value(it.key()) == it.value(), qPrintable(it.key()));
    QVERIFY(QFileInfo(folder().filePath("bin/start.sh")).isExecutable());
    QVERIFY(!QFileInfo(folder().filePath("bin/game")).isExecutable());
}

// Counts the server requests whose path begins with /<release>/package/chunks/, for example
// /r2/package/chunks/..., so a chunk fetched twice counts twice.
int TestEndToEnd::chunkRequests(const QString& release) const
{
    int count = 0;
    for (const auto& request : server.requests())
        count += request.path.startsWith("/" + release + "/package/chunks/") ? 1 : 0;
    return count;
}

// A request count equal to the number of distinct chunk hashes shows that each distinct chunk was
// fetched exactly once.
void TestEndToEnd::firstInstallation()
{
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    load(*game, server, QDir(served.path()), "r1");
    QVERIFY(run(game, false, true));
    compareInstalled(release1(), assets1());
    QCOMPARE(chunkRequests("r1"), int(chunkHashes(*game->packageConfiguration()).size()));
    QVERIFY(!QFileInfo::exists(folder().filePath("partial-package.json")));
    // The installed package.json must be byte-for-byte the configuration's document.
    QCOMPARE(readAll(folder().filePath("package.json")), game->packageConfiguration()->packageJson);
    // The status check comes after a new manager is built, so it covers the status as a newly
    // started launcher sees it.
    TInstallationManager next(configuration, network, helper);
    QCOMPARE(game->localStatus, ELocalPackageStatus::UpToDate);
}

// Installs r1, then updates to r2 and checks that only chunks whose hashes r1 lacked are
// requested.
void TestEndToEnd::updateDownloadsOnlyTheChangedChunks()
{
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    load(*game, server, QDir(served.path()), "r1");
    QVERIFY(run(game, false, true));
    // Taken before load replaces the configuration with r2's.
    const QSet<QByteArray> installed = chunkHashes(*game->packageConfiguration());

    load(*game, server, QDir(served.path()), "r2");
    QCOMPARE(TInstallationManager(configuration, network, helper).localPackageStatus(game),
        ELocalPackageStatus::UpdateAvailable);
    QSet<QByteArray> changed;
    quint64 changedBytes = 0;
    quint64 totalBytes = 0;
    // totalBytes sums every chunk, duplicates included, while changedBytes sums each new hash
    // once.
    for (const TChunkInPackage& chunk : game->packageConfiguration()->chunks) {
        totalBytes += chunk.packedSize;
        if (!installed.contains(chunk.unpackedHash) && !changed.contains(chunk.unpackedHash)) {
            changed.insert(chunk.unpackedHash);
            changedBytes += chunk.packedSize;
        }
    }
    QVERIFY(changed.size() <= 5);
    // The changed packed bytes must stay under a third of the total, or reuse would not show.
    QVERIFY2(changedBytes * 3 < totalBytes, "the fixture changes too much to show reuse");
    server.resetCounters();
    QVERIFY(run(game, false, true));
    // Both counts are equal to the number of changed hashes, so the update requested no unchanged
    // chunk and nothing other than chunks.
    QCOMPARE(chunkRequests("r2"), int(changed.size()));
    QCOMPARE(server.requestCount(), int(changed.size()));
    compareInstalled(release2(), assets1());
    QCOMPARE(game->localStatus, ELocalPackageStatus::UpToDate);
}

// Corrupts one installed byte, checks that a verify-only run finds it without network traffic,
// then checks that a normal run repairs it.
void TestEndToEnd::verificationFindsAFlippedByteAndAnUpdateRepairsIt()
{
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    load(*game, server, QDir(served.path()), "r1");
    QVERIFY(run(game, false, true));
    {
        // Reads the byte at 21 MiB and writes it back with bit 0x20 flipped, so the size stays the
        // same. The file is closed at the end of the block.
        QFile file(folder().filePath("bin/game"));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(21 * MiB));
        const char byte = file.read(1).at(0);
        QVERIFY(file.seek(21 * MiB));
        QCOMPARE(file.write(QByteArray(1, char(byte ^ 0x20))), 1);
    }
    // A temporary manager is built and destroyed only so that the status is read again from the
    // folder.
    TInstallationManager(configuration, network, helper);
    QCOMPARE(game->localStatus, ELocalPackageStatus::UpToDate); // the markers cannot know

    server.resetCounters();
    // The verification failure is expected to log this warning, and the warning must appear for
    // the test to pass.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("verification of file .*bin/game.* failed"));
    // Verify-only, with failure expected. It must make no request and must leave the package
    // partial, with its partial marker on disk.
    QVERIFY(run(game, true, false));
    QCOMPARE(server.requestCount(), 0);
    QCOMPARE(game->localStatus, ELocalPackageStatus::PartiallyInstalled);
    QVERIFY(QFileInfo::exists(folder().filePath("partial-package.json")));

    // A partially installed package is scanned in full, so the changed piece is found and fetched.
    game->isUpToDate = false;
    QVERIFY(run(game, false, true));
    QVERIFY(server.requestCount() >= 1 && server.requestCount() <= 2);
    compareInstalled(release1(), assets1());
    QCOMPARE(game->localStatus, ELocalPackageStatus::UpToDate);
    QVERIFY(game->isUpToDate);
}

// Stalls the large file's last chunk, drops the manager once every small file is on disk, and
// checks that a new manager completes the installation.
void TestEndToEnd::interruptedInstallationIsCompletedByANewManager()
{
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    load(*game, server, QDir(served.path()), "r1");
    // The large file's last piece never comes in the first run.
    const TPackageConfigurationReader* loaded = game->packageConfiguration();
    const TFileInPackage& large = *loaded->files.find("bin/game");
    // The chunk index comes from the last entry of bin/game's chunkIndices.
    const QUrl stalled = loaded->chunks[std::size_t(large.chunkIndices.back())].url;
    server.setScript(stalled.path(), { TResponse::delayed(30000) });
    const TTree content = release1();
    {
        auto manager = std::make_unique<TInstallationManager>(configuration, network, helper);
        TFinishes finishes(*manager);
        manager->installOrUpdatePackage(game);
        // Waits up to 30 s until all thirty data files on disk equal their content in release1.
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (int i = 0; i < 30; ++i) {
                    const QString name = QString("data/part%1.bin").arg(i, 2, 10, QLatin1Char('0'));
                    if (readAll(folder().filePath(name)) != content.value(name))
                        return false;
                }
                return true;
            },
            30000));
        // The installation must still be running at that point, held up by the stalled chunk.
        QVERIFY(finishes.finished.isEmpty());
        manager.reset(); // the installation object goes, as a crash would leave the folder
        // Runs pending deferred deletions now, so objects the manager scheduled with deleteLater
        // are gone before the folder is inspected.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(readAll(folder().filePath("bin/game")) != content.value("bin/game"));
    }
    // No folder lock is left behind once the manager is gone.
    QVERIFY(!TInstallationManager::isFolderBeingWritten(folder()));

    server.clearScripts();
    server.resetCounters();
    TInstallationManager next(configuration, network, helper);
    // A new manager sees the half-written folder as partially installed.
    QCOMPARE(game->localStatus, ELocalPackageStatus::PartiallyInstalled);
    QVERIFY(run(game, false, true));
    compareInstalled(content, assets1());
    QCOMPARE(game->localStatus, ELocalPackageStatus::UpToDate);
    // The small files written in the first run are kept.
    QVERIFY(server.requestCount() < int(chunkHashes(*game->packageConfiguration()).size()) - 25);
}

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
