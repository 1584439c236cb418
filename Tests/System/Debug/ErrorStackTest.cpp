// Error stacks: push, depth limit, text form, searches and the per-thread head.

#include "Quorvane/ErrorStack.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Quorvane::Debug::AddErrorToStack;
using Quorvane::Debug::ErrorStackAsText;
using Quorvane::Debug::ErrorStackRecord;
using Quorvane::Debug::FreeErrorStack;

// Walks the m_next links to the end; a null head counts as 0.
int ChainLength(const ErrorStackRecord* head)
{
    int length = 0;
    for (; head != nullptr; head = head->m_next)
        ++length;
    return length;
}

// Turns records into their depths, in the same order, so that a search result can be compared with
// a plain list of numbers. Each pointer is dereferenced and must not be null.
std::vector<int> Depths(const std::vector<ErrorStackRecord*>& records)
{
    std::vector<int> depths;
    for (const ErrorStackRecord* r : records)
        depths.push_back(r->m_depth);
    return depths;
}

// Frees the stacks a test built and leaves recording on.
class ErrorStackTest : public ::testing::Test
{
protected:
    // The thread's last-error stack starts empty, whatever earlier tests of
    // the program left on it.
    void SetUp() override { Quorvane::File::SetLastErrorStack(nullptr); }
    // Recording is switched on again here because a test may stop at a failed assertion while it
    // is off, which would spoil later tests. m_head and the thread's last-error stack are freed
    // separately, so a test must not leave the same records in both.
    void TearDown() override
    {
        Quorvane::Debug::EnableErrorStack(true);
        FreeErrorStack(m_head);
        Quorvane::File::SetLastErrorStack(nullptr);
    }
    // The stack the test owns, freed in TearDown. A test that frees it earlier must set it back to
    // null.
    ErrorStackRecord* m_head = nullptr;
};

TEST_F(ErrorStackTest, PushesKeepTheHeadAndMoveOlderEntriesBehindIt)
{
    m_head = AddErrorToStack(nullptr, 2, "a", 1);
    ASSERT_NE(m_head, nullptr);
    EXPECT_EQ(m_head->m_next, nullptr);
    EXPECT_EQ(m_head->m_depth, 0);
    EXPECT_EQ(m_head->m_code, 2);
    EXPECT_EQ(m_head->m_category, 1);
    EXPECT_STREQ(m_head->m_text, "a");
    EXPECT_STREQ(ErrorStackAsText(m_head), "[0] err=2 text=a\n");

    // The head keeps its address for the life of the stack, so callers can hold on to one pointer.
    // A push moves the head's old contents into a record behind it and writes the new error into
    // the head.
    EXPECT_EQ(AddErrorToStack(m_head, 6, "b", 4), m_head);
    EXPECT_EQ(m_head->m_depth, 1);
    EXPECT_EQ(m_head->m_code, 6);
    EXPECT_EQ(m_head->m_category, 4);
    EXPECT_STREQ(m_head->m_text, "b");
    ErrorStackRecord* first = m_head->m_next;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->m_next, nullptr);
    EXPECT_EQ(first->m_depth, 0);
    EXPECT_EQ(first->m_code, 2);
    EXPECT_STREQ(first->m_text, "a");
    // The moved entry keeps the stack text it had as head, so a record's text covers itself and
    // the older entries but not newer ones.
    EXPECT_STREQ(first->m_stackText, "[0] err=2 text=a\n");

    EXPECT_EQ(m_head->AddErrorToStack(87, "c", 20), m_head);
    EXPECT_STREQ(ErrorStackAsText(m_head), "[2] err=87 text=c\n[1] err=6 text=b\n[0] err=2 text=a\n");
    // The third push puts the record for "b" between the head and the one for "a", so the chain
    // reads c, b, a and the pointer taken earlier is still valid.
    EXPECT_EQ(m_head->m_next->m_next, first) << "the oldest record moved";
    EXPECT_EQ(ChainLength(m_head), 3);
}

TEST_F(ErrorStackTest, StackKeepsTheSixteenNewestPushes)
{
    // Seventeen pushes get depths 0 to 16 and codes 100 to 116. The limit of sixteen drops the
    // oldest, which leaves depths 16 down to 1.
    for (int i = 0; i < 17; ++i)
        m_head = AddErrorToStack(m_head, 100 + i, "step", 1);
    EXPECT_EQ(ChainLength(m_head), 16);
    EXPECT_EQ(m_head->m_depth, 16);
    int expected = 16;
    const ErrorStackRecord* last = m_head;
    for (const ErrorStackRecord* r = m_head; r != nullptr; r = r->m_next, --expected)
    {
        EXPECT_EQ(r->m_depth, expected);
        EXPECT_EQ(r->m_code, 100 + expected);
        last = r;
    }
    EXPECT_EQ(last->m_depth, 1);

    for (int i = 0; i < 40; ++i)
        m_head = AddErrorToStack(m_head, i, "more", 1);
    EXPECT_EQ(ChainLength(m_head), 16);
    // Depth numbers the pushes, not the places in the chain: 17 + 40 = 57 pushes make the newest
    // depth 56, though only sixteen records remain.
    EXPECT_EQ(m_head->m_depth, 56);
}

TEST_F(ErrorStackTest, StackTextIsCutAt4095CharactersAndTextsStayWhole)
{
    const std::string longText(5000, 'L');
    m_head = AddErrorToStack(nullptr, 1, longText.c_str(), 1);
    EXPECT_EQ(m_head->m_text, longText);
    const std::string firstLine = "[0] err=1 text=" + longText;
    // The prefix "[0] err=1 text=" takes 15 characters, so 4080 of the 5000 letters fit. The line
    // end lies beyond the cut, which is why firstLine has none.
    EXPECT_EQ(std::string(ErrorStackAsText(m_head)), firstLine.substr(0, 4095));

    // Many mid-sized pushes: the newest line comes first and the oldest
    // lines are what gets cut.
    FreeErrorStack(m_head);
    // The freed head must not be passed to the next push; null makes it start a new stack at depth
    // 0.
    m_head = nullptr;
    const std::string text(300, 't');
    for (int i = 0; i < 30; ++i)
        m_head = AddErrorToStack(m_head, i, text.c_str(), 1);
    for (const ErrorStackRecord* r = m_head; r != nullptr; r = r->m_next)
    {
        EXPECT_LE(std::strlen(r->m_stackText), 4095u);
        EXPECT_EQ(r->m_text, text);
    }
    const std::string all = ErrorStackAsText(m_head);
    // With two-digit numbers a line takes 17 + 300 + 1 = 318 characters. Twelve whole lines make
    // 3816, and the first 279 characters of the thirteenth fill the text up to 4095.
    EXPECT_EQ(all.size(), 4095u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(all.rfind("[29] err=29 text=" + text + "\n[28] err=28 text=", 0), 0u);
}

TEST_F(ErrorStackTest, RecordingSwitchedOffLeavesStacksAsTheyAre)
{
    m_head = AddErrorToStack(nullptr, 5, "kept", 1);
    Quorvane::Debug::EnableErrorStack(false);
    // While recording is off a push returns null even for an existing stack. The result is
    // therefore not assigned to m_head, which would lose the stack.
    EXPECT_EQ(AddErrorToStack(m_head, 6, "lost", 1), nullptr);
    EXPECT_EQ(AddErrorToStack(nullptr, 6, "lost", 1), nullptr);
    EXPECT_EQ(m_head->m_next, nullptr);
    EXPECT_EQ(m_head->m_depth, 0);
    EXPECT_STREQ(ErrorStackAsText(m_head), "[0] err=5 text=kept\n");

    Quorvane::File::AddToLastErrorStack(6, "lost", 1);
    EXPECT_EQ(Quorvane::File::GetLastErrorStack(), nullptr);

    Quorvane::Debug::EnableErrorStack(true);
    EXPECT_EQ(AddErrorToStack(m_head, 7, "again", 1), m_head);
    // The pushes made while recording was off took no depth number: the next one gets 1.
    EXPECT_EQ(m_head->m_depth, 1);
}

TEST_F(ErrorStackTest, SearchesVisitEveryRecordNewestFirst)
{
    // (category, code) per push; depth is the position in this list.
    const int pushes[][2] = {{1, 2}, {4, 6}, {4, 2}, {20, 6}, {4, 6}, {1, 0}};
    // Six pushes stay below the limit of sixteen, so no record is dropped and the depths are 0 to
    // 5, with (1, 0) at the head.
    for (const auto& p : pushes)
        m_head = AddErrorToStack(m_head, p[1], "x", p[0]);

    // Selects which of the three searches a case runs. A field that the search does not use is 0
    // in the table.
    enum Kind
    {
        Code,
        Category,
        CategoryCode
    };
    // The depths list the expected matches, newest first: code 6 was pushed at depths 1, 3 and 4,
    // which gives {4, 3, 1}. The case with category 1 and code 6 expects nothing, because both
    // values occur but never in the same record.
    struct Case
    {
        Kind kind;
        int category;
        int code;
        std::vector<int> depths;
    } cases[] = {
        {Code, 0, 6, {4, 3, 1}},     {Code, 0, 2, {2, 0}},       {Code, 0, 99, {}},
        {Category, 4, 0, {4, 2, 1}}, {Category, 21, 0, {}},      {CategoryCode, 4, 6, {4, 1}},
        {CategoryCode, 1, 6, {}},    {CategoryCode, 20, 6, {3}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message()
                     << "kind " << c.kind << " category " << c.category << " code " << c.code);
        const bool any = !c.depths.empty();

        // Plain form, on the record and on the head pointer.
        const bool plain = c.kind == Code       ? m_head->FindCode(c.code)
                           : c.kind == Category ? m_head->FindCategory(c.category)
                                                : m_head->FindCategoryCode(c.category, c.code);
        EXPECT_EQ(plain, any);

        // Callback form: a callback that answers false does not stop the walk.
        std::vector<ErrorStackRecord*> seen;
        // The lambda captures nothing, so it can be passed as a plain function pointer; the vector
        // it fills travels through the param pointer.
        auto callback = [](ErrorStackRecord* r, void* param)
        {
            static_cast<std::vector<ErrorStackRecord*>*>(param)->push_back(r);
            return false;
        };
        const bool called = c.kind == Code ? m_head->FindCode(c.code, callback, &seen)
                            : c.kind == Category
                                ? m_head->FindCategory(c.category, callback, &seen)
                                : m_head->FindCategoryCode(c.category, c.code, callback, &seen);
        EXPECT_EQ(called, any);
        EXPECT_EQ(Depths(seen), c.depths);

        // A null callback still reports whether anything matched.
        const bool quiet = c.kind == Code ? m_head->FindCode(c.code, nullptr, nullptr)
                           : c.kind == Category
                               ? m_head->FindCategory(c.category, nullptr, nullptr)
                               : m_head->FindCategoryCode(c.category, c.code, nullptr, nullptr);
        EXPECT_EQ(quiet, any);

        // Vector form appends to what the vector already holds.
        std::vector<ErrorStackRecord*> found{m_head};
        const bool collected = c.kind == Code       ? m_head->FindCode(c.code, found)
                               : c.kind == Category ? m_head->FindCategory(c.category, found)
                                                    : m_head->FindCategoryCode(c.category, c.code, found);
        EXPECT_EQ(collected, any);
        // The vector was given the head beforehand, so depth 5 comes first and the matches follow.
        // A search without a match must leave just that entry.
        std::vector<int> expected{m_head->m_depth};
        expected.insert(expected.end(), c.depths.begin(), c.depths.end());
        EXPECT_EQ(Depths(found), expected);
    }
}

TEST_F(ErrorStackTest, EmptyStackMatchesNothing)
{
    using namespace Quorvane::Debug;
    int calls = 0;
    auto count = [](ErrorStackRecord*, void* param)
    {
        ++*static_cast<int*>(param);
        return true;
    };
    // Starts with one null entry, so the size check below shows that the vector searches neither
    // added to it nor cleared it.
    std::vector<ErrorStackRecord*> found{nullptr};
    EXPECT_FALSE(FindCode(nullptr, 0));
    EXPECT_FALSE(FindCategory(nullptr, 0));
    EXPECT_FALSE(FindCategoryCode(nullptr, 0, 0));
    EXPECT_FALSE(FindCode(nullptr, 0, count, &calls));
    EXPECT_FALSE(FindCategory(nullptr, 0, count, &calls));
    EXPECT_FALSE(FindCategoryCode(nullptr, 0, 0, count, &calls));
    EXPECT_FALSE(FindCode(nullptr, 0, found));
    EXPECT_FALSE(FindCategory(nullptr, 0, found));
    EXPECT_FALSE(FindCategoryCode(nullptr, 0, 0, found));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(found.size(), 1u);
    // The text of an empty stack is an empty string and not a null pointer, so it can be used as a
    // string without a check.
    EXPECT_STREQ(ErrorStackAsText(nullptr), "");
    FreeErrorStack(nullptr);

    std::vector<ErrorStackRecord*> list;
    // Called directly, FindCallback adds an entry even for a null record and answers true. The
    // empty searches above therefore leave the vector alone because they find no record to pass
    // on.
    EXPECT_TRUE(FindCallback(nullptr, &list));
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(ErrorStackTest, EachThreadHasItsOwnStack)
{
    Quorvane::File::AddToLastErrorStack(2, "Posix Read - /a", 1);
    ErrorStackRecord* mine = Quorvane::File::GetLastErrorStack();
    ASSERT_NE(mine, nullptr);
    Quorvane::File::AddToLastErrorStack(6, nullptr, 4);
    EXPECT_EQ(Quorvane::File::GetLastErrorStack(), mine);
    // A null text is stored as an empty string, and its line still appears in the stack text.
    EXPECT_STREQ(mine->m_text, "");
    EXPECT_STREQ(Quorvane::File::GetLastErrorStack()->m_stackText,
                 "[1] err=6 text=\n[0] err=2 text=Posix Read - /a\n");

    std::string otherText;
    bool otherStartedEmpty = false;
    std::thread other(
        [&]
        {
            otherStartedEmpty = Quorvane::File::GetLastErrorStack() == nullptr;
            Quorvane::File::AddToLastErrorStack(20, "InitializeStreaming - failed", 20);
            // The text is copied into a std::string because the record it comes from is freed when
            // the thread ends.
            otherText = Quorvane::Debug::ErrorStackAsText(Quorvane::File::GetLastErrorStack());
            // Left on the thread: ending the thread frees it.
        });
    // The results are read only after the join, which also makes sure that the other thread's
    // stack has been torn down before this thread's own is checked.
    other.join();
    EXPECT_TRUE(otherStartedEmpty);
    EXPECT_EQ(otherText, "[0] err=20 text=InitializeStreaming - failed\n");
    EXPECT_EQ(Quorvane::File::GetLastErrorStack(), mine);
    EXPECT_EQ(mine->m_depth, 1);

    // Setting the same head keeps it; another head replaces and frees it.
    Quorvane::File::SetLastErrorStack(mine);
    // Reading the record shows that setting the current head again did not free it.
    EXPECT_EQ(mine->m_code, 6);
    ErrorStackRecord* replacement = AddErrorToStack(nullptr, 38, "short read", 1);
    // From here on mine is freed and must not be read. The replacement now belongs to the thread's
    // stack, so the test does not free it itself.
    Quorvane::File::SetLastErrorStack(replacement);
    EXPECT_EQ(Quorvane::File::GetLastErrorStack(), replacement);
    // Setting null frees the replacement and leaves the thread without a stack.
    Quorvane::File::SetLastErrorStack(nullptr);
    EXPECT_EQ(Quorvane::File::GetLastErrorStack(), nullptr);
}
} // namespace
