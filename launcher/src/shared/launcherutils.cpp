#include "shared/launcherutils.h"

#include "shared/httpclient.h"
#include "shared/randomnumbergenerator.h"

#include <QDebug>
#include <QNetworkInterface>
#include <QRandomGenerator64>
#include <QTcpSocket>
#include <QUrlQuery>

#include <algorithm>

namespace shared {

namespace {

constexpr int defaultTransferTimeoutMs = 5000;
// Each reachability probe blocks its caller for up to this long, so with both default probes
// failing the first pinned request of a run can wait about 1.5 seconds.
constexpr int probeTimeoutMs = 750;
// Set on a reply aborted because its body went beyond its bound.
constexpr char oversizedProperty[] = "korvaneOversizedReply";

// Returns -1 for any scheme but http and https, so an explicit port on such a URL is always
// written into the Host header below.
int defaultPort(const QString& scheme)
{
    if (scheme == QLatin1String("http"))
        return 80;
    if (scheme == QLatin1String("https"))
        return 443;
    return -1;
}

} // namespace

QNetworkRequest TLauncherUtils::createNetworkRequest(QUrl url)
{
    // A request for each chunk: those that differ only in their URL start from a copy that shares the
    // settings, rather than setting them up one by one.
    thread_local const QNetworkRequest plain = [] {
        QNetworkRequest prototype;
        prototype.setTransferTimeout(defaultTransferTimeoutMs);
        return prototype;
    }();
    thread_local const QNetworkRequest http2Allowed = [] {
        QNetworkRequest prototype = plain;
        prototype.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
        return prototype;
    }();

    const QString host = url.host(QUrl::FullyDecoded);
    // Pinning needs a host name, IPv4 mode and the machine's IPv4 reach; the first request that
    // gets this far runs the blocking probes of hasLocalIPv4.
    const bool pinned = !host.isEmpty() && ipV4Mode && hasLocalIPv4();
    // A pinned request starts from the plain prototype; HTTP/2 is allowed again only when it falls
    // back to the name below.
    QNetworkRequest request = pinned || host.isEmpty() ? plain : http2Allowed;
    request.setUrl(url);
    if (!pinned)
        return request;

    // A pinned request talks to a numeric address; HTTP/2 stays off for it.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // This lookup blocks the calling thread, unless a test has installed hostLookup.
    const QHostInfo info = hostLookup ? hostLookup(host) : QHostInfo::fromName(host);
    // When the name does not resolve, the request goes out by name, as an unpinned one would, with
    // HTTP/2 allowed again.
    if (info.error() != QHostInfo::NoError) {
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
        return request;
    }

    // Only IPv4 answers are kept, so a host with only IPv6 addresses also falls back to the name.
    QList<QHostAddress> addresses;
    for (const QHostAddress& address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            addresses.append(address);
    }
    if (addresses.isEmpty()) {
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
        return request;
    }

    // One address is drawn at random for each request, which spreads requests over the host's IPv4
    // addresses; for example, 3 addresses give index 0, 1 or 2.
    const qint64 chosen = QRandomGenerator64::global()->bounded(qint64(addresses.size()));
    url.setHost(addresses.at(chosen).toString());
    request.setUrl(url);
    // TLS checks the certificate against the host name, not the number now in the URL;
    // requestedUrl reads the name back from here.
    request.setPeerVerifyName(host);
    // A server that builds its redirects from this header would otherwise send the client to port 80.
    QByteArray hostHeader = host.toUtf8();
    if (url.port() != -1 && url.port() != defaultPort(url.scheme()))
        hostHeader += ':' + QByteArray::number(url.port());
    request.setRawHeader("Host", hostHeader);
    return request;
}

QUrl TLauncherUtils::requestedUrl(const QNetworkRequest& request)
{
    QUrl url = request.url();
    // Only pinned requests carry a peer verify name, so any other request's URL comes back
    // unchanged.
    if (!request.peerVerifyName().isEmpty())
        url.setHost(request.peerVerifyName());
    return url;
}

std::optional<QNetworkRequest> TLauncherUtils::createRedirectedRequest(
    const QNetworkRequest& previous, const QUrl& location, QNetworkReply::NetworkError& error)
{
    // A relative location resolves against the host name rather than the pinned address, so the
    // next hop is looked up and pinned afresh.
    const QUrl from = requestedUrl(previous);
    const QUrl target = from.resolved(location);
    const QString scheme = target.scheme();
    // This is checked before the scheme, so a request with no hops left reports
    // TooManyRedirectsError whatever the target is.
    if (previous.maximumRedirectsAllowed() <= 0) {
        error = QNetworkReply::TooManyRedirectsError;
        return std::nullopt;
    }
    // The manager's own policy for the other requests: nothing less safe than where the request came from.
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || (from.scheme() == QLatin1String("https") && scheme != QLatin1String("https"))) {
        error = QNetworkReply::InsecureRedirectError;
        return std::nullopt;
    }
    // The request is built anew rather than copied, so the target gets its own pinning, Host
    // header and peer name; a previous limit of 3 leaves 2 for this hop.
    QNetworkRequest next = createNetworkRequest(target);
    next.setTransferTimeout(previous.transferTimeout());
    next.setMaximumRedirectsAllowed(previous.maximumRedirectsAllowed() - 1);
    next.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, previous.attribute(QNetworkRequest::RedirectPolicyAttribute));
    return next;
}

bool TLauncherUtils::hasLocalIPv4()
{
    // The probes run once; later calls, and calls after setLocalIPv4Result with a value, return
    // the stored answer.
    if (localIPv4Checked)
        return localIPv4Result;

    localIPv4Result = false;
    const QList<QHostAddress> addresses
        = interfaceAddressSource ? interfaceAddressSource() : QNetworkInterface::allAddresses();
    const auto found = std::find_if(addresses.begin(), addresses.end(), [](const QHostAddress& Address) {
        return Address.protocol() == QAbstractSocket::IPv4Protocol && Address != QHostAddress(QHostAddress::LocalHost);
    });
    if (found != addresses.end()) {
        qInfo() << "ipv4 interface found";
        // Probes run in order and stop at the first that connects; with no IPv4 interface found,
        // none runs and the answer stays false.
        const TProbeTargets targets = reachabilityProbes.value_or(defaultReachabilityProbes());
        for (const auto& [probeHost, probePort] : targets) {
            if (testTcpConnection(probeHost, probePort)) {
                qInfo() << "ipv4 connection succeeded";
                localIPv4Result = true;
                break;
            }
        }
    }
    qInfo() << "use ipv4: " << localIPv4Result;
    // The check is marked done whether or not IPv4 was found, so a failed probe is not repeated in
    // this run.
    localIPv4Checked = true;
    return localIPv4Result;
}

bool TLauncherUtils::testTcpConnection(const QString& host, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    // Blocks the calling thread until the socket connects or probeTimeoutMs passes.
    const bool connected = socket.waitForConnected(probeTimeoutMs);
    if (connected)
        socket.close();
    return connected;
}

QUrl TLauncherUtils::appendNocacheToUrl(QUrl url)
{
    // An invalid URL comes back unchanged, with no query item added.
    if (!url.isValid())
        return url;
    if (!randomNumberGenerator)
        randomNumberGenerator = std::make_shared<TRandomNumberGenerator>();

    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QString value;
    value.reserve(32);
    // 32 characters, each taken at an index from 0 to 61 of the 62-character alphabet.
    for (int i = 0; i < 32; ++i)
        value.append(alphabet.at(qsizetype(randomNumberGenerator->generateUnsigned(0, 61))));

    QUrlQuery query(url);
    // The item is added to any query the URL already has, and the existing items stay.
    query.addQueryItem(QStringLiteral("nocache"), value);
    url.setQuery(query);
    return url;
}

void TLauncherUtils::setLocalIPv4Result(std::optional<bool> Result)
{
    // nullopt forgets the answer, so the next hasLocalIPv4 call probes again; a value is used as
    // if it had been probed.
    localIPv4Checked = Result.has_value();
    localIPv4Result = Result.value_or(false);
}

void TLauncherUtils::setInterfaceAddressSource(TAddressSource Source)
{
    interfaceAddressSource = std::move(Source);
}

void TLauncherUtils::setReachabilityProbes(TProbeTargets Targets)
{
    reachabilityProbes = std::move(Targets);
}

void TLauncherUtils::setHostLookup(THostLookup Lookup)
{
    hostLookup = std::move(Lookup);
}

void TLauncherUtils::resetTestSeams()
{
    setLocalIPv4Result(std::nullopt);
    interfaceAddressSource = {};
    hostLookup = {};
    // With the optional empty, hasLocalIPv4 falls back to defaultReachabilityProbes.
    reachabilityProbes.reset();
}

TLauncherUtils::TProbeTargets TLauncherUtils::defaultReachabilityProbes()
{
    // Two public resolvers that answer TCP: one on the DNS port, one on the web port.
    return { { QStringLiteral("8.8.8.8"), quint16(53) }, { QStringLiteral("1.1.1.1"), quint16(80) } };
}

void TLauncherUtils::refuseBodyBeyond(QNetworkReply* reply, qint64 maxBytes)
{
    // The launcher's own client bounds the body as its bytes arrive, on its own thread.
    if (auto* own = qobject_cast<THttpReply*>(reply)) {
        // THttpReply enforces the bound on the client's thread and reports it through its own
        // refusedAsOversized, not through the property below.
        own->setMaxBodyBytes(maxBytes);
        return;
    }
    // Runs on each header change and each arrival. A missing Content-Length reads as 0 and passes,
    // so then only the unread bytes count. With maxBytes 1048576, an announced length of 2000000
    // aborts the reply as soon as the headers arrive.
    const auto refuseWhenOversized = [reply, maxBytes] {
        if (reply->bytesAvailable() <= maxBytes
            && reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() <= maxBytes)
            return;
        // The property is set before abort, because abort emits finished at once and the finished
        // handler asks refusedAsOversized.
        reply->setProperty(oversizedProperty, true);
        reply->abort();
    };
    // Both connections use the reply as their context, so they end with the reply.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, refuseWhenOversized);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, refuseWhenOversized);
}

bool TLauncherUtils::refusedAsOversized(const QNetworkReply* reply)
{
    // Both kinds of reply answer the same question, so callers need not know which client sent the
    // request.
    if (const auto* own = qobject_cast<const THttpReply*>(reply))
        return own->refusedAsOversized();
    return reply->property(oversizedProperty).toBool();
}

} // namespace shared
