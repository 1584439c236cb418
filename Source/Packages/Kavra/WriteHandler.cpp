// The sector write handlers: new compressed files written front to back,
// new uncompressed files, and the in-place rewrites of existing files.
#include "Packages/Kavra/WriteHandler.h"

#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileCrypt.h"
#include "Packages/Kavra/SFileFiles_WritePriv.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Memory.h"
#include "Quorvane/Util/Crypto.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace System_Kavra
{
using namespace Quorvane::Kavra;

namespace
{
/// The zero-run list the sector checksum table is stored with.
constexpr CompressionAlgorithm k_checksumTableCompression = {k_compressZeroRun, 0};

// The compressor stream and the user data carry reserved index values instead of a place in the
// block table, so storing or removing a table entry must be skipped for them.
bool IsTableIndex(uint32 index)
{
    return index != KvaHandleRecord::k_indexCompressor && index != KvaHandleRecord::k_indexUserData;
}

bool WritableArchive(System_SFile::ARCHIVEREC* archive)
{
    return archive != nullptr && Archive::HasWritePermission(archive) &&
           Archive::Container(archive) != nullptr;
}

/// Whether writes to the archive's container must run one at a time: the
/// base layer writes at explicit positions (pwrite) and keeps no state a
/// concurrent write could race on, and the lock and write-behind layers
/// serialise by themselves, but the caching, aligning and verifying layers
/// keep buffers of their own.
bool NeedsSerializedWrites(System_SFile::ARCHIVEREC* archive)
{
    const HSFILERecord* container = Archive::Container(archive);
    const Quorvane::Kavra::KvaHandleRecord* record = container != nullptr ? container->Get() : nullptr;
    // Without a known stack the answer is yes, the careful one. Otherwise a single bit outside the
    // three listed here, such as STACK_CACHE, is enough to require the lock.
    return record == nullptr || record->m_stack == nullptr ||
           (record->m_stack->flag &
            ~(Quorvane::Kavra::STACK_BASE | Quorvane::Kavra::STACK_LOCK | k_stackWriteBehind)) != 0;
}

/// Runs a container write of one of the archive's writers: at once when the
/// container takes concurrent writes, otherwise one at a time. The writes go
/// to different offsets; compression, the expensive part, stays parallel
/// either way.
template <class Write> bool WriteSerialized(System_SFile::ARCHIVEREC* archive, Write write)
{
    if (archive == nullptr || !NeedsSerializedWrites(archive))
        return write();
    Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> hold(archive->m_reservationMutex);
    return write();
}

/// Where the bytes of an uncompressed write end: at the file size, or at
/// the stored size when that is larger (a raw copy writes a compressed
/// file's stored bytes, sector tables and raw sectors included, under the
/// source's sizes).
int64 WriteEnd(const System_SFile::BLOCKENTRY& entry)
{
    return std::max(entry.storedSize, entry.fileSize);
}

void AssertWriteSize(int size)
{
    const int amount = size;
    QVN_ASSERTM(amount >= 0,
                "Individual Files over 2GB are not supported within a Kavra, please split the file.");
}
} // namespace

// ---------------------------------------------------------------------------
// SectorReadWriteHandler

SectorReadWriteHandler::SectorReadWriteHandler(KvaHandleRecord* record, uint32* table, size_t tableBytes)
    : SectorReadHandler(record, table, tableBytes), m_compression(Archive::CompressionList(record->m_archive))
{
    // A negative offset marks a new file without space. Its declared size is noted as pre-reserved
    // and has to be released once: by UpdateBlockHashTable when the file ends, or by the
    // destructor if that did not run.
    m_hadPlace = record->m_blockEntry.offset >= 0;
    if (!m_hadPlace && IsTableIndex(record->m_index))
        m_preReserved = record->m_blockEntry.fileSize;
}

SectorReadWriteHandler::~SectorReadWriteHandler()
{
    // kavra_close flushes first; this only catches a handler torn down
    // without completing, so that no placement outlives its handle.
    ReleasePlacement(false);
    if (m_preReserved > 0 && m_record->m_archive != nullptr)
        m_record->m_archive->ReleasePreReservation(m_preReserved);
}

// Reads the entry afresh, so a change of fileSize, as in Flush or an in-place rewrite, also
// changes the sector lengths computed from it.
int64 SectorReadWriteHandler::Declared() const
{
    return m_record->m_blockEntry.fileSize;
}

// With 4,096-byte sectors and 10,000 declared bytes, sectors 0 and 1 are full, sector 2 has 1,808
// and sector 3 has 0. The start is computed in 64 bits so a high sector number cannot overflow.
uint32 SectorReadWriteHandler::WriteSectorLength(uint32 sector) const
{
    const uint64 start = static_cast<uint64>(sector) * m_sectorSize;
    const uint64 declared = static_cast<uint64>(Declared());
    return start >= declared ? 0 : static_cast<uint32>(std::min<uint64>(m_sectorSize, declared - start));
}

// Fixes the layout for the declared size: sector count, offset table and first offset. Must run
// before CompressAndWrite, which continues from entry 0 and checks sector numbers against
// m_writeSectors.
bool SectorReadWriteHandler::PrepareSectorTableForWriting()
{
    const int64 declared = Declared();
    if (declared < 0 || declared > static_cast<int64>(0xFFFFFFFFu))
        return false;
    if (m_sectorSize == 0 && declared != 0)
        return false;
    const uint64 sectors =
        declared == 0 ? 0 : Quorvane::Kavra::SectorCount(static_cast<uint64>(declared), m_sectorSize);
    System_SFile::BLOCKENTRY& entry = m_record->m_blockEntry;
    if (sectors < 2)
    {
        // At most one sector: one stored unit, no tables.
        if (m_tableOwnership == k_tableOwned)
            Quorvane::Memory::RawFree(m_sectorTable);
        // The handler's own three-entry array serves here: start, end of the data, end of the
        // checksums. Marking it borrowed keeps it from being freed later.
        m_tableOwnership = k_tableBorrowed;
        m_sectorTable = m_singleUnitTable;
        m_tableCapacity = 3;
        std::memset(m_singleUnitTable, 0, sizeof m_singleUnitTable);
        entry.flags = (entry.flags | KVA_FILE_SINGLESECTOR) & ~k_blockSCompSectored;
        m_singleUnit = true;
        m_record->m_readEntry = &IOHandler::ReadData;
    }
    else
    {
        const uint64 entries = SectorTableEntries(sectors);
        if ((m_sectorTable == nullptr || m_sectorTable == m_singleUnitTable || m_tableCapacity < entries) &&
            !ReallocSectorTable(entries))
            return false;
        std::memset(m_sectorTable, 0, static_cast<size_t>(entries * 4));
        // Offsets count from the start of the file, where the table itself lies, so the first
        // sector follows it: 5 entries of 4 bytes put it at 20.
        m_sectorTable[0] = static_cast<uint32>(entries * 4);
        m_singleUnit = false;
    }
    m_writeSectors = static_cast<uint32>(sectors);
    m_sectorCount = m_writeSectors;
    return true;
}

// Can be called before each write: once the file has a place it changes nothing and returns true.
// The entry learns its offset here, and the key is derived here as well because it depends on that
// offset, so encryption has to come after this call.
bool SectorReadWriteHandler::Place()
{
    if (m_placed || m_baseOffset >= 0)
        return m_baseOffset >= 0;
    System_SFile::ARCHIVEREC* archive = m_record->m_archive;
    if (!WritableArchive(archive))
        return false;
    const int64 offset = archive->BeginPlacement(this);
    if (offset < 0)
        return false;
    m_placed = true;
    m_baseOffset = offset;
    m_record->m_blockEntry.offset = offset;
    if (m_encrypted)
        m_fileKey = System_KVAEncrypt::FileKey(m_record->m_name, m_record->m_blockEntry.flags,
                                               offset - Archive::Start(archive), Declared());
    return true;
}

// Ends the placement at the last byte used, or at its start to give the space back: with a base of
// 1,000 and an extent of 300, that is 1,300 or 1,000. m_placed is cleared first, so a second call
// does nothing.
void SectorReadWriteHandler::ReleasePlacement(bool keepData)
{
    if (!m_placed)
        return;
    m_placed = false;
    if (m_record->m_archive != nullptr)
        m_record->m_archive->EndPlacement(this, keepData ? m_baseOffset + m_extent : m_baseOffset);
}

bool SectorReadWriteHandler::PerformWrite(const unsigned char* data, int64 position, int size)
{
    AssertWriteSize(size);
    if (size < 0 || position < 0 || !Place())
        return false;
    if (!WriteSerialized(m_record->m_archive,
                         [&]
                         {
                             // NOLINTNEXTLINE(bugprone-parent-virtual-call): the base writes
                             return IOHandler::WriteData(data, position, size);
                         }))
        return false;
    // The furthest byte reached, not the sum of the sizes: the offset table is written after the
    // sectors but at position 0, and must not change the extent.
    m_extent = std::max(m_extent, position + size);
    return true;
}

bool SectorReadWriteHandler::PrepareSector(const uint8* bytes, uint32 length, uint8* output,
                                           uint32* outputLength, uint32 sector)
{
    bool needsChecksum = false;
    // outputLength comes in as the room left and goes out as the stored length. Room for the raw
    // length is demanded, since compression may gain nothing.
    if (*outputLength < length)
        return false;
    if (!SComp_Compress(output, outputLength, &needsChecksum, bytes, length,
                        static_cast<uint32>(m_compression.size()),
                        m_compression.empty() ? nullptr : m_compression.data()))
        return false;
    // The list is created by the first sector whose compression asks for a checksum, so an empty
    // list means the file has no checksum table. Sectors that do not ask keep 0.
    if (needsChecksum && m_writeSectors > 1)
    {
        if (m_writeChecksums.empty())
            m_writeChecksums.assign(m_writeSectors, 0);
        // Taken over the compressed bytes before encryption. Since 0 marks a sector without a
        // checksum, a real sum of 0 is stored as another value.
        uint32 sum = Quorvane::Util::Adler32(output, *outputLength, 0);
        m_writeChecksums[sector] = sum == 0 ? k_sectorChecksumZero : sum;
    }
    return true;
}

// Compresses a run of sectors into one buffer and writes it with one call. Runs must come in file
// order, because a sector starts where the one before it ends. A nonnegative bound limits how far
// the file may reach; a negative one means no limit.
bool SectorReadWriteHandler::CompressAndWrite(const uint8* data, uint32 first, uint32 count, int64 bound)
{
    if (count == 0)
        return true;
    if (static_cast<uint64>(first) + count > m_writeSectors || m_sectorSize == 0)
        return false;
    const size_t capacity = static_cast<size_t>(count) * m_sectorSize;
    if (m_output.size() < capacity)
        m_output.resize(capacity);
    uint8* output = m_output.data();
    uint32 used = 0;
    for (uint32 i = 0; i < count; ++i)
    {
        const uint32 sector = first + i;
        uint32 length = static_cast<uint32>(capacity - used);
        if (!PrepareSector(data + static_cast<size_t>(i) * m_sectorSize, WriteSectorLength(sector),
                           output + used, &length, sector))
            return false;
        // Entry n + 1 is the end of sector n: from a first offset of 20, lengths of 1,000 and 900
        // give 1,020 and 1,920.
        m_sectorTable[sector + 1] = m_sectorTable[sector] + length;
        used += length;
    }
    if (bound >= 0)
    {
        // An in-place rewrite: sectors and checksum table together must fit
        // the old space, or nothing is written.
        int64 end = m_sectorTable[first + count];
        if (!m_singleUnit && !m_writeChecksums.empty())
        {
            // A trial run on a copy, just for the length: the checksums stay as they are for
            // WriteChecksumTable, which compresses them again.
            std::vector<uint32> copy(m_writeChecksums.begin(), m_writeChecksums.begin() + m_writeSectors);
            uint32 length = m_writeSectors * 4;
            bool needs = false;
            if (!SComp_Compress(copy.data(), &length, &needs, copy.data(), length, 1,
                                &k_checksumTableCompression))
                return false;
            end += length;
        }
        if (end > bound)
            return false;
    }
    // Comes before encryption, because Place may set m_fileKey.
    if (!Place())
        return false;
    if (m_encrypted)
    {
        // A sector's key is the file key plus its number. The buffer starts with the first sector
        // of the run, so positions in it are table offsets less that sector's offset.
        for (uint32 sector = first; sector < first + count; ++sector)
            System_KVAEncrypt::Encrypt(output + (m_sectorTable[sector] - m_sectorTable[first]),
                                       m_sectorTable[sector + 1] - m_sectorTable[sector], m_fileKey + sector);
    }
    return PerformWrite(output, m_sectorTable[first], static_cast<int>(used));
}

// Sets the last table entry, the end of the checksums, so it must run before the offset table is
// written. An entry equal to the one before it means there are none.
bool SectorReadWriteHandler::WriteChecksumTable(int64 bound)
{
    const uint32 n = m_writeSectors;
    if (m_singleUnit)
    {
        m_sectorTable[2] = m_sectorTable[1];
        return true;
    }
    if (m_writeChecksums.empty())
    {
        m_sectorTable[n + 1] = m_sectorTable[n];
        return true;
    }
    // Just the first n, because an early Flush can lower m_writeSectors after the list was sized.
    // Three sectors give 12 bytes before compression.
    std::vector<uint32> table(m_writeChecksums.begin(), m_writeChecksums.begin() + n);
    uint32 length = n * 4;
    bool needs = false;
    if (!SComp_Compress(table.data(), &length, &needs, table.data(), length, 1, &k_checksumTableCompression))
        return false;
    if (bound >= 0 && static_cast<int64>(m_sectorTable[n]) + length > bound)
        return false;
    if (!PerformWrite(reinterpret_cast<const uint8*>(table.data()), m_sectorTable[n],
                      static_cast<int>(length)))
        return false;
    m_sectorTable[n + 1] = m_sectorTable[n] + length;
    return true;
}

// Writes what depends on the finished sectors, in this order: checksums, then the offset table at
// position 0 in the space left for it, then the block entry. UpdateBlockHashTable runs after a
// failure too, since it gives the placement back.
bool SectorReadWriteHandler::FinalizeWrite(int64 bound)
{
    bool ok = WriteChecksumTable(bound);
    if (ok && !m_singleUnit)
    {
        // One start per sector, the end of the last sector and the end of the checksums: 3 sectors
        // make 5 entries.
        const uint32 entries = m_writeSectors + 2;
        std::vector<uint32> table(m_sectorTable, m_sectorTable + entries);
        // The copy is encrypted, so the table in memory stays readable. Its key is one below that
        // of sector 0.
        if (m_encrypted)
            System_KVAEncrypt::Encrypt(table.data(), entries * 4, m_fileKey - 1);
        ok = PerformWrite(reinterpret_cast<const uint8*>(table.data()), 0, static_cast<int>(entries * 4));
    }
    ok = UpdateBlockHashTable(ok);
    m_finalized = true;
    if (!ok)
        m_failed = true;
    return ok;
}

// Ends the file, whether it succeeded or not. On success the order is trailer, end of the
// placement, block entry, release of the pre-reservation.
bool SectorReadWriteHandler::UpdateBlockHashTable(bool succeeded)
{
    System_SFile::BLOCKENTRY& entry = m_record->m_blockEntry;
    System_SFile::ARCHIVEREC* archive = m_record->m_archive;
    const bool inPlace = m_hadPlace;
    if (succeeded)
    {
        // Offsets start at the beginning of the file, so the last entry is already the whole
        // stored size, tables included.
        entry.storedSize = m_singleUnit ? m_sectorTable[1] : m_sectorTable[m_writeSectors + 1];
        // An empty file can end without a placement; its entry then gets offset 0 instead of the
        // negative mark of a file without space.
        if (entry.offset < 0)
            entry.offset = 0;
        // What follows the stored bytes is written while the file still
        // holds its placement, and the placement ends after it.
        int64 trailer = -1;
        succeeded = WriteSerialized(
            archive, [&]
            { return (trailer = WriteStoredFileTrailer(m_record, m_baseOffset, entry.storedSize)) >= 0; });
        if (succeeded)
            m_extent = std::max(m_extent, entry.storedSize + trailer);
    }
    // The placement ends before the archive mutex is taken: a thread that
    // holds that mutex may be waiting to place a file of its own. A failed
    // file gives its space back.
    ReleasePlacement(succeeded);
    // Only files with a table index have an entry to store. A failed new file loses its entry,
    // while a failed rewrite leaves the table as it was.
    if (succeeded && archive != nullptr && IsTableIndex(m_record->m_index))
        System_SFile::StoreBlockEntry(archive, m_record->m_index, entry);
    else if (!succeeded && !inPlace && archive != nullptr && IsTableIndex(m_record->m_index))
        System_SFile::RemoveFailedFile(archive, m_record->m_index); // no entry of it stays behind
    if (m_preReserved > 0 && archive != nullptr)
        archive->ReleasePreReservation(m_preReserved);
    m_preReserved = 0;
    return succeeded;
}

// m_finalized is tested and then set before the cleanup, so a failure after FinalizeWrite does not
// clean up a second time. Returns false so callers can return its result.
bool SectorReadWriteHandler::Fail()
{
    m_failed = true;
    if (!m_finalized)
    {
        m_finalized = true;
        UpdateBlockHashTable(false);
    }
    return false;
}

// Takes the file front to back in pieces of varying size. Full sectors are compressed at once, a
// remainder waits in m_unaligned, and the piece that reaches the declared size finishes the file.
bool SectorReadWriteHandler::WriteData(const unsigned char* data, int64 position, int size)
{
    if (m_failed || m_finalized || m_hadPlace || size < 0 || data == nullptr)
        return false;
    const int64 declared = Declared();
    // A gap or a step back is refused, because stored sectors are packed without space between
    // them.
    if (position != m_writePosition || position + size > declared ||
        position + size > static_cast<int64>(0xFFFFFFFFu))
        return false;
    if (m_writePosition == 0 && !PrepareSectorTableForWriting())
        return Fail();
    const uint32 sectorSize = m_sectorSize;
    if (sectorSize == 0)
    {
        // Only an empty file has no sector size.
        return size == 0 ? FinalizeWrite() : Fail();
    }
    const bool last = position + size == declared;
    const uint8* bytes = data;
    uint32 left = static_cast<uint32>(size);
    uint32 sector = m_writePosition / sectorSize;
    const uint32 offset = m_writePosition % sectorSize;
    bool ok = true;

    if (offset != 0)
    {
        if (offset + left < sectorSize && !last)
        {
            std::memcpy(m_unaligned->Data() + offset, bytes, left);
            m_writePosition += static_cast<uint32>(size);
            return true;
        }
        // With 4,096-byte sectors, 1,000 bytes waiting and 10,000 new ones, 3,096 complete the
        // sector and 6,904 are left.
        const uint32 n = std::min(left, sectorSize - offset);
        std::memcpy(m_unaligned->Data() + offset, bytes, n);
        bytes += n;
        left -= n;
        ok = CompressAndWrite(m_unaligned->Data(), sector, 1);
        ++sector;
    }
    if (ok && left > 0 && (left >= sectorSize || last))
    {
        // A short final sector counts in the last piece alone: 6,904 bytes are 1 full sector with
        // 2,808 bytes kept back, or 2 sectors if the file ends here.
        const uint32 count = left / sectorSize + (last && left % sectorSize != 0 ? 1 : 0);
        ok = CompressAndWrite(bytes, sector, count);
        const uint32 consumed = std::min<uint32>(left, count * sectorSize);
        bytes += consumed;
        left -= consumed;
    }
    if (ok && left > 0)
    {
        if (m_unaligned == nullptr)
            m_unaligned = UnalignedSectorBuffer::Create(sectorSize);
        if (m_unaligned == nullptr)
            ok = false;
        else
        {
            std::memcpy(m_unaligned->Data(), bytes, left);
            m_unaligned->m_sector = UnalignedSectorBuffer::k_none;
        }
    }
    m_writePosition += static_cast<uint32>(size);
    if (!ok)
        return Fail();
    if (last)
        return FinalizeWrite();
    return true;
}

// Ends a new file that received fewer bytes than declared; a file that reached its size was
// finished by WriteData and returns early.
bool SectorReadWriteHandler::Flush()
{
    if (m_hadPlace)
        return !m_failed;
    if (m_failed)
        return false;
    if (m_finalized)
        return true;
    System_SFile::BLOCKENTRY& entry = m_record->m_blockEntry;
    if (m_writePosition == 0)
    {
        // Nothing was written: the file holds no bytes, and no unit either,
        // so it is not marked as one.
        entry.fileSize = 0;
        if (!PrepareSectorTableForWriting())
            return Fail();
        entry.flags &= ~KVA_FILE_SINGLESECTOR;
        entry.offset = 0;
        return FinalizeWrite();
    }
    // The file ends early, at the bytes written.
    if (m_encrypted && (entry.flags & k_blockFixKey) != 0 && m_placed)
        return Fail(); // its key depended on the declared size
    // Set before the rest because WriteSectorLength depends on it. With 10,000 bytes declared,
    // 5,000 written and 4,096-byte sectors, the count falls from 3 to 2 and the waiting 904 bytes
    // become sector 1.
    entry.fileSize = m_writePosition;
    const uint64 sectors = Quorvane::Kavra::SectorCount(m_writePosition, m_sectorSize);
    if (sectors < m_writeSectors)
        m_writeSectors = static_cast<uint32>(sectors);
    m_sectorCount = m_writeSectors;
    if (m_writePosition % m_sectorSize != 0)
    {
        if (sectors == 1 && !m_placed && !m_singleUnit)
        {
            // Not a byte placed yet: the one sector becomes the whole file.
            if (!PrepareSectorTableForWriting())
                return Fail();
        }
        if (!CompressAndWrite(m_unaligned->Data(), m_writePosition / m_sectorSize, 1))
            return Fail();
    }
    return FinalizeWrite();
}

// Refuses once bytes are written or placed, because the offsets are then fixed.
bool SectorReadWriteHandler::AdjustSectorTable()
{
    if (m_writePosition != 0 || m_placed || m_finalized)
        return false;
    // The table is sized when writing starts; a single unit grows with the file.
    if (m_singleUnit && Declared() <= static_cast<int64>(0xFFFFFFFFu))
        m_sectorSize = static_cast<uint32>(Declared());
    return true;
}

// ---------------------------------------------------------------------------
// SectorInPlaceReadWriteHandler

SectorInPlaceReadWriteHandler::SectorInPlaceReadWriteHandler(KvaHandleRecord* record, uint32* table,
                                                             size_t tableBytes)
    : SectorReadWriteHandler(record, table, tableBytes), m_oldStoredSize(record->m_blockEntry.storedSize)
{
    // The rewrite stays in the file's own space, so no amount is held for it.
    m_preReserved = 0;
}

// Takes the whole new contents in one call, starting at 0 and no longer than the old file. The
// result must also fit the old stored size.
bool SectorInPlaceReadWriteHandler::WriteData(const unsigned char* data, int64 position, int size)
{
    System_SFile::ARCHIVEREC* archive = m_record->m_archive;
    System_SFile::BLOCKENTRY& entry = m_record->m_blockEntry;
    if (m_failed || m_finalized || size < 0 || data == nullptr || position != 0 || size > entry.fileSize ||
        m_baseOffset < 0 || !WritableArchive(archive) || !IsTableIndex(m_record->m_index))
        return false;
    if (!System_SFile::PrepareArchiveForWritingLocked(archive))
        return false;
    const System_SFile::BLOCKENTRY old = entry;
    // A single unit is cut into sectors of the archive's size again.
    m_sectorSize = Archive::SectorSize(archive);
    entry.flags &= ~KVA_FILE_SINGLESECTOR;
    if ((entry.flags & KVA_COMPRESSED_SCOMP) != 0)
        entry.flags |= k_blockSCompSectored;
    // Set before the table is prepared, because its layout comes from this size.
    entry.fileSize = size;
    m_writeChecksums.clear();
    if (!PrepareSectorTableForWriting())
    {
        entry = old;
        return false;
    }
    // The place stays, but the key also takes the flags and the size, which may have changed.
    if (m_encrypted)
        m_fileKey = System_KVAEncrypt::FileKey(m_record->m_name, entry.flags,
                                               entry.offset - Archive::Start(archive), size);
    // Sector offsets have 32 bits and cannot pass an old size beyond that range, so no limit is
    // needed there.
    const int64 bound = m_oldStoredSize <= static_cast<int64>(0xFFFFFFFFu)
                            ? m_oldStoredSize
                            : std::numeric_limits<int64>::max();
    if (!CompressAndWrite(data, 0, m_writeSectors, bound))
    {
        // Nothing was written: the old file stays as it was.
        entry = old;
        return false;
    }
    m_writePosition = static_cast<uint32>(size);
    return FinalizeWrite(bound);
}

bool SectorInPlaceReadWriteHandler::Flush()
{
    return !m_failed;
}

// ---------------------------------------------------------------------------
// KavraReadWriteHandler

KavraReadWriteHandler::KavraReadWriteHandler(KvaHandleRecord* record) : KavraReadHandler(record)
{
    if (record->m_blockEntry.offset < 0 && IsTableIndex(record->m_index))
        m_preReserved = record->m_blockEntry.fileSize;
}

KavraReadWriteHandler::~KavraReadWriteHandler()
{
    ReleasePreReservation();
}

bool KavraReadWriteHandler::WriteTrailer()
{
    if (IsUserData())
        return true;
    return WriteSerialized(
        m_record->m_archive, [&]
        { return WriteStoredFileTrailer(m_record, m_baseOffset, m_record->m_blockEntry.storedSize) >= 0; });
}

bool KavraReadWriteHandler::IsUserData() const
{
    return m_record->m_index == KvaHandleRecord::k_indexUserData;
}

void KavraReadWriteHandler::ReleasePreReservation()
{
    if (m_preReserved > 0 && m_record->m_archive != nullptr)
        m_record->m_archive->ReleasePreReservation(m_preReserved);
    m_preReserved = 0;
}

void KavraReadWriteHandler::StoreEntry()
{
    if (m_record->m_archive != nullptr && IsTableIndex(m_record->m_index))
        System_SFile::StoreBlockEntry(m_record->m_archive, m_record->m_index, m_record->m_blockEntry);
}

bool KavraReadWriteHandler::Place()
{
    if (m_baseOffset >= 0)
        return true;
    System_SFile::ARCHIVEREC* archive = m_record->m_archive;
    if (!WritableArchive(archive))
        return false;
    System_SFile::BLOCKENTRY& entry = m_record->m_blockEntry;
    // A raw copy gives the stored size, and then that one counts; otherwise the file size does.
    const int64 size = entry.storedSize > 0 ? entry.storedSize : entry.fileSize;
    // The size is known beforehand, so a fixed range is reserved, where the sector handler keeps
    // its placement open until the end.
    const int64 offset = archive->RequestWriteReservation(size);
    if (offset < 0)
        return false;
    m_reserved = size;
    m_baseOffset = offset;
    entry.offset = offset;
    ReleasePreReservation();
    // Stored as soon as the place is known, before the data is written. Flush removes the entry
    // again if the writing fails.
    StoreEntry();
    return true;
}

bool KavraReadWriteHandler::PerformWrite(const unsigned char* data, int64 position, int size)
{
    AssertWriteSize(size);
    if (size < 0)
        return false;
    return WriteSerialized(m_record->m_archive,
                           [&]
                           {
                               // NOLINTNEXTLINE(bugprone-parent-virtual-call): the base writes
                               return IOHandler::WriteData(data, position, size);
                           });
}

bool KavraReadWriteHandler::WriteData(const unsigned char* data, int64 position, int size)
{
    System_SFile::BLOCKENTRY& entry = m_record->m_blockEntry;
    if (m_failed || size < 0 || (data == nullptr && size > 0) || position != m_writePosition)
        return false;
    if (position + size > std::max(entry.storedSize, entry.fileSize) ||
        position + size > static_cast<int64>(0xFFFFFFFFu))
        return false;
    // An existing file rewritten where it lies changes the archive: it is
    // made writable (with its restore point) first.
    if (m_writePosition == 0 && m_baseOffset >= 0 && IsTableIndex(m_record->m_index) &&
        (m_record->m_archive == nullptr ||
         !System_SFile::PrepareArchiveForWritingLocked(m_record->m_archive)))
        return false;
    if (!Place() || !PerformWrite(data, position, size))
    {
        // The failure stays: later writes are refused, and Flush does the cleanup.
        m_failed = true;
        return false;
    }
    m_writePosition += static_cast<uint32>(size);
    if (m_writePosition == WriteEnd(entry))
    {
        entry.storedSize = m_writePosition;
        if (!WriteTrailer())
        {
            m_failed = true;
            return false;
        }
        StoreEntry();
    }
    return true;
}

bool KavraReadWriteHandler::Flush()
{
    System_SFile::ARCHIVEREC* archive = m_record->m_archive;
    System_SFile::BLOCKENTRY& entry = m_record->m_blockEntry;
    if (m_failed)
    {
        // Size 0 gives the whole reservation back, and the table entry made by Place goes too.
        if (m_reserved > 0 && archive != nullptr)
            archive->AdjustWriteReservation(m_baseOffset, m_reserved, 0);
        m_reserved = 0;
        if (archive != nullptr && IsTableIndex(m_record->m_index))
            System_SFile::RemoveFailedFile(archive, m_record->m_index);
        ReleasePreReservation();
        return false;
    }
    if (m_reserved == 0 && m_baseOffset >= 0)
        return true; // an existing place (the user data, a file opened for writing)
    if (m_baseOffset < 0)
    {
        // Nothing was written: the file holds no bytes.
        entry.offset = 0;
        entry.storedSize = 0;
        entry.fileSize = 0;
        StoreEntry();
        ReleasePreReservation();
        return true;
    }
    if (m_writePosition == WriteEnd(entry))
        return true;
    // With 10,000 bytes reserved and 6,000 written, the reservation shrinks to 6,000.
    if (archive != nullptr)
        archive->AdjustWriteReservation(m_baseOffset, m_reserved, m_writePosition);
    m_reserved = m_writePosition;
    if (entry.storedSize != m_writePosition)
    {
        // Both sizes follow the bytes written, and are set ahead of the trailer because
        // WriteTrailer passes the stored size on.
        entry.fileSize = m_writePosition;
        entry.storedSize = m_writePosition;
        if (!WriteTrailer())
            return false;
        StoreEntry();
    }
    return true;
}

// ---------------------------------------------------------------------------
// KavraInPlaceReadWriteHandler

KavraInPlaceReadWriteHandler::KavraInPlaceReadWriteHandler(KvaHandleRecord* record)
    : KavraReadWriteHandler(record), m_oldSize(record->m_blockEntry.fileSize)
{
    m_preReserved = 0;
}

// One call from position 0 brings the new contents, at most as long as the old, since the space
// behind them is not the file's.
bool KavraInPlaceReadWriteHandler::WriteData(const unsigned char* data, int64 position, int size)
{
    System_SFile::ARCHIVEREC* archive = m_record->m_archive;
    System_SFile::BLOCKENTRY& entry = m_record->m_blockEntry;
    if (size < 0 || (data == nullptr && size > 0) || position != 0 || size > m_oldSize ||
        !WritableArchive(archive) || !IsTableIndex(m_record->m_index))
        return false;
    if (!System_SFile::PrepareArchiveForWritingLocked(archive))
        return false;
    entry.storedSize = size;
    entry.fileSize = size;
    if (!Place() || !PerformWrite(data, 0, size))
        return false;
    m_bytesWritten += static_cast<uint32>(size);
    if (m_bytesWritten >= entry.fileSize)
    {
        entry.storedSize = entry.fileSize;
        if (!WriteTrailer())
            return false;
        StoreEntry();
    }
    return true;
}

// A successful WriteData has already stored the entry, so nothing waits here.
bool KavraInPlaceReadWriteHandler::Flush()
{
    return true;
}
} // namespace System_Kavra
