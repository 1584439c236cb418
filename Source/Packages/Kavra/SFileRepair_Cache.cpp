// The repair cache (SFileRepair_Cache.h).
#include "Packages/Kavra/SFileRepair_Cache.h"

#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Memory.h"
#include "Quorvane/Process.h"
#include "Quorvane/String.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace Quorvane::Repair
{
namespace
{
namespace Mode = Quorvane::File::Mode;
using Quorvane::File::StreamRecord;

constexpr int k_readOnlyMode = Mode::mustexist | Mode::read;             // 0x1001
constexpr int k_readWriteMode = Mode::append | Mode::write | Mode::read; // 0x203

// Writes the low byte first whatever the host's byte order, so the files read the same everywhere:
// 0x1234 in 4 bytes becomes 34 12 00 00. Only the low bytes are kept, so the value has to fit in
// the given count.
void PutLE(uint8* out, uint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8>(value >> (8 * i));
}

// The inverse of PutLE. Each byte is widened to 64 bits before its shift, because shifts of 32 and
// more would be undefined on a plain int.
uint64 GetLE(const uint8* in, int bytes)
{
    uint64 value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint64>(in[i]) << (8 * i);
    return value;
}

// Returns a copy that the caller owns and releases with RawFree. An empty range still gets one
// byte, so null means only that the allocation failed.
uint8* CopyBytes(const void* bytes, uint32 length)
{
    // Lengths come from repairs of archive data: a failed allocation refuses
    // the range instead of ending the process.
    uint8* copy = static_cast<uint8*>(Quorvane::Memory::RawAlloc(length == 0 ? 1 : length));
    if (copy != nullptr && length != 0)
        std::memcpy(copy, bytes, length);
    return copy;
}

/// Switches file locking on for a scope and puts the old setting back.
class FileLockScope
{
public:
    // EnableFileLocking returns the setting it replaces, which is what the destructor puts back;
    // nested scopes therefore unwind correctly.
    FileLockScope() : m_previous(System_File::EnableFileLocking(true)) {}
    ~FileLockScope() { System_File::EnableFileLocking(m_previous); }
    FileLockScope(const FileLockScope&) = delete;
    FileLockScope& operator=(const FileLockScope&) = delete;

private:
    bool m_previous;
};
} // namespace

RepairMemoryCache* RepairMemoryCache::Get()
{
    // call_once lets threads race to the first call and still build one cache. The unique_ptr is
    // destroyed at normal process exit, which runs the destructor and its end report.
    static std::once_flag s_once;
    static std::unique_ptr<RepairMemoryCache> s_cache;
    std::call_once(s_once, [] { s_cache = std::make_unique<RepairMemoryCache>(); });
    return s_cache.get();
}

RepairMemoryCache::RepairMemoryCache()
{
    char folder[1024] = {};
    if (!Quorvane::Process::GetProcessDirectory(folder, sizeof(folder)))
        folder[0] = '\0';
    BuildPaths(folder);
}

RepairMemoryCache::RepairMemoryCache(const char* folder)
{
    BuildPaths(folder != nullptr ? folder : "");
}

void RepairMemoryCache::BuildPaths(const char* folder)
{
    // Both paths must be set before the header is opened below, since OpenRepairFile reads them
    // from the members.
    Quorvane::String::JoinPath(m_headerPath, sizeof(m_headerPath), folder, k_RepairFileHeader);
    Quorvane::String::JoinPath(m_dataPath, sizeof(m_dataPath), folder, k_RepairFileData);
    Quorvane::File::FileInfo info;
    if (Quorvane::File::GetFileInfo(m_headerPath, &info) && info.kind == Quorvane::File::k_kindFile)
    {
        StreamRecord* header = nullptr;
        // Opened read-only, so building a cache creates no files. Only the records are loaded
        // here; the ranges' bytes stay on disk until GetSector asks for them.
        if (OpenRepairFile(true, true, header))
        {
            ReadHeaderFromDisk(header);
            Quorvane::File::Close(header);
        }
    }
}

RepairMemoryCache::~RepairMemoryCache()
{
    // A run that stored nothing new logs no report, even if it counted failures. Ranges still
    // pending are freed below without another attempt to write them.
    if (m_newRanges != 0)
        RepairLog::LogEndReport(static_cast<uint32>(m_onDisk.size()), m_newRanges, m_failures);
    for (auto& entry : m_onDisk)
        Quorvane::Memory::RawFree(entry.second.m_memory);
    for (auto& entry : m_pending)
        Quorvane::Memory::RawFree(entry.second.m_memory);
}

bool RepairMemoryCache::OpenRepairFile(bool header, bool readOnly, StreamRecord*& out)
{
    const char* path = header ? m_headerPath : m_dataPath;
    if (!readOnly)
    {
        // The cache folder may not exist yet.
        char folder[1024];
        Quorvane::String::Copy(folder, path, sizeof(folder));
        char* slash = std::strrchr(folder, '/');
        // Cuts the file name off, so "X/Data/Repair.head" leaves "X/Data". A path whose only slash
        // is the first character is left alone, as cutting there would leave an empty folder name.
        if (slash != nullptr && slash != folder)
        {
            *slash = '\0';
            if (!Quorvane::File::IsDirectory(folder))
                Quorvane::File::CreateDirectory(folder, true);
        }
    }
    out = nullptr;
    return Quorvane::File::Open(path, readOnly ? k_readOnlyMode : k_readWriteMode, out);
}

bool RepairMemoryCache::ReadHeaderFromDisk(StreamRecord* header)
{
    uint8 record[k_RepairHeaderRecordSize];
    for (;;)
    {
        int count = static_cast<int>(sizeof(record));
        // Reading resumes after the records already consumed: with 3 of them it starts at byte 96.
        // Calling this again on an unchanged file therefore adds nothing.
        const int64 position = static_cast<int64>(m_headerRecords * k_RepairHeaderRecordSize);
        if (!Quorvane::File::Read(header, record, position, &count) ||
            count != static_cast<int>(sizeof(record)))
            break;
        // Counted only once a full record was read, so an incomplete one at the end is tried again
        // from the same position next time. Duplicates count too, because this number is a file
        // position and not a number of ranges.
        ++m_headerRecords;
        Quorvane::Util::Digest<16> md5;
        std::memcpy(md5.Data(), record, 16);
        // Negative offsets survive the trip through unsigned: -2 is stored as FE followed by seven
        // FF bytes and comes back as -2.
        const int64 offset = static_cast<int64>(GetLE(record + 16, 8));
        const uint32 dataOffset = static_cast<uint32>(GetLE(record + 24, 4));
        const uint32 length = static_cast<uint32>(GetLE(record + 28, 4));
        AddSector(md5, offset, dataOffset, length);
    }
    return true;
}

bool RepairMemoryCache::AddSector(const Quorvane::Util::Digest<16>& md5, int64 offset, uint32 dataOffset,
                                  uint32 length)
{
    const RepairFileKey key{md5, offset};
    // The first record for a key wins; a later duplicate changes neither the entry nor m_dataSize.
    if (m_onDisk.find(key) != m_onDisk.end())
        return true;
    m_onDisk.emplace(key, RepairFileData{dataOffset, length, nullptr});
    // Summed in 64 bits so that it cannot wrap. Offset 0xFFFFFFF0 with length 0x20 ends at
    // 0x100000010 and is clamped to 0xFFFFFFFF, after which WriteEntryToDisk refuses every range
    // that is not empty.
    const uint64 end = static_cast<uint64>(dataOffset) + length;
    if (end > m_dataSize)
        m_dataSize = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32>(end);
    return true;
}

bool RepairMemoryCache::AddSector(const Quorvane::Util::Digest<16>& md5, int64 offset, const void* bytes,
                                  uint32 length)
{
    if (bytes == nullptr)
        return false;
    if (m_newRanges + m_pending.size() > k_MaxNewRepairedBlocks)
    {
        Quorvane::File::AddToLastErrorStack(0, "Maximum New Repaired Blocks Exceeded",
                                            Quorvane::Kavra::k_errorCategory);
        return false;
    }
    const RepairFileKey key{md5, offset};
    // Only borrows the caller's bytes for the length of this call. AddToCache copies them before
    // anything enters a map, so the map entries own their memory and the caller keeps its buffer.
    const RepairFileData data{0, length, const_cast<uint8*>(static_cast<const uint8*>(bytes))};

    bool stored = false;
    {
        // Declared before the streams are opened and in the same block as their closing, so
        // locking stays switched on until both files are closed.
        const FileLockScope locking;
        StreamRecord* header = nullptr;
        StreamRecord* dataFile = nullptr;
        // If the header cannot be opened, the data file is not tried and stays null, hence the
        // null checks before closing.
        if (!OpenRepairFile(true, false, header) || !OpenRepairFile(false, false, dataFile))
        {
            ++m_failures;
        }
        else
        {
            // Records another process appended meanwhile become known.
            ReadHeaderFromDisk(header);
            // The bytes go at the data file's real end: after everything any
            // process wrote, also bytes of a store whose record never made it.
            Quorvane::File::FileInfo info;
            if (!Quorvane::File::GetFileInfo(dataFile, &info) || info.size < 0 || info.size > 0xFFFFFFFFll)
            {
                ++m_failures;
            }
            else
            {
                // Only ever raised: if the records end at 1000 but the file holds 1200 bytes, the
                // next range goes to 1200. Data offsets are 32 bits wide, which is why larger
                // files were turned away above.
                if (static_cast<uint64>(info.size) > m_dataSize)
                    m_dataSize = static_cast<uint32>(info.size);
                stored = WriteEntryToDisk(key, data, header, dataFile);
                if (stored)
                {
                    // One successful store shows that the files are writable, so the waiting
                    // ranges follow through the same open streams. One whose key is already on
                    // disk, perhaps from another process, is dropped without writing. One that
                    // fails stays for a later store.
                    for (auto it = m_pending.begin(); it != m_pending.end();)
                    {
                        if (!WriteEntryToDisk(it->first, it->second, header, dataFile))
                        {
                            ++it;
                            continue;
                        }
                        Quorvane::Memory::RawFree(it->second.m_memory);
                        it = m_pending.erase(it);
                    }
                }
            }
        }
        if (header != nullptr)
            Quorvane::File::Close(header);
        if (dataFile != nullptr)
            Quorvane::File::Close(dataFile);
    }
    if (stored)
        return true;
    // A pending range has no place in the data file yet; WriteEntryToDisk assigns the real offset
    // when it is written.
    uint32 ignored = 0;
    if (m_pending.find(key) != m_pending.end() || m_onDisk.find(key) != m_onDisk.end())
        return true;
    return AddToCache(data, key, true, ignored);
}

bool RepairMemoryCache::WriteEntryToDisk(const RepairFileKey& key, const RepairFileData& data,
                                         StreamRecord* header, StreamRecord* dataFile)
{
    if (static_cast<uint64>(m_dataSize) + data.m_length > 0xFFFFFFFFull)
    {
        ++m_failures;
        return false;
    }
    uint32 dataOffset = 0;
    // Entering the range in the map comes first because that assigns its data offset. A key
    // already on disk counts as stored and nothing is written.
    if (!AddToCache(data, key, false, dataOffset))
        return true;

    // Undoes what AddToCache did, so GetSector cannot find a range that has no record. With
    // m_dataSize at 1000 and a length of 200, the size went to 1200 and returns to 1000.
    auto forget = [&]
    {
        auto it = m_onDisk.find(key);
        if (it != m_onDisk.end())
        {
            Quorvane::Memory::RawFree(it->second.m_memory);
            m_onDisk.erase(it);
        }
        // The next range goes to the data file's real end again.
        m_dataSize = dataOffset;
        ++m_failures;
        return false;
    };

    // The bytes are written before the record that points to them, so a failure in between leaves
    // unreferenced bytes and not a record without data. Lengths above 0x7FFFFFFF are refused
    // because the count is an int.
    int count = static_cast<int>(data.m_length);
    if (data.m_length > 0x7FFFFFFFu ||
        !Quorvane::File::Write(dataFile, data.m_memory, static_cast<int64>(dataOffset), &count))
        return forget();

    uint8 record[k_RepairHeaderRecordSize];
    std::memcpy(record, key.m_md5.Data(), 16);
    PutLE(record + 16, static_cast<uint64>(key.m_offset), 8);
    PutLE(record + 24, dataOffset, 4);
    PutLE(record + 28, data.m_length, 4);
    // Right after the last complete record: a torn record of an earlier
    // failed write is overwritten instead of shifting every later one.
    int recordCount = static_cast<int>(sizeof(record));
    const int64 recordPosition = static_cast<int64>(m_headerRecords * k_RepairHeaderRecordSize);
    if (!Quorvane::File::Write(header, record, recordPosition, &recordCount))
        return forget();
    // Counting our own record keeps the next ReadHeaderFromDisk from reading it back.
    ++m_headerRecords;
    ++m_newRanges;
    return true;
}

bool RepairMemoryCache::AddToCache(const RepairFileData& data, const RepairFileKey& key, bool pending,
                                   uint32& dataOffset)
{
    Map& map = pending ? m_pending : m_onDisk;
    auto it = map.find(key);
    if (it == map.end())
    {
        uint8* copy = CopyBytes(data.m_memory, data.m_length);
        if (copy == nullptr)
            return false;
        // The offset is taken before the size advances: at 1000, a range of 200 bytes gets offset
        // 1000 and the next gets 1200. A pending range reserves no space.
        dataOffset = m_dataSize;
        map.emplace(key, RepairFileData{dataOffset, data.m_length, copy});
        if (!pending)
            m_dataSize += data.m_length;
        return true;
    }
    // A known key keeps its first bytes, which are the ones on disk.
    dataOffset = it->second.m_dataOffset;
    return false;
}

bool RepairMemoryCache::GetSector(const Quorvane::Util::Digest<16>& md5, int64 offset, void* buffer,
                                  uint32& length)
{
    if (md5 == Quorvane::Util::Digest<16>::k_invalid || buffer == nullptr)
        return false;
    const RepairFileKey key{md5, offset};
    // Ranges on disk are tried before pending ones. Records that another process appended are
    // found only after a store has read the header again.
    auto it = m_onDisk.find(key);
    if (it != m_onDisk.end())
        return CopyFromCache(it->second, buffer, length, true);
    it = m_pending.find(key);
    if (it != m_pending.end())
        return CopyFromCache(it->second, buffer, length, false);
    return false;
}

bool RepairMemoryCache::CopyFromCache(RepairFileData& data, void* buffer, uint32& length, bool onDisk)
{
    // A buffer that is too small fails with buffer and length untouched, so the caller is not told
    // the size needed.
    if (length < data.m_length)
        return false;
    if (data.m_memory == nullptr)
    {
        if (!onDisk)
            return false;
        void* bytes = nullptr;
        if (!ReadDataFromDisk(data.m_dataOffset, data.m_length, bytes))
            return false;
        // The map entry now owns the bytes, so later requests need no disk access; the destructor
        // frees them.
        data.m_memory = static_cast<uint8*>(bytes);
    }
    if (data.m_length != 0)
        std::memcpy(buffer, data.m_memory, data.m_length);
    length = data.m_length;
    return true;
}

bool RepairMemoryCache::ReadDataFromDisk(uint32 dataOffset, uint32 length, void*& out)
{
    out = nullptr;
    StreamRecord* file = nullptr;
    bool ok = false;
    if (length <= 0x7FFFFFFFu && OpenRepairFile(false, true, file))
    {
        out = Quorvane::Memory::RawAlloc(length == 0 ? 1 : length);
        int count = static_cast<int>(length);
        // A short read counts as failure, so a record pointing past the end of the data file never
        // yields a partly filled range.
        ok = out != nullptr && Quorvane::File::Read(file, out, dataOffset, &count) &&
             count == static_cast<int>(length);
        if (!ok)
        {
            Quorvane::Memory::RawFree(out);
            out = nullptr;
        }
        Quorvane::File::Close(file);
    }
    if (!ok)
        RepairLog::Log("ERROR - Unable to read %s -- offset %d, length %d.\n", m_dataPath,
                       static_cast<int>(dataOffset), static_cast<int>(length));
    return ok;
}
} // namespace Quorvane::Repair
