#pragma once

#include "shared/advisorylock.h"

#include <QProcess>
#include <QString>
#include <QThread>

namespace korvane::test {

// Another process holding the advisory lock on a file or folder until it is killed: a shell that opens the
// path, locks it with util-linux's flock and becomes sleep, so the process started is the holder itself.
// False when it did not get the lock within a few seconds.
inline bool startLockHolder(QProcess& holder, const QString& path)
{
    holder.start(QStringLiteral("sh"),
        { QStringLiteral("-c"), QStringLiteral("exec 9<\"$0\" && flock --nonblock 9 && exec sleep 60"), path });
    if (!holder.waitForStarted(5000))
        return false;
    for (int attempt = 0; attempt < 250; ++attempt) {
        if (!shared::TAdvisoryLock(path).isHeld())
            return true;
        if (holder.state() == QProcess::NotRunning)
            return false;
        QThread::msleep(20);
    }
    return false;
}

} // namespace korvane::test
