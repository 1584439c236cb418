// Private header of the launcher build's storage: what its start-up, its
// entries and its storage thread share.
#pragma once

#include "Packages/Streaming/StoragePriv.h"

#include <atomic>

namespace Quorvane::Streaming::Storage
{
/// Some chunk was queued for writing, or an entry changed, since the storage
/// file was last rewritten whole.
std::atomic<bool>& StorageChanged();

/// Starts the storage thread "Streaming Storage Thread"; false when it
/// cannot be started.
bool StartStorageThread();
/// Asks the storage thread to end and waits until it has. Call without the
/// storage lock.
void StopStorageThread();
/// Frees every queued write without performing it.
void DropQueuedWrites() QVN_REQUIRES(StorageMutex());
/// The bytes of the queued write of the entry's chunk at chunkStart, and
/// their number; null when none waits.
const uint8* QueuedChunkBytes(const STORAGE_INFO* entry, int64 chunkStart, int32& length)
    QVN_REQUIRES(StorageMutex());
} // namespace Quorvane::Streaming::Storage
