/*
 * Checks the application's funnel events against a loopback HTTP server. Each test's init clears
 * the settings store and the device folder, starts a new server that answers "thanks" on /funnel,
 * and points the application's configuration at it. The test then calls sendFunnelEvent, waits
 * until getPendingFunnelRequests returns 0, and inspects the recorded posts, the identifier kept
 * in QSettings, the "First" flags and the device file. One application object from main serves
 * every test. QTest runs the slots in the order they are declared, so the two exit tests stay at
 * the end.
 */
#include "core/launcherapplication.h"
#include "core/launcherconfigurationhandler.h"
#include "model/launcherconfigurationreader.h"
#include "model/launcherconstants.h"
#include "support/loopbackserver.h"
#include "support/piperelease.h"
#include "support/testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using korvane::launcher::TLauncherApplication;
using korvane::launcher::TLauncherConfigurationReader;
using korvane::test::firstRequests;
using korvane::test::TLoopbackServer;
using korvane::test::TPipeRelease;
using korvane::test::TResponse;

using korvane::test::readAll;

namespace {

const QString funnelPath = QStringLiteral("/funnel");

// Builds the exact bytes of an indented JSON object: keys in alphabetical order, four-space
// indent, trailing newline. Values are pasted in raw, so callers pass strings that are already
// JSON-escaped. For example, expectedBody("", false, "u", "s") gives "first": false between the
// empty accountgroupkey and "id": "u".
QByteArray expectedBody(const QByteArray& key, bool first, const QByteArray& id, const QByteArray& step)
{
    return "{\n    \"accountgroupkey\": \"" + key + "\",\n    \"first\": " + (first ? "true" : "false")
        + ",\n    \"id\": \"" + id + "\",\n    \"step\": \"" + step + "\"\n}\n";
}

// GenericDataLocation follows XDG_DATA_HOME, which main points into the temporary home, so this
// folder never touches a real user's data.
QString deviceFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Korvane Vedudi");
}

QString deviceFilePath()
{
    return deviceFolder() + QStringLiteral("/korvaneShared.json");
}

// Returns an empty array when no identifier is stored.
QByteArray storedIdentifier()
{
    return QSettings().value(QStringLiteral("FunnelUuid")).toString().toUtf8();
}

} // namespace

// The application's funnel events against the loopback server; the application is the test's own.
class TestFunnelEvents : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void firstEventCreatesTheIdentifier_data();
    void firstEventCreatesTheIdentifier();
    void unusableStoredIdentifierIsReplaced_data();
    void unusableStoredIdentifierIsReplaced();
    void deviceFileThatIsAPipeIsLeftAlone_data();
    void deviceFileThatIsAPipeIsLeftAlone();
    void failedPostsAreRetried();
    void sixFailuresKeepTheFlag();
    void oversizedAnswerIsNotRead_data();
    void oversizedAnswerIsNotRead();
    void eventsBuiltBeforeTheFirstReplyAllSayFirst();
    void accountGroupKeyIsSent();
    void missingFunnelAddressFailsEveryAttempt_data();
    void missingFunnelAddressFailsEveryAttempt();
    // Last: the exit poll ends the test's event loops for good.
    void exitPollWaitsForPendingEvents();
    void lastAnswerEndsAWaitingRun();

private:
    void useFunnelAddress(const QUrl& url);
    TLauncherApplication* application() const { return TLauncherApplication::instance; }

    std::unique_ptr<TLoopbackServer> server;
};

void TestFunnelEvents::init()
{
    // Clearing the store resets both the identifier and every First flag, so each test starts with
    // a first event.
    QSettings().clear();
    QDir(deviceFolder()).removeRecursively();
    // The server must exist before its URL is handed to the configuration two lines below.
    server = std::make_unique<TLoopbackServer>();
    QVERIFY(server->isListening());
    server->setBody(funnelPath, "thanks");
    useFunnelAddress(server->url(funnelPath));
    // Checks that the previous test left nothing in flight.
    QCOMPARE(application()->getPendingFunnelRequests(), 0);
}

void TestFunnelEvents::cleanup()
{
    // The server is destroyed only after this test's requests have settled, so no late post of
    // this test reaches the next test's server.
    QTRY_COMPARE_WITH_TIMEOUT(application()->getPendingFunnelRequests(), 0, 10000);
    server.reset();
}

void TestFunnelEvents::useFunnelAddress(const QUrl& url)
{
    // A configuration with no packages and only a funnel address. An empty QUrl yields an empty
    // "funnel" string, which missingFunnelAddressFailsEveryAttempt relies on.
    const QJsonObject document { { "packages", QJsonArray() }, { "funnel", url.toString() } };
    application()->getConfigurationHandler()->configuration
        = std::make_shared<TLauncherConfigurationReader>(QUrl(), QJsonDocument(document).toJson());
}

void TestFunnelEvents::firstEventCreatesTheIdentifier_data()
{
    // One row per starting state of the device folder. The 200-byte file checks that a shorter new
    // file fully replaces an older, longer one.
    QTest::addColumn<bool>("folderExists");
    QTest::addColumn<QByteArray>("earlierFile");
    QTest::newRow("device folder exists") << true << QByteArray();
    QTest::newRow("longer earlier device file") << true << QByteArray(200, 'x');
    QTest::newRow("no device folder") << false << QByteArray();
}

void TestFunnelEvents::firstEventCreatesTheIdentifier()
{
    QFETCH(bool, folderExists);
    QFETCH(QByteArray, earlierFile);
    if (folderExists)
        QVERIFY(QDir().mkpath(deviceFolder()));
    if (!earlierFile.isEmpty())
        QVERIFY(korvane::test::writeAll(deviceFilePath(), earlierFile));

    // QTest also fails the test if this message never appears.
    QTest::ignoreMessage(QtInfoMsg, "Funnel response received (Step: \"launcher_started\" ): \"thanks\"");
    application()->sendFunnelEvent(QStringLiteral("launcher_started"), QStringLiteral("FunnelStartedFirst"));
    // The count is already 1 on return, so it is raised before any network work happens.
    QCOMPARE(application()->getPendingFunnelRequests(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(application()->getPendingFunnelRequests(), 0, 10000);

    const QByteArray id = storedIdentifier();
    // Accepts only the lowercase, brace-less 8-4-4-4-12 form.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                 .match(QString::fromLatin1(id))
                 .hasMatch(),
        id.constData());
    const QList<korvane::test::TRecordedRequest> posts = server->requests(funnelPath);
    QCOMPARE(posts.size(), 1);
    QCOMPARE(posts.at(0).method, QByteArray("POST"));
    QCOMPARE(posts.at(0).header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(posts.at(0).body, expectedBody("", true, id, "launcher_started"));
    // A missing value also reads as false here; the second post below shows the flag now counts as
    // not first.
    QCOMPARE(QSettings().value(QStringLiteral("FunnelStartedFirst")).toBool(), false);

    if (folderExists) {
        // The file is removed so that the second event below can show it is not written again.
        QCOMPARE(readAll(deviceFilePath()), "{\n    \"DeviceIdentifier\": \"" + id + "\"\n}\n");
        QVERIFY(QFile::remove(deviceFilePath()));
    } else {
        // With no folder present, the application does not create it.
        QVERIFY(!QFileInfo::exists(deviceFolder()));
    }

    // The identifier is kept and the device file is written only when the identifier is made.
    application()->sendFunnelEvent(QStringLiteral("launcher_started"), QStringLiteral("FunnelStartedFirst"));
    QTRY_COMPARE_WITH_TIMEOUT(application()->getPendingFunnelRequests(), 0, 10000);
    // The second event reuses the stored identifier and is sent with "first": false.
    QCOMPARE(server->requestCount(funnelPath), 2);
    QCOMPARE(server->requests(funnelPath).at(1).body, expectedBody("", false, id, "launcher_started"));
    QCOMPARE(storedIdentifier(), id);
    QVERIFY(!QFileInfo::exists(deviceFilePath()));
}

void TestFunnelEvents::unusableStoredIdentifierIsReplaced_data()
{
    // Four forms a stored identifier cannot be used in: empty, whitespace only, a list, and an
    // invalid variant.
    QTest::addColumn<QVariant>("stored");
    QTest::newRow("empty") << QVariant(QString());
    QTest::newRow("blank") << QVariant(QStringLiteral("  "));
    QTest::newRow("list") << QVariant(QStringList { "a", "b" });
    QTest::newRow("invalid value") << QVariant();
}

void TestFunnelEvents::unusableStoredIdentifierIsReplaced()
{
    QFETCH(QVariant, stored);
    QSettings().setValue(QStringLiteral("FunnelUuid"), stored);
    QVERIFY(QDir().mkpath(deviceFolder()));

    application()->sendFunnelEvent(QStringLiteral("launcher_started"), QStringLiteral("FunnelStartedFirst"));
    QTRY_COMPARE_WITH_TIMEOUT(application()->getPendingFunnelRequests(), 0, 10000);

    const QByteArray id = storedIdentifier();
    // Only checks that the value parses as a UUID, not its exact form.
    QVERIFY2(!QUuid::fromString(QString::fromLatin1(id)).isNull(), id.constData());
    QCOMPARE(server->requests(funnelPath).at(0).body, expectedBody("", true, id, "launcher_started"));
    // A replaced identifier counts as newly made, so the device file is written.
    QCOMPARE(readAll(deviceFilePath()), "{\n    \"DeviceIdentifier\": \"" + id + "\"\n}\n");
}

void TestFunnelEvents::deviceFileThatIsAPipeIsLeftAlone_data()
{
    // The test opens the read end of the pipe in one row only.
    QTest::addColumn<bool>("withReader");
    QTest::newRow("named pipe") << false;
    QTest::newRow("named pipe with a reader") << true;
}

void TestFunnelEvents::deviceFileThatIsAPipeIsLeftAlone()
{
    QFETCH(bool, withReader);
    QVERIFY(QDir().mkpath(deviceFolder()));
    const QByteArray pipe = QFile::encodeName(deviceFilePath());
    QCOMPARE(::mkfifo(pipe.constData(), 0600), 0);
    // O_NONBLOCK lets the read end of a FIFO open at once, without waiting for a writer.
    const int reader = withReader ? ::open(pipe.constData(), O_RDONLY | O_NONBLOCK) : -1;
    QVERIFY(reader >= 0 || !withReader);
    // Also closes the descriptor when a QVERIFY below fails and returns early.
    const auto closeReader = qScopeGuard([reader] {
        if (reader >= 0)
            ::close(reader);
    });
    // A writer waiting for a reader holds the event for good: after two seconds one comes, and stays until
    // the writing is over.
    TPipeRelease release(pipe, TPipeRelease::EEnd::Reader, 2000);
    application()->sendFunnelEvent(QStringLiteral("launcher_started"), QStringLiteral("FunnelStartedFirst"));
    release.finish();
    QVERIFY2(!release.released(), "the device file was opened as a named pipe and waited for a reader");
    QTRY_COMPARE_WITH_TIMEOUT(application()->getPendingFunnelRequests(), 0, 10000);
    // The event is still posted with a fresh identifier even though the device file cannot be
    // written.
    QCOMPARE(server->requests(funnelPath).at(0).body, expectedBody("", true, storedIdentifier(), "launcher_started"));
    struct stat info;
    // lstat examines the path itself, so the check fails if a regular file or a link has replaced
    // the pipe.
    QCOMPARE(::lstat(pipe.constData(), &info), 0);
    QVERIFY(S_ISFIFO(info.st_mode));
    if (reader >= 0) {
        char byte;
        // A result of 0 (no writer) or -1 (no data on a non-blocking read) means nothing was
        // written into the pipe.
        QVERIFY(::read(reader, &byte, 1) <= 0);
    }
}

void TestFunnelEvents::failedPostsAreRetried()
{
    // Three 500 answers come before a normal one, so the fourth attempt is the first to succeed.
    server->setScript(funnelPath, firstRequests(3, TResponse::withStatus(500), TResponse {}));
    // The count of pending events must not drop to 0 in the pauses between attempts.
    int lowestWhileRetrying = 1;
    QTimer sampler;
    // A 1 ms sampler polls often enough to catch a drop to 0 during the pauses between attempts.
    sampler.setInterval(1);
    connect(&sampler, &QTimer::timeout, this, [&] {
        // Samples only before the fourth post arrives; after that the count may drop to 0.
        if (server->requestCount(funnelPath) < 4)
            lowestWhileRetrying = qMin(lowestWhileRetrying, application()->getPendingFunnelRequests());
    });

    QElapsedTimer clock;
    clock.start();
    application()->sendFunnelEvent(QStringLiteral("download_started"), QStringLiteral("FunnelDownloadStartedFirst"));
    // Started after the send, when the count is already 1.
    sampler.start();
    QTRY_COMPARE_WITH_TIMEOUT(application()->getPendingFunnelRequests(), 0, 10000);
    sampler.stop();

    QCOMPARE(server->requestCount(funnelPath), 4);
    // Three pauses between four attempts must take at least 75 ms in total, that is at least 25 ms
    // each.
    QVERIFY2(clock.elapsed() >= 3 * 25, QByteArray::number(clock.elapsed()).constData());
    QCOMPARE(lowestWhileRetrying, 1);
    const QByteArray body = expectedBody("", true, storedIdentifier(), "download_started");
    // Every retry repeats the same body, still with "first": true.
    for (const korvane::test::TRecordedRequest& post : server->requests(funnelPath))
        QCOMPARE(post.body, body);
    QCOMPARE(QSettings().value(QStringLiteral("FunnelDownloadStartedFirst")).toBool(), false);
}

void TestFunnelEvents::sixFailuresKeepTheFlag()
{
    // Six failing answers use up every attempt; a normal answer follows for the seventh post.
    server->setScript(funnelPath, firstRequests(6, TResponse::withStatus(503), TResponse {}));
    QTest::ignoreMessage(QtCriticalMsg, "All retry attempts failed for Step: \"download_10pct\"");
    application()->sendFunnelEvent(QStringLiteral("download_10pct"), QStringLiteral("FunnelDownload10PctFirst"));
    QTRY_COMPARE_WITH_TIMEOUT(application()->getPendingFunnelRequests(), 0, 10000);
    // Waits a little longer after the count reaches 0 so that a late extra attempt would still be
    // counted.
    QTest::qWait(100);
    QCOMPARE(server->requestCount(funnelPath), 6);
    // With a default of true, the check passes whether the flag is still true or was never
    // written; it was not cleared.
    QVERIFY(QSettings().value(QStringLiteral("FunnelDownload10PctFirst"), true).toBool());

    // The next event of the step is again the first one; this time it gets through.
    application()->sendFunnelEvent(QStringLiteral("download_10pct"), QStringLiteral("FunnelDownload10PctFirst"));
    QTRY_COMPARE_WITH_TIMEOUT(application()->getPendingFunnelRequests(), 0, 10000);
    QCOMPARE(server->requestCount(funnelPath), 7);
    QCOMPARE(server->requests(funnelPath).last().body, expectedBody("", true, storedIdentifier(), "download_10pct"));
    QCOMPARE(QSettings().value(QStringLiteral("FunnelDownload10PctFirst")).toBool(), false);
}

void TestFunnelEvents::oversizedAnswerIsNotRead_data()
{
    QTest::addColumn<int>("status");
    // Accepted ends after a single post; a server error uses all six attempts, as in
    // sixFailuresKeepTheFlag.
    QTest::addColumn<int>("posts");
    // The answer announces 64 MiB and stalls for good after 4 MiB. Its status still tells whether the
    // event got through.
    QTest::newRow("accepted") << 200 << 1;
    QTest::newRow("server error") << 500 << 6;
}

void TestFunnelEvents::oversizedAnswerIsNotRead()
{
    QFETCH(int, status);
    QFETCH(int, posts);
    TResponse huge = TResponse::withStatus(status);
    huge.body = QByteArray(64 * 1024 * 1024, 'x');
    huge.stallAfterBytes = 4 * 1024 * 1024;
    // The 120-second stall is far past the 10-second wait below, so the test can only pass if the
    // client stops reading early.
    huge.stallMs = 120000;
    server->setScript(funnelPath, { huge });
    if (status == 200)
        QTest::ignoreMessage(
            QtInfoMsg, "Funnel response received (Step: \"download_25pct\" ): \"(larger than 65536 bytes, not read)\"");
    else
        QTest::ignoreMessage(QtCriticalMsg, "All retry attempts failed for Step: \"download_25pct\"");

    application()->sendFunnelEvent(QStringLiteral("download_25pct"), QStringLiteral("FunnelDownload25PctFirst"));
    QTRY_COMPARE_WITH_TIMEOUT(application()->getPendingFunnelRequests(), 0, 10000);
    QCOMPARE(server->requestCount(funnelPath), posts);
    // The flag is cleared only when the answer was accepted.
    QCOMPARE(QSettings().value(QStringLiteral("FunnelDownload25PctFirst"), true).toBool(), status != 200);
}

void TestFunnelEvents::eventsBuiltBeforeTheFirstReplyAllSayFirst()
{
    // The 100 ms delay keeps the first answer from arriving before the second event is built.
    server->setScript(funnelPath, { TResponse::delayed(100) });
    application()->sendFunnelEvent(
        QStringLiteral("launcher_verified"), QStringLiteral("FunnelFinished_VerifyingFirst"));
    application()->sendFunnelEvent(
        QStringLiteral("launcher_verified"), QStringLiteral("FunnelFinished_VerifyingFirst"));
    QCOMPARE(application()->getPendingFunnelRequests(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(application()->getPendingFunnelRequests(), 0, 10000);
    // Both events say first, because the flag changes only when a reply comes in.
    const QByteArray body = expectedBody("", true, storedIdentifier(), "launcher_verified");
    QCOMPARE(server->requestCount(funnelPath), 2);
    QCOMPARE(server->requests(funnelPath).at(0).body, body);
    QCOMPARE(server->requests(funnelPath).at(1).body, body);
}

void TestFunnelEvents::accountGroupKeyIsSent()
{
    // AppDataLocation depends on the application and organisation names that main sets.
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QVERIFY(QDir().mkpath(appData));
    const QString keyFile = appData + QStringLiteral("/accountgroup.json");
    {
        QFile file(keyFile);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The key holds escaped quotes; getAccountGroupKey returns them unescaped, and
        // expectedBody is given the escaped form because it pastes values raw.
        file.write(R"({"Key": "group \"7\""})");
    }
    application()->readAccountGroupKey();
    QCOMPARE(application()->getAccountGroupKey(), QStringLiteral("group \"7\""));

    application()->sendFunnelEvent(QStringLiteral("download_50pct"), QStringLiteral("FunnelDownload50PctFirst"));
    QTRY_COMPARE_WITH_TIMEOUT(application()->getPendingFunnelRequests(), 0, 10000);
    QCOMPARE(server->requests(funnelPath).at(0).body,
        expectedBody("group \\\"7\\\"", true, storedIdentifier(), "download_50pct"));

    QVERIFY(QFile::remove(keyFile));
    // With the file gone, the key is read back as empty, so later tests send an empty
    // accountgroupkey.
    application()->readAccountGroupKey();
    QVERIFY(application()->getAccountGroupKey().isEmpty());
}

void TestFunnelEvents::missingFunnelAddressFailsEveryAttempt_data()
{
    QTest::addColumn<bool>("hasConfiguration");
    // Covers both cases: no configuration at all, and a configuration whose funnel address is
    // empty.
    QTest::newRow("no configuration") << false;
    QTest::newRow("configuration without funnel") << true;
}

void TestFunnelEvents::missingFunnelAddressFailsEveryAttempt()
{
    QFETCH(bool, hasConfiguration);
    if (hasConfiguration)
        useFunnelAddress(QUrl());
    else
        application()->getConfigurationHandler()->configuration.reset();

    QTest::ignoreMessage(QtCriticalMsg, "All retry attempts failed for Step: \"download_75pct\"");
    application()->sendFunnelEvent(QStringLiteral("download_75pct"), QStringLiteral("FunnelDownload75PctFirst"));
    QTRY_COMPARE_WITH_TIMEOUT(application()->getPendingFunnelRequests(), 0, 10000);
    // requestCount without a path counts every request, so not a single attempt reached the
    // server.
    QCOMPARE(server->requestCount(), 0);
    QVERIFY(QSettings().value(QStringLiteral("FunnelDownload75PctFirst"), true).toBool());
}

void TestFunnelEvents::exitPollWaitsForPendingEvents()
{
    // The 300 ms delay keeps the event pending while the first poll runs.
    server->setScript(funnelPath, { TResponse::delayed(300) });
    application()->sendFunnelEvent(
        QStringLiteral("launcher_downloaded"), QStringLiteral("FunnelFinishedDownloadingFirst"));
    QTest::ignoreMessage(QtInfoMsg, "Delaying exit, pending funnel requests: 1");
    // A direct call while one event is pending only logs and leaves the loop running.
    application()->onExitDelayTimerExpired();

    // The poll, as the exit timer runs it, ends the event loop with 0 once the event is through.
    QEventLoop loop;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [this] { application()->onExitDelayTimerExpired(); });
    poll.start(20);
    // The 10-second fallback exits with 99, so a timeout cannot look like the expected 0.
    QTimer::singleShot(10000, &loop, [&loop] { loop.exit(99); });
    QCOMPARE(loop.exec(), 0);
    QCOMPARE(application()->getPendingFunnelRequests(), 0);
    QCOMPARE(server->requestCount(funnelPath), 1);
    QCOMPARE(QSettings().value(QStringLiteral("FunnelFinishedDownloadingFirst")).toBool(), false);
}

void TestFunnelEvents::lastAnswerEndsAWaitingRun()
{
    // The poll would come only after the test's limit: the answer itself must end the run.
    application()->setExitPollInterval(60000);
    // Restores the interval on every exit path, including a failed check.
    const auto restore = qScopeGuard([this] { application()->setExitPollInterval(200); });
    // Two delayed answers make the second one the last to arrive, so the run can only end after
    // both posts are done.
    server->setScript(funnelPath, { TResponse::delayed(200), TResponse::delayed(300) });
    application()->sendFunnelEvent(
        QStringLiteral("launcher_verified"), QStringLiteral("FunnelFinished_VerifyingFirst"));
    application()->sendFunnelEvent(
        QStringLiteral("launcher_downloaded"), QStringLiteral("FunnelFinishedDownloadingFirst"));
    QTest::ignoreMessage(QtInfoMsg, "Delaying exit, pending funnel requests: 2");
    bool left = false;
    // The callback records that it ran; its return value is 0.
    application()->leaveAfterFunnelPosts([&left] {
        left = true;
        return 0;
    });
    // Event loops no longer run once the run was ended before, so events are processed by hand.
    QTRY_VERIFY_WITH_TIMEOUT(left, 5000);
    QCOMPARE(application()->getPendingFunnelRequests(), 0);
    QCOMPARE(server->requestCount(funnelPath), 2);
    // The exit delay timer must be stopped once the last answer has ended the run.
    QVERIFY(!application()->getExitDelayTimer().isActive());
}

int main(int argc, char** argv)
{
    // A private home for the settings store and the data locations.
    QTemporaryDir home;
    // Without a private home the tests would write to the user's settings and data, so the run
    // stops here.
    if (!home.isValid())
        return 1;
    // The variables are set before the application is created, so QSettings and QStandardPaths
    // find the temporary folders.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.path() + QStringLiteral("/cache")));

    TLauncherApplication application(argc, argv);
    // Tests reach the application through this pointer, via application().
    TLauncherApplication::instance = &application;
    // These names decide the settings file and the AppDataLocation folder that the tests read and
    // write.
    QCoreApplication::setApplicationName(korvane::launcher::applicationName);
    QCoreApplication::setOrganizationName(korvane::launcher::organisationName);
    TestFunnelEvents test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_funnelevents.moc"
