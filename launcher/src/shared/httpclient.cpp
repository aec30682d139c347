#include "shared/httpclient.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace shared {

// What one request needs and yields. The request fields are set before it is handed to the loop; the
// result fields belong to the loop until its final notice, then to the reply.
struct THttpExchange
{
    // Encoded on the loop's thread, as the loop takes the request.
    QByteArray url;
    // "name:port:address:port" for a request pinned to an address: the name is checked and sent, the
    // address connected to.
    QByteArray connectTo;
    QList<QByteArray> headers;
    bool secure = false;
    qint64 timeoutMs = 0;
    // The address as the caller asked for it, for the texts of errors; put in words only for one.
    QUrl shown;
    QString shownUrl() const { return shown.toString(); }
    // The framework's trust as PEM, shared by the client's https requests.
    std::shared_ptr<const QByteArray> trust;
    // A request that cannot go out says why here, and never becomes a transfer.
    QString refusal;
    // Held back until started, or until another transfer ends (see THttpClient::getFollowUp).
    bool followUp = false;
    // The way the framework's manager would take to the server.
    std::shared_ptr<const THttpClient::TProxy> proxy;

    std::atomic<bool> cancelled = false;
    // A follow-up the owner has started.
    std::atomic<bool> startNow = false;
    std::atomic<qint64> maxBodyBytes = 0;
    // Body bytes so far, and whether a progress notice waits to be delivered.
    std::atomic<qint64> received = 0;
    std::atomic<bool> progressPending = false;
    // The final notice is on its way; it reports the whole body itself.
    std::atomic<bool> ended = false;
    // Set before the final notice: the transfer ended with a 2xx body. The loop and the owner count
    // follow-ups by it, so both must read the same answer.
    bool withBody = false;
    std::atomic<bool> oversized = false;
    // Owner's thread only: null once the reply has finished or is gone.
    THttpReply* reply = nullptr;

    // The loop's.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* connectToList = nullptr;
    qint64 lastProgressMs = 0;
    qint64 announcedLength = -1;
    // The final answer's head has ended.
    bool headEnded = false;
    bool chunked = false;
    // The body runs until the connection closes; over TLS only the close notice ends it.
    bool untilClose = false;
    // Whether the connection's TLS layer has had the server's close notice; set by the connection, which
    // may end before the request does.
    std::shared_ptr<std::atomic<bool>> closeNotice;
    // The kept connection given to the request had bytes beyond its last answer; the request goes out
    // once more on a new one.
    bool outOfStep = false;
    bool replayed = false;
    bool outOfMemory = false;
    QString protocolError;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    int status = 0;
    QByteArray reason;
    QByteArray location;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
};

namespace {

// A body that trickles slower than this, in bytes per second, for as long as the transfer time-out ends
// too: bytes that keep coming one by one would otherwise hold a transfer for ever.
constexpr long speedFloorBytesPerSecond = 100;
// Connections kept for reuse, over all hosts.
constexpr long keptConnections = 64;
// Transfer handles kept for the next requests: a new one costs more than all else a request asks of libcurl.
constexpr size_t keptHandles = 64;
// What one read from a connection may take: large chunks arrive in fewer reads and body callbacks than
// with the library's 16 KiB.
constexpr long receiveBufferBytes = 256 * 1024;
// Room taken at once for a body of announced length, at most the largest chunk a package holds with its
// header: a body grown as it arrives is copied each time its buffer doubles. A longer announcement grows
// from there as its bytes come, so a server cannot have memory taken by announcing.
constexpr qint64 mostRoomTakenAhead = (qint64(16) << 20) + 4096;

QNetworkReply::NetworkError errorForStatus(int Status)
{
    // The framework's own mapping of the statuses it names; the others by their class.
    static const std::pair<int, QNetworkReply::NetworkError> named[] = {
        { 401, QNetworkReply::AuthenticationRequiredError },
        { 403, QNetworkReply::ContentAccessDenied },
        { 404, QNetworkReply::ContentNotFoundError },
        { 405, QNetworkReply::ContentOperationNotPermittedError },
        { 407, QNetworkReply::ProxyAuthenticationRequiredError },
        { 409, QNetworkReply::ContentConflictError },
        { 410, QNetworkReply::ContentGoneError },
        { 418, QNetworkReply::ProtocolInvalidOperationError },
        { 500, QNetworkReply::InternalServerError },
        { 501, QNetworkReply::OperationNotImplementedError },
        { 503, QNetworkReply::ServiceUnavailableError },
    };
    for (const auto& [status, error] : named) {
        if (status == Status)
            return error;
    }
    if (Status >= 400 && Status < 500)
        return QNetworkReply::UnknownContentError;
    if (Status >= 500)
        return QNetworkReply::UnknownServerError;
    return QNetworkReply::NoError;
}

// The framework's code for a transfer that failed.
QNetworkReply::NetworkError errorForTransfer(CURLcode Code, const char* Text, long SystemError)
{
    switch (Code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QNetworkReply::ProxyNotFoundError;
    case CURLE_COULDNT_CONNECT:
        return SystemError == ECONNREFUSED ? QNetworkReply::ConnectionRefusedError : QNetworkReply::UnknownNetworkError;
    case CURLE_OPERATION_TIMEDOUT:
        return QNetworkReply::OperationCanceledError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_USE_SSL_FAILED:
        return QNetworkReply::SslHandshakeFailedError;
    case CURLE_RECV_ERROR:
        // The chunked framing broke, or the connection did.
        return std::strstr(Text, "chunk") ? QNetworkReply::ProtocolFailure : QNetworkReply::RemoteHostClosedError;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
        return QNetworkReply::RemoteHostClosedError;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return QNetworkReply::ProtocolFailure;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

// The system's certificates and those added to the framework's default configuration, each once.
QByteArray frameworkTrust()
{
    QByteArray pem;
    QSet<QByteArray> seen;
    const QList<QSslCertificate> added = QSslConfiguration::defaultConfiguration().caCertificates();
    for (const QList<QSslCertificate>& list : { QSslConfiguration::systemCaCertificates(), added }) {
        for (const QSslCertificate& certificate : list) {
            const QByteArray der = certificate.toDer();
            if (der.isEmpty() || seen.contains(der))
                continue;
            seen.insert(der);
            pem += certificate.toPem();
        }
    }
    return pem;
}

using TCloseNotice = std::shared_ptr<std::atomic<bool>>;

// Each TLS context carries its connection's close-notice flag, freed with the context; a request that
// has read the flag keeps its own share, so no later connection's context can stand in for it.
int closeNoticeIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
        [](void*, void* Flag, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TCloseNotice*>(Flag); });
    return index;
}

TCloseNotice closeNoticeOf(const SSL_CTX* Context)
{
    const auto* flag = static_cast<const TCloseNotice*>(SSL_CTX_get_ex_data(Context, closeNoticeIndex()));
    return flag ? *flag : nullptr;
}

X509_STORE* makeStore(const QByteArray& Pem)
{
    X509_STORE* store = X509_STORE_new();
    BIO* input = BIO_new_mem_buf(Pem.constData(), int(Pem.size()));
    while (X509* certificate = store && input ? PEM_read_bio_X509(input, nullptr, nullptr, nullptr) : nullptr) {
        X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
    }
    BIO_free(input);
    // The end of the input leaves an error behind; TLS calls need the queue empty.
    ERR_clear_error();
    return store;
}

} // namespace

// The loop's thread: libcurl's transfers, with its resolver, connection cache and TLS sessions.
class THttpClient::TLoop
{
public:
    TLoop(THttpClient* Owner, int NameLifetimeSeconds);
    ~TLoop();

    void submit(std::shared_ptr<THttpExchange> Exchange);
    void cancel(std::shared_ptr<THttpExchange> Exchange);
    void startFollowUp(std::shared_ptr<THttpExchange> Exchange);
    // Transfers ended with a body, counted from the client's start: up to this one, each has the next
    // follow-up go out at once.
    std::atomic<qint64> earlyFollowUpsUpTo = 0;

private:
    void hand(std::vector<std::shared_ptr<THttpExchange>>& List, std::shared_ptr<THttpExchange> Exchange);
    void wakeUp();
    void run();
    void takeRequests();
    void start(std::shared_ptr<THttpExchange> Exchange);
    // What every request of a new transfer handle shares.
    void setUp(CURL* easy);
    void finished(THttpExchange* Exchange, CURLcode Result);
    // Sends the first follow-up still held back, once a transfer has ended with a body.
    void followUp();
    // Ends a transfer and hands its exchange back to the owner.
    void end(THttpExchange* Exchange);
    void release(THttpExchange* Exchange);
    // Notices of this turn go to the owner in one event once the turn is over.
    void queueNotice(TNotice Notice);
    // Ends the transfers without progress for their time-out; gives the time until the next one may end.
    qint64 checkTimeouts();

    // Sends the exchange out once more, on a new connection.
    void replay(THttpExchange* Exchange);

    static size_t onBody(char* Data, size_t Size, size_t Count, void* User);
    static int onConnected(void* User, char*, char*, int, int LocalPort);
    static curl_socket_t onOpenSocket(void* User, curlsocktype Purpose, curl_sockaddr* Address);
    static int onCloseSocket(void* User, curl_socket_t Socket);
    static CURLcode onTlsContext(CURL*, void* Context, void*);
    static size_t onHeader(char* Data, size_t Size, size_t Count, void* User);

    THttpClient* owner;
    long nameLifetimeSeconds = 60;
    CURLM* multi = nullptr;
    bool openSslBackend = false;
    // The framework's trust, made from the first https request's.
    X509_STORE* trustStore = nullptr;
    int wakeFd = -1;
    int setupError = 0;
    std::thread thread;
    QElapsedTimer clock;

    std::mutex mutex;
    bool stopping = false;
    std::vector<std::shared_ptr<THttpExchange>> submitted;
    std::vector<std::shared_ptr<THttpExchange>> cancelled;
    std::vector<std::shared_ptr<THttpExchange>> startedByOwner;

    // Notices of the current turn, handed to the owner together when it ends.
    std::vector<TNotice> turnNotices;
    std::unordered_map<THttpExchange*, std::shared_ptr<THttpExchange>> running;
    // Follow-ups held back, in the order they were made.
    std::deque<std::shared_ptr<THttpExchange>> heldBack;
    qint64 endedWithBody = 0;
    std::vector<CURL*> idleHandles;
    // Every socket libcurl has open, with its local port once asked for (else -1).
    std::unordered_map<curl_socket_t, int> sockets;

    // The loop whose thread this is, for the callbacks.
    static thread_local TLoop* current;
};

thread_local THttpClient::TLoop* THttpClient::TLoop::current = nullptr;

THttpClient::TLoop::TLoop(THttpClient* Owner, int NameLifetimeSeconds)
    : owner(Owner)
    , nameLifetimeSeconds(NameLifetimeSeconds)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    clock.start();
    // Without its descriptors the loop cannot run; every request then fails at once (see submit).
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        setupError = errno;
        return;
    }
    multi = curl_multi_init();
    if (!multi) {
        setupError = ENOMEM;
        return;
    }
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, keptConnections);
    const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
    openSslBackend = version && version->ssl_version && std::strncmp(version->ssl_version, "OpenSSL", 7) == 0;
    thread = std::thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), "HttpClient");
}

THttpClient::TLoop::~TLoop()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    if (thread.joinable()) {
        wakeUp();
        thread.join();
    }
    for (auto& entry : running)
        release(entry.first);
    running.clear();
    for (CURL* easy : idleHandles)
        curl_easy_cleanup(easy);
    if (multi)
        curl_multi_cleanup(multi);
    X509_STORE_free(trustStore);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void THttpClient::TLoop::submit(std::shared_ptr<THttpExchange> Exchange)
{
    if (!thread.joinable()) {
        Exchange->error = QNetworkReply::UnknownNetworkError;
        Exchange->errorText = QStringLiteral("Network connections cannot be watched: %1").arg(strerror(setupError));
        owner->notify({ std::move(Exchange), TNotice::Done });
        return;
    }
    hand(submitted, std::move(Exchange));
}

void THttpClient::TLoop::cancel(std::shared_ptr<THttpExchange> Exchange)
{
    Exchange->cancelled = true;
    hand(cancelled, std::move(Exchange));
}

void THttpClient::TLoop::startFollowUp(std::shared_ptr<THttpExchange> Exchange)
{
    if (!Exchange->startNow.exchange(true))
        hand(startedByOwner, std::move(Exchange));
}

void THttpClient::TLoop::hand(
    std::vector<std::shared_ptr<THttpExchange>>& List, std::shared_ptr<THttpExchange> Exchange)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex);
        // The loop takes the lists at once: only the first entry of a batch needs to wake it.
        wake = submitted.empty() && cancelled.empty() && startedByOwner.empty();
        List.push_back(std::move(Exchange));
    }
    if (wake)
        wakeUp();
}

void THttpClient::TLoop::wakeUp()
{
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wakeFd, &one, sizeof one);
}

void THttpClient::TLoop::run()
{
    current = this;
    // TLS writes with a plain write, whose SIGPIPE on a connection the server has closed would end the
    // process; blocked on this thread, the write fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
        }
        takeRequests();
        int active = 0;
        curl_multi_perform(multi, &active);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            THttpExchange* exchange = nullptr;
            if (message->msg == CURLMSG_DONE
                && curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &exchange) == CURLE_OK && exchange)
                finished(exchange, message->data.result);
        }
        const qint64 untilTimeout = checkTimeouts();
        long wait = -1;
        curl_multi_timeout(multi, &wait);
        qint64 waitMs = wait < 0 ? 1000 : std::min<qint64>(wait, 1000);
        if (untilTimeout >= 0)
            waitMs = std::min(waitMs, untilTimeout + 1);
        if (!turnNotices.empty())
            owner->post(turnNotices);
        curl_waitfd wake { wakeFd, CURL_WAIT_POLLIN, 0 };
        curl_multi_poll(multi, &wake, 1, int(waitMs), nullptr);
        if (wake.revents) {
            uint64_t value = 0;
            [[maybe_unused]] const auto got = read(wakeFd, &value, sizeof value);
        }
    }
}

void THttpClient::TLoop::takeRequests()
{
    std::vector<std::shared_ptr<THttpExchange>> starts;
    std::vector<std::shared_ptr<THttpExchange>> stops;
    std::vector<std::shared_ptr<THttpExchange>> goAheads;
    {
        std::lock_guard lock(mutex);
        starts.swap(submitted);
        stops.swap(cancelled);
        goAheads.swap(startedByOwner);
    }
    const auto takeHeldBack = [this](const std::shared_ptr<THttpExchange>& Exchange) {
        const auto held = std::find(heldBack.begin(), heldBack.end(), Exchange);
        if (held == heldBack.end())
            return false;
        heldBack.erase(held);
        return true;
    };
    // A cancelled transfer's connection is in the middle of an answer: libcurl closes it.
    for (const auto& exchange : stops) {
        if (running.erase(exchange.get()) > 0)
            release(exchange.get());
        else if (exchange->followUp)
            takeHeldBack(exchange);
    }
    for (auto& exchange : starts) {
        if (exchange->cancelled)
            continue;
        exchange->url = exchange->shown.toEncoded();
        if (exchange->followUp && !exchange->startNow)
            heldBack.push_back(std::move(exchange));
        else
            start(std::move(exchange));
    }
    for (auto& exchange : goAheads) {
        if (!exchange->cancelled && takeHeldBack(exchange))
            start(std::move(exchange));
    }
}

void THttpClient::TLoop::followUp()
{
    if (++endedWithBody > earlyFollowUpsUpTo || heldBack.empty())
        return;
    std::shared_ptr<THttpExchange> next = std::move(heldBack.front());
    heldBack.pop_front();
    next->startNow = true;
    // Told before anything else of the transfer, so that the owner counts it as running first.
    queueNotice({ next, TNotice::FollowUpStarted });
    start(std::move(next));
}

void THttpClient::TLoop::start(std::shared_ptr<THttpExchange> Exchange)
{
    THttpExchange& exchange = *Exchange;
    CURL* easy = nullptr;
    bool fresh = false;
    if (exchange.refusal.isEmpty() && !idleHandles.empty()) {
        easy = idleHandles.back();
        idleHandles.pop_back();
    } else if (exchange.refusal.isEmpty()) {
        easy = curl_easy_init();
        fresh = true;
    }
    if (!easy) {
        exchange.error
            = exchange.refusal.isEmpty() ? QNetworkReply::UnknownNetworkError : QNetworkReply::SslHandshakeFailedError;
        exchange.errorText = exchange.refusal.isEmpty()
            ? QStringLiteral("Error transferring %1: out of memory").arg(exchange.shownUrl())
            : exchange.refusal;
        queueNotice({ std::move(Exchange), TNotice::Done });
        return;
    }
    exchange.easy = easy;
    for (const QByteArray& header : std::as_const(exchange.headers))
        exchange.headerList = curl_slist_append(exchange.headerList, header.constData());
    if (!exchange.connectTo.isEmpty())
        exchange.connectToList = curl_slist_append(nullptr, exchange.connectTo.constData());

    if (fresh)
        setUp(easy);
    curl_easy_setopt(easy, CURLOPT_URL, exchange.url.constData());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &exchange);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, exchange.headerList);
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, exchange.connectToList);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, exchange.replayed ? 1L : 0L);
    // An empty address is no proxy, not even one libcurl would take from the environment itself.
    const TProxy& proxy = *exchange.proxy;
    const bool proxyUser = !proxy.user.isEmpty();
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.address.constData());
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxyUser ? proxy.user.constData() : nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxyUser ? proxy.password.constData() : nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, proxyUser ? long(CURLAUTH_ANY) : long(CURLAUTH_BASIC));
    if (exchange.secure) {
        // The framework's trust and nothing else: no bundle or folder of libcurl's own.
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        if (openSslBackend) {
            // One store made once serves every connection; a blob would be read anew for each of them.
            if (!trustStore)
                trustStore = makeStore(*exchange.trust);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TLoop::onTlsContext);
        } else {
            curl_blob blob { const_cast<char*>(exchange.trust->constData()), size_t(exchange.trust->size()),
                CURL_BLOB_NOCOPY };
            curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        }
    }
    // 0 leaves each to libcurl's default.
    const long timeoutMs = long(std::max<qint64>(0, exchange.timeoutMs));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, timeoutMs > 0 ? speedFloorBytesPerSecond : 0L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeoutMs > 0 ? std::max(1L, (timeoutMs + 999) / 1000) : 0L);
    exchange.lastProgressMs = clock.elapsed();
    THttpExchange* raw = Exchange.get();
    running.emplace(raw, std::move(Exchange));
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        raw->error = QNetworkReply::UnknownNetworkError;
        raw->errorText = QStringLiteral("Error transferring %1: cannot be started").arg(raw->shownUrl());
        end(raw);
    }
}

void THttpClient::TLoop::setUp(CURL* easy)
{
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Ending a transfer never waits for a name lookup still running.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, nameLifetimeSeconds);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // The owner follows redirects itself, each hop a request of its own.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TLoop::onBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TLoop::onHeader);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &TLoop::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &TLoop::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &TLoop::onConnected);
}

int THttpClient::TLoop::onConnected(void* User, char*, char*, int, int LocalPort)
{
    auto& exchange = *static_cast<THttpExchange*>(User);
    long connects = 0;
    curl_easy_getinfo(exchange.easy, CURLINFO_NUM_CONNECTS, &connects);
    if (connects > 0)
        return CURL_PREREQFUNC_OK;
    // A kept connection with bytes beyond its last answer is out of step: they would be taken for the
    // next answer. Over TLS they may wait inside the TLS layer, where the socket does not show them.
    // libcurl does not tell a kept connection's socket before the request goes out; its local port does.
    bool waiting = false;
    for (auto& [socket, port] : current->sockets) {
        sockaddr_storage local {};
        socklen_t length = sizeof local;
        if (port <= 0 && getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            // Zero while a socket is not connected yet.
            port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                                                     : reinterpret_cast<const sockaddr_in&>(local).sin_port);
        }
        // Connections to other servers may share the port; any of them with bytes waiting counts.
        if (port != LocalPort)
            continue;
        char byte = 0;
        waiting = waiting || ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    curl_tlssessioninfo* tls = nullptr;
    if (!waiting && current->openSslBackend && curl_easy_getinfo(exchange.easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK
        && tls && tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals)
        waiting = SSL_pending(static_cast<SSL*>(tls->internals)) > 0;
    if (!waiting)
        return CURL_PREREQFUNC_OK;
    exchange.outOfStep = true;
    return CURL_PREREQFUNC_ABORT;
}

curl_socket_t THttpClient::TLoop::onOpenSocket(void* User, curlsocktype, curl_sockaddr* Address)
{
    const curl_socket_t socket = ::socket(Address->family, Address->socktype | SOCK_CLOEXEC, Address->protocol);
    if (socket != CURL_SOCKET_BAD)
        static_cast<TLoop*>(User)->sockets.emplace(socket, -1);
    return socket;
}

int THttpClient::TLoop::onCloseSocket(void* User, curl_socket_t Socket)
{
    static_cast<TLoop*>(User)->sockets.erase(Socket);
    return ::close(Socket);
}

CURLcode THttpClient::TLoop::onTlsContext(CURL*, void* Context, void*)
{
    // Each connection has a context of its own; its close notice is watched for.
    auto* context = static_cast<SSL_CTX*>(Context);
    if (current->trustStore)
        SSL_CTX_set1_cert_store(context, current->trustStore);
    if (!closeNoticeOf(context)) {
        auto* flag = new TCloseNotice(std::make_shared<std::atomic<bool>>(false));
        if (!SSL_CTX_set_ex_data(context, closeNoticeIndex(), flag))
            delete flag;
    }
    SSL_CTX_set_info_callback(context, [](const SSL* Tls, int Where, int Value) {
        if ((Where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (Value & 0xff) == SSL_AD_CLOSE_NOTIFY) {
            if (const TCloseNotice flag = closeNoticeOf(SSL_get_SSL_CTX(Tls)))
                *flag = true;
        }
    });
    return CURLE_OK;
}

void THttpClient::TLoop::replay(THttpExchange* Exchange)
{
    const auto found = running.find(Exchange);
    if (found == running.end())
        return;
    std::shared_ptr<THttpExchange> exchange = std::move(found->second);
    running.erase(found);
    release(Exchange);
    exchange->replayed = true;
    exchange->outOfStep = false;
    exchange->status = 0;
    exchange->reason.clear();
    exchange->location.clear();
    exchange->body.clear();
    exchange->announcedLength = -1;
    exchange->headEnded = false;
    exchange->chunked = false;
    exchange->untilClose = false;
    exchange->closeNotice.reset();
    exchange->errorBuffer[0] = 0;
    start(std::move(exchange));
}

size_t THttpClient::TLoop::onHeader(char* Data, size_t Size, size_t Count, void* User)
{
    auto& exchange = *static_cast<THttpExchange*>(User);
    const size_t length = Size * Count;
    // Read in place: a head has several lines, and every request has a head.
    const QByteArrayView line = QByteArrayView(Data, qsizetype(length)).trimmed();
    if (line.startsWith("HTTP/")) {
        // A new answer, interim or final.
        const qsizetype space = line.indexOf(' ');
        const qsizetype second = space < 0 ? -1 : line.indexOf(' ', space + 1);
        exchange.status
            = space < 0 ? 0 : line.sliced(space + 1, (second < 0 ? line.size() : second) - space - 1).toInt();
        exchange.reason = second < 0 ? QByteArray() : line.sliced(second + 1).toByteArray();
        exchange.location.clear();
        exchange.announcedLength = -1;
        exchange.headEnded = false;
        exchange.chunked = false;
        return length;
    }
    if (line.isEmpty()) {
        exchange.headEnded = exchange.status >= 200;
        exchange.untilClose = exchange.announcedLength < 0 && !exchange.chunked;
        curl_tlssessioninfo* tls = nullptr;
        if (exchange.untilClose && exchange.secure
            && curl_easy_getinfo(exchange.easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls
            && tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals)
            exchange.closeNotice = closeNoticeOf(SSL_get_SSL_CTX(static_cast<SSL*>(tls->internals)));
        // The end of a head; an announced length beyond the bound is refused before any body byte.
        const qint64 bound = exchange.maxBodyBytes;
        if (exchange.status >= 200 && bound > 0 && exchange.announcedLength > bound) {
            exchange.oversized = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (exchange.status / 100 == 2 && exchange.announcedLength > 0) {
            try {
                exchange.body.reserve(qsizetype(std::min(exchange.announcedLength, mostRoomTakenAhead)));
            } catch (const std::bad_alloc&) {
                exchange.outOfMemory = true;
                return CURL_WRITEFUNC_ERROR;
            }
        }
        return length;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return length;
    const QByteArrayView name = line.first(colon).trimmed();
    const QByteArrayView value = line.sliced(colon + 1).trimmed();
    if (name.compare("Location", Qt::CaseInsensitive) == 0) {
        exchange.location = value.toByteArray();
    } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
        exchange.chunked = value.toByteArray().toLower().contains("chunked");
    } else if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
        bool ok = false;
        exchange.announcedLength = value.toLongLong(&ok);
        if (!ok || exchange.announcedLength < 0) {
            exchange.protocolError = QStringLiteral("Invalid Content-Length");
            return CURL_WRITEFUNC_ERROR;
        }
    }
    return length;
}

size_t THttpClient::TLoop::onBody(char* Data, size_t Size, size_t Count, void* User)
{
    auto& exchange = *static_cast<THttpExchange*>(User);
    const size_t length = Size * Count;
    // The bound holds for the bytes that arrive, whatever length was announced.
    const qint64 bound = exchange.maxBodyBytes;
    if (bound > 0 && qint64(length) > bound - exchange.body.size()) {
        exchange.oversized = true;
        return CURL_WRITEFUNC_ERROR;
    }
    try {
        exchange.body.append(Data, qsizetype(length));
    } catch (const std::bad_alloc&) {
        exchange.outOfMemory = true;
        return CURL_WRITEFUNC_ERROR;
    }
    TLoop& loop = *current;
    exchange.lastProgressMs = loop.clock.elapsed();
    exchange.received = exchange.body.size();
    // One notice waits at a time; it reports what has arrived by the time it is delivered. The body of an
    // error status is no progress, as with the framework's replies.
    // Read first: the owner's thread clears the flag, and a write on every block would pull its line back.
    if (exchange.status < 400 && !exchange.progressPending.load(std::memory_order_relaxed)
        && !exchange.progressPending.exchange(true))
        loop.queueNotice({ loop.running.at(&exchange), TNotice::Progress });
    return length;
}

void THttpClient::TLoop::finished(THttpExchange* Exchange, CURLcode Result)
{
    THttpExchange& exchange = *Exchange;
    if (Result == CURLE_ABORTED_BY_CALLBACK && exchange.outOfStep && !exchange.replayed) {
        replay(Exchange);
        return;
    }
    if (Result == CURLE_OK && !exchange.headEnded) {
        // libcurl takes a connection closed inside the head for its end.
        exchange.body.clear();
        exchange.error = QNetworkReply::ProtocolFailure;
        exchange.errorText
            = QStringLiteral("Error transferring %1: the answer ended inside its head").arg(exchange.shownUrl());
        end(Exchange);
        return;
    }
    if (Result == CURLE_OK && exchange.secure && exchange.untilClose
        && (!exchange.closeNotice || !*exchange.closeNotice)) {
        // libcurl takes a close without the notice for an orderly end; anyone on the way could cut such a
        // body short and have it pass for whole.
        exchange.body.clear();
        exchange.error = QNetworkReply::RemoteHostClosedError;
        exchange.errorText = QStringLiteral("Error transferring %1: connection closed without the TLS close notice")
                                 .arg(exchange.shownUrl());
        end(Exchange);
        return;
    }
    if (Result == CURLE_OK) {
        exchange.error = errorForStatus(exchange.status);
        if (exchange.error != QNetworkReply::NoError) {
            exchange.errorText = QStringLiteral("Error transferring %1 - server replied: %2")
                                     .arg(exchange.shownUrl(), QString::fromLatin1(exchange.reason));
        }
        end(Exchange);
        return;
    }
    exchange.body.clear();
    if (exchange.oversized) {
        exchange.error = QNetworkReply::UnknownContentError;
        exchange.errorText = QStringLiteral("Error transferring %1: body larger than %2 bytes refused")
                                 .arg(exchange.shownUrl())
                                 .arg(qint64(exchange.maxBodyBytes));
    } else if (exchange.outOfMemory) {
        exchange.error = QNetworkReply::UnknownNetworkError;
        exchange.errorText
            = QStringLiteral("Error transferring %1: no memory left for the body").arg(exchange.shownUrl());
    } else if (!exchange.protocolError.isEmpty()) {
        exchange.error = QNetworkReply::ProtocolFailure;
        exchange.errorText
            = QStringLiteral("Error transferring %1: %2").arg(exchange.shownUrl(), exchange.protocolError);
    } else {
        const char* text = exchange.errorBuffer[0] ? exchange.errorBuffer : curl_easy_strerror(Result);
        long systemError = 0;
        curl_easy_getinfo(exchange.easy, CURLINFO_OS_ERRNO, &systemError);
        exchange.error = errorForTransfer(Result, text, systemError);
        exchange.errorText
            = QStringLiteral("Error transferring %1: %2").arg(exchange.shownUrl(), QString::fromLocal8Bit(text));
    }
    end(Exchange);
}

void THttpClient::TLoop::end(THttpExchange* Exchange)
{
    release(Exchange);
    const auto found = running.find(Exchange);
    if (found == running.end())
        return;
    std::shared_ptr<THttpExchange> exchange = std::move(found->second);
    running.erase(found);
    exchange->withBody = exchange->error == QNetworkReply::NoError && exchange->status / 100 == 2;
    const bool withBody = exchange->withBody;
    exchange->ended = true;
    queueNotice({ std::move(exchange), TNotice::Done });
    if (withBody)
        followUp();
}

void THttpClient::TLoop::queueNotice(TNotice Notice)
{
    turnNotices.push_back(std::move(Notice));
}

void THttpClient::TLoop::release(THttpExchange* Exchange)
{
    if (Exchange->easy) {
        curl_multi_remove_handle(multi, Exchange->easy);
        CURL* easy = std::exchange(Exchange->easy, nullptr);
        // Kept as set up: the next request sets what is its own.
        if (idleHandles.size() < keptHandles) {
            idleHandles.push_back(easy);
        } else {
            curl_easy_cleanup(easy);
        }
    }
    curl_slist_free_all(std::exchange(Exchange->headerList, nullptr));
    curl_slist_free_all(std::exchange(Exchange->connectToList, nullptr));
}

qint64 THttpClient::TLoop::checkTimeouts()
{
    const qint64 now = clock.elapsed();
    qint64 next = -1;
    std::vector<THttpExchange*> expired;
    for (const auto& entry : running) {
        const THttpExchange* exchange = entry.first;
        if (exchange->timeoutMs <= 0)
            continue;
        const qint64 left = exchange->lastProgressMs + exchange->timeoutMs - now;
        if (left <= 0)
            expired.push_back(entry.first);
        else
            next = next < 0 ? left : std::min(next, left);
    }
    // Only body bytes count as progress: header lines and interim answers do not hold a transfer.
    for (THttpExchange* exchange : expired) {
        exchange->body.clear();
        exchange->error = QNetworkReply::OperationCanceledError;
        exchange->errorText = QStringLiteral("Error transferring %1: no progress within %2 ms")
                                  .arg(exchange->shownUrl())
                                  .arg(exchange->timeoutMs);
        end(exchange);
    }
    return next;
}

THttpClient::THttpClient(QObject* Parent, int NameLifetimeSeconds)
    : QObject(Parent)
    , loop(std::make_unique<TLoop>(this, NameLifetimeSeconds))
{ }

THttpClient::~THttpClient()
{
    // The thread ends first: afterwards nothing posts to this object any more.
    loop.reset();
    qDeleteAll(findChildren<THttpReply*>(Qt::FindDirectChildrenOnly));
}

bool THttpClient::handles(const QNetworkRequest& Request)
{
    const QUrl url = Request.url();
    return (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) && !url.host().isEmpty()
        && url.userInfo().isEmpty();
}

THttpReply* THttpClient::get(const QNetworkRequest& Request)
{
    return makeReply(Request, false);
}

THttpReply* THttpClient::getFollowUp(const QNetworkRequest& Request)
{
    return makeReply(Request, true);
}

void THttpClient::allowEarlyFollowUps(qint64 Bodies)
{
    if (loop)
        loop->earlyFollowUpsUpTo = deliveredWithBody + std::max<qint64>(0, Bodies);
}

THttpReply* THttpClient::makeReply(const QNetworkRequest& Request, bool FollowUp)
{
    QUrl url = Request.url().adjusted(QUrl::RemoveFragment);
    // "http://host?x=1" asks for "/?x=1".
    if (url.path().isEmpty())
        url.setPath(QStringLiteral("/"));
    auto exchange = std::make_shared<THttpExchange>();
    exchange->followUp = FollowUp;
    exchange->secure = url.scheme() == QLatin1String("https");
    exchange->timeoutMs = Request.transferTimeout();

    const QString peerName = Request.peerVerifyName();
    QUrl shown = url;
    if (!peerName.isEmpty() && peerName != url.host()) {
        const QByteArray address = url.host(QUrl::FullyEncoded).toLatin1();
        const QByteArray port = QByteArray::number(url.port(exchange->secure ? 443 : 80));
        const QByteArray name = QUrl::toAce(peerName);
        shown.setHost(peerName);
        if (name.isEmpty() || !shown.isValid()) {
            exchange->refusal
                = QStringLiteral("Error transferring %1: '%2' is no host name to check").arg(url.toString(), peerName);
        }
        exchange->connectTo
            = name + ':' + port + ':' + (address.contains(':') ? '[' + address + ']' : address) + ':' + port;
    }
    exchange->shown = shown;
    exchange->proxy = proxyFor(url, exchange->secure);
    if (exchange->secure) {
        // The framework's default configuration as it is at the first https request.
        if (!trust)
            trust = std::make_shared<const QByteArray>(frameworkTrust());
        exchange->trust = trust;
    }

    for (const QByteArray& name : Request.rawHeaderList())
        exchange->headers.append(name + ": " + Request.rawHeader(name));
    if (!Request.hasRawHeader("User-Agent"))
        exchange->headers.append("User-Agent: Mozilla/5.0");

    auto* reply = new THttpReply(Request, exchange, this);
    exchange->reply = reply;
    loop->submit(std::move(exchange));
    return reply;
}

std::shared_ptr<const THttpClient::TProxy> THttpClient::proxyFor(const QUrl& Url, bool Secure)
{
    // The framework's manager takes the first proxy the system names for the address that can carry
    // the request, none for a loopback address. The system's answer takes long, and it is the same for
    // every path of a server: asked once for each.
    std::shared_ptr<const TProxy>& known
        = proxies[Url.scheme() + QLatin1Char(' ') + Url.host() + QLatin1Char(' ') + QString::number(Url.port())];
    if (known)
        return known;
    auto chosen = std::make_shared<TProxy>();
    for (const QNetworkProxy& proxy : QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(Url))) {
        const QNetworkProxy::ProxyType type = proxy.type();
        if (type == QNetworkProxy::NoProxy)
            break;
        // A cache never sees inside TLS.
        const bool http = type == QNetworkProxy::HttpProxy || (type == QNetworkProxy::HttpCachingProxy && !Secure);
        if (!http && type != QNetworkProxy::Socks5Proxy)
            continue;
        QUrl address;
        if (http)
            address.setScheme(QStringLiteral("http"));
        else if (proxy.capabilities().testFlag(QNetworkProxy::HostNameLookupCapability))
            address.setScheme(QStringLiteral("socks5h"));
        else
            address.setScheme(QStringLiteral("socks5"));
        address.setHost(proxy.hostName());
        address.setPort(proxy.port());
        chosen->address = address.toEncoded();
        chosen->user = proxy.user().toUtf8();
        chosen->password = proxy.password().toUtf8();
        break;
    }
    known = std::move(chosen);
    return known;
}

void THttpClient::cancel(const std::shared_ptr<THttpExchange>& Exchange)
{
    Exchange->reply = nullptr;
    // Nothing is left to cancel once the client's thread has ended.
    if (loop)
        loop->cancel(Exchange);
}

void THttpClient::notify(TNotice Notice)
{
    std::vector<TNotice> one;
    one.push_back(std::move(Notice));
    post(one);
}

void THttpClient::post(std::vector<TNotice>& Notices)
{
    {
        QMutexLocker lock(&noticesMutex);
        if (notices.empty())
            notices.swap(Notices);
        else
            std::move(Notices.begin(), Notices.end(), std::back_inserter(notices));
        Notices.clear();
        // One event for however many notices gather before the client's thread takes them.
        if (std::exchange(noticesPosted, true))
            return;
    }
    QMetaObject::invokeMethod(this, &THttpClient::deliverNotices, Qt::QueuedConnection);
}

void THttpClient::deliverNotices()
{
    std::vector<TNotice> ready;
    {
        QMutexLocker lock(&noticesMutex);
        ready.swap(notices);
        noticesPosted = false;
    }
    for (TNotice& notice : ready) {
        // Counted as the loop counts them, also for replies that are gone.
        if (notice.kind == TNotice::Done && notice.exchange->withBody)
            ++deliveredWithBody;
        // A reply that finished, was aborted or deleted meanwhile hears nothing more.
        THttpReply* reply = notice.exchange->reply;
        if (!reply)
            continue;
        if (notice.kind == TNotice::FollowUpStarted) {
            emit reply->followUpStarted();
            continue;
        }
        if (notice.kind == TNotice::Progress) {
            // A body that has ended is reported whole by its final notice; most small ones end so.
            if (notice.exchange->ended)
                continue;
            // Cleared before the count is read: bytes that arrive meanwhile post a notice of their own.
            notice.exchange->progressPending = false;
            emit reply->downloadProgress(notice.exchange->received, -1);
            continue;
        }
        notice.exchange->reply = nullptr;
        reply->complete();
    }
}

THttpReply::THttpReply(const QNetworkRequest& Request, std::shared_ptr<THttpExchange> Exchange, THttpClient* Client)
    : QNetworkReply(Client)
    , exchange(std::move(Exchange))
{
    setRequest(Request);
    setUrl(Request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

THttpReply::~THttpReply()
{
    if (exchange->reply == this) {
        if (auto* client = qobject_cast<THttpClient*>(parent()))
            client->cancel(exchange);
    }
}

void THttpReply::abort()
{
    if (isFinished())
        return;
    if (auto* client = qobject_cast<THttpClient*>(parent()))
        client->cancel(exchange);
    finish(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
}

void THttpReply::startFollowUp()
{
    if (isFinished() || !exchange->followUp)
        return;
    if (auto* client = qobject_cast<THttpClient*>(parent()); client && client->loop)
        client->loop->startFollowUp(exchange);
}

void THttpReply::setMaxBodyBytes(qint64 MaxBytes)
{
    exchange->maxBodyBytes = MaxBytes;
}

bool THttpReply::refusedAsOversized() const
{
    return isFinished() && exchange->oversized;
}

qint64 THttpReply::bytesAvailable() const
{
    return body.size() - readPosition + QNetworkReply::bytesAvailable();
}

QByteArray THttpReply::takeBody()
{
    QByteArray taken = readPosition == 0 ? std::move(body) : body.mid(readPosition);
    body.clear();
    readPosition = 0;
    return taken;
}

qint64 THttpReply::readData(char* Data, qint64 MaxSize)
{
    const qint64 count = std::min<qint64>(MaxSize, body.size() - readPosition);
    if (count <= 0)
        return isFinished() ? -1 : 0;
    memcpy(Data, body.constData() + readPosition, size_t(count));
    readPosition += count;
    return count;
}

void THttpReply::complete()
{
    THttpExchange& done = *exchange;
    // No response headers are kept: the framework would parse every date in them, and nobody reads them.
    if (done.status != 0) {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, done.status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, done.reason);
        if (!done.location.isEmpty() && done.status >= 300 && done.status < 400)
            setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(done.location));
    }
    body = std::move(done.body);
    readPosition = 0;
    if (done.error == QNetworkReply::NoError)
        emit downloadProgress(body.size(), body.size());
    finish(done.error, done.errorText);
}

void THttpReply::finish(QNetworkReply::NetworkError Code, const QString& ErrorText)
{
    // Once only: a listener of the error or of the last progress may abort the reply meanwhile.
    if (isFinished() || finishing)
        return;
    finishing = true;
    exchange->reply = nullptr;
    if (Code != QNetworkReply::NoError) {
        setError(Code, ErrorText);
        emit errorOccurred(Code);
    }
    setFinished(true);
    emit finished();
}

} // namespace shared
