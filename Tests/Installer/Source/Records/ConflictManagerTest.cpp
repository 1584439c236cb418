/*
 * Drives the conflict manager through a plan kept in numbered passes and checks what it records,
 * refuses and reports. Record 0 of an object holds what is found on disk and the later records
 * hold what a pass will do, so valid declarations start at pass 1. A test typically fills the
 * private folder with Make, declares files and folders on the one shared Manager(), then reads
 * single records with Find or the net result with LogChanges and CollectNetChanges. The fixture
 * resets that manager around a test, but within a test the declarations build on each other, so
 * their order matters.
 */
#include "ConflictTestSupport.h"

#include <filesystem>
#include <functional>
#include <vector>

namespace
{
using ConflictTest::ConflictFixture;
using ConflictTest::Make;
using ConflictTest::Snap;
using ConflictTest::Snapshot;
using CM = ConflictManager;

using ModelTest = ConflictFixture;

// Asking for pass 2 must leave the file with records 0, 1 and 2, hence the size of three, with the
// state found on disk carried forward to record 2. The parent folder is created on the way up and
// has just its record 0.
TEST_F(ModelTest, LookupProbesEveryFolderUpToTheRoot)
{
    Make(m_dir.Path(), {{"d/f", "F"}});
    CM::Object* file = Manager().Lookup(2, Key("d/f"));
    ASSERT_EQ(file->records.size(), 3u);
    EXPECT_EQ(file->records[0].state, CM::fileIsHere);
    EXPECT_EQ(file->records[2].state, CM::fileIsHere);
    const CM::Object* folder = file->parent;
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->records.size(), 1u);
    EXPECT_EQ(folder->records[0].state, CM::folderIsHere);
    const CM::Object* root = folder;
    // The chain of parents ends at an object whose key is the empty string and whose parent is
    // null, so code that climbs it has to stop on the null parent.
    while (root->parent != nullptr)
        root = root->parent;
    EXPECT_EQ(root->key, "");
    // Upper-case letters must still reach the very same object, since keys are matched without
    // regard to case; a second object for one file would split its plan in two.
    EXPECT_EQ(Manager().Find(ToScriptPath(m_dir.Path()) + "\\D\\F"), file);
    EXPECT_EQ(Manager().Lookup(0, Key("nothing"))->records[0].state, CM::nothingIsHere);
}

// One new file in a new folder is declared for pass 1, so both names in its path are temporary
// afterwards: data\a becomes data.temp\a.temp. Before that pass the path is still the plain one.
TEST_F(ModelTest, WorkingPathsFollowTemporaryFolderNames)
{
    ASSERT_TRUE(Manager().AddFile(1, Key("data\\a"), m_uninstall, ConflictResolution::Warn(), false).IsOK());
    EXPECT_EQ(Manager().GetObject(1, Native("data/a")), Key("data.temp\\a.temp"));
    EXPECT_EQ(Manager().GetObject(0, Native("data/a")), Key("data\\a"));
    // Nothing comes before pass 0, so the path is handed back exactly as given, with its forward
    // slashes and trailing slash. Before pass 2 means after pass 1, which gives the temporary
    // names again.
    EXPECT_EQ(Manager().GetObjectBeforePass(0, Native("data/a/")), Native("data/a/"));
    EXPECT_EQ(Manager().GetObjectBeforePass(2, Native("data/a")), Key("data.temp\\a.temp"));
    // The state numbers seen here are 0 for nothing, 1 for a file and 2 for a folder. The folder
    // was never declared by itself; it has state 2 because adding the file planned its missing
    // parent too.
    EXPECT_EQ(Manager().GetStateAfterPass(1, Native("data/a")), 1);
    EXPECT_EQ(Manager().GetStateBeforePass(1, Native("data/a")), 0);
    EXPECT_EQ(Manager().GetStateAfterPass(1, Native("data")), 2);
    EXPECT_EQ(Manager().GetLastPass(), 1u);
    // Later is strict: the change made in pass 1 counts when asked from pass 0 but not when asked
    // from pass 1.
    EXPECT_FALSE(Manager().IsChangedInLaterPass(1, Native("data/a")));
    EXPECT_TRUE(Manager().IsChangedInLaterPass(0, Native("data/a")));
}

// Looking at a path must not count as planning work. Lookup for pass 0 adds an object with one
// record, and the last pass stays 0, the same answer as for an empty manager.
TEST_F(ModelTest, EmptyAndProbedOnlyManagersHaveNoPasses)
{
    EXPECT_EQ(Manager().GetLastPass(), 0u);
    Manager().Lookup(0, Key("x"));
    EXPECT_EQ(Manager().GetLastPass(), 0u);
    EXPECT_FALSE(Manager().IsChangedInLaterPass(0, Native("x")));
    EXPECT_EQ(Manager().Find(Key("x"))->records.size(), 1u);
}

using PlanningTest = ConflictFixture;

TEST_F(PlanningTest, DeclarationsGiveTheirStatuses)
{
    Make(m_dir.Path(), {{"old", "O"}, {"d/f", "F"}, {"gone", "G"}, {"plain", "P"}});
    struct Case
    {
        const char* name;
        // Run from the loop below and not while the table is built, so the declarations reach the
        // manager in table order.
        std::function<InstallerStatus()> declare;
        int level;
        std::string message;
    };
    const ConflictResolution warn = ConflictResolution::Warn();
    const ConflictResolution replace = ConflictResolution::Replace();
    // Messages print paths in native form with forward slashes even though the declarations use
    // script paths. With the localization cleared, an undefined symbol shows as its own name in
    // angle brackets, with the path spliced into it.
    const std::string native = m_dir.Path();
    // The rows share one manager and depend on those before them. "delete created" needs the n
    // planned by "new", and "folder over planned file" needs the old planned by "warn"; without
    // that row, old would be a plain file on disk and give the other message, as plain does.
    // Repeating the same file in the same pass is accepted. "over folder" and "optional error" hit
    // the same obstacle, but the nonfatal call lowers level 3 to 2 and keeps the text.
    const std::vector<Case> cases = {
        {"pass 0", [&] { return Manager().AddFile(0, Key("n"), m_uninstall, warn, false); }, 3,
         "File operations must be wrapped inside a <pass> block. (ConflictManager::AddFile)"},
        {"relative", [&] { return Manager().AddFile(1, "rel\\x", m_uninstall, warn, false); }, 3,
         "<Filerel/xNotFound> <ContactTechSupport> (IsAbsolutePath/path is not absolute)"},
        {"new", [&] { return Manager().AddFile(1, Key("n"), m_uninstall, warn, false); }, 0, ""},
        {"again", [&] { return Manager().AddFile(1, Key("n"), m_uninstall, warn, false); }, 0, ""},
        {"warn", [&] { return Manager().AddFile(1, Key("old"), m_uninstall, warn, false); }, 2,
         "<File" + native + "/oldWillBeOverwritten>"},
        {"over folder", [&] { return Manager().AddFile(1, Key("d"), m_uninstall, replace, false); }, 3,
         "<CouldntCreateFile" + native + "/d> <FolderdAlreadyExists> (ConflictManager::AddFile)"},
        {"folder over file",
         [&] { return Manager().AddFolder(1, Key("plain\\x"), m_uninstall, warn, false, true); }, 3,
         "<CouldntCreateFolder" + native +
             "/plain> <FileplainAlreadyExists> (ConflictManager::CreateFoldersForPath)"},
        {"folder over planned file",
         [&] { return Manager().AddFolder(1, Key("old\\x"), m_uninstall, warn, false, true); }, 3,
         "<CouldntCreateFolder" + native +
             "/old> <ContactTechSupport> "
             "(ConflictManager::CreateFoldersForPath/overlapping)"},
        {"delete created", [&] { return Manager().DeleteFile(1, Key("n")); }, 3,
         "File \"" + native +
             "/n\" is being created and deleted in the same pass. <ContactTechSupport> "
             "(ConflictManager::DeleteFile)"},
        {"delete missing", [&] { return Manager().DeleteFile(1, Key("missing")); }, 2,
         "<RequiredFile" + native + "/missingMissing> (ConflictManager::DeleteFile/missing)"},
        {"delete", [&] { return Manager().DeleteFile(1, Key("gone")); }, 0, ""},
        {"folder exists", [&] { return Manager().AddFolder(1, Key("d"), m_uninstall, warn, false, true); }, 2,
         "<Folder" + native + "/dAlreadyExists>"},
        {"optional error", [&] { return Manager().AddFileNonfatal(1, Key("d"), m_uninstall, warn, true); }, 2,
         "<CouldntCreateFile" + native + "/d> <FolderdAlreadyExists> (ConflictManager::AddFile)"},
    };
    for (const Case& c : cases)
    {
        const InstallerStatus status = c.declare();
        EXPECT_EQ(status.level, c.level) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        if (c.level == 2)
        {
            // A warning must not bring an action with it, including the one that AddFileNonfatal
            // made out of an error.
            EXPECT_EQ(status.action.kind, InstallerStatus::k_actionNone) << c.name;
        }
    }
    // The refused deletion of n must leave its planned creation untouched, still with the
    // temporary name it was given.
    EXPECT_EQ(Manager().Find(Key("n"))->records[1].state, CM::fileWillBeCreated);
    EXPECT_EQ(Manager().Find(Key("gone"))->records[1].state, CM::fileWillBeRemoved);
    EXPECT_EQ(Manager().Find(Key("n"))->records[1].name, "n.temp");
}

// Replace permits overwriting but does not override the read-only mark, so both strategies end at
// level 3 with the same message.
TEST_F(PlanningTest, ReadOnlyTargetsAreRefused)
{
    Make(m_dir.Path(), {{"ro", "R"}});
    QuorvaneTest::FaultLayer faults;
    // The fault layer makes ro answer as read-only while it is in scope, without changing the
    // permissions of the real file.
    faults.AnswerReadOnly({Native("ro")});
    struct Case
    {
        int strategy;
        int level;
    };
    for (const Case& c : {Case{ConflictResolution::k_warn, 3}, Case{ConflictResolution::k_replace, 3}})
    {
        // Forgets the object from the previous strategy, so that the read-only mark is found anew
        // and not left over from the last round.
        Manager().Reset();
        const InstallerStatus status =
            Manager().AddFile(1, Key("ro"), m_uninstall, ConflictResolution{c.strategy, ""}, false);
        EXPECT_EQ(status.level, c.level);
        EXPECT_EQ(status.message, "<File" + Native("ro") + "IsReadOnly>");
        EXPECT_TRUE(Manager().Find(Key("ro"))->readOnly);
    }
    EXPECT_EQ(Manager().DeleteFile(1, Key("ro")).level, 3);
    // Removing the same path as a folder reports the action for a folder that holds something
    // read-only, although ro is itself the read-only entry.
    const InstallerStatus folder = Manager().DeleteFolder(1, Key("ro"));
    EXPECT_EQ(folder.action.kind, InstallerStatus::k_actionFolderHoldsReadOnly);
}

TEST_F(PlanningTest, WorkingPathsOf1024CharactersAreRefused)
{
    // The working path counts the ".temp" names of the new folders above.
    const std::string base = ToScriptPath(m_dir.Path());
    std::string folders;
    for (int i = 0; i < 3; ++i)
        folders += "\\" + std::string(200, static_cast<char>('a' + i));
    // Everything in the working path except the z's: the base, three folder names of 200 letters
    // with their backslashes (603), ".temp" three times (15), one backslash and the file's own
    // ".temp" (5). The declared key is thus 20 characters shorter than the working path, so at a
    // total of 1024 the key has 1004 and would pass a check on the key alone.
    const size_t fixed = base.size() + folders.size() + 3 * 5 + 1 + 5;
    for (const size_t total : {size_t(1023), size_t(1024)})
    {
        Manager().Reset();
        const std::string key = base + folders + "\\" + std::string(total - fixed, 'z');
        const InstallerStatus status =
            Manager().AddFile(1, key, m_uninstall, ConflictResolution::Warn(), false);
        // Confirms that the arithmetic above gives exactly the intended length, and that the path
        // can still be asked for after the declaration was refused.
        EXPECT_EQ(Manager().GetWorkingPath(1, Manager().Find(key)).size(), total);
        EXPECT_EQ(status.level, total == 1023 ? 0 : 3) << total;
        if (total == 1024)
        {
            EXPECT_EQ(status.message, "<PathTooLong>");
        }
    }
}

// The recursion is bounded. With 14 folders nested below d the file at the bottom is still marked
// for removal; with 15 the whole call fails at level 3.
TEST_F(PlanningTest, FolderRemovalWalksFourteenLevels)
{
    for (const int levels : {14, 15})
    {
        Manager().Reset();
        // The tree of the previous round has to go from the disk as well, because Reset clears
        // only the plan and the shorter chain would lie inside the longer one.
        std::filesystem::remove_all(Native("d"));
        std::string chain = "d";
        for (int i = 0; i < levels; ++i)
            chain += "/l";
        Make(m_dir.Path(), {{chain + "/f", "F"}});
        const InstallerStatus status = Manager().DeleteFolder(1, Key("d"));
        EXPECT_EQ(status.level, levels == 14 ? 0 : 3) << levels;
        if (levels == 14)
        {
            EXPECT_EQ(Manager().Find(ToScriptPath(Native(chain + "/f")))->records[1].state,
                      CM::fileWillBeRemoved);
        }
        else
        {
            EXPECT_NE(status.message.find("(ConflictManager::FindObjectsRecursive/too deep)"),
                      std::string::npos);
        }
    }
}

TEST_F(PlanningTest, ReplacedFolderContentsAndOverlaps)
{
    Make(m_dir.Path(), {{"d/f", "F"}, {"d/s/g", "G"}, {"e/f", "F"}});
    const InstallerStatus replaced =
        Manager().AddFolder(1, Key("d"), m_uninstall, ConflictResolution::Replace(), false, true);
    // Even with the replace strategy an existing folder gives a warning, as its contents are lost.
    // The folder itself stays in place with its state unchanged, while the file and subfolder
    // below it are marked for removal.
    EXPECT_EQ(replaced.level, 2);
    EXPECT_EQ(replaced.message, "<Folder" + Native("d") + "AlreadyExists> <FolderContentsWillBeErased>");
    EXPECT_EQ(Manager().Find(Key("d\\s\\g"))->records[1].state, CM::fileWillBeRemoved);
    EXPECT_EQ(Manager().Find(Key("d\\s"))->records[1].state, CM::folderWillBeRemoved);
    EXPECT_EQ(Manager().Find(Key("d"))->records[1].state, CM::folderIsHere);

    // A file declared below a folder being removed in the same pass.
    ASSERT_TRUE(Manager().AddFile(1, Key("e\\new"), m_uninstall, ConflictResolution::Warn(), false).IsOK());
    const InstallerStatus overlap = Manager().DeleteFolder(1, Key("e"));
    EXPECT_EQ(overlap.level, 3);
    EXPECT_NE(overlap.message.find("is being created and deleted in the same pass"), std::string::npos);

    // Starts false so that the result for d has to be written, and keeps that true going into the
    // call for e so that false has to be written too. All of d's contents are marked for removal,
    // while e holds the file planned in this pass.
    bool empty = false;
    EXPECT_TRUE(Manager().DeleteObjectsUnder(1, Native("d"), empty).IsOK());
    EXPECT_TRUE(empty);
    EXPECT_TRUE(Manager().DeleteObjectsUnder(1, Native("e"), empty).IsOK());
    EXPECT_FALSE(empty);
}

// Adding a\b plans the missing parent a as well. A recursive uninstall given to the parent would
// reach beyond the folder that was declared, so a gets the default, while other types are passed
// up unchanged, as c shows.
TEST_F(PlanningTest, RecursiveUninstallStaysOnTheDeclaredFolder)
{
    UninstallInfo recursive;
    recursive.type = UninstallInfo::k_recursive;
    ASSERT_TRUE(
        Manager().AddFolder(1, Key("a\\b"), recursive, ConflictResolution::Warn(), false, true).IsOK());
    // The record keeps the address of the caller's object and not a copy, so the UninstallInfo has
    // to outlive every reading of the plan.
    EXPECT_EQ(Manager().Find(Key("a\\b"))->records[1].uninstall, &recursive);
    EXPECT_EQ(Manager().Find(Key("a"))->records[1].uninstall, &UninstallInfo::Default());
    ASSERT_TRUE(
        Manager().AddFolder(1, Key("c\\d"), m_uninstall, ConflictResolution::Warn(), false, true).IsOK());
    EXPECT_EQ(Manager().Find(Key("c"))->records[1].uninstall, &m_uninstall);
}

// A temporary name can be taken by a file on disk, as a.temp is here, or by an earlier pass, as
// b.temp is by pass 2 when pass 3 writes b again. Either way eight more characters go in before
// ".temp".
TEST_F(PlanningTest, TemporaryNamesAvoidWhatIsTaken)
{
    Make(m_dir.Path(), {{"a.temp", "X"}});
    ASSERT_TRUE(Manager().AddFile(1, Key("a"), m_uninstall, ConflictResolution::Warn(), false).IsOK());
    ASSERT_TRUE(Manager().AddFile(2, Key("b"), m_uninstall, ConflictResolution::Warn(), false).IsOK());
    ASSERT_TRUE(Manager().AddFile(3, Key("b"), m_uninstall, ConflictResolution::Replace(), false).IsOK());
    const std::string a = Manager().Find(Key("a"))->records[1].name;
    const std::string b3 = Manager().Find(Key("b"))->records[3].name;
    for (const std::string& name : {a, b3})
    {
        // The inserted characters are not fixed, so the check covers just the length, 15 for a
        // one-letter name, and the ending.
        EXPECT_EQ(name.size(), std::string("a.12345678.temp").size()) << name;
        EXPECT_EQ(name.substr(name.size() - 5), ".temp");
    }
    EXPECT_EQ(Manager().Find(Key("b"))->records[2].name, "b.temp");
}

using NetChangeTest = ConflictFixture;

// The log shows the net effect of all passes. Created in pass 1 and removed in pass 2, tmp leaves
// no line; the untouched d/f leaves none either, and the replaced old is listed as installed.
TEST_F(NetChangeTest, LogListsFoldersThenFilesThenDeletions)
{
    Make(m_dir.Path(), {{"old", "O"}, {"gone", "G"}, {"d/f", "F"}});
    ASSERT_FALSE(
        Manager().AddFile(1, Key("old"), m_uninstall, ConflictResolution::Replace(), false).Failed());
    ASSERT_TRUE(Manager().AddFile(1, Key("nf\\x"), m_uninstall, ConflictResolution::Warn(), false).IsOK());
    ASSERT_TRUE(Manager().DeleteFile(1, Key("gone")).IsOK());
    ASSERT_TRUE(Manager().AddFile(1, Key("tmp"), m_uninstall, ConflictResolution::Warn(), false).IsOK());
    ASSERT_TRUE(Manager().DeleteFile(2, Key("tmp")).IsOK());
    Manager().LogChanges();
    const std::vector<std::string> expected = {
        "&lt;InstalledFolder" + Native("nf") + "&gt;",
        "&lt;InstalledFile" + Native("nf/x") + "&gt;",
        "&lt;InstalledFile" + Native("old") + "&gt;",
        "&lt;DeletedFile" + Native("gone") + "&gt;",
    };
    // The angle brackets of the undefined symbols come out escaped because the log escapes its
    // lines for HTML. Within one kind the entries follow path order, nf/x before old.
    EXPECT_EQ(InstallLog::Get().Lines(), expected);

    CM::UninstallMap newFiles, replacedFiles, newFolders, replacedFolders;
    CM::KeySet deletedFiles, deletedFolders;
    Manager().CollectNetChanges(newFiles, replacedFiles, deletedFiles, newFolders, replacedFolders,
                                deletedFolders);
    EXPECT_EQ(replacedFiles.count(Key("old")), 1u);
    EXPECT_EQ(newFiles.at(Key("nf\\x")), &m_uninstall);
    EXPECT_EQ(deletedFiles.count(Key("gone")), 1u);
    EXPECT_EQ(newFiles.count(Key("tmp")) + replacedFiles.count(Key("tmp")) + deletedFiles.count(Key("tmp")),
              0u);
    EXPECT_EQ(newFolders.count(m_dir.Path()), 0u);
}

// A path that changes kind belongs in two results at once: the file found on disk counts as
// deleted, and the folder taking its name counts as new.
TEST_F(NetChangeTest, FileReplacedByFolderIsDeletedFileAndNewFolder)
{
    Make(m_dir.Path(), {{"x", "X"}});
    ASSERT_TRUE(Manager().DeleteFile(1, Key("x")).IsOK());
    ASSERT_TRUE(
        Manager().AddFolder(1, Key("x"), m_uninstall, ConflictResolution::Warn(), false, true).IsOK());
    // Two creations with no removal between them are counted as they stand.
    CM::Object* twice = Manager().Lookup(2, Key("y"));
    // The lookup for pass 2 has made records 0 to 2 exist, which is what makes these two indexes
    // valid. The states are set directly, bypassing the checks in AddFile.
    twice->records[1].state = CM::fileWillBeCreated;
    twice->records[2].state = CM::fileWillBeCreated;
    CM::UninstallMap newFiles, replacedFiles, newFolders, replacedFolders;
    CM::KeySet deletedFiles, deletedFolders;
    Manager().CollectNetChanges(newFiles, replacedFiles, deletedFiles, newFolders, replacedFolders,
                                deletedFolders);
    EXPECT_EQ(deletedFiles.count(Key("x")), 1u);
    EXPECT_EQ(newFolders.count(Key("x")), 1u);
    EXPECT_EQ(newFiles.count(Key("y")), 1u);
}
} // namespace
