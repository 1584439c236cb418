// Folder walks with files first, the empty test and removal of whole trees.

#include "Quorvane/File.h"
#include "System/File/FilePriv.h"
#include "System/File/FileTestSupport.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace File = Quorvane::File;
using FileTest::PathExists;
using FileTest::TempDir;
using FileTest::WriteFile;

// What one walk handed to Record, in order of arrival; names and folders run in parallel, one
// element per entry.
struct Delivered
{
    std::vector<std::string> names;
    std::vector<bool> folders;
    std::string folderSeen;
    // The number of entries after which Record asks the walk to stop; a negative value lets it run
    // to the end.
    int stopAfter = -1;
};

// Finds its Delivered through the param pointer given to ProcessDir and copies the strings into
// it. The entry that reaches the limit is still recorded before false stops the walk: with
// stopAfter 1 the first call makes the size 1, 1 < 1 fails, and one name remains.
bool Record(const File::ProcessDirParms& entry)
{
    auto* d = static_cast<Delivered*>(entry.param);
    d->names.emplace_back(entry.name);
    d->folders.push_back(entry.isdir);
    d->folderSeen = entry.folder;
    return d->stopAfter < 0 || static_cast<int>(d->names.size()) < d->stopAfter;
}

TEST(ProcessDir, DeliversEveryFileBeforeTheFirstFolder)
{
    TempDir dir;
    // Files and folders are created in turn, so the order of creation cannot give the expected
    // result by itself.
    ASSERT_TRUE(WriteFile(dir / "b.txt", "b"));
    ASSERT_TRUE(File::CreateDirectory((dir / "sub1").c_str(), false));
    ASSERT_TRUE(WriteFile(dir / "a.txt", "a"));
    ASSERT_TRUE(File::CreateDirectory((dir / "sub2").c_str(), false));
    Delivered d;
    ASSERT_TRUE(File::ProcessDir(dir.Path().c_str(), &d, Record, false));
    // Four entries also means that "." and ".." are not delivered.
    ASSERT_EQ(d.names.size(), 4u);
    // Only the kinds are compared, since the order among the files or among the folders is not
    // checked here.
    EXPECT_EQ(d.folders, (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(d.folderSeen, dir.Path());

    // A callback that stops during the files keeps the folders from coming.
    Delivered stopped;
    stopped.stopAfter = 1;
    EXPECT_FALSE(File::ProcessDir(dir.Path().c_str(), &stopped, Record, false));
    EXPECT_EQ(stopped.names.size(), 1u);
    // And one that stops at the first folder ends the call there.
    Delivered atFolder;
    // Two files and the first folder; the second folder must not be delivered.
    atFolder.stopAfter = 3;
    EXPECT_FALSE(File::ProcessDir(dir.Path().c_str(), &atFolder, Record, false));
    EXPECT_EQ(atFolder.names.size(), 3u);
    EXPECT_FALSE(File::ProcessDir((dir / "missing").c_str(), &d, Record, false));
}

TEST(ProcessDir, EmptyMeansNoEntryAtAll)
{
    TempDir dir;
    ASSERT_TRUE(File::CreateDirectory((dir / "empty").c_str(), false));
    ASSERT_TRUE(File::CreateDirectory((dir / "hidden").c_str(), false));
    ASSERT_TRUE(WriteFile(dir / "hidden/.profile", "x"));
    EXPECT_TRUE(File::IsDirectoryEmpty((dir / "empty").c_str()));
    EXPECT_FALSE(File::IsDirectoryEmpty((dir / "hidden").c_str()));
    // A missing folder is not an empty one, so false alone does not tell that there are entries.
    EXPECT_FALSE(File::IsDirectoryEmpty((dir / "missing").c_str()));
}

TEST(RemoveDirectoryAndContents, RemovesATreeWithoutFollowingLinks)
{
    TempDir dir;
    TempDir outside;
    ASSERT_TRUE(WriteFile(outside / "keep", "k"));
    ASSERT_TRUE(File::CreateDirectory((dir / "tree/a/b").c_str(), true));
    ASSERT_TRUE(WriteFile(dir / "tree/top", "1"));
    ASSERT_TRUE(WriteFile(dir / "tree/a/b/deep", "2"));
    ASSERT_TRUE(WriteFile(dir / "tree/a/readonly", "3"));
    ::chmod((dir / "tree/a/readonly").c_str(), 0444);
    // Following this link would delete the contents of the outside folder; following the next one
    // would lead from tree/a/b back up to tree/a. Both have to go as plain entries.
    ASSERT_EQ(::symlink(outside.Path().c_str(), (dir / "tree/a/link").c_str()), 0);
    ASSERT_EQ(::symlink("..", (dir / "tree/a/b/up").c_str()), 0);

    EXPECT_TRUE(File::RemoveDirectoryAndContents((dir / "tree").c_str(), true));
    EXPECT_FALSE(PathExists(dir / "tree"));
    EXPECT_TRUE(PathExists(outside / "keep"));
    // The tree is gone by now: removing something that does not exist is a failure and not a
    // success with nothing to do.
    EXPECT_FALSE(File::RemoveDirectoryAndContents((dir / "tree").c_str(), true));
    EXPECT_FALSE(File::RemoveDirectoryAndContents(nullptr, true));
    ASSERT_TRUE(WriteFile(dir / "file", "f"));
    EXPECT_FALSE(File::RemoveDirectoryAndContents((dir / "file").c_str(), true));
}

// A folder of the tree swapped for a link to a folder outside it between
// the listing and the descent, or a link given as the tree itself: the
// outside folder keeps its contents.
std::string s_swapTree;
// Like s_swapTree, a global, because the hook is a plain function that is told only the name of
// the entry.
std::string s_swapOutside;

// Runs as the descent hook of the removal and acts on "a" alone. The real folder moves beside the
// tree, not into it, so the walk does not meet it again, and the link takes over its name.
void SwapFolderForLink(const char* name)
{
    if (std::strcmp(name, "a") != 0)
        return;
    const std::string entry = s_swapTree + "/a";
    if (::rename(entry.c_str(), (s_swapTree + "-aside").c_str()) == 0)
    {
        // Reached only if the rename worked; otherwise the name would still be taken by the
        // folder.
        EXPECT_EQ(::symlink(s_swapOutside.c_str(), entry.c_str()), 0);
    }
}

TEST(RemoveDirectoryAndContents, NeverFollowsALinkOutOfTheTree)
{
    struct Case
    {
        const char* name;
        bool swap;        // swap tree/a for the link during the walk
        bool giveTheLink; // pass a link to the tree instead of the tree
        bool result;
    };
    // A swapped folder does not fail the call: the link is removed as an entry and the tree goes
    // completely. A link given as the tree is refused.
    const Case cases[] = {
        {"folder swapped for a link during the walk", true, false, true},
        {"the tree given as a link", false, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TempDir outside;
        ASSERT_TRUE(WriteFile(outside / "keep", "k"));
        ASSERT_TRUE(File::CreateDirectory((dir / "tree/a").c_str(), true));
        ASSERT_TRUE(WriteFile(dir / "tree/a/inner", "i"));
        // Both paths must be set before the hook is installed, as they change with the temporary
        // folders of each case.
        s_swapTree = dir / "tree";
        s_swapOutside = outside.Path();
        std::string target = dir / "tree";
        if (c.giveTheLink)
        {
            ASSERT_EQ(::symlink(outside.Path().c_str(), (dir / "link").c_str()), 0);
            target = dir / "link";
        }
        System_File::s_removeTreeDescentHook = c.swap ? SwapFolderForLink : nullptr;
        EXPECT_EQ(File::RemoveDirectoryAndContents(target.c_str(), true), c.result);
        // Cleared at once, so that later removals in this process run without the swap.
        System_File::s_removeTreeDescentHook = nullptr;
        EXPECT_TRUE(PathExists(outside / "keep"));
        if (c.swap)
        {
            EXPECT_FALSE(PathExists(dir / "tree"));
        }
    }
}

// Taking an entry out of a folder needs write permission on that folder, not on the entry. With
// tree at 0777 and locked at 0555, an ordinary user can remove free1 and free2 but not stuck, and
// so not locked or tree either.
TEST(RemoveDirectoryAndContents, OneStuckEntryFailsTheCallButTheRestGoes)
{
    TempDir dir;
    ASSERT_TRUE(File::CreateDirectory((dir / "tree/locked").c_str(), true));
    // Has to be written before the folder loses its write permission.
    ASSERT_TRUE(WriteFile(dir / "tree/locked/stuck", "s"));
    ASSERT_TRUE(WriteFile(dir / "tree/free1", "1"));
    ASSERT_TRUE(WriteFile(dir / "tree/free2", "2"));
    // Nobody but root may take entries out of "locked"; the check runs as
    // an ordinary user.
    ::chmod((dir / "tree/locked").c_str(), 0555);
    ::chmod((dir / "tree").c_str(), 0777);
    ::chmod(dir.Path().c_str(), 0777);
    const std::string tree = dir / "tree";
    // The child turns the result into a number, 1 for success, so 0 here means that the removal
    // reported its failure. The checks after it run in the parent and look at what is left on
    // disk.
    EXPECT_EQ(QuorvaneTest::InChild(
                  [&tree] { return File::RemoveDirectoryAndContents(tree.c_str(), false) ? 1 : 0; }, true),
              0);
    EXPECT_TRUE(PathExists(dir / "tree/locked/stuck"));
    EXPECT_FALSE(PathExists(dir / "tree/free1"));
    EXPECT_FALSE(PathExists(dir / "tree/free2"));
}
} // namespace
