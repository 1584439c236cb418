// Loading an archive's tables: the hash table, the block table and the
// extended table from the container, the conversion to the bit-packed form,
// "(attributes)", and the opening of an archive's own special files.
//
// Everything read here is outside input. Sizes are computed in 64 bits and
// checked against the container before anything is allocated; a table that
// fails any check leaves the archive with an empty one-entry hash table and a
// note on standard error, marked as refused: its lookups fail with
// SFILE_ERROR_NOT_ARCHIVE and it is never written.
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/KvaConstantsPriv.h"
#include "Packages/Kavra/SCompPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileCrypt.h"
#include "Packages/Kavra/SFileFiles_WritePriv.h"
#include "Packages/Kavra/SFileFormatPriv.h"
#include "Packages/Kavra/SFileGlobals.h"
#include "Packages/Kavra/SFileTables.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace System_SFile
{
using Quorvane::int32;
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;
using namespace Quorvane::Kavra;

namespace
{
/// The largest "(listfile)" that is read: 64 MiB, some 60,000 names of the
/// longest kind.
constexpr int64 k_maxListfileSize = 64ll << 20;

/// Reads a table of count 16-byte entries whose stored form takes `stored`
/// bytes at an absolute position: plain when stored is exactly 16 x count,
/// else compressed. Deciphers with key (before expanding a compressed one).
template <class Entry>
bool ReadTable(const ARCHIVEREC& archive, StoredTable table, uint64 position, uint64 stored, uint32 count,
               uint32 key, std::vector<Entry>& out, bool& compressed)
{
    static_assert(sizeof(Entry) == 16, "table entries are 16 bytes");
    const uint64 bytes = 16ull * count;
    if (bytes > std::numeric_limits<uint32>::max() || stored > std::numeric_limits<uint32>::max() ||
        !archive.ContainerHolds(position, stored))
        return false;
    if (stored == bytes)
    {
        out.resize(count);
        if (!ReadStoredTable(archive, table, static_cast<int64>(position), out.data(),
                             static_cast<uint32>(bytes)))
            return false;
        System_KVAEncrypt::Decrypt(out.data(), static_cast<uint32>(bytes), key);
        compressed = false;
        return true;
    }
    // A compressed table: it must be smaller than its plain form and cannot
    // expand beyond what the table compressor can reach.
    if (stored == 0 || stored > bytes || bytes > stored * k_maxTableExpansion)
        return false;
    std::vector<uint8> packed(static_cast<size_t>(stored));
    if (!ReadStoredTable(archive, table, static_cast<int64>(position), packed.data(),
                         static_cast<uint32>(stored)))
        return false;
    System_KVAEncrypt::Decrypt(packed.data(), static_cast<uint32>(stored), key);
    // The count is only a claim: the table is allocated once its stored
    // bytes are known to be able to expand that far.
    if (bytes > System_SComp::MaxDecompressedSize(packed.data(), static_cast<uint32>(stored)))
        return false;
    out.resize(count);
    uint32 size = static_cast<uint32>(bytes);
    if (!SComp_Decompress(out.data(), &size, packed.data(), static_cast<uint32>(stored)) || size != bytes)
        return false;
    compressed = true;
    return true;
}

/// Calls visit for each name of the archive's "(listfile)", then for the
/// special names "(listfile)" and "(attributes)", following the listfile
/// parser's rules: a name ends at CR or LF, and an LF right after that line
/// end belongs to it; text after the last line end is not a name; names are
/// cut after k_maxNameChars characters. Empty names are not visited. Read in 4 KiB
/// pieces, so a listfile costs no more memory than one name. visit returns
/// false to stop; the result is false when the listfile could not be read or
/// visit stopped.
bool ForEachListfileName(ARCHIVEREC* archive,
                         const std::function<bool(const std::string&, bool special)>& visit)
{
    HSFILERecord* file = nullptr;
    if (!OpenFileInArchive(archive, k_listfileName, 0, &file))
        return false;
    std::unique_ptr<HSFILERecord> holder(file);
    // The size comes from the block table: a listfile claiming more than
    // any real one needs is not read (its sectors would be expanded first).
    const int64 size = System_Kavra::GetFileSize(*file);
    if (size < 0 || size > k_maxListfileSize)
        return false;
    std::string name;
    bool skipLineFeed = false;
    char piece[4096];
    for (int64 position = 0; position < size;)
    {
        const uint32 want = static_cast<uint32>(std::min<int64>(sizeof piece, size - position));
        uint32 got = 0;
        if (!System_Kavra::ReadFile(*file, piece, position, want, &got) || got != want)
            return false;
        position += got;
        for (uint32 i = 0; i < got; ++i)
        {
            const char c = piece[i];
            if (skipLineFeed)
            {
                skipLineFeed = false;
                if (c == '\n')
                    continue;
            }
            if (c == '\r' || c == '\n')
            {
                if (!name.empty() && !visit(name, false))
                    return false;
                name.clear();
                skipLineFeed = true;
            }
            else if (name.size() < k_maxNameChars)
                name.push_back(c);
        }
    }
    return visit(k_listfileName, true) && visit(k_attributesName, true);
}
} // namespace

bool OpenFileInArchive(ARCHIVEREC* archive, const char* name, uint32 openFlags, HSFILERecord** file)
{
    *file = nullptr;
    if (archive == nullptr || name == nullptr)
    {
        SetError(SFILE_ERROR_FILE_NOT_FOUND, nullptr);
        return false;
    }
    if (archive->IsFolderArchive())
    {
        const std::string path = archive->m_directPath + name;
        if (!IsInsideFolder(archive->m_directPath, name) ||
            Quorvane::File::Exists(path.c_str()) != Quorvane::File::k_kindFile)
        {
            SetError(SFILE_ERROR_FILE_NOT_FOUND, nullptr);
            return false;
        }
        HSFILERecord* opened = nullptr;
        const uint32 diskFlags = (openFlags & SFILE_OPEN_WRITE) != 0 ? k_diskWrite : 0;
        if (!System_Kavra::OpenDiskFile(name, diskFlags, path.c_str(), archive, opened) || opened == nullptr)
        {
            delete opened;
            SetError(SFILE_ERROR_FILE_IO_ERROR, nullptr);
            return false;
        }
        *file = opened;
        return true;
    }

    ARCHIVEREC* target = archive;
    ArchivePtr parent;
    std::string prefixed = name;
    if (archive->IsView())
    {
        parent.Set(archive->m_viewParent);
        if (!parent)
            return false;
        target = parent.Get();
        prefixed = archive->m_directPath + name;
    }
    target->InitializeTables();
    if (target->m_tablesRefused.load(std::memory_order_acquire))
    {
        SetError(SFILE_ERROR_NOT_ARCHIVE, nullptr);
        return false;
    }
    int64 index = -1;
    // While the bit-packed hash table is being filled the plain one still
    // serves (the listfile that fills it is read through it).
    if (target->m_newHashTable != nullptr && target->m_newBlockTable != nullptr &&
        target->m_hashTable.empty())
        index = target->m_newHashTable->GetEntry(prefixed.c_str(), *target->m_newBlockTable);
    else
    {
        const int32 slot = SearchHashTable(target, prefixed.c_str(), true);
        if (slot >= 0)
            index = target->m_hashTable[static_cast<size_t>(slot)].blockIndex;
    }
    BLOCKENTRY entry;
    if (index < 0 || !target->GetBlockEntry(static_cast<uint32>(index), entry) ||
        (entry.flags & k_blockDeleteMarker) != 0)
    {
        SetError(SFILE_ERROR_FILE_NOT_FOUND, nullptr);
        return false;
    }
    if ((entry.flags & k_blockExists) == 0 ||
        ((entry.flags & k_blockTransformMask) == 0 && entry.fileSize != entry.storedSize))
    {
        SetError(SFILE_ERROR_FILE_INVALID, nullptr);
        return false;
    }
    HSFILERecord* opened = nullptr;
    if (!System_Kavra::OpenArchiveFile(prefixed.c_str(), target, entry, static_cast<uint32>(index), openFlags,
                                       opened) ||
        opened == nullptr)
    {
        delete opened;
        SetError(SFILE_ERROR_FILE_IO_ERROR, nullptr);
        return false;
    }
    if (target != archive && opened->Get() != nullptr)
        opened->Get()->m_logicalArchive = archive->Handle();
    *file = opened;
    return true;
}

bool OpenSpecialFile(HSARCHIVE archive, const char* name, uint32 openFlags, HSFILERecord** file)
{
    if (file == nullptr)
        return false;
    *file = nullptr;
    ArchivePtr record(archive);
    if (!record)
        return false;
    return OpenFileInArchive(record.Get(), name, openFlags, file);
}

// ---------------------------------------------------------------------------
// Loading

void ARCHIVEREC::InitializeTables()
{
    if (m_tablesInitialized.load(std::memory_order_acquire))
        return;
    AddInternalArchiveRef();
    {
        Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> hold(m_mutex);
        // The loading thread itself comes back here while it reads the special
        // files through the tables it is loading; it finds them as far as they are.
        if (!m_tablesInitialized.load(std::memory_order_acquire) && !m_tablesLoading)
        {
            m_tablesLoading = true;
            LoadTablesLocked();
            m_tablesLoading = false;
        }
    }
    RemoveInternalArchiveRef();
}

void ARCHIVEREC::LoadTablesLocked()
{
    // Loading sets no error code of its own: reading the special files must
    // not leave theirs behind for the lookup that caused the load.
    const ErrorCode savedError = SFileGetLastError();
    LoadTablesFromContainer();
    SFileSetLastError(savedError);
}

void ARCHIVEREC::LoadTablesFromContainer()
{
    if (m_file == nullptr || IsView())
    {
        // Folder archives have no tables, and views look names up in their parent.
        m_md5Map.clear();
        m_md5MapBuilt = false;
        m_tablesInitialized.store(true, std::memory_order_release);
        return;
    }
    if (m_hashTable.empty() && m_newHashTable == nullptr && LoadStoredBitPackedTables(this))
    {
        FinishLoadingTables();
        return;
    }
    // A table that cannot be used leaves the archive with empty tables, and
    // marked so that nothing takes them for an archive without files.
    auto refuse = [this](const char* table)
    {
        std::fprintf(stderr, "Unable to read %s: \"%s\"\n", table, m_name);
        m_tablesRefused.store(true, std::memory_order_release);
        ClearTables(this, 1);
    };
    if (m_hashTable.empty() && m_newHashTable == nullptr && !LoadHashTable())
    {
        refuse("archive hash table");
        return;
    }
    m_blockTable.clear();
    if (!LoadBlockTable())
    {
        refuse("archive block table");
        return;
    }
    if (m_header.extendedOffset != 0 && !LoadExtendedTable())
    {
        refuse("extended block table");
        return;
    }
    if ((m_flags & SFILE_ARCHIVE_BITPACKED) != 0 && (m_flags & SFILE_ARCHIVE_WRITE_PERMISSION) == 0)
        ConvertToBitPacked();
    FinishLoadingTables();
}

void ARCHIVEREC::FinishLoadingTables()
{
    if (!System_KVAGlobals::AreAdditionalAttributesDisabled() && !ReadAdditionalAttributes())
        std::fprintf(stderr, "Unable to read extra attributes: \"%s\"\n", m_name);
    m_md5Map.clear();
    m_md5MapBuilt = false;
    m_tablesInitialized.store(true, std::memory_order_release);
}

bool ARCHIVEREC::LoadHashTable()
{
    const uint32 count = m_header.hashTableCount;
    // A count that is not a power of two cannot be probed with a mask.
    if (count == 0 || (count & (count - 1)) != 0)
        return false;
    const uint64 hashOffset = HashTableOffset(m_header);
    const uint64 blockOffset = BlockTableOffset(m_header);
    if (blockOffset < hashOffset)
        return false;
    bool compressed = false;
    if (!ReadTable(*this, StoredTable::hash, static_cast<uint64>(m_archiveStart) + hashOffset,
                   StoredTableSize(*this, StoredTable::hash, blockOffset - hashOffset), count, k_hashTableKey,
                   m_hashTable, compressed))
        return false;
    if (compressed)
        m_compressTables = true;
    for (HASHENTRY& entry : m_hashTable)
    {
        entry.reserved = 0;
        // Deleted entries are kept when the writer could not rebuild a table
        // (a name missing from the listfile); lookups step over them.
        if (entry.blockIndex < k_hashEntryDeleted && entry.blockIndex >= m_header.blockTableCount)
            return false;
    }
    return true;
}

bool ARCHIVEREC::LoadBlockTable()
{
    const uint32 count = m_header.blockTableCount;
    if (count == 0)
        return true;
    const uint64 blockOffset = BlockTableOffset(m_header);
    const uint64 start = static_cast<uint64>(m_archiveStart);
    uint64 stored;
    if (m_header.extendedOffset != 0)
    {
        if (m_header.extendedOffset < blockOffset)
            return false;
        stored = m_header.extendedOffset - blockOffset;
    }
    else
    {
        const uint64 end = static_cast<uint64>(m_archiveEnd);
        if (end < start + blockOffset)
            return false;
        stored = end - (start + blockOffset);
    }
    std::vector<BLOCKENTRYFILE> disk;
    bool compressed = false;
    if (!ReadTable(*this, StoredTable::block, start + blockOffset,
                   StoredTableSize(*this, StoredTable::block, stored), count, k_blockTableKey, disk,
                   compressed))
        return false;
    if (compressed)
        m_compressTables = true;
    m_blockTable.resize(count);
    for (uint32 i = count; i-- > 0;)
    {
        BLOCKENTRY& block = m_blockTable[i];
        block = BLOCKENTRY{};
        block.offset = static_cast<int64>(disk[i].offset) + m_archiveStart;
        block.storedSize = disk[i].storedSize;
        block.fileSize = disk[i].fileSize;
        block.flags = disk[i].flags;
    }
    return true;
}

bool ARCHIVEREC::LoadExtendedTable()
{
    const uint32 count = static_cast<uint32>(m_blockTable.size());
    const uint64 position = static_cast<uint64>(m_archiveStart) + m_header.extendedOffset;
    const uint64 bytes = 2ull * count;
    if (!ContainerHolds(position, bytes) || bytes > std::numeric_limits<uint32>::max())
        return false;
    std::vector<Quorvane::uint16> high(count);
    if (count != 0 && !ReadStoredTable(*this, StoredTable::extended, static_cast<int64>(position),
                                       high.data(), static_cast<uint32>(bytes)))
        return false;
    for (uint32 i = 0; i < count; ++i)
        m_blockTable[i].offset += static_cast<int64>(high[i]) << 32;
    return true;
}

void ARCHIVEREC::ConvertToBitPacked()
{
    const uint32 count = static_cast<uint32>(m_blockTable.size());
    auto blocks = std::make_unique<BlockEntryTable>(count, m_flags);
    blocks->InitializeBlockTable(m_blockTable);
    for (uint32 i = 0; i < count; ++i)
        if (!blocks->PackEntry(i, m_blockTable[i]))
            return;
    m_newBlockTable = blocks.release();
    std::vector<BLOCKENTRY>().swap(m_blockTable);

    m_newBlockTable->InitializeHashCheckTable(64);
    m_newHashTable = new HashEntryTable(count, 64);
    if (FillNewHashTable())
    {
        std::vector<HASHENTRY>().swap(m_hashTable);
    }
    else
    {
        delete m_newHashTable;
        m_newHashTable = nullptr;
    }
}

bool ARCHIVEREC::FillNewHashTable()
{
    if (m_newHashTable == nullptr || m_newBlockTable == nullptr)
        return false;
    return ForEachListfileName(this,
                               [this](const std::string& name, bool special)
                               {
                                   const int32 slot = SearchHashTable(this, name.c_str(), true);
                                   if (slot < 0)
                                   {
                                       // An archive without "(attributes)" can still be converted.
                                       return special;
                                   }
                                   const uint32 index = m_hashTable[static_cast<size_t>(slot)].blockIndex;
                                   return m_newHashTable->AddEntry(name.c_str(), index, *m_newBlockTable);
                               });
}

bool ARCHIVEREC::ReadAdditionalAttributes()
{
    HSFILERecord* file = nullptr;
    if (!OpenFileInArchive(this, k_attributesName, SFILE_OPEN_ANY_ARCHIVE, &file))
        return SFileGetLastError() == SFILE_ERROR_FILE_NOT_FOUND;
    std::unique_ptr<HSFILERecord> holder(file);
    const uint64 n = m_header.blockTableCount;
    // The file's size is a claim of its block entry: only the 8-byte head
    // and the columns that its flags and the block count call for are read,
    // so memory follows the table and not the claim.
    const int64 size = System_Kavra::GetFileSize(*file);
    if (size < 8 || static_cast<uint64>(size) > 512 * n + 8)
        return false;
    uint8 head[8];
    uint32 got = 0;
    if (!System_Kavra::ReadFile(*file, head, 0, sizeof head, &got) || got != sizeof head)
        return false;
    uint32 flags;
    std::memcpy(&flags, head + 4, 4);
    const uint64 length = static_cast<uint64>(size) - 8;
    uint64 expected = 0;
    if ((flags & KVA_ATTRIB_CRC) != 0)
        expected += 4 * n;
    if ((flags & KVA_ATTRIB_FILETIME) != 0)
        expected += 8 * n;
    if ((flags & KVA_ATTRIB_MD5) != 0)
        expected += 16 * n;
    if ((flags & KVA_ATTRIB_DELTA) != 0)
        expected = length == expected + (n + 6) / 8 ? length : expected + 4 * n;
    const uint32 unknown =
        flags & ~(KVA_ATTRIB_CRC | KVA_ATTRIB_FILETIME | KVA_ATTRIB_MD5 | KVA_ATTRIB_DELTA);
    if (expected > length || (expected != length && unknown == 0))
        return false;
    std::vector<uint8> data(static_cast<size_t>(8 + expected));
    std::memcpy(data.data(), head, sizeof head);
    if (expected != 0 &&
        (!System_Kavra::ReadFile(*file, data.data() + 8, 8, static_cast<uint32>(expected), &got) ||
         got != expected))
        return false;
    holder.reset();

    const uint8* cursor = data.data() + 8;
    const uint32 blocks = static_cast<uint32>(n);
    if ((flags & KVA_ATTRIB_CRC) != 0)
    {
        for (uint32 i = 0; i < blocks; ++i, cursor += 4)
        {
            uint32 crc;
            std::memcpy(&crc, cursor, 4);
            SetCrc(i, crc);
        }
    }
    if ((flags & KVA_ATTRIB_FILETIME) != 0)
    {
        for (uint32 i = 0; i < blocks; ++i, cursor += 8)
        {
            uint64 time;
            std::memcpy(&time, cursor, 8);
            SetTimestamp(i, time);
        }
    }
    if ((flags & KVA_ATTRIB_MD5) != 0)
    {
        for (uint32 i = 0; i < blocks; ++i, cursor += 16)
        {
            Quorvane::Util::Digest<16> md5;
            std::memcpy(md5.Data(), cursor, 16);
            SetMD5(i, md5);
        }
    }
    if ((flags & KVA_ATTRIB_DELTA) != 0)
    {
        const uint8* end = data.data() + data.size();
        for (uint32 i = 0; i < blocks; ++i)
        {
            const uint8* byte = cursor + i / 8;
            SetIsDelta(i, byte < end && (*byte & (0x80 >> (i % 8))) != 0);
        }
    }
    for (uint32 i = 0; i < blocks; ++i)
        SetMD5Check(i, false);
    return true;
}
} // namespace System_SFile
