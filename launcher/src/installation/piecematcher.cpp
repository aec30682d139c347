/*
 * Classifies each chunk of a file's new layout as absent, already at its place, or present at
 * another offset, using pieces of the old file fed in file order. The constructor computes each
 * chunk's target offset. matchPiece advances a read cursor past every piece and compares the piece
 * with the chunks not yet placed, while foundInPlace lets a caller mark a chunk directly. found
 * reports whether anything reusable was seen.
 */
#include "installation/piecematcher.h"

#include <QDebug>
#include <QThread>

namespace korvane::launcher {

// Keeps a reference to fileChunks, so that vector must outlive the matcher.
TPieceMatcher::TPieceMatcher(const TChunkInPackageVector& fileChunks, const QString& filePath)
    : chunks(fileChunks)
    , path(filePath)
    , chunkMatches(fileChunks.size())
{
    targets.reserve(chunks.size());
    quint64 offset = 0;
    for (const TChunkInPackage& chunk : chunks) {
        // Targets are running sums of the unpacked sizes: sizes 4, 6 and 2 give offsets 0, 4 and
        // 10.
        targets.push_back(offset);
        offset += chunk.unpackedSize;
    }
}

void TPieceMatcher::matchPiece(const QByteArray& hash, quint64 length)
{
    const quint64 e = cursor;
    // The cursor moves even for pieces that match nothing, so later pieces keep their true
    // offsets.
    cursor = e + length;
    // An empty hash names no content, and a piece can only stand for a chunk of its own length.
    if (hash.isEmpty())
        return;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        TChunkMatch& match = chunkMatches[i];
        const quint64 target = targets[i];
        if (match.state == EChunkMatchState::FoundInPlace)
            continue;
        // A chunk already found elsewhere is only upgraded when the same content turns up at its
        // own target.
        if (match.state == EChunkMatchState::FoundElsewhere && e != target)
            continue;
        const TChunkInPackage& chunk = chunks[i];
        if (chunk.unpackedSize != length || chunk.unpackedHash != hash)
            continue;
        // The loop does not stop at the first match. Equal chunks with targets 0 and 4 both match
        // a piece at 0: the first is found in place, the second elsewhere with source 0, and a
        // later piece at 4 then places the second as well.
        if (e == target) {
            match.state = EChunkMatchState::FoundInPlace;
            match.inTemporaryFile = false;
            qInfo() << "reuseable chunk on correct position found " << chunk.url << " file: " << path
                    << " offset: " << target << " Thread: " << QThread::currentThreadId();
        } else {
            match.state = EChunkMatchState::FoundElsewhere;
            match.sourceOffset = e;
            match.targetOffset = target;
            match.length = chunk.unpackedSize;
            qInfo() << "reuseable chunk on wrong position found " << chunk.url << " file: " << path
                    << " source offset: " << e << " target offset: " << target
                    << " Thread: " << QThread::currentThreadId();
        }
        foundAny = true;
    }
}

void TPieceMatcher::foundInPlace(std::size_t index)
{
    TChunkMatch& match = chunkMatches[index];
    // Resetting first drops any source offset and temporary-file flag left by an earlier match.
    match = TChunkMatch();
    match.state = EChunkMatchState::FoundInPlace;
    foundAny = true;
    qInfo() << "reuseable chunk on correct position found " << chunks[index].url << " file: " << path
            << " offset: " << targets[index] << " Thread: " << QThread::currentThreadId();
}

} // namespace korvane::launcher
