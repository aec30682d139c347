/*
 * Compresses a whole input stream. readInput loads it into memory, encodeCscStream cuts it into
 * raw blocks of rawBlockSize bytes, and encodeRawBlock classifies pieces of up to 8192 bytes and
 * writes each run of same-typed pieces as one block: LZ, word-filtered or call-filtered LZ,
 * literal, stored or delta. Coded symbols go to an adaptive binary range coder and plain bits to a
 * separate bit coder, each feeding its own TCscBlockSink, which frames the bytes as stream blocks
 * on the output. Models, literal tables, repeat distances, the state and the hash chains live in
 * TCscEncoder and carry over from block to block, while encodeBlock flushes and restarts both
 * coders after a raw block's last block. Callers use createCscEncoder, then encodeCscStream once,
 * then destroyCscEncoder.
 */
#include "cscencoder.h"

#include "cscmodels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace packbuf {

using namespace csc;

namespace {

using TBytes = std::vector<unsigned char>;

// copyRoom cuts every match and repeat to this many bytes, which bounds the lengths handed to the
// length coder.
constexpr std::uint32_t maxMatchLength = 2048;
// Match-finder hash width: head has 2^18 = 262144 slots, each holding the last position whose
// three bytes hashed there.
constexpr int hashBits = 18;
// readInput grows data by this 1 MiB step for each read call.
constexpr std::size_t readPiece = std::size_t(1) << 20;

// Raw blocks are classified in pieces of this size; shorter ones tell too little and keep the type before them.
constexpr std::size_t classifiedPiece = 8192;
constexpr std::size_t smallestClassifiedPiece = 512;
// Shorter text blocks gain too little from the word filter to pay for it.
constexpr std::size_t smallestWordFilteredBlock = 16384;
// The repetition check hashes four bytes into the 2^16 = 65536 slots of repeatHead.
constexpr int repeatHashBits = 16;

// Queues one coder's bytes and hands them out as stream blocks of at most S bytes.
class TCscBlockSink
{
public:
    // rangeKind sets bit 0x80 in every header this sink writes, so the range coder's blocks can be
    // told from the bit coder's, whose header byte starts at 0x00.
    TCscBlockSink(std::uint32_t blockSize, bool rangeKind)
        : m_blockSize(blockSize)
        , m_header(rangeKind ? 0x80 : 0x00)
    { }

    void put(unsigned char byte, TCscOutputStream* output)
    {
        m_pending.push_back(byte);
        // Full blocks leave only once two are queued, so the segment's end can still be cut freely.
        if (m_pending.size() >= 2 * std::size_t(m_blockSize)) {
            // Writes exactly one full block, so at least m_blockSize bytes stay queued afterwards.
            writeBlock(output, m_blockSize);
        }
    }

    // Writes everything queued. The last block never holds a single byte when a block precedes it:
    // the decoder may stop one byte short of a range-coder segment's end and would then never read a
    // lone padding byte, taking it for the next segment's first block.
    void flush(TCscOutputStream* output)
    {
        while (!m_pending.empty()) {
            std::size_t size = std::min<std::size_t>(m_blockSize, m_pending.size());
            // For example, with 65536-byte blocks and 65537 bytes left, a 65535-byte block goes
            // first and a 2-byte block follows, instead of 65536 and 1.
            if (m_pending.size() == std::size_t(m_blockSize) + 1)
                size = m_blockSize - 1;
            writeBlock(output, size);
        }
    }

    bool failed() const { return m_failed; }

private:
    // A full-size block gets a one-byte header with bit 0x40 set. Any other size gets a four-byte
    // header whose last three bytes hold the size big-endian, so 300 bytes in a bit block gives 00
    // 00 01 2C. Sizes fit because createCscEncoder keeps the block size at most 0xFFFFFF.
    void writeBlock(TCscOutputStream* output, std::size_t size)
    {
        unsigned char header[4] = { m_header, 0, 0, 0 };
        std::size_t headerSize = 1;
        if (size == m_blockSize) {
            header[0] |= 0x40;
        } else {
            header[1] = static_cast<unsigned char>(size >> 16);
            header[2] = static_cast<unsigned char>(size >> 8);
            header[3] = static_cast<unsigned char>(size);
            headerSize = 4;
        }
        // After the first failed write nothing more is written, but the bytes still leave the
        // queue so it stops growing; failed() reports the failure to encodeCscStream.
        if (!m_failed
            && (output->write(output, header, headerSize) != headerSize
                || output->write(output, m_pending.data(), size) != size))
            m_failed = true;
        m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(size));
    }

    std::uint32_t m_blockSize;
    unsigned char m_header;
    TBytes m_pending;
    bool m_failed = false;
};

// The longest distance a match of the given length can code: the slot tree of length code 0 ends at
// slot 7 (whose top value is the end marker), those of codes 1 and 2 at slot 15.
std::uint64_t maxDistanceFor(std::uint32_t length)
{
    // Lengths here are byte counts, while matchSymbol receives length - 2, so length 2 is length
    // code 0 and lengths 3 and 4 are codes 1 and 2.
    if (length == 2)
        return 64;
    if (length <= 4)
        return (std::uint64_t(1) << 14) + 1;
    return (std::uint64_t(1) << 30) + 1;
}

// 100 x log2(16i + 8): the cost in hundredths of a bit of a count of about 16i.
struct TCostTable
{
    // Entry i holds 100 x log2(16i + 8); at(100) reads entry 6, which is 100 x log2(104), about
    // 670.
    std::uint32_t value[512];

    TCostTable()
    {
        for (int i = 0; i < 512; ++i)
            value[i] = std::uint32_t(std::lround(100.0 * std::log2(16.0 * i + 8.0)));
    }

    // Counts of 8176 and above all share the last entry, which is enough for histograms of a
    // classified piece of at most 8192 bytes.
    std::uint32_t at(std::size_t count) const { return value[std::min<std::size_t>(count >> 4, 511)]; }

    // Order-0 cost of a histogram, in hundredths of a bit.
    std::uint64_t cost(const std::uint32_t* histogram, std::size_t n) const
    {
        // Each byte value costs about log2(n / count) bits per occurrence, so the sum approximates
        // n times the order-0 entropy; a piece made of one repeated byte costs 0.
        const std::uint32_t whole = at(n);
        std::uint64_t total = 0;
        for (int c = 0; c < 256; ++c)
            if (histogram[c])
                total += std::uint64_t(histogram[c]) * (whole - at(histogram[c]));
        return total;
    }
};

// The letter trie of the word table: each node's children by letter and the code of the word ending there.
class TWordTrie
{
public:
    TWordTrie()
    {
        // Node 0 is the root. No node ever links back to it, so a child index of 0 means no child.
        m_nodes.emplace_back();
        for (std::size_t w = 0; w < cscWordCount; ++w) {
            std::size_t node = 0;
            for (const char* letter = cscWords[w]; *letter; ++letter) {
                // Word letters must lie in 'a'..'z', and node indexes must fit the 16-bit child
                // fields.
                const int index = *letter - 'a';
                if (m_nodes[node].child[index] == 0) {
                    m_nodes[node].child[index] = std::uint16_t(m_nodes.size());
                    m_nodes.emplace_back();
                }
                node = m_nodes[node].child[index];
            }
            // A code of 0 means no word ends at the node; word w gets cscFirstWordCode + w.
            m_nodes[node].code = static_cast<unsigned char>(cscFirstWordCode + w);
        }
    }

    // The code and length of the longest word at the start of bytes[0..n), or length 0.
    std::pair<unsigned char, std::size_t> longestWord(const unsigned char* bytes, std::size_t n) const
    {
        // Walks lowercase letters down the trie and keeps the deepest node that ends a word,
        // stopping at the first other byte or missing branch. If the table held both "the" and
        // "there", the input "theres" would give the code of "there" and length 5.
        std::pair<unsigned char, std::size_t> best { 0, 0 };
        std::size_t node = 0;
        for (std::size_t k = 0; k < n && bytes[k] >= 'a' && bytes[k] <= 'z'; ++k) {
            node = m_nodes[node].child[bytes[k] - 'a'];
            if (node == 0)
                break;
            if (m_nodes[node].code)
                best = { m_nodes[node].code, k + 1 };
        }
        return best;
    }

private:
    struct TNode
    {
        std::uint16_t child[26] = {};
        unsigned char code = 0;
    };
    std::vector<TNode> m_nodes;
};

// A length of 0 means no match was found.
struct TMatch
{
    std::uint32_t length = 0;
    std::uint32_t distance = 0;
};

} // namespace

struct TCscEncoder
{
    TCscProperties properties;
    int level;
    TCscInputStream* input;
    TCscOutputStream* output = nullptr;
    // The whole input, read at once. Every position in the chains and matches is an index into it,
    // and the filters rewrite parts of it in place.
    TBytes data;

    TCscBlockSink rangeSink;
    TCscBlockSink bitSink;
    TCscModels models;
    // One 256-node bit tree per previous byte value, 65536 probabilities in all, shared by LZ
    // literals and literal blocks.
    std::vector<std::uint16_t> literal;
    // Delta blocks' literal trees, with the previous literal-coded delta byte as context.
    std::vector<std::uint16_t> secondLiteral; // made at the first delta block

    // Range coder state: low keeps a carry in bit 32; cache is the last byte not yet written, and
    // cacheSize counts it plus the 0xFF bytes held behind it, which a later carry could still
    // change.
    std::uint64_t low = 0;
    std::uint32_t range = 0xFFFFFFFFu;
    unsigned char cache = 0;
    std::uint64_t cacheSize = 1;
    // Bit coder state: bits are gathered most significant first until a byte is full.
    std::uint32_t bitAccumulator = 0;
    int bitCount = 0;

    // The kinds of the last three symbols, two bits each (0 literal, 1 match, 2 short repeat, 3
    // repeat); state 6 becomes 24 after a literal. It selects the kind and repeat-index models.
    std::uint32_t state = 0;
    // The four latest match distances, most recent first. A 0 entry makes copyRoom return 0, so it
    // never yields a repeat.
    std::uint32_t repeats[4] = {};
    // The literal context as the decoder keeps it: LZ and literal blocks set it, stored and delta blocks do not.
    unsigned char previous = 0;
    // head maps a three-byte hash to the latest inserted position, chain maps a position to the
    // previous one with that hash, and -1 ends the list; inserted is the first position not yet
    // linked.
    std::vector<std::int32_t> head;
    std::vector<std::int32_t> chain;
    std::size_t inserted = 0;

    const TCostTable costs;
    const TWordTrie words;
    // Where each 4-byte sequence was last seen, for telling repetitive pieces from the rest.
    std::vector<std::int32_t> repeatHead;
    // Kept across raw blocks, so a short tail piece takes the type of the piece before it, even
    // one in an earlier raw block.
    std::uint32_t lastPieceType = LzData;
    // Work buffer shared by the word and call filters and by delta coding.
    TBytes scratch;
    // Set when a block type could not be coded; encodeCscStream then reports CscBadData.
    bool skippedBlock = false;

    // chain is sized later, in encodeCscStream, once the input length is known.
    TCscEncoder(const TCscProperties& props, int encoderLevel, TCscInputStream* in)
        : properties(props)
        , level(encoderLevel)
        , input(in)
        , rangeSink(props.streamBlockSize, true)
        , bitSink(props.streamBlockSize, false)
        , literal(256 * 256, initialProbability)
        , head(std::size_t(1) << hashBits, -1)
        , repeatHead(std::size_t(1) << repeatHashBits, -1)
    {
        models.reset();
    }

    // --- coders ---
    void shiftLow()
    {
        if (std::uint32_t(low) < 0xFF000000u || (low >> 32) != 0) {
            const auto carry = static_cast<unsigned char>(low >> 32);
            unsigned char pending = cache;
            do {
                rangeSink.put(static_cast<unsigned char>(pending + carry), output);
                pending = 0xFF;
            } while (--cacheSize != 0);
            cache = static_cast<unsigned char>(low >> 24);
        }
        ++cacheSize;
        low = (low & 0x00FFFFFFu) << 8;
    }

    // probability is a 12-bit chance of a 1, and a 1 keeps the lower part, bound, of the range.
    // With the full range and probability 2048, bound is 0xFFFFF x 2048 = 0x7FFFF800, about half.
    // When range drops below 2^24, one byte is shifted out.
    void bit(std::uint16_t& probability, std::uint32_t value)
    {
        const std::uint32_t bound = (range >> 12) * probability;
        if (value) {
            range = bound;
        } else {
            low += bound;
            range -= bound;
        }
        adaptProbability(probability, value != 0);
        if (range < (1u << 24)) {
            range <<= 8;
            shiftLow();
        }
    }

    // Codes bits most significant first, each under the node reached so far, starting at node 1;
    // the model needs 2^bits entries. Value 5 in 3 bits codes 1, 0, 1 under nodes 1, 3 and 6.
    void tree(std::uint16_t* model, int bits, std::uint32_t value)
    {
        std::uint32_t m = 1;
        for (int i = bits - 1; i >= 0; --i) {
            const std::uint32_t b = (value >> i) & 1;
            bit(model[m], b);
            m = 2 * m + b;
        }
    }

    // Plain bits, most significant first, packed into bytes for the bit sink.
    void rawBits(std::uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            bitAccumulator = (bitAccumulator << 1) | ((value >> i) & 1);
            if (++bitCount == 8) {
                bitSink.put(static_cast<unsigned char>(bitAccumulator), output);
                bitAccumulator = 0;
                bitCount = 0;
            }
        }
    }

    // Values wider than 16 bits are written high part first, then the low 16 bits.
    void wideBits(std::uint32_t value, int count)
    {
        if (count > 16) {
            rawBits(value >> 16, count - 16);
            rawBits(value & 0xFFFF, 16);
        } else {
            rawBits(value, count);
        }
    }

    // Five bits give the position n of the leading one, then the n bits below it follow. 1000 has
    // n = 9 and is sent as 9, then 488 in nine bits; 0 and 1 take five zero bits and one more bit.
    void integer(std::uint32_t value)
    {
        if (value < 2) {
            rawBits(0, 5);
            rawBits(value, 1);
            return;
        }
        int n = 31;
        while (!(value >> n))
            --n;
        rawBits(std::uint32_t(n), 5);
        wideBits(value - (std::uint32_t(1) << n), n);
    }

    // Both coders end their segment: five range-coder bytes and a padding byte; the bit coder's last
    // partial byte left-aligned and a zero byte.
    void flushCoders()
    {
        for (int i = 0; i < 5; ++i)
            shiftLow();
        rangeSink.put(0, output);
        if (bitCount > 0)
            bitSink.put(static_cast<unsigned char>(bitAccumulator << (8 - bitCount)), output);
        bitSink.put(0, output);
        rangeSink.flush(output);
        bitSink.flush(output);
        // Only the coder state restarts; the adaptive models keep what they have learned.
        low = 0;
        range = 0xFFFFFFFFu;
        cache = 0;
        cacheSize = 1;
        bitAccumulator = 0;
        bitCount = 0;
    }

    // --- symbols ---
    void length(std::uint32_t v)
    {
        if (v < 8) {
            bit(models.lengthChoice1, 0);
            tree(models.lengthLow, 3, v);
        } else if (v < 16) {
            bit(models.lengthChoice1, 1);
            bit(models.lengthChoice2, 0);
            tree(models.lengthMid, 3, v - 8);
        } else {
            bit(models.lengthChoice1, 1);
            bit(models.lengthChoice2, 1);
            tree(models.lengthHigh, 7, v - 16);
        }
    }

    // Larger values send escapedLength, then one 0 bit for each further whole escapedLength, a 1
    // bit, and the remainder. With E for escapedLength, 2E + 5 gives length(E), 0, 1, length(5).
    void lengthWithEscapes(std::uint32_t v)
    {
        if (v < escapedLength) {
            length(v);
            return;
        }
        length(escapedLength);
        std::uint32_t rest = v - escapedLength;
        for (; rest >= escapedLength; rest -= escapedLength)
            bit(models.lengthEscape, 0);
        bit(models.lengthEscape, 1);
        length(rest);
    }

    void matchSymbol(std::uint32_t v, std::uint32_t value)
    {
        // Kind bits 1, 1 mark a match; v is the length code and value is the distance minus one,
        // or the end marker.
        bit(models.kind[state][0], 1);
        bit(models.kind[state][1], 1);
        lengthWithEscapes(v);
        // Values 0-2 are their own slots, 3-18 go to slot 3, 19-24 to slot 5, 25-32 to slot 6, and
        // larger values to the smallest slot s from 7 up with 2^(s-1) >= value, so 100 lands in
        // slot 8. Slot 4 is never chosen.
        std::uint32_t slot = value;
        if (value >= 3) {
            if (value <= 18)
                slot = 3;
            else if (value <= 24)
                slot = 5;
            else if (value <= 32)
                slot = 6;
            else
                for (slot = 7; (std::uint64_t(1) << (slot - 1)) < value; ++slot) { }
        }
        // Length codes above 6 share the tree of code 6; slotTrees gives each tree's offset into
        // the slot model and its bit count.
        const TSlotTree& slotTree = slotTrees[std::min<std::uint32_t>(v, 6)];
        tree(models.slot + slotTree.offset, slotTree.bits, slot);
        if (slot >= 3) {
            // The offset inside the slot is sent as raw bits above its low four (slot - 6 of them
            // from slot 7 up, so two for slot 8), then the low four bits reversed under the slot's
            // align model.
            const std::uint32_t offset = value - slotBase(slot);
            if (slot >= 7)
                wideBits(offset >> 4, int(slot) - 6);
            tree(models.align[slot], 4, reverse4(offset & 15));
        }
        state = (4 * state + 1) % 64;
    }

    void literalSymbol(unsigned char byte, unsigned char context)
    {
        bit(models.kind[state][0], 0);
        // The context is the previous byte, chosen by the caller.
        tree(&literal[std::size_t(context) * 256], 8, byte);
        state = (4 * state) % 64;
    }

    void shortRepeatSymbol()
    {
        // Kind bits 1, 0, 0: one byte copied from the distance in repeats[0], whose order stays as
        // it is.
        bit(models.kind[state][0], 1);
        bit(models.kind[state][1], 0);
        bit(models.kind[state][2], 0);
        state = (4 * state + 2) % 64;
    }

    void repeatSymbol(std::uint32_t index, std::uint32_t matchLength)
    {
        // Kind bits 1, 0, 1, then the two-bit index and length - 2. The used distance moves to the
        // front, so {10, 20, 30, 40} with index 2 becomes {30, 10, 20, 40}.
        bit(models.kind[state][0], 1);
        bit(models.kind[state][1], 0);
        bit(models.kind[state][2], 1);
        tree(models.repeatIndex[state], 2, index);
        lengthWithEscapes(matchLength - 2);
        state = (4 * state + 3) % 64;
        const std::uint32_t distance = repeats[index];
        for (std::uint32_t i = index; i > 0; --i)
            repeats[i] = repeats[i - 1];
        repeats[0] = distance;
    }

    void newMatchSymbol(std::uint32_t distance, std::uint32_t matchLength)
    {
        matchSymbol(matchLength - 2, distance - 1);
        // A new distance enters at the front and the oldest of the four drops out.
        repeats[3] = repeats[2];
        repeats[2] = repeats[1];
        repeats[1] = repeats[0];
        repeats[0] = distance;
    }

    // --- match finding ---
    std::uint32_t hashAt(std::size_t p) const
    {
        // Reads data[p..p+2], so callers keep p + 3 within data; the multiplicative hash keeps its
        // top 18 bits.
        const std::uint32_t v = data[p] | (std::uint32_t(data[p + 1]) << 8) | (std::uint32_t(data[p + 2]) << 16);
        return (v * 2654435761u) >> (32 - hashBits);
    }

    void insertUpTo(std::size_t end)
    {
        // Links each position below end into its hash chain once. The last two positions of data
        // have no three bytes to hash and are passed over. end must not go backwards.
        for (; inserted < end; ++inserted) {
            if (inserted + 3 > data.size())
                continue;
            const std::uint32_t h = hashAt(inserted);
            chain[inserted] = head[h];
            head[h] = std::int32_t(inserted);
        }
    }

    // The most bytes a copy from distance back may take at absolute position a: the decoder's circular
    // window must not be crossed by the source or the target.
    std::uint32_t copyRoom(std::size_t a, std::uint32_t distance, std::size_t blockEnd) const
    {
        const std::uint32_t w = properties.windowSize;
        if (distance == 0 || distance > w || distance > a)
            return 0;
        const std::uint32_t position = std::uint32_t(a % w);
        // With a 65536-byte window, position 65530 and distance 100, source is 65430 and room is
        // min(6, 106) = 6, so the copy stops at the window's end.
        const std::uint32_t source = position >= distance ? position - distance : position + w - distance;
        std::uint64_t room = std::min<std::uint64_t>(w - position, w - source);
        room = std::min<std::uint64_t>(room, blockEnd - a);
        return std::uint32_t(std::min<std::uint64_t>(room, maxMatchLength));
    }

    std::uint32_t matchLengthAt(std::size_t a, std::uint32_t distance, std::uint32_t room) const
    {
        std::uint32_t n = 0;
        // Compares forward from a, so when distance is shorter than the length, the copy overlaps
        // the bytes it produces, as in runs.
        while (n < room && data[a + n] == data[a - distance + n])
            ++n;
        return n;
    }

    TMatch findMatch(std::size_t a, std::size_t blockEnd) const
    {
        TMatch best;
        if (a + 3 > data.size())
            return best;
        // Chain steps per position: 4 at level 1, 1024 at level 9.
        const int maxCandidates = 2 << level;
        std::int32_t candidate = head[hashAt(a)];
        for (int tries = 0; candidate >= 0 && tries < maxCandidates; ++tries) {
            const std::size_t distance = a - std::size_t(candidate);
            // Chains run from near to far, so once a candidate is too far, every later one is too;
            // 2^30 + 1 is the farthest distance any length can code.
            if (distance > properties.windowSize || distance > maxDistanceFor(5))
                break;
            const std::uint32_t room = copyRoom(a, std::uint32_t(distance), blockEnd);
            const std::uint32_t n = matchLengthAt(a, std::uint32_t(distance), room);
            // A longer match is kept only if its length code can reach its distance; a match that
            // fills all the room cannot be beaten.
            if (n >= 3 && n > best.length && distance <= maxDistanceFor(n)) {
                best = { n, std::uint32_t(distance) };
                if (n == room)
                    break;
            }
            candidate = chain[std::size_t(candidate)];
        }
        return best;
    }

    // --- classification ---
    std::uint32_t repeatHashAt(std::size_t p) const
    {
        std::uint32_t v;
        // Reads four bytes in native byte order; callers keep p + 4 within data.
        std::memcpy(&v, data.data() + p, 4);
        return (v * 2654435761u) >> (32 - repeatHashBits);
    }

    // Bytes of the piece that repeat earlier data in runs long enough to pay for a match: a run must
    // stand for at least 32 bits at the piece's order-0 cost.
    std::size_t repeatedBytes(std::size_t start, std::size_t n, std::uint64_t bitCost)
    {
        // The shortest run worth a match: 3200n / bitCost is 32 bits divided by the bits per byte.
        // At 4 bits per byte over 8192 bytes, bitCost is 3276800 and the run must reach 8 bytes;
        // the clamp keeps it within 4..64.
        const std::size_t shortestRun
            = std::clamp<std::size_t>(std::size_t(3200 * n / std::max<std::uint64_t>(bitCost, 1)), 4, 64);
        const std::size_t total = data.size();
        const std::size_t end = start + n;
        std::size_t repeated = 0;
        std::size_t i = start;
        auto& heads = repeatHead;
        while (i < end && i + 4 <= total) {
            const std::uint32_t h = repeatHashAt(i);
            // Only the latest position with the same hash is tried, and repeatHead keeps these
            // positions across pieces and raw blocks.
            const std::int32_t candidate = heads[h];
            heads[h] = std::int32_t(i);
            if (candidate >= 0 && i - std::size_t(candidate) <= properties.windowSize) {
                const std::size_t limit = std::min<std::size_t>(total - i, 256);
                std::size_t length = 0;
                while (length < limit && data[std::size_t(candidate) + length] == data[i + length])
                    ++length;
                if (length >= shortestRun) {
                    // Only the part inside the piece counts. The positions skipped are still
                    // hashed so later pieces can find them.
                    const std::size_t step = std::min(length, end - i);
                    for (std::size_t k = 1; k < step && i + k + 4 <= total; ++k)
                        heads[repeatHashAt(i + k)] = std::int32_t(i + k);
                    repeated += step;
                    i += step;
                    continue;
                }
            }
            ++i;
        }
        return repeated;
    }

    std::uint32_t classifyPiece(std::size_t start, std::size_t n)
    {
        // Tries the types in a fixed order and takes the first that fits: text, calls, repetition,
        // delta, evenly spread bytes, few distinct bytes, else LZ.
        const unsigned char* bytes = data.data() + start;
        std::uint32_t histogram[256] = {};
        for (std::size_t i = 0; i < n; ++i)
            ++histogram[bytes[i]];
        const std::uint64_t cost = costs.cost(histogram, n);

        std::size_t printable
            = histogram[std::size_t('\t')] + histogram[std::size_t('\n')] + histogram[std::size_t('\r')];
        for (int c = 32; c < 127; ++c)
            printable += histogram[c];
        std::size_t lowercase = 0;
        for (int c = 'a'; c <= 'z'; ++c)
            lowercase += histogram[c];
        // For 8192 bytes this needs at least 7947 printable bytes, 4096 lowercase letters and 656
        // spaces.
        if (100 * printable >= 97 * n && 100 * lowercase >= 50 * n && 100 * histogram[std::size_t(' ')] >= 8 * n)
            return WordFilteredData;

        // Near calls and jumps whose operand's top byte only extends its sign, as x86 code is full of.
        std::size_t calls = 0;
        for (std::size_t i = 0; i < n; ++i)
            if ((bytes[i] == 0xE8 || bytes[i] == 0xE9) && start + i + 4 < data.size()
                && (bytes[i + 4] == 0x00 || bytes[i + 4] == 0xFF))
                ++calls;
        // One such call per 512 bytes, 16 in a full piece, is enough.
        if (512 * calls >= n)
            return E8E9FilteredData;

        // A piece a quarter of which is found again in long runs goes to LZ.
        if (4 * repeatedBytes(start, n, cost) >= n)
            return LzData;

        std::uint64_t bestDeltaCost = UINT64_MAX;
        std::uint32_t bestDelta = 0;
        // Each stride's deltas are costed like the plain bytes, with the first stride bytes taken
        // against 0; on a tie the earlier stride stays.
        for (std::uint32_t k = 0; k < std::size(deltaStrides); ++k) {
            const std::size_t stride = deltaStrides[k];
            std::uint32_t deltas[256] = {};
            for (std::size_t i = 0; i < n; ++i)
                ++deltas[static_cast<unsigned char>(bytes[i] - (i >= stride ? bytes[i - stride] : 0))];
            const std::uint64_t deltaCost = costs.cost(deltas, n);
            if (deltaCost < bestDeltaCost) {
                bestDeltaCost = deltaCost;
                bestDelta = k;
            }
        }
        // Order-0 costs undersell delta coding, which also has runs and the previous delta as context.
        if (100 * bestDeltaCost < 90 * cost)
            return DeltaStride1 + bestDelta;

        // Bytes spread as evenly as chance spreads them (chi-square within six deviations of a uniform
        // source's): literals would only add their modelling overhead.
        std::uint64_t squares = 0;
        for (std::uint32_t h : histogram)
            squares += std::uint64_t(h) * h;
        // 256 x sum(h^2) <= n(n + 400) bounds chi-square at 400. For 8192 bytes the sum of squares
        // may reach 274944, while perfectly even counts of 32 give 262144.
        if (256 * squares <= std::uint64_t(n) * (n + 400))
            return StoredData;
        const auto distinct
            = std::count_if(std::begin(histogram), std::end(histogram), [](std::uint32_t h) { return h != 0; });
        // At most 64 distinct bytes left after the other tests are coded as literals, with no
        // matching.
        if (distinct <= 64)
            return LiteralData;
        return LzData;
    }

    // --- filters ---
    // Replaces the longest word at each letter by its code and escapes the bytes codes use; the result is
    // padded with spaces to the block's length. False (and the block untouched) when it saves too little.
    bool filterWords(std::size_t start, std::size_t end)
    {
        const std::size_t n = end - start;
        // The filtered text must fit in 82% of the block, 16400 bytes for 20000, and the scan
        // stops as soon as it grows past that.
        const std::size_t limit = n * 82 / 100;
        scratch.clear();
        for (std::size_t i = start; i < end && scratch.size() <= limit;) {
            const unsigned char c = data[i];
            // Bytes that could be read as word codes go behind an escape, two bytes for one.
            if (c >= cscFirstWordCode) {
                scratch.push_back(static_cast<unsigned char>(cscEscapeCode));
                scratch.push_back(c);
                ++i;
                continue;
            }
            const auto [code, letters] = words.longestWord(data.data() + i, end - i);
            if (letters > 0) {
                scratch.push_back(code);
                i += letters;
                continue;
            }
            scratch.push_back(c);
            ++i;
        }
        if (scratch.size() > limit)
            return false;
        // The block keeps its length, so the positions after it do not move.
        std::memcpy(data.data() + start, scratch.data(), scratch.size());
        std::memset(data.data() + start + scratch.size(), ' ', n - scratch.size());
        return true;
    }

    // Turns the relative operands of near calls and jumps into absolute targets, so that calls of one
    // function look alike; the decoder's scan sees the original opcode bytes, so this one reads them too.
    void filterE8E9(std::size_t start, std::size_t end)
    {
        const std::size_t n = end - start;
        // Opcodes and operands are read from the unfiltered copy in scratch and written into data.
        scratch.assign(data.begin() + std::ptrdiff_t(start), data.begin() + std::ptrdiff_t(end));
        unsigned char* block = data.data() + start;
        std::size_t next = 5;
        for (std::size_t p = 0; p + 6 <= n; ++p) {
            // next sets the earliest next opcode five bytes past the last one seen, so operand
            // bytes are never taken for opcodes; an opcode with an out-of-range operand still
            // moves next. The last opcode tried starts six bytes before the end.
            if (p + 5 < next || (scratch[p] != 0xE8 && scratch[p] != 0xE9))
                continue;
            next = p + 9;
            const std::uint32_t v = std::uint32_t(scratch[p + 1]) | (std::uint32_t(scratch[p + 2]) << 8)
                | (std::uint32_t(scratch[p + 3]) << 16) | (std::uint32_t(scratch[p + 4]) << 24);
            // Only operands in [-2^24, 2^24) as signed values are converted.
            if (v + (1u << 24) >= (1u << 25))
                continue;
            // The target relative to the block start (p + 5 is the byte after the instruction) is
            // biased by 2^24 and kept to 25 bits. It is then rotated right one bit within 25 bits,
            // its bytes 0 and 2 are swapped, and the bias is taken off. At p = 100 with operand
            // 16, the stored bytes are 80 00 3C 00.
            const std::uint32_t x = (std::uint32_t(p + 5) + v + (1u << 24)) & ((1u << 25) - 1);
            std::uint32_t y = (x >> 1) | ((x & 1) << 24);
            y = (y & 0xFF00FF00u) | ((y & 0xFF) << 16) | ((y >> 16) & 0xFF);
            const std::uint32_t stored = y - (1u << 24);
            for (int k = 0; k < 4; ++k)
                block[p + 1 + std::size_t(k)] = static_cast<unsigned char>(stored >> (8 * k));
        }
    }

    // --- blocks ---
    // LZ symbols over data[start, end), ended by the end marker.
    void encodeLz(std::size_t start, std::size_t end)
    {
        std::size_t a = start;
        while (a < end) {
            // Links the positions skipped by the last match before searching.
            insertUpTo(a);
            TMatch best = findMatch(a, end);
            std::uint32_t repeatIndex = 4;
            std::uint32_t repeatLength = 0;
            // Each of the four latest distances is tried; lengths under 2 are not used.
            for (std::uint32_t i = 0; i < 4; ++i) {
                const std::uint32_t n = matchLengthAt(a, repeats[i], copyRoom(a, repeats[i], end));
                if (n >= 2 && n > repeatLength) {
                    repeatIndex = i;
                    repeatLength = n;
                }
            }
            // Lazy check from level 3: if the next position holds a match at least two bytes
            // longer, this match is dropped, and the byte goes as a repeat, short repeat or
            // literal.
            if (level >= 3 && best.length >= 3 && repeatLength + 1 < best.length && a + 1 < end) {
                insertUpTo(a + 1);
                if (findMatch(a + 1, end).length > best.length + 1)
                    best = {};
            }
            // At the block's first byte, the context is previous, the last byte an LZ or literal
            // block left in the decoder's literal context.
            const unsigned char context = a > start ? data[a - 1] : previous;
            // A repeat is taken when it is at most one byte shorter than the best new match.
            if (repeatLength >= 2 && repeatLength + 1 >= best.length) {
                repeatSymbol(repeatIndex, repeatLength);
                a += repeatLength;
            } else if (best.length >= 3) {
                newMatchSymbol(best.distance, best.length);
                a += best.length;
            } else if (copyRoom(a, repeats[0], end) >= 1 && data[a] == data[a - repeats[0]]) {
                shortRepeatSymbol();
                ++a;
            } else {
                literalSymbol(data[a], context);
                ++a;
            }
        }
        // The end marker is sent as length code 0 with endMarkerValue as its distance value.
        matchSymbol(0, endMarkerValue);
        previous = data[end - 1];
    }

    void encodeDelta(std::size_t start, std::size_t end, std::size_t stride)
    {
        const std::size_t n = end - start;
        const unsigned char* block = data.data() + start;
        scratch.resize(n);
        // Blocks shorter than minimumDeltaFilterLength are coded unchanged.
        if (n < minimumDeltaFilterLength) {
            std::memcpy(scratch.data(), block, n);
        } else {
            // One running difference through the lanes in turn, as the decoder sums them back.
            unsigned char last = 0;
            // Bytes are taken lane by lane, with the difference running on across lanes: stride 2
            // over 10 20 11 21 gives 10, 1, 9, 1.
            std::size_t k = 0;
            for (std::size_t lane = 0; lane < std::min(stride, n); ++lane) {
                for (std::size_t q = lane; q < n; q += stride) {
                    scratch[k++] = static_cast<unsigned char>(block[q] - last);
                    last = block[q];
                }
            }
        }
        if (secondLiteral.empty())
            secondLiteral.assign(256 * 256, initialProbability);
        unsigned char last = 0;
        for (std::size_t i = 0; i < n;) {
            if (i > 0) {
                // A run repeats the byte before it; runBaseLength or more copies go as a run flag
                // and the excess length. Runs are maximal, so the byte after a run always differs
                // from it and is coded as a literal.
                std::size_t run = 0;
                while (i + run < n && scratch[i + run] == scratch[i - 1])
                    ++run;
                if (run >= runBaseLength) {
                    bit(models.runFlag, 1);
                    lengthWithEscapes(std::uint32_t(run - runBaseLength));
                    i += run;
                    continue;
                }
            }
            bit(models.runFlag, 0);
            // The context is the last literal-coded delta, which after a run still equals the
            // run's byte.
            tree(&secondLiteral[std::size_t(last) * 256], 8, scratch[i]);
            last = scratch[i];
            ++i;
        }
    }

    // One block of the given type over data[start, end); the tail 1 after the raw block's last block
    // restarts the coders.
    void encodeBlock(std::uint32_t type, std::size_t start, std::size_t end, bool lastInRawBlock)
    {
        // Block header: the type, then the byte count for literal, stored, delta and applied
        // word-filter blocks; plain and call-filtered LZ blocks end with the end marker instead.
        const auto n = std::uint32_t(end - start);
        switch (type) {
        case LzData:
            integer(LzData);
            encodeLz(start, end);
            break;
        case WordFilteredData:
            // Short text blocks, or ones the filter shrinks too little, fall back to plain LZ over
            // the untouched bytes.
            if (n < smallestWordFilteredBlock || !filterWords(start, end)) {
                integer(LzData);
            } else {
                integer(WordFilteredData);
                integer(n);
            }
            encodeLz(start, end);
            break;
        case E8E9FilteredData:
            // The block is rewritten in data itself, so later matches copy filtered bytes.
            filterE8E9(start, end);
            integer(E8E9FilteredData);
            encodeLz(start, end);
            break;
        case LiteralData:
            integer(LiteralData);
            integer(n);
            for (std::size_t i = start; i < end; ++i) {
                // Literal blocks code each byte with the previous byte as context and carry it on
                // in previous.
                tree(&literal[std::size_t(previous) * 256], 8, data[i]);
                previous = data[i];
            }
            break;
        case StoredData:
            integer(StoredData);
            integer(n);
            for (std::size_t i = start; i < end; ++i)
                rawBits(data[i], 8);
            break;
        default:
            if (type < DeltaStride1 || type > DeltaStride8) {
                // No classification gives such a type; the stream would lose these bytes, so the run fails.
                std::printf("Bad data type:%d\n", int(type));
                skippedBlock = true;
                return;
            }
            integer(type);
            integer(n);
            encodeDelta(start, end, deltaStrides[type - DeltaStride1]);
            break;
        }
        // Later matches may reach into literal, stored and delta blocks as well.
        if (end - start >= 2)
            insertUpTo(end - 2);
        // A 0 flag means another block of this raw block follows in the same coder segment.
        integer(lastInRawBlock ? 1 : 0);
        if (lastInRawBlock)
            flushCoders();
    }

    // Classifies the raw block piece by piece and writes each run of pieces of one type as one block.
    void encodeRawBlock(std::size_t start, std::size_t end)
    {
        std::vector<std::uint32_t> types;
        // A 2 MiB raw block has 256 pieces; block limits fall on multiples of 8192 from start.
        for (std::size_t piece = start; piece < end; piece += classifiedPiece) {
            const std::size_t n = std::min(classifiedPiece, end - piece);
            if (n >= smallestClassifiedPiece)
                lastPieceType = classifyPiece(piece, n);
            types.push_back(lastPieceType);
        }
        for (std::size_t first = 0; first < types.size();) {
            std::size_t last = first + 1;
            while (last < types.size() && types[last] == types[first])
                ++last;
            const std::size_t blockStart = start + first * classifiedPiece;
            const std::size_t blockEnd = std::min(end, start + last * classifiedPiece);
            // Only the block that reaches end closes the coders.
            encodeBlock(types[first], blockStart, blockEnd, blockEnd == end);
            first = last;
        }
    }

    bool readInput()
    {
        // Reads until the stream returns 0 bytes; a nonzero result or a count above the request is
        // a failure. The whole input ends up in memory.
        for (;;) {
            const std::size_t done = data.size();
            data.resize(done + readPiece);
            std::size_t count = readPiece;
            if (input->read(input, data.data() + done, &count) != 0 || count > readPiece)
                return false;
            data.resize(done + count);
            if (count == 0)
                return true;
        }
    }
};

TCscProperties cscPackProperties(std::uint64_t inputLength)
{
    // The window covers the input plus 10240 bytes, up to 20 MiB plus that. 1 MiB of input gives
    // 1058816, which is then clamped to at least 32 KiB and at most cscMaxWindowSize.
    const std::uint64_t window = std::min<std::uint64_t>(inputLength, 20u << 20) + 10240;
    TCscProperties properties;
    properties.windowSize = std::uint32_t(std::clamp<std::uint64_t>(window, 32u << 10, cscMaxWindowSize));
    properties.streamBlockSize = 65536;
    properties.rawBlockSize = 2097152;
    return properties;
}

void writeCscProperties(const TCscProperties& properties, unsigned char* bytes)
{
    // Ten bytes, all big-endian: the window size in 4, the stream block size in 3 and the raw
    // block size in 3; a stream block size of 65536 gives 01 00 00.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(properties.windowSize >> (24 - 8 * i));
    for (int i = 0; i < 3; ++i) {
        bytes[4 + i] = static_cast<unsigned char>(properties.streamBlockSize >> (16 - 8 * i));
        bytes[7 + i] = static_cast<unsigned char>(properties.rawBlockSize >> (16 - 8 * i));
    }
}

TCscEncoder* createCscEncoder(const TCscProperties& properties, int level, TCscInputStream* input)
{
    // Sizes above 0xFFFFFF would not fit the three-byte fields of the properties and block
    // headers. Returns null on bad arguments or when memory runs out.
    if (!input || !input->read || level < 1 || level > 9 || properties.windowSize == 0
        || properties.windowSize > cscMaxWindowSize || properties.streamBlockSize <= 5
        || properties.streamBlockSize > 0xFFFFFF || properties.rawBlockSize == 0 || properties.rawBlockSize > 0xFFFFFF)
        return nullptr;
    try {
        return new TCscEncoder(properties, level, input);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int encodeCscStream(TCscEncoder* encoder, TCscOutputStream* output)
{
    if (!encoder || !output || !output->write)
        return CscBadData;
    // Reads all input, then encodes the raw blocks and the end-of-stream mark, checking for write
    // failures after each raw block and at the end. An empty input yields only the end mark.
    encoder->output = output;
    try {
        if (!encoder->readInput())
            return CscReadFailed;
        // Positions are kept in 32-bit chains.
        if (encoder->data.size() > std::size_t(INT32_MAX))
            return CscBadData;
        // One chain entry per input byte.
        encoder->chain.assign(encoder->data.size(), -1);
        const std::size_t total = encoder->data.size();
        for (std::size_t start = 0; start < total; start += encoder->properties.rawBlockSize) {
            encoder->encodeRawBlock(start, std::min<std::size_t>(total, start + encoder->properties.rawBlockSize));
            if (encoder->rangeSink.failed() || encoder->bitSink.failed())
                return CscWriteFailed;
        }
        // The stream ends with the EndOfStream type and a 0 flag, then a last coder flush.
        encoder->integer(EndOfStream);
        encoder->integer(0);
        encoder->flushCoders();
    } catch (const std::bad_alloc&) {
        return CscBadData;
    }
    if (encoder->rangeSink.failed() || encoder->bitSink.failed())
        return CscWriteFailed;
    // Even when everything was written, a skipped block makes the run fail.
    return encoder->skippedBlock ? CscBadData : CscSuccess;
}

void destroyCscEncoder(TCscEncoder*& encoder)
{
    // Deletes the encoder and nulls the caller's pointer. A null encoder is accepted, since
    // deleting null does nothing.
    delete encoder;
    encoder = nullptr;
}

} // namespace packbuf
