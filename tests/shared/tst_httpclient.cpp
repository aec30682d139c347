#include "shared/httpclient.h"

#include "support/loopbackserver.h"
#include "support/privatenetwork.h"
#include "support/testcertificate.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <fstream>
#include <memory>
#include <optional>
#include <ranges>
#include <thread>
#include <utility>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace korvane::test;
using shared::THttpClient;
using shared::THttpReply;

Q_DECLARE_METATYPE(korvane::test::TScript)

namespace {

QByteArray bytes(qsizetype Size)
{
    QByteArray data(Size, Qt::Uninitialized);
    for (qsizetype i = 0; i < Size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xff);
    return data;
}

// Answers the requests with its raw answers in turn, byte for byte, and closes the connection after the
// last one (over TLS with the close notice; ResetAfterLast: resets it a moment later instead; CutAfterLast:
// closes it without the close notice). With OnePerConnection it answers the first request of every
// connection with the first answer and closes when a second request arrives on it, as a server does that
// has given up a kept connection. With EveryRequest it answers every request with the first answer and
// keeps the connection.
class TRawServer : public QObject
{
public:
    enum class EMode { InTurn, ResetAfterLast, CutAfterLast, OnePerConnection, EveryRequest };

    explicit TRawServer(QList<QByteArray> Answers, EMode Mode = EMode::InTurn, bool Tls = false,
        const QHostAddress& Address = QHostAddress::LocalHost, quint16 Port = 0)
        : answers(std::move(Answers))
        , tls(Tls)
    {
        if (tls) {
            auto* secure = new QSslServer(this);
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificate(TTestCertificate::localhost().certificate);
            configuration.setPrivateKey(TTestCertificate::localhost().key);
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            secure->setSslConfiguration(configuration);
            server = secure;
        } else {
            server = new QTcpServer(this);
        }
        server->listen(Address, Port);
        QObject::connect(server, &QTcpServer::pendingConnectionAvailable, this, [this, Mode] {
            while (QTcpSocket* socket = server->nextPendingConnection()) {
                ++connections;
                auto received = std::make_shared<QByteArray>();
                auto answered = std::make_shared<int>(0);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [=, this] {
                    *received += socket->readAll();
                    while (received->contains("\r\n\r\n")) {
                        received->remove(0, received->indexOf("\r\n\r\n") + 4);
                        ++requests;
                        if (Mode == EMode::OnePerConnection && (*answered)++ > 0) {
                            socket->disconnectFromHost();
                            return;
                        }
                        const bool inTurn
                            = Mode == EMode::InTurn || Mode == EMode::ResetAfterLast || Mode == EMode::CutAfterLast;
                        const qsizetype index = inTurn ? next++ : 0;
                        socket->write(answers.at(std::min(index, answers.size() - 1)));
                        if (inTurn && next >= answers.size()) {
                            if (Mode == EMode::InTurn) {
                                socket->disconnectFromHost();
                            } else if (Mode == EMode::CutAfterLast) {
                                // Once the answer has been read: a close of the connection alone.
                                QTimer::singleShot(
                                    100, socket, [socket] { ::shutdown(int(socket->socketDescriptor()), SHUT_RDWR); });
                            } else {
                                // Once the answer has been read: a reset, not an orderly end.
                                QTimer::singleShot(100, socket, [socket] {
                                    const linger reset { 1, 0 };
                                    ::setsockopt(
                                        int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                                    socket->abort();
                                });
                            }
                            return;
                        }
                    }
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl url() const
    {
        const QString base = tls ? QStringLiteral("https://localhost:%1/x") : QStringLiteral("http://127.0.0.1:%1/x");
        return QUrl(base.arg(server->serverPort()));
    }

    quint16 port() const { return server->serverPort(); }

    int connections = 0;
    int requests = 0;

private:
    QTcpServer* server = nullptr;
    QList<QByteArray> answers;
    bool tls = false;
    qsizetype next = 0;
};

const QByteArray content = bytes(3 * 1024 * 1024 + 17);

struct TResult
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    int status = 0;
    QUrl redirect;
    QByteArray body;
    bool finished = false;
};

// Fetches every URL at once and waits for all of them.
QList<TResult> fetch(THttpClient& Client, const QList<QUrl>& Urls, int TimeoutMs = 5000, int TransferTimeoutMs = 0)
{
    QList<TResult> results(Urls.size());
    int left = int(Urls.size());
    for (qsizetype i = 0; i < Urls.size(); ++i) {
        QNetworkRequest request(Urls.at(i));
        request.setTransferTimeout(TransferTimeoutMs);
        THttpReply* reply = Client.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, &results, &left, i] {
            TResult& result = results[i];
            result.finished = true;
            result.error = reply->error();
            result.errorText = reply->errorString();
            result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            result.redirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            result.body = reply->takeBody();
            --left;
            reply->deleteLater();
        });
    }
    // A request still running at the end shows in its result's flag.
    (void)QTest::qWaitFor([&] { return left == 0; }, TimeoutMs);
    return results;
}

TResult fetchOne(THttpClient& Client, const QUrl& Url, int TransferTimeoutMs = 0)
{
    return fetch(Client, { Url }, 5000, TransferTimeoutMs).first();
}

// What the framework's manager makes of the same address.
TResult fetchWithFramework(const QUrl& Url)
{
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(Url)));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    TResult result;
    result.finished = reply->isFinished() || finished.wait(5000);
    result.error = reply->error();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    return result;
}

// Environment variables set for a test, as they were again afterwards.
class TEnvironment
{
public:
    ~TEnvironment()
    {
        for (const auto& [name, value] : std::views::reverse(before)) {
            if (value)
                qputenv(name.constData(), *value);
            else
                qunsetenv(name.constData());
        }
    }
    void set(const QByteArray& Name, const QByteArray& Value)
    {
        remember(Name);
        qputenv(Name.constData(), Value);
    }
    void unset(const QByteArray& Name)
    {
        remember(Name);
        qunsetenv(Name.constData());
    }

private:
    void remember(const QByteArray& Name)
    {
        before.emplace_back(Name,
            qEnvironmentVariableIsSet(Name.constData()) ? std::optional(qgetenv(Name.constData())) : std::nullopt);
    }
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> before;
};

// An address on which connections are never answered: its listener's queue is full, so the system drops
// every further connection request, as a broken route or a firewall does.
class TSilentAddress
{
public:
    TSilentAddress(const QHostAddress& Address, quint16 Port)
    {
        sockaddr_storage address {};
        socklen_t length = 0;
        if (Address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(Port);
            const Q_IPV6ADDR bytes = Address.toIPv6Address();
            memcpy(&v6.sin6_addr, &bytes, sizeof bytes);
            length = sizeof v6;
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(Port);
            v4.sin_addr.s_addr = htonl(Address.toIPv4Address());
            length = sizeof v4;
        }
        const auto* target = reinterpret_cast<const sockaddr*>(&address);
        listener = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        filler = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        valid = listener >= 0 && filler >= 0 && ::bind(listener, target, length) == 0 && ::listen(listener, 0) == 0
            && ::connect(filler, target, length) == 0;
    }
    ~TSilentAddress()
    {
        ::close(filler);
        ::close(listener);
    }
    bool valid = false;

private:
    int listener = -1;
    int filler = -1;
};

// The addresses of a name in the order the system's resolver gives them.
QList<QHostAddress> resolved(const QByteArray& Name)
{
    QList<QHostAddress> addresses;
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(Name.constData(), nullptr, &hints, &found) != 0)
        return addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next)
        addresses.append(QHostAddress(entry->ai_addr));
    freeaddrinfo(found);
    return addresses;
}

const QByteArray okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Serves one answer on a thread of its own, straight from its buffer: nothing is allocated per request,
// so it keeps going under a tight memory limit.
class TBufferServer
{
public:
    explicit TBufferServer(QByteArray Answer)
        : answer(std::move(Answer))
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        thread = std::thread([this] {
            const int connection = ::accept(listener, nullptr, nullptr);
            char request[4096];
            if (connection < 0 || ::recv(connection, request, sizeof request, 0) <= 0) {
                ::close(connection);
                return;
            }
            for (qsizetype sent = 0; sent < answer.size();) {
                const ssize_t count
                    = ::send(connection, answer.constData() + sent, size_t(answer.size() - sent), MSG_NOSIGNAL);
                if (count <= 0)
                    break;
                sent += count;
            }
            ::close(connection);
        });
    }
    ~TBufferServer()
    {
        // Ends a wait for a connection that never came.
        ::shutdown(listener, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        ::close(listener);
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(port)); }

    quint16 port = 0;

private:
    QByteArray answer;
    int listener = -1;
    std::thread thread;
};

// The process's address space in bytes.
rlim_t addressSpace()
{
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    return pages * rlim_t(sysconf(_SC_PAGESIZE));
}

} // namespace

class TestHttpClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(TTestCertificate::trustLocalhost()); }
    void answersLikeTheFrameworksReplies_data();
    void answersLikeTheFrameworksReplies();
    void readsEveryFraming_data();
    void readsEveryFraming();
    void chunkedBodyReportsProgress();
    void progressCountsEveryByteBeforeAStall_data();
    void progressCountsEveryByteBeforeAStall();
    void bytesBeyondAnAnswerAreNeverTheNextAnswer_data();
    void bytesBeyondAnAnswerAreNeverTheNextAnswer();
    void closedKeptConnectionIsReplacedOnce();
    void abortEndsAtOnceAndDropsTheConnection();
    void nothingListening();
    void proxyIsTheFrameworks_data();
    void proxyIsTheFrameworks();
    void withoutDescriptorsEveryRequestFails();
    void bodyBeyondTheMemoryLeftFailsThatRequestOnly_data();
    void bodyBeyondTheMemoryLeftFailsThatRequestOnly();
    void manyAtOnceKeepTheirConnections_data();
    void manyAtOnceKeepTheirConnections();
    void httpsChecksTheServersCertificate_data();
    void httpsChecksTheServersCertificate();
    void httpsAbortedOrDroppedReachesNobody();
    void httpsHandshakeNeverAnsweredTimesOut();
    void silentFirstAddressGivesWayToTheNext_data();
    void silentFirstAddressGivesWayToTheNext();
    void changedAddressIsFollowed();
    void silentNameServerHoldsNoOtherRequest();
};

void TestHttpClient::answersLikeTheFrameworksReplies_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<TScript>("script");
    QTest::addColumn<int>("transferTimeout");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    TResponse empty;
    empty.body = QByteArray();
    TResponse stalled;
    stalled.stallAfterBytes = 1000;
    stalled.stallMs = 1500;
    const int none = int(QNetworkReply::NoError);
    // Every case over plain http and over https.
    for (const bool tls : { false, true }) {
        const auto row = [tls](const char* name) -> QTestData& {
            return QTest::newRow(qPrintable(QString::fromLatin1(name) + (tls ? ", https" : ""))) << tls;
        };
        row("big body") << TScript {} << 0 << none << 200 << content;
        row("empty body") << TScript { empty } << 0 << none << 200 << QByteArray();
        row("cut short, announced as such")
            << TScript { TResponse::truncated(10) } << 0 << none << 200 << content.left(10);
        row("redirect") << TScript { TResponse::redirect("/target") } << 0 << none << 302 << QByteArray();
        row("404") << TScript { TResponse::withStatus(404) } << 0 << int(QNetworkReply::ContentNotFoundError) << 404
                   << QByteArray();
        row("403") << TScript { TResponse::withStatus(403) } << 0 << int(QNetworkReply::ContentAccessDenied) << 403
                   << QByteArray();
        row("500") << TScript { TResponse::withStatus(500) } << 0 << int(QNetworkReply::InternalServerError) << 500
                   << QByteArray();
        row("dropped inside the body") << TScript { TResponse::dropped(100) } << 0
                                       << int(QNetworkReply::RemoteHostClosedError) << 200 << QByteArray();
        row("no headers in time") << TScript { TResponse::delayed(1500) } << 200
                                  << int(QNetworkReply::OperationCanceledError) << 0 << QByteArray();
        row("body stalls") << TScript { stalled } << 200 << int(QNetworkReply::OperationCanceledError) << 200
                           << QByteArray();
        row("slow but steady") << TScript { TResponse::delayed(100) } << 1000 << none << 200 << content;
    }
}

void TestHttpClient::answersLikeTheFrameworksReplies()
{
    QFETCH(bool, tls);
    QFETCH(TScript, script);
    QFETCH(int, transferTimeout);
    QFETCH(int, error);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    TLoopbackServer server(tls ? TLoopbackServer::EMode::Tls : TLoopbackServer::EMode::Plain);
    server.setBody("/x", content);
    server.setBody("/target", "target");
    server.setScript("/x", script);
    THttpClient client;
    QVERIFY(THttpClient::handles(QNetworkRequest(server.url("/x"))));
    const TResult result = fetchOne(client, server.url("/x"), transferTimeout);
    QVERIFY(result.finished);
    QCOMPARE(int(result.error), error);
    QCOMPARE(result.status, status);
    if (status == 200 && error == int(QNetworkReply::NoError))
        QVERIFY(result.body == body);
    if (status == 302)
        QCOMPARE(result.redirect, QUrl("/target"));
    if (status >= 400)
        QVERIFY2(result.errorText.contains("server replied"), qPrintable(result.errorText));
    // The client's verdict holds: the same address answers the next request normally.
    server.clearScripts();
    const TResult next = fetchOne(client, server.url("/x"));
    QCOMPARE(next.error, QNetworkReply::NoError);
    QVERIFY(next.body == content);
}

void TestHttpClient::readsEveryFraming_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<int>("error");
    QTest::addColumn<QByteArray>("body");

    const int none = int(QNetworkReply::NoError);
    const int protocol = int(QNetworkReply::ProtocolFailure);
    const int closed = int(QNetworkReply::RemoteHostClosedError);
    for (const bool tls : { false, true }) {
        const auto row = [tls](const char* name) -> QTestData& {
            return QTest::newRow(qPrintable(QString::fromLatin1(name) + (tls ? ", https" : ""))) << tls;
        };
        row("chunked, extension and trailer")
            << QList<QByteArray> { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "5;name=value\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Sum: 1\r\n\r\n" }
            << none << QByteArray("hello world");
        row("until the connection closes")
            << QList<QByteArray> { "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end" } << none
            << QByteArray("to the end");
        row("HTTP/1.0 with a length") << QList<QByteArray> { "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nold!" }
                                      << none << QByteArray("old!");
        row("interim answer first") << QList<QByteArray> {
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        } << none << QByteArray("ok");
        row("no status line") << QList<QByteArray> { "hello\r\n\r\n" } << protocol << QByteArray();
        row("bad chunk size") << QList<QByteArray> {
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"
        } << protocol << QByteArray();
        row("bad length") << QList<QByteArray> { "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n" } << protocol
                          << QByteArray();
        row("endless head") << QList<QByteArray> { "HTTP/1.1 200 OK\r\nX: " + QByteArray(100000, 'a') } << protocol
                            << QByteArray();
        row("closed inside a chunk") << QList<QByteArray> {
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"
        } << closed << QByteArray();
        // Only an orderly close ends a body that runs until the connection closes; over TLS that is the
        // server's close notice, so a connection cut by anyone on the way cannot pass for the body's end.
        row("reset inside a body until the connection closes")
            << QList<QByteArray> { "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npartial", "reset" } << closed
            << QByteArray();
        row("closed without a notice inside a body until the connection closes")
            << QList<QByteArray> { "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npartial", "cut" }
            << (tls ? closed : none) << (tls ? QByteArray() : QByteArray("partial"));
    }
}

void TestHttpClient::readsEveryFraming()
{
    QFETCH(bool, tls);
    QFETCH(QList<QByteArray>, answers);
    QFETCH(int, error);
    QFETCH(QByteArray, body);

    // A last answer "reset" or "cut" stands for such an end of the connection after the one before.
    TRawServer::EMode mode = TRawServer::EMode::InTurn;
    if (answers.last() == "reset" || answers.last() == "cut") {
        mode = answers.takeLast() == "reset" ? TRawServer::EMode::ResetAfterLast : TRawServer::EMode::CutAfterLast;
    }
    TRawServer server(answers, mode, tls);
    THttpClient client;
    const TResult result = fetchOne(client, server.url());
    QVERIFY(result.finished);
    QVERIFY2(int(result.error) == error, qPrintable(result.errorText));
    QCOMPARE(result.body, body);
}

void TestHttpClient::chunkedBodyReportsProgress()
{
    // Chunks that each arrive whole: the owner still hears how far the body has come, and can refuse one
    // that grows far beyond what it expects.
    const QByteArray oneByteChunks = QByteArray("1\r\nx\r\n").repeated(5 << 20);
    TRawServer server({ "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + oneByteChunks + "0\r\n\r\n" });
    THttpClient client;
    THttpReply* reply = client.get(QNetworkRequest(server.url()));
    QSignalSpy progress(reply, &QNetworkReply::downloadProgress);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->takeBody(), QByteArray(5 << 20, 'x'));
    // Besides the final one, which gives the total.
    QVERIFY2(progress.size() >= 2, qPrintable(QString::number(progress.size())));
    QCOMPARE(progress.first().at(1).toLongLong(), -1);
    delete reply;
}

void TestHttpClient::progressCountsEveryByteBeforeAStall_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

void TestHttpClient::progressCountsEveryByteBeforeAStall()
{
    QFETCH(bool, tls);
    // What has arrived shows while the server holds the rest back.
    TLoopbackServer server(tls ? TLoopbackServer::EMode::Tls : TLoopbackServer::EMode::Plain);
    TResponse stalled;
    stalled.body = content;
    stalled.stallAfterBytes = 2 * 1024 * 1024 + 123;
    stalled.stallMs = 5000;
    server.setScript("/x", { stalled });
    THttpClient client;
    THttpReply* reply = client.get(QNetworkRequest(server.url("/x")));
    qint64 reported = 0;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&](qint64 Received) { reported = Received; });
    (void)QTest::qWaitFor([&] { return reported == stalled.stallAfterBytes; }, 3000);
    QCOMPARE(reported, stalled.stallAfterBytes);
    QVERIFY(!reply->isFinished());
    delete reply;
}

void TestHttpClient::bytesBeyondAnAnswerAreNeverTheNextAnswer_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    // Over TLS the bytes left over may wait inside the TLS layer, where the socket does not show them.
    QTest::newRow("https") << true;
}

void TestHttpClient::bytesBeyondAnAnswerAreNeverTheNextAnswer()
{
    QFETCH(bool, tls);
    // Every answer runs past its length with what looks like the next answer. A connection with bytes
    // left over is out of step: the next request goes out on another one and gets its own answer.
    const QByteArray body = bytes(300 * 1024);
    TRawServer server({ "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body
                          + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale" },
        TRawServer::EMode::EveryRequest, tls);
    THttpClient client;
    int started = 0;
    int wrong = 0;
    int left = 100;
    std::function<void()> startNext = [&] {
        THttpReply* reply = client.get(QNetworkRequest(server.url()));
        ++started;
        QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply] {
            if (reply->error() != QNetworkReply::NoError || reply->takeBody() != body)
                ++wrong;
            reply->deleteLater();
            --left;
            if (started < 100)
                startNext();
        });
    };
    for (int i = 0; i < 8; ++i)
        startNext();
    QTRY_COMPARE_WITH_TIMEOUT(left, 0, 20000);
    QCOMPARE(wrong, 0);
}

void TestHttpClient::closedKeptConnectionIsReplacedOnce()
{
    // Every second request on a connection finds it closed unanswered and goes out once more on a new one.
    TRawServer server({ "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" }, TRawServer::EMode::OnePerConnection);
    THttpClient client;
    for (int i = 0; i < 3; ++i) {
        const TResult result = fetchOne(client, server.url());
        QCOMPARE(result.error, QNetworkReply::NoError);
        QCOMPARE(result.body, QByteArray("ok"));
    }
    QCOMPARE(server.connections, 3);
    QCOMPARE(server.requests, 5);

    // A server that closes before answering on a fresh connection is an error, not a loop.
    TRawServer mute({ QByteArray() });
    const TResult result = fetchOne(client, mute.url());
    QCOMPARE(result.error, QNetworkReply::RemoteHostClosedError);
    QCOMPARE(mute.connections, 1);
}

void TestHttpClient::abortEndsAtOnceAndDropsTheConnection()
{
    TLoopbackServer server;
    server.setBody("/x", content);
    server.setScript("/x", firstRequests(1, TResponse::delayed(500)));
    THttpClient client;
    THttpReply* reply = client.get(QNetworkRequest(server.url("/x")));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(server.waitForRequests(1));
    reply->abort();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    delete reply;

    // The aborted answer's connection is not taken for the next request.
    const TResult next = fetchOne(client, server.url("/x"));
    QCOMPARE(next.error, QNetworkReply::NoError);
    QVERIFY(next.body == content);
    QCOMPARE(server.requestCount(), 2);
    QCOMPARE(server.connectionCount(), 2);

    // Deleted at once, whether it went out or not: nothing reaches it, and the client goes on.
    delete client.get(QNetworkRequest(server.url("/x")));
    QTest::qWait(100);
    const TResult after = fetchOne(client, server.url("/x"));
    QCOMPARE(after.error, QNetworkReply::NoError);
    QVERIFY(after.body == content);

    // Aborted by a listener of its last progress, or of its error: it finishes once, and an error it had
    // already stands.
    server.setBody("/small", "small");
    server.setBody("/missing", "missing");
    server.setScript("/missing", { TResponse::withStatus(404) });
    for (const auto& [path, error] : { std::pair { "/small", QNetworkReply::OperationCanceledError },
             std::pair { "/missing", QNetworkReply::ContentNotFoundError } }) {
        THttpReply* aborted = client.get(QNetworkRequest(server.url(path)));
        QObject::connect(aborted, &QNetworkReply::downloadProgress, aborted, &QNetworkReply::abort);
        QObject::connect(aborted, &QNetworkReply::errorOccurred, aborted, &QNetworkReply::abort);
        QSignalSpy abortedFinished(aborted, &QNetworkReply::finished);
        QVERIFY(abortedFinished.wait(5000));
        QTest::qWait(50);
        QCOMPARE(abortedFinished.size(), 1);
        QCOMPARE(aborted->error(), error);
        delete aborted;
    }
}

void TestHttpClient::nothingListening()
{
    THttpClient client;
    const TResult result = fetchOne(client, closedAddress("/x"));
    QCOMPARE(result.error, QNetworkReply::ConnectionRefusedError);
}

void TestHttpClient::proxyIsTheFrameworks_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("variable");
    // The proxy is the server itself, else an address where nothing listens.
    QTest::addColumn<bool>("proxyServes");
    QTest::addColumn<int>("error");
    const int none = int(QNetworkReply::NoError);
    const int refused = int(QNetworkReply::ConnectionRefusedError);
    QTest::newRow("loopback address: direct") << "" << QByteArray("http_proxy") << false << none;
    // A name that no resolver knows: only a proxy reaches it.
    QTest::newRow("name: through the proxy")
        << "http://chunks.korvane.invalid:%1/x" << QByteArray("http_proxy") << true << none;
    QTest::newRow("name: proxy refuses") << "http://chunks.korvane.invalid/x" << QByteArray("http_proxy") << false
                                         << refused;
    QTest::newRow("name over https: proxy refuses")
        << "https://chunks.korvane.invalid/x" << QByteArray("https_proxy") << false << refused;
}

void TestHttpClient::proxyIsTheFrameworks()
{
    // The framework's manager goes through the proxy the system names (here by the environment), never
    // for a loopback address. The chunks must go the same way as the documents: behind a proxy that is
    // the only way out, a direct connection fails.
    QFETCH(QString, address);
    QFETCH(QByteArray, variable);
    QFETCH(bool, proxyServes);
    QFETCH(int, error);
    TLoopbackServer server;
    server.setBody("/x", content);
    const QUrl url = address.isEmpty() ? server.url("/x") : QUrl(address.arg(server.port()));
    const QUrl proxy = proxyServes ? server.url("/") : closedAddress("/");
    TEnvironment environment;
    for (const char* name :
        { "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" })
        environment.unset(name);
    environment.set(variable, proxy.toString(QUrl::RemovePath).toLatin1());

    // The framework names a refused proxy in codes of its own, which differ between http and https.
    const TResult framework = fetchWithFramework(url);
    QCOMPARE(framework.error == QNetworkReply::NoError, error == int(QNetworkReply::NoError));
    THttpClient client;
    const TResult result = fetchOne(client, url);
    QVERIFY2(result.finished, qPrintable(url.toString()));
    QCOMPARE(int(result.error), error);
    QVERIFY(result.body == framework.body);
    if (proxyServes) {
        const QList<TRecordedRequest> asked = server.requests("/x");
        QCOMPARE(asked.size(), 2);
        QCOMPARE(asked.last().target, url.toEncoded());
    }
}

void TestHttpClient::manyAtOnceKeepTheirConnections_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    // What the server sends after the handshake (session tickets) leaves a kept connection usable.
    QTest::newRow("https") << true;
}

void TestHttpClient::manyAtOnceKeepTheirConnections()
{
    QFETCH(bool, tls);
    TLoopbackServer server(tls ? TLoopbackServer::EMode::Tls : TLoopbackServer::EMode::Plain);
    QList<QUrl> urls;
    QList<QByteArray> bodies;
    for (int i = 0; i < 10; ++i) {
        bodies.append(bytes(600 * 1024 + i));
        server.setBody(QStringLiteral("/c%1").arg(i), bodies.last());
        urls.append(server.url(QStringLiteral("/c%1").arg(i)));
    }
    THttpClient client;
    for (int round = 0; round < 3; ++round) {
        const QList<TResult> results = fetch(client, urls);
        for (int i = 0; i < 10; ++i) {
            QVERIFY2(results.at(i).finished,
                qPrintable(
                    QStringLiteral("round %1 index %2 requests %3").arg(round).arg(i).arg(server.requestCount())));
            QCOMPARE(results.at(i).error, QNetworkReply::NoError);
            QVERIFY(results.at(i).body == bodies.at(i));
        }
    }
    // One connection per request running at once, each kept for the next round.
    QCOMPARE(server.requestCount(), 30);
    QCOMPARE(server.connectionCount(), 10);
}

void TestHttpClient::withoutDescriptorsEveryRequestFails()
{
    TLoopbackServer server;
    server.setBody("/x", "x");
    // The lowest free descriptor is the first one past the limit.
    const int next = ::dup(0);
    ::close(next);
    rlimit old {};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(next);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto client = std::make_unique<THttpClient>();
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &old), 0);

    const TResult result = fetchOne(*client, server.url("/x"));
    QVERIFY(result.finished);
    QCOMPARE(result.error, QNetworkReply::UnknownNetworkError);
    QVERIFY2(result.errorText.contains("cannot be watched: Too many open files"), qPrintable(result.errorText));
    QCOMPARE(server.requestCount(), 0);
}

void TestHttpClient::bodyBeyondTheMemoryLeftFailsThatRequestOnly_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<QString>("expectedText");
    // No bound is set and no length announced: the body's buffer grows until the memory runs out.
    QTest::newRow("no length, more than the memory left")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n") + QByteArray(256 * 1024 * 1024, 'b')
        << int(QNetworkReply::UnknownNetworkError) << QStringLiteral("no memory left for the body");
    // An announcement alone takes no more room than the largest chunk: the body ends short, not the memory.
    QTest::newRow("4 GiB announced, a little sent")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\nConnection: close\r\n\r\n")
            + QByteArray(1000, 'b')
        << int(QNetworkReply::RemoteHostClosedError) << QStringLiteral("closed");
}

void TestHttpClient::bodyBeyondTheMemoryLeftFailsThatRequestOnly()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("The address sanitizer holds its whole address space from the start");
#endif
    QFETCH(QByteArray, answer);
    QFETCH(int, expectedError);
    QFETCH(QString, expectedText);
    TBufferServer server(answer);
    QVERIFY(server.port != 0);
    TLoopbackServer other;
    other.setBody("/x", "x");
    THttpClient client;
    THttpReply* reply = client.get(QNetworkRequest(server.url()));
    QSignalSpy finished(reply, &QNetworkReply::finished);

    rlimit old {};
    QCOMPARE(getrlimit(RLIMIT_AS, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = addressSpace() + 96 * 1024 * 1024;
    QCOMPARE(setrlimit(RLIMIT_AS, &tight), 0);
    const bool ended = finished.wait(10000);
    QCOMPARE(setrlimit(RLIMIT_AS, &old), 0);

    QVERIFY(ended);
    QCOMPARE(int(reply->error()), expectedError);
    QVERIFY2(reply->errorString().contains(expectedText), qPrintable(reply->errorString()));
    QVERIFY(reply->takeBody().isEmpty());
    delete reply;
    // The client goes on.
    const TResult next = fetchOne(client, other.url("/x"));
    QCOMPARE(next.error, QNetworkReply::NoError);
    QCOMPARE(next.body, QByteArray("x"));
}

void TestHttpClient::httpsChecksTheServersCertificate_data()
{
    // The server's certificate names "localhost" only.
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("peerName");
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("accepted");
    const QString name = QStringLiteral("localhost");
    const QString address = QStringLiteral("127.0.0.1");
    QTest::newRow("its name") << name << QString() << true << true;
    QTest::newRow("an address it does not name") << address << QString() << true << false;
    QTest::newRow("an address, checked for its name") << address << name << true << true;
    QTest::newRow("its name, checked for another") << name << QStringLiteral("example.org") << true << false;
    QTest::newRow("its name, checked for one that is no name") << name << QStringLiteral("a..b") << true << false;
    QTest::newRow("not trusted") << name << QString() << false << false;
}

void TestHttpClient::httpsChecksTheServersCertificate()
{
    QFETCH(QString, host);
    QFETCH(QString, peerName);
    QFETCH(bool, trusted);
    QFETCH(bool, accepted);

    TLoopbackServer server(TLoopbackServer::EMode::Tls);
    server.setBody("/x", "x");
    QUrl url = server.url("/x");
    url.setHost(host);
    QNetworkRequest request(url);
    request.setPeerVerifyName(peerName);

    // The client takes its trust from the framework's default configuration when it first needs it.
    const QSslConfiguration configured = QSslConfiguration::defaultConfiguration();
    if (!trusted) {
        QSslConfiguration bare = configured;
        bare.setCaCertificates({});
        QSslConfiguration::setDefaultConfiguration(bare);
    }
    THttpClient client;
    THttpReply* reply = client.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    const bool ended = finished.wait(5000);
    QSslConfiguration::setDefaultConfiguration(configured);
    QVERIFY(ended);
    if (accepted) {
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->takeBody(), QByteArray("x"));
    } else {
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(server.requestCount(), 0);
    }
    delete reply;
}

void TestHttpClient::httpsAbortedOrDroppedReachesNobody()
{
    TLoopbackServer server(TLoopbackServer::EMode::Tls);
    server.setBody("/x", content);
    server.setScript("/x", firstRequests(3, TResponse::delayed(500)));
    auto client = std::make_unique<THttpClient>();
    THttpReply* reply = client->get(QNetworkRequest(server.url("/x")));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(server.waitForRequests(1));
    reply->abort();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    QTest::qWait(700);
    QCOMPARE(finished.size(), 1);
    delete reply;

    // Deleted while its request runs, and the client destroyed with one still running.
    delete client->get(QNetworkRequest(server.url("/x")));
    THttpReply* left = client->get(QNetworkRequest(server.url("/x")));
    QSignalSpy leftFinished(left, &QNetworkReply::finished);
    QVERIFY(server.waitForRequests(2));
    client.reset();
    QTest::qWait(700);
    QCOMPARE(leftFinished.size(), 0);

    // A new client goes on normally.
    THttpClient next;
    const TResult after = fetchOne(next, server.url("/x"));
    QCOMPARE(after.error, QNetworkReply::NoError);
    QVERIFY(after.body == content);
}

void TestHttpClient::httpsHandshakeNeverAnsweredTimesOut()
{
    // A server that accepts and never speaks holds the request no longer than its transfer time-out.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    THttpClient client;
    const TResult result
        = fetchOne(client, QUrl(QStringLiteral("https://localhost:%1/x").arg(silent.serverPort())), 200);
    QVERIFY(result.finished);
    QCOMPARE(result.error, QNetworkReply::OperationCanceledError);
}

void TestHttpClient::silentFirstAddressGivesWayToTheNext_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    // Broken IPv6 beside working IPv4 is common in homes.
    QTest::newRow("IPv6 and IPv4") << QStringLiteral("::1") << QStringLiteral("127.0.0.1");
    QTest::newRow("two IPv4 addresses") << QStringLiteral("127.0.0.2") << QStringLiteral("127.0.0.1");
}

void TestHttpClient::silentFirstAddressGivesWayToTheNext()
{
    if (!TPrivateNetwork::entered())
        QSKIP("Needs a network namespace of its own");
    QFETCH(QString, first);
    QFETCH(QString, second);
    QVERIFY(TPrivateNetwork::setHosts(first.toLatin1() + " both.test\n" + second.toLatin1() + " both.test\n"));
    const QList<QHostAddress> order = resolved("both.test");
    QCOMPARE(order.size(), 2);
    // The serving one gets the port first; the silent one is whichever the resolver puts first.
    TRawServer server({ okAnswer }, TRawServer::EMode::EveryRequest, false, order.at(1));
    TSilentAddress silent(order.at(0), server.port());
    QVERIFY(silent.valid);

    THttpClient client;
    QElapsedTimer clock;
    clock.start();
    const TResult result = fetchOne(client, QUrl(QStringLiteral("http://both.test:%1/x").arg(server.port())), 3000);
    QVERIFY(result.finished);
    QVERIFY2(result.error == QNetworkReply::NoError, qPrintable(result.errorText));
    QCOMPARE(result.body, QByteArray("ok"));
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
}

void TestHttpClient::changedAddressIsFollowed()
{
    if (!TPrivateNetwork::entered())
        QSKIP("Needs a network namespace of its own");
    // Content networks move load by short name lifetimes; this client's names live one second.
    QVERIFY(TPrivateNetwork::setHosts("127.0.0.3 moving.test\n"));
    auto before = std::make_unique<TRawServer>(
        QList<QByteArray> { okAnswer }, TRawServer::EMode::EveryRequest, false, QHostAddress("127.0.0.3"));
    const quint16 port = before->port();
    TRawServer after({ okAnswer }, TRawServer::EMode::EveryRequest, false, QHostAddress("127.0.0.4"), port);
    const QUrl url(QStringLiteral("http://moving.test:%1/x").arg(port));
    THttpClient client(nullptr, 1);
    QCOMPARE(fetchOne(client, url, 3000).error, QNetworkReply::NoError);
    QCOMPARE(before->requests, 1);

    // The old address refuses from now on.
    QVERIFY(TPrivateNetwork::setHosts("127.0.0.4 moving.test\n"));
    before.reset();
    QElapsedTimer clock;
    clock.start();
    TResult result;
    while (clock.elapsed() < 5000) {
        result = fetchOne(client, url, 3000);
        if (result.error == QNetworkReply::NoError)
            break;
        QTest::qWait(100);
    }
    QVERIFY2(result.error == QNetworkReply::NoError, qPrintable(result.errorText));
    QCOMPARE(after.requests, 1);
}

void TestHttpClient::silentNameServerHoldsNoOtherRequest()
{
    if (!TPrivateNetwork::entered())
        QSKIP("Needs a network namespace of its own");
    // The name server takes the question and never answers.
    QUdpSocket nameServer;
    QVERIFY(nameServer.bind(QHostAddress("127.0.0.53"), 53));
    TLoopbackServer server;
    server.setBody("/x", "x");
    auto client = std::make_unique<THttpClient>();
    THttpReply* unanswered = client->get(QNetworkRequest(QUrl("http://unknown.test/x")));
    QSignalSpy unansweredFinished(unanswered, &QNetworkReply::finished);
    QTest::qWait(100);

    QElapsedTimer clock;
    clock.start();
    const TResult other = fetchOne(*client, server.url("/x"));
    QCOMPARE(other.error, QNetworkReply::NoError);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

    // Nor does the client's end wait for the name.
    clock.restart();
    client.reset();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(unansweredFinished.size(), 0);
}

int main(int argc, char** argv)
{
    // Before any thread starts: the namespaces hold for the whole process.
    TPrivateNetwork::enter();
    QCoreApplication application(argc, argv);
    TestHttpClient test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_httpclient.moc"
