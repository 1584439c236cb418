// Counting semaphores: every set counts, waits take one each, across threads.

#include "Quorvane/Lock.h"
#include "System/Lock/LockTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace Quorvane;
using Lock::Semaphore;

// Pins down that a semaphore keeps a count, first by setting and draining one on a single thread,
// then by letting producers and consumers share a queue. A wait gives back the semaphore's address
// when it took a count and null when the timeout ran out first. In the threaded case the mutex
// guards the deque and the semaphore counts its items, so producers push before they set and
// consumers wait before they pop.
TEST(SemaphoreTest, EverySetIsCounted)
{
    Semaphore semaphore{};
    ASSERT_TRUE(Lock::SemaphoreCreate(semaphore));
    EXPECT_EQ(Lock::SemaphoreWait(0, semaphore), nullptr); // starts at 0
    Lock::SemaphoreSet(semaphore);
    Lock::SemaphoreSet(semaphore);
    Lock::SemaphoreSet(semaphore);
    // Three sets allow three waits: one that does not block, one with a timeout and one without.
    // The two waits after them find nothing.
    EXPECT_EQ(Lock::SemaphoreWait(0, semaphore), &semaphore);
    EXPECT_EQ(Lock::SemaphoreWait(10, semaphore), &semaphore);
    Lock::SemaphoreWaitForever(semaphore);
    EXPECT_EQ(Lock::SemaphoreWait(0, semaphore), nullptr);
    EXPECT_EQ(Lock::SemaphoreWait(20, semaphore), nullptr);
    Lock::SemaphoreDestroy(semaphore);
    EXPECT_EQ(semaphore.m_handle, nullptr);
}

TEST(SemaphoreTest, NameKeptUntilDestroy)
{
    Semaphore semaphore{};
    ASSERT_TRUE(Lock::SemaphoreCreate(semaphore));
    char name[64];
    // The name ends in m_id as eight hex digits, which ties the file to this one semaphore.
    std::snprintf(name, sizeof name, "/dev/shm/sem.com.quorvane.sem-%08x", semaphore.m_id);
    EXPECT_EQ(access(name, F_OK), 0);
    Lock::SemaphoreDestroy(semaphore);
    EXPECT_NE(access(name, F_OK), 0);
}

TEST(ThreadedSemaphoreTest, ProducersAndConsumersBalance)
{
    Semaphore items{};
    ASSERT_TRUE(Lock::SemaphoreCreate(items));
    Lock::RMutex queueLock;
    std::deque<int> queue;
    constexpr int k_producers = 3;
    constexpr int k_consumers = 3;
    constexpr int k_perProducer = 3000;
    // 3 * 3000 / 3 gives 3000 items a consumer. The division must come out even, or items would be
    // left over at the end.
    constexpr int k_perConsumer = k_producers * k_perProducer / k_consumers;
    std::vector<long> sums(k_consumers, 0);
    std::vector<std::thread> threads;
    for (int p = 0; p < k_producers; ++p)
        threads.emplace_back(
            [&]
            {
                for (int k = 1; k <= k_perProducer; ++k)
                {
                    Lock::MutexEnter(queueLock);
                    queue.push_back(k);
                    Lock::MutexLeave(queueLock);
                    Lock::SemaphoreSet(items);
                }
            });
    for (int c = 0; c < k_consumers; ++c)
        threads.emplace_back(
            [&, c]
            {
                for (int k = 0; k < k_perConsumer; ++k)
                {
                    // Alternates both kinds of wait so that they compete for the same counts.
                    if (k % 2 == 0)
                        Lock::SemaphoreWaitForever(items);
                    else
                        ASSERT_NE(Lock::SemaphoreWait(60000, items), nullptr);
                    Lock::MutexEnter(queueLock);
                    ASSERT_FALSE(queue.empty()); // a count was taken, so an item is there
                    sums[c] += queue.front();
                    queue.pop_front();
                    Lock::MutexLeave(queueLock);
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    long total = 0;
    for (long sum : sums)
        total += sum;
    // Each producer pushes 1 to 3000, which sums to 4501500, so the three together give 13504500.
    EXPECT_EQ(total, long{k_producers} * k_perProducer * (k_perProducer + 1) / 2);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(Lock::SemaphoreWait(0, items), nullptr);
    Lock::SemaphoreDestroy(items);
}
} // namespace
