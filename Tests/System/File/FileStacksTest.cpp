// The layer stack: lazy building, push, pop, hoist, switch, insert, copy and
// shutdown, and dispatch of sub-operations through the layers above.

#include "Quorvane/File.h"
#include "Support/FaultLayer.h"
#include "System/File/FilePriv.h"
#include "System/File/FileTestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
namespace Stacked = System_File::Stacked;
namespace Op = Stacked::Op;
namespace File = Quorvane::File;
using File::Filesystem;
using FileTest::TempDir;

// Checks how file calls travel down a linked chain of Filesystem records, and how that chain is
// built, changed and ended. A record carries an identity in self, a link in next and one function
// per operation; dispatch starts at the top. The stack is shared by the whole process, so tests
// begin with Reset, and many then call File::Exists just to have the null and POSIX layers built
// before they push or pop. The g_counting layer is the probe: g_forwarded tells how many calls
// passed through it.
int Depth()
{
    int depth = 0;
    for (Filesystem* r = Stacked::GetStack(); r != nullptr; r = r->next)
        ++depth;
    return depth;
}

// A layer that forwards everything and counts what reaches it.
std::atomic<int> g_forwarded{0};
// Counts before forwarding, so calls that fail further down are counted too, and returns the lower
// layer's result unchanged. One function can fill every slot because the slots share a signature.
bool CountAndForward(Filesystem* layer, Stacked::FileParms* parms)
{
    ++g_forwarded;
    return Stacked::Forward(layer, parms);
}
// self points at the table because layers are looked up by identity. The tests therefore compare
// self, not the addresses of the records in the chain.
Filesystem g_counting = {
    &g_counting,     nullptr,         CountAndForward, CountAndForward, CountAndForward, CountAndForward,
    CountAndForward, CountAndForward, CountAndForward, CountAndForward, CountAndForward, CountAndForward,
    CountAndForward, CountAndForward, CountAndForward, CountAndForward, CountAndForward, CountAndForward,
    CountAndForward, CountAndForward, CountAndForward, CountAndForward, CountAndForward, CountAndForward,
    CountAndForward, CountAndForward, CountAndForward, CountAndForward, CountAndForward, CountAndForward,
    CountAndForward,
};

// The same layer without a getpos function.
Filesystem g_noGetpos = []
{
    Filesystem table = g_counting;
    // The copied self would still name g_counting, and lookups could not tell the two tables
    // apart. Taking the address of g_noGetpos during its own initialization is fine, since only
    // the address is used.
    table.self = &g_noGetpos;
    table.getpos = nullptr;
    return table;
}();

// Every test starts from and leaves a freshly built stack.
class FileStackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Stacked::Reset();
        // The counter is global, so counts from an earlier test would otherwise carry over.
        g_forwarded = 0;
    }
    void TearDown() override { Stacked::Reset(); }

    TempDir m_dir;
};

TEST_F(FileStackTest, FirstCallOfAnyKindBuildsNullAndPosixLayers)
{
    // After a reset s_fileinit is on top, and asking for the stack does not build anything; the
    // first real call does.
    EXPECT_EQ(Stacked::GetStack(), &Stacked::s_fileinit);
    EXPECT_EQ(File::Exists(m_dir.Path().c_str()), File::k_kindDirectory);

    Filesystem* top = Stacked::GetStack();
    ASSERT_NE(top, &Stacked::s_fileinit);
    // The POSIX layer sits above the null layer, which ends the chain.
    EXPECT_EQ(top->self, &Stacked::s_basestack);
    ASSERT_NE(top->next, nullptr);
    EXPECT_EQ(top->next->self, &Stacked::s_nullstack);
    EXPECT_EQ(top->next->next, nullptr);

    // A second call finds the stack as it is.
    EXPECT_TRUE(File::IsAbsolutePath("/x"));
    EXPECT_EQ(Stacked::GetStack(), top);
}

TEST_F(FileStackTest, FirstCallFailingInPosixLayerStillBuildsTheStack)
{
    File::StreamRecord* file = nullptr;
    EXPECT_FALSE(File::Open((m_dir / "missing").c_str(), File::Mode::read | File::Mode::mustexist, file));
    // The error must be that of the open itself: building the stack on the way must not hide or
    // replace it.
    EXPECT_EQ(File::GetLastError(), File::Error::k_cannotOpen);
    EXPECT_EQ(Stacked::GetStack()->self, &Stacked::s_basestack);
}

TEST_F(FileStackTest, NullLayerAloneFailsEverythingButShutdown)
{
    // The result does not matter. Without this call there would be no POSIX layer to pop yet.
    File::Exists("/");
    ASSERT_TRUE(Stacked::Pop(&Stacked::s_basestack));
    ASSERT_EQ(Stacked::GetStack()->self, &Stacked::s_nullstack);

    for (int op = 0; op < Op::count; ++op)
    {
        Stacked::FileParms parms(op);
        parms.path = m_dir.Path().c_str();
        // With the POSIX layer gone, the null layer answers alone. The expected value is true for
        // shutdown and false for the other operations.
        EXPECT_EQ(Stacked::Dispatch(&parms), op == Op::shutdown) << "operation " << op;
    }
    EXPECT_EQ(File::Exists(m_dir.Path().c_str()), File::k_kindNone);
    EXPECT_FALSE(File::IsAbsolutePath("/x"));
}

TEST_F(FileStackTest, PopOnlyRemovesTheTopLayer)
{
    File::Exists("/");
    Stacked::Push(&g_counting);
    EXPECT_FALSE(Stacked::Pop(&Stacked::s_basestack));
    // Null, POSIX and counting layers make 3, so the refused pop changed nothing.
    EXPECT_EQ(Depth(), 3);
    EXPECT_EQ(Stacked::GetStack()->self, &g_counting);

    EXPECT_TRUE(Stacked::Pop(&g_counting));
    EXPECT_EQ(Stacked::GetStack()->self, &Stacked::s_basestack);
    EXPECT_FALSE(Stacked::Pop(&g_counting));
}

TEST_F(FileStackTest, PushedLayerSeesCallsAndTheirSubOperations)
{
    ASSERT_TRUE(FileTest::WriteFile(m_dir / "a", "abc"));
    Stacked::Push(&g_counting);
    EXPECT_EQ(File::Exists((m_dir / "a").c_str()), File::k_kindFile);
    EXPECT_EQ(g_forwarded, 1);

    // The POSIX copy opens, reads, writes and closes through the top, so the
    // layer above sees each of those as well as the copy itself.
    g_forwarded = 0;
    EXPECT_TRUE(File::Copy((m_dir / "a").c_str(), (m_dir / "b").c_str(), false));
    // That is the copy itself, two opens, a read, a write and two closes, 7 in all. It is a lower
    // bound, so the copy may dispatch further operations.
    EXPECT_GE(g_forwarded, 1 + 2 + 1 + 1 + 2);
    EXPECT_EQ(FileTest::ReadFile(m_dir / "b"), "abc");
}

TEST_F(FileStackTest, PushHoistsAnEmptySlotAndPopGivesItBack)
{
    File::Exists("/");
    // These pointers are kept because Push and Pop rewrite slots in the existing records, and the
    // checks below follow those changes.
    Filesystem* base = Stacked::GetStack();
    Filesystem* null = base->next;
    // The gap sinks through the chain: the new record takes getpos from the POSIX record, that one
    // takes it from the null record, and the null record is left without one.
    Filesystem* pushed = Stacked::Push(&g_noGetpos);

    // getpos still reaches the POSIX layer's function, now one record higher.
    EXPECT_EQ(pushed->getpos, Stacked::s_basestack.getpos);
    EXPECT_EQ(base->getpos, Stacked::s_nullstack.getpos);
    EXPECT_EQ(null->getpos, nullptr);
    // Slots the table did fill are not moved.
    EXPECT_EQ(base->open, Stacked::s_basestack.open);

    ASSERT_TRUE(FileTest::WriteFile(m_dir / "f", "0123456789"));
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open((m_dir / "f").c_str(), File::Mode::read | File::Mode::mustexist, file));
    ASSERT_TRUE(File::SetPos(file, 4, 0));
    Quorvane::int64 position = -1;
    EXPECT_TRUE(File::GetPos(file, position));
    EXPECT_EQ(position, 4);

    // After the pop every layer below holds its own function again.
    ASSERT_TRUE(Stacked::Pop(&g_noGetpos));
    EXPECT_EQ(base->getpos, Stacked::s_basestack.getpos);
    EXPECT_EQ(null->getpos, Stacked::s_nullstack.getpos);
    // Resetting the variable makes the second 4 prove a fresh answer. The handle opened before the
    // pop stays usable after it.
    position = -1;
    EXPECT_TRUE(File::GetPos(file, position));
    EXPECT_EQ(position, 4);
    EXPECT_TRUE(File::Close(file));
}

TEST_F(FileStackTest, SwitchChangesOnlyTheIdentity)
{
    File::Exists("/");
    Filesystem* pushed = Stacked::Push(&g_counting);
    // The record takes the new identity but keeps its functions. Its getpos still counts although
    // g_noGetpos has none, and from now on only the new identity can pop it.
    Stacked::Switch(&g_counting, &g_noGetpos);
    EXPECT_EQ(pushed->self, &g_noGetpos);
    EXPECT_EQ(pushed->getpos, &CountAndForward);
    EXPECT_FALSE(Stacked::Pop(&g_counting));
    EXPECT_TRUE(Stacked::Pop(&g_noGetpos));
    EXPECT_EQ(Stacked::GetStack()->self, &Stacked::s_basestack);
}

TEST_F(FileStackTest, SwitchOneReplacesMatchingFunctionsOnly)
{
    File::Exists("/");
    Stacked::Push(&g_counting);
    // Only the isabspath slot holding the POSIX function is exchanged. The counting layer's slot
    // does not match, so it still forwards, and Exists still reaches the POSIX layer.
    Stacked::SwitchOne(&Stacked::s_basestack, &Stacked::s_nullstack, Op::isabspath);
    EXPECT_FALSE(File::IsAbsolutePath("/x"));
    EXPECT_EQ(File::Exists("/"), File::k_kindDirectory);
    Stacked::SwitchAll(&Stacked::s_nullstack, &Stacked::s_basestack);
    EXPECT_TRUE(File::IsAbsolutePath("/x"));
}

TEST_F(FileStackTest, InsertBeforeAndFind)
{
    File::Exists("/");
    // g_noGetpos is not in the chain, so there is no position to insert before and the call fails.
    EXPECT_FALSE(Stacked::InsertBefore(&g_noGetpos, &g_counting));
    ASSERT_TRUE(Stacked::InsertBefore(&Stacked::s_nullstack, &g_counting));
    // Directly above the null layer, below the POSIX layer; calls that the
    // POSIX layer answers never reach it.
    Filesystem* inserted = Stacked::Find(&g_counting);
    ASSERT_NE(inserted, nullptr);
    EXPECT_EQ(Stacked::GetStack()->next, inserted);
    EXPECT_EQ(inserted->next->self, &Stacked::s_nullstack);
    EXPECT_EQ(File::Exists("/"), File::k_kindDirectory);
    EXPECT_EQ(g_forwarded, 0);
    EXPECT_EQ(Stacked::Find(&g_noGetpos), nullptr);

    // Inserted above the top, it becomes the top.
    ASSERT_TRUE(Stacked::InsertBefore(&Stacked::s_basestack, &g_noGetpos));
    EXPECT_EQ(Stacked::GetStack()->self, &g_noGetpos);
}

TEST_F(FileStackTest, CopyAndSetStackSwapWholeChains)
{
    File::Exists("/");
    // The copy has to be taken before the push, so that it holds two layers and not the counting
    // one.
    Filesystem* saved = Stacked::CopyStack(Stacked::GetStack());
    Stacked::Push(&g_counting);
    Filesystem* replaced = Stacked::SetStack(saved);
    EXPECT_EQ(replaced->self, &g_counting);
    EXPECT_EQ(Depth(), 2);
    EXPECT_EQ(File::Exists("/"), File::k_kindDirectory);
    EXPECT_EQ(g_forwarded, 0);
    // SetStack hands the old chain back to the caller. It is no longer the current stack, so it is
    // released here.
    Stacked::FreeStack(replaced);
}

TEST_F(FileStackTest, ExecuteAssertsOnMissingLayerOrFunction)
{
    FileTest::AssertRecorder asserts;
    // The recorder collects the failed assertions, which lets the test check both the false result
    // and the text. The layer is checked before its function.
    Stacked::FileParms parms(Op::getpos);
    EXPECT_FALSE(Stacked::Execute(nullptr, &parms));
    Filesystem empty = {};
    EXPECT_FALSE(Stacked::Execute(&empty, &parms));
    EXPECT_EQ(asserts.Expressions(), (std::vector<std::string>{"mgr != NULL", "func != NULL"}));

    // A given layer is called directly, whatever is on top.
    File::Exists("/");
    Stacked::Push(&g_counting);
    File::FileInfo info;
    // The call goes to the s_basestack table itself and not to the record in the chain, so the
    // counter stays at 0.
    EXPECT_TRUE(File::GetFileInfo(&Stacked::s_basestack, m_dir.Path().c_str(), &info));
    EXPECT_EQ(info.kind, File::k_kindDirectory);
    EXPECT_EQ(g_forwarded, 0);
}

TEST_F(FileStackTest, ShutdownEndsEveryCallWithoutEffect)
{
    ASSERT_TRUE(FileTest::WriteFile(m_dir / "f", "data"));
    System_File::Shutdown();
    // Null, unlike s_fileinit, does not build itself on the next call. The calls below keep
    // failing until Reset.
    EXPECT_EQ(Stacked::GetStack(), nullptr);

    File::StreamRecord* untouched = reinterpret_cast<File::StreamRecord*>(0x1234);
    EXPECT_FALSE(File::Open((m_dir / "f").c_str(), File::Mode::read, untouched));
    EXPECT_EQ(untouched, reinterpret_cast<File::StreamRecord*>(0x1234));
    EXPECT_EQ(File::Exists((m_dir / "f").c_str()), File::k_kindNone);
    EXPECT_FALSE(File::Delete((m_dir / "f").c_str()));
    EXPECT_TRUE(FileTest::PathExists(m_dir / "f"));
    // Filling the buffer first shows that the failing call stores an empty string instead of
    // leaving old text behind.
    char buffer[16] = "not empty";
    EXPECT_FALSE(File::GetWorkingDirectory(buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "");
    int count = 5;
    // The invalid marker goes in as the handle, so Read must fail before it touches the handle. As
    // with other failed plain reads, the count becomes 0.
    EXPECT_FALSE(File::Read(untouched, buffer, 0, &count));
    EXPECT_EQ(count, 0);

    // A reset stack builds itself again on the next call.
    Stacked::Reset();
    EXPECT_EQ(File::Exists((m_dir / "f").c_str()), File::k_kindFile);
}

TEST_F(FileStackTest, ShutdownOfAnUnusedStackBuildsAndEndsIt)
{
    ASSERT_EQ(Stacked::GetStack(), &Stacked::s_fileinit);
    System_File::Shutdown();
    EXPECT_EQ(Stacked::GetStack(), nullptr);
}

TEST(ThreadedFileStack, FirstCallsFromManyThreadsBuildOneStack)
{
    TempDir dir;
    // This test does not use the fixture, so it resets the stack itself, before and after.
    Stacked::Reset();
    std::atomic<int> directories{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [&]
            {
                if (File::Exists(dir.Path().c_str()) == File::k_kindDirectory)
                    ++directories;
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(directories, 8);
    // A second build by a racing thread would show up as extra layers; the depth must stay at 2
    // after eight first calls.
    EXPECT_EQ(Depth(), 2);
    Stacked::Reset();
}
} // namespace
