/*
 * Drives the built launcher end to end against content served over a loopback HTTP server. Each
 * test packs game folders with the package maker, points a sandboxed launcher at a configuration
 * address, runs it as a separate process and checks its exit code, its log lines, the installed
 * files and the starts that a shell-script client records in the sandbox home. initTestCase builds
 * two versions of one game and a shared server once. Tests that need slow, failing or changing
 * answers start their own server thread with per-path scripts. Every launcher gets a TMPDIR from
 * instanceFolder, and cleanup releases those folders after each test.
 */
#include "support/launcherprocess.h"
#include "support/launchersandbox.h"
#include "support/lockholder.h"
#include "support/loopbackserver.h"
#include "support/loopbackserverthread.h"
#include "support/randombytes.h"
#include "support/testcertificate.h"
#include "support/testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

using korvane::test::TLauncherProcess;
using korvane::test::TLauncherSandbox;
using korvane::test::TLoopbackServer;
using korvane::test::TResponse;
using korvane::test::TServerThread;
using korvane::test::TTestCertificate;

using korvane::test::readAll;
using korvane::test::writeAll;

namespace {

using korvane::test::randomBytes;

// Records every start: its arguments, its working directory and its library path.
const QByteArray clientScript = "#!/bin/sh\n"
                                "{\n"
                                "  echo start\n"
                                "  for a in \"$@\"; do echo \"arg=$a\"; done\n"
                                "  echo \"pwd=$(pwd)\"\n"
                                "  echo \"ld=$LD_LIBRARY_PATH\"\n"
                                "  echo end\n"
                                "} >> \"$HOME/client-record.txt\"\n";

// One recorded start of the client, filled by clientRuns from the lines between a "start" and an
// "end" of the record file.
struct TClientRun
{
    // The arguments in the order given, one per "arg=" line; the tests expect the package
    // parameters "-a" and "-b" first, followed by any option the launcher adds.
    QStringList arguments;
    // The directory the client was started in, taken from its "pwd=" line; the tests expect the
    // installation's bin folder.
    QString workingDirectory;
    // LD_LIBRARY_PATH as the client saw it, from its "ld=" line, so a test can tell whether the
    // launcher replaced the value it was given itself.
    QString libraryPath;
};

// A small game: the recording client, a library, data in several chunks and the client's settings.
bool writeGame(const QString& folder, int version, bool withClient = true, qsizetype worldSize = 700000)
{
    // The writes are chained with &&, so the first failure skips the remaining writes and the
    // function returns false.
    bool ok = true;
    if (withClient) {
        ok = ok && writeAll(folder + "/bin/client", clientScript);
        // The script runs only if it is executable; ExeOwner is added to the permissions the file
        // already has, so its read and write bits stay.
        QFile::setPermissions(folder + "/bin/client", QFile::permissions(folder + "/bin/client") | QFile::ExeOwner);
    }
    // The library's content call is the same in every version (7). The world's second argument is
    // 11 + version, 12 for v1 and 13 for v2, so it is the world that differs between versions.
    // Random bytes barely shrink under deflate, so a 700000-byte world still spans about 11 chunks
    // of 65536.
    ok = ok && writeAll(folder + "/lib/libgame.so", randomBytes(90000, 7));
    ok = ok && writeAll(folder + "/data/world.pak", randomBytes(worldSize, 11 + version));
    // A file three folders deep checks that nested folders are created; its text holds the version
    // number, so the two versions differ even in this small file.
    ok = ok && writeAll(folder + "/data/deep/er/note.txt", "version " + QByteArray::number(version) + "\n");
    // Client settings kept under the data folder, so a test sees that files beside the executable
    // are installed byte for byte as well.
    ok = ok
        && writeAll(folder + "/KorvaneVedudiClient_Data/Data/Settings/settings.json", "{ \"GraphicsAPI\": \"GL\" }");
    return ok;
}

// Packs input into output with fixed 65536-byte chunks and deflate packing. With random content
// the chunk count follows the world size: 2400000 bytes give about 37 chunks, which is why the
// tests that use that size expect more than 30. The package is marked to install automatically.
bool makePackage(const QString& input, const QString& output, int version, bool withClient = true,
    const QString& name = QStringLiteral("Game"), const QString& directoryName = QStringLiteral("game"))
{
    QStringList arguments { "--input", input, "--output", output, "--name", name, "--directory-name", directoryName,
        "--version", QString::number(version), "--install-automatically", "--chunk-size", "65536", "--packing",
        "deflate" };
    // Only a package with a client names bin/client as its executable and "-a" and "-b" as its
    // parameters; without a client the package has nothing to start, which
    // defaultClientWithoutExecutableShowsTheWindow relies on.
    if (withClient)
        arguments << "--executable"
                  << "bin/client"
                  << "--parameter"
                  << "-a"
                  << "--parameter"
                  << "-b";
    // The result is only whether the package maker succeeded; what it wrote is read back later
    // from output's launcher.json and package folder.
    return korvane::test::runMakePackage(arguments);
}

// The settings with the configuration on the given address and few retries.
QByteArray settingsFor(const QUrl& configurationUrl, int maxConcurrentDownloads = 10)
{
    // One retry keeps failing requests short. maxConcurrentDownloads is written as text, so the
    // tests can bound connections with 2 or pass 0 to see how the launcher treats it.
    return TLauncherSandbox::settingsFor(configurationUrl,
        { { "retries", "1" }, { "maxConcurrentDownloads", QByteArray::number(maxConcurrentDownloads) } });
}

QString installationFolder(const TLauncherSandbox& sandbox)
{
    // The folder of the package whose directory name is "game", the default directoryName of
    // makePackage.
    return sandbox.appDataFolder() + QStringLiteral("/packages/game");
}

// Reads the record file that the client scripts append to, so runs from earlier launchers in the
// same sandbox are counted as well.
QList<TClientRun> clientRuns(const TLauncherSandbox& sandbox)
{
    QList<TClientRun> runs;
    // Splitting on '\n' leaves an empty last piece after the final newline, and an empty piece
    // matches no case below, so it is skipped.
    const QList<QByteArray> lines = readAll(sandbox.homeFolder() + "/client-record.txt").split('\n');
    // Reset at each "start", so one run's arguments do not spill into the next. A run is only
    // added at its "end" line, so a record that is still being written is not counted yet.
    TClientRun run;
    for (const QByteArray& line : lines) {
        const QString text = QString::fromUtf8(line);
        if (text == "start")
            run = TClientRun();
        else if (text.startsWith("arg="))
            run.arguments << text.mid(4);
        else if (text.startsWith("pwd="))
            run.workingDirectory = text.mid(4);
        else if (text.startsWith("ld="))
            run.libraryPath = text.mid(3);
        else if (text == "end")
            runs << run;
    }
    return runs;
}

// The client is detached; its record may come a little after the launcher has ended.
bool waitForClientRuns(const TLauncherSandbox& sandbox, int count, int timeoutMs = 5000)
{
    // Polls every 20 ms until at least count runs are recorded or the deadline passes. More runs
    // than count also return true, so the tests compare the exact count separately after it.
    QDeadlineTimer deadline(timeoutMs);
    while (clientRuns(sandbox).size() < count && !deadline.hasExpired())
        QThread::msleep(20);
    // Checked once more after the loop, so a record that lands during the last sleep still counts.
    return clientRuns(sandbox).size() >= count;
}

// Every file of the source folder, byte for byte, in the installation.
QString compareInstallation(const QString& source, const QString& installed)
{
    // Walks only the files of source, recursively. Files that exist only in the installation are
    // not reported, so extra files such as markers do not fail the comparison.
    QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(source).relativeFilePath(path);
        // The first file whose bytes differ ends the walk, and its relative path is returned so
        // QCOMPARE prints which file was wrong.
        if (readAll(path) != readAll(installed + "/" + relative))
            return "differs: " + relative;
        ++files;
    }
    // An empty string means every file matched. "no files" stops an empty or missing source folder
    // from passing as a match.
    return files > 0 ? QString() : QStringLiteral("no files");
}

// Content of two versions of the game, served at /v1/launcher.json and /v2/launcher.json.
class TContent
{
public:
    // Builds the games in game1 and game2 and packs them into served/v1 and served/v2. valid turns
    // false at the first failing step, and the && chain then skips the remaining steps.
    explicit TContent(bool withClient = true, qsizetype worldSize = 700000)
    {
        valid = folder.isValid();
        for (int version : { 1, 2 }) {
            valid = valid && writeGame(gameFolder(version), version, withClient, worldSize)
                && makePackage(
                    gameFolder(version), servedFolder() + "/v" + QString::number(version), version, withClient);
        }
    }
    // The source tree of a version, used as the reference for compareInstallation.
    QString gameFolder(int version) const { return folder.path() + "/game" + QString::number(version); }
    QString servedFolder() const { return folder.path() + "/served"; }
    // Server paths of the form /vN/package/chunks/<name>, built from the files on disk. They match
    // the paths the loopback server records and scripts, so tests can count, slow or fail chunk
    // requests. The list is empty if the folder is missing.
    QStringList chunkPaths(int version) const
    {
        QStringList paths;
        const QString chunks = "/v" + QString::number(version) + "/package/chunks";
        for (const QString& name : QDir(servedFolder() + chunks).entryList(QDir::Files))
            paths << chunks + "/" + name;
        return paths;
    }
    // Checked with QVERIFY by every user; none of the folders is usable when it is false.
    bool valid = false;

private:
    // A temporary directory, so the games and the served packages are removed with the content
    // object.
    QTemporaryDir folder;
};

// Two games, "alpha" and "beta", and a launcher update, published side by side. Alpha is small and its
// client records each start and whether beta was installed by then; beta's chunks come slowly, so that
// its installation is still running when something would end the run. The launcher configuration is
// served from memory and may change during a run.
class TTwoGames
{
public:
    TTwoGames()
    {
        // Alpha's client looks two levels up from its bin folder for beta's package.json, the file
        // a finished installation leaves. It appends "beta=done" or "beta=running" to
        // alpha-starts.txt, so every start records how far beta had got.
        const QString alphaClient = "#!/bin/sh\n"
                                    "if [ -f \"$(dirname \"$0\")/../../beta/package.json\" ]; then state=done;"
                                    " else state=running; fi\n"
                                    "echo \"beta=$state\" >> \"$HOME/alpha-starts.txt\"\n";
        // The executable of the launcher package: it writes each argument it was started with on
        // its own line to restarted.txt, so a test can read the arguments of the restart.
        const QByteArray restartedLauncher = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/restarted.txt\"\n";
        // writeGame puts the recording client in place first, and alpha's client script then
        // overwrites it. Beta's 2400000-byte world gives many chunks to slow down. The launcher
        // package is packed without compression at version 0.0.20.
        valid = folder.isValid() && writeGame(input("alpha"), 1, true, 150000)
            && writeAll(input("alpha") + "/bin/client", alphaClient.toUtf8())
            && makePackage(input("alpha"), served() + "/alpha", 1, true, "alpha", "alpha")
            && writeGame(input("beta"), 2, true, 2400000)
            && makePackage(input("beta"), served() + "/beta", 1, true, "beta", "beta")
            && writeAll(input("launcher") + "/KorvaneVedudiLauncher", restartedLauncher)
            && QFile::setPermissions(
                input("launcher") + "/KorvaneVedudiLauncher", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
            && korvane::test::runMakePackage(
                { "--input", input("launcher"), "--output", served() + "/launcher", "--name", "Korvane Vedudi Launcher",
                    "--version", "0.0.20", "--executable", "KorvaneVedudiLauncher", "--packing", "none" });
        // Server paths of beta's chunks, used to delay them and to count their requests.
        const QString chunks = "/beta/package/chunks";
        for (const QString& name : QDir(served() + chunks).entryList(QDir::Files))
            betaChunks << chunks + "/" + name;
        // More than 30 slow chunks keep beta's installation running long enough for the
        // configuration changes in runningInstallationIsNotDropped.
        valid = valid && betaChunks.size() > 30;
    }

    // The source folders "alpha", "beta" and "launcher" share one temporary directory with the
    // served output.
    QString input(const QString& name) const { return folder.path() + "/" + name; }
    QString served() const { return folder.path() + "/served"; }

    // The launcher configuration: alpha, in maintenance or not, then beta; with offerLauncher also the
    // launcher update.
    QByteArray configuration(bool withBeta, bool alphaInMaintenance, bool offerLauncher = false) const
    {
        // Builds one document served at the root from each package's own launcher.json. Each build
        // url is relative to its package's folder, so it is prefixed with the subfolder: a url
        // such as package/package.json becomes beta/package/package.json.
        QJsonArray packages;
        // Alpha comes first, so it is first in configuration order.
        for (const QString name : { "alpha", "beta" }) {
            if (name == "beta" && !withBeta)
                continue;
            QJsonObject package = QJsonDocument::fromJson(readAll(served() + "/" + name + "/launcher.json"))
                                      .object()["packages"][0]
                                      .toObject();
            QJsonArray builds = package["builds"].toArray();
            QJsonObject build = builds[0].toObject();
            build["url"] = name + "/" + build["url"].toString();
            builds[0] = build;
            package["builds"] = builds;
            // Only alpha carries a maintenance flag; the tests switch it to end alpha's
            // maintenance while beta is still installing.
            if (name == "alpha")
                package["maintenance"] = QJsonObject { { "active", alphaInMaintenance } };
            packages.append(package);
        }
        QJsonObject document { { "packages", packages } };
        // The launcher update offers a single build for linux x86_64, pointing at the package
        // document of the launcher package.
        if (offerLauncher)
            document["launcher"] = QJsonObject { { "name", "Korvane Vedudi Launcher" },
                { "builds",
                    QJsonArray { QJsonObject { { "os", "linux" }, { "architecture", "x86_64" },
                        { "url", "launcher/package/package.json" } } } } };
        return QJsonDocument(document).toJson();
    }

    // What alpha's client recorded at each start: "beta=running" or "beta=done".
    static QStringList alphaStarts(const TLauncherSandbox& sandbox)
    {
        // SkipEmptyParts drops the empty piece after the last newline, and a missing record gives
        // an empty list.
        return QString::fromUtf8(readAll(sandbox.homeFolder() + "/alpha-starts.txt")).split('\n', Qt::SkipEmptyParts);
    }

    // Checked with QVERIFY before the games are served; false if any build step or the chunk count
    // check failed.
    bool valid = false;
    // Filled in the constructor from the served chunk folder of beta.
    QStringList betaChunks;

private:
    QTemporaryDir folder;
};

// The launchers of this test take their temporary folder from elsewhere than the sandbox's, as a terminal's
// TMPDIR may differ from the desktop's: the single-instance test must not rest on it.
QHash<QString, std::shared_ptr<QTemporaryDir>>& instanceFolders()
{
    // One folder per sandbox root, so every launcher of a sandbox shares the same TMPDIR. The
    // shared pointers keep each folder alive until cleanup clears the table, and QTemporaryDir
    // then deletes it.
    static QHash<QString, std::shared_ptr<QTemporaryDir>> folders;
    return folders;
}

// Falls back to the sandbox's own temporary folder when /dev/shm is not writable or the folder
// could not be created. In that case the two launchers in
// secondLauncherWithAnotherTemporaryFolderLeaves end up with the same TMPDIR.
QString instanceFolder(const TLauncherSandbox& sandbox)
{
    if (!QFileInfo(QStringLiteral("/dev/shm")).isWritable())
        return sandbox.temporaryFolder();
    // operator[] inserts a null pointer on the first lookup for a root, and the next lines create
    // the folder then.
    std::shared_ptr<QTemporaryDir>& folder = instanceFolders()[sandbox.root()];
    if (!folder)
        folder = std::make_shared<QTemporaryDir>(QStringLiteral("/dev/shm/korvane-launchflow-XXXXXX"));
    return folder->isValid() ? folder->path() : sandbox.temporaryFolder();
}

// Must be called before start, since it only sets the environment the launcher process will get.
void isolate(TLauncherProcess& launcher, const TLauncherSandbox& sandbox)
{
    launcher.setEnvironmentValue(QStringLiteral("TMPDIR"), instanceFolder(sandbox));
}

void releaseInstanceFolders()
{
    // Dropping the last pointers removes the /dev/shm folders, so each test begins with fresh
    // ones.
    instanceFolders().clear();
}

// One launcher configuration over the packages made into the given subfolders of `served`.
bool combineConfigurations(const QString& served, const QStringList& subfolders, bool preventDefaultAutostart)
{
    // Same url prefixing as TTwoGames::configuration. The combined document is written to
    // served/launcher.json along with the preventdefaultautostart flag.
    QJsonArray packages;
    for (const QString& subfolder : subfolders) {
        QJsonObject package = QJsonDocument::fromJson(readAll(served + "/" + subfolder + "/launcher.json"))
                                  .object()["packages"][0]
                                  .toObject();
        QJsonArray builds = package["builds"].toArray();
        QJsonObject build = builds[0].toObject();
        build["url"] = subfolder + "/" + build["url"].toString();
        builds[0] = build;
        package["builds"] = builds;
        packages.append(package);
    }
    return writeAll(served + "/launcher.json",
        QJsonDocument(QJsonObject { { "packages", packages }, { "preventdefaultautostart", preventDefaultAutostart } })
            .toJson());
}

// The kernel may release a killed launcher's segment a moment after the process has been reaped, and a
// launcher started in that moment finds it "already running". Such a start is repeated.
bool startAfterKill(TLauncherProcess& launcher, const QStringList& arguments)
{
    // Up to 40 attempts. A start that prints "already running" within 300 ms is awaited and tried
    // again 25 ms later. The function returns false when a start fails or when all 40 attempts hit
    // the message.
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (!launcher.start(arguments))
            return false;
        // No such message within 300 ms is taken as a start that got the instance, so each call
        // costs at least that long.
        if (!launcher.waitForOutput("already running", 300))
            return true;
        // The refused launcher ends by itself, as secondInstanceEndsWithExitCode0 shows; waiting
        // for it keeps two process runs from sharing the object.
        launcher.waitForFinished(5000);
        QThread::msleep(25);
    }
    return false;
}

// Adds up the server's request counts over the given paths. Tests take it before and after a run
// to see how many chunks that run fetched.
int chunkRequests(const TServerThread& server, const QStringList& chunkPaths)
{
    int count = 0;
    for (const QString& path : chunkPaths)
        count += server->requestCount(path);
    return count;
}

// The settings without the lines of one key, or of a whole group when the key is empty.
QByteArray withoutSettings(QByteArray settings, const QByteArray& group, const QByteArray& key = {})
{
    // Treats the settings as INI text. inGroup is set again at each section header, and with an
    // empty key the header itself is dropped too. For example, group FILES drops "[FILES]" and all
    // lines up to the next header, while group OPTIONS with key maxConcurrentDownloads drops only
    // "maxConcurrentDownloads=..." inside [OPTIONS].
    QList<QByteArray> kept;
    bool inGroup = false;
    for (const QByteArray& line : settings.split('\n')) {
        if (line.startsWith('['))
            inGroup = line == "[" + group + "]";
        if (inGroup && (key.isEmpty() || line.startsWith(key + "=")))
            continue;
        kept << line;
    }
    return kept.join('\n');
}

// The launcher configuration of a release with one more package in front and a funnel address.
bool writeVariant(const QString& served, const QString& name, const QJsonObject& firstPackage, const QUrl& funnel)
{
    // Starts from v1's configuration and writes the variant beside it in served/v1, so the
    // relative build urls still resolve against /v1/.
    QJsonObject document = QJsonDocument::fromJson(readAll(served + "/v1/launcher.json")).object();
    QJsonArray packages = document["packages"].toArray();
    if (!firstPackage.isEmpty())
        packages.prepend(firstPackage);
    document["packages"] = packages;
    // An invalid (for example default) QUrl adds no funnel, which
    // firstAutomaticPackageNotInstallableHere uses.
    if (funnel.isValid())
        document["funnel"] = funnel.toString();
    return writeAll(served + "/v1/" + name, QJsonDocument(document).toJson());
}

} // namespace

// The built launcher's main job against local content: install, update and start the game client.
class TestLaunchFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void firstLaunchInstallsAndStartsTheDefaultClient();
    void firstLaunchWithTwoAutomaticPackages_data();
    void firstLaunchWithTwoAutomaticPackages();
    void upToDateDefaultClient_data();
    void upToDateDefaultClient();
    void defaultClientWithoutExecutableShowsTheWindow();
    void clientThatCannotStartEndsWithExitCode1();
    void updates_data();
    void updates();
    void missingConfigurationEndsWithExitCode1();
    void diskAccessFailureEndsWithExitCode1();
    void secondInstanceEndsWithExitCode0();
    void secondLauncherWithAnotherTemporaryFolderLeaves();
    void installationFolderHeldByAnotherProcess();
    void killedInstallationResumes();
    void chunksTravelOverKeptConnections();
    void chunksOverHttps_data();
    void chunksOverHttps();
    void chunksTakeTheProxyOfTheDocuments();
    void undeletableOldFileIsOnlyAWarning();
    void executableLink_data();
    void executableLink();
    void launcherInTheDataLocationKeepsItsExecutable();
    void trimmedSettings_data();
    void trimmedSettings();
    void firstAutomaticPackageNotInstallableHere_data();
    void firstAutomaticPackageNotInstallableHere();
    void funnelEventsAreDeliveredBeforeTheEnd_data();
    void funnelEventsAreDeliveredBeforeTheEnd();
    void clientStartsOnceWhileFunnelPostsAreAwaited();
    void clientIsNotStarted_data();
    void clientIsNotStarted();
    void runningInstallationIsNotDropped_data();
    void runningInstallationIsNotDropped();
    void packageDocumentFailureEndsInTheDownloadError_data();
    void packageDocumentFailureEndsInTheDownloadError();

private:
    // Runs --first-launch to its end in the sandbox.
    void installVersion1(TLauncherSandbox& sandbox);
    // A server of the content whose funnel answers come after delayMs, and the settings of a launcher
    // configuration (named name) that sends its funnel events there; empty when it cannot be written.
    std::unique_ptr<TServerThread> slowFunnelServer(int delayMs);
    QByteArray slowFunnelSettings(const TServerThread& funnelServer, const QString& name);

    // Two versions of the game, built once for the whole test case.
    std::unique_ptr<TContent> content;
    // Plain server for the content, shared by every test that needs no scripted answers.
    std::unique_ptr<TServerThread> server;
};

// The setup callback configures the loopback server: the whole content folder, plus /funnel
// answering "ok" only after delayMs.
std::unique_ptr<TServerThread> TestLaunchFlow::slowFunnelServer(int delayMs)
{
    return std::make_unique<TServerThread>([&](TLoopbackServer& s) {
        s.serveFolder(content->servedFolder());
        TResponse slow = TResponse::delayed(delayMs);
        slow.body = QByteArray("ok");
        s.setScript("/funnel", { slow });
    });
}

// Returns an empty QByteArray when the variant cannot be written, and callers check for that. The
// settings point at the variant served by funnelServer, so documents and chunks come from the same
// slow server as the funnel.
QByteArray TestLaunchFlow::slowFunnelSettings(const TServerThread& funnelServer, const QString& name)
{
    if (!writeVariant(content->servedFolder(), name, {}, funnelServer->url("/funnel")))
        return {};
    return settingsFor(funnelServer->url("/v1/" + name));
}

// Everything here is shared by the tests; a failing QVERIFY aborts the whole test case.
void TestLaunchFlow::initTestCase()
{
    content = std::make_unique<TContent>();
    QVERIFY(content->valid);
    // The server is started only after the content is known to be valid.
    server = std::make_unique<TServerThread>([&](TLoopbackServer& s) { s.serveFolder(content->servedFolder()); });
}

// Runs after every test function and every data row, so /dev/shm folders never carry over from one
// test to the next.
void TestLaunchFlow::cleanup()
{
    releaseInstanceFolders();
}

// Installs version 1 with the sandbox's current settings and waits for its client start. A failing
// QVERIFY here only returns from this helper, so callers check QTest::currentTestFailed
// afterwards.
void TestLaunchFlow::installVersion1(TLauncherSandbox& sandbox)
{
    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start({ "--first-launch" }));
    QVERIFY2(launcher.waitForFinished(20000), sandbox.readLog().right(3000).constData());
    QCOMPARE(launcher.exitCode(), 0);
    QVERIFY(waitForClientRuns(sandbox, 1));
}

// A fresh first launch must install the whole game and start it with the package parameters plus
// "--package-is-up-to-date". The client runs in the installation's bin folder with that folder as
// its library path.
void TestLaunchFlow::firstLaunchInstallsAndStartsTheDefaultClient()
{
    TLauncherSandbox sandbox(settingsFor((*server)->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    // The client's library path replaces the one the launcher was given.
    launcher.setEnvironmentValue("LD_LIBRARY_PATH", "/nowhere");
    QVERIFY(launcher.start({ "--first-launch" }));
    QVERIFY2(launcher.waitForFinished(20000), sandbox.readLog().right(3000).constData());
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 0);

    const QString installed = installationFolder(sandbox);
    // An empty result means every source file is in the installation byte for byte.
    QCOMPARE(compareInstallation(content->gameFolder(1), installed), QString());
    QVERIFY(QFileInfo::exists(installed + "/package.json"));
    // partial-package.json marks an unfinished installation, so it must be gone once package.json
    // has been written.
    QVERIFY(!QFileInfo::exists(installed + "/partial-package.json"));
    // The default file marks the package that a plain start launches.
    QVERIFY(QFileInfo::exists(installed + "/default"));

    QVERIFY(waitForClientRuns(sandbox, 1));
    const QList<TClientRun> runs = clientRuns(sandbox);
    // Exactly one start: the first launch must not also start the client a second time.
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs[0].arguments, QStringList({ "-a", "-b", "--package-is-up-to-date" }));
    QCOMPARE(runs[0].workingDirectory, installed + "/bin");
    QCOMPARE(runs[0].libraryPath, installed + "/bin");
    const QByteArray log = sandbox.readLog();
    // The funnel event of the window shows the window was shown during the first launch.
    QVERIFY(log.contains("\"launcher_started\""));
    QVERIFY(log.contains("Info: startPackageAndExit \"Game\""));

    // The data location holds a link to the executable.
    const QFileInfo link(sandbox.appDataFolder() + "/" + QFileInfo(sandbox.launcherPath()).fileName());
    QVERIFY(link.isSymLink());
    QCOMPARE(link.symLinkTarget(), sandbox.launcherPath());
}

void TestLaunchFlow::firstLaunchWithTwoAutomaticPackages_data()
{
    QTest::addColumn<bool>("preventDefaultAutostart");
    QTest::newRow("default client starts") << false;
    QTest::newRow("preventdefaultautostart") << true;
}

// Builds alpha and beta with different contents but both at package version 1, each under its own
// directory name, and serves them from a single configuration. With preventdefaultautostart the
// launcher installs both and stays open without starting a client; otherwise it exits after
// starting alpha.
void TestLaunchFlow::firstLaunchWithTwoAutomaticPackages()
{
    QFETCH(bool, preventDefaultAutostart);
    QTemporaryDir folder;
    const QString served = folder.path() + "/served";
    for (const QString name : { "alpha", "beta" }) {
        QVERIFY(writeGame(folder.path() + "/" + name, name == "alpha" ? 1 : 2, true, 150000));
        QVERIFY(makePackage(folder.path() + "/" + name, served + "/" + name, 1, true, name, name));
    }
    QVERIFY(combineConfigurations(served, { "alpha", "beta" }, preventDefaultAutostart));
    TServerThread ownServer([&](TLoopbackServer& s) { s.serveFolder(served); });
    TLauncherSandbox sandbox(settingsFor(ownServer->url("/launcher.json")));
    QVERIFY(sandbox.isValid());
    // The second package was the default client before; the first in configuration order takes over.
    const QString packages = sandbox.appDataFolder() + "/packages";
    // Beta already holds the default marker before the run, so the test also sees the marker move.
    QVERIFY(writeAll(packages + "/beta/default", {}));
    // With the first launch a forced update is only cleared.
    QVERIFY(writeAll(packages + "/alpha/FORCE_PATCH", {}));

    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start({ "--first-launch" }));
    // The launcher does not end in this row, so installation is followed by polling the files.
    if (preventDefaultAutostart) {
        QTRY_COMPARE_WITH_TIMEOUT(compareInstallation(folder.path() + "/beta", packages + "/beta"), QString(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(compareInstallation(folder.path() + "/alpha", packages + "/alpha"), QString(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(packages + "/alpha/package.json"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(packages + "/beta/package.json"), 5000);
        // Gives an unwanted client start time to appear before the counts are checked.
        QThread::msleep(300);
        QVERIFY(launcher.isRunning());
        QCOMPARE(clientRuns(sandbox).size(), 0);
    } else {
        QVERIFY2(launcher.waitForFinished(20000), sandbox.readLog().right(3000).constData());
        QCOMPARE(launcher.exitCode(), 0);
        QCOMPARE(compareInstallation(folder.path() + "/alpha", packages + "/alpha"), QString());
        QCOMPARE(compareInstallation(folder.path() + "/beta", packages + "/beta"), QString());
        QVERIFY(waitForClientRuns(sandbox, 1));
        QCOMPARE(clientRuns(sandbox).size(), 1);
        // The started client is alpha's, the first package in configuration order.
        QCOMPARE(clientRuns(sandbox)[0].workingDirectory, packages + "/alpha/bin");
    }
    // Both rows end with alpha as the default and the old FORCE_PATCH marker removed.
    QVERIFY(QFileInfo::exists(packages + "/alpha/default"));
    QVERIFY(!QFileInfo::exists(packages + "/beta/default"));
    QVERIFY(!QFileInfo::exists(packages + "/alpha/FORCE_PATCH"));
}

void TestLaunchFlow::upToDateDefaultClient_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("starts");
    QTest::newRow("no option") << QStringList() << true;
    QTest::newRow("show-ui") << QStringList { "--show-ui" } << false;
}

// A second run over an installed, up-to-date game. A plain start launches the client without the
// window; "--show-ui" shows the window and starts nothing.
void TestLaunchFlow::upToDateDefaultClient()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, starts);
    TLauncherSandbox sandbox(settingsFor((*server)->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    installVersion1(sandbox);
    if (QTest::currentTestFailed())
        return;

    // A log of the previous run must not answer for this one.
    QFile::remove(sandbox.logFilePath());
    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start(arguments));
    if (starts) {
        QVERIFY2(launcher.waitForFinished(20000), sandbox.readLog().right(3000).constData());
        QCOMPARE(launcher.exitCode(), 0);
        // Two runs: the one from installVersion1 and this one.
        QVERIFY(waitForClientRuns(sandbox, 2));
        const TClientRun run = clientRuns(sandbox).last();
        // Nothing was verified in this run.
        QCOMPARE(run.arguments, QStringList({ "-a", "-b" }));
        QCOMPARE(run.workingDirectory, installationFolder(sandbox) + "/bin");
        // No window: the funnel step of the window was never sent.
        const QByteArray log = sandbox.readLog();
        QVERIFY(!log.contains("\"launcher_started\""));
        // The run ends a moment after its last lines; they are in the log all the same.
        QVERIFY2(log.contains("Info: startPackageAndExit \"Game\""), log.right(2000).constData());
        QVERIFY(log.endsWith('\n'));
    } else {
        // The window's funnel event shows the window came up instead of a client start.
        QVERIFY(launcher.waitForLog("\"launcher_started\""));
        // Half a second for an unwanted start to show before checking that the launcher is still
        // running and no second run was recorded.
        QThread::msleep(500);
        QVERIFY(launcher.isRunning());
        QCOMPARE(clientRuns(sandbox).size(), 1);
    }
}

void TestLaunchFlow::defaultClientWithoutExecutableShowsTheWindow()
{
    // A game without a client and with a 100000-byte world: the package names no executable.
    TContent noClient(false, 100000);
    QVERIFY(noClient.valid);
    TServerThread ownServer([&](TLoopbackServer& s) { s.serveFolder(noClient.servedFolder()); });
    TLauncherSandbox sandbox(settingsFor(ownServer->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    {
        // With nothing to start, the first launcher logs startPackageAndExit yet keeps running.
        // Its process object is gone at the end of the block, and the next start goes through
        // startAfterKill because its instance may still be held for a moment.
        TLauncherProcess first(sandbox);
        isolate(first, sandbox);
        QVERIFY(first.start({ "--first-launch" }));
        QVERIFY(first.waitForLog("Info: startPackageAndExit \"Game\""));
        QVERIFY(first.isRunning());
    }
    QCOMPARE(compareInstallation(noClient.gameFolder(1), installationFolder(sandbox)), QString());

    // The default client is up to date but names nothing to start: the window opens instead of a
    // run that waits for nothing.
    // A log of the previous run must not answer for this one.
    QFile::remove(sandbox.logFilePath());
    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    // A plain start, with no options.
    QVERIFY(startAfterKill(launcher, {}));
    QVERIFY2(launcher.waitForLog("Info: startPackageAndExit \"Game\""), sandbox.readLog().constData());
    QVERIFY(launcher.waitForLog("\"launcher_started\""));
    QVERIFY(launcher.isRunning());
}

void TestLaunchFlow::clientThatCannotStartEndsWithExitCode1()
{
    TLauncherSandbox sandbox(settingsFor((*server)->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    installVersion1(sandbox);
    if (QTest::currentTestFailed())
        return;
    const QString client = installationFolder(sandbox) + "/bin/client";
    // Dropping ExeOwner leaves the client unstartable, while the installation stays otherwise up
    // to date.
    QVERIFY(QFile::setPermissions(client, QFile::ReadOwner | QFile::WriteOwner));

    // A log of the previous run must not answer for this one.
    QFile::remove(sandbox.logFilePath());
    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForFinished(20000), sandbox.readLog().right(3000).constData());
    // Exit code 1 with a critical log line; the record still holds only the start from
    // installVersion1.
    QCOMPARE(launcher.exitCode(), 1);
    QVERIFY(sandbox.readLog().contains("Critical: Could not start the client:"));
    QCOMPARE(clientRuns(sandbox).size(), 1);
}

void TestLaunchFlow::updates_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("patch option") << "patch";
    QTest::newRow("FORCE_PATCH file") << "force";
    QTest::newRow("unknown patch executable") << "unknown";
}

// Installs v1, then points the settings at v2. "patch" runs with --patch and the installed client:
// it updates, starts the client and exits. "force" runs with a FORCE_PATCH file: it updates,
// removes the file and stays open. "unknown" passes --patch with a path outside the installation:
// it reports a patching error and leaves v1 in place.
void TestLaunchFlow::updates()
{
    QFETCH(QString, how);
    TLauncherSandbox sandbox(settingsFor((*server)->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    installVersion1(sandbox);
    if (QTest::currentTestFailed())
        return;
    const QString installed = installationFolder(sandbox);
    sandbox.writeSettings(settingsFor((*server)->url("/v2/launcher.json")));

    QStringList arguments;
    // The path follows as a separate argument here and uses the "--patch=" form in the unknown
    // row, so both spellings are exercised.
    if (how == "patch")
        arguments << "--patch" << installed + "/bin/client";
    else if (how == "unknown")
        arguments << "--patch=/somewhere/else/client";
    else
        QVERIFY(writeAll(installed + "/FORCE_PATCH", {}));

    // A log of the previous run must not answer for this one.
    QFile::remove(sandbox.logFilePath());
    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start(arguments));
    if (how == "patch") {
        // Updated, then started, and the window closed with it.
        QVERIFY2(launcher.waitForFinished(20000), sandbox.readLog().right(3000).constData());
        QCOMPARE(launcher.exitCode(), 0);
        QCOMPARE(compareInstallation(content->gameFolder(2), installed), QString());
        QVERIFY(waitForClientRuns(sandbox, 2));
        QCOMPARE(clientRuns(sandbox).last().arguments, QStringList({ "-a", "-b", "--package-is-up-to-date" }));
    } else if (how == "force") {
        // Updated; without the patch option nothing is started and the window stays.
        QVERIFY2(launcher.waitForLog("Info: markPackageAsFullyInstalled:"), sandbox.readLog().right(3000).constData());
        // The files are polled for up to 5 s after the log line, then compared with version 2.
        QTRY_COMPARE_WITH_TIMEOUT(compareInstallation(content->gameFolder(2), installed), QString(), 5000);
        QVERIFY(!QFileInfo::exists(installed + "/FORCE_PATCH"));
        QThread::msleep(300);
        QVERIFY(launcher.isRunning());
        // Still only the start from installVersion1.
        QCOMPARE(clientRuns(sandbox).size(), 1);
    } else {
        QVERIFY(launcher.waitForLog("Info: Message box: \"launcher.error.patching_title\""));
        QThread::msleep(300);
        QVERIFY(launcher.isRunning());
        // No installOrUpdatePackage line means no update was begun for the unknown path.
        QVERIFY(!sandbox.readLog().contains("installOrUpdatePackage"));
        QCOMPARE(compareInstallation(content->gameFolder(1), installed), QString());
    }
}

void TestLaunchFlow::missingConfigurationEndsWithExitCode1()
{
    // No launcher.json exists under /nothing, so the configuration cannot be fetched; the launcher
    // must show the maintenance box, exit with 1 and create no installation folder.
    TLauncherSandbox sandbox(settingsFor((*server)->url("/nothing/launcher.json")));
    QVERIFY(sandbox.isValid());
    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start({ "--first-launch" }));
    QVERIFY(launcher.waitForFinished(20000));
    QCOMPARE(launcher.exitCode(), 1);
    QVERIFY(sandbox.readLog().contains("Info: Message box: \"launcher.error.maintenance_title\""));
    QVERIFY(!QFileInfo::exists(installationFolder(sandbox)));
}

void TestLaunchFlow::diskAccessFailureEndsWithExitCode1()
{
    TLauncherSandbox sandbox(settingsFor((*server)->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    // A file where the packages folder belongs: nothing can be installed.
    QVERIFY(writeAll(sandbox.appDataFolder() + "/packages", "in the way"));
    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start({ "--first-launch" }));
    QVERIFY(launcher.waitForFinished(20000));
    QCOMPARE(launcher.exitCode(), 1);
    const QByteArray log = sandbox.readLog();
    QVERIFY2(log.contains("Critical: Disk access failed:"), log.right(3000).constData());
    QVERIFY(log.contains("Info: Message box: \"launcher.error.critical_title\""));
    QCOMPARE(clientRuns(sandbox).size(), 0);
}

// The first launcher is waited on until it is ready, so it holds the instance before the second
// starts. The second, sharing the same TMPDIR, must print "already running", exit with 0 and
// install nothing, and the first keeps running.
void TestLaunchFlow::secondInstanceEndsWithExitCode0()
{
    TLauncherSandbox sandbox(settingsFor((*server)->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    TLauncherProcess first(sandbox);
    isolate(first, sandbox);
    QVERIFY(first.start({ "--show-ui" }));
    QVERIFY(first.waitForLog("onLauncherReadyForAction"));
    TLauncherProcess second(sandbox);
    isolate(second, sandbox);
    QVERIFY(second.start({ "--first-launch" }));
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(second.output().contains("already running"));
    QVERIFY(first.isRunning());
    QVERIFY(!QFileInfo::exists(installationFolder(sandbox)));
}

// The first launcher is kept installing by 1500 ms chunks. A second launcher with the sandbox's
// own TMPDIR must still be refused, then the first finishes and starts the client exactly once.
void TestLaunchFlow::secondLauncherWithAnotherTemporaryFolderLeaves()
{
    // Slow chunks keep the first launcher installing while the second one starts.
    const TServerThread slow([&](TLoopbackServer& s) {
        s.serveFolder(content->servedFolder());
        for (const QString& path : content->chunkPaths(1))
            s.setScript(path, { TResponse::delayed(1500) });
    });
    TLauncherSandbox sandbox(settingsFor(slow->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    TLauncherProcess first(sandbox);
    isolate(first, sandbox);
    QVERIFY(first.start({ "--first-launch" }));
    QVERIFY2(first.waitForLog("installOrUpdatePackage:"), sandbox.readLog().right(3000).constData());

    // A terminal beside the desktop: same home, another temporary folder.
    TLauncherProcess second(sandbox);
    second.setEnvironmentValue(QStringLiteral("TMPDIR"), sandbox.temporaryFolder());
    QVERIFY(second.start({ "--first-launch" }));
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(second.output().contains("already running"), second.output().constData());

    // The second one has left: the first may finish without the slow chunks.
    QMetaObject::invokeMethod(
        &*slow, [&] { slow->clearScripts(); }, Qt::BlockingQueuedConnection);
    QVERIFY2(first.waitForFinished(30000), sandbox.readLog().right(3000).constData());
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(compareInstallation(content->gameFolder(1), installationFolder(sandbox)), QString());
    QVERIFY(waitForClientRuns(sandbox, 1));
    // A pause before counting, so a second start by either launcher would have time to show up.
    QThread::msleep(300);
    QCOMPARE(clientRuns(sandbox).size(), 1);
}

// A helper process holds a write lock on the empty installation folder. The launcher must exit
// with 1, write nothing into the folder and start nothing. Once the holder is killed, a normal
// install succeeds in the same folder.
void TestLaunchFlow::installationFolderHeldByAnotherProcess()
{
    TLauncherSandbox sandbox(settingsFor((*server)->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    const QString installed = installationFolder(sandbox);
    QVERIFY(QDir().mkpath(installed));
    // Another writer of the folder, as a launcher of another data location naming it would be.
    QProcess holder;
    // Kills the holder whenever the test returns, including on a failed QVERIFY.
    const auto endHolder = qScopeGuard([&holder] {
        holder.kill();
        holder.waitForFinished(5000);
    });
    QVERIFY(korvane::test::startLockHolder(holder, installed));

    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start({ "--first-launch" }));
    QVERIFY(launcher.waitForFinished(20000));
    QCOMPARE(launcher.exitCode(), 1);
    const QByteArray log = sandbox.readLog();
    QVERIFY2(log.contains("is being written by another program"), log.right(3000).constData());
    QVERIFY(log.contains("Info: Message box: \"launcher.error.critical_title\""));
    // Nothing was written, not even a marker.
    QCOMPARE(QDir(installed).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(clientRuns(sandbox).size(), 0);

    // The holder killed, its lock is gone with it.
    holder.kill();
    QVERIFY(holder.waitForFinished(5000));
    installVersion1(sandbox);
    QCOMPARE(compareInstallation(content->gameFolder(1), installed), QString());
}

// With at most two downloads at once, every chunk must be requested exactly once, and all chunk
// requests must share at most two connection ids; about 37 chunks therefore travel over no more
// than two kept connections.
void TestLaunchFlow::chunksTravelOverKeptConnections()
{
    // Many small chunks, two at a time: a connection closed after each answer shows as one per chunk.
    TContent many(true, 2400000);
    QVERIFY(many.valid);
    const QStringList chunks = many.chunkPaths(1);
    QVERIFY(chunks.size() > 30);
    TServerThread ownServer([&](TLoopbackServer& s) { s.serveFolder(many.servedFolder()); });
    TLauncherSandbox sandbox(settingsFor(ownServer->url("/v1/launcher.json"), 2));
    QVERIFY(sandbox.isValid());
    installVersion1(sandbox);
    QCOMPARE(compareInstallation(many.gameFolder(1), installationFolder(sandbox)), QString());

    QSet<int> connections;
    int requests = 0;
    for (const korvane::test::TRecordedRequest& request : ownServer->requests()) {
        if (chunks.contains(request.path)) {
            connections.insert(request.connection);
            ++requests;
        }
    }
    QCOMPARE(requests, int(chunks.size()));
    QVERIFY2(connections.size() <= 2, qPrintable(QStringLiteral("%1 connections").arg(connections.size())));
}

void TestLaunchFlow::chunksOverHttps_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("trusted by the system") << true;
    QTest::newRow("named only by the TLS library's variables") << false;
}

// Rewrites v1's package document so each chunk url is an absolute https address on a TLS server,
// then makes a launcher configuration whose first build points at it. Documents still come from
// the plain shared server. Only chunk requests are counted on each server.
void TestLaunchFlow::chunksOverHttps()
{
    // The package document names its chunks at https addresses of a server with a certificate for
    // "localhost". The launcher trusts what the framework trusts, for documents and chunks alike: the
    // system's certificates, here a folder of its own mounted over them. OpenSSL's variables, which the
    // framework does not read, grant no trust.
    QFETCH(bool, trusted);
    const TTestCertificate& certificate = TTestCertificate::localhost();
    QVERIFY2(certificate.isValid(), qPrintable(certificate.errorString));
    TServerThread tlsServer(
        [&](TLoopbackServer& s) { s.serveFolder(content->servedFolder()); }, TLoopbackServer::EMode::Tls);
    QJsonObject package
        = QJsonDocument::fromJson(readAll(content->servedFolder() + "/v1/package/package.json")).object();
    QJsonArray chunks = package["chunks"].toArray();
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        QJsonObject chunk = chunks[i].toObject();
        chunk["url"] = tlsServer->url("/v1/package/" + chunk["url"].toString()).toString();
        chunks[i] = chunk;
    }
    package["chunks"] = chunks;
    QVERIFY(writeAll(content->servedFolder() + "/v1/package/https-package.json", QJsonDocument(package).toJson()));
    QJsonObject document = QJsonDocument::fromJson(readAll(content->servedFolder() + "/v1/launcher.json")).object();
    QJsonArray packages = document["packages"].toArray();
    QJsonObject first = packages[0].toObject();
    QJsonArray builds = first["builds"].toArray();
    QJsonObject build = builds[0].toObject();
    build["url"] = "package/https-package.json";
    builds[0] = build;
    first["builds"] = builds;
    packages[0] = first;
    document["packages"] = packages;
    QVERIFY(writeAll(content->servedFolder() + "/v1/https-launcher.json", QJsonDocument(document).toJson()));

    TLauncherSandbox sandbox(settingsFor((*server)->url("/v1/https-launcher.json"), 2));
    QVERIFY(sandbox.isValid());
    const QString certificates = sandbox.root() + "/certificates";
    QVERIFY(QDir().mkpath(certificates));
    QVERIFY(writeAll(certificates + "/localhost.pem", certificate.certificate.toPem()));
    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    if (trusted) {
        // Probes whether this environment lets an unprivileged "unshare --mount" run at all.
        if (QProcess::execute("unshare", { "--mount", "true" }) != 0)
            QSKIP("Needs a mount namespace of its own");
        // Inside a private mount namespace the certificate folder, passed to the inner shell as
        // $0, is bind-mounted over /etc/ssl/certs. exec "$@" then replaces the shell with the
        // command that follows.
        launcher.runThrough("unshare",
            { "--mount", "--", "sh", "-c", "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"", certificates });
    } else {
        // Points both OpenSSL variables at the certificate, which must not be enough to make the
        // launcher trust the server.
        launcher.setEnvironmentValue("SSL_CERT_FILE", certificates + "/localhost.pem");
        launcher.setEnvironmentValue("SSL_CERT_DIR", certificates);
    }
    const QStringList chunkPaths = content->chunkPaths(1);
    // A baseline of plain-server chunk requests, so the last check shows that no chunk fell back
    // to plain http.
    const int plainRequests = chunkRequests(*server, chunkPaths);
    QVERIFY(launcher.start({ "--first-launch" }));
    if (trusted) {
        QVERIFY2(launcher.waitForFinished(20000), sandbox.readLog().right(3000).constData());
        QCOMPARE(launcher.exitCode(), 0);
        QCOMPARE(compareInstallation(content->gameFolder(1), installationFolder(sandbox)), QString());
        QCOMPARE(chunkRequests(tlsServer, chunkPaths), int(chunkPaths.size()));
        // Connections stay within the two downloads allowed at once.
        QVERIFY(tlsServer->connectionCount() <= 2);
    } else {
        // Refused before any request goes out; the installation fails and nothing is marked installed.
        QVERIFY2(launcher.waitForLog("onDownloadFailed \"Game\""), sandbox.readLog().right(3000).constData());
        // The failure is logged; the launcher is ended here rather than waited for.
        launcher.kill();
        QVERIFY2(sandbox.readLog().contains("SSL certificate problem: self-signed certificate\""),
            sandbox.readLog().right(3000).constData());
        // The handshake fails before any request, so the TLS server records none.
        QCOMPARE(chunkRequests(tlsServer, chunkPaths), 0);
        QVERIFY(!QFileInfo::exists(installationFolder(sandbox) + "/package.json"));
    }
    QCOMPARE(chunkRequests(*server, chunkPaths), plainRequests);
}

// The configuration names a host under the reserved .invalid domain, which no resolver answers, on
// the proxy's port. Only by going through http_proxy can the launcher fetch the documents and the
// chunks, and the proxy server must see every chunk request.
void TestLaunchFlow::chunksTakeTheProxyOfTheDocuments()
{
    // Behind a proxy that is the only way out. The content's name is known to no resolver, so only the
    // proxy, which the system names in the environment, reaches it: documents and chunks alike.
    TServerThread proxy([&](TLoopbackServer& s) { s.serveFolder(content->servedFolder()); });
    const QUrl proxyUrl = proxy->url("/");
    const QUrl configuration(QStringLiteral("http://content.korvane.invalid:%1/v1/launcher.json").arg(proxyUrl.port()));
    TLauncherSandbox sandbox(settingsFor(configuration));
    QVERIFY(sandbox.isValid());
    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    // RemovePath leaves scheme, host and port, the form a proxy variable takes.
    launcher.setEnvironmentValue("http_proxy", proxyUrl.toString(QUrl::RemovePath));
    for (const char* exceptions : { "no_proxy", "NO_PROXY" })
        launcher.setEnvironmentValue(exceptions, QString());
    QVERIFY(launcher.start({ "--first-launch" }));
    QVERIFY2(launcher.waitForFinished(20000), sandbox.readLog().right(3000).constData());
    QCOMPARE(launcher.exitCode(), 0);
    QCOMPARE(compareInstallation(content->gameFolder(1), installationFolder(sandbox)), QString());
    const QStringList chunkPaths = content->chunkPaths(1);
    QCOMPARE(chunkRequests(proxy, chunkPaths), int(chunkPaths.size()));
}

// A 6000000-byte world gives about 92 chunks, each answered after 40 ms, two at a time. The
// launcher is killed five times at growing depths, and a final run must finish with total requests
// below one and a half times the chunk count, for example under 138 for 92 chunks.
void TestLaunchFlow::killedInstallationResumes()
{
    // A larger world in slow chunks, two at a time, so that the kills land inside the download.
    TContent big(true, 6000000);
    QVERIFY(big.valid);
    const QStringList chunks = big.chunkPaths(1);
    QVERIFY(chunks.size() > 30);
    TServerThread ownServer([&](TLoopbackServer& s) {
        s.serveFolder(big.servedFolder());
        for (const QString& path : chunks)
            s.setScript(path, { TResponse::delayed(40) });
    });
    TLauncherSandbox sandbox(settingsFor(ownServer->url("/v1/launcher.json"), 2));
    QVERIFY(sandbox.isValid());

    // Killed after the package configuration, then at growing depths of the download; each run goes on
    // from the chunks the runs before it wrote, so the world holds enough chunks for all of them.
    for (int moreChunks : { 0, 2, 7, 15, 24 }) {
        // Chunk requests so far, so each run's depth counts from where the previous run stopped.
        const int before = chunkRequests(ownServer, chunks);
        // A log of the previous run must not answer for this one.
        QFile::remove(sandbox.logFilePath());
        TLauncherProcess launcher(sandbox);
        isolate(launcher, sandbox);
        QVERIFY(startAfterKill(launcher, { "--first-launch" }));
        if (moreChunks == 0) {
            // The first kill comes right after the partial marker is written, before any chunk is
            // due.
            QVERIFY(launcher.waitForLog("markPackageAsPartiallyInstalled"));
        } else {
            QDeadlineTimer deadline(15000);
            // Waiting on the process also notices when it has ended.
            while (chunkRequests(ownServer, chunks) < before + moreChunks && !deadline.hasExpired()
                && !launcher.waitForFinished(5)) { }
        }
        // A launcher that had already ended would make the kill meaningless, so the message
        // reports the depth, the exit code and the log tail.
        QVERIFY2(launcher.isRunning(),
            qPrintable(QString("ended before the kill at %1 chunks, exit code %2: %3")
                           .arg(moreChunks)
                           .arg(launcher.exitCode())
                           .arg(QString::fromUtf8(launcher.output() + sandbox.readLog().right(2000)))));
        launcher.kill();
        // No interrupted run may start the client.
        QCOMPARE(clientRuns(sandbox).size(), 0);
    }

    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(startAfterKill(launcher, { "--first-launch" }));
    QVERIFY2(launcher.waitForFinished(20000), sandbox.readLog().right(3000).constData());
    QCOMPARE(launcher.exitCode(), 0);
    const QString installed = installationFolder(sandbox);
    QCOMPARE(compareInstallation(big.gameFolder(1), installed), QString());
    QVERIFY(!QFileInfo::exists(installed + "/partial-package.json"));
    // Only the chunks under way at a kill are fetched again, never the chunks written before it.
    const int requests = chunkRequests(ownServer, chunks);
    // Each kill loses at most the chunks under way, two at a time, so five kills add about ten
    // refetches over the chunk count.
    QVERIFY2(requests < chunks.size() * 3 / 2, qPrintable(QString("%1 requests").arg(requests)));
    QVERIFY(waitForClientRuns(sandbox, 1));
    QCOMPARE(clientRuns(sandbox).size(), 1);
    QCOMPARE(clientRuns(sandbox).last().arguments, QStringList({ "-a", "-b", "--package-is-up-to-date" }));
}

// Puts three ".old" files in the launcher's folder, lists "stuck", "loose" and "kept" in the
// installed launcher package, and makes stuck.old undeletable. The window must still come up and
// log only a warning. "kept.OLD" differs in case from ".old", so it is never a candidate.
void TestLaunchFlow::undeletableOldFileIsOnlyAWarning()
{
    TLauncherSandbox sandbox(settingsFor((*server)->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    const QString stuck = sandbox.binaryFolder() + "/stuck.old";
    const QString loose = sandbox.binaryFolder() + "/loose.old";
    const QString kept = sandbox.binaryFolder() + "/kept.OLD";
    QVERIFY(writeAll(stuck, "x") && writeAll(loose, "y") && writeAll(kept, "z"));
    // The clean-up looks only at the ".old" names of the files the installed launcher package lists.
    QJsonArray files;
    for (const char* name : { "stuck", "loose", "kept" })
        files.append(QJsonObject {
            { "localfile", name }, { "unpackedsize", 0 }, { "unpackedhash", "" }, { "chunks", QJsonArray {} } });
    // A launcher package document at 0.0.19 with empty chunk lists and hashes; only its file names
    // matter here.
    QVERIFY(writeAll(sandbox.binaryFolder() + "/package.json",
        QJsonDocument(QJsonObject { { "version", "0.0.19" }, { "chunks", QJsonArray {} }, { "files", files } })
            .toJson()));
    // The immutable flag stops even the superuser; an ordinary user is stopped by a read-only folder.
    const bool immutable = QProcess::execute("chattr", { "+i", stuck }) == 0;
    // With a read-only folder, loose.old cannot be removed either, which is why its expected
    // existence below is !immutable.
    if (!immutable)
        QFile::setPermissions(sandbox.binaryFolder(), QFile::ReadOwner | QFile::ExeOwner);
    // Restores write access and clears the immutable flag, so the sandbox can be removed after the
    // test.
    const auto restore = qScopeGuard([&] {
        if (immutable)
            QProcess::execute("chattr", { "-i", stuck });
        QFile::setPermissions(sandbox.binaryFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });
    // If the test itself can still remove the file, neither method worked here.
    if (QFile::remove(stuck))
        QSKIP("no way to make a file undeletable here");

    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start({ "--show-ui" }));
    QVERIFY2(launcher.waitForLog("onLauncherReadyForAction"), sandbox.readLog().constData());
    QVERIFY(launcher.isRunning());
    const QByteArray log = sandbox.readLog();
    QVERIFY(log.contains("Warning: Could not remove a file left by an earlier update:"));
    QVERIFY(QFileInfo::exists(stuck));
    QCOMPARE(QFileInfo::exists(loose), !immutable);
    QVERIFY(QFileInfo::exists(kept));
}

void TestLaunchFlow::executableLink_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("nothing") << "nothing" << true;
    QTest::newRow("dangling link") << "dangling" << true;
    QTest::newRow("plain file") << "file" << true;
    QTest::newRow("live link elsewhere") << "link" << false;
    QTest::newRow("folder") << "folder" << false;
}

// Prepares the place of the launcher's link in the data location before the window comes up.
// Nothing, a dangling link or a plain file is replaced by a link to the launcher. A live link to
// another file and a folder are left alone.
void TestLaunchFlow::executableLink()
{
    QFETCH(QString, before);
    QFETCH(bool, replaced);
    TLauncherSandbox sandbox(settingsFor((*server)->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    const QString linkPath = sandbox.appDataFolder() + "/" + QFileInfo(sandbox.launcherPath()).fileName();
    const QString elsewhere = sandbox.root() + "/elsewhere";
    QVERIFY(writeAll(elsewhere, "other"));
    QDir().mkpath(sandbox.appDataFolder());
    if (before == "dangling")
        QVERIFY(QFile::link(sandbox.root() + "/gone", linkPath));
    else if (before == "file")
        QVERIFY(writeAll(linkPath, "stale"));
    else if (before == "link")
        QVERIFY(QFile::link(elsewhere, linkPath));
    else if (before == "folder")
        QVERIFY(QDir().mkpath(linkPath + "/inside"));

    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start({ "--show-ui" }));
    QVERIFY2(launcher.waitForLog("onLauncherReadyForAction"), sandbox.readLog().constData());
    const QFileInfo link(linkPath);
    if (replaced) {
        QVERIFY(link.isSymLink());
        QCOMPARE(link.symLinkTarget(), sandbox.launcherPath());
    } else if (before == "link") {
        QCOMPARE(link.symLinkTarget(), elsewhere);
    } else {
        QVERIFY(QFileInfo(linkPath + "/inside").isDir());
    }
    // In every row the other file keeps its content, so the launcher never wrote through a link.
    QCOMPARE(readAll(elsewhere), QByteArray("other"));
}

// Copies the launcher to the path of its own link and starts that copy with --show-ui. The copy
// must not be replaced by a link to itself or altered in size.
void TestLaunchFlow::launcherInTheDataLocationKeepsItsExecutable()
{
    TLauncherSandbox sandbox(settingsFor((*server)->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    // The launcher placed where its own link belongs, with its settings beside it.
    const QString executable = sandbox.appDataFolder() + "/" + QFileInfo(sandbox.launcherPath()).fileName();
    QDir().mkpath(sandbox.appDataFolder());
    QVERIFY(QFile::copy(sandbox.launcherPath(), executable));
    QVERIFY(QFile::copy(
        sandbox.binaryFolder() + "/launchersettings.ini", sandbox.appDataFolder() + "/launchersettings.ini"));
    const qint64 size = QFileInfo(executable).size();

    QProcess launcher;
    QProcessEnvironment environment = sandbox.environment();
    // Started as a plain QProcess, so the TMPDIR that isolate would set is given here directly.
    environment.insert(QStringLiteral("TMPDIR"), instanceFolder(sandbox));
    launcher.setProcessEnvironment(environment);
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    launcher.start(executable, { "--show-ui" });
    QVERIFY(launcher.waitForStarted(10000));
    // waitForFinished(50) serves as a sleep that also notices an early exit.
    QDeadlineTimer deadline(15000);
    while (!sandbox.readLog().contains("onLauncherReadyForAction") && launcher.state() == QProcess::Running
        && !deadline.hasExpired())
        launcher.waitForFinished(50);
    const bool reached = sandbox.readLog().contains("onLauncherReadyForAction");
    const bool running = launcher.state() == QProcess::Running;
    // Killed before any assertion, so a failed check does not leave the launcher running.
    launcher.kill();
    launcher.waitForFinished(10000);
    QVERIFY2(reached, sandbox.readLog().constData());
    QVERIFY(running);
    const QFileInfo info(executable);
    QVERIFY(!info.isSymLink());
    QVERIFY(info.isFile());
    QCOMPARE(info.size(), size);
}

void TestLaunchFlow::trimmedSettings_data()
{
    // Runs after initTestCase, so the shared server exists. Each row changes one part of otherwise
    // complete settings.
    const QByteArray settings = settingsFor((*server)->url("/v1/launcher.json"));
    QTest::addColumn<QByteArray>("trimmed");
    QTest::addColumn<bool>("refused");
    QTest::newRow("no [FILES] keys") << withoutSettings(settings, "FILES") << false;
    // A misspelt key counts as a missing one, so the default must apply.
    QTest::newRow("misspelt key") << QByteArray(settings).replace("partialPackageFile=", "partialPackagefile=")
                                  << false;
    QTest::newRow("no [DIRECTORIES]") << withoutSettings(settings, "DIRECTORIES") << false;
    QTest::newRow("no [TIMING]") << withoutSettings(settings, "TIMING") << false;
    QTest::newRow("no maxConcurrentDownloads")
        << withoutSettings(settings, "OPTIONS", "maxConcurrentDownloads") << false;
    // Zero downloads at once must still install.
    QTest::newRow("no downloads at once") << settingsFor((*server)->url("/v1/launcher.json"), 0) << false;
    // An empty marker name must be refused before any download.
    QTest::newRow("empty marker name") << QByteArray(settings).replace("packageFile=package.json", "packageFile=")
                                       << true;
    // A marker path that leaves the installation folder must be refused as well.
    QTest::newRow("marker outside the folder")
        << QByteArray(settings).replace("partialPackageFile=partial-package.json", "partialPackageFile=../p.json")
        << true;
}

// Each row runs a first launch with trimmed settings over an installation folder that already
// holds a player's file. Refused settings end with exit code 1 and no download. Accepted settings
// fall back with a warning and install normally. The player's file must survive in both cases.
void TestLaunchFlow::trimmedSettings()
{
    QFETCH(QByteArray, trimmed);
    QFETCH(bool, refused);
    TLauncherSandbox sandbox(trimmed);
    QVERIFY(sandbox.isValid());
    // A folder the player already has: nothing of it may go.
    const QString installed = installationFolder(sandbox);
    QVERIFY(writeAll(installed + "/screenshots/mine.png", "player's own"));

    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start({ "--first-launch" }));
    QVERIFY2(launcher.waitForFinished(20000), sandbox.readLog().right(3000).constData());
    const QByteArray log = sandbox.readLog();
    QCOMPARE(readAll(installed + "/screenshots/mine.png"), QByteArray("player's own"));
    if (refused) {
        QCOMPARE(launcher.exitCode(), 1);
        QVERIFY2(log.contains("Critical: \"The settings name unusable folders or files:"), log.constData());
        QVERIFY(!log.contains("StartDownload"));
        // The player's file is in a subfolder, so zero files directly in the folder means no
        // marker or game file was written.
        QCOMPARE(QDir(installed).entryList(QDir::Files).size(), 0);
        QCOMPARE(clientRuns(sandbox).size(), 0);
    } else {
        QVERIFY2(launcher.exitCode() == 0, log.right(3000).constData());
        QCOMPARE(compareInstallation(content->gameFolder(1), installed), QString());
        QVERIFY(QFileInfo::exists(installed + "/package.json"));
        QVERIFY(!QFileInfo::exists(installed + "/partial-package.json"));
        QVERIFY(waitForClientRuns(sandbox, 1));
        // Either warning wording is accepted, depending on whether a key is missing or unusable.
        QVERIFY2(
            log.contains("Warning: The settings file lacks") || log.contains("Warning: Settings:"), log.constData());
    }
}

void TestLaunchFlow::firstAutomaticPackageNotInstallableHere_data()
{
    QTest::addColumn<QString>("os");
    QTest::addColumn<QString>("directoryName");
    QTest::newRow("no build for this system") << "windows"
                                              << "elsewhere";
    QTest::newRow("refused folder name") << "linux"
                                         << "../elsewhere";
}

// Puts an automatic package "Other" in front of the game. It has either only a windows build or a
// directory name that leaves the packages folder. The launcher must pass over it and install Game
// as the default, creating nothing where "../elsewhere" would resolve.
void TestLaunchFlow::firstAutomaticPackageNotInstallableHere()
{
    QFETCH(QString, os);
    QFETCH(QString, directoryName);
    const QJsonObject first { { "name", "Other" }, { "directoryname", directoryName }, { "installautomatically", true },
        { "builds",
            QJsonArray {
                QJsonObject { { "os", os }, { "architecture", "x86_64" }, { "url", "package/package.json" } } } } };
    // A file name per system, so the two rows do not overwrite each other's variant.
    const QString name = "launcher-first-" + os + ".json";
    QVERIFY(writeVariant(content->servedFolder(), name, first, {}));
    TLauncherSandbox sandbox(settingsFor((*server)->url("/v1/" + name)));
    QVERIFY(sandbox.isValid());
    {
        TLauncherProcess launcher(sandbox);
        isolate(launcher, sandbox);
        QVERIFY(launcher.start({ "--first-launch" }));
        QVERIFY2(launcher.waitForFinished(20000), sandbox.readLog().right(3000).constData());
        QCOMPARE(launcher.exitCode(), 0);
    }
    const QString packages = sandbox.appDataFolder() + "/packages";
    QVERIFY(QFileInfo::exists(packages + "/game/default"));
    QVERIFY(!QFileInfo::exists(packages + "/elsewhere"));
    // The two paths a "../elsewhere" directory name could reach, from the packages folder or from
    // the data location.
    QVERIFY(!QFileInfo::exists(sandbox.appDataFolder() + "/elsewhere"));
    QVERIFY(waitForClientRuns(sandbox, 1));

    // The installed game is the default client from now on: a plain start starts it.
    QFile::remove(sandbox.logFilePath());
    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForFinished(20000), sandbox.readLog().right(3000).constData());
    QCOMPARE(launcher.exitCode(), 0);
    QVERIFY(waitForClientRuns(sandbox, 2));
    // The plain start launches the game without showing the window, so no launcher_started event
    // is sent.
    QVERIFY(!sandbox.readLog().contains("\"launcher_started\""));
}

void TestLaunchFlow::funnelEventsAreDeliveredBeforeTheEnd_data()
{
    QTest::addColumn<bool>("diskFailure");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("client started, window closed") << false << 0;
    QTest::newRow("disk access failure") << true << 1;
}

// Funnel answers take 400 ms, and the launcher must wait for each one before it ends. A full first
// launch sends 8 events; a disk failure sends 1. Each event must be answered and must reach the
// server.
void TestLaunchFlow::funnelEventsAreDeliveredBeforeTheEnd()
{
    QFETCH(bool, diskFailure);
    QFETCH(int, exitCode);
    // Slow enough that a run that does not wait ends before the answers.
    const std::unique_ptr<TServerThread> ownServer = slowFunnelServer(400);
    const QByteArray settings = slowFunnelSettings(*ownServer, "launcher-funnel.json");
    QVERIFY(!settings.isEmpty());
    TLauncherSandbox sandbox(settings);
    QVERIFY(sandbox.isValid());
    // A file where the game's folder belongs: the installation fails once the window is up.
    if (diskFailure)
        QVERIFY(writeAll(installationFolder(sandbox), "in the way"));

    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start({ "--first-launch" }));
    QVERIFY2(launcher.waitForFinished(20000), sandbox.readLog().right(3000).constData());
    QCOMPARE(launcher.exitCode(), exitCode);
    const QByteArray log = sandbox.readLog();
    // The count of events actually built is the reference for answers logged and requests
    // received.
    const int built = int(log.count("Info: Sending funnel event for step "));
    QCOMPARE(built, diskFailure ? 1 : 8);
    QCOMPARE(int(log.count("Info: Funnel response received")), built);
    QCOMPARE((*ownServer)->requestCount("/funnel"), built);
}

void TestLaunchFlow::clientStartsOnceWhileFunnelPostsAreAwaited()
{
    // The answers come after the window's automatic start, 1500 ms after the installation, would fire.
    const std::unique_ptr<TServerThread> ownServer = slowFunnelServer(2200);
    const QByteArray settings = slowFunnelSettings(*ownServer, "launcher-slow-funnel.json");
    QVERIFY(!settings.isEmpty());
    TLauncherSandbox sandbox(settings);
    QVERIFY(sandbox.isValid());
    installVersion1(sandbox);
    if (QTest::currentTestFailed())
        return;
    // No second start may appear within half a second after installVersion1 has already seen the
    // first one.
    QVERIFY2(!waitForClientRuns(sandbox, 2, 500), sandbox.readLog().right(3000).constData());
    // The log must name exactly one client start.
    QCOMPARE(int(sandbox.readLog().count("Info: Client started:")), 1);
}

void TestLaunchFlow::clientIsNotStarted_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("emulated maintenance") << "maintenance";
    QTest::newRow("patch whose update failed") << "failed patch";
}

// After v1 is installed, the launcher either emulates maintenance or patches to v2 while every v2
// chunk answers 404. In both cases the launcher must stay open, show the window and start no
// client.
void TestLaunchFlow::clientIsNotStarted()
{
    QFETCH(QString, how);
    const bool failedPatch = how == "failed patch";
    // Only the failed-patch row scripts the v2 chunks; the maintenance row is served as is.
    const TServerThread ownServer([&](TLoopbackServer& s) {
        s.serveFolder(content->servedFolder());
        if (failedPatch) {
            for (const QString& path : content->chunkPaths(2))
                s.setScript(path, { TResponse::withStatus(404) });
        }
    });
    TLauncherSandbox sandbox(settingsFor(ownServer->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    installVersion1(sandbox);
    if (QTest::currentTestFailed())
        return;
    const QString installed = installationFolder(sandbox);
    QStringList arguments { "--emulate-maintenance" };
    if (failedPatch) {
        sandbox.writeSettings(settingsFor(ownServer->url("/v2/launcher.json")));
        arguments = QStringList { "--patch", installed + "/bin/client" };
    }

    // A log of the previous run must not answer for this one.
    QFile::remove(sandbox.logFilePath());
    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start(arguments));
    QVERIFY2(launcher.waitForLog(failedPatch ? "onInstallationOrUpdateFinished package:" : "onLauncherReadyForAction"),
        sandbox.readLog().right(3000).constData());
    QThread::msleep(500);
    QVERIFY2(launcher.isRunning(), sandbox.readLog().right(3000).constData());
    QCOMPARE(clientRuns(sandbox).size(), 1);
    QVERIFY(sandbox.readLog().contains("\"launcher_started\""));
}

void TestLaunchFlow::runningInstallationIsNotDropped_data()
{
    QTest::addColumn<QString>("road");
    QTest::addColumn<bool>("launchWhenReady");
    QTest::addColumn<QStringList>("alphaStarts");
    QTest::addColumn<int>("betaStarts");
    // Launch When Ready starts alpha as soon as it is installed; the run ends once beta is in too.
    QTest::newRow("launch when ready") << "ready" << true << QStringList { "beta=running" } << 0;
    // The decision taken again at a maintenance end starts the default client, alpha, once beta is in...
    QTest::newRow("maintenance end") << "maintenance" << false << QStringList { "beta=running", "beta=done" } << 0;
    // ... unless the player asked for beta to be launched when ready.
    QTest::newRow("maintenance end, launch when ready") << "maintenance" << true << QStringList { "beta=running" } << 1;
    // A launcher version offered at a maintenance end is installed, and the launcher restarted, once
    // beta is in.
    QTest::newRow("self-update found in the session") << "self-update" << false << QStringList() << 0;
}

// Checks that a running installation of beta survives events that could end the run. In "ready",
// alpha is started as soon as it is installed. In "maintenance", alpha's maintenance ends while
// beta is still installing. In "self-update", the maintenance end also offers a launcher version.
// Each run must finish beta before ending and start the expected clients, or restart the launcher.
void TestLaunchFlow::runningInstallationIsNotDropped()
{
    QFETCH(QString, road);
    QFETCH(bool, launchWhenReady);
    QFETCH(QStringList, alphaStarts);
    QFETCH(int, betaStarts);
    TTwoGames games;
    QVERIFY(games.valid);
    TServerThread ownServer([&](TLoopbackServer& s) {
        s.serveFolder(games.served());
        for (const QString& path : games.betaChunks)
            s.setScript(path, { TResponse::delayed(500) });
        // Beta is in the first document only for "ready"; the other rows add it later through
        // serveConfiguration.
        s.setBody("/launcher.json", games.configuration(road == "ready", false));
    });
    // Swaps the served document on the server's thread and blocks until it is set, while document
    // is still alive.
    const auto serveConfiguration = [&](const QByteArray& document) {
        QMetaObject::invokeMethod(
            &*ownServer, [&] { ownServer->setBody("/launcher.json", document); }, Qt::BlockingQueuedConnection);
    };
    QByteArray settings = settingsFor(ownServer->url("/launcher.json"), 2);
    // Inserted right after the header, so the launcher looks at the configuration again often
    // enough to notice the change during the run.
    settings.replace("[TIMING]\n", "[TIMING]\nmaintenanceRefreshInterval=300\n");
    TLauncherSandbox sandbox(settings);
    QVERIFY(sandbox.isValid());
    const QString packages = sandbox.appDataFolder() + "/packages";

    QStringList arguments { "--first-launch" };
    if (road != "ready") {
        if (road == "maintenance") {
            // Alpha is installed and the default client.
            TLauncherProcess first(sandbox);
            isolate(first, sandbox);
            QVERIFY(first.start({ "--first-launch" }));
            QVERIFY2(first.waitForFinished(20000), sandbox.readLog().right(3000).constData());
            QCOMPARE(first.exitCode(), 0);
            QVERIFY(QFileInfo::exists(packages + "/alpha/default"));
            QTRY_COMPARE_WITH_TIMEOUT(TTwoGames::alphaStarts(sandbox).size(), 1, 5000);
        }
        // Beta is installed by a forced update while alpha is in maintenance.
        serveConfiguration(games.configuration(true, true));
        // Beta is not installed yet; the FORCE_PATCH file makes the plain start install it.
        QVERIFY(writeAll(packages + "/beta/FORCE_PATCH", {}));
        sandbox.storePreference("autoLaunchAfterInstall", launchWhenReady);
        arguments.clear();
        QFile::remove(sandbox.logFilePath());
    }

    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(startAfterKill(launcher, arguments));
    if (road != "ready") {
        QDeadlineTimer deadline(15000);
        // Waits until beta's download is under way, two chunk requests, so the maintenance end
        // lands during the installation.
        while (chunkRequests(ownServer, games.betaChunks) < 2 && !deadline.hasExpired() && !launcher.waitForFinished(5))
            ;
        QVERIFY2(launcher.isRunning(), sandbox.readLog().right(3000).constData());
        // Alpha's maintenance ends, in the last row with a new launcher version.
        serveConfiguration(games.configuration(true, false, road == "self-update"));
    }
    // The slow chunks keep beta running until the launcher has decided: alpha started when ready, or the
    // configuration of the maintenance end taken in. The rest of beta need not come slowly.
    QDeadlineTimer decided(15000);
    // For "ready", waits until alpha has recorded a start; otherwise until the window has become
    // ready a second time, after taking in the new configuration.
    while (!(road == "ready" ? !TTwoGames::alphaStarts(sandbox).isEmpty()
                             : sandbox.readLog().count("onLauncherReadyForAction") >= 2)
        && !decided.hasExpired() && !launcher.waitForFinished(20))
        ;
    // After the decision the slow scripts are dropped, so the rest of beta downloads at normal
    // speed.
    QMetaObject::invokeMethod(
        &*ownServer, [&] { ownServer->clearScripts(); }, Qt::BlockingQueuedConnection);
    QVERIFY2(launcher.waitForFinished(40000), sandbox.readLog().right(3000).constData());
    QCOMPARE(launcher.exitCode(), 0);
    // Beta was installed whole before the run ended.
    QCOMPARE(compareInstallation(games.input("beta"), packages + "/beta"), QString());
    QVERIFY(QFileInfo::exists(packages + "/beta/package.json"));
    QVERIFY(!QFileInfo::exists(packages + "/beta/partial-package.json"));
    // Polls for the expected counts, then waits a moment and compares exactly, so late extra
    // starts are caught too.
    QTRY_COMPARE_WITH_TIMEOUT(TTwoGames::alphaStarts(sandbox).size(), alphaStarts.size(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(clientRuns(sandbox).size(), betaStarts, 5000);
    QThread::msleep(200);
    QCOMPARE(TTwoGames::alphaStarts(sandbox), alphaStarts);
    QCOMPARE(clientRuns(sandbox).size(), betaStarts);
    if (road == "self-update") {
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(sandbox.homeFolder() + "/restarted.txt"), 5000);
        // The restarted launcher must receive "--skip-selfupdate" as its only argument.
        QCOMPARE(QString::fromUtf8(readAll(sandbox.homeFolder() + "/restarted.txt")).split('\n', Qt::SkipEmptyParts),
            QStringList { "--skip-selfupdate" });
    }
}

void TestLaunchFlow::packageDocumentFailureEndsInTheDownloadError_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("emptyAnswer");
    QTest::addColumn<bool>("installedBefore");
    QTest::newRow("first launch, 500") << "--first-launch" << false << false;
    QTest::newRow("first launch, empty 200") << "--first-launch" << true << false;
    QTest::newRow("first launch over an installation, 500") << "--first-launch" << false << true;
    QTest::newRow("window, empty 200") << "--show-ui" << true << false;
    QTest::newRow("plain start of an installed game, 500") << "" << false << true;
}

// Serves the package document with a 500 or an empty 200 answer. The first launch must end with
// exit code 1. The window and plain-start rows must show the download error and keep running. An
// installed version must stay as it was, and no client may start.
void TestLaunchFlow::packageDocumentFailureEndsInTheDownloadError()
{
    QFETCH(QString, option);
    QFETCH(bool, emptyAnswer);
    QFETCH(bool, installedBefore);
    TResponse answer = TResponse::withStatus(500);
    if (emptyAnswer) {
        // A default response with an empty body stands for a successful answer that carries no
        // document.
        answer = TResponse();
        answer.body = QByteArray("");
    }
    const TServerThread failing([&](TLoopbackServer& s) {
        s.serveFolder(content->servedFolder());
        s.setScript("/v1/package/package.json", { answer });
    });
    // Built against the shared server, so installVersion1 can install first; the settings are
    // switched to the failing server afterwards.
    TLauncherSandbox sandbox(settingsFor((*server)->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    if (installedBefore) {
        installVersion1(sandbox);
        if (QTest::currentTestFailed())
            return;
        QFile::remove(sandbox.logFilePath());
    }
    sandbox.writeSettings(settingsFor(failing->url("/v1/launcher.json")));
    // Runs from the installation are counted, so only this run's starts are compared.
    const int clientRunsBefore = clientRuns(sandbox).size();

    TLauncherProcess launcher(sandbox);
    isolate(launcher, sandbox);
    QVERIFY(launcher.start(option.isEmpty() ? QStringList() : QStringList { option }));
    if (option == "--first-launch") {
        // Nothing can be installed: the run ends with the error instead of waiting for ever.
        QVERIFY2(launcher.waitForFinished(20000), sandbox.readLog().right(3000).constData());
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 1);
    } else {
        QVERIFY2(launcher.waitForLog("Info: Message box: \"launcher.error.download_title\""),
            sandbox.readLog().right(3000).constData());
        QVERIFY(launcher.isRunning());
    }
    const QByteArray log = sandbox.readLog();
    QVERIFY2(log.contains("Critical: No package configuration for \"Game\""), log.right(3000).constData());
    QVERIFY2(log.contains("Info: Message box: \"launcher.error.download_title\""), log.right(3000).constData());
    QCOMPARE(clientRuns(sandbox).size(), clientRunsBefore);
    if (installedBefore) {
        // The installation the document could not describe is left as it was.
        QCOMPARE(compareInstallation(content->gameFolder(1), installationFolder(sandbox)), QString());
        QVERIFY(QFileInfo::exists(installationFolder(sandbox) + "/package.json"));
        QVERIFY(!QFileInfo::exists(installationFolder(sandbox) + "/partial-package.json"));
    } else {
        QVERIFY(!QFileInfo::exists(installationFolder(sandbox)));
    }
}

// Runs the tests without a GUI application object; the .moc include that follows is needed because
// the Q_OBJECT class is defined in this file.
QTEST_GUILESS_MAIN(TestLaunchFlow)
#include "tst_launchflow.moc"
