// Atomic operations, run-once initialisation and lazily constructed objects.

#include "Quorvane/Lock.h"
#include "System/Lock/LockTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

namespace
{
using namespace Quorvane;
namespace Atomic = Lock::Atomic;

// The expected value comes before the desired one, and the word's address comes last. Each row
// checks both the returned flag and what is left in the word, since a failed swap must leave it
// untouched.
TEST(AtomicTest, CompareAndSwap)
{
    struct Case
    {
        int32 word;
        int32 expected;
        int32 desired;
        bool swapped;
        int32 after;
    };
    // The row {0, 0, 0} reports a swap although the word keeps its value: the result tells whether
    // the comparison held, not whether anything changed. In {-1, 1, 7} the comparison fails and -1
    // stays.
    const Case cases[] = {
        {5, 5, 9, true, 9},    {5, 4, 9, false, 5},
        {0, 0, 0, true, 0},    {INT32_MIN, INT32_MIN, INT32_MAX, true, INT32_MAX},
        {-1, 1, 7, false, -1},
    };
    for (const Case& c : cases)
    {
        volatile int32 word = c.word;
        EXPECT_EQ(Atomic::CompareAndSwap(c.expected, c.desired, &word), c.swapped)
            << c.word << " " << c.expected;
        EXPECT_EQ(word, c.after);
    }
}

TEST(AtomicTest, IncrementAndDecrementReturnTheNewValue)
{
    volatile int32 word = 0;
    EXPECT_EQ(Atomic::Increment(&word), 1);
    EXPECT_EQ(Atomic::Increment(&word), 2);
    EXPECT_EQ(Atomic::Decrement(&word), 1);
    EXPECT_EQ(Atomic::Decrement(&word), 0);
    EXPECT_EQ(Atomic::Decrement(&word), -1);
    // Both ends of the range wrap: one above INT32_MAX gives INT32_MIN, and one below that gives
    // INT32_MAX again.
    word = INT32_MAX;
    EXPECT_EQ(Atomic::Increment(&word), INT32_MIN);
    EXPECT_EQ(Atomic::Decrement(&word), INT32_MAX);
}

// Two words are driven in opposite directions by the same loop. With 8 threads of 50000 rounds
// they must end at 400000 and -400000; an update lost between a read and its write would leave
// either one closer to zero.
TEST(ThreadedAtomicTest, NoCountIsLost)
{
    volatile int32 up = 0;
    volatile int32 down = 0;
    constexpr int k_threads = 8;
    constexpr int k_rounds = 50000;
    // Without the gate the first threads could finish their rounds before the last ones start, and
    // the updates would hardly overlap.
    LockTest::StartGate gate;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back(
            [&]
            {
                gate.Wait();
                for (int k = 0; k < k_rounds; ++k)
                {
                    Atomic::Increment(&up);
                    Atomic::Decrement(&down);
                }
            });
    gate.Open();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(up, k_threads * k_rounds);
    EXPECT_EQ(down, -k_threads * k_rounds);
}

// A spin lock built from the swap alone: 0 means free and 1 means held. It shows that a swap
// orders the memory around it as well as the word itself.
TEST(ThreadedAtomicTest, CompareAndSwapLockOrdersPlainData)
{
    volatile int32 lockWord = 0;
    long counter = 0; // plain: the swaps must order the threads' writes
    constexpr int k_threads = 4;
    constexpr int k_rounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back(
            [&]
            {
                for (int k = 0; k < k_rounds; ++k)
                {
                    // Yielding after a failed swap lets the holder run when there are more threads
                    // than processors.
                    while (!Atomic::CompareAndSwap(0, 1, &lockWord))
                        std::this_thread::yield();
                    ++counter;
                    // Only the holder moves the word from 1 to 0, so this swap has no rival and
                    // must succeed at the first try.
                    EXPECT_TRUE(Atomic::CompareAndSwap(1, 0, &lockWord));
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, long{k_threads} * k_rounds);
}

TEST(DoOnceTest, RunsOnceWithItsParameter)
{
    // A zeroed DoOnceData means "not run yet", so the braces are needed.
    Lock::DoOnceData once{};
    int calls = 0;
    auto count = [](void* param) { ++*static_cast<int*>(param); };
    for (int k = 0; k < 3; ++k)
        Lock::DoOnce(once, count, &calls);
    EXPECT_EQ(calls, 1);
    // The run state lives in the data object and not with the function: the same function runs
    // again under a second object, taking calls from 1 to 2.
    Lock::DoOnceData other{};
    Lock::DoOnce(other, count, &calls);
    EXPECT_EQ(calls, 2);
}

struct OnceState
{
    // Atomic so that two runs at the same time, the very failure looked for, would still be
    // counted as 2.
    std::atomic<int> calls{0};
    bool finished = false; // plain: DoOnce must order its write before every return
};

TEST(ThreadedDoOnceTest, RunsOnceAndNoCallerReturnsEarly)
{
    constexpr int k_threads = 8;
    for (int round = 0; round < 10; ++round)
    {
        Lock::DoOnceData once{};
        OnceState state;
        LockTest::StartGate gate;
        // Elements are char because std::vector<bool> packs its elements into shared words, and
        // threads writing neighbouring ones would race.
        std::vector<char> sawFinished(k_threads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < k_threads; ++t)
            threads.emplace_back(
                [&, t]
                {
                    gate.Wait();
                    Lock::DoOnce(
                        once,
                        [](void* param)
                        {
                            auto* s = static_cast<OnceState*>(param);
                            s->calls.fetch_add(1);
                            // Long enough for the other callers to arrive and wait.
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                            s->finished = true;
                        },
                        &state);
                    // Read straight after DoOnce returns. A caller let through while another
                    // thread is still inside the function would record 0 here.
                    sawFinished[t] = state.finished ? 1 : 0;
                });
        gate.Open();
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(state.calls.load(), 1) << round;
        for (int t = 0; t < k_threads; ++t)
            EXPECT_EQ(sawFinished[t], 1) << round << " " << t;
    }
}

// Counts its own constructions and destructions. The counters are static and shared by the tests
// below, so each test resets those it checks before it starts.
struct Counted
{
    static inline std::atomic<int> s_constructed{0};
    static inline std::atomic<int> s_destroyed{0};
    Counted() { s_constructed.fetch_add(1); }
    ~Counted() { s_destroyed.fetch_add(1); }
    int value = 42;
};

// Constant-initialised, so usable before (and after) dynamic initialisation.
constinit Lock::ConstructOnce<Counted> s_lazy;

TEST(ConstructOnceTest, DestroyThenAccessConstructsAFreshObject)
{
    Counted::s_constructed = 0;
    Counted::s_destroyed = 0;
    Lock::ConstructOnce<Counted> lazy;
    lazy.Destroy(); // nothing made yet: nothing to destroy
    EXPECT_EQ(Counted::s_destroyed.load(), 0);
    EXPECT_EQ(Counted::s_constructed.load(), 0);

    Counted* first = lazy.Get();
    EXPECT_EQ(lazy->value, 42);
    EXPECT_EQ((*lazy).value, 42);
    EXPECT_EQ(lazy.Get(), first);
    EXPECT_EQ(Counted::s_constructed.load(), 1);
    // Marks the first object. Its address could not tell it from its successor, which may be built
    // in the same storage, but a value of 42 after Destroy can.
    first->value = 7;

    lazy.Destroy();
    EXPECT_EQ(Counted::s_destroyed.load(), 1);
    // A second Destroy finds nothing to destroy, so the count stays at 1.
    lazy.Destroy();
    EXPECT_EQ(Counted::s_destroyed.load(), 1);

    EXPECT_EQ(lazy->value, 42); // a fresh object, not the old one
    EXPECT_EQ(Counted::s_constructed.load(), 2);
    lazy.Destroy();
    EXPECT_EQ(Counted::s_destroyed.load(), 2);
}

TEST(ThreadedConstructOnceTest, ConcurrentFirstAccessConstructsOnce)
{
    Counted::s_constructed = 0;
    constexpr int k_threads = 8;
    LockTest::StartGate gate;
    std::vector<Counted*> seen(k_threads, nullptr);
    std::vector<int> values(k_threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back(
            [&, t]
            {
                gate.Wait();
                // Get and the arrow operator are both used by every thread, so either may meet the
                // object while it is still being built.
                seen[t] = s_lazy.Get();
                values[t] = s_lazy->value;
            });
    gate.Open();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(Counted::s_constructed.load(), 1);
    for (int t = 0; t < k_threads; ++t)
    {
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(values[t], 42);
    }
    // Leaves the static holder empty, so that repeating the test in one process again begins with
    // a first access.
    s_lazy.Destroy();
}
} // namespace
