#pragma once

#include "installation/downloadplan.h"
#include "installation/packagedifference.h"
#include "model/launcherfilesystemhelper.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QTemporaryFile>
#include <QUrl>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace korvane::launcher {

// The installation's mode as the installation hands it over; the values are those it stores.
enum EInstallationMode : int {
    NormalInstallationMode = 0,
    // The launcher updates itself: every file is written whole under a temporary name beside its target.
    SelfUpdateInstallationMode = 1,
};

// Writes the chunks of a download plan into their files: unpacks and checks a received body, writes it at
// every place that can take it now and keeps a copy for places behind a gap. process runs on the workers,
// any number at once; the rest belongs to the owner's thread.
class TChunkWriter
{
public:
    // The step a chunk stopped in: the failed unpack or check, or the save with its outcome.
    enum class EStep { Unpack, Check, Save };
    struct TResult
    {
        EStep step = EStep::Unpack;
        QString errorMessage; // empty when the chunk was saved
    };

    explicit TChunkWriter(std::shared_ptr<TLauncherFilesystemHelper> filesystemHelper);

    // Where the files of the next run go, and how.
    void setTarget(const QDir& target, int installationMode);
    // Takes over the files of a plan and its places per content for a new run.
    void start(std::vector<std::shared_ptr<TChunkedFileState>> files, QHash<QByteArray, int> placesPerContent);

    // Unpacks the body (unless the entry is kept as received), checks and saves it, stopping at a failed step.
    TResult process(const TDownloadEntry& entry, QByteArray received);
    // Writes the checked chunk into every file of the entry; the error, empty on success.
    QString save(const TDownloadEntry& entry, const QByteArray& data);
    // Unpacks still running give up; for a run that is being abandoned.
    void cancel();

    // Chunks written since the last call, with their sizes.
    std::vector<std::pair<QUrl, TFileSize>> takeWrittenChunks();
    // Places still to be written of a content; 0 once the last is written.
    int pendingUseCount(const QByteArray& unpackedHash);
    // Whether every file of the run got all its chunks; logs each that did not.
    bool allFilesComplete();

private:
    void saveIntoFile(
        TChunkedFileState& file, const TDownloadEntry& entry, const QByteArray& data, bool& cachedInThisCall);
    // Names the target and, on the file's first write, clears its place and makes its folder; the
    // file's path inside the installation.
    QString prepareFile(TChunkedFileState& file);
    // Opens the target for writing when it is not open (the file's lock held).
    void openTarget(TChunkedFileState& file, const QString& path, bool chunkVerification);
    // Closes the target after a writer's turn while more targets are open than the bound (the file's
    // lock held, no write under way).
    void closeTargetIfTooMany(TChunkedFileState& file);
    void saveIntoFileInAnyOrder(TChunkedFileState& file, const TDownloadEntry& entry, const QByteArray& data);
    // Throws unless the file's chunk k lies inside the file and the chunks reach the file's end.
    static void checkChunkInsideFile(const TChunkedFileState& file, std::size_t k);
    // Where the bytes of a file's front chunk come from.
    enum class ESource { Download, Memory, TemporaryFile };
    struct TChunkSource
    {
        ESource kind = ESource::Download;
        QByteArray bytes; // empty for the temporary file until it is read
    };
    // False when the chunk is neither the downloaded one nor cached: the file waits for it.
    bool findSource(
        const TChunkInPackage& chunk, const TDownloadEntry& entry, const QByteArray& data, TChunkSource& source);
    void writeFrontChunk(TChunkedFileState& file, const QString& path, bool chunkVerification, TChunkSource& source);
    void checkKeptChunks(TChunkedFileState& file, int k, QFile& log, qint64& position);
    QByteArray readTemporaryCopy(const TChunkInPackage& chunk);
    static void logWrite(const TChunkInPackage& chunk, const char* how, const TChunkedFileState& file, quint64 offset);
    void noteWritten(const TChunkInPackage& chunk);
    void completeFile(TChunkedFileState& file);
    // Keeps the downloaded bytes for places of the file behind the gap, in memory or a temporary file.
    void cacheForLaterPlaces(
        const TDownloadEntry& entry, const QByteArray& data, int maxCachedChunks, bool& cachedInThisCall);
    // Where the bytes of the file at path go: the path itself, or in the self-update mode its temporary name.
    QString targetPathFor(const QString& path) const;
    // Counts down one written place of a content and drops the content's copy at the last one.
    void releasePlaceLocked(const QByteArray& unpackedHash);

    std::shared_ptr<TLauncherFilesystemHelper> FilesystemHelper;
    QDir TargetDirectory { QString() };
    int installationMode = 0;
    // Places still to be written of each content, over all files, and the copies kept for places behind
    // a gap: in memory up to the bound, past it in a temporary file each. A content leaves with its last
    // place.
    QMutex PendingChunksMutex;
    QHash<QByteArray, int> PlacesLeft;
    QHash<QByteArray, QByteArray> CopiesInMemory;
    QHash<QByteArray, std::shared_ptr<QTemporaryFile>> CopiesInFiles;
    // Every file of the run, to tell at the end whether each got all its chunks.
    std::vector<std::shared_ptr<TChunkedFileState>> FileStates;
    // Set when the run is abandoned: unpacks still running give up.
    std::atomic<bool> Cancelled { false };
    // Target files open at once. A run begins every file before it completes any, since it fetches the
    // fronts of all files first: thousands of them would run out of descriptors. Bounded by a share of
    // the descriptors the process may hold, the rest left to connections and the framework.
    static constexpr int mostOpenTargets = 256;
    const int MaxOpenTargets;
    std::atomic<int> OpenTargets { 0 };
    // Chunks written since the owner last took them, with their sizes.
    QMutex WrittenChunksMutex;
    std::vector<std::pair<QUrl, TFileSize>> WrittenChunks;
};

} // namespace korvane::launcher
