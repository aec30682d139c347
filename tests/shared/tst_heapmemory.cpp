/*
 * Checks the heap helpers by measuring what the kernel keeps resident for the process: the total
 * from /proc/self/statm, and page by page through mincore on anonymous mappings. One test tunes
 * the heap so that freed large buffers stay resident. It then shows that the next buffer reuses
 * them without growing the total, and that releasing free memory gives them back. The other tests
 * ask makeResident to fault in given ranges, then check which pages came in and that their
 * contents survive. Both residency tests skip where MADV_POPULATE_WRITE is refused.
 */
#include "shared/heapmemory.h"

#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

using shared::THeapMemory;

namespace {

// 8 MiB; the thresholds below are fractions of it: three quarters (6 MiB) for a buffer that stayed
// or left, one eighth (1 MiB) for the growth a reused buffer may cause.
constexpr qint64 bufferBytes = 8 * 1024 * 1024;

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    // The second field of statm is the count of resident pages; 2048 pages of 4096 bytes give 8
    // MiB. A missing field reads as 0, which fails the caller's check that the value is above 0.
    return statm.readAll().split(' ').value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

// Touches every page, so that the buffer is resident.
QByteArray filledBuffer()
{
    QByteArray buffer(bufferBytes, Qt::Uninitialized);
    std::memset(buffer.data(), 0x5a, size_t(buffer.size()));
    return buffer;
}

// Which pages of [data, data + pages * page size) are resident.
QList<bool> residentPages(const char* data, int pages)
{
    std::vector<unsigned char> flags(std::size_t(pages), 0);
    // Bit 0 of each flag marks a resident page; on failure the empty list makes the caller's
    // comparison fail.
    if (mincore(const_cast<char*>(data), std::size_t(pages) * std::size_t(sysconf(_SC_PAGESIZE)), flags.data()) != 0)
        return {};
    QList<bool> resident;
    for (const unsigned char flag : flags)
        resident.append((flag & 1) != 0);
    return resident;
}

} // namespace

class TestHeapMemory : public QObject
{
    Q_OBJECT

private slots:
    void freedBuffersServeTheNextOnesUntilReleased();
    void buffersAboutToBeWrittenBecomeResident();
    void partlyResidentBuffersBecomeWhollyResident_data();
    void partlyResidentBuffersBecomeWhollyResident();
};

void TestHeapMemory::freedBuffersServeTheNextOnesUntilReleased()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("the sanitizer's allocator takes no tuning of the C library's");
#endif
    THeapMemory::keepLargeBuffersInTheHeap();
    const qint64 before = residentBytes();
    QVERIFY(before > 0);
    // The returned buffer is dropped at once, so its 8 MiB are freed right after every page was
    // touched.
    filledBuffer();
    const qint64 afterFree = residentBytes();
    // Freed, yet still resident for the next buffer: nothing is mapped or faulted in afresh.
    QVERIFY2(afterFree - before > bufferBytes * 3 / 4, qPrintable(QString::number(afterFree - before)));
    {
        const QByteArray next = filledBuffer();
        QVERIFY2(
            residentBytes() - afterFree < bufferBytes / 8, qPrintable(QString::number(residentBytes() - afterFree)));
    }
    // Only after this call may the freed pages leave the resident set.
    THeapMemory::releaseFreeMemory();
    QVERIFY2(
        afterFree - residentBytes() > bufferBytes * 3 / 4, qPrintable(QString::number(afterFree - residentBytes())));
}

void TestHeapMemory::buffersAboutToBeWrittenBecomeResident()
{
    const qsizetype page = sysconf(_SC_PAGESIZE);
    constexpr int pages = 8;
    void* mapping
        = mmap(nullptr, std::size_t(pages * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QVERIFY(mapping != MAP_FAILED);
    const auto unmap = qScopeGuard([&] { munmap(mapping, std::size_t(pages * page)); });
    char* const base = static_cast<char*>(mapping);
    // Populating page 7 proves the call works here and leaves one resident page outside every
    // range given below.
    if (madvise(base + 7 * page, std::size_t(page), MADV_POPULATE_WRITE) != 0)
        QSKIP("this system cannot make pages resident in one call");
    // A page written before must keep its byte when it is made resident.
    base[2 * page] = 'x';

    // From the middle of page 0 to the middle of page 5: whole pages 1 to 4 only; nothing at all for a
    // buffer that fills no page, or is empty.
    shared::THeapMemory::makeResident(base + page / 2, std::size_t(5 * page));
    shared::THeapMemory::makeResident(base + 5 * page + 1, std::size_t(page - 2));
    shared::THeapMemory::makeResident(base + 6 * page, 0);
    QCOMPARE(residentPages(base, pages), QList<bool>({ false, true, true, true, true, false, false, true }));
    QCOMPARE(base[2 * page], 'x');
    // A page made resident without ever being written reads as zero.
    QCOMPARE(base[3 * page], '\0');
}

void TestHeapMemory::partlyResidentBuffersBecomeWhollyResident_data()
{
    QTest::addColumn<int>("pages");
    QTest::addColumn<QList<int>>("touched");
    // The pages written before: a buffer handed out again by the heap is resident here and there.
    QTest::newRow("few pages, ends resident") << 4 << QList<int> { 0, 3 };
    QTest::newRow("ends resident, middle not") << 64 << QList<int> { 0, 63 };
    QTest::newRow("only the first missing") << 64 << QList<int> { -2 };
    QTest::newRow("only the last missing, past one look's pages") << 4100 << QList<int> { -1 };
    QTest::newRow("all resident") << 64 << QList<int> { -3 };
}

void TestHeapMemory::partlyResidentBuffersBecomeWhollyResident()
{
    QFETCH(int, pages);
    QFETCH(QList<int>, touched);
    const qsizetype page = sysconf(_SC_PAGESIZE);
    const std::size_t length = std::size_t(pages) * std::size_t(page);
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QVERIFY(mapping != MAP_FAILED);
    const auto unmap = qScopeGuard([&] { munmap(mapping, length); });
    char* const base = static_cast<char*>(mapping);
    // This only probes for support; the next line discards the page again, so page 0 starts out
    // not resident.
    if (madvise(base, std::size_t(page), MADV_POPULATE_WRITE) != 0)
        QSKIP("this system cannot make pages resident in one call");
    madvise(base, std::size_t(page), MADV_DONTNEED);
    // -1: every page but the last, -2: every page but the first, -3: every page.
    if (touched.size() == 1 && touched.front() < 0) {
        const int which = touched.front();
        touched.clear();
        // With 4 pages, -1 writes pages 0 to 2, -2 writes pages 1 to 3, and -3 writes all four.
        for (int i = which == -2 ? 1 : 0; i < (which == -1 ? pages - 1 : pages); ++i)
            touched.append(i);
    }
    for (const int i : touched)
        base[qsizetype(i) * page] = 'x';

    shared::THeapMemory::makeResident(base, length);
    QCOMPARE(residentPages(base, pages), QList<bool>(pages, true));
    // Pages written before the call must keep their contents.
    for (const int i : touched)
        QCOMPARE(base[qsizetype(i) * page], 'x');
}

QTEST_GUILESS_MAIN(TestHeapMemory)
#include "tst_heapmemory.moc"
