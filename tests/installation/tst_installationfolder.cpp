// The built launcher keeps to its installation folder: links planted inside it, two packages naming
// one folder and documents that name markers, local files or a client outside the folder change
// nothing outside it and lose no package's files.

#include "support/launcherprocess.h"
#include "support/launchersandbox.h"
#include "support/loopbackserver.h"
#include "support/loopbackserverthread.h"
#include "support/randombytes.h"
#include "support/testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>

#include <dlfcn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using korvane::test::TLauncherProcess;
using korvane::test::TLauncherSandbox;
using korvane::test::TLoopbackServer;
using korvane::test::TServerThread;

using korvane::test::readAll;
using korvane::test::snapshot;
using korvane::test::writeAll;

namespace {

using korvane::test::randomBytes;

// A small game whose large file changes in one chunk between versions, and holds a copy of its first
// version in a second file.
bool writeGame(const QString& folder, int version)
{
    QByteArray big = randomBytes(300000, 5);
    if (version == 2)
        big.replace(140000, 100, randomBytes(100, 6));
    bool ok = writeAll(folder + "/bin/client", "#!/bin/sh\necho started >> \"$HOME/client-record.txt\"\n");
    QFile::setPermissions(folder + "/bin/client", QFile::permissions(folder + "/bin/client") | QFile::ExeOwner);
    ok = ok && writeAll(folder + "/data/big.bin", big);
    ok = ok && writeAll(folder + "/data/copy.bin", randomBytes(300000, 5));
    ok = ok && writeAll(folder + "/data/deep/note.txt", "version " + QByteArray::number(version) + "\n");
    ok = ok && writeAll(folder + "/lib/libgame.so", randomBytes(70000, 7));
    ok = ok
        && writeAll(folder + "/KorvaneVedudiClient_Data/Data/Settings/settings.json", "{ \"GraphicsAPI\": \"GL\" }");
    return ok;
}

bool makePackage(const QString& input, const QString& output, int version, const QString& name = "Game")
{
    const QStringList arguments { "--input", input, "--output", output, "--name", name, "--directory-name", "game",
        "--version", QString::number(version), "--install-automatically", "--chunk-size", "65536", "--packing",
        "deflate", "--executable", "bin/client" };
    return korvane::test::runMakePackage(arguments);
}

// Content-defined chunks stored as they are, so an update moves or overwrites bytes of the old file
// where it lies.
bool makeUnpackedPackage(const QString& input, const QString& output, int version)
{
    return korvane::test::runMakePackage(
        { "--input", input, "--output", output, "--name", "Game", "--directory-name", "game", "--version",
            QString::number(version), "--install-automatically", "--packing", "none", "--executable", "bin/client" });
}

// Two versions of a game in root's "game1" and "game2", served from its "served/v1" and "served/v2" as
// content-defined chunks stored as they are: the second inserts bytes near the start of one file, so the
// update moves most of it inside the file, and overwrites bytes in the middle of another, so it writes
// one chunk into the file as it is.
bool makeMovedAndPatchedGame(const QString& root)
{
    constexpr qsizetype MiB = 1024 * 1024;
    bool ok = true;
    for (int version : { 1, 2 }) {
        const QString source = root + "/game" + QString::number(version);
        ok = ok && writeAll(source + "/bin/client", "#!/bin/sh\n")
            && QFile::setPermissions(
                source + "/bin/client", QFile::permissions(source + "/bin/client") | QFile::ExeOwner);
        QByteArray moved = randomBytes(20 * MiB, 11);
        QByteArray patched = randomBytes(12 * MiB, 12);
        if (version == 2) {
            moved.insert(4096, randomBytes(64 * 1024, 13));
            patched.replace(6 * MiB, 100, randomBytes(100, 14));
        }
        ok = ok && writeAll(source + "/data/moved.pak", moved) && writeAll(source + "/data/patched.pak", patched)
            && makeUnpackedPackage(source, root + "/served/v" + QString::number(version), version);
    }
    return ok;
}

QByteArray settingsFor(const QUrl& configurationUrl)
{
    return TLauncherSandbox::settingsFor(configurationUrl, { { "retries", "1" } });
}

QString installationFolder(const TLauncherSandbox& sandbox)
{
    return sandbox.appDataFolder() + QStringLiteral("/packages/game");
}

// Empty when the installation holds every file of the source, byte for byte, as real files.
QString compareInstallation(const QString& source, const QString& installed)
{
    QDirIterator links(installed, QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (links.hasNext()) {
        const QFileInfo info(links.next());
        if (info.isSymLink())
            return "a link is left: " + info.filePath();
    }
    QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(source).relativeFilePath(it.next());
        if (readAll(source + "/" + relative) != readAll(installed + "/" + relative))
            return "differs: " + relative;
    }
    return {};
}

bool copyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    bool ok = true;
    while (it.hasNext()) {
        const QString path = it.next();
        ok = ok && writeAll(to + "/" + QDir(from).relativeFilePath(path), readAll(path));
    }
    return ok;
}

// Rewrites a served package document.
bool editDocument(const QString& path, const std::function<void(QJsonObject&)>& edit)
{
    QJsonObject document = QJsonDocument::fromJson(readAll(path)).object();
    edit(document);
    return writeAll(path, QJsonDocument(document).toJson());
}

// Serves the folder with every chunk of the given served path answering 500.
void serveWithFailingChunks(TLoopbackServer& server, const QString& folder, const QString& chunks)
{
    server.serveFolder(folder);
    for (const QString& name : QDir(folder + chunks).entryList(QDir::Files))
        server.setScript(chunks + "/" + name, { korvane::test::TResponse::withStatus(500) });
}

bool isExecutable(const QString& path)
{
    const QFile::Permissions all = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    return (QFile::permissions(path) & all) == all;
}

// Runs the launcher to its end, through the wrapper when one is given; false when it did not end in time.
bool runToEnd(TLauncherSandbox& sandbox, const QStringList& arguments, int& exitCode, const QStringList& wrapper = {})
{
    QFile::remove(sandbox.logFilePath());
    TLauncherProcess launcher(sandbox);
    if (!wrapper.isEmpty())
        launcher.runThrough(wrapper.first(), wrapper.mid(1));
    if (!launcher.start(arguments) || !launcher.waitForFinished(30000))
        return false;
    exitCode = launcher.exitCode();
    return true;
}

// Starts the launcher as the player does; false when it did not end in time, or ended with an error.
bool firstLaunch(TLauncherSandbox& sandbox)
{
    int exitCode = -1;
    return runToEnd(sandbox, { "--first-launch" }, exitCode) && exitCode == 0;
}

// Updates to the package of the given configuration as the game's client asks for it; false when the
// launcher did not end, or ended with an error. The log is the run's.
bool patchTo(TLauncherSandbox& sandbox, const QUrl& configuration, const QString& installed, QByteArray& log,
    const QStringList& wrapper = {})
{
    sandbox.writeSettings(settingsFor(configuration));
    int exitCode = -1;
    const bool ended = runToEnd(sandbox, { "--patch", installed + "/bin/client" }, exitCode, wrapper);
    log = ended ? sandbox.readLog() : QByteArray("the launcher did not end in time");
    return ended && exitCode == 0;
}

// Runs a program to its end; its output, or nothing when it failed.
std::optional<QByteArray> runTool(const QString& program, const QStringList& arguments)
{
    if (program.isEmpty())
        return std::nullopt;
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

QString systemTool(const QString& name)
{
    return QStandardPaths::findExecutable(name, { "/usr/sbin", "/sbin", "/usr/bin", "/bin" });
}

// A folder on a file system that ignores the case of names, as a games drive formatted for another
// system can be, made on an image file: "ntfs" through ntfs-3g with its ignore_case option, which keeps
// one inode number per file, or "exfat" through exfat-fuse on a loop device, which numbers each spelling
// of a name apart. Mounting needs root and FUSE; where anything is missing the folder stays as it was
// and isCaseBlind() is false.
class TCaseBlindFolder
{
public:
    TCaseBlindFolder(const QString& kind, const QString& path)
        : path(path)
    {
        const QString file = image.filePath("drive.img");
        QFile drive(file);
        if (::geteuid() != 0 || !image.isValid() || !drive.open(QIODevice::WriteOnly) || !drive.resize(16 * 1024 * 1024)
            || !QDir().mkpath(path))
            return;
        drive.close();
        if (kind == "ntfs") {
            mounted = runTool(systemTool("mkntfs"), { "-F", "-Q", "-q", file })
                && runTool(systemTool("lowntfs-3g"), { "-o", "ignore_case", file, path });
        } else if (runTool(systemTool("mkfs.exfat"), { file })) {
            loopDevice = QString::fromLocal8Bit(
                runTool(systemTool("losetup"), { "--find", "--show", file }).value_or(QByteArray()))
                             .trimmed();
            mounted = !loopDevice.isEmpty() && runTool(systemTool("mount.exfat-fuse"), { loopDevice, path });
        }
        // Only a folder that takes one name for another is of use.
        blind = mounted && writeAll(path + "/Probe", "probe") && readAll(path + "/pROBE") == "probe"
            && QFile::remove(path + "/probe");
    }
    ~TCaseBlindFolder()
    {
        if (mounted)
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
        // Taken apart once the driver lets go of it.
        if (!loopDevice.isEmpty())
            runTool(systemTool("losetup"), { "--detach", loopDevice });
    }
    TCaseBlindFolder(const TCaseBlindFolder&) = delete;
    TCaseBlindFolder& operator=(const TCaseBlindFolder&) = delete;

    bool isCaseBlind() const { return blind; }

private:
    QString path;
    QTemporaryDir image;
    QString loopDevice;
    bool mounted = false;
    bool blind = false;
};

} // namespace

class TestInstallationFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void plantedLinksLeadNowhere_data();
    void plantedLinksLeadNowhere();
    void twoPackagesInOneFolder();
    void refusedDocumentsAreNeverInstalled_data();
    void refusedDocumentsAreNeverInstalled();
    void playerFilesOutliveAnUpdate();
    void rescanWithFailingChunksKeepsEveryFile();
    void executeBitTakenAwayIsMended();
    void updateThatOnlySetsTheExecuteBitApplies();
    void playerFilesWhereThePackagePutsAFileAreMovedAside();
    void hardLinksOutsideStayAsTheyWere();
    void namesThatChangeOnlyInCaseOnACaseBlindDrive_data();
    void namesThatChangeOnlyInCaseOnACaseBlindDrive();
    void runningGameIsUpdatedAroundIt_data();
    void runningGameIsUpdatedAroundIt();
    void readOnlyFilesAreUpdated_data();
    void readOnlyFilesAreUpdated();

private:
    QTemporaryDir content;
    QString gameFolder(int version) const { return content.path() + "/game" + QString::number(version); }
    QString served() const { return content.path() + "/served"; }
};

void TestInstallationFolder::initTestCase()
{
    QVERIFY(content.isValid());
    for (int version : { 1, 2 }) {
        QVERIFY(writeGame(gameFolder(version), version));
        QVERIFY(makePackage(gameFolder(version), served() + "/v" + QString::number(version), version));
    }
}

void TestInstallationFolder::plantedLinksLeadNowhere_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("target"); // below the outside folder, or inside the installation with "inside:"
    QTest::newRow("file link") << "data/big.bin"
                               << "big.bin";
    QTest::newRow("folder link") << "data"
                                 << "data";
    QTest::newRow("link in the middle") << "data/deep"
                                        << "data/deep";
    QTest::newRow("link to another file inside") << "data/big.bin"
                                                 << "inside:data/copy.bin";
}

void TestInstallationFolder::plantedLinksLeadNowhere()
{
    QFETCH(QString, where);
    QFETCH(QString, target);
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(served()); });
    TLauncherSandbox sandbox(settingsFor(server->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    QVERIFY(firstLaunch(sandbox));
    const QString installed = installationFolder(sandbox);
    QCOMPARE(compareInstallation(gameFolder(1), installed), QString());

    // Outside: a copy of the first version, which the update would find reusable through the link.
    QTemporaryDir outside;
    QVERIFY(copyTree(gameFolder(1), outside.path()));
    QVERIFY(QFileInfo(installed + "/" + where).isDir() ? QDir(installed + "/" + where).removeRecursively()
                                                       : QFile::remove(installed + "/" + where));
    const QString linkTarget
        = target.startsWith("inside:") ? installed + "/" + target.mid(7) : outside.path() + "/" + target;
    QVERIFY(QFile::link(linkTarget, installed + "/" + where));
    const QStringList outsideBefore = snapshot(outside.path());

    QByteArray log;
    QVERIFY2(patchTo(sandbox, server->url("/v2/launcher.json"), installed, log), log.right(3000).constData());
    QVERIFY(log.contains("Removed the symbolic link"));
    QCOMPARE(snapshot(outside.path()), outsideBefore);
    QCOMPARE(compareInstallation(gameFolder(2), installed), QString());
}

void TestInstallationFolder::twoPackagesInOneFolder()
{
    // A second package, other files, the same folder.
    QTemporaryDir other;
    QVERIFY(writeAll(other.path() + "/beta/bin/client", "#!/bin/sh\n"));
    QVERIFY(writeAll(other.path() + "/beta/data/beta.bin", randomBytes(50000, 9)));
    QVERIFY(makePackage(other.path() + "/beta", other.path() + "/served/beta", 1, "Beta"));
    QVERIFY(copyTree(served() + "/v1", other.path() + "/served/alpha"));
    QJsonArray packages;
    for (const QString name : { "alpha", "beta" }) {
        QJsonObject package = QJsonDocument::fromJson(readAll(other.path() + "/served/" + name + "/launcher.json"))
                                  .object()["packages"][0]
                                  .toObject();
        QJsonArray builds = package["builds"].toArray();
        QJsonObject build = builds[0].toObject();
        build["url"] = name + "/" + build["url"].toString();
        builds[0] = build;
        package["builds"] = builds;
        packages.append(package);
    }
    QVERIFY(writeAll(other.path() + "/served/launcher.json",
        QJsonDocument(QJsonObject { { "packages", packages }, { "preventdefaultautostart", true } }).toJson()));
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(other.path() + "/served"); });
    TLauncherSandbox sandbox(settingsFor(server->url("/launcher.json")));
    QVERIFY(sandbox.isValid());

    TLauncherProcess launcher(sandbox);
    QVERIFY(launcher.start({ "--first-launch" }));
    QVERIFY2(launcher.waitForLog("Info: markPackageAsFullyInstalled:"), sandbox.readLog().right(3000).constData());
    QTest::qWait(1500); // time for a second installation, were one started
    launcher.kill();
    const QByteArray log = sandbox.readLog();
    QVERIFY(log.contains("Package \"Beta\" names the folder \"game\" of the package \"Game\""));
    QVERIFY(!log.contains("markPackageAsPartiallyInstalled:  \"Beta\""));
    const QString installed = installationFolder(sandbox);
    QCOMPARE(compareInstallation(gameFolder(1), installed), QString());
    QVERIFY(!QFileInfo::exists(installed + "/data/beta.bin"));
}

void TestInstallationFolder::refusedDocumentsAreNeverInstalled_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("file named like a marker") << "marker" << QByteArray("local file name is taken by the launcher");
    QTest::newRow("local chunk address") << "file url" << QByteArray("Refused the URL");
    QTest::newRow("client outside the folder") << "executable" << QByteArray("the executable lies outside");
    QTest::newRow("absolute client") << "absolute executable" << QByteArray("the executable lies outside");
}

void TestInstallationFolder::refusedDocumentsAreNeverInstalled()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, logged);
    QTemporaryDir own;
    QVERIFY(copyTree(served() + "/v1", own.path()));
    const QString document = own.path() + "/package/package.json";
    // The local file holds exactly the note's bytes, so a launcher that read it would find them right.
    const QString local = own.path() + "/local-note.txt";
    QVERIFY(writeAll(local, readAll(gameFolder(1) + "/data/deep/note.txt")));
    QVERIFY(editDocument(document, [&](QJsonObject& object) {
        if (fault == "executable")
            object["executable"] = "../../bin/true";
        if (fault == "absolute executable")
            object["executable"] = "/bin/true";
        QJsonArray files = object["files"].toArray();
        QJsonArray chunks = object["chunks"].toArray();
        for (qsizetype i = 0; i < files.size(); ++i) {
            QJsonObject file = files[i].toObject();
            if (file["localfile"].toString() != "data/deep/note.txt")
                continue;
            if (fault == "marker")
                file["localfile"] = "package.json";
            if (fault == "file url") {
                const int index = file["chunks"].toArray()[0].toInt();
                QJsonObject chunk = chunks[index].toObject();
                chunk["url"] = QUrl::fromLocalFile(local).toString();
                chunk["packedsize"] = QFileInfo(local).size();
                chunk["packedhash"] = chunk["unpackedhash"];
                chunks[index] = chunk;
            }
            files[i] = file;
        }
        object["files"] = files;
        object["chunks"] = chunks;
    }));
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(own.path()); });
    TLauncherSandbox sandbox(settingsFor(server->url("/launcher.json")));
    QVERIFY(sandbox.isValid());

    TLauncherProcess launcher(sandbox);
    QVERIFY(launcher.start({ "--first-launch" }));
    // The refusal comes before anything is installed; then time for an installation, were one started.
    QVERIFY2(launcher.waitForLog(logged), sandbox.readLog().right(3000).constData());
    QTest::qWait(1500);
    launcher.kill();
    const QByteArray log = sandbox.readLog();
    QVERIFY2(log.contains(logged), log.right(3000).constData());
    QVERIFY(!log.contains("markPackageAsFullyInstalled"));
    QVERIFY(!log.contains("launcher.error.critical_title"));
    QVERIFY(!QFileInfo::exists(installationFolder(sandbox) + "/package.json"));
    QVERIFY(!QFileInfo::exists(installationFolder(sandbox) + "/data/deep/note.txt"));
    QCOMPARE(readAll(sandbox.homeFolder() + "/client-record.txt"), QByteArray());
}

void TestInstallationFolder::playerFilesOutliveAnUpdate()
{
    // The second version drops a file and a folder of the first one and changes a file the game rewrites.
    QTemporaryDir own;
    for (int version : { 1, 2 }) {
        const QString source = own.path() + "/game" + QString::number(version);
        QVERIFY(copyTree(gameFolder(version), source));
        QVERIFY(writeAll(source + "/game.cfg", "shipped " + QByteArray::number(version) + "\n"));
        if (version == 1) {
            QVERIFY(writeAll(source + "/data/gone.txt", "dropped later\n"));
            QVERIFY(writeAll(source + "/data/old/dropped.txt", "dropped later\n"));
        }
        QVERIFY(makePackage(source, own.path() + "/served/v" + QString::number(version), version));
    }
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(own.path() + "/served"); });
    TLauncherSandbox sandbox(settingsFor(server->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    QVERIFY(firstLaunch(sandbox));
    const QString installed = installationFolder(sandbox);

    const QStringList playerFiles { "save.dat", "data/deep/saves/slot1.sav", "data/Copy.bin", "data/old/mine.sav",
        "data/gone.txt/kept.sav", "lib/readonly.txt" };
    QVERIFY(QFile::remove(installed + "/data/gone.txt"));
    for (const QString& name : playerFiles)
        QVERIFY(writeAll(installed + "/" + name, "player's " + name.toUtf8()));
    QVERIFY(QFile::setPermissions(installed + "/lib/readonly.txt", QFile::ReadOwner));
    QVERIFY(writeAll(installed + "/game.cfg", "rewritten by the game\n"));
    QVERIFY(QDir(installed).mkpath("screenshots"));

    QByteArray log;
    QVERIFY2(patchTo(sandbox, server->url("/v2/launcher.json"), installed, log), log.right(3000).constData());
    QVERIFY(log.contains("markPackageAsFullyInstalled"));
    QCOMPARE(compareInstallation(own.path() + "/game2", installed), QString());
    for (const QString& name : playerFiles)
        QVERIFY2(readAll(installed + "/" + name) == "player's " + name.toUtf8(), qPrintable(name));
    QVERIFY(QFileInfo(installed + "/screenshots").isDir());
    QVERIFY(!QFileInfo::exists(installed + "/data/old/dropped.txt"));
}

void TestInstallationFolder::rescanWithFailingChunksKeepsEveryFile()
{
    // The package is cut into fixed chunks; its files of several chunks must be found complete where they
    // are, since not one chunk can be fetched again.
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(served()); });
    TLauncherSandbox sandbox(settingsFor(server->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    QVERIFY(firstLaunch(sandbox));
    const QString installed = installationFolder(sandbox);
    QCOMPARE(compareInstallation(gameFolder(1), installed), QString());

    TServerThread failing([&](TLoopbackServer& s) { serveWithFailingChunks(s, served(), "/v1/package/chunks"); });
    sandbox.writeSettings(settingsFor(failing->url("/v1/launcher.json")));
    const bool launched = firstLaunch(sandbox);
    const QByteArray log = sandbox.readLog();
    QVERIFY2(launched, log.right(3000).constData());
    QCOMPARE(compareInstallation(gameFolder(1), installed), QString());
    QVERIFY(log.contains("markPackageAsFullyInstalled"));
    for (const korvane::test::TRecordedRequest& request : failing->requests())
        QVERIFY2(!request.path.contains("/chunks/"), qPrintable(request.path));
    QCOMPARE(readAll(sandbox.homeFolder() + "/client-record.txt"), QByteArray("started\nstarted\n"));
}

void TestInstallationFolder::executeBitTakenAwayIsMended()
{
    // As a kill between the client's last write and its permission change leaves it.
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(served()); });
    TLauncherSandbox sandbox(settingsFor(server->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    QVERIFY(firstLaunch(sandbox));
    const QString client = installationFolder(sandbox) + "/bin/client";
    QVERIFY(isExecutable(client));
    QVERIFY(QFile::setPermissions(client, QFile::ReadOwner | QFile::WriteOwner));

    const bool launched = firstLaunch(sandbox);
    const QByteArray log = sandbox.readLog();
    QVERIFY2(launched, log.right(3000).constData());
    QVERIFY(isExecutable(client));
    QCOMPARE(readAll(sandbox.homeFolder() + "/client-record.txt"), QByteArray("started\nstarted\n"));
    QCOMPARE(compareInstallation(gameFolder(1), installationFolder(sandbox)), QString());
}

void TestInstallationFolder::updateThatOnlySetsTheExecuteBitApplies()
{
    // The second version differs from the first only in the permissions of a file of one chunk and of a
    // file of several.
    QTemporaryDir own;
    const QStringList turned { "data/deep/note.txt", "lib/libgame.so" };
    for (int version : { 1, 2 }) {
        const QString source = own.path() + "/game" + QString::number(version);
        QVERIFY(copyTree(gameFolder(1), source));
        QVERIFY(QFile::setPermissions(
            source + "/bin/client", QFile::permissions(source + "/bin/client") | QFile::ExeOwner));
        for (const QString& name : turned) {
            const QFile::Permissions permissions = QFile::permissions(source + "/" + name);
            QVERIFY(QFile::setPermissions(
                source + "/" + name, version == 2 ? permissions | QFile::ExeOwner : permissions & ~QFile::ExeOwner));
        }
        QVERIFY(makePackage(source, own.path() + "/served/v" + QString::number(version), version));
    }
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(own.path() + "/served"); });
    TLauncherSandbox sandbox(settingsFor(server->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    QVERIFY(firstLaunch(sandbox));
    const QString installed = installationFolder(sandbox);
    for (const QString& name : turned)
        QVERIFY2(!isExecutable(installed + "/" + name), qPrintable(name));

    QByteArray log;
    QVERIFY2(patchTo(sandbox, server->url("/v2/launcher.json"), installed, log), log.right(3000).constData());
    QVERIFY(log.contains("markPackageAsFullyInstalled"));
    for (const QString& name : turned)
        QVERIFY2(isExecutable(installed + "/" + name), qPrintable(name));
    QCOMPARE(compareInstallation(own.path() + "/game2", installed), QString());
}

void TestInstallationFolder::playerFilesWhereThePackagePutsAFileAreMovedAside()
{
    // The second version turns the folder data/old into a file and puts a folder where a file of the
    // player's lies; the player has made a folder of a package file to hold a mod.
    QTemporaryDir own;
    for (int version : { 1, 2 }) {
        const QString source = own.path() + "/game" + QString::number(version);
        QVERIFY(copyTree(gameFolder(1), source));
        QVERIFY(writeAll(source + "/data/f0094.bin", randomBytes(100000, 94)));
        if (version == 1)
            QVERIFY(writeAll(source + "/data/old/dropped.txt", "dropped later\n"));
        else {
            QVERIFY(writeAll(source + "/data/old", randomBytes(90000, 8)));
            QVERIFY(writeAll(source + "/mods/pack.bin", randomBytes(1000, 9)));
        }
        QVERIFY(makePackage(source, own.path() + "/served/v" + QString::number(version), version));
    }
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(own.path() + "/served"); });
    TLauncherSandbox sandbox(settingsFor(server->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    QVERIFY(firstLaunch(sandbox));
    const QString installed = installationFolder(sandbox);
    QVERIFY(QFile::remove(installed + "/data/f0094.bin"));
    // Each player's file by its place, and where it is to be found after the update.
    const QList<QPair<QString, QString>> playerFiles { { "data/old/mine.sav", "data/old.moved-aside/mine.sav" },
        { "data/old/deeper/slot.sav", "data/old.moved-aside/deeper/slot.sav" },
        { "data/f0094.bin/mod.txt", "data/f0094.bin.moved-aside/mod.txt" }, { "mods", "mods.moved-aside/mods" } };
    for (const auto& [name, aside] : playerFiles)
        QVERIFY(writeAll(installed + "/" + name, "player's " + name.toUtf8()));

    QByteArray log;
    QVERIFY2(patchTo(sandbox, server->url("/v2/launcher.json"), installed, log), log.right(3000).constData());
    QVERIFY(log.contains("markPackageAsFullyInstalled"));
    QCOMPARE(compareInstallation(own.path() + "/game2", installed), QString());
    for (const auto& [name, aside] : playerFiles) {
        QVERIFY2(readAll(installed + "/" + aside) == "player's " + name.toUtf8(), qPrintable(aside));
        QVERIFY2(log.contains((installed + "/" + name).toUtf8()) && log.contains((installed + "/" + aside).toUtf8()),
            qPrintable(name));
    }
    // What the first version listed is no player's: it goes.
    QVERIFY(!QFileInfo::exists(installed + "/data/old.moved-aside/dropped.txt"));
}

void TestInstallationFolder::hardLinksOutsideStayAsTheyWere()
{
    QTemporaryDir own;
    QVERIFY(makeMovedAndPatchedGame(own.path()));
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(own.path() + "/served"); });
    TLauncherSandbox sandbox(settingsFor(server->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    QVERIFY(firstLaunch(sandbox));
    const QString installed = installationFolder(sandbox);
    // A backup in the player's home, made by hard links.
    const QString backup = sandbox.homeFolder() + "/backup";
    QVERIFY(QDir().mkpath(backup));
    for (const QString name : { "moved.pak", "patched.pak" })
        QCOMPARE(::link(QFile::encodeName(installed + "/data/" + name).constData(),
                     QFile::encodeName(backup + "/" + name).constData()),
            0);

    QByteArray log;
    QVERIFY2(patchTo(sandbox, server->url("/v2/launcher.json"), installed, log), log.right(3000).constData());
    QVERIFY(log.contains("reuseable chunk on wrong position found"));
    QCOMPARE(compareInstallation(own.path() + "/game2", installed), QString());
    QVERIFY(readAll(backup + "/moved.pak") == readAll(own.path() + "/game1/data/moved.pak"));
    QVERIFY(readAll(backup + "/patched.pak") == readAll(own.path() + "/game1/data/patched.pak"));
}

void TestInstallationFolder::namesThatChangeOnlyInCaseOnACaseBlindDrive_data()
{
    QTest::addColumn<QString>("drive");
    QTest::addColumn<QString>("oldName");
    QTest::addColumn<QString>("newName");
    QTest::addColumn<bool>("changed");
    for (const char* drive : { "ntfs", "exfat" }) {
        QTest::addRow("%s, same bytes", drive) << drive << "data/Map.bin"
                                               << "data/map.bin" << false;
        QTest::addRow("%s, one chunk changed", drive) << drive << "data/Map.bin"
                                                      << "data/map.bin" << true;
        QTest::addRow("%s, folder renamed", drive) << drive << "Maps/town.bin"
                                                   << "maps/town.bin" << false;
    }
}

void TestInstallationFolder::namesThatChangeOnlyInCaseOnACaseBlindDrive()
{
    // To such a drive the old name is the new file: whatever the update removes under the old name, it
    // removes from the new one.
    QFETCH(QString, drive);
    QFETCH(QString, oldName);
    QFETCH(QString, newName);
    QFETCH(bool, changed);
    QTemporaryDir own;
    const QByteArray bytes = randomBytes(300000, 21);
    for (int version : { 1, 2 }) {
        const QString source = own.path() + "/game" + QString::number(version);
        QVERIFY(copyTree(gameFolder(1), source));
        QVERIFY(QFile::setPermissions(
            source + "/bin/client", QFile::permissions(source + "/bin/client") | QFile::ExeOwner));
        QByteArray now = bytes;
        if (version == 2 && changed)
            now.replace(140000, 100, randomBytes(100, 22));
        QVERIFY(writeAll(source + "/" + (version == 1 ? oldName : newName), now));
        QVERIFY(makePackage(source, own.path() + "/served/v" + QString::number(version), version));
    }
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(own.path() + "/served"); });
    TLauncherSandbox sandbox(settingsFor(server->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    const TCaseBlindFolder folder(drive, sandbox.appDataFolder() + "/packages");
    if (!folder.isCaseBlind())
        QSKIP("no such drive can be mounted here (needs root, FUSE, loop devices, ntfs-3g, exfatprogs and exfat-fuse)");
    QVERIFY(firstLaunch(sandbox));
    const QString installed = installationFolder(sandbox);
    QCOMPARE(compareInstallation(own.path() + "/game1", installed), QString());

    QByteArray log;
    QVERIFY2(patchTo(sandbox, server->url("/v2/launcher.json"), installed, log), log.right(3000).constData());
    QVERIFY(log.contains("markPackageAsFullyInstalled"));
    QCOMPARE(compareInstallation(own.path() + "/game2", installed), QString());
}

void TestInstallationFolder::runningGameIsUpdatedAroundIt_data()
{
    QTest::addColumn<bool>("inserted"); // bytes inserted, so the update moves chunks inside the files; or
                                        // bytes overwritten, so it writes one chunk into each as it is
    QTest::newRow("chunks moved inside") << true;
    QTest::newRow("one chunk written in place") << false;
}

void TestInstallationFolder::runningGameIsUpdatedAroundIt()
{
    // The game still plays while the launcher updates it: its client runs, a library of it is mapped
    // and a data file is open. The system refuses to write a program that runs, and none of these may
    // change under the game.
    QFETCH(bool, inserted);
    constexpr qsizetype MiB = 1024 * 1024;
    const QString sleep = QStandardPaths::findExecutable("sleep");
    QVERIFY(!sleep.isEmpty());
    Dl_info library {};
    QVERIFY(::dladdr(reinterpret_cast<void*>(&qVersion), &library) != 0 && library.dli_fname != nullptr);
    const QMap<QString, QByteArray> first { { "bin/client", readAll(sleep) + randomBytes(8 * MiB, 15) },
        { "lib/libgame.so", readAll(QString::fromLocal8Bit(library.dli_fname)) + randomBytes(8 * MiB, 16) },
        { "data/pack.bin", randomBytes(8 * MiB, 17) } };
    QTemporaryDir own;
    for (int version : { 1, 2 }) {
        const QString source = own.path() + "/game" + QString::number(version);
        for (auto file = first.begin(); file != first.end(); ++file) {
            QByteArray now = file.value();
            if (version == 2 && inserted)
                now.insert(4 * MiB, randomBytes(64 * 1024, 18));
            else if (version == 2)
                now.replace(4 * MiB, 100, randomBytes(100, 18));
            QVERIFY(writeAll(source + "/" + file.key(), now));
        }
        QVERIFY(QFile::setPermissions(
            source + "/bin/client", QFile::permissions(source + "/bin/client") | QFile::ExeOwner));
        QVERIFY(makeUnpackedPackage(source, own.path() + "/served/v" + QString::number(version), version));
    }
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(own.path() + "/served"); });
    TLauncherSandbox sandbox(settingsFor(server->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    QVERIFY(firstLaunch(sandbox));
    const QString installed = installationFolder(sandbox);
    QProcess game;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Through a link: the preload list takes no spaces, and the sandbox's data location has them.
    QVERIFY(QFile::link(installed + "/lib/libgame.so", own.path() + "/libgame.so"));
    environment.insert("LD_PRELOAD", own.path() + "/libgame.so");
    game.setProcessEnvironment(environment);
    game.setStandardInputFile(installed + "/data/pack.bin");
    game.start(installed + "/bin/client", { "60" });
    QVERIFY(game.waitForStarted());
    const auto stop = qScopeGuard([&game] {
        game.kill();
        game.waitForFinished();
    });
    const QString process = QString("/proc/%1").arg(game.processId());
    QTRY_VERIFY(readAll(process + "/maps").contains(QFile::encodeName(installed + "/lib/libgame.so")));

    QByteArray log;
    QVERIFY2(patchTo(sandbox, server->url("/v2/launcher.json"), installed, log), log.right(3000).constData());
    QCOMPARE(compareInstallation(own.path() + "/game2", installed), QString());
    QCOMPARE(game.state(), QProcess::Running);
    QVERIFY(readAll(process + "/exe") == first["bin/client"]);
    QVERIFY(readAll(process + "/fd/0") == first["data/pack.bin"]);
    // The library it maps is no longer the one at its path, which the update wrote anew.
    QVERIFY(readAll(process + "/maps").contains(QFile::encodeName(installed + "/lib/libgame.so (deleted)")));
}

void TestInstallationFolder::readOnlyFilesAreUpdated_data()
{
    QTest::addColumn<bool>("othersFiles");
    QTest::addColumn<bool>("readOnlyFolders"); // as a copy from a disc leaves them
    QTest::newRow("the player's own") << false << false;
    QTest::newRow("the player's own, folders too") << false << true;
    QTest::newRow("another user's") << true << false;
}

void TestInstallationFolder::readOnlyFilesAreUpdated()
{
    // A game copied from a read-only disc, or files marked read-only by the player or by another program,
    // in the player's folder: the update may still replace them, as it replaces files it writes whole.
    QFETCH(bool, othersFiles);
    QFETCH(bool, readOnlyFolders);
    if (othersFiles && ::geteuid() != 0)
        QSKIP("giving files to another user needs root");
    QTemporaryDir own;
    QVERIFY(makeMovedAndPatchedGame(own.path()));
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(own.path() + "/served"); });
    TLauncherSandbox sandbox(settingsFor(server->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    QVERIFY(firstLaunch(sandbox));
    const QString installed = installationFolder(sandbox);
    QDirIterator entries(installed, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    QStringList paths { installed };
    while (entries.hasNext())
        paths << entries.next();
    for (const QString& entry : paths) {
        if (QFileInfo(entry).isDir() && !readOnlyFolders)
            continue;
        const QByteArray path = QFile::encodeName(entry);
        struct stat info;
        QCOMPARE(::stat(path.constData(), &info), 0);
        QCOMPARE(::chmod(path.constData(), info.st_mode & 0555), 0);
        if (othersFiles)
            QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
    }

    QByteArray log;
    QVERIFY2(patchTo(sandbox, server->url("/v2/launcher.json"), installed, log, korvane::test::withoutRootOverride()),
        log.right(3000).constData());
    QVERIFY(log.contains("reuseable chunk on wrong position found"));
    QCOMPARE(compareInstallation(own.path() + "/game2", installed), QString());
    QVERIFY(isExecutable(installed + "/bin/client"));
}

QTEST_GUILESS_MAIN(TestInstallationFolder)
#include "tst_installationfolder.moc"
