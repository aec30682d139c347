#include "shared/firstinstancetester.h"

#include <QDir>
#include <QFileInfo>

namespace shared {

FirstInstanceTester::FirstInstanceTester(const QString& lockFilePath)
{
    // A failure here shows as the lock file's own.
    QDir().mkpath(QFileInfo(lockFilePath).absolutePath());
    lock = std::make_unique<TAdvisoryLock>(lockFilePath);
}

} // namespace shared
