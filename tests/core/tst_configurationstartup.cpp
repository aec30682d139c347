/*
 * Runs the built launcher as a separate process in a sandbox whose settings point the
 * configuration URL at a loopback server on its own thread, then checks the launcher's log, its
 * exit code, the cache file in the app data folder and the server's request counts. A fetched
 * configuration must be cached and used. A refusal (404, 403, empty or unparsable body) must end
 * the run with exit code 1 even when a good cache exists. Other failures must fall back to the
 * cache, or end the run without one. A cache that cannot be written also ends the run.
 * Configurations whose URLs coincide must still reach the launcher's start.
 */
#include "support/launcherprocess.h"
#include "support/launchersandbox.h"
#include "support/loopbackserver.h"
#include "support/loopbackserverthread.h"
#include "support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

using korvane::test::closedAddress;
using korvane::test::TLauncherProcess;
using korvane::test::TLauncherSandbox;
using korvane::test::TLoopbackServer;
using korvane::test::TResponse;
using korvane::test::TServerThread;

using korvane::test::readAll;
using korvane::test::writeAll;

namespace {

// The build URL in configurationDocument is relative, so resolved against configurationPath it
// gives packagePath; the package request counts depend on this.
const QString configurationPath = QStringLiteral("/launcher/dulmetadata.json");
const QString packagePath = QStringLiteral("/launcher/packages/game/package.json");

// One package with a single linux x86_64 build and maintenance off.
QByteArray configurationDocument()
{
    const QJsonObject build { { "os", "linux" }, { "architecture", "x86_64" },
        { "url", "packages/game/package.json" } };
    const QJsonObject game { { "name", "Game" }, { "directoryname", "game" }, { "builds", QJsonArray { build } },
        { "maintenance", QJsonObject { { "active", false } } } };
    return QJsonDocument(QJsonObject { { "packages", QJsonArray { game } } }).toJson();
}

// A package configuration with empty chunk and file lists.
QByteArray packageDocument()
{
    return QJsonDocument(QJsonObject { { "version", "1" }, { "executable", "bin/client" }, { "chunks", QJsonArray() },
                             { "files", QJsonArray() } })
        .toJson(QJsonDocument::Compact);
}

// The settings with the configuration on the given address and no retries.
QByteArray settingsFor(const QUrl& configurationUrl, int downloadErrorTimeoutMs = 5000, int transportTimeoutMs = 750)
{
    // With retries at 0, every failure is final after one request, which the requestCount checks
    // of 1 rely on; by default the error timer is 5000 ms and the transport time-out is 750 ms.
    return TLauncherSandbox::settingsFor(configurationUrl,
        { { "retries", "0" }, { "downloadErrorTimeout", QByteArray::number(downloadErrorTimeoutMs) },
            { "configurationTransportTimeOut", QByteArray::number(transportTimeoutMs) } });
}

QString cachePath(const TLauncherSandbox& sandbox)
{
    // Location where the tests expect the launcher to store and read its cached configuration.
    return sandbox.appDataFolder() + QStringLiteral("/launchermetadata.json");
}

} // namespace

// The built launcher obtains its configuration at start: from the server, from the cache, or not at all.
class TestConfigurationStartup : public QObject
{
    Q_OBJECT

private slots:
    void fetchedConfigurationIsCachedAndUsed();
    void refusedConfigurationEndsTheRun_data();
    void refusedConfigurationEndsTheRun();
    void otherFailuresFallBackToTheCache_data();
    void otherFailuresFallBackToTheCache();
    void unwritableCacheEndsTheRun();
    void coincidingUrlsAllComplete_data();
    void coincidingUrlsAllComplete();
};

void TestConfigurationStartup::fetchedConfigurationIsCachedAndUsed()
{
    const QByteArray served = configurationDocument();
    TServerThread server([&](TLoopbackServer& s) {
        s.setBody(configurationPath, served);
        s.setBody(packagePath, packageDocument());
    });
    TLauncherSandbox sandbox(settingsFor(server->url(configurationPath)));
    QVERIFY(sandbox.isValid());

    TLauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForLog("onLauncherReadyForAction"), launcher.output().constData());
    const QByteArray log = sandbox.readLog();
    // The log must name the exact server URL, showing the configuration came from the network and
    // not from the cache.
    QVERIFY2(
        log.contains("Info: Launcher configuration loaded from QUrl(\"" + server->url(configurationPath).toEncoded()),
        log.constData());
    // The cache must hold the served bytes unchanged.
    QCOMPARE(readAll(cachePath(sandbox)), served);
    // The configuration reached the application: it asked for the package's own configuration.
    QCOMPARE(server->requestCount(configurationPath), 1);
    QCOMPARE(server->requestCount(packagePath), 1);
    QVERIFY(launcher.isRunning());
}

void TestConfigurationStartup::refusedConfigurationEndsTheRun_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expectedLog");
    const QByteArray notFound = "ErrorCode: QNetworkReply::ContentNotFoundError";
    QTest::newRow("404") << 404 << QByteArray("gone") << notFound;
    QTest::newRow("403") << 403 << QByteArray("no") << QByteArray("ErrorCode: QNetworkReply::ContentAccessDenied");
    // A 200 with an empty body is logged like a 404.
    QTest::newRow("empty body") << 200 << QByteArray() << notFound;
    QTest::newRow("invalid JSON") << 200 << QByteArray("{ \"packages\": [")
                                  << QByteArray("Configuration from the server could not be parsed:");
}

void TestConfigurationStartup::refusedConfigurationEndsTheRun()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expectedLog);
    // A single scripted response; with no retries, one request is expected.
    TResponse response = TResponse::withStatus(status);
    response.body = body;
    TServerThread server([&](TLoopbackServer& s) { s.setScript(configurationPath, { response }); });
    TLauncherSandbox sandbox(settingsFor(server->url(configurationPath)));
    QVERIFY(sandbox.isValid());
    // A refusal is final: even a good cache is not used.
    const QByteArray cached = configurationDocument();
    // A valid cache is written so that the test can prove it is ignored after a refusal.
    QVERIFY(writeAll(cachePath(sandbox), cached));

    TLauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForFinished(), launcher.output().constData());
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QVERIFY2(launcher.exitCode() == 1, launcher.output().constData());
    const QByteArray log = sandbox.readLog();
    QVERIFY2(log.contains(expectedLog), log.constData());
    QVERIFY2(log.contains("Critical: No launcher configuration available"), log.constData());
    QVERIFY(!log.contains("loaded from the cache"));
    // The refusal neither reads nor overwrites the cache.
    QCOMPARE(readAll(cachePath(sandbox)), cached);
    QCOMPARE(server->requestCount(configurationPath), 1);
}

void TestConfigurationStartup::otherFailuresFallBackToTheCache_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("cache"); // "file", "none", or "named pipe"
    // Each of the four failures runs once with a cache and once without, giving eight rows plus
    // the named-pipe row.
    for (const char* failure :
        { "server down", "server error 500", "server silent past the error timer", "address no client takes" }) {
        QTest::addRow("%s, cache", failure) << QString::fromLatin1(failure) << "file";
        QTest::addRow("%s, no cache", failure) << QString::fromLatin1(failure) << "none";
    }
    // Opening it to read would wait for a writer for good, and hold the start with it.
    QTest::newRow("server down, a named pipe as the cache") << "server down"
                                                            << "named pipe";
}

void TestConfigurationStartup::otherFailuresFallBackToTheCache()
{
    QFETCH(QString, failure);
    QFETCH(QString, cache);
    const bool cached = cache == QLatin1String("file");
    TServerThread server([&](TLoopbackServer& s) {
        // Only the 500 case answers at once; every other case gets a reply delayed by 15000 ms,
        // which matters only for the silent server, since the other two never reach it.
        if (failure.contains(QLatin1String("500")))
            s.setScript(configurationPath, { TResponse::withStatus(500) });
        else
            s.setScript(configurationPath, { TResponse::delayed(15000) });
    });
    const bool down = failure == QLatin1String("server down");
    const bool silent = failure.contains(QLatin1String("silent"));
    // Fails before any request is made; a failure that early must not be lost, so the error timer is
    // longer than the wait for the outcome.
    const bool refused = failure.contains(QLatin1String("no client"));
    // "server down" uses closedAddress, so this server gets no request; the refused case uses a
    // scheme-less URL that no client can fetch.
    const QUrl address = down ? closedAddress(configurationPath)
        : refused             ? QUrl(QStringLiteral("nowhere/launcher.json"))
                              : server->url(configurationPath);
    // The silent server holds the answer longer than the error timer waits, and the transfer time-out is
    // longer still, so only the timer can end the wait.
    TLauncherSandbox sandbox(settingsFor(address, refused ? 60000 : 1000, silent ? 60000 : 750));
    QVERIFY(sandbox.isValid());
    const QByteArray document = configurationDocument();
    if (cached)
        QVERIFY(writeAll(cachePath(sandbox), document));
    // The pipe is not a regular cache, so the launcher must take the no-cache branch and exit
    // instead of blocking on the open.
    if (cache == QLatin1String("named pipe")) {
        QVERIFY(QDir().mkpath(sandbox.appDataFolder()));
        QCOMPARE(::mkfifo(QFile::encodeName(cachePath(sandbox)).constData(), 0600), 0);
    }

    TLauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    if (cached) {
        QVERIFY2(launcher.waitForLog("onLauncherReadyForAction"), launcher.output().constData());
        const QByteArray log = sandbox.readLog();
        QVERIFY2(log.contains("Info: Launcher configuration loaded from the cache"), log.constData());
        // When the silent server is abandoned by the timer, no download-failure line is expected;
        // every other failure logs one.
        QCOMPARE(log.contains("Download of configuration failed."), !silent);
        QVERIFY(launcher.isRunning());
        QCOMPARE(readAll(cachePath(sandbox)), document);
    } else {
        QVERIFY2(launcher.waitForFinished(), launcher.output().constData());
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QVERIFY2(launcher.exitCode() == 1, launcher.output().constData());
        const QByteArray log = sandbox.readLog();
        QVERIFY2(log.contains("Critical: No launcher configuration available"), log.constData());
    }
    // The down server is never addressed, so its count is not checked; a URL no client takes must
    // send no request.
    if (!down)
        QCOMPARE(server->requestCount(configurationPath), refused ? 0 : 1);
}

void TestConfigurationStartup::unwritableCacheEndsTheRun()
{
    TServerThread server([&](TLoopbackServer& s) {
        s.setBody(configurationPath, configurationDocument());
        s.setBody(packagePath, packageDocument());
    });
    TLauncherSandbox sandbox(settingsFor(server->url(configurationPath)));
    QVERIFY(sandbox.isValid());
    // A folder where the cache file belongs: the configuration cannot be stored.
    QVERIFY(QDir().mkpath(cachePath(sandbox)));

    TLauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForFinished(), launcher.output().constData());
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QVERIFY2(launcher.exitCode() == 1, launcher.output().constData());
    const QByteArray log = sandbox.readLog();
    // The failed write of the cache is reported as a critical disk error, and the run ends with
    // exit code 1.
    QVERIFY2(log.contains("Critical: Disk access failed:"), log.constData());
}

void TestConfigurationStartup::coincidingUrlsAllComplete_data()
{
    QTest::addColumn<QString>("coinciding");
    QTest::newRow("hints are the package configuration") << "hints";
    QTest::newRow("two packages share one configuration") << "packages";
    QTest::newRow("asset is the package configuration") << "asset";
}

void TestConfigurationStartup::coincidingUrlsAllComplete()
{
    QFETCH(QString, coinciding);
    TServerThread server([&](TLoopbackServer& s) { s.setBody(packagePath, packageDocument()); });
    QJsonObject document = QJsonDocument::fromJson(configurationDocument()).object();
    QJsonArray packages = document["packages"].toArray();
    QJsonObject game = packages[0].toObject();
    if (coinciding == "hints") {
        // The hints URL is the package configuration URL itself.
        document["hints"] = server->url(packagePath).toString();
    } else if (coinciding == "packages") {
        // A copy of the package under another name and folder keeps the same build URL, so two
        // packages share one configuration.
        QJsonObject second = game;
        second["name"] = "Second";
        second["directoryname"] = "second";
        packages.append(second);
    } else {
        QJsonArray builds = game["builds"].toArray();
        QJsonObject build = builds[0].toObject();
        // The assets URL equals the build's configuration URL.
        build["assetsurl"] = build["url"];
        builds[0] = build;
        game["builds"] = builds;
        packages[0] = game;
    }
    document["packages"] = packages;
    // Set only now because the hints variant needs server->url, which exists only once the server
    // is running.
    server->setBody(configurationPath, QJsonDocument(document).toJson());
    TLauncherSandbox sandbox(settingsFor(server->url(configurationPath)));
    QVERIFY(sandbox.isValid());

    // Every record of a package configuration completes, so the launch decision comes and the window opens.
    TLauncherProcess launcher(sandbox);
    QVERIFY(launcher.start({ "--show-ui" }));
    // Waits up to 10000 ms; the sandbox log is printed on failure.
    QVERIFY2(launcher.waitForLog("\"launcher_started\"", 10000), sandbox.readLog().constData());
    QVERIFY(sandbox.readLog().contains("onLauncherReadyForAction"));
    QVERIFY(launcher.isRunning());
}

QTEST_GUILESS_MAIN(TestConfigurationStartup)
#include "tst_configurationstartup.moc"
