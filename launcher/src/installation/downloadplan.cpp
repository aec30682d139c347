#include "installation/downloadplan.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace korvane::launcher {

namespace {

constexpr quint64 noOffset = std::numeric_limits<quint64>::max();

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
            [](const auto& x, const auto& y) { return x.hash < y.hash; });
        state->placesLeft = input.chunkIndicesToDownload.size();
    } else {
        state->outstandingChunkIndices.assign(input.chunkIndicesToDownload.begin(), input.chunkIndicesToDownload.end());
    }
    return state;
}

// Front of the files first; entries of the same offset in the order their files come.
std::vector<TDownloadEntry> inDownloadOrder(
    std::vector<TDownloadEntry> entries, const std::vector<std::shared_ptr<TChunkedFileState>>& files)
{
    // Where each content first begins in each file, found in one pass per file: walking every file's
    // table once per entry would be quadratic in the number of chunks. One table for all files: a table
    // per file would cost thousands of allocations for packages of many small files.
    using TPlace = std::pair<const TChunkedFileState*, QByteArray>;
    QHash<TPlace, quint64> firstOffsets;
    std::size_t chunkCount = 0;
    for (const auto& state : files)
        chunkCount += state->chunks.size();
    firstOffsets.reserve(qsizetype(chunkCount));
    for (const auto& state : files) {
        quint64 offset = 0;
        for (const TChunkInPackage& chunk : state->chunks) {
            const TPlace place { state.get(), chunk.unpackedHash };
            if (!firstOffsets.contains(place))
                firstOffsets.insert(place, offset);
            offset += chunk.unpackedSize;
        }
    }

    std::vector<std::pair<quint64, std::size_t>> keyed;
    keyed.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        quint64 key = noOffset;
        for (const auto& state : entries[i].files)
            key = std::min(key, firstOffsets.value({ state.get(), entries[i].unpackedHash }, noOffset));
        keyed.emplace_back(key, i);
    }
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
    QHash<QUrl, std::size_t> entryIndex;
    // Sized once: growing tables rehash everything they hold, thousands of entries on the window's thread.
    std::size_t placeCount = 0;
    for (const TFileToDownload& input : files)
        placeCount += input.chunkIndicesToDownload.size();
    entries.reserve(placeCount);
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
            const bool firstPlaceInFile = state->anyOrder ? placesOf(*state, chunk.unpackedHash).front().index == index
                                                          : ++state->outstandingPlaces[chunk.unpackedHash] == 1;
            ++plan.placesPerContent[chunk.unpackedHash];
            if (!firstPlaceInFile)
                continue; // the file is listed once per content
            std::size_t& position = entryIndex[chunk.url];
            if (position == 0) {
                entries.emplace_back(chunk);
                position = entries.size();
            }
            entries[position - 1].files.push_back(state);
        }
    }
    plan.entries = inDownloadOrder(std::move(entries), plan.files);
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
    const auto first = std::lower_bound(
        places.begin(), places.end(), hash, [](const auto& place, const QByteArray& h) { return place.hash < h; });
    auto last = first;
    while (last != places.end() && last->hash == hash)
        ++last;
    return { first, last };
}

} // namespace korvane::launcher
