// The in-memory tables: bit arrays, the packed block table, the tagged hash
// table, and the archive record's accessors that hide which form it has.
#include "Packages/Kavra/SFileTables.h"

#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileCrypt.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Util/Hash.h"

#include <algorithm>
#include <cstring>

namespace System_SFile
{
using Quorvane::int32;
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;

// ---------------------------------------------------------------------------
// Bit arrays

BitPacked::BitPacked(uint64 bits, uint8 fill)
    : m_bytes(static_cast<size_t>((bits + 7) / 8), fill), m_numBits(bits)
{
}

namespace
{
// The subtraction form cannot wrap, whereas start + length could overflow 64 bits and pass. With
// 10 bits and length 4, a start of 6 fits and 7 does not. An empty range fits anywhere up to the
// very end.
bool RangeFits(uint64 start, uint32 length, uint64 bits)
{
    return length <= bits && start <= bits - length;
}
} // namespace

uint64 BitPacked::ReadValue(uint64 start, uint32 length) const
{
    // A zero-width field reads as 0, which is how columns left out of an EntryLayout come back.
    // The test also keeps start + length - 1 from wrapping below.
    if (length == 0 || length > 64 || !RangeFits(start, length, m_numBits))
        return 0;
    const uint64 first = start >> 3;
    const uint64 last = (start + length - 1) >> 3;
    // A 64-bit value that starts at bit 7 of a byte reaches over 71 bits, or nine bytes, so a
    // 64-bit window would lose its top.
    unsigned __int128 window = 0;
    for (uint64 i = first; i <= last; ++i)
        window |= static_cast<unsigned __int128>(m_bytes[i]) << (8 * (i - first));
    // Drops the bits before the value. For start 13 and length 6, bytes 1 and 2 are gathered, the
    // window moves down by 5 and the low six bits are kept.
    window >>= (start & 7);
    const uint64 value = static_cast<uint64>(window);
    // Shifting a 64-bit one by 64 is undefined, so the full width takes no mask.
    return length == 64 ? value : value & ((1ull << length) - 1);
}

bool BitPacked::WriteValue(uint64 start, uint32 length, uint64 value)
{
    // Unlike ReadValue, a bad range can be told apart from a good one here. An empty write inside
    // the array counts as a success, so PackEntry can put zero-width fields without a special
    // case.
    if (length > 64 || !RangeFits(start, length, m_numBits))
        return false;
    // Must come before the byte range is worked out: with start 0 and length 0, last would wrap to
    // a huge index.
    if (length == 0)
        return true;
    if (length < 64)
        value &= (1ull << length) - 1;
    const uint64 first = start >> 3;
    const uint64 last = (start + length - 1) >> 3;
    const uint32 shift = static_cast<uint32>(start & 7);
    // The mask is built in 128 bits, so length 64 is a valid shift and a further shift of up to 7
    // loses nothing.
    const unsigned __int128 mask = ((static_cast<unsigned __int128>(1) << length) - 1) << shift;
    const unsigned __int128 bits = static_cast<unsigned __int128>(value) << shift;
    for (uint64 i = first; i <= last; ++i)
    {
        const uint32 at = static_cast<uint32>(8 * (i - first));
        const uint8 byteMask = static_cast<uint8>(mask >> at);
        const uint8 byteBits = static_cast<uint8>(bits >> at);
        // Read, change and write back, so the other bits of the byte survive. Neighbouring entries
        // can share a byte, so writers to different entries still have to exclude each other.
        m_bytes[i] = static_cast<uint8>((m_bytes[i] & ~byteMask) | (byteBits & byteMask));
    }
    return true;
}

bool BitPacked::ReadBits(uint64 start, uint32 length, void* destination, uint32 destinationSize) const
{
    const bool fits = RangeFits(start, length, m_numBits);
    QVN_ASSERTM(fits, "start + length <= num_bits");
    // The length is widened before the 7 is added, so rounding up to whole bytes cannot wrap in 32
    // bits.
    if (!fits || destinationSize < (static_cast<uint64>(length) + 7) / 8)
        return false;
    uint8* out = static_cast<uint8*>(destination);
    // Goes through ReadValue eight bits at a time, so start need not lie on a byte boundary. A
    // length of 12 gives one full byte and then one byte whose upper four bits are zero.
    for (uint32 done = 0; done < length; done += 8)
        *out++ = static_cast<uint8>(ReadValue(start + done, std::min<uint32>(8, length - done)));
    return true;
}

bool BitPacked::WriteBits(uint64 start, uint32 length, const void* source, uint32 sourceSize)
{
    // The same limits as ReadBits, but a range that does not fit is an ordinary failure here and
    // raises no assertion. Checking it up front lets the loop ignore WriteValue's result.
    if (!RangeFits(start, length, m_numBits) || sourceSize < (static_cast<uint64>(length) + 7) / 8)
        return false;
    const uint8* in = static_cast<const uint8*>(source);
    for (uint32 done = 0; done < length; done += 8)
        WriteValue(start + done, std::min<uint32>(8, length - done), *in++);
    return true;
}

// Gives the width needed to store the value itself: 7 gives 3 and 8 gives 4. Zero is handled apart
// because the builtin is undefined for it.
uint32 log2i_ceiling(uint64 value)
{
    return value == 0 ? 0 : 64 - static_cast<uint32>(__builtin_clzll(value));
}

// Finds the highest set bit and then asserts that it is the only one: 8 gives 3, while 12 also
// finds 3 but fails because 1 << 3 is 8. Zero fails too, since its result of 0 stands for 1.
uint32 log2i(uint32 value)
{
    const uint32 result = value == 0 ? 0 : 31 - static_cast<uint32>(__builtin_clz(value));
    QVN_ASSERTM((1u << result) == value, "work = %d", static_cast<int>(value));
    return result;
}

// Fields are laid end to end in enum order without padding. Lengths 20, 18, 17, 2 and 1 start at
// 0, 20, 38, 55 and 57, for 58 bits per entry. Reordering the enum therefore moves the bits of
// every packed entry.
void EntryLayout::Set(const uint32 (&lengths)[FIELD_COUNT])
{
    uint32 start = 0;
    for (int f = 0; f < FIELD_COUNT; ++f)
    {
        m_start[f] = start;
        m_length[f] = lengths[f];
        start += lengths[f];
    }
    m_bitsPerEntry = start;
}

// ---------------------------------------------------------------------------
// Bit-packed block table

namespace
{
constexpr uint32 k_optionMD5 = 0x40;
constexpr uint32 k_optionCrc = 0x80;
constexpr uint32 k_optionTime = 0x100;
// Unlike the other options here, this one adds a bit to the packed entry itself instead of a
// separate vector beside it.
constexpr uint32 k_optionMD5Check = 0x200;
constexpr uint32 k_optionDelta = 0x1000;
} // namespace

// A column is sized only when its option is set, so code that indexes one has to test the same
// option first. The packed entries are not allocated here, because their width is unknown until
// the layout is set.
BlockEntryTable::BlockEntryTable(uint32 count, uint32 options) : m_numEntries(count), m_options(options)
{
    if ((options & k_optionTime) != 0)
        m_times.assign(count, 0);
    if ((options & k_optionCrc) != 0)
        m_crcs.assign(count, 0);
    if ((options & k_optionMD5) != 0)
        m_md5s.assign(count, Quorvane::Util::Digest<16>{});
    if ((options & k_optionDelta) != 0)
        m_deltaFlags.assign((static_cast<size_t>(count) + 7) / 8, 0);
}

// Values stay in the order they were first seen, and that position is the index PackEntry stores.
// Reordering the list would change the flags of entries already packed.
void BlockEntryTable::CheckForUniqueFlags(uint32 flags, std::vector<uint32>& uniqueFlags)
{
    if (std::find(uniqueFlags.begin(), uniqueFlags.end(), flags) == uniqueFlags.end())
        uniqueFlags.push_back(flags);
}

// The maxima start at zero, so an empty list yields zero-width fields. Flags are appended to
// whatever uniqueFlags already holds, so the caller clears it first.
BlockEntryTable::MaxValues BlockEntryTable::ComputeMaxValues(const std::vector<BLOCKENTRY>& blocks,
                                                             std::vector<uint32>& uniqueFlags)
{
    MaxValues maxima;
    for (const BLOCKENTRY& block : blocks)
    {
        maxima.offset = std::max(maxima.offset, block.offset);
        maxima.storedSize = std::max(maxima.storedSize, block.storedSize);
        maxima.fileSize = std::max(maxima.fileSize, block.fileSize);
        CheckForUniqueFlags(block.flags, uniqueFlags);
    }
    return maxima;
}

// Reads m_uniqueFlags for the index width, so that list must be complete before this runs.
void BlockEntryTable::SetLayout(const MaxValues& maxima)
{
    uint32 lengths[EntryLayout::FIELD_COUNT] = {};
    lengths[EntryLayout::OFFSET] = log2i_ceiling(static_cast<uint64>(maxima.offset));
    lengths[EntryLayout::FILE_SIZE] = log2i_ceiling(static_cast<uint64>(maxima.fileSize));
    lengths[EntryLayout::STORED_SIZE] = log2i_ceiling(static_cast<uint64>(maxima.storedSize));
    // The width comes from the count, not from the largest index, so four values take 3 bits.
    // Stored bits can thus hold an index past the list, which UnpackEntry refuses. A single value
    // needs no bits at all.
    lengths[EntryLayout::FLAGS_INDEX] = m_uniqueFlags.size() >= 2 ? log2i_ceiling(m_uniqueFlags.size()) : 0;
    lengths[EntryLayout::MD5_CHECK] = (m_options & k_optionMD5Check) != 0 ? 1 : 0;
    m_layout.Set(lengths);
}

void BlockEntryTable::InitializeBlockTable(const std::vector<BLOCKENTRY>& blocks)
{
    m_uniqueFlags.clear();
    // The argument is evaluated before SetLayout starts, so m_uniqueFlags is already filled when
    // its size is read. This fixes only the layout; PackEntry has to follow for each block.
    SetLayout(ComputeMaxValues(blocks, m_uniqueFlags));
}

// Stores offset, sizes, flags index and the MD5-check bit. CRC, MD5, time and delta in the entry
// are not taken over and have to be given through their own setters.
bool BlockEntryTable::PackEntry(uint32 index, const BLOCKENTRY& entry)
{
    if (index >= m_numEntries)
        return false;
    // The array is made on the first call from the layout of that moment. A later layout change
    // would neither resize it nor move its bits, so the layout has to be final before the first
    // entry is packed.
    if (!m_entries)
        m_entries =
            std::make_unique<BitPacked>(static_cast<uint64>(m_numEntries) * m_layout.GetBitsPerEntry(), 0);
    const uint64 base = static_cast<uint64>(index) * m_layout.GetBitsPerEntry();
    auto put = [&](EntryLayout::Field field, uint64 value)
    { return m_entries->WriteValue(base + m_layout.GetStart(field), m_layout.GetLength(field), value); };
    // WriteValue keeps only the low bits of a value that is too wide, so the entry must lie within
    // the maxima the layout was made from.
    bool ok = put(EntryLayout::OFFSET, static_cast<uint64>(entry.offset)) &&
              put(EntryLayout::FILE_SIZE, static_cast<uint64>(entry.fileSize)) &&
              put(EntryLayout::STORED_SIZE, static_cast<uint64>(entry.storedSize));
    if (ok && m_uniqueFlags.size() >= 2)
    {
        auto found = std::find(m_uniqueFlags.begin(), m_uniqueFlags.end(), entry.flags);
        // Flags that were not among the blocks at layout time have no index. The offset and sizes
        // are already written when this fails.
        if (found == m_uniqueFlags.end())
            return false;
        ok = put(EntryLayout::FLAGS_INDEX, static_cast<uint64>(found - m_uniqueFlags.begin()));
    }
    if (ok && (m_options & k_optionMD5Check) != 0)
        ok = put(EntryLayout::MD5_CHECK, entry.md5Check ? 1 : 0);
    return ok;
}

// Each failure returns before entry is touched, so the caller's old contents remain;
// ARCHIVEREC::GetBlockEntry resets them itself.
bool BlockEntryTable::UnpackEntry(uint32 index, BLOCKENTRY& entry) const
{
    if (!m_entries || m_uniqueFlags.empty() || index >= m_numEntries)
        return false;
    const uint64 base = static_cast<uint64>(index) * m_layout.GetBitsPerEntry();
    auto get = [&](EntryLayout::Field field)
    { return m_entries->ReadValue(base + m_layout.GetStart(field), m_layout.GetLength(field)); };
    // With one distinct value no index was stored, and this is the answer for every block.
    uint32 flags = m_uniqueFlags.front();
    if (m_uniqueFlags.size() >= 2)
    {
        const uint64 flagsIndex = get(EntryLayout::FLAGS_INDEX);
        if (flagsIndex >= m_uniqueFlags.size())
            return false;
        flags = m_uniqueFlags[static_cast<size_t>(flagsIndex)];
    }
    entry = BLOCKENTRY{};
    entry.offset = static_cast<int64>(get(EntryLayout::OFFSET));
    entry.fileSize = static_cast<int64>(get(EntryLayout::FILE_SIZE));
    entry.storedSize = static_cast<int64>(get(EntryLayout::STORED_SIZE));
    entry.flags = flags;
    if ((m_options & k_optionMD5Check) != 0)
        entry.md5Check = get(EntryLayout::MD5_CHECK) != 0;
    if ((m_options & k_optionCrc) != 0)
        entry.crc = m_crcs[index];
    if ((m_options & k_optionMD5) != 0)
        entry.md5 = m_md5s[index];
    if ((m_options & k_optionTime) != 0)
        entry.time = m_times[index];
    // Delta bits run from the most significant down, the reverse of BitPacked. Block 10 is in byte
    // 1 under mask 0x20. SetIsDelta uses the same order.
    if ((m_options & k_optionDelta) != 0)
        entry.isDelta = (m_deltaFlags[index / 8] & (0x80 >> (index % 8))) != 0;
    return true;
}

void BlockEntryTable::InitializeHashCheckTable(uint32 keyWidth)
{
    // The top eight bits of a key live in the hash table's slot tag, so only the rest is kept per
    // block: 56 bits for a 64-bit key.
    const uint32 bits = keyWidth > 8 ? keyWidth - 8 : 0;
    // Asking again for the same width keeps the checks already stored; another width starts over
    // with zeros, as the old checks would be cut from different keys.
    if (bits != m_hashCheckBits || !m_hashChecks)
    {
        m_hashCheckBits = bits;
        m_hashChecks = std::make_unique<BitPacked>(static_cast<uint64>(m_numEntries) * bits, 0);
    }
}

// InitializeHashCheckTable has to run first, with a key width above 8; until then there is no room
// for a check and the call is refused.
bool BlockEntryTable::SetHashCheck(uint32 index, uint64 check)
{
    QVN_ASSERTM(m_hashCheckBits != 0, "m_hashCheckLayout.GetLength(HASH_CHECK) != 0");
    if (m_hashCheckBits == 0 || !m_hashChecks || index >= m_numEntries)
        return false;
    return m_hashChecks->WriteValue(static_cast<uint64>(index) * m_hashCheckBits, m_hashCheckBits, check);
}

uint64 BlockEntryTable::GetHashCheck(uint32 index) const
{
    QVN_ASSERTM(m_hashCheckBits != 0, "m_hashCheckLayout.GetLength(HASH_CHECK) != 0");
    // The 0 returned here is also a possible real check, so callers test the index before they
    // compare.
    if (m_hashCheckBits == 0 || !m_hashChecks || index >= m_numEntries)
        return 0;
    return m_hashChecks->ReadValue(static_cast<uint64>(index) * m_hashCheckBits, m_hashCheckBits);
}

void BlockEntryTable::SetMD5Check(uint32 index, bool check)
{
    // The bit lives inside the packed entry, so before the first PackEntry there is nothing to
    // set. Packing the same block later overwrites it with the entry's own value.
    if ((m_options & k_optionMD5Check) == 0 || !m_entries || index >= m_numEntries)
        return;
    const uint64 base = static_cast<uint64>(index) * m_layout.GetBitsPerEntry();
    m_entries->WriteValue(base + m_layout.GetStart(EntryLayout::MD5_CHECK), 1, check ? 1 : 0);
}

bool BlockEntryTable::GetMD5Check(uint32 index) const
{
    // False also stands for a table without this column, so the result does not tell "not set"
    // from "not kept".
    if ((m_options & k_optionMD5Check) == 0 || !m_entries || index >= m_numEntries)
        return false;
    const uint64 base = static_cast<uint64>(index) * m_layout.GetBitsPerEntry();
    return m_entries->ReadValue(base + m_layout.GetStart(EntryLayout::MD5_CHECK), 1) != 0;
}

void BlockEntryTable::SetCrc(uint32 index, uint32 crc)
{
    // Without the CRC column the value is silently dropped. The time and MD5 setters follow the
    // same rule.
    if ((m_options & k_optionCrc) != 0 && index < m_numEntries)
        m_crcs[index] = crc;
}

void BlockEntryTable::SetTimestamp(uint32 index, uint64 time)
{
    if ((m_options & k_optionTime) != 0 && index < m_numEntries)
        m_times[index] = time;
}

void BlockEntryTable::SetMD5(uint32 index, const Quorvane::Util::Digest<16>& md5)
{
    if ((m_options & k_optionMD5) != 0 && index < m_numEntries)
        m_md5s[index] = md5;
}

void BlockEntryTable::SetIsDelta(uint32 index, bool isDelta)
{
    if ((m_options & k_optionDelta) != 0 && index < m_numEntries && isDelta)
        m_deltaFlags[index / 8] = static_cast<uint8>(m_deltaFlags[index / 8] | (0x80 >> (index % 8)));
}

// ---------------------------------------------------------------------------
// Bit-packed hash table

HashEntryTable::HashEntryTable(uint32 count, uint32 keyWidth)
    : m_entryCount(count), m_indexWidth(log2i_ceiling(count)),
      m_slotCount(static_cast<uint32>(std::max<uint64>(1, static_cast<uint64>(count) * 100 / 75)))
{
    // There are count * 100 / 75 slots, so 300 blocks get 400, and at least one so that the modulo
    // in Locate is defined. The tags are sized here and not in the initializer list because m_tags
    // is declared before m_slotCount and would read it unset.
    m_tags.assign(m_slotCount, 0);
    SetKeyWidth(keyWidth);
}

uint64 HashEntryTable::CalculateHash(const char* path)
{
    char folded[k_maxNameChars];
    const uint32 length =
        System_KVAEncrypt::FoldPath(path, folded, k_maxNameChars, System_KVAEncrypt::s_fixpathLower);
    // The two words go in as seeds and come out as hashes. Other seeds would give other keys, and
    // names in a table stored earlier would no longer be found.
    uint32 primary = 2;
    uint32 secondary = 1;
    Quorvane::Util::hashlittle2(folded, length, &primary, &secondary);
    return (static_cast<uint64>(secondary) << 32) | primary;
}

void HashEntryTable::SetKeyWidth(uint32 width)
{
    // Eight bits go to the tag, and at least one must remain for the check, since SetHashCheck
    // refuses a width of zero.
    m_keyWidth = std::clamp<uint32>(width, 9, 64);
    // A shift by 64 is undefined, so the full width gets its mask directly.
    m_keyMask = m_keyWidth == 64 ? ~0ull : (1ull << m_keyWidth) - 1;
    m_topBit = 1ull << (m_keyWidth - 1);
}

// A zero tag alone marks a slot as free. The checks belong to the block table and stay there;
// AddEntry makes a new index array when next needed.
void HashEntryTable::Clear()
{
    m_blockIndices.reset();
    std::fill(m_tags.begin(), m_tags.end(), 0);
}

HashEntryTable::Probe HashEntryTable::Locate(uint64 hash) const
{
    // Forcing the top bit keeps the tag at 0x80 or above, so it never equals the zero of a free
    // slot. With a 16-bit key, hash 0x12345 becomes 0xA345: tag 0xA3, check 0x45 and, among 400
    // slots, slot 197.
    const uint64 key = (hash & m_keyMask) | m_topBit;
    Probe probe;
    probe.slot = static_cast<uint32>(key % m_slotCount);
    probe.tag = static_cast<uint8>(key >> (m_keyWidth - 8));
    probe.check = key & (m_keyMask >> 8);
    return probe;
}

// Relies on AddEntry having made the index array; there is no test here.
void HashEntryTable::SetBlockIndex(uint32 slot, uint32 index)
{
    m_blockIndices->WriteValue(static_cast<uint64>(slot) * m_indexWidth, m_indexWidth, index);
}

uint32 HashEntryTable::GetBlockIndex(uint32 slot) const
{
    // This value is never below a block count, so the range test in the lookups rejects it.
    if (!m_blockIndices)
        return 0xFFFFFFFFu;
    return static_cast<uint32>(
        m_blockIndices->ReadValue(static_cast<uint64>(slot) * m_indexWidth, m_indexWidth));
}

bool HashEntryTable::AddEntry(const char* path, uint32 blockIndex, BlockEntryTable& blocks)
{
    if (blockIndex >= blocks.GetNumEntries() || m_indexWidth == 0)
        return false;
    // Filling with ones makes an unwritten slot read as an index outside the table: 300 blocks use
    // 9 bits, which gives 511.
    if (!m_blockIndices)
        m_blockIndices = std::make_unique<BitPacked>(static_cast<uint64>(m_slotCount) * m_indexWidth, 0xFF);
    const Probe probe = Locate(CalculateHash(path));
    uint32 slot = probe.slot;
    while (m_tags[slot] != 0)
    {
        if (m_tags[slot] == probe.tag)
        {
            const uint32 present = GetBlockIndex(slot);
            // Tag and check together are the whole key, so this is a full key comparison. Two
            // different paths with equal keys look like a duplicate too; widening the key with
            // UpdateHashKeyWidth can separate them.
            if (present < blocks.GetNumEntries() && blocks.GetHashCheck(present) == probe.check)
                return false;
        }
        slot = (slot + 1) % m_slotCount;
        // Back at the first slot: no slot is free. Small tables can fill up, as two blocks get
        // only two slots.
        if (slot == probe.slot)
            return false;
    }
    SetBlockIndex(slot, blockIndex);
    m_tags[slot] = probe.tag;
    // A block holds one check, so entering a second path for it would replace the first and make
    // that one unfindable. The slot is already taken by now, so the check table must have been set
    // up beforehand.
    return blocks.SetHashCheck(blockIndex, probe.check);
}

int64 HashEntryTable::GetEntry(const char* path, const BlockEntryTable& blocks) const
{
    return GetEntry(CalculateHash(path), blocks);
}

// Walks the same path as AddEntry and must be given the block table that was filled with it,
// because the checks are kept there. A free slot ends the search, so a single tag must not be
// zeroed: names placed beyond it would be lost.
int64 HashEntryTable::GetEntry(uint64 key, const BlockEntryTable& blocks) const
{
    const Probe probe = Locate(key);
    uint32 slot = probe.slot;
    while (m_tags[slot] != 0)
    {
        if (m_tags[slot] == probe.tag)
        {
            const uint32 index = GetBlockIndex(slot);
            if (index < blocks.GetNumEntries() && blocks.GetHashCheck(index) == probe.check)
                return index;
        }
        slot = (slot + 1) % m_slotCount;
        // Needed for an absent name in a full table, where no free slot would stop the loop.
        if (slot == probe.slot)
            break;
    }
    return -1;
}

// The key width and the check width must change together, so both tables are reset and each path
// has to be added again. The caller's width should start at the table's current key width, since
// it is what gets increased and passed on.
bool HashEntryTable::UpdateHashKeyWidth(uint32& width, BlockEntryTable& blocks)
{
    if (width >= 64)
        return false;
    Clear();
    ++width;
    SetKeyWidth(width);
    blocks.InitializeHashCheckTable(width);
    return true;
}
} // namespace System_SFile

// ---------------------------------------------------------------------------
// The archive record's view of its tables, in either form

namespace System_SFile
{
// A non-null m_newBlockTable selects the packed form; the block accessors below decide by that
// pointer alone.
uint32 ARCHIVEREC::GetBlockCount() const
{
    return m_newBlockTable != nullptr ? m_newBlockTable->GetNumEntries()
                                      : static_cast<uint32>(m_blockTable.size());
}

bool ARCHIVEREC::GetBlockEntry(uint32 index, BLOCKENTRY& entry) const
{
    if (m_newBlockTable != nullptr)
    {
        if (m_newBlockTable->UnpackEntry(index, entry))
            return true;
    }
    else if (index < m_blockTable.size())
    {
        entry = m_blockTable[index];
        return true;
    }
    // Either form ends here on failure, so the caller gets a default entry and not stale data.
    entry = BLOCKENTRY{};
    return false;
}

// A failure cannot be told from a default entry here; use the other overload where that matters.
BLOCKENTRY ARCHIVEREC::GetBlockEntry(uint32 index) const
{
    BLOCKENTRY entry;
    GetBlockEntry(index, entry);
    return entry;
}

// Whole entries are replaced in the plain form only, since a packed entry's field widths are fixed
// by the table's layout.
void ARCHIVEREC::UpdateBlockEntry(uint32 index, const BLOCKENTRY& entry)
{
    QVN_ASSERTM(m_newBlockTable == nullptr, "m_newBlockTable == NULL");
    if (m_newBlockTable == nullptr && index < m_blockTable.size())
        m_blockTable[index] = entry;
}

// A plain entry keeps the value whatever the open flags are, while a packed table drops it when it
// has no CRC column.
void ARCHIVEREC::SetCrc(uint32 index, uint32 crc)
{
    if (m_newBlockTable != nullptr)
        m_newBlockTable->SetCrc(index, crc);
    else if (index < m_blockTable.size())
        m_blockTable[index].crc = crc;
}

void ARCHIVEREC::SetTimestamp(uint32 index, uint64 time)
{
    if (m_newBlockTable != nullptr)
        m_newBlockTable->SetTimestamp(index, time);
    else if (index < m_blockTable.size())
        m_blockTable[index].time = time;
}

void ARCHIVEREC::SetMD5(uint32 index, const Quorvane::Util::Digest<16>& md5)
{
    if (m_newBlockTable != nullptr)
        m_newBlockTable->SetMD5(index, md5);
    else if (index < m_blockTable.size())
        m_blockTable[index].md5 = md5;
}

void ARCHIVEREC::SetMD5Check(uint32 index, bool check)
{
    if (m_newBlockTable != nullptr)
        m_newBlockTable->SetMD5Check(index, check);
    else if (index < m_blockTable.size())
        m_blockTable[index].md5Check = check;
}

// The two forms differ for false: a plain entry is cleared, but a packed one keeps a bit that was
// set.
void ARCHIVEREC::SetIsDelta(uint32 index, bool isDelta)
{
    if (m_newBlockTable != nullptr)
        m_newBlockTable->SetIsDelta(index, isDelta);
    else if (index < m_blockTable.size())
        m_blockTable[index].isDelta = isDelta;
}

// Uses the loose search, so a neutral locale or platform also counts as valid. On failure slot
// receives -1.
bool ARCHIVEREC::IsValidHashEntry(const char* path, int32* slot)
{
    const int32 found = SearchHashTable(this, path, true);
    if (slot != nullptr)
        *slot = found;
    return found >= 0;
}

// Leaves the archive in the plain form with no blocks. The archive owns its packed tables, and
// their pointers are nulled so the accessors turn to the plain vectors. The count should be a
// power of two, or SearchHashTable will find nothing.
void ClearTables(ARCHIVEREC* archive, uint32 hashEntryCount)
{
    archive->m_blockTable.clear();
    delete archive->m_newBlockTable;
    archive->m_newBlockTable = nullptr;
    delete archive->m_newHashTable;
    archive->m_newHashTable = nullptr;
    HASHENTRY empty;
    std::memset(&empty, 0xFF, sizeof empty);
    archive->m_hashTable.assign(hashEntryCount, empty);
    archive->m_header.hashTableCount = hashEntryCount;
    archive->m_header.blockTableCount = 0;
    archive->m_md5Map.clear();
    archive->m_md5MapBuilt = false;
    // Set last and with release order, so a thread that sees it through an acquire load also sees
    // the tables prepared above.
    archive->m_tablesInitialized.store(true, std::memory_order_release);
}

// Searches only m_hashTable, using the archive's own locale and platform. The result is a slot
// number, not a block index.
int32 SearchHashTable(ARCHIVEREC* archive, const char* name, bool loose)
{
    archive->InitializeTables();
    const std::vector<HASHENTRY>& table = archive->m_hashTable;
    const size_t size = table.size();
    // Loaded tables have a power-of-two size (anything else is refused at load).
    if (size == 0 || (size & (size - 1)) != 0 || name == nullptr)
        return -1;
    const uint32 mask = static_cast<uint32>(size - 1);
    const uint32 start = System_KVAEncrypt::Hash(name, System_KVAEncrypt::HashType::k_tableOffset) & mask;
    // A free first slot settles the answer before the name check has to be computed.
    if (table[start].blockIndex == Quorvane::Kavra::k_hashEntryEmpty)
        return -1;
    const uint64 check = ComputeHashCheck(name);
    const uint32 check1 = static_cast<uint32>(check);
    const uint32 check2 = static_cast<uint32>(check >> 32);
    const Quorvane::uint16 locale = archive->m_locale;
    const uint8 platform = archive->m_platform;
    int32 candidate = -1;
    uint32 slot = start;
    do
    {
        const HASHENTRY& entry = table[slot];
        // Only an empty slot ends the chain. Deleted ones are passed over, because names entered
        // before the deletion may lie beyond them.
        if (entry.blockIndex == Quorvane::Kavra::k_hashEntryEmpty)
            break;
        if (entry.nameCheck1 == check1 && entry.nameCheck2 == check2 &&
            entry.blockIndex != Quorvane::Kavra::k_hashEntryDeleted)
        {
            if (entry.locale == locale && entry.platform == platform)
                return static_cast<int32>(slot);
            // A loose match is only remembered, as an exact one further along still wins. Of
            // several loose matches the last one is kept.
            if (loose && (entry.locale == Quorvane::Kavra::k_neutralLocale || entry.locale == locale) &&
                (entry.platform == Quorvane::Kavra::k_neutralPlatform || entry.platform == platform))
                candidate = static_cast<int32>(slot);
        }
        // The mask wraps the index: with 1024 slots, 1023 is followed by 0.
        slot = (slot + 1) & mask;
    } while (slot != start);
    // Still -1 for a strict search, as only the loose branch sets it.
    return candidate;
}

void ClearBlockTableMD5Checks()
{
    // Collected with references under the archive lock and processed after
    // it is left, so no archive mutex is ever taken inside the archive lock.
    std::vector<ARCHIVEREC*> archives;
    Quorvane::Lock::Mutex& lock = System_KVAGlobals::GetArchiveLock();
    Quorvane::Lock::MutexEnter(lock);
    for (ARCHIVEREC* record : System_KVAGlobals::GetArchiveList())
    {
        if (!record->IsView())
        {
            // The reference keeps the record alive after the list lock is left, until the matching
            // ReleaseArchivePtr.
            record->AddInternalArchiveRef();
            archives.push_back(record);
        }
    }
    Quorvane::Lock::MutexLeave(lock);
    for (ARCHIVEREC* record : archives)
    {
        {
            Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> hold(record->m_mutex);
            // Comes before the count is read, so that the loop runs over initialized tables.
            record->InitializeTables();
            const uint32 count = record->GetBlockCount();
            for (uint32 i = 0; i < count; ++i)
                record->SetMD5Check(i, false);
        }
        // The inner scope has already let go of the record's mutex, which must not be held when
        // dropping the last reference could end the record.
        ReleaseArchivePtr(record);
    }
}
} // namespace System_SFile
