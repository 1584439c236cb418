// The sector read handler: compressed (and possibly encrypted) files, read
// sector by sector through the sector offset table and the optional sector
// checksum table.
//
// An aligned read (whole sectors; the last may be the file's short one)
// decompresses straight into the caller's buffer: the stored bytes are read
// into the buffer's tail and expanded front to back. That is safe only while
// no stored sector is longer than its expanded form, which every writer
// keeps to; a table that says otherwise is damage and its run is read one
// sector at a time instead. Unaligned heads and tails go through a buffer of
// one expanded sector that is kept for the next small read.
#include "Packages/Kavra/IOHandler.h"
#include "Packages/Kavra/SFileCrypt.h"
#include "Packages/Kavra/SFileRepairHook.h"

#include "Quorvane/Kavra.h"
#include "Quorvane/Memory.h"
#include "Quorvane/Util/Buffer.h"
#include "Quorvane/Util/Crypto.h"

#include "Packages/Kavra/SCompCodecs.h"
#include "Packages/Kavra/SCompPriv.h"

#include <algorithm>
#include <cstring>

namespace System_Kavra
{
using namespace Quorvane::Kavra;

namespace
{
/// Most sectors a file may have: its table of N + 2 words then still fits in
/// 32 bits of bytes.
constexpr uint64 k_maxSectors = 0x3FFFFFFDull;

uint32* AllocateWords(uint64 count)
{
    // Table sizes come from the archive: a failed allocation fails the read.
    void* block = Quorvane::Memory::RawAlloc(static_cast<size_t>(count * 4));
    if (block != nullptr)
        std::memset(block, 0, static_cast<size_t>(count * 4));
    return static_cast<uint32*>(block);
}

bool Overlaps(const uint8* a, uint32 aLength, const uint8* b, uint32 bLength)
{
    return a < b + bLength && b < a + aLength;
}
} // namespace

SectorReadHandler::SectorReadHandler(KvaHandleRecord* record, uint32* table, size_t tableBytes)
    : KavraReadHandler(record), m_sectorSize(Archive::SectorSize(record->m_archive)), m_fileKey(0),
      m_sectorTable(table), m_checksumTable(nullptr), m_firstSector(0), m_lastSector(0), m_sectorCount(0),
      m_unaligned(nullptr), m_sectorFunction(&SectorReadHandler::Decompress), m_decompress(nullptr),
      m_tableOwnership(table != nullptr ? k_tableBorrowed : k_tableToAllocate),
      m_tableCapacity(tableBytes / 4), m_encrypted(false), m_singleUnit(false), m_singleUnitTable{0, 0, 0}
{
    const System_SFile::BLOCKENTRY& entry = record->m_blockEntry;
    if (m_sectorTable == nullptr)
        m_tableCapacity = 0;
    if ((entry.flags & KVA_FILE_SINGLESECTOR) != 0)
    {
        // One sector holding the whole file, with a built-in two-entry table.
        m_singleUnit = true;
        m_sectorCount = 1;
        m_tableOwnership = k_tableBorrowed;
        m_sectorTable = m_singleUnitTable;
        m_tableCapacity = 3;
        const bool fits = entry.storedSize >= 0 && entry.storedSize <= 0xFFFFFFFFll && entry.fileSize >= 0 &&
                          entry.fileSize <= 0xFFFFFFFFll;
        m_singleUnitTable[1] = fits ? static_cast<uint32>(entry.storedSize) : 0;
        // A size that does not fit leaves no sector size: every read fails.
        m_sectorSize = fits ? static_cast<uint32>(entry.fileSize) : 0;
    }
    else
    {
        record->m_readEntry = &IOHandler::InitializeAndRead;
    }

    m_encrypted = (entry.flags & k_blockEncryptMask) != 0;
    if (m_encrypted)
    {
        m_fileKey = System_KVAEncrypt::FileKey(
            record->m_name, entry.flags, entry.offset - Archive::Start(record->m_archive), entry.fileSize);
        m_sectorFunction = &SectorReadHandler::DecryptDecompress;
    }
    m_decompress = (entry.flags & k_blockCompressMask) == KVA_COMPRESSED_SCOMP
                       ? &SectorReadHandler::SCompDecompressWrapper
                       : &SectorReadHandler::PkwareDecompressWrapper;
}

SectorReadHandler::~SectorReadHandler()
{
    FreeTables();
    UnalignedSectorBuffer::Destroy(m_unaligned);
}

void SectorReadHandler::FreeTables()
{
    if (m_tableOwnership == k_tableOwned)
    {
        Quorvane::Memory::RawFree(m_sectorTable);
        m_sectorTable = nullptr;
        m_tableCapacity = 0;
        m_tableOwnership = k_tableToAllocate;
    }
    Quorvane::Memory::RawFree(m_checksumTable);
    m_checksumTable = nullptr;
}

int64 SectorReadHandler::ReadLimit(const System_SFile::BLOCKENTRY& entry) const
{
    return entry.fileSize;
}

bool SectorReadHandler::WriteData(const unsigned char*, int64, int)
{
    return false;
}

uint64 SectorReadHandler::ComputeLastSector() const
{
    if (m_singleUnit)
        return 1;
    const int64 fileSize = m_record->m_blockEntry.fileSize;
    if (m_sectorSize == 0 || fileSize <= 0)
        return 0;
    return Quorvane::Kavra::SectorCount(static_cast<uint64>(fileSize), m_sectorSize);
}

uint32 SectorReadHandler::GetUncompressedSectorSize(uint32 sector) const
{
    if (m_singleUnit || sector + 1 < m_sectorCount)
        return m_sectorSize;
    const uint64 rest = static_cast<uint64>(m_record->m_blockEntry.fileSize) % m_sectorSize;
    return rest == 0 ? m_sectorSize : static_cast<uint32>(rest);
}

bool SectorReadHandler::IsLastSectorAligned(const FileIOParams& params) const
{
    const uint64 end = params.position + params.size;
    return end == static_cast<uint64>(m_record->m_blockEntry.fileSize) || end % m_sectorSize == 0;
}

bool SectorReadHandler::IsAlignedRead(const FileIOParams& params) const
{
    return params.position % m_sectorSize == 0 && IsLastSectorAligned(params);
}

bool SectorReadHandler::ReallocSectorTable(uint64 entries)
{
    uint32* table = AllocateWords(entries);
    if (table == nullptr)
        return false;
    if (m_tableOwnership == k_tableOwned)
        Quorvane::Memory::RawFree(m_sectorTable);
    m_sectorTable = table;
    m_tableCapacity = entries;
    m_tableOwnership = k_tableOwned;
    return true;
}

bool SectorReadHandler::PerformChecksum(const uint8* data, uint32 sector, uint32 length) const
{
    if (m_checksumTable == nullptr)
        return true;
    const uint32 expected = m_checksumTable[sector];
    if (expected == 0)
        return true;
    uint32 actual = Quorvane::Util::Adler32(data, length, 0);
    if (actual == 0)
        actual = k_sectorChecksumZero;
    return actual == expected;
}

// ---------------------------------------------------------------------------
// Tables

bool SectorReadHandler::InitializeAndRead(void* buffer, int64 position, int* size)
{
    if (!InitializeSectorTable())
    {
        // The next read tries again.
        m_record->m_readEntry = &IOHandler::InitializeAndRead;
        *size = 0;
        return false;
    }
    return ReadData(buffer, position, size);
}

bool SectorReadHandler::InitializeSectorTable()
{
    m_sectorCount = 0;
    FreeTables();
    const System_SFile::BLOCKENTRY& entry = m_record->m_blockEntry;
    const uint64 sectors = ComputeLastSector();
    if (sectors == 0 || sectors > k_maxSectors)
        return false;
    // Even the older table of N + 1 words lies inside the stored data.
    if (entry.storedSize < 0 || (sectors + 1) * 4 > static_cast<uint64>(entry.storedSize))
        return false;
    const uint64 entries = SectorTableEntries(sectors);
    if ((m_tableOwnership == k_tableToAllocate || m_tableCapacity < entries) && !ReallocSectorTable(entries))
        return false;

    const int tableBytes = static_cast<int>(entries * 4);
    if (!PerformRead(m_sectorTable, 0, tableBytes) &&
        (m_record->m_errorHandler == nullptr ||
         !m_record->m_errorHandler->HandleInitSectorTableError(m_record, m_sectorTable, 0, tableBytes)))
        return false;
    if (m_encrypted)
        System_KVAEncrypt::Decrypt(m_sectorTable, static_cast<uint32>(tableBytes), m_fileKey - 1);

    // Offsets must increase and stay inside the stored data.
    const bool boundedByStore = entry.storedSize <= 0xFFFFFFFFll;
    for (uint64 i = 1; i <= sectors; ++i)
    {
        if (m_sectorTable[i] <= m_sectorTable[i - 1])
            return false;
        if (boundedByStore && m_sectorTable[i] > static_cast<uint64>(entry.storedSize))
            return false;
    }
    m_sectorCount = static_cast<uint32>(sectors);
    if (!InitializeChecksumTable())
    {
        m_sectorCount = 0;
        return false;
    }
    return true;
}

bool SectorReadHandler::InitializeChecksumTable()
{
    const uint32 sectors = m_sectorCount;
    // An older table of N + 1 entries (entry 0 is its own size) has no
    // checksums; neither has a table whose checksum range is empty.
    if (m_sectorTable[0] - (4 * sectors + 4) < 4u)
        return true;
    const uint32 storedLength = m_sectorTable[sectors + 1] - m_sectorTable[sectors];
    if (storedLength == 0)
        return true;
    KvaErrorHandler* errors = m_record->m_errorHandler;
    const uint32 tableBytes = 4 * sectors;
    // Answered true, the read goes on without checksums.
    if (storedLength > tableBytes)
        return errors != nullptr && errors->HandleReadChecksumError(m_record);

    uint32* table = AllocateWords(sectors);
    if (table == nullptr)
        return false;
    uint32 expanded = tableBytes;
    if (!PerformRead(table, m_sectorTable[sectors], static_cast<int>(storedLength)) ||
        !SComp_Decompress(table, &expanded, table, storedLength) || expanded != tableBytes)
    {
        Quorvane::Memory::RawFree(table);
        return errors != nullptr && errors->HandleReadChecksumError(m_record);
    }
    m_checksumTable = table;
    m_sectorFunction =
        m_encrypted ? &SectorReadHandler::DecryptChecksumDecompress : &SectorReadHandler::ChecksumDecompress;
    return true;
}

// ---------------------------------------------------------------------------
// Reads

bool SectorReadHandler::ReadData(void* buffer, int64 position, int* size)
{
    bool ok = false;
    if (m_sectorSize != 0 && m_sectorCount != 0 && m_sectorTable != nullptr && position >= 0 && *size > 0)
    {
        const FileIOParams params = {static_cast<uint64>(position), static_cast<uint64>(*size)};
        uint8* dest = static_cast<uint8*>(buffer);
        ok = IsAlignedRead(params) ? ReadAndDecompressData(dest, params) : UnalignedRead(dest, params);
    }
    if (!ok)
        *size = 0;
    return ok;
}

bool SectorReadHandler::ReadAndDecompressData(uint8* dest, const FileIOParams& params)
{
    if (params.size == 0)
        return true;
    const uint64 first = params.position / m_sectorSize;
    const uint64 last = (params.position + params.size - 1) / m_sectorSize;
    if (last >= m_sectorCount)
        return false;
    m_firstSector = static_cast<uint32>(first);
    m_lastSector = static_cast<uint32>(last);
    const uint64 output = GetUncompressedSectorSize(m_lastSector) + (last - first) * m_sectorSize;
    if (output != params.size)
        return false;

    for (uint32 s = m_firstSector; s <= m_lastSector; ++s)
    {
        if (StoredLength(s) > GetUncompressedSectorSize(s))
            return ReadSectorsOneByOne(dest, m_firstSector, m_lastSector);
    }
    // With every sector no longer than its expanded form the stored run fits
    // the tail of the output, and expanding front to back never overtakes
    // bytes not yet consumed.
    const uint32 stored = m_sectorTable[m_lastSector + 1] - m_sectorTable[m_firstSector];
    uint8* source = dest + (output - stored);
    // The handler gets the stored run the read was after, to read again.
    if (!PerformRead(source, m_sectorTable[m_firstSector], static_cast<int>(stored)))
    {
        KvaErrorHandler* errors = m_record->m_errorHandler;
        if (errors == nullptr ||
            !errors->HandleReadOSFileError(m_record, source, m_sectorTable[m_firstSector],
                                           static_cast<int>(stored)))
            return false;
    }
    return ProcessSectors(source, dest);
}

bool SectorReadHandler::ProcessSectors(uint8* source, uint8* dest)
{
    // A sector that failed on disk may have a good copy from the archive's
    // repairer; the copy goes through the same decipher, checksum and
    // expansion as the stored bytes.
    auto readRepairedSector = [this](uint8* out, uint32 sector)
    {
        const uint32 storedLength = StoredLength(sector);
        const uint32 expected = GetUncompressedSectorSize(sector);
        if (storedLength == 0 || storedLength > expected)
            return false;
        Quorvane::Util::Buffer<4096, uint8> copy(storedLength);
        if (!ReadRepairedStoredBytes(m_record, m_sectorTable[sector], storedLength, copy.Data()))
            return false;
        return (this->*m_sectorFunction)(copy.Data(), out, storedLength, expected, sector);
    };
    for (uint32 s = m_firstSector; s <= m_lastSector; ++s)
    {
        const uint32 storedLength = StoredLength(s);
        const uint32 expected = GetUncompressedSectorSize(s);
        if (!(this->*m_sectorFunction)(source, dest, storedLength, expected, s) &&
            !readRepairedSector(dest, s))
        {
            KvaErrorHandler* errors = m_record->m_errorHandler;
            if (errors == nullptr || !errors->HandleDecompressSectorError(s))
                return false;
        }
        source += storedLength;
        dest += expected;
    }
    return true;
}

bool SectorReadHandler::ReadSectorsOneByOne(uint8* dest, uint32 first, uint32 last)
{
    KvaErrorHandler* errors = m_record->m_errorHandler;
    for (uint32 s = first; s <= last; ++s)
    {
        const uint32 expected = GetUncompressedSectorSize(s);
        const uint32 storedLength = StoredLength(s);
        m_firstSector = m_lastSector = s;
        if (storedLength > expected)
        {
            // No codec makes a sector longer than it was: this one is damaged.
            std::memset(dest, 0, expected);
            if (errors == nullptr || !errors->HandleDecompressSectorError(s))
                return false;
        }
        else
        {
            uint8* source = dest + (expected - storedLength);
            if (!PerformRead(source, m_sectorTable[s], static_cast<int>(storedLength)) &&
                (errors == nullptr || !errors->HandleReadOSFileError(m_record, source, m_sectorTable[s],
                                                                     static_cast<int>(storedLength))))
                return false;
            if (!ProcessSectors(source, dest))
                return false;
        }
        dest += expected;
    }
    return true;
}

bool SectorReadHandler::LoadUnalignedSector(uint32 sector)
{
    if (m_unaligned == nullptr)
    {
        // No sector is longer than the file: a small file in an archive of
        // large sectors keeps a small buffer.
        const uint32 size = m_sectorCount == 1 ? GetUncompressedSectorSize(0) : m_sectorSize;
        // A single-unit file's size comes from its block entry alone.
        if (m_singleUnit && !CanExpandTo(0, size))
            return false;
        m_unaligned = UnalignedSectorBuffer::Create(size, false);
        if (m_unaligned == nullptr)
            return false;
    }
    if (m_unaligned->m_sector == sector)
        return true;
    m_unaligned->m_sector = UnalignedSectorBuffer::k_none;
    const uint32 expected = GetUncompressedSectorSize(sector);
    if (expected > m_unaligned->Size())
        return false;
    const FileIOParams params = {static_cast<uint64>(sector) * m_sectorSize, expected};
    if (!ReadAndDecompressData(m_unaligned->Data(), params))
        return false;
    m_unaligned->m_sector = sector;
    return true;
}

bool SectorReadHandler::CanExpandTo(uint32 sector, uint32 expected)
{
    const uint32 storedLength = StoredLength(sector);
    // Stored at full size (or longer, which the read refuses on its own):
    // the stored bytes must be there, or a damaged entry's claimed size would
    // size the sector buffer.
    if (storedLength >= expected)
    {
        uint8 last = 0;
        return storedLength == 0 ||
               PerformRead(&last, static_cast<int64>(m_sectorTable[sector]) + storedLength - 1, 1);
    }
    // The mask byte leads the stored bytes; a sector whose head cannot be
    // read cannot be read at all, and its claimed size must not size a
    // buffer first.
    uint8 head[4] = {};
    const uint32 headLength = std::min<uint32>(storedLength, sizeof head);
    if (!PerformRead(head, m_sectorTable[sector], static_cast<int>(headLength)))
        return false;
    if (m_encrypted)
        System_KVAEncrypt::Decrypt(head, headLength, m_fileKey + sector);
    const uint64 bound = m_decompress == &SectorReadHandler::SCompDecompressWrapper
                             ? System_SComp::MaxDecompressedSize(head, storedLength)
                             : System_SComp::MaxPkwareDecompressedSize(storedLength);
    return expected <= bound;
}

bool SectorReadHandler::UnalignedRead(uint8* dest, const FileIOParams& params)
{
    const uint64 head = params.position % m_sectorSize;
    uint64 remaining = params.size;
    const bool lastAligned = IsLastSectorAligned(params);
    uint64 cursor = params.position - head;

    if (head != 0)
    {
        const uint32 sector = static_cast<uint32>(cursor / m_sectorSize);
        if (sector >= m_sectorCount || !LoadUnalignedSector(sector))
            return false;
        const uint32 expected = GetUncompressedSectorSize(sector);
        if (head >= expected)
            return false;
        const uint64 count = std::min<uint64>(expected - head, remaining);
        std::memcpy(dest, m_unaligned->Data() + head, static_cast<size_t>(count));
        dest += count;
        cursor += head + count;
        remaining -= count;
    }
    if (remaining >= m_sectorSize)
    {
        const uint64 length = lastAligned ? remaining : remaining - remaining % m_sectorSize;
        if (!ReadAndDecompressData(dest, FileIOParams{cursor, length}))
            return false;
        dest += length;
        cursor += length;
        remaining -= length;
    }
    if (remaining > 0)
    {
        const uint32 sector = static_cast<uint32>(cursor / m_sectorSize);
        if (sector >= m_sectorCount || !LoadUnalignedSector(sector) ||
            remaining > GetUncompressedSectorSize(sector))
            return false;
        std::memcpy(dest, m_unaligned->Data(), static_cast<size_t>(remaining));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Sector functions

bool SectorReadHandler::Decompress(uint8* source, uint8* dest, uint32 storedLength, uint32 expectedLength,
                                   uint32)
{
    uint32 length = expectedLength;
    return m_decompress(dest, &length, source, storedLength) && length == expectedLength;
}

bool SectorReadHandler::DecryptDecompress(uint8* source, uint8* dest, uint32 storedLength,
                                          uint32 expectedLength, uint32 sector)
{
    System_KVAEncrypt::Decrypt(source, storedLength, m_fileKey + sector);
    return Decompress(source, dest, storedLength, expectedLength, sector);
}

bool SectorReadHandler::ChecksumDecompress(uint8* source, uint8* dest, uint32 storedLength,
                                           uint32 expectedLength, uint32 sector)
{
    return PerformChecksum(source, sector, storedLength) &&
           Decompress(source, dest, storedLength, expectedLength, sector);
}

bool SectorReadHandler::DecryptChecksumDecompress(uint8* source, uint8* dest, uint32 storedLength,
                                                  uint32 expectedLength, uint32 sector)
{
    System_KVAEncrypt::Decrypt(source, storedLength, m_fileKey + sector);
    return PerformChecksum(source, sector, storedLength) &&
           Decompress(source, dest, storedLength, expectedLength, sector);
}

bool SectorReadHandler::SCompDecompressWrapper(uint8* dest, uint32* length, uint8* source,
                                               uint32 storedLength)
{
    return SComp_Decompress(dest, length, source, storedLength);
}

bool SectorReadHandler::PkwareDecompressWrapper(uint8* dest, uint32* length, uint8* source,
                                                uint32 storedLength)
{
    if (storedLength == *length)
    {
        if (source != dest)
            std::memmove(dest, source, storedLength);
        return true;
    }
    if (storedLength == 0 || storedLength > *length)
        return false;
    // The decoder takes its whole input at once and writes ahead of it, so
    // input that shares memory with the output is copied aside first.
    if (Overlaps(source, storedLength, dest, *length))
    {
        Quorvane::Util::Buffer<4096, uint8> copy(storedLength);
        std::memcpy(copy.Data(), source, storedLength);
        return System_SComp::PkwareDecompress(dest, length, copy.Data(), storedLength);
    }
    return System_SComp::PkwareDecompress(dest, length, source, storedLength);
}
} // namespace System_Kavra
