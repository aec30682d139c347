/*
 * Exercises the installation manager's flow against a local server. Six releases are published
 * once: game1, game2, long1, long2, empty1 and tools1. Each test loads one of them into a
 * package's configuration, starts installations or verifications, and watches the started and
 * finished signals, the recorded funnel steps, the marker files, the flushes and the folder lock.
 * Failures are injected in three ways: server scripts that answer with errors or delays, a helper
 * subclass that throws on a chosen write, and a flush recorder that fails or records flushes by
 * path. Several tests retire or destroy managers while their installations or signals are still
 * running.
 */
#include "flowfixture.h"
#include "support/flushrecorder.h"
#include "support/lockholder.h"
#include "support/piperelease.h"

#include <QNetworkAccessManager>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>

using namespace korvane::launcher;
using namespace flowfixture;
using korvane::test::TPipeRelease;

using TReports = QList<QPair<quint64, quint64>>;

namespace {

// Fails the n-th write of a file with the given name.
class TFailingWriteHelper : public TLauncherFilesystemHelper
{
public:
    // Compared with the last path component only, so a marker written anywhere in the folder
    // counts.
    QString fileName;
    int failAt = 0;
    // Counts only writes of the matching name. The first such write brings it to 1, so a failAt of
    // 0 never fails.
    int writes = 0;
    void writeFile(const QString& path, const QByteArray& data) override
    {
        // The message text "disk full" is what markerFailures later looks for in the
        // diskAccessFailed message.
        if (QFileInfo(path).fileName() == fileName && ++writes == failAt)
            throw std::runtime_error(("I/O error on file '" + path + "': disk full").toStdString());
        TLauncherFilesystemHelper::writeFile(path, data);
    }
};

// The funnel steps of a successful first installation in the order recorded. Entries 1 to 4 are
// the download thresholds, 5 is the end of the download and 6 is the end of verification. The
// failure tests look up entries by these indices.
const QStringList allSteps { "download_started|FunnelDownloadStartedFirst", "download_10pct|FunnelDownload10PctFirst",
    "download_25pct|FunnelDownload25PctFirst", "download_50pct|FunnelDownload50PctFirst",
    "download_75pct|FunnelDownload75PctFirst", "launcher_downloaded|FunnelFinishedDownloadingFirst",
    "launcher_verified|FunnelFinished_VerifyingFirst" };

// Four files. One is nested in the settings folder that accountGroupFile also copies into.
TTree gameContent()
{
    return { { "bin/game", scanfixture::xorshiftBytes(6 * scanfixture::MiB, 1) },
        { "data/levels.pak", scanfixture::xorshiftBytes(300000, 2) }, { "readme.txt", "Korvane Vedudi\n" },
        { "KorvaneVedudiClient_Data/Data/Settings/graphics.ini", "quality=high\n" } };
}

} // namespace

class TestInstallationFlow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void installRunsEveryStep_data();
    void installRunsEveryStep();
    void nestedFinishReleasesTheInstallation();
    void forcedVerification();
    void fastScanOnlyForAnUpdateOverACompleteInstallation_data();
    void fastScanOnlyForAnUpdateOverACompleteInstallation();
    void flushedBeforeTheMarkers_data();
    void flushedBeforeTheMarkers();
    void failedFlushLeavesThePackagePartial_data();
    void failedFlushLeavesThePackagePartial();
    void failedDownloadLeavesThePackagePartial();
    void failedVerificationLeavesThePackagePartial();
    void markerFailures_data();
    void markerFailures();
    void failedMarkerFlushLeavesThePackagePartial_data();
    void failedMarkerFlushLeavesThePackagePartial();
    void markersComeFromTheConfigurationAtTheStart();
    void invalidConfigurationIsNeverInstalled_data();
    void invalidConfigurationIsNeverInstalled();
    void accountGroupFile_data();
    void accountGroupFile();
    void packageOrFolderInProgressChangesNothing();
    void folderWrittenByAnotherProcessIsRefused();
    void twoPackagesAtOnce();
    void progressFunnelSteps_data();
    void progressFunnelSteps();
    void retiredManagerLivesUntilItsInstallationsEnd();
    void managerReleasedInsideItsOwnSignals_data();
    void managerReleasedInsideItsOwnSignals();

private:
    // The installed folder of the named package under the helper's packages directory.
    QDir folderOf(const QString& name) { return QDir(helper->packagesDirectory().filePath(name)); }
    std::shared_ptr<TLauncherConfigurationReader> configurationWith(
        const QStringList& names, const QString& release = QStringLiteral("game1"));
    // Installs or updates the package with a manager of its own; true when that succeeded.
    bool installOnce(
        const std::shared_ptr<TLauncherConfigurationReader>& configuration, const std::shared_ptr<TPackage>& package);

    QTemporaryDir home;
    QTemporaryDir served;
    TLoopbackServer server;
    // Replaced per test by init, and by markerFailures with a helper that fails writes.
    std::shared_ptr<TLauncherFilesystemHelper> helper;
    std::shared_ptr<QNetworkAccessManager> network = std::make_shared<QNetworkAccessManager>();
};

// Publishes every release the tests load. All releases but tools1 carry the same single asset.
void TestInstallationFlow::initTestCase()
{
    QVERIFY(home.isValid() && served.isValid() && server.isListening());
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    registerInstallationMetaTypes();
    server.serveFolder(served.path());
    QVERIFY(publish(QDir(served.path()), "game1", gameContent(), "1", { { "maps/world.map", "world" } }));
    // game2 differs from game1 only in readme.txt.
    TTree next = gameContent();
    next["readme.txt"] = "Korvane Vedudi, the second\n";
    QVERIFY(publish(QDir(served.path()), "game2", next, "2", { { "maps/world.map", "world" } }));
    // A game of a longer binary, then the same without the binary's last chunk: an update the scan makes
    // by cutting the file, fetching nothing.
    TTree longer = gameContent();
    longer["bin/game"] = scanfixture::xorshiftBytes(16 * scanfixture::MiB, 5);
    QVERIFY(publish(QDir(served.path()), "long1", longer, "5", { { "maps/world.map", "world" } }));
    const QString first = served.filePath("long1/package/");
    // Reads back long1's published documents to find where bin/game's last chunk begins.
    const TPackageConfigurationReader published(
        readAll(first + "package.json"), readAll(first + "assets.json"), QUrl(), QUrl());
    const auto binary = published.files.find("bin/game");
    // More than two chunks, so cutting the last one still leaves a file of several chunks.
    QVERIFY(binary != published.files.end() && binary->chunkIndices.size() > 2);
    // Chops exactly the last chunk's unpacked size, so long2's binary ends on a chunk boundary of
    // long1's.
    longer["bin/game"].chop(qsizetype(published.chunks[std::size_t(binary->chunkIndices.back())].unpackedSize));
    QVERIFY(publish(QDir(served.path()), "long2", longer, "6", { { "maps/world.map", "world" } }));
    TTree withEmpty = gameContent();
    withEmpty["empty.cfg"] = QByteArray();
    QVERIFY(publish(QDir(served.path()), "empty1", withEmpty, "8", { { "maps/world.map", "world" } }));
    // A second package with a single 5 MiB file and no assets, used where two packages are needed.
    QVERIFY(publish(
        QDir(served.path()), "tools1", { { "tool.bin", scanfixture::xorshiftBytes(5 * scanfixture::MiB, 9) } }, "4"));
}

// Each test starts with no installed packages and no account-group file in the application data
// folder.
void TestInstallationFlow::init()
{
    helper = std::make_shared<TLauncherFilesystemHelper>();
    QDir(helper->packagesDirectory()).removeRecursively();
    QFile::remove(
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath("accountgroup.json"));
    // No retries, so one failing chunk request fails the whole installation.
    helper->getLauncherSettings()->retries = 0;
    helper->getLauncherSettings()->chunkTransportTimeOut = 10000;
    server.clearScripts();
    server.resetCounters();
}

// The first package gets the requested release and every other package gets tools1.
std::shared_ptr<TLauncherConfigurationReader> TestInstallationFlow::configurationWith(
    const QStringList& names, const QString& release)
{
    auto configuration = launcherConfiguration(names);
    for (std::size_t i = 0; i < configuration->packages.size(); ++i)
        load(*configuration->packages[i], server, QDir(served.path()), i == 0 ? release : QStringLiteral("tools1"));
    return configuration;
}

// Requires exactly one finish, and that it succeeded, within 30 s. The manager is destroyed on
// return.
bool TestInstallationFlow::installOnce(
    const std::shared_ptr<TLauncherConfigurationReader>& configuration, const std::shared_ptr<TPackage>& package)
{
    TRecordingManager manager(configuration, network, helper);
    TFinishes finishes(manager);
    manager.installOrUpdatePackage(package);
    return QTest::qWaitFor([&] { return !finishes.finished.isEmpty(); }, 30000)
        && finishes.succeeded == QList<bool> { true };
}

void TestInstallationFlow::installRunsEveryStep_data()
{
    QTest::addColumn<bool>("skipVerification");
    QTest::newRow("verification skipped") << true;
    QTest::newRow("verification hashes") << false;
}

// Installs game1 once, with and without hashing verification, and checks the signals, status
// changes, steps, markers and folder contents along the way.
void TestInstallationFlow::installRunsEveryStep()
{
    QFETCH(bool, skipVerification);
    helper->getLauncherSettings()->skipVerification = skipVerification;
    auto configuration = configurationWith({ "game" });
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    TRecordingManager manager(configuration, network, helper);
    QCOMPARE(game->localStatus, ELocalPackageStatus::NotInstalled);
    TFinishes finishes(manager);
    int verificationReports = 0;
    connect(&manager, &TInstallationManager::installationOrUpdateStarted, this,
        [&](const TPackageInstallation& installation) {
            QVERIFY(manager.hasInstallationsInProgress()); // in the list before the signal
            // Queued, so the count is raised from the event loop rather than inside the emitting
            // call.
            connect(
                &installation, &TPackageInstallation::verificationProgress, this, [&] { ++verificationReports; },
                Qt::QueuedConnection);
        });

    manager.installOrUpdatePackage(game);
    // installOrUpdatePackage emits the start signal before returning, and the package is already
    // partial and its folder locked at that point.
    QCOMPARE(finishes.started, QStringList { "game" });
    QCOMPARE(game->localStatus, ELocalPackageStatus::PartiallyInstalled);
    QVERIFY(TInstallationManager::isFolderBeingWritten(folderOf("game")));
    QTRY_COMPARE_WITH_TIMEOUT(finishes.finished.size(), 1, 30000);
    QCOMPARE(finishes.succeeded, QList<bool> { true });
    QCOMPARE(finishes.reasons.front(), EPackageDownloaderError::NoError);
    QCOMPARE(finishes.allFinished, 1);
    QVERIFY(!manager.hasInstallationsInProgress());
    QVERIFY(!TInstallationManager::isFolderBeingWritten(folderOf("game")));
    // Every step is recorded, in order, whether or not hashing ran.
    QCOMPARE(manager.steps, allSteps);
    QCOMPARE(game->localStatus, ELocalPackageStatus::UpToDate);
    QVERIFY(game->isUpToDate);
    // Verification progress is reported only when verification hashes.
    QCOMPARE(verificationReports > 0, !skipVerification);

    const QDir folder = folderOf("game");
    QCOMPARE(readAll(folder.filePath("package.json")), game->packageConfiguration()->packageJson);
    QCOMPARE(readAll(folder.filePath("assets.json")), game->packageConfiguration()->assetJson);
    QVERIFY(!QFileInfo::exists(folder.filePath("partial-package.json")));
    TTree expected = gameContent();
    expected.insert("maps/world.map", "world");
    TTree found = readTree(folder);
    found.remove("package.json");
    found.remove("assets.json");
    QCOMPARE(found.keys(), expected.keys());
    // Compares the contents too, not only the names.
    QVERIFY(found == expected);
    QCOMPARE(manager.localPackageStatus(game), ELocalPackageStatus::UpToDate);
}

void TestInstallationFlow::nestedFinishReleasesTheInstallation()
{
    // With skipVerification the verification, the finish and the release all happen inside the
    // downloader's own completion signal.
    helper->getLauncherSettings()->skipVerification = true;
    auto configuration = configurationWith({ "game" });
    TRecordingManager manager(configuration, network, helper);
    TFinishes finishes(manager);
    QPointer<TPackageInstallation> watched;
    bool checked = false;
    connect(&manager, &TInstallationManager::installationOrUpdateStarted, this,
        [&](const TPackageInstallation& installation) {
            // Watched through a QPointer, which becomes null once the installation object is
            // deleted.
            watched = const_cast<TPackageInstallation*>(&installation);
            // When this handler runs, the finish must already be counted, the installation already
            // deleted and the verified step already recorded.
            connect(installation.getPackageFileDownloader(), &TPackageFileDownloader::downloadCompleted, this, [&] {
                QCOMPARE(finishes.finished.size(), 1);
                QVERIFY(watched.isNull());
                QCOMPARE(manager.steps.last(), allSteps.last());
                checked = true;
            });
        });
    manager.installOrUpdatePackage(configuration->packages[0]);
    QTRY_VERIFY_WITH_TIMEOUT(checked, 30000);
}

// A forced verification of a complete installation hashes, marks the package partial until it
// passes, and records only the verified step.
void TestInstallationFlow::forcedVerification()
{
    auto configuration = configurationWith({ "game" });
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    QVERIFY(installOnce(configuration, game));
    helper->getLauncherSettings()->skipVerification = true; // a forced verification hashes anyway
    game->isUpToDate = false;
    TRecordingManager manager(configuration, network, helper);
    QCOMPARE(game->localStatus, ELocalPackageStatus::UpToDate);
    // 30 of 100 bytes is 30 %, which passes the 10 % and 25 % thresholds. Repeating the call after
    // verification adds no step, which shows that verification did not reset the thresholds.
    manager.sendDownloadProgressFunnelSteps(30, 100); // the threshold set is left as it is
    manager.steps.clear();
    TFinishes finishes(manager);
    int reports = 0;
    connect(&manager, &TInstallationManager::installationOrUpdateStarted, this,
        [&](const TPackageInstallation& installation) {
            connect(
                &installation, &TPackageInstallation::verificationProgress, this, [&] { ++reports; },
                Qt::QueuedConnection);
        });
    manager.verifyPackage(game);
    // The package is marked partial as soon as verification starts.
    QCOMPARE(game->localStatus, ELocalPackageStatus::PartiallyInstalled);
    QVERIFY(QFileInfo::exists(folderOf("game").filePath("partial-package.json")));
    QTRY_COMPARE_WITH_TIMEOUT(finishes.finished.size(), 1, 30000);
    QCOMPARE(finishes.succeeded, QList<bool> { true });
    QVERIFY(reports > 0);
    QCOMPARE(manager.steps, QStringList { allSteps.last() });
    manager.sendDownloadProgressFunnelSteps(30, 100);
    QCOMPARE(manager.steps.size(), 1);
    QCOMPARE(game->localStatus, ELocalPackageStatus::UpToDate);
    QVERIFY(game->isUpToDate);
    QVERIFY(!QFileInfo::exists(folderOf("game").filePath("partial-package.json")));
    QCOMPARE(readAll(folderOf("game").filePath("package.json")), game->packageConfiguration()->packageJson);
}

// trusted tells whether the changed file is expected to survive the update unchanged.
void TestInstallationFlow::fastScanOnlyForAnUpdateOverACompleteInstallation_data()
{
    QTest::addColumn<QString>("release");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<bool>("markerReplaced");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("update over a complete installation") << "game2" << true << false << true;
    QTest::newRow("same version again") << "game1" << true << false << false;
    QTest::newRow("update over a partial installation") << "game2" << false << false << false;
    // The manager keeps what it read for the status; the update goes by what the marker holds when it
    // starts, here already the new version.
    QTest::newRow("marker rewritten after the status was read") << "game2" << true << true << false;
}

void TestInstallationFlow::fastScanOnlyForAnUpdateOverACompleteInstallation()
{
    // A file of several chunks changed behind the launcher's back, its size kept: only the fast scan
    // takes the installed configuration's word for it and leaves it as it is.
    QFETCH(QString, release);
    QFETCH(bool, complete);
    QFETCH(bool, markerReplaced);
    QFETCH(bool, trusted);
    helper->getLauncherSettings()->fastScan = true;
    auto configuration = configurationWith({ "game" });
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    QVERIFY(installOnce(configuration, game));
    const QDir folder = folderOf("game");
    QByteArray changed = gameContent()["bin/game"];
    // Inverts every bit of the byte at 3 MiB, so the size stays the same and only a hash
    // comparison can notice.
    changed[3 * scanfixture::MiB] = char(~changed[3 * scanfixture::MiB]);
    QVERIFY(korvane::test::writeAll(folder.filePath("bin/game"), changed));
    // Renaming the complete marker to the partial one stands for an installation that never
    // finished.
    if (!complete)
        QVERIFY(QFile::rename(folder.filePath("package.json"), folder.filePath("partial-package.json")));

    load(*game, server, QDir(served.path()), release);
    TRecordingManager manager(configuration, network, helper);
    // The marker is rewritten after the manager was built and has read the status.
    if (markerReplaced)
        QVERIFY(korvane::test::writeAll(folder.filePath("package.json"), game->packageConfiguration()->packageJson));
    TFinishes finishes(manager);
    manager.installOrUpdatePackage(game);
    QVERIFY(QTest::qWaitFor([&] { return !finishes.finished.isEmpty(); }, 30000));
    QCOMPARE(finishes.succeeded, QList<bool> { true });
    QCOMPARE(readAll(folder.filePath("bin/game")) == changed, trusted);
    // readme.txt matches the loaded release in every row, so the update ran even where the changed
    // binary was trusted.
    QCOMPARE(readAll(folder.filePath("readme.txt")),
        QByteArray(release == "game2" ? "Korvane Vedudi, the second\n" : "Korvane Vedudi\n"));
}

void TestInstallationFlow::flushedBeforeTheMarkers_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("release");
    QTest::addColumn<QStringList>("flushed");
    // Sorted order: the settings path comes first because uppercase letters sort before lowercase
    // ones.
    const QStringList all { "KorvaneVedudiClient_Data/Data/Settings/graphics.ini", "bin/game", "data/levels.pak",
        "maps/world.map", "readme.txt" };
    QTest::newRow("fresh installation") << "" << false << "game1" << all;
    // A complete installation's files were on disk before the update began.
    QTest::newRow("update over a complete installation") << "game1" << true << "game2" << QStringList { "readme.txt" };
    QTest::newRow("update that only cuts a file") << "long1" << true << "long2" << QStringList { "bin/game" };
    QTest::newRow("update that adds an empty file") << "game1" << true << "empty1" << QStringList { "empty.cfg" };
    // What a run that ended half way wrote may still be in memory only.
    QTest::newRow("update over a partial installation") << "game1" << false << "game2" << all;
}

// Records which files are flushed while the partial marker exists and compares that sorted list
// with the row's.
void TestInstallationFlow::flushedBeforeTheMarkers()
{
    // Each file the run wrote, and every file where it cannot know, is flushed while the partial marker
    // still says the package is incomplete.
    QFETCH(QString, installed);
    QFETCH(bool, complete);
    QFETCH(QString, release);
    QFETCH(QStringList, flushed);
    // Uses the installed release for the configuration when there is one, so the first install and
    // the later update run on one configuration.
    auto configuration = configurationWith({ "game" }, installed.isEmpty() ? release : installed);
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    const QDir folder = folderOf("game");
    if (!installed.isEmpty())
        QVERIFY(installOnce(configuration, game));
    if (!installed.isEmpty() && !complete)
        QVERIFY(QFile::rename(folder.filePath("package.json"), folder.filePath("partial-package.json")));
    load(*game, server, QDir(served.path()), release);
    // empty.cfg is added for the row that loads empty1, the only release that has it.
    QStringList files = gameContent().keys();
    files << "maps/world.map" // the asset
          << "empty.cfg";
    QMap<QString, QString> names;
    for (const QString& name : files)
        names.insert(QFileInfo(folder.filePath(name)).absoluteFilePath(), name);
    korvane::test::TFlushRecorder flushes;
    QStringList flushedWhilePartial;
    flushes.onFlush([&](const QString& path) {
        // A flush counts only while the partial marker is on disk.
        if (names.contains(path) && QFileInfo::exists(folder.filePath("partial-package.json")))
            flushedWhilePartial << names.value(path);
    });
    QVERIFY(installOnce(configuration, game));
    // Sorted because the flush order is not fixed, and the rows list their files sorted.
    flushedWhilePartial.sort();
    QCOMPARE(flushedWhilePartial, flushed);
}

void TestInstallationFlow::failedFlushLeavesThePackagePartial_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("release");
    QTest::addColumn<QString>("failing");
    QTest::newRow("file the download wrote") << ""
                                             << "game1"
                                             << "readme.txt";
    QTest::newRow("file an update cut") << "long1"
                                        << "long2"
                                        << "bin/game";
}

// A flush that fails with EIO must raise one diskAccessFailed message naming the path and the
// system's error text, and must leave the package partial.
void TestInstallationFlow::failedFlushLeavesThePackagePartial()
{
    // A disk that fails to flush may have lost what was written: the package is not counted complete.
    QFETCH(QString, installed);
    QFETCH(QString, release);
    QFETCH(QString, failing);
    auto configuration = configurationWith({ "game" }, installed.isEmpty() ? release : installed);
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    if (!installed.isEmpty()) {
        QVERIFY(installOnce(configuration, game));
        // The update's release is loaded only after the first installation.
        load(*game, server, QDir(served.path()), release);
    }
    const QString path = QFileInfo(folderOf("game").filePath(failing)).absoluteFilePath();
    korvane::test::TFlushRecorder flushes;
    flushes.failFor(path, EIO);
    TRecordingManager manager(configuration, network, helper);
    TFinishes finishes(manager);
    QSignalSpy diskFailures(&manager, &TInstallationManager::diskAccessFailed);
    manager.installOrUpdatePackage(game);
    QTRY_COMPARE_WITH_TIMEOUT(finishes.finished.size(), 1, 30000);
    QCOMPARE(diskFailures.count(), 1);
    // The first argument of the first signal.
    const QString message = diskFailures.front().front().toString();
    QVERIFY2(
        message.contains(path) && message.contains(QString::fromLocal8Bit(std::strerror(EIO))), qPrintable(message));
    // Without the verified step the package was not counted complete.
    QVERIFY(!manager.steps.contains(allSteps[6]));
    QCOMPARE(game->localStatus, ELocalPackageStatus::PartiallyInstalled);
    QVERIFY(QFileInfo::exists(folderOf("game").filePath("partial-package.json")));
}

void TestInstallationFlow::failedDownloadLeavesThePackagePartial()
{
    auto configuration = configurationWith({ "game" });
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    const QUrl firstChunk = game->packageConfiguration()->chunks.front().url;
    // The first chunk answers 404, and with no retries the download fails.
    server.setScript(firstChunk.path(), { korvane::test::TResponse::withStatus(404) });
    TRecordingManager manager(configuration, network, helper);
    TFinishes finishes(manager);
    manager.installOrUpdatePackage(game);
    QTRY_COMPARE_WITH_TIMEOUT(finishes.finished.size(), 1, 30000);
    QCOMPARE(finishes.succeeded, QList<bool> { false });
    QCOMPARE(finishes.reasons.front(), EPackageDownloaderError::DownloadFailed);
    QCOMPARE(finishes.allFinished, 1);
    QVERIFY(!manager.steps.contains(allSteps[5]));
    QVERIFY(!manager.steps.contains(allSteps[6]));
    QCOMPARE(game->localStatus, ELocalPackageStatus::PartiallyInstalled);
    QVERIFY(!game->isUpToDate);
    QVERIFY(QFileInfo::exists(folderOf("game").filePath("partial-package.json")));
    // The complete marker is never written after a failed download.
    QVERIFY(!QFileInfo::exists(folderOf("game").filePath("package.json")));
    QVERIFY(!TInstallationManager::isFolderBeingWritten(folderOf("game")));
}

// Overwrites readme.txt's unpackedhash in the document and installs a new reader built from it,
// keeping the chunk entries, assets and base URLs. The chunk hashes still match, so the download
// succeeds and the downloaded step is recorded, but the file's own check fails.
void TestInstallationFlow::failedVerificationLeavesThePackagePartial()
{
    // The chunks are right but the file's own hash is not: only the verification can tell.
    helper->getLauncherSettings()->skipVerification = false;
    auto configuration = configurationWith({ "game" });
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    const TPackageConfigurationReader* loaded = game->packageConfiguration();
    QJsonObject document = QJsonDocument::fromJson(loaded->packageJson).object();
    QJsonArray files = document.value("files").toArray();
    for (QJsonValueRef file : files) {
        QJsonObject object = file.toObject();
        if (object.value("localfile").toString() == "readme.txt")
            object.insert("unpackedhash", QString(64, QLatin1Char('0')));
        file = object;
    }
    document.insert("files", files);
    game->currentPlatformBuild()->setConfiguration(new TPackageConfigurationReader(
        QJsonDocument(document).toJson(), loaded->assetJson, loaded->packageBaseUrl, loaded->assetBaseUrl));
    // The altered document must still parse as a valid configuration.
    QVERIFY(game->packageConfiguration()->valid);

    TRecordingManager manager(configuration, network, helper);
    TFinishes finishes(manager);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("verification of file .*readme.txt.* failed"));
    manager.installOrUpdatePackage(game);
    QTRY_COMPARE_WITH_TIMEOUT(finishes.finished.size(), 1, 30000);
    QCOMPARE(finishes.succeeded, QList<bool> { false });
    QCOMPARE(finishes.reasons.front(), EPackageDownloaderError::VerificationFailed);
    QVERIFY(manager.steps.contains(allSteps[5]));
    QVERIFY(!manager.steps.contains(allSteps[6]));
    QCOMPARE(game->localStatus, ELocalPackageStatus::PartiallyInstalled);
    QVERIFY(!game->isUpToDate);
    QVERIFY(!QFileInfo::exists(folderOf("game").filePath("package.json")));
}

void TestInstallationFlow::markerFailures_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("failAt");
    QTest::addColumn<bool>("downloaded");
    QTest::addColumn<bool>("partialMarker");
    // Each row names the marker whose write fails, and the count of its writes at which it fails.
    QTest::newRow("partial marker after the download") << "partial-package.json" << 2 << false << true;
    QTest::newRow("full marker") << "package.json" << 1 << true << true;
    QTest::newRow("asset file at the end") << "assets.json" << 3 << true << true;
}

// Any marker write that throws must produce one diskAccessFailed message, end the installation
// without the verified step, and leave the package partial.
void TestInstallationFlow::markerFailures()
{
    QFETCH(QString, fileName);
    QFETCH(int, failAt);
    QFETCH(bool, downloaded);
    QFETCH(bool, partialMarker);
    auto failing = std::make_shared<TFailingWriteHelper>();
    failing->fileName = fileName;
    failing->failAt = failAt;
    // Replaces the fixture's helper, so configurationWith and the manager both use the failing
    // one.
    helper = failing;
    auto configuration = configurationWith({ "game" });
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    TRecordingManager manager(configuration, network, helper);
    TFinishes finishes(manager);
    QSignalSpy diskFailures(&manager, &TInstallationManager::diskAccessFailed);
    manager.installOrUpdatePackage(game);
    QTRY_COMPARE_WITH_TIMEOUT(finishes.finished.size(), 1, 30000);
    QCOMPARE(diskFailures.count(), 1);
    QVERIFY(diskFailures.front().front().toString().contains("disk full"));
    QCOMPARE(finishes.allFinished, 1);
    QCOMPARE(manager.steps.contains(allSteps[5]), downloaded);
    QVERIFY(!manager.steps.contains(allSteps[6]));
    QVERIFY(!game->isUpToDate);
    QCOMPARE(game->localStatus, ELocalPackageStatus::PartiallyInstalled);
    // The partialMarker column is true in every row, so in each row the partial marker remains on
    // disk.
    QCOMPARE(QFileInfo::exists(folderOf("game").filePath("partial-package.json")), partialMarker);
    QVERIFY(!TInstallationManager::isFolderBeingWritten(folderOf("game")));
    // Whatever the step that failed, the next start sees a package that still needs work.
    TRecordingManager next(configuration, network, std::make_shared<TLauncherFilesystemHelper>());
    QCOMPARE(game->localStatus, ELocalPackageStatus::PartiallyInstalled);
}

void TestInstallationFlow::failedMarkerFlushLeavesThePackagePartial_data()
{
    // Markers are written beside their names and renamed over them, so their flushes are told from those
    // of the package's files only by not being one of them.
    QTest::addColumn<QString>("when"); // the marker flushes that fail: from the start, once every file
                                       // is in the folder, or once every file is flushed
    QTest::addColumn<int>("error");
    QTest::newRow("marker at the start") << "start" << EIO;
    QTest::newRow("partial marker after the download") << "downloaded" << ENOSPC;
    QTest::newRow("complete marker, input/output error") << "flushed" << EIO;
    QTest::newRow("complete marker, no space") << "flushed" << ENOSPC;
}

// The marker flushes of the installation fail at the stage the row names.
void TestInstallationFlow::failedMarkerFlushLeavesThePackagePartial()
{
    // A marker the disk failed to flush may be lost, or hold what was there before: the package is not
    // counted complete, and the failure is reported.
    QFETCH(QString, when);
    QFETCH(int, error);
    auto configuration = configurationWith({ "game" });
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    const QString inside = folderOf("game").absolutePath() + QLatin1Char('/');
    QSet<QString> packageFiles;
    for (const TFileInPackage& file : game->packageConfiguration()->files)
        packageFiles.insert(inside + file.localFile);
    // Atomic, and shared through a pointer, so the lambda's copy and the test read one counter.
    auto filesFlushed = std::make_shared<std::atomic<int>>(0);
    korvane::test::TFlushRecorder flushes;
    // Paths outside the folder pass, and so do package files, which are also counted. Any other
    // path in the folder fails according to when. For example, with "flushed" a marker flush fails
    // only once every package file has been flushed.
    flushes.failWhere(
        [=](const QString& path) {
            if (!path.startsWith(inside))
                return false;
            if (packageFiles.contains(path)) {
                ++*filesFlushed;
                return false;
            }
            if (when == "flushed")
                return *filesFlushed == packageFiles.size();
            if (when == "downloaded")
                return std::all_of(packageFiles.begin(), packageFiles.end(),
                    [](const QString& file) { return QFileInfo::exists(file); });
            return true;
        },
        error);
    const QString reason = QString::fromLocal8Bit(std::strerror(error));
    TRecordingManager manager(configuration, network, helper);
    TFinishes finishes(manager);
    QSignalSpy diskFailures(&manager, &TInstallationManager::diskAccessFailed);
    QString thrown;
    // Only the "start" row is expected to throw synchronously out of the call.
    try {
        manager.installOrUpdatePackage(game);
    } catch (const std::runtime_error& e) {
        thrown = QString::fromUtf8(e.what());
    }
    if (when == "start") {
        // The caller reports what the start throws; nothing was begun.
        QVERIFY2(thrown.contains(reason), qPrintable(thrown));
        QVERIFY(finishes.finished.isEmpty());
    } else {
        QVERIFY2(thrown.isEmpty(), qPrintable(thrown));
        QTRY_COMPARE_WITH_TIMEOUT(finishes.finished.size(), 1, 30000);
        QCOMPARE(diskFailures.count(), 1);
        const QString message = diskFailures.front().front().toString();
        QVERIFY2(message.contains(reason), qPrintable(message));
        QCOMPARE(game->localStatus, ELocalPackageStatus::PartiallyInstalled);
    }
    if (when == "flushed")
        QCOMPARE(*filesFlushed, packageFiles.size());
    QVERIFY(!manager.steps.contains(allSteps[6]));
    QVERIFY(!game->isUpToDate);
    QVERIFY(!QFileInfo::exists(folderOf("game").filePath("package.json")));
    QVERIFY(!TInstallationManager::isFolderBeingWritten(folderOf("game")));
    // The status read by a new manager must not claim the package is complete.
    TRecordingManager next(configuration, network, std::make_shared<TLauncherFilesystemHelper>());
    QVERIFY(game->localStatus != ELocalPackageStatus::UpToDate);
}

// Replacing the configuration during installation must not change what is installed or which
// markers are written.
void TestInstallationFlow::markersComeFromTheConfigurationAtTheStart()
{
    auto configuration = configurationWith({ "game" });
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    const QByteArray packageDocument = game->packageConfiguration()->packageJson;
    const QByteArray assetDocument = game->packageConfiguration()->assetJson;
    TRecordingManager manager(configuration, network, helper);
    TFinishes finishes(manager);
    manager.installOrUpdatePackage(game);
    // A maintenance refresh replaces (and destroys) the package's configuration while it installs.
    load(*game, server, QDir(served.path()), "tools1");
    QTRY_COMPARE_WITH_TIMEOUT(finishes.finished.size(), 1, 30000);
    QCOMPARE(finishes.succeeded, QList<bool> { true });
    // The markers hold the documents captured before the start, not those of tools1.
    QCOMPARE(readAll(folderOf("game").filePath("package.json")), packageDocument);
    QCOMPARE(readAll(folderOf("game").filePath("assets.json")), assetDocument);
    QVERIFY(QFileInfo::exists(folderOf("game").filePath("bin/game")));
    QVERIFY(!QFileInfo::exists(folderOf("game").filePath("tool.bin")));
}

void TestInstallationFlow::invalidConfigurationIsNeverInstalled_data()
{
    QTest::addColumn<bool>("documentArrived");
    QTest::newRow("document that does not parse") << true;
    // The window still has a row for it when a refreshed configuration's document failed.
    QTest::newRow("no document") << false;
}

// A configuration that is invalid, or absent, is refused by both install and verify without
// touching disk or network.
void TestInstallationFlow::invalidConfigurationIsNeverInstalled()
{
    QFETCH(bool, documentArrived);
    auto configuration = configurationWith({ "game" });
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    const TPackageConfigurationReader* loaded = game->packageConfiguration();
    if (documentArrived) {
        // The first 40 bytes of the document, so it does not parse.
        game->currentPlatformBuild()->setConfiguration(new TPackageConfigurationReader(
            loaded->packageJson.left(40), loaded->assetJson, loaded->packageBaseUrl, loaded->assetBaseUrl));
    } else {
        game->currentPlatformBuild()->setConfiguration(nullptr);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("installOrUpdatePackage: .*no package configuration"));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("verifyPackage: .*no package configuration"));
    }
    // Expected twice, once for the install call and once for the verify call.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is not valid; nothing is installed or verified"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is not valid; nothing is installed or verified"));
    TRecordingManager manager(configuration, network, helper);
    TFinishes finishes(manager);
    manager.installOrUpdatePackage(game);
    manager.verifyPackage(game);
    // Both refused calls still emit a start and a failed finish with DownloadFailed, and
    // allFinished fires for each.
    QCOMPARE(finishes.started, (QStringList { "game", "game" }));
    QCOMPARE(finishes.succeeded, (QList<bool> { false, false }));
    QCOMPARE(finishes.reasons,
        (QList<EPackageDownloaderError> {
            EPackageDownloaderError::DownloadFailed, EPackageDownloaderError::DownloadFailed }));
    QCOMPARE(finishes.allFinished, 2);
    QVERIFY(manager.steps.isEmpty());
    QVERIFY(!game->isUpToDate);
    QCOMPARE(game->localStatus, ELocalPackageStatus::NotInstalled);
    QVERIFY(readTree(folderOf("game")).isEmpty());
    QCOMPARE(server.requestCount(), 0);
}

void TestInstallationFlow::accountGroupFile_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("copied") << "file" << false;
    QTest::newRow("existing one kept") << "file" << true;
    // A pipe would hold the finish for good, a device such as /dev/zero would fill the disk.
    QTest::newRow("named pipe") << "pipe" << false;
    QTest::newRow("link to a device") << "device" << false;
}

// The account-group file is copied into the settings folder only from a regular file, and never
// over an existing copy.
void TestInstallationFlow::accountGroupFile()
{
    QFETCH(QString, source);
    QFETCH(bool, targetExists);
    const QDir data(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    const QByteArray sourcePath = QFile::encodeName(data.filePath("accountgroup.json"));
    if (source == "file")
        scanfixture::writeFile(data, "accountgroup.json", "{\"group\":\"beta\"}");
    else if (source == "pipe")
        QCOMPARE(::mkfifo(sourcePath.constData(), 0600), 0);
    else
        QVERIFY(QFile::link("/dev/null", data.filePath("accountgroup.json")));
    const QString target = "KorvaneVedudiClient_Data/Data/Settings/accountgroup.json";
    if (targetExists)
        scanfixture::writeFile(folderOf("game"), target, "mine");
    // A copy still waiting on the pipe when the finish should long have come gets a writer, so the test ends.
    TPipeRelease release(sourcePath, TPipeRelease::EEnd::Writer, 30000);
    auto configuration = configurationWith({ "game" });
    TRecordingManager manager(configuration, network, helper);
    TFinishes finishes(manager);
    manager.installOrUpdatePackage(configuration->packages[0]);
    QTRY_COMPARE_WITH_TIMEOUT(finishes.finished.size(), 1, 30000);
    release.finish();
    // If the release thread had to open the pipe's writer end, the copy was blocked reading the
    // pipe.
    QVERIFY2(!release.released(), "the account-group file was copied from a named pipe");
    QCOMPARE(finishes.succeeded, QList<bool> { true });
    const QString copy = folderOf("game").filePath(target);
    // The existing target is kept in every row where it was present.
    if (targetExists || source == "file")
        QCOMPARE(readAll(copy), targetExists ? "mine" : "{\"group\":\"beta\"}");
    else
        QVERIFY(!QFileInfo::exists(copy));
}

// While an installation runs, further install or verify calls for the same package do nothing,
// even from a second manager with its own configuration.
void TestInstallationFlow::packageOrFolderInProgressChangesNothing()
{
    auto configuration = configurationWith({ "game" });
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    TRecordingManager manager(configuration, network, helper);
    TFinishes finishes(manager);
    manager.installOrUpdatePackage(game);
    const QStringList stepsBefore = manager.steps;
    manager.installOrUpdatePackage(game);
    manager.verifyPackage(game);
    QCOMPARE(finishes.started.size(), 1);
    QCOMPARE(manager.steps, stepsBefore);

    // A second manager, as a refresh of the launcher configuration makes one, keeps out of the folder.
    auto refreshed = configurationWith({ "game" });
    TRecordingManager second(refreshed, network, helper);
    TFinishes secondFinishes(second);
    second.installOrUpdatePackage(refreshed->packages[0]);
    second.verifyPackage(refreshed->packages[0]);
    QVERIFY(secondFinishes.started.isEmpty());
    QVERIFY(second.steps.isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(finishes.finished.size(), 1, 30000);
    QCOMPARE(finishes.succeeded, QList<bool> { true });
    // Once the first installation finished, the folder is free and the second manager's verify
    // runs.
    second.verifyPackage(refreshed->packages[0]); // free again
    QTRY_COMPARE_WITH_TIMEOUT(secondFinishes.finished.size(), 1, 30000);
    QCOMPARE(secondFinishes.succeeded, QList<bool> { true });
}

// Another process holding the folder's lock makes both install and verify throw before anything
// starts.
void TestInstallationFlow::folderWrittenByAnotherProcessIsRefused()
{
    auto configuration = configurationWith({ "game" });
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    const QString folder = folderOf("game").absolutePath();
    {
        TRecordingManager manager(configuration, network, helper);
        TFinishes finishes(manager);
        manager.installOrUpdatePackage(game);
        // Held for the whole installation, and let go at its end.
        QVERIFY(!shared::TAdvisoryLock(folder).isHeld());
        QTRY_COMPARE_WITH_TIMEOUT(finishes.finished.size(), 1, 30000);
        QCOMPARE(finishes.succeeded, QList<bool> { true });
        QVERIFY(shared::TAdvisoryLock(folder).isHeld());
    }
    const TTree before = readTree(folderOf("game"));

    QProcess holder;
    // Ends the holder process on every path out of the test, failures included.
    const auto endHolder = qScopeGuard([&holder] {
        holder.kill();
        holder.waitForFinished(5000);
    });
    QVERIFY(korvane::test::startLockHolder(holder, folder));
    TRecordingManager manager(configuration, network, helper);
    TFinishes finishes(manager);
    for (const bool verify : { false, true }) {
        try {
            // Both calls must throw with a message naming the folder. Reaching QFAIL means the
            // call returned normally.
            verify ? manager.verifyPackage(game) : manager.installOrUpdatePackage(game);
            QFAIL("not refused");
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(folder + "' is being written by another program"), e.what());
        }
    }
    // Nothing began, not even a marker, and the folder is free for this process's next try.
    QVERIFY(finishes.started.isEmpty());
    QVERIFY(manager.steps.isEmpty());
    // The folder is unchanged.
    QCOMPARE(readTree(folderOf("game")), before);
    QVERIFY(!TInstallationManager::isFolderBeingWritten(folderOf("game")));
}

// Two packages installed by one manager at once: each finishes, and allFinished fires only once.
void TestInstallationFlow::twoPackagesAtOnce()
{
    auto configuration = configurationWith({ "game", "tools" });
    TRecordingManager manager(configuration, network, helper);
    TFinishes finishes(manager);
    manager.installOrUpdatePackage(configuration->packages[0]);
    manager.installOrUpdatePackage(configuration->packages[1]);
    QCOMPARE(finishes.started, (QStringList { "game", "tools" }));
    QTRY_COMPARE_WITH_TIMEOUT(finishes.finished.size(), 2, 30000);
    QCOMPARE(finishes.allFinished, 1);
    QCOMPARE(finishes.succeeded, (QList<bool> { true, true }));
    for (const auto& package : configuration->packages)
        QCOMPARE(package->localStatus, ELocalPackageStatus::UpToDate);
    // Both started before any progress, so the two share one set of thresholds.
    for (int i = 1; i <= 4; ++i)
        QCOMPARE(manager.steps.count(allSteps[i]), 1);
    // The start and verified steps are recorded once per package.
    QCOMPARE(manager.steps.count(allSteps[0]), 2);
    QCOMPARE(manager.steps.count(allSteps[6]), 2);
    // The installed tool must match the file published as tools1's input.
    QCOMPARE(readAll(folderOf("tools").filePath("tool.bin")),
        readAll(QDir(served.path()).filePath("input-tools1/tool.bin")));
}

void TestInstallationFlow::progressFunnelSteps_data()
{
    QTest::addColumn<TReports>("reports");
    QTest::addColumn<QStringList>("expected");
    // 5 % crosses nothing, 60 % crosses 10, 25 and 50, and 100 % adds 75. Progress never records
    // the start or downloaded steps.
    QTest::newRow("5, 60, 100 percent") << TReports { { 5, 100 }, { 60, 100 }, { 100, 100 } } << allSteps.mid(1, 4);
    // 99 of 1000 is 9.9 %, below 10, and 249 of 1000 is 24.9 %, so only the 10 % step is recorded.
    QTest::newRow("rounded down") << TReports { { 99, 1000 }, { 249, 1000 } } << allSteps.mid(1, 1);
    QTest::newRow("exact thresholds") << TReports { { 1, 10 }, { 1, 4 } } << allSteps.mid(1, 2);
    // A total of 0 records nothing, whatever the downloaded count.
    QTest::newRow("total of 0") << TReports { { 5, 0 }, { 0, 0 } } << QStringList();
    QTest::newRow("each once") << TReports { { 80, 100 }, { 90, 100 }, { 100, 100 } } << allSteps.mid(1, 4);
}

void TestInstallationFlow::progressFunnelSteps()
{
    QFETCH(TReports, reports);
    QFETCH(QStringList, expected);
    // Built with no configuration or network: the funnel steps need only the helper.
    TRecordingManager manager(nullptr, nullptr, helper);
    for (const auto& [downloaded, total] : reports)
        manager.sendDownloadProgressFunnelSteps(downloaded, total);
    QCOMPARE(manager.steps, expected);
}

// A retired manager stays alive while its installation runs and is deleted once it ends, and an
// idle one is deleted soon after being retired.
void TestInstallationFlow::retiredManagerLivesUntilItsInstallationsEnd()
{
    auto configuration = configurationWith({ "game" });
    const std::shared_ptr<TPackage> game = configuration->packages[0];
    // Retiring an idle manager right after construction.
    TInstallationManager::retire(std::make_unique<TInstallationManager>(configuration, network, helper));

    auto manager = std::make_unique<TRecordingManager>(configuration, network, helper);
    QPointer<TInstallationManager> watched = manager.get();
    int finished = 0;
    connect(manager.get(), &TInstallationManager::installationOrUpdateFinished, this, [&] { ++finished; });
    manager->installOrUpdatePackage(game);
    // Retired in the middle of installing, the manager must still exist.
    TInstallationManager::retire(std::move(manager));
    QVERIFY(!watched.isNull());

    auto next = std::make_unique<TRecordingManager>(configurationWith({ "game" }), network, helper);
    // The package is already being installed by the retired manager, so this call starts nothing.
    next->installOrUpdatePackage(game);
    QVERIFY(!next->hasInstallationsInProgress());
    QTRY_VERIFY_WITH_TIMEOUT(watched.isNull(), 30000);
    QCOMPARE(finished, 1);
    QCOMPARE(game->localStatus, ELocalPackageStatus::UpToDate);
    QPointer<TInstallationManager> idle = next.get();
    TInstallationManager::retire(std::move(next));
    QTRY_VERIFY(idle.isNull());
}

void TestInstallationFlow::managerReleasedInsideItsOwnSignals_data()
{
    QTest::addColumn<bool>("destroyDirectly");
    QTest::newRow("retired when all have finished") << false;
    QTest::newRow("destroyed when one has finished") << true;
}

// Releasing the manager inside its own finish signal must end the manager, release the folder lock
// and leave the package up to date.
void TestInstallationFlow::managerReleasedInsideItsOwnSignals()
{
    QFETCH(bool, destroyDirectly);
    auto configuration = configurationWith({ "game" });
    auto manager = std::make_unique<TRecordingManager>(configuration, network, helper);
    QPointer<TInstallationManager> watched = manager.get();
    bool released = false;
    if (destroyDirectly) {
        connect(manager.get(), &TInstallationManager::installationOrUpdateFinished, this, [&] {
            // Destroying the manager from inside its own finish signal.
            manager.reset();
            released = true;
        });
    } else {
        connect(manager.get(), &TInstallationManager::allStartedUpdatesFinished, this, [&] {
            TInstallationManager::retire(std::move(manager));
            released = true;
        });
    }
    manager->installOrUpdatePackage(configuration->packages[0]);
    QTRY_VERIFY_WITH_TIMEOUT(released, 30000);
    QTRY_VERIFY(watched.isNull());
    QTRY_VERIFY(!TInstallationManager::isFolderBeingWritten(folderOf("game")));
    QCOMPARE(configuration->packages[0]->localStatus, ELocalPackageStatus::UpToDate);
}

QTEST_MAIN(TestInstallationFlow)
#include "tst_installationflow.moc"
