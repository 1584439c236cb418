// Auto-reset events: merging of early sets, time-outs, wake-ups across
// threads, names, and events that could not be made.

#include "Quorvane/Lock.h"
#include "System/Lock/LockPriv.h"
#include "System/Lock/LockTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace Quorvane;
using Lock::Event;

// The ways of waiting that the merge test runs through: a poll, a 1 ms wait, a 60 s wait and one
// without a limit.
enum class WaitForm
{
    Zero,
    Short,
    Long,
    Forever
};

/// Waits in the given form; true when a signal was taken.
bool WaitIn(WaitForm form, Event& event)
{
    switch (form)
    {
    case WaitForm::Zero:
        return Lock::EventWait(0, event) == &event;
    case WaitForm::Short:
        return Lock::EventWait(1, event) == &event;
    case WaitForm::Long:
        return Lock::EventWait(60000, event) == &event;
    case WaitForm::Forever:
        // This form has no failure result: without a signal it would hang the test instead of
        // returning false.
        Lock::EventWaitForever(event);
        return true;
    }
    return false;
}

TEST(EventTest, SetsBeforeAWaitMergeIntoOne)
{
    // Each form gets a new event. Three sets must satisfy one wait only, so the poll and the 5 ms
    // wait that follow both come back empty.
    for (WaitForm form : {WaitForm::Zero, WaitForm::Short, WaitForm::Long, WaitForm::Forever})
    {
        Lock::REvent event;
        Lock::EventSet(event);
        Lock::EventSet(event);
        Lock::EventSet(event);
        EXPECT_TRUE(WaitIn(form, event)) << static_cast<int>(form);
        EXPECT_EQ(Lock::EventWait(0, event), nullptr) << static_cast<int>(form);
        EXPECT_EQ(Lock::EventWait(5, event), nullptr) << static_cast<int>(form);
    }
}

TEST(EventTest, UnsignalledWaitRunsOutAndLeavesTheEventAsItWas)
{
    Lock::REvent event;
    EXPECT_EQ(Lock::EventWait(0, event), nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Lock::EventWait(50, event), nullptr);
    // Never before the time is up (how much later depends on the machine).
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    // A wait that ran out must not have used up or broken anything: the next set still satisfies
    // exactly one wait.
    Lock::EventSet(event);
    EXPECT_EQ(Lock::EventWait(0, event), &event.Get());
    EXPECT_EQ(Lock::EventWait(0, event), nullptr);
}

// The shared-memory file behind the event named "com.quorvane.event-<id>".
std::string ShmPath(unsigned id)
{
    // On Linux, glibc keeps a named semaphore as a file in /dev/shm with "sem." before its name.
    // The id is padded to eight hex digits, so 0x1a gives "0000001a".
    char name[256];
    std::snprintf(name, sizeof name, "com.quorvane.event-%08x", id);
    return std::string("/dev/shm/sem.") + name;
}

TEST(EventTest, NamedByPatternAndNameKeptUntilDestroy)
{
    Event event{};
    ASSERT_TRUE(Lock::EventCreate(event));
    EXPECT_NE(event.m_handle, nullptr);
    EXPECT_EQ(access(ShmPath(event.m_id).c_str(), F_OK), 0);
    Lock::EventSet(event);
    EXPECT_EQ(Lock::EventWait(0, event), &event);
    // Taken before the destroy, so that the later check does not depend on what m_id holds
    // afterwards.
    const std::string path = ShmPath(event.m_id);
    Lock::EventDestroy(event);
    EXPECT_EQ(event.m_handle, nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    Event custom{};
    ASSERT_TRUE(Lock::EventCreate(custom, "qvn-test-%u-event"));
    // The pattern uses %u, so the id appears in decimal, just as std::to_string writes it.
    const std::string customPath = "/dev/shm/sem.qvn-test-" + std::to_string(custom.m_id) + "-event";
    EXPECT_EQ(access(customPath.c_str(), F_OK), 0);
    Lock::EventSet(custom);
    EXPECT_EQ(Lock::EventWait(0, custom), &custom);
    Lock::EventDestroy(custom);
    EXPECT_NE(access(customPath.c_str(), F_OK), 0);

    // Successive events get different ids.
    Lock::REvent a, b;
    EXPECT_NE(a.Get().m_id, b.Get().m_id);
}

std::string EventName(unsigned id)
{
    char name[256];
    std::snprintf(name, sizeof name, "com.quorvane.event-%08x", id);
    return name;
}

// Waits for the child and gives its exit status (-1 when it did not exit).
int ExitStatusOf(pid_t child)
{
    int status = 0;
    // A child killed by a signal has no exit status and also counts as -1, which no test here
    // expects.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(EventTest, AnotherProcessGetsTheEventByNameAndSignalsIt)
{
    Lock::REvent event;
    const std::string name = EventName(event.Get().m_id);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        Event got{};
        // The child reports failure by its exit status, because a failed expectation in its copy
        // of the test would not reach the parent. _exit also skips the exit handlers and the stdio
        // buffers inherited from the parent.
        if (!Lock::EventGet(got, name.c_str()))
            _exit(1);
        Lock::EventSet(got);
        Lock::EventDestroy(got);
        _exit(0);
    }
    EXPECT_EQ(ExitStatusOf(child), 0) << "the child could not open " << name;
    // The child has already exited, so the signal must be there; the 5 s limit only keeps a
    // failure from hanging.
    EXPECT_EQ(Lock::EventWait(5000, event), &event.Get());
    // The child's destroy closed its handle only: the name is the creator's.
    EXPECT_EQ(access(ShmPath(event.Get().m_id).c_str(), F_OK), 0);
}

TEST(EventTest, GetInTheCreatingProcessKeepsTheNameUntilBothAreDestroyed)
{
    Event created{};
    ASSERT_TRUE(Lock::EventCreate(created));
    const std::string path = ShmPath(created.m_id);
    Event got{};
    ASSERT_TRUE(Lock::EventGet(got, EventName(created.m_id).c_str()));
    Lock::EventSet(got);
    EXPECT_EQ(Lock::EventWait(0, created), &created);
    // The handle opened by name goes first and must leave the name in place, even though this
    // process is also the creator. The name disappears once the created event is destroyed too.
    Lock::EventDestroy(got);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    Lock::EventDestroy(created);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// The id source is a plain function without a context argument, so the value it returns has to sit
// in a global.
std::atomic<unsigned> s_forcedId{0};
unsigned ForcedId()
{
    return s_forcedId.load();
}

// Forces every new id to one value for its lifetime. The destructor removes the source even when
// an ASSERT leaves the test early. Copying is deleted because the end of a copy would remove it
// too soon.
struct ForcedIds
{
    explicit ForcedIds(unsigned id)
    {
        s_forcedId = id;
        System_Lock::SetIdSourceForTesting(ForcedId);
    }
    ~ForcedIds() { System_Lock::SetIdSourceForTesting(nullptr); }
    ForcedIds(const ForcedIds&) = delete;
    ForcedIds& operator=(const ForcedIds&) = delete;
};

TEST(EventTest, NameLeftByADeadProcessIsMadeAnewAndALiveOneIsNotTaken)
{
    // The process id fills the low 24 bits, which keeps test programs running side by side apart:
    // process 0x1234 gets 0x51001234. It is computed before the fork, so parent and child share
    // the same id.
    const unsigned id = 0x51000000u | (static_cast<unsigned>(getpid()) & 0xFFFFFFu);
    ForcedIds forced(id);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Dies holding a signalled event: its name stays behind.
        Event left{};
        // An event made under some other id would leave the wrong name behind, so that counts as a
        // failure too.
        if (!Lock::EventCreate(left) || left.m_id != id)
            _exit(1);
        Lock::EventSet(left);
        _exit(0);
    }
    ASSERT_EQ(ExitStatusOf(child), 0);
    ASSERT_EQ(access(ShmPath(id).c_str(), F_OK), 0);

    Event again{};
    ASSERT_TRUE(Lock::EventCreate(again));
    EXPECT_EQ(again.m_id, id);
    EXPECT_EQ(Lock::EventWait(0, again), nullptr); // a new semaphore, not the dead one's
    Lock::EventSet(again);
    EXPECT_EQ(Lock::EventWait(0, again), &again);

    // The same id again, now held by a live creator: a new id is drawn.
    Event second{};
    // The forced source still returns the same id here, so EventCreate has to move away from it by
    // itself to find a free name.
    ASSERT_TRUE(Lock::EventCreate(second));
    EXPECT_NE(second.m_id, id);
    EXPECT_EQ(access(ShmPath(id).c_str(), F_OK), 0);
    Lock::EventSet(second);
    // The set on the second event must not show up on the first, which proves that they are two
    // semaphores.
    EXPECT_EQ(Lock::EventWait(0, again), nullptr);
    Lock::EventDestroy(second);
    Lock::EventDestroy(again);
    EXPECT_NE(access(ShmPath(id).c_str(), F_OK), 0);
}

TEST(EventTest, GetOpensAnotherCreatorsSemaphore)
{
    const std::string name = "/qvn-test-get-" + std::to_string(getpid());
    // O_EXCL makes this fail if the name already exists, so the count surely starts at 0.
    sem_t* raw = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0u);
    ASSERT_NE(raw, SEM_FAILED);

    Event event{};
    ASSERT_TRUE(Lock::EventGet(event, name.c_str()));
    Lock::EventSet(event);
    EXPECT_EQ(sem_trywait(raw), 0); // the creator sees the signal
    // The sem_trywait above used up the signal, so this is a new one, sent from the creator to the
    // opened event.
    sem_post(raw);
    EXPECT_EQ(Lock::EventWait(0, event), &event);
    Lock::EventDestroy(event);

    // Once the name is unlinked nothing can be opened under it: EventGet must fail and leave the
    // handle null. A null name fails in the same way.
    sem_close(raw);
    sem_unlink(name.c_str());
    Event missing{};
    EXPECT_FALSE(Lock::EventGet(missing, name.c_str()));
    EXPECT_EQ(missing.m_handle, nullptr);
    EXPECT_FALSE(Lock::EventGet(missing, nullptr));
}

TEST(EventTest, UnusablePatternIsRefusedAndTheEventStaysHarmless)
{
    // A pattern needs exactly one conversion for an unsigned id. Refused here are none at all, a
    // string, two of them, a long modifier, %n, a lone percent sign, and a width or precision that
    // would make the name far too long.
    const char* const patterns[] = {
        nullptr,
        "qvn-test-no-placeholder",
        "qvn-test-%s",
        "qvn-test-%x-%x",
        "qvn-test-%lx",
        "qvn-test-%n",
        "qvn-test-%",
        "qvn-test-%9999x",
        "qvn-test-%08.9999x",
    };
    LockTest::AssertCatcher asserts;
    for (const char* pattern : patterns)
    {
        Event event{};
        EXPECT_FALSE(Lock::EventCreate(event, pattern)) << (pattern ? pattern : "null");
        EXPECT_EQ(event.m_handle, nullptr);
        // Take also empties the recorder, so the next count starts again from zero.
        EXPECT_EQ(asserts.Take().size(), 1u) << (pattern ? pattern : "null");
        // Every use of the unmade event asserts and returns.
        Lock::EventSet(event);
        EXPECT_EQ(Lock::EventWait(0, event), nullptr);
        EXPECT_EQ(Lock::EventWait(10, event), nullptr);
        Lock::EventWaitForever(event);
        Lock::EventDestroy(event);
        // One assertion for each call above: the set, the two timed waits, the endless wait and
        // the destroy.
        EXPECT_EQ(asserts.Take().size(), 5u);
    }
    // A literal percent sign is fine.
    Event event{};
    // "%%" prints one percent sign and takes no argument, so %08X is the only conversion left.
    EXPECT_TRUE(Lock::EventCreate(event, "qvn-test-100%%-%08X"));
    Lock::EventDestroy(event);
    EXPECT_TRUE(asserts.Take().empty());
}

TEST(EventTest, DefaultNamePatternIsASetting)
{
    // The setting is shared by the whole process, so the old pointer is kept and put back at the
    // end.
    const char* const saved = Lock::k_eventName.load();
    EXPECT_STREQ(saved, "com.quorvane.event-%08x");
    EXPECT_STREQ(Lock::k_semaphoreName.load(), "com.quorvane.sem-%08x");
    Lock::k_eventName = "qvn-test-setting-%08x";
    Event event{};
    // EXPECT rather than ASSERT: leaving the test here would skip the line that restores the
    // setting.
    EXPECT_TRUE(Lock::EventCreate(event));
    Lock::EventDestroy(event);
    Lock::k_eventName = saved;
}

// The two threads take strict turns: main adds one and sets ping, the partner adds one and sets
// pong. After 2000 rounds the count must be 4000. On even rounds the partner waits without a limit
// and main with one, on odd rounds the reverse, so both kinds of wait must order memory.
TEST(ThreadedEventTest, PingPongOrdersTheThreads)
{
    Lock::REvent ping, pong;
    long shared = 0; // plain on purpose: only the events order the writes
    constexpr int k_rounds = 2000;
    std::thread partner(
        [&]
        {
            for (int k = 0; k < k_rounds; ++k)
            {
                if (k % 2 == 0)
                    Lock::EventWaitForever(ping);
                else
                    ASSERT_NE(Lock::EventWait(60000, ping), nullptr);
                ++shared;
                Lock::EventSet(pong);
            }
        });
    for (int k = 0; k < k_rounds; ++k)
    {
        ++shared;
        Lock::EventSet(ping);
        if (k % 2 == 0)
            ASSERT_NE(Lock::EventWait(60000, pong), nullptr);
        else
            Lock::EventWaitForever(pong);
    }
    partner.join();
    EXPECT_EQ(shared, 2L * k_rounds);
    // Every set was matched by one wait, so neither event may have a signal left over.
    EXPECT_EQ(Lock::EventWait(0, ping), nullptr);
    EXPECT_EQ(Lock::EventWait(0, pong), nullptr);
}

TEST(ThreadedEventTest, EachSetReleasesOneWaiter)
{
    Lock::REvent event;
    constexpr int k_waiters = 4;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int k = 0; k < k_waiters; ++k)
        waiters.emplace_back(
            [&]
            {
                Lock::EventWaitForever(event);
                woken.fetch_add(1);
            });
    for (int k = 1; k <= k_waiters; ++k)
    {
        Lock::EventSet(event);
        // The next set has to wait for this wake-up. Sets made in quick succession could merge
        // into one signal, and some waiters would then never be released.
        while (woken.load() < k)
            std::this_thread::yield();
        EXPECT_EQ(woken.load(), k);
    }
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(Lock::EventWait(0, event), nullptr);
}

// Eight threads make 1600 sets with nobody waiting, and one signal must remain. Two setters that
// both found the event empty and both posted would leave a second one; the 20 rounds give that
// race more chances.
TEST(ThreadedEventTest, SetsFromManyThreadsLeaveOneSignal)
{
    constexpr int k_threads = 8;
    for (int round = 0; round < 20; ++round)
    {
        Lock::REvent event;
        LockTest::StartGate gate;
        std::vector<std::thread> setters;
        for (int t = 0; t < k_threads; ++t)
            setters.emplace_back(
                [&]
                {
                    gate.Wait();
                    for (int k = 0; k < 200; ++k)
                        Lock::EventSet(event);
                });
        gate.Open();
        for (std::thread& setter : setters)
            setter.join();
        // The setters are already joined, so an ASSERT that leaves the test here abandons no
        // running thread.
        ASSERT_EQ(Lock::EventWait(0, event), &event.Get()) << round;
        ASSERT_EQ(Lock::EventWait(0, event), nullptr) << round;
    }
}
} // namespace
