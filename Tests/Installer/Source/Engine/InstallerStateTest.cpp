/*
 * Exercises InstallerState on its own instance instead of the shared one: the stacks of open
 * archives, the search list built from them, and what the end of a phase run clears compared with
 * a full reset. A push stamps its entry with the current priority counter, TakePriority advances
 * that counter, and the highest stamp over all channels is the top. Small real archives are
 * written to a temporary folder so that handles can be told apart. The last tests cover the launch
 * path kept for shutdown and the locale filter.
 */
#include "Engine/InstallerState.h"

#include "Repack/RepackTarget.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Entry = InstallerState::ArchiveEntry;

/// A target that records its release and then ends its life as the real
/// ones do.
class ReleasedTarget : public RepackTarget
{
public:
    explicit ReleasedTarget(int& releases) : m_releases(releases) {}
    InstallerStatus ReleaseTarget() override
    {
        ++m_releases;
        // The counter lives in the test, so it stays readable after this. No member may be touched
        // from here on, and the object must have been created with new.
        delete this;
        return InstallerStatus("release failed");
    }

private:
    int& m_releases;
};

class InstallerStateTest : public ::testing::Test
{
protected:
    /// Opens a small fixture archive of the given name.
    HSARCHIVE OpenArchive(const std::string& name)
    {
        QuorvaneTest::Kva::ArchiveSpec spec;
        spec.files = {QuorvaneTest::Kva::MakeFile(name + ".txt", QuorvaneTest::Kva::Bytes{'x'})};
        const std::string path = m_folder.Write(name + ".kva", QuorvaneTest::Kva::Build(spec).bytes);
        // A failed open is reported without ending the test and returns null, which PushArchive
        // also accepts as an entry.
        HSARCHIVE archive = nullptr;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive)) << path;
        return archive;
    }

    QuorvaneTest::Kva::TempDir m_folder;
    // Declared after the folder, so it is destroyed first, before the folder that holds the
    // archive files.
    InstallerState m_state;
};

TEST_F(InstallerStateTest, TheLastPushAcrossChannelsIsTheTop)
{
    HSARCHIVE onThree = OpenArchive("three");
    HSARCHIVE onOne = OpenArchive("one");
    // Advancing before each push gives channel 3 the stamp k_firstPriority + 1 and channel 1 the
    // stamp k_firstPriority + 2. Channel 1 is therefore on top because it came later, not because
    // of its number.
    m_state.TakePriority();
    m_state.PushArchive(3, onThree);
    m_state.TakePriority();
    m_state.PushArchive(1, onOne);
    ASSERT_NE(m_state.GetTopArchive(), nullptr);
    EXPECT_EQ(m_state.GetTopArchive()->archive, onOne);
    EXPECT_TRUE(m_state.PopArchive().IsOK());
    ASSERT_NE(m_state.GetTopArchive(), nullptr);
    EXPECT_EQ(m_state.GetTopArchive()->archive, onThree);
    EXPECT_TRUE(m_state.PopArchive().IsOK());
    EXPECT_EQ(m_state.GetTopArchive(), nullptr);

    // Popping with nothing left gives an error status instead of touching an empty stack.
    const InstallerStatus unbalanced = m_state.PopArchive();
    EXPECT_EQ(unbalanced.level, 3);
    EXPECT_EQ(unbalanced.message, "Archive stack is unbalanced. (InstallerState::PopArchive)");
    EXPECT_EQ(unbalanced.action.kind, InstallerStatus::k_actionDefaultError);
}

TEST_F(InstallerStateTest, EqualSequencesGoToTheLowerChannelAndNullEntriesPopQuietly)
{
    // A missing optional archive takes the counter's value without advancing.
    m_state.PushArchive(6, nullptr);
    // Without TakePriority in between, the pushes on 6, 2 and 4 share one stamp, so they come off
    // as 2, 4, 6 whatever the push order.
    m_state.PushArchive(2, nullptr);
    m_state.PushArchive(4, OpenArchive("four"));
    ASSERT_NE(m_state.GetTopArchive(), nullptr);
    // The entry exists and only its handle is null, unlike the null entry pointer that means all
    // stacks are empty.
    EXPECT_EQ(m_state.GetTopArchive()->archive, nullptr);
    EXPECT_TRUE(m_state.PopArchive().IsOK());
    // Channel 4 now ties with 6 and is lower.
    ASSERT_NE(m_state.GetTopArchive(), nullptr);
    EXPECT_NE(m_state.GetTopArchive()->archive, nullptr);
    EXPECT_TRUE(m_state.PopArchive().IsOK());
    EXPECT_TRUE(m_state.PopArchive().IsOK());
    EXPECT_EQ(m_state.GetTopArchive(), nullptr);
}

TEST_F(InstallerStateTest, SearchListHoldsReuseThenPatchThenTheChannelAndIsRebuiltOnlyWhenChanged)
{
    HSARCHIVE reuse = OpenArchive("reuse");
    HSARCHIVE patch = OpenArchive("patch");
    HSARCHIVE bottom = OpenArchive("bottom");
    HSARCHIVE top = OpenArchive("top");
    m_state.AddReuseArchive(reuse);
    m_state.AddPatchArchive(patch);
    // Pushed before any TakePriority, so bottom has k_firstPriority and top, one step later, has
    // k_firstPriority + 1.
    m_state.PushArchive(0, bottom);
    m_state.TakePriority();
    m_state.PushArchive(0, top);

    const auto handles = [](const std::vector<const Entry*>& list)
    {
        std::vector<HSARCHIVE> out;
        for (const Entry* entry : list)
            out.push_back(entry->archive);
        return out;
    };
    EXPECT_EQ(handles(m_state.GetArchiveSearchList(0)), (std::vector<HSARCHIVE>{reuse, patch, bottom, top}));
    // Nothing was pushed on channel 1, so only the archives shared by all channels remain.
    EXPECT_EQ(handles(m_state.GetArchiveSearchList(1)), (std::vector<HSARCHIVE>{reuse, patch}));
    const std::vector<const Entry*>& zero = m_state.GetArchiveSearchList(0);
    EXPECT_EQ(zero.back()->sequence, InstallerState::k_firstPriority + 1);
    EXPECT_EQ(zero.front()->sequence, InstallerState::k_reuseSequence);

    // A push elsewhere leaves the cached list; a push on its channel is seen.
    m_state.PushArchive(5, nullptr);
    EXPECT_EQ(m_state.GetArchiveSearchList(0).size(), 4u);
    m_state.PushArchive(0, nullptr);
    // Even a null archive takes a place in the list, so code walking it has to expect null
    // handles.
    EXPECT_EQ(m_state.GetArchiveSearchList(0).size(), 5u);

    // Unwinding also puts the priority counter back to its first value, so the next run stamps its
    // entries from the start again.
    m_state.UnwindPhase();
    EXPECT_EQ(handles(m_state.GetArchiveSearchList(0)), (std::vector<HSARCHIVE>{reuse, patch}))
        << "a phase run's end closes the stacks and keeps the parse-time archives";
    EXPECT_EQ(m_state.ArchivePriority(), InstallerState::k_firstPriority);
    m_state.Reset();
    EXPECT_TRUE(m_state.GetArchiveSearchList(0).empty());
}

TEST_F(InstallerStateTest, UnwindAndResetClearWhatTheyOwn)
{
    int releases = 0;
    // The state takes over the target, which deletes itself when released; the test must not
    // delete it.
    m_state.SetRepackTarget(new ReleasedTarget(releases));
    // Every location gets a name made from its index, so k_installFolder at index 0 holds
    // "place0".
    for (int i = 0; i < InstallerState::k_locationCount; ++i)
        m_state.SetLocation(static_cast<InstallerState::Location>(i), "place" + std::to_string(i));
    m_state.NextPass();
    m_state.BeginNonfatal();
    m_state.uninstallLines.push_back("<line />");
    m_state.consumedDiskSpace = 4096;
    m_state.SetLaunchOnShutdown("Tools\\Updater");

    m_state.UnwindPhase();
    EXPECT_EQ(releases, 1) << "a run stopped inside a repack block still releases its target";
    EXPECT_EQ(m_state.GetRepackTarget(), nullptr);
    EXPECT_EQ(m_state.GetPassNumber(), 0u);
    // These three locations last for one phase run; the install folder, checked next, survives
    // until Reset.
    for (const auto index :
         {InstallerState::k_sourceFolder, InstallerState::k_basePath, InstallerState::k_targetFolder})
        EXPECT_TRUE(m_state.GetLocation(index).empty());
    EXPECT_EQ(m_state.GetLocation(InstallerState::k_installFolder), "place0");
    // The nonfatal mark was begun without an end, and unwinding leaves it open; only the reset
    // clears it.
    EXPECT_TRUE(m_state.IsNonfatal());

    m_state.Reset();
    EXPECT_TRUE(m_state.GetLocation(InstallerState::k_installFolder).empty());
    EXPECT_TRUE(m_state.GetLocation(InstallerState::k_uninstallLocation).empty());
    EXPECT_FALSE(m_state.IsNonfatal());
    EXPECT_TRUE(m_state.uninstallLines.empty());
    EXPECT_EQ(m_state.consumedDiskSpace.load(), 0u);
    EXPECT_EQ(m_state.GetLaunchOnShutdownPath(), "Tools/Updater") << "the quit path reads it after the reset";
    EXPECT_EQ(m_state.ReleaseRepackTarget().level, 0) << "no target: nothing to release";
}

TEST_F(InstallerStateTest, LaunchOnShutdownNamesThePatchedProcess)
{
    struct Case
    {
        const char* path;
        const char* native;
        const char* process;
    };
    // Backslashes become slashes, and ".patch" goes before the extension of the last path
    // component, or at the end if it has none. In the third row the dot belongs to the folder
    // "Game.v2", so it must not be taken for an extension.
    const Case cases[] = {
        {"Applications\\Game\\Launcher.app", "Applications/Game/Launcher.app",
         "Applications/Game/Launcher.patch.app"},
        {"Tools\\Updater", "Tools/Updater", "Tools/Updater.patch"},
        {"Game.v2\\Launcher", "Game.v2/Launcher", "Game.v2/Launcher.patch"},
    };
    for (const Case& c : cases)
    {
        m_state.SetLaunchOnShutdown(c.path);
        EXPECT_EQ(m_state.GetLaunchOnShutdownPath(), c.native) << c.path;
        EXPECT_EQ(m_state.GetLaunchOnShutdownProcess(), c.process) << c.path;
    }
    // Null clears both the path and the process name derived from it.
    m_state.SetLaunchOnShutdown(nullptr);
    EXPECT_TRUE(m_state.GetLaunchOnShutdownPath().empty());
    EXPECT_TRUE(m_state.GetLaunchOnShutdownProcess().empty());
}

TEST_F(InstallerStateTest, LocalesAreAllowedByExactCode)
{
    EXPECT_TRUE(m_state.IsLocaleAllowed("frFR")) << "no list allows every locale";
    m_state.localeCodes = {"enUS", "deDE"};
    EXPECT_TRUE(m_state.IsLocaleAllowed("deDE"));
    // Differs from an allowed code only in case, so the comparison must not fold case.
    EXPECT_FALSE(m_state.IsLocaleAllowed("dede"));
}
} // namespace
