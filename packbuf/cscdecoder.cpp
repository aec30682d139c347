/*
 * Decompresses a stream of interleaved range-coder and bit-coder blocks into output blocks of at
 * most rawBlockSize bytes. readCscProperties parses a 10-byte header of window, stream-block and
 * raw-block sizes, createCscDecoder checks them and primes both coders, and decodeCscStream then
 * calls decodeBlock repeatedly and writes each block until one decodes to zero bytes;
 * destroyCscDecoder frees the decoder. A block begins with a type read from the bit coder, which
 * selects LZ decoding (optionally followed by word or E8/E9 unfiltering), literal, stored or delta
 * decoding. LZ matches copy from a circular window, and the other kinds copy their finished output
 * into that window. Errors inside decoding are thrown as int codes and turned into return values
 * at these entry points.
 */
#include "cscdecoder.h"

#include "cscmodels.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

namespace packbuf {

using namespace csc;

namespace {

using TBytes = std::vector<unsigned char>;

// The two block kinds double as indexes into the reader's queues; header bit 0x80 selects a
// range-coder block.
enum ECscBlockKind : int {
    BitCoderBlock = 0,
    RangeCoderBlock = 1,
};

// The largest chunk appendToWindow copies with one memcpy.
constexpr std::size_t windowPiece = 8192;
// 1 << 20, so readData extends a block buffer by at most 1 MiB per read.
constexpr std::size_t readPiece = std::size_t(1) << 20;

// Errors travel as plain int codes; createCscDecoder and decodeCscStream catch them and return or
// drop the code.
[[noreturn]] void cscThrowBadData()
{
    throw int(CscBadData);
}

// Raised for short or failed reads and for a block header that claims more than the stream block
// size.
[[noreturn]] void cscThrowReadError()
{
    throw int(CscReadFailed);
}

// In unfilterWords, a byte from firstWordCode through lastWordCode stands for the cscWords entry
// at that code minus firstWordCode, and escapeCode can pass a following byte through as a literal.
constexpr unsigned firstWordCode = cscFirstWordCode;
constexpr unsigned lastWordCode = cscFirstWordCode + cscWordCount - 1;
constexpr unsigned escapeCode = cscEscapeCode;

} // namespace

// Entries are two to four letters long, and unfilterWords copies them without the terminating
// zero.
const char* const cscWords[cscWordCount] = { "ac", "ad", "ai", "al", "am", "an", "ar", "as", "at", "ea", "ec", "ed",
    "ee", "el", "en", "er", "es", "et", "id", "ie", "ig", "il", "in", "io", "is", "it", "of", "ol", "on", "oo", "or",
    "os", "ou", "ow", "ul", "un", "ur", "us", "ba", "be", "ca", "ce", "co", "ch", "de", "di", "ge", "gh", "ha", "he",
    "hi", "ho", "ra", "re", "ri", "ro", "rs", "la", "le", "li", "lo", "ld", "ll", "ly", "se", "si", "so", "sh", "ss",
    "st", "ma", "me", "mi", "ne", "nc", "nd", "ng", "nt", "pa", "pe", "ta", "te", "ti", "to", "th", "tr", "wa", "ve",
    "all", "and", "but", "dow", "for", "had", "hav", "her", "him", "his", "man", "mor", "not", "now", "one", "out",
    "she", "the", "was", "wer", "whi", "whe", "wit", "you", "any", "are", "that", "said", "with", "have", "this",
    "from", "were", "tion" };

namespace {

// Stream blocks of both kinds come interleaved; a block of the kind not wanted now waits in its queue.
class TCscBlockReader
{
public:
    // blockSize is the largest size a block header may claim; the reader keeps the input pointer
    // and does not free it.
    TCscBlockReader(std::uint32_t blockSize, TCscInputStream* input)
        : m_blockSize(blockSize)
        , m_input(input)
    { }

    // A queued block of the wanted kind is served first, so each kind comes out in stream order.
    // Otherwise headers are read until a block of that kind appears, and blocks of the other kind
    // are queued on the way.
    void read(ECscBlockKind kind, TBytes& block)
    {
        auto& queue = m_queues[kind];
        if (!queue.empty()) {
            block = std::move(queue.front());
            queue.pop_front();
            return;
        }
        for (;;) {
            unsigned char header = 0;
            readExactly(&header, 1);
            std::size_t size = m_blockSize;
            // Header bit 0x40 clear means an explicit 24-bit big-endian size follows; set means a
            // full block of m_blockSize bytes. For example, bytes 80 00 10 00 give a range-coder
            // block of 4096 bytes.
            if ((header & 0x40) == 0) {
                unsigned char sizeBytes[3];
                readExactly(sizeBytes, 3);
                size = (std::size_t(sizeBytes[0]) << 16) | (std::size_t(sizeBytes[1]) << 8) | sizeBytes[2];
            }
            // The claimed size is rejected here, before readData allocates anything for it.
            if (size > m_blockSize)
                cscThrowReadError();
            const auto blockKind = (header & 0x80) ? RangeCoderBlock : BitCoderBlock;
            if (blockKind == kind) {
                readData(block, size);
                return;
            }
            // A block of the other kind is read in full and kept for that kind's next read call.
            TBytes other;
            readData(other, size);
            m_queues[blockKind].push_back(std::move(other));
        }
    }

    // Counts header and data bytes alike; decodeCscStream reports it as input progress.
    std::uint64_t bytesRead() const { return m_bytesRead; }

private:
    // The callback receives the stream itself and the count by pointer. Anything other than a 0
    // return with exactly size bytes delivered throws.
    void readExactly(unsigned char* buffer, std::size_t size)
    {
        std::size_t count = size;
        if (m_input->read(m_input, buffer, &count) != 0 || count != size)
            cscThrowReadError();
        m_bytesRead += size;
    }

    // Grown piece by piece, so a size claim larger than the input costs at most one piece.
    void readData(TBytes& block, std::size_t size)
    {
        block.clear();
        while (block.size() < size) {
            const std::size_t done = block.size();
            const std::size_t piece = std::min(readPiece, size - done);
            block.resize(done + piece);
            readExactly(block.data() + done, piece);
        }
    }

    std::uint32_t m_blockSize;
    TCscInputStream* m_input;
    std::array<std::deque<TBytes>, 2> m_queues;
    std::uint64_t m_bytesRead = 0;
};

// The bytes of one coder, refilled block by block from the reader.
class TCscByteSupply
{
public:
    TCscByteSupply(TCscBlockReader& reader, ECscBlockKind kind)
        : m_reader(reader)
        , m_kind(kind)
    { }

    // Replaces the current block with the next one of this coder's kind, which may read and queue
    // blocks of the other kind.
    void nextBlock()
    {
        m_reader.read(m_kind, m_block);
        m_position = 0;
    }

    unsigned char take()
    {
        // Loops, because a header may declare a zero-size block.
        while (m_position == m_block.size())
            nextBlock();
        const unsigned char byte = m_block[m_position++];
        // The next block is fetched as soon as this one is used up.
        if (m_position == m_block.size())
            nextBlock();
        return byte;
    }

    const TBytes& block() const { return m_block; }
    // Sets the position without checking it; restart checks that the block holds at least 5 bytes
    // before skipping to 5. If the block is exactly 5 bytes long, the next take fetches a fresh
    // block.
    void skipTo(std::size_t position) { m_position = position; }

private:
    TCscBlockReader& m_reader;
    ECscBlockKind m_kind;
    TBytes m_block;
    std::size_t m_position = 0;
};

// Adaptive binary range decoder over range-coder blocks, with a 32-bit range and code and
// probabilities scaled to 4096.
class TCscRangeDecoder
{
public:
    explicit TCscRangeDecoder(TCscBlockReader& reader)
        : m_bytes(reader, RangeCoderBlock)
    { }

    // Takes a fresh block: byte 0 is skipped, bytes 1 to 4 are the code.
    void restart()
    {
        m_bytes.nextBlock();
        const TBytes& block = m_bytes.block();
        if (block.size() < 5)
            cscThrowBadData();
        // The range starts at its full 32-bit width, and the code is the big-endian value of bytes
        // 1 to 4.
        m_range = 0xFFFFFFFFu;
        m_code = (std::uint32_t(block[1]) << 24) | (std::uint32_t(block[2]) << 16) | (std::uint32_t(block[3]) << 8)
            | block[4];
        m_bytes.skipTo(5);
    }

    int bit(std::uint16_t& probability)
    {
        // Shifts in one new byte whenever the range has fallen below 2^24.
        if (m_range < (1u << 24)) {
            m_range <<= 8;
            m_code = (m_code << 8) | m_bytes.take();
        }
        // probability is the chance of a 1 as a fraction of 4096, and a code below the bound
        // decodes a 1 and keeps the lower part. For example, with range 0xFFFFFFFF and probability
        // 2048 the bound is 0x7FFFF800.
        const std::uint32_t bound = (m_range >> 12) * probability;
        const bool one = m_code < bound;
        if (one) {
            m_range = bound;
        } else {
            m_code -= bound;
            m_range -= bound;
        }
        adaptProbability(probability, one);
        return one ? 1 : 0;
    }

    // Most significant bit first; the model is indexed from 1.
    std::uint32_t tree(std::uint16_t* model, int bits)
    {
        // With bits 3, m starts at 1 and lies in 8..15 after three bits, so subtracting 8 yields
        // 0..7; the model therefore needs 2^bits entries, and entry 0 is unused.
        std::uint32_t m = 1;
        for (int i = 0; i < bits; ++i)
            m = 2 * m + std::uint32_t(bit(model[m]));
        return m - (1u << bits);
    }

private:
    TCscByteSupply m_bytes;
    std::uint32_t m_range = 0;
    std::uint32_t m_code = 0;
};

// Reads raw bits from bit-coder blocks, buffering whole bytes in m_bits.
class TCscBitDecoder
{
public:
    explicit TCscBitDecoder(TCscBlockReader& reader)
        : m_bytes(reader, BitCoderBlock)
    { }

    void restart()
    {
        m_bytes.nextBlock();
        // Discards any bits left over from the previous block.
        m_bits = 0;
        m_count = 0;
    }

    // 1 to 16 bits, most significant first.
    std::uint32_t take(int n)
    {
        // At most 23 bits are pending after the loop, so high bits lost when the 32-bit buffer
        // shifts are bits that were already consumed.
        while (m_count < n) {
            m_bits = (m_bits << 8) | m_bytes.take();
            m_count += 8;
        }
        m_count -= n;
        return (m_bits >> m_count) & ((1u << n) - 1);
    }

    // A 5-bit width n comes first. n 0 gives 0 or 1 from one more bit, n up to 16 gives 2^n plus n
    // bits, and a larger n reads the n bits in two takes. For example, width 3 followed by bits
    // 101 gives 8 + 5 = 13.
    std::uint32_t integer()
    {
        const int n = int(take(5));
        if (n == 0)
            return take(1);
        if (n <= 16)
            return (1u << n) + take(n);
        const std::uint32_t high = take(n - 16);
        return (1u << n) + (high << 16) + take(16);
    }

    // Splits reads wider than 16 bits into two takes, because take handles at most 16 bits.
    std::uint32_t wide(int n)
    {
        if (n <= 16)
            return take(n);
        const std::uint32_t high = take(n - 16);
        return (high << 16) | take(16);
    }

private:
    TCscByteSupply m_bytes;
    std::uint32_t m_bits = 0;
    int m_count = 0;
};

} // namespace

// All the state of one stream. The window, its position, the LZ state, the repeat distances, the
// models and the previous byte carry over from block to block; only count is reset per block.
struct TCscDecoder
{
    TCscProperties properties;
    TCscBlockReader reader;
    TCscRangeDecoder range;
    TCscBitDecoder bits;
    TCscModels models;
    // Order-1 literal model: 256 contexts, keyed by the previous byte, of 256 tree nodes each.
    std::vector<std::uint16_t> literal;
    std::vector<std::uint16_t> secondLiteral; // made at the first delta block
    TBytes window;
    // The next write index in the circular window, kept below windowSize.
    std::uint32_t position = 0;
    // A base-4 record of the last three LZ symbol kinds (0 literal, 1 new match, 2 short repeat, 3
    // repeat match), held below 64 by the modulo; it selects models.kind and models.repeatIndex.
    std::uint32_t state = 0;
    // The four most recent match distances, most recent first.
    std::uint32_t repeats[4] = {};
    // The last byte placed in the window, used as the literal context.
    unsigned char previous = 0;
    // Working space for unfilterWords and unfilterDelta; it grows and never shrinks.
    TBytes scratch;
    // The decoded block; grown as bytes arrive, up to R.
    TBytes block;
    std::size_t count = 0;

    // The window starts zero-filled, so a match that reaches before the first decoded byte copies
    // zeros. The coders are not primed here; createCscDecoder restarts both.
    TCscDecoder(const TCscProperties& props, TCscInputStream* input)
        : properties(props)
        , reader(props.streamBlockSize, input)
        , range(reader)
        , bits(reader)
        , literal(256 * 256, initialProbability)
        , window(props.windowSize, 0)
    {
        models.reset();
    }

    void put(unsigned char byte)
    {
        // Every decoded byte passes through put, so this single check caps a block at rawBlockSize
        // bytes.
        if (count >= properties.rawBlockSize)
            cscThrowBadData();
        // The buffer doubles from at least 64 KiB, capped at rawBlockSize, and is kept between
        // blocks. With rawBlockSize 100000, the first put allocates 65536 bytes and the 65537th
        // grows the buffer to 100000.
        if (count == block.size())
            block.resize(std::min<std::size_t>(properties.rawBlockSize, std::max<std::size_t>(2 * count, 65536)));
        block[count++] = byte;
    }

    // LZ decoding writes the window as it goes; the other block kinds fill block first and copy it
    // in with appendToWindow.
    void putToWindow(unsigned char byte)
    {
        window[position] = byte;
        if (++position == properties.windowSize)
            position = 0;
        previous = byte;
        put(byte);
    }

    // A three-tier length code: 0..7 through the low tree, 8..15 through the mid tree, and 16..143
    // through the 7-bit high tree.
    std::uint32_t matchLength()
    {
        if (!range.bit(models.lengthChoice1))
            return range.tree(models.lengthLow, 3);
        if (!range.bit(models.lengthChoice2))
            return 8 + range.tree(models.lengthMid, 3);
        return 16 + range.tree(models.lengthHigh, 7);
    }

    // A length equal to escapedLength continues: each 0 flag adds another escapedLength, and a 1
    // flag adds a final matchLength. With escapedLength e, flags 0 then 1 and a final length of 5
    // give 2e + 5.
    std::uint32_t matchLengthWithEscapes()
    {
        std::uint32_t v = matchLength();
        if (v != escapedLength)
            return v;
        for (;;) {
            // No block takes more than R bytes, so a longer run of escapes is corrupt.
            if (v > properties.rawBlockSize)
                cscThrowBadData();
            if (range.bit(models.lengthEscape))
                return v + matchLength();
            v += escapedLength;
        }
    }

    // The copy goes byte by byte through putToWindow, so an overlapping match whose distance is
    // shorter than its length repeats the bytes it has just written.
    void copyMatch(std::uint32_t distance, std::uint32_t length)
    {
        const std::uint32_t w = properties.windowSize;
        if (distance > w)
            cscThrowBadData();
        // The source wraps behind the window's start. For example, window 1024, position 10 and
        // distance 20 give source 1014.
        const std::uint32_t source = position >= distance ? position - distance : position + w - distance;
        // The copy loop indexes both runs without wrapping, so source and destination must both
        // end at or before the window's end. The block must also have room for length more bytes.
        if (std::uint64_t(source) + length > w || std::uint64_t(position) + length > w
            || count + length > properties.rawBlockSize)
            cscThrowBadData();
        for (std::uint32_t i = 0; i < length; ++i)
            putToWindow(window[source + i]);
    }

    // Symbols repeat until the end marker. Kind bit 0 is a literal, bits 1,0,0 a single byte at
    // the latest distance, bits 1,0,1 a repeat of one of four stored distances, and bits 1,1 a new
    // match.
    void decodeLz()
    {
        const std::size_t limit = properties.rawBlockSize;
        for (;;) {
            std::uint16_t* kinds = models.kind[state];
            if (!range.bit(kinds[0])) {
                if (count == limit)
                    cscThrowBadData();
                const unsigned char byte
                    = static_cast<unsigned char>(range.tree(&literal[std::size_t(previous) * 256], 8));
                state = (4 * state) % 64;
                putToWindow(byte);
                continue;
            }
            if (!range.bit(kinds[1])) {
                if (!range.bit(kinds[2])) {
                    if (count == limit)
                        cscThrowBadData();
                    state = (4 * state + 2) % 64;
                    // Short repeat: one byte at the latest distance, with the stored distances
                    // left unchanged.
                    copyMatch(repeats[0], 1);
                    continue;
                }
                // The index 0..3 picks a stored distance, which then moves to the front. For
                // example, {5, 9, 12, 40} with index 2 becomes {12, 5, 9, 40}.
                const std::uint32_t index = range.tree(models.repeatIndex[state], 2);
                // A repeat match is at least 2 bytes long.
                const std::uint32_t length = matchLengthWithEscapes() + 2;
                state = (4 * state + 3) % 64;
                const std::uint32_t distance = repeats[index];
                for (std::uint32_t i = index; i > 0; --i)
                    repeats[i] = repeats[i - 1];
                repeats[0] = distance;
                copyMatch(distance, length);
                continue;
            }
            const std::uint32_t v = matchLengthWithEscapes();
            // The length code, capped at 6, selects which slot tree to use and how many slot bits
            // to read.
            const TSlotTree& tree = slotTrees[std::min<std::uint32_t>(v, 6)];
            const std::uint32_t slot = range.tree(models.slot + tree.offset, tree.bits);
            std::uint32_t value = slot;
            // Slots 0..2 are the value itself. From slot 3 on, the value is slotBase plus 4
            // reversed align bits, and from slot 7 on it also includes slot - 6 raw bits from the
            // bit coder, placed above those 4 bits.
            if (slot >= 3) {
                std::uint32_t extra = 0;
                if (slot >= 7)
                    extra = bits.wide(int(slot) - 6) << 4;
                value = slotBase(slot) + extra + reverse4(range.tree(models.align[slot], 4));
            }
            state = (4 * state + 1) % 64;
            // The end marker value with length code 0 ends the block instead of copying anything.
            if (value == endMarkerValue && v == 0)
                return;
            // The stored value is the distance minus 1 and the length code is the length minus 2,
            // so the shortest new match is 2 bytes at distance 1.
            const std::uint32_t distance = value + 1;
            const std::uint32_t length = v + 2;
            // The new distance goes to the front, and the oldest of the four is dropped.
            repeats[3] = repeats[2];
            repeats[2] = repeats[1];
            repeats[1] = repeats[0];
            repeats[0] = distance;
            copyMatch(distance, length);
        }
    }

    // Copies the finished block into the circular window in pieces that stop at the window's end.
    // With window 1000, position 900 and 250 bytes, 100 bytes go to the end, position wraps to 0,
    // and the last 150 follow.
    void appendToWindow()
    {
        const std::uint32_t w = properties.windowSize;
        std::size_t done = 0;
        while (done < count) {
            const std::size_t piece = std::min({ windowPiece, count - done, std::size_t(w - position) });
            std::memcpy(window.data() + position, block.data() + done, piece);
            done += piece;
            position += std::uint32_t(piece);
            if (position == w)
                position = 0;
        }
    }

    // The length of a literal, stored or delta block, rejected when it exceeds rawBlockSize.
    std::uint32_t blockLength()
    {
        const std::uint32_t n = bits.integer();
        if (n > properties.rawBlockSize)
            cscThrowBadData();
        return n;
    }

    // Decodes n bytes as runs or as order-1 literals from secondLiteral. A run repeats the byte
    // just before it, so it cannot come first.
    void decodeDelta(std::uint32_t n)
    {
        if (secondLiteral.empty())
            secondLiteral.assign(256 * 256, initialProbability);
        unsigned char last = 0;
        std::uint32_t i = 0;
        while (i < n) {
            if (range.bit(models.runFlag)) {
                // Runs are at least runBaseLength long and must end within n; the 64-bit sum
                // cannot wrap.
                const std::uint64_t run = std::uint64_t(matchLengthWithEscapes()) + runBaseLength;
                if (i == 0 || i + run > n)
                    cscThrowBadData();
                // i equals count here, so block[i - 1] is the byte decoded last.
                const unsigned char byte = block[i - 1];
                for (std::uint64_t k = 0; k < run; ++k)
                    put(byte);
                i += std::uint32_t(run);
                last = byte;
                continue;
            }
            // The context is the last byte decoded, whether it came from a literal or a run.
            last = static_cast<unsigned char>(range.tree(&secondLiteral[std::size_t(last) * 256], 8));
            put(last);
            ++i;
        }
    }

    // Rewrites the LZ output into exactly length bytes, reading input from the start of the same
    // block: i counts output and j counts input, and running out of input first is corrupt.
    void unfilterWords(std::size_t length)
    {
        scratch.resize(std::max(scratch.size(), length));
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < length) {
            if (j >= length)
                cscThrowBadData();
            const unsigned c = block[j++];
            if (c >= firstWordCode && c <= lastWordCode) {
                const char* word = cscWords[c - firstWordCode];
                const std::size_t letters = std::strlen(word);
                if (i + letters > length)
                    cscThrowBadData();
                std::memcpy(scratch.data() + i, word, letters);
                i += letters;
                continue;
            }
            // escapeCode followed by a byte above 129 emits that byte alone; otherwise escapeCode
            // is copied as an ordinary byte.
            if (c == escapeCode && j < length && block[j] > 129) {
                scratch[i++] = block[j++];
                continue;
            }
            scratch[i++] = static_cast<unsigned char>(c);
        }
        std::memcpy(block.data(), scratch.data(), length);
    }

    // Reverses the E8/E9 filter. For a 0xE8 or 0xE9 byte at p with at least five bytes after it,
    // the little-endian 4-byte operand is turned from an absolute value back into one relative to
    // p + 5.
    void unfilterE8E9(std::size_t n)
    {
        std::size_t next = 5;
        for (std::size_t p = 0; p + 6 <= n; ++p) {
            // Once an opcode is taken, next becomes p + 9, so its four operand bytes are not
            // scanned and the next candidate is p + 4 or later, even when the operand is left
            // unchanged.
            if (p + 5 < next || (block[p] != 0xE8 && block[p] != 0xE9))
                continue;
            next = p + 9;
            unsigned char* operand = block.data() + p + 1;
            const std::uint32_t stored = std::uint32_t(operand[0]) | (std::uint32_t(operand[1]) << 8)
                | (std::uint32_t(operand[2]) << 16) | (std::uint32_t(operand[3]) << 24);
            // The 2^24 bias maps operands in [-2^24, 2^24) to [0, 2^25); operands outside that
            // range stay as stored.
            std::uint32_t y = stored + (1u << 24);
            if (y >= (1u << 25))
                continue;
            // Swaps bytes 0 and 2, then rotates the 25-bit value left by one, so bit 24 returns as
            // bit 0.
            y = (y & 0xFF00FF00u) | ((y & 0xFF) << 16) | ((y >> 16) & 0xFF);
            const std::uint32_t x = ((y << 1) | (y >> 24)) & ((1u << 25) - 1);
            // Subtracting p + 5 modulo 2^25 and removing the bias gives the relative operand,
            // which is written back little-endian.
            const std::uint32_t v = ((x - std::uint32_t(p + 5)) & ((1u << 25) - 1)) - (1u << 24);
            for (int k = 0; k < 4; ++k)
                operand[k] = static_cast<unsigned char>(v >> (8 * k));
        }
    }

    // The input holds differences lane by lane, each lane being positions q, q + stride, and so
    // on; one running sum carried across all lanes rebuilds the bytes. With stride 2, inputs 1, 2,
    // 3, 4 fill positions 0, 2, 1, 3 with 1, 3, 6, 10.
    void unfilterDelta(std::size_t n, std::size_t stride)
    {
        // A block shorter than minimumDeltaFilterLength is left as decoded.
        if (n < minimumDeltaFilterLength)
            return;
        scratch.resize(std::max(scratch.size(), n));
        std::memcpy(scratch.data(), block.data(), n);
        unsigned char sum = 0;
        std::size_t k = 0;
        for (std::size_t lane = 0; lane < std::min(stride, n); ++lane) {
            for (std::size_t q = lane; q < n; q += stride) {
                sum = static_cast<unsigned char>(sum + scratch[k++]);
                block[q] = sum;
            }
        }
    }

    // Both coders jump to fresh blocks of their kind, dropping the unread bytes of their current
    // ones.
    void restartCoders()
    {
        range.restart();
        bits.restart();
    }

    // Decodes one block into `block`; its length is `count`.
    void decodeBlock()
    {
        count = 0;
        // The block type comes from the bit coder; delta types map to strides through
        // deltaStrides.
        const std::uint32_t type = bits.integer();
        switch (type) {
        case LzData:
            decodeLz();
            break;
        case WordFilteredData:
            bits.integer(); // the encoder's block length; the LZ symbols carry their own
            decodeLz();
            // The word and E8/E9 filters run after decodeLz has written the window, so the window
            // keeps the filtered bytes while the output gets the unfiltered ones.
            unfilterWords(count);
            break;
        case E8E9FilteredData:
            decodeLz();
            unfilterE8E9(count);
            break;
        case LiteralData: {
            const std::uint32_t n = blockLength();
            for (std::uint32_t i = 0; i < n; ++i) {
                // Literal blocks share the LZ literal model and previous byte, so their context
                // carries across blocks.
                previous = static_cast<unsigned char>(range.tree(&literal[std::size_t(previous) * 256], 8));
                put(previous);
            }
            appendToWindow();
            break;
        }
        case StoredData: {
            const std::uint32_t n = blockLength();
            for (std::uint32_t i = 0; i < n; ++i)
                put(static_cast<unsigned char>(bits.take(8)));
            appendToWindow();
            break;
        }
        // count stays 0, which decodeCscStream treats as the end of the stream.
        case EndOfStream:
            break;
        default: {
            // Any other type must be a delta type; its stride is indexed from DeltaStride1.
            if (type < DeltaStride1 || type > DeltaStride8)
                cscThrowBadData();
            const std::uint32_t n = blockLength();
            decodeDelta(n);
            unfilterDelta(n, deltaStrides[type - DeltaStride1]);
            // Delta output is unfiltered before it enters the window.
            appendToWindow();
            break;
        }
        }
        // Every block type ends with this flag; a value of 1 moves both coders to fresh blocks.
        if (bits.integer() == 1)
            restartCoders();
    }
};

// Reads 10 header bytes without checking them: a 32-bit big-endian window size, then 24-bit
// big-endian stream and raw block sizes. Bytes 00 10 00 00 01 00 00 04 00 00 give 1048576, 65536
// and 262144.
TCscProperties readCscProperties(const unsigned char* bytes)
{
    TCscProperties properties;
    properties.windowSize
        = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | bytes[3];
    properties.streamBlockSize = (std::uint32_t(bytes[4]) << 16) | (std::uint32_t(bytes[5]) << 8) | bytes[6];
    properties.rawBlockSize = (std::uint32_t(bytes[7]) << 16) | (std::uint32_t(bytes[8]) << 8) | bytes[9];
    return properties;
}

// Returns null for a missing input or read callback, a zero size, or a window above
// cscMaxWindowSize. A failed allocation or a thrown error while priming also gives null.
TCscDecoder* createCscDecoder(const TCscProperties& properties, TCscInputStream* input)
{
    if (!input || !input->read || properties.windowSize == 0 || properties.windowSize > cscMaxWindowSize
        || properties.streamBlockSize == 0 || properties.rawBlockSize == 0)
        return nullptr;
    TCscDecoder* decoder = nullptr;
    try {
        decoder = new TCscDecoder(properties, input);
        // Priming reads the first block of each kind, so input is already consumed here.
        decoder->range.restart();
        decoder->bits.restart();
        return decoder;
    } catch (const std::bad_alloc&) {
    } catch (int) { }
    // decoder is still null if the constructor threw, and deleting null does nothing.
    delete decoder;
    return nullptr;
}

// Returns CscBadData for missing arguments or a failed allocation, the thrown code for decoding
// errors, and CscSuccess at the first empty block. Progress reports input bytes read and output
// bytes written.
int decodeCscStream(TCscDecoder* decoder, TCscOutputStream* output, TCscProgressCallback progress, void* context)
{
    if (!decoder || !output || !output->write)
        return CscBadData;
    std::uint64_t written = 0;
    for (;;) {
        try {
            decoder->decodeBlock();
        } catch (int code) {
            return code;
        } catch (const std::bad_alloc&) {
            return CscBadData;
        }
        if (decoder->count == 0)
            return CscSuccess;
        // A short write stops decoding with CscWriteFailed.
        if (output->write(output, decoder->block.data(), decoder->count) != decoder->count)
            return CscWriteFailed;
        written += decoder->count;
        if (progress)
            progress(context, decoder->reader.bytesRead(), written);
    }
}

// Takes the pointer by reference so the caller's copy is set to null.
void destroyCscDecoder(TCscDecoder*& decoder)
{
    delete decoder;
    decoder = nullptr;
}

} // namespace packbuf
