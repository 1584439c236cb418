// The installer's build of the archive formats: besides the 32- and 44-byte
// headers it reads and writes the 68-byte header (version 2) and the 208-byte
// header (version 3) with 64-bit table sizes, the raw chunk size C of
// per-block MD5s and a digest of every table and of itself; and it stores the
// bit-packed tables ("BET\x1A", "HET\x1A") in front of the plain ones.
//
// Stored bit-packed table: a 12-byte frame {signature, version 1, body size
// before compression}, then the body, compressed when the archive stores its
// tables compressed (and that makes it smaller) and enciphered with the
// table's own key. When C > 0 one MD5 per C-byte chunk of the stored table
// follows it. Block positions in the stored block table are those of the
// table in memory: absolute in the container.
#include "KvaRepairOnDemand.h"
#include "Packages/Kavra/KvaConstantsPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileCrypt.h"
#include "Packages/Kavra/SFileFiles_WritePriv.h"
#include "Packages/Kavra/SFileFormatPriv.h"
#include "Packages/Kavra/SFileTables.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Util/Crypto.h"
#include "SFileLargeArchivePriv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace System_SFile
{
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;
using namespace Quorvane::Kavra;

namespace
{
/// "BET" 0x1A and "HET" 0x1A read as little-endian words.
constexpr uint32 k_newBlockTableSignature = 0x1A544542u;
constexpr uint32 k_newHashTableSignature = 0x1A544548u;
constexpr uint32 k_newTableVersion = 1;
constexpr uint32 k_frameSize = 12;
/// The writer gives every stored block entry its MD5-check bit, so that the
/// table reads back under open flags with or without it.
constexpr uint32 k_storedBlockTableOptions = SFILE_ARCHIVE_PACKED_MD5CHECK;

void Report(const char* text)
{
    std::fputs(text, stderr);
}

Quorvane::Util::Digest<16> DigestOf(const void* data, uint32 size)
{
    Quorvane::Util::Digest<16> digest;
    Quorvane::Util::MD5::Hash(digest, data, size);
    return digest;
}

bool DigestMatches(const void* data, uint32 size, const uint8* expected)
{
    return std::memcmp(DigestOf(data, size).Data(), expected, 16) == 0;
}

bool IsLarge(const ARCHIVEREC& archive)
{
    return archive.m_header.version >= 3;
}

uint32 ChunkSize(const ARCHIVEREC& archive)
{
    return IsLarge(archive) ? archive.m_headerExtension.rawChunkSize : 0;
}

const uint8* RecordedDigest(const ARCHIVEREC& archive, StoredTable table)
{
    const KvaHeaderExtension& e = archive.m_headerExtension;
    switch (table)
    {
    case StoredTable::hash:
        return e.hashTableMD5;
    case StoredTable::block:
        return e.blockTableMD5;
    case StoredTable::extended:
        return e.extendedTableMD5;
    }
    return nullptr;
}

/// The body of a stored bit-packed table: read checked against its digest,
/// framed with signature, deciphered and, when its stored body is shorter
/// than its body size, expanded. maxBody bounds the body size the frame may
/// claim. compressed tells whether it was stored compressed.
bool ReadNewTableRepairing(const ARCHIVEREC& archive, uint64 position, uint64 stored, uint32 key,
                           uint32 signature, const uint8* expected, uint64 maxBody, std::vector<uint8>& body,
                           bool& compressed)
{
    if (stored < k_frameSize || stored > std::numeric_limits<uint32>::max() ||
        !archive.ContainerHolds(position, stored))
        return false;
    std::vector<uint8> bytes(static_cast<size_t>(stored));
    if (!ReadTableDataChecked(archive, static_cast<int64>(position), bytes.data(),
                              static_cast<uint32>(stored), expected))
        return false;
    uint32 frame[3];
    std::memcpy(frame, bytes.data(), sizeof frame);
    if (frame[0] != signature || frame[1] != k_newTableVersion)
        return false;
    const uint32 storedBody = static_cast<uint32>(stored - k_frameSize);
    const uint32 bodySize = frame[2];
    uint8* data = bytes.data() + k_frameSize;
    System_KVAEncrypt::Decrypt(data, storedBody, key);
    if (storedBody == bodySize)
    {
        body.assign(data, data + storedBody);
        compressed = false;
        return true;
    }
    // Compressed: smaller than the body, and no larger than the table
    // compressor can expand it or than a table of this many entries needs.
    if (storedBody == 0 || storedBody > bodySize || bodySize > storedBody * k_maxTableExpansion ||
        bodySize > maxBody)
        return false;
    body.assign(bodySize, 0);
    uint32 size = bodySize;
    if (!SComp_Decompress(body.data(), &size, data, storedBody) || size != bodySize)
        return false;
    compressed = true;
    return true;
}

/// Writes the MD5 of each C-byte chunk of a stored table right after it.
bool WriteTableMD5s(ARCHIVEREC* archive, int64 position, const std::vector<uint8>& stored, uint32 chunk)
{
    std::vector<uint8> digests;
    for (size_t at = 0; at < stored.size(); at += chunk)
    {
        const uint32 length = static_cast<uint32>(std::min<size_t>(chunk, stored.size() - at));
        const Quorvane::Util::Digest<16> digest = DigestOf(stored.data() + at, length);
        digests.insert(digests.end(), digest.Data(), digest.Data() + 16);
    }
    return digests.empty() || archive->WriteContainer(position + static_cast<int64>(stored.size()),
                                                      digests.data(), static_cast<uint32>(digests.size()));
}

/// Frames, stores and writes one bit-packed table at a new reservation
/// (with room for its chunk digests); records its place, size and digest.
bool WriteNewTable(ARCHIVEREC* archive, const std::vector<uint8>& body, uint32 signature, uint32 key,
                   uint64& offset, uint64& storedSize, uint8* digestOut, const char* writeFailed)
{
    std::vector<uint8> table = StoredTableBytes(archive, body.data(), static_cast<uint32>(body.size()), key);
    const uint32 frame[3] = {signature, k_newTableVersion, static_cast<uint32>(body.size())};
    table.insert(table.begin(), reinterpret_cast<const uint8*>(frame),
                 reinterpret_cast<const uint8*>(frame) + sizeof frame);
    const int64 position = archive->RequestWriteReservation(static_cast<int64>(table.size()));
    if (position < 0 || table.size() > std::numeric_limits<uint32>::max() ||
        !archive->WriteContainer(position, table.data(), static_cast<uint32>(table.size())))
    {
        Report(writeFailed);
        return false;
    }
    offset = static_cast<uint64>(position - archive->m_archiveStart);
    storedSize = table.size();
    std::memcpy(digestOut, DigestOf(table.data(), static_cast<uint32>(table.size())).Data(), 16);
    const uint32 chunk = ChunkSize(*archive);
    if (chunk > 0 && !WriteTableMD5s(archive, position, table, chunk))
    {
        Report(writeFailed);
        return false;
    }
    return true;
}

/// The bit-packed tables of the archive's plain ones: the block table of
/// every block, the hash table of every name the listfile and the plain hash
/// table agree on.
bool BuildBitPackedTables(ARCHIVEREC* archive, std::unique_ptr<BlockEntryTable>& blocks,
                          std::unique_ptr<HashEntryTable>& hashes)
{
    const uint32 count = static_cast<uint32>(archive->m_blockTable.size());
    blocks = std::make_unique<BlockEntryTable>(count, k_storedBlockTableOptions);
    blocks->InitializeBlockTable(archive->m_blockTable);
    for (uint32 i = 0; i < count; ++i)
        if (!blocks->PackEntry(i, archive->m_blockTable[i]))
            return false;
    blocks->InitializeHashCheckTable(64);
    hashes = std::make_unique<HashEntryTable>(count, 64);
    std::vector<std::string> names;
    for (const auto& [name, index] : archive->m_listfile)
        names.push_back(name);
    names.push_back(k_listfileName);
    names.push_back(k_attributesName);
    for (const std::string& name : names)
    {
        const Quorvane::int32 slot = SearchHashTable(archive, name.c_str(), true);
        if (slot < 0)
            continue;
        const uint32 index = archive->m_hashTable[static_cast<size_t>(slot)].blockIndex;
        // A second spelling of a name already entered finds it present.
        if (index < count)
            hashes->AddEntry(name.c_str(), index, *blocks);
    }
    return true;
}
} // namespace

// ---------------------------------------------------------------------------
// Opening

bool IsLargeHeaderIntact(const uint8* bytes)
{
    KvaHeader header;
    std::memcpy(&header, bytes, sizeof header);
    return header.version >= 3 && header.headerSize >= k_headerSizeV3 &&
           DigestMatches(bytes, k_headerDigestedBytes, bytes + k_headerDigestedBytes);
}

bool AcceptArchiveHeader(ARCHIVEREC* archive, int64 position, KvaHeader& header,
                         KvaHeaderExtension& extension)
{
    extension = KvaHeaderExtension{};
    switch (header.version)
    {
    case 0:
        return header.headerSize == k_headerSizeV0;
    case 1:
        return header.headerSize == k_headerSizeV1;
    case 2:
        // Read as version 1: the positions of its bit-packed tables are not used.
        if (header.headerSize != k_headerSizeV2 && header.headerSize != k_headerSizeV1)
            return false;
        header.version = 1;
        return true;
    default:
        break;
    }
    if (header.headerSize < k_headerSizeV3)
        return false;
    uint8 bytes[k_headerSizeV3];
    if (!archive->ReadContainer(position, bytes, sizeof bytes))
        return false;
    if (!IsLargeHeaderIntact(bytes) &&
        (archive->m_file == nullptr ||
         !KvaRepairOnDemandErrorHandler::RereadHeader(*archive->m_file, bytes, position, sizeof bytes)))
        return false;
    std::memcpy(&header, bytes, sizeof header);
    std::memcpy(&extension, bytes + sizeof header, sizeof extension);
    return true;
}

bool ReadTableDataChecked(const ARCHIVEREC& archive, int64 position, void* buffer, uint32 size,
                          const uint8* expected)
{
    if (!archive.ReadContainer(position, buffer, size))
        return false;
    if (ChunkSize(archive) == 0 || expected == nullptr || DigestMatches(buffer, size, expected))
        return true;
    return archive.m_file != nullptr &&
           KvaRepairOnDemandErrorHandler::RereadSection(*archive.m_file, buffer, position, size, expected);
}

bool ReadStoredTable(const ARCHIVEREC& archive, StoredTable table, int64 position, void* buffer, uint32 size)
{
    return ReadTableDataChecked(archive, position, buffer, size, RecordedDigest(archive, table));
}

bool LoadStoredBitPackedTables(ARCHIVEREC* archive)
{
    const KvaHeaderExtension& e = archive->m_headerExtension;
    const uint32 flags = archive->m_flags;
    if (!IsLarge(*archive) || (flags & SFILE_ARCHIVE_BITPACKED) == 0 ||
        (flags & SFILE_ARCHIVE_WRITE_PERMISSION) != 0 || e.newBlockTableOffset == 0 ||
        e.newHashTableOffset == 0)
        return false;
    // Every table of the archive has its entries in the plain block table
    // too, so the entry count bounds what the stored forms may allocate.
    const uint32 count = archive->m_header.blockTableCount;
    const int64 containerSize = archive->GetContainerSize();
    if (containerSize < 0 || 16ull * count > static_cast<uint64>(containerSize))
        return false;
    const uint64 maxBody = 128 + 64ull * (count + 1ull);
    const uint64 start = static_cast<uint64>(archive->m_archiveStart);
    std::vector<uint8> blockBody;
    std::vector<uint8> hashBody;
    bool blockCompressed = false;
    bool hashCompressed = false;
    if (!ReadNewTableRepairing(*archive, start + e.newBlockTableOffset, e.newBlockTableSize,
                               k_newBlockTableKey, k_newBlockTableSignature, e.newBlockTableMD5, maxBody,
                               blockBody, blockCompressed) ||
        !ReadNewTableRepairing(*archive, start + e.newHashTableOffset, e.newHashTableSize, k_newHashTableKey,
                               k_newHashTableSignature, e.newHashTableMD5, maxBody, hashBody, hashCompressed))
        return false;
    std::unique_ptr<BlockEntryTable> blocks =
        BlockEntryTable::LoadFromBuffer(blockBody.data(), static_cast<uint32>(blockBody.size()), flags);
    std::unique_ptr<HashEntryTable> hashes =
        HashEntryTable::LoadFromBuffer(hashBody.data(), static_cast<uint32>(hashBody.size()));
    // The two tables must describe the same blocks with the same name keys.
    if (!blocks || !hashes || blocks->GetNumEntries() != count || hashes->GetEntryCount() != count ||
        blocks->GetHashCheckBits() + 8 != hashes->GetKeyWidth())
        return false;
    if (hashCompressed)
        archive->m_compressTables = true;
    archive->m_blockTable.clear();
    archive->m_hashTable.clear();
    archive->m_newBlockTable = blocks.release();
    archive->m_newHashTable = hashes.release();
    return true;
}

// ---------------------------------------------------------------------------
// Creating

bool ApplyCreateOptions(ARCHIVEREC* archive, const ArchiveOptions& options)
{
    if (options.largeHeader || options.rawChunkSize >= 1)
    {
        archive->m_header.version = 3;
        archive->m_headerExtension.rawChunkSize = static_cast<uint32>(std::max(0, options.rawChunkSize));
    }
    archive->m_setContainerSize = options.setContainerSize;
    archive->m_minContainerSize =
        static_cast<int64>(std::min<uint64>(options.minimumContainerSize, std::numeric_limits<int64>::max()));
    return true;
}

int64 PlaceUserData(const ARCHIVEREC& archive, uint32 size, uint32& recorded)
{
    // The user data of this build carry per-block MD5s, so they need blocks
    // of at least one header alignment.
    const int64 chunk = ChunkSize(archive);
    if (size != 0 && chunk < k_headerAlignment)
        return -1;
    auto place = [](int64 u)
    {
        return (u + static_cast<int64>(sizeof(KvaUserDataHeader)) + k_headerAlignment - 1) &
               ~static_cast<int64>(k_headerAlignment - 1);
    };
    int64 userData = size;
    int64 position = place(userData);
    if (chunk < position)
    {
        userData += (position + chunk - 1) / chunk * 16;
        position = place(userData);
    }
    if (userData > std::numeric_limits<uint32>::max())
        return -1;
    recorded = static_cast<uint32>(userData);
    return position;
}

// ---------------------------------------------------------------------------
// Writing

uint32 WrittenHeaderSize(const ARCHIVEREC& archive)
{
    switch (archive.m_header.version)
    {
    case 0:
        return k_headerSizeV0;
    case 1:
        return k_headerSizeV1;
    case 2:
        return k_headerSizeV2;
    default:
        // Every later version is read only with the whole 208 bytes.
        return k_headerSizeV3;
    }
}

bool IsWrittenHeaderSize(uint32 size)
{
    return size == k_headerSizeV0 || size == k_headerSizeV1 || size == k_headerSizeV2 ||
           size == k_headerSizeV3;
}

void CompleteArchiveHeader(ARCHIVEREC& archive, uint8* header, uint32 size)
{
    if (size <= k_headerSizeV1)
        return;
    KvaHeaderExtension& e = archive.m_headerExtension;
    e.archiveSize64 = static_cast<uint64>(archive.m_archiveEnd - archive.m_archiveStart);
    std::memcpy(header + k_headerSizeV1, &e, std::min<size_t>(size - k_headerSizeV1, sizeof e));
    if (size >= k_headerSizeV3)
    {
        std::memcpy(header + k_headerDigestedBytes, DigestOf(header, k_headerDigestedBytes).Data(), 16);
        std::memcpy(e.headerMD5, header + k_headerDigestedBytes, 16);
    }
}

bool WriteLeadingTables(ARCHIVEREC* archive)
{
    KvaHeaderExtension& e = archive->m_headerExtension;
    const uint32 chunk = e.rawChunkSize;
    // Every table is written anew; what the header recorded of the old ones goes.
    const KvaHeaderExtension previous = e;
    e = KvaHeaderExtension{};
    e.rawChunkSize = chunk;
    if (archive->m_header.version < 2 || archive->m_blockTable.empty())
        return true;
    std::unique_ptr<BlockEntryTable> blocks;
    std::unique_ptr<HashEntryTable> hashes;
    if (!BuildBitPackedTables(archive, blocks, hashes))
    {
        Report("*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n");
        e = previous;
        return false;
    }
    // The header's fields are packed: the writer fills these and they are copied.
    uint64 offset = 0;
    uint64 size = 0;
    bool ok = true;
    std::vector<uint8> hashBody(hashes->GetSaveBufferSize());
    if (!hashes->SaveToBuffer(hashBody.data(), static_cast<uint32>(hashBody.size())))
    {
        Report("*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n");
        ok = false;
    }
    else if (!WriteNewTable(archive, hashBody, k_newHashTableSignature, k_newHashTableKey, offset, size,
                            e.newHashTableMD5, "*** WriteArchiveChangesNew: writing hash table failed\n"))
        ok = false;
    else
    {
        e.newHashTableOffset = offset;
        e.newHashTableSize = size;
    }
    std::vector<uint8> blockBody(blocks->GetSaveBufferSize());
    if (!ok)
    {
        // A failure of either table ends the table writing.
    }
    else if (!blocks->SaveToBuffer(blockBody.data(), static_cast<uint32>(blockBody.size())))
    {
        Report("*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n");
        ok = false;
    }
    else if (!WriteNewTable(archive, blockBody, k_newBlockTableSignature, k_newBlockTableKey, offset, size,
                            e.newBlockTableMD5, "*** WriteArchiveChangesNew: writing block table failed\n"))
        ok = false;
    else
    {
        e.newBlockTableOffset = offset;
        e.newBlockTableSize = size;
    }
    if (!ok)
        e = previous;
    return ok;
}

void NoteStoredTable(ARCHIVEREC* archive, StoredTable table, const void* stored, uint32 size)
{
    KvaHeaderExtension& e = archive->m_headerExtension;
    const Quorvane::Util::Digest<16> digest = DigestOf(stored, size);
    switch (table)
    {
    case StoredTable::hash:
        e.hashTableSize = size;
        std::memcpy(e.hashTableMD5, digest.Data(), 16);
        break;
    case StoredTable::block:
        e.blockTableSize = size;
        std::memcpy(e.blockTableMD5, digest.Data(), 16);
        break;
    case StoredTable::extended:
        e.extendedTableSize = size;
        std::memcpy(e.extendedTableMD5, digest.Data(), 16);
        break;
    }
}

uint64 StoredTableSize(const ARCHIVEREC& archive, StoredTable table, uint64 derived)
{
    // A large header records what was stored; the room up to the next table
    // or the archive end may hold more (a container kept at a minimum size).
    const KvaHeaderExtension& e = archive.m_headerExtension;
    const uint64 recorded = table == StoredTable::hash    ? e.hashTableSize
                            : table == StoredTable::block ? e.blockTableSize
                                                          : e.extendedTableSize;
    return IsLarge(archive) && recorded != 0 && recorded <= derived ? recorded : derived;
}

int64 ContainerSizeAfterWrite(const ARCHIVEREC& archive, int64 archiveEnd)
{
    if (!archive.m_setContainerSize || (archive.m_flags & SFILE_ARCHIVE_KEEP_CONTAINER_SIZE) != 0)
        return -1;
    return std::max(archiveEnd, archive.m_minContainerSize);
}
} // namespace System_SFile
