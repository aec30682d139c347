/*
 * Reads a whole file into a byte array on each data() call, and throws through the file-system
 * helpers when the file is missing at construction or cannot be opened or read. The subclass tries
 * to unpack what was read as a packed buffer and falls back to the raw bytes.
 */
#include "shared/readonlymemoryblob.h"

#include "shared/filesystemhelper.h"

#include "packbuf/packbuf"

#include <QFile>

#include <string>

namespace shared {

TReadOnlyMemoryBlob::TReadOnlyMemoryBlob(const QString& filePath)
    : path(filePath)
{
    QFile file(filePath);
    if (!file.exists())
        throwFileError(file, QStringLiteral("File does not exist"));
}

QByteArray TReadOnlyMemoryBlob::data()
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throwFileError(file, QStringLiteral("Could not open file."));
    checkFileError(file);
    const QByteArray bytes = file.readAll();
    checkFileError(file);
    return bytes;
}

TLZMACompressedReadOnlyMemoryBlob::TLZMACompressedReadOnlyMemoryBlob(const QString& filePath)
    : TReadOnlyMemoryBlob(filePath)
{ }

QByteArray TLZMACompressedReadOnlyMemoryBlob::data()
{
    const QByteArray bytes = TReadOnlyMemoryBlob::data();
    const std::string packed(bytes.constData(), std::size_t(bytes.size()));
    std::string unpacked;
    // Content that does not unpack is returned as plain data.
    if (!packbuf::unpackString(packed, unpacked))
        return bytes;
    return QByteArray(unpacked.data(), qsizetype(unpacked.size()));
}

} // namespace shared
