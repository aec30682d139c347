#include "installation/installationscan.h"

#include "installation/contentdefinedchunker.h"
#include "installation/inplacerearranger.h"
#include "installation/installationpools.h"
#include "installation/packagefiledownloader.h"
#include "installation/piecematcher.h"
#include "shared/sha256.h"

#include <QDebug>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <numeric>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::launcher {

namespace {

// Before the workers start, the files are looked at in runs of this many neighbours.
constexpr std::size_t filesPerLookRun = 256;

enum class EAtPath : char { Nothing, File, SomethingElse };

struct TScanState
{
    const TFileInPackageVector* files = nullptr;
    std::vector<std::size_t> queue; // indices into files
    std::vector<QString> paths; // of the files, inside the installation folder
    std::vector<EAtPath> atPath; // what was at each file's path when the scan began
    std::size_t next = 0;
    bool failed = false;
    QMutex mutex;
    TFileSize bytesScanned = 0;
    TFileSize bytesToScan = 0;
    bool reported = false;
    TFileInPackageVector oldFiles;
    TChunkInPackageVector oldChunks;
    const TChunkInPackageVector* newChunks = nullptr;
    QDir installationDirectory;
    std::shared_ptr<TLauncherFilesystemHelper> helper;
    int installationMode = 0;
    TInstallationScan::TProgress progress;
    QStringList rearrangedFiles; // written into, with nothing left to fetch
    // The paths of both versions' files; filled only when something stands where a file or folder of
    // the package belongs.
    QSet<QString> listedPaths;
};

struct TWorkerResult
{
    QList<TFileToDownload> files;
    QString errorText;
};

void addScanned(TScanState& state, TFileSize bytes)
{
    QMutexLocker lock(&state.mutex);
    // A report that adds nothing repeats the last one. Each report wakes the window's thread while the
    // lock is held, and a first installation would send one for each of its thousands of files.
    if (bytes == 0 && state.reported)
        return;
    state.reported = true;
    state.bytesScanned += bytes;
    if (state.progress)
        state.progress(state.bytesScanned, state.bytesToScan);
}

// A folder beside path that nothing stands at yet and that the package does not list.
QString asideFolderFor(const TScanState& state, const QString& path)
{
    for (int n = 1;; ++n) {
        const QString candidate
            = path + (n == 1 ? QStringLiteral(".moved-aside") : QStringLiteral(".moved-aside-%1").arg(n));
        const QFileInfo info(candidate);
        if (!state.listedPaths.contains(candidate) && !info.exists() && !info.isSymLink())
            return candidate;
    }
}

void moveAside(TScanState& state, const QString& from, const QString& to)
{
    state.helper->createFolderBelow(state.installationDirectory, QFileInfo(to).path());
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw std::runtime_error(QStringLiteral("Failed to move '%1' aside to '%2': %3")
                                     .arg(from, to, QString::fromLocal8Bit(std::strerror(errno)))
                                     .toStdString());
    qWarning() << "moved " << from << " aside to " << to << ": the package does not list it";
}

// What a folder where the package puts a file holds was put there by someone else (a player's saves, a
// mod) unless a version of the package lists it: that is moved into a folder beside it, never removed.
// So is a pipe, socket or device there; a file or link at the path is the package's own.
void moveAsideUnlisted(TScanState& state, const QString& path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))
        return;
    if (!S_ISDIR(info.st_mode)) {
        moveAside(state, path, asideFolderFor(state, path) + QLatin1Char('/') + QFileInfo(path).fileName());
        return;
    }
    QStringList unlisted;
    QDirIterator it(
        path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry = it.nextFileInfo();
        const QString entryPath = QDir::cleanPath(entry.filePath());
        if ((entry.isSymLink() || !entry.isDir()) && !state.listedPaths.contains(entryPath))
            unlisted.append(entryPath);
    }
    if (unlisted.isEmpty())
        return;
    const QString aside = asideFolderFor(state, path);
    for (const QString& entry : unlisted)
        moveAside(state, entry, aside + entry.mid(path.size()));
}

// Clears the way for a file that is fetched anew. In the self-update mode the file may belong to the
// running launcher and stays where it is: the new one is written under a temporary name and renamed
// over it once it is complete.
void clearPath(TScanState& state, const QString& path)
{
    if (state.installationMode == SelfUpdateInstallationMode)
        return;
    // Not caught: a file that cannot be moved aside stops the installation rather than go with the folder.
    moveAsideUnlisted(state, path);
    try {
        state.helper->removeBelow(state.installationDirectory, path);
    } catch (const std::runtime_error& e) {
        // The writer removes it again before its first write, and fails the file there.
        qWarning() << "could not remove " << path << ": " << e.what();
    }
}

void takeWholeFile(const TFileInPackage& entry, TFileToDownload& record)
{
    if (!entry.wholeFile.url.isEmpty()) {
        record.chunks = { entry.wholeFile };
        record.patches.clear();
    }
    // Nothing would fetch it, and the installation would end without it as if it were complete.
    if (record.chunks.empty() && entry.unpackedSize > 0)
        throw std::runtime_error(
            QStringLiteral("File '%1' lists no chunks to fetch it from.").arg(entry.localFile).toStdString());
    record.chunkIndicesToDownload.clear();
    for (std::size_t i = 0; i < record.chunks.size(); ++i)
        record.chunkIndicesToDownload.push_back(int(i));
}

void fetchWholeFile(TScanState& state, const TFileInPackage& entry, const QString& path, TFileToDownload& record)
{
    takeWholeFile(entry, record); // first: a file that cannot be fetched keeps what is there
    clearPath(state, path);
}

// Through the worker's read buffer, whose pages are already mapped: a fresh block per file would have the
// kernel clear its pages again for every small file. Blocks of 1 MiB stay in the cache between the read
// and the hash.
QByteArray hashWholeFile(const QString& path, TContentDefinedChunker::TBuffer& buffer)
{
    constexpr qint64 blockSize = 1024 * 1024;
    static_assert(blockSize <= qint64(TContentDefinedChunker::bufferSize));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    char* const block = reinterpret_cast<char*>(buffer.data());
    shared::TSha256 sha;
    for (;;) {
        const qint64 count = file.read(block, blockSize);
        if (count < 0)
            return {};
        if (count == 0)
            break;
        sha.addData(block, std::size_t(count));
    }
    return sha.result();
}

void checkWholeFile(TScanState& state, TContentDefinedChunker::TBuffer& buffer, const TFileInPackage& entry,
    const QString& path, TFileToDownload& record)
{
    const QByteArray hash = hashWholeFile(path, buffer);
    const QFileInfo info(path);
    const qint64 size = info.isFile() ? info.size() : 0;
    addScanned(state, TFileSize(size));
    // An empty hash means the file could not be read; it never stands for content.
    if (!hash.isEmpty() && TFileSize(size) == entry.unpackedSize && hash == entry.unpackedHash) {
        qInfo() << "reuseable file found " << entry.localFile << " Thread: " << QThread::currentThreadId();
        return;
    }
    fetchWholeFile(state, entry, path, record);
}

// Chunks that no piece matched may still lie where they belong: a package cut into fixed chunks never
// meets the pieces' cuts, and a file that is complete where it is must not be cleared for that. Each is
// read at its place and kept when its SHA-256 matches. report: its bytes count as scanned, and in the
// end the whole file does.
void checkChunksInPlace(TScanState& state, TContentDefinedChunker::TBuffer& buffer, const QString& path,
    const TChunkInPackageVector& chunks, TPieceMatcher& matcher, bool report)
{
    constexpr quint64 blockSize = 8 * 1024 * 1024;
    static_assert(blockSize <= TContentDefinedChunker::bufferSize);
    QFile file;
    qint64 size = -1;
    TFileSize reported = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (matcher.matches()[i].state != EChunkMatchState::NotFound)
            continue;
        if (size < 0) {
            if (!shared::openRegularFile(path, file, QIODevice::ReadOnly | QIODevice::Unbuffered))
                return;
            size = file.size();
        }
        const quint64 offset = matcher.targetOf(i);
        const quint64 length = chunks[i].unpackedSize;
        if (offset > quint64(size) || length > quint64(size) - offset)
            continue;
        char* const block = reinterpret_cast<char*>(buffer.data());
        shared::TSha256 sha;
        quint64 done = 0;
        while (done < length) {
            const quint64 step = std::min(blockSize, length - done);
            const ssize_t count = ::pread(file.handle(), block, step, off_t(offset + done));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            sha.addData(block, std::size_t(count));
            done += quint64(count);
        }
        if (report) {
            addScanned(state, length);
            reported += length;
        }
        if (done == length && sha.result() == chunks[i].unpackedHash)
            matcher.foundInPlace(i);
    }
    if (report && size > 0 && TFileSize(size) > reported)
        addScanned(state, TFileSize(size) - reported);
}

// A file found complete counts only with the execute permission the document asks for; the writer gives
// it only to a file it completes, so a file kept as it is gets it here. False when it cannot be given.
bool giveExecutePermission(TScanState& state, const QString& path)
{
    constexpr mode_t all = S_IXUSR | S_IXGRP | S_IXOTH;
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    if ((info.st_mode & all) == all)
        return true;
    try {
        state.helper->separateBeforeChange(state.installationDirectory, path);
    } catch (const std::runtime_error& e) {
        qWarning() << "cannot make " << path << " executable: " << e.what();
        return false;
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const bool given = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
        && ::fchmod(fd, (info.st_mode & 07777) | all) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!given) {
        qWarning() << "cannot make " << path << " executable: " << std::strerror(errno);
        return false;
    }
    qInfo() << "gave " << path << " the execute permission it lacked";
    return true;
}

// The installed configuration's word for a file is taken only while the file still has the size that
// configuration gave it, so a missing or cut file is read instead of being counted as present.
bool matchFromInstalledConfiguration(
    TScanState& state, const TFileInPackage& entry, const QString& path, TPieceMatcher& matcher)
{
    const auto old = state.oldFiles.find(entry.localFile);
    if (old == state.oldFiles.end() || old->chunkIndices.size() <= 1)
        return false;
    const QFileInfo info(path);
    if (!info.isFile() || TFileSize(info.size()) != old->unpackedSize)
        return false;
    for (int index : old->chunkIndices) {
        if (index < 0 || std::size_t(index) >= state.oldChunks.size())
            return false;
    }
    for (int index : old->chunkIndices) {
        const TChunkInPackage& chunk = state.oldChunks[std::size_t(index)];
        addScanned(state, chunk.unpackedSize);
        matcher.matchPiece(chunk.unpackedHash, chunk.unpackedSize);
    }
    return true;
}

void checkChunkedFile(TScanState& state, TContentDefinedChunker::TBuffer& buffer, const TFileInPackage& entry,
    const QString& path, TFileToDownload& record)
{
    TPieceMatcher matcher(record.chunks, path);
    const bool trusted = matchFromInstalledConfiguration(state, entry, path, matcher);
    // A piece is longer than the minimum but for the file's last one; shorter chunks are never met.
    const bool piecesCanMatch = std::any_of(record.chunks.begin(), record.chunks.end(),
        [](const TChunkInPackage& chunk) { return chunk.unpackedSize > TContentDefinedChunker::minimumPiece; });
    if (!trusted && piecesCanMatch) {
        // Each piece is hashed on the pool while the chunker goes on cutting, and the pieces of a block are
        // matched in file order once it is cut: hashing is most of a large file's cost, and one large file
        // would otherwise keep its worker busy long after the others have finished. Waiting for a hash
        // that has not started yet runs it here. A read failure part way leaves the pieces before it
        // matched; the rest is simply not found.
        std::vector<std::pair<QFuture<QByteArray>, std::size_t>> pieces;
        // No hash may outlive this call: the pieces lie in the worker's buffer.
        const auto settle = qScopeGuard([&pieces] {
            for (auto& piece : pieces) {
                try {
                    piece.first.waitForFinished();
                } catch (...) { }
            }
        });
        TContentDefinedChunker::chunkFile(
            path,
            [&](const unsigned char* data, std::size_t length) {
                pieces.emplace_back(QtConcurrent::run(&TInstallationPools::leaves(),
                                        [data, length] { return shared::TSha256::hash(data, length); }),
                    length);
            },
            &buffer,
            [&] {
                for (auto& [hash, length] : pieces) {
                    addScanned(state, length);
                    matcher.matchPiece(hash.result(), length);
                }
                pieces.clear();
            });
    }
    if (!trusted || !matcher.found())
        checkChunksInPlace(state, buffer, path, record.chunks, matcher, !trusted && !piecesCanMatch);
    if (!matcher.found()) {
        fetchWholeFile(state, entry, path, record);
        return;
    }
    std::vector<TChunkMatch>& matches = matcher.matches();
    if (state.installationMode == SelfUpdateInstallationMode) {
        const QFileInfo info(path);
        const bool untouched = std::all_of(matches.begin(), matches.end(), [](const TChunkMatch& m) {
            return m.state == EChunkMatchState::FoundInPlace;
        }) && TFileSize(info.size()) == entry.unpackedSize;
        if (!untouched)
            fetchWholeFile(state, entry, path, record);
        return;
    }
    const TInPlaceRearranger::TResult result
        = TInPlaceRearranger::rearrange(path, matches, entry.unpackedSize, QString(), [&state, &path](QFile& target) {
              try {
                  // Written in place: other names of the file, maybe outside the folder, and a program
                  // holding it keep what they hold.
                  state.helper->separateBeforeChange(state.installationDirectory, path);
                  state.helper->openFileBelow(
                      state.installationDirectory, path, target, QIODevice::ReadWrite | QIODevice::Unbuffered);
              } catch (const std::runtime_error& e) {
                  qWarning() << "rearrange: " << e.what();
              }
              return target.isOpen();
          });
    if (result.fetchWholeFile) {
        fetchWholeFile(state, entry, path, record);
        return;
    }
    record.chunkIndicesToDownload = result.chunkIndicesToDownload;
    if (result.written && record.chunkIndicesToDownload.empty()) {
        QMutexLocker lock(&state.mutex);
        state.rearrangedFiles.append(entry.localFile);
    }
}

void handleEntry(
    TScanState& state, TContentDefinedChunker::TBuffer& buffer, std::size_t fileIndex, QList<TFileToDownload>& out)
{
    const TFileInPackage& entry = (*state.files)[fileIndex];
    const QString& path = state.paths[fileIndex];
    TFileToDownload record(entry);
    record.chunks.reserve(entry.chunkIndices.size());
    for (int index : entry.chunkIndices) {
        if (index < 0 || std::size_t(index) >= state.newChunks->size())
            throw std::runtime_error(QStringLiteral("Chunk index %1 of file '%2' is out of range.")
                                         .arg(index)
                                         .arg(entry.localFile)
                                         .toStdString());
        record.chunks.push_back((*state.newChunks)[std::size_t(index)]);
    }
    if (state.atPath[fileIndex] == EAtPath::Nothing) {
        // Nothing to read or to clear away: reported as a missing file is, and fetched whole.
        if (entry.chunkIndices.size() <= 1)
            addScanned(state, 0);
        takeWholeFile(entry, record);
    } else if (state.atPath[fileIndex] == EAtPath::SomethingElse) {
        // A folder, a pipe, a socket or a device is never read (a pipe would keep the scan waiting for a
        // writer for good): it is cleared away, and the file fetched whole.
        if (entry.chunkIndices.size() <= 1)
            addScanned(state, 0);
        fetchWholeFile(state, entry, path, record);
    } else if (entry.chunkIndices.size() <= 1)
        checkWholeFile(state, buffer, entry, path, record);
    else
        checkChunkedFile(state, buffer, entry, path, record);
    if (entry.executable && record.chunkIndicesToDownload.empty() && state.atPath[fileIndex] == EAtPath::File
        && !giveExecutePermission(state, path))
        fetchWholeFile(state, entry, path, record);
    out.append(std::move(record));
}

TWorkerResult runWorker(TScanState& state)
{
    TWorkerResult result;
    TContentDefinedChunker::TBuffer buffer; // serves every file this worker chunks
    try {
        for (;;) {
            std::size_t index = 0;
            {
                QMutexLocker lock(&state.mutex);
                if (state.failed || state.next >= state.queue.size())
                    return result;
                index = state.queue[state.next++];
            }
            handleEntry(state, buffer, index, result.files);
        }
    } catch (const std::exception& e) {
        result.errorText = QString::fromUtf8(e.what());
    } catch (...) {
        result.errorText = QStringLiteral("unknown exception");
    }
    qCritical() << "installation scan worker failed: " << result.errorText << " Thread: " << QThread::currentThreadId();
    QMutexLocker lock(&state.mutex);
    state.failed = true; // the others stop taking files
    return result;
}

// Files of someone else where the package needs a folder are moved aside before the writer makes the
// folder; a file an earlier version listed there is the package's and simply gives way. Also fills the
// listed paths when anything stands where a file of the package belongs.
void moveAsideWhatStandsInTheWay(
    TScanState& state, const TFileInPackageVector& newFiles, const TFileInPackageVector& oldFiles)
{
    if (state.installationMode == SelfUpdateInstallationMode)
        return;
    const QString base = QDir::cleanPath(state.installationDirectory.absolutePath());
    QStringList blocking;
    QSet<QString> looked;
    for (std::size_t i = 0; i < state.paths.size(); ++i) {
        if (state.atPath[i] != EAtPath::Nothing)
            continue;
        // Only a missing file can lie below something that is no folder.
        for (QString folder = QFileInfo(state.paths[i]).path(); folder.size() > base.size() && !looked.contains(folder);
             folder = QFileInfo(folder).path()) {
            looked.insert(folder);
            struct stat info;
            if (::lstat(QFile::encodeName(folder).constData(), &info) == 0 && !S_ISDIR(info.st_mode))
                blocking.append(folder);
        }
    }
    const bool folderAtAFile
        = std::find(state.atPath.begin(), state.atPath.end(), EAtPath::SomethingElse) != state.atPath.end();
    if (blocking.isEmpty() && !folderAtAFile)
        return;
    for (const TFileInPackageVector* files : { &newFiles, &oldFiles }) {
        for (const TFileInPackage& file : *files) {
            try {
                state.listedPaths.insert(state.helper->pathInsideFolder(state.installationDirectory, file.localFile));
            } catch (const std::runtime_error&) {
                // names no path inside the folder
            }
        }
    }
    for (const QString& path : blocking) {
        if (!state.listedPaths.contains(path))
            moveAside(state, path, asideFolderFor(state, path) + QLatin1Char('/') + QFileInfo(path).fileName());
    }
}

// Names that a file system which ignores case may take for one another fold to the same text.
QString foldedName(const QString& path)
{
    return path.normalized(QString::NormalizationForm_C).toCaseFolded();
}

// A file system in user space may number one file differently under each spelling it answers to, so
// equal size and times count as the same file too: two files that differ only in name and were written
// in the same instant lose nothing by being kept.
bool sameFile(const QString& first, const QString& second)
{
    struct stat a;
    struct stat b;
    if (::lstat(QFile::encodeName(first).constData(), &a) != 0
        || ::lstat(QFile::encodeName(second).constData(), &b) != 0 || a.st_dev != b.st_dev)
        return false;
    const auto same
        = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
    return a.st_ino == b.st_ino
        || (a.st_mode == b.st_mode && a.st_size == b.st_size && same(a.st_mtim, b.st_mtim)
            && same(a.st_ctim, b.st_ctim));
}

} // namespace

std::vector<TFileToDownload> TInstallationScan::filesThatNeedUpdate(const TFileInPackageVector& newFiles,
    const TChunkInPackageVector& newChunks, const TFileInPackageVector& oldFiles,
    const TChunkInPackageVector& oldChunks, bool fastScan, const QDir& installationDirectory,
    const std::shared_ptr<TLauncherFilesystemHelper>& helper, int installationMode, const TProgress& progress,
    QStringList* rearrangedFiles)
{
    TScanState state;
    state.newChunks = &newChunks;
    state.installationDirectory = installationDirectory;
    state.helper = helper;
    state.installationMode = installationMode;
    state.progress = progress;
    // A link where the package keeps a file, or on the way to it, is removed before anything reads
    // through it: the file then counts as absent and is fetched into a real file. The files are looked at
    // in runs of neighbours, side by side: a run opens the folders its files share once, and the runs
    // keep out of each other's folders mostly. The first failure in file order fails the scan.
    const std::size_t count = newFiles.size();
    std::vector<std::size_t> runs;
    for (std::size_t start = 0; start < count; start += filesPerLookRun)
        runs.push_back(start);
    std::vector<TFileSize> sizes(count, 0);
    state.paths.resize(count);
    state.atPath.assign(count, EAtPath::Nothing);
    std::vector<std::exception_ptr> failures(runs.size());
    QtConcurrent::blockingMap(&TInstallationPools::workers(), runs, [&](std::size_t start) {
        const std::size_t end = std::min(count, start + filesPerLookRun);
        std::exception_ptr& failure = failures[start / filesPerLookRun];
        QStringList paths;
        for (std::size_t i = start; i < end; ++i) {
            try {
                state.paths[i] = helper->pathInsideFolder(installationDirectory, newFiles[i].localFile);
            } catch (...) {
                failure = std::current_exception();
                break;
            }
            paths.push_back(state.paths[i]);
        }
        const TLauncherFilesystemHelper::TLookBelow look = helper->removeLinksAndLook(installationDirectory, paths);
        for (std::size_t k = 0; k < look.found.size(); ++k) {
            const TLauncherFilesystemHelper::TFoundBelow& found = look.found[k];
            sizes[start + k] = found.isFile ? TFileSize(found.size) : 0;
            if (found.exists)
                state.atPath[start + k] = found.isFile ? EAtPath::File : EAtPath::SomethingElse;
        }
        if (look.failure)
            failure = look.failure; // it comes before the refused name, if any
    });
    for (const std::exception_ptr& failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
    moveAsideWhatStandsInTheWay(state, newFiles, oldFiles);
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t(0));
    for (std::size_t i = 0; i < count; ++i)
        state.bytesToScan += sizes[i];
    state.files = &newFiles;
    state.queue = std::move(order);
    // Largest first, so that the workers finish close together.
    std::sort(state.queue.begin(), state.queue.end(),
        [&newFiles](std::size_t a, std::size_t b) { return newFiles[a].unpackedSize > newFiles[b].unpackedSize; });
    if (fastScan) {
        state.oldFiles = oldFiles;
        state.oldChunks = oldChunks;
    }

    std::vector<QFuture<TWorkerResult>> workers;
    for (int i = 0; i < workerCount; ++i)
        workers.push_back(QtConcurrent::run(&TInstallationPools::workers(), [&state] { return runWorker(state); }));

    std::vector<TFileToDownload> result;
    QString errorText;
    for (QFuture<TWorkerResult>& worker : workers) {
        TWorkerResult done = worker.result();
        if (!done.errorText.isEmpty() && errorText.isEmpty())
            errorText = done.errorText;
        for (TFileToDownload& file : done.files) {
            if (!file.chunkIndicesToDownload.empty())
                result.push_back(std::move(file));
        }
    }
    if (!errorText.isEmpty())
        throw std::runtime_error(errorText.toStdString());
    if (rearrangedFiles)
        *rearrangedFiles = std::move(state.rearrangedFiles);
    return result;
}

TFileInPackageVector TInstallationScan::filesToDelete(const TFileInPackageVector& oldFiles,
    const TFileInPackageVector& newFiles, const QDir& installationDirectory,
    const std::shared_ptr<TLauncherFilesystemHelper>& helper)
{
    std::vector<const TFileInPackage*> gone;
    for (const TFileInPackage& file : oldFiles) {
        if (newFiles.find(file.localFile) == newFiles.end())
            gone.push_back(&file);
    }
    // Most updates remove nothing; the table below costs a few system calls' worth per file.
    if (gone.empty())
        return {};
    // Every path of the new configuration and every folder above it, up to the installation folder.
    const QString base = QDir::cleanPath(installationDirectory.absolutePath());
    QSet<QString> kept { base };
    QStringList newPaths;
    newPaths.reserve(qsizetype(newFiles.size()));
    for (const TFileInPackage& file : newFiles) {
        QString path;
        try {
            path = helper->pathInsideFolder(installationDirectory, file.localFile);
        } catch (const std::runtime_error&) {
            continue; // the scan itself refuses this name
        }
        newPaths.append(path);
        while (path.size() > base.size() && !kept.contains(path)) {
            kept.insert(path);
            path = QFileInfo(path).path();
        }
    }
    std::vector<std::pair<const TFileInPackage*, QString>> deletions;
    for (const TFileInPackage* file : gone) {
        QString path;
        try {
            path = helper->pathInsideFolder(installationDirectory, file->localFile);
        } catch (const std::runtime_error& e) {
            qWarning() << "not deleting " << file->localFile << ": " << e.what();
            continue;
        }
        if (kept.contains(path)) {
            qWarning() << "not deleting " << file->localFile << ": the new configuration still needs " << path;
            continue;
        }
        deletions.emplace_back(file, path);
    }
    // On a drive that ignores case (FAT, exFAT, NTFS mounted so, folders with case folding) an old name that
    // differs from a new one only in case is the new file itself: deleting it would take the new file.
    QHash<QString, QStringList> likeNamed;
    for (const auto& deletion : deletions)
        likeNamed.insert(foldedName(deletion.second), {});
    if (!likeNamed.isEmpty()) {
        for (const QString& path : newPaths) {
            if (const auto it = likeNamed.find(foldedName(path)); it != likeNamed.end())
                it->append(path);
        }
    }
    TFileInPackageVector result;
    for (const auto& [file, path] : deletions) {
        const QStringList alike = likeNamed.value(foldedName(path));
        const auto same
            = std::find_if(alike.begin(), alike.end(), [&](const QString& other) { return sameFile(path, other); });
        if (same != alike.end()) {
            qWarning() << "not deleting " << file->localFile << ": it is the new configuration's " << *same;
            continue;
        }
        result.push_back(*file);
    }
    return result;
}

TPackageDifference TInstallationScan::requiredChanges(const TPackageConfigurationReader& newConfiguration,
    const TPackageConfigurationReader& installedConfiguration, bool fastScan, const QDir& installationDirectory,
    const std::shared_ptr<TLauncherFilesystemHelper>& helper, int installationMode, const TProgress& progress)
{
    TPackageDifference changes;
    changes.filesToDelete
        = filesToDelete(installedConfiguration.files, newConfiguration.files, installationDirectory, helper);
    changes.filesToDownload = filesThatNeedUpdate(newConfiguration.files, newConfiguration.chunks,
        installedConfiguration.files, installedConfiguration.chunks, fastScan, installationDirectory, helper,
        installationMode, progress, &changes.filesRearranged);
    return changes;
}

} // namespace korvane::launcher
