#pragma once

// ZPAQ streams made by hand: blocks coded with any model, and streams shaped to cost a decoder as much
// as their header lets them (for the tests and benchmarks of the decoder's bounds).

#include "packbuf/zpaqmodel.h"
#include "packbuf/zpaqvm.h"

#include <cstdint>
#include <string>

namespace korvane::test {

inline std::string zpaqBytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(char(v));
    return s;
}

// The coded bytes of one segment's data under a block's model: what a ZPAQ encoder writes between the
// segment's header and its checksum field (the end mark and the four zero bytes included). sizes are
// hh hm ph pm; data begins with the post-processor header (0 for none).
inline std::string zpaqCoded(
    const std::string& sizes, const std::string& components, int n, const std::string& hcomp, const std::string& data)
{
    packbuf::TZpaqPredictor model;
    model.parse(reinterpret_cast<const std::uint8_t*>(components.data()), components.size(), unsigned(n));
    model.allocate();
    packbuf::TZpaqlMachine machine;
    machine.load(reinterpret_cast<const std::uint8_t*>(hcomp.data()), hcomp.size(), std::uint8_t(sizes[0]),
        std::uint8_t(sizes[1]), nullptr);
    std::string out;
    std::uint32_t low = 1, high = 0xFFFFFFFFu;
    auto encode = [&](int y, std::uint32_t p) {
        const std::uint32_t mid = low + std::uint32_t((std::uint64_t(high - low) * p) >> 16);
        if (y)
            high = mid;
        else
            low = mid + 1;
        while ((low ^ high) < 0x1000000u) {
            out.push_back(char(high >> 24));
            high = high << 8 | 255;
            low <<= 8;
            if (low == 0)
                low = 1;
        }
    };
    for (const char byte : data) {
        const auto c = std::uint8_t(byte);
        encode(0, 0);
        for (int bit = 7; bit >= 0; --bit) {
            const int y = (c >> bit) & 1;
            encode(y, model.predict());
            model.update(y);
        }
        std::int64_t steps = std::int64_t(1) << 40;
        machine.run(c, steps);
        model.endByte(machine);
    }
    encode(1, 0);
    return out + std::string(4, '\0');
}

// A level-1 block (no locator tag) with the given header and one unnamed segment of coded bytes, no checksum.
inline std::string zpaqModelledBlock(
    const std::string& sizes, const std::string& components, int n, const std::string& hcomp, const std::string& coded)
{
    const std::string body = sizes + char(n) + components + '\0' + hcomp + '\0';
    return std::string("zPQ\x01\x01", 5) + char(body.size() & 255) + char(body.size() >> 8) + body
        + std::string("\x01\0\0\0", 4) + coded + "\xFE\xFF";
}

// A level-2 block whose one unnamed segment stores data (post-processor header first) as one piece.
inline std::string zpaqStoredBlock(const std::string& sizes, const std::string& data)
{
    const std::size_t l = data.size();
    return std::string("zPQ\x02\x01\x07\0", 7) + sizes + std::string("\0\0\0\x01\0\0\0", 7) + char(l >> 24)
        + char(l >> 16) + char(l >> 8) + char(l) + data + std::string(4, '\0') + "\xFE\xFF";
}

// A post-processor header that runs program on every byte.
inline std::string zpaqPostProcessor(const std::string& program)
{
    return zpaqBytes({ 1, int(program.size() & 255), int(program.size() >> 8) }) + program;
}

// A stored block whose post-processor lays a single cycle through an H of 2^hBits words and then
// follows it without end, one dependent load from a far place per two steps: the costliest work a
// step can buy. It never halts, so only the decoder's work bound ends it.
inline std::string zpaqPointerChase(unsigned hBits, std::size_t dataBytes = 1)
{
    const std::string program = zpaqBytes({
        71, 1, 207, int(hBits), 80, // a=1 a<<=hBits c=a
        67, 151, 5, 135, 1, 112, 25, // a=d a*=5 a+=1 *d=a d++: H[i] = 5i + 1, one cycle
        67, 218, 47, 245, // a=d a==c jf -11
        28, 94, 63, 253, // d=0, then d=*d jmp -3
    });
    return zpaqStoredBlock(
        zpaqBytes({ 0, 0, int(hBits), 0 }), zpaqPostProcessor(program) + std::string(dataBytes, 'x'));
}

// A modelled block that decodes `bytes` bytes which its post-processor swallows (it outputs nothing,
// so the output never fills), each after a context program of about 4 * `loop` steps; the model (one
// context-free count that soon predicts a 1 at the limit) codes a million of them in under a
// kilobyte. pm is the post-processor's memory, which the header may claim at will.
inline std::string zpaqSwallowedBytes(std::size_t bytes, int loop, unsigned pm)
{
    const std::string sizes = zpaqBytes({ 0, 0, 0, int(pm) });
    const std::string model = zpaqBytes({ 2, 0, 255 });
    const std::string hcomp = zpaqBytes({ 71, loop, 2, 223, 0, 47, 251, 56 }); // a=loop, a-- a==0 jf -5, halt
    const std::string data = zpaqPostProcessor(zpaqBytes({ 56 })) + std::string(bytes, '\xFF');
    return zpaqModelledBlock(sizes, model, 1, hcomp, zpaqCoded(sizes, model, 1, hcomp, data));
}

// `count` modelled blocks, each with `tables` count-mixing tables of 2^tableBits words (filled when
// allocated), that decode a single byte without a post-processor.
inline std::string zpaqTableBlocks(int count, unsigned tableBits, int tables)
{
    std::string small, large;
    for (int i = 0; i < tables; ++i) {
        small += zpaqBytes({ 2, 10, 0 });
        large += zpaqBytes({ 2, int(tableBits), 0 });
    }
    const std::string sizes(4, '\0');
    const std::string halt = zpaqBytes({ 56 });
    // Fresh tables predict alike whatever their size, so the small twin codes the data for the large.
    const std::string coded = zpaqCoded(sizes, small, tables, halt, std::string(2, '\0'));
    std::string stream;
    for (int i = 0; i < count; ++i)
        stream += zpaqModelledBlock(sizes, large, tables, halt, coded);
    return stream;
}

} // namespace korvane::test
