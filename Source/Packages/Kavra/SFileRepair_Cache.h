// The repair cache: good copies of damaged archive ranges, once fetched from
// the repair server, kept on disk so that a later run, or another process,
// finds them without downloading again.
//
// Two files in one folder (the process directory for the process-wide
// instance): "Data/Repair.head", a sequence of 32-byte little-endian records
// {MD5 of the damaged file, offset of the range in it, data offset, length},
// and "Data/Repair.data", the ranges' bytes at their records' data offsets.
// Ranges that cannot be written (the files are locked by another process,
// or a write failed) stay pending in memory and are written with the next
// range that is stored successfully.
//
// Several processes share the files. Stores open both for writing with file
// locking on, so one process at a time appends; before appending, a store
// reads the header records that others appended since (counting the records
// it has actually consumed, not the ranges it knows), places the new bytes at
// the data file's real end and the new record right after the last complete
// record. Two processes therefore never give overlapping data offsets, and a
// failed or torn write of one run does not shift the next.
//
// The cache has no lock of its own: callers serialise (every call comes
// through a FileRepairer under its lock).
#pragma once

#include "Quorvane/Types.h"
#include "Quorvane/Util/Crypto.h"

#include <map>

namespace Quorvane::File
{
struct StreamRecord;
} // namespace Quorvane::File

namespace Quorvane::Repair
{
/// Names of the cache files below the cache folder.
inline constexpr const char k_RepairFileHeader[] = "Data/Repair.head";
inline constexpr const char k_RepairFileData[] = "Data/Repair.data";

/// Bytes of one header record.
constexpr uint32 k_RepairHeaderRecordSize = 32;
/// Most ranges one run writes or holds pending; the next is refused.
constexpr uint32 k_MaxNewRepairedBlocks = 99;

/// The key of one cached range: the damaged file's MD5 and the range's offset
/// in that file (-2 and -3 for the two kinds of archive-level data).
struct RepairFileKey
{
    Quorvane::Util::Digest<16> m_md5;
    int64 m_offset = 0;

    friend bool operator<(const RepairFileKey& a, const RepairFileKey& b)
    {
        if (a.m_md5 != b.m_md5)
            return a.m_md5 < b.m_md5;
        return a.m_offset < b.m_offset;
    }
};

/// One cached range.
struct RepairFileData
{
    /// Where its bytes lie in the data file.
    uint32 m_dataOffset = 0;
    uint32 m_length = 0;
    /// A copy of the bytes from the core allocator, owned; null while the
    /// bytes are only on disk.
    uint8* m_memory = nullptr;
};

class RepairMemoryCache
{
public:
    /// The process-wide instance over the process directory, built on first use.
    static RepairMemoryCache* Get();

    /// A cache over the process directory.
    RepairMemoryCache();
    /// A cache over the given folder (the files are folder/Data/...).
    explicit RepairMemoryCache(const char* folder);
    ~RepairMemoryCache();
    RepairMemoryCache(const RepairMemoryCache&) = delete;
    RepairMemoryCache& operator=(const RepairMemoryCache&) = delete;

    /// Opens the header (header true) or data file: read-only and existing,
    /// or for reading and writing, created when missing (with its folder).
    bool OpenRepairFile(bool header, bool readOnly, Quorvane::File::StreamRecord*& out);
    /// Reads the complete records after those consumed before; always true.
    bool ReadHeaderFromDisk(Quorvane::File::StreamRecord* header);
    /// Records an on-disk range read from the header file (a known key stays).
    bool AddSector(const Quorvane::Util::Digest<16>& md5, int64 offset, uint32 dataOffset, uint32 length);
    /// Stores a repaired range: on disk when the files can be written, else
    /// pending in memory. False when refused (too many new ranges) or when
    /// it cannot be held at all.
    bool AddSector(const Quorvane::Util::Digest<16>& md5, int64 offset, const void* bytes, uint32 length);
    /// Copies a range into buffer. length: the buffer's capacity on entry,
    /// the range's length on success. An all-zero MD5 is never found.
    bool GetSector(const Quorvane::Util::Digest<16>& md5, int64 offset, void* buffer, uint32& length);

    // For reports and tests.
    size_t OnDiskCount() const { return m_onDisk.size(); }
    size_t PendingCount() const { return m_pending.size(); }
    uint32 DataSize() const { return m_dataSize; }
    uint32 NewRanges() const { return m_newRanges; }
    uint32 Failures() const { return m_failures; }
    const char* HeaderPath() const { return m_headerPath; }
    const char* DataPath() const { return m_dataPath; }

private:
    using Map = std::map<RepairFileKey, RepairFileData>;

    void BuildPaths(const char* folder);
    bool WriteEntryToDisk(const RepairFileKey& key, const RepairFileData& data,
                          Quorvane::File::StreamRecord* header, Quorvane::File::StreamRecord* dataFile);
    /// Adds to the pending or on-disk map; false when the key was there.
    bool AddToCache(const RepairFileData& data, const RepairFileKey& key, bool pending, uint32& dataOffset);
    bool CopyFromCache(RepairFileData& data, void* buffer, uint32& length, bool onDisk);
    bool ReadDataFromDisk(uint32 dataOffset, uint32 length, void*& out);

    Map m_onDisk;
    Map m_pending;
    /// Where the next range's bytes go in the data file.
    uint32 m_dataSize = 0;
    uint32 m_newRanges = 0;
    uint32 m_failures = 0;
    /// Complete header records consumed so far (also those of known keys).
    uint64 m_headerRecords = 0;
    char m_headerPath[1024] = {};
    char m_dataPath[1024] = {};
};
} // namespace Quorvane::Repair
