/*
 * Tests the launcher's self-update. It decides from a launcher configuration whether another
 * launcher version is offered, and installs that version over the running launcher's folder while
 * moving replaced files aside as ".old". It then restarts with --skip-selfupdate, and puts the
 * earlier files back when the download, the disk or the restart fails. Most tests drive
 * TLauncherSelfUpdater in process against a loopback server that serves the packages published in
 * initTestCase, using a filesystem helper whose writes or deletes can be made to fail and a
 * process starter that only records calls. Start-up repair and leftover removal are checked
 * directly on a hand-written folder. The last two tests run the built launcher in a sandbox: one
 * follows a real restart, and one kills the update at four moments and checks that the next start
 * finishes it.
 */
#include "core/launcherselfupdater.h"

#include "installation/flowfixture.h"
#include "model/launcherconstants.h"
#include "support/launcherprocess.h"
#include "support/launchersandbox.h"
#include "support/loopbackserverthread.h"
#include "support/testfiles.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <stdexcept>

#include <signal.h>

using namespace korvane::launcher;
using namespace flowfixture;
using korvane::test::TLauncherProcess;
using korvane::test::TLauncherSandbox;
using korvane::test::TResponse;
using korvane::test::TServerThread;

using korvane::test::writeAll;

namespace {

// Used as the executable of every tree and package here, and as the file name the updater expects
// to start.
const QString executableName = QStringLiteral("KorvaneVedudiLauncher");

// Fails every write of a file with the given name.
class TFailingWriteHelper : public TLauncherFilesystemHelper
{
public:
    // Compared with the base name only, so a file with this name fails to be written in any
    // folder.
    QString fileName;
    // Throws a runtime_error whose text starts with "I/O error on file", which the tests expect to
    // find in the updater's critical message. Every other file goes through the base helper.
    void writeFile(const QString& path, const QByteArray& data) override
    {
        if (QFileInfo(path).fileName() == fileName)
            throw std::runtime_error(("I/O error on file '" + path + "': disk full").toStdString());
        TLauncherFilesystemHelper::writeFile(path, data);
    }
};

// Cannot remove any ".old" file.
class TOldFilesStayHelper : public TLauncherFilesystemHelper
{
public:
    // Any path ending in ".old" throws. Every other delete goes through the base helper.
    void deleteFile(const QString& path) override
    {
        if (path.endsWith(".old"))
            throw std::runtime_error(("I/O error on file '" + path + "': permission denied").toStdString());
        TLauncherFilesystemHelper::deleteFile(path);
    }
};

// One call the updater made to the process starter.
struct TStart
{
    QString program;
    QStringList arguments;
    QString workingDirectory;
};

// The launcher as it is installed before the update, with a leftover of an even earlier update.
TTree earlierLauncher()
{
    // libcore differs from the new one only by its seed, libgone is absent from the new launcher,
    // readme is the same byte for byte, and stale.old must survive every update untouched.
    return { { executableName, "#!/bin/sh\necho earlier\n" },
        { "lib/libcore.so", scanfixture::xorshiftBytes(300000, 4) }, { "lib/libgone.so", "gone" },
        { "readme.txt", "Korvane Vedudi launcher\n" }, { "stale.old", "left by an earlier update" } };
}

TTree newLauncher()
{
    // Changes the executable and libcore, adds libextra and a file in a new plugins folder, keeps
    // readme as is, and no longer lists libgone.
    return { { executableName, "#!/bin/sh\necho new\n" }, { "lib/libcore.so", scanfixture::xorshiftBytes(300000, 3) },
        { "lib/libextra.so", scanfixture::xorshiftBytes(200000, 5) }, { "plugins/new.so", "a new folder" },
        { "readme.txt", "Korvane Vedudi launcher\n" } };
}

QByteArray sha256Hex(const QByteArray& data)
{
    // Lowercase hex SHA-256. The server names chunk URLs by this hash, which is how the scripts
    // below target one file's chunk.
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// A launcher configuration whose launcher member has a build for this machine, loaded with the
// package document, or without one when the document is empty.
std::shared_ptr<TLauncherConfigurationReader> offering(
    const QByteArray& packageDocument, bool buildForThisMachine = true)
{
    // The single build points to a URL relative to the configuration's base. Asking for windows
    // leaves no build for this Linux machine, and the null check below then skips loading a
    // package document.
    const QJsonObject launcher { { "name", "Korvane Vedudi Launcher" },
        { "builds",
            QJsonArray { QJsonObject { { "os", buildForThisMachine ? "linux" : "windows" },
                { "architecture", "x86_64" }, { "url", "launcher/package.json" } } } } };
    auto configuration = std::make_shared<TLauncherConfigurationReader>(QUrl("http://127.0.0.1/"),
        QJsonDocument(QJsonObject { { "launcher", launcher }, { "packages", QJsonArray {} } }).toJson());
    TPackageBuild* build = configuration->launcherPackage->currentPlatformBuild();
    // An empty document leaves the build without a package configuration, which is the "no
    // configuration yet" case.
    if (build && !packageDocument.isEmpty()) {
        const QUrl base("http://127.0.0.1/launcher/");
        build->setConfiguration(new TPackageConfigurationReader(packageDocument, {}, base, base));
    }
    return configuration;
}

QByteArray packageDocument(const QString& version, const QString& localFile = QStringLiteral("readme.txt"))
{
    // One file with empty content: size 0, empty hash and no chunks. localFile can be a path
    // leaving the folder, such as "../outside", which the reader rejects.
    const QJsonObject file { { "localfile", localFile }, { "unpackedsize", 0 }, { "unpackedhash", "" },
        { "chunks", QJsonArray {} } };
    return QJsonDocument(QJsonObject { { "version", version }, { "executable", executableName },
                             { "chunks", QJsonArray {} }, { "files", QJsonArray { file } } })
        .toJson();
}

// Ids of the processes that run a program of the folder, also one whose file has been replaced since.
QList<qint64> processesRunningFrom(const QString& folder)
{
    QList<qint64> ids;
    // The canonical path makes links in the temporary path match the targets of /proc entries, and
    // the trailing '/' keeps a sibling folder that shares the prefix out.
    const QString prefix = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 id = entry.toLongLong(&number);
        // Non-numeric /proc entries are skipped, as are processes whose exe link cannot be read,
        // because their target is empty.
        if (number && QFile::symLinkTarget("/proc/" + entry + "/exe").startsWith(prefix))
            ids << id;
    }
    return ids;
}

// Counts the starts the client script recorded.
int clientStarts(const QString& home)
{
    // The client script appends one "start" line per run.
    return int(readAll(home + "/client-record.txt").count("start\n"));
}
} // namespace

// The home and served folders and the server live for the whole test case. init gives each test a
// fresh helper and an empty packages folder.
class TestLauncherSelfUpdater : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void versionCheck_data();
    void versionCheck();
    void noUpdateFromTheCacheOrTheSameVersion();
    void restartArguments_data();
    void restartArguments();
    void updateMovesTheRunningFilesAsideAndRestarts();
    void failedUpdatePutsTheEarlierLauncherBack();
    void restartFailurePutsTheEarlierLauncherBack();
    void failedUpdateLeavesFolderAndMarkersAsTheyWere_data();
    void failedUpdateLeavesFolderAndMarkersAsTheyWere();
    void startUpRepairAndCleanUpTouchOnlyTheInstalledFiles();
    void updateThatRemovesTheExecutableFails();
    void updateThatCannotStartFailsLater_data();
    void updateThatCannotStartFailsLater();
    void restoreFailureIsADiskAccessFailure();
    void diskFailureDuringTheUpdateFails();
    void secondStartWhileUpdatingChangesNothing();
    void builtLauncherUpdatesItselfAndRestarts();
    void killedUpdateLeavesAWholeLauncher();

private:
    // The launcher folder is the "app" package folder under the helper's packages directory.
    QDir folder() { return QDir(helper->packagesDirectory().filePath(QStringLiteral("app"))); }
    QString executable() { return folder().filePath(executableName); }
    std::shared_ptr<TPackage> launcherPackage(const QString& release);
    std::unique_ptr<TLauncherSelfUpdater> updater(std::shared_ptr<TLauncherFilesystemHelper> files = {});
    // The folder without the installation markers.
    TTree launcherFiles();
    void installEarlierLauncher();

    // Set as XDG_DATA_HOME for the whole case.
    QTemporaryDir home;
    // Holds the packages published in initTestCase, served by the loopback server.
    QTemporaryDir served;
    TLoopbackServer server;
    std::shared_ptr<TLauncherFilesystemHelper> helper;
    std::shared_ptr<QNetworkAccessManager> network = std::make_shared<QNetworkAccessManager>();
    // Keeps every loaded configuration alive as long as the test object, so the packages handed to
    // updaters stay valid.
    std::vector<std::shared_ptr<TLauncherConfigurationReader>> configurations;
    // Calls made to the recording process starter, in order.
    QList<TStart> starts;
    // What the process starter returns; a test sets it to false to make the restart fail.
    bool startSucceeds = true;
};

void TestLauncherSelfUpdater::initTestCase()
{
    QVERIFY(home.isValid() && served.isValid() && server.isListening());
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    registerInstallationMetaTypes();
    server.serveFolder(served.path());
    const QDir out(served.path());
    // v20 is the new launcher at version 0.0.20, with its executable marked as such.
    QVERIFY(publish(out, "v20", newLauncher(), "0.0.20", {}, "7", { executableName }, "none"));
    // v21 at 0.0.21 lists neither the executable nor libcore.
    TTree withoutExecutable = newLauncher();
    withoutExecutable.remove(executableName);
    withoutExecutable.remove("lib/libcore.so");
    QVERIFY(publish(out, "v21", withoutExecutable, "0.0.21", {}, "7", {}, "none"));
}

void TestLauncherSelfUpdater::init()
{
    helper = std::make_shared<TLauncherFilesystemHelper>();
    // Removes whatever the previous test left in the packages folder.
    QDir(helper->packagesDirectory()).removeRecursively();
    // Without retries, a chunk that returns 404 fails the download at once.
    helper->getLauncherSettings()->retries = 0;
    helper->getLauncherSettings()->chunkTransportTimeOut = 10000;
    // A 404 or delay scripted by one test must not reach the next.
    server.clearScripts();
    starts.clear();
    startSucceeds = true;
}

std::shared_ptr<TPackage> TestLauncherSelfUpdater::launcherPackage(const QString& release)
{
    // Loads the first package of a configuration for the "app" folder from the given release on
    // the server.
    auto configuration = launcherConfiguration({ "app" });
    load(*configuration->packages[0], server, QDir(served.path()), release);
    configurations.push_back(configuration);
    return configuration->packages[0];
}

std::unique_ptr<TLauncherSelfUpdater> TestLauncherSelfUpdater::updater(std::shared_ptr<TLauncherFilesystemHelper> files)
{
    // A helper supplied by a test gets the same retry and timeout settings as the default one.
    if (files) {
        files->getLauncherSettings()->retries = 0;
        files->getLauncherSettings()->chunkTransportTimeOut = 10000;
    }
    auto result = std::make_unique<TLauncherSelfUpdater>(network, files ? files : helper);
    result->setExecutablePath(executable());
    // No process is started: the starter records the call and returns startSucceeds.
    result->setProcessStarter([this](const QString& program, const QStringList& arguments, const QString& directory) {
        starts << TStart { program, arguments, directory };
        return startSucceeds;
    });
    return result;
}

TTree TestLauncherSelfUpdater::launcherFiles()
{
    TTree files = readTree(folder());
    const TLauncherSettings& settings = *helper->getLauncherSettings();
    // The package, partial-package and asset markers are dropped, so comparisons see only the
    // launcher's own files.
    for (const QString& marker : { settings.packageFile, settings.partialPackageFile, settings.assetFile })
        files.remove(marker);
    return files;
}

void TestLauncherSelfUpdater::installEarlierLauncher()
{
    writeTree(folder(), earlierLauncher());
    // The script needs the owner execute bit, so that later isExecutable checks show whether the
    // update kept it.
    QFile::setPermissions(executable(), QFile::permissions(executable()) | QFileDevice::ExeOwner);
}

void TestLauncherSelfUpdater::versionCheck_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<bool>("buildForThisMachine");
    QTest::addColumn<QString>("ownVersion");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<bool>("update");

    // Any difference from the running version offers an update, not only a higher one.
    QTest::newRow("same") << packageDocument("0.0.19") << true << "0.0.19"
                          << "0.0.19" << false;
    QTest::newRow("higher") << packageDocument("0.0.20") << true << "0.0.19"
                            << "0.0.20" << true;
    QTest::newRow("lower") << packageDocument("0.0.9") << true << "0.0.19"
                           << "0.0.9" << true;
    QTest::newRow("unrelated") << packageDocument("winter") << true << "0.0.19"
                               << "winter" << true;
    // Versions are compared case-sensitively, so "0.0.19A" differs from "0.0.19a".
    QTest::newRow("case differs") << packageDocument("0.0.19A") << true << "0.0.19a"
                                  << "0.0.19A" << true;
    // An empty version is reported as "?" and still counts as offered.
    QTest::newRow("empty") << packageDocument("") << true << "0.0.19"
                           << "?" << true;
    // Without a package configuration, or without a build for this machine, the offered version is
    // empty and no update is offered.
    QTest::newRow("no configuration yet") << QByteArray() << true << "0.0.19"
                                          << "" << false;
    QTest::newRow("no build for this machine") << packageDocument("0.0.20") << false << "0.0.19"
                                               << "" << false;
    // A file path leaving the folder gets the configuration rejected, and it is then treated like
    // having none.
    QTest::newRow("rejected configuration") << packageDocument("0.0.20", "../outside") << true << "0.0.19"
                                            << "" << false;
}

void TestLauncherSelfUpdater::versionCheck()
{
    QFETCH(QByteArray, document);
    QFETCH(bool, buildForThisMachine);
    QFETCH(QString, ownVersion);
    QFETCH(QString, offered);
    QFETCH(bool, update);
    // This row must produce both warnings; an ignored message that never appears fails the test.
    if (QTest::currentDataTag() == QLatin1String("rejected configuration")) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Package configuration rejected"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("launcher package is not valid"));
    }
    const auto configuration = offering(document, buildForThisMachine);
    QCOMPARE(TLauncherSelfUpdater::offeredVersion(configuration.get()), offered);
    QCOMPARE(TLauncherSelfUpdater::isUpdateOffered(configuration.get(), ownVersion), update);
}

void TestLauncherSelfUpdater::noUpdateFromTheCacheOrTheSameVersion()
{
    // A null configuration never offers an update.
    QCOMPARE(TLauncherSelfUpdater::isUpdateOffered(nullptr, launcherVersion), false);
    const auto updater = this->updater();
    // Refused both with no configuration and when the offer equals the running launcherVersion.
    QVERIFY(!updater->checkForUpdate(nullptr, false));
    QVERIFY(!updater->checkForUpdate(offering(packageDocument(launcherVersion)), false));
    // Only a configuration fresh from the server may replace the launcher.
    QVERIFY(!updater->checkForUpdate(offering(packageDocument("0.0.20")), true));
    // None of these refusals creates an installation manager.
    QVERIFY(!updater->getInstallationManager());
}

void TestLauncherSelfUpdater::restartArguments_data()
{
    QTest::addColumn<QStringList>("current");
    QTest::addColumn<QStringList>("expected");
    // The program path is dropped, --skip-selfupdate comes first, and the remaining arguments
    // follow unchanged.
    QTest::newRow("no options") << QStringList { "/opt/kv/KorvaneVedudiLauncher" }
                                << QStringList { "--skip-selfupdate" };
    QTest::newRow("options kept in order") << QStringList { "/opt/kv/KorvaneVedudiLauncher", "--patch",
        "/games/a b/client", "-u" } << QStringList { "--skip-selfupdate", "--patch", "/games/a b/client", "-u" };
    // An empty list still yields the option.
    QTest::newRow("empty") << QStringList {} << QStringList { "--skip-selfupdate" };
    // Arguments after "--" are kept as they are.
    QTest::newRow("end of options") << QStringList { "/opt/kv/KorvaneVedudiLauncher", "-u", "--", "x" }
                                    << QStringList { "--skip-selfupdate", "-u", "--", "x" };
    // An option missing its value is passed on unchanged.
    QTest::newRow("option without its value")
        << QStringList { "/opt/kv/KorvaneVedudiLauncher", "--patch" } << QStringList { "--skip-selfupdate", "--patch" };
}

void TestLauncherSelfUpdater::restartArguments()
{
    QFETCH(QStringList, current);
    QFETCH(QStringList, expected);
    const QStringList arguments = TLauncherSelfUpdater::restartArguments(current);
    // Whatever came before, the restarted launcher must see the option, or it updates again.
    QCommandLineParser parser;
    const QCommandLineOption skip(QStringList { "s", "skip-selfupdate" });
    parser.addOption(skip);
    parser.addOption(QCommandLineOption(QStringList { "p", "patch" }, "", "patchexecutable"));
    parser.addOption(QCommandLineOption(QStringList { "u", "show-ui" }));
    parser.parse(QStringList { "KorvaneVedudiLauncher" } + arguments);
    QVERIFY(parser.isSet(skip));
    QCOMPARE(arguments, expected);
}

void TestLauncherSelfUpdater::updateMovesTheRunningFilesAsideAndRestarts()
{
    installEarlierLauncher();
    const auto updater = this->updater();
    QSignalSpy restartRequired(updater.get(), &TLauncherSelfUpdater::updateDownloadFinishedAndRestartRequired);
    QSignalSpy failed(updater.get(), &TLauncherSelfUpdater::updateFailed);
    QSignalSpy diskFailed(updater.get(), &TLauncherSelfUpdater::diskAccessFailed);
    // The installation manager exists as soon as startSelfUpdate returns; the download finishes
    // later.
    updater->startSelfUpdate(launcherPackage("v20"));
    QVERIFY(updater->getInstallationManager());
    QCOMPARE(updater->getInstallationManager()->getInstallationMode(), 1);
    QVERIFY(restartRequired.wait(20000));
    QCOMPARE(failed.count() + diskFailed.count(), 0);

    const TTree earlier = earlierLauncher();
    TTree expected = newLauncher();
    // The replaced files are kept aside; what the new launcher does not name and what did not change
    // stay as they are.
    expected.insert(executableName + ".old", earlier[executableName]);
    expected.insert("lib/libcore.so.old", earlier["lib/libcore.so"]);
    expected.insert("lib/libgone.so", earlier["lib/libgone.so"]);
    expected.insert("stale.old", earlier["stale.old"]);
    // libgone stays because the new launcher does not list it, and readme is unchanged.
    QCOMPARE(launcherFiles(), expected);
    QVERIFY(QFileInfo(executable()).isExecutable());
    // After a complete update the folder holds the package marker.
    QVERIFY(QFileInfo::exists(folder().filePath(helper->getLauncherSettings()->packageFile)));

    // The starter receives the updater's executable path, not the program given as the first
    // argument, and runs in the current directory.
    QVERIFY(updater->restart({ "/somewhere/KorvaneVedudiLauncher", "--show-ui" }));
    QCOMPARE(starts.size(), 1);
    QCOMPARE(starts[0].program, executable());
    QCOMPARE(starts[0].arguments, (QStringList { "--skip-selfupdate", "--show-ui" }));
    QCOMPARE(starts[0].workingDirectory, QDir::currentPath());
    // A successful restart leaves everything in place, the ".old" files included.
    QCOMPARE(launcherFiles(), expected);
}

void TestLauncherSelfUpdater::failedUpdatePutsTheEarlierLauncherBack()
{
    installEarlierLauncher();
    // The new library never arrives; the new executable does.
    server.setScript(
        "/v20/package/chunks/" + sha256Hex(newLauncher()["lib/libcore.so"]), { TResponse::withStatus(404) });
    const auto updater = this->updater();
    QSignalSpy restartRequired(updater.get(), &TLauncherSelfUpdater::updateDownloadFinishedAndRestartRequired);
    QSignalSpy failed(updater.get(), &TLauncherSelfUpdater::updateFailed);
    QSignalSpy diskFailed(updater.get(), &TLauncherSelfUpdater::diskAccessFailed);
    // The number after "Error" varies, so only its form is matched.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Updating Korvane Vedudi failed: Error \\d+$"));
    updater->startSelfUpdate(launcherPackage("v20"));
    QVERIFY(failed.wait(20000));
    // Leaves time for a second signal to arrive, so that "exactly one failure" means something.
    QTest::qWait(50);
    QCOMPARE(restartRequired.count() + diskFailed.count(), 0);
    QCOMPARE(failed.count(), 1);
    // Every file is the earlier launcher's again; the earlier leftover is left alone.
    TTree expected = earlierLauncher();
    QCOMPARE(launcherFiles(), expected);
    QVERIFY(QFileInfo(executable()).isExecutable());
}

void TestLauncherSelfUpdater::restartFailurePutsTheEarlierLauncherBack()
{
    installEarlierLauncher();
    const auto updater = this->updater();
    QSignalSpy restartRequired(updater.get(), &TLauncherSelfUpdater::updateDownloadFinishedAndRestartRequired);
    updater->startSelfUpdate(launcherPackage("v20"));
    QVERIFY(restartRequired.wait(20000));
    // From here on the starter reports failure.
    startSucceeds = false;
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Restarting the launcher after its update failed:"));
    // The restart tries the starter once and returns false after putting the earlier launcher
    // back.
    QVERIFY(!updater->restart({ "KorvaneVedudiLauncher" }));
    QCOMPARE(starts.size(), 1);
    QCOMPARE(launcherFiles(), earlierLauncher());
}

void TestLauncherSelfUpdater::failedUpdateLeavesFolderAndMarkersAsTheyWere_data()
{
    QTest::addColumn<bool>("downloadFails");
    QTest::newRow("a chunk never arrives") << true;
    QTest::newRow("the restart fails") << false;
}

void TestLauncherSelfUpdater::failedUpdateLeavesFolderAndMarkersAsTheyWere()
{
    QFETCH(bool, downloadFails);
    installEarlierLauncher();
    const TLauncherSettings& settings = *helper->getLauncherSettings();
    // An earlier marker naming version 0.0.19 must come out unchanged, just like the files.
    QVERIFY(writeAll(folder().filePath(settings.packageFile), packageDocument("0.0.19")));
    // The snapshot includes the markers and any hidden file.
    const TTree before = readTree(folder());
    if (downloadFails) {
        server.setScript(
            "/v20/package/chunks/" + sha256Hex(newLauncher()["lib/libcore.so"]), { TResponse::withStatus(404) });
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Updating Korvane Vedudi failed: Error \\d+$"));
    }
    const auto updater = this->updater();
    QSignalSpy restartRequired(updater.get(), &TLauncherSelfUpdater::updateDownloadFinishedAndRestartRequired);
    QSignalSpy failed(updater.get(), &TLauncherSelfUpdater::updateFailed);
    updater->startSelfUpdate(launcherPackage("v20"));
    if (downloadFails) {
        QVERIFY(failed.wait(20000));
    } else {
        QVERIFY(restartRequired.wait(20000));
        startSucceeds = false;
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Restarting the launcher after its update failed:"));
        QVERIFY(!updater->restart({ "KorvaneVedudiLauncher" }));
    }
    // The earlier files and markers, no temporary file, no folder of the new launcher.
    QCOMPARE(readTree(folder()), before);
    // The folder that only the new launcher brings must be removed as well.
    QVERIFY(!QFileInfo::exists(folder().filePath("plugins")));
    QVERIFY(QFileInfo(executable()).isExecutable());
}

void TestLauncherSelfUpdater::startUpRepairAndCleanUpTouchOnlyTheInstalledFiles()
{
    // The installed launcher lists "a" and "sub/b" (one marker each, as during an update), not "x".
    const QDir dir = folder();
    const QByteArray listA = R"({ "version": "1", "chunks": [], "files": [
        { "localfile": "a", "unpackedsize": 0, "unpackedhash": "", "chunks": [] } ] })";
    const QByteArray listB = R"({ "version": "2", "chunks": [], "files": [
        { "localfile": "sub/b", "unpackedsize": 0, "unpackedhash": "", "chunks": [] } ] })";
    const TLauncherSettings& settings = *helper->getLauncherSettings();
    writeTree(dir,
        { { settings.packageFile, listA }, { settings.partialPackageFile, listB }, { "a.old", "old a" },
            { "sub/b", "new b" }, { "sub/b.old", "old b" }, { "sub/.b.kvupdate", "half b" }, { "x.old", "old x" },
            { "sub/c.old", "not ours" } });

    // A missing installed file comes back from its ".old"; one that is there, or not listed, stays.
    QCOMPARE(TLauncherSelfUpdater::repairInterruptedUpdate(dir, *helper), QStringList { dir.filePath("a") });
    QCOMPARE(readAll(dir.filePath("a")), QByteArray("old a"));
    QVERIFY(!QFileInfo::exists(dir.filePath("x")));

    // Writes a.old again so there is a leftover for the listed file "a".
    QVERIFY(writeAll(dir.filePath("a.old"), "older a"));
    // Only the ".old" and temporary ".kvupdate" files of listed paths go: a.old, sub/b.old and
    // sub/.b.kvupdate are removed, while x.old and sub/c.old are not listed and stay.
    TLauncherSelfUpdater::removeLeftovers(dir, *helper);
    TTree expected { { settings.packageFile, listA }, { settings.partialPackageFile, listB }, { "a", "old a" },
        { "sub/b", "new b" }, { "x.old", "old x" }, { "sub/c.old", "not ours" } };
    QCOMPARE(readTree(dir), expected);
}

void TestLauncherSelfUpdater::updateThatRemovesTheExecutableFails()
{
    installEarlierLauncher();
    {
        const auto first = updater();
        QSignalSpy restartRequired(first.get(), &TLauncherSelfUpdater::updateDownloadFinishedAndRestartRequired);
        first->startSelfUpdate(launcherPackage("v20"));
        QVERIFY(restartRequired.wait(20000));
    }
    // The next run is offered a launcher without the executable that runs.
    const auto second = updater();
    QSignalSpy failed(second.get(), &TLauncherSelfUpdater::updateFailed);
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("the update left no executable at"));
    second->startSelfUpdate(launcherPackage("v21"));
    QVERIFY(failed.wait(20000));
    const TTree files = launcherFiles();
    // The failed update puts back the v20 files that were present before it, not the earlier
    // launcher.
    QCOMPARE(files.value(executableName), newLauncher()[executableName]);
    QCOMPARE(files.value("lib/libcore.so"), newLauncher()["lib/libcore.so"]);
    QVERIFY(QFileInfo(executable()).isExecutable());
}

void TestLauncherSelfUpdater::updateThatCannotStartFailsLater_data()
{
    QTest::addColumn<QString>("reason");
    QTest::newRow("no package configuration") << "none";
    QTest::newRow("rejected package configuration") << "rejected";
    QTest::newRow("marker cannot be written") << "marker";
}

void TestLauncherSelfUpdater::updateThatCannotStartFailsLater()
{
    QFETCH(QString, reason);
    installEarlierLauncher();
    std::shared_ptr<TPackage> package = launcherPackage("v20");
    std::shared_ptr<TLauncherFilesystemHelper> files;
    if (reason == "none") {
        package->currentPlatformBuild()->setConfiguration(nullptr);
        QTest::ignoreMessage(QtCriticalMsg, "Updating Korvane Vedudi failed: the installation did not start");
    } else if (reason == "rejected") {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Package configuration rejected"));
        // The path "../outside" gets this configuration rejected.
        const QUrl base("http://127.0.0.1/");
        package->currentPlatformBuild()->setConfiguration(
            new TPackageConfigurationReader(packageDocument("0.0.20", "../outside"), {}, base, base));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Updating Korvane Vedudi failed: Error \\d+$"));
    } else {
        auto failing = std::make_shared<TFailingWriteHelper>();
        // Writing the partial-package marker fails, so the installation cannot begin.
        failing->fileName = helper->getLauncherSettings()->partialPackageFile;
        files = failing;
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Updating Korvane Vedudi failed: I/O error on file"));
    }
    const auto updater = this->updater(files);
    QSignalSpy restartRequired(updater.get(), &TLauncherSelfUpdater::updateDownloadFinishedAndRestartRequired);
    QSignalSpy failed(updater.get(), &TLauncherSelfUpdater::updateFailed);
    QSignalSpy diskFailed(updater.get(), &TLauncherSelfUpdater::diskAccessFailed);
    updater->startSelfUpdate(package);
    // The caller has shown its update splash before any outcome arrives.
    QCOMPARE(failed.count(), 0);
    // Even these early failures are reported within 5 seconds.
    QVERIFY(failed.wait(5000));
    QTest::qWait(50);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(restartRequired.count() + diskFailed.count(), 0);
    // None of the three cases touched the earlier launcher.
    QCOMPARE(launcherFiles(), earlierLauncher());
}

void TestLauncherSelfUpdater::restoreFailureIsADiskAccessFailure()
{
    installEarlierLauncher();
    {
        const auto first = updater();
        QSignalSpy restartRequired(first.get(), &TLauncherSelfUpdater::updateDownloadFinishedAndRestartRequired);
        first->startSelfUpdate(launcherPackage("v20"));
        QVERIFY(restartRequired.wait(20000));
    }
    // The next update cannot write the full marker, so it fails; putting the earlier marker back fails
    // the same way.
    auto failing = std::make_shared<TFailingWriteHelper>();
    failing->fileName = helper->getLauncherSettings()->packageFile;
    const auto second = updater(failing);
    QSignalSpy failed(second.get(), &TLauncherSelfUpdater::updateFailed);
    QSignalSpy diskFailed(second.get(), &TLauncherSelfUpdater::diskAccessFailed);
    // The marker failure is logged with its message in quotes, followed by the error number of the
    // failed update.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Updating Korvane Vedudi failed: \"I/O error on file"));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Updating Korvane Vedudi failed: Error \\d+$"));
    second->startSelfUpdate(launcherPackage("v21"));
    // The update itself fails, but because putting the marker back also fails, only
    // diskAccessFailed is emitted, and its first argument names the marker's path.
    QVERIFY(diskFailed.wait(20000));
    QCOMPARE(failed.count(), 0);
    QVERIFY(diskFailed[0][0].toString().contains(folder().filePath(helper->getLauncherSettings()->packageFile)));
    // The files went back before the marker failed.
    QCOMPARE(readAll(executable()), newLauncher()[executableName]);
    QVERIFY(!QFileInfo::exists(executable() + ".old"));
}

void TestLauncherSelfUpdater::diskFailureDuringTheUpdateFails()
{
    installEarlierLauncher();
    {
        const auto first = updater();
        QSignalSpy restartRequired(first.get(), &TLauncherSelfUpdater::updateDownloadFinishedAndRestartRequired);
        first->startSelfUpdate(launcherPackage("v20"));
        QVERIFY(restartRequired.wait(20000));
    }
    // The next update must move files over the ".old" files of the first, which cannot be removed: the
    // new files cannot be put in place, and the update fails.
    const auto second = updater(std::make_shared<TOldFilesStayHelper>());
    QSignalSpy restartRequired(second.get(), &TLauncherSelfUpdater::updateDownloadFinishedAndRestartRequired);
    QSignalSpy failed(second.get(), &TLauncherSelfUpdater::updateFailed);
    QSignalSpy diskFailed(second.get(), &TLauncherSelfUpdater::diskAccessFailed);
    QTest::ignoreMessage(QtCriticalMsg,
        QRegularExpression("Putting the new files of .* in place failed: .*I/O error on file .*permission denied"));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Updating Korvane Vedudi failed: Error \\d+$"));
    second->startSelfUpdate(launcherPackage("v21"));
    QVERIFY(failed.wait(5000));
    QTest::qWait(50);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(restartRequired.count() + diskFailed.count(), 0);
    // The second update's failure leaves v20 as it was, the executable and libcore included.
    QCOMPARE(readAll(executable()), newLauncher()[executableName]);
    QCOMPARE(readAll(folder().filePath("lib/libcore.so")), newLauncher()["lib/libcore.so"]);
}

void TestLauncherSelfUpdater::secondStartWhileUpdatingChangesNothing()
{
    installEarlierLauncher();
    // Holding libcore's chunk for 500 ms keeps the first update running while the second call is
    // made.
    TResponse late = TResponse::delayed(500);
    server.setScript("/v20/package/chunks/" + sha256Hex(newLauncher()["lib/libcore.so"]), { late });
    const auto updater = this->updater();
    QSignalSpy restartRequired(updater.get(), &TLauncherSelfUpdater::updateDownloadFinishedAndRestartRequired);
    QSignalSpy failed(updater.get(), &TLauncherSelfUpdater::updateFailed);
    const std::shared_ptr<TPackage> package = launcherPackage("v20");
    updater->startSelfUpdate(package);
    TInstallationManager* running = updater->getInstallationManager();
    // A second start while one is running keeps the same manager and starts nothing new.
    updater->startSelfUpdate(package);
    QCOMPARE(updater->getInstallationManager(), running);
    QVERIFY(restartRequired.wait(20000));
    QTest::qWait(50);
    // Only one update ran, so only one restart is asked for.
    QCOMPARE(restartRequired.count(), 1);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(readAll(executable()), newLauncher()[executableName]);
}

void TestLauncherSelfUpdater::builtLauncherUpdatesItselfAndRestarts()
{
    // The new "launcher" lets go of the old one's output, records how it was started, waits (boundedly) until the test
    // has seen the old one end, and becomes the launcher that was moved aside, which then runs as the next start.
    const QByteArray newExecutable = "#!/bin/sh\n"
                                     "exec > \"$HOME/restarted.out\" 2>&1\n"
                                     "printf '%s\\n' \"$PWD\" \"$@\" > \"$HOME/restarted.tmp\"\n"
                                     "mv \"$HOME/restarted.tmp\" \"$HOME/restarted.txt\"\n"
                                     "echo $$ > \"$HOME/restarted.pid\"\n"
                                     "i=0\n"
                                     "while [ ! -f \"$HOME/go\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                                     "[ -f \"$HOME/go\" ] || exit 0\n"
                                     "exec \"$0.old\" \"$@\"\n";
    QTemporaryDir content;
    QVERIFY(content.isValid());
    QVERIFY(
        publish(QDir(content.path()), "launcher", { { executableName, newExecutable }, { "lib/extra.txt", "extra" } },
            "0.0.20", {}, "7", { executableName }, "none"));
    const QJsonObject launcher { { "name", "Korvane Vedudi Launcher" },
        { "builds",
            QJsonArray { QJsonObject {
                { "os", "linux" }, { "architecture", "x86_64" }, { "url", "package/package.json" } } } } };
    const QByteArray document
        = QJsonDocument(QJsonObject { { "launcher", launcher }, { "packages", QJsonArray {} } }).toJson();
    // The server runs in its own thread because waitForFinished below blocks this thread's event
    // loop.
    TServerThread serverThread([&](TLoopbackServer& s) {
        s.serveFolder(content.path());
        s.setBody("/launcher/dulmetadata.json", document);
    });

    QByteArray settings = TLauncherSandbox::defaultSettings();
    // The default settings' placeholder URL is replaced by this server's. Retries are turned off
    // so a failed download ends the run quickly.
    settings.replace("http://127.0.0.1:1/launcher/dulmetadata.json",
        serverThread->url(QStringLiteral("/launcher/dulmetadata.json")).toEncoded());
    settings.replace("ipV4Mode=true", "ipV4Mode=false");
    settings.replace("retries=5;", "retries=0");
    TLauncherSandbox sandbox(settings);
    QVERIFY(sandbox.isValid());
    const QDir homeFolder(sandbox.homeFolder());
    const QDir bin(sandbox.binaryFolder());
    const QByteArray builtLauncher = readAll(sandbox.launcherPath());
    // The settings file is not part of the package and must come through the update unchanged.
    const QByteArray shippedSettings = readAll(bin.filePath("launchersettings.ini"));

    // The restarted launcher is no child of the test: it is ended by its id, whatever happens below.
    struct TRestartedKiller
    {
        QString pidFile;
        ~TRestartedKiller()
        {
            // A missing pid file gives 0, and nothing is killed. After SIGKILL, signal 0 polls up
            // to 100 × 50 ms = 5 s until the process is gone.
            const qint64 pid = readAll(pidFile).trimmed().toLongLong();
            if (pid <= 0 || ::kill(pid_t(pid), SIGKILL) != 0)
                return;
            for (int i = 0; i < 100 && ::kill(pid_t(pid), 0) == 0; ++i)
                QThread::msleep(50);
        }
    } killer { homeFolder.filePath("restarted.pid") };

    TLauncherProcess process(sandbox);
    QVERIFY(process.start({ "--show-ui" }));
    // The launcher's log is printed if it does not end within 30 seconds.
    QVERIFY2(process.waitForFinished(30000), sandbox.readLog().constData());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == 0, sandbox.readLog().constData());
    QVERIFY(sandbox.readLog().contains("startSelfUpdate"));

    // The file appears only after the rename, so its content is whole: first the working
    // directory, which must be the binary folder, then the arguments.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(homeFolder.filePath("restarted.txt")), 10000);
    QCOMPARE(QString::fromUtf8(readAll(homeFolder.filePath("restarted.txt"))).split('\n', Qt::SkipEmptyParts),
        (QStringList { bin.absolutePath(), "--skip-selfupdate", "--show-ui" }));
    QCOMPARE(readAll(sandbox.launcherPath()), newExecutable);
    // The built launcher was moved aside, not deleted.
    QCOMPARE(readAll(sandbox.launcherPath() + ".old"), builtLauncher);
    QCOMPARE(readAll(bin.filePath("lib/extra.txt")), QByteArray("extra"));
    QCOMPARE(readAll(bin.filePath("launchersettings.ini")), shippedSettings);

    // The next start skips the check and removes what the update moved aside. Run from the file that
    // was moved aside, it logs under that name.
    QVERIFY(writeAll(homeFolder.filePath("go"), {}));
    const QString nextLog = QFileInfo(sandbox.logFilePath()).dir().filePath(executableName + ".old.log");
    // Waits up to 15 seconds for the launcher started from the ".old" file to get ready.
    QTRY_VERIFY_WITH_TIMEOUT(readAll(nextLog).contains("onLauncherReadyForAction"), 15000);
    QVERIFY(!QFileInfo::exists(sandbox.launcherPath() + ".old"));
    QVERIFY(!readAll(nextLog).contains("startSelfUpdate"));
    QCOMPARE(readAll(sandbox.launcherPath()), newExecutable);
}

void TestLauncherSelfUpdater::killedUpdateLeavesAWholeLauncher()
{
    // The new launcher is the built one with bytes appended, so it runs and differs; a second file of the
    // package changes too. The game is a script that records its starts.
    QTemporaryDir content;
    QVERIFY(content.isValid());
    const QDir root(content.path());
    const QByteArray builtLauncher = readAll(QStringLiteral(KORVANE_LAUNCHER_BINARY));
    // Appending 3 MiB + 17 bytes makes the program longer than three 1 MiB chunks, so it spans at
    // least four chunks and the check below holds.
    const QByteArray newProgram = builtLauncher + scanfixture::xorshiftBytes(3 * 1024 * 1024 + 17, 21);
    const QByteArray oldHelper = scanfixture::xorshiftBytes(200000, 22);
    const QByteArray newHelper = scanfixture::xorshiftBytes(200000, 23);
    QVERIFY(writeAll(root.filePath("launcher-input/" + executableName), newProgram));
    QVERIFY(QFile::setPermissions(root.filePath("launcher-input/" + executableName),
        QFile::permissions(root.filePath("launcher-input/" + executableName)) | QFileDevice::ExeOwner));
    QVERIFY(writeAll(root.filePath("launcher-input/lib/helper.dat"), newHelper));
    // With no packing and 1 MiB chunks, the chunk layout below follows the file sizes directly.
    QVERIFY(korvane::test::runMakePackage({ "--input", root.filePath("launcher-input"), "--output",
        root.filePath("served/launcher"), "--name", "Korvane Vedudi Launcher", "--version", "0.0.20", "--executable",
        executableName, "--chunk-size", "1048576", "--packing", "none" }));
    const QByteArray client = "#!/bin/sh\necho start >> \"$HOME/client-record.txt\"\n";
    QVERIFY(writeAll(root.filePath("game-input/bin/client"), client));
    QVERIFY(QFile::setPermissions(root.filePath("game-input/bin/client"),
        QFile::permissions(root.filePath("game-input/bin/client")) | QFileDevice::ExeOwner));
    QVERIFY(korvane::test::runMakePackage({ "--input", root.filePath("game-input"), "--output",
        root.filePath("served/game"), "--name", "Game", "--directory-name", "game", "--version", "1",
        "--install-automatically", "--executable", "bin/client", "--packing", "none" }));
    // The game entry comes from its own generated launcher.json. Its build URL gets a "game/"
    // prefix because both packages are served from one root.
    QJsonObject game = QJsonDocument::fromJson(readAll(root.filePath("served/game/launcher.json")))
                           .object()["packages"][0]
                           .toObject();
    QJsonArray gameBuilds = game["builds"].toArray();
    QJsonObject gameBuild = gameBuilds[0].toObject();
    gameBuild["url"] = "game/" + gameBuild["url"].toString();
    gameBuilds[0] = gameBuild;
    game["builds"] = gameBuilds;
    const QJsonObject launcherEntry { { "name", "Korvane Vedudi Launcher" },
        { "builds",
            QJsonArray { QJsonObject {
                { "os", "linux" }, { "architecture", "x86_64" }, { "url", "launcher/package/package.json" } } } } };
    QVERIFY(writeAll(root.filePath("served/launcher.json"),
        QJsonDocument(QJsonObject { { "launcher", launcherEntry }, { "packages", QJsonArray { game } } }).toJson()));

    TServerThread serverThread([&](TLoopbackServer& s) { s.serveFolder(root.filePath("served")); });
    // Runs on the server's thread through a blocking queued connection, so the scripts are changed
    // before the call returns and never while a request is being handled. An empty list only
    // clears them.
    const auto setScripts = [&](const QStringList& paths, const TResponse& response) {
        QMetaObject::invokeMethod(
            &*serverThread,
            [&] {
                serverThread->clearScripts();
                for (const QString& path : paths)
                    serverThread->setScript(path, { response });
            },
            Qt::BlockingQueuedConnection);
    };
    // The launcher package's chunks, and the last one of the program, which can be held back.
    const QUrl base = serverThread->url("/launcher/package/");
    // Reads the served package to find every chunk URL and the program's last chunk. Holding that
    // chunk back lets the program's temporary file grow to all but its last part.
    const TPackageConfigurationReader offered(
        readAll(root.filePath("served/launcher/package/package.json")), {}, base, base);
    QVERIFY(offered.valid);
    QStringList chunkPaths;
    for (const TChunkInPackage& chunk : offered.chunks)
        chunkPaths << chunk.url.path();
    const TFileInPackage& program = *offered.files.find(executableName);
    QVERIFY(program.chunkIndices.size() > 3);
    const TChunkInPackage& lastChunk = offered.chunks[std::size_t(program.chunkIndices.back())];
    const QString heldBack = lastChunk.url.path();

    QByteArray settings = TLauncherSandbox::defaultSettings();
    settings.replace("http://127.0.0.1:1/launcher/dulmetadata.json",
        serverThread->url(QStringLiteral("/launcher.json")).toEncoded());
    settings.replace("retries=5;", "retries=0");
    // Hashing the new files after they are in place leaves a moment to kill in before the restart.
    settings.replace("skipVerification=true", "skipVerification=false");
    TLauncherSandbox sandbox(settings);
    QVERIFY(sandbox.isValid());
    const QDir bin(sandbox.binaryFolder());
    const QString homePath = sandbox.homeFolder();
    const QString programPath = sandbox.launcherPath();
    const QString helperPath = bin.filePath("lib/helper.dat");
    // In order: the program's and helper's ".old" files, then their temporary files. The reached
    // check below uses these indices.
    const QStringList leftovers { programPath + ".old", helperPath + ".old",
        bin.filePath("." + executableName + ".kvupdate"), bin.filePath("lib/.helper.dat.kvupdate") };

    // Whatever a launcher of this sandbox left running, the restarted one included, ends by its id.
    const auto endLaunchers = [&](int waitMs) {
        QDeadlineTimer deadline(waitMs);
        while (!processesRunningFrom(bin.path()).isEmpty() && !deadline.hasExpired())
            QThread::msleep(20);
        for (const qint64 id : processesRunningFrom(bin.path()))
            ::kill(pid_t(id), SIGKILL);
        for (int i = 0; i < 100 && !processesRunningFrom(bin.path()).isEmpty(); ++i)
            QThread::msleep(20);
    };
    // Runs when the test leaves, also on failure, so no launcher outlives it.
    const auto cleanUp = qScopeGuard([&] { endLaunchers(0); });
    // The output goes to a file: a restarted launcher inherits it, and a pipe closed by the test would
    // end that launcher at its first message.
    const QString outputPath = homePath + "/launcher-output.txt";
    // seen marks the output that existed before this start, so only this run's text is searched.
    // If the process ends within 300 ms saying "already running", another launcher still holds on
    // and the start is retried, up to 20 times. A start that fails returns false at once.
    const auto startLauncher = [&](QProcess& process, const QStringList& arguments) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const qsizetype seen = readAll(outputPath).size();
            process.setProcessEnvironment(sandbox.environment());
            process.setWorkingDirectory(bin.path());
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.setStandardOutputFile(outputPath, QIODevice::Append);
            process.start(programPath, arguments);
            if (!process.waitForStarted(10000))
                return false;
            if (!process.waitForFinished(300) || !readAll(outputPath).mid(seen).contains("already running"))
                return true;
            QThread::msleep(50);
        }
        return false;
    };
    // A process that already ended counts as finished without waiting.
    const auto finished = [](QProcess& process, int timeoutMs) {
        return process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
    };
    // SIGKILL gives the launcher no chance to tidy up, as with a crash.
    const auto kill = [](QProcess& process) {
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(5000);
    };
    // The game is installed and becomes the default client, without a launcher update.
    {
        QProcess first;
        // Installs the game without updating the launcher; the game then starts once.
        QVERIFY(startLauncher(first, { "--first-launch", "--skip-selfupdate" }));
        QVERIFY2(finished(first, 30000), sandbox.readLog().right(3000).constData());
        QCOMPARE(first.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(clientStarts(homePath), 1, 5000);
    }

    const QStringList moments { "before the first write", "mid-file", "between files", "after the last file" };
    for (const QString& moment : moments) {
        // The launcher as installed before the update.
        endLaunchers(0);
        // Hidden entries are included so temporary ".kvupdate" files go too. Only the settings
        // file stays.
        for (const QString& name : bin.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (name != settingsFileName)
                QVERIFY(QFileInfo(bin.filePath(name)).isDir() ? QDir(bin.filePath(name)).removeRecursively()
                                                              : QFile::remove(bin.filePath(name)));
        }
        // Puts back the launcher and helper as they were before the update.
        QVERIFY(QFile::copy(QStringLiteral(KORVANE_LAUNCHER_BINARY), programPath));
        QVERIFY(writeAll(helperPath, oldHelper));

        bool killed = false;
        // A moment that the update passes too quickly is tried again, up to 3 times.
        for (int attempt = 0; attempt < 3 && !killed; ++attempt) {
            // Before the first write, every chunk is held for 60 s; mid-file and between files,
            // only the program's last chunk is held; after the last file, nothing is held.
            if (moment == "before the first write")
                setScripts(chunkPaths, TResponse::delayed(60000));
            else if (moment == "after the last file")
                setScripts({}, {});
            else
                setScripts({ heldBack }, TResponse::delayed(60000));
            serverThread->resetCounters();
            QProcess launcher;
            QVERIFY(startLauncher(launcher, {}));
            const auto isRunning = [&] { return launcher.state() != QProcess::NotRunning; };
            // Before the first write: any chunk has been requested. Mid-file: the program's
            // temporary file has content. Between files: the helper's temporary file is complete
            // and the program's holds its full size minus the held chunk's unpacked size. After
            // the last file: the old program has been moved aside.
            const auto reached = [&] {
                if (moment == "before the first write") {
                    int requests = 0;
                    for (const QString& path : chunkPaths)
                        requests += serverThread->requestCount(path);
                    return requests > 0;
                }
                const qint64 written = QFileInfo(leftovers[2]).size();
                if (moment == "mid-file")
                    return written > 0;
                if (moment == "between files")
                    return readAll(leftovers[3]) == newHelper
                        && written == qint64(newProgram.size()) - qint64(lastChunk.unpackedSize);
                return QFileInfo::exists(leftovers[0]);
            };
            QDeadlineTimer deadline(20000);
            // Polls every 0.5 ms for up to 20 s, stopping early if the launcher ends.
            while (!reached() && isRunning() && !deadline.hasExpired())
                QThread::usleep(500);
            // Only the last moment, which holds nothing back, may be missed; the folder is then
            // reset and the attempt repeated.
            if (!isRunning() || !reached()) {
                // The update ran past the moment; it is tried again from the start.
                QVERIFY2(moment == "after the last file",
                    qPrintable(moment + ": " + QString::fromUtf8(sandbox.readLog().right(3000))));
                launcher.waitForFinished(5000);
                endLaunchers(10000);
                QVERIFY(
                    QFile::remove(programPath) && QFile::copy(QStringLiteral(KORVANE_LAUNCHER_BINARY), programPath));
                QVERIFY(writeAll(helperPath, oldHelper));
                for (const QString& path : leftovers)
                    QFile::remove(path);
                continue;
            }
            kill(launcher);
            killed = true;
        }
        QVERIFY2(killed, qPrintable(moment));
        endLaunchers(0);

        // Each name holds a whole file, the old or the new one, and the program can run.
        const QByteArray afterKill = readAll(programPath);
        QVERIFY2(afterKill == builtLauncher || afterKill == newProgram, qPrintable(moment));
        QVERIFY2(QFileInfo(programPath).isExecutable(), qPrintable(moment));
        const QByteArray helperAfterKill = readAll(helperPath);
        QVERIFY2(helperAfterKill == oldHelper || helperAfterKill == newHelper, qPrintable(moment));

        // The next start finishes or redoes the update, restarts and starts the client.
        setScripts({}, {});
        const int startsBefore = clientStarts(homePath);
        QProcess next;
        QVERIFY(startLauncher(next, {}));
        QVERIFY2(finished(next, 30000), qPrintable(moment + ": " + sandbox.readLog().right(3000)));
        QVERIFY2(next.exitCode() == 0, qPrintable(moment + ": " + sandbox.readLog().right(3000)));
        // The client must have started exactly once more.
        QTRY_VERIFY2_WITH_TIMEOUT(clientStarts(homePath) == startsBefore + 1,
            qPrintable(moment + ": " + sandbox.readLog().right(3000)), 20000);
        endLaunchers(10000);
        // The restarted launcher kept the log of the run that updated, behind a separator line.
        const QByteArray log = sandbox.readLog();
        const qsizetype restart = log.indexOf("Info: restartAfterSelfUpdate");
        // Each search starts from the previous hit, so the version line and the package start must
        // come after the separator.
        const qsizetype separator = log.indexOf("restarted after the self-update", restart);
        QVERIFY2(restart >= 0 && separator > restart, qPrintable(moment + ": " + log.right(3000)));
        QVERIFY2(log.indexOf("Info: Version: ", separator) > separator, qPrintable(moment + ": " + log.right(3000)));
        QVERIFY2(log.indexOf("Info: startPackageAndExit", separator) > separator, qPrintable(moment));
        // In the end every file holds its new content and no leftover of the update remains.
        QVERIFY2(readAll(programPath) == newProgram, qPrintable(moment));
        QVERIFY(QFileInfo(programPath).isExecutable());
        QCOMPARE(readAll(helperPath), newHelper);
        for (const QString& path : leftovers)
            QVERIFY2(!QFileInfo::exists(path), qPrintable(moment + ": " + path));
    }
}

// Runs the test class with a QCoreApplication-based test main.
QTEST_MAIN(TestLauncherSelfUpdater)
#include "tst_launcherselfupdater.moc"
