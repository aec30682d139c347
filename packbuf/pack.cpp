/*
 * Packs a buffer with one of the built-in codecs into the caller's output buffer, and reads the
 * fields of a packed header. packBuffer picks a helper by codec id. Each helper writes at most
 * capacity bytes and returns the count, with 0 meaning failure, and packBuffer also refuses any
 * result that is not smaller than the input. Every header accessor calls readHeader, which skips
 * the leading zero bytes, the marker and the id byte, then reads two LEB128 lengths. codecName and
 * codecExtension index a table laid out in codec id order.
 */
#include "pack.h"

#include "crushcodec.h"
#include "cscencoder.h"
#include "lzipcontainer.h"
#include "memoryadapters.h"
#include "zpaqcodec.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <libdeflate.h>
#include <lzma/LzmaEnc.h>

namespace packbuf {

namespace {

using namespace detail;

// The payload starts with 5 LZMA property bytes, followed by the 8-byte little-endian length of
// the compressed data that packLzma writes.
constexpr std::size_t lzmaPayloadHeaderSize = 13;
// packLzip uses the smaller of this and lzipDictionarySize(inputLength).
constexpr std::uint32_t maxLzipPackDictionary = 16u << 20;
// Added to every bound that packedSizeBound returns.
constexpr std::size_t headerSlack = 32;
constexpr int cscPackLevel = 5;

struct TCodecText
{
    const char* name;
    const char* extension;
};

// Indexed by the numeric codec id, so the order must match ECodecId. The 24 entries cover ids 0 to
// 23, which makes highestCodecId the last valid index.
constexpr TCodecText codecTexts[] = {
    { "RAW", "" },
    { "SHOCO", "sho" },
    { "LZ4F", "lz4" },
    { "MINIZ", "defl" },
    { "LZIP", "lz" },
    { "LZMA20", "lzma" },
    { "ZPAQ", "zpaq" },
    { "LZ4", "lz4" },
    { "BROTLI9", "bro" },
    { "ZSTD", "zstd" },
    { "LZMA25", "lzma" },
    { "BSC", "bsc" },
    { "BROTLI11", "bro" },
    { "SHRINKER", "shk" },
    { "CSC20", "csc" },
    { "ZSTDF", "zstd" },
    { "BCM", "bcm" },
    { "ZLING", "zli" },
    { "MCM", "mcm" },
    { "TANGELO", "tan" },
    { "ZMOLLY", "zmo" },
    { "CRUSH", "crush" },
    { "LZJB", "lzjb" },
    { "BZIP2", "bz2" },
};

// Raw deflate (no zlib header or trailer) at libdeflate's strongest level, which packs smaller than
// zlib's strongest in about the same time; any raw-deflate reader takes its streams.
std::size_t deflateRaw(const char* input, std::size_t inputLength, char* output, std::size_t capacity)
{
    // A compressor is made at level 12 for each call and freed before returning. If allocation
    // fails, the result is 0.
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(12);
    if (!compressor)
        return 0;
    // libdeflate returns 0 when the stream does not fit in capacity, and packBuffer treats that as
    // failure.
    const std::size_t written = libdeflate_deflate_compress(compressor, input, inputLength, output, capacity);
    libdeflate_free_compressor(compressor);
    return written;
}

std::size_t packLzip(const char* input, std::size_t inputLength, char* output, std::size_t capacity)
{
    TLzipEncoder* encoder = createLzipEncoder();
    if (!encoder)
        return 0;
    // The dictionary is capped at 16 MiB, and the input length is passed along with it.
    setLzipEncoderOptions(encoder, 3, 0, 2, 9, std::min(lzipDictionarySize(inputLength), maxLzipPackDictionary),
        LzipContainerFormat, inputLength);
    // Both adapters start at position 0, so afterwards out.position is the number of bytes
    // written.
    rdbuf in { 0, inputLength, input };
    wrbuf out { 0, capacity, output };
    const int result = encodeLzipStream(encoder, rdbufReadCallback, &in, wrbufWriteCallback, &out, nullptr, nullptr);
    destroyLzipEncoder(encoder);
    return result == LzipSuccess ? out.position : 0;
}

// Allocator callbacks for the LZMA SDK; the context pointer is ignored.
void* lzmaAllocate(void*, std::size_t size)
{
    return std::malloc(size);
}

void lzmaRelease(void*, void* address)
{
    std::free(address);
}

std::size_t packLzma(
    const char* input, std::size_t inputLength, char* output, std::size_t capacity, std::uint32_t dictionarySize)
{
    // There must be room for the 13-byte header and at least one more byte.
    if (capacity <= lzmaPayloadHeaderSize)
        return 0;
    CLzmaEncProps properties;
    LzmaEncProps_Init(&properties);
    properties.level = 9;
    properties.lc = 3;
    properties.lp = 0;
    properties.pb = 2;
    properties.fb = 32;
    properties.numThreads = 1;
    properties.dictSize = dictionarySize;
    properties.writeEndMark = 1;
    // A small input needs no larger dictionary than itself; this keeps the match finder's memory in scale.
    properties.reduceSize = static_cast<UInt32>(std::min<std::size_t>(inputLength, UINT32_MAX));
    ISzAlloc allocator { lzmaAllocate, lzmaRelease };
    auto* bytes = reinterpret_cast<unsigned char*>(output);
    // On entry this is the space left after the header; on return it is the number of compressed
    // bytes written.
    SizeT dataLength = capacity - lzmaPayloadHeaderSize;
    SizeT propertiesSize = 5;
    // The 5 property bytes go to the start of output. The stream goes after the 13-byte header and
    // ends with an end marker, which the argument 1 requests.
    const SRes result
        = LzmaEncode(bytes + lzmaPayloadHeaderSize, &dataLength, reinterpret_cast<const unsigned char*>(input),
            inputLength, &properties, bytes, &propertiesSize, 1, nullptr, &allocator, &allocator);
    if (result != SZ_OK || propertiesSize != 5)
        return 0;
    // Writes dataLength little-endian into bytes 5 to 12. For example, 300 (0x12C) is written as
    // 2C 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i)
        bytes[5 + i] = static_cast<unsigned char>(std::uint64_t(dataLength) >> (8 * i));
    return dataLength + lzmaPayloadHeaderSize;
}

std::size_t packZpaq(const char* input, std::size_t inputLength, char* output, std::size_t capacity)
{
    // The result is built in a string and copied only if it fits; a larger result counts as
    // failure.
    std::string packed;
    if (!zpaqCompress(input, inputLength, packed) || packed.size() > capacity)
        return 0;
    std::memcpy(output, packed.data(), packed.size());
    return packed.size();
}

// The properties first, then the stream blocks.
std::size_t packCsc(const char* input, std::size_t inputLength, char* output, std::size_t capacity)
{
    // The properties take the first cscPropertiesSize bytes and the stream is written after them,
    // so out.position is the total length including the properties.
    if (capacity < cscPropertiesSize)
        return 0;
    const TCscProperties properties = cscPackProperties(inputLength);
    writeCscProperties(properties, reinterpret_cast<unsigned char*>(output));
    rdbuf in { 0, inputLength, input };
    wrbuf out { cscPropertiesSize, capacity, output };
    TCscInputStream source { rdbufStreamRead, &in };
    TCscOutputStream sink { wrbufStreamWrite, &out };
    TCscEncoder* encoder = createCscEncoder(properties, cscPackLevel, &source);
    if (!encoder)
        return 0;
    const int result = encodeCscStream(encoder, &sink);
    destroyCscEncoder(encoder);
    return result == CscSuccess ? out.position : 0;
}

// payloadPresent is true only when the whole announced payload lies within the input after the
// lengths.
struct THeaderFields
{
    ECodecId id = ECodecId::RAW;
    std::uint64_t unpackedLength = 0;
    std::uint64_t payloadLength = 0;
    const char* payload = nullptr;
    bool payloadPresent = false;
};

// Returns nothing when there is no header or either length cannot be read. For example, 00 70 05
// 80 01 0A gives zeros 1, id 5, unpacked length 128 (0x00 + 1<<7), payload length 10, and a
// payload at index 6.
std::optional<THeaderFields> readHeader(const char* data, std::size_t length)
{
    if (!hasPackedHeader(data, length))
        return std::nullopt;
    const std::size_t zeros = countLeadingZeroBytes(data, length);
    const char* cursor = data + zeros + 2;
    const char* const end = data + length;
    const std::optional<std::uint64_t> unpackedLength = readLeb128(cursor, end);
    // The second length is read only after the first succeeded and moved the cursor past it.
    const std::optional<std::uint64_t> payloadLength = unpackedLength ? readLeb128(cursor, end) : std::nullopt;
    if (!payloadLength)
        return std::nullopt;
    THeaderFields fields;
    fields.id = static_cast<ECodecId>(static_cast<unsigned char>(data[zeros + 1]));
    fields.unpackedLength = *unpackedLength;
    fields.payloadLength = *payloadLength;
    fields.payload = cursor;
    fields.payloadPresent = *payloadLength <= std::uint64_t(end - cursor);
    return fields;
}

} // namespace

// On entry outputLength is the capacity. It is set to 0 first, so every failure leaves it at 0.
// Codec ids without a case here fall to default and fail.
bool packBuffer(ECodecId id, const char* input, std::size_t inputLength, char* output, std::size_t& outputLength)
{
    const std::size_t capacity = outputLength;
    outputLength = 0;
    // The capacity must be at least the input length, even for codecs that shrink it.
    if (!input || !output || inputLength == 0 || capacity < inputLength)
        return false;

    std::size_t packed = 0;
    switch (id) {
    case ECodecId::RAW:
        std::memcpy(output, input, inputLength);
        packed = inputLength;
        break;
    case ECodecId::MINIZ:
        packed = deflateRaw(input, inputLength, output, capacity);
        break;
    case ECodecId::LZIP:
        packed = packLzip(input, inputLength, output, capacity);
        break;
    case ECodecId::LZMA20:
        packed = packLzma(input, inputLength, output, capacity, 1u << 20);
        break;
    case ECodecId::LZMA25:
        packed = packLzma(input, inputLength, output, capacity, 32u << 20);
        break;
    case ECodecId::ZPAQ:
        packed = packZpaq(input, inputLength, output, capacity);
        break;
    case ECodecId::CSC20:
        packed = packCsc(input, inputLength, output, capacity);
        break;
    case ECodecId::CRUSH:
        packed = encodeCrushStream(0, input, inputLength, output, capacity);
        break;
    default:
        break;
    }
    // The output must be strictly shorter than the input. A RAW copy is exactly inputLength long,
    // so RAW returns false here with the copy left in output.
    if (packed == 0 || packed >= inputLength)
        return false;
    outputLength = packed;
    return true;
}

// RAW gets the input length, MINIZ gets libdeflate's worst-case bound, and every other id gets
// twice the input; headerSlack is added to each.
std::size_t packedSizeBound(ECodecId id, std::size_t inputLength)
{
    switch (id) {
    case ECodecId::RAW:
        return inputLength + headerSlack;
    case ECodecId::MINIZ:
        return libdeflate_deflate_compress_bound(nullptr, inputLength) + headerSlack;
    default:
        return 2 * inputLength + headerSlack;
    }
}

bool lacksPackedHeader(const char* data, std::size_t length)
{
    return !hasPackedHeader(data, length);
}

const char* codecName(ECodecId id)
{
    const auto index = static_cast<unsigned>(id);
    // Ids above highestCodecId fall back to RAW's text; for example, 200 gives "RAW".
    return index <= highestCodecId ? codecTexts[index].name : "RAW";
}

const char* codecExtension(ECodecId id)
{
    const auto index = static_cast<unsigned>(id);
    return index <= highestCodecId ? codecTexts[index].extension : "";
}

const char* frontVersionText()
{
    return "0";
}

// Leading zero bytes are skipped before the checks. "LZIP" gives LZIP, a first byte of 0xEC gives
// MINIZ, and 0xF0 to 0xFF gives LZ4F. Anything else, including null or all-zero data, gives RAW.
ECodecId guessCodecOfRawStream(const char* data, std::size_t length)
{
    const std::size_t zeros = countLeadingZeroBytes(data, length);
    // countLeadingZeroBytes returns 0 for null data, so the null check here comes after it.
    if (!data || zeros == length)
        return ECodecId::RAW;
    const char* start = data + zeros;
    const std::size_t left = length - zeros;
    if (left >= 4 && std::memcmp(start, "LZIP", 4) == 0)
        return ECodecId::LZIP;
    const auto first = static_cast<unsigned char>(start[0]);
    if (first == 0xEC)
        return ECodecId::MINIZ;
    if (first >= 0xF0)
        return ECodecId::LZ4F;
    return ECodecId::RAW;
}

// Each header accessor parses the header again and returns RAW or 0 when it cannot be read.
ECodecId headerCodecId(const char* data, std::size_t length)
{
    const auto fields = readHeader(data, length);
    return fields ? fields->id : ECodecId::RAW;
}

std::uint64_t headerUnpackedLength(const char* data, std::size_t length)
{
    const auto fields = readHeader(data, length);
    return fields ? fields->unpackedLength : 0;
}

std::uint64_t headerPayloadLength(const char* data, std::size_t length)
{
    const auto fields = readHeader(data, length);
    return fields ? fields->payloadLength : 0;
}

// Returns null when the announced payload runs past the end of the data.
const char* headerPayload(const char* data, std::size_t length)
{
    const auto fields = readHeader(data, length);
    return fields && fields->payloadPresent ? fields->payload : nullptr;
}

// Emits 7 bits per byte, lowest group first, and sets the high bit while more bytes follow. Zero
// gives the single byte 00, and 300 gives AC 02. A 64-bit value takes at most 10 bytes, which
// matches readLeb128's limit.
std::string encodeLeb128(std::uint64_t value)
{
    std::string bytes;
    do {
        auto byte = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
        if (value)
            byte |= 0x80;
        bytes += static_cast<char>(byte);
    } while (value);
    return bytes;
}

// There is nothing to set up; returns 1.
int packInitOnce()
{
    return 1;
}

int zipInitOnce()
{
    return 1;
}

} // namespace packbuf
