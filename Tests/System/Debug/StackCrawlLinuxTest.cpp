// Stack crawls, the frame walker and symbols: real stacks of this program
// (named functions that cannot be inlined), a synthetic stack for the
// walker's rules, a signal frame, and other threads captured by a signal.

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"
#include "Support/TestSupport.h"
#include "System/Debug/StackCrawlPriv.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace SC = System_StackCrawl;

#if defined(__SANITIZE_THREAD__)
// A constant instead of an #if around the tests: they are compiled in both builds, and those that
// walk from a signal handler skip themselves at run time.
constexpr bool k_threadSanitizer = true;
#else
constexpr bool k_threadSanitizer = false;
#endif
constexpr const char k_noWalkFromHandlers[] =
    "ThreadSanitizer runs signal handlers from its own runtime, which keeps no frame pointers: the "
    "interrupted stack cannot be followed from a handler there";
using System_Debug::SafeText;

namespace StackCrawlTestFunctions
{
// Looks the address up exactly as given, which suits a function start or an interrupted
// instruction. Return addresses go through CallerOf instead. The tests expect an empty string for
// an address that no image holds.
std::string SymbolOf(unsigned long address, unsigned int* offset = nullptr)
{
    char symbol[1024];
    Quorvane::Debug::GetSymbol(address, symbol, sizeof(symbol), offset, nullptr, 0, nullptr);
    return symbol;
}

// Return addresses point after the call: look the byte before them up.
std::string CallerOf(unsigned long returnAddress)
{
    // When a call is the last instruction of a function that ends at 0x1050, the return address
    // 0x1050 already belongs to whatever follows, while 0x104F is still inside the caller.
    return SymbolOf(returnAddress - 1);
}

// The innermost named frame of the crawl tests. It must stay a real function with its own frame,
// since the tests expect entry 0 to be a return address inside it.
[[gnu::noinline]] std::vector<unsigned long> CrawlFromHere(unsigned int flags)
{
    std::vector<unsigned long> addresses(32);
    // Goes in as the capacity, 32, and comes back as the number of addresses written, to which the
    // vector is then cut.
    unsigned int count = static_cast<unsigned int>(addresses.size());
    Quorvane::Debug::StackCrawl(flags, addresses.data(), &count);
    addresses.resize(count);
    asm volatile("" ::: "memory");
    return addresses;
}

[[gnu::noinline]] std::vector<unsigned long> OuterCrawl(unsigned int flags)
{
    std::vector<unsigned long> addresses = CrawlFromHere(flags);
    // Leaves something to do after the call, so it cannot be turned into a jump; with a jump this
    // function would have no return address on the stack and would be absent from the crawl.
    asm volatile("" ::: "memory");
    return addresses;
}

// The counterpart of CrawlFromHere for the quick walk, with the number of leading entries to leave
// out and the walk's own verdict passed back through ok.
[[gnu::noinline]] std::vector<unsigned long> QuickFromHere(int skip, bool* ok)
{
    std::vector<unsigned long> addresses(32);
    unsigned int count = static_cast<unsigned int>(addresses.size());
    *ok = Quorvane::Debug::QuickStackWalk(addresses.data(), count, skip);
    addresses.resize(count);
    asm volatile("" ::: "memory");
    return addresses;
}

// A function with a known name and a body of sixteen one-byte instructions, so that offsets such
// as start + 12 are sure to lie inside it. The tests take its address and do not call it.
[[gnu::noinline]] void NamedTarget()
{
    asm volatile("nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop; nop");
}

// The signal-frame test: a trap in TrapHere, caught by a handler that crawls
// and jumps back out.
sigjmp_buf s_back;
// Fixed storage: the handler leaves by a jump, so nothing of it is destroyed.
unsigned long s_inHandler[64];
// Static like the array: both are filled in the handler and read by the test after the jump.
unsigned int s_inHandlerCount = 0;

// Leaves by siglongjmp because a normal return would go back to the trapping instruction and raise
// the signal again without end.
void TrapHandler(int, siginfo_t*, void*)
{
    // Must equal the length of s_inHandler, as StackCrawl takes it for the room available.
    s_inHandlerCount = 64;
    Quorvane::Debug::StackCrawl(0, s_inHandler, &s_inHandlerCount);
    siglongjmp(s_back, 1);
}

// Volatile, so the value is read at run time and the compiler has to keep both ways through
// TrapHere, including the one that returns.
volatile bool s_trap = true;

// Raises SIGILL at the ud2 instruction. The interrupted pc is that instruction itself and not a
// return address, so the test looks it up without stepping back a byte.
[[gnu::noinline]] void TrapHere()
{
    if (s_trap)
        asm volatile("ud2");
}

// Puts a known caller above the trap; the barrier after the call keeps its return address on the
// stack.
[[gnu::noinline]] void CallsTrap()
{
    TrapHere();
    asm volatile("" ::: "memory");
}

// A thread that spins in its own code until told to stop, so that the
// signal always interrupts a frame with a frame pointer.
std::atomic<bool> s_stop{false};
// Zero means that the thread has not started yet; afterwards it holds the kernel's thread id,
// which the capture functions take.
std::atomic<pid_t> s_parkedId{0};

// The loop calls no function of its own and touches no data guarded by the flag, so a relaxed load
// is enough to see the stop request in the end.
[[gnu::noinline]] void ParkedSpin()
{
    while (!s_stop.load(std::memory_order_relaxed))
        asm volatile("pause" ::: "memory");
}

// Publishes the id before it spins, as the fixture waits for it. The barrier again keeps the call
// from becoming a jump, so that this function shows up as the caller of ParkedSpin.
[[gnu::noinline]] void ParkedThread()
{
    s_parkedId.store(static_cast<pid_t>(syscall(SYS_gettid)));
    ParkedSpin();
    asm volatile("" ::: "memory");
}
} // namespace StackCrawlTestFunctions

namespace
{
using namespace StackCrawlTestFunctions;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(StackCrawlTest, CountZeroWritesNothing)
{
    // A marker value: if it survives, not even one address was stored.
    unsigned long address = 0xDEAD;
    unsigned int count = 0;
    Quorvane::Debug::StackCrawl(0, &address, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(address, 0xDEADu);
}

TEST(StackCrawlTest, StartsWithTheReturnIntoTheCaller)
{
    // The fast crawl has to give the same first three entries as the ordinary one: CrawlFromHere,
    // OuterCrawl, then the test body.
    for (const unsigned int flags : {0u, Quorvane::Debug::k_crawlFast})
    {
        SCOPED_TRACE(flags);
        const std::vector<unsigned long> addresses = OuterCrawl(flags);
        ASSERT_GE(addresses.size(), 3u);
        EXPECT_TRUE(Contains(CallerOf(addresses[0]), "StackCrawlTestFunctions::CrawlFromHere(unsigned int)"))
            << CallerOf(addresses[0]);
        EXPECT_TRUE(Contains(CallerOf(addresses[1]), "StackCrawlTestFunctions::OuterCrawl(unsigned int)"))
            << CallerOf(addresses[1]);
        // The test macro generates the class around the body, so only the part of the symbol that
        // is known here is compared.
        EXPECT_TRUE(Contains(CallerOf(addresses[2]), "StackCrawlTest_StartsWithTheReturnIntoTheCaller"))
            << CallerOf(addresses[2]);
    }
}

TEST(StackCrawlTest, QuickWalkMatchesAndSkips)
{
    std::vector<unsigned long> walks[2];
    // Both walks start from one call site inside the loop. Two separate calls would have different
    // return addresses in this test body, and the comparison of the entries at the end would fail.
    for (int skip = 0; skip < 2; ++skip)
    {
        bool ok = false;
        walks[skip] = QuickFromHere(skip, &ok);
        EXPECT_TRUE(ok);
    }
    const std::vector<unsigned long>& all = walks[0];
    ASSERT_GE(all.size(), 3u);
    EXPECT_TRUE(Contains(CallerOf(all[0]), "StackCrawlTestFunctions::QuickFromHere(int, bool*)"))
        << CallerOf(all[0]);
    EXPECT_TRUE(Contains(CallerOf(all[1]), "QuickWalkMatchesAndSkips")) << CallerOf(all[1]);
    // Skipping one entry drops the first and nothing else: entry i of the second walk is entry i +
    // 1 of the first.
    ASSERT_EQ(walks[1].size() + 1, all.size());
    EXPECT_TRUE(std::equal(walks[1].begin(), walks[1].end(), all.begin() + 1));
}

TEST(StackCrawlTest, CheckedReadsNeverFault)
{
    const unsigned long word = 0x1122334455667788ul;
    // The argument works both ways: it holds the address to read on entry and the word found there
    // on success.
    unsigned long value = reinterpret_cast<unsigned long>(&word);
    EXPECT_TRUE(Quorvane::Debug::TestAndReadUintPtr(&value));
    EXPECT_EQ(value, word);

    // A mapped page without read permission, to tell a check of the mapping from a check that the
    // memory can really be read.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // Four ways to be unreadable: next to null, a protected page, a word that starts four bytes
    // before the end of the address space and would wrap, and an address that x86-64 does not
    // accept as canonical.
    for (const unsigned long bad :
         {8ul, reinterpret_cast<unsigned long>(page), ~0ul - 3, 0x8000000000000000ul})
    {
        value = bad;
        EXPECT_FALSE(Quorvane::Debug::TestAndReadUintPtr(&value)) << std::hex << bad;
        // On failure the caller's value stays, so it still holds the address that was tried.
        EXPECT_EQ(value, bad);
    }
    munmap(page, 4096);
}

TEST(StackCrawlTest, SymbolsNameFunctionsWithTheirDistance)
{
    const auto start = reinterpret_cast<unsigned long>(&NamedTarget);
    // Not a distance the lookup could give here, so the check below shows that the offset was
    // really written.
    unsigned int offset = 99;
    EXPECT_EQ(SymbolOf(start + 12, &offset), "StackCrawlTestFunctions::NamedTarget()");
    EXPECT_EQ(offset, 12u);
    EXPECT_EQ(SymbolOf(start, &offset), "StackCrawlTestFunctions::NamedTarget()");
    EXPECT_EQ(offset, 0u);
    // A C function of a shared library.
    EXPECT_EQ(SymbolOf(reinterpret_cast<unsigned long>(&getpid)), "getpid");
    // No image holds these.
    EXPECT_EQ(SymbolOf(0x10, &offset), "");
    EXPECT_EQ(offset, 0u);
    // A stack address is mapped and readable but belongs to no image, unlike 0x10, which is not
    // mapped at all; both give an empty name.
    int onStack = 0;
    EXPECT_EQ(SymbolOf(reinterpret_cast<unsigned long>(&onStack)), "");
    // Shutdown is not final: the next lookup has to work again without any call to set symbols up.
    Quorvane::Debug::SymbolShutdown();
    EXPECT_EQ(SymbolOf(start + 3, &offset), "StackCrawlTestFunctions::NamedTarget()");
    EXPECT_EQ(offset, 3u);
}

TEST(StackCrawlTest, SplitsTheOffsetAndDemangles)
{
    // The plus sign is accepted with and without blanks around it, and the blanks go with it. A
    // blank alone splits nothing, so "no offset" stays whole with offset 0.
    const struct
    {
        const char* text;
        const char* name;
        unsigned int offset;
    } cases[] = {
        {"_ZN3foo3barEv + 12", "_ZN3foo3barEv", 12},
        {"plain+7", "plain", 7},
        {"no offset", "no offset", 0},
    };
    for (const auto& c : cases)
    {
        char text[64];
        // The split shortens the text in place, so it needs a writable copy and not the literal.
        std::strcpy(text, c.text);
        unsigned int offset = 0;
        SC::SplitSymbolOffset(text, &offset);
        EXPECT_STREQ(text, c.name);
        EXPECT_EQ(offset, c.offset);
    }
    char out[64] = "untouched";
    EXPECT_TRUE(SC::Demangle("_ZN3foo3barEv", out, sizeof(out)));
    EXPECT_STREQ(out, "foo::bar()");
    EXPECT_FALSE(SC::Demangle("main", out, sizeof(out)));
    EXPECT_FALSE(SC::Demangle("_Zgarbage", out, sizeof(out)));
    // Still the result of the first call: the two failed ones, a name that is not mangled and one
    // with only the right prefix, wrote nothing.
    EXPECT_STREQ(out, "foo::bar()");
}

// The crash handler's lookup reads only the prepared tables: nothing before
// they are made, demangled names after.
TEST(StackCrawlTest, PreparedLookupNeedsTheTablesAndAgreesWithGetSymbol)
{
    const auto start = reinterpret_cast<unsigned long>(&NamedTarget);
    char name[256];
    uint64_t offset = 0;
    // Earlier tests in the same process may have built the tables already; without this the first
    // lookup could succeed.
    Quorvane::Debug::SymbolShutdown();
    EXPECT_FALSE(SC::FindPreparedSymbol(start + 5, name, sizeof(name), &offset));
    SC::PrepareSymbolTables();
    ASSERT_TRUE(SC::FindPreparedSymbol(start + 5, name, sizeof(name), &offset));
    EXPECT_STREQ(name, "StackCrawlTestFunctions::NamedTarget()");
    EXPECT_EQ(offset, 5u);
    // Compared as whole strings, so the prepared path must demangle in the same way as GetSymbol.
    EXPECT_EQ(name, SymbolOf(start + 5));
    EXPECT_FALSE(SC::FindPreparedSymbol(0x10, name, sizeof(name), &offset));
}

TEST(StackCrawlTest, FormatsOneThreadsBlock)
{
    // One byte past the start gives the same name whether the formatter looks up the address
    // itself or the byte before it. The second address has no symbol, and its line ends after the
    // blank that follows the address.
    const unsigned long addresses[] = {reinterpret_cast<unsigned long>(&NamedTarget) + 1, 0x10};
    EXPECT_EQ(
        SC::FormatFrames(addresses, 2, 3, "0x00001234 (Current)"),
        "Thread 3 0x00001234 (Current)\n" + std::string("  0 0x") +
            [&]
            {
                // The load address differs from run to run, so this part of the expected text is
                // made here. It is padded to eight digits, as 0x10 is printed as 0x00000010.
                char hex[32];
                std::snprintf(hex, sizeof(hex), "%08lx", addresses[0]);
                return std::string(hex);
            }() +
            " StackCrawlTestFunctions::NamedTarget()\n  1 0x00000010 \n\n\n\n");
}

TEST(StackCrawlTest, SafeTextFormatsWithoutTheHeap)
{
    char buffer[64];
    SafeText text(buffer, sizeof(buffer));
    // The second argument is a minimum width, filled with zeros for Hex and with blanks for
    // Decimal: 0x1234 at 8 gives 00001234, and -42 at 5 gives two blanks and -42.
    text.Hex(0xb, 1).Append("|").Hex(0x1234, 8).Append("|").Hex(~0ull, 16).Append("|").Decimal(-42, 5);
    text.Append("|").Decimal(7);
    EXPECT_STREQ(text.Text(), "b|00001234|ffffffffffffffff|  -42|7");
    // Six bytes hold five characters and the terminator. Once the text is full, later pieces add
    // nothing, and Length counts what was kept, not what was asked for.
    char tiny[6];
    SafeText cut(tiny, sizeof(tiny));
    cut.Append("abcdefgh").Hex(0xff, 4);
    EXPECT_STREQ(cut.Text(), "abcde");
    EXPECT_EQ(cut.Length(), 5u);
}

// A stack laid out by hand: each frame is {saved frame pointer, return
// address}; the cases break the chain in the ways the walker must survive.
TEST(StackCrawlTest, WalkerRulesOnASyntheticStack)
{
    // Static, which gives it a fixed place for the address check below, and aligned to 16 so that
    // the links at even indexes are valid frame pointers. Only the entry with + 3 is meant to be
    // misaligned.
    alignas(16) static uint64_t stack[64];
    // Addresses inside real functions, because the walker also checks whether a pc can be read.
    const auto pcA = reinterpret_cast<uint64_t>(&NamedTarget) + 4;
    const auto pcB = reinterpret_cast<uint64_t>(&CrawlFromHere) + 4;
    auto at = [](int i) { return reinterpret_cast<uint64_t>(&stack[i]); };
    void* unreadable = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);
    // Frame pointers must grow along the chain. A page below the stack would be turned down for
    // going the wrong way, with error 0, before any read could give EFAULT.
    ASSERT_GT(reinterpret_cast<uint64_t>(unreadable), at(4)) << "the test needs the page above the stack";

    struct Case
    {
        const char* name;
        uint64_t link0; // saved frame pointer of the first frame
        uint64_t link2; // saved frame pointer of the second frame
        unsigned long maxFrames;
        unsigned long frames;
        int error;
        uint32_t lastFlags;
    };
    // In the first case the state gives frame 0, stack[1] and stack[0] give frame 1 at at(2), and
    // stack[3] and stack[2] give frame 2, whose null frame pointer is marked bad and ends the
    // walk: three frames. The next three rows only change the last link, so the count stays at
    // three. With maxFrames 2 the walk stops before that link, and the last frame is good.
    const Case cases[] = {
        {"chain ends at a null frame pointer", at(2), 0, 16, 3, 0, SC::kMoreBTFrameBadMask},
        {"misaligned frame pointer", at(2), at(4) + 3, 16, 3, 0, SC::kMoreBTFrameBadMask},
        {"frame pointer that goes down", at(2), at(0), 16, 3, 0, SC::kMoreBTFrameBadMask},
        {"unreadable frame", at(2), reinterpret_cast<uint64_t>(unreadable), 16, 3, EFAULT,
         SC::kMoreBTFrameBadMask},
        {"maxFrames 0 still reports the first frame", at(2), 0, 0, 1, 0, 0},
        {"maxFrames cuts the walk", at(2), 0, 2, 2, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::memset(stack, 0, sizeof(stack));
        stack[0] = c.link0;
        stack[1] = pcA;
        stack[2] = c.link2;
        stack[3] = pcB;
        // The first word becomes the pc of frame 0; the frame pointer at at(0) is where the chain
        // starts.
        const uint64_t state[SC::k_stateWords] = {pcA, at(0), at(0)};
        SC::MoreBTFrame frames[16];
        unsigned long count = 0;
        const int error = SC::MoreBacktraceMach(SC::GetTaskArch(getpid()), getpid(), state, 0, 0, frames,
                                                c.maxFrames, &count);
        EXPECT_EQ(error, c.error);
        ASSERT_EQ(count, c.frames);
        // With maxFrames 0 the count is still 1, but there is no slot to look at, so the array is
        // left alone.
        if (c.maxFrames > 0)
        {
            EXPECT_EQ(frames[0].pc, pcA);
            EXPECT_EQ(frames[0].frame, at(0));
            // The bad frame pointer is reported on the last frame instead of being dropped, so a
            // caller can tell a broken or finished chain from a walk that ran out of room.
            EXPECT_EQ(frames[count - 1].flags & SC::kMoreBTFrameBadMask, c.lastFlags);
        }
    }

    // A pc that cannot be read is marked, and the walk goes on.
    std::memset(stack, 0, sizeof(stack));
    stack[0] = at(2);
    // The return address of the first link, so it becomes the pc of frames[1]; the pc of frames[0]
    // comes from the state and stays good.
    stack[1] = ~0ull;
    const uint64_t state[SC::k_stateWords] = {pcA, at(0), at(0)};
    SC::MoreBTFrame frames[8];
    unsigned long count = 0;
    EXPECT_EQ(SC::MoreBacktraceMach(SC::GetTaskArch(getpid()), getpid(), state, 0, 0, frames, 8, &count), 0);
    ASSERT_GE(count, 2u);
    EXPECT_NE(frames[1].flags & SC::kMoreBTPCBadMask, 0u);

    // Stack bounds are honoured.
    stack[1] = pcA;
    // The bounds end at stack[1], while the first link leads to stack[2]. That frame is still
    // delivered, marked bad, and the walk stops there with two frames.
    EXPECT_EQ(
        SC::MoreBacktraceMach(SC::GetTaskArch(getpid()), getpid(), state, at(0), at(1), frames, 8, &count),
        0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(frames[0].flags & SC::kMoreBTFrameBadMask, 0u);
    EXPECT_NE(frames[1].flags & SC::kMoreBTFrameBadMask, 0u);
    munmap(unreadable, 4096);
}

// Misuse of the walker is reported with the texts its callers know.
TEST(StackCrawlTest, WalkerChecksReportTheirTexts)
{
    // Has to exist before the first misuse, since it collects the texts of failed checks until
    // Take hands them over.
    QuorvaneTest::AssertRecorder recorder;
    const uint64_t state[SC::k_stateWords] = {0, 0, 0};
    SC::MoreBTFrame frames[4];
    unsigned long count = 99;
    EXPECT_EQ(SC::MoreBacktraceMach(nullptr, getpid(), state, 0, 0, frames, 4, &count), EINVAL);
    // The count is cleared from 99 even though the call fails, so a caller that ignores the error
    // sees no frames.
    EXPECT_EQ(count, 0u);
    SC::MoreBacktraceMach(SC::GetTaskArch(getpid()), getpid(), state, 0, 0, nullptr, 4, &count);
    SC::MoreBacktraceMach(SC::GetTaskArch(getpid()), getpid(), state, 20, 10, frames, 4, &count);
    SC::MachReadBytes(reinterpret_cast<uint64_t>(&count), &count, 0);
    const char* const k_stackBounds =
        "((stackBottom == 0) && (stackBottom == stackTop)) || (stackBottom < stackTop)";
    // The texts are compared in the order of the calls. Four calls leave five texts, so one of the
    // misuses is noticed by two checks.
    EXPECT_EQ(recorder.Take(),
              (std::vector<std::string>{"arch != NULL", "(frameArrayCount == 0) || (frameArray != NULL)",
                                        k_stackBounds, "upperBound >= lowerBound", "size > 0"}));
}

TEST(StackCrawlTest, SelfWalkStartsInsideTheWalker)
{
    SC::MoreBTFrame frames[16];
    unsigned long count = 0;
    ASSERT_EQ(SC::MoreBacktraceMachSelf(0, 0, frames, 16, &count), 0);
    ASSERT_GE(count, 2u);
    // The first entry is a pc inside the walker itself and is looked up as it is. The second is a
    // return address, hence CallerOf.
    EXPECT_TRUE(Contains(SymbolOf(frames[0].pc), "MoreBacktraceMachSelf")) << SymbolOf(frames[0].pc);
    EXPECT_TRUE(Contains(CallerOf(frames[1].pc), "SelfWalkStartsInsideTheWalker")) << CallerOf(frames[1].pc);
}

TEST(StackCrawlTest, CrawlInsideASignalHandlerShowsTheInterruptedFrames)
{
    if (k_threadSanitizer)
        GTEST_SKIP() << k_noWalkFromHandlers;
    struct sigaction action;
    struct sigaction previous;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = TrapHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGILL, &action, &previous), 0);
    s_inHandlerCount = 0;
    // The first return is 0 and runs the trap; the jump comes back here with 1 and falls through.
    // The second argument saves the signal mask, which the jump must restore because SIGILL is
    // blocked while its handler runs.
    if (sigsetjmp(s_back, 1) == 0)
        CallsTrap();
    // Put back before any check can leave the test, so that a later illegal instruction does not
    // jump into a dead frame.
    sigaction(SIGILL, &previous, nullptr);

    // handler, trampoline, the trapping instruction, its caller.
    std::vector<std::string> names;
    // The handler only stores addresses; turning them into names waits until normal code runs
    // again.
    for (unsigned int i = 0; i < s_inHandlerCount; ++i)
        names.push_back(SymbolOf(s_inHandler[i]));
    // The size stands for "not found". The check below on trap + 1 covers that case and also makes
    // sure that there is a caller entry to read.
    std::size_t trap = names.size();
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        if (names[i] == "StackCrawlTestFunctions::TrapHere()")
        {
            trap = i;
            break;
        }
    }
    ASSERT_LT(trap + 1, names.size()) << "the interrupted function is missing";
    EXPECT_GE(trap, 1u);
    EXPECT_EQ(CallerOf(s_inHandler[trap + 1]), "StackCrawlTestFunctions::CallsTrap()");
}

class ThreadedStackCrawlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both must be reset before the thread starts: the previous TearDown leaves s_stop true,
        // which would end the spin at once, and an old id would end the wait below too early.
        s_stop = false;
        s_parkedId = 0;
        m_thread = std::thread([] { ParkedThread(); });
        while (s_parkedId.load() == 0)
            std::this_thread::yield();
    }
    void TearDown() override
    {
        // The stop has to come before the join, or the join would wait for a loop that does not
        // end.
        s_stop = true;
        m_thread.join();
    }
    std::thread m_thread;
};

TEST_F(ThreadedStackCrawlTest, OtherThreadIsCapturedWhereItRuns)
{
    if (k_threadSanitizer)
        GTEST_SKIP() << k_noWalkFromHandlers;
    unsigned long addresses[32];
    unsigned int count = 32;
    // count is the capacity on entry and the number of addresses on return; the last argument
    // chooses the thread by its kernel id.
    SC::StackCrawlNoSymbols(0, addresses, &count, static_cast<unsigned int>(s_parkedId.load()));
    // The thread may be caught inside a runtime call of the spin loop: find
    // the spinning frame among the first few.
    unsigned int spin = count;
    for (unsigned int i = 0; i < count && i < 16; ++i)
    {
        if (SymbolOf(addresses[i]) == "StackCrawlTestFunctions::ParkedSpin()")
        {
            spin = i;
            break;
        }
    }
    // spin stays at count when the name was not found, so this catches that as well as a crawl
    // that ends before the caller's entry.
    ASSERT_LT(spin + 1, count) << "ParkedSpin is missing";
    EXPECT_EQ(CallerOf(addresses[spin + 1]), "StackCrawlTestFunctions::ParkedThread()");
}

TEST_F(ThreadedStackCrawlTest, AllThreadsTextNamesEveryThread)
{
    if (k_threadSanitizer)
        GTEST_SKIP() << k_noWalkFromHandlers;
    char* text = Quorvane::Debug::StackCrawlWithSymbols(Quorvane::Debug::k_crawlAllThreads, 0);
    ASSERT_NE(text, nullptr);
    // The caller owns the returned text and gives it back to Quorvane's own allocator; the copy
    // lets that happen before the checks.
    const std::string all = text;
    Quorvane::Memory::Free(text);
    EXPECT_TRUE(Contains(all, "Thread 0 0x")) << all;
    EXPECT_TRUE(Contains(all, " StackCrawlTestFunctions::ParkedSpin()\n")) << all;
    EXPECT_TRUE(Contains(all, " (Current)\n")) << all;
    char own[32];
    std::snprintf(own, sizeof(own), "0x%08x (Current)", static_cast<unsigned>(syscall(SYS_gettid)));
    EXPECT_TRUE(Contains(all, own)) << all;
    char parked[32];
    // The newline right after the id matters: it shows that the parked thread's heading lacks the
    // "(Current)" mark. An id of 4660 would be searched for as 0x00001234.
    std::snprintf(parked, sizeof(parked), "0x%08x\n", static_cast<unsigned>(s_parkedId.load()));
    EXPECT_TRUE(Contains(all, parked)) << all;

    // Without the all-threads flag only the calling thread is crawled, so no second heading may
    // appear.
    char* mine = Quorvane::Debug::StackCrawlWithSymbols(0, 1);
    ASSERT_NE(mine, nullptr);
    const std::string one = mine;
    Quorvane::Memory::Free(mine);
    EXPECT_EQ(one.find("Thread 1 "), std::string::npos) << one;
    EXPECT_TRUE(Contains(one, "AllThreadsTextNamesEveryThread")) << one;
    // The size is tested first because size() - 3 would wrap around for a shorter text.
    EXPECT_TRUE(one.size() >= 3 && one.compare(one.size() - 3, 3, "\n\n\n") == 0);
}

TEST_F(ThreadedStackCrawlTest, ThreadsThatCannotAnswerAreReported)
{
    SC::MoreBTFrame frames[8];
    // Starts above zero, so the check after the failed call shows that the count was cleared.
    unsigned long count = 5;
    // No such thread.
    EXPECT_EQ(SC::MoreBacktraceMachThread(getpid(), 0x7ffffff0, 0, 0, frames, 8, &count), ESRCH);
    EXPECT_EQ(count, 0u);
    // Another process.
    EXPECT_EQ(SC::MoreBacktraceMachThread(1, s_parkedId.load(), 0, 0, frames, 8, &count), EINVAL);

    // A thread that blocks every signal is skipped instead of waited for.
    std::atomic<pid_t> blockedId{0};
    std::atomic<bool> release{false};
    std::thread blocked(
        [&]
        {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            // Published only after the signals are blocked: whoever sees a nonzero id can rely on
            // the mask being in place.
            blockedId = static_cast<pid_t>(syscall(SYS_gettid));
            while (!release.load())
                std::this_thread::yield();
        });
    while (blockedId.load() == 0)
        std::this_thread::yield();
    // A plain EXPECT, since leaving the test here would destroy a thread that has not been joined,
    // and that terminates the process.
    EXPECT_EQ(SC::MoreBacktraceMachThread(getpid(), blockedId.load(), 0, 0, frames, 8, &count), EAGAIN);
    release = true;
    blocked.join();
}

// The ELF reader on this program's own file, whole and damaged.
TEST(StackCrawlTest, ElfReaderFindsFunctionsAndSurvivesDamage)
{
    const int fd = open("/proc/self/exe", O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat info;
    ASSERT_EQ(fstat(fd, &info), 0);
    // Holds the file as it is on disk, which is what the reader expects; the loaded image is laid
    // out differently and need not contain the symbol table.
    std::vector<unsigned char> image(static_cast<std::size_t>(info.st_size));
    ASSERT_EQ(pread(fd, image.data(), image.size(), 0), static_cast<ssize_t>(image.size()));
    close(fd);

    SC::ImageSegment segment;
    ASSERT_TRUE(SC::FindOwnerOfPC(reinterpret_cast<uint64_t>(&NamedTarget), segment));
    struct Found
    {
        uint64_t value = 0;
        int count = 0;
    } found;
    // Captures nothing, so it can serve as a plain function pointer, and its results travel
    // through the context pointer instead. The names arrive as the file stores them, mangled.
    auto visit = [](void* context, uint64_t value, const char* name)
    {
        auto* f = static_cast<Found*>(context);
        ++f->count;
        if (std::strcmp(name, "_ZN23StackCrawlTestFunctions11NamedTargetEv") == 0)
            f->value = value;
    };
    ASSERT_TRUE(SC::ForEachElfFunction(image.data(), image.size(), segment.machine, segment.vaddr,
                                       segment.vaddr + segment.size, visit, &found));
    // The file holds link-time addresses and the bias is the distance to where the image was
    // loaded: 0x1234 with a bias of 0x555555554000 is 0x555555555234 in memory.
    EXPECT_EQ(found.value + segment.bias, reinterpret_cast<uint64_t>(&NamedTarget));
    EXPECT_FALSE(SC::ForEachElfFunction(image.data(), image.size(), 183 /* another machine */, 0, ~0ull,
                                        visit, &found));

    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    // Taken from the undamaged image, as the rows below need it to find the section table that
    // they cut off or overwrite.
    const std::size_t shoff = header->e_shoff;
    // A row either cuts the copy to truncate bytes or, when that is 0, overwrites the eight bytes
    // at patchAt. The values close to the top of the range make careless sums wrap: ~0 - 10 plus
    // one 64-byte section header is 53, which looks like a valid offset.
    const struct
    {
        const char* name;
        std::size_t truncate;
        std::size_t patchAt;
        uint64_t patch;
    } damage[] = {
        {"cut inside the header", 20, 0, 0},
        {"cut before the section table", shoff, 0, 0},
        {"section table beyond the end", 0, offsetof(Elf64_Ehdr, e_shoff), ~0ull - 10},
        {"huge section", 0, shoff + sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_size), ~0ull},
        {"huge offset", 0, shoff + sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_offset), ~0ull - 4},
    };
    for (const auto& d : damage)
    {
        // A fresh copy for each row, so the damage does not add up, and exactly as long as its
        // data, so that a read past the end really leaves the buffer.
        std::vector<unsigned char> copy(
            image.begin(),
            d.truncate != 0 ? image.begin() + static_cast<std::ptrdiff_t>(d.truncate) : image.end());
        if (d.truncate == 0)
            std::memcpy(copy.data() + d.patchAt, &d.patch, sizeof(d.patch));
        Found none;
        // The result is ignored on purpose: the reader may refuse a damaged file or still find
        // something in it, but it must come back.
        SC::ForEachElfFunction(copy.data(), copy.size(), 0, 0, ~0ull, visit, &none);
        SUCCEED() << d.name;
    }
}
} // namespace
