/*
 * Tests TDownloadPool against loopback servers scripted per path, each test running twice through
 * initTestCase_data: once with the framework's manager and once with the wrapper's own HTTP
 * client. TPoolFixture builds the pool over a wrapper around a shared manager and records every
 * success, failure, progress URL and finish order. Tests compare those records with the server's
 * request counts, concurrency and recorded headers. The cases cover URL checks, queue order and
 * repeats, the concurrency limit, the keep-until-removed mode, follow-ups, retries with pauses and
 * time-outs, body bounds, stale replies, teardown, and host-pinned requests through a test host
 * lookup. cleanup undoes that lookup after each test.
 */
#include "shared/downloadpool.h"
#include "shared/launcherutils.h"
#include "shared/networkaccessmanagerwrapper.h"

#include "support/loopbackserver.h"
#include "support/loopbackserverthread.h"
#include "support/messagecapture.h"
#include "support/testcertificate.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <zlib.h>

using namespace korvane::test;
using shared::TDownloadPool;
using shared::TLauncherUtils;

Q_DECLARE_METATYPE(korvane::test::TScript)
Q_DECLARE_METATYPE(korvane::test::TResponse)

using korvane::test::TMessages;

namespace {

// A pool over its own manager, with every signal it emits recorded. In the "own client" round of the
// test, plain-http requests go through the wrapper's own HTTP client, as an installation's chunks do.
struct TPoolFixture
{
    // Shared with the wrapper; the replies it parents are what liveReplies counts alongside the
    // wrapper's own.
    std::shared_ptr<QNetworkAccessManager> manager = std::make_shared<QNetworkAccessManager>();
    std::shared_ptr<TDownloadPool> pool;
    QList<QPair<QUrl, QByteArray>> successes;
    QList<QPair<QUrl, QNetworkReply::NetworkError>> failures;
    QStringList errorTexts;
    QList<QUrl> progressUrls;
    QList<QUrl> finishOrder;

    // Reads the global ownClient row, so a fixture can only be built inside a test function. Each
    // connection uses the pool as its context, so recording stops when the pool is destroyed. The
    // default retry pause is 250 ms.
    TPoolFixture(int Limit, bool RemoveOnFinish, qint64 MaxBodyBytes = 0, shared::TMilliseconds RetryPause = 250)
    {
        QFETCH_GLOBAL(bool, ownClient);
        auto wrapper = std::make_shared<shared::QNetworkAccessManagerWrapper>(manager);
        if (ownClient)
            wrapper->sendThroughOwnClient();
        // Held weakly: once nothing else keeps the wrapper, liveReplies counts the manager's
        // replies only.
        managers = wrapper;
        pool = std::make_shared<TDownloadPool>(Limit, wrapper, RemoveOnFinish, MaxBodyBytes, RetryPause);
        QObject::connect(
            pool.get(), &TDownloadPool::success, pool.get(), [this](const QUrl& Url, const QByteArray& Data) {
                successes.append({ Url, Data });
                finishOrder.append(Url);
            });
        QObject::connect(pool.get(), &TDownloadPool::failed, pool.get(),
            [this](const QUrl& Url, QNetworkReply::NetworkError Code, const QString& Text) {
                failures.append({ Url, Code });
                errorTexts.append(Text);
                finishOrder.append(Url);
            });
        QObject::connect(pool.get(), &TDownloadPool::progress, pool.get(),
            [this](const QUrl& Url, qint64) { progressUrls.append(Url); });
    }
    // Each report counts once, so tests wait for this to reach the number of URLs and then settle
    // to see that it stays there.
    qsizetype finished() const { return successes.size() + failures.size(); }
    // Replies not yet released, of the manager or of the own client.
    qsizetype liveReplies() const
    {
        const auto wrapper = managers.lock();
        return manager->findChildren<QNetworkReply*>().size()
            + (wrapper ? wrapper->findChildren<QNetworkReply*>().size() : 0);
    }
    std::weak_ptr<shared::QNetworkAccessManagerWrapper> managers;
};

// Unlike a sleep, keeps processing events in 10 ms steps, so replies, timers and queued signals go
// on running for the whole span.
void settle(int Ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < Ms)
        QTest::qWait(10);
}

// 1,100 bytes: eleven bytes repeated 100 times.
const QByteArray body = QByteArray("chunk-data-").repeated(100);

// A retry pause short enough for tables of many retries, long enough to tell from none.
constexpr shared::TMilliseconds shortRetryPause = 60;
// The least a pause may measure, with the timer's slack.
constexpr int pauseFloor = int(shortRetryPause) - 10;

// Data in the gzip format, as a server sends it with "Content-Encoding: gzip".
QByteArray gzipped(const QByteArray& Data)
{
    // A window-bits value of 16 + MAX_WBITS asks zlib for a gzip header and trailer instead of the
    // zlib ones.
    z_stream stream {};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound gives the most the output can take, so one deflate call with Z_FINISH is
    // enough; the buffer is then cut to what was written.
    QByteArray packed(qsizetype(deflateBound(&stream, uLong(Data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.constData()));
    stream.avail_in = uInt(Data.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = uInt(packed.size());
    const bool ended = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    packed.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    // An empty array marks a failed init or a stream that did not end.
    return ended ? packed : QByteArray();
}

} // namespace

class TestDownloadPool : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void cleanup();

    void setsTheRedirectPolicy();
    void rejectsInvalidUrls_data();
    void rejectsInvalidUrls();
    void movesARepeatedQueuedUrlToTheBack();
    void ignoresActiveUrls();
    void listenerMayRequestTheSameUrlAgain();
    void limitsConcurrentDownloads();
    void limitAndRetriesHoldTogether_data();
    void limitAndRetriesHoldTogether();
    void finishedUrlHoldsItsPlaceUntilRemoved();
    void followUpsGoOutWhileThisThreadIsBusy_data();
    void followUpsGoOutWhileThisThreadIsBusy();
    void urlRequestedAheadAndAgainMovesToTheBack();
    void retries_data();
    void retries();
    void retryKeepsTheTimeOut();
    void removeDuringRetryPauseCancelsTheRetry();
    void staleRetryTimerStartsNothing_data();
    void staleRetryTimerStartsNothing();
    void fileUrlsAreNotRetried();
    void transportFaults_data();
    void transportFaults();
    void slowBodyEndsAtTheSpeedFloor();
    void bodyBeyondTheBoundIsRefused_data();
    void bodyBeyondTheBoundIsRefused();
    void staleFinishIsSilent_data();
    void staleFinishIsSilent();
    void removeAbortsARunningAttempt();
    void destroyingThePoolAbortsItsReplies();
    void listenerMayDestroyThePool();
    void pinnedRequestKeepsHostNameAndCallersUrl();
    void pinnedRequestFollowsRedirects_data();
    void pinnedRequestFollowsRedirects();
    void pinnedRequestRedirectedToAnotherHostAsksItByItsName();
};

// Every test runs once per row: with the framework's manager, and with requests sent through the
// wrapper's own client.
void TestDownloadPool::initTestCase_data()
{
    QTest::addColumn<bool>("ownClient");
    QTest::newRow("framework") << false;
    QTest::newRow("own client") << true;
}

// Pinned-request tests switch on IPv4 mode and install a host lookup; both are undone after every
// test so no later test sees them.
void TestDownloadPool::cleanup()
{
    TLauncherUtils::ipV4Mode = false;
    TLauncherUtils::resetTestSeams();
}

void TestDownloadPool::setsTheRedirectPolicy()
{
    TPoolFixture fixture(6, true);
    // The policy is checked on the manager passed in, not on the wrapper, so the pool must set it
    // where the requests are made.
    QCOMPARE(fixture.manager->redirectPolicy(), QNetworkRequest::NoLessSafeRedirectPolicy);
    QCOMPARE(fixture.pool->GetMaxConcurrentDownloads(), 6);
}

void TestDownloadPool::rejectsInvalidUrls_data()
{
    QTest::addColumn<QUrl>("url");
    // Valid as a URL, but relative, with no host to ask.
    QTest::newRow("relative") << QUrl("chunks/ab");
    QTest::newRow("empty") << QUrl();
    QTest::newRow("no scheme") << QUrl("//host.test/a");
    // 99999 is above 65535, so the URL itself is invalid.
    QTest::newRow("bad port") << QUrl("http://host.test:99999/a");
}

void TestDownloadPool::rejectsInvalidUrls()
{
    QFETCH(QUrl, url);
    TPoolFixture fixture(2, true);
    QString errorString;
    QObject::connect(fixture.pool.get(), &TDownloadPool::failed,
        [&](const QUrl&, QNetworkReply::NetworkError, const QString& Text) { errorString = Text; });
    // No wait follows: an invalid URL is reported from inside Download, before it returns, and is
    // never queued.
    fixture.pool->Download(url, 3, 1000);
    QCOMPARE(fixture.failures.size(), 1);
    QCOMPARE(fixture.failures.first().first, url);
    QCOMPARE(fixture.failures.first().second, QNetworkReply::ProtocolInvalidOperationError);
    QCOMPARE(errorString, QString("Invalid URL"));
    QCOMPARE(fixture.pool->GetPendingDownloadCount(), 0);
}

void TestDownloadPool::movesARepeatedQueuedUrlToTheBack()
{
    TLoopbackServer server;
    server.setBody("/a", "a");
    server.setBody("/b", "b");
    server.setScript("/a", { TResponse::delayed(400) });
    // A limit of 0 starts nothing, so all three calls only fill the queue.
    TPoolFixture fixture(0, true);
    fixture.pool->Download(server.url("/a"), 0, 100);
    fixture.pool->Download(server.url("/b"), 0, 5000);
    fixture.pool->Download(server.url("/a"), 0, 5000);
    // The repeated /a is not added twice: the queue holds two URLs, and /a now stands behind /b.
    QCOMPARE(fixture.pool->GetPendingDownloadCount(), 2);
    QCOMPARE(fixture.pool->GetActiveDownloadCount(), 0);

    // Raising the limit starts the queue one URL at a time.
    fixture.pool->SetMaxConcurrentDownloads(1);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.finished(), 2, 5000);
    // b first; a with the second call's time-out, which outlasts the delay.
    QCOMPARE(fixture.finishOrder, (QList<QUrl> { server.url("/b"), server.url("/a") }));
    QCOMPARE(fixture.failures.size(), 0);
    QCOMPARE(server.requestCount("/a"), 1);
}

void TestDownloadPool::ignoresActiveUrls()
{
    TLoopbackServer server;
    server.setBody("/a", body);
    server.setScript("/a", { TResponse::delayed(200) });
    server.setBody("/retried", body);
    server.setScript("/retried", firstRequests(1, TResponse::withStatus(500)));

    // Running.
    TPoolFixture removing(4, true);
    // With the 200 ms delay, the second call finds /a running and is ignored.
    removing.pool->Download(server.url("/a"), 0, 5000);
    removing.pool->Download(server.url("/a"), 0, 5000);
    // In a retry pause.
    removing.pool->Download(server.url("/retried"), 1, 5000);
    // Waits for the first /a request and the first /retried one; the latter fails with 500, and
    // after 100 ms more it sits in its 250 ms retry pause.
    QVERIFY(server.waitForRequests(2));
    settle(100);
    removing.pool->Download(server.url("/retried"), 1, 5000);
    // Two reports, /a once and /retried once after its retry; the call made during the pause added
    // nothing, so /retried saw two requests.
    QTRY_COMPARE_WITH_TIMEOUT(removing.finished(), 2, 5000);
    settle(300);
    QCOMPARE(removing.successes.size(), 2);
    QCOMPARE(server.requestCount("/a"), 1);
    QCOMPARE(server.requestCount("/retried"), 2);

    // Finished but not removed.
    server.resetCounters();
    // With RemoveOnFinish false, a finished URL stays active until Remove, and a Download of it is
    // ignored meanwhile.
    TPoolFixture keeping(4, false);
    keeping.pool->Download(server.url("/a"), 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(keeping.successes.size(), 1, 5000);
    keeping.pool->Download(server.url("/a"), 0, 5000);
    settle(300);
    QCOMPARE(server.requestCount("/a"), 1);
    QCOMPARE(keeping.pool->GetActiveDownloadCount(), 1);
    // Only after Remove does the same URL download again, with a second request.
    keeping.pool->Remove(server.url("/a"));
    keeping.pool->Download(server.url("/a"), 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(keeping.successes.size(), 2, 5000);
    QCOMPARE(server.requestCount("/a"), 2);
}

void TestDownloadPool::listenerMayRequestTheSameUrlAgain()
{
    TLoopbackServer server;
    server.setBody("/a", "a");
    TPoolFixture fixture(1, true);
    const QUrl url = server.url("/a");
    // Connected after the fixture's handler, so successes already holds the first report here. The
    // URL asked for again from inside the handler must download anew.
    QObject::connect(fixture.pool.get(), &TDownloadPool::success, [&](const QUrl& Url, const QByteArray&) {
        if (fixture.successes.size() == 1)
            fixture.pool->Download(Url, 0, 5000);
    });
    fixture.pool->Download(url, 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.successes.size(), 2, 5000);
    QCOMPARE(server.requestCount("/a"), 2);
}

void TestDownloadPool::limitsConcurrentDownloads()
{
    TLoopbackServer server;
    TPoolFixture fixture(2, true);
    for (int i = 0; i < 5; ++i) {
        const QString path = QString("/c%1").arg(i);
        server.setBody(path, body);
        // Each response is held 150 ms, so all five calls are made while the first two still run.
        server.setScript(path, { TResponse::delayed(150) });
        fixture.pool->Download(server.url(path), 0, 5000);
    }
    // Pending counts running downloads with queued ones: 2 running and 3 waiting make 5.
    QCOMPARE(fixture.pool->GetActiveDownloadCount(), 2);
    QCOMPARE(fixture.pool->GetPendingDownloadCount(), 5);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.successes.size(), 5, 10000);
    // The server never saw more than the limit at once.
    QCOMPARE(server.maxConcurrentRequests(), 2);
    QCOMPARE(fixture.pool->GetPendingDownloadCount(), 0);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(server.requestCount(QString("/c%1").arg(i)), 1);
}

void TestDownloadPool::limitAndRetriesHoldTogether_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("removeOnFinish");
    QTest::newRow("limit 4") << 4 << true;
    QTest::newRow("limit 3, held until removed") << 3 << false;
}

void TestDownloadPool::limitAndRetriesHoldTogether()
{
    QFETCH(int, limit);
    QFETCH(bool, removeOnFinish);

    TLoopbackServer server;
    constexpr int count = 9;
    for (int i = 0; i < count; ++i) {
        const QString path = QString("/m%1").arg(i);
        server.setBody(path, body + path.toUtf8());
        server.setScript(path, { TResponse::delayed(100) });
    }
    // The first ones fill the limit; failed attempts go out again within it.
    server.setScript("/m7", firstRequests(2, TResponse::withStatus(500), TResponse::delayed(100)));
    server.setScript("/m8", firstRequests(1, TResponse::dropped(100), TResponse::delayed(100)));
    // A 60 ms pause keeps the retries quick.
    TPoolFixture fixture(limit, removeOnFinish, 0, shortRetryPause);
    // In the kept mode each finished URL holds its place, so the handler removes it to let the
    // next one start.
    if (!removeOnFinish) {
        QObject::connect(fixture.pool.get(), &TDownloadPool::success, fixture.pool.get(),
            [&fixture](const QUrl& Url, const QByteArray&) { fixture.pool->Remove(Url); });
    }
    for (int i = 0; i < count; ++i)
        fixture.pool->Download(server.url(QString("/m%1").arg(i)), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.successes.size(), count, 15000);
    QCOMPARE(fixture.failures.size(), 0);
    // Equal, not just at most: the limit was both filled and kept while retries went out.
    QCOMPARE(server.maxConcurrentRequests(), limit);
    // Each body ends with its own path, so a mix-up between URLs shows here.
    for (const auto& [url, data] : std::as_const(fixture.successes))
        QCOMPARE(data, body + url.path().toUtf8());
    QCOMPARE(server.requestCount("/m7"), 3);
    QCOMPARE(server.requestCount("/m8"), 2);
    QCOMPARE(server.requestCount(), count + 3);
    QCOMPARE(fixture.pool->GetPendingDownloadCount(), 0);
}

void TestDownloadPool::finishedUrlHoldsItsPlaceUntilRemoved()
{
    TLoopbackServer server;
    server.setBody("/a", "a");
    server.setBody("/b", "b");
    // Limit 1, kept: the finished /a keeps the only place.
    TPoolFixture fixture(1, false);
    fixture.pool->Download(server.url("/a"), 0, 5000);
    fixture.pool->Download(server.url("/b"), 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.successes.size(), 1, 5000);
    settle(300);
    QCOMPARE(server.requestCount("/b"), 0);
    QCOMPARE(fixture.pool->GetActiveDownloadCount(), 1);
    // Pending still counts the finished /a beside the queued /b.
    QCOMPARE(fixture.pool->GetPendingDownloadCount(), 2);

    // Removing /a frees the place, and /b starts.
    fixture.pool->Remove(server.url("/a"));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.successes.size(), 2, 5000);
    QCOMPARE(fixture.successes.last(), qMakePair(server.url("/b"), QByteArray("b")));
}

void TestDownloadPool::followUpsGoOutWhileThisThreadIsBusy_data()
{
    QTest::addColumn<int>("allowed");
    QTest::addColumn<int>("requestsWhileBusy");
    QTest::newRow("none allowed: the next waits for this thread") << 0 << 1;
    QTest::newRow("two bodies allowed for") << 2 << 3;
}

void TestDownloadPool::followUpsGoOutWhileThisThreadIsBusy()
{
    QFETCH_GLOBAL(bool, ownClient);
    QFETCH(int, allowed);
    QFETCH(int, requestsWhileBusy);
    // The framework's manager has no follow-ups: its connections wait for this thread.
    const int expected = ownClient ? requestsWhileBusy : 1;
    constexpr int count = 5;
    // The server runs in its own thread, so it can answer and count requests while this thread is
    // blocked in the handler below.
    TServerThread server([](TLoopbackServer& Server) {
        for (int i = 0; i < count; ++i)
            Server.setBody(QString("/f%1").arg(i), body + QByteArray::number(i));
        // The follow-ups are made one by one as the URLs are asked for: held by the client before the
        // first body ends, however slow this thread is at making them.
        Server.setScript("/f0", { TResponse::delayed(300) });
    });
    TPoolFixture fixture(1, true);
    fixture.pool->SetFollowUps(3);
    fixture.pool->AllowEarlyFollowUps(allowed);
    int seenWhileBusy = -1;
    // Runs once, at the first success. It blocks this thread, waiting up to 5 s for the expected
    // count, then 150 ms more before taking the count that is checked.
    QObject::connect(fixture.pool.get(), &TDownloadPool::success, fixture.pool.get(), [&] {
        if (seenWhileBusy >= 0)
            return;
        // This thread is busy with the first body: only requests that need no word from it go out.
        QElapsedTimer busy;
        busy.start();
        while (server->requestCount() < expected && busy.elapsed() < 5000)
            QThread::msleep(2);
        QThread::msleep(150); // a request past the allowance would show here
        seenWhileBusy = server->requestCount();
    });
    QList<QUrl> urls;
    for (int i = 0; i < count; ++i) {
        urls << server->url(QString("/f%1").arg(i));
        fixture.pool->Download(urls.last(), 0, 5000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(fixture.successes.size(), count, 10000);
    QCOMPARE(seenWhileBusy, expected);
    // Reports still come in the order the URLs were asked for.
    QCOMPARE(fixture.finishOrder, urls);
    for (int i = 0; i < count; ++i)
        QCOMPARE(fixture.successes[i].second, body + QByteArray::number(i));
    QCOMPARE(server->maxConcurrentRequests(), 1);
    // All five requests went over one connection, never more than one at a time on the server.
    QCOMPARE(server->connectionCount(), 1);
    QCOMPARE(server->requestCount(), count);
    QCOMPARE(fixture.pool->GetPendingDownloadCount(), 0);
}

void TestDownloadPool::urlRequestedAheadAndAgainMovesToTheBack()
{
    TLoopbackServer server;
    for (const char* path : { "/a", "/b", "/c", "/d" })
        server.setBody(path, path);
    server.setScript("/a", { TResponse::delayed(300) });
    TPoolFixture fixture(1, true);
    fixture.pool->SetFollowUps(2);
    for (const char* path : { "/a", "/b", "/c", "/d" })
        fixture.pool->Download(server.url(path), 0, 5000);
    // With the own client b and c are requested ahead of their turn; b asked for again goes behind d.
    fixture.pool->Download(server.url("/b"), 0, 5000);
    // The repeated /b is not counted again: four URLs are still pending.
    QCOMPARE(fixture.pool->GetPendingDownloadCount(), 4);
    // c, started from ahead and finished, is asked for once more.
    bool again = false;
    QObject::connect(fixture.pool.get(), &TDownloadPool::success, fixture.pool.get(), [&](const QUrl& Url) {
        if (Url == server.url("/c") && !std::exchange(again, true))
            fixture.pool->Download(Url, 0, 5000);
    });
    QTRY_COMPARE_WITH_TIMEOUT(fixture.finished(), 5, 5000);
    settle(100);
    // /a is held 300 ms; /b goes behind /d, and /c's second request comes last.
    QCOMPARE(fixture.finishOrder,
        (QList<QUrl> { server.url("/a"), server.url("/c"), server.url("/d"), server.url("/b"), server.url("/c") }));
    QCOMPARE(fixture.failures.size(), 0);
    // One request for /b, though it was asked for twice and may have been requested ahead of its
    // turn.
    QCOMPARE(server.requestCount("/b"), 1);
    QCOMPARE(server.requestCount("/c"), 2);
    QCOMPARE(fixture.pool->GetPendingDownloadCount(), 0);
    // No reply outlives the run, not even one made ahead for a URL that later moved.
    QTRY_COMPARE_WITH_TIMEOUT(fixture.liveReplies(), 0, 2000);
}

void TestDownloadPool::retries_data()
{
    QTest::addColumn<TScript>("script");
    QTest::addColumn<int>("retries");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("expectedRequests");
    QTest::addColumn<int>("expectedCode");
    QTest::addColumn<int>("minimumMs");

    const TResponse serverError = TResponse::withStatus(500);
    QTest::newRow("4 failures, retries 5")
        << firstRequests(4, serverError) << 5 << 5000 << 5 << int(QNetworkReply::NoError) << 4 * pauseFloor;
    QTest::newRow("always fails, retries 5")
        << TScript { serverError } << 5 << 5000 << 6 << int(QNetworkReply::InternalServerError) << 5 * pauseFloor;
    QTest::newRow("always fails, retries 1")
        << TScript { serverError } << 1 << 5000 << 2 << int(QNetworkReply::InternalServerError) << pauseFloor;
    // No retries: one request and no pause.
    QTest::newRow("retries 0") << TScript { TResponse::withStatus(404) } << 0 << 5000 << 1
                               << int(QNetworkReply::ContentNotFoundError) << 0;
    QTest::newRow("dropped, then fine") << firstRequests(2, TResponse::dropped(100)) << 2 << 5000 << 3
                                        << int(QNetworkReply::NoError) << 2 * pauseFloor;
    // Each of the two attempts times out at 200 ms, counted at 190 for timer slack, plus one
    // pause: 50 + 380 = 430 ms.
    QTest::newRow("time-out") << TScript { TResponse::delayed(3000) } << 1 << 200 << 2
                              << int(QNetworkReply::OperationCanceledError) << pauseFloor + 2 * 190;
}

void TestDownloadPool::retries()
{
    QFETCH(TScript, script);
    QFETCH(int, retries);
    QFETCH(int, timeout);
    QFETCH(int, expectedRequests);
    QFETCH(int, expectedCode);
    QFETCH(int, minimumMs);

    TLoopbackServer server;
    server.setBody("/x", body);
    server.setScript("/x", script);
    TPoolFixture fixture(2, true, 0, shortRetryPause);
    QElapsedTimer clock;
    clock.start();
    fixture.pool->Download(server.url("/x"), retries, timeout);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.finished(), 1, 15000);
    const qint64 elapsed = clock.elapsed();
    // After the report nothing more may come: no second report and no extra request.
    settle(400);
    QCOMPARE(fixture.finished(), 1);
    QCOMPARE(server.requestCount("/x"), expectedRequests);
    if (expectedCode == QNetworkReply::NoError) {
        QCOMPARE(fixture.successes.first(), qMakePair(server.url("/x"), body));
    } else {
        QCOMPARE(fixture.failures.first(), qMakePair(server.url("/x"), QNetworkReply::NetworkError(expectedCode)));
    }
    // The elapsed time is printed when it falls short.
    QVERIFY2(elapsed >= minimumMs, qPrintable(QString::number(elapsed)));
    QCOMPARE(fixture.pool->GetPendingDownloadCount(), 0);
}

void TestDownloadPool::retryKeepsTheTimeOut()
{
    TLoopbackServer server;
    server.setBody("/slow", body);
    server.setScript("/slow", firstRequests(2, TResponse::delayed(2000)));
    TPoolFixture fixture(1, true, 0, shortRetryPause);
    QElapsedTimer clock;
    clock.start();
    // Two timed-out attempts at 300 ms, two 60 ms pauses and the answer come to well under the
    // 2000 ms delay; an attempt that waited the delay out would break the bound.
    fixture.pool->Download(server.url("/slow"), 2, 300);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.finished(), 1, 10000);
    // Each retry timed out after 300 ms like the first attempt, instead of waiting out the delay.
    QCOMPARE(server.requestCount("/slow"), 3);
    QCOMPARE(fixture.successes.size(), 1);
    QVERIFY(clock.elapsed() < 2000);
}

void TestDownloadPool::removeDuringRetryPauseCancelsTheRetry()
{
    TLoopbackServer server;
    // The single scripted 500 answers every request to /a.
    server.setScript("/a", { TResponse::withStatus(500) });
    server.setBody("/b", "b");
    TMessages messages;
    // Limit 1, kept: /a in its retry pause holds the only place, so /b waits.
    TPoolFixture fixture(1, false);
    fixture.pool->Download(server.url("/a"), 3, 5000);
    fixture.pool->Download(server.url("/b"), 0, 5000);
    // The log line marks the start of /a's pause.
    QTRY_COMPARE_WITH_TIMEOUT(messages.matching("Retry download in").size(), 1, 5000);
    QCOMPARE(server.requestCount("/b"), 0);

    // Remove during the pause frees the place for /b. When the pause ends, the retry is dropped
    // with a 'skipped' line naming /a, and nothing is reported for it.
    fixture.pool->Remove(server.url("/a"));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.successes.size(), 1, 5000);
    QCOMPARE(fixture.successes.first().first, server.url("/b"));
    QTRY_COMPARE_WITH_TIMEOUT(messages.matching("skipped").size(), 1, 2000);
    QVERIFY(messages.matching("skipped").first().contains(server.url("/a").toString()));
    settle(400);
    // Only the first request reached the server.
    QCOMPARE(server.requestCount("/a"), 1);
    QCOMPARE(fixture.failures.size(), 0);
}

void TestDownloadPool::staleRetryTimerStartsNothing_data()
{
    QTest::addColumn<bool>("removeOnFinish");
    QTest::newRow("remove on finish") << true;
    QTest::newRow("kept until removed") << false;
}

void TestDownloadPool::staleRetryTimerStartsNothing()
{
    QFETCH(bool, removeOnFinish);
    // Removed during its retry pause and requested again at once: the new attempt runs when the
    // old pause ends, and the old retry must not start a second one beside it.
    TLoopbackServer server;
    server.setBody("/a", body);
    server.setScript("/a", { TResponse::withStatus(500), TResponse::delayed(600) });
    TMessages messages;
    TPoolFixture fixture(2, removeOnFinish);
    const QUrl url = server.url("/a");
    fixture.pool->Download(url, 3, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(messages.matching("Retry download in").size(), 1, 5000);
    fixture.pool->Remove(url);
    fixture.pool->Download(url, 0, 5000);
    // The new attempt's request reached the server.
    QVERIFY(server.waitForRequests(2));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.finished(), 1, 5000);
    settle(400);
    // The failed request and the new attempt; the old retry started none.
    QCOMPARE(server.requestCount("/a"), 2);
    QCOMPARE(fixture.successes.size(), 1);
    QCOMPARE(fixture.failures.size(), 0);
    // The old retry's timer logged its skip once.
    QCOMPARE(messages.matching("skipped").size(), 1);
}

void TestDownloadPool::fileUrlsAreNotRetried()
{
    QTemporaryDir folder;
    QFile file(folder.filePath("marker.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{}");
    file.close();

    TMessages messages;
    TPoolFixture fixture(2, true);
    const QUrl missing = QUrl::fromLocalFile(folder.filePath("missing.json"));
    // Five retries are allowed, yet only two attempts start in all: a failing file URL is reported
    // at once.
    fixture.pool->Download(missing, 5, 5000);
    fixture.pool->Download(QUrl::fromLocalFile(file.fileName()), 5, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.finished(), 2, 5000);
    settle(400);
    QCOMPARE(fixture.failures.size(), 1);
    QCOMPARE(fixture.failures.first().first, missing);
    QCOMPARE(fixture.successes.first().second, QByteArray("{}"));
    // One StartDownload line per URL.
    QCOMPARE(messages.matching("StartDownload").size(), 2);
}

void TestDownloadPool::transportFaults_data()
{
    QTest::addColumn<bool>("tls");
    // Appended to the server's address; it starts with "/" or "?".
    QTest::addColumn<QString>("target");
    QTest::addColumn<TResponse>("response");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("expectedCode");
    QTest::addColumn<QByteArray>("expectedBody");
    // The attempt ends within this, well before the server would have ended it.
    QTest::addColumn<int>("maximumMs");

    // 24 bytes × 4000 = 96,000 bytes of text that packs well under gzip.
    const QByteArray text = QByteArray("a chunk that packs well ").repeated(4000);
    const int none = int(QNetworkReply::NoError);
    const int cancelled = int(QNetworkReply::OperationCanceledError);

    TResponse huge;
    huge.body = QByteArray("x").repeated(1000);
    // 4 GiB announced, with only 1000 bytes sent.
    huge.announcedLength = qint64(4) << 30;
    // The pool's bound is 1 MiB.
    QTest::newRow("length of 4 GiB announced, and held")
        << false << "/x" << huge << 30000 << int(QNetworkReply::UnknownContentError) << QByteArray() << 5000;

    TResponse gzip;
    gzip.body = gzipped(text);
    gzip.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    // The pool must hand over the decoded text, not the packed bytes.
    QTest::newRow("gzip content encoding") << false << "/x" << gzip << 5000 << none << text << 5000;
    QTest::newRow("gzip content encoding, https") << true << "/x" << gzip << 5000 << none << text << 5000;

    // Bytes that are no body do not hold a transfer past its time-out.
    TResponse headerLines;
    headerLines.trickleCount = 40;
    headerLines.trickleEveryMs = 200;
    QTest::newRow("header lines trickle") << false << "/x" << headerLines << 1500 << cancelled << QByteArray() << 4000;
    TResponse interim = headerLines;
    interim.trickleInterim = true;
    interim.trickleEveryMs = 100;
    interim.trickleCount = 80;
    // 80 interim answers 100 ms apart also span 8 s.
    QTest::newRow("interim answers trickle") << false << "/x" << interim << 1500 << cancelled << QByteArray() << 4000;

    TResponse bareLineFeeds;
    bareLineFeeds.bareLineFeeds = true;
    QTest::newRow("head with bare line feeds") << false << "/x" << bareLineFeeds << 5000 << none << body << 5000;

    // A target with no path is requested as '/?x=1'.
    QTest::newRow("empty path with a query") << false << "?x=1" << TResponse {} << 5000 << none << body << 5000;

    QTest::newRow("error text, http") << false << "/missing/chunk" << TResponse::withStatus(404) << 5000
                                      << int(QNetworkReply::ContentNotFoundError) << QByteArray() << 5000;
    QTest::newRow("error text, https") << true << "/missing/chunk" << TResponse::withStatus(404) << 5000
                                       << int(QNetworkReply::ContentNotFoundError) << QByteArray() << 5000;
}

void TestDownloadPool::transportFaults()
{
    QFETCH(bool, tls);
    QFETCH(QString, target);
    QFETCH(TResponse, response);
    QFETCH(int, timeout);
    QFETCH(int, expectedCode);
    QFETCH(QByteArray, expectedBody);
    QFETCH(int, maximumMs);

    // Needed for the https rows.
    QVERIFY(TTestCertificate::trustLocalhost());
    TLoopbackServer server(tls ? TLoopbackServer::EMode::Tls : TLoopbackServer::EMode::Plain);
    // A query-only target is served from '/'.
    const QString path = target.startsWith('/') ? target : QStringLiteral("/");
    server.setBody(path, body);
    server.setScript(path, { response });
    // Built from the server's root with its path removed, so the target is appended as given.
    const QUrl url(server.url("/").toString(QUrl::RemovePath) + target);

    // Body bound of 1 MiB.
    TPoolFixture fixture(2, true, 1024 * 1024);
    QElapsedTimer clock;
    clock.start();
    fixture.pool->Download(url, 0, timeout);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.finished(), 1, maximumMs);
    const qint64 elapsed = clock.elapsed();
    if (expectedCode == QNetworkReply::NoError) {
        QCOMPARE(fixture.failures.size(), 0);
        QCOMPARE(fixture.successes.first().first, url);
        QVERIFY(fixture.successes.first().second == expectedBody);
    } else {
        QCOMPARE(fixture.failures.first(), qMakePair(url, QNetworkReply::NetworkError(expectedCode)));
        // What failed, and where: the whole address, scheme and path.
        if (expectedCode == QNetworkReply::ContentNotFoundError)
            QVERIFY2(fixture.errorTexts.first().contains(url.toString()), qPrintable(fixture.errorTexts.first()));
        // Only at the time-out (the framework's timer is a coarse one): what arrived before it counted for
        // nothing.
        if (expectedCode == QNetworkReply::OperationCanceledError)
            QVERIFY2(elapsed >= timeout * 9 / 10, qPrintable(QString::number(elapsed)));
    }
    const QList<TRecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 1);
    // The request line carries the target, with '/' put in front of a query.
    QCOMPARE(requests.first().target, (target.startsWith('/') ? target : "/" + target).toUtf8());
    // Every reply is released in the end, failed ones too.
    QTRY_COMPARE(fixture.liveReplies(), 0);
}

void TestDownloadPool::slowBodyEndsAtTheSpeedFloor()
{
    QFETCH_GLOBAL(bool, ownClient);
    if (!ownClient)
        QSKIP("The framework's manager has no floor: each byte restarts its time-out");
    // Every byte comes well within the time-out, yet the whole body would take a minute.
    TLoopbackServer server;
    TResponse drip;
    drip.body = QByteArray(60, 'd');
    drip.dripEveryMs = 1000;
    server.setScript("/x", { drip });
    TPoolFixture fixture(2, true);
    QElapsedTimer clock;
    clock.start();
    fixture.pool->Download(server.url("/x"), 0, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.finished(), 1, 10000);
    QCOMPARE(fixture.failures.first(), qMakePair(server.url("/x"), QNetworkReply::OperationCanceledError));
    // Cancelled no earlier than the time-out, and long before the body would end.
    QVERIFY2(clock.elapsed() >= 2000, qPrintable(QString::number(clock.elapsed())));
}

void TestDownloadPool::bodyBeyondTheBoundIsRefused_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("stallAfter");
    QTest::addColumn<bool>("refused");
    const qint64 mib = 1024 * 1024;
    // The bound is 1 MiB. A server that announces far more and then stalls for good would otherwise
    // keep the download, and all it sent, until it ends.
    QTest::newRow("announced beyond, stalled") << 64 * mib << 4 * mib << true;
    // A single byte over the bound is refused.
    QTest::newRow("one byte beyond") << mib + 1 << qint64(-1) << true;
    // Exactly 1 MiB is within the bound and passes.
    QTest::newRow("exactly the bound") << mib << qint64(-1) << false;
}

void TestDownloadPool::bodyBeyondTheBoundIsRefused()
{
    QFETCH(qint64, size);
    QFETCH(qint64, stallAfter);
    QFETCH(bool, refused);
    TLoopbackServer server;
    TResponse response;
    response.body = QByteArray(size, 'x');
    response.stallAfterBytes = stallAfter;
    response.stallMs = 120000;
    server.setScript("/hints.json", { response });

    TPoolFixture fixture(6, true, 1024 * 1024);
    // Three retries are allowed and the time-out is a minute, so in the stalled row only the bound
    // can end the download within the 10 s wait.
    fixture.pool->Download(server.url("/hints.json"), 3, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.finished(), 1, 10000);
    if (refused) {
        QCOMPARE(fixture.failures.size(), 1);
        QCOMPARE(fixture.failures.first().second, QNetworkReply::UnknownContentError);
        // Another attempt would fetch the same body again.
        settle(400);
        QCOMPARE(server.requestCount("/hints.json"), 1);
        QCOMPARE(fixture.finished(), 1);
    } else {
        QCOMPARE(fixture.successes.size(), 1);
        QCOMPARE(fixture.successes.first().second.size(), size);
    }
    QTRY_COMPARE(fixture.liveReplies(), 0);
}

void TestDownloadPool::staleFinishIsSilent_data()
{
    QTest::addColumn<bool>("removeOnFinish");
    QTest::addColumn<int>("oldDelay");
    QTest::addColumn<int>("newDelay");
    QTest::newRow("remove on finish, old attempt ends first") << true << 300 << 900;
    QTest::newRow("remove on finish, old attempt ends last") << true << 700 << 0;
    QTest::newRow("kept, old attempt ends first") << false << 300 << 900;
    QTest::newRow("kept, old attempt ends last") << false << 700 << 0;
}

void TestDownloadPool::staleFinishIsSilent()
{
    QFETCH(bool, removeOnFinish);
    QFETCH(int, oldDelay);
    QFETCH(int, newDelay);

    TLoopbackServer server;
    server.setBody("/a", body);
    // The old attempt gets a corrupted answer, held back by oldDelay; the new one gets a good body
    // after newDelay.
    TResponse old = TResponse::corrupted();
    old.delayBeforeHeadersMs = oldDelay;
    server.setScript("/a", { old, TResponse::delayed(newDelay) });
    TPoolFixture fixture(2, removeOnFinish);
    const QUrl url = server.url("/a");
    fixture.pool->Download(url, 0, 5000);
    QVERIFY(server.waitForRequests(1));
    // Removed and asked for again while the first request runs, so two attempts for /a are out at
    // once.
    fixture.pool->Remove(url);
    fixture.pool->Download(url, 0, 5000);
    QVERIFY(server.waitForRequests(2));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.finished(), 1, 5000);
    // Waits past both delays, so the old attempt has surely ended before counting.
    settle(std::max(oldDelay, newDelay) + 200);
    // Whether the old attempt ends before or after the new one, only the new one's success is
    // reported.
    QCOMPARE(fixture.finished(), 1);
    QCOMPARE(fixture.successes.size(), 1);
    QCOMPARE(fixture.successes.first(), qMakePair(url, body));
    // The kept mode still holds the finished URL.
    QCOMPARE(fixture.pool->GetActiveDownloadCount(), removeOnFinish ? 0 : 1);
}

void TestDownloadPool::removeAbortsARunningAttempt()
{
    TLoopbackServer server;
    server.setBody("/stalled", body);
    TResponse stalled;
    stalled.stallAfterBytes = 10;
    // Sends 10 bytes, then stalls for 20 s.
    stalled.stallMs = 20000;
    server.setScript("/stalled", { stalled });
    server.setBody("/next", body);
    TPoolFixture fixture(1, false);
    // Limit 1: /next waits behind the stalled download.
    fixture.pool->Download(server.url("/stalled"), 3, 60000);
    fixture.pool->Download(server.url("/next"), 0, 60000);
    QVERIFY(server.waitForRequests(1));
    settle(100);

    // The removed attempt stops downloading, frees its place at once and reports nothing.
    fixture.pool->Remove(server.url("/stalled"));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.successes.size(), 1, 5000);
    QCOMPARE(fixture.successes.first(), qMakePair(server.url("/next"), body));
    // Processes pending deferred deletions now, so replies scheduled for deletion are gone before
    // counting.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(fixture.liveReplies() == 0);
    settle(400);
    QCOMPARE(fixture.finished(), 1);
    // Its three retries were not used.
    QCOMPARE(server.requestCount("/stalled"), 1);
}

void TestDownloadPool::destroyingThePoolAbortsItsReplies()
{
    TLoopbackServer server;
    server.setBody("/stalled", body);
    TResponse stalled;
    stalled.stallAfterBytes = 10;
    stalled.stallMs = 20000;
    server.setScript("/stalled", { stalled });
    server.setScript("/failing", { TResponse::withStatus(500) });
    TPoolFixture fixture(4, false);
    fixture.pool->Download(server.url("/stalled"), 0, 60000);
    fixture.pool->Download(server.url("/failing"), 5, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(server.requestCount("/failing"), 1, 5000);
    QVERIFY(server.waitForRequests(2));
    settle(100);
    // Only the stalled reply is live: /failing's reply is gone, and its retry waits in its pause.
    QCOMPARE(fixture.liveReplies(), 1);
    QCOMPARE(server.openConnectionCount(), 2);

    // A reply removed from the pool but still running is aborted too.
    fixture.pool->Remove(server.url("/stalled"));
    // Destroyed while /failing still has five retries left.
    fixture.pool.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(fixture.liveReplies() == 0);
    // The stalled connection closes; the idle one of the failed attempt stays for reuse with the shared
    // manager, and ends with the own client, which belongs to the pool.
    QFETCH_GLOBAL(bool, ownClient);
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnectionCount(), ownClient ? 0 : 1, 5000);
    // The pending retry ended with the pool.
    settle(500);
    // /failing was asked for only once.
    QCOMPARE(server.requestCount("/failing"), 1);
    // Nothing was reported for either URL.
    QCOMPARE(fixture.finished(), 0);
}

void TestDownloadPool::listenerMayDestroyThePool()
{
    TLoopbackServer server;
    server.setBody("/a", "a");
    server.setBody("/b", "b");
    TPoolFixture fixture(1, true);
    // Connected with no context object, so it runs after the fixture's handler and resets the pool
    // from inside its own success signal.
    QObject::connect(fixture.pool.get(), &TDownloadPool::success, [&](const QUrl&, const QByteArray&) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
        fixture.pool.reset();
    });
    fixture.pool->Download(server.url("/a"), 0, 5000);
    fixture.pool->Download(server.url("/b"), 0, 5000);
    // The pool is gone once the first success has been handled.
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.pool, 5000);
    settle(200);
    // /b, queued behind the single place, was never requested.
    QCOMPARE(server.requestCount("/b"), 0);
}

void TestDownloadPool::pinnedRequestKeepsHostNameAndCallersUrl()
{
    QVERIFY2(TTestCertificate::trustLocalhost(), qPrintable(TTestCertificate::localhost().errorString));
    TLoopbackServer server(TLoopbackServer::EMode::Tls);
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    // 16 bytes × 65,536 = 1 MiB.
    const QByteArray large = QByteArray("0123456789abcdef").repeated(64 * 1024);
    server.setBody("/secure", large);
    server.setScript("/missing", { TResponse::withStatus(404) });

    // IPv4 mode with a local IPv4 result, and a lookup that records each host asked for and
    // answers with ::1 and 127.0.0.1.
    TLauncherUtils::ipV4Mode = true;
    TLauncherUtils::setLocalIPv4Result(true);
    QStringList looked;
    TLauncherUtils::setHostLookup([&](const QString& Host) {
        looked.append(Host);
        QHostInfo info;
        info.setAddresses({ QHostAddress("::1"), QHostAddress("127.0.0.1") });
        return info;
    });

    TPoolFixture fixture(2, true);
    const QUrl secure = server.url("/secure");
    const QUrl missing = server.url("/missing");
    QCOMPARE(secure.host(), QString("localhost"));
    fixture.pool->Download(secure, 0, 10000);
    fixture.pool->Download(missing, 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.finished(), 2, 10000);

    // One lookup per download, by the name in the URL.
    QCOMPARE(looked, (QStringList { "localhost", "localhost" }));
    // The TLS handshake passed although the connection went to 127.0.0.1: the certificate names only
    // "localhost", so the peer was verified under the host name.
    QCOMPARE(fixture.successes.size(), 1);
    // Reported under the caller's URL, not the address used.
    QCOMPARE(fixture.successes.first().first, secure);
    QCOMPARE(fixture.successes.first().second, large);
    QCOMPARE(fixture.failures.size(), 1);
    QCOMPARE(fixture.failures.first(), qMakePair(missing, QNetworkReply::ContentNotFoundError));
    // Progress too is reported under the callers' URLs.
    QVERIFY(!fixture.progressUrls.isEmpty());
    for (const QUrl& url : std::as_const(fixture.progressUrls))
        QVERIFY(url == secure || url == missing);

    const QList<TRecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 2);
    // With the port, which is not the scheme's own.
    for (const TRecordedRequest& request : requests)
        QCOMPARE(request.header("Host"), "localhost:" + QByteArray::number(server.port()));
}

void TestDownloadPool::pinnedRequestFollowsRedirects_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("absolute");
    QTest::newRow("http, relative location") << false << false;
    QTest::newRow("http, absolute location") << false << true;
    QTest::newRow("https, relative location") << true << false;
    QTest::newRow("https, absolute location") << true << true;
}

void TestDownloadPool::pinnedRequestFollowsRedirects()
{
    QFETCH(bool, tls);
    QFETCH(bool, absolute);

    QVERIFY(TTestCertificate::trustLocalhost());
    TLoopbackServer server(tls ? TLoopbackServer::EMode::Tls : TLoopbackServer::EMode::Plain);
    // The server's URLs use the name 'localhost', so redirects carry the name, not the address.
    server.setUrlHost("localhost");
    server.setBody("/target", "target body");
    // Relative or absolute Location, by row.
    server.setScript("/moved", { TResponse::redirect(absolute ? server.url("/target").toEncoded() : "/target") });
    TLoopbackServer plain;
    plain.setBody("/target", "plain target");
    // An https-to-http redirect, tried only in the TLS rows.
    server.setScript("/downgrade", { TResponse::redirect(plain.url("/target").toEncoded()) });

    TLauncherUtils::ipV4Mode = true;
    TLauncherUtils::setLocalIPv4Result(true);
    TLauncherUtils::setHostLookup([](const QString&) {
        QHostInfo info;
        info.setAddresses({ QHostAddress("127.0.0.1") });
        return info;
    });

    TPoolFixture fixture(2, true);
    const QUrl moved = server.url("/moved");
    fixture.pool->Download(moved, 0, 5000);
    if (tls)
        fixture.pool->Download(server.url("/downgrade"), 0, 5000);
    // The TLS rows add the downgrade, which ends in a failure.
    QTRY_COMPARE_WITH_TIMEOUT(fixture.finished(), tls ? 2 : 1, 10000);

    QCOMPARE(fixture.successes.size(), 1);
    // Reported under the first URL, with the target's body.
    QCOMPARE(fixture.successes.first(), qMakePair(moved, QByteArray("target body")));
    const QList<TRecordedRequest> target = server.requests("/target");
    QCOMPARE(target.size(), 1);
    // The redirected request still names the host, port aside.
    QCOMPARE(target.first().header("Host").split(':').first(), QByteArray("localhost"));
    if (tls) {
        // https to http is refused by the manager's policy, and reported.
        QCOMPARE(fixture.failures.size(), 1);
        QCOMPARE(fixture.failures.first(), qMakePair(server.url("/downgrade"), QNetworkReply::InsecureRedirectError));
        QCOMPARE(plain.requestCount(), 0);
    }
}

void TestDownloadPool::pinnedRequestRedirectedToAnotherHostAsksItByItsName()
{
    // Every name resolves to 127.0.0.1, so each hop is pinned. The framework would copy the first hop's
    // "Host" header and TLS peer name into the redirected request: the next host would answer as the
    // wrong virtual host, and over https the handshake would check the wrong name.
    QVERIFY(TTestCertificate::trustLocalhost());
    TLoopbackServer plainTarget;
    plainTarget.setUrlHost("localhost");
    plainTarget.setBody("/target", "plain target");
    TLoopbackServer tlsTarget(TLoopbackServer::EMode::Tls);
    tlsTarget.setBody("/target", "tls target");
    TLoopbackServer origin;
    origin.setUrlHost("origin.test");
    origin.setScript("/to-plain", { TResponse::redirect(plainTarget.url("/target").toEncoded()) });
    origin.setScript("/to-tls", { TResponse::redirect(tlsTarget.url("/target").toEncoded()) });
    origin.setScript("/loop", { TResponse::redirect("/loop") });

    TLauncherUtils::ipV4Mode = true;
    TLauncherUtils::setLocalIPv4Result(true);
    TLauncherUtils::setHostLookup([](const QString&) {
        QHostInfo info;
        info.setAddresses({ QHostAddress("127.0.0.1") });
        return info;
    });

    TPoolFixture fixture(3, true);
    fixture.pool->Download(origin.url("/to-plain"), 0, 5000);
    fixture.pool->Download(origin.url("/to-tls"), 0, 5000);
    fixture.pool->Download(origin.url("/loop"), 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.finished(), 3, 10000);

    QVERIFY(fixture.successes.contains(qMakePair(origin.url("/to-plain"), QByteArray("plain target"))));
    QVERIFY(fixture.successes.contains(qMakePair(origin.url("/to-tls"), QByteArray("tls target"))));
    const QByteArray originPort = QByteArray::number(origin.port());
    // Each hop carries its own host name and port in 'Host'.
    QCOMPARE(origin.requests("/to-plain").first().header("Host"), "origin.test:" + originPort);
    QCOMPARE(
        plainTarget.requests("/target").first().header("Host"), "localhost:" + QByteArray::number(plainTarget.port()));
    QCOMPARE(tlsTarget.requests("/target").first().header("Host"), "localhost:" + QByteArray::number(tlsTarget.port()));

    // A redirect loop ends after the framework's limit of hops.
    QCOMPARE(fixture.failures, (QList { qMakePair(origin.url("/loop"), QNetworkReply::TooManyRedirectsError) }));
    // 51 requests: the first and 50 followed hops.
    QCOMPARE(origin.requestCount("/loop"), 51);
}

QTEST_GUILESS_MAIN(TestDownloadPool)
#include "tst_downloadpool.moc"
