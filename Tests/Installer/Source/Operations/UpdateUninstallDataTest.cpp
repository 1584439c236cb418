// The uninstall data operations over a small game folder: the update runs
// through the conflict check, the creation of the working files, Execute and
// the commit as in an installation, and the file that results is compared
// whole and checked by xmllint.
#include "Operations/UpdateUninstallData.h"

#include "Detection/ProductData.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationFactories.h"
#include "Installer/Source/Records/ConflictTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

using ConflictTest::Make;
using ConflictTest::Snap;
using ConflictTest::Snapshot;

namespace
{
// Adds to the conflict fixture what the uninstall operations take from shared state: the product
// name, the target folder and the current pass. A typical test builds an operation through its
// factory, declares files with the manager, runs ConflictCheck and then calls ExecuteAndCommit.
class UpdateUninstallDataTest : public ConflictTest::ConflictFixture
{
protected:
    void SetUp() override
    {
        ConflictFixture::SetUp();
        InstallerProductData::Get().Clear();
        // This name ends up in the updated file, where it replaces the old product attribute.
        InstallerProductData::Get().DefineSymbol("ProductName", "Ardentia");
        InstallerState::Get().Reset();
        // The relative path of an operation is looked up under this folder. Without it the
        // operation skips itself, as a case below shows.
        InstallerState::Get().SetLocation(InstallerState::k_targetFolder, Key(""));
        // The files below are declared for pass 1, so the state has to move on from its reset
        // value first.
        InstallerState::Get().NextPass();
        RegisterUninstallDataOperations();
    }

    void TearDown() override
    {
        // The settings made here are undone before the base fixture takes down what they were
        // built on.
        RegisterOperationFactory(OperationClass::UpdateUninstallData, nullptr);
        RegisterOperationFactory(OperationClass::UpdateAddRemoveProgramsVersion, nullptr);
        InstallerState::Get().Reset();
        InstallerProductData::Get().Clear();
        ConflictFixture::TearDown();
    }

    /// An operation built through the parser's registry.
    template <class T>
    std::unique_ptr<T> Build(OperationClass kind, const char* const* attributes, InstallerStatus& status)
    {
        // The factory may fill out even when it returns an error, and the refusal test relies on
        // that, so the status goes back to the caller unchecked. The returned pointer owns the
        // object.
        FileOperation* out = nullptr;
        const OperationFactory factory = GetOperationFactory(kind);
        EXPECT_NE(factory, nullptr);
        status = factory(out, attributes);
        return std::unique_ptr<T>(dynamic_cast<T*>(out));
    }

    std::unique_ptr<UpdateUninstallData> Update(const char* path)
    {
        // Attributes are a flat list of names and values in turn, ended by a null pointer.
        const char* const attributes[] = {"path", path, nullptr};
        InstallerStatus status;
        auto operation = Build<UpdateUninstallData>(OperationClass::UpdateUninstallData, attributes, status);
        EXPECT_TRUE(status.IsOK()) << status.message;
        return operation;
    }

    /// Creates the working files, runs Execute and commits.
    InstallerStatus ExecuteAndCommit(FileOperation& operation)
    {
        std::vector<InstallerStatus> results;
        // The order matters: the working files must exist before Execute, and only
        // ResolveConflicts gives them their final names. The result can therefore be compared on
        // disk only after this method.
        Manager().CreateAllObjects(results);
        for (const InstallerStatus& status : results)
            EXPECT_FALSE(status.Failed()) << status.message;
        // The result is returned and not checked here, because one test expects a warning from
        // Execute while the commit still succeeds.
        const InstallerStatus result = operation.Execute();
        EXPECT_TRUE(Manager().ResolveConflicts(results));
        for (const InstallerStatus& status : results)
            EXPECT_FALSE(status.Failed()) << status.message;
        return result;
    }

    static bool WellFormed(const std::string& path)
    {
        // The quotes keep a path with spaces in one piece. xmllint has to be installed: if the
        // shell cannot find it, the exit status is not 0 either and the check fails.
        const std::string command = "xmllint --noout '" + path + "' 2>/dev/null";
        return std::system(command.c_str()) == 0;
    }
};

TEST_F(UpdateUninstallDataTest, TheUpdatedFileListsWhatTheInstallationLeaves)
{
    // The tag is left open after the path, so rest has to supply the remaining attributes, the end
    // of the tag and the line break.
    const auto line = [this](const std::string& relative, const char* rest)
    { return "<uninstall_file path=\"" + Native(relative) + "\"" + rest; };
    const std::string old = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<uninstall product=\"Old\">\n" +
                            line("Data.kva", " type=\"defer\" />\n") + line("NEW.TXT", " />\n") +
                            line("gone.txt", ">note</uninstall_file>\n") +
                            line("uninstall.xml", " type=\"defer\" />\n") + "</uninstall>\n";
    // NEW.TXT is listed in the old file but is not on disk; the declaration of new.txt below
    // brings it in.
    Make(m_dir.Path(), {{"uninstall.xml", old}, {"Data.kva", "D"}, {"gone.txt", "G"}});
    const auto operation = Update("uninstall.xml");
    ASSERT_TRUE(operation->Validate().IsOK());
    ASSERT_TRUE(
        Manager().AddFile(1, Key("Data.kva"), m_uninstall, ConflictResolution::Replace(), false).IsOK());
    // Listed already under another letter case: kept once.
    ASSERT_TRUE(Manager().AddFile(1, Key("new.txt"), m_uninstall, ConflictResolution::Warn(), false).IsOK());
    // The ampersand must come out escaped in the new entry, or the file would no longer be
    // well-formed.
    ASSERT_TRUE(
        Manager().AddFile(1, Key("a & b.txt"), m_uninstall, ConflictResolution::Warn(), false).IsOK());
    ASSERT_TRUE(Manager().DeleteFile(1, Key("gone.txt")).IsOK());
    ASSERT_TRUE(
        Manager().AddFolder(1, Key("Saves"), m_uninstall, ConflictResolution::Warn(), false, false).IsOK());
    ASSERT_TRUE(operation->ConflictCheck().IsOK());
    EXPECT_FALSE(operation->IsSkipped());

    const InstallerStatus result = ExecuteAndCommit(*operation);
    EXPECT_TRUE(result.IsOK()) << result.message;
    // Line breaks show which parts were written anew: the header and the two added entries end in
    // CR LF, while kept entries keep their LF. The entry of gone.txt disappears with its inner
    // text but leaves its line break as an empty line. The additions stand just before the closing
    // tag, and the line break that followed that tag is gone.
    EXPECT_EQ(Snap(m_dir.Path()).at("uninstall.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uninstall product=\"Ardentia\">\n" +
                  line("Data.kva", " type=\"defer\" />\n") + line("NEW.TXT", " />\n") + "\n" +
                  line("uninstall.xml", " type=\"defer\" />\n") + line("a &amp; b.txt", "  />\r\n") +
                  "<uninstall_folder path=\"" + Native("Saves") + "\"  />\r\n</uninstall>");
    EXPECT_TRUE(WellFormed(Native("uninstall.xml")));
    EXPECT_EQ(Snap(m_dir.Path()).count("gone.txt"), 0u);
}

TEST_F(UpdateUninstallDataTest, AFileThatCannotBeUpdatedKeepsItsOldTextAndWarns)
{
    // The inner element is not closed, so the end tag does not match and the text cannot be
    // parsed.
    const std::string malformed = "<uninstall product=\"x\"><uninstall_file path=\"/a\"></uninstall>";
    Make(m_dir.Path(), {{"uninstall.xml", malformed}});
    const auto operation = Update("uninstall.xml");
    ASSERT_TRUE(Manager().AddFile(1, Key("new.txt"), m_uninstall, ConflictResolution::Warn(), false).IsOK());
    ASSERT_TRUE(operation->ConflictCheck().IsOK());
    const InstallerStatus result = ExecuteAndCommit(*operation);
    EXPECT_EQ(result.level, InstallerStatus::k_warning);
    EXPECT_FALSE(result.message.empty());
    EXPECT_EQ(result.action.kind, InstallerStatus::k_actionNone);
    EXPECT_EQ(result.action.detail, "");
    // new.txt is created all the same, empty because nothing wrote to it: a broken uninstall list
    // does not hold back other files.
    EXPECT_EQ(Snap(m_dir.Path()), (Snapshot{{"uninstall.xml", malformed}, {"new.txt", ""}}));
}

TEST_F(UpdateUninstallDataTest, NothingIsDoneWithoutAFileToUpdate)
{
    struct Case
    {
        const char* name;
        Snapshot tree;
        bool targetFolder;
    };
    // Each case takes away one condition. A value of "<dir>" in a Snapshot marks a folder, so the
    // third tree has a folder where the file is expected.
    const Case cases[] = {
        {"no target folder", {{"uninstall.xml", "<uninstall/>"}}, false},
        {"nothing at the path", {{"other", "x"}}, true},
        {"a folder at the path", {{"uninstall.xml", "<dir>"}, {"uninstall.xml/inner", "x"}}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The tree and the plan of the case before would otherwise show up in the final
        // comparison.
        std::filesystem::remove_all(m_dir.Path());
        std::filesystem::create_directories(m_dir.Path());
        Manager().Reset();
        Make(m_dir.Path(), c.tree);
        InstallerState::Get().SetLocation(InstallerState::k_targetFolder, c.targetFolder ? Key("") : "");
        const auto operation = Update("uninstall.xml");
        EXPECT_TRUE(operation->ConflictCheck().IsOK());
        EXPECT_TRUE(operation->IsSkipped());
        // Execute runs although the operation is skipped, because it must then return OK and leave
        // the tree alone.
        EXPECT_TRUE(ExecuteAndCommit(*operation).IsOK());
        EXPECT_EQ(Snap(m_dir.Path()), c.tree);
    }
}

TEST_F(UpdateUninstallDataTest, AttributesPhasesAndRefusals)
{
    const auto operation = Update("{Folder}uninstall.xml");
    EXPECT_EQ(operation->GetPath(), "{Folder}uninstall.xml") << "an unknown symbol stays as it is";
    ASSERT_TRUE(operation->CalculateDiskSpaceAndInstallDuration().IsOK());
    // Nothing exists at the path here, so neither figure comes from a file size. The weight is
    // four times the space: 4 * 65536 = 262144.
    EXPECT_EQ(operation->diskSpace, 65536u);
    EXPECT_EQ(operation->weight, 262144.0f);

    InstallerStatus status;
    // With its only attribute refused the operation has no path, yet the object exists and its own
    // Validate reports what is missing.
    const char* const unknown[] = {"file", "x", nullptr};
    auto refused = Build<UpdateUninstallData>(OperationClass::UpdateUninstallData, unknown, status);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(status.message, "Unrecognized attribute \"file\". (AttributeParser::Parse)");
    const InstallerStatus validation = refused->Validate();
    EXPECT_EQ(validation.level, InstallerStatus::k_error);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with this text.
    EXPECT_EQ(validation.message.rfind("Path not specified.", 0), 0u) << validation.message;
    EXPECT_NE(validation.message.find("(UpdateUninstallData::Validate)"), std::string::npos);
}

TEST_F(UpdateUninstallDataTest, TheAddRemoveProgramsVersionSucceedsAndChangesNothing)
{
    Make(m_dir.Path(), {{"uninstall.xml", "<uninstall/>"}});
    const Snapshot before = Snap(m_dir.Path());
    const char* const attributes[] = {"product", "Ardentia", "version", "1.2", nullptr};
    InstallerStatus status;
    const auto operation = Build<UpdateAddRemoveProgramsVersion>(
        OperationClass::UpdateAddRemoveProgramsVersion, attributes, status);
    ASSERT_TRUE(status.IsOK()) << status.message;
    EXPECT_EQ(operation->GetProduct(), "Ardentia");
    EXPECT_EQ(operation->GetVersion(), "1.2");
    for (const InstallerStatus& phase :
         {operation->Validate(), operation->CalculateDiskSpaceAndInstallDuration(),
          operation->ConflictCheck(), operation->Preflight(), operation->Execute(), operation->Postflight()})
        EXPECT_TRUE(phase.IsOK()) << phase.message;
    EXPECT_EQ(Snap(m_dir.Path()), before);
    // An unchanged folder would not reveal a change planned for the commit; the missing manager
    // entry does.
    EXPECT_EQ(Manager().Find(Key("uninstall.xml")), nullptr);
}
} // namespace
