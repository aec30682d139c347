#include "support/flushrecorder.h"

#include <QFile>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace korvane::test {

namespace {

std::mutex recording;
std::atomic<bool> recorderActive { false };
QStringList flushedPaths;
std::function<void(const QString&)> flushObserver;

void noteFlushed(int descriptor)
{
    if (!recorderActive)
        return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length <= 0)
        return;
    const QString path = QFile::decodeName(QByteArray(target, int(length)));
    std::lock_guard lock(recording);
    if (!recorderActive)
        return;
    flushedPaths << path;
    if (flushObserver)
        flushObserver(path);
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
}

TFlushRecorder::~TFlushRecorder()
{
    std::lock_guard lock(recording);
    recorderActive = false;
    flushObserver = nullptr;
}

void TFlushRecorder::onFlush(std::function<void(const QString& path)> observer)
{
    std::lock_guard lock(recording);
    flushObserver = std::move(observer);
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
    const int result = real(descriptor);
    if (result == 0)
        korvane::test::noteFlushed(descriptor);
    return result;
}

extern "C" int fdatasync(int descriptor)
{
    static const auto real = korvane::test::next<int(int)>("fdatasync");
    const int result = real(descriptor);
    if (result == 0)
        korvane::test::noteFlushed(descriptor);
    return result;
}
