/*
 * Renders rich text whose http, https and ftp resources are fetched by a download pool. The first
 * lookup of such a URL queues a download and caches a placeholder. The pool's success signal
 * stores the body under its URL and re-renders the document, which then finds the body in the
 * cache. Every lookup result is cached by URL and never removed, so this widget asks the pool for
 * each URL at most once. Failures are only logged, and their placeholders stay.
 */
#include "shared/qtextbrowserwithnetwork.h"

#include "shared/downloadpool.h"

#include <QDebug>
#include <QImage>
#include <QMetaEnum>
#include <QTextDocument>

namespace shared {

QTextBrowserWithNetwork::QTextBrowserWithNetwork(
    QWidget* parent, std::shared_ptr<TDownloadPool> pool, int downloadRetries, TMilliseconds downloadTimeout)
    : QTextBrowser(parent)
    , downloadPool(std::move(pool))
    , retries(downloadRetries)
    , timeout(downloadTimeout)
{
    // Without a pool, network resources keep their placeholders for good.
    if (this->downloadPool) {
        connect(this->downloadPool.get(), &TDownloadPool::success, this, &QTextBrowserWithNetwork::onDownloadFinished);
        connect(this->downloadPool.get(), &TDownloadPool::failed, this, &QTextBrowserWithNetwork::onDownloadFailed);
    }
}

// Hints follow the laid-out document, so the widget asks for room for all of its content.
QSize QTextBrowserWithNetwork::sizeHint() const
{
    return document()->size().toSize();
}

// The width asked for is ignored; the answer is the document's height at its current layout width.
int QTextBrowserWithNetwork::heightForWidth(int) const
{
    return static_cast<int>(document()->size().height());
}

QVariant QTextBrowserWithNetwork::loadResource(int type, const QUrl& name)
{
    // Any cached entry, placeholder included, is returned as it is, so a URL whose download is
    // still running is not requested again.
    const auto known = resources.constFind(name);
    if (known != resources.constEnd())
        return known.value();

    const QString scheme = name.scheme();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("ftp")) {
        if (downloadPool)
            downloadPool->Download(name, retries, timeout);
        QVariant placeholder;
        // Images get a transparent 32x32 image so the layout has something to draw; other resource
        // types hold their type number as a non-null value.
        if (type == QTextDocument::ImageResource) {
            QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            placeholder = image;
        } else {
            placeholder = type;
        }
        resources.insert(name, placeholder);
        return placeholder;
    }

    // Other schemes go through the base class once, and the result is cached whatever it is.
    const QVariant loaded = QTextBrowser::loadResource(type, name);
    resources.insert(name, loaded);
    return loaded;
}

void QTextBrowserWithNetwork::onDownloadFinished(const QUrl& Url, const QByteArray& Data)
{
    // Every success the pool reports is stored, whichever widget asked for it.
    resources.insert(Url, Data);
    // Re-render from the document's own HTML so that images now present replace their placeholders.
    setHtml(toHtml());
    updateGeometry();
}

void QTextBrowserWithNetwork::onDownloadFailed(
    const QUrl& Url, QNetworkReply::NetworkError Code, const QString& ErrorString)
{
    qWarning() << "Download failed:" << Url << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(Code)
               << ErrorString;
}

} // namespace shared
