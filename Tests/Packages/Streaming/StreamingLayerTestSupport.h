// A small storage of the tests' own for the streaming layer: chunk states
// and bytes in memory, a real part file below only so that the record has
// a descriptor. It plugs into the layer as a build's storage does
// (BuildStreaming), fetches through the shared remote read, and lets a test
// hold downloads back or make them fail.
#pragma once

#include "Packages/Streaming/Filestack_StreamingPriv.h"
#include "Quorvane/File.h"
#include "Quorvane/Process.h"
#include "Quorvane/Streaming.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace StreamingTest
{
using Quorvane::int32;
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint8;
namespace Streaming = Quorvane::Streaming;
using Streaming::Storage::Range;

// Keeps one streamed file in memory as a byte array plus a state for each chunk. A chunk goes from
// missing, perhaps through queued, to downloading and then to local, or back to missing when the
// fetch fails. Ranges tells the layer what a span needs, Fetch brings missing chunks in, and Read
// copies bytes out once they are local. Bytes and states share one mutex, and a condition variable
// wakes readers waiting for a download to end.
class MemoryFile final : public Streaming::StreamedFile
{
public:
    static constexpr int k_missing = 0;
    static constexpr int k_queued = 1;
    static constexpr int k_local = 3;
    static constexpr int k_downloading = 4;

    // The chunk count is rounded up: (164840 + 16383) / 16384 gives 11, so a short last chunk gets
    // its own state. The chunk size must be above zero.
    MemoryFile(std::string key, int64 size, uint32 flags, int32 chunkSize)
        : m_key(std::move(key)), m_size(size), m_flags(flags), m_chunkSize(chunkSize),
          m_data(static_cast<size_t>(size)),
          m_states(static_cast<size_t>((size + chunkSize - 1) / chunkSize), k_missing)
    {
    }

    /// Replaces the remote read (for faults); null: the manifests' servers.
    std::function<bool(int64 offset, int32 count, void* buffer)> fetcher;
    // This counts calls of Fetch, including those that find nothing to do, while remoteReads
    // counts only those that went on to ask for bytes.
    std::atomic<int> fetches{0};
    std::atomic<int> remoteReads{0};

    int State(int64 chunk)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_states[static_cast<size_t>(chunk)];
    }
    void SetState(int64 chunk, int state)
    {
        // Nobody is woken by this change. A reader already waiting for a download is released by
        // Write or by the end of Fetch.
        std::lock_guard<std::mutex> hold(m_mutex);
        m_states[static_cast<size_t>(chunk)] = state;
    }
    /// Puts bytes in place as if they had been downloaded.
    void Preload(int64 chunk, const std::string& original)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        const int64 start = chunk * m_chunkSize;
        const int64 n = std::min<int64>(m_chunkSize, m_size - start);
        // The string is the whole file, not one chunk, and the bytes are taken from the same
        // offset in it.
        std::memcpy(m_data.data() + start, original.data() + start, static_cast<size_t>(n));
        m_states[static_cast<size_t>(chunk)] = k_local;
    }
    int64 Chunks() const { return static_cast<int64>(m_states.size()); }

    // The layer's interface.
    std::vector<Range> Ranges(int64 position, int64 length) override
    {
        std::vector<Range> out;
        std::lock_guard<std::mutex> hold(m_mutex);
        position = std::max<int64>(position, 0);
        const int64 end = std::min(position + length, m_size);
        // An empty list means that the span lies at or past the end of the file, or has no length.
        if (end <= position)
            return out;
        const int64 first = position / m_chunkSize;
        // In linear order the missing chunks before the span come first. Those already queued or
        // downloading are left out, since someone has asked for them.
        if ((m_flags & Streaming::k_itemLinear) != 0)
            for (int64 chunk = 0; chunk < first; ++chunk)
                if (m_states[static_cast<size_t>(chunk)] == k_missing)
                    out.push_back(Extra(chunk));
        for (int64 chunk = first; chunk * m_chunkSize < end; ++chunk)
        {
            Range piece;
            // Position and length are the part of the span inside this chunk, while chunkStart and
            // chunkLength are what a fetch must bring. A read of 3000 bytes at 82020 gives
            // position 82020 and length 3000, but chunkStart 81920 and chunkLength 16384.
            piece.position = std::max(position, chunk * m_chunkSize);
            piece.length = static_cast<uint32>(std::min(end, (chunk + 1) * m_chunkSize) - piece.position);
            switch (m_states[static_cast<size_t>(chunk)])
            {
            case k_missing:
            case k_queued:
                piece.chunkStart = chunk * m_chunkSize;
                piece.chunkLength = ChunkBytes(chunk);
                piece.kind =
                    m_states[static_cast<size_t>(chunk)] == k_missing ? Range::k_missing : Range::k_queued;
                break;
            case k_downloading:
                piece.kind = Range::k_downloading;
                break;
            default:
                piece.kind = Range::k_local;
            }
            out.push_back(piece);
        }
        return out;
    }
    bool Read(Quorvane::File::StreamRecord*, void* destination, int64 position, uint32 length) override
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        const int64 chunk = position / m_chunkSize;
        // Waiting gives up the mutex, so Fetch or Write can finish the chunk. Only the chunk
        // holding position is checked, so a caller must keep each read inside one chunk, as the
        // pieces from Ranges do. A missing or queued chunk fails at once.
        m_changed.wait(hold, [&] { return m_states[static_cast<size_t>(chunk)] != k_downloading; });
        if (m_states[static_cast<size_t>(chunk)] != k_local)
            return false;
        std::memcpy(destination, m_data.data() + position, length);
        return true;
    }
    bool Write(Quorvane::File::StreamRecord*, const void* source, int64 position, uint32 length) override
    {
        if (position % m_chunkSize != 0)
            return false;
        std::lock_guard<std::mutex> hold(m_mutex);
        std::memcpy(m_data.data() + position, source, length);
        // Each chunk the bytes reach becomes local, even if they fill only its beginning, so
        // callers pass whole chunks or run to the end of the file.
        for (int64 at = position; at < position + length; at += m_chunkSize)
            m_states[static_cast<size_t>(at / m_chunkSize)] = k_local;
        m_changed.notify_all();
        return true;
    }
    bool FlushStorage(Quorvane::File::StreamRecord*) override { return true; }
    bool MakeRemote(int64 position, int64 length) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        ForChunks(position, length,
                  [](int& state)
                  {
                      // A chunk being downloaded is left alone, because the running Fetch will set
                      // its state when it ends.
                      if (state != k_downloading)
                          state = k_missing;
                  });
        return true;
    }
    int64 Size() const override { return m_size; }

    // The command's interface.
    bool Fetch(const Range& range) override
    {
        ++fetches;
        std::vector<std::pair<int64, int>> marked;
        {
            // Marking the chunks under the lock makes them this call's own: a second Fetch over
            // the same range skips them, so no chunk is downloaded twice at the same time.
            std::lock_guard<std::mutex> hold(m_mutex);
            for (int64 at = range.chunkStart; at < range.chunkStart + range.chunkLength; at += m_chunkSize)
            {
                int& state = m_states[static_cast<size_t>(at / m_chunkSize)];
                if (state == k_missing || state == k_queued)
                {
                    marked.emplace_back(at / m_chunkSize, state);
                    state = k_downloading;
                }
            }
        }
        // The rest is local or in another call's hands, so true does not promise that the range is
        // local yet.
        if (marked.empty())
            return true;
        std::vector<uint8> buffer(static_cast<size_t>(range.chunkLength));
        ++remoteReads;
        // The lock is not held here, so states can be read and other chunks used during a slow
        // download.
        const bool ok = fetcher ? fetcher(range.chunkStart, range.chunkLength, buffer.data())
                                : Streaming::FetchRemote(m_key, m_size, range.chunkStart, range.chunkLength,
                                                         buffer.data());
        std::lock_guard<std::mutex> hold(m_mutex);
        for (const auto& [chunk, before] : marked)
        {
            if (ok)
            {
                const int64 start = chunk * m_chunkSize;
                // The buffer starts at the range, not at the file. For a range from 16384, chunk 2
                // starts at 32768 and lies 16384 bytes into the buffer. Only marked chunks are
                // copied.
                std::memcpy(m_data.data() + start, buffer.data() + (start - range.chunkStart),
                            static_cast<size_t>(ChunkBytes(chunk)));
            }
            m_states[static_cast<size_t>(chunk)] = ok ? k_local : k_missing;
        }
        // Failure wakes the waiting readers too; they find the chunk missing and return false
        // instead of waiting on.
        m_changed.notify_all();
        return ok;
    }
    void SetRangeState(const Range& range, int32 state) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        ForChunks(range.chunkStart, range.chunkLength,
                  [state](int& chunk)
                  {
                      // Local and downloading chunks keep their state, so cancelling a request
                      // cannot undo a fetch that has started or finished.
                      if (chunk == k_missing || chunk == k_queued)
                          chunk = state == 1 ? k_queued : k_missing;
                  });
    }
    int32 ChunkSize() const override { return m_chunkSize; }

    // The open record shared by every open.
    std::mutex openMutex;
    // Guarded by openMutex, like the count, and set for as long as the count is above zero.
    Quorvane::File::StreamRecord* openRecord = nullptr;
    int openCount = 0;

private:
    int32 ChunkBytes(int64 chunk) const
    {
        // For chunk 10 of 164840 bytes this is 164840 - 163840 = 1000; the chunks before it give
        // 16384.
        return static_cast<int32>(std::min<int64>(m_chunkSize, m_size - chunk * m_chunkSize));
    }
    Range Extra(int64 chunk) const
    {
        // Position and length are not set, because the chunk is only to be fetched and no byte of
        // it belongs to the caller's span.
        Range piece;
        piece.chunkStart = chunk * m_chunkSize;
        piece.chunkLength = ChunkBytes(chunk);
        piece.kind = Range::k_extra;
        return piece;
    }
    template <class F> void ForChunks(int64 position, int64 length, F change)
    {
        // Without this check a length of 0 at position 100 would still change chunk 0, as its
        // start lies below 100. Callers hold the mutex.
        if (length <= 0)
            return;
        for (int64 chunk = position / m_chunkSize;
             chunk < Chunks() && chunk * m_chunkSize < position + length; ++chunk)
            change(m_states[static_cast<size_t>(chunk)]);
    }

    std::string m_key;
    int64 m_size;
    uint32 m_flags;
    int32 m_chunkSize;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint8> m_data;
    std::vector<int> m_states;
};

/// The build's storage made of MemoryFiles, put in place of the build's own
/// for the lifetime of the object.
class MemoryStreaming final : public Streaming::BuildStreaming
{
public:
    explicit MemoryStreaming(int32 chunkSize = 16384) : m_chunkSize(chunkSize)
    {
        // The layer keeps using this object until the destructor takes it out, so streaming must
        // be shut down before the object goes.
        Streaming::SetBuildStreamingForTesting(this);
    }
    ~MemoryStreaming() override { Streaming::SetBuildStreamingForTesting(nullptr); }

    bool failStart = false;
    std::atomic<int> closesRun{0};

    /// The storage of path (made when the layer first opens it).
    std::shared_ptr<MemoryFile> FileOf(const std::string& path)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // The inode of the path has to equal the item key under which Open stored the file. Before
        // the first open the result is null.
        const auto found = m_files.find(System_File::GetInode(path));
        return found != m_files.end() ? found->second : nullptr;
    }

    bool StartStorage(const char*, bool, bool) override { return !failStart; }
    void ShutdownStorage() override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Only the map lets go here. A MemoryFile still held by a record or a test lives on.
        m_files.clear();
    }
    bool IsStreamedFile(const char* path) override { return FileOf(path) != nullptr; }
    std::shared_ptr<Streaming::StreamedFile> FileForPath(const char* path) override { return FileOf(path); }

    bool Open(Quorvane::File::Filesystem* layer, System_File::Stacked::FileParms* parms,
              const Streaming::StreamedItem& item) override
    {
        std::shared_ptr<MemoryFile> file;
        {
            // This lock covers only the lookup, so a slow open of one file does not hold up the
            // others. The entry outlives the last close, and chunks that are local stay local for
            // the next open.
            std::lock_guard<std::mutex> hold(m_mutex);
            std::shared_ptr<MemoryFile>& slot = m_files[item.key];
            if (slot == nullptr)
                slot = std::make_shared<MemoryFile>(item.key, item.size, item.flags, m_chunkSize);
            file = slot;
        }
        // Held until the record is ready, so a second open of the same file waits and then shares
        // the finished record.
        std::lock_guard<std::mutex> hold(file->openMutex);
        if (file->openCount > 0)
        {
            ++file->openCount;
            parms->file = file->openRecord;
            return true;
        }
        Quorvane::File::StreamRecord* stream = Streaming::NewStreamedRecord(parms->path, item.key);
        const std::string part = std::string(parms->path) + ".part";
        System_File::Stacked::FileParms below(System_File::Stacked::Op::open);
        below.path = part.c_str();
        below.mode = Streaming::GetStreamingMode(parms->mode) | Quorvane::File::Mode::create;
        below.file = stream;
        // If the part file cannot be opened, the record is freed and the request goes down
        // unchanged as an open of the plain path. The count stays 0, so the next open tries
        // streaming again.
        if (!System_File::Stacked::Forward(layer, &below))
        {
            Streaming::FreeStreamedRecord(stream);
            return System_File::Stacked::Forward(layer, parms);
        }
        Streaming::PrepareStreamedRecord(stream, file, item.size);
        file->openRecord = stream;
        file->openCount = 1;
        parms->file = stream;
        return true;
    }
    bool Close(Quorvane::File::Filesystem* layer, System_File::Stacked::FileParms* parms) override
    {
        const std::shared_ptr<Streaming::StreamedFile> streamed = Streaming::StreamedFileOf(parms->file);
        // The cast holds because this storage makes no other kind of file. The shared pointer
        // above keeps the file alive to the end of the call, also after the record has dropped its
        // streaming data.
        auto* file = static_cast<MemoryFile*>(streamed.get());
        {
            std::lock_guard<std::mutex> hold(file->openMutex);
            if (--file->openCount > 0)
                return true;
            file->openRecord = nullptr;
        }
        ++closesRun;
        // Fetches are cancelled while the record is still whole; only then does it lose its
        // streaming data, and the layers below close the part file last.
        Streaming::CancelFetches(file);
        Streaming::DropStreamingInfo(parms->file);
        return System_File::Stacked::Forward(layer, parms);
    }

private:
    int32 m_chunkSize;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<MemoryFile>> m_files;
};
} // namespace StreamingTest
