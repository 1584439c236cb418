// The launcher build's storage start-up and entries: the two modes, the
// shared storage file read at start-up and written back, and the entries of
// the streamed files with their references.

#include "Packages/Streaming/FileManifest.h"
#include "Packages/Streaming/Filestack_StreamingNamesPriv.h"
#include "Packages/Streaming/StorageThreadPriv.h"

#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Log.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace Quorvane::Streaming::Storage
{
namespace
{
using StorageMap = std::map<std::string, STORAGE_INFO>;

std::atomic<int32> s_Chunk_Size{k_defaultChunkSize};
std::atomic<bool> s_isCombinedStorPart{true};
std::atomic<bool> s_isPreallocatedPart{false};
std::atomic<bool> s_storageReady{false};

std::unique_ptr<StorageMap> s_StorageMap QVN_GUARDED_BY(StorageMutex());
File::StreamRecord* s_StorageFile QVN_GUARDED_BY(StorageMutex()) = nullptr;

void PushError(const char* text)
{
    File::AddToLastErrorStack(0, text, k_errorCategory);
}

/// The map, the thread and the ready flag: what both forms of start-up do
/// first.
void Start()
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    s_StorageMap = std::make_unique<StorageMap>();
    StorageChanged() = false;
    if (!StartStorageThread())
        Log::Printf(Log::k_classDefault, "Streaming", "Storage: the storage thread did not start\n");
    s_storageReady = true;
}

bool Stored(const STORAGE_INFO& entry) QVN_REQUIRES(StorageMutex())
{
    return (entry.flags & k_flagNotStored) == 0;
}

int64 RecordEnd(const STORAGE_INFO& entry) QVN_REQUIRES(StorageMutex())
{
    return entry.recordOffset + static_cast<int64>(k_storageEntryHeaderSize) +
           static_cast<int64>(k_storageChunkRecordSize * entry.chunks.size());
}

uint32 StoredEntries() QVN_REQUIRES(StorageMutex())
{
    uint32 count = 0;
    for (const auto& [key, entry] : *s_StorageMap)
        count += Stored(entry) ? 1 : 0;
    return count;
}

bool WriteStorageFile(File::Filesystem* layer, const std::vector<uint8>& bytes, int64 at)
    QVN_REQUIRES(StorageMutex())
{
    return s_StorageFile != nullptr && WriteAt(layer, s_StorageFile, bytes.data(), at, bytes.size());
}

void CloseStorageFile() QVN_REQUIRES(StorageMutex())
{
    if (s_StorageFile != nullptr)
        File::Close(s_StorageFile);
    s_StorageFile = nullptr;
}

/// Reads the loaded storage file into the map.
bool TakeEntries(const uint8* data, size_t size) QVN_REQUIRES(StorageMutex())
{
    std::vector<STORAGE_INFO> entries;
    if (!ParseStorageFile(data, size, entries))
        return false;
    for (STORAGE_INFO& entry : entries)
    {
        const std::string key = System_File::GetInode(entry.path);
        // A path recorded twice keeps its first record; the rewrite on the
        // next flush drops the other.
        if (!s_StorageMap->emplace(key, std::move(entry)).second)
            StorageChanged() = true;
    }
    return true;
}

/// Opens, loads and reads the first candidate of the storage file's name
/// that exists and that no other instance holds. opened names the candidate
/// that was opened, if any; true when its entries are in the map.
bool LoadStorageFile(const char* path, std::string& opened) QVN_REQUIRES(StorageMutex())
{
    char candidate[1024];
    for (int32 attempt = 0; attempt < k_uniqueNameTries; ++attempt)
    {
        GetPathWithStreamingUniqueId(candidate, sizeof candidate, path, "");
        const bool locking = System_File::EnableFileLocking(true);
        if (File::Exists(candidate) == File::k_kindNone)
        {
            System_File::EnableFileLocking(locking);
            return false;
        }
        File::StreamRecord* file = nullptr;
        const bool open =
            File::Open(candidate, File::Mode::read | File::Mode::write | File::Mode::mustexist, file);
        System_File::EnableFileLocking(locking);
        if (!open)
        {
            // Another instance holds this one.
            NewUniqueId();
            continue;
        }
        s_StorageFile = file;
        opened = candidate;
        void* data = nullptr;
        unsigned int size = 0;
        if (!System_File::LoadFile(file, &data, &size))
            return false;
        const bool read = TakeEntries(static_cast<const uint8*>(data), size);
        System_File::UnloadFile(data);
        return read;
    }
    return false;
}
} // namespace

std::atomic<bool>& StorageChanged()
{
    static std::atomic<bool> s_storageChanged{false};
    return s_storageChanged;
}

bool Initialize(const char* storageFile, bool strict)
{
    s_isCombinedStorPart = false;
    s_isPreallocatedPart = false;
    if (s_storageReady)
    {
        PushError("Storage::Initialize - s_storageReady said we've been here");
        return false;
    }
    Start();
    char absolute[1024];
    if (storageFile == nullptr || !File::MakeAbsolutePath(storageFile, absolute, sizeof absolute, false))
    {
        PushError("Storage::Initialize - MakeAbsolutePath failed");
        return false;
    }
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    std::string opened;
    if (LoadStorageFile(storageFile, opened))
        return true;
    s_StorageMap->clear();
    if (strict)
    {
        // The caller asked for this storage file: it is kept as it is.
        CloseStorageFile();
        PushError("Storage::Initialize - Bad existing storage file");
        return false;
    }
    CloseStorageFile();
    s_isCombinedStorPart = true;
    // The candidate that was opened is the bad one; the name as given may be
    // another instance's good storage file.
    if (!opened.empty())
        File::Delete(opened.c_str());
    return true;
}

bool Initialize(bool preallocated)
{
    s_isCombinedStorPart = true;
    s_isPreallocatedPart = preallocated;
    if (!s_storageReady)
        Start();
    return true;
}

void Shutdown()
{
    if (s_storageReady)
    {
        // The thread takes the storage lock for every command: it ends
        // before the lock is held here.
        StopStorageThread();
        Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
        CloseStorageFile();
        s_storageReady = false;
    }
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    DropQueuedWrites();
    s_StorageMap.reset();
}

bool IsStorageReady()
{
    return s_storageReady;
}

void SetChunkSize(int32 size)
{
    QVN_ASSERTM(size > 0, "chunk size %d", static_cast<int>(size));
    if (size > 0)
        s_Chunk_Size = size;
}

int32 GetChunkSize()
{
    return s_Chunk_Size;
}

bool IsCombinedStorPartFile()
{
    return s_isCombinedStorPart;
}

bool IsPreallocatedPartFile()
{
    return s_isPreallocatedPart;
}

// ---------------------------------------------------------------------------
// Entries

STORAGE_INFO* Open(File::Filesystem* layer, const std::string& key, const char* path, int64 size,
                   const char* version, uint32 flags)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    if (s_StorageMap == nullptr)
        return nullptr;
    const auto found = s_StorageMap->find(key);
    if (path == nullptr)
        return found == s_StorageMap->end() ? nullptr : &found->second;
    char partName[1024];
    GetPathWithStreamingUniqueId(partName, sizeof partName, path, "part");
    if (found != s_StorageMap->end())
    {
        STORAGE_INFO& entry = found->second;
        // An entry in use stays whatever its part file looks like now.
        if (entry.fresh || entry.refCount > 0)
        {
            entry.closing = false;
            return &entry;
        }
        File::FileInfo info;
        const bool there =
            layer != nullptr ? File::GetFileInfo(layer, partName, &info) : File::GetFileInfo(partName, &info);
        if (there && info.kind == File::k_kindFile && info.size == entry.storageSize &&
            entry.logicalFileSize == size && version != nullptr && !entry.version.empty() &&
            entry.version == version)
        {
            // Checked once: from now on this run owns the part file.
            entry.fresh = true;
            entry.closing = false;
            return &entry;
        }
        DeleteInformation(&entry);
        // The erased record leaves a hole that the next read of the storage
        // file would take for an entry: the file is rewritten without it.
        if (!s_isCombinedStorPart)
        {
            StorageChanged() = true;
            SaveInformationAll(layer);
        }
    }
    // The part file's bytes belong to a map that no longer exists.
    if (!s_isCombinedStorPart)
        File::Delete(partName);
    return StorageInit(layer, key, path, size, version, flags);
}

STORAGE_INFO* StorageInit(File::Filesystem* layer, const std::string& key, const char* path, int64 size,
                          const char* version, uint32 flags)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    if (s_StorageMap == nullptr)
        return nullptr;
    STORAGE_INFO entry;
    entry.path = path != nullptr ? path : "";
    entry.version = version != nullptr ? version : "";
    entry.flags = flags;
    entry.logicalFileSize = std::max<int64>(size, 0);
    entry.chunksize = s_Chunk_Size;
    entry.fresh = true;
    SizeChunkTable(entry);
    const bool storageFile = !s_isCombinedStorPart;
    if (storageFile)
    {
        for (size_t i = 0; i < entry.chunks.size(); ++i)
            entry.chunks[i].fileOffset = static_cast<int64>(i) * entry.chunksize;
        entry.recordOffset = GetCurrentStorageFileSizeFromMap();
    }
    auto placed = s_StorageMap->insert_or_assign(key, std::move(entry));
    STORAGE_INFO* stored = &placed.first->second;
    if (storageFile)
        SaveInformation(layer, stored, -1, true);
    return stored;
}

bool DeleteInformation(STORAGE_INFO* entry)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    if (s_StorageMap == nullptr || entry == nullptr)
        return false;
    for (auto it = s_StorageMap->begin(); it != s_StorageMap->end(); ++it)
        if (&it->second == entry)
        {
            s_StorageMap->erase(it);
            return true;
        }
    return false;
}

STORAGE_INFO* Acquire(STORAGE_INFO* entry)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    if (entry == nullptr || entry->closing)
        return nullptr;
    ++entry->refCount;
    return entry;
}

void Release(STORAGE_INFO* entry)
{
    if (entry == nullptr)
        return;
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    QVN_ASSERTM(entry->refCount > 0, "Release of %s without Acquire", entry->path.c_str());
    if (entry->refCount > 0)
        --entry->refCount;
}

bool IsFileCompleted(const STORAGE_INFO* entry)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    return entry != nullptr && entry->completed;
}

bool CheckFileIsLocal(const STORAGE_INFO* entry)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    return entry != nullptr &&
           std::all_of(entry->chunks.begin(), entry->chunks.end(),
                       [](const CHUNK_INFO& chunk) { return chunk.state == ChunkState::k_local; });
}

// ---------------------------------------------------------------------------
// The storage file

bool SaveInformation(File::Filesystem* layer, STORAGE_INFO* entry, int64 index, bool whole)
{
    if (!s_storageReady || entry == nullptr)
        return false;
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    if (!Stored(*entry))
        return true;
    if (s_StorageFile == nullptr || s_StorageMap == nullptr)
        return false;
    std::vector<uint8> bytes;
    if (whole)
    {
        AppendStorageFileHeader(bytes, StoredEntries());
        std::vector<uint8> record;
        AppendStorageEntry(record, *entry);
        return WriteStorageFile(layer, bytes, 0) && WriteStorageFile(layer, record, entry->recordOffset);
    }
    // The storage size first: a part file that grew by a chunk whose record
    // never came no longer matches it, and the entry is fetched again.
    for (size_t i = 0; i < sizeof(int64); ++i)
        bytes.push_back(static_cast<uint8>(static_cast<uint64>(entry->storageSize) >> (8 * i)));
    if (!WriteStorageFile(layer, bytes,
                          entry->recordOffset + static_cast<int64>(k_storageEntryStorageSizeAt)))
        return false;
    if (index < 0 || index >= static_cast<int64>(entry->chunks.size()))
        return true;
    bytes.clear();
    AppendStorageChunkRecord(bytes, entry->chunks[static_cast<size_t>(index)]);
    return WriteStorageFile(layer, bytes,
                            entry->recordOffset + static_cast<int64>(k_storageEntryHeaderSize) +
                                static_cast<int64>(k_storageChunkRecordSize) * index);
}

bool SaveInformationAll(File::Filesystem* layer)
{
    if (!s_storageReady)
        return false;
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    if (!StorageChanged())
        return true;
    if (s_StorageFile == nullptr || s_StorageMap == nullptr)
        return false;
    std::vector<uint8> bytes;
    AppendStorageFileHeader(bytes, StoredEntries());
    for (auto& [key, entry] : *s_StorageMap)
    {
        if (!Stored(entry))
            continue;
        // Later single-record saves write where the record now lies.
        entry.recordOffset = static_cast<int64>(bytes.size());
        AppendStorageEntry(bytes, entry);
    }
    if (!WriteStorageFile(layer, bytes, 0) ||
        !SetEndOf(layer, s_StorageFile, static_cast<int64>(bytes.size())))
        return false;
    StorageChanged() = false;
    return true;
}

int64 GetCurrentStorageFileSizeFromMap()
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    int64 end = static_cast<int64>(k_storageFileHeaderSize);
    if (s_StorageMap != nullptr)
        for (const auto& [key, entry] : *s_StorageMap)
            if (Stored(entry))
                end = std::max(end, RecordEnd(entry));
    return end;
}
} // namespace Quorvane::Streaming::Storage

namespace Quorvane::Streaming
{
bool IsStreamedFile(const char* path)
{
    if (!Storage::IsStorageReady() || path == nullptr)
        return false;
    const std::string key = System_File::GetInode(path);
    Lock::CapabilityHold<Lock::RMutex> hold(Storage::StorageMutex());
    return Storage::Open(nullptr, key, nullptr, 0, nullptr, 0) != nullptr;
}

void SetStorageChunkSize(int32 size)
{
    Storage::SetChunkSize(size);
}

int32 GetStorageChunkSize()
{
    return Storage::GetChunkSize();
}

void GetActualPathWithStreaming(char* path, int32 capacity)
{
    // A preallocated part file is the streamed file itself.
    if (path == nullptr || capacity <= 0 || Storage::IsPreallocatedPartFile() || !IsStreamedFile(path))
        return;
    char part[1024];
    GetPathWithStreamingUniqueId(part, sizeof part, path, "part");
    const size_t kept = std::min(std::strlen(part), static_cast<size_t>(capacity - 1));
    std::memcpy(path, part, kept);
    path[kept] = '\0';
}
} // namespace Quorvane::Streaming
