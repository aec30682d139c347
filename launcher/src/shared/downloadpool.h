#pragma once

#include "shared/milliseconds.h"
#include "shared/networkaccessmanagerauthenticationhandler.h"

#include <QHash>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <list>
#include <memory>

class QAbstractNetworkCache;

namespace shared {

class QNetworkAccessManagerWrapper;
class QNetworkReplyWrapper;

// A URL with its hash, worked out once: the pool looks each URL up several times in its life, and a
// URL's hash goes through every one of its parts.
struct TUrlKey
{
    TUrlKey() = default;
    explicit TUrlKey(const QUrl& Url)
        : url(Url)
        , hash(qHash(Url))
    { }
    bool operator==(const TUrlKey& Other) const { return hash == Other.hash && url == Other.url; }
    friend size_t qHash(const TUrlKey& Key, size_t Seed) noexcept { return Key.hash ^ Seed; }

    QUrl url;
    size_t hash = 0;
};

struct TQueuedDownload
{
    TUrlKey key;
    // Further attempts allowed after a failed one.
    int retries = 0;
    TMilliseconds timeout = 0;
};

// Queued HTTP(S) GET of whole bodies, keyed by URL: a FIFO of requested URLs, at most a fixed number
// of downloads at once, retries a pause apart (250 ms unless given) and a transfer time-out per
// request. Results leave only as signals carrying the URL the caller gave, so every listener filters
// by the URLs it asked for.
//
// With removeOnFinish false a finished URL stays active until Remove, so the limit also bounds the
// bodies its owner still holds.
//
// With follow-ups set, the first queued URLs are requested ahead through the wrapper's own client and
// held back there. They start in queue order as places free up, and when a transfer ends with a body
// whose place its owner has promised to give back (AllowEarlyFollowUps), the next goes out on the
// client's thread at once and counts as started from then: connections do not wait for this thread
// between bodies, and no more requests are out at once than the limit.
//
// A body larger than MaxBodyBytes (when above 0) is not read on: its download fails at once with
// UnknownContentError and is not retried. Replies of the framework's manager are checked as their
// length is announced and their bytes arrive; the wrapper's own HTTP client checks on its thread.
class TDownloadPool : public QObject
{
    Q_OBJECT

public:
    TDownloadPool(int MaxConcurrentDownloads, std::shared_ptr<QNetworkAccessManagerWrapper> NetworkAccessManager,
        bool RemoveOnFinish, qint64 MaxBodyBytes = 0, TMilliseconds RetryPause = 250);
    // Aborts the attempts still running and releases them with a deferred delete.
    ~TDownloadPool() override;

public slots:
    virtual void Download(const QUrl& Url, int Retries, shared::TMilliseconds Timeout);
    virtual void Enqueue(const QUrl& Url, int Retries, shared::TMilliseconds Timeout);
    virtual void SetMaxConcurrentDownloads(int MaxConcurrentDownloads);
    virtual int GetMaxConcurrentDownloads() const;
    virtual int GetActiveDownloadCount() const;
    virtual int GetPendingDownloadCount() const;
    virtual void SetCache(QAbstractNetworkCache* Cache);
    virtual void Remove(const QUrl& Url);

public:
    // The most a body of each URL may hold, asked at each attempt; 0, or no function, leaves the pool's
    // own bound. The owner of the function clears it before the function's captures go.
    void SetBodyBound(std::function<qint64(const QUrl&)> Bound);
    // How many queued URLs are requested ahead. Only requests through the wrapper's own client follow up.
    void SetFollowUps(int Count);
    // Of the bodies that arrive from now on, as many as this may each have a follow-up go out at once:
    // the owner of a pool that keeps finished URLs active removes that many as soon as they arrive.
    // 0 until said otherwise, and a pool that removes on finish may say any number.
    void AllowEarlyFollowUps(qint64 Bodies);
    // The text a download refused for its body's size fails with.
    static QString oversizedText(qint64 MaxBodyBytes);
    // The check Download makes before it queues a URL: its text, parsed again strictly, is a valid and
    // absolute URL. Enqueue alone, for a URL that passed it elsewhere, leaves the same result.
    static bool takesUrl(const QUrl& Url);

    bool StartDownload(const QUrl& Url, int Retries, shared::TMilliseconds Timeout);
    void ProcessQueue();
    void OnNetworkReplySignalsFinished(shared::QNetworkReplyWrapper* Wrapper);
    void OnNetworkReplySignalsError(shared::QNetworkReplyWrapper* Wrapper);

signals:
    void success(const QUrl& url, const QByteArray& data);
    void failed(const QUrl& url, QNetworkReply::NetworkError code, const QString& errorString);
    void progress(const QUrl& Url, qint64 BytesReceivedFromRequest);

private:
    struct TFollowUp
    {
        QNetworkReplyWrapper* wrapper = nullptr;
        TUrlKey key;
    };

    bool startDownload(const TUrlKey& Key, int Retries, TMilliseconds Timeout);
    // One attempt with a request built already; the next hop of a redirect starts this way too.
    bool startAttempt(const TUrlKey& Key, const QNetworkRequest& request, int Retries);
    void onAttemptFinished(QNetworkReplyWrapper* Wrapper, const TUrlKey& Key);
    // Starts the next hop when the attempt's reply is a redirect that may be followed. A refused one
    // sets the code and text the download then fails with.
    bool followRedirect(
        QNetworkReplyWrapper* Wrapper, const TUrlKey& Key, QNetworkReply::NetworkError& code, QString& refused);
    void onRetryTimeout(const TUrlKey& Key, int Retries, TMilliseconds Timeout, quint64 Pause);
    void releaseAttempt(QNetworkReplyWrapper* Wrapper);
    QNetworkRequest requestFor(const QUrl& Url, TMilliseconds Timeout) const;
    // Connects an attempt's signals and counts it as running.
    void watchAttempt(QNetworkReplyWrapper* Wrapper, const TUrlKey& Key, int Retries);
    // Requests the front of the queue ahead, up to the number of follow-ups.
    void prepareFollowUps();
    // A follow-up takes its place among the active downloads, and goes out unless it has.
    void startFollowUp(std::list<TFollowUp>::iterator FollowUp);
    void onFollowUpStarted(QNetworkReplyWrapper* Wrapper);
    std::list<TFollowUp>::iterator findFollowUp(QNetworkReplyWrapper* Wrapper);

    std::shared_ptr<QNetworkAccessManagerWrapper> networkAccessManager;
    // Every URL started and not yet released, with its running attempt; null while no attempt runs
    // (retry pause, or finished and waiting for Remove).
    QHash<TUrlKey, QNetworkReplyWrapper*> activeDownloads;
    int maxConcurrentDownloads = 0;
    std::list<TQueuedDownload> queuedDownloads;
    TNetworkAccessManagerAuthenticationHandler authenticationHandler;
    bool removeOnFinish = true;
    TMilliseconds retryDelay;

    // An index beside the FIFO: an installation queues tens of thousands of chunk URLs.
    QHash<TUrlKey, std::list<TQueuedDownload>::iterator> queuedIndex;
    // The pending retry of each URL in a pause; Remove and a new start drop it, so a stale timer
    // can tell it no longer counts.
    QHash<TUrlKey, quint64> retryPauses;
    quint64 lastRetryPause = 0;
    // Attempts whose reply is still running, also those whose URL was removed meanwhile.
    QHash<QNetworkReplyWrapper*, QPointer<QNetworkReplyWrapper>> runningAttempts;
    // Requested ahead and not yet counted as active, in queue order, with an index by URL beside it.
    std::list<TFollowUp> followUps;
    QHash<TUrlKey, std::list<TFollowUp>::iterator> followUpIndex;
    int followUpCount = 0;
    qint64 maxBodyBytes = 0;
    std::function<qint64(const QUrl&)> bodyBound;
    qint64 boundFor(const QUrl& Url) const;
};

} // namespace shared
