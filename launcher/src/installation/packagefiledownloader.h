#pragma once

#include "installation/chunkwriter.h"
#include "installation/downloadplan.h"
#include "installation/packagedifference.h"
#include "installation/progressstatistics.h"
#include "model/launcherfilesystemhelper.h"
#include "model/packageconfigurationreader.h"

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace shared {
class TDownloadPool;
}

namespace korvane::launcher {

// Fetches the missing chunks of one installation through its own pool, unpacks and checks each on the
// installation's leaf pool and writes it at every place that needs it. Runs once; the result is
// downloadCompleted or downloadFailed.
class TPackageFileDownloader : public QObject
{
    Q_OBJECT

public:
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
    // Places still to be written of a content; 0 once the last is written.
    int getPendingUseCount(const QByteArray& unpackedHash);

    // What made the first chunk of this run fail for good, for the player: empty while none has.
    const QString& getFailureDetail() const { return failureDetail; }
    // The words for a request that failed: the status the server answered, or that the connection failed.
    static QString describeRequestFailure(
        const QUrl& url, QNetworkReply::NetworkError code, const QString& errorString);

signals:
    void downloadCompleted();
    void progress(
        TFileSize BytesDownloaded, TFileSize BytesTotalToDownload, TFileSize BytesWritten, TFileSize BytesTotalToWrite);
    void downloadFailed(EPackageDownloaderError ErrorReason);

private slots:
    void onDownloadCompleted(const QUrl& Url, const QByteArray& Data);
    void onDownloadFailed(const QUrl& Url, QNetworkReply::NetworkError Code, const QString& ErrorString);
    void onDownloadProgress(const QUrl& Url, TFileSize DownloadedBytes);
    void onProgressTick();

private:
    // The most a body of the chunk's URL may hold; 0 for a URL that is no chunk of this run.
    qint64 bodyBound(const QUrl& url) const;
    // The id of a URL seen before, or -1; addUrl gives a URL not seen before the next id. seenBefore:
    // whether the URL may be one added before; when not, it is not looked up by value.
    int idOf(const QUrl& url) const;
    int addUrl(const QUrl& url, bool seenBefore);
    // Puts the URLs not yet in UrlIds there.
    void indexByValue() const;
    // The id of a URL that shares its data with one seen before, or -1.
    int idByData(const QUrl& url) const;
    // The state of the id's URL while its chunk is in progress in this run, else null.
    struct TUrlState;
    const TUrlState* inProgress(int id) const;
    TUrlState* inProgress(int id) { return const_cast<TUrlState*>(std::as_const(*this).inProgress(id)); }
    // id: the URL's id, or -1 for a URL the downloader never had.
    void processDownloadedData(int id, const QUrl& url, const QByteArray& data);
    void chunkTaskFinished(int id, const TChunkWriter::TResult& result);
    void takeFinishedTasks();
    void onWriteProgress(const QUrl& Url, TFileSize DownloadedBytes);
    struct TChunkTask;
    void queueChunkTask(TChunkTask task);
    void startQueuedTasks();
    void runChunkTask(TChunkTask& task);
    // After a body arrived: gives its download slot back, or holds it while the workers have enough.
    void holdOrReleaseSlot(int id, qsizetype bodySize);
    void workerDone(int id);
    void decompressFinishedHandler(int id, const QString& error);
    void verifyFinishedHandler(int id, const QString& error);
    void processFinishedData(int id, const QString& error);
    // A chunk that ends for good without being saved.
    void failEntry(int id, bool savingFailed, const QString& detail = QString());
    // Takes the URL's entry out of the run's chunks in progress; false when it was not in.
    bool finishEntry(int id);
    // Hands the next batch of the plan's URLs to the pool, and the batch after it at the loop's next
    // turn, until every URL of the run is queued.
    void queueDownloads(quint64 run);
    void emitFinishedSignalWhenNoMoreFilesAreOutstanding();
    void noteFailure(EPackageDownloaderError failure);

    std::shared_ptr<shared::TDownloadPool> DownloadPool;
    std::shared_ptr<TLauncherFilesystemHelper> FilesystemHelper;
    // How the run ends unless a file misses chunks: a failed download wins over a failed save.
    EPackageDownloaderError Failure = EPackageDownloaderError::NoError;
    QString failureDetail;
    // The plan in download order; never shrinks, so its sums are the run's totals.
    std::vector<TDownloadEntry> DownloadQueue;
    // What the downloader knows of each distinct URL it was given, at the URL's id. A URL keeps its id
    // for the downloader's life, also across runs, so bodies and results of an earlier run find the
    // same state as they would by the URL. A chunk's way through this thread looks its URL up once or
    // twice by id: QUrl hashes component by component, which cost the window's thread more than all
    // the bookkeeping it keyed.
    struct TBodyInWorkers
    {
        qsizetype bytes = 0;
        bool slotReleased = false;
    };
    struct TUrlState
    {
        // Held for the downloader's life: its shared data stands for this URL in UrlIdsByData.
        QUrl url;
        // The run's entry while the chunk is in progress, shared with the chunk's tasks, and the
        // re-downloads after a failed check.
        bool inProgress = false;
        std::shared_ptr<const TDownloadEntry> entry;
        int retryCount = 0;
        // The chunk's write is still to be counted in this run.
        bool notYetWritten = false;
        TFileSize bytesReceived = 0;
        // A body of this URL is with the workers.
        bool inWorkers = false;
        TBodyInWorkers body;
    };
    // A deque: a state stays where it is while URLs are added, also from handlers called back in the
    // middle of a step.
    std::deque<TUrlState> UrlStates;
    // Each id plus one, so that the 0 of a slot just made tells a new URL. Filled only once a URL is
    // looked up by value: a run's URLs are distinct, and those the pool hands back are found by their
    // data, so the thousands of a package are not hashed on the window's thread as a run starts.
    mutable QHash<QUrl, int> UrlIds;
    // The states before this one are in UrlIds.
    mutable std::size_t UrlIdsByValue = 0;
    // The same URLs by their shared data: the pool hands back copies of the URLs it was given, and a
    // pointer hashes at a fraction of the cost. A held copy keeps the data from being reused for another
    // URL, and a changed copy detaches from it, so the same data is always the same URL.
    QHash<QUrl::DataPtr, int> UrlIdsByData;
    // The entries in progress in this run, as many as the states with inProgress set.
    int FilesInProgressCount = 0;
    // Running sums, so a tick does not walk the map.
    TFileSize BytesReceived = 0;
    TFileSize BytesWritten = 0;
    // Sums over DownloadQueue, fixed for the run.
    TFileSize TotalToDownload = 0;
    TFileSize TotalToWrite = 0;
    bool ResultSent = false;
    // The plan's URLs not yet handed to the pool, from NextToQueue on, and the run they belong to.
    static constexpr std::size_t queueBatch = 512;
    std::vector<int> UrlsToQueue;
    std::size_t NextToQueue = 0;
    quint64 QueueRun = 0;
    // The pool's check of the URLs of UrlsToQueue (takesUrl), made by the workers a batch per task ahead
    // of the queueing: the check parses each URL again, a large share of a small chunk's cost on the
    // window's thread, which then hands a URL that passed straight to the pool's queue.
    struct TUrlChecks
    {
        std::vector<QUrl> urls; // copies, each only read
        // Per URL: 0 until checked, then 1 when the pool takes it, 2 when it does not.
        std::unique_ptr<std::atomic<quint8>[]> results;
        std::atomic<bool> cancelled { false };
    };
    std::shared_ptr<TUrlChecks> UrlChecks;
    void checkUrlsAhead();
    void dropUrlChecks();
    QTimer ProgressTimer;
    TFileSize LastBytesReceived = 0;
    TFileSize LastBytesWritten = 0;
    TProgressStatistics DownloadStatistics;
    TProgressStatistics WriteStatistics;
    // Unpacks, checks and writes the bodies on the workers; owns the files of the run and the cached chunks.
    TChunkWriter Writer;
    // Chunk tasks on the workers and their results not yet taken; a downloader destroyed mid-run
    // waits for the tasks.
    QMutex FinishedTasksMutex;
    QWaitCondition TaskEnded;
    int RunningTaskCount = 0;
    std::vector<std::pair<int, TChunkWriter::TResult>> FinishedTasks;
    // Chunk tasks of this turn of the event loop not yet handed to a worker (GUI thread only).
    static constexpr qsizetype taskGroupBytes = qsizetype(256) << 10;
    static constexpr std::size_t maxTaskGroup = 16;
    struct TChunkTask
    {
        int id = -1;
        std::shared_ptr<const TDownloadEntry> entry;
        QByteArray body;
    };
    std::vector<TChunkTask> QueuedTasks;
    qsizetype QueuedTaskBytes = 0;
    bool QueuedTasksPosted = false;
    // Bodies handed to the workers (each in its URL's state): those whose download slot was given back,
    // those that still hold it because the workers have enough waiting, and the bytes of all of them.
    static constexpr qsizetype maxBytesInWorkers = qsizetype(64) << 20;
    int ReleasedSlotCount = 0;
    QList<int> HeldSlots;
    qsizetype BytesInWorkers = 0;
    // The largest body of the run, as the plan gives it.
    qsizetype LargestBody = 0;
    // Tells the pool how many of the next bodies will have their slot given back on arrival: for those,
    // the next request may go out before this thread hears of them (see TDownloadPool).
    void updateFollowUps();
};

} // namespace korvane::launcher
