#pragma once

// What the CSC encoder and decoder must agree on to the bit: the data types that open the blocks, the
// adaptive bit models with their start and update, and how lengths and match distances use them. One
// copy for both sides, so that a change to one cannot leave the other behind.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace packbuf::csc {

enum ECscDataType : std::uint32_t {
    LzData = 1,
    WordFilteredData = 2,
    E8E9FilteredData = 3,
    LiteralData = 7,
    StoredData = 8,
    EndOfStream = 9,
    DeltaStride1 = 16,
    DeltaStride8 = 20,
};

// The byte strides of the delta types DeltaStride1 to DeltaStride8, in order.
inline constexpr std::size_t deltaStrides[] = { 1, 2, 3, 4, 8 };
// Shorter delta blocks carry their bytes unfiltered.
inline constexpr std::size_t minimumDeltaFilterLength = 512;
// A run flag in a delta block stands for at least this many repeats of the byte before.
inline constexpr std::uint32_t runBaseLength = 11;

// Probabilities of a 1 in 4096ths; each coded bit moves its model a 32nd of the way towards the bit.
inline constexpr std::uint16_t initialProbability = 2048;

inline void adaptProbability(std::uint16_t& probability, bool one)
{
    if (one)
        probability += (4095 - probability) >> 5;
    else
        probability -= probability >> 5;
}

struct TCscModels
{
    std::uint16_t kind[64][3];
    std::uint16_t repeatIndex[64][4];
    std::uint16_t lengthChoice1;
    std::uint16_t lengthChoice2;
    std::uint16_t lengthLow[8];
    std::uint16_t lengthMid[8];
    std::uint16_t lengthHigh[128];
    std::uint16_t lengthEscape;
    std::uint16_t slot[168];
    std::uint16_t align[32][16];
    std::uint16_t runFlag;

    void reset()
    {
        std::fill_n(&kind[0][0], 64 * 3, initialProbability);
        std::fill_n(&repeatIndex[0][0], 64 * 4, initialProbability);
        lengthChoice1 = lengthChoice2 = lengthEscape = runFlag = initialProbability;
        std::fill(std::begin(lengthLow), std::end(lengthLow), initialProbability);
        std::fill(std::begin(lengthMid), std::end(lengthMid), initialProbability);
        std::fill(std::begin(lengthHigh), std::end(lengthHigh), initialProbability);
        std::fill(std::begin(slot), std::end(slot), initialProbability);
        std::fill_n(&align[0][0], 32 * 16, initialProbability);
    }
};

// A length code of this value is continued by escape flags, each adding as much again.
inline constexpr std::uint32_t escapedLength = 143;
// The distance value that, with length code 0, ends an LZ block.
inline constexpr std::uint32_t endMarkerValue = 64;

// Where each length code's slot tree starts in the slot model, and its depth.
struct TSlotTree
{
    int offset;
    int bits;
};

inline constexpr TSlotTree slotTrees[]
    = { { 0, 3 }, { 8, 4 }, { 24, 4 }, { 40, 5 }, { 72, 5 }, { 104, 5 }, { 136, 5 } };

// The smallest distance value of a slot.
inline std::uint32_t slotBase(std::uint32_t slot)
{
    return slot <= 3 ? slot : (1u << (slot - 2)) + 1;
}

// The four low bits of a distance are coded least significant first.
inline std::uint32_t reverse4(std::uint32_t m)
{
    return 8 * (m & 1) + 4 * ((m >> 1) & 1) + 2 * ((m >> 2) & 1) + ((m >> 3) & 1);
}

} // namespace packbuf::csc
