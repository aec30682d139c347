// The funnel operations of TLauncherApplication: analytics events posted to the configuration's funnel address.

#include "core/launcherapplication.h"
#include "core/launcherconfigurationhandler.h"
#include "model/launcherconfigurationreader.h"
#include "shared/filesystemhelper.h"
#include "shared/launcherutils.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QStandardPaths>
#include <QUuid>

namespace korvane::launcher {

namespace {

constexpr int funnelAttempts = 5;
constexpr int funnelRetryDelayMs = 25;
// The endpoint's answer is only logged. One that grows beyond this is not read on: it would otherwise be
// held in memory and written to the log whole, however large the server makes it.
constexpr qint64 maxFunnelReplyBytes = 64 * 1024;

// Written once, when the identifier is made; its folder belongs to the game and is never created here.
// Written only as a regular file: a named pipe there would hold the window for good.
void writeDeviceFile(const QString& identifier)
{
    QFile file;
    if (!shared::openRegularFile(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                + QStringLiteral("/Korvane Vedudi/korvaneShared.json"),
            file, QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(QJsonDocument(QJsonObject { { QStringLiteral("DeviceIdentifier"), identifier } })
                   .toJson(QJsonDocument::Indented));
}

} // namespace

void TLauncherApplication::sendFunnelEvent(const QString& step, const QString& firstFlagKey)
{
    qInfo() << "sendFunnelEvent: " << step;

    QSettings settings;
    QString identifier = settings.value(funnelUuidKey).toString();
    // An emptied entry, or one that holds no text, would send every event without an identifier: it is
    // made anew. Any other text is kept; it names this device to the server.
    if (identifier.trimmed().isEmpty()) {
        identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
        settings.setValue(funnelUuidKey, identifier);
        writeDeviceFile(identifier);
    }
    const bool first = settings.value(firstFlagKey, true).toBool();

    const QJsonObject event { { QStringLiteral("accountgroupkey"), accountGroupKey },
        { QStringLiteral("first"), first }, { QStringLiteral("id"), identifier }, { QStringLiteral("step"), step } };
    const QByteArray body = QJsonDocument(event).toJson(QJsonDocument::Indented);

    const TLauncherConfigurationReader* configuration = configurationHandler->configuration.get();
    QNetworkRequest request
        = shared::TLauncherUtils::createNetworkRequest(configuration ? configuration->funnelUrl : QUrl());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));

    qInfo() << "Sending funnel event for step " << step;
    postFunnelRequest(request, body, step, firstFlagKey, first, funnelAttempts);
}

void TLauncherApplication::postFunnelRequest(const QNetworkRequest& request, const QByteArray& body,
    const QString& step, const QString& firstFlagKey, bool first, int attemptsLeft)
{
    ++pendingFunnelRequests;
    QNetworkReply* reply = networkAccessManager->post(request, body);
    shared::TLauncherUtils::refuseBodyBeyond(reply, maxFunnelReplyBytes);
    connect(
        reply, &QNetworkReply::finished, this, [this, reply, request, body, step, firstFlagKey, first, attemptsLeft] {
            onFunnelReplyFinished(reply, request, body, step, firstFlagKey, first, attemptsLeft);
        });
}

void TLauncherApplication::onFunnelReplyFinished(QNetworkReply* reply, const QNetworkRequest& request,
    const QByteArray& body, const QString& step, const QString& firstFlagKey, bool first, int attemptsLeft)
{
    // An oversized answer was cut short; its status still tells whether the event got through.
    const bool oversized = shared::TLauncherUtils::refusedAsOversized(reply);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool delivered = oversized ? status >= 200 && status < 300 : reply->error() == QNetworkReply::NoError;
    if (delivered) {
        const QString answer = oversized ? QStringLiteral("(larger than %1 bytes, not read)").arg(maxFunnelReplyBytes)
                                         : QString::fromUtf8(reply->readAll());
        qInfo() << "Funnel response received (Step:" << step << "):" << answer;
        if (first)
            QSettings().setValue(firstFlagKey, false);
        --pendingFunnelRequests;
    } else {
        qWarning() << "Error funnel sending (Step:" << step
                   << "):" << (oversized ? QStringLiteral("status %1").arg(status) : reply->errorString());
        if (attemptsLeft > 0) {
            qInfo() << "Retrying in" << funnelRetryDelayMs << "ms... Attempts left:" << attemptsLeft;
            // Still counted as pending during the pause, so the exit poll waits for the retry.
            QTimer::singleShot(funnelRetryDelayMs, Qt::PreciseTimer, this,
                [this, request, body, step, firstFlagKey, first, attemptsLeft] {
                    retryFunnelRequest(request, body, step, firstFlagKey, first, attemptsLeft);
                });
        } else {
            qCritical() << "All retry attempts failed for Step:" << step;
            --pendingFunnelRequests;
        }
    }
    reply->deleteLater();
    // A run waiting for its funnel posts ends with the last one, not at the next poll.
    if (pendingFunnelRequests <= 0 && isLeaving())
        onExitDelayTimerExpired();
}

void TLauncherApplication::retryFunnelRequest(const QNetworkRequest& request, const QByteArray& body,
    const QString& step, const QString& firstFlagKey, bool first, int attemptsLeft)
{
    --pendingFunnelRequests;
    postFunnelRequest(request, body, step, firstFlagKey, first, attemptsLeft - 1);
}

} // namespace korvane::launcher
