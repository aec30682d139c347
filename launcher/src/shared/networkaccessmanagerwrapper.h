#pragma once

#include <QNetworkRequest>
#include <QObject>

#include <memory>

class QAbstractNetworkCache;
class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;

namespace shared {

class QNetworkReplyWrapper;
class THttpClient;

// Thin seam around the QNetworkAccessManager a pool sends its requests through; the application's
// pools each get their own wrapper of the application's one manager.
class QNetworkAccessManagerWrapper : public QObject
{
    Q_OBJECT

public:
    explicit QNetworkAccessManagerWrapper(std::shared_ptr<QNetworkAccessManager> NetworkAccessManager);

    // From now on http and https requests go through an HTTP client of the wrapper's own (see
    // THttpClient); anything cached stays with the manager.
    void sendThroughOwnClient();
    // A request held back until the wrapper's start, or until another of the own client's transfers
    // ends with a body while early follow-ups are allowed (see THttpClient::getFollowUp and
    // allowEarlyFollowUps); the wrapper's started signal then tells. Null where the request would not go
    // through the own client.
    QNetworkReplyWrapper* getFollowUp(const QNetworkRequest& Request);
    void allowEarlyFollowUps(qint64 Bodies);

public slots:
    // Null when there is no manager.
    virtual QNetworkReplyWrapper* get(const QNetworkRequest& Request);
    virtual void setCache(QAbstractNetworkCache* Cache);
    virtual void setRedirectPolicy(QNetworkRequest::RedirectPolicy Policy);

signals:
    void authenticationRequired(QNetworkReply* pReply, QAuthenticator* pAuthenticator);

private:
    QNetworkReplyWrapper* wrap(QNetworkReply* Reply);

    std::shared_ptr<QNetworkAccessManager> networkAccessManager;
    // A child of the wrapper, and its replies children of the client.
    THttpClient* httpClient = nullptr;
    bool cached = false;
};

} // namespace shared
