/*
 * Packs a body piece for a package according to a packing option that is parsed from text. Every
 * packed form except None starts with a marker byte and a codec byte, followed by the unpacked
 * length and the payload length as LEB128, then the payload. Deflate and Lzma go through packbuf's
 * codecs and fall back to RAW when packing fails.
 */
#include "packedbody.h"

#include "packbuf/pack.h"

#include <stdexcept>
#include <string>

namespace makepackage {

namespace {

QByteArray packedBuffer(
    packbuf::ECodecId codec, std::uint64_t unpackedLength, const char* payload, std::size_t payloadLength)
{
    // The header length varies, since each LEB128 length takes as many bytes as its value needs.
    const std::string header = std::string { char(packbuf::packedMarker), char(codec) }
        + packbuf::encodeLeb128(unpackedLength) + packbuf::encodeLeb128(payloadLength);
    QByteArray out;
    out.reserve(qsizetype(header.size() + payloadLength));
    out.append(header.data(), qsizetype(header.size()));
    out.append(payload, qsizetype(payloadLength));
    return out;
}

// A piece that the codec does not shrink is stored with codec RAW, which every launcher reads.
QByteArray packedWith(packbuf::ECodecId codec, const QByteArray& piece)
{
    // The buffer is sized to the codec's bound, and payloadLength enters as that capacity and is
    // then used as the packed size.
    std::string payload(packbuf::packedSizeBound(codec, std::size_t(piece.size())), '\0');
    std::size_t payloadLength = payload.size();
    if (!packbuf::packBuffer(codec, piece.constData(), std::size_t(piece.size()), payload.data(), payloadLength))
        return packedBuffer(
            packbuf::ECodecId::RAW, std::uint64_t(piece.size()), piece.constData(), std::size_t(piece.size()));
    return packedBuffer(codec, std::uint64_t(piece.size()), payload.data(), payloadLength);
}

} // namespace

std::optional<EPacking> packingFromText(const QString& text)
{
    // Matching is exact and case-sensitive, so any other spelling yields nullopt.
    if (text == QLatin1String("none"))
        return EPacking::None;
    if (text == QLatin1String("raw"))
        return EPacking::Raw;
    if (text == QLatin1String("deflate"))
        return EPacking::Deflate;
    if (text == QLatin1String("lzma"))
        return EPacking::Lzma;
    return std::nullopt;
}

QByteArray packBody(const QByteArray& piece, EPacking packing)
{
    switch (packing) {
    case EPacking::None:
        // None stores the bytes as they are, with no header at all.
        return piece;
    case EPacking::Raw:
        return packedBuffer(
            packbuf::ECodecId::RAW, std::uint64_t(piece.size()), piece.constData(), std::size_t(piece.size()));
    case EPacking::Deflate:
        return packedWith(packbuf::ECodecId::MINIZ, piece);
    case EPacking::Lzma:
        return packedWith(packbuf::ECodecId::LZMA20, piece);
    }
    // This is reached only when packing holds a value outside the listed enumerators.
    throw std::runtime_error("unknown packing");
}

} // namespace makepackage
