#pragma once

#include <QString>

#include <boost/noncopyable.hpp>

namespace shared {

// An exclusive advisory lock (flock) on a file or a folder, held for the object's life. The kernel lets
// go of it when the process ends, however it ends, and programs started from here do not inherit it.
// Two locks of one process on the same file exclude each other too.
class TAdvisoryLock : private boost::noncopyable
{
public:
    // Tries once, without waiting; a missing file is made empty. Throws std::runtime_error naming the path
    // when it can be neither opened nor made, or the lock fails for another reason than another holder.
    explicit TAdvisoryLock(const QString& path);
    ~TAdvisoryLock();

    // False when someone else holds the lock.
    bool isHeld() const { return descriptor >= 0; }

private:
    int descriptor = -1;
};

} // namespace shared
