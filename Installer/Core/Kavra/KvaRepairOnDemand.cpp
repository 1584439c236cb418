// Repair on demand of streamed archives: marking damaged ranges not local
// and reading them again, for blocks, stored sections, table bytes and the
// archive header, and taking a section from a copy in another archive.
#include "KvaRepairOnDemand.h"

#include "Packages/Kavra/IOHandler.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileCrypt.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Log.h"
#include "Quorvane/Util/Crypto.h"
#include "SFileLargeArchivePriv.h"

#include <atomic>
#include <cstring>

namespace Quorvane::Kavra
{
namespace
{
/// A repair reads a damaged range at most this many times.
constexpr int k_rereadAttempts = 3;

std::atomic<MarkRangeRemoteHook> s_markRangeRemote{nullptr};

bool MarkRangeRemote(const HSFILERecord& container, int64 offset, int64 length)
{
    const MarkRangeRemoteHook hook = s_markRangeRemote.load(std::memory_order_acquire);
    return hook != nullptr && container && hook(container, offset, length);
}

bool ReadContainer(const HSFILERecord& container, void* buffer, int64 offset, uint32 length)
{
    uint32 read = 0;
    return container && System_Kavra::ReadFile(container, buffer, offset, length, &read) && read == length;
}

/// Whether a file opened from another archive holds the same stored bytes as
/// the damaged one: the same sizes and flags and, when enciphered, the same key.
bool StoredAlike(const KvaHandleRecord& damaged, const KvaHandleRecord& other)
{
    const System_SFile::BLOCKENTRY& a = damaged.m_blockEntry;
    const System_SFile::BLOCKENTRY& b = other.m_blockEntry;
    if (other.m_archive == nullptr || other.m_archive == damaged.m_archive ||
        other.m_index >= KvaHandleRecord::k_indexUserData || a.fileSize != b.fileSize ||
        a.storedSize != b.storedSize || a.flags != b.flags)
        return false;
    if ((a.flags & k_blockEncryptMask) == 0)
        return true;
    const int64 startA = damaged.m_archive->m_archiveStart;
    const int64 startB = other.m_archive->m_archiveStart;
    return System_KVAEncrypt::FileKey(damaged.m_name, a.flags, a.offset - startA, a.fileSize) ==
           System_KVAEncrypt::FileKey(other.m_name, b.flags, b.offset - startB, b.fileSize);
}

/// Opens the file's stored bytes as another open archive holds them, the
/// damaged file's own archive left out; null when none holds them alike.
HSFILERecord* OpenReplacement(const KvaHandleRecord& damaged)
{
    HSFILERecord* file = nullptr;
    // First in list order, as a lookup of the name would find it; when that
    // is the damaged archive itself, the archives after it.
    if (SFileOpenFileEx(nullptr, damaged.m_name, SFILE_OPEN_RAW, &file) != 0 && file->Get() != nullptr &&
        StoredAlike(damaged, *file->Get()))
        return file;
    SFileCloseFile(file);
    file = nullptr;
    if (SFileOpenFileEx(damaged.m_archive->Handle(), damaged.m_name,
                        SFILE_OPEN_RAW | SFILE_OPEN_AFTER_ARCHIVE, &file) != 0 &&
        file->Get() != nullptr && StoredAlike(damaged, *file->Get()))
        return file;
    SFileCloseFile(file);
    return nullptr;
}

bool DigestMatches(const void* data, uint32 size, const uint8* expected)
{
    Util::Digest<16> digest;
    Util::MD5::Hash(digest, data, size);
    return std::memcmp(digest.Data(), expected, 16) == 0;
}
} // namespace

MarkRangeRemoteHook SetMarkRangeRemoteHook(MarkRangeRemoteHook hook)
{
    return s_markRangeRemote.exchange(hook, std::memory_order_acq_rel);
}

static_assert(sizeof(KvaRepairOnDemandErrorHandler) == sizeof(KvaErrorHandler),
              "the handler takes the room of the library's handler");

bool KvaRepairOnDemandErrorHandler::HandleMD5BlockError(KvaHandleRecord* record, void* block, int64 dataSize,
                                                        uint32 index, uint32 blockSize, uint32 count,
                                                        uint8* digest)
{
    const char* log = System_SFile::k_repairOnDemandLog;
    Log::Printf(0, log, "Detected corruption for MD5 block #%d, amount = %d\n", static_cast<int>(index),
                static_cast<int>(count));
    const HSFILERecord* container =
        record != nullptr && record->m_archive != nullptr ? record->m_archive->m_file : nullptr;
    if (container == nullptr || !*container || block == nullptr || digest == nullptr)
        return false;
    const int64 start = record->m_blockEntry.offset;
    const long long data = start + static_cast<int64>(index) * blockSize;
    const long long md5 = start + dataSize + 16ll * index;
    if (!MarkRangeRemote(*container, data, count))
    {
        Log::Printf(0, log, "Failed to mark data (offset = %lld, length = %d) remote \n", data,
                    static_cast<int>(count));
        return false;
    }
    Log::Printf(0, log, "Succeeded to mark data (offset = %lld, length = %d) remote \n", data,
                static_cast<int>(count));
    if (!MarkRangeRemote(*container, md5, 16))
    {
        Log::Printf(0, log, "Failed to mark MD5 (offset = %lld, length = %d) remote \n", md5, 16);
        return false;
    }
    Log::Printf(0, log, "Succeeded to mark MD5 (offset = %lld, length = %d) remote \n", md5, 16);
    // Below the block layer: the container itself, where the download lands.
    const long long dataInFile = static_cast<long long>(index) * blockSize;
    if (!ReadContainer(*container, block, data, count))
    {
        Log::Printf(0, log, "Failed to re-read data (offset = %lld, length = %u)\n", dataInFile, count);
        return false;
    }
    Log::Printf(0, log, "Succeeded to re-read data (offset = %lld, length = %u)\n", dataInFile, count);
    const long long md5InFile = static_cast<long long>(dataSize + 16ll * index);
    if (!ReadContainer(*container, digest, md5, 16))
    {
        Log::Printf(0, log, "Failed to re-read MD5 (offset = %lld, length = %ud)\n", md5InFile, 16u);
        return false;
    }
    Log::Printf(0, log, "Succeeded to re-read MD5 (offset = %lld, length = %u)\n", md5InFile, 16u);
    return true;
}

bool KvaRepairOnDemandErrorHandler::HandleInitSectorTableError(KvaHandleRecord* record, void* buffer,
                                                               int64 position, int size)
{
    return RepairSection(record, buffer, position, size);
}

bool KvaRepairOnDemandErrorHandler::HandleReadOSFileError(KvaHandleRecord* record, void* buffer,
                                                          int64 position, int size)
{
    return RepairSection(record, buffer, position, size);
}

bool KvaRepairOnDemandErrorHandler::RepairSection(KvaHandleRecord* record, void* buffer, int64 offset,
                                                  int length)
{
    const char* log = System_SFile::k_repairOnDemandLog;
    if (record == nullptr || record->m_name == nullptr || record->m_archive == nullptr || buffer == nullptr ||
        offset < 0 || length <= 0)
        return false;
    const char* name = record->m_name;
    const long long at = offset;
    Log::Printf(0, log, "Detected corruption of %s in section: offset = %lld, length = %d\n", name, at,
                length);

    // The container is addressed from the file's first stored byte F; the
    // file's digests follow its S stored bytes, one per C-byte block.
    System_SFile::ARCHIVEREC* archive = record->m_archive;
    const HSFILERecord* container = archive->m_file;
    const System_SFile::BLOCKENTRY& entry = record->m_blockEntry;
    const int64 stored = entry.storedSize != 0 ? entry.storedSize : entry.fileSize;
    const int64 chunk = archive->m_header.version >= 3 ? archive->m_headerExtension.rawChunkSize : 0;
    const bool marked = container != nullptr && chunk > 0 && stored > 0 &&
                        MarkRangeRemote(*container, entry.offset + offset, length) &&
                        MarkRangeRemote(*container, entry.offset + stored, (stored + chunk - 1) / chunk * 16);
    if (marked)
    {
        Log::Printf(0, log, "Successfully made remote the section: offset = %lld, length = %d\n", at, length);
        // Through the file's own reading layers, which check every block.
        for (int attempt = 0; attempt < k_rereadAttempts; ++attempt)
        {
            const bool reread =
                record->m_handler != nullptr && record->m_handler->ReadStoredBytes(buffer, offset, length);
            Log::Printf(0, log,
                        reread ? "Successfully re-read the bad section: offset = %lld, length = %d\n"
                               : "Failed to re-read the bad section: offset = %lld, length = %d\n",
                        at, length);
            if (reread)
                return true;
        }
        return false;
    }
    Log::Printf(0, log, "Failed to make remote the section: offset = %lld, length = %d\n", at, length);

    // The bytes from a copy in another archive. The damaged copy is deleted
    // only once they were read: a read must never cost the archive a file
    // it cannot get back.
    HSFILERecord* replacement = OpenReplacement(*record);
    if (replacement == nullptr)
    {
        Log::Printf(0, log, "Failed to re-open %s\n", name);
        return false;
    }
    if (offset >= 0x100000000ll || offset + length > stored)
    {
        SFileCloseFile(replacement);
        Log::Printf(0, log, "Failed to set file pointer of %s to %lld\n", name, at);
        return false;
    }
    uint32 read = 0;
    const bool got =
        System_Kavra::ReadFile(*replacement, buffer, offset, static_cast<uint32>(length), &read) &&
        read == static_cast<uint32>(length);
    // Bytes read through the copy's own block digests are verified; others
    // are still checked by the sectors' checksums and expansion above.
    const bool verified = got && replacement->Get()->m_md5BlockData != nullptr;
    if (!got)
    {
        SFileCloseFile(replacement);
        Log::Printf(0, log, "Failed to re-read %s\n", name);
        return false;
    }
    if (!SFileCloseFile(replacement))
    {
        Log::Printf(0, log, "Failed to close %s\n", name);
        return false;
    }
    // The read has its bytes whether or not the archive lets go of the
    // damaged copy (an archive opened for reading keeps it).
    if (verified)
    {
        if (SFileDeleteFile(archive->Handle(), name, 0) == k_deletedFromArchive)
            Log::Printf(0, log, "Successfully deleted %s\n", name);
        else
            Log::Printf(0, log, "Failed to delete %s\n", name);
    }
    Log::Printf(0, log, "Successfully re-read %s offset=%lld, amount=%d\n", name, at, static_cast<int>(read));
    return true;
}

bool KvaRepairOnDemandErrorHandler::MarkBadSection(const HSFILERecord& container, int64 offset, int64 length)
{
    const int shown = static_cast<int>(length);
    Log::Printf(0, System_SFile::k_repairOnDemandLog, "Detected bad section: offset = %lld, length = %d\n",
                static_cast<long long>(offset), shown);
    const bool marked = MarkRangeRemote(container, offset, length);
    Log::Printf(0, System_SFile::k_repairOnDemandLog,
                marked ? "Repaired bad section: offset = %lld, length = %d\n"
                       : "Failed to repair bad section: offset = %lld, length = %d\n",
                static_cast<long long>(offset), shown);
    return marked;
}

bool KvaRepairOnDemandErrorHandler::RereadSection(const HSFILERecord& container, void* buffer, int64 offset,
                                                  uint32 length, const uint8* expected)
{
    if (buffer == nullptr || expected == nullptr || !MarkBadSection(container, offset, length))
        return false;
    for (int attempt = 0; attempt < k_rereadAttempts; ++attempt)
    {
        if (ReadContainer(container, buffer, offset, length) && DigestMatches(buffer, length, expected))
        {
            Log::Printf(0, System_SFile::k_repairOnDemandLog,
                        "Successfully re-read and verify the bad section: offset = %lld, length = %d\n",
                        static_cast<long long>(offset), static_cast<int>(length));
            return true;
        }
        Log::Printf(0, System_SFile::k_repairOnDemandLog,
                    "Failed to re-read and verify the bad section: offset = %lld, length = %d\n",
                    static_cast<long long>(offset), static_cast<int>(length));
    }
    return false;
}

bool KvaRepairOnDemandErrorHandler::RereadHeader(const HSFILERecord& container, void* buffer, int64 offset,
                                                 uint32 length)
{
    if (buffer == nullptr || length < k_headerSizeV3 || !MarkBadSection(container, offset, length))
        return false;
    const uint8* bytes = static_cast<const uint8*>(buffer);
    for (int attempt = 0; attempt < k_rereadAttempts; ++attempt)
    {
        const bool read = ReadContainer(container, buffer, offset, length);
        if (read)
        {
            KvaHeader header;
            std::memcpy(&header, bytes, sizeof header);
            // A header of another form is no damaged large header: nothing to report.
            if (header.version < 3 || header.headerSize < k_headerSizeV3)
                continue;
            if (System_SFile::IsLargeHeaderIntact(bytes))
            {
                Log::Printf(
                    0, System_SFile::k_repairOnDemandLog,
                    "Successfully re-read and verify the bad kva header: offset = %lld, length = %d\n",
                    static_cast<long long>(offset), static_cast<int>(length));
                return true;
            }
        }
        Log::Printf(0, System_SFile::k_repairOnDemandLog,
                    "Failed to re-read and verify the bad kva header: offset = %lld, length = %d\n",
                    static_cast<long long>(offset), static_cast<int>(length));
    }
    return false;
}
} // namespace Quorvane::Kavra
