// The stored form of the bit-packed tables: the bodies that large archives
// keep behind the frames "BET\x1A" and "HET\x1A".
//
// Block table body: a 76-byte head {total size, entry count, the writer's
// table flags, bits per entry, the bit position and width of each of the five
// entry fields, bits per name check, its position and width, the byte size of
// the name-check array, the number F of distinct flag values}, then the F
// flag values, the packed entries and the name checks. Hash table body: a
// 32-byte head {total size, entry count, slot count T, name-key width, bits
// per index, extra bits, index width, byte size of the index array}, then
// one tag byte per slot and the packed block index of each slot.
//
// A body is outside input: every count and width is taken from it, so each
// is checked against the layout the table itself would make and against the
// body's size, in 64-bit arithmetic, before anything is allocated.
#include "Packages/Kavra/SFileTables.h"

#include <algorithm>
#include <cstring>

namespace System_SFile
{
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;

namespace
{
constexpr uint32 k_blockHeadSize = 0x4C;
constexpr uint32 k_hashHeadSize = 0x20;
/// The open flag that gives every block entry its MD5-check bit.
constexpr uint32 k_optionMD5Check = 0x200;

uint32 Word(const uint8* at)
{
    uint32 value;
    std::memcpy(&value, at, 4);
    return value;
}

void PutWord(uint8* at, uint32 value)
{
    std::memcpy(at, &value, 4);
}

uint64 BytesOfBits(uint64 bits)
{
    return (bits + 7) / 8;
}

/// Copies the bytes of a packed array (zero bytes when there is none).
uint8* PutArray(uint8* out, const BitPacked* array, uint64 bytes, uint8 fill)
{
    if (array != nullptr && array->Bytes().size() == bytes)
        std::memcpy(out, array->Bytes().data(), static_cast<size_t>(bytes));
    else
        std::memset(out, fill, static_cast<size_t>(bytes));
    return out + bytes;
}

/// The slot count that a hash table for count blocks has.
uint64 SlotsFor(uint32 count)
{
    return std::max<uint64>(1, static_cast<uint64>(count) * 100 / 75);
}
} // namespace

// ---------------------------------------------------------------------------
// Block table

uint32 BlockEntryTable::GetSaveBufferSize() const
{
    const uint64 total = k_blockHeadSize + 4ull * m_uniqueFlags.size() +
                         BytesOfBits(static_cast<uint64>(m_numEntries) * m_layout.GetBitsPerEntry()) +
                         BytesOfBits(static_cast<uint64>(m_numEntries) * m_hashCheckBits);
    return total > 0xFFFFFFFFull ? 0 : static_cast<uint32>(total);
}

bool BlockEntryTable::SaveToBuffer(uint8* buffer, uint32 capacity) const
{
    const uint32 total = GetSaveBufferSize();
    if (buffer == nullptr || total == 0 || capacity < total)
        return false;
    const uint64 packed = BytesOfBits(static_cast<uint64>(m_numEntries) * m_layout.GetBitsPerEntry());
    const uint64 checks = BytesOfBits(static_cast<uint64>(m_numEntries) * m_hashCheckBits);
    PutWord(buffer + 0x00, total);
    PutWord(buffer + 0x04, m_numEntries);
    PutWord(buffer + 0x08, m_options);
    PutWord(buffer + 0x0C, m_layout.GetBitsPerEntry());
    for (int f = 0; f < EntryLayout::FIELD_COUNT; ++f)
    {
        PutWord(buffer + 0x10 + 4 * f, m_layout.GetStart(static_cast<EntryLayout::Field>(f)));
        PutWord(buffer + 0x24 + 4 * f, m_layout.GetLength(static_cast<EntryLayout::Field>(f)));
    }
    PutWord(buffer + 0x38, m_hashCheckBits);
    PutWord(buffer + 0x3C, 0);
    PutWord(buffer + 0x40, m_hashCheckBits);
    PutWord(buffer + 0x44, static_cast<uint32>(checks));
    PutWord(buffer + 0x48, static_cast<uint32>(m_uniqueFlags.size()));
    uint8* out = buffer + k_blockHeadSize;
    for (const uint32 flags : m_uniqueFlags)
    {
        PutWord(out, flags);
        out += 4;
    }
    out = PutArray(out, m_entries.get(), packed, 0);
    PutArray(out, m_hashChecks.get(), checks, 0);
    return true;
}

std::unique_ptr<BlockEntryTable> BlockEntryTable::LoadFromBuffer(const uint8* buffer, uint32 size,
                                                                 uint32 options)
{
    if (buffer == nullptr || size < k_blockHeadSize)
        return nullptr;
    const uint64 total = Word(buffer + 0x00);
    const uint32 count = Word(buffer + 0x04);
    const uint32 bits = Word(buffer + 0x0C);
    if (total > size)
        return nullptr;

    // The entry layout must be the one the table makes from its widths: each
    // field starts where the one before ends, and the entry is their sum.
    uint32 widths[EntryLayout::FIELD_COUNT];
    uint64 start = 0;
    for (int f = 0; f < EntryLayout::FIELD_COUNT; ++f)
    {
        widths[f] = Word(buffer + 0x24 + 4 * f);
        if (Word(buffer + 0x10 + 4 * f) != start)
            return nullptr;
        start += widths[f];
    }
    // Positions and sizes must come out as non-negative 64-bit values; the
    // flag index addresses at most 2^32 values; the MD5-check field is one
    // bit, and present when these open flags use it (it is written in place).
    const uint32 md5CheckWidth = widths[EntryLayout::MD5_CHECK];
    if (widths[EntryLayout::OFFSET] > 63 || widths[EntryLayout::FILE_SIZE] > 63 ||
        widths[EntryLayout::STORED_SIZE] > 63 || widths[EntryLayout::FLAGS_INDEX] > 32 || md5CheckWidth > 1 ||
        ((options & k_optionMD5Check) != 0 && md5CheckWidth == 0) || start != bits || bits == 0)
        return nullptr;

    // Name checks: one field per entry at bit 0; the width a name key of at
    // most 64 bits leaves after its tag byte.
    const uint32 checkBits = Word(buffer + 0x38);
    const uint32 checkWidth = Word(buffer + 0x40);
    const uint64 checkBytes = Word(buffer + 0x44);
    if (checkBits != checkWidth || Word(buffer + 0x3C) != 0 || checkWidth == 0 || checkWidth > 56)
        return nullptr;

    const uint64 flagCount = Word(buffer + 0x48);
    const uint64 packed = BytesOfBits(static_cast<uint64>(count) * bits);
    if (flagCount == 0 || checkBytes != BytesOfBits(static_cast<uint64>(count) * checkWidth) ||
        total != k_blockHeadSize + 4 * flagCount + packed + checkBytes)
        return nullptr;
    if (flagCount > 1 &&
        (widths[EntryLayout::FLAGS_INDEX] == 0 ||
         (widths[EntryLayout::FLAGS_INDEX] < 32 && flagCount > (1ull << widths[EntryLayout::FLAGS_INDEX]))))
        return nullptr;

    auto table = std::make_unique<BlockEntryTable>(count, options);
    const uint8* in = buffer + k_blockHeadSize;
    table->m_uniqueFlags.resize(static_cast<size_t>(flagCount));
    for (uint32& flags : table->m_uniqueFlags)
    {
        flags = Word(in);
        in += 4;
    }
    table->m_layout.Set(widths);
    table->m_entries = std::make_unique<BitPacked>(static_cast<uint64>(count) * bits, 0);
    std::memcpy(table->m_entries->Bytes().data(), in, static_cast<size_t>(packed));
    in += packed;
    table->m_hashCheckBits = checkWidth;
    table->m_hashChecks = std::make_unique<BitPacked>(static_cast<uint64>(count) * checkWidth, 0);
    std::memcpy(table->m_hashChecks->Bytes().data(), in, static_cast<size_t>(checkBytes));
    return table;
}

// ---------------------------------------------------------------------------
// Hash table

uint32 HashEntryTable::GetSaveBufferSize() const
{
    const uint64 total = k_hashHeadSize + static_cast<uint64>(m_slotCount) +
                         BytesOfBits(static_cast<uint64>(m_slotCount) * m_indexWidth);
    return total > 0xFFFFFFFFull ? 0 : static_cast<uint32>(total);
}

bool HashEntryTable::SaveToBuffer(uint8* buffer, uint32 capacity) const
{
    const uint32 total = GetSaveBufferSize();
    if (buffer == nullptr || total == 0 || capacity < total || m_tags.size() != m_slotCount)
        return false;
    const uint64 indexBytes = BytesOfBits(static_cast<uint64>(m_slotCount) * m_indexWidth);
    PutWord(buffer + 0x00, total);
    PutWord(buffer + 0x04, m_entryCount);
    PutWord(buffer + 0x08, m_slotCount);
    PutWord(buffer + 0x0C, m_keyWidth);
    PutWord(buffer + 0x10, m_indexWidth);
    PutWord(buffer + 0x14, 0);
    PutWord(buffer + 0x18, m_indexWidth);
    PutWord(buffer + 0x1C, static_cast<uint32>(indexBytes));
    std::memcpy(buffer + k_hashHeadSize, m_tags.data(), m_slotCount);
    PutArray(buffer + k_hashHeadSize + m_slotCount, m_blockIndices.get(), indexBytes, 0xFF);
    return true;
}

std::unique_ptr<HashEntryTable> HashEntryTable::LoadFromBuffer(const uint8* buffer, uint32 size)
{
    if (buffer == nullptr || size < k_hashHeadSize)
        return nullptr;
    const uint64 total = Word(buffer + 0x00);
    const uint32 count = Word(buffer + 0x04);
    const uint64 slots = Word(buffer + 0x08);
    const uint32 keyWidth = Word(buffer + 0x0C);
    const uint32 indexBits = Word(buffer + 0x10);
    const uint32 extraBits = Word(buffer + 0x14);
    const uint32 indexWidth = Word(buffer + 0x18);
    const uint64 indexBytes = Word(buffer + 0x1C);
    if (total > size || slots != SlotsFor(count) || keyWidth < 9 || keyWidth > 64 ||
        indexWidth != log2i_ceiling(count) || indexBits != indexWidth || extraBits != 0 ||
        indexBytes != BytesOfBits(slots * indexWidth) || total != k_hashHeadSize + slots + indexBytes)
        return nullptr;
    auto table = std::make_unique<HashEntryTable>(count, keyWidth);
    if (table->m_slotCount != slots)
        return nullptr;
    std::memcpy(table->m_tags.data(), buffer + k_hashHeadSize, static_cast<size_t>(slots));
    if (indexWidth != 0)
    {
        table->m_blockIndices = std::make_unique<BitPacked>(slots * indexWidth, 0xFF);
        std::memcpy(table->m_blockIndices->Bytes().data(), buffer + k_hashHeadSize + slots,
                    static_cast<size_t>(indexBytes));
    }
    return table;
}
} // namespace System_SFile
