// Thread-local storage: slots, their destructors at each thread's end,
// LocalObject per thread, and the main thread's objects at process exit.

#include "Quorvane/Debug.h"
#include "Quorvane/Thread.h"
#include "System/Thread/ThreadPriv.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace Quorvane::Thread;
using Quorvane::uint32;

// Holds threads alive until every one has made its value, so that no value's
// memory is freed and handed to the next thread meanwhile.
struct Meeting
{
    // The count rises and is not set back, so one Meeting serves one gathering.
    std::atomic<int> arrived{0};
    int expected;
    explicit Meeting(int count) : expected(count) {}
    void Arrive()
    {
        arrived.fetch_add(1);
        arrived.notify_all();
        // An arrival that is not the last also wakes the waiters, so they must look again: with
        // expected at 5, the third arrival wakes the first two, which see 3 and sleep on. If the
        // count moves between the load and the wait, wait(now) returns at once and the arrival is
        // not missed.
        for (int now = arrived.load(); now < expected; now = arrived.load())
            arrived.wait(now);
    }
};

// Counts the values that slot destructors receive, and what the ending
// thread looked like to them.
struct Destroyed
{
    // Two ending threads may call Note at the same time. Both vectors grow under one hold, so
    // equal indexes belong to the same call.
    std::mutex mutex;
    std::vector<void*> values;
    std::vector<ThreadRecord*> threads;

    void Note(void* value)
    {
        std::lock_guard<std::mutex> hold(mutex);
        values.push_back(value);
        threads.push_back(CurrentThread());
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return values.size();
    }
};

// Points at a local of the test that sets it, so it must be null again before that local dies.
// DestroyValue frees the value either way.
Destroyed* g_destroyed = nullptr;
std::atomic<int> g_created{0};

void* MakeValue(void* parameter)
{
    g_created.fetch_add(1);
    return new int(*static_cast<int*>(parameter));
}

// The address is noted before the delete and later compared as a bare pointer, not followed.
void DestroyValue(void* value)
{
    if (g_destroyed != nullptr)
        g_destroyed->Note(value);
    delete static_cast<int*>(value);
}

TLSSlot s_registered;

struct SlotRun
{
    // Handed to MakeValue by address, so the run must outlive the registration.
    int seed;
    Meeting* meeting;
    void* first = nullptr;
    void* second = nullptr;
};

uint32 RegisterTwice(void* parameter)
{
    SlotRun& run = *static_cast<SlotRun*>(parameter);
    run.first = RegisterLocalStorage(s_registered, MakeValue, &run.seed, DestroyValue);
    // The second call must give back the value of the first without calling MakeValue again;
    // otherwise g_created would pass 2 and the two pointers would differ.
    run.second = RegisterLocalStorage(s_registered, MakeValue, &run.seed, DestroyValue);
    // Arriving after both registrations keeps this thread's value allocated until the other thread
    // has its own. Without it, the allocator could reuse the address and the check for different
    // pointers would fail by chance.
    run.meeting->Arrive();
    return 0;
}

TEST(ThreadedLocalStorageTest, RegisterMakesOneValuePerThreadAndDestroysItAtTheEnd)
{
    Destroyed destroyed;
    g_destroyed = &destroyed;
    g_created.store(0);
    Meeting meeting(2);
    SlotRun runs[2] = {{11, &meeting}, {22, &meeting}};
    ThreadRecord* records[2] = {};
    // Both threads must be created before either is waited for: each stays in Arrive until the
    // other has come.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(Create(RegisterTwice, &runs[i], &records[i], "tls", 0, 0));
    // The values are destroyed as the threads end, so what was noted can be read only after both
    // waits.
    for (ThreadRecord* record : records)
        ASSERT_TRUE(WaitForever(record));

    EXPECT_EQ(g_created.load(), 2);
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_NE(runs[i].first, nullptr);
        EXPECT_EQ(runs[i].first, runs[i].second);
    }
    EXPECT_NE(runs[0].first, runs[1].first);
    // Both values were destroyed when their threads ended, and the ending
    // thread was still itself in its destructor.
    ASSERT_EQ(destroyed.Count(), 2u);
    // Compared as sets because either thread may end first.
    EXPECT_EQ(std::set<void*>(destroyed.values.begin(), destroyed.values.end()),
              (std::set<void*>{runs[0].first, runs[1].first}));
    EXPECT_EQ(std::set<ThreadRecord*>(destroyed.threads.begin(), destroyed.threads.end()),
              (std::set<ThreadRecord*>{records[0], records[1]}));
    for (ThreadRecord* record : records)
        Close(record);
    // Cleared before destroyed goes out of scope, since DestroyValue would otherwise write to a
    // dead object.
    g_destroyed = nullptr;
}

struct Counted
{
    static std::atomic<int> s_live;
    // Only rises, unlike s_live, so an id tells two objects apart even when the second gets the
    // address of the first.
    static std::atomic<int> s_made;
    int id;
    Counted() : id(s_made.fetch_add(1)) { s_live.fetch_add(1); }
    ~Counted() { s_live.fetch_sub(1); }
};
std::atomic<int> Counted::s_live{0};
std::atomic<int> Counted::s_made{0};

// Shared by several tests, which is why they compare s_live with a count taken at their start
// instead of with 0.
LocalObject<Counted> s_counted;

struct Touch
{
    Meeting* meeting;
    std::atomic<Counted*> seen{nullptr};
};

uint32 TouchCounted(void* parameter)
{
    Touch& touch = *static_cast<Touch*>(parameter);
    Counted* first = s_counted.Get();
    Counted* again = &*s_counted;
    // A null here means that Get and the dereference led to different objects; the test then fails
    // on it.
    touch.seen.store(first == again ? first : nullptr);
    touch.meeting->Arrive();
    return 0;
}

TEST(ThreadedLocalStorageTest, LocalObjectsBelongToOneThreadEach)
{
    const int liveBefore = Counted::s_live.load();
    // Four threads of the core and one that the core did not make, which
    // loses its object at its end as well.
    Meeting meeting(5);
    Touch touches[5];
    std::vector<ThreadRecord*> records;
    for (int i = 0; i < 4; ++i)
    {
        touches[i].meeting = &meeting;
        ThreadRecord* record = nullptr;
        ASSERT_TRUE(Create(TouchCounted, &touches[i], &record, "local", 0, 0));
        records.push_back(record);
    }
    touches[4].meeting = &meeting;
    // This thread is the fifth arrival. The four core threads stay in Arrive until it comes, so it
    // has to start before any of them is waited for.
    std::thread foreign([&] { TouchCounted(&touches[4]); });
    foreign.join();
    for (ThreadRecord* record : records)
    {
        WaitForever(record);
        Close(record);
    }

    std::set<Counted*> distinct;
    for (Touch& touch : touches)
    {
        ASSERT_NE(touch.seen.load(), nullptr);
        distinct.insert(touch.seen.load());
    }
    // Five addresses prove five objects because the meeting kept all five threads, and so their
    // objects, alive together.
    EXPECT_EQ(distinct.size(), 5u);
    EXPECT_EQ(Counted::s_live.load(), liveBefore);
}

TEST(ThreadedLocalStorageTest, DeleteOnThisThreadAndRunDestructorsStartAfresh)
{
    const int liveBefore = Counted::s_live.load();
    // A thread of its own keeps the deletions and the destructor run away from the values of the
    // thread that runs the tests.
    std::thread worker(
        [liveBefore]
        {
            Counted* first = s_counted.Get();
            // Copied out now because first dangles after the deletion. Ids are compared, not
            // addresses, since the new object may be placed where the old one was.
            const int firstId = first->id;
            s_counted.DeleteOnThisThread();
            EXPECT_EQ(Counted::s_live.load(), liveBefore);
            const int secondId = s_counted.Get()->id;
            EXPECT_NE(secondId, firstId);
            // The destructor run clears the value, so nothing meets a freed object.
            System_Thread::RunTLSDestructors();
            EXPECT_EQ(Counted::s_live.load(), liveBefore);
            // This third object is left for the end of the thread; the count after the join shows
            // that it went too.
            EXPECT_NE(s_counted.Get()->id, secondId);
        });
    worker.join();
    EXPECT_EQ(Counted::s_live.load(), liveBefore);
}

TEST(ThreadedLocalStorageTest, PlainSlotsHoldOneValuePerThread)
{
    TLSSlot slot;
    EXPECT_FALSE(TLSSlotIsAllocated(slot));
    ASSERT_TRUE(AllocateLocalStorage(slot));
    EXPECT_TRUE(TLSSlotIsAllocated(slot));
    EXPECT_EQ(GetLocalStorage(slot), nullptr);
    int here = 1;
    SetLocalStorage(slot, &here);
    // Starts non-null, so that the null found later must have been read from the slot by the other
    // thread.
    void* seenThere = &here;
    std::thread other(
        [&]
        {
            seenThere = GetLocalStorage(slot);
            int there = 2;
            SetLocalStorage(slot, &there);
        });
    other.join();
    EXPECT_EQ(seenThere, nullptr);
    EXPECT_EQ(GetLocalStorage(slot), &here);
    // A slot without a destructor keeps its value through a destructor run.
    System_Thread::RunTLSDestructors();
    EXPECT_EQ(GetLocalStorage(slot), &here);
    EXPECT_TRUE(UnregisterLocalStorage(slot));
    FreeLocalStorage(slot);
    EXPECT_FALSE(TLSSlotIsAllocated(slot));
    // A freed slot can be allocated again.
    ASSERT_TRUE(AllocateLocalStorage(slot));
    // The earlier &here must not show through, even if the platform hands out the same key again.
    EXPECT_EQ(GetLocalStorage(slot), nullptr);
    FreeLocalStorage(slot);
}

// Many threads racing to make the first value of one slot: one key, one
// value each.
TEST(ThreadedLocalStorageTest, ConcurrentFirstUseAllocatesTheSlotOnce)
{
    // Static, like the counter, so that the maker below can reach the counter without a capture
    // and still convert to a plain function pointer.
    static TLSSlot s_raced;
    static std::atomic<int> s_made;
    s_made.store(0);
    std::vector<std::thread> threads;
    // Sized before the threads start: each writes its own element, so no lock is needed and
    // nothing is reallocated under them.
    std::vector<void*> values(8);
    Meeting meeting(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [&values, &meeting, i]
            {
                values[i] = RegisterLocalStorage(
                    s_raced,
                    [](void*) -> void*
                    {
                        s_made.fetch_add(1);
                        return new int(0);
                    },
                    nullptr, [](void* value) { delete static_cast<int*>(value); });
                meeting.Arrive();
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(s_made.load(), 8);
    EXPECT_EQ(std::set<void*>(values.begin(), values.end()).size(), 8u);
    EXPECT_TRUE(TLSSlotIsAllocated(s_raced));
}

struct Heard
{
    std::vector<std::string> expressions;
};
Heard* g_heard = nullptr;

void HearAssert(const char* expr, const char*, const char*, unsigned)
{
    g_heard->expressions.push_back(expr);
}

TEST(ThreadedLocalStorageTest, MisusedSlotsGoToTheAssertionHandler)
{
    Heard heard;
    g_heard = &heard;
    Quorvane::Debug::SetAssertHandler(HearAssert);
    TLSSlot slot;
    // Seven calls give five assertions. Get, Set and Free each meet an unallocated slot; the first
    // Allocate is silent and the second finds the slot taken; the next Free is silent; the
    // registration fails on its maker's null.
    EXPECT_EQ(GetLocalStorage(slot), nullptr);
    SetLocalStorage(slot, &heard);
    FreeLocalStorage(slot);
    AllocateLocalStorage(slot);
    AllocateLocalStorage(slot);
    FreeLocalStorage(slot);
    const void* madeNothing = RegisterLocalStorage(
        slot, [](void*) -> void* { return nullptr; }, nullptr, nullptr);
    // The handler goes back first. In the other order, an assertion in between would send
    // HearAssert through a null pointer.
    Quorvane::Debug::SetAssertHandler(Quorvane::Debug::DefaultCallback);
    g_heard = nullptr;

    EXPECT_EQ(madeNothing, nullptr);
    EXPECT_THAT(heard.expressions,
                testing::ElementsAre("Quorvane::Thread::TLSSlotIsAllocated(slot)",
                                     "Quorvane::Thread::TLSSlotIsAllocated(slot)",
                                     "Quorvane::Thread::TLSSlotIsAllocated(slot)",
                                     "!System_Thread::TLSSlotIsAllocated(slot)", "value != NULL"));
    // Whether the failed registration left the slot allocated is left open, so it is freed only if
    // it is.
    if (TLSSlotIsAllocated(slot))
        FreeLocalStorage(slot);
}

// The main thread's objects are destroyed at process exit, once, while the
// thread system still knows the main thread. The child process shows it.
struct ExitMarker
{
    ~ExitMarker()
    {
        // Counts within one process, so a second deletion in the child would print "deleted 2",
        // which the matcher below rules out.
        static int s_deletes = 0;
        ++s_deletes;
        // Goes to stderr because that is the output a death test matches against.
        std::fprintf(stderr, "marker deleted %d main=%d\n", s_deletes, IsMainThread() ? 1 : 0);
    }
};
LocalObject<ExitMarker> s_exitMarker;

TEST(LocalStorageExitTest, MainThreadObjectsAreDestroyedOnceAtExit)
{
    // In this style the child starts the test program anew instead of going on from a fork, so
    // threads left by earlier tests do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            s_exitMarker.Get();
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        testing::AllOf(testing::HasSubstr("marker deleted 1 main=1\n"),
                       testing::Not(testing::HasSubstr("deleted 2"))));
}
} // namespace
