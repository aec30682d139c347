/*
 * Builds a package folder from an input folder and an optional asset folder: every entry is
 * listed, each file is cut into pieces, each distinct piece is packed and written once under the
 * hex SHA-256 of its packed body, and JSON configurations describe each file as a list of chunk
 * positions. writeContentFolder drives the steps in order: check the inputs, prepare the output,
 * run fileEntries for package files and then asset files through one shared TChunkTable, and
 * finally write the package, asset and launcher configurations. Every refusal goes through fail,
 * which throws std::runtime_error.
 */
#include "contentfolder.h"

#include "installation/contentdefinedchunker.h"
#include "model/packageconfigurationreader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <dirent.h>

namespace makepackage {

namespace {

struct TInputFile
{
    // Path relative to the input folder's root, as written to the JSON and used for sorting; path
    // holds the full path that is read.
    QString localFile;
    QString path;
    bool executable = false;
};

struct TChunkTable
{
    QJsonArray packageChunks;
    QJsonArray assetChunks;
    // Unpacked SHA-256 and size of a piece -> its position in the combined table.
    QHash<QByteArray, int> positions;
    // Parallel to positions: entry p is the packed size of the piece at position p.
    std::vector<qint64> packedSizes; // by position
    // Next free position, counted across package and asset chunks together, so asset positions
    // continue after the package's.
    int count = 0;
};

[[noreturn]] void fail(const QString& message)
{
    throw std::runtime_error(message.toStdString());
}

QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// The listing passes over a folder it cannot open without a word.
void refuseUnlistable(const QString& directory)
{
    DIR* opened = ::opendir(QFile::encodeName(directory).constData());
    // errno is read straight after the failed opendir, so the message names that failure.
    if (!opened)
        fail(QStringLiteral("cannot list '%1': %2").arg(directory, QString::fromLocal8Bit(std::strerror(errno))));
    ::closedir(opened);
}

std::vector<TInputFile> listFiles(const QString& directory, const QString& executable)
{
    // An absolute root makes relativeFilePath give paths like "bin/game" regardless of how the
    // folder was named on the command line.
    const QDir root(QFileInfo(directory).absoluteFilePath());
    if (!QFileInfo(directory).isDir())
        fail(QStringLiteral("input folder '%1' does not exist").arg(directory));
    refuseUnlistable(root.path());
    std::vector<TInputFile> files;
    // Every entry, so that one the package cannot hold is refused rather than silently left out.
    QDirIterator it(root.path(), QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // A link to a folder is skipped here, then fails the isFile check below and is refused.
        if (info.isDir() && !info.isSymLink()) {
            refuseUnlistable(path);
            continue;
        }
        // A link to a file is packed with the file's bytes; a link to a folder is not followed.
        if (!info.isFile())
            fail(QStringLiteral("'%1' is neither a file, a link to a file nor a folder")
                     .arg(root.relativeFilePath(path)));
        TInputFile file;
        file.path = path;
        file.localFile = root.relativeFilePath(path);
        // executable is compared with the relative path, so it must be given relative to the input
        // root; the owner's execute bit marks other files too.
        file.executable = file.localFile == executable || (QFileInfo(path).permissions() & QFile::ExeOwner);
        files.push_back(file);
    }
    // The order of the listing depends on the file system; the output must not.
    std::sort(
        files.begin(), files.end(), [](const TInputFile& a, const TInputFile& b) { return a.localFile < b.localFile; });
    return files;
}

std::vector<QByteArray> cutPieces(
    const QByteArray& data, const TContentOptions& options, korvane::launcher::TContentDefinedChunker::TBuffer& buffer)
{
    std::vector<QByteArray> pieces;
    if (!options.contentDefined) {
        // Fixed-size cutting: 10 bytes with a chunk size of 4 give pieces of 4, 4 and 2 bytes; an
        // empty file gives no pieces.
        const qsizetype step = qsizetype(options.chunkSize);
        for (qsizetype offset = 0; offset < data.size(); offset += step)
            pieces.push_back(data.mid(offset, step));
        return pieces;
    }
    // The installation scan's own rule, so that an update finds the pieces it already has.
    qsizetype position = 0;
    // Hands out data in order, at most length bytes per call, and returns 0 once all of it has
    // been given.
    const auto reader = [&](unsigned char* out, std::size_t length) -> std::int64_t {
        const qsizetype count = std::min<qsizetype>(qsizetype(length), data.size() - position);
        std::memcpy(out, data.constData() + position, std::size_t(count));
        position += count;
        return count;
    };
    const auto handler = [&](const unsigned char* piece, std::size_t length) {
        // The bytes are copied into a new QByteArray, so a piece does not rest on the chunker's
        // memory after the call.
        pieces.emplace_back(reinterpret_cast<const char*>(piece), qsizetype(length));
    };
    if (!korvane::launcher::TContentDefinedChunker::chunk(reader, handler, &buffer))
        fail(QStringLiteral("content-defined cutting failed"));
    return pieces;
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    // A buffered write fails only when flushed; a file cut short must not stay where the server reads it.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size() && file.flush())
        return;
    // Taken before close and remove, which could replace the error text.
    const QString error = file.errorString();
    // Only a file this call opened is removed; a failed open leaves nothing to clean up.
    if (file.isOpen()) {
        file.close();
        QFile::remove(path);
    }
    fail(QStringLiteral("cannot write '%1': %2").arg(path, error));
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read '%1': %2").arg(path, file.errorString()));
    // The whole file is held in memory while its pieces are cut and hashed.
    return file.readAll();
}

QJsonArray fileEntries(const std::vector<TInputFile>& files, bool forAssets, TChunkTable& table,
    const TContentOptions& options, const QString& chunkDirectory)
{
    // One read buffer for every file: the chunker's is large.
    korvane::launcher::TContentDefinedChunker::TBuffer buffer;
    QJsonArray entries;
    for (const TInputFile& input : files) {
        const QByteArray data = readFile(input.path);
        QJsonArray indices;
        double packedSize = 0;
        for (const QByteArray& piece : cutPieces(data, options, buffer)) {
            const QByteArray unpackedHash = sha256(piece);
            // The key is the 32 raw hash bytes followed by the size in decimal, e.g. a 4096-byte
            // piece ends in "4096"; equal pieces in any file, package or asset, map to one
            // position.
            const QByteArray key = unpackedHash + QByteArray::number(piece.size());
            auto found = table.positions.constFind(key);
            if (found == table.positions.constEnd()) {
                // A new piece is packed and written once; its entry goes into the array of
                // whichever set meets it first, and package files are processed first.
                const QByteArray body = packBody(piece, options.packing);
                const QByteArray packedHash = sha256(body);
                const QString bodyName = QString::fromLatin1(packedHash.toHex());
                writeFile(chunkDirectory + QLatin1Char('/') + bodyName, body);
                QJsonObject chunk {
                    { "url", QStringLiteral("%1/%2").arg(QLatin1String(chunkFolderName), bodyName) },
                    { "packedsize", double(body.size()) },
                    { "packedhash", QString::fromLatin1(packedHash.toHex()) },
                    { "unpackedsize", double(piece.size()) },
                    { "unpackedhash", QString::fromLatin1(unpackedHash.toHex()) },
                    { "unpack", options.packing != EPacking::None },
                };
                (forAssets ? table.assetChunks : table.packageChunks).append(chunk);
                table.packedSizes.push_back(body.size());
                // Post-increment gives the first new piece position 0 and keeps count equal to the
                // size of packedSizes.
                found = table.positions.insert(key, table.count++);
            }
            const int position = found.value();
            indices.append(position);
            // Repeated pieces count each time, so a file holding the same piece twice adds its
            // packed size twice.
            packedSize += double(table.packedSizes[std::size_t(position)]);
        }
        // No whole-file URL: the file is always assembled from its chunks.
        entries.append(QJsonObject {
            { "localfile", input.localFile },
            { "unpackedsize", double(data.size()) },
            { "unpackedhash", QString::fromLatin1(sha256(data).toHex()) },
            { "executable", input.executable },
            { "chunks", indices },
            { "packedsize", packedSize },
        });
    }
    return entries;
}

QJsonValue assetVersionValue(const QString& text)
{
    bool isNumber = false;
    // "12" becomes the number 12, while "1.2" or "v3" fail toInt and stay strings.
    const int number = text.toInt(&isNumber);
    return isNumber ? QJsonValue(number) : QJsonValue(text);
}

// The launcher refuses a whole configuration holding such a file, so no player could install the package.
void refuseMarkerNames(const std::vector<TInputFile>& files)
{
    const QStringList markerNames = korvane::launcher::defaultMarkerNames();
    for (const TInputFile& file : files) {
        // Only the first path segment is checked, so "data/a.bin" is compared as "data" and deeper
        // names never match.
        if (markerNames.contains(file.localFile.section(QLatin1Char('/'), 0, 0)))
            fail(QStringLiteral("'%1' is named like a marker of the launcher at the top of the installation folder")
                     .arg(file.localFile));
    }
}

void prepareOutput(const QString& directory)
{
    const QDir output(directory);
    // Hidden entries count too, so an output folder holding only a dotfile is refused; a missing
    // folder passes and is created by mkpath.
    if (output.exists() && !output.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        fail(QStringLiteral("output folder '%1' is not empty").arg(directory));
    if (!QDir().mkpath(output.filePath(QStringLiteral("%1/%2").arg(packageFolderName, chunkFolderName))))
        fail(QStringLiteral("cannot create '%1'").arg(directory));
}

} // namespace

void writeContentFolder(const TContentOptions& options)
{
    // A zero step would keep the fixed-size loop in cutPieces at offset 0 forever.
    if (options.chunkSize == 0)
        fail(QStringLiteral("the chunk size must be positive"));
    const std::vector<TInputFile> packageFiles = listFiles(options.inputDirectory, options.executable);
    refuseMarkerNames(packageFiles);
    std::vector<TInputFile> assetFiles;
    if (!options.assetInputDirectory.isEmpty()) {
        assetFiles = listFiles(options.assetInputDirectory, options.executable);
        refuseMarkerNames(assetFiles);
        // Both lists are relative to their own roots, so a shared localFile would describe the
        // same path twice.
        for (const TInputFile& asset : assetFiles) {
            const bool clash = std::any_of(packageFiles.begin(), packageFiles.end(),
                [&](const TInputFile& file) { return file.localFile == asset.localFile; });
            if (clash)
                fail(QStringLiteral("'%1' is both a package and an asset file").arg(asset.localFile));
        }
    }

    // Reached only after every input check, so a refused input leaves no output folder behind.
    prepareOutput(options.outputDirectory);
    const QDir output(options.outputDirectory);
    const QString packageDirectory = output.filePath(QLatin1String(packageFolderName));
    const QString chunkDirectory = packageDirectory + QLatin1Char('/') + QLatin1String(chunkFolderName);

    TChunkTable table;
    // Package files go first, so a piece shared with assets is listed in the package's chunks and
    // assets refer to its position.
    const QJsonArray packageEntries = fileEntries(packageFiles, false, table, options, chunkDirectory);
    const QJsonArray assetEntries = fileEntries(assetFiles, true, table, options, chunkDirectory);

    QJsonObject package {
        { "version", options.version },
        { "executable", options.executable },
        { "chunks", table.packageChunks },
        { "files", packageEntries },
    };
    // The key is left out entirely rather than written as an empty array.
    if (!options.parameters.isEmpty())
        package.insert("parameters", QJsonArray::fromStringList(options.parameters));
    writeFile(packageDirectory + QLatin1Char('/') + QLatin1String(packageConfigurationName),
        QJsonDocument(package).toJson(QJsonDocument::Indented));

    // The URL is relative to the output folder, where the launcher configuration is written.
    QJsonObject build {
        { "os", "linux" },
        { "architecture", "x86_64" },
        { "url", QStringLiteral("%1/%2").arg(packageFolderName, packageConfigurationName) },
    };
    // The asset configuration and assetsurl exist only when an asset folder was given.
    if (!options.assetInputDirectory.isEmpty()) {
        const QJsonObject asset {
            { "version", assetVersionValue(options.assetVersion) },
            { "chunks", table.assetChunks },
            { "files", assetEntries },
        };
        writeFile(packageDirectory + QLatin1Char('/') + QLatin1String(assetConfigurationName),
            QJsonDocument(asset).toJson(QJsonDocument::Indented));
        build.insert("assetsurl", QStringLiteral("%1/%2").arg(packageFolderName, assetConfigurationName));
    }

    const QJsonObject launcher {
        { "packages",
            QJsonArray { QJsonObject {
                { "name", options.name },
                { "directoryname", options.directoryName },
                { "installautomatically", options.installAutomatically },
                { "builds", QJsonArray { build } },
            } } },
    };
    // Written last, once the package and asset configurations it points to are in place.
    writeFile(output.filePath(QLatin1String(launcherConfigurationName)),
        QJsonDocument(launcher).toJson(QJsonDocument::Indented));
}

} // namespace makepackage
