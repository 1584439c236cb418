#include "System/Using/Using.h"

#include "Quorvane/Debug.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Quorvane::Using;
using System_Using::GetDependsCount;
using System_Using::GetUseCount;
using System_Using::IsArmed;

namespace
{
// Shutdown procedures record their module's name here, in the order they run.
std::vector<std::string>& Ran()
{
    static std::vector<std::string> ran;
    return ran;
}

template <int N> void Proc()
{
    static const char* names[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"};
    Ran().push_back(names[N]);
}

int IndexOf(const std::string& name)
{
    for (size_t i = 0; i < Ran().size(); ++i)
    {
        if (Ran()[i] == name)
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::vector<std::string> s_asserts;
void RecordAssert(const char* expr, const char*, const char*, unsigned int)
{
    s_asserts.push_back(expr);
}
} // namespace

TEST(UsingTest, UsesAreCountedAndTheProcedureRunsOnceAtZero)
{
    Ran().clear();
    StartUsing("UsingTest::Twice");
    StartUsing("UsingTest::Twice");
    Register("UsingTest::Twice", Proc<0>);
    EXPECT_EQ(GetUseCount("UsingTest::Twice"), 2);
    StopUsing("UsingTest::Twice");
    EXPECT_TRUE(Ran().empty());
    StopUsing("UsingTest::Twice");
    EXPECT_EQ(Ran(), std::vector<std::string>{"A"});
    // A procedure that has run stays spent until it is registered again.
    StopUsing("UsingTest::Twice");
    EXPECT_EQ(Ran().size(), 1u);
    Register("UsingTest::Twice", Proc<0>);
    StopUsing("UsingTest::Twice");
    EXPECT_EQ(Ran().size(), 2u);
}

TEST(UsingTest, RepeatedDependencyAddsOneLink)
{
    DependsOn("UsingTest::Dup", "UsingTest::DupDep");
    DependsOn("UsingTest::Dup", "UsingTest::DupDep");
    EXPECT_EQ(GetDependsCount("UsingTest::Dup"), 1);
    EXPECT_EQ(GetUseCount("UsingTest::DupDep"), 1);
}

TEST(UsingTest, DependencyOnlyModuleRunsDefaultAndReleasesItsOwn)
{
    Ran().clear();
    ScopedUse* top = new ScopedUse("UsingTest::Top", Proc<0>);
    DependsOn("UsingTest::Top", "UsingTest::Middle"); // never registered: default procedure
    DependsOn("UsingTest::Middle", "UsingTest::Bottom");
    Register("UsingTest::Bottom", Proc<1>);
    EXPECT_TRUE(IsArmed("UsingTest::Middle"));
    delete top;
    EXPECT_EQ(Ran(), (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(IsArmed("UsingTest::Middle"));
    EXPECT_EQ(GetUseCount("UsingTest::Bottom"), 0);
}

TEST(UsingTest, StopOfUnknownNameRunsItsDefaultAtOnce)
{
    StopUsing("UsingTest::NeverSeen");
    EXPECT_EQ(GetUseCount("UsingTest::NeverSeen"), -1);
    EXPECT_FALSE(IsArmed("UsingTest::NeverSeen"));
}

TEST(UsingDeathTest, CyclesAreFatalAndNameTheClosingModule)
{
    EXPECT_DEATH(DependsOn("UsingTest::Self", "UsingTest::Self"), "Cycle involving UsingTest::Self\n");
    EXPECT_DEATH(
        {
            DependsOn("UsingTest::CycA", "UsingTest::CycB");
            DependsOn("UsingTest::CycB", "UsingTest::CycA");
        },
        "Cycle involving UsingTest::CycA\n");
}

// The tables never grow past their limits, even when the assertion handler returns.
TEST(UsingDeathTest, LimitsAssertAndStayInBounds)
{
    // Each case needs the registry as a fresh program has it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Quorvane::Debug::SetAssertHandler(RecordAssert);
            char name[64];
            for (int i = 0; i < 40; ++i)
            {
                std::snprintf(name, sizeof(name), "UsingTest::Many%d", i);
                StartUsing(name);
            }
            bool sawLimit = false;
            for (const std::string& e : s_asserts)
            {
                sawLimit |= e == "s_NextUsingID < USING_MAX";
            }
            _exit(sawLimit ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            Quorvane::Debug::SetAssertHandler(RecordAssert);
            std::string name(300, 'x');
            for (int i = 0; i < 6; ++i)
            {
                name[0] = static_cast<char>('a' + i);
                StartUsing(name.c_str());
            }
            bool sawPool = false;
            for (const std::string& e : s_asserts)
            {
                sawPool |=
                    e == "s_UsingNamesTail + String::Length(name) + 1 - s_UsingNames <= STRINGPOOL_SIZE";
            }
            _exit(sawPool ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            Quorvane::Debug::SetAssertHandler(RecordAssert);
            // An acyclic graph of few modules with many links: hubs on
            // deps, deps on all earlier deps and on two leaves.
            char name[64];
            char other[64];
            for (int i = 0; i < 14; ++i)
            {
                std::snprintf(name, sizeof(name), "UsingTest::Dep%d", i);
                DependsOn(name, "UsingTest::LeafA");
                DependsOn(name, "UsingTest::LeafB");
                for (int j = 0; j < i; ++j)
                {
                    std::snprintf(other, sizeof(other), "UsingTest::Dep%d", j);
                    DependsOn(name, other);
                }
                for (int h = 0; h < 6; ++h)
                {
                    std::snprintf(other, sizeof(other), "UsingTest::Hub%d", h);
                    DependsOn(other, name);
                }
            }
            bool sawLinks = false;
            for (const std::string& e : s_asserts)
            {
                sawLinks |= e == "s_dependsCount < DEPENDS_MAX";
            }
            _exit(sawLinks ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Builds the core's module graph under test names: the uses and links of the
// static initialiser, in its order.
static void BuildCoreGraph()
{
    static ScopedUse kavra("T::Kavra", Proc<0>);
    DependsOn("T::Kavra", "T::Memory");
    DependsOn("T::Kavra", "T::File");
    DependsOn("T::Kavra", "T::ThreadLocalStorage");
    DependsOn("T::Kavra", "T::IOStackManager");
    DependsOn("T::ThreadLocalStorage", "T::Memory");
    StartUsing("T::File"); // the two streaming uses
    StartUsing("T::File");
    static ScopedUse inode("T::Inode", Proc<1>);
    DependsOn("T::File", "T::Inode");
    DependsOn("T::Inode", "T::Memory");
    static ScopedUse file("T::File", Proc<2>);
    DependsOn("T::File", "T::Memory");
    DependsOn("T::File", "T::ThreadLocalStorage");
    static ScopedUse log("T::Log", Proc<3>);
    DependsOn("T::Log", "T::Time");
    static ScopedUse memory("T::Memory", Proc<4>);
    static ScopedUse thread("T::Thread", Proc<5>);
    DependsOn("T::Thread", "T::Memory");
    DependsOn("T::ThreadLocalStorage", "T::Thread");
    static ScopedUse tls("T::ThreadLocalStorage", Proc<6>);
    StartUsing("T::GlobalUse");
    DependsOn("T::GlobalUse", "T::File");
    DependsOn("T::GlobalUse", "T::Memory");
}

// Runs in a child process: checks the counts, then the two-stage shutdown.
static int CheckCoreGraph()
{
    Ran().clear();
    BuildCoreGraph();
    struct Count
    {
        const char* name;
        int uses;
    };
    const Count counts[] = {
        {"T::Kavra", 1},          {"T::Memory", 7},   {"T::File", 5}, {"T::ThreadLocalStorage", 3},
        {"T::IOStackManager", 1}, {"T::Inode", 2},    {"T::Log", 1},  {"T::Time", 1},
        {"T::Thread", 2},         {"T::GlobalUse", 1}};
    for (const Count& c : counts)
    {
        if (GetUseCount(c.name) != c.uses)
        {
            std::fprintf(stderr, "count %s %d\n", c.name, GetUseCount(c.name));
            return 1;
        }
    }
    // Exit order of the handlers, all but the archive library's: only the
    // global use, the log and the time module (a dependency only) shut down.
    for (const char* name : {"T::GlobalUse", "T::ThreadLocalStorage", "T::Thread", "T::Memory", "T::Log",
                             "T::File", "T::Inode", "T::File", "T::File"})
    {
        StopUsing(name);
    }
    if (Ran() != std::vector<std::string>{"D"} || IsArmed("T::GlobalUse") || IsArmed("T::Time"))
    {
        return 2;
    }
    // The archive library's stop runs the rest in one cascade: the archive
    // library first, memory last, and every module after its dependents.
    StopUsing("T::Kavra");
    std::vector<std::string> sorted = Ran();
    std::sort(sorted.begin(), sorted.end());
    if (sorted != std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G"})
    {
        return 3;
    }
    const bool order = IndexOf("A") == 1 && IndexOf("E") == 6 && IndexOf("C") < IndexOf("B") &&
                       IndexOf("G") < IndexOf("F") && IndexOf("C") < IndexOf("G") &&
                       IndexOf("F") < IndexOf("E");
    return order ? 0 : 4;
}

TEST(UsingTest, CoreGraphCountsAndShutdownCascade)
{
    EXPECT_EXIT(_exit(CheckCoreGraph()), ::testing::ExitedWithCode(0), "");
}

// After main returns, static uses end in reverse order of construction and
// the modules shut down in dependency order. The child exits for real, so it
// must be a fresh copy of the program: a forked one would also run the
// parent's exit handlers (and wait for threads that it does not have).
TEST(UsingTest, ShutdownOrderAtProcessExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static ScopedUse store("X::Store", [] { std::fputs("store;", stderr); });
            static ScopedUse cache("X::Cache", [] { std::fputs("cache;", stderr); });
            DependsOn("X::Cache", "X::Store");
            static ScopedUse log("X::Log", [] { std::fputs("log;", stderr); });
            DependsOn("X::Log", "X::Cache");
            DependsOn("X::Log", "X::Store");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^log;cache;store;$");
}

// The core's own static initialiser leaves the modules with these uses (the
// two streaming uses of the file module come with streaming). The check runs
// in a freshly started copy of the test program, before any other test has
// touched a module.
static int CheckStaticModules()
{
    struct Count
    {
        const char* name;
        int uses;
    };
    const Count counts[] = {{"Quorvane::Kavra", 1},
                            {"Quorvane::Memory", 7},
                            {"Quorvane::File", 3},
                            {"Quorvane::ThreadLocalStorage", 3},
                            {"System_Kavra::IOStackManager", 1},
                            {"Quorvane::Inode", 2},
                            {"Quorvane::Log", 1},
                            {"Quorvane::Time", 1},
                            {"Quorvane::Thread", 2},
                            {"Quorvane::Using::GlobalUse", 1}};
    int bad = 0;
    for (const Count& c : counts)
    {
        if (GetUseCount(c.name) != c.uses || !IsArmed(c.name))
        {
            std::fprintf(stderr, "%s: %d uses\n", c.name, GetUseCount(c.name));
            ++bad;
        }
    }
    return bad;
}

TEST(UsingTest, StaticInitialiserRegistersTheCoreModules)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(CheckStaticModules()), ::testing::ExitedWithCode(0), "");
}
