#include "installation/downloadplan.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace korvane::launcher {

namespace {

constexpr quint64 noOffset = std::numeric_limits<quint64>::max();

// The order of QByteArray's operator<, without its call into the framework per comparison: a plan sorts
// and searches tens of thousands of hashes.
bool hashLess(const QByteArray& x, const QByteArray& y)
{
    const int order = std::memcmp(x.constData(), y.constData(), std::size_t(std::min(x.size(), y.size())));
    return order < 0 || (order == 0 && x.size() < y.size());
}

// True when the file is fetched whole: every chunk of its table listed once.
bool isEveryChunkOnce(const TFileToDownload& file)
{
    if (file.chunkIndicesToDownload.size() != file.chunks.size())
        return false;
    std::vector<bool> listed(file.chunks.size(), false);
    for (const int index : file.chunkIndicesToDownload) {
        if (index < 0 || std::size_t(index) >= listed.size() || listed[std::size_t(index)])
            return false;
        listed[std::size_t(index)] = true;
    }
    return true;
}

std::shared_ptr<TChunkedFileState> fileStateOf(const TFileToDownload& input, bool chunkVerification)
{
    auto state = std::make_shared<TChunkedFileState>(input);
    computeChunkOffsets(*state);
    if (!chunkVerification && isEveryChunkOnce(input)) {
        state->anyOrder = true;
        state->placesOfContent.reserve(input.chunkIndicesToDownload.size());
        for (const int index : input.chunkIndicesToDownload)
            state->placesOfContent.push_back({ input.chunks[std::size_t(index)].unpackedHash, index });
        std::stable_sort(state->placesOfContent.begin(), state->placesOfContent.end(),
            [](const auto& x, const auto& y) { return hashLess(x.hash, y.hash); });
        state->placesLeft = input.chunkIndicesToDownload.size();
    } else {
        state->outstandingChunkIndices.assign(input.chunkIndicesToDownload.begin(), input.chunkIndicesToDownload.end());
    }
    return state;
}

// Where a content first begins in a file taken in any order: its places list the whole chunk table.
quint64 firstOffsetInAnyOrderFile(TChunkedFileState& file, std::span<const TChunkedFileState::TPlace> places)
{
    if (places.empty())
        return noOffset;
    int first = places.front().index;
    for (const auto& place : places)
        first = std::min(first, place.index);
    return file.chunkOffsets[std::size_t(first)];
}

// Front of the files first; entries of the same offset in the order their files come. keys: each
// entry's lowest offset over its files taken in any order, found while the entries were made.
std::vector<TDownloadEntry> inDownloadOrder(std::vector<TDownloadEntry> entries, std::vector<quint64> keys,
    const std::vector<std::shared_ptr<TChunkedFileState>>& files)
{
    // Where each content first begins in each file written front first, found in one pass per file:
    // walking every file's table once per entry would be quadratic in the number of chunks. One table for
    // all files: a table per file would cost thousands of allocations for packages of many small files.
    using TPlace = std::pair<const TChunkedFileState*, QByteArray>;
    QHash<TPlace, quint64> firstOffsets;
    std::size_t chunkCount = 0;
    for (const auto& state : files)
        chunkCount += state->anyOrder ? 0 : state->chunks.size();
    if (chunkCount > 0) {
        firstOffsets.reserve(qsizetype(chunkCount));
        for (const auto& state : files) {
            if (state->anyOrder)
                continue;
            quint64 offset = 0;
            for (const TChunkInPackage& chunk : state->chunks) {
                const TPlace place { state.get(), chunk.unpackedHash };
                if (!firstOffsets.contains(place))
                    firstOffsets.insert(place, offset);
                offset += chunk.unpackedSize;
            }
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            for (const auto& state : entries[i].files) {
                if (!state->anyOrder)
                    keys[i] = std::min(keys[i], firstOffsets.value({ state.get(), entries[i].unpackedHash }, noOffset));
            }
        }
    }

    std::vector<std::pair<quint64, std::size_t>> keyed;
    keyed.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keyed.emplace_back(keys[i], i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<TDownloadEntry> ordered;
    ordered.reserve(keyed.size());
    for (const auto& [key, index] : keyed)
        ordered.push_back(std::move(entries[index]));
    return ordered;
}

} // namespace

TDownloadPlan buildDownloadPlan(const std::vector<TFileToDownload>& files, bool chunkVerification)
{
    TDownloadPlan plan;
    // One entry per distinct URL, in the order first met; the index holds an URL's position + 1.
    std::vector<TDownloadEntry> entries;
    std::vector<quint64> keys;
    QHash<QUrl, std::size_t> entryIndex;
    // Sized once: growing tables rehash everything they hold, thousands of entries on the window's thread.
    std::size_t placeCount = 0;
    for (const TFileToDownload& input : files)
        placeCount += input.chunkIndicesToDownload.size();
    entries.reserve(placeCount);
    keys.reserve(placeCount);
    entryIndex.reserve(qsizetype(placeCount));
    plan.placesPerContent.reserve(qsizetype(placeCount));
    plan.files.reserve(files.size());
    for (const TFileToDownload& input : files) {
        const std::shared_ptr<TChunkedFileState> state = fileStateOf(input, chunkVerification);
        plan.files.push_back(state);

        for (const int index : input.chunkIndicesToDownload) {
            if (index < 0 || std::size_t(index) >= input.chunks.size())
                continue; // never written, so the finish reports the file incomplete
            const TChunkInPackage& chunk = input.chunks[std::size_t(index)];
            // The front-first writer counts a file's places down; a file taken in any order keeps them
            // listed already, the first one in the order given.
            const std::span<const TChunkedFileState::TPlace> places
                = state->anyOrder ? placesOf(*state, chunk.unpackedHash) : std::span<const TChunkedFileState::TPlace>();
            const bool firstPlaceInFile
                = state->anyOrder ? places.front().index == index : ++state->outstandingPlaces[chunk.unpackedHash] == 1;
            ++plan.placesPerContent[chunk.unpackedHash];
            if (!firstPlaceInFile)
                continue; // the file is listed once per content
            std::size_t& position = entryIndex[chunk.url];
            if (position == 0) {
                entries.emplace_back(chunk);
                keys.push_back(noOffset);
                position = entries.size();
            }
            TDownloadEntry& entry = entries[position - 1];
            entry.files.push_back(state);
            if (state->anyOrder) {
                // An URL listed with two contents is placed by the one it was first met with.
                const quint64 offset = entry.unpackedHash == chunk.unpackedHash
                    ? firstOffsetInAnyOrderFile(*state, places)
                    : firstOffsetInAnyOrderFile(*state, placesOf(*state, entry.unpackedHash));
                keys[position - 1] = std::min(keys[position - 1], offset);
            }
        }
    }
    plan.entries = inDownloadOrder(std::move(entries), std::move(keys), plan.files);
    return plan;
}

bool fitsInAFile(const TDownloadEntry& entry)
{
    return std::any_of(entry.files.begin(), entry.files.end(),
        [&entry](const auto& file) { return entry.unpackedSize <= file->unpackedSize; });
}

void computeChunkOffsets(TChunkedFileState& file)
{
    file.chunkOffsets.resize(file.chunks.size());
    file.firstChunkOutsideFile = file.chunks.size();
    quint64 offset = 0;
    for (std::size_t j = 0; j < file.chunks.size(); ++j) {
        const quint64 size = file.chunks[j].unpackedSize;
        file.chunkOffsets[j] = offset;
        if (file.firstChunkOutsideFile == file.chunks.size()
            && (size > file.unpackedSize || offset > file.unpackedSize - size))
            file.firstChunkOutsideFile = j;
        offset += size;
    }
    file.chunksReachFileEnd = file.firstChunkOutsideFile < file.chunks.size() || offset >= file.unpackedSize;
}

std::span<TChunkedFileState::TPlace> placesOf(TChunkedFileState& file, const QByteArray& hash)
{
    auto& places = file.placesOfContent;
    const auto first = std::lower_bound(places.begin(), places.end(), hash,
        [](const auto& place, const QByteArray& h) { return hashLess(place.hash, h); });
    auto last = first;
    while (last != places.end() && last->hash == hash)
        ++last;
    return { first, last };
}

} // namespace korvane::launcher
