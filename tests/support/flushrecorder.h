#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace korvane::test {

// What of this process's files has gone to the disk: every fsync and fdatasync the process makes passes
// through here (the test executable's own definitions stand in front of the C library's), so a test
// sees which files were flushed, and in what order, and can have a disk fail, without a real one.
class TFlushRecorder
{
public:
    TFlushRecorder();
    ~TFlushRecorder();
    TFlushRecorder(const TFlushRecorder&) = delete;
    TFlushRecorder& operator=(const TFlushRecorder&) = delete;

    // Called on the flushing thread with the file's absolute path, after the flush has succeeded.
    void onFlush(std::function<void(const QString& path)> observer);
    // Flushes of the file at this absolute path fail with this error, as a failing disk's would.
    void failFor(const QString& path, int error);
    // Flushes of every file whose absolute path meets the condition fail with this error: for files whose
    // name is not known ahead, such as a replacement written beside its target. The condition runs on the
    // flushing thread and may not use the recorder.
    void failWhere(std::function<bool(const QString& path)> condition, int error);
    // The paths flushed since this recorder was made, in order.
    QStringList flushed() const;
};

} // namespace korvane::test
