/*
 * Adds the launcher's settings-derived paths and a few removal and move operations to the shared
 * file-system facade. The constructor loads the settings once, and packagesDirectory, markerNames
 * and the account group paths are all derived from them.
 */
#include "model/launcherfilesystemhelper.h"

#include "model/launcherconstants.h"
#include "model/packageconfigurationreader.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <stdexcept>

namespace korvane::launcher {

TLauncherFilesystemHelper::TLauncherFilesystemHelper()
{
    // The copy next to the executable overrides the embedded default.
    QString path = joinPath({ QCoreApplication::applicationDirPath(), settingsFileName });
    if (!fileExists(path))
        path = embeddedSettingsFolder + settingsFileName;
    launcherSettings = std::make_shared<TLauncherSettings>(TLauncherSettings::read(path));
    accountGroupFile = launcherSettings->accountGroupFile;
    // The client path is fixed at construction, while the launcher's own account group path is
    // computed lazily in accountGroupFileExists.
    clientAccountGroupFilePath = joinPath({ launcherSettings->settingsTarget, accountGroupFile });
}

QDir TLauncherFilesystemHelper::packagesDirectory()
{
    const QDir dataLocation(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    // Creates the folder on every call, so the returned directory exists.
    return createFolder(pathInsideFolder(dataLocation, launcherSettings->packages));
}

QStringList TLauncherFilesystemHelper::markerNames() const
{
    QStringList names = defaultMarkerNames();
    for (const QString& name : { launcherSettings->packageFile, launcherSettings->partialPackageFile,
             launcherSettings->assetFile, forcePatchName, defaultName }) {
        // Only the part before the first slash counts: cache/parts.bin adds cache. Empty names,
        // including names with a leading slash, and duplicates are skipped.
        const QString top = name.section(QLatin1Char('/'), 0, 0);
        if (!top.isEmpty() && !names.contains(top))
            names.append(top);
    }
    return names;
}

void TLauncherFilesystemHelper::writeFileCreatingFolder(const QString& path, const QByteArray& data)
{
    createFolder(QFileInfo(path).absolutePath());
    writeFile(path, data);
}

void TLauncherFilesystemHelper::removePath(const QString& path)
{
    const QFileInfo info(path);
    // A link to a folder is deleted as a link and never followed into its contents.
    if (info.isDir() && !info.isSymLink()) {
        QDir(path).removeRecursively();
    } else if (info.exists() || info.isSymLink()) {
        deleteFile(path);
    }
}

bool TLauncherFilesystemHelper::accountGroupFileExists()
{
    // Computed on the first call and reused after that.
    if (accountGroupFilePath.isEmpty()) {
        const QString dataLocation = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        accountGroupFilePath = joinPath({ QDir(dataLocation).absolutePath(), accountGroupFile });
    }
    return fileExists(accountGroupFilePath);
}

void TLauncherFilesystemHelper::moveFileReplacing(const QString& source, const QString& target)
{
    // A missing source is not an error: nothing moves and the target is kept.
    if (!fileExists(source))
        return;
    // Removing the target would remove the source with it.
    if (QDir::cleanPath(QFileInfo(source).absoluteFilePath()) == QDir::cleanPath(QFileInfo(target).absoluteFilePath()))
        throw std::runtime_error(QStringLiteral("Refused to move '%1' onto itself.").arg(source).toStdString());
    removePath(target);
    // A silent failure here would leave a marker or a file of the running launcher where the caller
    // believes it moved it.
    if (!QFile::rename(source, target))
        throw std::runtime_error(QStringLiteral("Failed to move file '%1' to '%2'.").arg(source, target).toStdString());
}

} // namespace korvane::launcher
