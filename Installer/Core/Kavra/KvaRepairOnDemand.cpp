// Repair on demand of streamed archives: marking damaged ranges not local
// and reading them again, for table bytes and for the archive header.
#include "KvaRepairOnDemand.h"

#include "Quorvane/Kavra/KvaFormat.h"
#include "Quorvane/Kavra/Kvasystem.h"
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
