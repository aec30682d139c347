/*
 * Updates the launcher in its own folder through an installation manager, and puts the earlier
 * launcher back when the update fails. Before the installation starts, startSelfUpdate records a
 * snapshot of the target folder: its ".old" files with their inodes, the content of the marker
 * files, and the files and folders the package will create. The manager's finished and
 * disk-failure signals then set outcome, and fail() restores the folder from that snapshot.
 * conclude runs from a zero timer and emits one signal per attempt. restart starts the new
 * executable, and the static helpers work only from the markers of an installed folder.
 */
#include "core/launcherselfupdater.h"

#include "core/launchermessagehandler.h"
#include "installation/installationmanager.h"
#include "installation/packagefiledownloader.h"
#include "installation/packageinstallation.h"
#include "installation/selfupdatefiles.h"
#include "model/launcherconfigurationreader.h"
#include "model/launcherconstants.h"
#include "model/package.h"
#include "model/packageconfigurationreader.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace korvane::launcher {

namespace {

// The inode of the path itself: lstat does not follow a link. It is 0 when the path cannot be
// read. The inode tells a ".old" file that was there before the update from one the update moved
// into the same name.
quint64 inodeOf(const QString& path)
{
    struct stat status
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return quint64(status.st_ino);
}

// Every ".old" file below the folder; links are listed, never followed.
QStringList oldFilesBelow(const QDir& folder)
{
    QStringList result;
    // Files, hidden files and system entries in every subfolder; the suffix is tested on the whole
    // path.
    QDirIterator it(folder.absolutePath(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(oldFileSuffix))
            result << path;
    }
    return result;
}

// Starts the program detached, so it keeps running after this launcher exits; the result is only
// whether it started.
bool defaultProcessStarter(const QString& program, const QStringList& arguments, const QString& workingDirectory)
{
    return QProcess::startDetached(program, arguments, workingDirectory);
}

} // namespace

const QString TLauncherSelfUpdater::splashImage = QStringLiteral(":/images/launcher/LauncherLogo_UpdatingLauncher.png");

TLauncherSelfUpdater::TLauncherSelfUpdater(
    std::shared_ptr<QNetworkAccessManager> accessManager, std::shared_ptr<TLauncherFilesystemHelper> filesystem)
    : networkAccessManager(std::move(accessManager))
    , filesystemHelper(std::move(filesystem))
    , processStarter(defaultProcessStarter)
    , executablePath(QCoreApplication::applicationFilePath())
{ }

TLauncherSelfUpdater::~TLauncherSelfUpdater()
{
    delete installationManager;
}

// An empty result means nothing can be installed. A valid configuration without a version gives
// "?", which still counts as offered unless the own version is "?" too.
QString TLauncherSelfUpdater::offeredVersion(const TLauncherConfigurationReader* configuration)
{
    if (!configuration || !configuration->launcherPackage)
        return {};
    const TPackageConfigurationReader* offered = configuration->launcherPackage->packageConfiguration();
    if (!offered)
        return {};
    // A rejected configuration offers nothing that could be installed.
    if (!offered->valid) {
        qWarning() << "The configuration of the launcher package is not valid; the launcher is not updated";
        return {};
    }
    return offered->version.isEmpty() ? QStringLiteral("?") : offered->version;
}

bool TLauncherSelfUpdater::isUpdateOffered(const TLauncherConfigurationReader* configuration, const QString& ownVersion)
{
    const QString offered = offeredVersion(configuration);
    // Versions are compared as text, not ordered: an offered "1.2" against an own "1.3" is still
    // offered.
    return !offered.isEmpty() && offered != ownVersion;
}

bool TLauncherSelfUpdater::checkForUpdate(
    const std::shared_ptr<TLauncherConfigurationReader>& configuration, bool loadedFromCache)
{
    // A configuration read from the cache never starts an update.
    if (loadedFromCache || !isUpdateOffered(configuration.get(), launcherVersion))
        return false;
    startSelfUpdate(configuration->launcherPackage);
    return true;
}

void TLauncherSelfUpdater::startSelfUpdate(const std::shared_ptr<TPackage>& launcherPackage)
{
    qInfo() << "startSelfUpdate " << launcherPackage->name << " Thread: " << QThread::currentThreadId();
    // A second writer would race the first in the same folder, and its failure would put files back under it.
    if (installationManager && outcome == EOutcome::Pending && installationManager->hasInstallationsInProgress()) {
        qInfo() << "startSelfUpdate: the update is already running";
        return;
    }
    // The old manager is disconnected before it is retired, so its late signals cannot reach the
    // handlers of the new attempt.
    if (installationManager) {
        disconnect(installationManager, nullptr, this, nullptr);
        TInstallationManager::retire(std::unique_ptr<TInstallationManager>(installationManager));
        installationManager = nullptr;
    }
    // These belong to one attempt. snapshotTaken is set only once takeSnapshot has finished, so a
    // throw inside it leaves fail() with nothing to restore.
    outcome = EOutcome::Pending;
    concluded = false;
    diskFailureSeen = false;
    restoreError.clear();
    snapshotTaken = false;

    installationManager = new TInstallationManager(nullptr, networkAccessManager, filesystemHelper);
    connect(installationManager, &TInstallationManager::installationOrUpdateFinished, this,
        &TLauncherSelfUpdater::onInstallationOrUpdateFinished);
    connect(installationManager, &TInstallationManager::diskAccessFailed, this,
        &TLauncherSelfUpdater::onManagerDiskAccessFailed);
    installationManager->setInstallationMode(SelfUpdateInstallationMode);
    try {
        // The snapshot must come before installOrUpdatePackage, so that it records the folder as
        // the earlier launcher left it.
        takeSnapshot(launcherPackage);
        installationManager->installOrUpdatePackage(launcherPackage);
    } catch (const std::runtime_error& e) {
        // A folder the launcher cannot write must not stop it from running.
        qCritical() << "Updating Korvane Vedudi failed:" << e.what();
        fail();
        return;
    }
    // The manager's signals may already have set outcome during installOrUpdatePackage. Only a
    // still-pending update with nothing in progress counts as never started.
    if (outcome == EOutcome::Pending && !installationManager->hasInstallationsInProgress()) {
        qCritical() << "Updating Korvane Vedudi failed: the installation did not start";
        fail();
    }
}

void TLauncherSelfUpdater::onInstallationOrUpdateFinished(const TPackageInstallation& InstallationInProgress)
{
    if (outcome != EOutcome::Pending)
        return;
    // A disk failure reported earlier fails the update even when the installation reports success.
    if (!InstallationInProgress.hasSucceeded() || diskFailureSeen) {
        qCritical() << "Updating Korvane Vedudi failed: Error" << int(InstallationInProgress.getFinishReason());
        fail();
        return;
    }
    // The restart starts this path; an update that took it away has failed.
    const QFileInfo executable(executablePath);
    if (!executable.isFile() || !executable.isExecutable()) {
        qCritical() << "Updating Korvane Vedudi failed: the update left no executable at" << executablePath;
        fail();
        return;
    }
    outcome = EOutcome::Succeeded;
    // Deferred to the event loop, so the signal is emitted after this slot has returned to the
    // manager.
    QTimer::singleShot(0, this, &TLauncherSelfUpdater::conclude);
}

void TLauncherSelfUpdater::onManagerDiskAccessFailed(const QString& ErrorMessage)
{
    if (outcome != EOutcome::Pending)
        return;
    qCritical() << "Updating Korvane Vedudi failed:" << ErrorMessage;
    diskFailureSeen = true;
    // The installation may end right after this or, when it stopped, never: it fails either way.
    QTimer::singleShot(0, this, [this] {
        if (outcome == EOutcome::Pending)
            fail();
    });
}

void TLauncherSelfUpdater::fail()
{
    // The restore runs before conclude. If it throws, the outcome becomes RestoreFailed, and its
    // message is what diskAccessFailed carries.
    outcome = EOutcome::Failed;
    try {
        restoreEarlierLauncher();
    } catch (const std::runtime_error& e) {
        restoreError = QString::fromUtf8(e.what());
        outcome = EOutcome::RestoreFailed;
    }
    QTimer::singleShot(0, this, &TLauncherSelfUpdater::conclude);
}

void TLauncherSelfUpdater::conclude()
{
    if (concluded)
        return;
    concluded = true;
    switch (outcome) {
    case EOutcome::Succeeded:
        emit updateDownloadFinishedAndRestartRequired();
        break;
    case EOutcome::Failed:
        emit updateFailed();
        break;
    case EOutcome::RestoreFailed:
        emit diskAccessFailed(restoreError);
        break;
    case EOutcome::Pending:
        // Still pending: the flag is reset so that a later conclude can emit once the outcome is
        // known.
        concluded = false;
        break;
    }
}

void TLauncherSelfUpdater::takeSnapshot(const std::shared_ptr<TPackage>& package)
{
    oldFilesBefore.clear();
    newFiles.clear();
    createdFiles.clear();
    createdFolders.clear();
    markersBefore.clear();
    targetFolder = installationManager->installationDirectory(package);
    // Each ".old" file already there, with its inode, so it is not later taken for one the update
    // made.
    for (const QString& path : oldFilesBelow(targetFolder))
        oldFilesBefore.insert(path, inodeOf(path));
    const TLauncherSettings& settings = *filesystemHelper->getLauncherSettings();
    // std::nullopt for a marker that is not a file, so the restore removes any marker the update
    // writes under that name.
    for (const QString& marker : { settings.packageFile, settings.partialPackageFile, settings.assetFile }) {
        const QString path = filesystemHelper->pathInsideFolder(targetFolder, marker);
        std::optional<QByteArray> content;
        if (QFileInfo(path).isFile())
            content = filesystemHelper->readFile(path);
        markersBefore.append({ path, content });
    }
    const QString root = QDir::cleanPath(targetFolder.absolutePath());
    if (const TPackageConfigurationReader* target = package->packageConfiguration()) {
        for (const TFileInPackage& entry : target->files) {
            QString path;
            try {
                path = filesystemHelper->pathInsideFolder(targetFolder, entry.localFile);
            } catch (const std::runtime_error&) {
                continue; // never installed either
            }
            // Its content would be taken for the half-written new file of another name.
            if (TSelfUpdateFiles::isTemporaryName(QFileInfo(path).fileName()))
                throw std::runtime_error(
                    ("The launcher package names a file like a temporary file of the update: " + entry.localFile)
                        .toStdString());
            newFiles.insert(path);
            const QFileInfo info(path);
            // Counted as created only when neither a file nor a link has the name; isSymLink
            // catches a dangling link, for which exists() is false.
            if (!info.exists() && !info.isSymLink())
                createdFiles.insert(path);
            // Walks upward while strictly below the root, collecting each missing folder once. For
            // root "/a" and file "/a/b/c/f" it checks "/a/b/c" and "/a/b", then stops at "/a".
            for (QString folder = QFileInfo(path).path(); folder.startsWith(root + QLatin1Char('/'));
                 folder = QFileInfo(folder).path()) {
                if (!QFileInfo::exists(folder) && !createdFolders.contains(folder))
                    createdFolders << folder;
            }
        }
    }
    snapshotTaken = true;
}

QStringList TLauncherSelfUpdater::oldFilesMadeByThisUpdate() const
{
    QStringList made;
    for (const QString& path : oldFilesBelow(targetFolder)) {
        const auto before = oldFilesBefore.constFind(path);
        // Made by this update: the path is new, or it now holds another file than before. A ".old"
        // that was replaced keeps its name but has a new inode.
        if (before == oldFilesBefore.constEnd() || before.value() != inodeOf(path))
            made << path;
    }
    return made;
}

void TLauncherSelfUpdater::restoreEarlierLauncher()
{
    // Cleared before any step, so a second call (restart after a failed start) does nothing, even
    // when this call throws partway.
    if (!snapshotTaken)
        return;
    snapshotTaken = false;
    QStringList moved = oldFilesMadeByThisUpdate();
    // "a.old.old" goes back to "a.old" before "a.old" is looked at.
    std::sort(moved.begin(), moved.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& path : moved) {
        // "bin/launcher.old" gives "bin/launcher".
        const QString original = path.chopped(oldFileSuffix.size());
        // One rename replaces the new file, so the name is never missing.
        std::error_code error;
        std::filesystem::rename(
            QFile::encodeName(path).toStdString(), QFile::encodeName(original).toStdString(), error);
        if (error) {
            throw std::runtime_error(
                ("I/O error on file '" + original + "': cannot put back the earlier launcher's file: ").toStdString()
                + error.message());
        }
        // A file that was put back is the earlier launcher's, so the deletion of created files
        // below must skip it.
        createdFiles.remove(original);
        qInfo() << "Put back the earlier launcher's" << original;
    }
    for (const QString& path : std::as_const(createdFiles)) {
        const QFileInfo info(path);
        if (info.isFile() || info.isSymLink())
            filesystemHelper->deleteFile(path);
    }
    createdFiles.clear();
    // Half-written temporaries of every package file, whether or not the file existed before.
    for (const QString& path : std::as_const(newFiles)) {
        const QString temporary = TSelfUpdateFiles::temporaryPath(path);
        const QFileInfo info(temporary);
        if (info.isFile() || info.isSymLink())
            filesystemHelper->deleteFile(temporary);
    }
    // The earlier launcher's markers, so the next start sees the installation it really has.
    for (const auto& [path, content] : std::as_const(markersBefore)) {
        if (!content)
            filesystemHelper->removePath(path);
        else if (!QFileInfo(path).isFile() || filesystemHelper->readFile(path) != *content)
            filesystemHelper->writeFile(path, *content);
    }
    // Longest paths first, so "/a/b/c" is removed before "/a/b" can be.
    std::sort(createdFolders.begin(), createdFolders.end(),
        [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& folder : std::as_const(createdFolders))
        QDir().rmdir(folder); // only while empty: what else lies there is not the update's
    TSelfUpdateFiles::syncFolder(targetFolder.absolutePath());
}

// The union of the files both markers list, each path once, in first-seen order. Markers that are
// missing, unreadable or invalid are skipped, and so are entries that pathInsideFolder rejects.
QStringList TLauncherSelfUpdater::installedFilePaths(const QDir& folder, TLauncherFilesystemHelper& helper)
{
    const TLauncherSettings& settings = *helper.getLauncherSettings();
    const QUrl base = QUrl::fromLocalFile(folder.absolutePath());
    QStringList paths;
    // Both markers: for a moment of an update both exist, and they may list different files.
    for (const QString& marker : { settings.packageFile, settings.partialPackageFile }) {
        const QString path = helper.pathInsideFolder(folder, marker);
        if (!QFileInfo(path).isFile())
            continue;
        const TPackageConfigurationReader installed(helper.readFileIfOpenable(path), {}, base, base);
        if (!installed.valid)
            continue;
        for (const TFileInPackage& entry : installed.files) {
            try {
                const QString file = helper.pathInsideFolder(folder, entry.localFile);
                if (!paths.contains(file))
                    paths << file;
            } catch (const std::runtime_error&) {
                continue;
            }
        }
    }
    return paths;
}

QStringList TLauncherSelfUpdater::repairInterruptedUpdate(const QDir& folder, TLauncherFilesystemHelper& helper)
{
    try {
        // Any error while listing gives an empty list and a warning, so the start goes on.
        return TSelfUpdateFiles::restoreMissing(installedFilePaths(folder, helper));
    } catch (const std::runtime_error& e) {
        qWarning() << "Could not look for files of an interrupted update:" << e.what();
        return {};
    }
}

void TLauncherSelfUpdater::removeLeftovers(const QDir& folder, TLauncherFilesystemHelper& helper)
{
    for (const QString& path : installedFilePaths(folder, helper)) {
        // For each installed file, its ".old" and temporary names.
        for (const QString& leftover : { TSelfUpdateFiles::oldPath(path), TSelfUpdateFiles::temporaryPath(path) }) {
            const QFileInfo info(leftover);
            if (!info.isFile() && !info.isSymLink())
                continue;
            // Best effort: a leftover that cannot be removed now is tried again at the next start.
            try {
                helper.deleteFile(leftover);
            } catch (const std::runtime_error& e) {
                qWarning() << "Could not remove a file left by an earlier update:" << e.what();
            }
        }
    }
}

QStringList TLauncherSelfUpdater::restartArguments(const QStringList& currentArguments)
{
    // First: after "--", or after an option that lacks its value, it would not be read as the option.
    return QStringList { QStringLiteral("--%1").arg(skipSelfUpdateOptionName) } + currentArguments.mid(1);
}

bool TLauncherSelfUpdater::restart(const QStringList& currentArguments)
{
    const QStringList arguments = restartArguments(currentArguments);
    const QString workingDirectory = QDir::currentPath();
    qInfo() << "restartAfterSelfUpdate" << executablePath << arguments << workingDirectory
            << " Thread: " << QThread::currentThreadId();
    // The new launcher appends to the same log: this run's lines go before its separator.
    flushLog();
    if (processStarter(executablePath, arguments, workingDirectory)) {
        // The new launcher does not list the files it dropped, so its clean-up would never find them.
        if (snapshotTaken) {
            for (const QString& path : oldFilesMadeByThisUpdate()) {
                if (!newFiles.contains(path.chopped(oldFileSuffix.size())))
                    QFile::remove(path);
            }
        }
        return true;
    }
    qCritical() << "Restarting the launcher after its update failed:" << executablePath;
    // The new launcher cannot run; the earlier one can.
    try {
        // A restore that throws is only logged, and false is still returned.
        restoreEarlierLauncher();
    } catch (const std::runtime_error& e) {
        qCritical() << "Putting back the earlier launcher failed:" << e.what();
    }
    return false;
}

} // namespace korvane::launcher
