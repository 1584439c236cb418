#include "Operations/UpdateUninstallData.h"

#include "Engine/ByteBuffer.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationFactories.h"
#include "Engine/SymbolTable.h"
#include "Records/ConflictManager.h"
#include "Records/InstallerFile.h"
#include "Records/UninstallData.h"

namespace
{
/// Hands the new operation to the parser first: it is kept even when an
/// attribute is refused, so the parser can report where.
template <class T> InstallerStatus CreateWithAttributes(FileOperation*& out, const char* const* attributes)
{
    T* operation = new T();
    out = operation;
    return T::Attributes().Parse(*operation, attributes);
}

/// The file at path in the current pass, from the current target folder
/// (script form, ending with a separator).
std::string FullPath(const std::string& path)
{
    return InstallerState::Get().GetLocation(InstallerState::k_targetFolder) + path;
}

/// Gives the working file the old file's bytes again. The commit puts the
/// working file in place of the old one, so without this a failed rewrite
/// would leave the game with an empty or cut uninstall data file.
void RestoreOldText(const std::string& oldPath, const std::string& newPath)
{
    ByteBuffer text;
    if (ReadFileContents(oldPath.c_str(), text).Failed())
        return;
    InstallerFile file;
    if (!file.Create(newPath.c_str()).Failed())
        file.Overwrite(text.size, text.data.get());
    file.Close();
}
} // namespace

InstallerStatus UpdateUninstallData::Create(FileOperation*& out, const char* const* attributes)
{
    return CreateWithAttributes<UpdateUninstallData>(out, attributes);
}

const AttributeParser<UpdateUninstallData>& UpdateUninstallData::Attributes()
{
    static const AttributeParser<UpdateUninstallData> s_table{{"path", &UpdateUninstallData::SetPath}};
    return s_table;
}

InstallerStatus UpdateUninstallData::SetPath(const char* value)
{
    m_path = ExpandedAttribute(value);
    return InstallerStatus();
}

InstallerStatus UpdateUninstallData::Validate()
{
    if (m_path.empty())
        return InstallerStatus(
            FormatMessage("Path not specified. {ContactTechSupport} (UpdateUninstallData::Validate)"));
    return InstallerStatus();
}

InstallerStatus UpdateUninstallData::CalculateDiskSpaceAndInstallDuration()
{
    diskSpace = k_diskSpace;
    weight = k_weight;
    return InstallerStatus();
}

InstallerStatus UpdateUninstallData::ConflictCheck()
{
    if (InstallerState::Get().GetLocation(InstallerState::k_targetFolder).empty())
    {
        m_skip = true;
        return InstallerStatus();
    }
    const unsigned pass = InstallerState::Get().GetPassNumber();
    const std::string full = FullPath(m_path);
    ConflictManager& manager = ConflictManager::Get();
    if (manager.GetStateBeforePass(pass, full) != 1)
    {
        m_skip = true;
        return InstallerStatus();
    }
    return manager.AddFileNonfatal(pass, full, UninstallInfo::Deferred(), ConflictResolution::Replace(),
                                   false);
}

InstallerStatus UpdateUninstallData::Execute()
{
    if (m_skip)
        return InstallerStatus();
    const unsigned pass = InstallerState::Get().GetPassNumber();
    const std::string full = FullPath(m_path);
    ConflictManager& manager = ConflictManager::Get();
    const std::string oldPath = manager.GetObjectBeforePass(pass, full);
    const std::string newPath = manager.GetObject(pass, full);
    UninstallXMLUpdater updater;
    updater.CollectNetChanges(manager);
    InstallerStatus result = updater.Update(oldPath.c_str(), newPath.c_str());
    if (!result.Failed())
        return result;
    RestoreOldText(oldPath, newPath);
    // The game stays installed and removable with its old list: a warning.
    result.level = InstallerStatus::k_warning;
    result.action = InstallerStatus::Action();
    return result;
}

InstallerStatus UpdateAddRemoveProgramsVersion::Create(FileOperation*& out, const char* const* attributes)
{
    return CreateWithAttributes<UpdateAddRemoveProgramsVersion>(out, attributes);
}

const AttributeParser<UpdateAddRemoveProgramsVersion>& UpdateAddRemoveProgramsVersion::Attributes()
{
    static const AttributeParser<UpdateAddRemoveProgramsVersion> s_table{
        {"product", &UpdateAddRemoveProgramsVersion::SetProduct},
        {"version", &UpdateAddRemoveProgramsVersion::SetVersion}};
    return s_table;
}

InstallerStatus UpdateAddRemoveProgramsVersion::SetProduct(const char* value)
{
    m_product = ExpandedAttribute(value);
    return InstallerStatus();
}

InstallerStatus UpdateAddRemoveProgramsVersion::SetVersion(const char* value)
{
    m_version = ExpandedAttribute(value);
    return InstallerStatus();
}

void RegisterUninstallDataOperations()
{
    RegisterOperationFactory(OperationClass::UpdateUninstallData, UpdateUninstallData::Create);
    RegisterOperationFactory(OperationClass::UpdateAddRemoveProgramsVersion,
                             UpdateAddRemoveProgramsVersion::Create);
}
