#include "shared/jsondocumenthttppostsender.h"

#include "shared/launcherutils.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>

namespace shared {

namespace {

// An upload endpoint answers with a small JSON object. A reply that grows beyond this is not read on:
// it would otherwise be held in memory whole, however large the server makes it.
constexpr qint64 maxReplyBytes = 1024 * 1024;

} // namespace

TJsonDocumentHttpPostSender::TJsonDocumentHttpPostSender()
    : networkAccessManager(std::make_shared<QNetworkAccessManager>())
{
    qRegisterMetaType<QNetworkReply::NetworkError>();
    connect(
        networkAccessManager.get(), &QNetworkAccessManager::finished, this, &TJsonDocumentHttpPostSender::onFinished);
}

TJsonDocumentHttpPostSender::~TJsonDocumentHttpPostSender() = default;

void TJsonDocumentHttpPostSender::post(const QUrl& url, const QJsonDocument& document)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setHeader(QNetworkRequest::ContentDispositionHeader, QStringLiteral("form-data; name=\"metadata\""));
    TLauncherUtils::refuseBodyBeyond(
        networkAccessManager->post(request, document.toJson(QJsonDocument::Compact)), maxReplyBytes);
}

void TJsonDocumentHttpPostSender::onFinished(QNetworkReply* Reply)
{
    if (TLauncherUtils::refusedAsOversized(Reply)) {
        emit finished(QNetworkReply::UnknownContentError,
            QStringLiteral("Reply larger than %1 bytes refused").arg(maxReplyBytes), QByteArray());
        Reply->deleteLater();
        return;
    }
    const QByteArray body = Reply->readAll();
    const QString errorText = Reply->errorString();
    const QNetworkReply::NetworkError code = Reply->error();
    emit finished(code, errorText, body);
    Reply->deleteLater();
}

} // namespace shared
