/*
 * Serves scripted HTTP/1.1, or HTTPS, responses on a loopback port for network tests. Each
 * accepted socket gets a TConnection that buffers its bytes. onReadyRead parses complete requests
 * one at a time, and handleRequest counts and records each one, then picks a response from the
 * path's script or from stored bodies and the served folder. The headers and body are then
 * written, possibly delayed, trickled, dripped, stalled or cut short. finishResponse releases the
 * connection and goes on with any request already waiting in the buffer. Configuration and
 * counters are guarded by a mutex so tests may read them from another thread.
 */
#include "support/loopbackserver.h"

#include "support/testcertificate.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>

namespace korvane::test {

// With no body set, handleRequest serves stored content for 200, 203 and 206, and the reason
// phrase as the body for any other status.
TResponse TResponse::withStatus(int Status)
{
    TResponse response;
    response.status = Status;
    return response;
}

// handleRequest closes the connection after every 3xx, so a redirect never keeps the connection
// alive.
TResponse TResponse::redirect(const QByteArray& Location, int Status)
{
    TResponse response;
    response.status = Status;
    response.body = "Redirect";
    response.headers.append(qMakePair(QByteArray("Location"), Location));
    return response;
}

TResponse TResponse::delayed(int DelayBeforeHeadersMs)
{
    TResponse response;
    response.delayBeforeHeadersMs = DelayBeforeHeadersMs;
    return response;
}

// writeBody sends only the first AfterBytes bytes and then closes, while Content-Length still
// announces the full body.
TResponse TResponse::dropped(qint64 AfterBytes)
{
    TResponse response;
    response.dropAfterBytes = AfterBytes;
    return response;
}

// The body is cut before the headers are built, so Content-Length announces the shorter length.
TResponse TResponse::truncated(qint64 ToBytes)
{
    TResponse response;
    response.truncateTo = ToBytes;
    return response;
}

// handleRequest inverts the middle byte of a non-empty body, which keeps the length and changes
// the content.
TResponse TResponse::corrupted()
{
    TResponse response;
    response.corrupt = true;
    return response;
}

// firstRequests(2, A, B) gives [A, A, B]; responseFor reuses the last entry, so the third request
// and every later one get B.
TScript firstRequests(int Count, const TResponse& Faulty, const TResponse& Then)
{
    TScript script;
    for (int i = 0; i < Count; ++i)
        script.append(Faulty);
    script.append(Then);
    return script;
}

// Names compare case-insensitively and the first matching header wins; an absent header gives an
// empty value.
QByteArray TRecordedRequest::header(const QByteArray& Name) const
{
    for (const auto& [name, value] : headers) {
        if (name.compare(Name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// State for one accepted socket. The socket is its parent, so deleting the socket also deletes it
// and the signal connections whose context it is.
struct TLoopbackServer::TConnection : QObject
{
    using QObject::QObject;

    QTcpSocket* socket = nullptr;
    int id = 0;
    // Received bytes not yet parsed; pipelined requests wait here while a response is underway.
    QByteArray buffer;
    // True while a response is being written; parsing pauses until finishResponse clears it.
    bool busy = false;
    // Marks that onReadyRead is on the stack, so finishResponse does not re-enter it.
    bool inReadLoop = false;
    // Set while this request still counts as in flight; whichever of finishResponse or
    // closeConnection runs first undoes the count, and only once.
    bool inFlight = false;
    QString inFlightPath;
};

namespace {

QByteArray reasonPhrase(int Status)
{
    switch (Status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        // Any status not listed gets the generic phrase "Status".
        return "Status";
    }
}

// Length of a complete chunked body at the start of Data, or -1 while incomplete.
qint64 parseChunked(const QByteArray& Data, qsizetype Start, QByteArray& Body)
{
    // The comment above gives only -1; -2 means a malformed size line. On success the return value
    // is the offset in Data just past the chunked body, not its length. For example
    // "3\r\nabc\r\n0\r\n\r\n" from Start 0 gives the body "abc" and 13.
    qsizetype position = Start;
    QByteArray body;
    for (;;) {
        const qsizetype lineEnd = Data.indexOf("\r\n", position);
        if (lineEnd < 0)
            return -1;
        bool ok = false;
        // Chunk sizes are hexadecimal; extensions after ';' are ignored.
        const qint64 size = Data.mid(position, lineEnd - position).split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            return -2;
        position = lineEnd + 2;
        if (size == 0) {
            const qsizetype trailerEnd = Data.indexOf("\r\n", position);
            if (trailerEnd < 0)
                return -1;
            Body = body;
            return trailerEnd + 2;
        }
        // The chunk's data and its closing CRLF must both have arrived before it is taken.
        if (Data.size() < position + size + 2)
            return -1;
        body.append(Data.mid(position, size));
        position += size + 2;
    }
}

} // namespace

// TLS URLs name the host localhost, while plain URLs use the address 127.0.0.1.
TLoopbackServer::TLoopbackServer(EMode Mode, QObject* Parent)
    : QObject(Parent)
    , serverMode(Mode)
    , urlHost(Mode == EMode::Tls ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1"))
{
    if (Mode == EMode::Tls) {
        const TTestCertificate& certificate = TTestCertificate::localhost();
        if (!certificate.isValid()) {
            listenError = certificate.errorString;
            return;
        }
        auto* sslServer = new QSslServer(this);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate.certificate);
        configuration.setPrivateKey(certificate.key);
        // Clients are not asked for a certificate.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
        sslServer->setSslConfiguration(configuration);
        sslServer->setHandshakeTimeout(10000);
        server = sslServer;
    } else {
        server = new QTcpServer(this);
    }
    connect(server, &QTcpServer::pendingConnectionAvailable, this, &TLoopbackServer::onNewConnection);
    // Port 0 lets the system choose a free port, which port() then reports; on failure the message
    // is kept for errorString and isListening stays false.
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), 0))
        listenError = server->errorString();
}

TLoopbackServer::~TLoopbackServer()
{
    // connections is emptied first, so a closeConnection reached during abort finds nothing to
    // remove and returns early. Deleting a socket also deletes its TConnection child.
    const auto open = std::exchange(connections, {});
    for (TConnection* connection : open) {
        connection->socket->disconnect(this);
        connection->socket->abort();
        delete connection->socket;
    }
}

bool TLoopbackServer::isListening() const
{
    return server && server->isListening();
}

QString TLoopbackServer::errorString() const
{
    return listenError;
}

quint16 TLoopbackServer::port() const
{
    return server ? server->serverPort() : 0;
}

TLoopbackServer::EMode TLoopbackServer::mode() const
{
    return serverMode;
}

QUrl TLoopbackServer::url(const QString& PathAndQuery) const
{
    const QString scheme = serverMode == EMode::Tls ? QStringLiteral("https") : QStringLiteral("http");
    QString path = PathAndQuery;
    if (!path.startsWith('/'))
        path.prepend('/');
    return QUrl(QStringLiteral("%1://%2:%3%4").arg(scheme, urlHost).arg(port()).arg(path));
}

void TLoopbackServer::setUrlHost(const QString& Host)
{
    urlHost = Host;
}

void TLoopbackServer::serveFolder(const QString& Directory)
{
    QMutexLocker lock(&mutex);
    // The canonical form is what contentFor's prefix check compares against; a folder that does
    // not exist yields an empty path, which serves nothing.
    folder = QFileInfo(Directory).canonicalFilePath();
}

void TLoopbackServer::setBody(const QString& Path, const QByteArray& Body)
{
    QMutexLocker lock(&mutex);
    bodies.insert(Path, Body);
}

void TLoopbackServer::setScript(const QString& PathOrPathAndQuery, const TScript& Script)
{
    QMutexLocker lock(&mutex);
    scripts.insert(PathOrPathAndQuery, Script);
}

void TLoopbackServer::clearScripts()
{
    QMutexLocker lock(&mutex);
    scripts.clear();
}

void TLoopbackServer::setRecordRequests(bool Record)
{
    QMutexLocker lock(&mutex);
    recordRequests = Record;
}

QList<TRecordedRequest> TLoopbackServer::requests() const
{
    QMutexLocker lock(&mutex);
    return recorded;
}

QList<TRecordedRequest> TLoopbackServer::requests(const QString& Path) const
{
    QMutexLocker lock(&mutex);
    QList<TRecordedRequest> result;
    for (const TRecordedRequest& request : recorded) {
        if (request.path == Path)
            result.append(request);
    }
    return result;
}

int TLoopbackServer::requestCount() const
{
    QMutexLocker lock(&mutex);
    return totalRequests;
}

int TLoopbackServer::requestCount(const QString& Path) const
{
    QMutexLocker lock(&mutex);
    return pathCounters.value(Path).requests;
}

int TLoopbackServer::maxConcurrentRequests() const
{
    QMutexLocker lock(&mutex);
    return maxInFlight;
}

int TLoopbackServer::maxConcurrentRequests(const QString& Path) const
{
    QMutexLocker lock(&mutex);
    return pathCounters.value(Path).maxInFlight;
}

int TLoopbackServer::connectionCount() const
{
    QMutexLocker lock(&mutex);
    return acceptedConnections;
}

int TLoopbackServer::openConnectionCount() const
{
    QMutexLocker lock(&mutex);
    return openConnections;
}

void TLoopbackServer::resetCounters()
{
    QMutexLocker lock(&mutex);
    recorded.clear();
    for (auto it = pathCounters.begin(); it != pathCounters.end(); ++it) {
        it->requests = 0;
        // In-flight counts are kept, so each maximum restarts from the current concurrency.
        it->maxInFlight = it->inFlight;
    }
    totalRequests = 0;
    maxInFlight = inFlight;
    // Open connections still count as accepted, so later counts take in only the new connections
    // beyond those.
    acceptedConnections = openConnections;
}

bool TLoopbackServer::waitForRequests(int Count, int TimeoutMs) const
{
    const QDeadlineTimer deadline(TimeoutMs);
    while (requestCount() < Count) {
        if (deadline.hasExpired())
            return false;
        // Processing events lets a server on this thread accept and answer while the caller waits;
        // from another thread the short sleep keeps the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (QThread::currentThread() != thread())
            QThread::msleep(1);
    }
    return true;
}

void TLoopbackServer::onNewConnection()
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        // The socket becomes the parent, so the TConnection's lifetime ends with the socket's.
        auto* connection = new TConnection(socket);
        connection->socket = socket;
        connection->id = ++lastConnection;
        connections.append(connection);
        {
            QMutexLocker lock(&mutex);
            ++acceptedConnections;
            ++openConnections;
        }
        connect(socket, &QTcpSocket::readyRead, connection, [this, connection] { onReadyRead(connection); });
        connect(socket, &QTcpSocket::disconnected, connection, [this, connection] { closeConnection(connection); });
        // Data that arrived before the connect raises no further readyRead, so it is parsed now.
        if (socket->bytesAvailable() > 0)
            onReadyRead(connection);
    }
}

void TLoopbackServer::onReadyRead(TConnection* Connection)
{
    Connection->buffer.append(Connection->socket->readAll());
    Connection->inReadLoop = true;
    // Parses requests one after another from the buffer; once a response is underway, later
    // requests wait until finishResponse.
    while (!Connection->busy) {
        QByteArray& buffer = Connection->buffer;
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            break;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        // A request line without exactly method, target and version is answered with 400 and the
        // connection is closed.
        if (requestLine.size() != 3) {
            Connection->socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            Connection->socket->disconnectFromHost();
            buffer.clear();
            break;
        }
        TRecordedRequest request;
        request.method = requestLine.at(0);
        request.target = requestLine.at(1);
        request.connection = Connection->id;
        const QByteArray version = requestLine.at(2);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            // A colon at position 0, or no colon at all, means the line has no header name and it
            // is skipped.
            if (colon > 0)
                request.headers.append(qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
        }
        qsizetype consumed = headerEnd + 4;
        if (request.header("Transfer-Encoding").toLower().contains("chunked")) {
            const qint64 end = parseChunked(buffer, consumed, request.body);
            // -1 means more bytes are needed and the request stays in the buffer; any other
            // negative value means a malformed body, so the connection is aborted.
            if (end == -1)
                break;
            if (end < 0) {
                Connection->socket->abort();
                break;
            }
            consumed = end;
        } else {
            // Without Content-Length the value is 0, so the request has no body.
            const qint64 length = request.header("Content-Length").toLongLong();
            if (buffer.size() < consumed + length)
                break;
            request.body = buffer.mid(consumed, length);
            consumed += length;
        }
        buffer.remove(0, consumed);

        const QByteArray connectionHeader = request.header("Connection").toLower();
        const bool close
            = connectionHeader.contains("close") || (version == "HTTP/1.0" && !connectionHeader.contains("keep-alive"));
        // Asked as a proxy, for a whole address, the server stands in for its origin too.
        constexpr QByteArrayView proxyForm("http://");
        QByteArray originForm = request.target;
        if (originForm.startsWith(proxyForm)) {
            const qsizetype slash = originForm.indexOf('/', proxyForm.size());
            originForm = slash < 0 ? QByteArray("/") : originForm.mid(slash);
        }
        const qsizetype query = originForm.indexOf('?');
        // The query is dropped and the path percent-decoded, so /a%20b?x=1 records the path "/a
        // b".
        request.path = QUrl::fromPercentEncoding(query < 0 ? originForm : originForm.left(query));
        handleRequest(Connection, std::move(request), close);
    }
    Connection->inReadLoop = false;
}

void TLoopbackServer::handleRequest(TConnection* Connection, TRecordedRequest Request, bool CloseAfter)
{
    int index = 0;
    {
        QMutexLocker lock(&mutex);
        TPathCounters& counters = pathCounters[Request.path];
        // index is this request's 0-based number for its path, which picks the script entry.
        index = counters.requests++;
        counters.maxInFlight = std::max(counters.maxInFlight, ++counters.inFlight);
        ++totalRequests;
        maxInFlight = std::max(maxInFlight, ++inFlight);
        if (recordRequests)
            recorded.append(Request);
    }
    Connection->busy = true;
    Connection->inFlight = true;
    Connection->inFlightPath = Request.path;

    const TResponse response = responseFor(Request, index);
    QByteArray body;
    int status = response.status;
    // An explicit body wins; success statuses otherwise serve stored content, and turn into 404
    // when there is none.
    if (response.body) {
        body = *response.body;
    } else if (status == 200 || status == 203 || status == 206) {
        const std::optional<QByteArray> content = contentFor(Request.path);
        if (content) {
            body = *content;
        } else {
            status = 404;
            body = "Not Found";
        }
    } else {
        body = reasonPhrase(status);
    }
    if (response.truncateTo >= 0 && response.truncateTo < body.size())
        body.truncate(response.truncateTo);
    if (response.corrupt && !body.isEmpty())
        body[body.size() / 2] = char(~body.at(body.size() / 2));

    // Qt 6.4 now and then sends a redirected request a second time on a kept-alive connection;
    // closing after a redirect keeps the request counts exact.
    CloseAfter = CloseAfter || (status >= 300 && status < 400);
    // Everything is captured by value, so the function still works when a delay timer runs it
    // later.
    const auto sendHeaders = [this, Connection, response, status, body, CloseAfter] {
        const QByteArray end = response.bareLineFeeds ? "\n" : "\r\n";
        const QByteArray statusLine = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + end;
        // announcedLength, when set, replaces the real body size in Content-Length.
        QByteArray head = "Content-Length: " + QByteArray::number(response.announcedLength.value_or(body.size())) + end;
        bool hasContentType = false;
        for (const auto& [name, value] : response.headers) {
            head += name + ": " + value + end;
            hasContentType = hasContentType || name.compare("Content-Type", Qt::CaseInsensitive) == 0;
        }
        if (!hasContentType)
            head += "Content-Type: application/octet-stream" + end;
        head += (CloseAfter ? "Connection: close" : "Connection: keep-alive") + end + end;

        // With interim responses, the pieces are trickleCount "100 Continue" blocks, then the
        // status line and headers together. Otherwise they are the status line, then X-Trickle: 0
        // up to trickleCount−1, then the remaining headers. For 2 trickles without interim that is
        // [status, X-Trickle: 0, X-Trickle: 1, head].
        QList<QByteArray> pieces;
        for (int i = 0; i < response.trickleCount; ++i) {
            pieces.append(response.trickleInterim ? "HTTP/1.1 100 Continue" + end + end
                                                  : "X-Trickle: " + QByteArray::number(i) + end);
        }
        if (response.trickleInterim) {
            pieces.append(statusLine + head);
        } else {
            pieces.prepend(statusLine);
            pieces.append(head);
        }
        // One piece now and each next one a step later; the body follows the last. A pending step holds
        // the function, so it ends with the last one.
        auto step = std::make_shared<std::function<void(qsizetype)>>();
        *step = [this, Connection, response, body, CloseAfter, pieces, weak = std::weak_ptr(step)](qsizetype Index) {
            Connection->socket->write(pieces.at(Index));
            if (Index + 1 < pieces.size()) {
                // The timer has Connection as context, so it is dropped with the connection; its
                // lambda holds the only strong reference to the next step.
                QTimer::singleShot(
                    response.trickleEveryMs, Connection, [next = weak.lock(), Index] { (*next)(Index + 1); });
                return;
            }
            if (response.dripEveryMs > 0)
                dripBody(Connection, body, 0, response.dripEveryMs, CloseAfter);
            else
                writeBody(Connection, body, 0, response, CloseAfter);
        };
        (*step)(0);
    };
    // With Connection as the timer's context, a connection closed during the delay gets no
    // headers.
    if (response.delayBeforeHeadersMs > 0)
        QTimer::singleShot(response.delayBeforeHeadersMs, Connection, sendHeaders);
    else
        sendHeaders();
}

// Writes one byte per timer tick and, after the last byte, finishes the response with the chosen
// close.
void TLoopbackServer::dripBody(TConnection* Connection, QByteArray Body, qint64 From, int EveryMs, bool CloseAfter)
{
    if (From >= Body.size()) {
        finishResponse(Connection, CloseAfter);
        return;
    }
    Connection->socket->write(Body.constData() + From, 1);
    QTimer::singleShot(EveryMs, Connection, [this, Connection, Body, From, EveryMs, CloseAfter] {
        dripBody(Connection, Body, From + 1, EveryMs, CloseAfter);
    });
}

// Sends the body up to the drop limit, pausing once at stallAfterBytes. For a 10-byte body stalled
// after 4, it writes 4 bytes, then after stallMs is called again from 4, where the stall condition
// no longer holds, and writes the remaining 6. With dropAfterBytes 3, the stall at 4 lies beyond
// the end, so only 3 bytes go out.
void TLoopbackServer::writeBody(
    TConnection* Connection, QByteArray Body, qint64 From, const TResponse& Response, bool CloseAfter)
{
    qint64 end = Body.size();
    if (Response.dropAfterBytes >= 0)
        end = std::min(end, Response.dropAfterBytes);
    if (Response.stallAfterBytes >= 0 && From < Response.stallAfterBytes && Response.stallAfterBytes < end) {
        Connection->socket->write(Body.constData() + From, Response.stallAfterBytes - From);
        QTimer::singleShot(Response.stallMs, Connection, [this, Connection, Body, Response, CloseAfter] {
            writeBody(Connection, Body, Response.stallAfterBytes, Response, CloseAfter);
        });
        return;
    }
    if (end > From)
        Connection->socket->write(Body.constData() + From, end - From);
    // A body cut by the drop limit always ends with the connection closing.
    finishResponse(Connection, CloseAfter || end < Body.size());
}

void TLoopbackServer::finishResponse(TConnection* Connection, bool Close)
{
    // The guard keeps the in-flight counts from being decremented a second time by
    // closeConnection.
    if (Connection->inFlight) {
        QMutexLocker lock(&mutex);
        --pathCounters[Connection->inFlightPath].inFlight;
        --inFlight;
        Connection->inFlight = false;
    }
    Connection->busy = false;
    if (Close) {
        Connection->buffer.clear();
        Connection->socket->disconnectFromHost();
        return;
    }
    // Goes on with a request that arrived during the response, unless onReadyRead's own loop is
    // still running and will reach it itself.
    if (!Connection->inReadLoop && !Connection->buffer.isEmpty())
        onReadyRead(Connection);
}

void TLoopbackServer::closeConnection(TConnection* Connection)
{
    // removeOne makes a second call for the same connection do nothing.
    if (!connections.removeOne(Connection))
        return;
    {
        QMutexLocker lock(&mutex);
        --openConnections;
        if (Connection->inFlight) {
            --pathCounters[Connection->inFlightPath].inFlight;
            --inFlight;
            Connection->inFlight = false;
        }
    }
    // deleteLater, because this runs from the socket's own disconnected signal; the TConnection
    // child goes with the socket.
    Connection->socket->deleteLater();
}

TResponse TLoopbackServer::responseFor(const TRecordedRequest& Request, int Index) const
{
    QMutexLocker lock(&mutex);
    // A script registered for path plus query, such as "/a?x=1", wins over one for the bare path
    // "/a"; an index past the script's end reuses its last entry.
    const qsizetype query = Request.target.indexOf('?');
    auto found = scripts.constEnd();
    if (query >= 0)
        found = scripts.constFind(Request.path + QUrl::fromPercentEncoding(Request.target.mid(query)));
    if (found == scripts.constEnd())
        found = scripts.constFind(Request.path);
    // With no script, or an empty one, the request gets a default-constructed response.
    if (found == scripts.constEnd() || found->isEmpty())
        return {};
    return found->at(std::min<qsizetype>(Index, found->size() - 1));
}

std::optional<QByteArray> TLoopbackServer::contentFor(const QString& Path) const
{
    QString root;
    {
        QMutexLocker lock(&mutex);
        if (const auto body = bodies.constFind(Path); body != bodies.constEnd())
            return *body;
        root = folder;
    }
    if (root.isEmpty())
        return std::nullopt;
    // cleanPath resolves ".." segments and mid(1) drops the leading slash, so the path is taken
    // relative to the served folder.
    const QFileInfo file(QDir(root).filePath(QDir::cleanPath(Path).mid(1)));
    const QString canonical = file.canonicalFilePath();
    // Nothing outside the served folder, whatever the path says.
    if (canonical.isEmpty() || !canonical.startsWith(root + '/') || !file.isFile())
        return std::nullopt;
    QFile content(canonical);
    if (!content.open(QIODevice::ReadOnly))
        return std::nullopt;
    return content.readAll();
}

QUrl closedAddress(const QString& PathAndQuery)
{
    // The probe listens on a port the system chose and releases it when destroyed on return, so
    // the URL names a port on which this server no longer listens.
    const TLoopbackServer probe;
    return probe.url(PathAndQuery);
}

} // namespace korvane::test
