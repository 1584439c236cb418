/*
 * Works out from the files in the recorded game folder what is installed and publishes it as
 * conditions and one symbol. The editions come first, because the "Install-" defaults are read
 * back from them; the locale comes next, because the movie folder's path contains it.
 * StoreGamePath goes the other way and records a folder in the registry emulation.
 */
#include "Detection/InstalledEditions.h"

#include "Detection/ProductData.h"
#include "Engine/Conditions.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Operations/RegistryPath.h"
#include "Quorvane/File.h"
#include "Records/SRegCompat.h"

#include <initializer_list>
#include <string>

const char* const k_gameLauncherName = "World of Ardentia Launcher.app";

namespace
{
constexpr const char* k_gameKey = "World of Ardentia";

// Names are appended as they are, so folder must end with a separator.
bool AnyFile(const std::string& folder, std::initializer_list<const char*> names)
{
    for (const char* name : names)
    {
        if (Quorvane::File::IsFile((folder + name).c_str()))
            return true;
    }
    return false;
}

bool AllFiles(const std::string& folder, std::initializer_list<const char*> names)
{
    for (const char* name : names)
    {
        if (!Quorvane::File::IsFile((folder + name).c_str()))
            return false;
    }
    return true;
}
} // namespace

void DetectInstalledEditions(Conditions& conditions)
{
    std::string folder = ReadPathFromRegistry(
        InstallerProductData::Get().Expand("{BaseInstallRegistryKey}").c_str(), SReg::k_localMachine);
    // Without a recorded folder the tests look at the separator alone, the
    // root, where no game lies.
    AppendIfMissing(folder, '\\');

    // Either archive name is enough to count the edition as installed.
    const bool pyrreth = AnyFile(folder, {"Data\\expansion.KVA", "Data\\expansion1.KVA"});
    const bool glacimor = AnyFile(folder, {"Data\\glacimor.KVA", "Data\\expansion2.KVA"});
    const bool sundrak = AnyFile(folder, {"Data\\expansion3.KVA"});
    conditions.Set("Orvale-Installed", true);
    conditions.Set("Pyrreth-Installed", pyrreth);
    conditions.Set("Glacimor-Installed", glacimor);
    conditions.Set("Sundrak-Installed", sundrak);

    // IsDatasetSelected tests this name for a locale: the code "deDE" sets "Install-deDE".
    conditions.Set("Install-" + InstallerProductData::Get().Expand("{ProductLocaleCode}"), true);
    for (const char* name : {"Install-Sundrak", "Install-Glacimor", "Install-Pyrreth", "Install-Orvale"})
        conditions.Set(name, true);
    // Relies on the edition conditions set above. An edition without files is switched off only
    // from the top down: with Sundrak present, "Install-Glacimor" stays set even if Glacimor's own
    // archives are absent. With only Glacimor's files found, "Install-Sundrak" alone is cleared.
    if (!conditions.IsSet("Sundrak-Installed"))
    {
        conditions.Set("Install-Sundrak", false);
        if (!conditions.IsSet("Glacimor-Installed"))
            conditions.Set("Install-Glacimor", false);
    }

    Symbols& symbols = Symbols::Get();
    // The order matters when several locales are present: the first match ends the search, so deDE
    // wins over enUS and only "has-deDE" is set.
    for (const char* code : {"deDE", "enGB", "enUS", "esES", "esMX", "frFR"})
    {
        if (Quorvane::File::IsFile(
                FormatText("%s\\Data\\%s\\locale-%s.KVA", folder.c_str(), code, code).c_str()))
        {
            conditions.Set(std::string("has-") + code, true);
            symbols.DefineSymbol("ExistingLocaleCode", code);
            break;
        }
    }
    // Read back through Symbols rather than from the loop, so when no locale file was found an
    // earlier definition of the symbol still counts.
    const std::string locale = symbols.Expand("{ExistingLocaleCode}");
    if (!InstallerState::Get().IsLocaleAllowed(locale))
        conditions.Set("ArdWrongLocale", true);

    const std::string movies =
        FormatText("%sData\\%s\\Interface\\Cinematics\\", folder.c_str(), locale.c_str());
    // An incomplete set leaves its condition as it was instead of clearing it.
    const auto set = [&conditions](const char* name, bool complete)
    {
        if (complete)
            conditions.Set(name, true);
    };
    // Each flag needs every file of its resolution. Glacimor as a whole needs the 800 files and
    // either the 1024 or the 1280 files: with 800 and 1280 present, its general, low and 1280
    // conditions are set, but not the high one.
    const bool lowGlacimor = AllFiles(movies, {"ARD_Intro_GM_800.avi", "ARD_Emberhold_800.avi"});
    const bool highGlacimor = AllFiles(movies, {"ARD_Intro_GM_1024.avi", "ARD_Emberhold_1024.avi"});
    const bool wideGlacimor = AllFiles(movies, {"ARD_Intro_GM_1280.avi", "ARD_Emberhold_1280.avi"});
    const bool lowPyrreth = AllFiles(movies, {"ARD_Intro_PRH_800.avi"});
    const bool highPyrreth = AllFiles(movies, {"ARD_Intro_PRH_1024.avi"});
    const bool lowOrvale = AllFiles(movies, {"Logo_800.avi", "ARD_Intro_800.avi"});
    const bool highOrvale = AllFiles(movies, {"Logo_1024.avi", "ARD_Intro_1024.avi"});
    set("SundrakMoviesInstalled",
        AllFiles(movies, {"Ard3x_Intro_800.avi", "Ard3X_Intro_1280.avi", "Ard3x_Intro.sbt", "Ard3x_Intro.mp3",
                          "Cogwight_800.avi", "Cogwight_1280.avi", "Cogwight.sbt", "Cogwight.mp3",
                          "Duskmane_800.avi", "Duskmane_1280.avi", "Duskmane.sbt", "Duskmane.mp3"}));
    set("GlacimorMoviesInstalled", lowGlacimor && (highGlacimor || wideGlacimor));
    set("LowResGlacimorMoviesInstalled", lowGlacimor);
    set("HighResGlacimorMoviesInstalled", highGlacimor);
    set("1280ResGlacimorMoviesInstalled", wideGlacimor);
    set("PatchedGlacimorMoviesInstalled",
        AllFiles(movies, {"ARD_Veilbreak_800.avi", "ARD_Veilbreak_1024.avi"}));
    set("PyrrethMoviesInstalled", lowPyrreth && highPyrreth);
    set("LowResPyrrethMoviesInstalled", lowPyrreth);
    set("HighResPyrrethMoviesInstalled", highPyrreth);
    set("OrvaleMoviesInstalled", lowOrvale && highOrvale);
    set("LowResOrvaleMoviesInstalled", lowOrvale);
    set("HighResOrvaleMoviesInstalled", highOrvale);
}

// The launcher's name is appended directly, so folder must end with a separator. Only
// "InstallPath" decides the result: if it fails, nothing more is stored or saved, while a failure
// of "GamePath" is ignored.
bool StoreGamePath(const std::string& folder)
{
    if (!SRegSetValueAlias(k_gameKey, "InstallPath", folder.c_str(), SReg::k_localMachine))
        return false;
    static_cast<void>(SRegSetValueAlias(k_gameKey, "GamePath", (folder + k_gameLauncherName).c_str(),
                                        SReg::k_localMachine));
    SRegSaveAll();
    return true;
}
