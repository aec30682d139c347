// libFuzzer harness for the ZPAQ decoder: any input must return (true or false) without a crash,
// an out-of-bounds access, undefined behaviour, a hang or an unbounded allocation, and the machine
// code must do exactly what the interpreter does.
#include "packbuf/zpaqcodec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Small bounds keep every run short: a few KB of output end decoding early, and small tables are
// quick to set up. The checks behind them are the same at any size.
constexpr std::size_t capacityStep = 8;
constexpr std::uint64_t maxBlockMemory = std::uint64_t(8) << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the capacity, so that cut-off output is exercised too.
    const std::size_t capacity = std::size_t(data[0]) * capacityStep;
    const auto* payload = reinterpret_cast<const char*>(data + 1);
    --size;
    std::vector<char> translated(capacity, '\x55'), interpreted(capacity, '\x55');
    const bool translatedResult = packbuf::zpaqDecompress(
        payload, size, translated.data(), capacity, maxBlockMemory, packbuf::TZpaqlExecution::Translated);
    const bool interpretedResult = packbuf::zpaqDecompress(
        payload, size, interpreted.data(), capacity, maxBlockMemory, packbuf::TZpaqlExecution::Interpreted);
    if (translatedResult != interpretedResult || translated != interpreted)
        std::abort();
    return 0;
}
