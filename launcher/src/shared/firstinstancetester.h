#pragma once

#include "shared/advisorylock.h"

#include <QObject>
#include <QString>

#include <boost/noncopyable.hpp>

#include <memory>

namespace shared {

// Tells whether another launcher runs on the same data location: the first one holds an advisory lock on
// a file there for as long as it lives. Nothing of it outlives a launcher that was killed, and unlike a
// key in the temporary folder it holds whatever TMPDIR the second launcher was started with.
class FirstInstanceTester : public QObject, private boost::noncopyable
{
public:
    // The lock file's name in the data location.
    static constexpr const char* lockFileName = "launcher.lock";

    // Makes the file's folder when missing. Throws std::runtime_error naming the first folder that cannot
    // be made, or the file when it can be neither made nor locked.
    explicit FirstInstanceTester(const QString& lockFilePath);

    bool isFirstInstance() const { return lock->isHeld(); }

private:
    std::unique_ptr<TAdvisoryLock> lock;
};

} // namespace shared
