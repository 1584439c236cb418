// Private to the storage sources: the process-wide storage state that
// Initialize makes and StopStorageThread ends.
#pragma once

#include "StorageEntry.h"

#include <deque>
#include <map>

namespace Quorvane::Streaming::Storage
{
/// Puts in (or takes out) the hook through which repair on demand marks
/// ranges of a streamed archive's container not local.
void InstallRepairHook(bool install);

/// One element of the storage queue.
struct StorageCommand
{
    static constexpr int32 k_localWrite = 1;
    int32 kind = k_localWrite;
    /// Counted reference, released when the command is done.
    StorageEntry* entry = nullptr;
    std::unique_ptr<uint8[]> buffer;
    int64 offset = 0;
    uint32 length = 0;
};

/// The registry and the storage queue, guarded by the storage mutex.
struct Registry
{
    std::map<std::string, StorageEntry*> entries QVN_GUARDED_BY(StorageMutex());
    std::deque<StorageCommand> queue QVN_GUARDED_BY(StorageMutex());
    Lock::Event event{};
    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{false};

    /// The state while storage runs; null otherwise.
    static Registry* s_registry QVN_GUARDED_BY(StorageMutex());

    static void Raise(StorageEntry* entry) { entry->m_references.fetch_add(1); }
    /// Lowers the count; the storage mutex is held. True when it reached 0.
    static bool Lower(StorageEntry* entry) { return entry->m_references.fetch_sub(1) == 1; }
    static bool IsOrphan(const StorageEntry* entry) QVN_REQUIRES(StorageMutex()) { return entry->m_orphan; }
    static void MakeOrphan(StorageEntry* entry) QVN_REQUIRES(StorageMutex()) { entry->m_orphan = true; }
};
} // namespace Quorvane::Streaming::Storage
