// The verify layer: it protects disk files written through the library. It
// remembers an Adler-32 of every 1 MiB block written and, on flush, reads
// every remembered block back from below and compares. Writes must start on
// a block boundary and be whole blocks unless they reach the end of the file
// (the block cache above it makes them so).
#include "Packages/Kavra/Kvastack_Verify.h"

#include "Quorvane/Debug.h"
#include "Quorvane/File.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <zlib.h>

namespace System_Kavra
{
// ---------------------------------------------------------------------------
// Checksum table

void VerifyData::ChecksumTable::SetChecksum(uint64 block, uint32 value)
{
    // Blocks are kept in groups: the quotient picks the group, the remainder the slot inside it.
    // With 32 blocks to a group, block 70 is slot 6 of group 2.
    const size_t group = static_cast<size_t>(block / k_groupBlocks);
    if (group >= m_groups.size())
    {
        // The group count doubles until it covers the new block, so front-to-back writes seldom
        // resize. For group 5 an empty table goes 1, 2, 4, 8.
        size_t count = m_groups.size() < 2 ? 1 : m_groups.size();
        while (count <= group)
            count *= 2;
        m_groups.resize(count);
    }
    Group& g = m_groups[group];
    g.valid |= Bit(block);
    g.checksums[block % k_groupBlocks] = value;
}

uint32 VerifyData::ChecksumTable::GetChecksum(uint64 block) const
{
    const size_t group = static_cast<size_t>(block / k_groupBlocks);
    const bool known = group < m_groups.size() && (m_groups[group].valid & Bit(block)) != 0;
    // Asking for a block that was never set, or was forgotten, asserts and yields 0. Callers take
    // their block from FindKnownChecksum first, as verify_flush does.
    if (!known)
        Quorvane::Debug::Assert("m_checksumTable[index / 32].valid & (0x80000000 >> (index & 31))", __FILE__,
                                __LINE__);
    return known ? m_groups[group].checksums[block % k_groupBlocks] : 0;
}

void VerifyData::ChecksumTable::ForgetChecksum(uint64 block)
{
    const size_t group = static_cast<size_t>(block / k_groupBlocks);
    if (group < m_groups.size())
        m_groups[group].valid &= ~Bit(block);
}

void VerifyData::ChecksumTable::ForgetAllChecksumsAtOrBeyond(uint64 block)
{
    const size_t group = static_cast<size_t>(block / k_groupBlocks);
    if (group >= m_groups.size())
        return;
    // Later groups go whole; the block's own group is trimmed by the mask below. From block 70,
    // groups 3 and up are dropped and blocks 64 to 69 stay known.
    m_groups.resize(group + 1);
    // The block's own bit and every lower bit of its group: later blocks.
    const uint32 first = static_cast<uint32>(block % k_groupBlocks);
    // A block at the start of its group is handled apart because the shift would then be by the
    // full 32 bits, which is undefined.
    m_groups[group].valid &= first == 0 ? 0u : ~((1u << (k_groupBlocks - first)) - 1u);
}

// The search starts at the block passed in, that one included, and replaces it with the first
// known block. When none is left it returns false and leaves the argument unchanged.
bool VerifyData::ChecksumTable::FindKnownChecksum(uint64& block) const
{
    for (size_t group = static_cast<size_t>(block / k_groupBlocks); group < m_groups.size(); ++group)
    {
        const uint32 valid = m_groups[group].valid;
        if (valid == 0)
            continue;
        const uint64 start = static_cast<uint64>(group) * k_groupBlocks;
        for (uint64 k = std::max(block, start); k < start + k_groupBlocks; ++k)
        {
            if ((valid & Bit(k)) != 0)
            {
                block = k;
                return true;
            }
        }
    }
    return false;
}

namespace
{
VerifyData* DataOf(KvaParams* params)
{
    return static_cast<VerifyData*>(params->record->m_verifyData);
}

uint32 Adler(const uint8* bytes, uint32 count)
{
    // Both verify_write and verify_flush compute through here, so the values compared share one
    // starting value.
    return static_cast<uint32>(adler32(0, bytes, count));
}

/// The file's size as the layers below see it; -1 when unknown.
int64 SizeBelow(Kvasystem* layer, KvaParams* params)
{
    KvaHandleRecord* record = params->record;
    if (record->m_baseStream != nullptr)
    {
        Quorvane::File::FileInfo info;
        if (!Quorvane::File::GetFileInfo(record->m_baseStream, &info))
            return -1;
        return info.size;
    }
    KvaParams size;
    size.op = KvaOp::getfilesize;
    size.record = record;
    return PassDown(layer, &size) ? size.position : -1;
}

/// The layer has no read of its own: its read slot holds the read of the
/// layers below (filled when the stack was built), which reaches them.
bool ReadBelow(Kvasystem* layer, KvaParams* params)
{
    return layer->read != nullptr && layer->read(layer, params);
}

bool verify_open(Kvasystem* layer, KvaParams* params)
{
    if (!PassDown(layer, params))
        return false;
    const int64 size = SizeBelow(layer, params);
    if (size < 0)
    {
        // The layers below are open by now, so they must be closed again before this open fails.
        // Nothing of this layer's own exists yet.
        KvaParams close;
        close.op = KvaOp::close;
        close.record = params->record;
        PassDown(layer, &close);
        return false;
    }
    auto* data = new VerifyData();
    // The table starts empty, so bytes already in the file are not checked until they are
    // rewritten.
    data->m_trackedSize = size;
    params->record->m_verifyData = data;
    return true;
}

bool verify_close(Kvasystem* layer, KvaParams* params)
{
    delete DataOf(params);
    params->record->m_verifyData = nullptr;
    return PassDown(layer, params);
}

bool verify_write(Kvasystem* layer, KvaParams* params)
{
    VerifyData* data = DataOf(params);
    const int64 position = params->position;
    const int32 count = params->size;
    // Positions count from m_base. With a base of 0 and 1 MiB blocks, a write at 1048576 passes
    // and one at 1048577 is refused.
    if (data == nullptr || count < 0 || position < data->m_base ||
        (position - data->m_base) % data->m_blockSize != 0)
    {
        params->size = 0;
        return false;
    }
    const int64 end = position + count;
    // A partial last block is accepted only when the write reaches the tracked end. Elsewhere the
    // checksum would cover just part of a block that flush reads back in full, and the comparison
    // would fail.
    if (end < data->m_trackedSize && count % data->m_blockSize != 0)
    {
        params->size = 0;
        return false;
    }
    // The table changes only after the write below succeeds, so a failed write leaves the
    // remembered checksums as they were.
    if (!PassDown(layer, params))
        return false;
    if (end > data->m_trackedSize)
        data->m_trackedSize = end;
    // Remember every block of what was written.
    const auto* bytes = static_cast<const uint8*>(params->buffer);
    uint64 block = static_cast<uint64>(position - data->m_base) / data->m_blockSize;
    // With a base of 0, 2.5 MiB written at 1 MiB sets blocks 1, 2 and 3, the last over half a MiB.
    for (int32 done = 0; done < count; ++block)
    {
        const uint32 length = std::min<uint32>(data->m_blockSize, static_cast<uint32>(count - done));
        data->m_table.SetChecksum(block, Adler(bytes + done, length));
        done += static_cast<int32>(length);
    }
    return true;
}

bool verify_flush(Kvasystem* layer, KvaParams* params)
{
    if (!PassDown(layer, params))
        return false;
    VerifyData* data = DataOf(params);
    if (data == nullptr)
        return false;
    uint64 block = 0;
    if (!data->m_table.FindKnownChecksum(block))
        return true;
    // aligned_alloc wants a size that is a multiple of the alignment, so m_blockSize must stay a
    // multiple of 4096.
    void* buffer = std::aligned_alloc(4096, data->m_blockSize);
    if (buffer == nullptr)
        return false;
    bool verified = true;
    do
    {
        const int64 start = data->m_base + static_cast<int64>(block) * data->m_blockSize;
        // The block at the end may be short: with 2.5 MiB tracked, block 2 is read as half a MiB.
        const int64 length = std::min<int64>(data->m_blockSize, data->m_trackedSize - start);
        KvaParams read;
        read.op = KvaOp::read;
        read.record = params->record;
        read.buffer = buffer;
        read.position = start;
        read.size = static_cast<int32>(std::max<int64>(length, 0));
        // The order matters: the buffer is hashed only after a read that returned exactly the
        // expected length.
        if (length <= 0 || !ReadBelow(layer, &read) || read.size != length ||
            Adler(static_cast<const uint8*>(buffer), static_cast<uint32>(length)) !=
                data->m_table.GetChecksum(block))
        {
            // The failing block and those after it stay remembered, so the next flush checks them
            // again.
            verified = false;
            break;
        }
        // A block that matched is forgotten, so later flushes read back only what was written
        // since.
        data->m_table.ForgetChecksum(block);
        ++block;
    } while (data->m_table.FindKnownChecksum(block));
    std::free(buffer);
    return verified;
}

bool verify_getfilesize(Kvasystem*, KvaParams* params)
{
    VerifyData* data = DataOf(params);
    if (data == nullptr)
        return false;
    params->position = data->m_trackedSize;
    return true;
}

bool verify_setfilesize(Kvasystem* layer, KvaParams* params)
{
    VerifyData* data = DataOf(params);
    if (data == nullptr || params->position < data->m_base)
        return false;
    if (params->position == data->m_trackedSize)
        return true;
    // The block holding the new end is forgotten too, since its length may change: at 2.5 MiB,
    // block 2 and later go.
    data->m_table.ForgetAllChecksumsAtOrBeyond(static_cast<uint64>(params->position - data->m_base) /
                                               data->m_blockSize);
    data->m_trackedSize = params->position;
    return PassDown(layer, params);
}
} // namespace

// The read slot has to stay null here. ReadBelow counts on it being filled with the lower layers'
// read, and a function of this layer's own would be called instead.
Kvasystem s_verifystack = {
    Quorvane::Kavra::STACK_VERIFY,
    nullptr,
    verify_open,
    verify_close,
    nullptr, // read
    verify_write,
    verify_flush,
    verify_getfilesize,
    verify_setfilesize,
    nullptr, // setposition
    nullptr, // reload
    nullptr, // abandon
};
} // namespace System_Kavra
