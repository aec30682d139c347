#include "shared/heapmemory.h"

#include <algorithm>
#include <cstdint>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

// tcmalloc's, where the program is built with it; null otherwise.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace shared {

void THeapMemory::keepLargeBuffersInTheHeap()
{
    // The largest threshold the library takes; a chunk of any usual size lies below it.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    // High, so that the heap does not shrink between one buffer and the next; the installation manager
    // hands the free memory back once its installations are done.
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

void THeapMemory::releaseFreeMemory()
{
    if (MallocExtension_ReleaseFreeMemory)
        MallocExtension_ReleaseFreeMemory();
    else
        malloc_trim(0);
}

void THeapMemory::makeResident(char* data, std::size_t size)
{
#ifdef MADV_POPULATE_WRITE
    static const std::uintptr_t pageSize = std::uintptr_t(sysconf(_SC_PAGESIZE));
    // Whole pages only: those at the ends hold other memory too and are mostly resident already.
    const std::uintptr_t first = (std::uintptr_t(data) + pageSize - 1) & ~(pageSize - 1);
    const std::uintptr_t end = (std::uintptr_t(data) + size) & ~(pageSize - 1);
    if (size == 0 || end <= first)
        return;
    // A buffer the heap hands out again is mostly resident, and populating walks every page all the same,
    // tens of times slower than asking which are resident: only the span from the first to the last page
    // that is not is populated. A few pages are populated at once: the look would cost as much.
    constexpr std::uintptr_t fewPages = 8;
    if (end - first < fewPages * pageSize) {
        madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
        return;
    }
    std::uintptr_t missingFirst = end;
    std::uintptr_t missingEnd = first;
    unsigned char resident[4096];
    for (std::uintptr_t at = first; at < end;) {
        const std::uintptr_t count = std::min<std::uintptr_t>((end - at) / pageSize, sizeof resident);
        if (mincore(reinterpret_cast<void*>(at), count * pageSize, resident) != 0) {
            missingFirst = std::min(missingFirst, at);
            missingEnd = end;
            break;
        }
        for (std::uintptr_t i = 0; i < count; ++i) {
            if ((resident[i] & 1) == 0) {
                missingFirst = std::min(missingFirst, at + i * pageSize);
                missingEnd = at + (i + 1) * pageSize;
            }
        }
        at += count * pageSize;
    }
    if (missingEnd > missingFirst)
        madvise(reinterpret_cast<void*>(missingFirst), missingEnd - missingFirst, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

} // namespace shared
