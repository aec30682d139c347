/*
 * Hands out wrapped replies for GETs. A GET goes through the framework's manager, or through a
 * THttpClient for the http and https requests that client handles once sendThroughOwnClient has
 * made one. A cache set with setCache sends every GET back to the manager, which is the one that
 * uses the cache. Each reply is wrapped so that its error, finished and progress signals reach a
 * QNetworkReplyWrapper, and a follow-up also forwards followUpStarted as started. Without a
 * manager, every call returns null or does nothing.
 */
#include "shared/networkaccessmanagerwrapper.h"

#include "shared/httpclient.h"
#include "shared/networkreplywrapper.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>

namespace shared {

QNetworkAccessManagerWrapper::QNetworkAccessManagerWrapper(std::shared_ptr<QNetworkAccessManager> NetworkAccessManager)
    : networkAccessManager(std::move(NetworkAccessManager))
{
    // The manager's credential requests pass on as the wrapper's own signal; with a null manager
    // the wrapper does nothing at all.
    if (networkAccessManager)
        connect(networkAccessManager.get(), &QNetworkAccessManager::authenticationRequired, this,
            &QNetworkAccessManagerWrapper::authenticationRequired);
}

void QNetworkAccessManagerWrapper::sendThroughOwnClient()
{
    // The client is made once, and only when there is a manager; as the wrapper's child it is
    // destroyed with the wrapper, which stops its thread.
    if (!httpClient && networkAccessManager)
        httpClient = new THttpClient(this);
}

QNetworkReplyWrapper* QNetworkAccessManagerWrapper::get(const QNetworkRequest& Request)
{
    if (!networkAccessManager)
        return nullptr;
    // Other schemes, URLs with user information, or a set cache send the request to the manager
    // instead.
    return wrap(httpClient && !cached && THttpClient::handles(Request)
            ? static_cast<QNetworkReply*>(httpClient->get(Request))
            : networkAccessManager->get(Request));
}

QNetworkReplyWrapper* QNetworkAccessManagerWrapper::getFollowUp(const QNetworkRequest& Request)
{
    // Returns null whenever the own client cannot take the request; in that case no request is
    // held back.
    if (!networkAccessManager || !httpClient || cached || !THttpClient::handles(Request))
        return nullptr;
    THttpReply* reply = httpClient->getFollowUp(Request);
    QNetworkReplyWrapper* wrapper = wrap(reply);
    // started fires when the held-back request actually goes out.
    connect(reply, &THttpReply::followUpStarted, wrapper, &QNetworkReplyWrapper::started);
    return wrapper;
}

void QNetworkAccessManagerWrapper::allowEarlyFollowUps(qint64 Bodies)
{
    if (httpClient)
        httpClient->allowEarlyFollowUps(Bodies);
}

QNetworkReplyWrapper* QNetworkAccessManagerWrapper::wrap(QNetworkReply* reply)
{
    auto* wrapper = new QNetworkReplyWrapper(reply);
    connect(reply, &QNetworkReply::errorOccurred, wrapper, &QNetworkReplyWrapper::error);
    connect(reply, &QNetworkReply::finished, wrapper, &QNetworkReplyWrapper::finished);
    // Signal to signal: no functor object per request; the total is dropped.
    connect(reply, &QNetworkReply::downloadProgress, wrapper, &QNetworkReplyWrapper::progress);
    return wrapper;
}

void QNetworkAccessManagerWrapper::setCache(QAbstractNetworkCache* Cache)
{
    if (!networkAccessManager)
        return;
    networkAccessManager->setCache(Cache);
    cached = Cache != nullptr;
}

void QNetworkAccessManagerWrapper::setRedirectPolicy(QNetworkRequest::RedirectPolicy Policy)
{
    if (networkAccessManager)
        networkAccessManager->setRedirectPolicy(Policy);
}

} // namespace shared
