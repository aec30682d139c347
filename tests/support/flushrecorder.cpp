#include "support/flushrecorder.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QPair>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace korvane::test {

namespace {

std::mutex recording;
std::atomic<bool> recorderActive { false };
QStringList flushedPaths;
QHash<QString, int> failures;
QList<QPair<std::function<bool(const QString&)>, int>> failureConditions;
std::function<void(const QString&)> flushObserver;

QString pathOf(int descriptor)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target);
    return length > 0 ? QFile::decodeName(QByteArray(target, int(length))) : QString();
}

// The flush itself, failed where a test asks for it, and noted when it succeeded.
int flush(int descriptor, int (*real)(int))
{
    if (!recorderActive)
        return real(descriptor);
    const QString path = pathOf(descriptor);
    {
        std::lock_guard lock(recording);
        if (const auto failure = failures.constFind(path); failure != failures.constEnd()) {
            errno = failure.value();
            return -1;
        }
        for (const auto& [condition, error] : failureConditions) {
            if (condition(path)) {
                errno = error;
                return -1;
            }
        }
    }
    const int result = real(descriptor);
    if (result != 0)
        return result;
    std::lock_guard lock(recording);
    flushedPaths << path;
    if (flushObserver)
        flushObserver(path);
    return result;
}

template<typename TFunction> TFunction* next(const char* name)
{
    return reinterpret_cast<TFunction*>(::dlsym(RTLD_NEXT, name));
}

} // namespace

TFlushRecorder::TFlushRecorder()
{
    std::lock_guard lock(recording);
    recorderActive = true;
    flushedPaths.clear();
    failures.clear();
    failureConditions.clear();
}

TFlushRecorder::~TFlushRecorder()
{
    std::lock_guard lock(recording);
    recorderActive = false;
    flushObserver = nullptr;
    failures.clear();
    failureConditions.clear();
}

void TFlushRecorder::onFlush(std::function<void(const QString& path)> observer)
{
    std::lock_guard lock(recording);
    flushObserver = std::move(observer);
}

void TFlushRecorder::failFor(const QString& path, int error)
{
    std::lock_guard lock(recording);
    failures.insert(path, error);
}

void TFlushRecorder::failWhere(std::function<bool(const QString& path)> condition, int error)
{
    std::lock_guard lock(recording);
    failureConditions.append({ std::move(condition), error });
}

QStringList TFlushRecorder::flushed() const
{
    std::lock_guard lock(recording);
    return flushedPaths;
}

} // namespace korvane::test

extern "C" int fsync(int descriptor)
{
    static const auto real = korvane::test::next<int(int)>("fsync");
    return korvane::test::flush(descriptor, real);
}

extern "C" int fdatasync(int descriptor)
{
    static const auto real = korvane::test::next<int(int)>("fdatasync");
    return korvane::test::flush(descriptor, real);
}
