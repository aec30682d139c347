/*
 * Fetches the launcher configuration through the shared download pool, with a single-shot error
 * timer bounding the wait. A parsed answer is cached as raw JSON and announced; a timeout or
 * transport error falls back to the cache, while access denied or not found ends with
 * mainConfigurationDownloadFailed. The pool's success and failure slots route each answer by URL:
 * to the main configuration, a pending maintenance refresh of it, the hints document, or the
 * package and asset records in pendingDownloads. Records collect bytes until complete, then give
 * their build a package configuration reader, and packageConfigurationDownloadsFinished comes once
 * the list empties. A maintenance refresh fetches the same URL again and copies maintenance state
 * into the current packages.
 */
#include "core/launcherconfigurationhandler.h"

#include "model/launcherconfigurationreader.h"
#include "model/launcherconstants.h"
#include "model/launcherfilesystemhelper.h"
#include "model/launchersettings.h"
#include "model/package.h"
#include "model/packageconfigurationreader.h"
#include "shared/downloadpool.h"
#include "shared/launcherutils.h"

#include <QDebug>
#include <QDir>
#include <QMetaType>
#include <QStandardPaths>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace korvane::launcher {

namespace {

// QTimer takes an int, so negative settings become 0 and large ones stop at INT_MAX; 3,000,000,000
// ms gives 2,147,483,647.
int clampedInterval(shared::TMilliseconds interval)
{
    return static_cast<int>(std::clamp<shared::TMilliseconds>(interval, 0, std::numeric_limits<int>::max()));
}

} // namespace

bool TPendingConfigurationDownload::isComplete() const
{
    // An invalid URL counts as satisfied: a record whose assetUrl is empty is complete as soon as
    // packageData holds bytes.
    return (!packageUrl.isValid() || !packageData.isEmpty()) && (!assetUrl.isValid() || !assetData.isEmpty());
}

TLauncherConfigurationHandler::TLauncherConfigurationHandler(
    std::shared_ptr<shared::TDownloadPool> pool, std::shared_ptr<TLauncherFilesystemHelper> filesystem, const QUrl& url)
    : downloadPool(std::move(pool))
    , filesystemHelper(std::move(filesystem))
    , configurationUrl(url)
{
    // Lets the error code travel as an argument of queued signal connections.
    qRegisterMetaType<QNetworkReply::NetworkError>();
    shared::registerHintMetaTypes();

    errorTimer.setSingleShot(true);
    errorTimer.setInterval(clampedInterval(filesystemHelper->getLauncherSettings()->downloadErrorTimeout));
    maintenanceRefreshTimer.setSingleShot(false);
    const shared::TMilliseconds refreshInterval = filesystemHelper->getLauncherSettings()->maintenanceRefreshInterval;
    // A setting of zero or less falls back to the class default of 120000 ms.
    maintenanceRefreshTimer.setInterval(
        refreshInterval > 0 ? clampedInterval(refreshInterval) : maintenanceRefreshInterval);

    // The pool reports every download it runs, including the hints document, so both slots must
    // tell the documents apart by URL.
    connect(downloadPool.get(), &shared::TDownloadPool::success, this,
        &TLauncherConfigurationHandler::onConfigurationDownloadFinished);
    connect(downloadPool.get(), &shared::TDownloadPool::failed, this,
        &TLauncherConfigurationHandler::onConfigurationDownloadFailed);
    connect(&errorTimer, &QTimer::timeout, this, &TLauncherConfigurationHandler::onErrorTimerExpired);
    connect(&maintenanceRefreshTimer, &QTimer::timeout, this,
        &TLauncherConfigurationHandler::onMaintenanceRefreshTimerExpired);
}

TLauncherConfigurationHandler::~TLauncherConfigurationHandler() = default;

void TLauncherConfigurationHandler::setErrorTimerInterval(shared::TMilliseconds interval)
{
    errorTimer.setInterval(clampedInterval(interval));
}

void TLauncherConfigurationHandler::loadConfiguration()
{
    // Reset so a fresh server answer is not treated as the cached copy.
    loadedFromCache = false;
    // Started before the request is queued: the slots only accept the main configuration while
    // this timer runs.
    errorTimer.start();
    // Asked from the event loop: an address the pool cannot take fails inside Download, and that outcome
    // must come while the timer runs and after the application's start-up, whose end it may decide.
    QTimer::singleShot(0, this, [this] {
        const TLauncherSettings& settings = *filesystemHelper->getLauncherSettings();
        downloadPool->Download(configurationUrl, settings.retries, settings.configurationTransportTimeOut);
    });
}

void TLauncherConfigurationHandler::onConfigurationDownloadFinished(const QUrl& Url, const QByteArray& Data)
{
    // An empty body is treated as not found; for the main configuration that ends with
    // mainConfigurationDownloadFailed rather than a cache fallback.
    if (Data.isEmpty()) {
        onConfigurationDownloadFailed(Url, QNetworkReply::ContentNotFoundError, QStringLiteral("Data stream is empty"));
        return;
    }
    // One document may be asked for under several roles (the pool fetches a URL once while it is under
    // way): the response serves every one that waits for it.
    const bool isHintsDocument = configuration && Url == configuration->hintsUrl;
    // A pending refresh takes precedence; an answer for the configuration URL after the timer has
    // expired is dropped, since the cache has already been used.
    if (Url == configurationUrl && maintenanceRefreshPending)
        applyMaintenanceRefresh(Data);
    else if (Url == configurationUrl && errorTimer.isActive())
        acceptMainConfiguration(Data);
    if (isHintsDocument)
        acceptHintsDocument(Data);
    // Every answer is also offered to the pending records; URLs none of them names change nothing.
    storePendingConfigurationData(Url, Data);
}

void TLauncherConfigurationHandler::acceptMainConfiguration(const QByteArray& data)
{
    // Stopped first, so a later failure for the same URL is no longer taken as the main
    // configuration's.
    errorTimer.stop();
    std::shared_ptr<TLauncherConfigurationReader> reader;
    try {
        // The folder of the configuration address is given to the reader as its base.
        reader = std::make_shared<TLauncherConfigurationReader>(configurationUrl.adjusted(QUrl::RemoveFilename), data);
    } catch (const TLauncherConfigurationException& error) {
        // A document that cannot be parsed does not fall back to the cache.
        qCritical() << "Configuration from the server could not be parsed:" << error.what();
        emit mainConfigurationDownloadFailed();
        return;
    }
    configuration = std::move(reader);
    qInfo() << "Launcher configuration loaded from" << configurationUrl;
    // A failed cache write emits diskAccessFailed, yet mainConfigurationLoaded still follows.
    saveConfigurationCache();
    emit mainConfigurationLoaded();
}

void TLauncherConfigurationHandler::applyMaintenanceRefresh(const QByteArray& data)
{
    // Cleared before parsing, so an unreadable refresh also ends the pending state.
    maintenanceRefreshPending = false;
    std::shared_ptr<TLauncherConfigurationReader> fresh;
    try {
        fresh = std::make_shared<TLauncherConfigurationReader>(configurationUrl.adjusted(QUrl::RemoveFilename), data);
    } catch (const TLauncherConfigurationException&) {
        qWarning() << "Failed to parse refreshed configuration for maintenance check";
        return;
    }
    // A refresh is only started once a configuration exists; without one there is nothing to compare.
    if (!configuration)
        return;

    bool changed = false;
    bool ended = false;
    // Packages are paired by index; with 3 fresh and 2 current packages only the first two are
    // compared.
    const std::size_t common = std::min(fresh->packages.size(), configuration->packages.size());
    for (std::size_t i = 0; i < common; ++i) {
        const TPackage& refreshed = *fresh->packages[i];
        TPackage& current = *configuration->packages[i];
        // Only the maintenance fields are copied, into the current package objects themselves;
        // ended is set only on a change from active to inactive.
        if (refreshed.maintenanceActive != current.maintenanceActive) {
            if (current.maintenanceActive && !refreshed.maintenanceActive)
                ended = true;
            current.maintenanceActive = refreshed.maintenanceActive;
            current.maintenanceEstimatedEnd = refreshed.maintenanceEstimatedEnd;
            changed = true;
        } else if (refreshed.maintenanceEstimatedEnd != current.maintenanceEstimatedEnd) {
            current.maintenanceEstimatedEnd = refreshed.maintenanceEstimatedEnd;
            changed = true;
        }
    }

    if (changed)
        emit maintenanceStateChanged();
    if (ended) {
        // Pending records keep their own package alive, so replacing the configuration leaves
        // their builds valid.
        configuration = std::move(fresh);
        // It came from the server: its packages' documents are the server's, not the installed copies.
        loadedFromCache = false;
        saveConfigurationCache();
        startPackageConfigurationDownloads();
    }
}

void TLauncherConfigurationHandler::acceptHintsDocument(const QByteArray& data)
{
    std::vector<shared::THint> parsed = shared::parseHints(data);
    const std::optional<std::size_t> chosen = selectHintToShow(parsed, QDateTime::currentDateTimeUtc());
    // With no hint to show, the hints shown earlier stay as they were.
    if (!chosen)
        return;
    currentHint = parsed[*chosen];
    hints = std::move(parsed);
    emit hintAreaDataReceived(currentHint);
    emit hintsAreaDataReceived(hints);
}

std::optional<std::size_t> TLauncherConfigurationHandler::selectHintToShow(
    const std::vector<shared::THint>& hints, const QDateTime& now)
{
    // The first hint marked as an emergency wins, whatever its time window.
    for (std::size_t i = 0; i < hints.size(); ++i) {
        if (hints[i].hasEmergency && hints[i].emergency)
            return i;
    }

    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < hints.size(); ++i) {
        const shared::THint& hint = hints[i];
        // An invalid bound is open; a hint with displayAfter past and no displayUntil is shown
        // from then on.
        const bool started = !hint.displayAfter.isValid() || hint.displayAfter <= now;
        const bool notOver = !hint.displayUntil.isValid() || hint.displayUntil >= now;
        // Hints carrying an emergency field are not candidates even when that field is false.
        if (started && notOver && !hint.hasEmergency)
            candidates.push_back(i);
    }
    if (candidates.empty())
        return std::nullopt;

    // A candidate with any time bound is preferred over undated ones, and the first such is taken.
    for (const std::size_t index : candidates) {
        if (hints[index].displayAfter.isValid() || hints[index].displayUntil.isValid())
            return index;
    }
    // Otherwise the candidates take turns by clock: with 3 candidates at 1000 ms since the epoch,
    // 1000 % 3 = 1 picks the second.
    const auto position = static_cast<quint64>(now.toMSecsSinceEpoch()) % candidates.size();
    return candidates[position];
}

void TLauncherConfigurationHandler::storePendingConfigurationData(const QUrl& url, const QByteArray& data)
{
    bool completedAny = false;
    // No increment in the header: erasing a record moves the next one to index i.
    for (std::size_t i = 0; i < pendingDownloads.size();) {
        TPendingConfigurationDownload& record = pendingDownloads[i];
        // A build may name one document as both package and asset configuration: both fields take it.
        bool matched = false;
        // Both fields are checked, since one URL may serve as package and asset configuration of
        // the same record.
        if (record.packageUrl == url) {
            record.packageData = data;
            matched = true;
        }
        if (record.assetUrl == url) {
            record.assetData = data;
            matched = true;
        }
        if (!matched || !record.isComplete()) {
            ++i;
            continue;
        }
        // Moved out before erasing, because erase invalidates the reference.
        TPendingConfigurationDownload done = std::move(record);
        pendingDownloads.erase(pendingDownloads.begin() + static_cast<std::ptrdiff_t>(i));
        // A record without a build is dropped without a reader.
        if (done.build) {
            done.build->setConfiguration(new TPackageConfigurationReader(std::move(done.packageData),
                std::move(done.assetData), done.packageUrl.adjusted(QUrl::RemoveFilename),
                done.assetUrl.adjusted(QUrl::RemoveFilename), filesystemHelper->markerNames()));
        }
        completedAny = true;
    }
    // Only a call that completed a record may signal, so an answer that matches nothing does not
    // repeat the finished signal.
    if (completedAny && pendingDownloads.empty())
        emit packageConfigurationDownloadsFinished();
}

void TLauncherConfigurationHandler::onConfigurationDownloadFailed(
    const QUrl& Url, QNetworkReply::NetworkError Code, const QString& ErrorString)
{
    // A failed refresh only clears the flag; the next tick of the repeating timer asks again.
    if (Url == configurationUrl && maintenanceRefreshPending) {
        maintenanceRefreshPending = false;
    } else if (Url == configurationUrl && errorTimer.isActive()) {
        qCritical().nospace() << "Download of configuration failed. ErrorCode: " << Code << "; Error: " << ErrorString
                              << "; URL: " << Url;
        errorTimer.stop();
        // The server refusing or lacking the document is final; other errors, such as a timeout,
        // fall back to the cache.
        if (Code == QNetworkReply::ContentAccessDenied || Code == QNetworkReply::ContentNotFoundError)
            emit mainConfigurationDownloadFailed();
        else
            loadCachedConfiguration();
        return;
    }

    // Every record waiting for this URL goes, or packageConfigurationDownloadsFinished would never come.
    bool removedAny = false;
    // A failed record is dropped, and its build gets no configuration.
    for (std::size_t i = 0; i < pendingDownloads.size();) {
        const TPendingConfigurationDownload& record = pendingDownloads[i];
        if (record.packageUrl != Url && record.assetUrl != Url) {
            ++i;
            continue;
        }
        qCritical() << "Download of package configuration/asset from configuration" << Url << "failed:" << ErrorString;
        pendingDownloads.erase(pendingDownloads.begin() + static_cast<std::ptrdiff_t>(i));
        removedAny = true;
    }
    if (removedAny && pendingDownloads.empty())
        emit packageConfigurationDownloadsFinished();
}

void TLauncherConfigurationHandler::onErrorTimerExpired()
{
    // With the timer stopped, a later server answer for the configuration is ignored.
    errorTimer.stop();
    loadCachedConfiguration();
}

void TLauncherConfigurationHandler::onMaintenanceRefreshTimerExpired()
{
    maintenanceRefreshPending = true;
    // A refresh is asked once with a single attempt; the next tick serves as the retry.
    downloadPool->Download(configurationUrl, 1, filesystemHelper->getLauncherSettings()->configurationTransportTimeOut);
}

QString TLauncherConfigurationHandler::configurationCachePath() const
{
    return filesystemHelper->pathInsideFolder(
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)), launcherConfigurationCacheFileName);
}

void TLauncherConfigurationHandler::loadCachedConfiguration()
{
    try {
        const QString path = configurationCachePath();
        const QByteArray data = filesystemHelper->readFileIfOpenable(path);
        // An empty result, for a missing cache file as well as an empty one, ends as a failed
        // download.
        if (data.isEmpty()) {
            emit mainConfigurationDownloadFailed();
            return;
        }
        // The cache file's folder becomes the reader's base instead of the server's.
        auto reader = std::make_shared<TLauncherConfigurationReader>(
            QUrl::fromLocalFile(path).adjusted(QUrl::RemoveFilename), data);
        configuration = std::move(reader);
        // Makes startPackageConfigurationDownloads read the installed package files instead of the
        // server's.
        loadedFromCache = true;
        qInfo() << "Launcher configuration loaded from the cache" << path;
    } catch (const std::runtime_error& error) {
        emit diskAccessFailed(QString::fromUtf8(error.what()));
        return;
    }
    emit mainConfigurationLoaded();
}

void TLauncherConfigurationHandler::saveConfigurationCache()
{
    if (!configuration)
        return;
    try {
        // The raw JSON is written, so the cache is parsed exactly as the server's answer was.
        filesystemHelper->writeFileCreatingFolder(configurationCachePath(), configuration->rawJson);
    } catch (const std::runtime_error& error) {
        emit diskAccessFailed(QString::fromUtf8(error.what()));
    }
}

QUrl TLauncherConfigurationHandler::withNocacheIfConfigured(const QUrl& url) const
{
    if (filesystemHelper->getLauncherSettings()->appendNocacheToPackageUrls)
        return shared::TLauncherUtils::appendNocacheToUrl(url);
    return url;
}

void TLauncherConfigurationHandler::appendPendingDownload(
    const std::shared_ptr<TPackage>& package, TPackageBuild* build, QUrl packageUrl, QUrl assetUrl)
{
    // A record without any valid URL is never requested and would never complete.
    if (!packageUrl.isValid() && !assetUrl.isValid()) {
        // The package is skipped; if every package is skipped, the empty list leads straight to
        // the finished signal.
        qCritical() << "Package" << package->name << "names no valid configuration URL";
        return;
    }
    pendingDownloads.push_back({ package, build, std::move(packageUrl), std::move(assetUrl), {}, {} });
}

void TLauncherConfigurationHandler::startPackageConfigurationDownloads()
{
    if (!configuration)
        return;
    const TLauncherSettings& settings = *filesystemHelper->getLauncherSettings();
    try {
        const std::shared_ptr<TLauncherConfigurationReader> current = configuration;
        // The launcher's own package is fetched only from the server, never from the cache.
        if (!loadedFromCache && current->launcherPackage) {
            if (TPackageBuild* build = current->launcherPackage->currentPlatformBuild())
                appendPendingDownload(current->launcherPackage, build, withNocacheIfConfigured(build->url),
                    withNocacheIfConfigured(build->assetsUrl));
        }
        for (const std::shared_ptr<TPackage>& package : current->packages) {
            TPackageBuild* build = package->currentPlatformBuild();
            if (!build)
                continue;
            // From the cache, the configurations are the files in the package's installed folder;
            // the asset file is named only if it exists.
            if (loadedFromCache) {
                const QDir folder(
                    filesystemHelper->pathInsideFolder(filesystemHelper->packagesDirectory(), package->directoryName));
                const QString packagePath = filesystemHelper->pathInsideFolder(folder, settings.packageFile);
                const QString assetPath = filesystemHelper->pathInsideFolder(folder, settings.assetFile);
                appendPendingDownload(package, build, QUrl::fromLocalFile(packagePath),
                    filesystemHelper->fileExists(assetPath) ? QUrl::fromLocalFile(assetPath) : QUrl());
            } else {
                appendPendingDownload(
                    package, build, withNocacheIfConfigured(build->url), withNocacheIfConfigured(build->assetsUrl));
            }
        }
    } catch (const std::runtime_error& error) {
        emit diskAccessFailed(QString::fromUtf8(error.what()));
        return;
    }

    // With nothing to fetch the finished signal comes at once, so the application never waits on
    // an empty list.
    if (pendingDownloads.empty()) {
        emit packageConfigurationDownloadsFinished();
        return;
    }
    // Collect first: an invalid URL fails inside Download and removes its records from the list.
    std::vector<QUrl> urls;
    for (const TPendingConfigurationDownload& record : pendingDownloads) {
        if (record.packageUrl.isValid())
            urls.push_back(record.packageUrl);
        if (record.assetUrl.isValid())
            urls.push_back(record.assetUrl);
    }
    for (const QUrl& url : urls)
        downloadPool->Download(url, settings.retries, settings.configurationTransportTimeOut);
}

} // namespace korvane::launcher
