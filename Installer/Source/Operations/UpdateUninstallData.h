// Operations on the uninstall data of an installed game: `update_uninstall_data`
// rewrites the uninstall data file of a game this installation adds to, so
// that it lists what the installation creates and no longer lists what it
// removes; `update_add_remove_programs_version` takes its attributes and does
// nothing on this system, which has no list of installed programs to update.
#pragma once

#include "AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerStatus.h"

#include <string>

class UpdateUninstallData : public FileOperation
{
public:
    /// Bytes the rewritten file may take, and its share of the install
    /// duration before the shares are scaled.
    static constexpr Quorvane::uint64 k_diskSpace = 65536;
    static constexpr float k_weight = 262144.0f;

    static InstallerStatus Create(FileOperation*& out, const char* const* attributes);
    static const AttributeParser<UpdateUninstallData>& Attributes();

    /// An error without a path.
    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    /// Declares the file as replaced in this pass when a file stands at the
    /// path before it; otherwise (or outside a target folder) the operation
    /// does nothing later.
    InstallerStatus ConflictCheck() override;
    /// Rewrites the file before the pass into its working path in the pass,
    /// with the net changes of the whole installation. Never fails the
    /// installation: a failure is a warning, and the file keeps its old text.
    InstallerStatus Execute() override;

    /// The `path` attribute: the file, relative to the current target folder.
    InstallerStatus SetPath(const char* value);

    const std::string& GetPath() const { return m_path; }
    bool IsSkipped() const { return m_skip; }

private:
    std::string m_path;
    bool m_skip = false;
};

class UpdateAddRemoveProgramsVersion : public FileOperation
{
public:
    static InstallerStatus Create(FileOperation*& out, const char* const* attributes);
    static const AttributeParser<UpdateAddRemoveProgramsVersion>& Attributes();

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }

    InstallerStatus SetProduct(const char* value);
    InstallerStatus SetVersion(const char* value);

    const std::string& GetProduct() const { return m_product; }
    const std::string& GetVersion() const { return m_version; }

private:
    std::string m_version;
    std::string m_product;
};

/// Registers the factories of both classes with the install-script parser's
/// registry.
void RegisterUninstallDataOperations();
