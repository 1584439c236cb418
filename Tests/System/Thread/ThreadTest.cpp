// Core threads: creation, names, suspension, waiting, cancelling, reference
// counts, the registry and its enumeration, and the pooled paths through the
// pool's hooks.

#include "Quorvane/Thread.h"
#include "Quorvane/Debug.h"
#include "Quorvane/Process.h"
#include "Support/TestSupport.h"
#include "System/Thread/ThreadPriv.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using QuorvaneTest::Gate;
using QuorvaneTest::WaitUntil;
using namespace Quorvane::Thread;
using Quorvane::uint32;

uint32 ReturnParameter(void* parameter)
{
    return static_cast<uint32>(reinterpret_cast<std::uintptr_t>(parameter));
}

struct Observed
{
    Gate gate;
    std::atomic<int> calls{0};
    std::atomic<ThreadRecord*> current{nullptr};
    std::atomic<bool> isMain{true};
    char systemName[32] = {};
    char debugName[256] = {};
};

uint32 Observe(void* parameter)
{
    Observed& seen = *static_cast<Observed*>(parameter);
    seen.current.store(CurrentThread());
    seen.isMain.store(IsMainThread());
    pthread_getname_np(pthread_self(), seen.systemName, sizeof(seen.systemName));
    std::strncpy(seen.debugName, GetDebugName(nullptr), sizeof(seen.debugName) - 1);
    seen.calls.fetch_add(1);
    seen.gate.Pass();
    return 7;
}

TEST(ThreadedThreadTest, CreateRunsTheFunctionUnderItsName)
{
    Observed seen;
    seen.gate.Open();
    const std::string longName = "Quorvane Thread With A Rather Long Debug Name";
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(Observe, &seen, &record, longName.c_str(), 0, 0));
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(WaitForever(record));
    EXPECT_FALSE(Exists(record));
    EXPECT_EQ(GetExitCode(record), 7u);
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(seen.current.load(), record);
    EXPECT_FALSE(seen.isMain.load());
    // The debug name stays whole; the system keeps its first 15 bytes.
    EXPECT_EQ(std::string(GetDebugName(record)), longName);
    EXPECT_EQ(std::string(seen.debugName), longName);
    EXPECT_EQ(std::string(seen.systemName), longName.substr(0, 15));
    // Waiting again for an ended thread returns at once.
    EXPECT_TRUE(WaitForever(record));
    EXPECT_TRUE(Close(record));

    EXPECT_TRUE(IsMainThread());
    EXPECT_NE(CurrentThread(), nullptr);
    EXPECT_STREQ(GetDebugName(CurrentThread()), "");
}

TEST(ThreadedThreadTest, UnnamedThreadsAndForeignThreads)
{
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(ReturnParameter, reinterpret_cast<void*>(42), &record, nullptr, 0, 0));
    EXPECT_STREQ(GetDebugName(record), "");
    EXPECT_TRUE(WaitForever(record));
    EXPECT_EQ(GetExitCode(record), 42u);
    Close(record);

    // A thread the core did not make has no record and is not the main thread.
    ThreadRecord* foreign = reinterpret_cast<ThreadRecord*>(1);
    bool foreignIsMain = true;
    std::string foreignName = "unset";
    std::thread other(
        [&]
        {
            foreign = CurrentThread();
            foreignIsMain = IsMainThread();
            foreignName = GetDebugName(nullptr);
        });
    other.join();
    EXPECT_EQ(foreign, nullptr);
    EXPECT_FALSE(foreignIsMain);
    EXPECT_EQ(foreignName, "");
}

TEST(ThreadedThreadTest, StackSizesAreAppliedOrDefaulted)
{
    struct Case
    {
        int defaultSize;
        int requested;
        size_t atLeast;
    } cases[] = {
        {0, 1 << 20, 1 << 20},
        {0, 1, 16384},         // raised to the system's minimum
        {3 << 20, 0, 3 << 20}, // the default of SetDefaultStackSize
        {0, -5, 16384},        // the system's default
    };
    for (const Case& c : cases)
    {
        SetDefaultStackSize(c.defaultSize);
        static std::atomic<size_t> s_stack;
        const auto measure = [](void*) -> uint32
        {
            pthread_attr_t attributes;
            size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &attributes) == 0)
            {
                pthread_attr_getstacksize(&attributes, &size);
                pthread_attr_destroy(&attributes);
            }
            s_stack.store(size);
            return 0;
        };
        ThreadRecord* record = nullptr;
        ASSERT_TRUE(Create(measure, nullptr, &record, "stack", 0, c.requested));
        WaitForever(record);
        Close(record);
        EXPECT_GE(s_stack.load(), c.atLeast) << c.requested;
    }
    SetDefaultStackSize(0);
}

TEST(ThreadedThreadTest, SuspendedThreadsStartOnlyOnResume)
{
    Observed seen;
    seen.gate.Open();
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(Observe, &seen, &record, "suspended", k_CreateSuspended, 0));
    EXPECT_TRUE(Exists(record));
    Quorvane::Process::Sleep(20);
    EXPECT_EQ(seen.calls.load(), 0);
    EXPECT_TRUE(Resume(record));
    EXPECT_TRUE(WaitForever(record));
    EXPECT_EQ(seen.calls.load(), 1);
    // Resuming an ended thread does not bring it back.
    EXPECT_TRUE(Resume(record));
    EXPECT_FALSE(Exists(record));
    Close(record);
}

TEST(ThreadedThreadTest, ReferencesFreeTheRecordWithTheLastClose)
{
    const int baseline = System_Thread::RegistrySize();
    Observed seen;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(Observe, &seen, &record, "counted", 0, 0));
    EXPECT_EQ(System_Thread::RegistrySize(), baseline + 1);
    EXPECT_EQ(record->references.load(), 2);
    seen.gate.Open();
    ASSERT_TRUE(WaitForever(record));
    // The thread has dropped its own reference; the creator's remains.
    EXPECT_EQ(record->references.load(), 1);
    EXPECT_EQ(System_Thread::RegistrySize(), baseline + 1);
    Close(record);
    EXPECT_EQ(System_Thread::RegistrySize(), baseline);

    // The three-argument form needs no Close: the thread frees its record.
    Observed detached;
    ASSERT_TRUE(Create(Observe, &detached, "detached"));
    EXPECT_EQ(System_Thread::RegistrySize(), baseline + 1);
    detached.gate.Open();
    WaitUntil([&] { return System_Thread::RegistrySize() == baseline; });
    EXPECT_EQ(detached.calls.load(), 1);
}

// Waiting joins the thread; closing afterwards must not detach the joined
// handle. glibc hands a joined thread's handle to the next thread it makes,
// so a stray detach would hit that thread, and joining it would then fail.
TEST(ThreadedThreadTest, CloseAfterWaitLeavesTheJoinedHandleAlone)
{
    for (int round = 0; round < 8; ++round)
    {
        ThreadRecord* first = nullptr;
        ASSERT_TRUE(Create(ReturnParameter, nullptr, &first, "first", 0, 0));
        ASSERT_TRUE(WaitForever(first));
        const pthread_t firstHandle = first->threadId.load();

        Observed seen;
        ThreadRecord* second = nullptr;
        ASSERT_TRUE(Create(Observe, &seen, &second, "second", 0, 0));
        Close(first);
        // The joined handle is never cancelled either.
        seen.gate.Open();
        ASSERT_TRUE(WaitForever(second))
            << "round " << round
            << (pthread_equal(firstHandle, second->threadId.load()) ? " (handle reused)" : "");
        EXPECT_FALSE(Kill(second));
        EXPECT_EQ(GetExitCode(second), 7u);
        Close(second);
    }
}

uint32 EndAtOnce(void*)
{
    return 0;
}

// Every thread's end reaches the one who waits for it, and every wake-up
// published the way a thread's end publishes it (a sequentially consistent
// store, then notify_all) reaches a waiter that is about to sleep: many short
// threads started and joined at once, and as many wake-ups handed back and
// forth. A wait that missed its wake-up would hang here.
TEST(ThreadedThreadTest, NoEndAndNoWakeUpIsMissed)
{
    // Each pair costs a thread's start and end, which a loaded machine
    // schedules slowly; the wake-ups cost next to nothing and get the most.
    constexpr int k_pairs = 20000;
    constexpr int k_rounds = 100000;
    // Several starters side by side, so that the pairs overlap as they would
    // in a busy program.
    constexpr int k_starters = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> starters;
    for (int s = 0; s < k_starters; ++s)
        starters.emplace_back(
            [&failures]
            {
                for (int i = 0; i < k_pairs / k_starters; ++i)
                {
                    ThreadRecord* record = nullptr;
                    if (!Create(EndAtOnce, nullptr, &record, "short", 0, 0) || !WaitForever(record) ||
                        !Close(record))
                        failures.fetch_add(1);
                }
            });
    for (std::thread& starter : starters)
        starter.join();
    EXPECT_EQ(failures.load(), 0);

    std::atomic<Quorvane::int32> turn{0};
    std::thread partner(
        [&turn]
        {
            for (Quorvane::int32 i = 1; i < 2 * k_rounds; i += 2)
            {
                while (turn.load(std::memory_order_acquire) != i)
                    turn.wait(i - 1, std::memory_order_acquire);
                turn.store(i + 1, std::memory_order_seq_cst);
                turn.notify_all();
            }
        });
    for (Quorvane::int32 i = 0; i < 2 * k_rounds; i += 2)
    {
        while (turn.load(std::memory_order_acquire) != i)
            turn.wait(i - 1, std::memory_order_acquire);
        turn.store(i + 1, std::memory_order_seq_cst);
        turn.notify_all();
    }
    partner.join();
    EXPECT_EQ(turn.load(), 2 * k_rounds);
}

TEST(ThreadedThreadTest, SeveralWaitersOfOneThreadAllReturn)
{
    Observed seen;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(Observe, &seen, &record, "waited", 0, 0));
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back(
            [&]
            {
                if (WaitForever(record))
                    returned.fetch_add(1);
            });
    seen.gate.Open();
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(returned.load(), 4);
    EXPECT_TRUE(WaitForever(record));
    Close(record);
}

uint32 SleepUntilKilled(void* parameter)
{
    static_cast<std::atomic<int>*>(parameter)->store(1);
    for (;;)
        Quorvane::Process::Sleep(1);
}

TEST(ThreadedThreadTest, KillEndsARunningOrSuspendedThread)
{
    const int baseline = System_Thread::RegistrySize();
    std::atomic<int> started{0};
    ThreadRecord* running = nullptr;
    ASSERT_TRUE(Create(SleepUntilKilled, &started, &running, "victim", 0, 0));
    WaitUntil([&] { return started.load() == 1; });
    EXPECT_TRUE(Kill(running));
    EXPECT_FALSE(Exists(running));
    EXPECT_TRUE(WaitForever(running));
    // The killed thread dropped its own reference on the way out.
    EXPECT_EQ(running->references.load(), 1);
    EXPECT_FALSE(Kill(running));
    Close(running);

    std::atomic<int> neverStarted{0};
    ThreadRecord* suspended = nullptr;
    ASSERT_TRUE(
        Create(SleepUntilKilled, &neverStarted, &suspended, "suspended victim", k_CreateSuspended, 0));
    EXPECT_TRUE(Kill(suspended));
    EXPECT_TRUE(WaitForever(suspended));
    EXPECT_EQ(neverStarted.load(), 0);
    Close(suspended);
    EXPECT_EQ(System_Thread::RegistrySize(), baseline);
}

TEST(ThreadedThreadTest, TheMainThreadCannotBeWaitedForOrKilled)
{
    ThreadRecord* main = CurrentThread();
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(WaitForever(main));
    // Killing it is misuse: the handler hears of it, and nothing is cancelled.
    static std::string s_expression;
    Quorvane::Debug::SetAssertHandler([](const char* expr, const char*, const char*, unsigned)
                                      { s_expression = expr; });
    const bool killed = Kill(main);
    Quorvane::Debug::SetAssertHandler(Quorvane::Debug::DefaultCallback);
    EXPECT_FALSE(killed);
    EXPECT_EQ(s_expression, "thread->threadId != 0");
    main->state.store(1);

    // A thread cannot wait for itself.
    static std::atomic<int> s_selfWait{-1};
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(
        [](void*) -> uint32
        {
            s_selfWait.store(WaitForever(CurrentThread()) ? 1 : 0);
            return 0;
        },
        nullptr, &record, "self", 0, 0));
    WaitForever(record);
    Close(record);
    EXPECT_EQ(s_selfWait.load(), 0);
}

struct EnumerationRun
{
    Gate release;
    std::vector<ThreadRecord*> ours;
    std::vector<std::string> namesSeen;
    int calls = 0;
};

uint32 WaitAtGate(void* parameter)
{
    static_cast<Gate*>(parameter)->Pass();
    return 0;
}

// The records of threads that end while the caller looks at them must stay
// readable: each one holds a reference for its callback.
TEST(ThreadedThreadTest, EnumerationKeepsEndingThreadsReadable)
{
    const int baseline = System_Thread::RegistrySize();
    EnumerationRun run;
    constexpr int k_threads = 6;
    for (int i = 0; i < k_threads; ++i)
        ASSERT_TRUE(Create(WaitAtGate, &run.release, ("enumerated " + std::to_string(i)).c_str()));
    EXPECT_EQ(System_Thread::RegistrySize(), baseline + k_threads);

    EnumerateThreads(
        [](ThreadRecord* record, void* context)
        {
            EnumerationRun& state = *static_cast<EnumerationRun*>(context);
            if (state.calls++ == 0)
                state.release.Open(); // every thread may end from now on
            if (std::strncmp(record->name, "enumerated ", 11) != 0)
                return;
            // Let this thread finish and drop its own reference: only the
            // enumeration's is left, and the record must still be whole.
            while (record->finished.load() == 0)
                record->finished.wait(0);
            for (int i = 0; i < 10000 && record->references.load() != 1; ++i)
                Quorvane::Process::Sleep(1);
            EXPECT_EQ(record->references.load(), 1);
            EXPECT_FALSE(Exists(record));
            state.namesSeen.push_back(GetDebugName(record));
        },
        &run);

    EXPECT_EQ(run.namesSeen.size(), static_cast<size_t>(k_threads));
    // Dropping the enumeration's references freed the ended records.
    EXPECT_EQ(System_Thread::RegistrySize(), baseline);
}

TEST(ThreadedThreadTest, EnumerationListsTheRegistryInAddressOrder)
{
    Gate gate;
    std::vector<ThreadRecord*> made(4);
    for (ThreadRecord*& record : made)
        ASSERT_TRUE(Create(WaitAtGate, &gate, &record, "listed", 0, 0));
    std::vector<ThreadRecord*> listed;
    EnumerateThreads([](ThreadRecord* record, void* context)
                     { static_cast<std::vector<ThreadRecord*>*>(context)->push_back(record); },
                     &listed);
    gate.Open();
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), std::less<ThreadRecord*>()));
    for (ThreadRecord* record : made)
        EXPECT_NE(std::find(listed.begin(), listed.end(), record), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), CurrentThread()), listed.end());
    for (ThreadRecord* record : made)
    {
        WaitForever(record);
        Close(record);
    }
}

TEST(ThreadedThreadTest, SystemNamesKeepWholeCharacters)
{
    const struct
    {
        const char* name;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"short", "short"},
        {"exactly15chars!", "exactly15chars!"},
        {"sixteen chars!!!", "sixteen chars!!"},
        // "ü" is two bytes; bytes 15 and 16 would split it.
        {"Streaming Stor\xC3\xBC", "Streaming Stor"},
        {"Streaming Sto\xC3\xBCx", "Streaming Sto\xC3\xBC"},
    };
    for (const auto& c : cases)
    {
        char out[16];
        System_Thread::MakeSystemThreadName(c.name, out);
        EXPECT_STREQ(out, c.expected) << c.name;
    }
}

TEST(ThreadedThreadTest, RecordsPrintThemselvesForLeakReports)
{
    Gate gate;
    int parameter = 0;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(WaitAtGate, &gate, &record, "printed", k_CreateSuspended, 0));
    std::ostringstream printed;
    record->printOn(printed);
    std::ostringstream expected;
    expected << "pthread_t=" << record->threadId.load()
             << ", threadFunc=true, threadParam=" << static_cast<void*>(&gate) << ", name=\"printed\"";
    EXPECT_EQ(printed.str(), expected.str());
    (void)parameter;

    // The leak tracker holds records that callers enter.
    EXPECT_TRUE(Quorvane::Debug::Leak::AddImpl(&record));
    EXPECT_FALSE(Quorvane::Debug::Leak::AddImpl(&record));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Quorvane::Debug::Leak::ReportImpl(&record));
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("Leaked Quorvane::Thread::ThreadRecord"), std::string::npos) << report;
    EXPECT_NE(report.find(expected.str()), std::string::npos) << report;
    EXPECT_TRUE(Quorvane::Debug::Leak::RemoveImpl(&record));
    EXPECT_FALSE(Quorvane::Debug::Leak::RemoveImpl(&record));
    EXPECT_TRUE(Quorvane::Debug::Leak::ReportImpl(&record));

    gate.Open();
    Resume(record);
    WaitForever(record);
    Close(record);
}

TEST(ThreadedThreadTest, PrioritiesAffinitiesAndEntryPointsAreNotApplied)
{
    ThreadRecord* main = CurrentThread();
    EThreadPriority priority = EThreadPriority::Normal;
    Affinity affinity{{1, 2}};
    EXPECT_FALSE(SetPriority(main, EThreadPriority::Highest));
    EXPECT_FALSE(GetPriority(main, &priority));
    EXPECT_FALSE(SetAffinity(main, affinity));
    EXPECT_FALSE(GetAffinity(main, &affinity));
    EXPECT_EQ(priority, EThreadPriority::Normal);
    SetStackTraceEntryPoint();
    EXPECT_EQ(GetStackTraceEntryPoint(), 0u);

    // The per-thread stack-trace value is the calling thread's own.
    System_Thread::SetStackTraceEntryPointTLS(0x1234);
    std::uintptr_t seenElsewhere = 1;
    std::thread other([&] { seenElsewhere = System_Thread::GetStackTraceEntryPointTLS(); });
    other.join();
    EXPECT_EQ(seenElsewhere, 0u);
    EXPECT_EQ(System_Thread::GetStackTraceEntryPointTLS(), 0x1234u);
    System_Thread::SetStackTraceEntryPointTLS(0);
}

// A stand-in for a pool worker: the test plays the pool through the hooks.
struct FakeWorker
{
    ThreadRecord* logical = nullptr;
    ThreadRecord* physical = nullptr;
    bool hasTask = false;
    int starts = 0;
    int doneWaits = 0;
    int doneSignals = 0;
};

FakeWorker* AsFake(System_Thread::ThreadWorker* worker)
{
    return reinterpret_cast<FakeWorker*>(worker);
}

const System_Thread::WorkerHooks k_fakeHooks = {
    [](System_Thread::ThreadWorker* w) { return AsFake(w)->logical; },
    [](System_Thread::ThreadWorker* w) { return AsFake(w)->physical; },
    [](System_Thread::ThreadWorker* w) { ++AsFake(w)->starts; },
    [](System_Thread::ThreadWorker* w) { ++AsFake(w)->doneWaits; },
    [](System_Thread::ThreadWorker* w) { ++AsFake(w)->doneSignals; },
    [](System_Thread::ThreadWorker* w) { return AsFake(w)->hasTask; },
    nullptr,
};

TEST(ThreadedThreadTest, PooledRecordsActThroughTheirWorker)
{
    System_Thread::SetWorkerHooks(&k_fakeHooks);
    FakeWorker fake;
    System_Thread::ThreadWorker* worker = reinterpret_cast<System_Thread::ThreadWorker*>(&fake);
    ThreadRecord* logical = System_Thread::NewRecord(ReturnParameter, nullptr, nullptr, 0, 1);
    ThreadRecord* other = System_Thread::NewRecord(ReturnParameter, nullptr, nullptr, 0, 1);
    ASSERT_NE(logical, nullptr);
    ASSERT_NE(other, nullptr);
    logical->worker.store(worker);
    other->worker.store(worker);
    fake.logical = logical;
    fake.physical = CurrentPhysicalThread();

    // Resume starts the worker's current logical thread, once.
    EXPECT_TRUE(Resume(logical));
    EXPECT_TRUE(Resume(logical));
    EXPECT_EQ(fake.starts, 1);
    EXPECT_EQ(logical->state.load(), 1);
    // A record the worker is not running is left alone.
    EXPECT_TRUE(Resume(other));
    EXPECT_EQ(fake.starts, 1);
    EXPECT_EQ(other->state.load(), 0);

    // Waiting waits for the worker's done event and passes it on.
    EXPECT_TRUE(WaitForever(logical));
    EXPECT_EQ(fake.doneWaits, 1);
    EXPECT_EQ(fake.doneSignals, 1);
    // A worker that has moved on is done with the record already.
    EXPECT_TRUE(WaitForever(other));
    EXPECT_EQ(fake.doneWaits, 1);

    // On a worker's thread, the current thread is the logical one.
    ThreadRecord* physical = CurrentPhysicalThread();
    physical->worker.store(worker);
    EXPECT_EQ(CurrentThread(), logical);
    EXPECT_FALSE(IsMainThread());
    fake.logical = nullptr;
    EXPECT_EQ(CurrentThread(), physical);
    physical->worker.store(nullptr);

    Close(logical);
    Close(other);
    System_Thread::SetWorkerHooks(nullptr);
}
} // namespace
