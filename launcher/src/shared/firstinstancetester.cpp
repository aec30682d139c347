#include "shared/firstinstancetester.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>

namespace shared {

namespace {

// Makes the folder and the missing ones above it. A folder that cannot be made is named with its own
// error (a folder of another user above it, say): the lock file's would only say that it is missing.
void makeFolders(const QString& folder)
{
    const QString parent = QFileInfo(folder).path();
    if (parent != folder && !QFileInfo::exists(parent))
        makeFolders(parent);
    if (::mkdir(QFile::encodeName(folder).constData(), 0777) != 0 && errno != EEXIST)
        throw std::runtime_error(QStringLiteral("Failed to make the folder '%1': %2")
                                     .arg(folder, QString::fromLocal8Bit(std::strerror(errno)))
                                     .toStdString());
}

} // namespace

FirstInstanceTester::FirstInstanceTester(const QString& lockFilePath)
{
    // Anything else in the folder's place shows as the lock file's own failure.
    makeFolders(QFileInfo(lockFilePath).absolutePath());
    lock = std::make_unique<TAdvisoryLock>(lockFilePath);
}

} // namespace shared
