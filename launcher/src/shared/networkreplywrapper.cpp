/*
 * Forwards a wrapper's queries to its QNetworkReply, answering with an unknown error, an empty
 * string or an empty body when the reply is null. When the reply is one of the launcher's own
 * THttpReply objects, bodies and follow-up starts go through it instead.
 */
#include "shared/networkreplywrapper.h"

#include "shared/httpclient.h"

namespace shared {

QNetworkReplyWrapper::QNetworkReplyWrapper(QNetworkReply* Reply)
    : QObject(Reply)
    , reply(Reply)
{ }

QNetworkReply::NetworkError QNetworkReplyWrapper::getError()
{
    return reply ? reply->error() : QNetworkReply::UnknownNetworkError;
}

QString QNetworkReplyWrapper::getErrorString()
{
    return reply ? reply->errorString() : QString();
}

QByteArray QNetworkReplyWrapper::readAll()
{
    // A body of the launcher's own client changes hands without a copy.
    if (auto* own = qobject_cast<THttpReply*>(reply))
        return own->takeBody();
    return reply ? reply->readAll() : QByteArray();
}

void QNetworkReplyWrapper::start()
{
    if (auto* own = qobject_cast<THttpReply*>(reply))
        own->startFollowUp();
}

QUrl QNetworkReplyWrapper::getUrl()
{
    // The URL the caller asked for wins; the request's URL stands in only while none was set.
    if (url.isEmpty() && reply)
        return reply->request().url();
    return url;
}

} // namespace shared
