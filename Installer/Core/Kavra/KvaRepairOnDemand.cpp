// Repair on demand of streamed archives: marking damaged ranges not local
// and reading them again, for table bytes and for the archive header.
#include "KvaRepairOnDemand.h"

#include "Packages/Kavra/SFileArchives.h"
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
