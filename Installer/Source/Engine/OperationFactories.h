// The factories of the install script's operation classes. Each operation
// class registers one factory that builds an operation from an element's
// attribute list; the install-script parser reaches the classes only here.
// A class without a registered factory builds nothing.
#pragma once

#include "Engine/FileOperation.h"
#include "Engine/InstallerStatus.h"

/// The operation classes of the script's elements.
enum class OperationClass
{
    BeginInstall,
    FinishInstall,
    OpenPass,
    RequestCD,
    CloseCD,
    OpenBasePath,
    CloseBasePath,
    OpenSourcePath,
    CloseSourcePath,
    OpenTargetPath,
    CloseTargetPath,
    OpenArchive,
    CloseArchive,
    OpenRepackTarget,
    CloseRepackTarget,
    BeginNonfatal,
    EndNonfatal,
    Repack,
    CreateShortcut,
    CreateRegistryKey,
    RemoveRegistryKey,
    InstallDirectX,
    CreateAddRemoveProgramsEntry,
    UpdateAddRemoveProgramsVersion,
    MustExist,
    CreateFolder,
    DeleteFile,
    Flunk,
    Warn,
    Log,
    ProgressMessage,
    LaunchOnShutdown,
    PadInstallSize,
    CreateUninstallData,
    UpdateUninstallData,
    CreateStreamingManifest,
    RegisterFileAssociation,
    RegisterInGamesExplorer,
    GamesExplorerPlayTask,
    GamesExplorerSupportTask,
    WindowsFirewallAddApp,
    count
};

/// Builds one operation from the attributes (name, value, ..., null; null
/// for end tags) into out (null on entry), and returns its status.
using OperationFactory = InstallerStatus (*)(FileOperation*& out, const char* const* attributes);

/// The class's name as the log and messages show it ("Installer::Log" for Log).
const char* OperationClassName(OperationClass kind);
/// Registers (or, with null, removes) the factory of a class; returns the
/// previous one.
OperationFactory RegisterOperationFactory(OperationClass kind, OperationFactory factory);
OperationFactory GetOperationFactory(OperationClass kind);
