#include "installation/chunkwriter.h"

#include "installation/selfupdatefiles.h"

#include "packbuf/pack.h"
#include "packbuf/packbuf.h"
#include "shared/decompressionerror.h"
#include "shared/filesystemhelper.h"
#include "shared/heapmemory.h"
#include "shared/logtext.h"
#include "shared/sha256.h"

#include <QDebug>
#include <QFileInfo>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace korvane::launcher {

namespace {

template<typename T> struct TTaskResult
{
    T value {};
    // Empty on success.
    QString errorMessage;
};

using TBytesResult = TTaskResult<QByteArray>;

// Runs a task body so that every exception becomes the result's error text.
template<typename T, typename Body> TTaskResult<T> runTask(Body&& body)
{
    TTaskResult<T> result;
    try {
        result.value = body();
    } catch (const std::exception& e) {
        result = {};
        result.errorMessage = QString::fromUtf8(e.what());
    } catch (...) {
        result = {};
        result.errorMessage = QStringLiteral("unknown exception");
    }
    return result;
}

// A packed body unpacked straight into the result, with the whole-buffer reader's checks: no copy of the
// body and no zero-filled buffer. Nothing when it does not unpack or was cancelled.
std::optional<QByteArray> unpackBody(
    const QByteArray& data, quint64 maxUnpackedLength, const packbuf::TUnpackControl& control)
{
    const char* bytes = data.constData();
    const std::size_t length = std::size_t(data.size());
    const packbuf::ECodecId id = packbuf::headerCodecId(bytes, length);
    const std::uint64_t unpackedLength = packbuf::headerUnpackedLength(bytes, length);
    const char* payload = packbuf::headerPayload(bytes, length);
    const std::size_t slack = packbuf::unpackSlack(id);
    if (!payload || unpackedLength == 0 || unpackedLength > maxUnpackedLength
        || unpackedLength > quint64(std::numeric_limits<qsizetype>::max()) - slack)
        return std::nullopt;
    QByteArray unpacked(qsizetype(unpackedLength + slack), Qt::Uninitialized);
    shared::THeapMemory::makeResident(unpacked.data(), std::size_t(unpacked.size()));
    std::size_t produced = std::size_t(unpacked.size());
    if (!packbuf::unpackBuffer(
            id, payload, std::size_t(packbuf::headerPayloadLength(bytes, length)), unpacked.data(), produced, control))
        return std::nullopt;
    unpacked.truncate(qsizetype(produced));
    // A header that claimed far more than the codec produced must not pin its allocation.
    if (unpacked.size() < unpacked.capacity() / 2)
        unpacked.squeeze();
    return unpacked;
}

QByteArray decompressDownloadedData(
    const TDownloadEntry& entry, const QByteArray& data, const std::atomic<bool>& cancelled)
{
    shared::TLogLine(QtDebugMsg) << "decompressDownloadedData " << shared::TLogText::url(entry.url) << "started";
    QByteArray result = data;
    if (packbuf::hasPackedHeader(data.constData(), std::size_t(data.size()))) {
        // The header's length comes from the network: never unpack more than the chunk can hold.
        packbuf::TUnpackControl control;
        control.cancelled = &cancelled;
        if (std::optional<QByteArray> unpacked = unpackBody(data, entry.unpackedSize, control)) {
            result = std::move(*unpacked);
        } else if (shared::TSha256::hash(data) != entry.unpackedHash) {
            // A raw chunk may begin like a packed header by chance; only its own hash tells.
            throw shared::TDecompressionError("Invalid input data could not be decompressed");
        }
    }
    shared::TLogLine(QtDebugMsg) << "decompressDownloadedData " << shared::TLogText::url(entry.url) << "finished";
    return result;
}

QByteArray verifyDownloadedData(const TDownloadEntry& entry, const QByteArray& data, const QByteArray& receivedBody)
{
    shared::TLogLine(QtDebugMsg) << "verifyDownloadedData " << shared::TLogText::url(entry.url) << "started";
    if (shared::TSha256::hash(data) != entry.unpackedHash) {
        // The received body itself may be the chunk when it only looked packed.
        if (!receivedBody.isNull() && receivedBody != data
            && shared::TSha256::hash(receivedBody) == entry.unpackedHash) {
            shared::TLogLine(QtDebugMsg) << "verifyDownloadedData " << shared::TLogText::url(entry.url) << "finished";
            return receivedBody;
        }
        qInfo() << "saveDownloadedData failed: invalid hash";
        throw std::runtime_error(
            QStringLiteral("verify of url '%1' failed").arg(entry.url.toString(QUrl::FullyEncoded)).toStdString());
    }
    shared::TLogLine(QtDebugMsg) << "verifyDownloadedData " << shared::TLogText::url(entry.url) << "finished";
    return data;
}

// The system's reason with the error, so that a file-size limit or a full disk says so.
[[noreturn]] void throwWriteError(const QFileDevice& file, int error)
{
    QString text = QStringLiteral("couldn't write chunk file");
    if (error != 0)
        text += QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
    shared::throwFileError(file, text);
}

void writeAt(const QFile& file, quint64 offset, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    std::size_t left = std::size_t(bytes.size());
    off_t at = off_t(offset);
    while (left > 0) {
        const ssize_t written = ::pwrite(file.handle(), data, left, at);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throwWriteError(file, written < 0 ? errno : 0);
        data += written;
        left -= std::size_t(written);
        at += written;
    }
}

int openTargetBound(int most)
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return most;
    return int(std::clamp<rlim_t>(limit.rlim_cur / 4, 8, rlim_t(most)));
}

void appendLogLine(QFile& log, quint64 offset, const char* text)
{
    if (log.isOpen())
        log.write(QByteArray::number(offset) + text + '\n');
}

} // namespace

TChunkWriter::TChunkWriter(std::shared_ptr<TLauncherFilesystemHelper> filesystemHelper)
    : FilesystemHelper(std::move(filesystemHelper))
    , MaxOpenTargets(openTargetBound(mostOpenTargets))
{ }

void TChunkWriter::setTarget(const QDir& target, int installationModeArgument)
{
    TargetDirectory = target;
    installationMode = installationModeArgument;
}

void TChunkWriter::start(std::vector<std::shared_ptr<TChunkedFileState>> files, QHash<QByteArray, int> placesPerContent)
{
    {
        QMutexLocker lock(&PendingChunksMutex);
        PlacesLeft = std::move(placesPerContent);
        CopiesInMemory.clear();
        CopiesInFiles.clear();
    }
    for (const auto& state : files) {
        try {
            state->targetFile.setFileName(
                targetPathFor(FilesystemHelper->pathInsideFolder(TargetDirectory, state->localFile)));
        } catch (const std::exception& e) {
            // The writer asks again and fails this file's chunks; the rest of the run goes on.
            qWarning() << "buildDownloadQueue: " << e.what();
        }
    }
    FileStates = std::move(files);
}

void TChunkWriter::cancel()
{
    Cancelled.store(true, std::memory_order_relaxed);
}

std::vector<std::pair<QUrl, TFileSize>> TChunkWriter::takeWrittenChunks()
{
    QMutexLocker lock(&WrittenChunksMutex);
    return std::exchange(WrittenChunks, {});
}

void TChunkWriter::noteWritten(const TChunkInPackage& chunk)
{
    // Taken by the owner with the results, before the result of the task that wrote it.
    QMutexLocker lock(&WrittenChunksMutex);
    WrittenChunks.emplace_back(chunk.url, chunk.unpackedSize);
}

int TChunkWriter::pendingUseCount(const QByteArray& unpackedHash)
{
    QMutexLocker lock(&PendingChunksMutex);
    return PlacesLeft.value(unpackedHash, 0);
}

bool TChunkWriter::allFilesComplete()
{
    bool complete = true;
    for (const auto& state : FileStates) {
        QMutexLocker lock(&state->mutex);
        if (state->chunksLeft() > 0) {
            qCritical() << "Download of " << state->localFile << "is incomplete:" << state->chunksLeft()
                        << "chunks were never written";
            complete = false;
        }
    }
    return complete;
}

TChunkWriter::TResult TChunkWriter::process(const TDownloadEntry& entry, QByteArray received)
{
    TResult result;
    QByteArray bytes = received;
    if (entry.unpack) {
        result.step = EStep::Unpack;
        shared::TLogLine(QtInfoMsg) << "processDownloadedData decompress " << shared::TLogText::url(entry.url)
                                    << " Thread: " << QThread::currentThreadId();
        TBytesResult unpacked
            = runTask<QByteArray>([&] { return decompressDownloadedData(entry, received, Cancelled); });
        shared::TLogLine(QtInfoMsg) << "processDownloadedData decompress finished " << shared::TLogText::url(entry.url)
                                    << " Thread: " << QThread::currentThreadId();
        if (!unpacked.errorMessage.isEmpty()) {
            result.errorMessage = unpacked.errorMessage;
            return result;
        }
        bytes = std::move(unpacked.value);
    }
    result.step = EStep::Check;
    shared::TLogLine(QtInfoMsg) << "processDownloadedData verify " << shared::TLogText::url(entry.url)
                                << " Thread: " << QThread::currentThreadId();
    // Only a body that went through the unpack step may stand in for its result. No copy of it outlives
    // the check, so that releasing it below frees it before the save.
    TBytesResult checked = runTask<QByteArray>(
        [&] { return verifyDownloadedData(entry, bytes, entry.unpack ? received : QByteArray()); });
    shared::TLogLine(QtInfoMsg) << "processDownloadedData verify finished " << shared::TLogText::url(entry.url)
                                << " Thread: " << QThread::currentThreadId();
    if (!checked.errorMessage.isEmpty()) {
        result.errorMessage = checked.errorMessage;
        return result;
    }
    bytes = std::move(checked.value);
    received = QByteArray(); // the packed body is not needed for the save
    result.step = EStep::Save;
    shared::TLogLine(QtInfoMsg) << "processDownloadedData save " << shared::TLogText::url(entry.url)
                                << " Thread: " << QThread::currentThreadId();
    result.errorMessage = save(entry, bytes);
    return result;
}

QString TChunkWriter::save(const TDownloadEntry& entry, const QByteArray& data)
{
    return runTask<bool>([&] {
        shared::TLogLine(QtInfoMsg) << "saveDownloadedData chunk " << shared::TLogText::url(entry.url)
                                    << " Thread: " << QThread::currentThreadId();
        bool cachedInThisCall = false;
        for (const std::shared_ptr<TChunkedFileState>& file : entry.files) {
            if (file->anyOrder) {
                saveIntoFileInAnyOrder(*file, entry, data);
                continue;
            }
            QMutexLocker lock(&file->mutex);
            saveIntoFile(*file, entry, data, cachedInThisCall);
        }
        return true;
    }).errorMessage;
}

QString TChunkWriter::targetPathFor(const QString& path) const
{
    // The running launcher's file stays whole until the installation puts the complete new one in place.
    return installationMode == SelfUpdateInstallationMode ? TSelfUpdateFiles::temporaryPath(path) : path;
}

QString TChunkWriter::prepareFile(TChunkedFileState& file)
{
    const QString path = FilesystemHelper->pathInsideFolder(TargetDirectory, file.localFile);
    if (file.targetFile.fileName().isEmpty())
        file.targetFile.setFileName(targetPathFor(path));
    if (file.prepared)
        return path;
    const bool whole = file.chunksLeft() == file.chunks.size();
    if (installationMode == SelfUpdateInstallationMode) {
        // The temporary file starts empty, so nothing of it may be kept.
        if (!whole)
            throw std::runtime_error(
                QStringLiteral("The self-update must fetch '%1' whole.").arg(file.localFile).toStdString());
        // What an interrupted update left under the temporary name.
        FilesystemHelper->removeBelow(TargetDirectory, targetPathFor(path));
    } else if (whole) {
        FilesystemHelper->removeBelow(TargetDirectory, path);
    }
    // Only once the old file is gone: the first open of a whole file counts on it.
    file.prepared = true;

    constexpr int attempts = 6;
    for (int attempt = 1;; ++attempt) {
        try {
            // Never through a link planted in the installation folder: one on the way is replaced.
            FilesystemHelper->createFolderBelow(TargetDirectory, QFileInfo(path).absolutePath());
            return path;
        } catch (const std::exception& e) {
            if (attempt == attempts) {
                qCritical() << "All" << attempts << "attempts failed. Rethrowing error:" << e.what();
                throw;
            }
            qWarning() << "Attempt" << attempt << "failed. Retrying in" << 10 << "ms. Error:" << e.what();
        } catch (...) {
            if (attempt == attempts) {
                qCritical() << "All attempts failed with unknown error.";
                throw;
            }
            qWarning() << "Attempt" << attempt << "failed with unknown error. Retrying...";
        }
        QThread::msleep(10);
    }
}

void TChunkWriter::releasePlaceLocked(const QByteArray& unpackedHash)
{
    const auto found = PlacesLeft.find(unpackedHash);
    if (found == PlacesLeft.end() || --found.value() > 0)
        return;
    PlacesLeft.erase(found);
    CopiesInMemory.remove(unpackedHash);
    if (const std::shared_ptr<QTemporaryFile> copy = CopiesInFiles.take(unpackedHash))
        copy->remove();
}

void TChunkWriter::saveIntoFile(
    TChunkedFileState& file, const TDownloadEntry& entry, const QByteArray& data, bool& cachedInThisCall)
{
    const QString path = prepareFile(file);
    const TLauncherSettings& settings = *FilesystemHelper->getLauncherSettings();

    while (!file.outstandingChunkIndices.empty()) {
        const int k = file.outstandingChunkIndices.front();
        TChunkSource source;
        if (!findSource(file.chunks.at(std::size_t(k)), entry, data, source)) {
            const TChunkInPackage& waiting = file.chunks.at(std::size_t(k));
            shared::TLogLine(QtInfoMsg) << "saveDownloadedData chunk " << shared::TLogText::url(waiting.url)
                                        << " not found for " << path << ". => Wait for chunk"
                                        << " Thread: " << QThread::currentThreadId();
            if (!cachedInThisCall && file.outstandingPlaces.value(entry.unpackedHash) > 0)
                cacheForLaterPlaces(entry, data, settings.maxCachedChunks, cachedInThisCall);
            closeTargetIfTooMany(file);
            return;
        }
        writeFrontChunk(file, path, settings.chunkVerification, source);
    }
}

bool TChunkWriter::findSource(
    const TChunkInPackage& chunk, const TDownloadEntry& entry, const QByteArray& data, TChunkSource& source)
{
    if (chunk.unpackedHash == entry.unpackedHash) {
        source = { ESource::Download, data };
        return true;
    }
    QMutexLocker cacheLock(&PendingChunksMutex);
    // A counted copy, so a writer that releases the content cannot pull the bytes away while they are
    // written.
    if (const auto copy = CopiesInMemory.constFind(chunk.unpackedHash); copy != CopiesInMemory.cend())
        source = { ESource::Memory, *copy };
    else if (CopiesInFiles.contains(chunk.unpackedHash))
        source = { ESource::TemporaryFile, QByteArray() };
    else
        return false;
    return true;
}

void TChunkWriter::writeFrontChunk(
    TChunkedFileState& file, const QString& path, bool chunkVerification, TChunkSource& source)
{
    const int k = file.outstandingChunkIndices.front();
    const TChunkInPackage& chunk = file.chunks.at(std::size_t(k));
    const QString logPath = path + QStringLiteral(".log");

    QFile log;
    qint64 position = 0;
    openTarget(file, path, chunkVerification);
    if (chunkVerification) {
        log.setFileName(logPath);
        try {
            FilesystemHelper->openFileBelow(TargetDirectory, logPath, log, QIODevice::WriteOnly | QIODevice::Append);
        } catch (const std::runtime_error& e) {
            qWarning() << "saveDownloadedData: no chunk log: " << e.what();
        }
        position = file.targetFile.pos();
    }

    checkChunkInsideFile(file, std::size_t(k));
    if (chunkVerification)
        checkKeptChunks(file, k, log, position);
    const quint64 offset = file.chunkOffsets[std::size_t(k)];
    if (!file.targetFile.seek(qint64(offset)))
        shared::throwFileError(file.targetFile, QStringLiteral("couldn't seek in target file"));

    switch (source.kind) {
    case ESource::Download:
        if (chunkVerification)
            appendLogLine(log, offset,
                shared::TSha256::hash(source.bytes) == chunk.unpackedHash ? ": write succeeded" : ": write failed");
        logWrite(chunk, " to ", file, offset);
        break;
    case ESource::Memory:
        if (chunkVerification)
            appendLogLine(log, offset,
                shared::TSha256::hash(source.bytes) == chunk.unpackedHash ? ": write cache correct"
                                                                          : ": write cache invalid");
        logWrite(chunk, " from cache to ", file, offset);
        break;
    case ESource::TemporaryFile:
        source.bytes = readTemporaryCopy(chunk);
        if (chunkVerification) {
            if (shared::TSha256::hash(source.bytes) != chunk.unpackedHash) {
                appendLogLine(log, offset, ": write tmp file invalid");
                shared::throwFileError(file.targetFile, QStringLiteral("invalid hash"));
            }
            appendLogLine(log, offset, ": write tmp file correct");
        }
        logWrite(chunk, " from temp file to ", file, offset);
        break;
    }
    errno = 0;
    if (quint64(source.bytes.size()) != chunk.unpackedSize
        || file.targetFile.write(source.bytes) != qint64(chunk.unpackedSize))
        throwWriteError(file.targetFile, errno);
    if (source.kind != ESource::TemporaryFile) {
        // The temporary copy was counted down when it was read.
        QMutexLocker cacheLock(&PendingChunksMutex);
        releasePlaceLocked(chunk.unpackedHash);
    }

    noteWritten(chunk);
    file.outstandingChunkIndices.pop_front();
    if (const auto places = file.outstandingPlaces.find(chunk.unpackedHash);
        places != file.outstandingPlaces.end() && --places.value() <= 0)
        file.outstandingPlaces.erase(places);
    log.close();

    if (file.outstandingChunkIndices.empty())
        completeFile(file);
}

void TChunkWriter::openTarget(TChunkedFileState& file, const QString& path, bool chunkVerification)
{
    if (file.targetFile.isOpen())
        return;
    try {
        // Written in place: other names of the file, maybe outside the folder, and a program holding it
        // keep what they hold. A file written whole was removed when it was prepared and made anew by this
        // run, so no name is left to share it; one taken in any order is always written whole, also when
        // it is opened again.
        const bool madeByThisRun = file.anyOrder || (!file.opened && file.chunksLeft() == file.chunks.size());
        if (!madeByThisRun)
            FilesystemHelper->separateBeforeChange(TargetDirectory, file.targetFile.fileName());
        FilesystemHelper->openFileBelow(
            TargetDirectory, file.targetFile.fileName(), file.targetFile, QIODevice::ReadWrite | QIODevice::Unbuffered);
    } catch (const std::runtime_error& e) {
        qWarning() << "saveDownloadedData: " << e.what();
        shared::throwFileError(file.targetFile, QStringLiteral("couldn't open target file"));
    }
    ++OpenTargets;
    if (std::exchange(file.opened, true)) {
        if (!file.targetFile.seek(file.closedAt))
            shared::throwFileError(file.targetFile, QStringLiteral("couldn't seek in target file"));
        return;
    }
    if (chunkVerification)
        FilesystemHelper->removeBelow(TargetDirectory, path + QStringLiteral(".log"));
}

void TChunkWriter::closeTargetIfTooMany(TChunkedFileState& file)
{
    if (!file.targetFile.isOpen() || OpenTargets <= MaxOpenTargets)
        return;
    file.closedAt = file.targetFile.pos();
    file.targetFile.close();
    --OpenTargets;
}

void TChunkWriter::checkChunkInsideFile(const TChunkedFileState& file, std::size_t k)
{
    // Sizes come from the downloaded configuration: every chunk up to this one must lie inside its file.
    if (k >= file.firstChunkOutsideFile || file.unpackedSize > quint64(std::numeric_limits<qint64>::max()))
        shared::throwFileError(file.targetFile, QStringLiteral("chunk lies outside the file"));
    // Such a file could never be whole; nothing of it is written.
    if (!file.chunksReachFileEnd)
        shared::throwFileError(file.targetFile, QStringLiteral("chunks end before the file does"));
}

void TChunkWriter::saveIntoFileInAnyOrder(TChunkedFileState& file, const TDownloadEntry& entry, const QByteArray& data)
{
    // Every place of this content is taken under the lock and written outside it, so writers of
    // other chunks of the file work at the same time; the last one to finish completes the file.
    std::vector<TChunkedFileState::TPlace*> places;
    {
        QMutexLocker lock(&file.mutex);
        // Also after the file is complete: a content listed under a second URL finds nothing left.
        for (TChunkedFileState::TPlace& place : placesOf(file, entry.unpackedHash))
            if (!place.taken)
                places.push_back(&place);
        if (places.empty())
            return;
        // An open file was prepared before; its path is not worked out again for each chunk.
        if (!file.targetFile.isOpen())
            openTarget(file, prepareFile(file), false);
        for (TChunkedFileState::TPlace* place : places)
            place->taken = true;
        ++file.writesUnderWay;
    }
    std::size_t written = 0;
    std::exception_ptr failure;
    try {
        for (; written < places.size(); ++written) {
            const std::size_t k = std::size_t(places[written]->index);
            const TChunkInPackage& chunk = file.chunks[k];
            checkChunkInsideFile(file, k);
            if (quint64(data.size()) != chunk.unpackedSize)
                shared::throwFileError(file.targetFile, QStringLiteral("couldn't write chunk file"));
            logWrite(chunk, " to ", file, file.chunkOffsets[k]);
            writeAt(file.targetFile, file.chunkOffsets[k], data);
            {
                QMutexLocker cacheLock(&PendingChunksMutex);
                releasePlaceLocked(chunk.unpackedHash);
            }
            noteWritten(chunk);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    QMutexLocker lock(&file.mutex);
    // The places not written stay outstanding for a later try.
    for (std::size_t i = written; i < places.size(); ++i)
        places[i]->taken = false;
    file.placesLeft -= written;
    if (--file.writesUnderWay == 0) {
        if (file.placesLeft == 0)
            completeFile(file);
        else
            closeTargetIfTooMany(file);
    }
    if (failure)
        std::rethrow_exception(failure);
}

void TChunkWriter::checkKeptChunks(TChunkedFileState& file, int k, QFile& log, qint64& position)
{
    // The chunks between the last write and this one were kept from the old file: read them back.
    // Chunk ends only grow, so the first one that ends beyond the position is found by bisection.
    const auto ends = [&file](std::size_t j) { return file.chunkOffsets[j] + file.chunks[j].unpackedSize; };
    std::size_t low = 0;
    std::size_t high = std::size_t(k);
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (ends(middle) > quint64(position))
            high = middle;
        else
            low = middle + 1;
    }
    for (std::size_t j = low; j < std::size_t(k); ++j) {
        const TChunkInPackage& earlier = file.chunks[j];
        if (ends(j) <= quint64(position))
            continue; // an empty chunk
        const QByteArray old = file.targetFile.read(qint64(earlier.unpackedSize));
        if (quint64(old.size()) != earlier.unpackedSize)
            shared::throwFileError(file.targetFile, QStringLiteral("invalid old chunk"));
        if (shared::TSha256::hash(old) != earlier.unpackedHash) {
            appendLogLine(log, quint64(position), ": check failed");
            shared::throwFileError(file.targetFile, QStringLiteral("invalid hash"));
        }
        appendLogLine(log, quint64(position), ": check succeeded");
        position += qint64(earlier.unpackedSize);
    }
}

QByteArray TChunkWriter::readTemporaryCopy(const TChunkInPackage& chunk)
{
    QMutexLocker cacheLock(&PendingChunksMutex);
    const std::shared_ptr<QTemporaryFile> copy = CopiesInFiles.value(chunk.unpackedHash);
    if (!copy)
        throw std::runtime_error("couldn't find pending chunk");
    if (!copy->open())
        shared::throwFileError(*copy, QStringLiteral("couldn't open chunk file"));
    QByteArray bytes = copy->readAll();
    copy->close();
    releasePlaceLocked(chunk.unpackedHash);
    if (quint64(bytes.size()) != chunk.unpackedSize)
        shared::throwFileError(*copy, QStringLiteral("couldn't read chunk file"));
    return bytes;
}

void TChunkWriter::logWrite(
    const TChunkInPackage& chunk, const char* how, const TChunkedFileState& file, quint64 offset)
{
    shared::TLogLine(QtInfoMsg) << "saveDownloadedData chunk " << shared::TLogText::url(chunk.url) << how
                                << shared::TLogText::quoted(file.targetFile.fileName()) << " offset: " << offset
                                << " Thread: " << QThread::currentThreadId();
}

void TChunkWriter::completeFile(TChunkedFileState& file)
{
    // Bytes behind the file's end can only be left from an older, longer file.
    if (quint64(file.targetFile.size()) > file.unpackedSize && !file.targetFile.resize(qint64(file.unpackedSize)))
        shared::throwFileError(file.targetFile, QStringLiteral("couldn't truncate target file"));
    if (!file.targetFile.flush())
        shared::throwFileError(file.targetFile, QStringLiteral("couldn't flush target file"));
    // A self-update's file is renamed over the running launcher's as soon as the download ends, so it
    // goes to the disk now. Any other file is flushed with all the others before the markers are
    // written; here its write-back is only started, and the worker goes on without waiting for the disk.
    if (installationMode == SelfUpdateInstallationMode) {
        if (::fsync(file.targetFile.handle()) != 0)
            shared::throwFileError(file.targetFile, QStringLiteral("couldn't flush target file"));
    } else {
        ::sync_file_range(file.targetFile.handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Through the open file, so a link planted at the path since cannot pass it on.
    if (file.executable)
        shared::addPermissions(file.targetFile, QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    file.targetFile.close();
    --OpenTargets;
}

void TChunkWriter::cacheForLaterPlaces(
    const TDownloadEntry& entry, const QByteArray& data, int maxCachedChunks, bool& cachedInThisCall)
{
    QMutexLocker cacheLock(&PendingChunksMutex);
    const QByteArray& hash = entry.unpackedHash;
    if (!PlacesLeft.contains(hash))
        throw std::runtime_error("couldn't find pending chunk");
    // Another URL of the same content may have stored it already; a content is kept once.
    if (!CopiesInMemory.contains(hash) && !CopiesInFiles.contains(hash)) {
        if (CopiesInMemory.size() > maxCachedChunks) {
            auto copy = std::make_shared<QTemporaryFile>();
            if (!copy->open())
                shared::throwFileError(*copy, QStringLiteral("couldn't open chunk file"));
            const qint64 written = copy->write(data);
            copy->close();
            if (written != data.size())
                shared::throwFileError(*copy, QStringLiteral("couldn't write chunk file"));
            CopiesInFiles.insert(hash, std::move(copy));
        } else {
            CopiesInMemory.insert(hash, data);
        }
    }
    cachedInThisCall = true;
}

} // namespace korvane::launcher
