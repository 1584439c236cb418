/*
 * Tests a first-in, first-out queue guarded by a recursive mutex. The single-threaded tests settle
 * the order, the results on an empty queue, the number of element copies held, and the forms that
 * leave locking to the caller. The threaded tests then run several producers against either
 * several consumers or a single one. Each pushed number encodes its producer and its position, so
 * loss, duplication and reordering can be detected from the received values alone.
 */
#include "Quorvane/Util/ThreadSafeQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Quorvane::Util::ThreadSafeQueue;

TEST(ThreadSafeQueueTest, PopsInPushOrderAndReportsEmpty)
{
    ThreadSafeQueue<std::string> queue;
    std::string out = "unchanged";
    EXPECT_FALSE(queue.Pop(out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_FALSE(queue.Pop());
    EXPECT_TRUE(queue.IsEmpty());

    const std::vector<std::string> values = {"read", "decompress", "convert", "compress", "write"};
    for (const std::string& value : values)
        queue.Push(value);
    EXPECT_EQ(queue.Size(), values.size());
    EXPECT_EQ(queue.Front(), "read");

    EXPECT_TRUE(queue.Pop()); // drops "read"
    std::vector<std::string> popped;
    while (queue.Pop(out))
        popped.push_back(out);
    // The comparison starts at the second value because the Pop() without an argument has already
    // discarded the first.
    EXPECT_EQ(popped, std::vector<std::string>(values.begin() + 1, values.end()));
    // The Pop that ended the loop failed, so out must still hold the last element taken.
    EXPECT_EQ(out, "write");
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(ThreadSafeQueueTest, HoldsOneCopyPerQueuedElement)
{
    ThreadSafeQueue<std::shared_ptr<int>> queue;
    auto job = std::make_shared<int>(7);
    queue.Push(job);
    queue.Push(job);
    // One reference is job itself and two are the queued copies.
    EXPECT_EQ(job.use_count(), 3);

    std::shared_ptr<int> taken;
    ASSERT_TRUE(queue.Pop(taken)); // the queue's reference moves to the caller
    // Still three: job, taken and the one copy left in the queue. A reference kept behind in the
    // popped slot would make it four.
    EXPECT_EQ(job.use_count(), 3);
    taken.reset();
    queue.Clear();
    EXPECT_EQ(job.use_count(), 1);
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(ThreadSafeQueueTest, NoLockFormsUnderTheHeldMutex)
{
    ThreadSafeQueue<int> queue;
    // The NoLock forms take no lock themselves, so the caller holds the mutex around them. Each
    // enter needs its matching leave, or other threads would stay shut out.
    Quorvane::Lock::MutexEnter(queue.GetMutex());
    queue.Push(1); // the mutex is recursive: the holder may still use locked forms
    queue.Push(2);
    queue.Push(3);
    int out = 0;
    EXPECT_TRUE(queue.PopNoLock(out));
    EXPECT_EQ(out, 1);
    EXPECT_TRUE(queue.PopNoLock());
    Quorvane::Lock::MutexLeave(queue.GetMutex());
    EXPECT_TRUE(queue.Pop(out));
    EXPECT_EQ(out, 3);
    // The mutex is free again here, which is fine only because no other thread uses this queue.
    EXPECT_FALSE(queue.PopNoLock(out));
    EXPECT_FALSE(queue.PopNoLock());
}

namespace
{
constexpr int k_producers = 4;
constexpr int k_perProducer = 5000;

// Gives each producer its own range of 5000 numbers: producer 2, sequence 7 becomes 10007.
// Division and remainder by k_perProducer recover both parts, and together the producers cover 0
// to 19999 without gaps.
int Encode(int producer, int sequence)
{
    return producer * k_perProducer + sequence;
}
} // namespace

// Several producers and consumers at once: every value arrives exactly once,
// and each consumer sees any one producer's values in the order pushed.
TEST(ThreadedQueueTest, ManyProducersAndConsumers)
{
    ThreadSafeQueue<int> queue;
    constexpr int k_consumers = 4;
    // Values not yet received. Consumers stop on this count rather than on an empty queue, since
    // the queue may run empty while producers are still pushing.
    std::atomic<int> remaining{k_producers * k_perProducer};
    // Sized before the threads start, and each consumer appends only to its own vector, so the
    // results need no lock.
    std::vector<std::vector<int>> received(k_consumers);
    std::vector<std::thread> threads;

    for (int c = 0; c < k_consumers; ++c)
    {
        // The index is captured by value because the loop changes it while the thread runs. The
        // rest is captured by reference and must outlive the joins below.
        threads.emplace_back(
            [&, c]
            {
                std::vector<int>& mine = received[c];
                int value = 0;
                while (remaining.load() > 0)
                {
                    if (queue.Pop(value))
                    {
                        mine.push_back(value);
                        remaining.fetch_sub(1);
                    }
                    else
                    {
                        std::this_thread::yield();
                    }
                }
            });
    }
    for (int p = 0; p < k_producers; ++p)
    {
        threads.emplace_back(
            [&, p]
            {
                for (int s = 0; s < k_perProducer; ++s)
                    queue.Push(Encode(p, s));
            });
    }
    for (std::thread& thread : threads)
        thread.join();

    std::vector<int> all;
    for (const std::vector<int>& mine : received)
    {
        // Last sequence number seen from each producer; -1 lets sequence 0 pass. Gaps are normal
        // because other consumers take the values between, but a number may never go backwards.
        int last[k_producers];
        std::fill(std::begin(last), std::end(last), -1);
        for (int value : mine)
        {
            const int producer = value / k_perProducer;
            ASSERT_GT(value % k_perProducer, last[producer]) << "producer " << producer;
            last[producer] = value % k_perProducer;
        }
        all.insert(all.end(), mine.begin(), mine.end());
    }
    // Once sorted, the values must be exactly 0 to 19999. A lost or repeated value would change
    // the size or shift a position.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(k_producers * k_perProducer));
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], static_cast<int>(i));
    EXPECT_TRUE(queue.IsEmpty());
}

// The worker pools' pattern: one consumer reads Front and then drops the
// element while producers keep pushing behind it.
TEST(ThreadedQueueTest, FrontStaysValidWhileOthersPush)
{
    ThreadSafeQueue<std::string> queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < k_producers; ++p)
    {
        producers.emplace_back(
            [&, p]
            {
                for (int s = 0; s < k_perProducer; ++s)
                    queue.Push(std::to_string(Encode(p, s)));
            });
    }
    int taken = 0;
    long long sum = 0;
    while (taken < k_producers * k_perProducer)
    {
        // Only this thread removes elements, so once the queue is seen to be non-empty it stays so
        // until the Pop below. With a second consumer, Front and Pop could concern different
        // elements.
        if (queue.IsEmpty())
        {
            std::this_thread::yield();
            continue;
        }
        sum += std::stoi(queue.Front());
        if (!queue.Pop())
        {
            ADD_FAILURE() << "Front's element vanished";
            break;
        }
        ++taken;
    }
    for (std::thread& thread : producers)
        thread.join();
    const long long n = k_producers * k_perProducer;
    // The numbers 0 to n - 1 add up to n * (n - 1) / 2, which is 199990000 for n = 20000.
    EXPECT_EQ(sum, n * (n - 1) / 2);
    EXPECT_TRUE(queue.IsEmpty());
}
