// The one process-wide engine: the operation list of the install script and
// the engine's queries on it.
#pragma once

#include "Engine/FileOperation.h"
#include "Quorvane/Types.h"

#include <memory>
#include <string>
#include <vector>

class InstallerEngine
{
public:
    static InstallerEngine& Get();

    /// Appends; the list owns the operation.
    void AddOperation(FileOperation* operation);
    void AddOperation(std::unique_ptr<FileOperation> operation);
    /// Destroys every operation in list order; the total becomes 0.
    void ClearOperations();
    bool HasNoOperations() const { return m_operations.empty(); }
    const std::vector<std::unique_ptr<FileOperation>>& Operations() const { return m_operations; }

    /// The total of the last disk-space pass.
    Quorvane::uint64 GetTotalDiskSpace() const { return m_totalDiskSpace; }
    void SetTotalDiskSpace(Quorvane::uint64 bytes) { m_totalDiskSpace = bytes; }

    /// Bytes the installation needs: the product data's "RequiredSpace" when
    /// it is a plain decimal number (blanks around it allowed), otherwise the
    /// computed total; a value that is not a number is logged.
    Quorvane::uint64 GetRequiredSpace() const;
    /// What the product demands of the install folder: 0 nothing, 1 it must
    /// exist, 2 it must be new, 3 not inside the game's folder, 4 not inside
    /// the game's folder and new.
    int GetFolderRequirement() const;

private:
    InstallerEngine() = default;

    std::vector<std::unique_ptr<FileOperation>> m_operations;
    Quorvane::uint64 m_totalDiskSpace = 0;
};

/// Normalises the folder path in place (native form ending with '/') and
/// tells whether it is an existing game folder.
bool IsExistingGameFolder(std::string& path);
/// The path of the install script inside the installer data, fixed at first
/// use: "{InstallerFileListPath}" of Symbols when defined.
const std::string& GetInstallScriptPath();
