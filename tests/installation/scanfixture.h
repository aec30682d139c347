/*
 * Test helpers that turn a map of file names to contents into a package configuration, and that
 * act as the disk side of an installation. configuration() cuts each content into chunks in one of
 * three ways: with the content-defined chunker, as one piece, or in fixed slices. It records the
 * chunks in one chunk table that every file indexes into. writeFile and readFile set up the folder
 * and read it back. applyDownloads writes the chunks that a scan reported missing, taking their
 * bytes from the same specs that built the configuration.
 */
#pragma once

// Builds package configurations and installation folders for the scan tests.

#include "installation/contentdefinedchunker.h"
#include "installation/packagedifference.h"
#include "model/packageconfigurationreader.h"
#include "shared/sha256.h"

#include "support/randombytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QtTest>

#include <cstring>

namespace scanfixture {

using namespace korvane::launcher;

constexpr qsizetype MiB = 1024 * 1024;

using korvane::test::xorshiftBytes;

// The pieces the chunker cuts from data, as the server side would store them.
inline QList<QByteArray> cut(const QByteArray& data)
{
    QList<QByteArray> pieces;
    qsizetype offset = 0;
    TContentDefinedChunker::chunk(
        [&](unsigned char* out, std::size_t wanted) -> std::int64_t {
            // Reads no more than what is left, so once offset reaches the end every later read
            // returns 0, which the chunker takes as the end of input.
            const qsizetype count = std::min<qsizetype>(qsizetype(wanted), data.size() - offset);
            std::memcpy(out, data.constData() + offset, size_t(count));
            offset += count;
            return count;
        },
        [&](const unsigned char* piece, std::size_t length) {
            pieces.append(QByteArray(reinterpret_cast<const char*>(piece), qsizetype(length)));
        });
    return pieces;
}

struct TFileSpec
{
    QByteArray content;
    bool chunked = true; // cut by the chunker, else one chunk
    // Gives the file a whole-file download whose size and hash are the file's own.
    bool wholeFileUrl = false;
    qsizetype fixedChunk = 0; // cut into chunks of this size instead, when set
    bool executable = false;
};

inline QUrl chunkUrl(const QByteArray& hash)
{
    return QUrl(QStringLiteral("https://cdn.example/chunks/") + QString::fromLatin1(hash.toHex()));
}

inline TPackageConfigurationReader configuration(const QMap<QString, TFileSpec>& specs, const QString& version)
{
    TPackageConfigurationReader reader;
    reader.version = version;
    for (auto it = specs.begin(); it != specs.end(); ++it) {
        TFileInPackage file;
        file.localFile = it.key();
        file.unpackedSize = quint64(it->content.size());
        file.unpackedHash = shared::TSha256::hash(it->content);
        file.executable = it->executable;
        QList<QByteArray> pieces = it->chunked ? cut(it->content) : QList<QByteArray> { it->content };
        // fixedChunk overrides chunked. For 10 bytes and fixedChunk 4 the pieces are 4, 4 and 2
        // bytes, and empty content gives no pieces at all.
        if (it->fixedChunk > 0) {
            pieces.clear();
            for (qsizetype offset = 0; offset < it->content.size(); offset += it->fixedChunk)
                pieces.append(it->content.mid(offset, it->fixedChunk));
        }
        for (const QByteArray& piece : pieces) {
            TChunkInPackage chunk;
            chunk.unpackedSize = quint64(piece.size());
            chunk.unpackedHash = shared::TSha256::hash(piece);
            // The URL comes from the hash, so equal pieces, even in different files, get separate
            // table entries with one URL.
            chunk.url = chunkUrl(chunk.unpackedHash);
            // Indices point into reader.chunks, which all files share, so they stay valid when the
            // files are sorted below.
            file.chunkIndices.push_back(int(reader.chunks.size()));
            reader.chunks.push_back(chunk);
        }
        if (it->wholeFileUrl) {
            file.wholeFile.url = QUrl(QStringLiteral("https://cdn.example/whole/") + it.key());
            file.wholeFile.unpackedSize = file.unpackedSize;
            file.wholeFile.unpackedHash = file.unpackedHash;
        }
        reader.files.push_back(file);
    }
    // Sorting happens only after every chunk is appended, so the table keeps the order in which
    // the map listed the files.
    std::sort(reader.files.begin(), reader.files.end(), TFileInPackage::lessByLocalFile);
    reader.valid = true;
    return reader;
}

inline void writeFile(const QDir& folder, const QString& name, const QByteArray& data)
{
    const QString path = folder.filePath(name);
    // Creates the parent folders first, so names with subfolders work in an empty folder. A
    // failing QVERIFY or QCOMPARE records the failure and returns from this helper only.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), data.size());
}

inline QByteArray readFile(const QDir& folder, const QString& name)
{
    QFile file(folder.filePath(name));
    // A missing or unreadable file reads as empty, the same as an existing empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Plays the downloader: writes the missing chunks of every record; the content of a chunk is looked up
// by its hash among the given file contents' pieces.
inline void applyDownloads(
    const QDir& folder, const std::vector<TFileToDownload>& files, const QMap<QString, TFileSpec>& specs)
{
    for (const TFileToDownload& record : files) {
        // A name without a spec gets a default spec with empty content, so its writes come up
        // short and fail the comparison.
        const QByteArray& content = specs.value(record.localFile).content;
        QFile file(folder.filePath(record.localFile));
        QDir().mkpath(QFileInfo(file.fileName()).path());
        // ReadWrite creates a missing file without truncating an existing one, so the bytes of
        // chunks the scan kept stay in place.
        QVERIFY(file.open(QIODevice::ReadWrite));
        for (int index : record.chunkIndicesToDownload) {
            // The offset is the sum of the sizes of the chunks before index: with sizes 4, 6 and
            // 5, index 2 starts at 10. The bytes come from that offset of the spec's content, not
            // from a lookup by hash, so the record's table must lay the file out front to back.
            qint64 offset = 0;
            for (int i = 0; i < index; ++i)
                offset += qint64(record.chunks[std::size_t(i)].unpackedSize);
            const qint64 length = qint64(record.chunks[std::size_t(index)].unpackedSize);
            QVERIFY(file.seek(offset));
            QCOMPARE(file.write(content.mid(offset, length)), length);
        }
    }
}

} // namespace scanfixture
