#include "shared/advisorylock.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace shared {

namespace {

[[noreturn]] void throwLockError(const QString& path, int error)
{
    throw std::runtime_error(QStringLiteral("Failed to lock '%1': %2")
                                 .arg(path, QString::fromLocal8Bit(std::strerror(error)))
                                 .toStdString());
}

} // namespace

TAdvisoryLock::TAdvisoryLock(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    // Read access is enough for the lock and opens folders as well as files.
    int opened = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (opened < 0 && errno == ENOENT)
        opened = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_CREAT, 0644);
    if (opened < 0)
        throwLockError(path, errno);
    int result;
    do {
        result = ::flock(opened, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        descriptor = opened;
        return;
    }
    const int error = errno;
    ::close(opened);
    if (error != EWOULDBLOCK)
        throwLockError(path, error);
}

TAdvisoryLock::~TAdvisoryLock()
{
    // Closing the only descriptor of the open file releases the lock.
    if (descriptor >= 0)
        ::close(descriptor);
}

} // namespace shared
