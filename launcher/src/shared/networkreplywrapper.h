#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QUrl>

namespace shared {

// Thin seam around one QNetworkReply. It is a child of the reply, so releasing the reply with a
// deferred delete releases the wrapper too. Its owner listens to the reply's own signals: a hop through
// the wrapper would cost connections of their own for every request.
class QNetworkReplyWrapper : public QObject
{
    Q_OBJECT

public:
    explicit QNetworkReplyWrapper(QNetworkReply* Reply);

    QNetworkReply* reply = nullptr;
    // The URL the caller asked for; it differs from the request's URL when the request was pinned to
    // a numeric address.
    QUrl url;
    // Further attempts allowed after this one fails.
    int retries = 0;

public slots:
    virtual QNetworkReply::NetworkError getError();
    virtual QString getErrorString();
    virtual QByteArray readAll();
    virtual QUrl getUrl();
    // Sends a follow-up request now, unless it went out already (see QNetworkAccessManagerWrapper).
    void start();
};

} // namespace shared
