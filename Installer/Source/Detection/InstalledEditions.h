// What is installed in the game folder, as conditions the install script's
// `if` and `dataset` blocks test: the editions, the installed locale and the
// cinematic sets; and the record of the game folder in the registry
// emulation.
#pragma once

#include <string>

class Conditions;

/// The game's launcher bundle, recorded beside the game folder.
extern const char* const k_gameLauncherName;

/// Sets the edition, "Install-", locale and movie conditions in conditions
/// (the process-wide set) from the game folder recorded under the product
/// data's BaseInstallRegistryKey, and defines ExistingLocaleCode in Symbols
/// for the first locale found. Only sets: clearing conditions of an earlier
/// call is the caller's business (the edition conditions are set either
/// way).
void DetectInstalledEditions(Conditions& conditions);

/// Records folder as the game's folder ("InstallPath", and "GamePath" with
/// the launcher) in the machine-wide registry and saves it; false when the
/// first value could not be stored.
bool StoreGamePath(const std::string& folder);
