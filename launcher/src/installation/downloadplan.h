#pragma once

#include "installation/packagedifference.h"
#include "model/packageconfigurationreader.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <list>
#include <memory>
#include <span>
#include <vector>

namespace korvane::launcher {

// The shared state of one target file: the file as the scan handed it over (its whole chunk table, also
// the chunks kept in place), and how far its writing is. Every plan entry that lists the file, and every
// task copy of such an entry, holds the same one.
struct TChunkedFileState : TFileToDownload
{
    TChunkedFileState() = default;
    explicit TChunkedFileState(const TFileToDownload& file)
        : TFileToDownload(file)
    { }

    // Held by a writer for all its work on this file.
    QMutex mutex;
    // Indices into chunks not yet written, front first; the writer only ever writes the front one.
    std::list<int> outstandingChunkIndices;
    // Offset of each chunk of chunks, and the index of the first chunk that does not lie inside the
    // file (chunks.size() when all do); computed once when the plan is built.
    std::vector<quint64> chunkOffsets;
    std::size_t firstChunkOutsideFile = 0;
    // False when the chunks end before the file does: no chunk says what its last bytes are.
    bool chunksReachFileEnd = true;
    // Outstanding places of each content in this file, kept with outstandingChunkIndices.
    QHash<QByteArray, int> outstandingPlaces;
    // A file written whole without a chunk log has nothing to keep between its chunks, so it takes
    // them in the order they arrive, from several writers at once; outstandingChunkIndices stays
    // empty and these hold what is left.
    bool anyOrder = false;
    // Every chunk index of such a file with its content, sorted by content, then in the order given. A
    // sorted vector: a hash table per file cost the window's thread thousands of allocations when the
    // plan was built for a package of many small files. A place is taken when a writer of its content
    // has it.
    struct TPlace
    {
        QByteArray hash;
        int index = 0;
        bool taken = false;
    };
    std::vector<TPlace> placesOfContent;
    // Places not yet written. Counted rather than found among the places: the last writer of the file asks
    // after every chunk, and a walk over thousands of places each time would be quadratic in the file.
    std::size_t placesLeft = 0;
    int writesUnderWay = 0;
    bool prepared = false;
    // Opened at least once in this run: a file closed between its writers' turns is opened again, at the
    // position it was closed at.
    bool opened = false;
    qint64 closedAt = 0;
    QFile targetFile;

    std::size_t chunksLeft() const { return outstandingChunkIndices.size() + placesLeft; }
};

// One distinct chunk URL to download: the chunk as the files list it, and who needs it.
struct TDownloadEntry : TChunkInPackage
{
    TDownloadEntry() = default;
    explicit TDownloadEntry(const TChunkInPackage& chunk)
        : TChunkInPackage(chunk)
    { }

    // The files that need this chunk, each once, in input order.
    std::vector<std::shared_ptr<TChunkedFileState>> files;
    // Re-downloads after a failed check.
    int retryCount = 0;
};

// What a run fetches, worked out from the files to download alone.
struct TDownloadPlan
{
    // One entry per distinct URL, front of the files first.
    std::vector<TDownloadEntry> entries;
    // Every file of the run in the order given, shared with the entries that list it.
    std::vector<std::shared_ptr<TChunkedFileState>> files;
    // Places to write of each content, over all files.
    QHash<QByteArray, int> placesPerContent;
};

// With chunk verification each file is written front first; without it a file fetched whole takes its
// chunks in any order. Chunk indices outside a file's table are left out.
TDownloadPlan buildDownloadPlan(const std::vector<TFileToDownload>& files, bool chunkVerification);

// False when the chunk is larger than every file that lists it, so it can be written nowhere.
bool fitsInAFile(const TDownloadEntry& entry);

// Fills the file's chunk offsets, its first chunk outside the file and whether the chunks reach its end.
void computeChunkOffsets(TChunkedFileState& file);

// The places of one content in a file taken in any order: a run of its sorted table.
std::span<TChunkedFileState::TPlace> placesOf(TChunkedFileState& file, const QByteArray& hash);

} // namespace korvane::launcher
