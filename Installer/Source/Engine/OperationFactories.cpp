/*
 * Maps each operation class to its display name and to a replaceable factory function. The enum
 * value serves as the index into two parallel tables, and the public functions first pass it
 * through Index, which turns values outside the tables into k_count. Lookups and registrations use
 * atomic slots, so they need no lock.
 */
#include "Engine/OperationFactories.h"

#include <array>
#include <atomic>

namespace
{
constexpr size_t k_count = static_cast<size_t>(OperationClass::count);

// The order must follow OperationClass exactly, since the position is the only link between them:
// Log is value 29 and finds "Installer::Log" at index 29. A new class needs its name at the same
// position; a missing one would leave a null pointer at the end.
const char* const k_names[k_count] = {"BeginInstall",
                                      "FinishInstall",
                                      "OpenPass",
                                      "RequestCD",
                                      "CloseCD",
                                      "OpenBasePath",
                                      "CloseBasePath",
                                      "OpenSourcePath",
                                      "CloseSourcePath",
                                      "OpenTargetPath",
                                      "CloseTargetPath",
                                      "OpenArchive",
                                      "CloseArchive",
                                      "OpenRepackTarget",
                                      "CloseRepackTarget",
                                      "BeginNonfatal",
                                      "EndNonfatal",
                                      "Repack",
                                      "CreateShortcut",
                                      "CreateRegistryKey",
                                      "RemoveRegistryKey",
                                      "InstallDirectX",
                                      "CreateAddRemoveProgramsEntry",
                                      "UpdateAddRemoveProgramsVersion",
                                      "MustExist",
                                      "CreateFolder",
                                      "DeleteFile",
                                      "Flunk",
                                      "Warn",
                                      "Installer::Log",
                                      "ProgressMessage",
                                      "LaunchOnShutdown",
                                      "PadInstallSize",
                                      "CreateUninstallData",
                                      "UpdateUninstallData",
                                      "CreateStreamingManifest",
                                      "RegisterFileAssociation",
                                      "RegisterInGamesExplorer",
                                      "GamesExplorerPlayTask",
                                      "GamesExplorerSupportTask",
                                      "WindowsFirewallAddApp"};

// The slots are null before dynamic initialisation starts, so a factory registered by another
// file's static initialiser is not overwritten.
std::array<std::atomic<OperationFactory>, k_count> s_factories{};

// The conversion to size_t turns a negative value into a huge one, so a single comparison catches
// both ends. OperationClass::count itself also yields k_count.
size_t Index(OperationClass kind)
{
    const auto index = static_cast<size_t>(kind);
    return index < k_count ? index : k_count;
}
} // namespace

const char* OperationClassName(OperationClass kind)
{
    const size_t index = Index(kind);
    return index < k_count ? k_names[index] : "";
}

OperationFactory RegisterOperationFactory(OperationClass kind, OperationFactory factory)
{
    const size_t index = Index(kind);
    // The exchange swaps the factory and returns the old one in one step. Null means either that
    // the slot was empty or that the class was out of range and nothing was stored.
    return index < k_count ? s_factories[index].exchange(factory) : nullptr;
}

// Returns null for an unregistered or out-of-range class, so callers must test the result before
// calling it.
OperationFactory GetOperationFactory(OperationClass kind)
{
    const size_t index = Index(kind);
    return index < k_count ? s_factories[index].load() : nullptr;
}
