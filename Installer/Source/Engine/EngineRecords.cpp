#include "Engine/EngineRecords.h"

#include <atomic>

bool EngineRecords::ResolveConflicts(std::vector<InstallerStatus>& /*statuses*/)
{
    return true;
}

void EngineRecords::LogChanges() {}

void EngineRecords::Rollback(std::vector<InstallerStatus>& /*statuses*/) {}

std::vector<std::string> EngineRecords::RecordedLeftovers()
{
    return {};
}

namespace
{
EngineRecords& EmptyRecords()
{
    static EngineRecords s_empty;
    return s_empty;
}

std::atomic<EngineRecords*> s_records{nullptr};
} // namespace

EngineRecords& GetEngineRecords()
{
    EngineRecords* records = s_records.load(std::memory_order_acquire);
    return records != nullptr ? *records : EmptyRecords();
}

void SetEngineRecords(EngineRecords* records)
{
    s_records.store(records, std::memory_order_release);
}
