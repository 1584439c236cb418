// What the install sequence asks of the install records: committing the
// changes the conflict manager planned, logging them, undoing them, and the
// temporary leftovers it recorded. The default is the empty model of an
// installation that planned nothing; the records install the real one with
// SetEngineRecords.
#pragma once

#include "Engine/InstallerStatus.h"

#include <string>
#include <vector>

class EngineRecords
{
public:
    EngineRecords() = default;
    virtual ~EngineRecords() = default;
    EngineRecords(const EngineRecords&) = delete;
    EngineRecords& operator=(const EngineRecords&) = delete;

    /// Commits the planned changes; appends its problems; true on success.
    virtual bool ResolveConflicts(std::vector<InstallerStatus>& statuses);
    /// Writes the change lines of the install log.
    virtual void LogChanges();
    /// Undoes the recorded changes; appends what could not be undone.
    virtual void Rollback(std::vector<InstallerStatus>& statuses);
    /// Native paths of the temporary files the installation left behind.
    virtual std::vector<std::string> RecordedLeftovers();
};

/// The process-wide records; the empty model until SetEngineRecords.
EngineRecords& GetEngineRecords();
/// Installs records (not owned); null restores the empty model.
void SetEngineRecords(EngineRecords* records);
