/*
 * Shares a byte budget among concurrent unpacks and grants requests in ticket order. acquire draws
 * a ticket under the mutex and waits until it is that ticket's turn and the bytes fit, checking
 * the cancellation flag as it waits. release returns bytes and wakes the waiters. A waiter that
 * gives up before its turn leaves its ticket in a set, and advance skips those tickets so later
 * ones are not stuck. A TUnpackMemoryShare holds at most one grant and returns it on reset or
 * destruction.
 */
#include "unpackmemory.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <unistd.h>

namespace packbuf {

namespace {

// A waiter looks at its cancellation flag this often; whoever sets the flag cannot wake it.
constexpr std::chrono::milliseconds cancellationPoll(20);

std::uint64_t processBudget()
{
    constexpr std::uint64_t least = std::uint64_t(1) << 30;
    constexpr std::uint64_t most = std::uint64_t(2) << 30;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // If sysconf cannot report the memory size, the budget is 1 GiB.
    if (pages <= 0 || pageSize <= 0)
        return least;
    return std::clamp(std::uint64_t(pages) * std::uint64_t(pageSize) / 4, least, most);
}

} // namespace

TUnpackMemoryBudget::TUnpackMemoryBudget(std::uint64_t total)
    : m_total(total)
{ }

TUnpackMemoryBudget& TUnpackMemoryBudget::process()
{
    static TUnpackMemoryBudget budget(processBudget());
    return budget;
}

std::uint64_t TUnpackMemoryBudget::inUse() const
{
    std::lock_guard lock(m_mutex);
    return m_inUse;
}

std::uint64_t TUnpackMemoryBudget::peak() const
{
    std::lock_guard lock(m_mutex);
    return m_peak;
}

std::uint64_t TUnpackMemoryBudget::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_nextTicket - m_turn - m_abandoned.size();
}

bool TUnpackMemoryBudget::acquire(std::uint64_t bytes, const std::atomic<bool>* cancelled)
{
    if (bytes > m_total)
        return false;
    std::unique_lock lock(m_mutex);
    const std::uint64_t ticket = m_nextTicket++;
    // The head ticket blocks every later one, even a smaller request that would fit.
    while (m_turn != ticket || bytes > m_total - m_inUse) {
        if (cancelled && cancelled->load(std::memory_order_relaxed)) {
            // If this waiter holds the turn, it passes the turn on. Otherwise it records its
            // ticket so advance skips it when the turn reaches it.
            if (m_turn == ticket) {
                ++m_turn;
                advance();
            } else {
                m_abandoned.insert(ticket);
            }
            m_changed.notify_all();
            return false;
        }
        // Waiting at most 20 ms lets cancellation be noticed without any notification.
        m_changed.wait_for(lock, cancellationPoll);
    }
    m_inUse += bytes;
    m_peak = std::max(m_peak, m_inUse);
    ++m_turn;
    advance();
    m_changed.notify_all();
    return true;
}

void TUnpackMemoryBudget::release(std::uint64_t bytes)
{
    {
        std::lock_guard lock(m_mutex);
        // The subtraction is clamped, so returning more than is in use stops at zero instead of
        // wrapping.
        m_inUse -= std::min(bytes, m_inUse);
    }
    m_changed.notify_all();
}

void TUnpackMemoryBudget::advance()
{
    while (m_abandoned.erase(m_turn) > 0)
        ++m_turn;
}

bool TUnpackMemoryShare::acquire(std::uint64_t bytes, const std::atomic<bool>* cancelled)
{
    // Any previous grant is returned first, so calling acquire twice never holds two grants.
    reset();
    if (!m_budget)
        return true;
    if (!m_budget->acquire(bytes, cancelled))
        return false;
    m_bytes = bytes;
    return true;
}

void TUnpackMemoryShare::reset()
{
    if (m_budget && m_bytes > 0)
        m_budget->release(std::exchange(m_bytes, 0));
}

} // namespace packbuf
