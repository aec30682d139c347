#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace packbuf {

// Memory that the unpacks running at the same time share. An unpack takes its share before it
// allocates and gives it back when it is done, so however many chunks are unpacked at once, together
// they never hold more than the total. Shares are granted in the order they were asked for.
class TUnpackMemoryBudget
{
public:
    explicit TUnpackMemoryBudget(std::uint64_t total);
    TUnpackMemoryBudget(const TUnpackMemoryBudget&) = delete;
    TUnpackMemoryBudget& operator=(const TUnpackMemoryBudget&) = delete;

    // The process's own: a quarter of the physical memory, at least 1 GiB and at most 2 GiB.
    static TUnpackMemoryBudget& process();

    std::uint64_t total() const { return m_total; }
    std::uint64_t inUse() const;
    // The most that was ever in use at once.
    std::uint64_t peak() const;
    // Shares asked for that wait: neither granted nor given up yet.
    std::uint64_t waiting() const;

    // Waits until bytes are free and takes them. False at once when bytes exceed the total (they could
    // never fit), and soon after cancelled is set while it waits.
    bool acquire(std::uint64_t bytes, const std::atomic<bool>* cancelled = nullptr);
    void release(std::uint64_t bytes);

private:
    // Moves the turn past the tickets of waiters that gave up.
    void advance();

    const std::uint64_t m_total;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_inUse = 0;
    std::uint64_t m_peak = 0;
    std::uint64_t m_nextTicket = 0;
    std::uint64_t m_turn = 0;
    std::set<std::uint64_t> m_abandoned;
};

// One unpack's share of a budget, given back when it goes out of scope.
class TUnpackMemoryShare
{
public:
    explicit TUnpackMemoryShare(TUnpackMemoryBudget* budget)
        : m_budget(budget)
    { }
    TUnpackMemoryShare(const TUnpackMemoryShare&) = delete;
    TUnpackMemoryShare& operator=(const TUnpackMemoryShare&) = delete;
    ~TUnpackMemoryShare() { reset(); }

    // Gives back what is held, then takes bytes (without a budget, always true).
    bool acquire(std::uint64_t bytes, const std::atomic<bool>* cancelled);
    void reset();

private:
    TUnpackMemoryBudget* m_budget;
    std::uint64_t m_bytes = 0;
};

} // namespace packbuf
