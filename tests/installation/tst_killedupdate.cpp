// An update killed at any instant loses nothing: the next start with a healthy server ends with exactly the
// new version and markers that say so, and a kill before the update writes anything leaves the old version
// complete.

#include "support/launcherprocess.h"
#include "support/launchersandbox.h"
#include "support/loopbackserver.h"
#include "support/loopbackserverthread.h"
#include "support/randombytes.h"
#include "support/testfiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <functional>

using korvane::test::TLauncherProcess;
using korvane::test::TLauncherSandbox;
using korvane::test::TLoopbackServer;
using korvane::test::TResponse;
using korvane::test::TServerThread;

using korvane::test::readAll;
using korvane::test::writeAll;

namespace {

using korvane::test::randomBytes;

constexpr qsizetype MiB = 1024 * 1024;
// Longer than any kill waits for: a held answer never arrives.
constexpr int heldMs = 60000;

// The world spans several content-defined chunks; the second version inserts bytes near its start, so
// the update moves most of it inside the file. Of the small files one is rewritten, one removed, one added,
// and an asset goes away.
bool writeGame(const QString& folder, const QString& assets, int version)
{
    QByteArray world = randomBytes(24 * MiB, 1);
    if (version == 2)
        world.insert(4096, randomBytes(64 * 1024, 2));
    bool ok = writeAll(folder + "/bin/client", "#!/bin/sh\necho started >> \"$HOME/client-record.txt\"\n");
    QFile::setPermissions(folder + "/bin/client", QFile::permissions(folder + "/bin/client") | QFile::ExeOwner);
    ok = ok && writeAll(folder + "/data/world.pak", world);
    ok = ok && writeAll(folder + "/data/rewritten.bin", randomBytes(200000, 10 + quint32(version)));
    ok = ok && writeAll(folder + "/lib/libgame.so", randomBytes(70000, 4));
    ok = ok && writeAll(folder + (version == 1 ? "/data/removed.bin" : "/data/added.bin"), randomBytes(90000, 5));
    ok = ok && writeAll(assets + "/maps/kept.map", randomBytes(50000, 6));
    if (version == 1)
        ok = ok && writeAll(assets + "/maps/removed.map", randomBytes(50000, 7));
    return ok;
}

bool makePackage(const QString& input, const QString& assets, const QString& output, int version)
{
    const QStringList arguments { "--input", input, "--asset-input", assets, "--output", output, "--name", "Game",
        "--directory-name", "game", "--version", QString::number(version), "--asset-version",
        QString::number(version + 6), "--install-automatically", "--packing", "none", "--executable", "bin/client" };
    return korvane::test::runMakePackage(arguments);
}

QByteArray settingsFor(const QUrl& configurationUrl)
{
    return TLauncherSandbox::settingsFor(configurationUrl, { { "retries", "1" } });
}

QString installationFolder(const TLauncherSandbox& sandbox)
{
    return sandbox.appDataFolder() + QStringLiteral("/packages/game");
}

// Every regular file below root by relative path, with its bytes.
QMap<QString, QByteArray> readTree(const QString& root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), readAll(path));
    }
    return files;
}

bool copyTree(const QString& from, const QString& to)
{
    bool ok = true;
    const QMap<QString, QByteArray> files = readTree(from);
    for (auto it = files.begin(); it != files.end(); ++it) {
        ok = ok && writeAll(to + "/" + it.key(), it.value());
        QFile::setPermissions(to + "/" + it.key(), QFile::permissions(from + "/" + it.key()));
    }
    return ok;
}

// Empty when the installation holds exactly the given version: its files, its assets and its documents as
// the complete marker, nothing else but the default-client marker.
QString compareInstallation(const QString& installed, const QString& game, const QString& assets, const QString& served)
{
    QMap<QString, QByteArray> expected = readTree(game);
    const QMap<QString, QByteArray> assetFiles = readTree(assets);
    for (auto it = assetFiles.begin(); it != assetFiles.end(); ++it)
        expected.insert(it.key(), it.value());
    expected.insert("package.json", readAll(served + "/package/package.json"));
    expected.insert("assets.json", readAll(served + "/package/assets.json"));
    QMap<QString, QByteArray> found = readTree(installed);
    found.remove("default");
    QStringList differences;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!found.contains(it.key()))
            differences << "missing " + it.key();
        else if (found.value(it.key()) != it.value())
            differences << "differs " + it.key();
    }
    for (auto it = found.begin(); it != found.end(); ++it) {
        if (!expected.contains(it.key()))
            differences << "left " + it.key();
    }
    if (!QFileInfo(installed + "/bin/client").isExecutable())
        differences << "not executable bin/client";
    return differences.join(", ");
}

// Starts the launcher; it must not take a launcher killed a moment ago for a running one.
bool startAfterKill(TLauncherProcess& launcher, const QStringList& arguments)
{
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (!launcher.start(arguments))
            return false;
        if (!launcher.waitForOutput("already running", 300))
            return true;
        launcher.waitForFinished(5000);
        QThread::msleep(25);
    }
    return false;
}

// Waits until the condition holds while the launcher runs, looking every millisecond: the launcher's log
// reaches its file only every half second. False when the launcher ended or the time is up.
bool waitWhileRunning(TLauncherProcess& launcher, const std::function<bool()>& condition, int timeoutMs = 20000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired() || launcher.waitForFinished(1))
            return false;
    }
    return launcher.isRunning();
}

} // namespace

class TestKilledUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedUpdateEndsWithTheNewVersion_data();
    void killedUpdateEndsWithTheNewVersion();

private:
    QTemporaryDir content;
    QString gameFolder(int version) const { return content.path() + "/game" + QString::number(version); }
    QString assetFolder(int version) const { return content.path() + "/assets" + QString::number(version); }
    QString served() const { return content.path() + "/served"; }
    QString servedVersion(int version) const { return served() + "/v" + QString::number(version); }
    // The sandbox data folder of a complete installation of the first version.
    QString installedFirstVersion() const { return content.path() + "/installed-v1"; }
    QStringList chunkPaths(int version) const;
};

QStringList TestKilledUpdate::chunkPaths(int version) const
{
    QStringList paths;
    const QString chunks = "/v" + QString::number(version) + "/package/chunks";
    for (const QString& name : QDir(served() + chunks).entryList(QDir::Files))
        paths << chunks + "/" + name;
    return paths;
}

void TestKilledUpdate::initTestCase()
{
    QVERIFY(content.isValid());
    for (int version : { 1, 2 }) {
        QVERIFY(writeGame(gameFolder(version), assetFolder(version), version));
        QVERIFY(makePackage(gameFolder(version), assetFolder(version), servedVersion(version), version));
    }
    const QJsonArray files
        = QJsonDocument::fromJson(readAll(servedVersion(2) + "/package/package.json")).object()["files"].toArray();
    const auto world = std::find_if(
        files.begin(), files.end(), [](const QJsonValue& file) { return file["localfile"] == "data/world.pak"; });
    QVERIFY(world != files.end());
    QVERIFY2(world->toObject()["chunks"].toArray().size() >= 3, "the world file must span several chunks");
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(served()); });
    TLauncherSandbox sandbox(settingsFor(server->url("/v1/launcher.json")));
    QVERIFY(sandbox.isValid());
    TLauncherProcess launcher(sandbox);
    QVERIFY(launcher.start({ "--first-launch" }));
    QVERIFY2(launcher.waitForFinished(30000), sandbox.readLog().right(3000).constData());
    QCOMPARE(launcher.exitCode(), 0);
    QCOMPARE(
        compareInstallation(installationFolder(sandbox), gameFolder(1), assetFolder(1), servedVersion(1)), QString());
    QFile::remove(sandbox.logFilePath());
    QVERIFY(copyTree(sandbox.dataHome(), installedFirstVersion()));
    QVERIFY(copyTree(sandbox.configHome(), installedFirstVersion() + "-config"));
}

void TestKilledUpdate::killedUpdateEndsWithTheNewVersion_data()
{
    // held: what the killed run's server holds back ("document", "chunks", "world chunks", nothing).
    // killWhen: "request" for the first request of a held path, else "<state> <file>" of the installation
    // folder: a file that "exists", is "gone", was "resized" from its first version, or "is v2", holding the
    // new version's package document.
    QTest::addColumn<QString>("held");
    QTest::addColumn<QString>("killWhen");
    QTest::newRow("before the update writes") << "document"
                                              << "request";
    QTest::newRow("marked partially installed") << "chunks"
                                                << "exists partial-package.json";
    QTest::newRow("moving the world") << "chunks"
                                      << "resized data/world.pak";
    QTest::newRow("old files removed") << "chunks"
                                       << "gone data/removed.bin";
    QTest::newRow("first chunk held") << "chunks"
                                      << "request";
    QTest::newRow("small files written") << "world chunks"
                                         << "exists data/added.bin";
    QTest::newRow("download finished") << ""
                                       << "is v2 partial-package.json";
    QTest::newRow("marked complete") << ""
                                     << "is v2 package.json";
}

void TestKilledUpdate::killedUpdateEndsWithTheNewVersion()
{
    QFETCH(QString, held);
    QFETCH(QString, killWhen);

    QStringList heldPaths;
    if (held == "document")
        heldPaths << "/v2/package/package.json";
    if (held == "chunks")
        heldPaths = chunkPaths(2);
    if (held == "world chunks") {
        // Only the world's chunks are larger than the small files.
        const QStringList all = chunkPaths(2);
        for (const QString& path : all) {
            if (QFileInfo(served() + path).size() > 4 * MiB)
                heldPaths << path;
        }
        QVERIFY(!heldPaths.isEmpty() && heldPaths.size() < all.size());
    }

    TLauncherSandbox sandbox;
    QVERIFY(sandbox.isValid());
    QVERIFY(copyTree(installedFirstVersion(), sandbox.dataHome()));
    QVERIFY(copyTree(installedFirstVersion() + "-config", sandbox.configHome()));
    const QString installed = installationFolder(sandbox);
    const QStringList patch { "--patch", installed + "/bin/client" };
    const QString state = killWhen == "request" ? killWhen : killWhen.section(' ', 0, -2);
    const QString file = installed + "/" + killWhen.section(' ', -1);
    const qint64 firstSize = QFileInfo(file).size();
    const QByteArray newDocument = readAll(servedVersion(2) + "/package/package.json");
    {
        TServerThread server([&](TLoopbackServer& s) {
            s.serveFolder(served());
            for (const QString& path : heldPaths)
                s.setScript(path, { TResponse::delayed(heldMs) });
        });
        sandbox.writeSettings(settingsFor(server->url("/v2/launcher.json")));
        TLauncherProcess launcher(sandbox);
        QVERIFY(launcher.start(patch));
        const bool reached = waitWhileRunning(launcher, [&] {
            if (state == "request")
                return std::any_of(heldPaths.begin(), heldPaths.end(),
                    [&](const QString& path) { return server->requestCount(path) > 0; });
            if (state == "exists")
                return QFileInfo::exists(file);
            if (state == "gone")
                return !QFileInfo::exists(file);
            if (state == "resized")
                return QFileInfo(file).size() != firstSize;
            return readAll(file) == newDocument;
        });
        QVERIFY2(reached, sandbox.readLog().right(3000).constData());
        launcher.kill();
    }

    if (held == "document") {
        QCOMPARE(compareInstallation(installed, gameFolder(1), assetFolder(1), servedVersion(1)), QString());
        QVERIFY(!QFileInfo::exists(installed + "/partial-package.json"));
    }

    // A kill inside a document's write leaves the new content under a temporary name beside it; the
    // instant is rare, so such a leftover is planted.
    QVERIFY(writeAll(installed + "/assets.json.WrBFWo", "{}"));
    TServerThread server([&](TLoopbackServer& s) { s.serveFolder(served()); });
    sandbox.writeSettings(settingsFor(server->url("/v2/launcher.json")));
    QFile::remove(sandbox.logFilePath());
    TLauncherProcess launcher(sandbox);
    QVERIFY(startAfterKill(launcher, patch));
    QVERIFY2(launcher.waitForFinished(30000), sandbox.readLog().right(3000).constData());
    QVERIFY2(launcher.exitCode() == 0, sandbox.readLog().right(3000).constData());
    QCOMPARE(compareInstallation(installed, gameFolder(2), assetFolder(2), servedVersion(2)), QString());
    // The killed run may have started the client already; this run starts it once more.
    QCOMPARE(sandbox.readLog().count("Client started:"), 1);
}

QTEST_GUILESS_MAIN(TestKilledUpdate)
#include "tst_killedupdate.moc"
