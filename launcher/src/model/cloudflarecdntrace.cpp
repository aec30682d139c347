/*
 * Fetches the CDN's diagnostic trace once through a shared download pool and keeps four of its
 * fields for display. requestTrace starts the download, and the pool's success and failure signals
 * come back to the two slots. Each slot sets the public fields and flags, then emits
 * diagnosticsTraceReceived with whether the trace failed.
 */
#include "model/cloudflarecdntrace.h"

#include "shared/downloadpool.h"

#include <QMetaType>

namespace korvane::launcher {

TCloudflareCdnTrace::TCloudflareCdnTrace(QUrl traceUrl, std::shared_ptr<shared::TDownloadPool> pool,
    int downloadRetries, shared::TMilliseconds downloadTimeout)
    : url(std::move(traceUrl))
    , downloadPool(std::move(pool))
    , retries(downloadRetries)
    , timeout(downloadTimeout)
{
    // Registered so that the error code can travel through queued signal connections.
    qRegisterMetaType<QNetworkReply::NetworkError>();
    // Without a pool no slot is connected, and requestTrace fails at once.
    if (this->downloadPool) {
        connect(
            this->downloadPool.get(), &shared::TDownloadPool::success, this, &TCloudflareCdnTrace::onDownloadSuccess);
        connect(this->downloadPool.get(), &shared::TDownloadPool::failed, this, &TCloudflareCdnTrace::onDownloadFailed);
    }
}

TCdnTraceDetails TCloudflareCdnTrace::parseTrace(const QByteArray& data)
{
    TCdnTraceDetails details;
    const QStringList lines = QString::fromUtf8(data).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        // Lines with an '=' inside the value, or with an empty key or value, split into other than
        // two parts and are skipped.
        const QStringList parts = line.split(QLatin1Char('='), Qt::SkipEmptyParts);
        if (parts.size() != 2)
            continue;
        const QString& key = parts[0];
        // Only the value is trimmed, which removes a trailing carriage return: "colo=ABC\r" yields
        // ABC. A key with spaces around it matches nothing, and a later line with the same key
        // overwrites an earlier one.
        const QString value = parts[1].trimmed();
        if (key.compare(QLatin1String("fl"), Qt::CaseInsensitive) == 0)
            details.fl = value;
        else if (key.compare(QLatin1String("ts"), Qt::CaseInsensitive) == 0)
            details.ts = value;
        else if (key.compare(QLatin1String("colo"), Qt::CaseInsensitive) == 0)
            details.colo = value;
        else if (key.compare(QLatin1String("ip"), Qt::CaseInsensitive) == 0)
            details.ip = value;
    }
    return details;
}

void TCloudflareCdnTrace::requestTrace()
{
    // A trace that was received, that failed or that is pending is never requested again by this
    // object.
    if (traceReceived || traceFailed || traceRequested)
        return;
    if (url.isValid() && downloadPool) {
        traceFailed = false;
        traceRequested = true;
        downloadPool->Download(url, retries, timeout);
        return;
    }
    traceFailed = true;
    traceRequested = false;
    emit diagnosticsTraceReceived(true);
}

void TCloudflareCdnTrace::onDownloadSuccess(const QUrl& Url, const QByteArray& Data)
{
    // The pool's signals carry every download, so replies for other URLs are ignored.
    if (Url != url)
        return;
    const TCdnTraceDetails details = parseTrace(Data);
    fl = details.fl;
    ts = details.ts;
    colo = details.colo;
    ip = details.ip;
    traceReceived = true;
    traceFailed = false;
    traceRequested = false;
    // false means the trace did not fail.
    emit diagnosticsTraceReceived(false);
}

void TCloudflareCdnTrace::onDownloadFailed(const QUrl& Url, QNetworkReply::NetworkError, const QString&)
{
    if (Url != url)
        return;
    traceReceived = false;
    traceFailed = true;
    traceRequested = false;
    emit diagnosticsTraceReceived(true);
}

} // namespace korvane::launcher
