// The launcher build's pieces of the streaming layer: its storage (part
// files, the storage file and the storage thread, StoragePriv.h), the open
// and close of streamed files, and the download step.

#include "Packages/Streaming/Filestack_StreamingNamesPriv.h"
#include "Packages/Streaming/Filestack_StreamingPriv.h"
#include "Packages/Streaming/StoragePriv.h"

#include "Quorvane/ErrorStack.h"
#include "Quorvane/Memory.h"
#include "Quorvane/String.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace Quorvane::Streaming
{
namespace
{
using System_File::Stacked::FileParms;
using System_File::Stacked::Forward;
namespace Op = System_File::Stacked::Op;
using Storage::STORAGE_INFO;
using Storage::ChunkState::State;

/// Storage's entries live from its start to its shutdown; a StreamedFile may
/// outlive them (an archive still open after streaming stopped). Every use
/// of an entry holds this shared and checks the generation; shutting
/// storage down holds it exclusively and starts a new generation.
std::shared_mutex s_storageLife;
std::atomic<uint64> s_generation{1};

/// Every close of a streamed file flushes its record through the whole stack
/// first.
std::atomic<bool> s_StreamingFlush{true};

void Push(const char* text)
{
    File::AddToLastErrorStack(0, text, Debug::k_categoryStreaming);
}

/// The layer right below the streaming layer, or null.
File::Filesystem* LayerBelowStreaming()
{
    File::Filesystem* streaming = System_File::Stacked::Find(&System_File::Stacked::s_streamstack);
    return streaming != nullptr ? streaming->next : nullptr;
}

class StandardFile final : public StreamedFile
{
public:
    /// A chunk the download step marked, and its state before.
    struct Marked
    {
        int64 index;
        State before;
    };

    StandardFile(STORAGE_INFO* entry, File::Filesystem* below, std::string key)
        : m_entry(entry), m_below(below), m_key(std::move(key)), m_size(entry->logicalFileSize),
          m_chunkSize(entry->chunksize), m_generation(s_generation.load())
    {
    }

    std::vector<Storage::Range> Ranges(int64 position, int64 length) override
    {
        std::shared_lock<std::shared_mutex> hold(s_storageLife);
        if (!Alive())
            return {};
        return Storage::GetRange(*m_entry, position, length, true);
    }

    bool Read(File::StreamRecord* stream, void* destination, int64 position, uint32 length) override
    {
        std::shared_lock<std::shared_mutex> hold(s_storageLife);
        return Alive() &&
               Storage::Read(m_below, stream, m_entry, destination, position, static_cast<int32>(length));
    }

    bool Write(File::StreamRecord* stream, const void* source, int64 position, uint32 length) override
    {
        std::shared_lock<std::shared_mutex> hold(s_storageLife);
        if (!Alive() || position % m_chunkSize != 0)
            return false;
        // Storage takes one whole chunk per call.
        const auto* bytes = static_cast<const uint8*>(source);
        for (uint32 at = 0; at < length; at += static_cast<uint32>(m_chunkSize))
        {
            const int32 piece = static_cast<int32>(std::min<int64>(m_chunkSize, length - at));
            if (piece < m_chunkSize && position + at + piece != m_size)
                return false;
            if (!Storage::Write(m_below, stream, m_entry, const_cast<uint8*>(bytes + at), position + at,
                                piece, false))
                return false;
        }
        return true;
    }

    bool FlushStorage(File::StreamRecord*) override
    {
        // Storage commits at the file's last close; a flush of one open must
        // not stop the downloads that the other opens wait for.
        return true;
    }

    bool MakeRemote(int64 position, int64 length) override
    {
        std::shared_lock<std::shared_mutex> hold(s_storageLife);
        return Alive() &&
               Storage::SetRangeAs(*m_entry, position, length, Storage::ChunkState::k_missing, true);
    }

    int64 Size() const override { return m_size; }
    int32 ChunkSize() const override { return m_chunkSize; }
    File::StreamRecord* Stream() const override
    {
        std::shared_lock<std::shared_mutex> hold(s_storageLife);
        if (!Alive())
            return nullptr;
        Lock::CapabilityHold<Lock::RMutex> open(m_entry->entryLock);
        return m_entry->openRecord;
    }

    void SetRangeState(const Storage::Range& range, int32 state) override
    {
        std::shared_lock<std::shared_mutex> hold(s_storageLife);
        if (!Alive())
            return;
        // Only chunks that wait (missing or queued) change: one that is
        // being downloaded or is local keeps its state.
        Lock::CapabilityHold<Lock::RMutex> storage(Storage::StorageMutex());
        ForChunks(range.chunkStart, range.chunkLength,
                  [state](Storage::CHUNK_INFO& chunk)
                  {
                      if (chunk.state == Storage::ChunkState::k_missing ||
                          chunk.state == Storage::ChunkState::k_queued)
                          chunk.state =
                              state == 1 ? Storage::ChunkState::k_queued : Storage::ChunkState::k_missing;
                  });
    }

    bool Fetch(const Storage::Range& range) override { return FetchDeferData(range); }

    /// The download step: marks the chunks of the command's own span that
    /// wait (missing or queued) as being downloaded, fetches them, stores
    /// them chunk by chunk, and on failure puts back exactly what it marked.
    bool FetchDeferData(const Storage::Range& range)
    {
        std::shared_lock<std::shared_mutex> hold(s_storageLife);
        if (!Alive() || range.chunkLength <= 0)
            return false;
        STORAGE_INFO* entry = Storage::Acquire(m_entry);
        if (entry == nullptr)
            return false;
        std::vector<Marked> marked;
        File::StreamRecord* part = nullptr;
        {
            Lock::CapabilityHold<Lock::RMutex> storage(Storage::StorageMutex());
            int64 index = range.chunkStart / m_chunkSize;
            for (; index < static_cast<int64>(entry->chunks.size()) &&
                   index * m_chunkSize < range.chunkStart + range.chunkLength;
                 ++index)
            {
                Storage::CHUNK_INFO& chunk = entry->chunks[static_cast<size_t>(index)];
                if (chunk.state != Storage::ChunkState::k_missing &&
                    chunk.state != Storage::ChunkState::k_queued)
                    continue;
                marked.push_back({index, chunk.state});
                chunk.state = Storage::ChunkState::k_downloading;
            }
        }
        {
            Lock::CapabilityHold<Lock::RMutex> open(entry->entryLock);
            part = entry->openRecord;
        }
        if (marked.empty() || part == nullptr)
        {
            Restore(entry, marked);
            Storage::Release(entry);
            // Nothing left to fetch: local or on its way already.
            return part != nullptr || marked.empty();
        }
        // Fetch from the first to the last marked chunk.
        const int64 first = marked.front().index * m_chunkSize;
        const int64 end = std::min(m_size, (marked.back().index + 1) * m_chunkSize);
        std::vector<uint8> buffer(static_cast<size_t>(end - first));
        bool ok = FetchRemote(m_key, m_size, first, static_cast<int32>(end - first), buffer.data());
        if (ok)
        {
            for (const Marked& chunk : marked)
            {
                const int64 start = chunk.index * m_chunkSize;
                const int32 bytes = static_cast<int32>(std::min<int64>(m_chunkSize, m_size - start));
                ok = Storage::Write(m_below, part, entry, buffer.data() + (start - first), start, bytes,
                                    false) &&
                     ok;
            }
        }
        if (!ok)
            Restore(entry, marked);
        Storage::Release(entry);
        return ok;
    }

    STORAGE_INFO* Entry() const { return m_entry; }
    /// The entry is still storage's (storage has not been shut down since).
    bool Alive() const { return s_generation.load() == m_generation; }
    /// Opens of the shared record not yet closed; counted here too, so the
    /// record is closed once also when storage has gone meanwhile.
    std::atomic<int> opens{0};

private:
    /// Puts chunks that are still being downloaded back as they were.
    void Restore(STORAGE_INFO* entry, const std::vector<Marked>& marked)
    {
        Lock::CapabilityHold<Lock::RMutex> storage(Storage::StorageMutex());
        for (const Marked& chunk : marked)
        {
            Storage::CHUNK_INFO& info = entry->chunks[static_cast<size_t>(chunk.index)];
            if (info.state == Storage::ChunkState::k_downloading)
                info.state = chunk.before;
        }
    }

    template <class F>
    void ForChunks(int64 position, int64 length, F change) QVN_REQUIRES(Storage::StorageMutex())
    {
        if (length <= 0)
            return;
        for (int64 index = position / m_chunkSize;
             index < static_cast<int64>(m_entry->chunks.size()) && index * m_chunkSize < position + length;
             ++index)
            change(m_entry->chunks[static_cast<size_t>(index)]);
    }

    STORAGE_INFO* m_entry;
    File::Filesystem* m_below;
    std::string m_key;
    int64 m_size;
    int32 m_chunkSize;
    uint64 m_generation;
};
bool ExistsBelow(File::Filesystem* layer, const char* path)
{
    FileParms parms(Op::exists);
    parms.path = path;
    return System_File::Stacked::Execute(layer, &parms) && parms.info->kind != File::k_kindNone;
}

/// The helpers below call layer itself (the layer below streaming).

/// Opens path below into stream with mode, creating it empty first when it
/// is missing.
bool OpenPartBelow(File::Filesystem* layer, const char* path, int mode, File::StreamRecord* stream)
{
    if (!ExistsBelow(layer, path))
    {
        FileParms create(Op::open);
        create.path = path;
        create.mode = File::Mode::read | File::Mode::write | File::Mode::create;
        if (!System_File::Stacked::Execute(layer, &create))
            return false;
        FileParms close(Op::close);
        close.file = create.file;
        System_File::Stacked::Execute(layer, &close);
    }
    FileParms open(Op::open);
    open.path = path;
    open.mode = mode;
    open.file = stream;
    return System_File::Stacked::Execute(layer, &open);
}

void CloseBelow(File::Filesystem* layer, File::StreamRecord* stream)
{
    DropStreamingInfo(stream);
    FileParms close(Op::close);
    close.file = stream;
    System_File::Stacked::Execute(layer, &close);
}

class StandardStreaming final : public BuildStreaming
{
public:
    bool StartStorage(const char* storageFile, bool strict, bool preallocated) override
    {
        if (storageFile == nullptr || *storageFile == '\0')
            return Storage::Initialize(preallocated);
        return Storage::Initialize(storageFile, strict);
    }

    void ShutdownStorage() override
    {
        std::unique_lock<std::shared_mutex> hold(s_storageLife);
        Storage::Shutdown();
        ++s_generation;
    }

    bool IsStreamedFile(const char* path) override { return Quorvane::Streaming::IsStreamedFile(path); }

    std::shared_ptr<StreamedFile> FileForPath(const char* path) override
    {
        if (path == nullptr)
            return nullptr;
        const std::string key = System_File::GetInode(path);
        File::Filesystem* below = LayerBelowStreaming();
        std::shared_lock<std::shared_mutex> hold(s_storageLife);
        STORAGE_INFO* entry = key.empty() ? nullptr : Storage::Open(below, key, nullptr, 0, nullptr, 0);
        return entry != nullptr ? std::make_shared<StandardFile>(entry, below, key) : nullptr;
    }

    bool Open(File::Filesystem* layer, FileParms* parms, const StreamedItem& item) override
    {
        File::Filesystem* below = layer->next;
        // A file that is not stored has no storage entry: it is an ordinary
        // file below, if there is one.
        if ((item.flags & k_itemNotStored) != 0 || below == nullptr)
            return Forward(layer, parms);
        std::shared_lock<std::shared_mutex> life(s_storageLife);
        STORAGE_INFO* entry =
            Storage::Open(below, item.key, parms->path, item.size, item.version.c_str(), item.flags);
        if (entry == nullptr)
            return Forward(layer, parms);
        Lock::CapabilityHold<Lock::RMutex> hold(entry->entryLock);
        if (entry->openCount > 0 && entry->openRecord != nullptr)
        {
            ++entry->openCount;
            static_cast<StandardFile*>(StreamedFileOf(entry->openRecord).get())->opens.fetch_add(1);
            parms->file = entry->openRecord;
            return true;
        }
        const int mode = GetStreamingMode(parms->mode);
        File::StreamRecord* stream = NewStreamedRecord(parms->path, item.key);
        bool opened = false;
        char name[1024];
        if (!Storage::IsCombinedStorPartFile())
        {
            GetPathWithStreamingUniqueId(name, sizeof name, parms->path, "part");
            opened = OpenPartBelow(below, name, mode, stream);
        }
        else
        {
            for (int attempt = 0; attempt < k_uniqueNameTries && !opened; ++attempt)
            {
                if (Storage::IsPreallocatedPartFile())
                    String::Copy(name, parms->path, sizeof name);
                else
                    GetPathWithStreamingUniqueId(name, sizeof name, parms->path, "part");
                // A write open takes the file's lock, so another instance's
                // part file is never shared.
                const bool locking = System_File::EnableFileLocking(true);
                opened = OpenPartBelow(below, name, mode, stream);
                System_File::EnableFileLocking(locking);
                if (!opened)
                    NewUniqueId();
            }
        }
        if (!opened)
        {
            FreeStreamedRecord(stream);
            Push("FileStack_Streaming::StreamingOpen - Unable to open a unique instance of the .part file");
            return Forward(layer, parms);
        }
        auto file = std::make_shared<StandardFile>(entry, below, item.key);
        file->opens.store(1);
        PrepareStreamedRecord(stream, std::move(file), item.size);
        if (Storage::IsCombinedStorPartFile() &&
            !Storage::ParsePartFile(below, *entry, stream, stream->streaming->partInfo.size))
        {
            Push("FileStack_Streaming::StreamingOpen - Failed to parse .part file");
            CloseBelow(below, stream);
            return Forward(layer, parms);
        }
        entry->openCount = 1;
        entry->openRecord = stream;
        parms->file = stream;
        return true;
    }

    bool Close(File::Filesystem* layer, FileParms* parms) override
    {
        File::StreamRecord* stream = parms->file;
        const std::shared_ptr<StreamedFile> streamed = StreamedFileOf(stream);
        auto* file = static_cast<StandardFile*>(streamed.get());
        // In flush mode the record is flushed through the whole stack before
        // it closes.
        if (s_StreamingFlush.load())
        {
            FileParms flush(Op::flush);
            flush.file = stream;
            System_File::Stacked::Dispatch(&flush);
        }
        bool ok = true;
        {
            std::shared_lock<std::shared_mutex> life(s_storageLife);
            if (!file->Alive())
            {
                if (file->opens.fetch_sub(1) > 1)
                    return true;
            }
            else
            {
                STORAGE_INFO* entry = file->Entry();
                {
                    Lock::CapabilityHold<Lock::RMutex> hold(entry->entryLock);
                    file->opens.fetch_sub(1);
                    if (--entry->openCount > 0)
                        return true;
                    entry->openRecord = nullptr;
                }
                // The last close: nothing queued for the file may start now,
                // and storage waits for the download in progress.
                CancelFetches(file);
                ok = Storage::Close(layer->next, stream, entry);
            }
        }
        DropStreamingInfo(stream);
        return Forward(layer, parms) && ok;
    }
};
} // namespace

BuildStreaming& BuildStreaming::Get()
{
    static StandardStreaming s_build;
    return s_build;
}

bool IsStreamedFile(const File::StreamRecord* stream)
{
    const std::shared_ptr<StreamedFile> streamed = StreamedFileOf(stream);
    const auto* file = dynamic_cast<const StandardFile*>(streamed.get());
    return file != nullptr && file->Alive();
}

void SetStreamingFlushMode(bool flush)
{
    s_StreamingFlush.store(flush);
}

bool GetStreamingFlushMode()
{
    return s_StreamingFlush.load();
}
} // namespace Quorvane::Streaming
