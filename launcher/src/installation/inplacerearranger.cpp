#include "installation/inplacerearranger.h"

#include "installation/installationpools.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>

#include <unistd.h>

namespace korvane::launcher {

namespace {

constexpr quint64 copyBlockSize = 8 * 1024 * 1024;

bool overlaps(quint64 firstStart, quint64 firstLength, quint64 secondStart, quint64 secondLength)
{
    return firstStart < secondStart + secondLength && secondStart < firstStart + firstLength;
}

// pread and pwrite leave the file position alone, so several threads may use one descriptor at once.
template<typename TData, typename TCall>
bool wholeAt(TCall call, int handle, quint64 offset, TData* data, quint64 length)
{
    while (length > 0) {
        const ssize_t count = call(handle, data, length, off_t(offset));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false; // an error, or the file ends before the data it should hold
        data += count;
        offset += quint64(count);
        length -= quint64(count);
    }
    return true;
}

bool readAt(int handle, quint64 offset, char* data, quint64 length)
{
    return wholeAt(::pread, handle, offset, data, length);
}

bool writeAt(int handle, quint64 offset, const char* data, quint64 length)
{
    return wholeAt(::pwrite, handle, offset, data, length);
}

class TCopier
{
public:
    // Copies like memmove when source and target are the same file and the ranges overlap.
    bool copy(int from, quint64 source, int to, quint64 target, quint64 length)
    {
        if (!block)
            block.reset(new char[copyBlockSize]);
        const bool backwards = from == to && target > source && target < source + length;
        quint64 done = 0;
        while (done < length) {
            const quint64 step = std::min<quint64>(copyBlockSize, length - done);
            const quint64 at = backwards ? length - done - step : done;
            if (!readAt(from, source + at, block.get(), step) || !writeAt(to, target + at, block.get(), step))
                return false;
            done += step;
        }
        return true;
    }

private:
    std::unique_ptr<char[]> block;
};

// Copies the moves handed to it, in an order where no move's target overlaps the source of a move handed
// later (the order in which moves become ready): a move's source may be read as soon as it is handed over,
// and its target written once every earlier source has been read. So the sources of a batch are read on
// the pool while this thread writes the batch before it; writes to one file are serialised by the system
// anyway. Two batches are held in memory.
class TBatchedMover
{
public:
    using TMoved = std::function<void(TChunkMatch& move, bool ok)>;

    TBatchedMover(int targetFile, quint64 batchLimit, quint64 bytesInAll, TMoved onMoved)
        : target(targetFile)
        , batchBytes(std::min(batchLimit, bytesInAll))
        , moved(std::move(onMoved))
    { }

    ~TBatchedMover()
    {
        // Only after an exception: no read may outlive the buffers.
        for (TBatch* batch : { &filling, &written }) {
            for (TMember& member : batch->members)
                member.read.waitForFinished();
        }
    }

    void add(TChunkMatch& move, int source)
    {
        if (filling.length + move.length > batchBytes) {
            writeOut(written);
            std::swap(filling, written);
        }
        if (!filling.buffer)
            filling.buffer.reset(new char[batchBytes]);
        char* data = filling.buffer.get() + filling.length;
        filling.members.push_back({ &move,
            QtConcurrent::run(&TInstallationPools::leaves(),
                [source, offset = move.sourceOffset, data, length = move.length] {
                    return readAt(source, offset, data, length);
                }),
            data });
        filling.length += move.length;
    }

    // Writes everything handed over.
    void finish()
    {
        writeOut(written);
        writeOut(filling);
    }

private:
    struct TMember
    {
        TChunkMatch* move;
        QFuture<bool> read;
        const char* data;
    };
    struct TBatch
    {
        std::unique_ptr<char[]> buffer;
        std::vector<TMember> members;
        quint64 length = 0;
    };

    void writeOut(TBatch& batch)
    {
        for (TMember& member : batch.members) {
            const bool ok
                = member.read.result() && writeAt(target, member.move->targetOffset, member.data, member.move->length);
            moved(*member.move, ok);
        }
        batch.members.clear();
        batch.length = 0;
    }

    const int target;
    const quint64 batchBytes;
    const TMoved moved;
    TBatch filling;
    TBatch written; // read, or being read; written before the next batch is filled
};

} // namespace

TInPlaceRearranger::TResult TInPlaceRearranger::rearrange(const QString& path, std::vector<TChunkMatch>& matches,
    quint64 unpackedSize, const QString& temporaryFolder, const TOpener& open, quint64 batchBytes)
{
    TResult result;
    // Unbuffered, so that a failed write is seen at the write that failed and not lost at close.
    QFile target(path);
    bool targetTried = false;
    const auto openTarget = [&] {
        if (!targetTried) {
            targetTried = true;
            if (open ? !open(target) : !target.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
                qWarning() << "rearrange: cannot open" << path << target.errorString()
                           << " Thread: " << QThread::currentThreadId();
        }
        return target.isOpen();
    };
    QTemporaryFile temporary;
    if (!temporaryFolder.isEmpty())
        temporary.setFileTemplate(QDir(temporaryFolder).filePath(QStringLiteral("korvane-move-XXXXXX")));
    bool temporaryTried = false;
    const auto openTemporary = [&] {
        if (!temporaryTried) {
            temporaryTried = true;
            temporary.open();
        }
        return temporary.isOpen();
    };
    quint64 temporaryEnd = 0;
    TCopier copier;

    // A move may run once no other pending move still needs the data under its target. Moves are sorted
    // by that rule, so a shift moves its chunks without the temporary file (a forward shift from the end,
    // a backward one from the start); only where moves wait on each other in a circle is one source saved
    // to the temporary file, which frees the moves waiting on it.
    std::vector<std::size_t> moves;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (matches[i].state == EChunkMatchState::FoundElsewhere)
            moves.push_back(i);
    }
    if (!moves.empty() && !openTarget()) {
        for (std::size_t i : moves)
            matches[i].state = EChunkMatchState::NotFound;
        moves.clear();
    }
    // waiters[a]: the moves whose targets overlap a's source, which must wait until a has been read.
    std::vector<std::size_t> bySource = moves;
    std::sort(bySource.begin(), bySource.end(),
        [&](std::size_t a, std::size_t b) { return matches[a].sourceOffset < matches[b].sourceOffset; });
    quint64 longest = 0;
    for (std::size_t i : moves)
        longest = std::max(longest, matches[i].length);
    std::vector<std::vector<std::size_t>> waiters(matches.size());
    std::vector<std::size_t> blockers(matches.size(), 0);
    for (std::size_t b : moves) {
        const TChunkMatch& writer = matches[b];
        const quint64 from = writer.targetOffset > longest ? writer.targetOffset - longest : 0;
        auto it = std::lower_bound(bySource.begin(), bySource.end(), from,
            [&](std::size_t a, quint64 offset) { return matches[a].sourceOffset < offset; });
        for (; it != bySource.end() && matches[*it].sourceOffset < writer.targetOffset + writer.length; ++it) {
            const std::size_t a = *it;
            if (a != b && overlaps(matches[a].sourceOffset, matches[a].length, writer.targetOffset, writer.length)) {
                waiters[a].push_back(b);
                ++blockers[b];
            }
        }
    }
    // a's source is no longer needed: read, saved or given up.
    std::vector<std::size_t> ready;
    std::vector<bool> released(matches.size(), false);
    const auto release = [&](std::size_t a) {
        if (released[a])
            return;
        released[a] = true;
        for (std::size_t b : waiters[a]) {
            if (--blockers[b] == 0)
                ready.push_back(b);
        }
    };
    for (std::size_t b : moves) {
        if (blockers[b] == 0)
            ready.push_back(b);
    }
    const auto moved = [&](TChunkMatch& move, bool ok) {
        if (ok) {
            move.state = EChunkMatchState::FoundInPlace;
            result.bytesMoved += move.length;
        } else {
            qWarning() << "rearrange: moving a chunk failed, it will be downloaded; file: " << path
                       << " target offset: " << move.targetOffset << " Thread: " << QThread::currentThreadId();
            move.state = EChunkMatchState::NotFound;
        }
    };
    quint64 batchedInAll = 0;
    for (std::size_t i : moves) {
        if (matches[i].length <= batchBytes)
            batchedInAll += matches[i].length;
    }
    TBatchedMover mover(target.handle(), batchBytes, batchedInAll, moved);

    std::size_t left = moves.size();
    std::vector<bool> done(matches.size(), false);
    while (left > 0) {
        if (ready.empty()) {
            mover.finish();
            // Every pending move waits on another: save the shortest source that others wait on.
            std::size_t chosen = matches.size();
            for (std::size_t a : moves) {
                if (done[a] || released[a] || waiters[a].empty())
                    continue;
                if (chosen == matches.size() || matches[a].length < matches[chosen].length
                    || (matches[a].length == matches[chosen].length && a > chosen))
                    chosen = a;
            }
            if (chosen == matches.size())
                break; // cannot happen: a circle always has a member that others wait on
            TChunkMatch& saved = matches[chosen];
            if (openTemporary()
                && copier.copy(target.handle(), saved.sourceOffset, temporary.handle(), temporaryEnd, saved.length)) {
                saved.sourceOffset = temporaryEnd;
                saved.inTemporaryFile = true;
                temporaryEnd += saved.length;
                result.bytesThroughTemporaryFile += saved.length;
            } else {
                // Its source is about to be overwritten and could not be saved.
                saved.state = EChunkMatchState::NotFound;
                done[chosen] = true;
                --left;
            }
            release(chosen);
            continue;
        }
        const std::size_t i = ready.back();
        ready.pop_back();
        if (done[i])
            continue;
        done[i] = true;
        --left;
        TChunkMatch& move = matches[i];
        if (move.state != EChunkMatchState::FoundElsewhere) {
            release(i);
            continue;
        }
        const int from = move.inTemporaryFile ? temporary.handle() : target.handle();
        if (move.length > batchBytes) {
            // Too long for a batch: copied alone, a block at a time.
            mover.finish();
            moved(move, copier.copy(from, move.sourceOffset, target.handle(), move.targetOffset, move.length));
        } else {
            mover.add(move, from);
        }
        release(i);
    }
    mover.finish();
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (matches[i].state != EChunkMatchState::FoundInPlace) {
            matches[i].state = EChunkMatchState::NotFound;
            result.chunkIndicesToDownload.push_back(int(i));
        }
    }

    if (result.bytesMoved > 0)
        qInfo() << "rearranged " << path << " bytes moved: " << result.bytesMoved
                << " through the temporary file: " << result.bytesThroughTemporaryFile
                << " Thread: " << QThread::currentThreadId();
    const qint64 size = target.isOpen() ? target.size() : QFileInfo(path).size();
    if (size >= 0 && quint64(size) > unpackedSize) {
        if (!openTarget() || !target.resize(qint64(unpackedSize))) {
            qWarning() << "rearrange: cannot truncate" << path << ", fetching it whole"
                       << " Thread: " << QThread::currentThreadId();
            result.fetchWholeFile = true;
        }
    }
    result.written = targetTried;
    return result;
}

} // namespace korvane::launcher
