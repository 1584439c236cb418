// Archive repair: damaged bytes of an archive replaced by good copies fetched
// from a repair server over HTTP.
//
// A file opened with SFILE_OPEN_REPAIR gets the repair error handler, which
// collects the sectors that fail their checksum or their expansion instead of
// failing the read. A FileRepairer attached to the archive records such bad
// ranges (MarkDataBad, or MarkBadSectors straight from an open file), fetches
// good copies (RepairBadData: an index look-up keyed by the file's MD5, then a
// ranged download of the data with its MD5 blocks), checks every fetched
// sector against the archive's own sector checksum, and keeps it in the repair
// cache. A range that no sector checksum vouches for (a file without a
// checksum table, a sector whose checksum is 0, a range marked with
// MarkDataBad alone, the archive-level types) is repaired from a copy of the
// file's whole stored data, which must decode to the MD5 that the archive
// records for the file before any of it is cached or served. While the repairer lives, every read of the
// archive whose sector fails on disk is served from the repaired copy; later runs find the copies in the
// cache files without a download.
//
// Nothing is written into the archive itself.
#pragma once

#include "Quorvane/Kavra.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Types.h"
#include "Quorvane/URL.h"
#include "Quorvane/Util/Crypto.h"

#include <map>
#include <string>
#include <vector>

namespace System_SFile
{
struct BLOCKENTRY;
} // namespace System_SFile

namespace Quorvane::Repair
{
class RepairMemoryCache;

// ---------------------------------------------------------------------------
// Settings (process-wide; set before use)

using RepairReportStartCallBack = void (*)(int build, const char* md5text, long long offset, unsigned length);
using RepairReportFailCallBack = void (*)(int build, const char* md5text, int status);
using RepairReportSuccessCallBack = void (*)(int build, const char* md5text, bool fromInternet);
using RepairReportEndStats = void (*)(int build, unsigned a, unsigned b, unsigned c);

/// Host (and port) of the repair server; the text is copied (null clears it).
void SetRepairURL(const char* host);
/// The host, or "" when none is set.
const char* GetRepairURL();
void SetBuildNum(int build);
int GetBuildNum();
/// Sets all four report callbacks at once (null for none).
void SetRepairReportCallbacks(RepairReportStartCallBack start, RepairReportFailCallBack fail,
                              RepairReportSuccessCallBack success, RepairReportEndStats endStats);
/// Switches repair off for the rest of the process.
void RepairDisable();
/// True while the switch is on and a host is set.
bool IsRepairEnabled();

/// What a bad range holds: 0 file data; 1 and 2 archive-level data that is
/// not part of a file (cached under the offsets -2 and -3).
using RepairDataType = uint32;
/// A status stored with a bad range: the failure reported when the bytes
/// fetched for it turn out to be the known-bad bytes again. 0 none.
using RepairStatus = uint32;

constexpr int k_HashIndexSize = 10000;
constexpr int k_HashIndexEntries = 5;
constexpr int k_HashEntrySize = 48;
constexpr int k_MaxRetryCount = 3;
/// Block index of "no file": offsets are raw container offsets.
constexpr uint32 k_noBlock = 0xFFFFFFFFu;
/// Largest stored file repaired as a whole (it is held in memory twice).
constexpr uint32 k_MaxWholeFileRepair = 256u * 1024 * 1024;

// ---------------------------------------------------------------------------
// Downloads

/// One 48-byte record of a repair index file.
struct HashEntry
{
    Quorvane::Util::Digest<16> m_md5;
    /// Where the file's repair data starts in its data file.
    uint32 m_dataOffset = 0;
    uint32 m_unused = 0;
    /// Data file name, always terminated here (the wire field need not be).
    char m_dataFile[21] = {};
    /// 0, or the size of the blocks each followed by its MD5 in the data file.
    uint32 m_blockSize = 0;

    /// Decodes a wire record (k_HashEntrySize bytes).
    static HashEntry FromWire(const uint8* bytes);
};

/// The callback of repair downloads: blocking, 5 s idle time-out, a byte
/// range, the body appended to a string. It refuses a body longer than the
/// range and remembers the HTTP status.
class RepairCallback : public Quorvane::URL::DownloadCallback
{
public:
    RepairCallback();
    ~RepairCallback() override;
    RepairCallback(const RepairCallback&) = delete;
    RepairCallback& operator=(const RepairCallback&) = delete;

    unsigned int GetTimeout() override { return 5000; }
    std::pair<int64, int64> GetByteRange() override { return {m_rangeStart, m_rangeEnd}; }
    bool ShouldBlock() override { return true; }
    void GetHTTPStatusCode(int code) override { m_httpCode = code; }
    bool ReceivedData(const void* data, int length) override;
    void Completed(Status status) override;
    void SetByteRange(int64 start, int64 end);

    Status m_status = Failed;
    Quorvane::Lock::REvent m_event;
    std::string m_received;
    int64 m_rangeStart = -1;
    int64 m_rangeEnd = -1;
    int m_httpCode = 0;
};

/// Fetches length bytes at start of url. True only for a complete reply of
/// exactly the range (206, or 200 for a range that starts at 0); a server
/// that ignores the range and sends more is refused.
bool DownloadRepairFileByteRange(const char* url, long long start, long long length, std::string& out);

// ---------------------------------------------------------------------------
// Bad ranges

/// One bad byte range; a node of a binary search tree by raw offset.
class BadDataEntry
{
public:
    BadDataEntry(int64 rawOffset, int64 repairOffset, uint32 length, RepairDataType type, RepairStatus status,
                 BadDataEntry* parent);
    ~BadDataEntry();
    BadDataEntry(const BadDataEntry&) = delete;
    BadDataEntry& operator=(const BadDataEntry&) = delete;

    /// Adds a range below this node; an equal raw offset updates type and
    /// status and makes the entry pending again. Returns the entry.
    BadDataEntry* AddEntry(int64 rawOffset, int64 repairOffset, uint32 length, RepairDataType type,
                           RepairStatus status);
    /// The first entry in raw-offset order in [start, end] that is pending
    /// (any entry when any is set); null when none.
    BadDataEntry* GetIter(int64 startOnDisk, int64 endOnDisk, bool any);
    /// The next such entry after this one with raw offset <= end.
    BadDataEntry* NextMatch(int64 endOnDisk, bool any);
    /// type 0: raw offset - fileStart; type 1: -2; type 2: -3; else -1.
    int64 GetRelativeOffset(int64 fileStart) const;
    /// The repair offset for type 0, else 0.
    int64 GetRepairOffset() const;
    /// Clears pending; the entry's status when md5 is its bad MD5, else 0.
    RepairStatus UpdateEntry(const Quorvane::Util::Digest<16>& md5);
    /// The archive's own check of the range (a stored sector): its sector
    /// checksum and, for an enciphered file, the sector's key.
    void SetSectorCheck(uint32 checksum, bool encrypted, uint32 key);

    int64 m_rawOffset;
    int64 m_repairOffset;
    uint32 m_length;
    Quorvane::Util::Digest<16> m_badMD5;
    RepairStatus m_status;
    RepairDataType m_type;
    BadDataEntry* m_left = nullptr;
    BadDataEntry* m_right = nullptr;
    BadDataEntry* m_parent;
    bool m_pending = true;
    /// Sector checksum (0: none), cipher and key of the check.
    uint32 m_checksum = 0;
    bool m_encrypted = false;
    uint32 m_cipherKey = 0;

private:
    BadDataEntry* Next();
};

// ---------------------------------------------------------------------------
// The repairer of one archive

/// Lock order: an archive's mutex, then the repairers' lock (the list of
/// repairers, taken by reads that fail on disk, often under the archive's
/// mutex), then a repairer's own lock, then the repair cache's. Nothing is
/// done under a repairer's lock that takes an archive mutex: what a repair
/// needs of the archive's tables is read before the lock is taken.
class FileRepairer
{
public:
    /// Attaches to an open archive (holding a reference on it) with the host
    /// of the repair settings. cache: the cache to use, the process-wide one
    /// when null. While the repairer lives, reads of the archive's sectors
    /// that fail on disk are served from its repaired copies.
    explicit FileRepairer(HSARCHIVE archive, RepairMemoryCache* cache = nullptr);
    ~FileRepairer();
    FileRepairer(const FileRepairer&) = delete;
    FileRepairer& operator=(const FileRepairer&) = delete;

    /// False when the archive was not open.
    bool IsValid() const { return m_archive != nullptr; }
    /// Replaces the host (copied).
    void SetHost(const char* host);

    void MarkDataBad(uint32 blockIndex, int64 fileOffset, int64 repairOffset, uint32 length,
                     RepairDataType type, RepairStatus status);
    void MarkBlockHashTableBad() {}
    /// Marks the sectors that the file's repair error handler collected (the
    /// file must have been opened with SFILE_OPEN_REPAIR and read), each with
    /// its sector checksum. Returns the number of sectors marked.
    uint32 MarkBadSectors(const HSFILERecord* file);
    /// The name an enciphered file's key is made from (MarkBadSectors sets
    /// it): without it, ranges of such a file that no sector checksum covers
    /// cannot be checked and are not repaired.
    void SetFileName(uint32 blockIndex, const char* name);

    bool HasDataToRepair(uint32 blockIndex);
    bool IsSectorRepaired(uint32 blockIndex, uint32 sectorOffset, uint32 sectorLength);
    /// Repairs every pending range of the file; 0 on success, else the
    /// outcome of the range that failed.
    uint32 RepairBadData(uint32 blockIndex);

    /// The cached copy of the range at fileOffset, as the cache holds it.
    bool HasRepairData(uint32 blockIndex, int64 fileOffset, unsigned char* buffer, uint32& length);
    /// The repaired stored bytes of every marked range in [fileOffset,
    /// fileOffset + length), one after the other. A range that no sector
    /// checksum re-checks as it is read is served only once RepairBadData
    /// has checked it in this run.
    bool ReadRepairData(uint32 blockIndex, int64 fileOffset, uint32 length, unsigned char* buffer,
                        uint32& outLength);

    void GetOffsetsAndMD5(uint32 blockIndex, int64& start, int64& end, Quorvane::Util::Digest<16>& md5);
    int64 GetRawDiskOffset(uint32 blockIndex, int64 offset);

    bool GetRepairHashEntry(const Quorvane::Util::Digest<16>& md5, HashEntry& entry);
    bool GetRepairURL(char* url, int capacity, uint32& dataOffset, uint32& blockSize,
                      const Quorvane::Util::Digest<16>& md5);
    /// Fetches one range of the file's repair data into buffer; length is
    /// the buffer's size on entry and the bytes delivered on success.
    /// storedSize: the file's stored size (bounds its last block), or -1.
    /// It is looked up by the caller before the repairer's lock is taken.
    bool PerformRepair(RepairDataType type, Quorvane::Util::Digest<16>& md5, int64 offset,
                       unsigned char* buffer, uint32& length, int64 storedSize);
    static bool ValidateDataWithMD5s(const unsigned char* data, uint32 length, uint32 blockSize);

    bool m_cacheRefused = false;

private:
    /// A copy of a file's whole stored data that decodes to the file's MD5.
    struct WholeFile
    {
        bool m_tried = false;
        bool m_valid = false;
        bool m_fromInternet = false;
        std::vector<uint8> m_stored;
    };

    bool CheckRepairedBytes(const BadDataEntry& entry, const unsigned char* bytes, uint32 length) const;
    /// Whether stored decodes, through the archive's own sector handler, to
    /// the file's recorded MD5.
    bool DecodesToFileMD5(uint32 blockIndex, const System_SFile::BLOCKENTRY& entry,
                          const std::vector<uint8>& stored);
    /// Fills whole: the file's stored bytes from disk with every cached range
    /// laid over them, else a download of the whole stored file; valid only
    /// when the result decodes to the file's MD5.
    void PrepareWholeFile(uint32 blockIndex, int64 start, int64 end, Quorvane::Util::Digest<16>& md5,
                          WholeFile& whole);
    /// Where an entry's bytes lie in its file's stored data.
    static int64 StoredPosition(const BadDataEntry& entry, int64 fileStart);

    System_SFile::ARCHIVEREC* m_archive = nullptr;
    BadDataEntry* m_root = nullptr;
    Quorvane::Lock::RMutex m_lock;
    std::string m_host;
    RepairMemoryCache* m_cache;
    std::map<uint32, std::string> m_fileNames;
};

// ---------------------------------------------------------------------------
// The repair log "Logs/Repair.log" in the log folder of class 0 (the process
// directory unless the application moves its logs)

namespace RepairLog
{
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogStart(const char* md5text, long long offset, uint32 length);
void LogFail(const char* md5text, int status);
void LogSuccess(const char* md5text, bool fromInternet, long long offset, uint32 length);
void LogEndReport(uint32 a, uint32 b, uint32 c);
/// The log's name, relative to class 0's log folder.
const char* LogPath();
} // namespace RepairLog
} // namespace Quorvane::Repair
