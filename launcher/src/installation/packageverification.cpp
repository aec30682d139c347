/*
 * Hashes every listed file of an installation with SHA-256 on a pool of workers and reports
 * whether all of them match. verifyFiles fills one shared TVerificationState with the queue and
 * the byte total, starts workerCount tasks that run runWorker, and blocks until each has ended.
 * Each worker takes the next entry under the mutex and passes it to verifyOneFile. verifyOneFile
 * reads the file block by block, adds to the shared byte count and calls the progress function. A
 * mismatch, a missing execute bit, a read error or an exception clears result, and after that no
 * worker takes another file.
 */
#include "installation/packageverification.h"

#include "installation/installationpools.h"
#include "shared/filesystemhelper.h"
#include "shared/sha256.h"

#include <QDebug>
#include <QFile>
#include <QFuture>
#include <QList>
#include <QMutex>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>
#include <stdexcept>

#include <sys/stat.h>

namespace korvane::launcher {

namespace {

// Shared by all workers of one verifyFiles call. queue, result and bytesHashed are only touched
// while mutex is held, except for the final read of result after every worker has finished.
struct TVerificationState
{
    QList<TFileInPackage> queue;
    QMutex mutex;
    // Starts true and only ever turns false, so an empty file list verifies as true.
    bool result = true;
    TFileSize bytesHashed = 0;
    TFileSize bytesToHash = 0;
    QDir installationDirectory;
    std::shared_ptr<TLauncherFilesystemHelper> filesystemHelper;
    // Points at the caller's function, which outlives the workers because verifyFiles waits for
    // all of them.
    const TPackageVerification::TProgress* progress = nullptr;
};

// Takes the lock so that a failure in one worker is seen by the others at their next queue check.
void fail(TVerificationState& state)
{
    QMutexLocker lock(&state.mutex);
    state.result = false;
}

// False when the file is missing, unreadable or different; this worker then ends.
bool verifyOneFile(TVerificationState& state, const TFileInPackage& entry, char* buffer, QString& path)
{
    // path is an out parameter, so the caller's exception log names the resolved path rather than
    // the entry's relative name.
    path = state.filesystemHelper->pathInsideFolder(state.installationDirectory, entry.localFile);
    // Taken only as a regular file: a pipe at the path would keep the verification waiting for good.
    QFile file;
    if (!shared::openRegularFile(path, file))
        return false;
    shared::TSha256 hash;
    for (;;) {
        // Reads at most blockSize bytes into the worker's buffer; a large file takes several
        // rounds, and each round updates the progress.
        const qint64 count = file.read(buffer, TPackageVerification::blockSize);
        // A negative count is a read error and fails the file.
        if (count < 0)
            return false;
        if (count == 0)
            break;
        hash.addData(buffer, std::size_t(count));
        // Taken once per block, so the progress calls of all workers run one at a time and
        // bytesHashed only grows.
        QMutexLocker lock(&state.mutex);
        state.bytesHashed += TFileSize(count);
        // An empty progress function is skipped.
        if (*state.progress)
            (*state.progress)(state.bytesHashed, state.bytesToHash);
    }
    // The client is started by its execute permission; content alone does not make it complete.
    constexpr mode_t executable = S_IXUSR | S_IXGRP | S_IXOTH;
    struct stat info;
    // fstat on the still open handle checks the very file that was hashed. All three execute bits
    // are required, and entries not marked executable pass without the check.
    const bool permitted
        = !entry.executable || (::fstat(file.handle(), &info) == 0 && (info.st_mode & executable) == executable);
    file.close();
    // A wrong hash is reported before a missing permission, so a file with both faults logs only
    // the hash failure.
    if (hash.result() != entry.unpackedHash) {
        qWarning() << "verification of file " << path << " failed";
        return false;
    }
    if (!permitted) {
        qWarning() << "verification of file " << path << " failed: it is not executable";
        return false;
    }
    qInfo() << "verification of file " << path << " successfully"
            << " Thread: " << QThread::currentThreadId();
    return true;
}

// Takes files until the queue is empty or a failure is recorded, and turns any exception into a
// failure instead of letting it leave the pool task.
void runWorker(TVerificationState& state)
{
    // One buffer for every file this worker hashes: it is only ever written by the reads, so it needs
    // no zeroing, and a fresh one per file would cost its page faults again.
    std::unique_ptr<char[]> buffer;
    try {
        buffer.reset(new char[std::size_t(TPackageVerification::blockSize)]);
        for (;;) {
            TFileInPackage entry;
            {
                QMutexLocker lock(&state.mutex);
                // Checked before every take. After a failure the remaining files stay in the
                // queue, while files that other workers already took are still finished.
                if (state.queue.isEmpty() || !state.result)
                    return;
                entry = state.queue.takeFirst();
            }
            // Preset so that an exception thrown before verifyOneFile resolves the path still logs
            // a name.
            QString path = entry.localFile;
            try {
                if (!verifyOneFile(state, entry, buffer.get(), path)) {
                    fail(state);
                    return;
                }
            } catch (const std::exception& e) {
                qWarning() << "verification of files crashed in file: " << path << " exception: " << e.what();
                // Rethrown so that the outer handler records the failure after this file-specific
                // log line.
                throw;
            }
        }
    } catch (const std::exception& e) {
        qWarning() << "verification of files crashed. exception: " << e.what();
        fail(state);
    } catch (...) {
        qWarning() << "verification of files crashed ";
        fail(state);
    }
}

} // namespace

bool TPackageVerification::verifyFiles(const QDir& installationDirectory,
    const std::shared_ptr<TLauncherFilesystemHelper>& filesystemHelper, const TFileInPackageVector& files,
    const TProgress& progress)
{
    qInfo() << "VerifyPackage: " << installationDirectory.absolutePath() << " Thread: " << QThread::currentThreadId();
    TVerificationState state;
    state.installationDirectory = installationDirectory;
    state.filesystemHelper = filesystemHelper;
    state.progress = &progress;
    state.queue.reserve(qsizetype(files.size()));
    for (const TFileInPackage& file : files) {
        state.queue.append(file);
        // The total is the sum of the configured unpacked sizes, so a file of another size on disk
        // makes the total differ from the bytes actually read.
        state.bytesToHash += file.unpackedSize;
    }
    QList<QFuture<void>> workers;
    // Always starts workerCount tasks. With fewer files than workers, the extra tasks find the
    // queue empty and return at once.
    for (int i = 0; i < workerCount; ++i)
        workers.append(QtConcurrent::run(&TInstallationPools::workers(), [&state] { runWorker(state); }));
    for (QFuture<void>& worker : workers)
        worker.waitForFinished();
    return state.result;
}

} // namespace korvane::launcher
