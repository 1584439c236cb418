// Writing an archive's changes when its last reference goes: compacting the
// block table, "(listfile)" and "(attributes)", the hash, block and extended
// tables, the header and the container's new length; the header writer, the
// block-table writer, the archive flush, and "(patch_metadata)".
#include "Packages/Kavra/ArchiveCheckpoint.h"
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/KvaConstantsPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileCrypt.h"
#include "Packages/Kavra/SFileFiles_WritePriv.h"
#include "Packages/Kavra/SFileFormatPriv.h"
#include "Packages/Kavra/SFileListfile.h"
#include "Quorvane/Debug.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Util/STL_Hash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace System_SFile
{
using Quorvane::int64;
using Quorvane::uint16;
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;
using namespace Quorvane::Kavra;

namespace
{
/// The largest "(patch_metadata)" that is loaded.
constexpr int64 k_maxPatchMetadata = 16ll << 20;

using Quorvane::Lock::CapabilityHold;
using Quorvane::Lock::RMutex;

// Takes finished text, not a format: a percent sign in it is printed as it stands. Failures that
// need a number go through fprintf instead.
void Report(const char* text)
{
    std::fputs(text, stderr);
}

/// The hash table size for n blocks.
uint32 HashTableSizeFor(uint32 n)
{
    // Without this case the rule below would give 131072 once n passes 49152: for n = 60000 it
    // wants 80000 slots. Here the table stays at 65536, which still exceeds the largest n of the
    // range, so at least one slot remains without a block.
    if (n >= 32768 && n <= 65535)
        return 65536;
    // Four slots for three blocks, rounded up to a power of two: n = 3 wants 4 and gets 4, n = 4
    // wants 5 and gets 8, n = 100 wants 133 and gets 256. An empty archive still gets 4. The
    // product is 64 bits wide because 4 * n overflows 32 bits from n = 2^30.
    const uint64 wanted = (4ull * n) / 3;
    uint64 size = 4;
    while (size < wanted)
        size <<= 1;
    // The doubling can reach 2^33 for the largest n, which a 32-bit count cannot hold, so the
    // result stops at 2^31.
    return size > 0x80000000ull ? 0x80000000u : static_cast<uint32>(size);
}

/// The disk entries of the block table; needsHigh tells whether an offset
/// needs more than 32 bits.
std::vector<BLOCKENTRYFILE> DiskBlockTable(const ARCHIVEREC* archive, std::vector<uint16>& high,
                                           bool& needsHigh)
{
    const uint32 n = archive->GetBlockCount();
    std::vector<BLOCKENTRYFILE> disk(n);
    high.assign(n, 0);
    needsHigh = false;
    for (uint32 i = 0; i < n; ++i)
    {
        const BLOCKENTRY entry = archive->GetBlockEntry(i);
        // Disk offsets count from the archive start, not the container start, and are split in
        // two. With the start at 0x200, an entry at 0x100000300 is 0x100000100 relative: 0x100
        // goes into the entry and 1 into high[i]. Every entry must already have a place at or
        // after the start, which CompactBlockTable sees to for the blocks it keeps; a smaller
        // offset would wrap to a huge value.
        const uint64 relative = static_cast<uint64>(entry.offset - archive->m_archiveStart);
        disk[i].offset = static_cast<uint32>(relative);
        disk[i].storedSize = static_cast<uint32>(entry.storedSize);
        disk[i].fileSize = static_cast<uint32>(entry.fileSize);
        disk[i].flags = entry.flags;
        // Sixteen high bits limit a relative offset to 48 bits. The vector is filled for each
        // block, also with zeros, so that it can be written as one array parallel to the table;
        // the caller decides by needsHigh whether it is written.
        high[i] = static_cast<uint16>(relative >> 32);
        if ((relative >> 32) != 0)
            needsHigh = true;
    }
    return disk;
}

/// Drops the blocks without the exists flag, moving the rest down, and
/// points the hash entries at the moved blocks. A block that was created but
/// never placed is dropped too when it would claim stored bytes; an empty one
/// gets the write cursor as its place.
void CompactBlockTable(ARCHIVEREC* archive)
{
    // Works in place in one pass. With blocks 0, 1 and 2 where 1 no longer exists, moved becomes
    // {0, empty, 1}: a hash entry for block 2 then says 1, and one for block 1 becomes deleted.
    // Block indexes taken before this call are no longer valid after it.
    std::vector<BLOCKENTRY>& blocks = archive->m_blockTable;
    const uint32 count = static_cast<uint32>(blocks.size());
    // The empty marker stands for "dropped" here; a block that is kept overwrites it with its new
    // index.
    std::vector<uint32> moved(count, k_hashEntryEmpty);
    int64 cursor = -1;
    {
        // The cursor is copied under the reservation mutex, and the lock is given up before the
        // loop, which needs only the copy.
        Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> hold(archive->m_reservationMutex);
        cursor = archive->m_writeCursor;
    }
    uint32 kept = 0;
    for (uint32 i = 0; i < count; ++i)
    {
        BLOCKENTRY& block = blocks[i];
        if ((block.flags & k_blockExists) == 0)
            continue;
        // An offset before the archive start means that the block never got a place. Left as it
        // is, it would turn into a wrapped relative offset in the disk table.
        if (block.offset < archive->m_archiveStart)
        {
            // A block with stored bytes cannot be given a place afterwards, as no data of it lies
            // there. An empty one can take any valid position, provided the cursor itself lies
            // inside the archive.
            if (block.storedSize != 0 || cursor < archive->m_archiveStart)
            {
                std::fprintf(stderr, "*** WriteArchiveChanges: dropping block %u, which was never written\n",
                             i);
                continue;
            }
            block.offset = cursor;
        }
        moved[i] = kept;
        // kept never exceeds i, so the copy only overwrites a slot that the loop has already read.
        if (kept != i)
            blocks[kept] = block;
        ++kept;
    }
    blocks.resize(kept);
    for (HASHENTRY& entry : archive->m_hashTable)
    {
        // Values from k_hashEntryDeleted upwards are markers, not indexes, and must not be used to
        // look into moved.
        if (entry.blockIndex >= k_hashEntryDeleted)
            continue;
        // The entry becomes deleted, not empty: a look-up that probes along the table stops at an
        // empty entry and would miss names stored behind it. An index outside the table is treated
        // like one of a dropped block.
        if (entry.blockIndex >= count || moved[entry.blockIndex] == k_hashEntryEmpty)
            entry.blockIndex = k_hashEntryDeleted;
        else
            entry.blockIndex = moved[entry.blockIndex];
    }
    // WriteArchiveBlockTable compares this count with the live one, so it has to follow the
    // shortened table.
    archive->m_header.blockTableCount = kept;
}

/// Creates, writes, flushes and closes one special file; the messages name the step.
bool WriteSpecialFile(ARCHIVEREC* archive, const char* name, uint32 size,
                      const std::vector<std::pair<const void*, uint32>>& pieces, const char* createFailed,
                      const std::vector<const char*>& writeFailed, const char* closeFailed)
{
    // writeFailed needs one message for each piece, since both are indexed by i. Once the file has
    // been created, every path reaches the close, and a failed piece does not stop the later ones
    // from being tried.
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(archive->Handle(), name, size, KVA_COMPRESSED_SCOMP, &file) || file == nullptr)
    {
        Report(createFailed);
        return false;
    }
    bool ok = true;
    for (size_t i = 0; i < pieces.size(); ++i)
    {
        // A piece of zero bytes is left out by intent and is no failure; WriteAttributes uses this
        // for arrays that hold nothing.
        if (pieces[i].second != 0 && !SFileWriteFile(file, pieces[i].first, pieces[i].second))
        {
            Report(writeFailed[i]);
            ok = false;
        }
    }
    // A close cannot report; the flush tells whether the file was completed.
    if (!SFileFlushFile(file))
    {
        Report(closeFailed);
        ok = false;
    }
    SFileCloseFile(file);
    return ok;
}

// Builds the text in memory first because SFileCreateFile wants the size in advance. An archive
// without usable names still gets a listfile, of zero bytes.
bool WriteListfile(ARCHIVEREC* archive)
{
    std::vector<std::string> names;
    names.reserve(archive->m_listfile.size());
    // Entries whose value is 0xFFFFFFFF stay in the map but are not written out.
    for (const auto& [name, value] : archive->m_listfile)
        if (value != 0xFFFFFFFFu)
            names.push_back(name);
    // ASCII case-insensitive order; names that differ only in case are one name.
    const Quorvane::STL::CaseInsensitiveLessFn less;
    // std::unique only compares neighbours, so it needs the sort, and both must use the same
    // order. Of "A.txt" and "a.txt" one survives; which of the two is not fixed, because std::sort
    // is not stable.
    std::sort(names.begin(), names.end(), less);
    names.erase(std::unique(names.begin(), names.end(),
                            [&less](const std::string& a, const std::string& b)
                            { return !less(a, b) && !less(b, a); }),
                names.end());
    std::string text;
    text.reserve(names.size() * 64);
    for (const std::string& name : names)
    {
        text += name;
        text += "\r\n";
    }
    // The file size is passed on as 32 bits; a longer text would be cut off without notice by the
    // casts below.
    if (text.size() > 0xFFFFFFFFull)
    {
        Report("*** WriteArchiveChanges: creating listfile failed\n");
        return false;
    }
    return WriteSpecialFile(archive, k_listfileName, static_cast<uint32>(text.size()),
                            {{text.data(), static_cast<uint32>(text.size())}},
                            "*** WriteArchiveChanges: creating listfile failed\n",
                            {"*** WriteArchiveChanges: writing listfile failed\n"},
                            "*** WriteArchiveChanges: closing listfile failed\n");
}

// Gathers the per-block values into parallel arrays, indexed by block, and notes in flags which
// kinds occur at all. Must run after CompactBlockTable, or the indexes would not match the table
// that is written.
bool WriteAttributes(ARCHIVEREC* archive)
{
    // Counted before the attributes file is created. The CRC, time and MD5 arrays get one more
    // entry than that, and it stays zero.
    const uint32 c = archive->GetBlockCount();
    std::vector<uint32> crcs(c + 1ull, 0);
    std::vector<uint64> times(c + 1ull, 0);
    std::vector<Quorvane::Util::Digest<16>> md5s(c + 1ull);
    std::vector<uint8> deltas((c + 7ull) / 8, 0);
    uint32 flags = 0;
    for (uint32 i = 0; i < c; ++i)
    {
        const BLOCKENTRY entry = archive->GetBlockEntry(i);
        crcs[i] = entry.crc;
        times[i] = entry.time;
        md5s[i] = entry.md5;
        // Zero means "no value" for each kind, so a kind is flagged as soon as a single block has
        // one. The array then covers all blocks, with zeros for those without.
        if (entry.crc != 0)
            flags |= KVA_ATTRIB_CRC;
        if (entry.time != 0)
            flags |= KVA_ATTRIB_FILETIME;
        if (entry.md5 != Quorvane::Util::Digest<16>())
            flags |= KVA_ATTRIB_MD5;
        if (entry.isDelta)
        {
            flags |= KVA_ATTRIB_DELTA;
            // The bits run from the highest down: block 10 is bit 0x80 >> 2 = 0x20 of byte 1.
            deltas[i / 8] |= static_cast<uint8>(0x80u >> (i % 8));
        }
    }
    // With nothing to record, no file is created, and that counts as success.
    if (flags == 0)
        return true;
    // 28 is 4 bytes of CRC, 8 of time and 16 of MD5. With all four arrays, c = 10 gives 8 + 28 *
    // 11 + 2 = 318 bytes.
    const uint64 size = 8 + 28ull * (c + 1ull) + (c + 7ull) / 8;
    if (size > 0xFFFFFFFFull)
    {
        Report("*** WriteArchiveChanges: creating attributes file failed\n");
        return false;
    }
    const uint32 head[2] = {100, flags};
    auto piece = [](const void* data, uint64 bytes, bool wanted)
    { return std::pair<const void*, uint32>(data, wanted ? static_cast<uint32>(bytes) : 0u); };
    // The order of the pieces is the layout of the file, and the messages below follow it one for
    // one. An array whose flag is not set gets size zero, so the next one moves up; a reader needs
    // the flags in the header to find each array.
    return WriteSpecialFile(archive, k_attributesName, static_cast<uint32>(size),
                            {piece(head, sizeof head, true),
                             piece(crcs.data(), 4ull * crcs.size(), (flags & KVA_ATTRIB_CRC) != 0),
                             piece(times.data(), 8ull * times.size(), (flags & KVA_ATTRIB_FILETIME) != 0),
                             piece(md5s.data(), 16ull * md5s.size(), (flags & KVA_ATTRIB_MD5) != 0),
                             piece(deltas.data(), deltas.size(), (flags & KVA_ATTRIB_DELTA) != 0)},
                            "*** WriteArchiveChanges: creating attributes file failed\n",
                            {"*** WriteArchiveChanges: writing attributes file header failed\n",
                             "*** WriteArchiveChanges: writing attributes file CRC block failed\n",
                             "*** WriteArchiveChanges: writing attributes file time block failed\n",
                             "*** WriteArchiveChanges: writing attributes file MD5 block failed\n",
                             "*** WriteArchiveChanges: writing attributes file deltaFlag block failed\n"},
                            "*** WriteArchiveChanges: closing attributes file failed\n");
}
} // namespace

// Turns a table in memory into the bytes for the container. It works on a copy because the
// encryption changes its buffer in place, while the archive goes on using the plain table.
std::vector<uint8> StoredTableBytes(const ARCHIVEREC* archive, const void* plain, uint32 bytes, uint32 key)
{
    std::vector<uint8> stored(static_cast<const uint8*>(plain), static_cast<const uint8*>(plain) + bytes);
    if (bytes != 0 && archive->m_header.version != 0 && archive->m_compressTables)
    {
        std::vector<uint8> packed(bytes);
        uint32 size = bytes;
        bool needsChecksum = false;
        const CompressionAlgorithm zlib{k_compressZlib, 0};
        // The packed form is taken only when it is strictly smaller. A failed or useless
        // compression falls back to the plain bytes, so the result is never longer than the input,
        // and callers must use the size of the returned vector for their offsets.
        if (SComp_Compress(packed.data(), &size, &needsChecksum, plain, bytes, 1, &zlib) && size < bytes)
        {
            packed.resize(size);
            stored.swap(packed);
        }
    }
    // Encryption comes last: encrypted bytes hardly compress, and a reader has to undo the steps
    // in the opposite order.
    System_KVAEncrypt::Encrypt(stored.data(), static_cast<uint32>(stored.size()), key);
    return stored;
}

// A short write counts as a failure, so true means that all size bytes were accepted. Positions
// are container positions, with the archive start already added.
bool ARCHIVEREC::WriteContainer(int64 position, const void* buffer, uint32 size, bool atOnce) const
{
    if (m_file == nullptr || !*m_file || position < 0)
        return false;
    uint32 written = 0;
    return System_Kavra::WriteFile(*m_file, buffer, position, size, &written, atOnce) && written == size;
}

// Takes container positions and stores them relative to the archive start. On success the record
// carries the new header and end; on failure both are put back, so that memory does not describe a
// header that was not written.
bool ARCHIVEREC::WriteArchiveHeader(int64 hashOffset, uint32 hashCount, int64 blockOffset, uint32 blockCount,
                                    int64 extendedOffset, int64 archiveEnd)
{
    uint32 shift = 0;
    // Finds the power of two that leads from the base to the sector size. With the 512 of the
    // assertion text, 4096 gives shift 3. The bound of 31 keeps the shift defined for sizes that
    // are never reached, and the comparison below rejects those that are no power of two.
    while (shift < 31 && (k_sectorSizeBase << shift) < m_sectorSize)
        ++shift;
    if ((k_sectorSizeBase << shift) != m_sectorSize)
    {
        System_Debug::AssertFormatted(
            "(512u << log2i( m_options.sectorsize / 512 ) ) == m_options.sectorsize", __FILE__, __LINE__,
            "m_options.sectorsize = %d", static_cast<int>(m_sectorSize));
        return false;
    }
    const uint64 hash = static_cast<uint64>(hashOffset - m_archiveStart);
    const uint64 block = static_cast<uint64>(blockOffset - m_archiveStart);
    KvaHeader header{};
    header.magic = k_headerMagic;
    header.headerSize = WrittenHeaderSize(*this);
    header.archiveSize = static_cast<uint32>(archiveEnd - m_archiveStart);
    header.version = m_header.version;
    header.sectorShift = static_cast<Quorvane::uint16>(shift);
    header.hashTableOffset = static_cast<uint32>(hash);
    header.blockTableOffset = static_cast<uint32>(block);
    header.hashTableCount = hashCount;
    header.blockTableCount = blockCount;
    if (m_header.version != 0)
    {
        // Zero means that there is no extended table. It is kept as zero and not made relative,
        // which would turn it into an offset before the archive.
        header.extendedOffset =
            extendedOffset != 0 ? static_cast<uint64>(extendedOffset - m_archiveStart) : 0;
        header.hashTableOffsetHigh = static_cast<uint16>(hash >> 32);
        header.blockTableOffsetHigh = static_cast<uint16>(block >> 32);
    }
    // The new values go into the record before the write because the two calls below receive the
    // record itself. The old ones are kept for the way back.
    const KvaHeader previous = m_header;
    const int64 previousEnd = m_archiveEnd;
    m_header = header;
    m_archiveEnd = archiveEnd;
    uint8 bytes[k_headerSizeV3] = {};
    // The written size can differ from the size of the structure. The buffer starts as zeros, the
    // copy stops at the shorter of the two, and CompleteArchiveHeader gets the whole written
    // range.
    const uint32 size = std::min<uint32>(header.headerSize, sizeof bytes);
    std::memcpy(bytes, &header, std::min<uint32>(size, sizeof header));
    CompleteArchiveHeader(*this, bytes, size);
    // The intended header is recorded before it is written. If the recording fails, the write is
    // not even tried, and the header in the container stays as it was.
    if (!ArchiveCheckpoint::RecordIntendedHeader(this, bytes, size) ||
        !WriteContainer(m_archiveStart, bytes, size, true))
    {
        m_header = previous;
        m_archiveEnd = previousEnd;
        return false;
    }
    return true;
}

// Runs in a fixed order: compact, special files, hash table, block table, extended table, flush,
// header, length, flush. The special files go first because they become blocks and names
// themselves. A failed step clears ok and mostly lets the rest run, but the header is written only
// when every table went out; the restore point and the rename at the end depend on ok.
bool ARCHIVEREC::WriteArchiveChanges(ARCHIVEREC* archive)
{
    QVN_ASSERTM(archive->m_newHashTable == nullptr, "archiveptr->m_newHashTable == NULL");
    // Refuses while a replacement table is pending, because the compaction below changes the
    // current tables. Nothing has been touched at this point.
    if (archive->m_newHashTable != nullptr || archive->m_newBlockTable != nullptr ||
        archive->m_file == nullptr)
        return false;
    CapabilityHold<RMutex> hold(archive->m_mutex);
    bool ok = true;
    // Set to neutral before the special files are created, and not set back afterwards.
    archive->m_locale = k_neutralLocale;
    archive->m_platform = k_neutralPlatform;

    CompactBlockTable(archive);
    if (!WriteListfile(archive))
        ok = false;
    if (!WriteAttributes(archive))
        ok = false;

    // A failed rebuild keeps the old table (which may hold deleted entries;
    // readers step over them).
    const uint32 n = archive->GetBlockCount();
    // n was read after the special files were written, so it covers them as well. An archive of
    // 100 blocks asks for 256 entries.
    RebuildHashTable(archive, HashTableSizeFor(n));

    // The tables. A header is written only over tables that were all written.
    bool tablesOk = WriteLeadingTables(archive);
    // Taken from the table itself, not from the wanted size, since a failed rebuild leaves another
    // count.
    const uint32 h = static_cast<uint32>(archive->m_hashTable.size());
    // Reserves the full plain size of 16 bytes an entry, because the stored size is known only
    // after compression. 256 entries reserve 4096 bytes.
    const int64 hashOffset = archive->RequestWriteReservation(16ll * h, true);
    int64 blockOffset = -1;
    int64 extendedOffset = 0;
    int64 archiveEnd = -1;
    if (hashOffset < 0)
    {
        Report("*** WriteArchiveChanges: writing hash table failed\n");
        tablesOk = false;
    }
    else
    {
        const std::vector<uint8> hash =
            StoredTableBytes(archive, archive->m_hashTable.data(), 16 * h, k_hashTableKey);
        if (!archive->WriteContainer(hashOffset, hash.data(), static_cast<uint32>(hash.size())))
        {
            Report("*** WriteArchiveChanges: writing hash table failed\n");
            tablesOk = false;
        }
        NoteStoredTable(archive, StoredTable::hash, hash.data(), static_cast<uint32>(hash.size()));
        // Gives back what compression saved, so that the block table can follow directly: if 4096
        // reserved bytes are stored as 1000, it starts at hashOffset + 1000.
        archive->AdjustWriteReservation(hashOffset, 16ll * h, static_cast<int64>(hash.size()), true);

        // The positions are worked out even if the hash table failed to write; tablesOk then keeps
        // the header from pointing at them.
        blockOffset = hashOffset + static_cast<int64>(hash.size());
        std::vector<uint16> high;
        bool needsHigh = false;
        // Must come after the special files are closed, as their final offsets and sizes belong in
        // this table.
        const std::vector<BLOCKENTRYFILE> disk = DiskBlockTable(archive, high, needsHigh);
        const std::vector<uint8> blocks = StoredTableBytes(archive, disk.data(), 16 * n, k_blockTableKey);
        if (!archive->WriteContainer(blockOffset, blocks.data(), static_cast<uint32>(blocks.size())))
        {
            Report("*** WriteArchiveChanges: writing block table failed\n");
            tablesOk = false;
        }
        NoteStoredTable(archive, StoredTable::block, blocks.data(), static_cast<uint32>(blocks.size()));
        archiveEnd = blockOffset + static_cast<int64>(blocks.size());
        // Exists only if some block lies 4 GiB or more behind the archive start, and only in
        // versions whose header has a field for it. It costs 2 bytes a block and is stored plain,
        // without StoredTableBytes.
        if (archive->m_header.version != 0 && needsHigh)
        {
            extendedOffset = archiveEnd;
            if (!archive->WriteContainer(extendedOffset, high.data(), 2 * n))
            {
                Report("*** WriteArchiveChanges: writing extended block table failed\n");
                tablesOk = false;
            }
            NoteStoredTable(archive, StoredTable::extended, high.data(), 2 * n);
            archiveEnd = extendedOffset + 2ll * n;
        }
    }
    if (!tablesOk)
        ok = false;
    else
    {
        // The tables reach the device before the header that makes them valid.
        if (!System_Kavra::FlushFile(*archive->m_file))
        {
            Report("*** WriteArchiveChanges: flushing archive failed\n");
            ok = false;
        }
        else if (!archive->WriteArchiveHeader(hashOffset, h, blockOffset, n, extendedOffset, archiveEnd))
        {
            Report("*** WriteArchiveChanges: writing archive header failed\n");
            ok = false;
        }
        else
        {
            // A negative result means that the container keeps its length. The length changes only
            // after the header is out, so a failed header leaves it alone.
            const int64 containerSize = ContainerSizeAfterWrite(*archive, archiveEnd);
            if (containerSize >= 0 && !System_Kavra::SetFileSize(*archive->m_file, containerSize))
            {
                Report("*** WriteArchiveChanges: setting container size failed\n");
                ok = false;
            }
            // The second flush covers the header and the new length; the first one covered only
            // what lay before them.
            if (!System_Kavra::FlushFile(*archive->m_file))
            {
                Report("*** WriteArchiveChanges: flushing archive failed\n");
                ok = false;
            }
        }
    }

    ReleaseListfile(archive);
    // Only a message: a wrong count says nothing about the written data, so ok stays as it is.
    if (archive->m_listfileRefcount > 0)
        Report("*** WriteArchiveChanges: listfile was Acquired more than Released\n");

    if (!archive->m_restorePoint.empty())
    {
        const std::string containerPath = archive->m_restorePoint;
        if (ok)
        {
            // Only a complete write makes the saved state unnecessary.
            ArchiveCheckpoint::DeleteRestorePoint(containerPath.c_str());
            archive->m_restorePoint.clear();
        }
        else
        {
            // A failed write is undone at once, also when its header went
            // out, so that a failed close leaves the archive as it was. When
            // the container does not allow it, the point stays for the next
            // opening. Writes still gathered for the container are dropped
            // first: they would land over the restored state.
            System_Kavra::AbandonFile(*archive->m_file);
            ArchiveCheckpoint::ReleaseRestorePoint(archive);
            ArchiveCheckpoint::ApplyRestorePoint(archive->m_file, true);
        }
    }
    // A failed rename makes the whole call fail, although the archive is complete under its
    // temporary name. m_createdPath then stays set.
    if (ok && !archive->m_createdPath.empty())
    {
        // A created archive takes its path once it is complete on the device;
        // the rename never replaces a file that took the path meanwhile.
        const std::string temporary = ArchiveCheckpoint::ContainerPath(archive->m_file);
        if (temporary.empty() || !Quorvane::File::Move(temporary.c_str(), archive->m_createdPath.c_str()))
        {
            Report("*** WriteArchiveChanges: renaming created archive failed\n");
            ok = false;
        }
        else
            archive->m_createdPath.clear();
    }
    return ok;
}

// Rewrites the block table where it already lies, and the extended one if needed, without touching
// the hash table or the header. Block indexes and the block count therefore have to be those of
// the written header.
bool ARCHIVEREC::WriteArchiveBlockTable(ARCHIVEREC* archive)
{
    QVN_ASSERTM(archive->m_newHashTable == nullptr, "archiveptr->m_newHashTable == NULL");
    if (archive->m_newHashTable != nullptr || archive->m_newBlockTable != nullptr ||
        archive->m_file == nullptr)
        return false;
    CapabilityHold<RMutex> hold(archive->m_mutex);
    const uint32 n = archive->GetBlockCount();
    // In place means in the room of the table as loaded: a table of another
    // size would overwrite what follows it.
    if (n != archive->m_header.blockTableCount)
    {
        Report("*** WriteArchiveChanges: writing block table failed\n");
        return false;
    }
    std::vector<uint16> high;
    bool needsHigh = false;
    const std::vector<BLOCKENTRYFILE> disk = DiskBlockTable(archive, high, needsHigh);
    const std::vector<uint8> stored = StoredTableBytes(archive, disk.data(), 16 * n, k_blockTableKey);
    const int64 position = archive->m_archiveStart + static_cast<int64>(BlockTableOffset(archive->m_header));
    // The room ends at the extended table if there is one, else at the archive end. With the table
    // at 0x1000 and the extended one at 0x1400 there are 1024 bytes, enough for 64 plain entries.
    const int64 room =
        archive->m_header.extendedOffset != 0
            ? archive->m_archiveStart + static_cast<int64>(archive->m_header.extendedOffset) - position
            : archive->m_archiveEnd - position;
    bool ok = true;
    if (static_cast<int64>(stored.size()) > room ||
        !archive->WriteContainer(position, stored.data(), static_cast<uint32>(stored.size())))
    {
        Report("*** WriteArchiveChanges: writing block table failed\n");
        ok = false;
    }
    // High words can only go into an extended table that the header already names; this method
    // cannot add one, so without it the call fails.
    if (ok && archive->m_header.version == 1 && needsHigh)
    {
        if (archive->m_header.extendedOffset == 0 ||
            !archive->WriteContainer(archive->m_archiveStart +
                                         static_cast<int64>(archive->m_header.extendedOffset),
                                     high.data(), 2 * n))
        {
            Report("*** WriteArchiveBlockTable: writing extended block table failed\n");
            ok = false;
        }
    }
    // Flushes after a failed write too, and a failed flush alone is enough to return false.
    if (!System_Kavra::FlushFile(*archive->m_file))
    {
        Report("*** WriteArchiveBlockTable: flushing archive failed\n");
        ok = false;
    }
    return ok;
}

// Loads the file on the first call and keeps it in the record. Only success is remembered: after a
// failure m_patchMetadata is left without partial data and the next call tries again. The mutex
// covers the whole load, so two threads cannot fill the buffer at once.
bool ARCHIVEREC::InitPatchMetadata()
{
    Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> hold(m_patchMetadataMutex);
    if (m_patchMetadataLoaded)
        return true;
    InitializeTables();
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(Handle(), k_patchMetadataName, Quorvane::Util::Digest<16>(), SFILE_OPEN_ANY_ARCHIVE,
                        &file) == k_openFailed ||
        file == nullptr)
        return false;
    const int64 size = SFileGetFileSize(file);
    // The size comes from the block table: outside input.
    if (size < 0 || size > k_maxPatchMetadata)
    {
        SFileCloseFile(file);
        m_patchMetadata.clear();
        return false;
    }
    // One byte more than the file, so that the text ends in a zero: 5 bytes of file give a buffer
    // of 6. An empty file gives a single zero and counts as loaded.
    m_patchMetadata.assign(static_cast<size_t>(size) + 1, 0);
    uint32 read = 0;
    const bool ok =
        size == 0 || (SFileReadFile(file, m_patchMetadata.data(), static_cast<uint32>(size), &read) &&
                      read == static_cast<uint32>(size));
    SFileCloseFile(file);
    if (!ok)
    {
        m_patchMetadata.clear();
        return false;
    }
    m_patchMetadata[static_cast<size_t>(size)] = 0;
    m_patchMetadataLoaded = true;
    return true;
}
} // namespace System_SFile

// ---------------------------------------------------------------------------
// The interface

bool SFileFlushArchive(HSARCHIVE archive)
{
    System_SFile::ArchivePtr record(archive);
    if (!record)
        return false;
    // Without an open container there is nothing to flush, and that is a success; only a handle
    // that gives no record fails.
    if (record->m_file == nullptr || !*record->m_file)
        return true;
    return System_Kavra::FlushFile(*record->m_file);
}

// Copies the metadata into the caller's buffer, so the result does not depend on the archive
// staying open. The size includes the closing zero that InitPatchMetadata adds.
bool SFileGetPatchMetadata(HSARCHIVE archive, Quorvane::Util::Buffer<4096, char>* buffer)
{
    QVN_ASSERTM(buffer != nullptr, "buffer");
    if (buffer == nullptr)
        return false;
    System_SFile::ArchivePtr record(archive);
    if (!record || !record->InitPatchMetadata())
        return false;
    System_SFile::ARCHIVEREC* held = record.Get();
    // InitPatchMetadata has released this mutex on return, so it is taken again for the size and
    // the copy, which must belong together.
    Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> hold(held->m_patchMetadataMutex);
    buffer->Resize(static_cast<unsigned long>(held->m_patchMetadata.size()));
    if (!held->m_patchMetadata.empty())
        std::memcpy(buffer->Data(), held->m_patchMetadata.data(), held->m_patchMetadata.size());
    return true;
}
