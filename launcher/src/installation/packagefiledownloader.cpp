#include "installation/packagefiledownloader.h"

#include "installation/installationpools.h"

#include "shared/downloadpool.h"
#include "shared/logtext.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

namespace korvane::launcher {

namespace {

// A reply far longer than the chunk can only be a fault; it is refused before it fills memory.
quint64 replyLimit(const TDownloadEntry& entry)
{
    const quint64 expected = std::max(entry.packedSize, entry.unpackedSize);
    constexpr quint64 slack = quint64(1) << 20;
    if (expected > (std::numeric_limits<quint64>::max() - slack) / 2)
        return std::numeric_limits<quint64>::max();
    return expected * 2 + slack;
}

QString tooLongText(const QUrl& url)
{
    return QStringLiteral("the server sent more data than the chunk holds for %1").arg(url.toDisplayString());
}

} // namespace

TPackageFileDownloader::TPackageFileDownloader(
    std::shared_ptr<shared::TDownloadPool> pool, std::shared_ptr<TLauncherFilesystemHelper> filesystemHelper)
    : DownloadPool(std::move(pool))
    , FilesystemHelper(std::move(filesystemHelper))
    , Writer(FilesystemHelper)
{
    registerInstallationMetaTypes();
    ProgressTimer.setInterval(100);
    connect(DownloadPool.get(), &shared::TDownloadPool::success, this, &TPackageFileDownloader::onDownloadCompleted);
    connect(DownloadPool.get(), &shared::TDownloadPool::failed, this, &TPackageFileDownloader::onDownloadFailed);
    connect(DownloadPool.get(), &shared::TDownloadPool::progress, this,
        [this](const QUrl& url, qint64 bytes) { onDownloadProgress(url, TFileSize(std::max<qint64>(bytes, 0))); });
    connect(&ProgressTimer, &QTimer::timeout, this, &TPackageFileDownloader::onProgressTick);
    // The client refuses a chunk's body past its limit as the bytes arrive, or as soon as its length is
    // announced, on its own thread: the window's thread may be busy while they come.
    DownloadPool->SetBodyBound([this](const QUrl& url) { return bodyBound(url); });
    // A downloader may outlive the event loop (its deletion deferred), and the worker pool waits for
    // its tasks when the program ends: a long unpack must not hold the exit up.
    if (QCoreApplication* application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, [this] { Writer.cancel(); });
}

TPackageFileDownloader::~TPackageFileDownloader()
{
    // Normally no task is left once the run has ended; one destroyed mid-run must not leave tasks that
    // write through a dangling pointer. A long unpack is told to stop, so that the wait is short.
    DownloadPool->SetBodyBound({});
    dropUrlChecks();
    // Nobody is left to give back the places of bodies that arrive from now on.
    DownloadPool->AllowEarlyFollowUps(0);
    Writer.cancel();
    startQueuedTasks(); // counted as running: they end like the others
    QMutexLocker lock(&FinishedTasksMutex);
    while (RunningTaskCount > 0)
        TaskEnded.wait(&FinishedTasksMutex);
}

void TPackageFileDownloader::buildDownloadQueue(const std::vector<TFileToDownload>& files)
{
    TDownloadPlan plan = buildDownloadPlan(files, FilesystemHelper->getLauncherSettings()->chunkVerification);
    Writer.start(std::move(plan.files), plan.placesPerContent);
    DownloadQueue.reserve(DownloadQueue.size() + plan.entries.size());
    for (TDownloadEntry& entry : plan.entries)
        DownloadQueue.push_back(std::move(entry));
}

void TPackageFileDownloader::downloadFiles(
    const QDir& target, int installationMode, const std::vector<TFileToDownload>& files)
{
    Writer.setTarget(target, installationMode);
    // A plan lists each URL once: unless the queue held URLs before it, none is looked up by value.
    const bool urlsBefore = !DownloadQueue.empty() || !UrlStates.empty();
    buildDownloadQueue(files);
    qInfo() << "start download of " << DownloadQueue.size() << " files Thread: " << QThread::currentThreadId();

    // Every state is reset for the run; a URL listed twice keeps its last entry.
    for (TUrlState& state : UrlStates) {
        state.inProgress = false;
        state.entry.reset();
        state.notYetWritten = false;
        state.bytesReceived = 0;
    }
    FilesInProgressCount = 0;
    // Sized once: growing rehashes all it holds, on the window's thread.
    UrlIdsByData.reserve(UrlIdsByData.size() + qsizetype(DownloadQueue.size()));
    TotalToDownload = 0;
    TotalToWrite = 0;
    LargestBody = 0;
    // The queue is copied first: a URL the pool rejects fails at once, through the handlers.
    UrlsToQueue.clear();
    UrlsToQueue.reserve(DownloadQueue.size());
    for (const TDownloadEntry& entry : DownloadQueue) {
        const int id = addUrl(entry.url, urlsBefore);
        TUrlState& state = UrlStates[std::size_t(id)];
        state.entry = std::make_shared<const TDownloadEntry>(entry);
        state.retryCount = entry.retryCount;
        if (!std::exchange(state.inProgress, true))
            ++FilesInProgressCount;
        state.notYetWritten = true;
        UrlsToQueue.push_back(id);
        TotalToDownload += entry.packedSize;
        TotalToWrite += entry.unpackedSize;
        LargestBody = std::max(LargestBody, qsizetype(std::min<quint64>(entry.packedSize, maxBytesInWorkers + 1)));
    }
    ResultSent = false;

    Failure = EPackageDownloaderError::NoError;
    failureDetail.clear();
    BytesReceived = 0;
    BytesWritten = 0;
    ProgressTimer.start();
    DownloadStatistics.sampleCount = 0;
    WriteStatistics.sampleCount = 0;
    LastBytesReceived = 0;
    LastBytesWritten = 0;

    NextToQueue = 0;
    // Twice what runs at once: a batch of bodies that end together each find one waiting.
    DownloadPool->SetFollowUps(2 * DownloadPool->GetMaxConcurrentDownloads());
    updateFollowUps();
    checkUrlsAhead();
    queueDownloads(++QueueRun);
    if (DownloadQueue.empty())
        emitFinishedSignalWhenNoMoreFilesAreOutstanding();
}

int TPackageFileDownloader::idByData(const QUrl& url) const
{
    const QUrl::DataPtr data = const_cast<QUrl&>(url).data_ptr();
    return data ? UrlIdsByData.value(data, -1) : -1;
}

int TPackageFileDownloader::idOf(const QUrl& url) const
{
    if (const int id = idByData(url); id >= 0)
        return id;
    indexByValue();
    return UrlIds.value(url) - 1;
}

void TPackageFileDownloader::indexByValue() const
{
    if (UrlIdsByValue == UrlStates.size())
        return;
    UrlIds.reserve(qsizetype(UrlStates.size()));
    for (; UrlIdsByValue < UrlStates.size(); ++UrlIdsByValue) {
        int& stored = UrlIds[UrlStates[UrlIdsByValue].url];
        if (stored == 0)
            stored = int(UrlIdsByValue) + 1;
    }
}

const TPackageFileDownloader::TUrlState* TPackageFileDownloader::inProgress(int id) const
{
    const TUrlState* state = id >= 0 ? &UrlStates[std::size_t(id)] : nullptr;
    return state && state->inProgress ? state : nullptr;
}

int TPackageFileDownloader::addUrl(const QUrl& url, bool seenBefore)
{
    if (const int id = idByData(url); id >= 0)
        return id;
    if (seenBefore) {
        indexByValue();
        if (const int id = UrlIds.value(url) - 1; id >= 0)
            return id;
    }
    const int id = int(UrlStates.size());
    UrlStates.emplace_back().url = url;
    if (const QUrl::DataPtr data = UrlStates.back().url.data_ptr())
        UrlIdsByData.insert(data, id);
    return id;
}

void TPackageFileDownloader::queueDownloads(quint64 run)
{
    // A plan of tens of thousands of URLs takes the window's thread a good part of a second to queue:
    // queued a batch per turn of the event loop, the first bodies are taken meanwhile. The pool takes
    // the URLs in the order given, so it asks for the same ones in the same order either way, and a
    // batch is far more than it runs at once.
    if (run != QueueRun)
        return; // a later run has taken over the queue
    const TLauncherSettings& settings = *FilesystemHelper->getLauncherSettings();
    const std::size_t end = std::min(UrlsToQueue.size(), NextToQueue + queueBatch);
    while (NextToQueue < end) {
        const std::size_t index = NextToQueue;
        const int id = UrlsToQueue[NextToQueue++];
        const TUrlState& state = UrlStates[std::size_t(id)];
        // A copy: the handlers the pool may call can start another run.
        const QUrl url = state.url;
        if (state.inProgress && !fitsInAFile(*state.entry)) {
            // Its body would be unpacked to the announced size before the save refused it.
            qCritical() << "Chunk " << shared::TLogText::url(url) << "of" << state.entry->unpackedSize
                        << "bytes is larger than every file that needs it";
            failEntry(id, true);
            if (run != QueueRun)
                return;
            continue;
        }
        shared::TLogLine(QtInfoMsg) << "start download of " << shared::TLogText::url(url)
                                    << " Thread: " << QThread::currentThreadId();
        if (UrlChecks && UrlChecks->results[index].load(std::memory_order_acquire) == 1)
            DownloadPool->Enqueue(url, settings.retries, settings.chunkTransportTimeOut);
        else
            DownloadPool->Download(url, settings.retries, settings.chunkTransportTimeOut);
        // A URL the pool rejected ended its handlers' way, which may have started another run.
        if (run != QueueRun)
            return;
    }
    if (NextToQueue < UrlsToQueue.size()) {
        QMetaObject::invokeMethod(
            this, [this, run] { queueDownloads(run); }, Qt::QueuedConnection);
    } else {
        UrlsToQueue = {};
        dropUrlChecks();
    }
}

void TPackageFileDownloader::checkUrlsAhead()
{
    dropUrlChecks();
    // The first batch is queued at once, before a worker could check it.
    if (UrlsToQueue.size() <= queueBatch)
        return;
    auto checks = std::make_shared<TUrlChecks>();
    checks->urls.reserve(UrlsToQueue.size());
    for (const int id : UrlsToQueue)
        checks->urls.push_back(UrlStates[std::size_t(id)].url);
    checks->results = std::make_unique<std::atomic<quint8>[]>(UrlsToQueue.size());
    for (std::size_t start = queueBatch; start < UrlsToQueue.size(); start += queueBatch) {
        const std::size_t end = std::min(UrlsToQueue.size(), start + queueBatch);
        TInstallationPools::leaves().start([checks, start, end] {
            for (std::size_t i = start; i < end && !checks->cancelled.load(std::memory_order_relaxed); ++i) {
                const bool taken = shared::TDownloadPool::takesUrl(checks->urls[i]);
                checks->results[i].store(taken ? 1 : 2, std::memory_order_release);
            }
        });
    }
    UrlChecks = std::move(checks);
}

void TPackageFileDownloader::dropUrlChecks()
{
    // Tasks still under way stop early; what they hold is their own.
    if (UrlChecks)
        UrlChecks->cancelled = true;
    UrlChecks.reset();
}

qint64 TPackageFileDownloader::bodyBound(const QUrl& url) const
{
    const TUrlState* state = inProgress(idOf(url));
    if (!state)
        return 0;
    const quint64 limit = replyLimit(*state->entry);
    return limit > quint64(std::numeric_limits<qint64>::max()) ? 0 : qint64(limit);
}

TFileSize TPackageFileDownloader::getBytesTotalToDownload() const
{
    return TotalToDownload;
}

TFileSize TPackageFileDownloader::getBytesDownloaded() const
{
    return BytesReceived;
}

int TPackageFileDownloader::getPendingUseCount(const QByteArray& unpackedHash)
{
    return Writer.pendingUseCount(unpackedHash);
}

void TPackageFileDownloader::onDownloadCompleted(const QUrl& Url, const QByteArray& Data)
{
    shared::TLogLine(QtInfoMsg) << "onDownloadCompleted " << shared::TLogText::url(Url)
                                << " Thread: " << QThread::currentThreadId();
    const int id = idOf(Url);
    if (const TUrlState* state = inProgress(id); state && quint64(Data.size()) > replyLimit(*state->entry)) {
        qCritical() << "Download of " << shared::TLogText::url(Url) << "failed:"
                    << "reply of" << Data.size() << "bytes is far too long";
        DownloadPool->Remove(Url);
        failEntry(id, false, tooLongText(Url));
        return;
    }
    processDownloadedData(id, Url, Data);
}

void TPackageFileDownloader::onDownloadFailed(
    const QUrl& Url, QNetworkReply::NetworkError Code, const QString& ErrorString)
{
    shared::TLogLine(QtInfoMsg) << "onDownloadFailed " << shared::TLogText::url(Url)
                                << " Thread: " << QThread::currentThreadId();
    DownloadPool->Remove(Url);
    const int id = idOf(Url);
    if (!inProgress(id))
        return;
    qCritical() << "Download of " << shared::TLogText::url(Url) << "failed:" << ErrorString;
    if (Code == QNetworkReply::UnknownContentError
        && ErrorString == shared::TDownloadPool::oversizedText(bodyBound(Url))) {
        failEntry(id, false, tooLongText(Url));
        return;
    }
    failEntry(id, false, describeRequestFailure(Url, Code, ErrorString));
}

QString TPackageFileDownloader::describeRequestFailure(
    const QUrl& url, QNetworkReply::NetworkError code, const QString& errorString)
{
    // The statuses the framework's codes stand for; a player or a support desk knows them by number.
    static const QHash<QNetworkReply::NetworkError, int> statuses {
        { QNetworkReply::ProtocolInvalidOperationError, 400 },
        { QNetworkReply::AuthenticationRequiredError, 401 },
        { QNetworkReply::ContentAccessDenied, 403 },
        { QNetworkReply::ContentNotFoundError, 404 },
        { QNetworkReply::ContentOperationNotPermittedError, 405 },
        { QNetworkReply::ContentConflictError, 409 },
        { QNetworkReply::ContentGoneError, 410 },
        { QNetworkReply::InternalServerError, 500 },
        { QNetworkReply::OperationNotImplementedError, 501 },
        { QNetworkReply::ServiceUnavailableError, 503 },
    };
    const QString where = url.toDisplayString();
    if (const auto status = statuses.constFind(code); status != statuses.cend())
        return QStringLiteral("the server answered %1 for %2").arg(*status).arg(where);
    if (code == QNetworkReply::UnknownContentError || code == QNetworkReply::UnknownServerError)
        return QStringLiteral("the server answered with an error for %1 (%2)").arg(where, errorString);
    return QStringLiteral("the connection failed for %1 (%2)").arg(where, errorString);
}

void TPackageFileDownloader::failEntry(int id, bool savingFailed, const QString& detail)
{
    if (failureDetail.isEmpty() && !detail.isEmpty())
        failureDetail = detail;
    finishEntry(id);
    noteFailure(savingFailed ? EPackageDownloaderError::SavingFailed : EPackageDownloaderError::DownloadFailed);
    emitFinishedSignalWhenNoMoreFilesAreOutstanding();
}

bool TPackageFileDownloader::finishEntry(int id)
{
    TUrlState* state = inProgress(id);
    if (!state)
        return false;
    state->inProgress = false;
    state->entry.reset();
    --FilesInProgressCount;
    return true;
}

void TPackageFileDownloader::processDownloadedData(int id, const QUrl& url, const QByteArray& data)
{
    const TUrlState* state = inProgress(id);
    if (!state) {
        DownloadPool->Remove(url);
        return;
    }

    // The steps follow each other on the worker: handing every step back to the GUI thread would make
    // that thread the bottleneck for small chunks. A step that fails ends the task, and its handler
    // decides on retry or failure. Results come back in batches: a worker posts one event only when
    // the list was empty, so a busy GUI thread takes many results per event.
    const qsizetype bodySize = data.size();
    queueChunkTask({ id, state->entry, data });
    holdOrReleaseSlot(id, bodySize);
}

void TPackageFileDownloader::runChunkTask(TChunkTask& task)
{
    TChunkWriter::TResult result { task.entry->unpack ? TChunkWriter::EStep::Unpack : TChunkWriter::EStep::Check,
        QStringLiteral("unknown exception") };
    try {
        // The body is handed on, so that it is freed as soon as the save no longer needs it.
        result = Writer.process(*task.entry, std::move(task.body));
    } catch (...) { }
    // Posted under the lock: the destructor waits for it, so the object is alive here.
    QMutexLocker lock(&FinishedTasksMutex);
    const bool first = FinishedTasks.empty();
    FinishedTasks.push_back({ task.id, std::move(result) });
    --RunningTaskCount;
    TaskEnded.wakeAll();
    if (first)
        QMetaObject::invokeMethod(
            this, [this] { takeFinishedTasks(); }, Qt::QueuedConnection);
}

void TPackageFileDownloader::queueChunkTask(TChunkTask task)
{
    // Waking a worker costs the GUI thread more than a small chunk's own work: the chunks of one turn
    // of the event loop go to the workers in groups of up to 256 KiB of bodies.
    QueuedTaskBytes += task.body.size();
    QueuedTasks.push_back(std::move(task));
    if (QueuedTaskBytes >= taskGroupBytes || QueuedTasks.size() >= maxTaskGroup) {
        startQueuedTasks();
        return;
    }
    if (!QueuedTasksPosted) {
        QueuedTasksPosted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                QueuedTasksPosted = false;
                startQueuedTasks();
            },
            Qt::QueuedConnection);
    }
}

void TPackageFileDownloader::startQueuedTasks()
{
    if (QueuedTasks.empty())
        return;
    {
        // Counted as running from here: the destructor starts what is queued and waits for it.
        QMutexLocker lock(&FinishedTasksMutex);
        RunningTaskCount += int(QueuedTasks.size());
    }
    TInstallationPools::leaves().start([this, group = std::exchange(QueuedTasks, {})]() mutable {
        for (TChunkTask& task : group)
            runChunkTask(task);
    });
    QueuedTaskBytes = 0;
}

void TPackageFileDownloader::holdOrReleaseSlot(int id, qsizetype bodySize)
{
    // The slot is given back as soon as the body has arrived, so the next request overlaps the work
    // on this one; only the bodies waiting for the workers are bounded, by count and by bytes.
    BytesInWorkers += bodySize;
    const int maxBodies = FilesystemHelper->getLauncherSettings()->maxCachedChunks;
    const bool release = HeldSlots.isEmpty() && ReleasedSlotCount < maxBodies && BytesInWorkers <= maxBytesInWorkers;
    TUrlState& state = UrlStates[std::size_t(id)];
    // The count holds each released URL once, as a set would.
    if (!std::exchange(state.inWorkers, true))
        state.body = TBodyInWorkers();
    state.body.bytes = bodySize;
    if (release) {
        if (!std::exchange(state.body.slotReleased, true))
            ++ReleasedSlotCount;
        const QUrl url = state.url;
        DownloadPool->Remove(url);
    } else {
        HeldSlots.push_back(id);
    }
    updateFollowUps();
}

void TPackageFileDownloader::updateFollowUps()
{
    // The bodies that will be released as they come, in whatever order and size: none while a slot is
    // held, else as many as both bounds leave room for.
    const int maxBodies = FilesystemHelper->getLauncherSettings()->maxCachedChunks;
    qint64 released = 0;
    if (HeldSlots.isEmpty() && ReleasedSlotCount < maxBodies && BytesInWorkers < maxBytesInWorkers)
        released = std::min<qint64>(maxBodies - ReleasedSlotCount,
            LargestBody > 0 ? (maxBytesInWorkers - BytesInWorkers) / LargestBody : maxBodies);
    DownloadPool->AllowEarlyFollowUps(released);
}

void TPackageFileDownloader::workerDone(int id)
{
    if (TUrlState& state = UrlStates[std::size_t(id)]; state.inWorkers) {
        BytesInWorkers -= state.body.bytes;
        if (state.body.slotReleased)
            --ReleasedSlotCount;
        else
            HeldSlots.removeOne(id);
        state.inWorkers = false;
    }
    const int maxBodies = FilesystemHelper->getLauncherSettings()->maxCachedChunks;
    while (!HeldSlots.isEmpty() && ReleasedSlotCount < maxBodies && BytesInWorkers <= maxBytesInWorkers) {
        TUrlState& next = UrlStates[std::size_t(HeldSlots.takeFirst())];
        if (next.inWorkers && !std::exchange(next.body.slotReleased, true))
            ++ReleasedSlotCount;
        const QUrl url = next.url;
        DownloadPool->Remove(url);
    }
    updateFollowUps();
}

void TPackageFileDownloader::takeFinishedTasks()
{
    std::vector<std::pair<int, TChunkWriter::TResult>> finished;
    {
        QMutexLocker lock(&FinishedTasksMutex);
        finished.swap(FinishedTasks);
    }
    // Taken after the results: a task notes its writes before its result, so every write of these
    // results is counted before them.
    const std::vector<std::pair<QUrl, TFileSize>> written = Writer.takeWrittenChunks();
    for (const auto& [url, bytes] : written)
        onWriteProgress(url, bytes);
    const QPointer<TPackageFileDownloader> alive(this);
    for (const auto& [id, result] : finished) {
        // A listener of the result may destroy the downloader.
        if (!alive)
            return;
        chunkTaskFinished(id, result);
    }
}

void TPackageFileDownloader::chunkTaskFinished(int id, const TChunkWriter::TResult& result)
{
    workerDone(id);
    switch (result.step) {
    case TChunkWriter::EStep::Unpack:
        decompressFinishedHandler(id, result.errorMessage);
        break;
    case TChunkWriter::EStep::Check:
        verifyFinishedHandler(id, result.errorMessage);
        break;
    case TChunkWriter::EStep::Save:
        processFinishedData(id, result.errorMessage);
        break;
    }
}

void TPackageFileDownloader::decompressFinishedHandler(int id, const QString& error)
{
    const QUrl url = UrlStates[std::size_t(id)].url;
    qWarning() << "Failed to decompress file downloaded from" << shared::TLogText::url(url) << " Error: " << error
               << " Thread: " << QThread::currentThreadId();
    // Never retried: the same body would not unpack either.
    DownloadPool->Remove(url);
    failEntry(id, false, QStringLiteral("the data from %1 could not be unpacked").arg(url.toDisplayString()));
}

void TPackageFileDownloader::verifyFinishedHandler(int id, const QString& error)
{
    const QUrl url = UrlStates[std::size_t(id)].url;
    qWarning() << "Failed to verify downloaded from" << shared::TLogText::url(url) << " Error: " << error
               << " Thread: " << QThread::currentThreadId();
    DownloadPool->Remove(url);
    if (TUrlState* state = inProgress(id)) {
        if (state->retryCount > 2) {
            qCritical() << "Verify of " << shared::TLogText::url(url) << "failed.";
            finishEntry(id);
            noteFailure(EPackageDownloaderError::DownloadFailed);
            if (failureDetail.isEmpty())
                failureDetail
                    = QStringLiteral("the data from %1 did not match its checksum").arg(url.toDisplayString());
        } else {
            shared::TLogLine(QtInfoMsg) << "Retry " << shared::TLogText::url(url)
                                        << " Thread: " << QThread::currentThreadId();
            ++state->retryCount;
            const TLauncherSettings& settings = *FilesystemHelper->getLauncherSettings();
            DownloadPool->Download(url, settings.retries, settings.chunkTransportTimeOut);
        }
    }
    emitFinishedSignalWhenNoMoreFilesAreOutstanding();
}

void TPackageFileDownloader::processFinishedData(int id, const QString& error)
{
    const QUrl url = UrlStates[std::size_t(id)].url;
    shared::TLogLine(QtInfoMsg) << "processDownloadedData save completed " << shared::TLogText::url(url)
                                << " Thread: " << QThread::currentThreadId();
    if (error.isEmpty()) {
        shared::TLogLine(QtInfoMsg) << "processFinishedData: " << shared::TLogText::url(url)
                                    << " Thread: " << QThread::currentThreadId();
        DownloadPool->Remove(url);
        if (finishEntry(id)) {
            shared::TLogLine(QtInfoMsg) << "processFinishedData found: " << shared::TLogText::url(url)
                                        << " Thread: " << QThread::currentThreadId();
            emitFinishedSignalWhenNoMoreFilesAreOutstanding();
        }
        return;
    }
    qWarning() << "Failed to save file downloaded from" << shared::TLogText::url(url) << " Error: " << error
               << " Thread: " << QThread::currentThreadId();
    // Never retried: chunks already written stay, and the file is fetched again by a later update.
    DownloadPool->Remove(url);
    failEntry(id, true);
}

void TPackageFileDownloader::onDownloadProgress(const QUrl& Url, TFileSize DownloadedBytes)
{
    const int id = idOf(Url);
    TUrlState* state = inProgress(id);
    if (!state)
        return;
    if (DownloadedBytes > replyLimit(*state->entry)) {
        qCritical() << "Download of " << shared::TLogText::url(Url) << "failed:"
                    << "reply runs past" << replyLimit(*state->entry) << "bytes";
        DownloadPool->Remove(Url);
        failEntry(id, false, tooLongText(Url));
        return;
    }
    BytesReceived = BytesReceived - state->bytesReceived + DownloadedBytes;
    state->bytesReceived = DownloadedBytes;
}

void TPackageFileDownloader::onWriteProgress(const QUrl& Url, TFileSize DownloadedBytes)
{
    // A chunk's write is counted once, when it leaves the set.
    const int id = idOf(Url);
    if (id >= 0 && std::exchange(UrlStates[std::size_t(id)].notYetWritten, false))
        BytesWritten += DownloadedBytes;
}

void TPackageFileDownloader::onProgressTick()
{
    const TFileSize received = BytesReceived;
    DownloadStatistics.addSample(received - std::min(LastBytesReceived, received));
    LastBytesReceived = received;
    const TFileSize written = BytesWritten;
    WriteStatistics.addSample(written - std::min(LastBytesWritten, written));
    LastBytesWritten = written;
    emit progress(received, TotalToDownload, written, TotalToWrite);
}

void TPackageFileDownloader::emitFinishedSignalWhenNoMoreFilesAreOutstanding()
{
    shared::TLogLine(QtInfoMsg) << "emitFinishedSignalWhenNoMoreFilesAreOutstanding ActiveDownloads: "
                                << DownloadPool->GetActiveDownloadCount()
                                << " FilesInProgress: " << qsizetype(FilesInProgressCount) << " Failure "
                                << int(Failure) << " Thread: " << QThread::currentThreadId();
    if (FilesInProgressCount > 0 || ResultSent)
        return;
    ResultSent = true;
    DownloadStatistics.sampleCount = 0;
    WriteStatistics.sampleCount = 0;
    ProgressTimer.stop();
    // A file can miss chunks although every entry ended, for example when one URL is listed with two
    // different hashes; that is never a success.
    if (Failure == EPackageDownloaderError::NoError && !Writer.allFilesComplete())
        Failure = EPackageDownloaderError::SavingFailed;
    emit progress(BytesReceived, TotalToDownload, BytesWritten, TotalToWrite);
    if (Failure != EPackageDownloaderError::NoError)
        emit downloadFailed(Failure);
    else
        emit downloadCompleted();
}

void TPackageFileDownloader::noteFailure(EPackageDownloaderError failure)
{
    if (Failure != EPackageDownloaderError::DownloadFailed)
        Failure = failure;
}

} // namespace korvane::launcher
