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
#include <QMutex>
#include <QNetworkReply>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWaitCondition>

#include <functional>
#include <memory>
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
    void onDownloadCompleted(QUrl Url, QByteArray Data);
    void onDownloadFailed(QUrl Url, QNetworkReply::NetworkError Code, QString ErrorString);
    void onDownloadProgress(QUrl Url, TFileSize DownloadedBytes);
    void onProgressTick();

private:
    // The most a body of the chunk's URL may hold; 0 for a URL that is no chunk of this run.
    qint64 bodyBound(const QUrl& url) const;
    // found: the URL's entry in FilesInProgress, or its end.
    void processDownloadedData(
        const QUrl& url, const QByteArray& data, QHash<QUrl, TDownloadEntry>::const_iterator found);
    void chunkTaskFinished(const QUrl& url, const TChunkWriter::TResult& result);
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

    std::shared_ptr<shared::TDownloadPool> DownloadPool;
    std::shared_ptr<TLauncherFilesystemHelper> FilesystemHelper;
    // How the run ends unless a file misses chunks: a failed download wins over a failed save.
    EPackageDownloaderError Failure = EPackageDownloaderError::NoError;
    QString failureDetail;
    // The plan in download order; never shrinks, so its sums are the run's totals.
    std::vector<TDownloadEntry> DownloadQueue;
    // Hashed rather than a sorted vector: a run may hold tens of thousands of entries, and erasing
    // from the middle of a vector would cost a shift per finished chunk.
    QHash<QUrl, TDownloadEntry> FilesInProgress;
    QSet<QUrl> FilesNotYetWritten;
    QHash<QUrl, TFileSize> BytesReceivedPerUrl;
    // Running sums, so a tick does not walk the map.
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
    // Unpacks, checks and writes the bodies on the workers; owns the files of the run and the cached chunks.
    TChunkWriter Writer;
    // Chunk tasks on the workers and their results not yet taken; a downloader destroyed mid-run
    // waits for the tasks.
    QMutex FinishedTasksMutex;
    QWaitCondition TaskEnded;
    int RunningTaskCount = 0;
    std::vector<std::pair<QUrl, TChunkWriter::TResult>> FinishedTasks;
    // Chunk tasks of this turn of the event loop not yet handed to a worker (GUI thread only).
    static constexpr qsizetype taskGroupBytes = qsizetype(256) << 10;
    static constexpr std::size_t maxTaskGroup = 16;
    std::vector<std::function<void()>> QueuedTasks;
    qsizetype QueuedTaskBytes = 0;
    bool QueuedTasksPosted = false;
    // Bodies handed to the workers: those whose download slot was given back, those that still hold
    // it because the workers have enough waiting, and the bytes of all of them.
    static constexpr qsizetype maxBytesInWorkers = qsizetype(64) << 20;
    struct TBodyInWorkers
    {
        qsizetype bytes = 0;
        bool slotReleased = false;
    };
    QHash<QUrl, TBodyInWorkers> BodiesInWorkers;
    int ReleasedSlotCount = 0;
    QList<QUrl> HeldSlots;
    qsizetype BytesInWorkers = 0;
    // The largest body of the run, as the plan gives it.
    qsizetype LargestBody = 0;
    // Tells the pool how many of the next bodies will have their slot given back on arrival: for those,
    // the next request may go out before this thread hears of them (see TDownloadPool).
    void updateFollowUps();
};

} // namespace korvane::launcher
