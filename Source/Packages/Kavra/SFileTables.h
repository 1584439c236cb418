// The bit-packed form of an archive's tables (private to the archive library).
//
// Large read-only archives keep their block table packed: each entry takes
// only as many bits as the largest offset and sizes need, the block flags are
// an index into the few distinct flag values, and attribute columns exist only
// when the open flags ask for them. The hash table becomes an open-addressing
// table of one tag byte per slot plus a packed block index, whose names are
// confirmed through a 56-bit check kept once per block; it is keyed by a
// 64-bit lookup3 hash of the folded path and ignores locale and platform.
#pragma once

#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"
#include "Quorvane/Util/Crypto.h"

#include <memory>
#include <vector>

namespace System_SFile
{
/// A bit array: bit i is bit (i % 8) of byte (i / 8); a value is stored from
/// its least significant bit up.
class BitPacked
{
public:
    /// An array of bits bits, every byte set to fill.
    BitPacked(Quorvane::uint64 bits, Quorvane::uint8 fill);

    Quorvane::uint64 GetNumBits() const { return m_numBits; }
    /// The bytes behind the bits (the stored form of a packed array).
    const std::vector<Quorvane::uint8>& Bytes() const { return m_bytes; }
    std::vector<Quorvane::uint8>& Bytes() { return m_bytes; }

    /// Copies length bits from bit start into destination (little-endian, the
    /// last partial byte masked to its bits). A range beyond the array is a
    /// programming error (asserted); nothing is read then and the result is false.
    bool ReadBits(Quorvane::uint64 start, Quorvane::uint32 length, void* destination,
                  Quorvane::uint32 destinationSize) const;
    /// Writes length bits of source at bit start, keeping the neighbouring
    /// bits; false when the range goes beyond the array.
    bool WriteBits(Quorvane::uint64 start, Quorvane::uint32 length, const void* source,
                   Quorvane::uint32 sourceSize);

    /// A value of at most 64 bits at start (0 for a range beyond the array).
    Quorvane::uint64 ReadValue(Quorvane::uint64 start, Quorvane::uint32 length) const;
    /// Stores the low length bits (at most 64) of value; false beyond the array.
    bool WriteValue(Quorvane::uint64 start, Quorvane::uint32 length, Quorvane::uint64 value);

private:
    std::vector<Quorvane::uint8> m_bytes;
    Quorvane::uint64 m_numBits;
};

/// Number of significant bits of value (0 for 0).
Quorvane::uint32 log2i_ceiling(Quorvane::uint64 value);
/// log2 of a power of two (asserted for other values).
Quorvane::uint32 log2i(Quorvane::uint32 value);

/// Start and length of each field of a packed entry.
class EntryLayout
{
public:
    enum Field
    {
        OFFSET,
        FILE_SIZE,
        STORED_SIZE,
        FLAGS_INDEX,
        MD5_CHECK,
        FIELD_COUNT
    };
    void Set(const Quorvane::uint32 (&lengths)[FIELD_COUNT]);
    Quorvane::uint32 GetStart(Field field) const { return m_start[field]; }
    Quorvane::uint32 GetLength(Field field) const { return m_length[field]; }
    Quorvane::uint32 GetBitsPerEntry() const { return m_bitsPerEntry; }

private:
    Quorvane::uint32 m_start[FIELD_COUNT] = {};
    Quorvane::uint32 m_length[FIELD_COUNT] = {};
    Quorvane::uint32 m_bitsPerEntry = 0;
};

/// The bit-packed block table.
class BlockEntryTable
{
public:
    /// A table of count entries; options are the archive's open flags, which
    /// choose the attribute columns (0x80 CRC, 0x40 MD5, 0x100 time, 0x1000
    /// delta, 0x200 the MD5-check bit).
    BlockEntryTable(Quorvane::uint32 count, Quorvane::uint32 options);

    /// Lays the table out for the entries of a plain block table.
    void InitializeBlockTable(const std::vector<BLOCKENTRY>& blocks);
    struct MaxValues
    {
        Quorvane::int64 offset = 0;
        Quorvane::int64 storedSize = 0;
        Quorvane::int64 fileSize = 0;
    };
    static MaxValues ComputeMaxValues(const std::vector<BLOCKENTRY>& blocks,
                                      std::vector<Quorvane::uint32>& uniqueFlags);
    static void CheckForUniqueFlags(Quorvane::uint32 flags, std::vector<Quorvane::uint32>& uniqueFlags);
    void SetLayout(const MaxValues& maxima);

    bool PackEntry(Quorvane::uint32 index, const BLOCKENTRY& entry);
    bool UnpackEntry(Quorvane::uint32 index, BLOCKENTRY& entry) const;

    /// Sets up the per-block name checks for a hash key of keyWidth bits.
    void InitializeHashCheckTable(Quorvane::uint32 keyWidth);
    bool SetHashCheck(Quorvane::uint32 index, Quorvane::uint64 check);
    Quorvane::uint64 GetHashCheck(Quorvane::uint32 index) const;
    Quorvane::uint32 GetHashCheckBits() const { return m_hashCheckBits; }

    void SetMD5Check(Quorvane::uint32 index, bool check);
    bool GetMD5Check(Quorvane::uint32 index) const;
    void SetCrc(Quorvane::uint32 index, Quorvane::uint32 crc);
    void SetTimestamp(Quorvane::uint32 index, Quorvane::uint64 time);
    void SetMD5(Quorvane::uint32 index, const Quorvane::Util::Digest<16>& md5);
    /// Sets the delta bit; never clears it.
    void SetIsDelta(Quorvane::uint32 index, bool isDelta);

    /// The stored form (the installer's build, Installer/Core/Kavra/SFileTablesBuffer.cpp):
    /// its size in bytes, the table written into a buffer of at least that
    /// capacity, and a table made from a stored form with the archive's open
    /// flags as options (null for a body that does not hold together).
    Quorvane::uint32 GetSaveBufferSize() const;
    bool SaveToBuffer(Quorvane::uint8* buffer, Quorvane::uint32 capacity) const;
    static std::unique_ptr<BlockEntryTable> LoadFromBuffer(const Quorvane::uint8* buffer,
                                                           Quorvane::uint32 size, Quorvane::uint32 options);

    Quorvane::uint32 GetNumEntries() const { return m_numEntries; }
    Quorvane::uint32 GetOptions() const { return m_options; }
    const EntryLayout& GetLayout() const { return m_layout; }
    const std::vector<Quorvane::uint32>& GetUniqueFlags() const { return m_uniqueFlags; }

private:
    std::vector<Quorvane::uint32> m_uniqueFlags;
    EntryLayout m_layout;
    Quorvane::uint32 m_hashCheckBits = 0;
    std::unique_ptr<BitPacked> m_hashChecks;
    Quorvane::uint32 m_numEntries;
    std::unique_ptr<BitPacked> m_entries;
    std::vector<Quorvane::uint64> m_times;
    std::vector<Quorvane::uint32> m_crcs;
    std::vector<Quorvane::Util::Digest<16>> m_md5s;
    std::vector<Quorvane::uint8> m_deltaFlags;
    Quorvane::uint32 m_options;
};

/// The bit-packed hash table.
class HashEntryTable
{
public:
    /// A table for count blocks with names keyed by keyWidth bits (at most 64).
    HashEntryTable(Quorvane::uint32 count, Quorvane::uint32 keyWidth);

    /// The 64-bit name key of a path: lookup3 hashlittle2 (seeds 2 and 1) of
    /// the path with ASCII letters in lower case and '/' as '\\', cut after
    /// k_maxNameChars characters; the secondary hash in the high word. Null hashes as "".
    static Quorvane::uint64 CalculateHash(const char* path);

    void SetKeyWidth(Quorvane::uint32 width);
    Quorvane::uint32 GetKeyWidth() const { return m_keyWidth; }
    /// Forgets every entry.
    void Clear();

    /// Enters path for blockIndex; false when the name is present already or
    /// the table is full (or the block's check cannot be stored).
    bool AddEntry(const char* path, Quorvane::uint32 blockIndex, BlockEntryTable& blocks);
    /// The block index recorded for the path (or its key), or -1.
    Quorvane::int64 GetEntry(const char* path, const BlockEntryTable& blocks) const;
    Quorvane::int64 GetEntry(Quorvane::uint64 key, const BlockEntryTable& blocks) const;

    /// Widens the key by one bit, clearing the table; false at 64 bits.
    bool UpdateHashKeyWidth(Quorvane::uint32& width, BlockEntryTable& blocks);

    Quorvane::uint32 GetSlotCount() const { return m_slotCount; }
    Quorvane::uint32 GetEntryCount() const { return m_entryCount; }

    /// The stored form, as for BlockEntryTable (the installer's build).
    Quorvane::uint32 GetSaveBufferSize() const;
    bool SaveToBuffer(Quorvane::uint8* buffer, Quorvane::uint32 capacity) const;
    static std::unique_ptr<HashEntryTable> LoadFromBuffer(const Quorvane::uint8* buffer,
                                                          Quorvane::uint32 size);

private:
    struct Probe
    {
        Quorvane::uint32 slot;
        Quorvane::uint8 tag;
        Quorvane::uint64 check;
    };
    Probe Locate(Quorvane::uint64 hash) const;
    void SetBlockIndex(Quorvane::uint32 slot, Quorvane::uint32 index);
    Quorvane::uint32 GetBlockIndex(Quorvane::uint32 slot) const;

    /// The block count the table was made for.
    Quorvane::uint32 m_entryCount;
    Quorvane::uint32 m_indexWidth;
    std::vector<Quorvane::uint8> m_tags;
    std::unique_ptr<BitPacked> m_blockIndices;
    Quorvane::uint32 m_slotCount;
    Quorvane::uint32 m_keyWidth = 64;
    Quorvane::uint64 m_keyMask = ~0ull;
    Quorvane::uint64 m_topBit = 1ull << 63;
};
} // namespace System_SFile
