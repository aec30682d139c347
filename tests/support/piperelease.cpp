/*
 * Runs a background thread that waits up to waitMs for finish(), then opens the other end of a
 * named pipe so that a test stuck at the pipe can go on. The constructor starts the thread,
 * finish() sets the shared flag and joins it, and the destructor calls finish().
 */
#include "support/piperelease.h"

#include <QDeadlineTimer>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

namespace korvane::test {

// The lambda owns moved copies of path and bytes, so the thread never reads the caller's buffers
// after the constructor returns.
TPipeRelease::TPipeRelease(QByteArray path, EEnd end, int waitMs, QByteArray bytes)
    : thread([this, path = std::move(path), end, waitMs, bytes = std::move(bytes)] { run(path, end, waitMs, bytes); })
{ }

TPipeRelease::~TPipeRelease()
{
    finish();
}

// The flag is set before the join so that every polling loop in run() ends. A second call, such as
// the one from the destructor, finds the thread no longer joinable and skips the join.
void TPipeRelease::finish()
{
    finished = true;
    if (thread.joinable())
        thread.join();
}

void TPipeRelease::run(const QByteArray& path, EEnd end, int waitMs, const QByteArray& bytes)
{
    // Polling every 10 ms means finish() ends the wait within about one step instead of after the
    // whole waitMs.
    const QDeadlineTimer deadline(waitMs);
    while (!finished && !deadline.hasExpired())
        QThread::msleep(10);
    if (end == EEnd::Reader) {
        if (finished)
            return;
        // On a named pipe, a non-blocking read open succeeds even while no writer exists. The
        // descriptor is held until finish() so that a late writer still finds a reader.
        const int reader = ::open(path.constData(), O_RDONLY | O_NONBLOCK);
        wasReleased = reader >= 0;
        while (!finished)
            QThread::msleep(10);
        if (reader >= 0)
            ::close(reader);
        return;
    }
    // A writer's end opens only while a reader waits.
    while (!finished) {
        // A non-blocking write open fails while no reader has the pipe open, so the loop retries
        // every 10 ms. Each success writes the bytes and closes at once, which gives the waiting
        // reader its end of file.
        const int writer = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            wasReleased = true;
            if (!bytes.isEmpty())
                (void)!::write(writer, bytes.constData(), std::size_t(bytes.size()));
            ::close(writer);
        }
        QThread::msleep(10);
    }
}

} // namespace korvane::test
