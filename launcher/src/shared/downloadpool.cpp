#include "shared/downloadpool.h"

#include "shared/launcherutils.h"
#include "shared/logtext.h"
#include "shared/networkaccessmanagerwrapper.h"
#include "shared/networkreplywrapper.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace shared {

namespace {

int toTimeoutMs(qint64 Timeout)
{
    return int(std::clamp<qint64>(Timeout, 0, std::numeric_limits<int>::max()));
}

} // namespace

TDownloadPool::TDownloadPool(int MaxConcurrentDownloads,
    std::shared_ptr<QNetworkAccessManagerWrapper> NetworkAccessManager, bool RemoveOnFinish, qint64 MaxBodyBytes,
    TMilliseconds RetryPause)
    : networkAccessManager(std::move(NetworkAccessManager))
    , maxConcurrentDownloads(MaxConcurrentDownloads)
    , removeOnFinish(RemoveOnFinish)
    , retryDelay(RetryPause)
    , maxBodyBytes(MaxBodyBytes)
{
    // Every wrapper shares the application's manager, so this policy holds for all of its traffic.
    if (networkAccessManager)
        networkAccessManager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

TDownloadPool::~TDownloadPool()
{
    // A running reply would otherwise go on downloading into memory that nobody reads.
    const auto attempts = std::exchange(runningAttempts, {});
    for (const QPointer<QNetworkReplyWrapper>& wrapper : attempts) {
        if (!wrapper)
            continue;
        disconnect(wrapper, nullptr, this, nullptr);
        if (QNetworkReply* reply = wrapper->reply) {
            reply->abort();
            reply->deleteLater();
        } else {
            wrapper->deleteLater();
        }
    }
}

bool TDownloadPool::takesUrl(const QUrl& Url)
{
    const QUrl parsed(Url.toString(QUrl::FullyEncoded), QUrl::StrictMode);
    return parsed.isValid() && !parsed.isRelative();
}

void TDownloadPool::Download(const QUrl& Url, int Retries, TMilliseconds Timeout)
{
    if (!takesUrl(Url)) {
        emit failed(Url, QNetworkReply::ProtocolInvalidOperationError, QStringLiteral("Invalid URL"));
        return;
    }
    Enqueue(Url, Retries, Timeout);
}

void TDownloadPool::Enqueue(const QUrl& Url, int Retries, TMilliseconds Timeout)
{
    const TUrlKey key(Url);
    // A URL stands at most once in the queue: a repeated request moves it to the back.
    if (const auto queued = queuedIndex.find(key); queued != queuedIndex.end()) {
        queuedDownloads.erase(queued.value());
        queuedIndex.erase(queued);
    } else if (const auto ahead = followUpIndex.find(key); ahead != followUpIndex.end()) {
        // Requested ahead, but queued all the same: it goes to the back too. Not being active, the
        // attempt ends silently.
        QNetworkReplyWrapper* wrapper = ahead.value()->wrapper;
        followUps.erase(ahead.value());
        followUpIndex.erase(ahead);
        if (wrapper->reply)
            wrapper->reply->abort();
    }
    if (activeDownloads.contains(key))
        return;
    queuedDownloads.push_back({ key, Retries, Timeout });
    queuedIndex.insert(key, std::prev(queuedDownloads.end()));
    ProcessQueue();
}

void TDownloadPool::SetBodyBound(std::function<qint64(const QUrl&)> Bound)
{
    bodyBound = std::move(Bound);
}

void TDownloadPool::SetFollowUps(int Count)
{
    followUpCount = std::max(0, Count);
    prepareFollowUps();
}

void TDownloadPool::AllowEarlyFollowUps(qint64 Bodies)
{
    if (networkAccessManager)
        networkAccessManager->allowEarlyFollowUps(Bodies);
}

QString TDownloadPool::oversizedText(qint64 MaxBodyBytes)
{
    return QStringLiteral("Body larger than %1 bytes refused").arg(MaxBodyBytes);
}

qint64 TDownloadPool::boundFor(const QUrl& Url) const
{
    const qint64 own = bodyBound ? bodyBound(Url) : 0;
    return own > 0 ? own : maxBodyBytes;
}

void TDownloadPool::SetMaxConcurrentDownloads(int MaxConcurrentDownloads)
{
    maxConcurrentDownloads = MaxConcurrentDownloads;
    if (maxConcurrentDownloads > 0)
        ProcessQueue();
}

int TDownloadPool::GetMaxConcurrentDownloads() const
{
    return maxConcurrentDownloads;
}

int TDownloadPool::GetActiveDownloadCount() const
{
    return int(activeDownloads.size());
}

int TDownloadPool::GetPendingDownloadCount() const
{
    return int(activeDownloads.size() + followUps.size() + queuedDownloads.size());
}

void TDownloadPool::SetCache(QAbstractNetworkCache* Cache)
{
    if (networkAccessManager)
        networkAccessManager->setCache(Cache);
}

void TDownloadPool::Remove(const QUrl& Url)
{
    const TUrlKey key(Url);
    retryPauses.remove(key);
    const auto active = activeDownloads.find(key);
    if (active == activeDownloads.end())
        return;
    // A removed attempt would otherwise go on downloading into memory outside the limit. Its finish,
    // which abort emits at once, finds the URL gone and ends silently.
    const QPointer<QNetworkReplyWrapper> running = active.value();
    activeDownloads.erase(active);
    if (running && running->reply)
        running->reply->abort();
    ProcessQueue();
}

bool TDownloadPool::StartDownload(const QUrl& Url, int Retries, TMilliseconds Timeout)
{
    return startDownload(TUrlKey(Url), Retries, Timeout);
}

bool TDownloadPool::startDownload(const TUrlKey& Key, int Retries, TMilliseconds Timeout)
{
    TLogLine(QtInfoMsg) << "StartDownload: " << TLogText::url(Key.url);
    return startAttempt(Key, requestFor(Key.url, Timeout), Retries);
}

QNetworkRequest TDownloadPool::requestFor(const QUrl& Url, TMilliseconds Timeout) const
{
    QNetworkRequest request = TLauncherUtils::createNetworkRequest(Url);
    request.setTransferTimeout(toTimeoutMs(Timeout));
    // The manager would send a pinned request's "Host" header and TLS peer name on to the next host;
    // the pool follows redirects itself, one request of its own per hop.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

bool TDownloadPool::startAttempt(const TUrlKey& Key, const QNetworkRequest& request, int Retries)
{
    QNetworkReplyWrapper* wrapper = networkAccessManager ? networkAccessManager->get(request) : nullptr;
    retryPauses.remove(Key);
    if (!wrapper) {
        activeDownloads.remove(Key);
        emit failed(Key.url, QNetworkReply::UnknownNetworkError, QStringLiteral("No network access manager"));
        return false;
    }
    watchAttempt(wrapper, Key, Retries);
    activeDownloads.insert(Key, wrapper);
    return true;
}

void TDownloadPool::watchAttempt(QNetworkReplyWrapper* wrapper, const TUrlKey& Key, int Retries)
{
    wrapper->url = Key.url;
    wrapper->retries = Retries;

    connect(wrapper, &QNetworkReplyWrapper::finished, this, [this, wrapper, Key] { onAttemptFinished(wrapper, Key); });
    connect(wrapper, &QNetworkReplyWrapper::error, this, [this, wrapper] { OnNetworkReplySignalsError(wrapper); });
    connect(wrapper, &QNetworkReplyWrapper::progress, this, [this, wrapper, Key](qint64 Bytes) {
        // An attempt whose URL was removed (and maybe requested again) no longer reports.
        if (activeDownloads.value(Key) == wrapper)
            emit progress(Key.url, Bytes);
    });

    // The announced length and what has arrived are checked as they come; the wrapper's progress is
    // not, since the framework may report it only once the body is complete.
    if (const qint64 bound = boundFor(Key.url); bound > 0 && wrapper->reply)
        TLauncherUtils::refuseBodyBeyond(wrapper->reply, bound);

    runningAttempts.insert(wrapper, wrapper);
}

void TDownloadPool::ProcessQueue()
{
    // The URLs requested ahead stand before the queue.
    while (!followUps.empty() && GetActiveDownloadCount() < GetMaxConcurrentDownloads())
        startFollowUp(followUps.begin());
    while (!queuedDownloads.empty() && GetActiveDownloadCount() < GetMaxConcurrentDownloads()) {
        const TQueuedDownload next = std::move(queuedDownloads.front());
        queuedIndex.remove(next.key);
        queuedDownloads.pop_front();
        startDownload(next.key, next.retries, next.timeout);
    }
    prepareFollowUps();
}

void TDownloadPool::prepareFollowUps()
{
    while (int(followUps.size()) < followUpCount && !queuedDownloads.empty() && networkAccessManager) {
        const TQueuedDownload& next = queuedDownloads.front();
        QNetworkReplyWrapper* wrapper = networkAccessManager->getFollowUp(requestFor(next.key.url, next.timeout));
        if (!wrapper)
            return;
        TLogLine(QtInfoMsg) << "StartDownload: " << TLogText::url(next.key.url);
        watchAttempt(wrapper, next.key, next.retries);
        connect(wrapper, &QNetworkReplyWrapper::started, this, [this, wrapper] { onFollowUpStarted(wrapper); });
        followUps.push_back({ wrapper, next.key });
        followUpIndex.insert(next.key, std::prev(followUps.end()));
        queuedIndex.remove(next.key);
        queuedDownloads.pop_front();
    }
}

void TDownloadPool::startFollowUp(std::list<TFollowUp>::iterator FollowUp)
{
    const TFollowUp followUp = std::move(*FollowUp);
    followUpIndex.remove(followUp.key);
    followUps.erase(FollowUp);
    activeDownloads.insert(followUp.key, followUp.wrapper);
    followUp.wrapper->start();
}

std::list<TDownloadPool::TFollowUp>::iterator TDownloadPool::findFollowUp(QNetworkReplyWrapper* Wrapper)
{
    return std::find_if(followUps.begin(), followUps.end(),
        [Wrapper](const TFollowUp& FollowUp) { return FollowUp.wrapper == Wrapper; });
}

void TDownloadPool::onFollowUpStarted(QNetworkReplyWrapper* Wrapper)
{
    // Out on the wire since a transfer ended: active now, even where the ended one still holds its place
    // for a moment.
    const auto found = findFollowUp(Wrapper);
    if (found == followUps.end())
        return;
    startFollowUp(found);
    prepareFollowUps();
}

void TDownloadPool::OnNetworkReplySignalsFinished(QNetworkReplyWrapper* Wrapper)
{
    onAttemptFinished(Wrapper, TUrlKey(Wrapper->getUrl()));
}

void TDownloadPool::onAttemptFinished(QNetworkReplyWrapper* Wrapper, const TUrlKey& Key)
{
    runningAttempts.remove(Wrapper);
    // A follow-up that ended without going out (it could not be sent) speaks for its URL as any attempt.
    if (const auto ahead = findFollowUp(Wrapper); ahead != followUps.end()) {
        followUpIndex.remove(ahead->key);
        followUps.erase(ahead);
        activeDownloads.insert(Key, Wrapper);
    }
    // The wrapper is a child of its reply, so the reply is still there.
    const bool oversized = Wrapper->reply && TLauncherUtils::refusedAsOversized(Wrapper->reply);
    const QUrl url = Key.url;
    QNetworkReply::NetworkError code = oversized ? QNetworkReply::UnknownContentError : Wrapper->getError();
    TLogLine(QtInfoMsg) << "OnNetworkReplySignalsFinished url: " << TLogText::url(url) << " error: " << code;

    // Only the attempt stored for the URL speaks for it; an attempt whose URL was removed, or removed
    // and requested again, ends silently.
    const auto active = activeDownloads.find(Key);
    const bool current = active != activeDownloads.end() && active.value() == Wrapper;

    QString refusal;
    if (oversized)
        refusal = oversizedText(boundFor(url));
    else if (current && code == QNetworkReply::NoError && followRedirect(Wrapper, Key, code, refusal))
        return;
    const auto errorString = [&] { return refusal.isEmpty() ? Wrapper->getErrorString() : refusal; };

    // Another attempt would only fetch the same oversized body again.
    if (code != QNetworkReply::NoError && !url.host().isEmpty() && !oversized) {
        TLogLine(QtInfoMsg) << "OnNetworkReplySignalsFinished url: " << TLogText::url(url) << " error: " << code
                            << " error string: " << errorString() << "retries: " << Wrapper->retries;
        if (Wrapper->retries > 0) {
            if (current) {
                qInfo() << "Retry download in " << retryDelay << " ms";
                const int timeout = Wrapper->reply ? Wrapper->reply->request().transferTimeout() : 0;
                const int retries = Wrapper->retries;
                const quint64 pause = ++lastRetryPause;
                // The URL keeps its place in the limit during the pause.
                active.value() = nullptr;
                retryPauses.insert(Key, pause);
                QTimer::singleShot(retryDelay, this,
                    [this, Key, retries, timeout, pause] { onRetryTimeout(Key, retries, timeout, pause); });
            }
            releaseAttempt(Wrapper);
            return;
        }
    }

    if (!current) {
        releaseAttempt(Wrapper);
        return;
    }

    if (removeOnFinish)
        activeDownloads.erase(active);
    else
        active.value() = nullptr;

    // Released before the signal: a listener may destroy the pool from within it.
    const QPointer<TDownloadPool> alive(this);
    if (code != QNetworkReply::NoError) {
        const QString text = errorString();
        releaseAttempt(Wrapper);
        emit failed(url, code, text);
    } else {
        const QByteArray data = Wrapper->readAll();
        releaseAttempt(Wrapper);
        emit success(url, data);
    }
    if (alive && removeOnFinish)
        ProcessQueue();
}

bool TDownloadPool::followRedirect(
    QNetworkReplyWrapper* Wrapper, const TUrlKey& Key, QNetworkReply::NetworkError& code, QString& refused)
{
    if (!Wrapper->reply)
        return false;
    const QUrl location = Wrapper->reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (location.isEmpty())
        return false;
    const QNetworkRequest& previous = Wrapper->reply->request();
    const std::optional<QNetworkRequest> next = TLauncherUtils::createRedirectedRequest(previous, location, code);
    if (!next) {
        refused = QStringLiteral("Redirect from %1 to %2 refused")
                      .arg(TLauncherUtils::requestedUrl(previous).toString(), location.toString());
        return false;
    }
    // A copy: releasing the attempt may release what the key lives in.
    const TUrlKey key = Key;
    const int retries = Wrapper->retries;
    TLogLine(QtInfoMsg) << "Redirect of " << TLogText::url(key.url) << " to " << TLauncherUtils::requestedUrl(*next);
    releaseAttempt(Wrapper);
    // The hop takes the attempt's place: same URL, same retries, same place in the limit.
    startAttempt(key, *next, retries);
    return true;
}

void TDownloadPool::OnNetworkReplySignalsError(QNetworkReplyWrapper* Wrapper)
{
    qInfo() << "OnNetworkReplySignalsError url: " << Wrapper->getUrl() << " error: " << Wrapper->getError()
            << " errorString: " << Wrapper->getErrorString();
}

void TDownloadPool::onRetryTimeout(const TUrlKey& Key, int Retries, TMilliseconds Timeout, quint64 Pause)
{
    const auto pending = retryPauses.find(Key);
    if (pending == retryPauses.end() || pending.value() != Pause) {
        TLogLine(QtInfoMsg) << "Retry download of " << TLogText::url(Key.url) << " skipped";
        return;
    }
    retryPauses.erase(pending);
    activeDownloads.remove(Key);
    TLogLine(QtInfoMsg) << "Retry download of " << TLogText::url(Key.url);
    // The URL held its place in the limit throughout the pause, so it starts without the queue.
    startDownload(Key, Retries - 1, Timeout);
}

void TDownloadPool::releaseAttempt(QNetworkReplyWrapper* Wrapper)
{
    if (Wrapper->reply)
        Wrapper->reply->deleteLater();
    else
        Wrapper->deleteLater();
}

} // namespace shared
