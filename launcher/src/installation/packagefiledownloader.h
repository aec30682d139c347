#pragma once

#include "core/launcherfilesystemhelper.h"
#include "core/packageconfigurationreader.h"
#include "installation/downloadplan.h"
#include "installation/packagedifference.h"
#include "installation/progressstatistics.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QNetworkReply>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <vector>

namespace shared {
class TDownloadPool;
}

namespace korvane::launcher {

// The installation's mode as the installation hands it over; the values are those it stores.
enum EInstallationMode : int {
    NormalInstallationMode = 0,
    // The launcher updates itself: every file is written whole under a temporary name beside its target.
    SelfUpdateInstallationMode = 1,
};

// Where the cached copy of a content is; the values are those the cache has always used.
enum class EPendingChunkState : int { NotCached = 0, InMemory = 1, InTemporaryFile = 2 };

// The cache record of one distinct chunk content.
struct TPendingChunk
{
    // Places of this content still to be written, over all files.
    int useCount = 0;
    QByteArray data;
    // Made when the content first goes to disk: finding the temporary folder costs system calls, and
    // most contents never need a file.
    std::unique_ptr<QTemporaryFile> tempFile;
    EPendingChunkState state = EPendingChunkState::NotCached;

    QTemporaryFile& temporaryFile()
    {
        if (!tempFile)
            tempFile = std::make_unique<QTemporaryFile>();
        return *tempFile;
    }
};

// Fetches the missing chunks of one installation through its own pool, unpacks and checks each on the
// installation's leaf pool and writes it at every place that needs it. Runs once; the result is
// downloadCompleted or downloadFailed.
class TPackageFileDownloader : public QObject
{
    Q_OBJECT

public:
    template<typename T> struct TTaskResult
    {
        T value {};
        // Empty on success.
        QString errorMessage;
    };

    // The pool must keep a finished URL active until Remove (removeOnFinish false): the downloader
    // gives a slot back once the body has arrived and the workers do not have too many waiting.
    TPackageFileDownloader(
        std::shared_ptr<shared::TDownloadPool> pool, std::shared_ptr<TLauncherFilesystemHelper> filesystemHelper);
    // Waits for tasks still running, since they point at this object.
    ~TPackageFileDownloader() override;

    void downloadFiles(const QDir& target, int installationMode, const std::vector<TFileToDownload>& files);
    void buildDownloadQueue(const std::vector<TFileToDownload>& files);

    TFileSize getBytesTotalToDownload() const;
    TFileSize getBytesDownloaded() const;
    TProgressStatistics getDownloadStatistics() const { return DownloadStatistics; }

    const std::vector<TDownloadEntry>& getDownloadQueue() const { return DownloadQueue; }
    // Places still counted for a content; 0 once its record is gone.
    int getPendingUseCount(const QByteArray& unpackedHash);

    // What made the first chunk of this run fail for good, for the player: empty while none has.
    const QString& getFailureDetail() const { return failureDetail; }
    // The words for a request that failed: the status the server answered, or that the connection failed.
    static QString describeRequestFailure(
        const QUrl& url, QNetworkReply::NetworkError code, const QString& errorString);

    // Body of the save task: writes the checked chunk into every file of the entry.
    TTaskResult<bool> saveDownloadedData(const TDownloadEntry& entry, const QByteArray& data);

signals:
    void downloadCompleted();
    void progress(
        TFileSize BytesDownloaded, TFileSize BytesTotalToDownload, TFileSize BytesWritten, TFileSize BytesTotalToWrite);
    void downloadFailed(EPackageDownloaderError ErrorReason);

private slots:
    void onDownloadCompleted(QUrl Url, QByteArray Data);
    void onDownloadFailed(QUrl Url, QNetworkReply::NetworkError Code, QString ErrorString);
    void onDownloadProgress(QUrl Url, TFileSize DownloadedBytes);
    void onProgressTick();

private:
    void processDownloadedData(const QUrl& url, const QByteArray& data);
    // The step a chunk's task stopped in: the failed unpack or check, or the save with its outcome.
    enum class EStep { Unpack, Check, Save };
    struct TChunkTaskResult
    {
        EStep step = EStep::Unpack;
        QString errorMessage; // empty when the chunk was saved
    };
    // Worker task of one chunk: unpack (unless the entry is kept as received), check and save, stopping at
    // a failed step.
    TChunkTaskResult runChunkTask(const TDownloadEntry& entry, QByteArray received);
    void chunkTaskFinished(const QUrl& url, const TChunkTaskResult& result);
    void takeFinishedTasks();
    void onWriteProgress(const QUrl& Url, TFileSize DownloadedBytes);
    void queueChunkTask(qsizetype bodySize, std::function<void()> task);
    void startQueuedTasks();
    // After a body arrived: gives its download slot back, or holds it while the workers have enough.
    void holdOrReleaseSlot(const QUrl& url, qsizetype bodySize);
    void workerDone(const QUrl& url);
    void decompressFinishedHandler(const QUrl& url, const QString& error);
    void verifyFinishedHandler(const QUrl& url, const QString& error);
    void processFinishedData(const QUrl& url, const QString& error);
    // A chunk that ends for good without being saved.
    void failEntry(const QUrl& url, bool savingFailed, const QString& detail = QString());
    // Hands the next batch of the plan's URLs to the pool, and the batch after it at the loop's next
    // turn, until every URL of the run is queued.
    void queueDownloads(quint64 run);
    void emitFinishedSignalWhenNoMoreFilesAreOutstanding();
    void noteFailure(EPackageDownloaderError failure);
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
    void completeFile(TChunkedFileState& file);
    // Keeps the downloaded bytes for places of the file behind the gap, in memory or a temporary file.
    void cacheForLaterPlaces(
        const TDownloadEntry& entry, const QByteArray& data, int maxCachedChunks, bool& cachedInThisCall);
    // Where the bytes of the file at path go: the path itself, or in the self-update mode its temporary name.
    QString targetPathFor(const QString& path) const;
    // Counts down one written place of a content and releases its record at the last one.
    void releasePlaceLocked(const QByteArray& unpackedHash);
    bool allFilesComplete();

    std::shared_ptr<shared::TDownloadPool> DownloadPool;
    std::shared_ptr<TLauncherFilesystemHelper> FilesystemHelper;
    QDir TargetDirectory { QString() };
    // How the run ends unless a file misses chunks: a failed download wins over a failed save.
    EPackageDownloaderError Failure = EPackageDownloaderError::NoError;
    QString failureDetail;
    int installationMode = 0;
    // The plan in download order; never shrinks, so its sums are the run's totals.
    std::vector<TDownloadEntry> DownloadQueue;
    // Hashed rather than a sorted vector: a run may hold tens of thousands of entries, and erasing
    // from the middle of a vector would cost a shift per finished chunk.
    QHash<QUrl, TDownloadEntry> FilesInProgress;
    QSet<QUrl> FilesNotYetWritten;
    QHash<QUrl, TFileSize> BytesReceivedPerUrl;
    QHash<QUrl, TFileSize> BytesWrittenPerUrl;
    // Running sums of the two maps, so a tick does not walk them.
    TFileSize BytesReceived = 0;
    TFileSize BytesWritten = 0;
    // Sums over DownloadQueue, fixed for the run.
    TFileSize TotalToDownload = 0;
    TFileSize TotalToWrite = 0;
    bool ResultSent = false;
    // The plan's URLs not yet handed to the pool, from NextToQueue on, and the run they belong to.
    static constexpr std::size_t queueBatch = 512;
    std::vector<QUrl> UrlsToQueue;
    std::size_t NextToQueue = 0;
    quint64 QueueRun = 0;
    QTimer ProgressTimer;
    TFileSize LastBytesReceived = 0;
    TFileSize LastBytesWritten = 0;
    TProgressStatistics DownloadStatistics;
    TProgressStatistics WriteStatistics;
    QMutex PendingChunksMutex;
    QHash<QByteArray, std::shared_ptr<TPendingChunk>> PendingChunks;
    int ChunksCachedInMemory = 0;
    // Every file of the run, to tell at the end whether each got all its chunks.
    std::vector<std::shared_ptr<TChunkedFileState>> FileStates;
    // Chunk tasks on the workers and their results not yet taken; a downloader destroyed mid-run
    // waits for the tasks.
    QMutex FinishedTasksMutex;
    QWaitCondition TaskEnded;
    int RunningTaskCount = 0;
    // Set when the downloader goes away: unpacks still running give up.
    std::atomic<bool> Cancelled { false };
    std::vector<std::pair<QUrl, TChunkTaskResult>> FinishedTasks;
    // Chunk tasks of this turn of the event loop not yet handed to a worker (GUI thread only).
    static constexpr qsizetype taskGroupBytes = qsizetype(256) << 10;
    static constexpr std::size_t maxTaskGroup = 16;
    std::vector<std::function<void()>> QueuedTasks;
    qsizetype QueuedTaskBytes = 0;
    bool QueuedTasksPosted = false;
    // Target files open at once. A run begins every file before it completes any, since it fetches the
    // fronts of all files first: thousands of them would run out of descriptors. Bounded by a share of
    // the descriptors the process may hold, the rest left to connections and the framework.
    static constexpr int mostOpenTargets = 256;
    const int MaxOpenTargets;
    std::atomic<int> OpenTargets { 0 };
    // Chunks written since the results were last taken, with their sizes.
    std::vector<std::pair<QUrl, TFileSize>> WrittenChunks;
    // Bodies handed to the workers: those whose download slot was given back, those that still hold
    // it because the workers have enough waiting, and the bytes of all of them.
    static constexpr qsizetype maxBytesInWorkers = qsizetype(64) << 20;
    QSet<QUrl> ReleasedSlots;
    QList<QUrl> HeldSlots;
    QHash<QUrl, qsizetype> BodyBytesInWorkers;
    qsizetype BytesInWorkers = 0;
};

} // namespace korvane::launcher
