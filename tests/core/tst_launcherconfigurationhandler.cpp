/*
 * Drives TLauncherConfigurationHandler against a local HTTP server. The areas covered are the main
 * configuration download with its error timer, the fall-back to a cached copy, package
 * configuration downloads with optional nocache queries and shared URLs, maintenance refreshes and
 * the choice of hint. init() gives each test a fresh temporary data home, server, recording pool
 * and filesystem helper, and cleanup() drops them, so no cache file or request log carries over.
 * The handler is driven by calling loadConfiguration, onErrorTimerExpired,
 * onMaintenanceRefreshTimerExpired and startPackageConfigurationDownloads directly. Results are
 * read through QSignalSpy and the pool's call log.
 */
#include "core/launcherconfigurationhandler.h"
#include "model/launcherconfigurationreader.h"
#include "model/launcherfilesystemhelper.h"
#include "model/launchersettings.h"
#include "model/package.h"
#include "model/packageconfigurationreader.h"
#include "shared/downloadpool.h"
#include "shared/networkaccessmanagerwrapper.h"
#include "support/loopbackserver.h"
#include "support/testfiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QStandardPaths>
#include <QUrlQuery>
#include <QtTest>

using namespace korvane::launcher;
using korvane::test::TLoopbackServer;
using korvane::test::TResponse;
using shared::THint;

using korvane::test::readAll;
using korvane::test::writeAll;

namespace {

// One Download request as the handler asked for it; retries and time-out start at zero.
struct TDownloadCall
{
    QUrl url;
    int retries = 0;
    shared::TMilliseconds timeout = 0;
};

// The real pool, with a record of what was asked of it.
class TRecordingPool : public shared::TDownloadPool
{
public:
    // A real pool with six download slots over its own network access manager, so requests really
    // reach the local server.
    TRecordingPool()
        : shared::TDownloadPool(
            6, std::make_shared<shared::QNetworkAccessManagerWrapper>(std::make_shared<QNetworkAccessManager>()), true)
    { }
    // The call is logged before being forwarded, so the log keeps the order in which the handler
    // asked, even for requests the pool has not yet sent.
    void Download(const QUrl& Url, int Retries, shared::TMilliseconds Timeout) override
    {
        calls.push_back({ Url, Retries, Timeout });
        shared::TDownloadPool::Download(Url, Retries, Timeout);
    }
    // Gives the logged URLs in call order.
    QList<QUrl> urls() const
    {
        QList<QUrl> result;
        for (const TDownloadCall& call : calls)
            result.append(call.url);
        return result;
    }
    // Tests clear this log after the main configuration loads, so it then holds only the requests
    // they are checking.
    std::vector<TDownloadCall> calls;
};

// A linux x86_64 build entry; "assetsurl" is added only for a non-empty argument, so the default
// means no asset document.
QJsonObject linuxBuild(const QString& url, const QString& assetsUrl = {})
{
    QJsonObject build { { "os", "linux" }, { "architecture", "x86_64" }, { "url", url } };
    if (!assetsUrl.isEmpty())
        build.insert("assetsurl", assetsUrl);
    return build;
}

// The folder name is the lower-cased package name, so "Game" installs to "game", which matches the
// folders the tests write under packagesPath().
QJsonObject package(
    const QString& name, const QJsonArray& builds, bool maintenance = false, const QString& estimatedEnd = {})
{
    QJsonObject maintenanceObject { { "active", maintenance } };
    // "estimatedEnd" is left out when empty; such rows then expect an invalid QDateTime as the
    // end.
    if (!estimatedEnd.isEmpty())
        maintenanceObject.insert("estimatedEnd", estimatedEnd);
    return { { "name", name }, { "directoryname", name.toLower() }, { "builds", builds },
        { "maintenance", maintenanceObject } };
}

// Compact output gives exact bytes, which the tests compare with rawJson and with the cache file's
// content.
QByteArray document(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A package document with the version as a string, an executable path and empty chunk and file
// lists.
QByteArray packageDocument(const QString& version)
{
    return document({ { "version", version }, { "executable", "bin/client" }, { "chunks", QJsonArray() },
        { "files", QJsonArray() } });
}

// An asset document carries a numeric version; versionText() joins it with the package version,
// e.g. package "7" and asset 3 give "P7 A3".
QByteArray assetDocument(int version)
{
    return document({ { "version", version }, { "chunks", QJsonArray() }, { "files", QJsonArray() } });
}

} // namespace

class TestLauncherConfigurationHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void constructionArmsNothing();
    void firstDownloadIsAcceptedAndCached();
    void serverRefusalEndsTheRun_data();
    void serverRefusalEndsTheRun();
    void otherFailuresFallBackToCache_data();
    void otherFailuresFallBackToCache();
    void lateAnswerAfterFallbackIsIgnored();
    void missingOrEmptyCacheEndsTheRun_data();
    void missingOrEmptyCacheEndsTheRun();
    void unparsableCacheIsADiskAccessFailure();
    void unwritableCacheIsReportedButAccepted();

    void packageConfigurationsAreDownloadedWithNocache();
    void withoutNocacheUrlsStayAsTheyAre();
    void sharedUrlsCompleteEveryRecord();
    void sharedUrlFailureRemovesEveryRecord();
    void noBuildsFinishesAtOnce();
    void cachedConfigurationReadsMarkerFiles();

    void maintenanceRefresh_data();
    void maintenanceRefresh();
    void maintenanceEndReplacesConfigurationAndRefetches();
    void failedOrUnparsableRefreshChangesNothing();
    void pendingRecordKeepsReplacedPackageAlive();
    void maintenanceEndAfterAStartFromTheCacheUsesTheServer();

    void hintChoice_data();
    void hintChoice();
    void hintsDocumentIsChosenFromAndAnnounced();
    void hintsWithoutChoiceEmitNothing();

private:
    std::unique_ptr<TLauncherConfigurationHandler> makeHandler(const QUrl& configurationUrl);
    QString cachePath() const;
    QString packagesPath() const;

    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<TLoopbackServer> server;
    std::shared_ptr<TRecordingPool> pool;
    std::shared_ptr<TLauncherFilesystemHelper> filesystem;
};

// The organisation and application names become part of the AppDataLocation path that cachePath()
// and packagesPath() read.
void TestLauncherConfigurationHandler::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Dulmark GmbH"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvane Vedudi Handler Test"));
}

void TestLauncherConfigurationHandler::init()
{
    // Each test gets a new temporary directory, and XDG_DATA_HOME points into it below.
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    // Moving XDG_DATA_HOME sends AppDataLocation, and with it the cache and packages folders, into
    // this test's directory.
    qputenv("XDG_DATA_HOME", home->filePath(QStringLiteral("data")).toUtf8());
    server = std::make_unique<TLoopbackServer>();
    QVERIFY(server->isListening());
    pool = std::make_shared<TRecordingPool>();
    filesystem = std::make_shared<TLauncherFilesystemHelper>();
    TLauncherSettings& settings = *filesystem->getLauncherSettings();
    // Zero retries makes failures show up at once; tests that check forwarding set their own
    // value.
    settings.retries = 0;
    settings.configurationTransportTimeOut = 5000;
    settings.downloadErrorTimeout = 10000;
    // Nocache queries are off unless a test turns them on.
    settings.appendNocacheToPackageUrls = false;
    // Names of the packages folder and of the two marker files the handler looks for inside each
    // installation.
    settings.packages = QStringLiteral("packages");
    settings.packageFile = QStringLiteral("package.json");
    settings.assetFile = QStringLiteral("assets.json");
}

void TestLauncherConfigurationHandler::cleanup()
{
    // The pool goes first, then the server, and the temporary directory last, so nothing is still
    // using its files when it is deleted.
    pool.reset();
    server.reset();
    filesystem.reset();
    home.reset();
}

std::unique_ptr<TLauncherConfigurationHandler> TestLauncherConfigurationHandler::makeHandler(
    const QUrl& configurationUrl)
{
    return std::make_unique<TLauncherConfigurationHandler>(pool, filesystem, configurationUrl);
}

QString TestLauncherConfigurationHandler::cachePath() const
{
    // Must equal the handler's own cache path, which constructionArmsNothing checks in cleaned
    // form.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/launchermetadata.json");
}

QString TestLauncherConfigurationHandler::packagesPath() const
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/packages");
}

// Construction only prepares: the timers are set up but idle and nothing is downloaded.
void TestLauncherConfigurationHandler::constructionArmsNothing()
{
    // The value is set before construction; the error timer's interval of 4321 shows it is taken
    // from the settings at that point.
    filesystem->getLauncherSettings()->downloadErrorTimeout = 4321;
    auto handler = makeHandler(server->url(QStringLiteral("/launcher/dulmetadata.json")));
    QVERIFY(!handler->configuration);
    QVERIFY(!handler->isLoadedFromCache());
    QVERIFY(!handler->configurationErrorTimer().isActive());
    QVERIFY(handler->configurationErrorTimer().isSingleShot());
    QCOMPARE(handler->configurationErrorTimer().interval(), 4321);
    QVERIFY(!handler->maintenanceRefreshTimer.isActive());
    QVERIFY(!handler->maintenanceRefreshTimer.isSingleShot());
    // The maintenance refresh repeats every 120000 ms, two minutes, and is not single-shot.
    QCOMPARE(handler->maintenanceRefreshTimer.interval(), 120000);
    QCOMPARE(handler->downloadPool, std::static_pointer_cast<shared::TDownloadPool>(pool));
    QVERIFY(pool->calls.empty());
    QCOMPARE(handler->configurationCachePath(), QDir::cleanPath(cachePath()));
}

// A good server answer is loaded, passed the configured retries and time-out, and replaces the
// older cache copy whole.
void TestLauncherConfigurationHandler::firstDownloadIsAcceptedAndCached()
{
    const QByteArray served = "{ \"packages\": [], \"hints\": \"http://127.0.0.1:9/hints.json\" }\n";
    // An older cache copy exists so the test can show it gets replaced.
    QVERIFY(writeAll(cachePath(), "{\"packages\": [], \"funnel\": \"an older copy\"}"));
    server->setBody(QStringLiteral("/launcher/dulmetadata.json"), served);
    // Retries 3 and a 4000 ms transfer time-out must reach the pool unchanged.
    filesystem->getLauncherSettings()->retries = 3;
    filesystem->getLauncherSettings()->configurationTransportTimeOut = 4000;
    const QUrl url = server->url(QStringLiteral("/launcher/dulmetadata.json"));
    auto handler = makeHandler(url);
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    QSignalSpy failed(handler.get(), &TLauncherConfigurationHandler::mainConfigurationDownloadFailed);

    handler->loadConfiguration();
    // The error timer starts inside loadConfiguration itself, before the request is sent.
    QVERIFY(handler->configurationErrorTimer().isActive());
    // The request goes out from the event loop, while the error timer already runs.
    QTRY_COMPARE(pool->calls.size(), size_t(1));
    QCOMPARE(pool->calls[0].url, url);
    QCOMPARE(pool->calls[0].retries, 3);
    QCOMPARE(pool->calls[0].timeout, shared::TMilliseconds(4000));

    QVERIFY(loaded.wait(10000));
    QCOMPARE(failed.size(), 0);
    QVERIFY(!handler->configurationErrorTimer().isActive());
    QVERIFY(!handler->isLoadedFromCache());
    QVERIFY(handler->configuration);
    QCOMPARE(handler->configuration->rawJson, served);
    // The base URL is the configuration URL's folder with a trailing slash, e.g. /launcher/x.json
    // gives /launcher/.
    QCOMPARE(handler->configuration->baseUrl, server->url(QStringLiteral("/launcher/")));
    QCOMPARE(handler->configuration->hintsUrl, QUrl(QStringLiteral("http://127.0.0.1:9/hints.json")));
    // The cache holds the exact bytes served, trailing newline included.
    QCOMPARE(readAll(cachePath()), served);
    // The older copy is replaced whole, with nothing left beside it.
    QCOMPARE(QDir(QFileInfo(cachePath()).absolutePath()).entryList(QDir::Files | QDir::Hidden | QDir::System),
        QStringList { QStringLiteral("launchermetadata.json") });
}

// Answers in which the server itself refuses or serves nothing usable: 403, 404, an empty body or
// broken JSON.
void TestLauncherConfigurationHandler::serverRefusalEndsTheRun_data()
{
    QTest::addColumn<TResponse>("response");
    QTest::newRow("403") << TResponse::withStatus(403);
    QTest::newRow("404") << TResponse::withStatus(404);
    TResponse empty;
    empty.body = QByteArray();
    QTest::newRow("empty body") << empty;
    TResponse invalid;
    invalid.body = QByteArray("{ \"packages\": [");
    QTest::newRow("invalid JSON") << invalid;
}

// A refusal ends the run with mainConfigurationDownloadFailed, even though a usable cache exists,
// and leaves that cache untouched.
void TestLauncherConfigurationHandler::serverRefusalEndsTheRun()
{
    QFETCH(TResponse, response);
    const QByteArray cached = "{\"packages\": []}";
    QVERIFY(writeAll(cachePath(), cached));
    server->setScript(QStringLiteral("/c.json"), { response });
    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    // The 5000 ms error timer outlasts the scripted answer, so the refusal arrives first.
    handler->setErrorTimerInterval(5000);
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    QSignalSpy failed(handler.get(), &TLauncherConfigurationHandler::mainConfigurationDownloadFailed);
    QSignalSpy disk(handler.get(), &TLauncherConfigurationHandler::diskAccessFailed);

    // Any critical log is accepted, since the wording differs from case to case.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(".*"));
    handler->loadConfiguration();
    QVERIFY(failed.wait(10000));
    QVERIFY(!handler->configurationErrorTimer().isActive());
    // A short wait before counting catches a second failure or a late load.
    QTest::qWait(50);
    QCOMPARE(failed.size(), 1);
    QCOMPARE(loaded.size(), 0);
    QCOMPARE(disk.size(), 0);
    QVERIFY(!handler->configuration);
    QCOMPARE(readAll(cachePath()), cached);
}

// Failures that fall back to the cache: status 500, a dropped connection, an error timer faster
// than a 3000 ms answer, and no server at all.
void TestLauncherConfigurationHandler::otherFailuresFallBackToCache_data()
{
    QTest::addColumn<TResponse>("response");
    QTest::addColumn<int>("errorTimeout");
    QTest::newRow("500") << TResponse::withStatus(500) << 5000;
    QTest::newRow("dropped connection") << TResponse::dropped(3) << 5000;
    QTest::newRow("error timer first") << TResponse::delayed(3000) << 100;
    // -1 marks the no-server case; the test then stops the server and uses a 5000 ms timer.
    QTest::newRow("server down") << TResponse {} << -1;
}

void TestLauncherConfigurationHandler::otherFailuresFallBackToCache()
{
    QFETCH(TResponse, response);
    QFETCH(int, errorTimeout);
    const QByteArray cached
        = document({ { "packages", QJsonArray { package("Game", { linuxBuild("game/package.json") }) } } });
    QVERIFY(writeAll(cachePath(), cached));
    // The modification time is used to show that the cache file is read but not rewritten.
    const QDateTime cacheTime = QFileInfo(cachePath()).lastModified();
    server->setScript(QStringLiteral("/c.json"), { response });
    server->setBody(QStringLiteral("/c.json"), "{\"packages\": []}");
    QUrl url = server->url(QStringLiteral("/c.json"));
    if (errorTimeout < 0) {
        server.reset(); // nothing listens on its port any more
        errorTimeout = 5000;
    }
    auto handler = makeHandler(url);
    handler->setErrorTimerInterval(errorTimeout);
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    QSignalSpy failed(handler.get(), &TLauncherConfigurationHandler::mainConfigurationDownloadFailed);

    handler->loadConfiguration();
    QVERIFY(loaded.wait(10000));
    QCOMPARE(failed.size(), 0);
    QVERIFY(handler->isLoadedFromCache());
    QCOMPARE(handler->configuration->rawJson, cached);
    QCOMPARE(
        handler->configuration->baseUrl, QUrl::fromLocalFile(QFileInfo(cachePath()).absolutePath() + QLatin1Char('/')));
    QCOMPARE(handler->configuration->packages.size(), size_t(1));
    QCOMPARE(readAll(cachePath()), cached);
    QCOMPARE(QFileInfo(cachePath()).lastModified(), cacheTime);
}

// After the error timer has fallen back to the cache, a late success or a late 404 must change
// nothing.
void TestLauncherConfigurationHandler::lateAnswerAfterFallbackIsIgnored()
{
    const QByteArray cached = "{\"packages\": []}";
    QVERIFY(writeAll(cachePath(), cached));
    // The answers come after 1500 ms while the error timer fires after 50 ms, so the fall-back
    // always happens first.
    TResponse late = TResponse::delayed(1500);
    late.body = QByteArray("{\"packages\": [], \"funnel\": \"http://127.0.0.1:9/f\"}");
    TResponse lateFailure = TResponse::delayed(1500);
    lateFailure.status = 404;
    server->setScript(QStringLiteral("/ok.json"), { late });
    server->setScript(QStringLiteral("/gone.json"), { lateFailure });

    for (const QString& path : { QStringLiteral("/ok.json"), QStringLiteral("/gone.json") }) {
        auto handler = makeHandler(server->url(path));
        handler->setErrorTimerInterval(50);
        QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
        QSignalSpy failed(handler.get(), &TLauncherConfigurationHandler::mainConfigurationDownloadFailed);
        QSignalSpy delivered(pool.get(), &shared::TDownloadPool::success);
        QSignalSpy refused(pool.get(), &shared::TDownloadPool::failed);
        handler->loadConfiguration();
        QVERIFY(loaded.wait(5000));
        // Waiting until the pool reports the late answer makes the following checks cover what
        // happens after it arrived.
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size() + refused.size(), 1, 5000);
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(failed.size(), 0);
        QVERIFY(handler->isLoadedFromCache());
        QCOMPARE(handler->configuration->rawJson, cached);
        QCOMPARE(readAll(cachePath()), cached);
    }
}

// The cache file is either absent or present but empty.
void TestLauncherConfigurationHandler::missingOrEmptyCacheEndsTheRun_data()
{
    QTest::addColumn<bool>("emptyFile");
    QTest::newRow("missing") << false;
    QTest::newRow("empty") << true;
}

// Status 500 normally falls back to the cache; without a usable cache the run ends with a download
// failure and no disk error.
void TestLauncherConfigurationHandler::missingOrEmptyCacheEndsTheRun()
{
    QFETCH(bool, emptyFile);
    // An empty cache file counts the same as a missing one.
    if (emptyFile)
        QVERIFY(writeAll(cachePath(), QByteArray()));
    server->setScript(QStringLiteral("/c.json"), { TResponse::withStatus(500) });
    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    QSignalSpy failed(handler.get(), &TLauncherConfigurationHandler::mainConfigurationDownloadFailed);
    QSignalSpy disk(handler.get(), &TLauncherConfigurationHandler::diskAccessFailed);
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Download of configuration failed"));
    handler->loadConfiguration();
    QVERIFY(failed.wait(10000));
    QCOMPARE(loaded.size(), 0);
    QCOMPARE(disk.size(), 0);

    // The error timer's expiry takes the same road.
    auto timed = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy timedFailed(timed.get(), &TLauncherConfigurationHandler::mainConfigurationDownloadFailed);
    timed->onErrorTimerExpired();
    QCOMPARE(timedFailed.size(), 1);
}

// A cache that cannot be parsed is reported as a disk access failure with a non-empty message, not
// as a download failure.
void TestLauncherConfigurationHandler::unparsableCacheIsADiskAccessFailure()
{
    QVERIFY(writeAll(cachePath(), "{ not json"));
    // onErrorTimerExpired goes straight to the cache, so nothing needs to listen at this URL.
    auto handler = makeHandler(QUrl(QStringLiteral("http://127.0.0.1:9/c.json")));
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    QSignalSpy failed(handler.get(), &TLauncherConfigurationHandler::mainConfigurationDownloadFailed);
    QSignalSpy disk(handler.get(), &TLauncherConfigurationHandler::diskAccessFailed);
    handler->onErrorTimerExpired();
    QCOMPARE(disk.size(), 1);
    QVERIFY(!disk.at(0).at(0).toString().isEmpty());
    QCOMPARE(loaded.size(), 0);
    QCOMPARE(failed.size(), 0);
    QVERIFY(!handler->configuration);
}

// The configuration downloads but cannot be cached; the disk failure is reported once and the
// configuration is kept anyway.
void TestLauncherConfigurationHandler::unwritableCacheIsReportedButAccepted()
{
    // A file where the data folder should be: the cache folder cannot be created.
    const QString dataLocation = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // A file sits where the data folder would go, so the folder cannot be created.
    QDir().mkpath(QFileInfo(dataLocation).absolutePath());
    QVERIFY(writeAll(dataLocation, "in the way"));
    server->setBody(QStringLiteral("/c.json"), "{\"packages\": []}");
    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    QSignalSpy disk(handler.get(), &TLauncherConfigurationHandler::diskAccessFailed);
    handler->loadConfiguration();
    QVERIFY(loaded.wait(10000));
    QCOMPARE(disk.size(), 1);
    QVERIFY(handler->configuration);
}

// With nocache enabled, each package and asset document is fetched once with a 32-character
// nocache query, and the result is parsed into its package.
void TestLauncherConfigurationHandler::packageConfigurationsAreDownloadedWithNocache()
{
    filesystem->getLauncherSettings()->appendNocacheToPackageUrls = true;
    filesystem->getLauncherSettings()->retries = 2;
    server->setBody(QStringLiteral("/launcher/self/package.json"), packageDocument("0.0.19"));
    server->setBody(QStringLiteral("/launcher/game/package.json"), packageDocument("7"));
    server->setBody(QStringLiteral("/launcher/game/assets.json"), assetDocument(3));
    server->setBody(QStringLiteral("/launcher/tools/package.json"), packageDocument("2"));
    // Four packages: the launcher, Game with an asset document, one with only a windows build, and
    // Tools.
    const QJsonObject config { { "launcher", package("Launcher", { linuxBuild("self/package.json") }) },
        { "packages",
            QJsonArray { package("Game", { linuxBuild("game/package.json", "game/assets.json") }),
                package("Windows only",
                    { QJsonObject { { "os", "windows" }, { "architecture", "x86_64" }, { "url", "w.json" } } }),
                package("Tools", { linuxBuild("tools/package.json") }) } } };
    server->setBody(QStringLiteral("/launcher/dulmetadata.json"), document(config));
    auto handler = makeHandler(server->url(QStringLiteral("/launcher/dulmetadata.json")));
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    QSignalSpy finished(handler.get(), &TLauncherConfigurationHandler::packageConfigurationDownloadsFinished);
    handler->loadConfiguration();
    QVERIFY(loaded.wait(10000));
    // Clearing the log leaves only the package configuration requests.
    pool->calls.clear();

    handler->startPackageConfigurationDownloads();
    const auto& pending = handler->pendingConfigurationDownloads();
    // Three records, for the launcher, Game and Tools; the windows-only package, at index 1, gets
    // none.
    QCOMPARE(pending.size(), size_t(3));
    QCOMPARE(pending[0].package, handler->configuration->launcherPackage);
    QCOMPARE(pending[1].package, handler->configuration->packages[0]);
    QCOMPARE(pending[2].package, handler->configuration->packages[2]);
    // Tools has no asset document, so its asset URL is invalid.
    QVERIFY(!pending[2].assetUrl.isValid());
    // Four requests: three package documents plus Game's asset, which comes third, right after
    // Game's package document.
    QCOMPARE(pool->calls.size(), size_t(4));
    for (const TDownloadCall& call : pool->calls) {
        QCOMPARE(call.retries, 2);
        const QString nocache = QUrlQuery(call.url).queryItemValue(QStringLiteral("nocache"));
        // Each request carries a nocache value 32 characters long.
        QCOMPARE(nocache.size(), 32);
    }
    QCOMPARE(
        pool->calls[0].url.adjusted(QUrl::RemoveQuery), server->url(QStringLiteral("/launcher/self/package.json")));
    QCOMPARE(pool->calls[2].url.adjusted(QUrl::RemoveQuery), server->url(QStringLiteral("/launcher/game/assets.json")));

    QVERIFY(finished.wait(10000));
    // A short wait catches a second finished signal, which must not come.
    QTest::qWait(50);
    QCOMPARE(finished.size(), 1);
    QVERIFY(handler->pendingConfigurationDownloads().empty());
    for (const QString& path :
        { QStringLiteral("/launcher/self/package.json"), QStringLiteral("/launcher/game/package.json"),
            QStringLiteral("/launcher/game/assets.json"), QStringLiteral("/launcher/tools/package.json") }) {
        QCOMPARE(server->requestCount(path), 1);
        // The query really reached the server and was not only added to the logged URL.
        QVERIFY(server->requests(path).first().target.contains("?nocache="));
    }
    const TPackageConfigurationReader* self = handler->configuration->launcherPackage->packageConfiguration();
    QVERIFY(self && self->valid);
    QCOMPARE(self->version, QStringLiteral("0.0.19"));
    const TPackageConfigurationReader* game = handler->configuration->packages[0]->packageConfiguration();
    QVERIFY(game && game->valid);
    QCOMPARE(game->versionText(), QStringLiteral("P7 A3"));
    // The package base URL is the document's folder, with the query removed.
    QCOMPARE(game->packageBaseUrl.adjusted(QUrl::RemoveQuery), server->url(QStringLiteral("/launcher/game/")));
    // "A?" stands for a package with no asset document.
    QCOMPARE(handler->configuration->packages[2]->packageConfiguration()->versionText(), QStringLiteral("P2 A?"));
    // Only Game and Tools count; the launcher package is not in this list.
    QCOMPARE(handler->configuration->packagesWithConfiguration().size(), size_t(2));
}

// Without nocache the requested URL and the path the server receives are exactly as configured.
void TestLauncherConfigurationHandler::withoutNocacheUrlsStayAsTheyAre()
{
    server->setBody(QStringLiteral("/game/package.json"), packageDocument("1"));
    server->setBody(QStringLiteral("/c.json"),
        document({ { "packages", QJsonArray { package("Game", { linuxBuild("game/package.json") }) } } }));
    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    QSignalSpy finished(handler.get(), &TLauncherConfigurationHandler::packageConfigurationDownloadsFinished);
    handler->loadConfiguration();
    QVERIFY(loaded.wait(10000));
    handler->startPackageConfigurationDownloads();
    QCOMPARE(pool->calls.back().url, server->url(QStringLiteral("/game/package.json")));
    QVERIFY(finished.wait(10000));
    QCOMPARE(server->requests(QStringLiteral("/game/package.json")).first().target, QByteArray("/game/package.json"));
}

// When several records need the same URL, one request serves every one of them.
void TestLauncherConfigurationHandler::sharedUrlsCompleteEveryRecord()
{
    server->setBody(QStringLiteral("/shared.json"), packageDocument("5"));
    // This document has a version but no executable; it serves both as the package document and as
    // the asset document of package C.
    server->setBody(QStringLiteral("/both.json"), document({ { "version", "9" }, { "files", QJsonArray() } }));
    // Two builds with one package document, and one build whose package and asset documents are one file.
    server->setBody(QStringLiteral("/c.json"),
        document({ { "packages",
            QJsonArray { package("A", { linuxBuild("shared.json") }), package("B", { linuxBuild("shared.json") }),
                package("C", { linuxBuild("both.json", "both.json") }) } } }));
    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    QSignalSpy finished(handler.get(), &TLauncherConfigurationHandler::packageConfigurationDownloadsFinished);
    handler->loadConfiguration();
    QVERIFY(loaded.wait(10000));
    handler->startPackageConfigurationDownloads();
    QVERIFY(finished.wait(10000));
    // Each shared URL is requested once although two records need it.
    QCOMPARE(server->requestCount(QStringLiteral("/shared.json")), 1);
    QCOMPARE(server->requestCount(QStringLiteral("/both.json")), 1);
    const auto& packages = handler->configuration->packages;
    QCOMPARE(packages[0]->packageConfiguration()->version, QStringLiteral("5"));
    QCOMPARE(packages[1]->packageConfiguration()->version, QStringLiteral("5"));
    const TPackageConfigurationReader* both = packages[2]->packageConfiguration();
    QVERIFY(both && both->valid);
    // The same document's version also shows up as the asset version, so both roles were filled
    // from the one response.
    QCOMPARE(both->assetVersion, QStringLiteral("9"));
}

// A failing shared URL removes the configuration from every record that needed it and leaves the
// others alone.
void TestLauncherConfigurationHandler::sharedUrlFailureRemovesEveryRecord()
{
    server->setScript(QStringLiteral("/shared.json"), { TResponse::withStatus(404) });
    server->setBody(QStringLiteral("/ok.json"), packageDocument("1"));
    server->setBody(QStringLiteral("/c.json"),
        document({ { "packages",
            QJsonArray { package("A", { linuxBuild("shared.json") }), package("B", { linuxBuild("ok.json") }),
                package("C", { linuxBuild("shared.json") }),
                package("D", { linuxBuild("ok.json", "shared.json") }) } } }));
    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    QSignalSpy finished(handler.get(), &TLauncherConfigurationHandler::packageConfigurationDownloadsFinished);
    handler->loadConfiguration();
    QVERIFY(loaded.wait(10000));
    // One critical message for each of the three records that depend on the failing URL: A, C and
    // D.
    QTest::ignoreMessage(
        QtCriticalMsg, QRegularExpression("^Download of package configuration/asset from configuration .*shared"));
    QTest::ignoreMessage(
        QtCriticalMsg, QRegularExpression("^Download of package configuration/asset from configuration .*shared"));
    QTest::ignoreMessage(
        QtCriticalMsg, QRegularExpression("^Download of package configuration/asset from configuration .*shared"));
    handler->startPackageConfigurationDownloads();
    QVERIFY(finished.wait(10000));
    QTest::qWait(50);
    QCOMPARE(finished.size(), 1);
    QVERIFY(handler->pendingConfigurationDownloads().empty());
    const auto& packages = handler->configuration->packages;
    QVERIFY(!packages[0]->packageConfiguration());
    QVERIFY(packages[1]->packageConfiguration());
    QVERIFY(!packages[2]->packageConfiguration());
    QVERIFY(!packages[3]->packageConfiguration());
}

// A cached configuration with no build for this platform finishes at once without downloading
// anything.
void TestLauncherConfigurationHandler::noBuildsFinishesAtOnce()
{
    // A configuration from the cache: the launcher package's build does not count.
    QVERIFY(writeAll(cachePath(),
        document({ { "launcher", package("Launcher", { linuxBuild("self.json") }) },
            { "packages",
                QJsonArray { package("Mac", { QJsonObject { { "os", "macos" }, { "architecture", "x86_64" } } }),
                    package("None", {}) } } })));
    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy finished(handler.get(), &TLauncherConfigurationHandler::packageConfigurationDownloadsFinished);
    // Expiry of the error timer loads the cache without any download.
    handler->onErrorTimerExpired();
    QVERIFY(handler->isLoadedFromCache());
    pool->calls.clear();
    handler->startPackageConfigurationDownloads();
    // The finished signal comes synchronously when there is nothing to fetch.
    QCOMPARE(finished.size(), 1);
    QVERIFY(pool->calls.empty());

    // Before any configuration there is nothing to fetch and nothing to announce.
    auto empty = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy emptyFinished(empty.get(), &TLauncherConfigurationHandler::packageConfigurationDownloadsFinished);
    empty->startPackageConfigurationDownloads();
    QCOMPARE(emptyFinished.size(), 0);
}

// With a configuration read from the cache, package records read the installed marker files
// instead of the server URLs in the builds.
void TestLauncherConfigurationHandler::cachedConfigurationReadsMarkerFiles()
{
    QVERIFY(writeAll(cachePath(),
        document({ { "launcher", package("Launcher", { linuxBuild("http://127.0.0.1:9/self.json") }) },
            { "packages",
                QJsonArray { package("Installed", { linuxBuild("http://127.0.0.1:9/i.json") }),
                    package("Absent", { linuxBuild("http://127.0.0.1:9/a.json") }),
                    package("Plain", { linuxBuild("http://127.0.0.1:9/p.json") }) } } })));
    // Installed has both markers, Plain has only a package marker, and Absent has none.
    QVERIFY(writeAll(packagesPath() + QStringLiteral("/installed/package.json"), packageDocument("11")));
    QVERIFY(writeAll(packagesPath() + QStringLiteral("/installed/assets.json"), assetDocument(4)));
    QVERIFY(writeAll(packagesPath() + QStringLiteral("/plain/package.json"), packageDocument("12")));
    // Nocache is turned on to show that local file URLs still get no query.
    filesystem->getLauncherSettings()->appendNocacheToPackageUrls = true;

    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy finished(handler.get(), &TLauncherConfigurationHandler::packageConfigurationDownloadsFinished);
    handler->onErrorTimerExpired();
    QVERIFY(handler->isLoadedFromCache());
    pool->calls.clear();
    // Reading Absent's missing marker logs a critical message.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Download of package configuration/asset .*absent"));
    handler->startPackageConfigurationDownloads();

    const auto& pending = handler->pendingConfigurationDownloads();
    // Records for Installed, Absent and Plain; the launcher package gets none, and its
    // configuration stays empty.
    QCOMPARE(pending.size(), size_t(3));
    // Record URLs point into the package folders, as packages/<directoryname>/package.json.
    QCOMPARE(pending[0].packageUrl, QUrl::fromLocalFile(QDir::cleanPath(packagesPath() + "/installed/package.json")));
    QCOMPARE(pending[0].assetUrl, QUrl::fromLocalFile(QDir::cleanPath(packagesPath() + "/installed/assets.json")));
    // An asset URL is set only when the asset marker exists, so Absent and Plain have none.
    QVERIFY(!pending[1].assetUrl.isValid());
    QVERIFY(!pending[2].assetUrl.isValid());
    for (const TDownloadCall& call : pool->calls) {
        QVERIFY(call.url.isLocalFile());
        QVERIFY(!call.url.hasQuery());
    }

    QVERIFY(finished.wait(10000));
    // No request reached the server at all.
    QCOMPARE(server->requestCount(), 0);
    const auto& packages = handler->configuration->packages;
    QVERIFY(!handler->configuration->launcherPackage->packageConfiguration());
    QCOMPARE(packages[0]->packageConfiguration()->versionText(), QStringLiteral("P11 A4"));
    QVERIFY(!packages[1]->packageConfiguration());
    QCOMPARE(packages[2]->packageConfiguration()->versionText(), QStringLiteral("P12 A?"));
}

void TestLauncherConfigurationHandler::maintenanceRefresh_data()
{
    QTest::addColumn<QJsonArray>("current");
    QTest::addColumn<QJsonArray>("refreshed");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QList<bool>>("activeAfter");
    QTest::addColumn<QStringList>("endAfter");

    const QJsonArray noBuild;
    const QString end1 = QStringLiteral("2026-12-10T12:00:00Z");
    const QString end2 = QStringLiteral("2026-12-10T14:00:00Z");
    // A maintenance begins on B with an end time; this counts as a change.
    QTest::newRow("begins") << QJsonArray { package("A", noBuild), package("B", noBuild) }
                            << QJsonArray { package("A", noBuild), package("B", noBuild, true, end1) } << true
                            << QList<bool> { false, true } << QStringList { "", end1 };
    QTest::newRow("end time moves") << QJsonArray { package("A", noBuild, true, end1) }
                                    << QJsonArray { package("A", noBuild, true, end2) } << true << QList<bool> { true }
                                    << QStringList { end2 };
    // A changed name alone is no change: only the maintenance fields are compared.
    QTest::newRow("nothing changes") << QJsonArray { package("A", noBuild, true, end1) }
                                     << QJsonArray { package("Renamed", noBuild, true, end1) } << false
                                     << QList<bool> { true } << QStringList { end1 };
    // The refresh lists fewer packages: A takes the new values and B keeps its old ones.
    QTest::newRow("fewer packages") << QJsonArray { package("A", noBuild), package("B", noBuild, true, end1) }
                                    << QJsonArray { package("A", noBuild, true, end2) } << true
                                    << QList<bool> { true, true } << QStringList { end2, end1 };
    // The refresh lists more packages: the extra one is ignored and nothing changes.
    QTest::newRow("more packages") << QJsonArray { package("A", noBuild) }
                                   << QJsonArray { package("A", noBuild), package("B", noBuild, true, end1) } << false
                                   << QList<bool> { false } << QStringList { "" };
}

void TestLauncherConfigurationHandler::maintenanceRefresh()
{
    QFETCH(QJsonArray, current);
    QFETCH(QJsonArray, refreshed);
    QFETCH(bool, changed);
    QFETCH(QList<bool>, activeAfter);
    QFETCH(QStringList, endAfter);

    const QByteArray first = document({ { "packages", current } });
    // Two plain answers are scripted, one for the first load and one for the refresh, both serving
    // the body set with setBody.
    server->setScript(QStringLiteral("/c.json"), { TResponse {}, TResponse {} });
    server->setBody(QStringLiteral("/c.json"), first);
    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    handler->loadConfiguration();
    QVERIFY(loaded.wait(10000));
    const std::shared_ptr<TLauncherConfigurationReader> reader = handler->configuration;

    server->setBody(QStringLiteral("/c.json"), document({ { "packages", refreshed } }));
    QSignalSpy stateChanged(handler.get(), &TLauncherConfigurationHandler::maintenanceStateChanged);
    QSignalSpy finished(handler.get(), &TLauncherConfigurationHandler::packageConfigurationDownloadsFinished);
    QSignalSpy delivered(pool.get(), &shared::TDownloadPool::success);
    pool->calls.clear();
    // The refresh asks for the configuration URL once, with one retry, and is marked pending until
    // the answer arrives.
    handler->onMaintenanceRefreshTimerExpired();
    QVERIFY(handler->isMaintenanceRefreshPending());
    QCOMPARE(pool->calls.size(), size_t(1));
    QCOMPARE(pool->calls[0].url, server->url(QStringLiteral("/c.json")));
    QCOMPARE(pool->calls[0].retries, 1);
    QVERIFY(delivered.wait(10000));

    QVERIFY(!handler->isMaintenanceRefreshPending());
    QCOMPARE(stateChanged.size(), changed ? 1 : 0);
    // While a maintenance lasts, the fields change in place in the same reader, so the handler
    // does not replace the configuration.
    QCOMPARE(handler->configuration, reader);
    // No package downloads start and the cache keeps the first document.
    QCOMPARE(finished.size(), 0);
    QCOMPARE(readAll(cachePath()), first);
    for (int i = 0; i < activeAfter.size(); ++i) {
        const TPackage& package = *reader->packages[size_t(i)];
        QCOMPARE(package.maintenanceActive, activeAfter[i]);
        // An empty string parses to an invalid QDateTime, matching a package with no estimated
        // end.
        const QDateTime expectedEnd = QDateTime::fromString(endAfter[i], Qt::ISODate);
        QCOMPARE(package.maintenanceEstimatedEnd, expectedEnd);
    }
}

// When a refresh shows the maintenance has ended, the handler replaces the configuration, caches
// it and fetches the package documents again.
void TestLauncherConfigurationHandler::maintenanceEndReplacesConfigurationAndRefetches()
{
    server->setBody(QStringLiteral("/game/package.json"), packageDocument("1"));
    const QByteArray during = document({ { "packages",
        QJsonArray { package("Game", { linuxBuild("game/package.json") }, true, "2026-12-10T12:00:00Z") } } });
    const QByteArray after
        = document({ { "packages", QJsonArray { package("Game", { linuxBuild("game/package.json") }) } } });
    server->setBody(QStringLiteral("/c.json"), during);
    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    QSignalSpy finished(handler.get(), &TLauncherConfigurationHandler::packageConfigurationDownloadsFinished);
    handler->loadConfiguration();
    QVERIFY(loaded.wait(10000));
    handler->startPackageConfigurationDownloads();
    QVERIFY(finished.wait(10000));
    const std::shared_ptr<TLauncherConfigurationReader> reader = handler->configuration;
    const std::shared_ptr<TPackage> oldGame = reader->packages[0];

    server->setBody(QStringLiteral("/c.json"), after);
    QSignalSpy stateChanged(handler.get(), &TLauncherConfigurationHandler::maintenanceStateChanged);
    handler->onMaintenanceRefreshTimerExpired();
    // A second finished signal: the new configuration's package documents were downloaded.
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.size(), 2);
    QCOMPARE(stateChanged.size(), 1);
    QVERIFY(handler->configuration != reader);
    QCOMPARE(handler->configuration->rawJson, after);
    QCOMPARE(readAll(cachePath()), after);
    // The old package is marked as out of maintenance before it is dropped.
    QVERIFY(!oldGame->maintenanceActive);
    const std::shared_ptr<TPackage> newGame = handler->configuration->packages[0];
    QVERIFY(newGame != oldGame);
    QVERIFY(newGame->packageConfiguration());
    // The package document was fetched twice, once for each configuration.
    QCOMPARE(server->requestCount(QStringLiteral("/game/package.json")), 2);
    // mainConfigurationLoaded is not emitted again for the replacement.
    QCOMPARE(loaded.size(), 1);
}

// A 404 and then an unparsable body on refresh leave the configuration, its maintenance flag and
// the cache exactly as they were.
void TestLauncherConfigurationHandler::failedOrUnparsableRefreshChangesNothing()
{
    const QByteArray first = document({ { "packages", QJsonArray { package("A", {}, true) } } });
    server->setBody(QStringLiteral("/c.json"), first);
    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    handler->loadConfiguration();
    QVERIFY(loaded.wait(10000));
    const auto reader = handler->configuration;
    QSignalSpy stateChanged(handler.get(), &TLauncherConfigurationHandler::maintenanceStateChanged);
    QSignalSpy failedSignal(handler.get(), &TLauncherConfigurationHandler::mainConfigurationDownloadFailed);
    QSignalSpy disk(handler.get(), &TLauncherConfigurationHandler::diskAccessFailed);
    QSignalSpy delivered(pool.get(), &shared::TDownloadPool::success);
    QSignalSpy refused(pool.get(), &shared::TDownloadPool::failed);

    server->setScript(QStringLiteral("/c.json"), { TResponse::withStatus(404) });
    handler->onMaintenanceRefreshTimerExpired();
    QVERIFY(refused.wait(10000));
    QVERIFY(!handler->isMaintenanceRefreshPending());

    TResponse broken;
    broken.body = QByteArray("{\"packages\": [");
    server->setScript(QStringLiteral("/c.json"), { broken });
    // The broken body is reported with exactly this warning text.
    QTest::ignoreMessage(QtWarningMsg, "Failed to parse refreshed configuration for maintenance check");
    handler->onMaintenanceRefreshTimerExpired();
    QVERIFY(delivered.wait(10000));
    QVERIFY(!handler->isMaintenanceRefreshPending());

    QCOMPARE(stateChanged.size(), 0);
    QCOMPARE(failedSignal.size(), 0);
    QCOMPARE(disk.size(), 0);
    QCOMPARE(handler->configuration, reader);
    QVERIFY(reader->packages[0]->maintenanceActive);
    QCOMPARE(readAll(cachePath()), first);
}

// A package record still waiting for its document keeps the package it belongs to alive after the
// configuration replaces it.
void TestLauncherConfigurationHandler::pendingRecordKeepsReplacedPackageAlive()
{
    // The package document is slow, and the maintenance ends while it is still on its way.
    TResponse slow = TResponse::delayed(1500);
    slow.body = packageDocument("3");
    server->setScript(QStringLiteral("/game/package.json"), { slow });
    const QByteArray during
        = document({ { "packages", QJsonArray { package("Game", { linuxBuild("game/package.json") }, true) } } });
    server->setScript(QStringLiteral("/c.json"), { TResponse {} });
    server->setBody(QStringLiteral("/c.json"), during);
    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    QSignalSpy finished(handler.get(), &TLauncherConfigurationHandler::packageConfigurationDownloadsFinished);
    QSignalSpy delivered(pool.get(), &shared::TDownloadPool::success);
    handler->loadConfiguration();
    QVERIFY(loaded.wait(10000));
    handler->startPackageConfigurationDownloads();
    // A weak pointer lets the test watch the old package without keeping it alive itself.
    std::weak_ptr<TPackage> oldGame = handler->configuration->packages[0];

    server->setBody(QStringLiteral("/c.json"),
        document({ { "packages", QJsonArray { package("Game", { linuxBuild("game/package.json") }) } } }));
    delivered.clear();
    handler->onMaintenanceRefreshTimerExpired();
    QVERIFY(delivered.wait(10000));
    QVERIFY(handler->configuration->packages[0] != oldGame.lock());
    // Only the pending record holds the replaced package now.
    QVERIFY(!oldGame.expired());
    // Two records: the old package's and the new configuration's, both on the same URL, so the one
    // slow answer completes both.
    QCOMPARE(handler->pendingConfigurationDownloads().size(), size_t(2));
    TPackage* oldPackage = oldGame.lock().get();
    QCOMPARE(handler->pendingConfigurationDownloads()[0].package.get(), oldPackage);

    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.size(), 1);
    // Once every record is done they are dropped, and the old package goes with them.
    QVERIFY(oldGame.expired());
    QVERIFY(handler->configuration->packages[0]->packageConfiguration());
    // The package document was requested only once for both records.
    QCOMPARE(server->requestCount(QStringLiteral("/game/package.json")), 1);
}

// A run that started from the cache switches to the server's configuration, and the server's
// package documents, once the maintenance ends.
void TestLauncherConfigurationHandler::maintenanceEndAfterAStartFromTheCacheUsesTheServer()
{
    // The server failed at the start, so the cache and the installed package's own document were used.
    const QByteArray during
        = document({ { "packages", QJsonArray { package("Game", { linuxBuild("game/package.json") }, true) } } });
    QVERIFY(writeAll(cachePath(), during));
    QVERIFY(writeAll(packagesPath() + QStringLiteral("/game/package.json"), packageDocument("1")));
    // Only the first request gets a 500, which forces the cache fall-back; later requests get the
    // body set below.
    server->setScript(QStringLiteral("/c.json"), korvane::test::firstRequests(1, TResponse::withStatus(500)));
    server->setBody(QStringLiteral("/c.json"),
        document({ { "packages", QJsonArray { package("Game", { linuxBuild("game/package.json") }) } } }));
    // The server's package document is version "2" and the installed one is "1", so the result
    // shows which one was used.
    server->setBody(QStringLiteral("/game/package.json"), packageDocument("2"));
    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    QSignalSpy finished(handler.get(), &TLauncherConfigurationHandler::packageConfigurationDownloadsFinished);
    handler->loadConfiguration();
    QVERIFY(loaded.wait(10000));
    QVERIFY(handler->isLoadedFromCache());
    handler->startPackageConfigurationDownloads();
    // From the cache, the record reads the local marker, so the server's package document has not
    // been requested yet.
    QVERIFY(finished.wait(10000));

    // The maintenance ends: what the server gives now is the configuration, with the server's packages.
    handler->onMaintenanceRefreshTimerExpired();
    QVERIFY(finished.wait(10000));
    // The replacement came from the server, so the configuration no longer counts as loaded from
    // the cache.
    QVERIFY(!handler->isLoadedFromCache());
    // One server request for the package document shows it was fetched from the server only after
    // the replacement.
    QCOMPARE(server->requestCount(QStringLiteral("/game/package.json")), 1);
    const TPackageConfigurationReader* configuration = handler->configuration->packages[0]->packageConfiguration();
    QVERIFY(configuration);
    QCOMPARE(configuration->version, QStringLiteral("2"));
}

void TestLauncherConfigurationHandler::hintChoice_data()
{
    QTest::addColumn<QByteArray>("hints");
    QTest::addColumn<qint64>("nowMs");
    QTest::addColumn<int>("expected"); // -1: nothing chosen

    // A fixed UTC instant that serves as now for the dated rows.
    const qint64 jan2026 = QDateTime(QDate(2026, 1, 15), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();
    // An emergency hint wins even when its display window has passed; the first emergency is index
    // 1.
    QTest::newRow("emergency despite passed window")
        << QByteArray(R"([{"richText":"a","displayAfter":"2026-01-01T00:00:00Z"},
                          {"richText":"b","emergency":true,"displayUntil":"2025-01-01T00:00:00Z"},
                          {"richText":"c","emergency":true}])")
        << jan2026 << 1;
    // A hint with "emergency" set to false is never chosen, unlike hints that lack the key.
    QTest::newRow("emergency false never chosen")
        << QByteArray(R"([{"richText":"a","emergency":false}])") << jan2026 << -1;
    // Undated hints are picked by time: 1000 ms gives index 1 and 1002 ms gives index 0, as the
    // milliseconds modulo the three hints would give.
    QTest::newRow("undated by time") << QByteArray(R"([{"richText":"a"},{"richText":"b"},{"richText":"c"}])")
                                     << qint64(1000) << 1;
    QTest::newRow("undated by time, wraps")
        << QByteArray(R"([{"richText":"a"},{"richText":"b"},{"richText":"c"}])") << qint64(1002) << 0;
    // A dated hint whose window holds now beats the undated one before it; b is the first such
    // hint, so index 1.
    QTest::newRow("first dated candidate")
        << QByteArray(R"([{"richText":"a"},{"richText":"b","displayAfter":"2026-01-10T00:00:00Z"},
                          {"richText":"c","displayUntil":"2026-02-01T00:00:00Z"}])")
        << jan2026 << 1;
    // a's window has not opened and b's has closed, so c, the undated one, is chosen.
    QTest::newRow("window not yet open or closed")
        << QByteArray(R"([{"richText":"a","displayAfter":"2026-02-01T00:00:00Z"},
                          {"richText":"b","displayUntil":"2026-01-01T00:00:00Z"},
                          {"richText":"c"}])")
        << jan2026 << 2;
    // A window whose start and end both equal now still includes now.
    QTest::newRow("bounds inclusive") << QByteArray(
        R"([{"richText":"a","displayAfter":"2026-01-15T12:00:00Z","displayUntil":"2026-01-15T12:00:00Z"}])")
                                      << jan2026 << 0;
    // An empty list gives no choice.
    QTest::newRow("empty") << QByteArray("[]") << jan2026 << -1;
}

void TestLauncherConfigurationHandler::hintChoice()
{
    QFETCH(QByteArray, hints);
    QFETCH(qint64, nowMs);
    QFETCH(int, expected);
    // selectHintToShow returns an optional index into the parsed list; an empty optional means no
    // hint is chosen.
    const auto chosen = TLauncherConfigurationHandler::selectHintToShow(
        shared::parseHints(hints), QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC));
    QCOMPARE(chosen ? int(*chosen) : -1, expected);
}

// Once the hints document arrives, the chosen hint and the whole list are announced and kept.
void TestLauncherConfigurationHandler::hintsDocumentIsChosenFromAndAnnounced()
{
    server->setBody(QStringLiteral("/news/hints.json"),
        R"([{"title":"old","richText":"a","displayUntil":"2001-01-01T00:00:00Z"},
                        {"title":"alarm","richText":"b","emergency":true},
                        {"title":"plain","richText":"c"}])");
    server->setBody(QStringLiteral("/c.json"),
        document(
            { { "packages", QJsonArray() }, { "hints", server->url(QStringLiteral("/news/hints.json")).toString() } }));
    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    // One signal carries the chosen hint and the other carries every hint.
    QSignalSpy oneHint(handler.get(), &TLauncherConfigurationHandler::hintAreaDataReceived);
    QSignalSpy allHints(handler.get(), &TLauncherConfigurationHandler::hintsAreaDataReceived);
    QSignalSpy finished(handler.get(), &TLauncherConfigurationHandler::packageConfigurationDownloadsFinished);
    handler->loadConfiguration();
    QVERIFY(loaded.wait(10000));

    // As the main window does.
    handler->downloadPool->Download(handler->configuration->hintsUrl, 0, 5000);
    QVERIFY(allHints.wait(10000));
    QCOMPARE(oneHint.size(), 1);
    QCOMPARE(oneHint.at(0).at(0).value<THint>().title, QStringLiteral("alarm"));
    const auto all = allHints.at(0).at(0).value<std::vector<THint>>();
    // All three hints are announced, the expired one included; only the choice filters.
    QCOMPARE(all.size(), size_t(3));
    QCOMPARE(all[2].title, QStringLiteral("plain"));
    QCOMPARE(handler->shownHint().title, QStringLiteral("alarm"));
    QCOMPARE(handler->shownHints().size(), size_t(3));
    // Hints do not touch the package configuration downloads.
    QCOMPARE(finished.size(), 0);
}

// When no hint is chosen, neither the list nor a single hint is announced or kept.
void TestLauncherConfigurationHandler::hintsWithoutChoiceEmitNothing()
{
    server->setBody(QStringLiteral("/hints.json"), R"([{"title":"quiet","richText":"x","emergency":false}])");
    server->setBody(QStringLiteral("/c.json"),
        document({ { "packages", QJsonArray() }, { "hints", server->url(QStringLiteral("/hints.json")).toString() } }));
    auto handler = makeHandler(server->url(QStringLiteral("/c.json")));
    QSignalSpy loaded(handler.get(), &TLauncherConfigurationHandler::mainConfigurationLoaded);
    QSignalSpy allHints(handler.get(), &TLauncherConfigurationHandler::hintsAreaDataReceived);
    QSignalSpy delivered(pool.get(), &shared::TDownloadPool::success);
    handler->loadConfiguration();
    QVERIFY(loaded.wait(10000));
    delivered.clear();
    handler->downloadPool->Download(handler->configuration->hintsUrl, 0, 5000);
    // Waiting on the pool's success signal shows the document arrived, so the missing signal is
    // not a matter of timing.
    QVERIFY(delivered.wait(10000));
    QCOMPARE(allHints.size(), 0);
    QVERIFY(handler->shownHints().empty());
    QVERIFY(handler->shownHint().title.isEmpty());
}

// Runs without a GUI application, since the handler needs only the core event loop and networking.
QTEST_GUILESS_MAIN(TestLauncherConfigurationHandler)
#include "tst_launcherconfigurationhandler.moc"
