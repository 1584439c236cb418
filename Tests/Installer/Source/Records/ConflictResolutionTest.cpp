/*
 * Checks how conflict and uninstall keywords become settings, and how those settings decide what
 * happens to an existing file. Parse fills a ConflictResolution from script text, and ReplaceFile
 * turns its strategy, its message and the read-only flag into a status level, an action and a
 * text. UninstallInfo goes the same way from type name to attributes and validity. The expected
 * texts rely on a cleared localization, and the product name comes from shared product data that a
 * test must clear again.
 */
#include "Records/ConflictResolution.h"
#include "Detection/ProductData.h"
#include "Engine/SymbolTable.h"
#include "Records/UninstallInfo.h"

#include <gtest/gtest.h>

namespace
{
class StrategyTest : public testing::Test
{
protected:
    // Symbols left by another test would change the expected texts; with none defined, a symbol
    // appears as its name in angle brackets.
    void SetUp() override { InstallerLocalization::Get().Clear(); }
};

// The first slash ends the keyword and a second one ends the message, so "replace/a/b" yields "a"
// and drops the rest. Keywords are case-sensitive, and braces in the message are stored
// unexpanded.
TEST_F(StrategyTest, ParseSplitsKeywordAndMessage)
{
    struct Case
    {
        const char* text;
        int strategy;
        const char* message;
        int level;
    };
    const Case cases[] = {
        {"warn", ConflictResolution::k_warn, "", 0},
        {"already_installed", ConflictResolution::k_alreadyInstalled, "", 0},
        {"replace/{KeepMessage}", ConflictResolution::k_replace, "{KeepMessage}", 0},
        {"overlay_folders", ConflictResolution::k_overlayFolders, "", 0},
        {"replace/a/b", ConflictResolution::k_replace, "a", 0},
        {"Replace", ConflictResolution::k_warn, "", 3},
        {"", ConflictResolution::k_warn, "", 3},
    };
    for (const Case& c : cases)
    {
        ConflictResolution out;
        // Starts from something other than the fallback, so the failing rows prove that Parse
        // itself sets the strategy back to warn.
        out.strategy = ConflictResolution::k_replace;
        const InstallerStatus status = ConflictResolution::Parse(out, c.text);
        EXPECT_EQ(out.strategy, c.strategy) << c.text;
        EXPECT_EQ(out.message, c.message) << c.text;
        EXPECT_EQ(status.level, c.level) << c.text;
        if (c.level == 3)
        {
            EXPECT_EQ(status.message, std::string("Unrecognized conflict resolution \"") + c.text +
                                          "\". <ContactTechSupport> (ConflictResolution::Parse)");
            EXPECT_EQ(status.action.kind, InstallerStatus::k_actionDefaultError);
        }
    }
}

// Read-only wins over both warn and replace, while already-installed refuses whatever the flag
// says. A custom message takes the place of the default text without changing the level. Action
// 100 goes with levels 0 and 2, 108 with these refusals, and 109 with a strategy that does not
// apply to files.
TEST_F(StrategyTest, ReplaceFileDecidesByStrategyAndReadOnly)
{
    struct Case
    {
        int strategy;
        const char* message;
        bool readOnly;
        int level;
        int action;
        const char* text;
    };
    const Case cases[] = {
        {ConflictResolution::k_warn, "", false, 2, 100, "<File/g/aWillBeOverwritten>"},
        {ConflictResolution::k_warn, "{Mine}", false, 2, 100, "{Mine}"},
        {ConflictResolution::k_warn, "", true, 3, 108, "<File/g/aIsReadOnly>"},
        {ConflictResolution::k_replace, "", false, 0, 100, ""},
        {ConflictResolution::k_replace, "", true, 3, 108, "<File/g/aIsReadOnly>"},
        {ConflictResolution::k_alreadyInstalled, "", false, 3, 108, "<InstallerAlreadyInstalled>"},
        {ConflictResolution::k_alreadyInstalled, "", true, 3, 108, "<InstallerAlreadyInstalled>"},
        {ConflictResolution::k_alreadyInstalled, "Have it", false, 3, 108, "Have it"},
        {ConflictResolution::k_overlayFolders, "", false, 3, 109,
         "Folder-overlay isn't a valid file conflict resolution strategy. <ContactTechSupport> "
         "(ConflictResolution::ReplaceFile)"},
    };
    for (const Case& c : cases)
    {
        ConflictResolution resolution;
        resolution.strategy = c.strategy;
        resolution.message = c.message;
        const InstallerStatus status = ConflictResolution::ReplaceFile(resolution, "\\g\\a", c.readOnly);
        EXPECT_EQ(status.level, c.level) << c.strategy << c.readOnly;
        EXPECT_EQ(status.action.kind, c.action) << c.strategy << c.readOnly;
        EXPECT_EQ(status.message, c.text) << c.strategy << c.readOnly;
    }
}

TEST_F(StrategyTest, AlreadyInstalledNamesTheProduct)
{
    // The percent sign must come through literally, which would fail if the name were ever used as
    // a format string. Without this symbol the text says Installer, as in the table of the
    // previous test.
    InstallerProductData::Get().SetSymbol("DisplayProductName", "Game 100%");
    const InstallerStatus status = ConflictResolution::ReplaceFile(
        ConflictResolution{ConflictResolution::k_alreadyInstalled, ""}, "\\a", false);
    // Product data is shared by the whole process, so the name is removed before the check and
    // cannot reach later tests.
    InstallerProductData::Get().Clear();
    EXPECT_EQ(status.message, "<Game 100%AlreadyInstalled>");
}

TEST(UninstallInfoTest, TypesByExactName)
{
    struct Case
    {
        const char* text;
        int type;
        bool ok;
    };
    const Case cases[] = {{"normal", 0, true},    {"skip", 1, true},   {"defer", 2, true},
                          {"recursive", 3, true}, {"Defer", 0, false}, {"other", 0, false}};
    InstallerLocalization::Get().Clear();
    for (const Case& c : cases)
    {
        // Begins as defer, so the rows with unknown names show that a failed call still writes 0,
        // the normal type.
        int type = 2;
        const InstallerStatus status = UninstallInfo::SetUninstallType(type, c.text);
        EXPECT_EQ(type, c.type) << c.text;
        EXPECT_EQ(status.IsOK(), c.ok) << c.text;
        if (!c.ok)
        {
            EXPECT_EQ(status.message, std::string("Unrecognized uninstall type \"") + c.text +
                                          "\". <ContactTechSupport> (UninstallInfo::SetUninstallType)");
        }
    }
}

// An option message is valid only with the recursive type, and recursive is valid only for
// folders. A message on defer therefore fails both validations and is left out of the attributes.
// Skip is the one type that is not listed for uninstall.
TEST(UninstallInfoTest, AttributesAndValidation)
{
    struct Case
    {
        int type;
        const char* message;
        const char* attributes;
        bool fileOk;
        bool folderOk;
        bool listed;
    };
    const Case cases[] = {
        {UninstallInfo::k_normal, "", "", true, true, true},
        {UninstallInfo::k_skip, "", "type=\"skip\"", true, true, false},
        {UninstallInfo::k_defer, "", "type=\"defer\"", true, true, true},
        {UninstallInfo::k_defer, "m", "type=\"defer\"", false, false, true},
        {UninstallInfo::k_recursive, "", "type=\"recursive\"", false, true, true},
        // A quote or '&' in the message must not end the attribute or break
        // the file that later updates read back.
        {UninstallInfo::k_recursive, "Keep \"saves\" & maps",
         "type=\"recursive\" option_message=\"Keep &quot;saves&quot; &amp; maps\"", false, true, true},
    };
    for (const Case& c : cases)
    {
        UninstallInfo info;
        info.type = c.type;
        info.option_message = c.message;
        EXPECT_EQ(info.GetAttributes(), c.attributes) << c.type << c.message;
        EXPECT_EQ(info.ValidateForFile().IsOK(), c.fileOk) << c.type << c.message;
        EXPECT_EQ(info.ValidateForFolder().IsOK(), c.folderOk) << c.type << c.message;
        EXPECT_EQ(info.ShouldUninstall(), c.listed) << c.type;
    }
}
} // namespace
