// The install records as the engine sees them: the conflict manager's plan,
// commit, change log and rollback, over the install state's archives,
// checkpoint and written bytes.
#pragma once

#include "Engine/EngineRecords.h"

class ConflictManager;
class InstallerState;

class ConflictRecords : public EngineRecords
{
public:
    /// Hands the manager what its commit needs of the install state.
    ConflictRecords(ConflictManager& manager, InstallerState& state);

    bool ResolveConflicts(std::vector<InstallerStatus>& statuses) override;
    void LogChanges() override;
    void Rollback(std::vector<InstallerStatus>& statuses) override;
    /// The temporary and displaced names of the planned objects that still
    /// differ from their final names: what a commit could not finish.
    std::vector<std::string> RecordedLeftovers() override;
    void CreateAllObjects(std::vector<InstallerStatus>& statuses) override;
    void Reset() override;

    /// The install report is the install log's.
    bool IsLogEmpty() override;
    std::string GetLogFilePath() override;
    InstallerStatus LoadReport(const std::string& path) override;
    InstallerStatus WriteLog(const std::string& path) override;
    void ClearLog() override;

private:
    void Connect();

    ConflictManager& m_manager;
    InstallerState& m_state;
};
