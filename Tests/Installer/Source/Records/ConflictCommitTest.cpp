/*
 * Tests how ConflictManager turns a plan into files on disk. Declarations form the plan,
 * CreateAllObjects makes the new objects under temporary names, and ResolveConflicts moves them
 * into place and removes what they replace. Rollback must bring back the old tree if the commit
 * failed and leave the new one alone if it succeeded. Trees are compared as snapshots, maps from
 * relative path to contents in which folders and links have a marker instead. FaultLayer makes
 * chosen rename or delete calls fail, and a clock driven by the tests keeps the retries from
 * really waiting.
 */
#include "ConflictTestSupport.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <vector>

namespace
{
using ConflictTest::ConflictFixture;
using ConflictTest::Make;
using ConflictTest::Snap;
using ConflictTest::Snapshot;
using QuorvaneTest::FaultLayer;
using QuorvaneTest::OnlyOp;

/// The snapshot with every random part of a unique name written as XXXXXXXX.
Snapshot WithoutRandomNames(const Snapshot& snapshot)
{
    auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    Snapshot out;
    for (const auto& [path, contents] : snapshot)
    {
        std::string plain = path;
        // A random part is eight lower-case hex digits between two dots, ten characters in all, so
        // the loop bound keeps at + 9 inside the string. For example, p.0a1b2c3d.temp becomes
        // p.XXXXXXXX.temp, while p.temp is too short to be looked at.
        for (std::size_t at = 0; at + 10 <= plain.size(); ++at)
        {
            if (plain[at] != '.' || plain[at + 9] != '.')
                continue;
            bool random = true;
            for (std::size_t i = at + 1; i < at + 9; ++i)
                random = random && isHex(plain[i]);
            // Eight characters replace eight, so the length and the positions still to be visited
            // do not shift.
            if (random)
                plain.replace(at + 1, 8, "XXXXXXXX");
        }
        // Paths that differ only in their random part fall together into one entry, so a case
        // should expect at most one such name for each file.
        out[plain] = contents;
    }
    return out;
}

/// The retries of one failing call last this many attempts at the 5,000 ms
/// limit when every attempt fails at once.
constexpr int k_attemptsAt5000 = 11;

class CommitTest : public ConflictFixture
{
protected:
    /// Plans with the declarations, expecting no error; creates everything.
    void PlanAndCreate(const std::function<void()>& declare)
    {
        declare();
        std::vector<InstallerStatus> results;
        Manager().CreateAllObjects(results);
        for (const InstallerStatus& status : results)
            EXPECT_FALSE(status.Failed()) << status.message;
    }

    /// Writes text into the working path of path in pass.
    void Fill(unsigned pass, const std::string& relative, const std::string& text)
    {
        // The working path has to come from the manager, since a temporary name may have a random
        // part. Call this after CreateAllObjects, which can still choose another name when the
        // planned one is taken.
        const std::string working = ToNativePath(Manager().GetObject(pass, Native(relative)));
        std::ofstream(working, std::ios::binary) << text;
    }

    int LogLinesStartingWith(const std::string& prefix) const
    {
        // Comparing only the start lets a test leave out the end of a line, where the timings are.
        const auto lines = InstallLog::Get().Lines();
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }
};

TEST_F(CommitTest, ScenariosCreateCommitAndRollBack)
{
    struct Case
    {
        // created is the tree after CreateAllObjects, with random parts masked, and committed the
        // tree after ResolveConflicts. In every case created still holds all the old files,
        // because nothing old may be touched before the commit.
        const char* name;
        Snapshot before;
        std::function<void()> declare;
        Snapshot created;
        Snapshot committed;
    };
    const ConflictResolution replace = ConflictResolution::Replace();
    const auto file = [this](const char* path, const ConflictResolution& conflict)
    { EXPECT_FALSE(Manager().AddFile(1, Key(path), m_uninstall, conflict, false).Failed()) << path; };
    // In the ".Trash taken" case the name normally used for setting the old file aside is
    // occupied. The file found there must keep its contents through the commit.
    const std::vector<Case> cases = {
        {"nothing declared", {{"a", "A"}}, [] {}, {{"a", "A"}}, {{"a", "A"}}},
        {"new file", {}, [&] { file("n", replace); }, {{"n.temp", ""}}, {{"n", ""}}},
        {"replaced file",
         {{"old", "O"}},
         [&] { file("old", replace); },
         {{"old", "O"}, {"old.temp", ""}},
         {{"old", ""}}},
        {".Trash taken",
         {{"old", "O"}, {"old.Trash", "T"}},
         [&] { file("old", replace); },
         {{"old", "O"}, {"old.Trash", "T"}, {"old.temp", ""}},
         {{"old", ""}, {"old.Trash", "T"}}},
        {"new folder with files",
         {},
         [&]
         {
             // Neither nd nor nd/s is declared; they are planned as parents of the files. Each
             // level gets its own temporary name, so all four objects end in .temp until the
             // commit.
             file("nd/x", replace);
             file("nd/s/y", replace);
         },
         {{"nd.temp", "<dir>"},
          {"nd.temp/x.temp", ""},
          {"nd.temp/s.temp", "<dir>"},
          {"nd.temp/s.temp/y.temp", ""}},
         {{"nd", "<dir>"}, {"nd/x", ""}, {"nd/s", "<dir>"}, {"nd/s/y", ""}}},
        {"deleted folder and file",
         {{"d/f", "F"}, {"d/s/g", "G"}, {"k", "K"}, {"gone", "G"}},
         [&]
         {
             // What lies inside d is not declared and goes with the folder, while the undeclared k
             // stays. The created tree equals the old one, since a deletion waits for the commit.
             EXPECT_TRUE(Manager().DeleteFolder(1, Key("d")).IsOK());
             EXPECT_TRUE(Manager().DeleteFile(1, Key("gone")).IsOK());
         },
         {{"d", "<dir>"}, {"d/f", "F"}, {"d/s", "<dir>"}, {"d/s/g", "G"}, {"k", "K"}, {"gone", "G"}},
         {{"k", "K"}}},
        {"created in pass 1, replaced in pass 2",
         {},
         [&]
         {
             // Both passes need a working file for p at the same time. The second cannot be p.temp
             // as well, so it gets a random part, and one p remains after the commit.
             file("p", replace);
             EXPECT_TRUE(Manager().AddFile(2, Key("p"), m_uninstall, replace, false).IsOK());
         },
         {{"p.temp", ""}, {"p.XXXXXXXX.temp", ""}},
         {{"p", ""}}},
        {"file replaced by folder",
         {{"x", "X"}},
         [&]
         {
             // The old file holds the name x until the commit, so the folder that takes its place
             // is built as x.temp, with in.temp inside it.
             EXPECT_TRUE(Manager().DeleteFile(1, Key("x")).IsOK());
             file("x/in", replace);
         },
         {{"x", "X"}, {"x.temp", "<dir>"}, {"x.temp/in.temp", ""}},
         {{"x", "<dir>"}, {"x/in", ""}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_dir.Path());
        std::filesystem::create_directories(m_dir.Path());
        Manager().Reset();
        Make(m_dir.Path(), c.before);
        // Read from disk because c.before may leave out parent folders: "d/f" alone also creates
        // d, which a snapshot lists as an entry.
        const Snapshot before = Snap(m_dir.Path());
        c.declare();
        std::vector<InstallerStatus> results;
        Manager().CreateAllObjects(results);
        EXPECT_TRUE(results.empty());
        EXPECT_EQ(WithoutRandomNames(Snap(m_dir.Path())), c.created);

        // The rollback puts back exactly the tree of before.
        Manager().Rollback(results);
        EXPECT_EQ(Snap(m_dir.Path()), before);
        EXPECT_TRUE(results.empty());

        // Creating again after the rollback shows that the plan survives it and can still be
        // committed.
        Manager().CreateAllObjects(results);
        ASSERT_TRUE(Manager().ResolveConflicts(results));
        EXPECT_TRUE(results.empty()) << (results.empty() ? "" : results[0].message);
        EXPECT_EQ(Snap(m_dir.Path()), c.committed);
    }
}

TEST_F(CommitTest, RollbackAfterGoodCommitKeepsTheNewFiles)
{
    Make(m_dir.Path(), {{"old", "O"}});
    PlanAndCreate(
        [&]
        {
            EXPECT_TRUE(
                Manager().AddFile(1, Key("old"), m_uninstall, ConflictResolution::Replace(), false).IsOK());
            EXPECT_TRUE(
                Manager().AddFile(1, Key("new"), m_uninstall, ConflictResolution::Replace(), false).IsOK());
        });
    Fill(1, "old", "N1");
    Fill(1, "new", "N2");
    std::vector<InstallerStatus> results;
    ASSERT_TRUE(Manager().ResolveConflicts(results));
    // A failure after the commit (Postflight) rolls back: the old file is
    // already gone, so deleting the new ones would lose both.
    Manager().Rollback(results);
    EXPECT_EQ(Snap(m_dir.Path()), (Snapshot{{"old", "N1"}, {"new", "N2"}}));
}

TEST_F(CommitTest, LinkToOutsideFolderIsRemovedNotFollowed)
{
    QuorvaneTest::TempDir outside;
    Make(outside.Path(), {{"keep", "K"}, {"sub/deep", "D"}});
    const Snapshot outsideBefore = Snap(outside.Path());
    // A value that begins with "-> " makes a symbolic link to the path after it.
    Make(m_dir.Path(), {{"d/f", "F"}, {"d/link", "-> " + outside.Path()}});
    PlanAndCreate([&] { EXPECT_TRUE(Manager().DeleteFolder(1, Key("d")).IsOK()); });
    // An entry for keep would mean that planning went through the link and took outside files into
    // the deletion.
    EXPECT_EQ(Manager().Find(Key("d\\link\\keep")), nullptr);
    std::vector<InstallerStatus> results;
    ASSERT_TRUE(Manager().ResolveConflicts(results));
    EXPECT_TRUE(results.empty()) << (results.empty() ? "" : results[0].message);
    EXPECT_EQ(Snap(m_dir.Path()), Snapshot{});
    EXPECT_EQ(Snap(outside.Path()), outsideBefore);
}

TEST_F(CommitTest, PlantedTemporaryNameIsNeitherFollowedNorTruncated)
{
    QuorvaneTest::TempDir outside;
    Make(outside.Path(), {{"victim", "V"}});
    ASSERT_TRUE(Manager().AddFile(1, Key("n"), m_uninstall, ConflictResolution::Warn(), false).IsOK());
    ASSERT_TRUE(
        Manager().AddFolder(1, Key("m"), m_uninstall, ConflictResolution::Warn(), false, true).IsOK());
    // Someone takes the planned names between planning and creation.
    Make(m_dir.Path(), {{"n.temp", "-> " + outside.File("victim")}, {"m.temp", "<dir>"}});
    std::vector<InstallerStatus> results;
    Manager().CreateAllObjects(results);
    EXPECT_TRUE(results.empty());
    // The planned names are taken, so the manager must have moved to others. Opening n.temp itself
    // would have gone through the link to victim.
    EXPECT_NE(Manager().GetObject(1, Native("n")), Key("n.temp"));
    EXPECT_NE(Manager().GetObject(1, Native("m")), Key("m.temp"));
    Fill(1, "n", "mine");
    ASSERT_TRUE(Manager().ResolveConflicts(results));
    EXPECT_EQ(Snap(outside.Path()), (Snapshot{{"victim", "V"}}));
    // A copy that is not const, because the lookups below use operator[]. A missing path then
    // yields an empty string and fails the comparison.
    Snapshot after = Snap(m_dir.Path());
    EXPECT_EQ(after["n"], "mine");
    EXPECT_EQ(after["m"], "<dir>");
    EXPECT_EQ(after["n.temp"], "-> " + outside.File("victim"));
}

// Builds the same plan for every run of a fault test. Those tests count the calls of one clean run
// and then make them fail in turn, one position per fresh run, which works only while Plan
// declares the same objects each time.
class FaultPlanTest : public CommitTest
{
protected:
    /// 50 objects: 20 new files, 20 replaced files and 10 files in a new folder.
    void Plan()
    {
        std::filesystem::remove_all(m_dir.Path());
        Manager().Reset();
        // Time moves on only when the manager sleeps, so retries reach their limit without real
        // waiting.
        ConflictManager::Environment environment;
        environment.milliseconds = [this] { return m_now; };
        environment.sleep = [this](Quorvane::uint32 ms) { m_now += ms; };
        Manager().SetEnvironment(environment);
        Snapshot tree;
        for (int i = 0; i < 20; ++i)
            tree["old" + std::to_string(i)] = "old " + std::to_string(i);
        // Has no replacement, so the plan also contains a plain removal besides the 20 replaced
        // files.
        tree["gone"] = "gone";
        Make(m_dir.Path(), tree);
        m_before = Snap(m_dir.Path());
        const ConflictResolution& replace = ConflictResolution::Replace();
        std::vector<std::string> names;
        for (int i = 0; i < 20; ++i)
        {
            names.push_back("new" + std::to_string(i));
            names.push_back("old" + std::to_string(i));
        }
        // Nine files and their folder nd make ten objects, which brings the plan to 20 + 20 + 10 =
        // 50.
        for (int i = 0; i < 9; ++i)
            names.push_back("nd/f" + std::to_string(i));
        for (const std::string& name : names)
            ASSERT_TRUE(Manager().AddFile(1, Key(name), m_uninstall, replace, false).IsOK()) << name;
        ASSERT_TRUE(Manager().DeleteFile(1, Key("gone")).IsOK());
        std::vector<InstallerStatus> results;
        Manager().CreateAllObjects(results);
        ASSERT_TRUE(results.empty());
        m_after.clear();
        for (const std::string& name : names)
        {
            Fill(1, name, "new " + name);
            m_after[name] = "new " + name;
        }
        // nd is entered by hand because it is not among the declared names. gone is left out,
        // since a full commit removes it.
        m_after["nd"] = "<dir>";
    }

    Snapshot m_before;
    Snapshot m_after;
};

TEST_F(FaultPlanTest, EveryFailedMoveRollsBackToTheOldTree)
{
    int moves = 0;
    {
        Plan();
        // Created after Plan, so the calls made while preparing the tree are not counted. No fault
        // is set for this run.
        FaultLayer counter;
        std::vector<InstallerStatus> results;
        ASSERT_TRUE(Manager().ResolveConflicts(results));
        moves = counter.Calls(FaultLayer::k_rename);
        EXPECT_EQ(Snap(m_dir.Path()), m_after);
    }
    // Keeps the loop below from passing with hardly any moves tried.
    ASSERT_GT(moves, 50);
    for (int n = 1; n <= moves; ++n)
    {
        SCOPED_TRACE(n);
        Plan();
        std::vector<InstallerStatus> results;
        {
            FaultLayer faults;
            // A single failure would be overcome by a retry. Failing 11 calls in a row from call n
            // on uses up every attempt of that move.
            faults.FailCount(FaultLayer::k_rename, n, k_attemptsAt5000);
            EXPECT_FALSE(Manager().ResolveConflicts(results));
        }
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results.front().level, InstallerStatus::k_error);
        // The faults ended with the inner scope, so the rollback itself works without failures.
        Manager().Rollback(results);
        EXPECT_EQ(Snap(m_dir.Path()), m_before);
    }
}

TEST_F(FaultPlanTest, EveryFailedDeleteLeavesTheNewFilesAndListsTheError)
{
    int deletes = 0;
    {
        Plan();
        FaultLayer counter;
        std::vector<InstallerStatus> results;
        ASSERT_TRUE(Manager().ResolveConflicts(results));
        deletes = counter.Calls(OnlyOp(System_File::Stacked::Op::unlink));
    }
    // The 20 replaced files and gone are unlinked once each: 20 + 1 = 21. Moving new objects into
    // place adds none.
    ASSERT_EQ(deletes, 21);
    for (int n = 1; n <= deletes; ++n)
    {
        SCOPED_TRACE(n);
        Plan();
        std::vector<InstallerStatus> results;
        {
            FaultLayer faults;
            faults.FailCount(FaultLayer::k_delete, n, k_attemptsAt5000);
            // Unlike a failed move, a failed delete does not fail the commit: the new files are
            // already in place, so the error is only listed.
            EXPECT_TRUE(Manager().ResolveConflicts(results));
        }
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].level, InstallerStatus::k_error);
        EXPECT_NE(results[0].message.find("(ConflictManager::RemoveObjects)"), std::string::npos);
        Snapshot now = Snap(m_dir.Path());
        // The one file left behind is the old one, at its .Trash name or
        // (for the deleted file) its own.
        Snapshot left;
        // Whatever the finished tree does not contain is a leftover. Its contents, not its name,
        // then tell which old file it was.
        for (const auto& entry : now)
        {
            if (m_after.count(entry.first) == 0)
                left.insert(entry);
        }
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left.begin()->second.rfind("old ", 0) == 0 || left.begin()->second == "gone", true);
        for (const auto& entry : m_after)
            EXPECT_EQ(now[entry.first], entry.second) << entry.first;
    }
}

TEST_F(CommitTest, RetriesAreLoggedAndBounded)
{
    struct Case
    {
        // The time limit grows with the consumed space, from 5,000 ms at 0 to 300,000 ms at
        // 5,000,000,000.
        Quorvane::uint64 consumed;
        int failures;
        bool ok;
        // Counts the successful attempt too: 3 failures and then a success make 4.
        int attempts;
    };
    const Case cases[] = {
        {0, 1000, false, k_attemptsAt5000}, // 5,000 ms: stops after 11 attempts
        {5000000000ull, 1000, false, 50},   // 300,000 ms: the attempt cap ends it first
        {0, 3, true, 4},                    // a file held open a while
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.attempts);
        Manager().Reset();
        InstallLog::Get().Clear();
        ConflictManager::Environment environment;
        environment.milliseconds = [this] { return m_now; };
        environment.sleep = [this](Quorvane::uint32 ms) { m_now += ms; };
        environment.consumedDiskSpace = [&c] { return c.consumed; };
        Manager().SetEnvironment(environment);
        Make(m_dir.Path(), {{"busy", "B"}});
        FaultLayer faults;
        faults.FilterPath("busy");
        faults.FailCount(FaultLayer::k_delete, 1, c.failures);
        EXPECT_EQ(Manager().DeleteWithRetry(Key("busy")), c.ok);
        EXPECT_EQ(faults.Calls(OnlyOp(System_File::Stacked::Op::unlink)), c.attempts);
        // A retry line is written only when another attempt follows, so there is one fewer than
        // attempts: 11 give 10 lines. The line counted next appears once, and only when the
        // manager gives up.
        EXPECT_EQ(LogLinesStartingWith("Error deleting " + Native("busy") + ".  Will retry.  ("),
                  c.attempts - 1);
        EXPECT_EQ(LogLinesStartingWith("Failed to delete " + Native("busy") + ".  (" +
                                       std::to_string(c.attempts) + " attempt(s) in "),
                  c.ok ? 0 : 1);
        // Ends the faults before the clean-up, which has to remove the file that a failing case
        // leaves behind.
        faults.Heal();
        std::filesystem::remove_all(Native("busy"));
    }
    // Nothing there: no attempt and nothing logged.
    InstallLog::Get().Clear();
    EXPECT_FALSE(Manager().DeleteWithRetry(Key("busy")));
    EXPECT_FALSE(Manager().MoveWithRetry(Key("busy"), Key("elsewhere")));
    EXPECT_TRUE(InstallLog::Get().Lines().empty());
}

TEST_F(CommitTest, OptionalObjectThatCannotTakeItsPlaceKeepsTheOldFile)
{
    Make(m_dir.Path(), {{"old", "O"}});
    PlanAndCreate(
        [&] {
            // The last argument, false in the other tests, makes this object optional: if it
            // cannot be moved into place, the commit goes on with a warning.
            EXPECT_TRUE(
                Manager().AddFile(1, Key("old"), m_uninstall, ConflictResolution::Replace(), true).IsOK());
        });
    Fill(1, "old", "N");
    std::vector<InstallerStatus> results;
    {
        FaultLayer faults;
        // Limits the faults to the new file's temporary name, so setting the old file aside can
        // succeed before the new one fails.
        faults.FilterPath("old.temp");
        faults.FailCount(FaultLayer::k_rename, 1, k_attemptsAt5000);
        ASSERT_TRUE(Manager().ResolveConflicts(results));
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].level, InstallerStatus::k_warning);
    // The old file has its name back, and the new text stays behind under its temporary name.
    EXPECT_EQ(Snap(m_dir.Path()), (Snapshot{{"old", "O"}, {"old.temp", "N"}}));
}
} // namespace
