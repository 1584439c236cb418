// Archive repair (declared in Quorvane/Kavra.h): settings, the bad-range
// tree, repair downloads, the file repairer, the repair log, and the hook
// through which sector reads find repaired copies.
#include "Quorvane/Kavra.h"

#include "Packages/Kavra/IOHandler.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileCrypt.h"
#include "Packages/Kavra/SFileRepairHook.h"
#include "Packages/Kavra/SFileRepair_Cache.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Log.h"
#include "Quorvane/Process.h"
#include "Quorvane/String.h"
#include "Quorvane/Util/Buffer.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace Quorvane::Repair
{
namespace
{
using Quorvane::Util::Digest;

// Settings. The host is kept as a copy; readers get a pointer that stays
// valid until the next SetRepairURL.
std::mutex s_settingsMutex;
std::string s_RepairURL;
// Tells a null host from an empty one: IsRepairEnabled needs a host to have been set, and an empty
// string counts as set.
bool s_hostSet = false;
// Goes into the URL of the index file and is the first argument of every report callback.
std::atomic<int> s_BuildNum{0};
std::atomic<bool> s_RepairEnabled{true};
std::atomic<RepairReportStartCallBack> s_RepairReportStartCallBack{nullptr};
std::atomic<RepairReportFailCallBack> s_RepairReportFailCallBack{nullptr};
std::atomic<RepairReportSuccessCallBack> s_RepairReportSuccessCallBack{nullptr};
std::atomic<RepairReportEndStats> s_RepairReportEndStats{nullptr};

// Repairers by archive, for the read hook.
std::mutex s_repairersMutex;
// Callers hold s_repairersMutex for as long as they use the map or a repairer found in it.
std::map<System_SFile::ARCHIVEREC*, FileRepairer*>& Repairers()
{
    // Built on first use, so a repairer constructed during the static initialization of another
    // source file still finds a live map.
    static std::map<System_SFile::ARCHIVEREC*, FileRepairer*> s_repairers;
    return s_repairers;
}
// Counts living repairers, not map entries: two repairers on one archive share one entry. The read
// hook looks at it without the mutex, so reads cost almost nothing while no repairer exists.
std::atomic<int> s_repairerCount{0};

/// A held Mutex for a scope.
class Hold
{
public:
    explicit Hold(Quorvane::Lock::Mutex& mutex) : m_mutex(mutex) { Quorvane::Lock::MutexEnter(m_mutex); }
    ~Hold() { Quorvane::Lock::MutexLeave(m_mutex); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    Quorvane::Lock::Mutex& m_mutex;
};

// Puts the value together byte by byte, so neither the alignment of the input nor the byte order
// of the machine matters. The bytes 10 20 00 00 (hex) give 0x2010.
uint32 GetLE32(const uint8* in)
{
    return static_cast<uint32>(in[0]) | static_cast<uint32>(in[1]) << 8 | static_cast<uint32>(in[2]) << 16 |
           static_cast<uint32>(in[3]) << 24;
}

// Checks a name that came from a downloaded index before it becomes part of a URL. "data.001"
// passes; "../x" fails on its first character and "a/b" on the separator.
bool IsSafeDataFileName(const char* name)
{
    // Refusing a leading dot covers "." and ".." as well as hidden names.
    if (name[0] == '\0' || name[0] == '.')
        return false;
    for (const char* c = name; *c != '\0'; ++c)
    {
        // Separators would leave the data folder; '?', '#' and '%' would
        // change what the URL asks for.
        if (*c == '/' || *c == '\\' || *c == '?' || *c == '#' || *c == '%' ||
            static_cast<unsigned char>(*c) < 0x20)
            return false;
    }
    return true;
}

// Set while a candidate copy of a file is decoded: its sectors must not be
// replaced by repaired copies, and the hook must not take the repairers'
// lock under a repairer's own lock.
thread_local bool t_decodingCandidate = false;

// Marks the current thread for the length of a block. The destructor always clears the flag
// instead of restoring an earlier value, so these scopes must not be nested.
class CandidateScope
{
public:
    CandidateScope() { t_decodingCandidate = true; }
    ~CandidateScope() { t_decodingCandidate = false; }
    CandidateScope(const CandidateScope&) = delete;
    CandidateScope& operator=(const CandidateScope&) = delete;
};

// Copies a range of stored bytes, or copies nothing and returns false when the range does not lie
// wholly inside them.
bool CopyStored(const std::vector<uint8>& stored, void* buffer, int64 position, int size)
{
    // The size is compared with what is left after position, so no sum can overflow. With 100
    // stored bytes, position 90 and size 20, 20 is more than the remaining 10 and the copy is
    // refused.
    if (position < 0 || size < 0 || static_cast<uint64>(position) > stored.size() ||
        static_cast<uint64>(size) > stored.size() - static_cast<uint64>(position))
        return false;
    // An empty copy is a success and touches neither pointer, since memcpy must not be given a
    // null one even for zero bytes.
    if (size != 0)
        std::memcpy(buffer, stored.data() + position, static_cast<size_t>(size));
    return true;
}

/// The archive's sector handler over stored bytes held in memory: tables,
/// deciphering, checksums and expansion exactly as for the container.
class MemorySectorHandler : public System_Kavra::SectorReadHandler
{
public:
    // The base gets no container, because the stored bytes come from PerformRead below. Only a
    // reference to them is kept, so the vector must outlive the handler and must not be resized
    // meanwhile.
    MemorySectorHandler(Quorvane::Kavra::KvaHandleRecord* record, const std::vector<uint8>& stored)
        : SectorReadHandler(record, nullptr, 0), m_stored(stored)
    {
    }
    bool PerformRead(void* buffer, int64 position, int size) override
    {
        return CopyStored(m_stored, buffer, position, size);
    }

private:
    const std::vector<uint8>& m_stored;
};

/// Where a range lies in a file's repair data on the server.
struct RemoteRange
{
    // Position in the server's data file, with the MD5s between the blocks counted in.
    uint64 start = 0;
    // Number of bytes to request, again with the MD5s counted in.
    uint64 length = 0;
    /// Offset of the wanted bytes in the data once the MD5s are taken out.
    uint64 skip = 0;
};
} // namespace

// ---------------------------------------------------------------------------
// Settings

void SetRepairURL(const char* host)
{
    // The string and the flag change under one lock, so a reader cannot see the new host with the
    // old flag.
    std::lock_guard<std::mutex> hold(s_settingsMutex);
    s_hostSet = host != nullptr;
    s_RepairURL = host != nullptr ? host : "";
}

const char* GetRepairURL()
{
    std::lock_guard<std::mutex> hold(s_settingsMutex);
    return s_hostSet ? s_RepairURL.c_str() : "";
}

void SetBuildNum(int build)
{
    s_BuildNum = build;
}

int GetBuildNum()
{
    return s_BuildNum;
}

void SetRepairReportCallbacks(RepairReportStartCallBack start, RepairReportFailCallBack fail,
                              RepairReportSuccessCallBack success, RepairReportEndStats endStats)
{
    // Each pointer is atomic by itself, but the four are not exchanged as a set: a report running
    // on another thread may meet old and new callbacks side by side. Set them before repairs
    // start.
    s_RepairReportStartCallBack = start;
    s_RepairReportFailCallBack = fail;
    s_RepairReportSuccessCallBack = success;
    s_RepairReportEndStats = endStats;
}

void RepairDisable()
{
    // The flag starts out true and this is the one place that changes it, so disabling lasts for
    // the rest of the process.
    s_RepairEnabled = false;
}

bool IsRepairEnabled()
{
    std::lock_guard<std::mutex> hold(s_settingsMutex);
    return s_RepairEnabled && s_hostSet;
}

// ---------------------------------------------------------------------------
// Repair log

namespace RepairLog
{
const char* LogPath()
{
    return "Logs/Repair.log";
}

void Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Quorvane::Log::VPrintf(0, LogPath(), format, args);
    va_end(args);
}

void LogStart(const char* md5text, long long offset, uint32 length)
{
    Log("  Repairing: md5=%s, offset=%lld, length=%u\n", md5text, offset, length);
    // The pointer is loaded once and that copy is both tested and called, so a callback cleared in
    // between cannot turn into a null call.
    if (auto callback = s_RepairReportStartCallBack.load())
        callback(GetBuildNum(), md5text, offset, length);
}

void LogFail(const char* md5text, int status)
{
    Log("Repair Failed: md5=%s, status=%d\n", md5text, status);
    if (auto callback = s_RepairReportFailCallBack.load())
        callback(GetBuildNum(), md5text, status);
}

void LogSuccess(const char* md5text, bool fromInternet, long long offset, uint32 length)
{
    if (fromInternet)
        Log("  Repaired from internet: offset=%lld, length=%u\n", offset, length);
    else
        Log("  Repaired from memory cache: offset=%lld, length=%u\n", offset, length);
    if (auto callback = s_RepairReportSuccessCallBack.load())
        callback(GetBuildNum(), md5text, fromInternet);
}

void LogEndReport(uint32 a, uint32 b, uint32 c)
{
    // With b at zero the end report is dropped, whatever a and c hold.
    if (b == 0)
        return;
    if (auto callback = s_RepairReportEndStats.load())
        callback(GetBuildNum(), a, b, c);
}
} // namespace RepairLog

// ---------------------------------------------------------------------------
// Downloads

HashEntry HashEntry::FromWire(const uint8* bytes)
{
    // Wire layout: MD5 at 0, data offset at 16, an unused word at 20, file name at 24, block size
    // at 44. The last field ends at byte 48, so the caller must supply at least that many bytes.
    HashEntry entry;
    std::memcpy(entry.m_md5.Data(), bytes, 16);
    entry.m_dataOffset = GetLE32(bytes + 16);
    entry.m_unused = GetLE32(bytes + 20);
    // The wire field is 20 bytes and need not be terminated.
    std::memcpy(entry.m_dataFile, bytes + 24, 20);
    // The terminator takes a 21st byte, which lets a name filling all 20 wire bytes be kept whole.
    entry.m_dataFile[20] = '\0';
    entry.m_blockSize = GetLE32(bytes + 44);
    return entry;
}

RepairCallback::RepairCallback() = default;
RepairCallback::~RepairCallback() = default;

// Appends one piece of the reply. Returning false refuses the piece and leaves what was collected
// before it unchanged.
bool RepairCallback::ReceivedData(const void* data, int length)
{
    if (length < 0)
        return false;
    // More than the range asked for: the server ignored the range.
    if (m_rangeStart >= 0 && m_rangeEnd >= m_rangeStart &&
        m_received.size() + static_cast<uint64>(length) > static_cast<uint64>(m_rangeEnd - m_rangeStart + 1))
        return false;
    m_received.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return true;
}

void RepairCallback::Completed(Status status)
{
    // The status must be stored before the event is set: DownloadRange reads it as soon as its
    // wait ends.
    m_status = status;
    Quorvane::Lock::EventSet(m_event.Get());
}

// Both ends are inclusive, so 100 to 199 allows 100 bytes. ReceivedData applies no limit when
// start is negative or end lies before start.
void RepairCallback::SetByteRange(int64 start, int64 end)
{
    m_rangeStart = start;
    m_rangeEnd = end;
}

namespace
{
/// The download of [start, start + length); exact: only a reply of exactly
/// that length counts, else a shorter one (the range ran past the file) does.
bool DownloadRange(const char* url, long long start, long long length, std::string& out, bool exact)
{
    // The upper bound keeps the length within a signed 32-bit count; an empty or negative range is
    // refused before anything is requested.
    if (url == nullptr || start < 0 || length <= 0 || length > std::numeric_limits<int32>::max())
        return false;
    RepairCallback callback;
    // The end is inclusive, hence the minus one: start 4096 with length 512 asks for bytes 4096 to
    // 4607.
    callback.SetByteRange(start, start + length - 1);
    // A download that could not start (a URL that cannot be requested) never
    // completes the callback: nothing is waited for then.
    if (!Quorvane::URL::DownloadURL(url, &callback))
        return false;
    // The callback lives on this stack frame and the download holds a pointer to it, so the wait
    // has no time limit. Returning before completion would leave that pointer dangling.
    Quorvane::Lock::EventWaitForever(callback.m_event.Get());
    if (callback.m_status != RepairCallback::Success)
        return false;
    // A 200 reply is the whole file: only right for a range from its start.
    if (callback.m_httpCode != 206 && !(callback.m_httpCode == 200 && start == 0))
        return false;
    // A shorter reply passes only when exact is false, and an empty one never does.
    const uint64 received = callback.m_received.size();
    if (received > static_cast<uint64>(length) || (exact && received != static_cast<uint64>(length)) ||
        received == 0)
        return false;
    // The output is touched only here, so after a failure the caller's string is as it was.
    out.swap(callback.m_received);
    return true;
}
} // namespace

bool DownloadRepairFileByteRange(const char* url, long long start, long long length, std::string& out)
{
    return DownloadRange(url, start, length, out, true);
}

// ---------------------------------------------------------------------------
// Bad ranges

BadDataEntry::BadDataEntry(int64 rawOffset, int64 repairOffset, uint32 length, RepairDataType type,
                           RepairStatus status, BadDataEntry* parent)
    : m_rawOffset(rawOffset), m_repairOffset(repairOffset), m_length(length), m_status(status), m_type(type),
      m_parent(parent)
{
}

BadDataEntry::~BadDataEntry()
{
    // The tree is not balanced: ranges marked in ascending order make a
    // chain as deep as it is long. The nodes below are taken apart one by
    // one, so that no destructor runs inside another.
    std::vector<BadDataEntry*> below;
    for (BadDataEntry* child : {m_left, m_right})
        if (child != nullptr)
            below.push_back(child);
    while (!below.empty())
    {
        BadDataEntry* node = below.back();
        below.pop_back();
        for (BadDataEntry** child : {&node->m_left, &node->m_right})
        {
            if (*child != nullptr)
                below.push_back(*child);
            *child = nullptr;
        }
        // Both child pointers were cleared above, so this destructor finds nothing below it and
        // the depth of the tree costs no stack.
        delete node;
    }
}

// Inserts into a binary search tree ordered by raw offset, walking down in a loop because the tree
// can be as deep as it has entries. Start it from the root, or the entry may land in the wrong
// subtree.
BadDataEntry* BadDataEntry::AddEntry(int64 rawOffset, int64 repairOffset, uint32 length, RepairDataType type,
                                     RepairStatus status)
{
    BadDataEntry* node = this;
    for (;;)
    {
        // One entry exists per raw offset. Marking the same offset again takes over the new type
        // and status and makes the entry pending, so a range that was already repaired is repaired
        // once more.
        if (rawOffset == node->m_rawOffset)
        {
            node->m_type = type;
            node->m_status = status;
            node->m_pending = true;
            return node;
        }
        // This is a reference to the parent's own pointer, so assigning the new node to it links
        // the node into the tree.
        BadDataEntry*& child = rawOffset < node->m_rawOffset ? node->m_left : node->m_right;
        if (child == nullptr)
        {
            // The parent is handed over because Next climbs through it; a node with a wrong parent
            // would break every walk in order.
            child = new BadDataEntry(rawOffset, repairOffset, length, type, status, node);
            return child;
        }
        node = child;
    }
}

BadDataEntry* BadDataEntry::Next()
{
    // In-order successor, without recursion (the tree is not balanced).
    if (m_right != nullptr)
    {
        BadDataEntry* node = m_right;
        while (node->m_left != nullptr)
            node = node->m_left;
        return node;
    }
    // Without a right subtree, climb while coming from a right child; the next parent is the
    // successor. With root 100, right child 200 and its left child 150, 150 leads to 200, while
    // 200 climbs to the root and gives null, the end of the walk.
    BadDataEntry* node = this;
    while (node->m_parent != nullptr && node->m_parent->m_right == node)
        node = node->m_parent;
    return node->m_parent;
}

// Finds the lowest entry whose raw offset lies from startOnDisk to endOnDisk, both included. An
// entry matches by where it begins; its length is not looked at. With any false, entries no longer
// pending are passed over. Call it on the root, since it searches only below this node.
BadDataEntry* BadDataEntry::GetIter(int64 startOnDisk, int64 endOnDisk, bool any)
{
    if (endOnDisk < startOnDisk)
    {
        Quorvane::Debug::Assert("endOnDisk >= startOnDisk", __FILE__, __LINE__);
        return nullptr;
    }
    // The first entry at or after start.
    BadDataEntry* first = nullptr;
    // Each node at or after start is remembered and the search goes left for a smaller one. With
    // entries 100, 200 and 300 and start 150, it ends with 200.
    for (BadDataEntry* node = this; node != nullptr;)
    {
        if (node->m_rawOffset >= startOnDisk)
        {
            first = node;
            node = node->m_left;
        }
        else
        {
            node = node->m_right;
        }
    }
    for (BadDataEntry* node = first; node != nullptr && node->m_rawOffset <= endOnDisk; node = node->Next())
    {
        if (any || node->m_pending)
            return node;
    }
    return nullptr;
}

// Continues a walk begun by GetIter and should be given the same end and the same any. Pending is
// tested anew on each call, so the loop body may clear it on the entry it has just handled.
BadDataEntry* BadDataEntry::NextMatch(int64 endOnDisk, bool any)
{
    for (BadDataEntry* node = Next(); node != nullptr && node->m_rawOffset <= endOnDisk; node = node->Next())
    {
        if (any || node->m_pending)
            return node;
    }
    return nullptr;
}

// Gives the offset under which the range is kept in the cache, next to the file's MD5. For type 0
// it is the distance from the file's start: raw 5000 in a file at 3000 gives 2000. Other types get
// fixed negative numbers, which cannot meet the offset of a range inside a file.
int64 BadDataEntry::GetRelativeOffset(int64 fileStart) const
{
    switch (m_type)
    {
    case 0:
        return m_rawOffset - fileStart;
    case 1:
        return -2;
    case 2:
        return -3;
    default:
        return -1;
    }
}

// Only type 0 has a position inside the repair data; other types are fetched from its beginning.
int64 BadDataEntry::GetRepairOffset() const
{
    return m_type == 0 ? m_repairOffset : 0;
}

// Closes the entry in either case. The entry's status comes back when the bytes are the ones
// recorded as bad, otherwise 0; RepairBadData takes the result as the outcome for the range.
RepairStatus BadDataEntry::UpdateEntry(const Digest<16>& md5)
{
    m_pending = false;
    return md5 == m_badMD5 ? m_status : 0;
}

// A checksum of 0 means there is none: RepairBadData then checks the range against the MD5 of the
// whole file. The key matters only when encrypted is set.
void BadDataEntry::SetSectorCheck(uint32 checksum, bool encrypted, uint32 key)
{
    m_checksum = checksum;
    m_encrypted = encrypted;
    m_cipherKey = key;
}

// ---------------------------------------------------------------------------
// The repairer

FileRepairer::FileRepairer(HSARCHIVE archive, RepairMemoryCache* cache)
    : m_archive(System_SFile::GetArchivePtr(archive, true)), m_host(Quorvane::Repair::GetRepairURL()),
      m_cache(cache != nullptr ? cache : RepairMemoryCache::Get())
{
    // Without an archive nothing is registered or counted, and the destructor tests the same
    // pointer so that the two stay in balance.
    if (m_archive == nullptr)
        return;
    // Block entries give every file position and MD5: the tables must be
    // there even before any file of the archive was opened.
    m_archive->InitializeTables();
    std::lock_guard<std::mutex> hold(s_repairersMutex);
    // The read hook looks repairers up by archive, and a later repairer for the same archive takes
    // the place of an earlier one.
    Repairers()[m_archive] = this;
    ++s_repairerCount;
}

FileRepairer::~FileRepairer()
{
    if (m_archive != nullptr)
    {
        {
            // The hook holds this mutex for the whole of its read. Once the entry is gone and the
            // mutex released, no sector read can still be using this repairer, and the archive and
            // the tree can be let go.
            std::lock_guard<std::mutex> hold(s_repairersMutex);
            auto it = Repairers().find(m_archive);
            // The entry may by now belong to a newer repairer of the same archive, which must stay
            // registered.
            if (it != Repairers().end() && it->second == this)
                Repairers().erase(it);
            --s_repairerCount;
        }
        System_SFile::ReleaseArchivePtr(m_archive);
    }
    delete m_root;
}

void FileRepairer::SetHost(const char* host)
{
    Hold hold(m_lock);
    m_host = host != nullptr ? host : "";
}

// Gives the raw range and the MD5 of one block. For k_noBlock the range runs from 0 to the largest
// int64, so it takes in marks anywhere in the archive, and the MD5 is invalid.
void FileRepairer::GetOffsetsAndMD5(uint32 blockIndex, int64& start, int64& end, Digest<16>& md5)
{
    if (blockIndex == k_noBlock)
    {
        start = 0;
        end = std::numeric_limits<int64>::max();
        md5 = Digest<16>::k_invalid;
        return;
    }
    // Start 0 with end -1 is the empty range returned when the block cannot be looked up; callers
    // test for end before start.
    start = 0;
    end = -1;
    md5 = Digest<16>::k_invalid;
    if (m_archive == nullptr)
    {
        Quorvane::Debug::Assert("m_archive", __FILE__, __LINE__);
        return;
    }
    System_SFile::BLOCKENTRY entry{};
    if (!m_archive->GetBlockEntry(blockIndex, entry))
        return;
    start = entry.offset;
    end = entry.offset + entry.storedSize;
    md5 = entry.md5;
}

int64 FileRepairer::GetRawDiskOffset(uint32 blockIndex, int64 offset)
{
    if (blockIndex == k_noBlock || m_archive == nullptr)
        return offset;
    System_SFile::BLOCKENTRY entry{};
    m_archive->GetBlockEntry(blockIndex, entry);
    return entry.offset + offset;
}

// Records a bad range under its raw offset, so that ranges of all blocks share one tree. The first
// mark becomes the root. The lock is taken here, so callers must not rely on holding it
// themselves.
void FileRepairer::MarkDataBad(uint32 blockIndex, int64 fileOffset, int64 repairOffset, uint32 length,
                               RepairDataType type, RepairStatus status)
{
    const int64 raw = GetRawDiskOffset(blockIndex, fileOffset);
    Hold hold(m_lock);
    if (m_root == nullptr)
        m_root = new BadDataEntry(raw, repairOffset, length, type, status, nullptr);
    else
        m_root->AddEntry(raw, repairOffset, length, type, status);
}

// Turns the bad sectors collected by a file's error handler into tree entries and returns how many
// were marked. A file of another archive, or one without an error handler or a sector handler,
// gives 0.
uint32 FileRepairer::MarkBadSectors(const HSFILERecord* file)
{
    if (file == nullptr || !*file || m_archive == nullptr)
        return 0;
    Quorvane::Kavra::KvaHandleRecord* record = file->Get();
    if (record->m_archive != m_archive || record->m_errorHandler == nullptr)
        return 0;
    auto* handler = dynamic_cast<System_Kavra::SectorReadHandler*>(record->m_handler);
    std::vector<uint32> sectors;
    if (handler == nullptr || !record->m_errorHandler->GetBadSectorList(sectors))
        return 0;
    // The name is kept for later: DecodesToFileMD5 needs it to read an enciphered file.
    if (record->m_name != nullptr)
        SetFileName(record->m_index, record->m_name);
    const uint32* table = handler->SectorTable();
    const uint32* checksums = handler->ChecksumTable();
    const bool encrypted = (record->m_blockEntry.flags & Quorvane::Kavra::k_blockEncryptMask) != 0;
    uint32 marked = 0;
    for (uint32 sector : sectors)
    {
        if (table == nullptr || sector >= handler->SectorCount())
            continue;
        const uint32 offset = table[sector];
        // A sector's stored length is the gap to the next table entry: offsets 9000 and 12000 give
        // 3000 bytes. The table therefore has to hold one entry more than there are sectors.
        const uint32 length = table[sector + 1] - table[sector];
        MarkDataBad(record->m_index, offset, offset, length, 0, 0);
        // MarkDataBad took and released the lock on its own, so it is taken again here for finding
        // and changing the entry.
        Hold hold(m_lock);
        const int64 raw = GetRawDiskOffset(record->m_index, offset);
        // Equal bounds pick out just the entry marked above. Each sector is enciphered with its
        // own key, the file key plus the sector number: sector 3 uses the file key plus 3.
        if (BadDataEntry* entry = m_root->GetIter(raw, raw, true))
            entry->SetSectorCheck(checksums != nullptr ? checksums[sector] : 0, encrypted,
                                  handler->FileKey() + sector);
        ++marked;
    }
    return marked;
}

void FileRepairer::SetFileName(uint32 blockIndex, const char* name)
{
    Hold hold(m_lock);
    if (name != nullptr)
        m_fileNames[blockIndex] = name;
}

// True while the block's range still holds a pending entry; entries already repaired do not count.
bool FileRepairer::HasDataToRepair(uint32 blockIndex)
{
    int64 start = 0;
    int64 end = 0;
    Digest<16> md5;
    GetOffsetsAndMD5(blockIndex, start, end, md5);
    Hold hold(m_lock);
    return m_root != nullptr && end >= start && m_root->GetIter(start, end, false) != nullptr;
}

bool FileRepairer::IsSectorRepaired(uint32 blockIndex, uint32 sectorOffset, uint32 sectorLength)
{
    int64 start = 0;
    int64 end = 0;
    Digest<16> md5;
    GetOffsetsAndMD5(blockIndex, start, end, md5);
    const int64 s = start + sectorOffset;
    // The end is inclusive and cut off at the end of the block's range, so a nominal length
    // reaching past the file does not find marks of whatever lies far behind it.
    const int64 e = std::min<int64>(s + static_cast<int64>(sectorLength) - 1, end);
    Hold hold(m_lock);
    return m_root != nullptr && e >= s && m_root->GetIter(s, e, true) != nullptr;
}

// Looks up where the server keeps the repair data of an MD5. The first two hex digits choose the
// index file, so "ab12..." is looked up in "ab.IDX", and a hash of the whole text chooses the slot
// in it. Only a run of k_HashIndexEntries records from that slot is downloaded.
bool FileRepairer::GetRepairHashEntry(const Digest<16>& md5, HashEntry& entry)
{
    char text[33];
    md5.ToAscii(text, sizeof(text));
    const char prefix[3] = {text[0], text[1], '\0'};
    const uint32 slot = System_KVAEncrypt::Hash(text, System_KVAEncrypt::HashType::k_tableOffset) %
                        static_cast<uint32>(k_HashIndexSize);
    char url[1024];
    Quorvane::String::Format(url, sizeof(url), "http://%s/repair/Condensed/%d/%s.IDX", m_host.c_str(),
                             GetBuildNum(), prefix);
    const long long length = static_cast<long long>(k_HashIndexEntries) * k_HashEntrySize;
    RepairLog::Log("  Downloading index data: url=%s, offset=%u, length=%lld\n", url, slot * k_HashEntrySize,
                   length);
    std::string bytes;
    // A shorter reply is accepted, because the run starting at one of the last slots may reach
    // past the end of the index file.
    if (!DownloadRange(url, static_cast<long long>(slot) * k_HashEntrySize, length, bytes, false))
        return false;
    // The entry may sit in any record of the run, so all are compared. A record cut off at the end
    // of the reply is left out by the loop condition.
    for (size_t at = 0; at + k_HashEntrySize <= bytes.size(); at += k_HashEntrySize)
    {
        const uint8* record = reinterpret_cast<const uint8*>(bytes.data()) + at;
        if (std::memcmp(record, md5.Data(), 16) == 0)
        {
            entry = HashEntry::FromWire(record);
            return true;
        }
    }
    RepairLog::Log("  Error: index data not found\n");
    return false;
}

// Builds the URL of the data file for an MD5. The two output values are set only on success, and
// blockSize tells the caller whether MD5s are mixed into the data.
bool FileRepairer::GetRepairURL(char* url, int capacity, uint32& dataOffset, uint32& blockSize,
                                const Digest<16>& md5)
{
    HashEntry entry;
    if (url == nullptr || capacity <= 0 || !GetRepairHashEntry(md5, entry))
        return false;
    if (!IsSafeDataFileName(entry.m_dataFile))
    {
        RepairLog::Log("  Error: bad data file name in index\n");
        return false;
    }
    Quorvane::String::Format(url, static_cast<unsigned>(capacity), "http://%s/repair/Condensed/%s",
                             m_host.c_str(), entry.m_dataFile);
    dataOffset = entry.m_dataOffset;
    blockSize = entry.m_blockSize;
    return true;
}

// Checks data made of blocks that are each followed by the 16-byte MD5 of that block; only the
// last block may be short. With block size 4096 and length 5000, the first pair takes 4112 bytes,
// and the remaining 888 are 872 bytes of data and their MD5.
bool FileRepairer::ValidateDataWithMD5s(const unsigned char* data, uint32 length, uint32 blockSize)
{
    // Without a block size there are no MD5s to compare, so the data passes unchecked here and the
    // callers' own checks have to decide.
    if (blockSize == 0)
        return true;
    uint32 at = 0;
    while (at < length)
    {
        const uint32 remaining = length - at;
        // A pair needs at least one data byte besides its MD5. This also keeps the subtraction
        // below, and the one in PerformRepair's copy loop, from going under zero.
        if (remaining < 17)
            return false;
        const uint32 block = std::min(blockSize, remaining - 16);
        Digest<16> digest;
        Quorvane::Util::MD5::Hash(digest, data + at, block);
        if (std::memcmp(digest.Data(), data + at + block, 16) != 0)
            return false;
        at += block + 16;
    }
    return true;
}

// Downloads one range of repair data into buffer with the MD5s taken out. On entry length is the
// room in the buffer, on return the bytes written, 0 after a failure. True does not mean the
// buffer is full, so callers compare the length as well.
bool FileRepairer::PerformRepair(RepairDataType type, Digest<16>& md5, int64 offset, unsigned char* buffer,
                                 uint32& length, int64 storedSize)
{
    const uint32 capacity = length;
    // Only type 0 starts at the given offset; other types read from the beginning of the data.
    const uint64 dataOffsetInFile = type == 0 && offset > 0 ? static_cast<uint64>(offset) : 0;
    char url[1024];
    uint32 dataOffset = 0;
    uint32 blockSize = 0;
    std::string received;
    bool valid = false;
    RemoteRange range;
    if (buffer != nullptr && capacity != 0 && GetRepairURL(url, sizeof(url), dataOffset, blockSize, md5))
    {
        if (blockSize == 0)
        {
            range.start = dataOffset + dataOffsetInFile;
            range.length = capacity;
        }
        else
        {
            // Whole blocks, each followed by its MD5, from the block holding
            // the first byte to the one holding the last; the last block of
            // the file may be short (the file's stored size tells).
            const uint64 first = dataOffsetInFile / blockSize;
            const uint64 last = (dataOffsetInFile + capacity - 1) / blockSize;
            // Example: block size 1000, offset 2500, capacity 1000, stored size 3600. Blocks 2 and
            // 3 are needed and the data ends at 3600, not 4000. That is 1600 data bytes in 2
            // blocks, so the request starts 2 * 1016 = 2032 bytes into the data, is 1600 + 32 =
            // 1632 bytes long, and skip is 500.
            uint64 dataEnd = (last + 1) * blockSize;
            // The stored size of the file bounds the last block.
            if (type == 0 && storedSize > 0)
                dataEnd = std::min<uint64>(dataEnd, static_cast<uint64>(storedSize));
            // When the stored size ends before the wanted range does, it is not used as a bound
            // and whole blocks are requested.
            if (dataEnd <= first * blockSize || dataEnd < dataOffsetInFile + capacity)
                dataEnd = (last + 1) * blockSize;
            const uint64 dataBytes = dataEnd - first * blockSize;
            const uint64 blocks = (dataBytes + blockSize - 1) / blockSize;
            range.start = dataOffset + first * (static_cast<uint64>(blockSize) + 16);
            range.length = dataBytes + 16 * blocks;
            range.skip = dataOffsetInFile - first * blockSize;
        }
        RepairLog::Log("  Downloading repair data: url=%s, offset=%lld, length=%u\n", url,
                       static_cast<long long>(range.start), static_cast<uint32>(range.length));
        // A failed download and a failed MD5 check both use up an attempt; each attempt fetches
        // the whole range again.
        for (int attempt = 0; attempt < k_MaxRetryCount && !valid; ++attempt)
        {
            // Replies are limited to a signed 32-bit length, and retrying cannot make an oversized
            // range smaller.
            if (range.length > 0x7FFFFFFFull)
                break;
            received.clear();
            valid = DownloadRepairFileByteRange(url, static_cast<long long>(range.start),
                                                static_cast<long long>(range.length), received) &&
                    ValidateDataWithMD5s(reinterpret_cast<const unsigned char*>(received.data()),
                                         static_cast<uint32>(received.size()), blockSize);
        }
    }
    if (!valid)
    {
        length = 0;
        return false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(received.data());
    const uint64 size = received.size();
    uint32 out = 0;
    if (blockSize == 0)
    {
        out = static_cast<uint32>(std::min<uint64>(size, capacity));
        std::memcpy(buffer, data, out);
    }
    else
    {
        // Take the MD5s out and keep the wanted bytes, never more than the
        // buffer holds.
        uint64 dataPosition = 0;
        // at counts bytes of the reply and dataPosition the same place without MD5s. In the
        // example above, the first pass copies data bytes 500 to 999; the second starts at reply
        // byte 1016 with a 600-byte block and copies 1000 to 1499, which fills the 1000 bytes of
        // the buffer.
        for (uint64 at = 0; at < size && out < capacity;)
        {
            const uint64 block = std::min<uint64>(blockSize, size - at - 16);
            const uint64 from = std::max(dataPosition, range.skip);
            const uint64 to = std::min(dataPosition + block, range.skip + capacity);
            if (to > from)
            {
                std::memcpy(buffer + out, data + at + (from - dataPosition), static_cast<size_t>(to - from));
                out += static_cast<uint32>(to - from);
            }
            dataPosition += block;
            at += block + 16;
        }
    }
    length = out;
    return true;
}

bool FileRepairer::CheckRepairedBytes(const BadDataEntry& entry, const unsigned char* bytes,
                                      uint32 length) const
{
    // Only bytes the archive itself vouches for are kept: the sector's own
    // checksum over its deciphered stored bytes.
    if (entry.m_checksum == 0 || length != entry.m_length)
        return false;
    // Decrypt works in place, while the caller's bytes must stay enciphered as stored because they
    // go into the cache. So a copy is deciphered.
    Quorvane::Util::Buffer<4096, uint8> copy(length);
    std::memcpy(copy.Data(), bytes, length);
    if (entry.m_encrypted)
        System_KVAEncrypt::Decrypt(copy.Data(), length, entry.m_cipherKey);
    // In an entry 0 stands for "no checksum", so a sum that really comes out as 0 is compared in
    // its replacement form.
    uint32 actual = Quorvane::Util::Adler32(copy.Data(), length, 0);
    if (actual == 0)
        actual = Quorvane::Kavra::k_sectorChecksumZero;
    return actual == entry.m_checksum;
}

// Tells where the entry's bytes begin within the stored bytes of the file. The result is negative
// for a type 0 entry lying before fileStart, so callers test it.
int64 FileRepairer::StoredPosition(const BadDataEntry& entry, int64 fileStart)
{
    // Archive-level data is fetched from the start of the file's repair data.
    return entry.m_type == 0 ? entry.m_rawOffset - fileStart : 0;
}

// Decodes a complete stored copy the way a normal read would and compares the result with the
// file's MD5. This covers ranges without a sector checksum. The caller holds m_lock, since
// m_fileNames is read here.
bool FileRepairer::DecodesToFileMD5(uint32 blockIndex, const System_SFile::BLOCKENTRY& entry,
                                    const std::vector<uint8>& stored)
{
    // A file without an MD5 can never pass, and the size limit bounds the memory used for
    // decoding. The copy must have exactly the stored size.
    if (entry.md5 == Digest<16>::k_invalid || entry.fileSize < 0 || entry.fileSize > k_MaxWholeFileRepair ||
        stored.size() != static_cast<uint64>(entry.storedSize))
        return false;
    const uint32 fileSize = static_cast<uint32>(entry.fileSize);
    // At least one byte is allocated, so that the pointer is usable for an empty file too.
    std::vector<uint8> decoded(fileSize == 0 ? 1 : fileSize);
    const System_Kavra::HandlerKind kind = System_Kavra::ChooseHandler(m_archive, entry, 0);
    if (kind == System_Kavra::HandlerKind::kavraRead)
    {
        // Plain stored data is read as it lies.
        if (!CopyStored(stored, decoded.data(), 0, static_cast<int>(fileSize)))
            return false;
    }
    else if (kind == System_Kavra::HandlerKind::sectorRead)
    {
        std::string name;
        auto known = m_fileNames.find(blockIndex);
        if (known != m_fileNames.end())
            name = known->second;
        // The key of an enciphered file comes from its name.
        if ((entry.flags & Quorvane::Kavra::k_blockEncryptMask) != 0 && name.empty())
            return false;
        if (fileSize != 0)
        {
            Quorvane::Kavra::KvaHandleRecord record;
            record.m_blockEntry = entry;
            record.m_index = blockIndex;
            // The record borrows the characters of name, which is declared outside this block and
            // so outlives both the record and the handler.
            record.m_name = name.data();
            record.m_archive = m_archive;
            // Must be in place before the read below: it keeps the sector reads from asking the
            // hook for repaired copies while this repairer's lock is held.
            const CandidateScope decoding;
            MemorySectorHandler handler(&record, stored);
            int size = static_cast<int>(fileSize);
            // A read that succeeds but delivers fewer bytes is a failure too; otherwise the
            // untouched rest of the buffer would be hashed.
            if (!record.m_readEntry(&handler, decoded.data(), 0, &size) || size != static_cast<int>(fileSize))
                return false;
        }
    }
    else
    {
        // For any other kind of handler there is no way here to decode from memory, so the copy
        // cannot be confirmed.
        return false;
    }
    Digest<16> digest;
    Quorvane::Util::MD5::Hash(digest, decoded.data(), fileSize);
    return digest == entry.md5;
}

// Makes one checked copy of the whole stored file, first from disk and cache, then from the
// server. m_valid stays false unless the copy decodes to the file's MD5. The caller holds m_lock
// and has a non-null m_root.
void FileRepairer::PrepareWholeFile(uint32 blockIndex, int64 start, int64 end, Digest<16>& md5,
                                    WholeFile& whole)
{
    // Set before any check, so that a failure is remembered too and the remaining ranges do not
    // start the same download again.
    whole.m_tried = true;
    System_SFile::BLOCKENTRY entry{};
    if (blockIndex == k_noBlock || md5 == Digest<16>::k_invalid ||
        !m_archive->GetBlockEntry(blockIndex, entry) || entry.storedSize <= 0 ||
        entry.storedSize > k_MaxWholeFileRepair)
        return;
    const uint32 storedSize = static_cast<uint32>(entry.storedSize);
    // Without its name an enciphered file cannot be decoded, so no copy could be confirmed;
    // stopping here spares the download.
    if ((entry.flags & Quorvane::Kavra::k_blockEncryptMask) != 0 &&
        System_Kavra::ChooseHandler(m_archive, entry, 0) == System_Kavra::HandlerKind::sectorRead &&
        m_fileNames.find(blockIndex) == m_fileNames.end())
    {
        RepairLog::Log("  Error: the file's name is needed to check its repair data\n");
        return;
    }

    // The stored bytes on disk with every cached copy of a range laid over
    // them: when that decodes to the file's MD5, the cache holds good copies.
    whole.m_stored.assign(storedSize, 0);
    uint32 read = 0;
    if (HSFILERecord* container = System_Kavra::Archive::Container(m_archive))
        System_Kavra::ReadFile(*container, whole.m_stored.data(), entry.offset, storedSize, &read);
    bool anyCached = false;
    for (BadDataEntry* node = m_root->GetIter(start, end, true); node != nullptr;
         node = node->NextMatch(end, true))
    {
        const int64 position = StoredPosition(*node, start);
        // Ranges that do not fit into the stored file are skipped. With 1000 stored bytes,
        // position 900 and length 200, only 100 bytes are left and the range is passed over.
        if (position < 0 || position > storedSize || node->m_length > storedSize - position)
            continue;
        uint32 length = node->m_length;
        std::vector<uint8> copy(length == 0 ? 1 : length);
        // Copied through a buffer of its own, so that a cached copy of another length leaves the
        // disk bytes as they are.
        if (m_cache->GetSector(md5, node->GetRelativeOffset(start), copy.data(), length) &&
            length == node->m_length)
        {
            std::memcpy(whole.m_stored.data() + position, copy.data(), length);
            anyCached = true;
        }
    }
    // Without a cached copy these are merely the bytes on disk, so the decoding is skipped and the
    // server is asked.
    if (anyCached && DecodesToFileMD5(blockIndex, entry, whole.m_stored))
    {
        whole.m_valid = true;
        return;
    }

    // Else the whole stored file from the server.
    uint32 length = storedSize;
    // The download overwrites the mixture of disk and cache bytes. Offset 0 and the full stored
    // size make it a complete copy, and a shorter result is not accepted.
    if (PerformRepair(0, md5, 0, whole.m_stored.data(), length, entry.storedSize) && length == storedSize)
    {
        if (DecodesToFileMD5(blockIndex, entry, whole.m_stored))
        {
            whole.m_valid = true;
            whole.m_fromInternet = true;
            return;
        }
        RepairLog::Log("  Error: repair data does not match the file's MD5\n");
    }
    // Drops bytes that were not confirmed; m_valid is still false, so RepairBadData reports each
    // dependent range as failed.
    whole.m_stored.clear();
}

// Works through the pending ranges of a block in order of their offsets and stops at the first
// that fails, returning its outcome; that leaves the later ones pending for another call. With
// nothing pending it succeeds at once. Each range is checked either by its sector checksum or
// through the whole file's MD5.
uint32 FileRepairer::RepairBadData(uint32 blockIndex)
{
    int64 start = 0;
    int64 end = 0;
    Digest<16> md5;
    GetOffsetsAndMD5(blockIndex, start, end, md5);
    char md5text[33];
    md5.ToAscii(md5text, sizeof(md5text));
    RepairLog::Log("Repair Start: md5=%s\n", md5text);

    // Held to the end, downloads included, so marks and reads of repaired data on other threads
    // wait for this repair.
    Hold hold(m_lock);
    // Ranges that no sector checksum covers share one checked copy of the
    // whole file, made when the first of them comes up.
    WholeFile whole;
    BadDataEntry* entry = m_root != nullptr && end >= start ? m_root->GetIter(start, end, false) : nullptr;
    for (; entry != nullptr; entry = entry->NextMatch(end, false))
    {
        std::vector<unsigned char> buffer(entry->m_length == 0 ? 1 : entry->m_length);
        const int64 rel = entry->GetRelativeOffset(start);
        RepairLog::LogStart(md5text, rel, entry->m_length);
        uint32 outcome = k_repairSucceeded;
        bool fromInternet = false;

        // Ranges without a sector checksum take their bytes from the shared whole copy, the others
        // are fetched and checked one at a time.
        if (entry->m_checksum == 0)
        {
            // Checked against the file's MD5.
            if (!whole.m_tried)
                PrepareWholeFile(blockIndex, start, end, md5, whole);
            const int64 position = StoredPosition(*entry, start);
            // The range must lie inside the checked copy. An offset of -1 is what
            // GetRelativeOffset gives for an unknown type, which has no place of its own in the
            // cache.
            if (!whole.m_valid || rel == -1 || position < 0 ||
                static_cast<uint64>(position) > whole.m_stored.size() ||
                entry->m_length > whole.m_stored.size() - static_cast<uint64>(position))
            {
                if (whole.m_valid)
                    RepairLog::Log("  Error: range lies outside the file\n");
                outcome = RepairFetchFailed(entry->m_type);
            }
            else
            {
                const uint8* bytes = whole.m_stored.data() + position;
                Digest<16> digest;
                Quorvane::Util::MD5::Hash(digest, bytes, entry->m_length);
                if (!whole.m_fromInternet)
                {
                    // Checked from the cache and the disk; a range whose disk
                    // bytes were good is cached so that reads can be served.
                    uint32 room = entry->m_length;
                    // A copy found in the cache is already part of the whole file that was
                    // checked, so it stays; only a range missing there is added.
                    if (!m_cache->GetSector(md5, rel, buffer.data(), room) &&
                        !m_cache->AddSector(md5, rel, bytes, entry->m_length))
                    {
                        m_cacheRefused = true;
                        outcome = k_repairCacheRefused;
                    }
                    else
                    {
                        outcome = entry->UpdateEntry(digest);
                    }
                }
                else if (digest == entry->m_badMD5 && entry->m_status != 0)
                {
                    entry->m_pending = false;
                    outcome = entry->m_status;
                }
                else if (!m_cache->AddSector(md5, rel, bytes, entry->m_length))
                {
                    m_cacheRefused = true;
                    // The entry stays pending, so a later call can try again once the cache
                    // accepts data.
                    outcome = k_repairCacheRefused;
                }
                else
                {
                    entry->m_pending = false;
                    fromInternet = true;
                }
            }
        }
        else
        {
            // The cache is asked first only when no bad MD5 is recorded for the entry. A copy
            // counts if it has the full length and passes the sector checksum.
            if (entry->m_badMD5 == Digest<16>::k_invalid)
            {
                uint32 length = entry->m_length;
                if (m_cache->GetSector(md5, rel, buffer.data(), length) && length == entry->m_length &&
                    CheckRepairedBytes(*entry, buffer.data(), length))
                {
                    Digest<16> digest;
                    Quorvane::Util::MD5::Hash(digest, buffer.data(), length);
                    outcome = entry->UpdateEntry(digest);
                }
            }
            // Still pending means the cache had no usable copy; UpdateEntry clears the flag when
            // it had one, and the download is skipped.
            if (entry->m_pending)
            {
                uint32 length = entry->m_length;
                // The stored size passed here, end - start, lets PerformRepair work out a short
                // last block.
                if (PerformRepair(entry->m_type, md5, entry->GetRepairOffset(), buffer.data(), length,
                                  end - start) &&
                    length == entry->m_length)
                {
                    Digest<16> digest;
                    Quorvane::Util::MD5::Hash(digest, buffer.data(), length);
                    // The checksum comes from the archive itself, so data that agrees with the
                    // server's own MD5s is still refused if it does not fit this sector.
                    if (!CheckRepairedBytes(*entry, buffer.data(), length))
                    {
                        RepairLog::Log("  Error: repair data does not match the archive's checksum\n");
                        outcome = RepairFetchFailed(entry->m_type);
                    }
                    else if (digest == entry->m_badMD5 && entry->m_status != 0)
                    {
                        entry->m_pending = false;
                        outcome = entry->m_status;
                    }
                    else if (!m_cache->AddSector(md5, rel, buffer.data(), length))
                    {
                        m_cacheRefused = true;
                        outcome = k_repairCacheRefused;
                    }
                    else
                    {
                        entry->m_pending = false;
                        fromInternet = true;
                    }
                }
                else
                {
                    outcome = RepairFetchFailed(entry->m_type);
                }
            }
        }
        if (outcome != k_repairSucceeded)
        {
            RepairLog::LogFail(md5text, static_cast<int>(outcome));
            return outcome;
        }
        RepairLog::LogSuccess(md5text, fromInternet, rel, entry->m_length);
    }
    RepairLog::Log("Repair Succeeded: md5=%s\n", md5text);
    return k_repairSucceeded;
}

// Asks the cache alone; the bad ranges and their pending state play no part. fileOffset is used
// directly as the cache's offset, so it has to be in the form GetRelativeOffset gives.
bool FileRepairer::HasRepairData(uint32 blockIndex, int64 fileOffset, unsigned char* buffer, uint32& length)
{
    if (m_archive == nullptr)
        return false;
    int64 start = 0;
    int64 end = 0;
    Digest<16> md5;
    GetOffsetsAndMD5(blockIndex, start, end, md5);
    Hold hold(m_lock);
    return m_cache->GetSector(md5, fileOffset, buffer, length);
}

// Fills buffer with the cached copies of all marked ranges beginning in the requested span, one
// after another in order of offset. One range without a usable copy makes the whole read fail.
bool FileRepairer::ReadRepairData(uint32 blockIndex, int64 fileOffset, uint32 length, unsigned char* buffer,
                                  uint32& outLength)
{
    outLength = 0;
    if (m_archive == nullptr || buffer == nullptr || length == 0)
        return false;
    int64 start = 0;
    int64 end = 0;
    Digest<16> md5;
    GetOffsetsAndMD5(blockIndex, start, end, md5);
    const int64 s = start + fileOffset;
    // The last byte wanted, included, cut off at the end of the block's range. After a failed
    // block lookup end is -1, so e lies before s for a non-negative offset and the read is refused
    // below.
    const int64 e = std::min<int64>(s + static_cast<int64>(length) - 1, end);
    Hold hold(m_lock);
    if (m_root == nullptr || e < s)
        return false;
    for (BadDataEntry* entry = m_root->GetIter(s, e, true); entry != nullptr;
         entry = entry->NextMatch(e, true))
    {
        // A cached copy that no sector checksum re-checks as it is read is
        // served only once this run's repair has checked it.
        if (entry->m_pending && entry->m_checksum == 0)
            return false;
        // Goes in as the room left in the buffer and comes back as the size of the copy, which
        // moves the write position on for the next range.
        uint32 room = length - outLength;
        if (!m_cache->GetSector(md5, entry->GetRelativeOffset(start), buffer + outLength, room))
            return false;
        outLength += room;
    }
    // Also reached when no marked range begins in the span, with outLength still 0. A caller must
    // compare outLength with what it asked for.
    return true;
}
} // namespace Quorvane::Repair

namespace System_Kavra
{
// Called by sector reads to get a repaired copy in place of the bytes on disk. When it returns
// false, out may already hold part of the data and must not be used.
bool ReadRepairedStoredBytes(KvaHandleRecord* record, Quorvane::uint32 fileOffset, Quorvane::uint32 length,
                             Quorvane::uint8* out)
{
    using namespace Quorvane::Repair;
    // The cheap tests come first: a thread decoding a candidate, or a process without repairers,
    // leaves here without touching the mutex.
    if (t_decodingCandidate || s_repairerCount.load() == 0 || record == nullptr ||
        record->m_archive == nullptr || length == 0)
        return false;
    // Stays locked during the read below, so the repairer found cannot be destroyed while it is in
    // use. The order is this mutex first, then the repairer's own lock.
    std::lock_guard<std::mutex> hold(s_repairersMutex);
    auto it = Repairers().find(record->m_archive);
    if (it == Repairers().end())
        return false;
    Quorvane::uint32 got = 0;
    // Only full coverage counts: if 4096 bytes are wanted and the marked ranges supply 3000, the
    // read is turned down.
    return it->second->ReadRepairData(record->m_index, fileOffset, length, out, got) && got == length;
}
} // namespace System_Kavra
