// The launcher build's chunk ranges: which pieces of a span of a streamed
// file are local and which chunks must be fetched, in random, entire and
// linear order; marking chunk states; reading local chunk bytes back.

#include "Packages/Streaming/StorageThreadPriv.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Log.h"
#include "Quorvane/Process.h"

#include <algorithm>
#include <cstring>

namespace Quorvane::Streaming::Storage
{
Lock::Capability<Lock::RMutex>& StorageMutex()
{
    // Never destroyed: storage may be used until the process ends.
    static auto* const s_mutex = new Lock::Capability<Lock::RMutex>;
    return *s_mutex;
}

namespace
{
int64 ChunkStart(const STORAGE_INFO& entry, int64 index)
{
    return index * entry.chunksize;
}

/// Bytes of the file that chunk index covers.
int32 ChunkBytes(const STORAGE_INFO& entry, int64 index)
{
    return static_cast<int32>(
        std::min<int64>(entry.chunksize, entry.logicalFileSize - ChunkStart(entry, index)));
}

/// The piece of chunk index that covers [position, position + length).
Range PieceOf(const STORAGE_INFO& entry, int64 index, int64 position, int64 length)
    QVN_REQUIRES(StorageMutex())
{
    Range piece;
    piece.position = position;
    piece.length = static_cast<uint32>(length);
    switch (entry.chunks[static_cast<size_t>(index)].state)
    {
    case ChunkState::k_missing:
    case ChunkState::k_queued:
        piece.chunkStart = ChunkStart(entry, index);
        piece.chunkLength = ChunkBytes(entry, index);
        piece.kind = entry.chunks[static_cast<size_t>(index)].state == ChunkState::k_missing
                         ? Range::k_missing
                         : Range::k_queued;
        break;
    case ChunkState::k_downloading:
        piece.kind = Range::k_downloading;
        break;
    default:
        piece.kind = Range::k_local;
        break;
    }
    return piece;
}

/// A whole chunk to fetch outside the asked span.
Range ExtraChunk(const STORAGE_INFO& entry, int64 index)
{
    Range piece;
    piece.chunkStart = ChunkStart(entry, index);
    piece.chunkLength = ChunkBytes(entry, index);
    piece.kind = Range::k_extra;
    return piece;
}

/// The chunks [first, last] of the entry's table, clamped to it; empty when
/// the span lies outside.
bool ChunkSpan(const STORAGE_INFO& entry, int64 position, int64 length, int64& first, int64& last)
    QVN_REQUIRES(StorageMutex())
{
    const auto count = static_cast<int64>(entry.chunks.size());
    first = std::max<int64>(position, 0) / entry.chunksize;
    last = length <= 0 ? first : (position + length - 1) / entry.chunksize;
    last = std::min(last, count - 1);
    return first <= last && first < count;
}
} // namespace

void GetRandomRange(const STORAGE_INFO& entry, int64 position, int64 length, std::vector<Range>& out)
{
    // Every piece ends at a chunk boundary or at the span's end, so no
    // piece crosses a chunk.
    const int64 end = std::min(position + length, entry.logicalFileSize);
    for (int64 at = std::max<int64>(position, 0); at < end;)
    {
        const int64 index = at / entry.chunksize;
        const int64 pieceEnd = std::min(end, ChunkStart(entry, index) + entry.chunksize);
        out.push_back(PieceOf(entry, index, at, pieceEnd - at));
        at = pieceEnd;
    }
}

void GetEntireRange(const STORAGE_INFO& entry, int64 position, int64 length, std::vector<Range>& out)
{
    // Chunk 0 local or waiting: the whole file was asked for before.
    if (entry.chunks.empty() || entry.chunks[0].state == ChunkState::k_local ||
        entry.chunks[0].state == ChunkState::k_waiting)
    {
        GetRandomRange(entry, position, length, out);
        return;
    }
    int64 first = 0;
    int64 last = 0;
    if (!ChunkSpan(entry, position, length, first, last))
        return;
    for (int64 index = 0; index < first; ++index)
        out.push_back(ExtraChunk(entry, index));
    GetRandomRange(entry, position, length, out);
    for (int64 index = last + 1; index < static_cast<int64>(entry.chunks.size()); ++index)
        out.push_back(ExtraChunk(entry, index));
}

void GetLinearRange(const STORAGE_INFO& entry, int64 position, int64 length, std::vector<Range>& out)
{
    // Everything from the part file's end up to the asked span comes first.
    const int64 start = std::min(std::max<int64>(entry.storageSize, 0), position);
    const int64 spanChunkStart = ChunkStart(entry, position / entry.chunksize);
    if (start / entry.chunksize < position / entry.chunksize)
    {
        const size_t before = out.size();
        GetRandomRange(entry, start, spanChunkStart - start, out);
        for (size_t i = before; i < out.size(); ++i)
            out[i].kind = Range::k_extra;
    }
    GetRandomRange(entry, position, length, out);
}

namespace
{
/// The pieces of a span inside the file in the entry's order.
void OrderedRange(const STORAGE_INFO& entry, int64 position, int64 length, std::vector<Range>& out)
    QVN_REQUIRES(StorageMutex())
{
    if ((entry.flags & k_flagEntire) != 0)
        GetEntireRange(entry, position, length, out);
    else if ((entry.flags & k_flagLinear) != 0)
        GetLinearRange(entry, position, length, out);
    else
        GetRandomRange(entry, position, length, out);
}
} // namespace

std::vector<Range> GetRange(const STORAGE_INFO& entry, int64 position, int64 length, bool lock)
{
    std::vector<Range> pieces;
    const int64 start = std::clamp<int64>(position, 0, entry.logicalFileSize);
    const int64 end = std::clamp<int64>(position + length, 0, entry.logicalFileSize);
    if (end <= start)
        return pieces;
    if (!lock)
    {
        // The caller holds the storage lock.
        StorageMutex().AssertHeld();
        OrderedRange(entry, start, end - start, pieces);
        return pieces;
    }
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    OrderedRange(entry, start, end - start, pieces);
    return pieces;
}

bool SetRangeAs(STORAGE_INFO& entry, int64 position, int64 length, ChunkState::State state, bool keep)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    if (entry.completed)
        return false;
    int64 first = 0;
    int64 last = 0;
    if (length <= 0 || !ChunkSpan(entry, position, length, first, last))
        return true;
    for (int64 index = first; index <= last; ++index)
    {
        CHUNK_INFO& chunk = entry.chunks[static_cast<size_t>(index)];
        const bool held = chunk.state == ChunkState::k_local || chunk.state == ChunkState::k_waiting;
        // Without keep only local chunks stay. With keep, a chunk that is
        // downloaded or local is never taken back to queued or being
        // downloaded: that would fetch it again, and a reader waiting in
        // state 4 would wait for a download nobody makes.
        if (keep ? held && state != ChunkState::k_missing : chunk.state == ChunkState::k_local)
            continue;
        chunk.state = state;
    }
    return true;
}

void FetchError(STORAGE_INFO& entry, int64 position, int64 length, ChunkState::State state)
{
    QVN_ASSERTM(position >= 0 && entry.logicalFileSize >= position + length,
                "Fetch outside of storage bounds (file: %s, start: %lld, len: %lld)", entry.path.c_str(),
                static_cast<long long>(position), static_cast<long long>(length));
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    int64 first = 0;
    int64 last = 0;
    if (!ChunkSpan(entry, position, length, first, last))
        return;
    for (int64 index = first; index <= last; ++index)
        entry.chunks[static_cast<size_t>(index)].state = state;
}

namespace
{
/// A long wait for a chunk being downloaded is logged every this many
/// milliseconds; the download threads always end it (a failed download
/// sets the chunk back), so it is not cut short.
constexpr int k_longWaitLog = 10000;

bool ReadLocal(File::Filesystem* layer, File::StreamRecord* part, const CHUNK_INFO& chunk, int64 offset,
               void* buffer, int32 length)
{
    return ReadAt(layer, part, buffer, chunk.partOffset + offset, static_cast<size_t>(length));
}
} // namespace

bool Read(File::Filesystem* layer, File::StreamRecord* part, STORAGE_INFO* entry, void* buffer,
          int64 position, int32 length)
{
    if (entry == nullptr || buffer == nullptr || length < 0 || position < 0)
        return false;
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    if ((entry->flags & k_flagNotStored) != 0)
        return false;
    const int64 index = position / entry->chunksize;
    if (index >= static_cast<int64>(entry->chunks.size()))
        return false;
    const int64 start = ChunkStart(*entry, index);
    const int64 offset = position - start;
    // The span must lie inside its chunk: the next chunk's bytes lie
    // somewhere else in the part file.
    if (offset + length > ChunkBytes(*entry, index))
        return false;
    CHUNK_INFO& chunk = entry->chunks[static_cast<size_t>(index)];
    if (chunk.state == ChunkState::k_local)
        return ReadLocal(layer, part, chunk, offset, buffer, length);
    if (chunk.state == ChunkState::k_downloading)
    {
        // The download thread needs the storage lock to finish the chunk.
        hold.Unlock();
        int waited = 0;
        for (;;)
        {
            {
                Lock::CapabilityHold<Lock::RMutex> check(StorageMutex());
                if (chunk.state != ChunkState::k_downloading)
                    break;
            }
            Process::Sleep(1);
            if (++waited % k_longWaitLog == 0)
                Log::Printf(Log::k_classDefault, "Streaming",
                            "Storage: a read of %s has waited %d s for chunk %lld being downloaded\n",
                            entry->path.c_str(), waited / 1000, static_cast<long long>(index));
        }
        hold.Lock();
        if (chunk.state == ChunkState::k_local)
            return ReadLocal(layer, part, chunk, offset, buffer, length);
    }
    int32 queued = 0;
    const uint8* bytes = QueuedChunkBytes(entry, start, queued);
    if (bytes == nullptr || offset + length > queued)
        return false;
    std::memcpy(buffer, bytes + offset, static_cast<size_t>(length));
    return true;
}
} // namespace Quorvane::Streaming::Storage
