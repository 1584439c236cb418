// What the install sequence asks of the install records: committing the
// changes the conflict manager planned, logging them, undoing them, and the
// temporary leftovers it recorded, and the install report. The process-wide
// records are the conflict manager's (Records/ConflictRecords); tests put
// their own in with SetEngineRecords. The base class is the empty model of
// an installation that planned nothing.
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
    /// Makes the planned files and folders under their temporary names;
    /// appends its problems.
    virtual void CreateAllObjects(std::vector<InstallerStatus>& statuses);
    /// Forgets the planned changes: a new installation starts.
    virtual void Reset();

    // The install report ----------------------------------------------------

    virtual bool IsLogEmpty();
    /// The report's path; empty when no report is kept.
    virtual std::string GetLogFilePath();
    /// Takes the report at path as the one this installation continues.
    virtual InstallerStatus LoadReport(const std::string& path);
    /// Writes the report with this installation's lines.
    virtual InstallerStatus WriteLog(const std::string& path);
    /// Empties the log's lines.
    virtual void ClearLog();
};

/// The process-wide records: the conflict manager's unless SetEngineRecords
/// put others in.
EngineRecords& GetEngineRecords();
/// Installs records (not owned); null restores the conflict manager's.
void SetEngineRecords(EngineRecords* records);
