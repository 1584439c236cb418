// The uninstall data file: golden new files and updates of old ones, each
// output checked by xmllint as well-formed XML.
#include "Records/UninstallData.h"

#include "Detection/ProductData.h"
#include "Engine/SymbolTable.h"
#include "Quorvane/File.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
// Checks the two ways an uninstall list is produced: written from scratch through a LineWriter, or
// by UninstallXMLUpdater copying an old file while dropping and adding entries. Expected texts are
// compared byte for byte, so line ends and spacing count, and successful outputs also go through
// xmllint. The product data is a shared singleton from which the updater takes the product name,
// so it is cleared before and after each test.
class UninstallDataTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Ok());
        InstallerProductData::Get().Clear();
    }
    void TearDown() override { InstallerProductData::Get().Clear(); }
    std::string Contents(const std::string& path) const
    {
        const auto bytes = QuorvaneTest::ReadFileBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }
    static bool WellFormed(const std::string& path)
    {
        // Needs xmllint on the search path; without it the command fails and the file counts as
        // malformed. The quotes keep a path with spaces in one piece.
        const std::string command = "xmllint --noout '" + path + "' 2>/dev/null";
        return std::system(command.c_str()) == 0;
    }
    QuorvaneTest::TempDir m_dir{"uninstall"};
};

// Covers the order of the sections, the escaping and the defaults of each line form. Files come
// first, then folders, then the ready-made extra lines, which are written unchanged.
TEST_F(UninstallDataTest, NewFileListsItemsInTheirLineForms)
{
    LocalizationTable localization;
    localization.DefineSymbol("Tip", "a<b");
    UninstallPathMap files;
    files["\\G\\a&b.txt"] = {"", true};
    // A .lnk file without attributes of its own is written with optional="1"; Menu.lnk below
    // brings its own attributes and gets nothing added.
    files["\\G\\Start.lnk"] = {"", true};
    files["\\G\\Menu.lnk"] = {"type=\"defer\" optional=\"0\"", true};
    files["\\G\\data.kva"] = {"type=\"defer\"", true};
    // The skip entry is expected to be absent from the output.
    files["\\G\\skipped.txt"] = {"type=\"skip\"", false};
    UninstallPathMap folders;
    folders["\\G\\Saves"] = {"type=\"recursive\" option_message=\"Keep?\"", true};
    const std::string path = m_dir.File("uninstall.xml");
    {
        LineWriter writer;
        ASSERT_FALSE(writer.Create(path.c_str()).Failed());
        ASSERT_FALSE(
            WriteNewUninstallData(writer, "Key \"1\" & more", localization, files, folders,
                                  {"<remove_registry_key key=\"Game\" value=\"Path\" flags=\"4\" />"})
                .Failed());
        // Closed before the file is read back, so that everything written has reached it.
        ASSERT_FALSE(writer.Close().Failed());
    }
    // The localization name is padded so that its text starts after 50 characters: 3 for "Tip", 46
    // spaces and one more. Files are sorted without regard to letter case, so data.kva precedes
    // Menu.lnk. An empty attribute string leaves two spaces before the slash.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<uninstall product=\"Key &quot;1&quot; &amp; more\">\r\n"
              "<localization>\r\n"
              "Tip" +
                  std::string(46, ' ') +
                  " a&lt;b\r\n"
                  "</localization>\r\n"
                  "<uninstall_file path=\"/G/a&amp;b.txt\"  />\r\n"
                  "<uninstall_file path=\"/G/data.kva\" type=\"defer\" />\r\n"
                  "<uninstall_file path=\"/G/Menu.lnk\" type=\"defer\" optional=\"0\" />\r\n"
                  "<uninstall_file path=\"/G/Start.lnk\"  optional=\"1\" />\r\n"
                  "<uninstall_folder path=\"/G/Saves\" type=\"recursive\" option_message=\"Keep?\" />\r\n"
                  "<remove_registry_key key=\"Game\" value=\"Path\" flags=\"4\" />\r\n"
                  "</uninstall>\r\n",
              Contents(path));
    EXPECT_TRUE(WellFormed(path));
}

TEST_F(UninstallDataTest, UpdateKeepsOldEntriesDropsDeletedOnesAndAddsNewOnes)
{
    // This name replaces the old product attribute, and its quotes have to be escaped on the way.
    InstallerProductData::Get().DefineSymbol("ProductName", "New \"One\"");
    const std::string oldPath = m_dir.File("old.xml");
    // The unnamed stream is closed at the end of this statement, so the updater finds the complete
    // file.
    std::ofstream(oldPath, std::ios::binary) << "<?xml version=\"1.0\"?>\n<!-- written earlier -->\n"
                                                "<uninstall product=\"Old &amp; Co\">\n"
                                                "<localization>\nTip  a&lt;b\n</localization>\n"
                                                "<uninstall_file path=\"/G/Data.kva\" type=\"defer\" />\n"
                                                "<uninstall_folder path=\"/G/gone\"><uninstall_file "
                                                "path=\"/G/gone/inner\" />text</uninstall_folder>\n"
                                                "<uninstall_file path=\"/G/keep\">note</uninstall_file>\n"
                                                "<uninstall_file path=\"\\G\\Back.txt\" />\n"
                                                "</uninstall>\n";
    const std::string newPath = m_dir.File("new.xml");
    UninstallXMLUpdater updater;
    // The same files as the old entries, in another letter case or with
    // the other separator, are listed once.
    updater.newFiles["\\g\\DATA.KVA"] = {"type=\"defer\"", true};
    updater.newFiles["\\G\\BACK.txt"] = {"", true};
    updater.newFiles["\\G\\New & file.txt"] = {"", true};
    updater.newFolders["\\G\\Saves"] = {"", true};
    // The folder element is dropped together with everything inside it, both the nested entry and
    // the loose text.
    updater.deletedFolders.insert("\\G\\gone");
    // An entry inside a dropped one must not end the drop early.
    updater.deletedFiles.insert("\\G\\gone\\inner");
    ASSERT_FALSE(updater.Update(oldPath.c_str(), newPath.c_str()).Failed());
    // Copied parts keep their plain line feeds while added lines end in CR LF. The blank line is
    // the line feed that followed the dropped folder. The old declaration is replaced, the comment
    // before the root is not carried over, and Back.txt keeps its backslashes because old entries
    // are not rewritten.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<uninstall product=\"New &quot;One&quot;\">\n"
              "<localization>\nTip  a&lt;b\n</localization>\n"
              "<uninstall_file path=\"/G/Data.kva\" type=\"defer\" />\n"
              "\n"
              "<uninstall_file path=\"/G/keep\">note</uninstall_file>\n"
              "<uninstall_file path=\"\\G\\Back.txt\" />\n"
              "<uninstall_file path=\"/G/New &amp; file.txt\"  />\r\n"
              "<uninstall_folder path=\"/G/Saves\"  />\r\n"
              "</uninstall>",
              Contents(newPath));
    EXPECT_TRUE(WellFormed(newPath));
}

// A self-closing root has no end tag to insert before, so the updater must open it and write the
// end tag itself.
TEST_F(UninstallDataTest, AnEmptyRootGetsTheNewEntries)
{
    const std::string oldPath = m_dir.File("old.xml");
    std::ofstream(oldPath, std::ios::binary) << "<uninstall product=\"x\"/>";
    const std::string newPath = m_dir.File("new.xml");
    UninstallXMLUpdater updater;
    updater.newFiles["\\G\\a"] = {"", true};
    updater.newFiles["\\G\\b"] = {"type=\"skip\"", false};
    ASSERT_FALSE(updater.Update(oldPath.c_str(), newPath.c_str()).Failed());
    // The product is empty, not "x", because SetUp cleared the product data and the old attribute
    // is not used as a fallback.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<uninstall product=\"\">\r\n"
              "<uninstall_file path=\"/G/a\"  />\r\n"
              "</uninstall>",
              Contents(newPath));
    EXPECT_TRUE(WellFormed(newPath));
}

TEST_F(UninstallDataTest, AMalformedOrMissingOldFileCreatesNothing)
{
    const std::string oldPath = m_dir.File("old.xml");
    // The uninstall_file element is never closed, so the error shows up after the root and an
    // entry have already been read.
    const std::string oldText = "<uninstall product=\"x\"><uninstall_file path=\"/a\"></uninstall>";
    std::ofstream(oldPath, std::ios::binary) << oldText;
    const std::string newPath = m_dir.File("new.xml");
    // The first source fails during parsing and the second on opening; neither may leave an output
    // file, even though there is a new entry to write.
    for (const std::string& source : {oldPath, m_dir.File("missing.xml")})
    {
        UninstallXMLUpdater updater;
        updater.newFiles["\\G\\a"] = {"", true};
        EXPECT_TRUE(updater.Update(source.c_str(), newPath.c_str()).Failed()) << source;
        EXPECT_EQ(Quorvane::File::k_kindNone, Quorvane::File::Exists(newPath.c_str()));
    }
    // The old file has to survive a failed update unchanged.
    EXPECT_EQ(oldText, Contents(oldPath));
}
} // namespace
