/*
 * Checks the value rules of InstallerStatus: which level and action each constructor gives, what
 * assignment overwrites, and how KeepWorst folds a new status into a running one. Level and
 * message change together, while the action follows its own rule and sticks once it is set.
 */
#include "Engine/InstallerStatus.h"

#include <gtest/gtest.h>

namespace
{
InstallerStatus Status(int level, const char* message, int kind)
{
    return InstallerStatus(level, message, InstallerStatus::Action(kind, ""));
}

TEST(InstallerStatusTest, ConstructorsAndTheirActions)
{
    struct Built
    {
        InstallerStatus status;
        int level;
        int kind;
    };
    // Text alone means an error, level 3 with kind 109; a level alone keeps kind 100.
    const Built cases[] = {
        {InstallerStatus(), 0, 100},       {InstallerStatus(2), 2, 100},
        {InstallerStatus("text"), 3, 109}, {InstallerStatus(std::string("text")), 3, 109},
        {Status(4, "x", 108), 4, 108},
    };
    for (const Built& c : cases)
    {
        EXPECT_EQ(c.status.level, c.level);
        EXPECT_EQ(c.status.action.kind, c.kind);
        EXPECT_TRUE(c.status.action.detail.empty());
    }
}

TEST(InstallerStatusTest, AssignmentKeepsTheFirstAction)
{
    InstallerStatus status;
    status = Status(3, "x", 108);
    EXPECT_EQ(status.level, 3);
    EXPECT_EQ(status.message, "x");
    EXPECT_EQ(status.action.kind, 108);
    // Level and message are overwritten, but kind 108 stays. The first assignment could set it
    // only because the status still had kind 100.
    status = Status(2, "y", 109);
    EXPECT_EQ(status.level, 2);
    EXPECT_EQ(status.message, "y");
    EXPECT_EQ(status.action.kind, 108);

    // Rewriting the level keeps message and action.
    status.SetLevel(1);
    EXPECT_EQ(status.level, 1);
    EXPECT_EQ(status.message, "y");
    EXPECT_EQ(status.action.kind, 108);

    // Copy construction copies everything.
    const InstallerStatus copy(Status(2, "z", 105));
    EXPECT_EQ(copy.action.kind, 105);
}

TEST(InstallerStatusTest, KeepWorstMerges)
{
    struct MergeCase
    {
        InstallerStatus first;
        InstallerStatus second;
        int level;
        const char* message;
        int kind;
    };
    // On equal levels the later status wins, so 2 "a" then 2 "b" gives "b". The action is merged
    // separately: in the third row the level 3 status supplies the message while kind 104 from the
    // milder one is kept.
    const MergeCase cases[] = {
        {Status(2, "a", 100), Status(2, "b", 100), 2, "b", 100},
        {Status(3, "a", 100), Status(2, "b", 104), 3, "a", 100},
        {Status(2, "a", 104), Status(3, "b", 108), 3, "b", 104},
        {Status(4, "a", 100), Status(4, "b", 102), 4, "b", 102},
        {InstallerStatus(), Status(0, "ok", 100), 0, "ok", 100},
    };
    for (const MergeCase& c : cases)
    {
        InstallerStatus running;
        InstallerStatus::KeepWorst(running, c.first);
        InstallerStatus::KeepWorst(running, c.second);
        EXPECT_EQ(running.level, c.level) << c.message;
        EXPECT_EQ(running.message, c.message);
        EXPECT_EQ(running.action.kind, c.kind) << c.message;
    }
}
} // namespace
