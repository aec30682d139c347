#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>

#include <memory>
#include <thread>
#include <vector>

namespace shared {

class THttpClient;
struct THttpExchange;

// One GET sent by THttpClient, seen as a framework reply: its errors, attributes and signals are those
// of the framework's own replies (status errors, redirect target, abort emitting finished at once), so
// the download pool handles both alike.
class THttpReply : public QNetworkReply
{
    Q_OBJECT

public:
    ~THttpReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    // The whole body without a copy; nothing is left to read afterwards.
    QByteArray takeBody();
    // A body longer than this (when above 0), announced or arrived, ends the reply with
    // UnknownContentError; refusedAsOversized then tells.
    void setMaxBodyBytes(qint64 MaxBytes);
    bool refusedAsOversized() const;
    // Sends a follow-up request now, unless it went out already; see THttpClient::getFollowUp.
    void startFollowUp();

signals:
    // A follow-up request went out on its own, when another transfer of the client ended.
    void followUpStarted();

protected:
    qint64 readData(char* Data, qint64 MaxSize) override;

private:
    friend class THttpClient;
    THttpReply(const QNetworkRequest& Request, std::shared_ptr<THttpExchange> Exchange, THttpClient* Client);
    void finish(QNetworkReply::NetworkError Code, const QString& ErrorText);
    void complete();

    std::shared_ptr<THttpExchange> exchange;
    QByteArray body;
    qint64 readPosition = 0;
    bool finishing = false;
};

// Client for GETs of whole bodies over http and https on one thread of its own, through libcurl's multi
// interface: kept connections, happy-eyeballs connection set-up, a resolver that blocks no other transfer
// and whose answers live for libcurl's DNS cache time, gzip and deflate decoding. The framework's client
// costs a core for its per-response work once bodies are small and many; this one hands each body over
// in one piece and batches what it reports to the owner's thread.
//
// It behaves as the framework's manager does for the download pool: HTTP/1.1, the proxy the system names
// (none for a loopback address), no redirect followed (the pool follows them), a request pinned to an
// address (peer verify name set) connects there while its name is the one checked and sent. https trusts
// what the framework trusts: the system's certificates and those added to the framework's default
// configuration when the client sends its first https request; TLS 1.2 at least. The transfer time-out
// ends a transfer whose body has not grown for that long (header lines and interim answers do not count),
// and one whose body comes slower than 100 bytes a second for that long. Progress reports every body
// byte, as it arrives.
//
// Replies are children of the client and live on its thread; destroying the client stops its thread
// and releases them.
class THttpClient : public QObject
{
    Q_OBJECT

public:
    // Resolved addresses are used for NameLifetimeSeconds (libcurl's DNS cache time), then asked for again.
    explicit THttpClient(QObject* Parent = nullptr, int NameLifetimeSeconds = 60);
    ~THttpClient() override;

    // http and https URLs with a host and without user information.
    static bool handles(const QNetworkRequest& Request);
    THttpReply* get(const QNetworkRequest& Request);
    // A request held back until THttpReply::startFollowUp, or until another transfer of the client ends
    // with a body while early follow-ups are allowed: then it goes out at once on the client's thread, in
    // the order the follow-ups were made, and the reply emits followUpStarted. The connection the ended
    // transfer leaves goes on without waiting for the owner's thread to hear of the end.
    THttpReply* getFollowUp(const QNetworkRequest& Request);
    // Of the transfers that end with a body after those the owner has heard of, this many may each have
    // a follow-up go out early: as many as the owner will give the place back of as soon as their
    // bodies arrive. 0 until the owner says otherwise.
    void allowEarlyFollowUps(qint64 Bodies);

private:
    friend class THttpReply;
    friend struct THttpExchange;
    struct TNotice
    {
        enum EKind { Progress, FollowUpStarted, Done };
        std::shared_ptr<THttpExchange> exchange;
        EKind kind = Progress;
    };
    class TLoop;
    // A proxy as libcurl takes it: an empty address for none.
    struct TProxy
    {
        QByteArray address;
        QByteArray user;
        QByteArray password;
    };

    THttpReply* makeReply(const QNetworkRequest& Request, bool FollowUp);
    // The way the framework's manager would take to the address's server.
    std::shared_ptr<const TProxy> proxyFor(const QUrl& Url, bool Secure);
    void cancel(const std::shared_ptr<THttpExchange>& Exchange);
    // Called on the client's thread once notices wait.
    void deliverNotices();
    // Called on the loop's thread with the notices of one turn of its loop, which it leaves empty.
    void post(std::vector<TNotice>& Notices);
    // The same for a single notice; also called on the client's thread when the loop's could not start.
    void notify(TNotice Notice);

    // Transfers that ended with a body, as their notices were delivered.
    qint64 deliveredWithBody = 0;
    // The framework's trust as PEM, made at the first https request.
    std::shared_ptr<const QByteArray> trust;
    // The proxy of each server asked for so far, by scheme, host and port.
    QHash<QString, std::shared_ptr<const TProxy>> proxies;
    QMutex noticesMutex;
    std::vector<TNotice> notices;
    bool noticesPosted = false;
    // Last: its thread starts as it is made and may use every member above at once.
    std::unique_ptr<TLoop> loop;
};

} // namespace shared
