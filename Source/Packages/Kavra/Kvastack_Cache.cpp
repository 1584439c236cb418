// The cache layer, directly above the verify layer: four 1 MiB blocks of a
// disk file in memory. Small or unaligned reads and writes become whole-block
// transfers below; runs of whole blocks go straight from or into the caller's
// buffer; dirty blocks are written back (in ascending order) at eviction,
// flush and close, or before a direct read that covers them.
#include "Packages/Kavra/KavraStacksPriv.h"

#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace System_Kavra
{
namespace
{
constexpr uint32 k_cacheEntries = 4;
// Real blocks start at m_base or above, so with a base of 0 no block offset can equal this marker.
// It also sorts before them.
constexpr int64 k_emptyBlock = -1;
/// Core file error of a read outside the file.
constexpr int k_rangeError = 10;
} // namespace

struct CacheEntry
{
    // m_buffer belongs to the entry, not to its slot: reordering copies the whole struct, so each
    // entry keeps its own slice of the shared allocation.
    int64 m_offset = k_emptyBlock;
    bool m_dirty = false;
    uint8* m_buffer = nullptr;
};

struct CacheData
{
    // Origin of the block grid: block starts are m_base plus multiples of m_blockSize, and
    // positions below it are refused.
    int64 m_base = 0;
    // File size as callers see it, including bytes that so far exist only in dirty blocks. It can
    // therefore run ahead of m_writtenExtent until those blocks are written back.
    int64 m_logicalSize = 0;
    /// Bytes at or beyond it are not read from below.
    int64 m_writtenExtent = 0;
    uint32 m_blockSize = 0x100000;
    bool m_wholeRunTransfers = true;
    bool m_exactTail = true;
    // Must be a power of two, because InitializeCacheBuffer builds a bit mask from it.
    uint32 m_bufferAlignment = 0x10000;
    uint32 m_directWritesWithoutWriteBack = 1;
    /// Most recent first.
    CacheEntry m_entries[k_cacheEntries];
    uint8* m_blocks = nullptr;
    // The pointer to free; m_blocks is the aligned address inside it. Null means no block is
    // cached, which the cleaning and invalidating methods use as their early exit.
    void* m_allocation = nullptr;
};

namespace
{
CacheData* DataOf(const KvaParams* params)
{
    return static_cast<CacheData*>(params->record->m_cacheData);
}

// Sends a fresh read request to the layer below, leaving the caller's own params alone. A short
// transfer counts as failure, so a block is never taken as filled when only part of it arrived.
bool NextRead(Kvasystem* layer, KvaHandleRecord* record, int64 position, void* buffer, int64 size)
{
    KvaParams params;
    params.op = KvaOp::read;
    params.record = record;
    params.buffer = buffer;
    params.position = position;
    params.size = static_cast<int32>(size);
    return PassDown(layer, &params) && params.size == size;
}

// Same contract as NextRead: fewer bytes written than asked is a failure, which keeps the block
// dirty in CleanCacheEntry.
bool NextWrite(Kvasystem* layer, KvaHandleRecord* record, int64 position, const void* buffer, int64 size)
{
    KvaParams params;
    params.op = KvaOp::write;
    params.record = record;
    params.buffer = const_cast<void*>(buffer);
    params.position = position;
    params.size = static_cast<int32>(size);
    return PassDown(layer, &params) && params.size == size;
}

/// Ascending block offset (at most four entries: insertion sort).
void SortByOffset(CacheEntry** entries, uint32 count)
{
    for (uint32 i = 1; i < count; ++i)
    {
        CacheEntry* entry = entries[i];
        uint32 j = i;
        for (; j > 0 && entries[j - 1]->m_offset > entry->m_offset; --j)
            entries[j] = entries[j - 1];
        entries[j] = entry;
    }
}

// A short-lived view that each operation builds on the stack. All lasting state sits in CacheData,
// so creating or dropping a Cache neither allocates nor flushes anything.
class Cache
{
public:
    Cache(Kvasystem* layer, KvaHandleRecord* record, CacheData* data)
        : m_layer(layer), m_record(record), m_data(*data)
    {
    }

    // Runs on the first GetCachedBlock call, so a file served only by direct transfers never
    // allocates the blocks. Later calls must return early, since the loop below would forget
    // cached data.
    void InitializeCacheBuffer()
    {
        if (m_data.m_allocation != nullptr)
            return;
        // The extra alignment - 1 bytes leave room to round the start up: 4 * 0x100000 + 0xFFFF =
        // 0x40FFFF bytes. A start of 0x12345678 becomes 0x12350000, and four full blocks still fit
        // behind it.
        const size_t bytes = size_t{k_cacheEntries} * m_data.m_blockSize + m_data.m_bufferAlignment - 1;
        m_data.m_allocation =
            Quorvane::Memory::Allocate(bytes, Quorvane::Memory::k_zeroFill, __FILE__, __LINE__, "CacheData");
        const auto start = reinterpret_cast<uintptr_t>(m_data.m_allocation);
        const uintptr_t mask = m_data.m_bufferAlignment - 1;
        m_data.m_blocks = reinterpret_cast<uint8*>((start + mask) & ~mask);
        for (uint32 i = 0; i < k_cacheEntries; ++i)
        {
            m_data.m_entries[i].m_offset = k_emptyBlock;
            m_data.m_entries[i].m_dirty = false;
            m_data.m_entries[i].m_buffer = m_data.m_blocks + size_t{i} * m_data.m_blockSize;
        }
    }

    // Drops dirty data without writing it. A caller that wants the data kept must run CleanCache
    // first, as cache_close does.
    void FreeCacheBuffer()
    {
        Quorvane::Memory::Free(m_data.m_allocation);
        m_data.m_allocation = nullptr;
        m_data.m_blocks = nullptr;
        for (CacheEntry& entry : m_data.m_entries)
            entry = CacheEntry();
    }

    bool CleanCacheEntry(CacheEntry& entry)
    {
        if (!entry.m_dirty || entry.m_offset == k_emptyBlock)
        {
            entry.m_dirty = false;
            return true;
        }
        // With m_exactTail the last block is cut at the logical end, so the file below does not
        // grow to a block boundary. For a logical size of 0x180000, the block at 0x100000 writes
        // 0x80000 bytes.
        const int64 length = m_data.m_exactTail
                                 ? std::min<int64>(m_data.m_blockSize, m_data.m_logicalSize - entry.m_offset)
                                 : m_data.m_blockSize;
        // The block lies wholly past the logical end, so nothing in it belongs to the file.
        if (length <= 0)
        {
            entry.m_dirty = false;
            return true;
        }
        // On failure the entry stays dirty and keeps its offset, so a later flush or eviction
        // tries again.
        if (!NextWrite(m_layer, m_record, entry.m_offset, entry.m_buffer, length))
            return false;
        m_data.m_writtenExtent = std::max(m_data.m_writtenExtent, entry.m_offset + length);
        entry.m_dirty = false;
        return true;
    }

    /// Writes back the dirty entries in ascending block order; false when any
    /// write failed (all are tried).
    bool CleanCache()
    {
        if (m_data.m_allocation == nullptr)
            return true;
        CacheEntry* order[k_cacheEntries];
        // Pointers are sorted, not the entries, because the order of m_entries records how
        // recently each was used. Empty entries sort first and CleanCacheEntry passes over them.
        for (uint32 i = 0; i < k_cacheEntries; ++i)
            order[i] = &m_data.m_entries[i];
        SortByOffset(order, k_cacheEntries);
        bool ok = true;
        // CleanCacheEntry stands on the left of && so that it still runs after an earlier failure.
        for (CacheEntry* entry : order)
            ok = CleanCacheEntry(*entry) && ok;
        return ok;
    }

    /// Writes back the dirty entries whose blocks meet [start, end).
    bool CleanRange(int64 start, int64 end)
    {
        if (m_data.m_allocation == nullptr)
            return true;
        CacheEntry* order[k_cacheEntries];
        uint32 count = 0;
        for (CacheEntry& entry : m_data.m_entries)
        {
            // Overlap test on half-open ranges: the block at 0x100000 meets [0x180000, 0x190000)
            // because 0x100000 < 0x190000 and 0x200000 > 0x180000. A block that merely touches
            // either end is left out.
            if (entry.m_dirty && entry.m_offset != k_emptyBlock && entry.m_offset < end &&
                entry.m_offset + m_data.m_blockSize > start)
                order[count++] = &entry;
        }
        SortByOffset(order, count);
        for (uint32 i = 0; i < count; ++i)
        {
            // Unlike CleanCache this stops at the first failure, since the direct read that
            // depends on it cannot go ahead.
            if (!CleanCacheEntry(*order[i]))
                return false;
        }
        return true;
    }

    // Keeps the relative order of the others: with A B C D and index 2 the result is C A B D.
    void MoveCacheEntryToHead(uint32 index)
    {
        const CacheEntry entry = m_data.m_entries[index];
        for (uint32 i = index; i > 0; --i)
            m_data.m_entries[i] = m_data.m_entries[i - 1];
        m_data.m_entries[0] = entry;
    }

    // Mirror of MoveCacheEntryToHead: with A B C D and index 1 the result is A C D B.
    void MoveCacheEntryToTail(uint32 index)
    {
        const CacheEntry entry = m_data.m_entries[index];
        for (uint32 i = index; i + 1 < k_cacheEntries; ++i)
            m_data.m_entries[i] = m_data.m_entries[i + 1];
        m_data.m_entries[k_cacheEntries - 1] = entry;
    }

    // Discards the block, dirty or not. Moving it to the tail makes GetCachedBlock reuse the empty
    // buffer before it evicts a live block.
    void InvalidateCacheEntry(uint32 index)
    {
        m_data.m_entries[index].m_offset = k_emptyBlock;
        m_data.m_entries[index].m_dirty = false;
        MoveCacheEntryToTail(index);
    }

    /// Invalidates every entry whose block starts in [start, end).
    void InvalidateRange(int64 start, int64 end)
    {
        if (m_data.m_allocation == nullptr)
            return;
        // Runs from the tail down because each invalidation shifts the entries after i forward by
        // one. Those have already been visited, so none is skipped.
        for (uint32 i = k_cacheEntries; i-- > 0;)
        {
            const int64 offset = m_data.m_entries[i].m_offset;
            if (offset != k_emptyBlock && offset >= start && offset < end)
                InvalidateCacheEntry(i);
        }
    }

    /// The buffer of the block at offset, filled from below when it was not
    /// cached; null when writing back the evicted entry or the fill failed.
    uint8* GetCachedBlock(int64 offset, bool forWrite)
    {
        InitializeCacheBuffer();
        uint32 index = k_cacheEntries;
        for (uint32 i = 0; i < k_cacheEntries; ++i)
        {
            if (m_data.m_entries[i].m_offset == offset)
            {
                index = i;
                break;
            }
        }
        // On a miss the tail entry, the least recently used one, is evicted; its dirty bytes must
        // reach the layer below before the buffer is refilled.
        if (index == k_cacheEntries)
        {
            index = k_cacheEntries - 1;
            CacheEntry& entry = m_data.m_entries[index];
            if (!CleanCacheEntry(entry))
                return nullptr;
            // Marked empty before the fill: if the read fails halfway, the buffer holds mixed
            // bytes and must not be found under the old or the new offset.
            entry.m_offset = k_emptyBlock;
            const int64 extent = m_data.m_writtenExtent;
            const int64 size = m_data.m_blockSize;
            // Three cases by how much of the block exists below: all, part or none. With an extent
            // of 0x180000, the block at 0x100000 reads 0x80000 bytes and zeroes the other 0x80000.
            // The zeroing matters because the buffer still holds the evicted block's bytes.
            if (offset + size <= extent)
            {
                if (!NextRead(m_layer, m_record, offset, entry.m_buffer, size))
                    return nullptr;
            }
            else if (offset < extent)
            {
                if (!NextRead(m_layer, m_record, offset, entry.m_buffer, extent - offset))
                    return nullptr;
                std::memset(entry.m_buffer + (extent - offset), 0,
                            static_cast<size_t>(size - (extent - offset)));
            }
            else
                std::memset(entry.m_buffer, 0, static_cast<size_t>(size));
            entry.m_offset = offset;
            entry.m_dirty = false;
        }
        MoveCacheEntryToHead(index);
        CacheEntry& head = m_data.m_entries[0];
        // A read hit must not clear the flag of a block that still waits for write-back.
        head.m_dirty = head.m_dirty || forWrite;
        return head.m_buffer;
    }

    /// A read of [position, position + size) that reaches the end of the
    /// file: the dirty blocks it covers go down first, then one direct read.
    bool ReadTailDirect(int64 position, uint8* buffer, int64 size)
    {
        // Read also uses this for runs of whole blocks in mid-file. Cleaning comes first because
        // the layer below does not yet have the bytes of dirty blocks; clean cached copies are
        // simply bypassed.
        return CleanRange(position, position + size) && NextRead(m_layer, m_record, position, buffer, size);
    }

    /// Copies through the cached block that holds position.
    bool ReadThroughBlock(int64 position, uint8* buffer, int64 size)
    {
        // The range must not cross the end of this block; Read keeps to that by capping each
        // count.
        const int64 block = BlockStart(position);
        const uint8* cached = GetCachedBlock(block, false);
        if (cached == nullptr)
            return false;
        std::memcpy(buffer, cached + (position - block), static_cast<size_t>(size));
        return true;
    }

    // Expects a range already clipped to the logical size. Example with base 0: 0x290000 bytes at
    // 0x180000 take 0x80000 from the cached block at 0x100000, then 0x200000 directly at 0x200000,
    // then 0x10000 through the block at 0x400000. The position is on a block boundary once the
    // head is done.
    bool Read(int64 position, uint8* buffer, int64 size)
    {
        const int64 end = position + size;
        // Head: the rest of the block the position lies inside.
        const int64 offset = (position - m_data.m_base) % m_data.m_blockSize;
        if (offset != 0)
        {
            const int64 count = std::min<int64>(size, m_data.m_blockSize - offset);
            if (!ReadThroughBlock(position, buffer, count))
                return false;
            position += count;
            buffer += count;
        }
        if (position == end)
            return true;
        // Whatever remains up to the logical end goes down in one request, even when it is shorter
        // than a block, so the tail needs no cache entry.
        if (m_data.m_exactTail && end == m_data.m_logicalSize)
            return ReadTailDirect(position, buffer, end - position);
        const int64 whole = (end - position) / m_data.m_blockSize * m_data.m_blockSize;
        if (whole > 0 && m_data.m_wholeRunTransfers)
        {
            if (!ReadTailDirect(position, buffer, whole))
                return false;
            position += whole;
            buffer += whole;
        }
        while (position < end)
        {
            const int64 count = std::min<int64>(end - position, m_data.m_blockSize);
            if (!ReadThroughBlock(position, buffer, count))
                return false;
            position += count;
            buffer += count;
        }
        return true;
    }

    bool WriteThroughBlock(int64 position, const uint8* data, int64 size)
    {
        const int64 block = BlockStart(position);
        // The block is loaded even for a write, so the bytes around the written range survive when
        // the whole block goes back later.
        uint8* cached = GetCachedBlock(block, true);
        if (cached == nullptr)
            return false;
        std::memcpy(cached + (position - block), data, static_cast<size_t>(size));
        // Only the logical size moves here; m_writtenExtent follows when CleanCacheEntry has
        // written the block.
        m_data.m_logicalSize = std::max(m_data.m_logicalSize, position + size);
        return true;
    }

    bool Write(int64 position, const uint8* data, int64 size)
    {
        const int64 end = position + size;
        const int64 offset = (position - m_data.m_base) % m_data.m_blockSize;
        if (offset != 0)
        {
            const int64 count = std::min<int64>(size, m_data.m_blockSize - offset);
            if (!WriteThroughBlock(position, data, count))
                return false;
            position += count;
            data += count;
        }
        // Position is block-aligned whenever this is above zero, so InvalidateRange hits just the
        // blocks the run replaces completely. Their dirty bytes can be dropped unwritten.
        const int64 whole = (end - position) / m_data.m_blockSize * m_data.m_blockSize;
        if (whole > 0 && m_data.m_wholeRunTransfers)
        {
            // The run replaces whatever was cached of it.
            InvalidateRange(position, position + whole);
            // With the default of 1, dirty blocks outside the run stay cached; with 0 they are
            // written before the direct write.
            if (m_data.m_directWritesWithoutWriteBack == 0 && !CleanCache())
                return false;
            if (!NextWrite(m_layer, m_record, position, data, whole))
                return false;
            m_data.m_logicalSize = std::max(m_data.m_logicalSize, position + whole);
            m_data.m_writtenExtent = std::max(m_data.m_writtenExtent, position + whole);
            position += whole;
            data += whole;
        }
        while (position < end)
        {
            const int64 count = std::min<int64>(end - position, m_data.m_blockSize);
            if (!WriteThroughBlock(position, data, count))
                return false;
            position += count;
            data += count;
        }
        return true;
    }

    // Also used for growth, where only the logical size changes: m_writtenExtent stays put, so the
    // added range reads as zeros in GetCachedBlock.
    void Truncate(int64 size)
    {
        if (m_data.m_allocation != nullptr && size < m_data.m_logicalSize)
        {
            // L: the block that holds the new last byte (none for size 0).
            const int64 last = size > 0 ? BlockStart(size - 1) : m_data.m_base - m_data.m_blockSize;
            for (uint32 i = k_cacheEntries; i-- > 0;)
            {
                CacheEntry& entry = m_data.m_entries[i];
                if (entry.m_offset == k_emptyBlock)
                    continue;
                // Blocks past the last kept one are dropped. The last one has its cut part zeroed,
                // so that growing the file again does not bring old bytes back. For size 0x180001
                // the last block is 0x100000 and 0x7FFFF bytes are cleared.
                if (entry.m_offset > last)
                    InvalidateCacheEntry(i);
                else if (entry.m_offset == last)
                    std::memset(entry.m_buffer + (size - last), 0,
                                static_cast<size_t>(m_data.m_blockSize - (size - last)));
            }
        }
        m_data.m_logicalSize = size;
        // The file below shrinks with it: nothing past the new size may be
        // read from there any more.
        m_data.m_writtenExtent = std::min(m_data.m_writtenExtent, size);
    }

private:
    int64 BlockStart(int64 position) const
    {
        // With base 0 and 1 MiB blocks, 0x180000 gives 0x100000. The remainder is only right for
        // positions at or above m_base, which the entry points check.
        return position - (position - m_data.m_base) % m_data.m_blockSize;
    }

    Kvasystem* m_layer;
    KvaHandleRecord* m_record;
    CacheData& m_data;
};

bool cache_open(Kvasystem* layer, KvaParams* params)
{
    // The layers below open first because their size seeds the cache. If that query fails they are
    // closed again with a separate request, since this open reports failure.
    if (!PassDown(layer, params))
        return false;
    KvaParams size;
    size.op = KvaOp::getfilesize;
    size.record = params->record;
    if (!PassDown(layer, &size) || size.position < 0)
    {
        KvaParams close;
        close.op = KvaOp::close;
        close.record = params->record;
        PassDown(layer, &close);
        return false;
    }
    auto* data = new CacheData();
    data->m_logicalSize = size.position;
    // At open the file below holds everything, so both sizes start equal.
    data->m_writtenExtent = size.position;
    params->record->m_cacheData = data;
    return true;
}

bool cache_close(Kvasystem* layer, KvaParams* params)
{
    CacheData* data = DataOf(params);
    bool cleaned = true;
    if (data != nullptr)
    {
        Cache cache(layer, params->record, data);
        // Write-back needs both the buffers and open layers below, so it comes before the free and
        // before close is passed down.
        cleaned = cache.CleanCache();
        cache.FreeCacheBuffer();
        delete data;
        params->record->m_cacheData = nullptr;
    }
    // The layers below close even when the write-back failed: the record is
    // freed after close, and whatever they hold would be lost with it.
    const bool closed = PassDown(layer, params);
    return cleaned && closed;
}

bool cache_read(Kvasystem* layer, KvaParams* params)
{
    CacheData* data = DataOf(params);
    const int64 position = params->position;
    const int32 requested = params->size;
    // Cleared first, so each early return and each failure reports 0 bytes.
    params->size = 0;
    if (data == nullptr || requested < 0)
        return false;
    // A position exactly at the end is not an error: it succeeds below with 0 bytes. Only
    // positions beyond the end or before the base raise the range error.
    if (position < data->m_base || position > data->m_logicalSize)
    {
        Quorvane::File::SetLastError(k_rangeError);
        Quorvane::File::AddToLastErrorStack(k_rangeError, "cache_read - Range Error",
                                            Quorvane::Debug::k_categoryFile);
        return false;
    }
    if (position == data->m_logicalSize || requested == 0)
        return true;
    // A request past the end is shortened, not refused: 400 bytes at 900 in a 1000-byte file yield
    // 100.
    const int64 size = std::min<int64>(requested, data->m_logicalSize - position);
    Cache cache(layer, params->record, data);
    if (!cache.Read(position, static_cast<uint8*>(params->buffer), size))
        return false;
    params->size = static_cast<int32>(size);
    return true;
}

bool cache_write(Kvasystem* layer, KvaParams* params)
{
    CacheData* data = DataOf(params);
    const int32 size = params->size;
    // There is no upper limit on the position: writing past the logical end extends the file.
    if (data == nullptr || size < 0 || params->position < data->m_base)
    {
        params->size = 0;
        return false;
    }
    Cache cache(layer, params->record, data);
    if (!cache.Write(params->position, static_cast<const uint8*>(params->buffer), size))
    {
        params->size = 0;
        return false;
    }
    return true;
}

bool cache_flush(Kvasystem* layer, KvaParams* params)
{
    CacheData* data = DataOf(params);
    bool cleaned = true;
    // Dirty blocks go down before the flush does, so the flush covers them too. It is passed on
    // even if a write-back failed.
    if (data != nullptr)
        cleaned = Cache(layer, params->record, data).CleanCache();
    const bool flushed = PassDown(layer, params);
    return cleaned && flushed;
}

bool cache_getfilesize(Kvasystem*, KvaParams* params)
{
    CacheData* data = DataOf(params);
    if (data == nullptr)
        return false;
    // Answered here and not below, because the lower layers do not know of growth that is still in
    // dirty blocks.
    params->position = data->m_logicalSize;
    return true;
}

bool cache_setfilesize(Kvasystem* layer, KvaParams* params)
{
    CacheData* data = DataOf(params);
    if (data == nullptr || params->position < data->m_base)
        return false;
    // The new size arrives in params->position. The cache is cut first, so no stale block past the
    // new end can be written back afterwards.
    Cache(layer, params->record, data).Truncate(params->position);
    return PassDown(layer, params);
}

bool cache_abandon(Kvasystem* layer, KvaParams* params)
{
    CacheData* data = DataOf(params);
    // Unwritten changes are discarded here. The CacheData itself stays with the record until
    // cache_close deletes it.
    if (data != nullptr)
        Cache(layer, params->record, data).FreeCacheBuffer();
    return PassDown(layer, params);
}
} // namespace

Kvasystem s_cachestack = {
    Quorvane::Kavra::STACK_CACHE,
    nullptr,
    cache_open,
    cache_close,
    cache_read,
    cache_write,
    cache_flush,
    cache_getfilesize,
    cache_setfilesize,
    nullptr, // setposition
    nullptr, // reload
    cache_abandon,
};
} // namespace System_Kavra
