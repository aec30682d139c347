/*
 * Checks TUnpackMemoryBudget, which hands out shares of a fixed byte total to threads that acquire
 * and release them. One test hammers a budget of 100 from eight threads and watches what is held;
 * the others use TAsker threads that block in acquire while the main thread polls waiting() to
 * know when each has queued. Together they show that a claim above the total fails at once, that
 * waiters are granted in the order they asked, and that a cancelled waiter leaves the queue so
 * those behind it can go on.
 */
#include "packbuf/unpackmemory.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

using namespace packbuf;

namespace {

// A thread that asks a budget for a share and records when it got it, or that it gave up.
class TAsker
{
public:
    // The thread starts in the initializer list, so m_thread must stay declared after the three
    // atomics, which are then already set when it runs; place is 1 for the first asker to finish.
    TAsker(TUnpackMemoryBudget& budget, std::uint64_t bytes, std::atomic<int>& order,
        const std::atomic<bool>* cancelled = nullptr)
        : m_thread([this, &budget, bytes, &order, cancelled] {
            granted = budget.acquire(bytes, cancelled);
            place = ++order;
            done = true;
        })
    { }
    // Joining blocks until acquire returns, so each test must release or cancel before its askers
    // go out of scope.
    ~TAsker() { m_thread.join(); }

    std::atomic<bool> done { false };
    std::atomic<bool> granted { false };
    std::atomic<int> place { 0 };

private:
    std::thread m_thread;
};

} // namespace

class TestUnpackMemory : public QObject
{
    Q_OBJECT

private slots:
    void sharesNeverExceedTheTotal()
    {
        TUnpackMemoryBudget budget(100);
        std::atomic<std::uint64_t> held { 0 };
        std::atomic<std::uint64_t> mostHeld { 0 };
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                std::mt19937 random { std::uint32_t(t) };
                for (int i = 0; i < 200; ++i) {
                    // Shares are 1 to 60 bytes; a peak above 60 can therefore only come from two
                    // or more shares held at once.
                    const std::uint64_t bytes = 1 + random() % 60;
                    if (!budget.acquire(bytes))
                        continue;
                    const std::uint64_t now = held += bytes;
                    std::uint64_t most = mostHeld;
                    // The compare-exchange reloads most whenever another thread raised the maximum
                    // first, and stops once now is no longer above it.
                    while (now > most && !mostHeld.compare_exchange_weak(most, now)) { }
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    held -= bytes;
                    budget.release(bytes);
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        QVERIFY(mostHeld <= 100);
        QVERIFY(budget.peak() <= 100 && budget.peak() > 60);
        QCOMPARE(budget.inUse(), std::uint64_t(0));
    }

    void claimBeyondTheTotalFailsAtOnce()
    {
        TUnpackMemoryBudget budget(100);
        QVERIFY(budget.acquire(70));
        QElapsedTimer timer;
        timer.start();
        // 101 can never fit in a total of 100 however much is released, so acquire refuses at once
        // instead of waiting.
        QVERIFY(!budget.acquire(101));
        QVERIFY(timer.elapsed() < 1000);
        QCOMPARE(budget.inUse(), std::uint64_t(70));
    }

    void sharesAreGrantedInOrder()
    {
        // A large share asked for first is not passed by small ones that would fit before it.
        TUnpackMemoryBudget budget(100);
        std::atomic<int> order { 0 };
        QVERIFY(budget.acquire(60));
        TAsker large(budget, 60, order);
        QTRY_COMPARE(budget.waiting(), std::uint64_t(1));
        // 60 held plus 10 would fit in 100, so only queue order keeps this asker waiting.
        TAsker small(budget, 10, order);
        // The small share fits beside the one held, yet waits behind the large one.
        QTRY_COMPARE(budget.waiting(), std::uint64_t(2));
        QTest::qWait(50);
        QVERIFY(!large.done && !small.done);
        // Releasing 60 lets the large share in first and the small one beside it: 60 + 10 = 70 in
        // use.
        budget.release(60);
        QTRY_VERIFY(large.done && small.done);
        QVERIFY(large.granted && small.granted);
        QCOMPARE(budget.inUse(), std::uint64_t(70));
    }

    void cancelledWaiterGivesUpAndLetsOthersOn()
    {
        TUnpackMemoryBudget budget(100);
        std::atomic<int> order { 0 };
        std::atomic<bool> cancelled { false };
        QVERIFY(budget.acquire(90));
        TAsker waiting(budget, 50, order, &cancelled);
        QTRY_COMPARE(budget.waiting(), std::uint64_t(1));
        TAsker behind(budget, 5, order);
        QTRY_COMPARE(budget.waiting(), std::uint64_t(2));
        QTest::qWait(50);
        QVERIFY(!waiting.done && !behind.done);
        QElapsedTimer timer;
        timer.start();
        // The flag makes the 50-byte waiter give up without a grant; the 5-byte asker behind it
        // then fits beside the 90 held, which gives 95 in use.
        cancelled = true;
        QTRY_VERIFY(waiting.done && behind.done);
        QVERIFY(timer.elapsed() < 1000);
        QVERIFY(!waiting.granted && behind.granted);
        QCOMPARE(budget.inUse(), std::uint64_t(95));
    }
};

QTEST_GUILESS_MAIN(TestUnpackMemory)
#include "tst_unpackmemory.moc"
