// Object tracking: the live set, the leak report and shutdown.

#include "System/Debug/Leak.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace QuorvaneLeakTest
{
// The tracked type for these tests. Its printOn text is what appears between the braces of a leak
// line, and LeakLine spells the qualified type name out by hand, so a rename or a move to another
// namespace has to be made there too.
struct Widget
{
    int id;
    std::string label;
    void printOn(std::ostream& out) const { out << "id=" << id << " " << label; }
};
} // namespace QuorvaneLeakTest

namespace
{
using QuorvaneLeakTest::Widget;
using WidgetTrack = System_Debug::Track<Widget>;

// Builds the expected report line for one object from its own address and printOn text. A
// Widget{1, "first"} at 0x7FFC1000 gives "Leaked QuorvaneLeakTest::Widget 7FFC1000 {id=1 first}"
// and a newline; shorter addresses are padded to eight digits.
std::string LeakLine(const Widget& w)
{
    char address[32];
    std::snprintf(address, sizeof(address), "%08llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&w)));
    std::ostringstream printed;
    w.printOn(printed);
    return "Leaked QuorvaneLeakTest::Widget " + std::string(address) + " {" + printed.str() + "}\n";
}

// Splits and sorts, so that tests compare which lines were reported and not their order. getline
// drops the newline and it is put back to match LeakLine, which also means a last line without one
// compares equal.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Each test starts from an empty set and leaves none behind.
class LeakTest : public ::testing::Test
{
protected:
    void SetUp() override { ResetQuietly(); }
    void TearDown() override { ResetQuietly(); }
    // The result and the text of Shutdown are dropped because leftovers are allowed here. Stderr
    // captures cannot nest, so a test must have fetched its own capture before TearDown comes
    // here.
    static void ResetQuietly()
    {
        testing::internal::CaptureStderr();
        WidgetTrack::Shutdown();
        testing::internal::GetCapturedStderr();
    }
};

TEST_F(LeakTest, InsertAndDeleteTellWhetherTheSetChanged)
{
    Widget a{1, "a"}, b{2, "b"};
    EXPECT_TRUE(WidgetTrack::Insert(&a));
    // A duplicate insert and the removal of an absent object both answer false and leave the set
    // as it was.
    EXPECT_FALSE(WidgetTrack::Insert(&a));
    EXPECT_FALSE(WidgetTrack::Delete(&b));
    EXPECT_TRUE(WidgetTrack::Insert(&b));
    EXPECT_TRUE(WidgetTrack::Delete(&a));
    EXPECT_FALSE(WidgetTrack::Delete(&a));
    EXPECT_TRUE(WidgetTrack::Delete(&b));

    testing::internal::CaptureStderr();
    EXPECT_TRUE(WidgetTrack::Report());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LeakTest, ShutdownReportsEveryLiveObjectAndLaterUseStartsAfresh)
{
    Widget a{1, "first"}, b{2, "second"}, gone{3, "released"};
    WidgetTrack::Insert(&a);
    WidgetTrack::Insert(&b);
    WidgetTrack::Insert(&gone);
    WidgetTrack::Delete(&gone);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(WidgetTrack::Report());
    const std::string reported = testing::internal::GetCapturedStderr();
    std::vector<std::string> expected{LeakLine(a), LeakLine(b)};
    // The addresses decide the sorted order, not the order of insertion, so the expected lines are
    // sorted as well.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Lines(reported), expected);

    // Reporting does not release anything; shutdown reports the same and
    // empties the tracker.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WidgetTrack::Shutdown());
    EXPECT_EQ(Lines(testing::internal::GetCapturedStderr()), expected);

    testing::internal::CaptureStderr();
    // No call is needed to set the tracker up again after Shutdown. One capture spans these four
    // calls, so a line written by any of them fails the test.
    EXPECT_TRUE(WidgetTrack::Report());
    EXPECT_TRUE(WidgetTrack::Insert(&a));
    EXPECT_TRUE(WidgetTrack::Delete(&a));
    EXPECT_TRUE(WidgetTrack::Shutdown());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LeakTest, LongPrintedFormIsCutAt1023Characters)
{
    Widget big{7, std::string(3000, 'z')};
    WidgetTrack::Insert(&big);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WidgetTrack::Shutdown());
    const std::string reported = testing::internal::GetCapturedStderr();
    // The limit counts the whole line, prefix and address included, so the closing brace and the
    // newline are lost too.
    EXPECT_EQ(reported, LeakLine(big).substr(0, 1023));
}

TEST_F(LeakTest, ConcurrentInsertsAndDeletesKeepTheSetExact)
{
    constexpr int k_threads = 8;
    constexpr int k_objects = 400;
    // Sized once and never grown: the tracker holds the addresses of these elements, and a
    // reallocation would change them.
    std::vector<std::vector<Widget>> objects(k_threads, std::vector<Widget>(k_objects));
    std::vector<int> failures(k_threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
    {
        // t is captured by value because the loop changes it while the threads run; each thread
        // writes only its own slot of failures, which needs no lock.
        threads.emplace_back(
            [&, t]
            {
                for (Widget& w : objects[t])
                    failures[t] += WidgetTrack::Insert(&w) ? 0 : 1;
                for (int i = 0; i < k_objects; i += 2)
                    failures[t] += WidgetTrack::Delete(&objects[t][i]) ? 0 : 1;
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::count(failures.begin(), failures.end(), 0), k_threads);

    // Exactly the odd-numbered objects are left.
    for (int t = 0; t < k_threads; ++t)
    {
        // Delete doubles as the membership test: it is true for the 200 odd objects of each thread
        // and false for the rest, and it empties the set for the report below.
        for (int i = 0; i < k_objects; ++i)
            EXPECT_EQ(WidgetTrack::Delete(&objects[t][i]), i % 2 == 1);
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(WidgetTrack::Report());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
} // namespace
