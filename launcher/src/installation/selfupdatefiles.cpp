/*
 * Replaces files of the running launcher through renames inside their own folder, keeping the
 * previous file under its .old name so it can be restored. temporaryPath names the hidden sibling
 * a new file is written to. putInPlace moves the current file aside and renames the new one over
 * it, and moveAside only moves a file aside. restoreMissing puts back .old copies whose file is
 * gone, and after each change the folder is synced so that the renamed entries reach the disk.
 */
#include "installation/selfupdatefiles.h"

#include "model/launcherconstants.h"
#include "model/launcherfilesystemhelper.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvane::launcher {

namespace {

const QString temporarySuffix = QStringLiteral(".kvupdate");

// Builds the message from the path, the step that failed and std::strerror of the error code.
[[noreturn]] void throwError(const QString& path, const QString& text, int error)
{
    throw std::runtime_error(QStringLiteral("I/O error on file '%1': %2: %3")
                                 .arg(path, text, QString::fromLocal8Bit(std::strerror(error)))
                                 .toStdString());
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool exists(const QByteArray& path, struct stat& status)
{
    return ::lstat(path.constData(), &status) == 0;
}

} // namespace

QString TSelfUpdateFiles::temporaryPath(const QString& path)
{
    const QFileInfo info(path);
    // A hidden sibling in the same folder, so the final rename stays on one file system; for
    // example, /opt/app/launcher gives /opt/app/.launcher.kvupdate.
    return info.path() + QStringLiteral("/.") + info.fileName() + temporarySuffix;
}

bool TSelfUpdateFiles::isTemporaryName(const QString& fileName)
{
    // Matches exactly the names temporaryPath makes, so leftovers of an interrupted update can be
    // recognised by name.
    return fileName.startsWith(QLatin1Char('.')) && fileName.endsWith(temporarySuffix);
}

QString TSelfUpdateFiles::oldPath(const QString& path)
{
    return path + oldFileSuffix;
}

void TSelfUpdateFiles::putInPlace(TLauncherFilesystemHelper& helper, const QString& temporary, const QString& path)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray source = QFile::encodeName(temporary);
    struct stat status
    {
    };
    if (!exists(source, status))
        throwError(temporary, QStringLiteral("the new file is missing"), ENOENT);
    // A stale .old entry is removed first, because link fails when that name is already taken.
    if (exists(target, status)) {
        const QString old = oldPath(path);
        helper.removePath(old);
        const QByteArray oldName = QFile::encodeName(old);
        // A hard link keeps the current file at its path until the rename below replaces it.
        // Directories, which cannot be linked, and failed links fall back to renaming the file
        // away.
        if (S_ISDIR(status.st_mode) || ::link(target.constData(), oldName.constData()) != 0) {
            if (::rename(target.constData(), oldName.constData()) != 0)
                throwError(path, QStringLiteral("cannot move the file aside"), errno);
        }
    }
    // rename replaces the target in one step, so the path always names either the old file or the
    // new one.
    if (::rename(source.constData(), target.constData()) != 0)
        throwError(path, QStringLiteral("cannot put the new file in place"), errno);
    // fsync on the folder writes the changed entries to disk.
    syncFolder(QFileInfo(path).path());
}

void TSelfUpdateFiles::moveAside(TLauncherFilesystemHelper& helper, const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status
    {
    };
    if (!exists(name, status))
        return;
    const QString old = oldPath(path);
    helper.removePath(old);
    if (::rename(name.constData(), QFile::encodeName(old).constData()) != 0)
        throwError(path, QStringLiteral("cannot move the file aside"), errno);
    syncFolder(QFileInfo(path).path());
}

void TSelfUpdateFiles::syncFolder(const QString& folder)
{
    // A folder that cannot be opened is not synced, and no error is reported.
    const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    ::fsync(descriptor);
    ::close(descriptor);
}

QStringList TSelfUpdateFiles::restoreMissing(const QStringList& paths)
{
    QStringList restored;
    for (const QString& path : paths) {
        struct stat status
        {
        };
        const QString old = oldPath(path);
        // Only paths that are gone while their .old copy exists are restored; files that are
        // present are left untouched.
        if (exists(QFile::encodeName(path), status) || !exists(QFile::encodeName(old), status))
            continue;
        // A failed rename is logged and skipped so that the other paths are still tried; the
        // result lists only the restored paths.
        if (::rename(QFile::encodeName(old).constData(), QFile::encodeName(path).constData()) != 0) {
            qWarning() << "Could not put back" << path << "from" << old << ":" << std::strerror(errno);
            continue;
        }
        syncFolder(QFileInfo(path).path());
        restored << path;
    }
    return restored;
}

} // namespace korvane::launcher
