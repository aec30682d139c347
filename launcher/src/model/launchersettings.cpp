/*
 * Builds the launcher's settings record from an INI file, falling back key by key to the settings
 * shipped in the embedded folder and then to defaults written in the code. read opens both files
 * through one TSettingsSource, which records in the record's missingKeys every name it took from
 * the shipped copy. After reading, a concurrent-download limit below 1 is raised and noted in
 * adjustments. refusedNames is then called on the finished record and lists each folder or file
 * name that is not a contained relative path.
 */
#include "model/launchersettings.h"

#include "model/launcherconstants.h"
#include "model/packageconfigurationreader.h"

#include <QSettings>

#include <utility>

namespace korvane::launcher {

namespace {

// Reads every key from the file, else from the shipped settings, and notes what the file lacks.
class TSettingsSource
{
public:
    // Keeps a reference to the caller's list, so the list must outlive this source; read passes
    // the record's own member.
    TSettingsSource(const QString& path, QStringList& missingKeys)
        : file(path, QSettings::IniFormat)
        , shipped(embeddedSettingsFolder + settingsFileName, QSettings::IniFormat)
        , missing(missingKeys)
    { }

    // Looks a key up in order: the given file, then the shipped settings, then the fallback. Only
    // the shipped case is recorded as missing, so a key that neither file has returns the fallback
    // without a note.
    QVariant value(const QString& group, const QString& key, const QVariant& fallback = {})
    {
        // QSettings addresses a key inside an INI group as "group/key", and missingKeys holds this
        // same text.
        const QString name = group + QLatin1Char('/') + key;
        if (file.contains(name))
            return file.value(name);
        if (!shipped.contains(name))
            return fallback;
        missing.append(name);
        return shipped.value(name);
    }

private:
    QSettings file;
    QSettings shipped;
    QStringList& missing;
};

} // namespace

TLauncherSettings TLauncherSettings::read(const QString& path)
{
    namespace k = settingsKeys;
    TLauncherSettings s;
    TSettingsSource source(path, s.missingKeys);

    s.launcherConfiguration = source.value(k::urlsGroup, k::launcherConfiguration).toUrl();
    s.cdnDiagnosticsTrace = source.value(k::urlsGroup, k::cdnDiagnosticsTrace).toUrl();
    s.appendNocacheToPackageUrls = source.value(k::urlsGroup, k::appendNocacheToPackageUrls, false).toBool();
    s.packages = source.value(k::directoriesGroup, k::packages).toString();
    s.settingsTarget = source.value(k::directoriesGroup, k::settingsTarget).toString();
    s.packageFile = source.value(k::filesGroup, k::packageFile).toString();
    s.partialPackageFile = source.value(k::filesGroup, k::partialPackageFile).toString();
    s.assetFile = source.value(k::filesGroup, k::assetFile).toString();
    s.accountGroupFile = source.value(k::filesGroup, k::accountGroupFile).toString();
    // Times are 64-bit; toInt() would wrap a long one into a negative one.
    s.waitNotificationTimeout = source.value(k::timingGroup, k::waitNotificationTimeout, 0).toLongLong();
    s.downloadErrorTimeout = source.value(k::timingGroup, k::downloadErrorTimeout, 0).toLongLong();
    s.clientStartTimeout = source.value(k::timingGroup, k::clientStartTimeout, 0).toLongLong();
    s.maintenanceRefreshInterval = source.value(k::timingGroup, k::maintenanceRefreshInterval, 0).toLongLong();
    s.chunkVerification = source.value(k::debugGroup, k::chunkVerification, false).toBool();

    // The code defaults apply only when neither file has the key. A text that does not parse as a
    // number gives 0 from toInt or toLongLong, not the default, and only the download limit below
    // is range-checked.
    s.maxCachedChunks = source.value(k::optionsGroup, k::maxCachedChunks, 100).toInt();
    s.maxConcurrentDownloads = source.value(k::optionsGroup, k::maxConcurrentDownloads, 10).toInt();
    s.skipVerification = source.value(k::optionsGroup, k::skipVerification, true).toBool();
    s.fastScan = source.value(k::optionsGroup, k::fastScan, true).toBool();
    s.ipV4Mode = source.value(k::optionsGroup, k::ipV4Mode, true).toBool();
    s.configurationTransportTimeOut = source.value(k::optionsGroup, k::configurationTransportTimeOut, 750).toLongLong();
    s.chunkTransportTimeOut = source.value(k::optionsGroup, k::chunkTransportTimeOut, 10000).toLongLong();
    s.retries = source.value(k::optionsGroup, k::retries, 5).toInt();

    // No download would ever start, and the installation would wait without a word.
    if (s.maxConcurrentDownloads < 1) {
        // For example a value of 0 logs "maxConcurrentDownloads=0 starts no download; 1 is used"
        // and the field becomes 1; negative values take the same path.
        s.adjustments.append(
            QStringLiteral("maxConcurrentDownloads=%1 starts no download; 1 is used").arg(s.maxConcurrentDownloads));
        s.maxConcurrentDownloads = 1;
    }
    return s;
}

QStringList TLauncherSettings::refusedNames() const
{
    namespace k = settingsKeys;
    // An empty marker name is the installation folder itself: replacing the marker would remove the folder.
    const std::pair<const QString&, const QString&> names[]
        = { { k::packages, packages }, { k::settingsTarget, settingsTarget }, { k::packageFile, packageFile },
              { k::partialPackageFile, partialPackageFile }, { k::assetFile, assetFile },
              { k::accountGroupFile, accountGroupFile } };
    // Each entry pairs a key name with a reference to the member, so the check reads the current
    // values without copying them. For example packages="games/../x" is refused for its ".."
    // component, and "a//b" or "x/" for an empty component.
    QStringList refused;
    for (const auto& [key, value] : names) {
        if (!isContainedRelativePath(value))
            refused.append(key + QLatin1Char('=') + value);
    }
    return refused;
}

} // namespace korvane::launcher
