#pragma once

#include <QByteArray>

#include <atomic>
#include <thread>

namespace korvane::test {

// Opens the other end of the named pipe at path once waitMs have passed without finish(), so that code
// waiting at the pipe goes on and its test fails instead of hanging. A reader's end stays open until
// finish(), so that a late writer is never cut off. A writer's end is opened each time a reader waits,
// given bytes and closed, so that every late reader sees an end. released() tells whether it had to.
class TPipeRelease
{
public:
    enum class EEnd { Reader, Writer };

    TPipeRelease(QByteArray path, EEnd end, int waitMs, QByteArray bytes = {});
    ~TPipeRelease();
    TPipeRelease(const TPipeRelease&) = delete;
    TPipeRelease& operator=(const TPipeRelease&) = delete;

    // Stops waiting and closes what is open; the code under test is past the pipe.
    void finish();
    bool released() const { return wasReleased; }

private:
    void run(const QByteArray& path, EEnd end, int waitMs, const QByteArray& bytes);

    std::atomic<bool> finished { false };
    std::atomic<bool> wasReleased { false };
    std::thread thread; // last: it starts once the flags exist
};

} // namespace korvane::test
