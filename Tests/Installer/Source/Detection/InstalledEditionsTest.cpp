/*
 * Checks how an installed game is recognised from a recorded folder and the files in it, and how
 * the result is published as conditions and symbols. A test typically records the temporary game
 * folder through the SReg calls, puts empty files in it, runs the detection and then reads the
 * global Conditions and Symbols. Those tables outlive a test, so the fixture clears them at both
 * ends. The last two tests cover reading a recorded path and storing one.
 */
#include "Detection/InstalledEditions.h"
#include "Detection/ProductData.h"
#include "Engine/Conditions.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTable.h"
#include "Operations/RegistryPath.h"
#include "Records/SRegCompat.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
// The part after the last separator, InstallPath, is the value name; what precedes it is the key.
// RecordGame writes the same pair.
constexpr const char* k_key = "Software\\Ardentia\\InstallPath";

class InstalledEditionsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Ok());
        // Points the per-user configuration and data folders into the temporary folder, so records
        // a test makes do not mix with the user's own.
        setenv("XDG_CONFIG_HOME", (m_dir.Path() + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str(), 1);
        Conditions::Get().ClearAll();
        Symbols::Get().Clear();
        InstallerProductData::Get().Clear();
        InstallerProductData::Get().DefineSymbol("BaseInstallRegistryKey", k_key);
        InstallerProductData::Get().DefineSymbol("ProductLocaleCode", "enGB");
        InstallerState::Get().localeCodes.clear();
        // Ends with a slash because Touch and the tests append relative names directly.
        m_game = m_dir.Path() + "/Game/";
        std::filesystem::create_directories(m_game);
    }
    void TearDown() override
    {
        // Forget every value so the next test starts from its own files.
        SRegDeleteValue("Software\\Ardentia", "InstallPath", SReg::k_localMachine);
        // Saved while the XDG variables still point into the temporary folder, so this has to come
        // before unsetenv.
        SRegSaveAll();
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        Conditions::Get().ClearAll();
        Symbols::Get().Clear();
        InstallerProductData::Get().Clear();
        InstallerState::Get().localeCodes.clear();
    }

    void Touch(const std::string& relative) const
    {
        const std::filesystem::path path = m_game + relative;
        std::filesystem::create_directories(path.parent_path());
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }

    void RecordGame() const
    {
        ASSERT_TRUE(
            SRegSetValueAlias("Software\\Ardentia", "InstallPath", m_game.c_str(), SReg::k_localMachine));
    }

    static bool IsSet(const char* name) { return Conditions::Get().IsSet(name); }

    QuorvaneTest::TempDir m_dir{"editions"};
    std::string m_game;
};

// Orvale counts as installed even with no record, Install-enGB follows the ProductLocaleCode set
// in SetUp, and ExistingLocaleCode stays undefined, which is why Expand leaves its braces in
// place.
TEST_F(InstalledEditionsTest, WithoutARecordedFolderOnlyTheBaseGameCounts)
{
    DetectInstalledEditions(Conditions::Get());
    EXPECT_TRUE(IsSet("Orvale-Installed"));
    for (const char* absent : {"Pyrreth-Installed", "Glacimor-Installed", "Sundrak-Installed",
                               "Install-Glacimor", "Install-Sundrak", "ArdWrongLocale"})
        EXPECT_FALSE(IsSet(absent)) << absent;
    for (const char* set : {"Install-Orvale", "Install-Pyrreth", "Install-enGB"})
        EXPECT_TRUE(IsSet(set)) << set;
    EXPECT_EQ(Symbols::Get().Expand("{ExistingLocaleCode}"), "{ExistingLocaleCode}");
}

TEST_F(InstalledEditionsTest, EditionsFromTheirArchives)
{
    struct Case
    {
        std::vector<std::string> archives;
        bool pyrreth, glacimor, sundrak, installGlacimor, installSundrak;
    };
    // In the last case expansion3.KVA sets Install-Glacimor as well as Install-Sundrak, although
    // Glacimor itself does not count as installed.
    const Case cases[] = {
        {{"Data/expansion1.KVA"}, true, false, false, false, false},
        {{"Data/expansion2.KVA"}, false, true, false, true, false},
        {{"Data/glacimor.KVA", "Data/expansion.KVA"}, true, true, false, true, false},
        {{"Data/expansion3.KVA"}, false, false, true, true, true},
    };
    RecordGame();
    for (const Case& c : cases)
    {
        // Conditions are not cleared between cases, so detection itself must unset what an earlier
        // case set: Pyrreth-Installed is on after the first case and has to be off after the
        // second.
        std::filesystem::remove_all(m_game + "Data");
        for (const std::string& archive : c.archives)
            Touch(archive);
        DetectInstalledEditions(Conditions::Get());
        const std::string what = c.archives.front();
        EXPECT_EQ(IsSet("Pyrreth-Installed"), c.pyrreth) << what;
        EXPECT_EQ(IsSet("Glacimor-Installed"), c.glacimor) << what;
        EXPECT_EQ(IsSet("Sundrak-Installed"), c.sundrak) << what;
        EXPECT_EQ(IsSet("Install-Glacimor"), c.installGlacimor) << what;
        EXPECT_EQ(IsSet("Install-Sundrak"), c.installSundrak) << what;
    }
}

// Two locales are present and deDE wins, so has-frFR stays unset. The 800 and 1280 movie pairs set
// their own conditions and the general GlacimorMoviesInstalled; Logo_800.avi by itself does not
// make the Orvale set.
TEST_F(InstalledEditionsTest, TheFirstLocaleFoundAndItsMovies)
{
    RecordGame();
    Touch("Data/deDE/locale-deDE.KVA");
    Touch("Data/frFR/locale-frFR.KVA");
    for (const char* movie : {"ARD_Intro_GM_800.avi", "ARD_Emberhold_800.avi", "ARD_Intro_GM_1280.avi",
                              "ARD_Emberhold_1280.avi", "Logo_800.avi"})
        Touch(std::string("Data/deDE/Interface/Cinematics/") + movie);
    DetectInstalledEditions(Conditions::Get());
    EXPECT_TRUE(IsSet("has-deDE"));
    EXPECT_FALSE(IsSet("has-frFR"));
    EXPECT_EQ(Symbols::Get().Expand("{ExistingLocaleCode}"), "deDE");
    EXPECT_FALSE(IsSet("ArdWrongLocale")) << "an empty locale list allows every locale";
    for (const char* set :
         {"LowResGlacimorMoviesInstalled", "1280ResGlacimorMoviesInstalled", "GlacimorMoviesInstalled"})
        EXPECT_TRUE(IsSet(set)) << set;
    for (const char* absent :
         {"HighResGlacimorMoviesInstalled", "LowResOrvaleMoviesInstalled", "OrvaleMoviesInstalled"})
        EXPECT_FALSE(IsSet(absent)) << absent;

    // deDE is still the locale found but is not in this list, so the same files now give
    // ArdWrongLocale.
    InstallerState::Get().localeCodes = {"enGB", "frFR"};
    DetectInstalledEditions(Conditions::Get());
    EXPECT_TRUE(IsSet("ArdWrongLocale"));
}

TEST_F(InstalledEditionsTest, TheSystemConditionsEndWithTheEditions)
{
    RecordGame();
    Touch("Data/expansion3.KVA");
    // DetectInstalledEditions is not called here; the editions must show up through
    // SetSystemConditions alone.
    Conditions::Get().SetSystemConditions();
    EXPECT_TRUE(IsSet("MacOS"));
    EXPECT_TRUE(IsSet("Sundrak-Installed"));
    EXPECT_TRUE(IsSet("Install-Sundrak"));
}

TEST_F(InstalledEditionsTest, RecordedPathsInScriptForm)
{
    EXPECT_EQ(ReadPathFromRegistry(k_key, SReg::k_localMachine), "") << "nothing recorded";
    RecordGame();
    std::string expected = m_game;
    for (char& c : expected)
        c = c == '/' ? '\\' : c;
    EXPECT_EQ(ReadPathFromRegistry(k_key, SReg::k_localMachine), expected) << "an alias record";
    EXPECT_EQ(ReadPathFromRegistry("Software\\Ardentia/InstallPath", SReg::k_localMachine), expected)
        << "the value name may follow a slash";

    const std::string plain = m_dir.Path() + "/Plain";
    std::filesystem::create_directories(plain);
    // Replaces the alias record under the same name with a plain string. The stored path has no
    // slash at the end, and the result gains a separator there.
    ASSERT_TRUE(SRegSetValueString("Software\\Ardentia", "InstallPath", plain.c_str(), SReg::k_localMachine));
    std::string plainScript = plain + "/";
    for (char& c : plainScript)
        c = c == '/' ? '\\' : c;
    EXPECT_EQ(ReadPathFromRegistry(k_key, SReg::k_localMachine), plainScript) << "a plain path that exists";
    // The folder is empty, so remove can delete it. The record stays, so the empty result shows
    // that the folder's existence is checked at the read.
    std::filesystem::remove(plain);
    EXPECT_EQ(ReadPathFromRegistry(k_key, SReg::k_localMachine), "") << "a plain path that is gone";
    EXPECT_EQ(ReadPathFromRegistry("InstallPath", SReg::k_localMachine), "")
        << "no key before the value name";
}

TEST_F(InstalledEditionsTest, StoreGamePathRecordsTheFolderAndTheLauncher)
{
    Touch(k_gameLauncherName);
    ASSERT_TRUE(StoreGamePath(m_game));
    char buffer[4096] = {};
    ASSERT_TRUE(
        SRegQueryValueAlias("World of Ardentia", "GamePath", buffer, sizeof(buffer), SReg::k_localMachine))
        << "the launcher's record";
    EXPECT_EQ(std::string(buffer), m_game + k_gameLauncherName);
    EXPECT_TRUE(SRegQueryValueAlias("World of Ardentia", "InstallPath", buffer, sizeof(buffer),
                                    SReg::k_localMachine));
    // TearDown deletes a value under another key, so these two are removed here.
    SRegDeleteValue("World of Ardentia", "InstallPath", SReg::k_localMachine);
    SRegDeleteValue("World of Ardentia", "GamePath", SReg::k_localMachine);
}
} // namespace
