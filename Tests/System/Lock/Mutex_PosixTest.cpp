// The recursive mutex: recursion, exclusion between threads, timed and
// non-waiting enters, and misuse reported to the assertion handler.

#include "Quorvane/Lock.h"
#include "System/Lock/LockTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
using namespace Quorvane;
using Lock::Mutex;

/// What another thread gets from each non-blocking way in.
struct Probe
{
    bool tryEnter;
    bool enterZero;
    bool enterTimed;
};

Probe ProbeFromOtherThread(Mutex& mutex)
{
    Probe probe{};
    std::thread other(
        [&]
        {
            auto attempt = [&](Mutex* result)
            {
                if (result == nullptr)
                    return false;
                EXPECT_EQ(result, &mutex);
                Lock::MutexLeave(mutex);
                return true;
            };
            probe.tryEnter = attempt(System_Lock::MutexTryEnter(mutex));
            probe.enterZero = attempt(Lock::MutexEnter(0, mutex));
            probe.enterTimed = attempt(Lock::MutexEnter(20, mutex));
        });
    other.join();
    return probe;
}

TEST(ThreadedMutexTest, EveryEnterNeedsItsLeave)
{
    Lock::RMutex rmutex;
    Mutex& mutex = rmutex;
    Lock::MutexEnter(mutex);
    EXPECT_EQ(Lock::MutexEnter(50, mutex), &mutex); // the holder gets in again at once
    EXPECT_EQ(System_Lock::MutexTryEnter(mutex), &mutex);

    for (int held = 3; held > 0; --held)
    {
        const Probe probe = ProbeFromOtherThread(mutex);
        EXPECT_FALSE(probe.tryEnter) << held;
        EXPECT_FALSE(probe.enterZero) << held;
        EXPECT_FALSE(probe.enterTimed) << held;
        Lock::MutexLeave(mutex);
    }
    const Probe probe = ProbeFromOtherThread(mutex);
    EXPECT_TRUE(probe.tryEnter);
    EXPECT_TRUE(probe.enterZero);
    EXPECT_TRUE(probe.enterTimed);
}

TEST(ThreadedMutexTest, ExcludesOtherThreads)
{
    Lock::RMutex mutex;
    long counter = 0; // plain on purpose: only the mutex orders the writes
    constexpr int k_threads = 6;
    constexpr int k_rounds = 20000;
    LockTest::StartGate gate;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back(
            [&, t]
            {
                gate.Wait();
                for (int k = 0; k < k_rounds; ++k)
                {
                    // Each thread uses its own way in; all of them must exclude the others.
                    switch (t % 3)
                    {
                    case 0:
                        Lock::MutexEnter(mutex);
                        break;
                    case 1:
                        ASSERT_NE(Lock::MutexEnter(60000, mutex), nullptr);
                        break;
                    default:
                        while (System_Lock::MutexTryEnter(mutex) == nullptr)
                            std::this_thread::yield();
                        break;
                    }
                    Lock::MutexEnter(mutex); // nested
                    ++counter;
                    Lock::MutexLeave(mutex);
                    Lock::MutexLeave(mutex);
                }
            });
    gate.Open();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, long{k_threads} * k_rounds);
}

TEST(ThreadedMutexTest, TimedEnterGetsInWhenTheHolderLeaves)
{
    Lock::RMutex mutex;
    std::atomic<bool> held{false};
    std::atomic<bool> waiting{false};
    int value = 0;
    std::thread holder(
        [&]
        {
            Lock::MutexEnter(mutex);
            value = 1;
            held.store(true);
            while (!waiting.load())
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            value = 2;
            Lock::MutexLeave(mutex);
        });
    while (!held.load())
        std::this_thread::yield();
    waiting.store(true);
    // The cap is far above the holder's stay; only a lost wake-up would reach it.
    ASSERT_EQ(Lock::MutexEnter(60000, mutex), &mutex.Get());
    EXPECT_EQ(value, 2);
    Lock::MutexLeave(mutex);
    holder.join();
}

// Leaves a mutex that nobody holds, on purpose. ThreadSanitizer reports the
// misuse: the suppressions of the test programs name this function.
[[gnu::noinline]] void LeaveWithoutEntering(Mutex& mutex)
{
    Lock::MutexLeave(mutex);
}

TEST(MutexTest, LeavingAMutexNotHeldAsserts)
{
    LockTest::AssertCatcher asserts;
    Mutex mutex;
    Lock::MutexCreate(mutex);
    LeaveWithoutEntering(mutex);
    EXPECT_EQ(asserts.Take(), std::vector<std::string>{"result == 0"});
    Lock::MutexEnter(mutex);
    Lock::MutexLeave(mutex);
    Lock::MutexDestroy(mutex);
    EXPECT_TRUE(asserts.Take().empty());
}
} // namespace
