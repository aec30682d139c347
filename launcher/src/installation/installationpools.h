#pragma once

class QThreadPool;

namespace korvane::launcher {

// The threads of the installation's work, apart from the framework's global pool: the window's thread
// waits on that pool whenever the framework scales a picture, so work that held its threads froze the
// window, and on a machine of one processor for good. The pools are tiered so that no task ever waits
// for a task of its own pool, which on a small machine could be queued behind it for good: a task waits
// only for tasks of the tier below.
class TInstallationPools
{
public:
    // A scan or a verification as a whole; it waits for its workers.
    static QThreadPool& coordinators();
    // The workers of a scan or a verification; they wait for leaf tasks.
    static QThreadPool& workers();
    // Tasks that wait for no other task: piece hashes, the reads of moves, the chunks' unpack, check and
    // save.
    static QThreadPool& leaves();
};

} // namespace korvane::launcher
