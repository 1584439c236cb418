/*
 * Provides the do-nothing defaults of the install records and the access to the records in use. Of
 * the defaults, only the test for an empty log and its clearing touch real state, the shared
 * InstallLog. GetEngineRecords returns the installed object, or else a ConflictRecords built on
 * first need.
 */
#include "Engine/EngineRecords.h"

#include "Engine/InstallerState.h"
#include "Records/ConflictManager.h"
#include "Records/ConflictRecords.h"
#include "Records/InstallLog.h"

#include <atomic>

bool EngineRecords::ResolveConflicts(std::vector<InstallerStatus>& /*statuses*/)
{
    // Nothing is planned here, so nothing can fail and the caller carries on.
    return true;
}

void EngineRecords::LogChanges() {}

void EngineRecords::Rollback(std::vector<InstallerStatus>& /*statuses*/) {}

std::vector<std::string> EngineRecords::RecordedLeftovers()
{
    return {};
}

void EngineRecords::CreateAllObjects(std::vector<InstallerStatus>& /*statuses*/) {}

void EngineRecords::Reset() {}

bool EngineRecords::IsLogEmpty()
{
    return InstallLog::Get().Lines().empty();
}

std::string EngineRecords::GetLogFilePath()
{
    return std::string();
}

InstallerStatus EngineRecords::LoadReport(const std::string& /*path*/)
{
    return InstallerStatus();
}

InstallerStatus EngineRecords::WriteLog(const std::string& /*path*/)
{
    return InstallerStatus();
}

void EngineRecords::ClearLog()
{
    InstallLog::Get().Clear();
}

namespace
{
EngineRecords& ProcessRecords()
{
    // Bound for good to the process-wide manager and state, which are both obtained before this
    // object is built.
    static ConflictRecords s_records(ConflictManager::Get(), InstallerState::Get());
    return s_records;
}

std::atomic<EngineRecords*> s_records{nullptr};
} // namespace

EngineRecords& GetEngineRecords()
{
    EngineRecords* records = s_records.load(std::memory_order_acquire);
    return records != nullptr ? *records : ProcessRecords();
}

void SetEngineRecords(EngineRecords* records)
{
    s_records.store(records, std::memory_order_release);
}
