// The installer build's pieces of the streaming layer: storage entries with
// partial files behind the layer's open, close, positional reads and writes
// and flush. The partial file is the streamed file itself, at its own path:
// its data, presence bitmap and trailer. Every open of one streamed file
// returns the same record; the last close releases it.

#include "InstallerStreaming.h"
#include "Packages/Streaming/FileManifest.h"
#include "Packages/Streaming/Filestack_StreamingPriv.h"
#include "Quorvane/ErrorStack.h"
#include "StorageEntry.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace Quorvane::Streaming
{
namespace
{
using System_File::Stacked::FileParms;
using System_File::Stacked::Forward;
namespace Op = System_File::Stacked::Op;

const char k_openFailed[] = "FileStack_Streaming::StreamingOpen - Unable to open the storage file";

std::atomic<bool> s_writesEnabled{false};

/// The layer's view of one streamed file: its storage entry (one reference
/// held) and the record that every open of it shares.
class InstallerFile final : public StreamedFile
{
public:
    explicit InstallerFile(Storage::StorageEntry* entry) : m_entry(entry) { Storage::AddReference(entry); }
    ~InstallerFile() override { Storage::ReleaseEntry(m_entry); }
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    bool Fetch(const Storage::Range& range) override { return Storage::FetchQueuedRange(m_entry, range); }
    void SetRangeState(const Storage::Range& range, int32 state) override
    {
        Storage::SetFetchState(m_entry, range, state);
    }
    int32 ChunkSize() const override { return static_cast<int32>(m_entry->chunkSize); }

    std::vector<Storage::Range> Ranges(int64 position, int64 length) override
    {
        return Storage::GetRange(m_entry, position, length, true);
    }
    bool Read(File::StreamRecord*, void* destination, int64 position, uint32 length) override
    {
        return Storage::Read(m_entry, destination, position, length);
    }
    bool Write(File::StreamRecord*, const void* source, int64 position, uint32 length) override
    {
        return Storage::Write(m_entry, static_cast<uint8*>(const_cast<void*>(source)), position, length,
                              false);
    }
    bool FlushStorage(File::StreamRecord*) override
    {
        Lock::CapabilityHold<Lock::RMutex> hold(Storage::StorageMutex());
        return m_entry->store == nullptr || m_entry->store->FlushBitmap();
    }
    bool MakeRemote(int64 position, int64 length) override
    {
        return Storage::SetRangeState(m_entry, position, length, Storage::ChunkState::k_absent);
    }
    int64 Size() const override
    {
        Lock::CapabilityHold<Lock::RMutex> hold(Storage::StorageMutex());
        return m_entry->size;
    }

    /// A positional write of the file's own bytes (a repack target writing
    /// into a streamed archive): they become present in the partial file.
    bool WriteBytes(const void* source, int64 position, uint32 length)
    {
        Lock::CapabilityHold<Lock::RMutex> hold(Storage::StorageMutex());
        return m_entry->store != nullptr && m_entry->store->Write(source, position, length);
    }

    Storage::StorageEntry* Entry() const { return m_entry; }

    /// Guards the shared record and the count of opens.
    std::mutex openMutex;
    File::StreamRecord* openRecord = nullptr;
    int openCount = 0;

private:
    Storage::StorageEntry* m_entry;
};

class InstallerStreaming final : public BuildStreaming
{
public:
    bool StartStorage(const char*, bool, bool) override { return Storage::Initialize(); }

    void ShutdownStorage() override
    {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_files.clear();
        }
        Storage::StopStorageThread();
    }

    bool IsStreamedFile(const char* path) override
    {
        return path != nullptr && Storage::FindEntry(System_File::GetInode(path)) != nullptr;
    }

    std::shared_ptr<StreamedFile> FileForPath(const char* path) override
    {
        return path == nullptr ? nullptr : FileOf(System_File::GetInode(path), false);
    }

    bool Open(File::Filesystem* layer, FileParms* parms, const StreamedItem& item) override
    {
        std::shared_ptr<InstallerFile> file = FileOf(item.key, true);
        if (file == nullptr)
            return Forward(layer, parms);
        std::lock_guard<std::mutex> hold(file->openMutex);
        if (file->openCount > 0)
        {
            ++file->openCount;
            parms->file = file->openRecord;
            return true;
        }
        // First open: the entry's partial file, unless it holds this file already.
        const auto version = static_cast<uint32>(std::strtoul(item.version.c_str(), nullptr, 10));
        Storage::StorageEntry* entry = file->Entry();
        bool matches = false;
        {
            Lock::CapabilityHold<Lock::RMutex> storage(Storage::StorageMutex());
            matches = entry->store != nullptr && entry->store->Matches(parms->path, item.size, version);
        }
        if (!matches)
        {
            std::unique_ptr<Quorvane::Storage::PartialFile> store =
                Quorvane::Storage::OpenPartialFile(layer->next, parms->path, item.size, version);
            if (store == nullptr)
            {
                File::AddToLastErrorStack(0, k_openFailed, k_errorCategory);
                return Forward(layer, parms);
            }
            entry->SetBackingStore(std::move(store), item.size);
            entry->CreateCacheSource(item.key, item.size);
            entry->CreateHttpSource(item.key, item.size);
        }
        // The record's own descriptor is a second open of the partial file;
        // every read and write of the streamed bytes goes through storage.
        File::StreamRecord* stream = NewStreamedRecord(parms->path, item.key);
        FileParms below(Op::open);
        below.path = parms->path;
        below.mode = GetStreamingMode(parms->mode) & ~(File::Mode::create | File::Mode::truncate);
        below.file = stream;
        if (!Forward(layer, &below))
        {
            FreeStreamedRecord(stream);
            return Forward(layer, parms);
        }
        PrepareStreamedRecord(stream, file, item.size);
        file->openRecord = stream;
        file->openCount = 1;
        parms->file = stream;
        return true;
    }

    bool Close(File::Filesystem* layer, FileParms* parms) override
    {
        const std::shared_ptr<StreamedFile> streamed = StreamedFileOf(parms->file);
        auto* file = static_cast<InstallerFile*>(streamed.get());
        {
            std::lock_guard<std::mutex> hold(file->openMutex);
            if (--file->openCount > 0)
                return true;
            file->openRecord = nullptr;
        }
        file->FlushStorage(parms->file);
        DropStreamingInfo(parms->file);
        return Forward(layer, parms);
    }

    bool ReadP(File::Filesystem* layer, FileParms* parms) override
    {
        // With no server to fetch from, a read that would wait for missing
        // bytes fails at once instead of queueing downloads that cannot run.
        if (ReadWaits(parms->flags) && !ManifestInfo::Get()->HasServers() && NeedsDownload(parms))
        {
            parms->count = 0;
            return false;
        }
        return StandardReadP(layer, parms);
    }

    bool WriteP(File::Filesystem* layer, FileParms* parms) override
    {
        if ((parms->flags & k_writeToStorage) != 0)
            return StandardWriteP(layer, parms);
        const std::shared_ptr<StreamedFile> streamed = StreamedFileOf(parms->file);
        const int wanted = parms->count;
        parms->count = 0;
        if (streamed == nullptr || !s_writesEnabled.load() || wanted < 0 || parms->buffer == nullptr)
            return false;
        if (!static_cast<InstallerFile*>(streamed.get())
                 ->WriteBytes(parms->buffer, parms->position, static_cast<uint32>(wanted)))
            return false;
        parms->count = wanted;
        return true;
    }

    bool Flush(File::Filesystem*, FileParms*) override { return true; }

private:
    /// Some chunk of the read's span is absent or waits in a queue.
    static bool NeedsDownload(const FileParms* parms)
    {
        const std::shared_ptr<StreamedFile> file = StreamedFileOf(parms->file);
        if (file == nullptr || parms->count <= 0)
            return false;
        const std::vector<Storage::Range> ranges = file->Ranges(parms->position, parms->count);
        return std::any_of(ranges.begin(), ranges.end(),
                           [](const Storage::Range& range) {
                               return range.kind == Storage::Range::k_missing ||
                                      range.kind == Storage::Range::k_queued;
                           });
    }

    /// The layer's file of an entry, made (with the entry) when asked.
    std::shared_ptr<InstallerFile> FileOf(const std::string& key, bool make)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        std::weak_ptr<InstallerFile>& slot = m_files[key];
        if (std::shared_ptr<InstallerFile> file = slot.lock())
            return file;
        if (!make)
        {
            m_files.erase(key);
            return nullptr;
        }
        Storage::EntryReference entry(Storage::AcquireEntry(key));
        if (!entry)
            return nullptr;
        auto file = std::make_shared<InstallerFile>(entry.Get());
        slot = file;
        return file;
    }

    std::mutex m_mutex;
    std::map<std::string, std::weak_ptr<InstallerFile>> m_files;
};
} // namespace

void SetWritesToStreamedFilesEnabled(bool enabled)
{
    s_writesEnabled.store(enabled);
}

BuildStreaming& BuildStreaming::Get()
{
    // Never destroyed: streaming may be shut down by the exit handlers,
    // after static objects have gone.
    static auto* const s_build = new InstallerStreaming;
    return *s_build;
}
} // namespace Quorvane::Streaming
