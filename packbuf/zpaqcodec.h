#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace packbuf {

class TUnpackMemoryBudget;

// Largest memory one ZPAQ block may claim for its model tables and its two ZPAQL machines
// together; a larger claim is refused before anything is allocated.
inline constexpr std::uint64_t zpaqMaxBlockMemory = std::uint64_t(1) << 30;

// How a block's ZPAQL programs run. Both ways give the same result; the interpreter is there to check
// the machine code against.
enum class TZpaqlExecution { Translated, Interpreted };

// What one decode may spend, and how it is stopped from outside. A zero bound is the one that follows
// the sizes of the stream and of the output (zpaqBlockMemoryFor, zpaqWorkFor).
struct TZpaqLimits
{
    // Memory one block may claim.
    std::uint64_t maxBlockMemory = 0;
    // Work of the whole stream, in ZPAQL steps and their equivalents (zpaqWorkFor says which).
    std::int64_t maxWork = 0;
    // Set from another thread: the decode fails soon after.
    const std::atomic<bool>* cancelled = nullptr;
    // Each block takes its memory from here before it allocates; none: no sharing.
    TUnpackMemoryBudget* memory = nullptr;
    TZpaqlExecution execution = TZpaqlExecution::Translated;
};

// What a decode spent: its work in the units of TZpaqLimits::maxWork and the largest block claim; and
// what it wrote.
struct TZpaqUsage
{
    std::int64_t work = 0;
    std::uint64_t blockMemory = 0;
    // Bytes decoded into the output, at most its capacity.
    std::size_t written = 0;
};

// Memory a block may claim for the given capacity: real models of a few bytes take tens of MiB (their
// tables are sized by method, not by data) and grow with the data they see.
std::uint64_t zpaqBlockMemoryFor(std::size_t capacity);
// Work a stream of payloadLength bytes may spend on an output of the given capacity: a generous
// multiple of what the costliest real streams spend per byte they decode, for each byte of output and
// of payload (a block is decoded whole before a post-processor such as the inverse BWT gives its first
// byte), plus a fixed part for their set-up. A unit is about the same time whatever buys it: a ZPAQL
// step of a program whose memory fits a core's cache (one whose memory does not pays more), a decoded
// bit of one model component (a mixer pays per input, a table beyond the cache more), 4 bytes of table
// a block claims.
std::int64_t zpaqWorkFor(std::size_t capacity, std::size_t payloadLength);

// Decodes every block and segment of a ZPAQ stream into out; what is not written stays as it was (a
// payload without a block leaves out untouched and succeeds). Decoding stops with success as soon as
// the data pass the capacity, the output cut there (the checksum of that segment is not checked).
// False on any format error, checksum mismatch, resource claim above the limits, or cancellation; it
// never ends the process.
bool zpaqDecompress(const char* payload, std::size_t payloadLength, char* out, std::size_t capacity);
bool zpaqDecompress(const char* payload, std::size_t payloadLength, char* out, std::size_t capacity,
    const TZpaqLimits& limits, TZpaqUsage* usage = nullptr);
// The same with a memory bound of the caller's choice for each block.
bool zpaqDecompress(
    const char* payload, std::size_t payloadLength, char* out, std::size_t capacity, std::uint64_t maxBlockMemory);

// The same with the way its programs run.
bool zpaqDecompress(const char* payload, std::size_t payloadLength, char* out, std::size_t capacity,
    std::uint64_t maxBlockMemory, TZpaqlExecution execution);

// Compresses data into one ZPAQ block with one unnamed segment (context-mixing model, no
// post-processor, SHA-1 stored) and replaces out with it. False only for an empty input or when
// the model's tables cannot be allocated.
bool zpaqCompress(const char* data, std::size_t length, std::string& out);

} // namespace packbuf
