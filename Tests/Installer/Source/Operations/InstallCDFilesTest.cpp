/*
 * Checks the order in which FindInstallCDFile looks for a name inside an archive. A test writes a
 * small archive to disk, opens it and compares the full path that comes back, which is empty when
 * nothing matches. The answer depends on two settings outside the archive, the symbols in
 * InstallerProductDefs and the localized language, so the tests control them and TearDown resets
 * them. The test that opened an archive also closes its handle.
 */
#include "Operations/InstallCDFiles.h"
#include "App/Bootstrap.h"
#include "Detection/ProductData.h"
#include "Support/KvaFixtureWriter.h"

#include "Quorvane/Kavra.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
namespace Kva = QuorvaneTest::Kva;

class InstallCDFilesTest : public testing::Test
{
protected:
    // Both settings outlive a test. Left in place, "Deutsch" or a product code would change the
    // defaults that the English test depends on.
    void TearDown() override
    {
        InstallerProductDefs::Get().Clear();
        SetLocalizedLanguage(std::string());
    }

    /// An archive holding an "x" file at every one of paths.
    HSARCHIVE Open(const std::vector<std::string>& paths)
    {
        Kva::ArchiveSpec spec;
        for (const std::string& path : paths)
            spec.files.push_back(Kva::MakeFile(path, {'x'}));
        // The counter gives each archive a name of its own, data0.kva, data1.kva and so on, so a
        // later one does not overwrite an earlier one.
        const std::string file =
            m_fixtures.Write("data" + std::to_string(m_count++) + ".kva", Kva::Build(spec).bytes);
        HSARCHIVE archive = nullptr;
        // EXPECT does not stop the test, so callers assert that the handle is not null before they
        // use it.
        EXPECT_TRUE(SFileOpenArchive(file.c_str(), 0, 0, &archive));
        return archive;
    }

    Kva::TempDir m_fixtures;
    int m_count = 0;
};

TEST_F(InstallCDFilesTest, FoldersAreSearchedInTheirOrder)
{
    struct Case
    {
        const char* what;
        bool productCode;
        bool locCode;
        std::vector<std::string> files;
        std::string expected;
    };
    // The first five rows walk down the search order: each leaves out the winner of the row
    // before, so the next place has to supply the file.
    const std::vector<Case> cases = {
        {"language folder of the locale's Unpack first",
         true,
         true,
         {"InstallCD\\ALL\\deDE\\Unpack\\Deutsch\\a.xml", "InstallCD\\ALL\\deDE\\Unpack\\a.xml",
          "InstallCD\\ALL\\Global\\Unpack\\Deutsch\\a.xml", "InstallCD\\ALL\\a.xml"},
         "InstallCD\\ALL\\deDE\\Unpack\\Deutsch\\a.xml"},
        {"then the locale's Unpack",
         true,
         true,
         {"InstallCD\\ALL\\deDE\\Unpack\\a.xml", "InstallCD\\ALL\\Global\\Unpack\\Deutsch\\a.xml"},
         "InstallCD\\ALL\\deDE\\Unpack\\a.xml"},
        {"then the global language folder",
         true,
         true,
         {"InstallCD\\ALL\\Global\\Unpack\\Deutsch\\a.xml", "InstallCD\\ALL\\Global\\Unpack\\a.xml"},
         "InstallCD\\ALL\\Global\\Unpack\\Deutsch\\a.xml"},
        {"then the global Unpack",
         true,
         true,
         {"InstallCD\\ALL\\Global\\Unpack\\a.xml", "InstallCD\\ALL\\a.xml"},
         "InstallCD\\ALL\\Global\\Unpack\\a.xml"},
        {"then the base itself", true, true, {"InstallCD\\ALL\\a.xml"}, "InstallCD\\ALL\\a.xml"},
        {"another language's folder is not searched",
         true,
         true,
         {"InstallCD\\ALL\\deDE\\Unpack\\English\\a.xml"},
         ""},
        {"the common base wins over the product's",
         true,
         true,
         {"InstallCD\\ARD\\deDE\\Unpack\\Deutsch\\a.xml", "InstallCD\\ALL\\a.xml"},
         "InstallCD\\ALL\\a.xml"},
        {"the product's base with its own sub-folders",
         true,
         true,
         {"InstallCD\\ARD\\Global\\Unpack\\a.xml", "InstallCD\\a.xml"},
         "InstallCD\\ARD\\Global\\Unpack\\a.xml"},
        {"with a product code the bare InstallCD is not searched", true, true, {"InstallCD\\a.xml"}, ""},
        {"without a product code it is", false, true, {"InstallCD\\a.xml"}, "InstallCD\\a.xml"},
        {"without LocCode the base's own Unpack is the locale folder",
         true,
         false,
         {"InstallCD\\ALL\\deDE\\Unpack\\a.xml", "InstallCD\\ALL\\Unpack\\Deutsch\\a.xml"},
         "InstallCD\\ALL\\Unpack\\Deutsch\\a.xml"},
        {"a file in none of them", true, true, {"Other\\a.xml"}, ""},
    };
    SetLocalizedLanguage("Deutsch");
    for (const Case& c : cases)
    {
        InstallerProductDefs& defs = InstallerProductDefs::Get();
        // Rows without ProductCode or LocCode would otherwise inherit the symbol from the row
        // before.
        defs.Clear();
        if (c.productCode)
            defs.DefineSymbol("ProductCode", "ARD");
        if (c.locCode)
            defs.DefineSymbol("LocCode", "deDE");
        HSARCHIVE archive = Open(c.files);
        ASSERT_NE(archive, nullptr) << c.what;
        EXPECT_EQ(FindInstallCDFile(archive, "a.xml"), c.expected) << c.what;
        SFileCloseArchive(archive);
    }
}

TEST_F(InstallCDFilesTest, TheInterfaceLanguageDefaultsToEnglish)
{
    // No symbol is defined here, so the search starts at the bare InstallCD and uses its own
    // Unpack folder.
    HSARCHIVE archive = Open({"InstallCD\\Unpack\\English\\b.xml"});
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(FindInstallCDFile(archive, "b.xml"), "InstallCD\\Unpack\\English\\b.xml");
    // An empty name gives the same empty answer as a file that is not there.
    EXPECT_EQ(FindInstallCDFile(archive, ""), "");
    SFileCloseArchive(archive);
}
} // namespace
