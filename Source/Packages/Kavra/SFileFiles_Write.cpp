// Adding and deleting files of writable archives: the archive's write
// reservations, hash and block entries of new files, delete markers, the
// calls on open write handles and the consistency check of the tables.
#include "Packages/Kavra/SFileFilesPriv.h"
#include "Packages/Kavra/SFileFiles_WritePriv.h"
#include "Packages/Kavra/SFileFormatPriv.h"
#include "Packages/Kavra/SFileGlobals.h"
#include "Packages/Kavra/SFileListfile.h"
#include "Packages/Kavra/SFileTables.h"

#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileCrypt.h"
#include "Quorvane/Debug.h"
#include "Quorvane/File.h"
#include "Quorvane/String.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using namespace Quorvane::Kavra;
using Quorvane::int32;
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;

namespace System_SFile
{
namespace
{
// Stands for "no slot known": InternalDeleteFile then looks the slot up by name. RemoveNewEntry
// compares a slot with the table size first, so this value frees nothing there.
constexpr uint32 k_anySlot = 0xFFFFFFFFu;
constexpr int k_pathSize = 1024;

/// The file flags SFileCreateFile accepts (beside the stack flags).
constexpr uint32 k_allowedFileFlags = KVA_ADD_REPLACE | KVA_FILE_SINGLESECTOR | KVA_COMPRESSED_SCOMP |
                                      KVA_FILE_METADATA_MASK | k_blockEncryptMask;

using Quorvane::Lock::CapabilityHold;
using Quorvane::Lock::RMutex;

// Brings a name into the form the tables are searched and filled with. Creating and deleting must
// both go through here, or a name cut at k_maxNameChars would be entered in one form and looked
// for in another. A null name becomes an empty one.
std::string ArchiveName(const char* name)
{
    std::string normalized(name != nullptr ? name : "");
    if (normalized.size() > k_maxNameChars)
        normalized.resize(k_maxNameChars);
    Quorvane::String::MakeBackslashPath(normalized);
    return normalized;
}

// Compares two names byte by byte after mapping both through s_fixpath, so spellings which that
// table treats as equal match. The length is compared first because the mapping replaces single
// bytes and can't change it.
bool SameArchiveName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        if (System_KVAEncrypt::s_fixpath[static_cast<unsigned char>(a[i])] !=
            System_KVAEncrypt::s_fixpath[static_cast<unsigned char>(b[i])])
            return false;
    }
    return true;
}

// Tries the exact spelling first, which is a plain map lookup. Only when that misses does it scan
// the names for one that is equal under SameArchiveName, since a file may be deleted in another
// spelling than it was added with.
void RemoveListfileName(ARCHIVEREC* archive, const char* name)
{
    ListfileNameMap& names = archive->m_listfile;
    if (names.erase(name) != 0)
        return;
    const std::string wanted(name);
    for (auto it = names.begin(); it != names.end(); ++it)
    {
        if (SameArchiveName(it->first, wanted))
        {
            names.erase(it);
            return;
        }
    }
}

/// Marks a hash slot free: empty when the probe would end after it anyway,
/// else deleted (so that probes still step over it).
void FreeHashSlot(ARCHIVEREC* archive, uint32 slot)
{
    std::vector<HASHENTRY>& table = archive->m_hashTable;
    // The mask wraps the last slot round to the first: in a table of 8, slot 7 is followed by slot
    // 0. This holds only for sizes that are a power of two.
    const size_t next = (slot + 1) & (table.size() - 1);
    table[slot].blockIndex =
        table[next].blockIndex == k_hashEntryEmpty ? k_hashEntryEmpty : k_hashEntryDeleted;
}

// Precondition of each probe here that wraps with size - 1 as a mask. The empty table is refused
// separately, because the bit test alone would accept 0.
bool HasPowerOfTwoSize(const std::vector<HASHENTRY>& table)
{
    return !table.empty() && (table.size() & (table.size() - 1)) == 0;
}
} // namespace

// Takes back what SetupHashEntry entered, for a file whose handle could not be created. The slot
// is freed only while it still names this block, so a slot that meanwhile belongs to another file
// is left alone.
void RemoveNewEntry(ARCHIVEREC* archive, uint32 slot, uint32 index)
{
    if (slot < archive->m_hashTable.size() && archive->m_hashTable[slot].blockIndex == index)
        FreeHashSlot(archive, slot);
    // Only the last block entry can be dropped. Hash entries refer to blocks by position, so
    // removing one from the middle would shift the later ones; such an entry stays and merely
    // loses its exists flag.
    if (index + 1 == archive->m_blockTable.size())
    {
        archive->m_blockTable.pop_back();
        archive->m_header.blockTableCount = static_cast<uint32>(archive->m_blockTable.size());
    }
    else if (index < archive->m_blockTable.size())
    {
        archive->m_blockTable[index].flags &= ~k_blockExists;
    }
}

// Judges the text of the name alone, without touching the disk: no root, no colon and no component
// that is exactly "..". So "a/../b" and "a\.." are refused, while "a/..b" passes. IsInsideFolder
// adds the check of links.
bool IsContainedRelativeName(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    if (name[0] == '/' || name[0] == '\\' || Quorvane::File::GetRootChars(name) > 0 ||
        std::strchr(name, ':') != nullptr)
        return false;
    const char* component = name;
    for (const char* p = name;; ++p)
    {
        if (*p == '/' || *p == '\\' || *p == '\0')
        {
            // Runs at each separator and also at the terminating zero, so a ".." at the very end
            // is caught before the function can return true.
            if (p - component == 2 && component[0] == '.' && component[1] == '.')
                return false;
            if (*p == '\0')
                return true;
            component = p + 1;
        }
    }
}

namespace
{
/// The entry of folder (a real path) whose name equals component ignoring
/// ASCII case, as the core file layer resolves names that are missing as
/// given.
bool FindIgnoringCase(const std::string& folder, const std::string& component, std::string& actual)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = readdir(dir))
    {
        // The first match in directory order wins when several entries differ only in case. The
        // output is written only on a match, so a miss leaves the caller's name as it was.
        if (strcasecmp(entry->d_name, component.c_str()) == 0)
        {
            actual = entry->d_name;
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// A bare prefix is not enough: with root "/data/kva" the path "/data/kva2" shares all nine
// characters, but the next one is '2' and not '/'. The test of root.back() covers the root "/",
// which already ends in the separator.
bool IsBelow(const std::string& path, const std::string& root)
{
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            (root.back() == '/' || path[root.size()] == '/'));
}
} // namespace

// Tells whether name, taken below folder, stays below it once links are resolved. An empty name
// means the folder itself and passes; a folder that can't be resolved fails. Components that don't
// exist yet are accepted, since the name may be that of a file about to be created.
bool IsInsideFolder(const std::string& folder, const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return true;
    if (!IsContainedRelativeName(name))
        return false;
    std::string native = folder;
    std::replace(native.begin(), native.end(), '\\', '/');
    char real[PATH_MAX];
    if (realpath(native.c_str(), real) == nullptr)
        return false;
    const std::string root = real;
    // Walked one component at a time from the folder with openat, so that
    // each step is judged where it really leads: a link is followed only
    // when its target stays below the folder. Where a component is missing
    // nothing further exists that could lead out.
    int dir = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The same place as dir, kept as text, because realpath and FindIgnoringCase need a path and
    // not a descriptor. Both must advance together.
    std::string walked = root;
    bool inside = dir >= 0;
    const char* cursor = name;
    while (inside && dir >= 0 && *cursor != '\0')
    {
        const char* stop = cursor;
        while (*stop != '\0' && *stop != '/' && *stop != '\\')
            ++stop;
        const std::string component(cursor, stop);
        cursor = *stop != '\0' ? stop + 1 : stop;
        if (component.empty() || component == ".")
            continue;
        std::string actual = component;
        struct stat info;
        // Looks at the entry itself and not at a link's target. If the exact spelling is missing,
        // a spelling that differs in case is tried; if that is missing too, the walk ends with
        // inside still true.
        if (fstatat(dir, actual.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 &&
            (!FindIgnoringCase(walked, component, actual) ||
             fstatat(dir, actual.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0))
            break;
        walked += "/" + actual;
        if (S_ISLNK(info.st_mode))
        {
            char target[PATH_MAX];
            // A link that leads nowhere could be made to lead anywhere.
            if (realpath(walked.c_str(), target) == nullptr || !IsBelow(target, root))
            {
                inside = false;
                break;
            }
            // Continues from the resolved target, so that the next case-insensitive search lists
            // the folder the link leads to.
            walked = target;
        }
        // The last component may be a plain file, which O_DIRECTORY would refuse, so it is judged
        // but not opened.
        if (*cursor == '\0')
            break;
        // Opened relative to dir before dir is closed. If this fails, dir becomes -1, which ends
        // the loop and skips the final close.
        const int next = openat(dir, actual.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        dir = next;
    }
    if (dir >= 0)
        close(dir);
    return inside;
}

// ---------------------------------------------------------------------------
// Write reservations

using ReservationHold = Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex>;
using PlacementHold = Quorvane::Lock::CapabilityHold<std::mutex>;

// Finds the first byte after the header and after each live block, where new data may go. A
// negative m_writeCursor means this has not run yet; later calls return at once, so reservations
// already handed out are kept.
void ARCHIVEREC::InitializeWriteReservations()
{
    ReservationHold hold(m_reservationMutex);
    if (m_writeCursor >= 0)
        return;
    m_reservationSpace = 0;
    int64 cursor = m_archiveStart + WrittenHeaderSize(*this);
    const uint32 count = GetBlockCount();
    for (uint32 i = 0; i < count; ++i)
    {
        BLOCKENTRY entry;
        // Taking the maximum makes the order of the blocks irrelevant. Entries without the exists
        // flag don't count, so space behind the last live block is used again. A negative offset
        // marks a file that has no place yet.
        if (GetBlockEntry(i, entry) && (entry.flags & k_blockExists) != 0 && entry.offset >= 0 &&
            entry.storedSize >= 0)
            cursor = std::max(cursor, entry.offset + CountedSize(entry.storedSize));
    }
    m_writeCursor = cursor;
}

// Checks that size more bytes would fit and counts them as promised, without choosing a place or
// moving m_writeCursor. InitializeWriteReservations must have run. A caller that gives up returns
// the same amount through ReleasePreReservation.
bool ARCHIVEREC::PreRequestWriteReservation(int64 size)
{
    if (size < 0 || m_newBlockTable != nullptr)
        return false;
    ReservationHold hold(m_reservationMutex);
    if (m_writeCursor < 0)
        return false;
    // Version 0 archives are held to 32-bit offsets, later ones to 48-bit offsets.
    const int64 limit = m_header.version == 0 ? int64{0xFFFFFFFFll} : int64{(1ll << 48) - 1};
    // Holds back room for the tables and names as well as the data. With 1000 blocks, 4096 hash
    // slots and 1000 names that is 58000 + 65536 + 262000 + 65536 = 451072 bytes, on top of the
    // space used and the space promised to other files.
    const int64 room =
        limit - 58 * static_cast<int64>(m_blockTable.size()) - 16 * static_cast<int64>(m_hashTable.size()) -
        262 * static_cast<int64>(m_listfile.size()) - m_writeCursor - m_reservationSpace - 65536;
    if (room < size)
        return false;
    m_reservationSpace += size;
    return true;
}

void ARCHIVEREC::ReleasePreReservation(int64 size)
{
    ReservationHold hold(m_reservationMutex);
    // Clamped at zero, so a surplus release can't turn the promised space negative and make room
    // appear that isn't there.
    m_reservationSpace = std::max<int64>(0, m_reservationSpace - size);
}

// Size that stored data takes up in the archive: 16 bytes are added for each started raw chunk.
// With chunks of 16384 bytes, 40000 bytes need 3 chunks and count as 40048. Reserving and
// adjusting must pass the same leaveOutMD5, or their sums no longer meet.
int64 ARCHIVEREC::CountedSize(int64 size, bool leaveOutMD5) const
{
    const int64 chunk = static_cast<int64>(m_headerExtension.rawChunkSize);
    if (leaveOutMD5 || chunk <= 0 || size <= 0)
        return size;
    return size + (size + chunk - 1) / chunk * 16;
}

// Hands out the next size bytes, with their chunk digests, and moves the cursor behind them. Waits
// while another handle is placing data at the end of the archive. Returns -1 for a negative size,
// before the cursor is set, or when this thread itself holds the placement.
int64 ARCHIVEREC::RequestWriteReservation(int64 size, bool leaveOutMD5)
{
    if (size < 0)
        return -1;
    PlacementHold lock(m_placementMutex);
    // Checked again after each wake-up, since another handle may have begun a placement before
    // this thread got the mutex back.
    while (m_placementOwner != nullptr)
    {
        if (m_placementThread == std::this_thread::get_id())
            return -1;
        m_placementDone.wait(m_placementMutex);
    }
    // m_placementMutex is taken before m_reservationMutex here, as in BeginPlacement and
    // EndPlacement. Taking them the other way round could deadlock.
    ReservationHold hold(m_reservationMutex);
    if (m_writeCursor < 0)
        return -1;
    const int64 offset = m_writeCursor;
    m_writeCursor += CountedSize(size, leaveOutMD5);
    return offset;
}

// Shrinks or extends a reservation to what was really used, but only if it is the last one.
// Without chunk digests, 500 bytes reserved at 1000 with the cursor at 1500 and 200 used move the
// cursor to 1200. If another file has since reserved 1500 to 1800, nothing changes and the gap
// stays. A used size of 0 gives the whole range back.
void ARCHIVEREC::AdjustWriteReservation(int64 offset, int64 reserved, int64 used, bool leaveOutMD5)
{
    ReservationHold hold(m_reservationMutex);
    if (offset >= 0 && offset + CountedSize(reserved, leaveOutMD5) == m_writeCursor)
        m_writeCursor = offset + CountedSize(used, leaveOutMD5);
}

// Gives owner sole use of the archive's end for data whose size isn't known yet. The cursor is
// returned but not moved; RequestWriteReservation and other placements wait until EndPlacement is
// called with the same owner. After a result of -1 nothing is held. The owner must not be null,
// because null means that nobody is placing.
int64 ARCHIVEREC::BeginPlacement(const void* owner)
{
    PlacementHold lock(m_placementMutex);
    while (m_placementOwner != nullptr)
    {
        // The placing handle runs on this thread: it cannot end while we wait.
        if (m_placementThread == std::this_thread::get_id())
            return -1;
        m_placementDone.wait(m_placementMutex);
    }
    int64 offset;
    {
        ReservationHold hold(m_reservationMutex);
        offset = m_writeCursor;
    }
    if (offset < 0)
        return -1;
    m_placementOwner = owner;
    m_placementThread = std::this_thread::get_id();
    return offset;
}

// Ends the placement and moves the cursor to end, the first byte behind the placed data. A caller
// that doesn't hold the placement changes nothing.
void ARCHIVEREC::EndPlacement(const void* owner, int64 end)
{
    {
        PlacementHold lock(m_placementMutex);
        if (m_placementOwner != owner)
            return;
        {
            ReservationHold hold(m_reservationMutex);
            // The cursor never moves back here, so an end at or before the start of the placement
            // leaves the space free for the next writer.
            m_writeCursor = std::max(m_writeCursor, end);
        }
        m_placementOwner = nullptr;
        m_placementThread = std::thread::id();
    }
    // Notified after the mutex is released, so that woken threads can take it at once. All are
    // woken because both kinds of waiter share the condition.
    m_placementDone.notify_all();
}

// ---------------------------------------------------------------------------
// Table steps

void StoreBlockEntry(ARCHIVEREC* archive, uint32 index, const BLOCKENTRY& entry)
{
    if (archive == nullptr)
        return;
    CapabilityHold<RMutex> hold(archive->m_mutex);
    // Does nothing, and reports nothing, when the archive has the new block table or the index
    // lies outside the old one.
    if (archive->m_newBlockTable == nullptr && index < archive->m_blockTable.size())
        archive->m_blockTable[index] = entry;
}

// For callers that don't hold the archive's mutex yet.
bool PrepareArchiveForWritingLocked(ARCHIVEREC* archive)
{
    CapabilityHold<RMutex> hold(archive->m_mutex);
    return PrepareArchiveForWriting(archive);
}

// Undoes a file whose writing failed after it was entered. Only the block index is known here, so
// the hash slot and the listfile name are found by searching for it.
void RemoveFailedFile(ARCHIVEREC* archive, uint32 blockIndex)
{
    if (archive == nullptr)
        return;
    CapabilityHold<RMutex> hold(archive->m_mutex);
    if (archive->m_newBlockTable != nullptr || blockIndex >= archive->m_blockTable.size())
        return;
    std::vector<HASHENTRY>& table = archive->m_hashTable;
    for (uint32 slot = 0; slot < table.size(); ++slot)
    {
        if (table[slot].blockIndex == blockIndex)
        {
            FreeHashSlot(archive, slot);
            break;
        }
    }
    for (auto it = archive->m_listfile.begin(); it != archive->m_listfile.end(); ++it)
    {
        if (it->second == blockIndex)
        {
            archive->m_listfile.erase(it);
            break;
        }
    }
    // The entry is kept and only loses its exists flag, unlike in RemoveNewEntry: other files may
    // have been added behind it, and their indexes must stay valid.
    BLOCKENTRY& entry = archive->m_blockTable[blockIndex];
    entry.flags &= ~k_blockExists;
    // An offset of -1 means the file never got a place, so there is nothing to return. Otherwise
    // the space becomes free again if no later reservation follows it.
    if (entry.offset >= 0)
        archive->AdjustWriteReservation(entry.offset, entry.storedSize, 0);
}

// Enters a file into the first free slot of its probe sequence and appends its block entry. It
// doesn't look for an existing file of that name, which is up to the caller. Index must be the
// size of the block table before the call, because the entry is pushed to that position.
bool SetupHashEntry(ARCHIVEREC* archive, const char* name, const BLOCKENTRY& entry, uint32 index,
                    uint32* slot)
{
    // The second round runs only after the table was full and has been rebuilt larger; size and
    // start slot are then worked out afresh.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        std::vector<HASHENTRY>& table = archive->m_hashTable;
        if (!HasPowerOfTwoSize(table))
            break;
        const uint32 n = static_cast<uint32>(table.size());
        const uint32 start =
            System_KVAEncrypt::Hash(name, System_KVAEncrypt::HashType::k_tableOffset) & (n - 1);
        for (uint32 i = 0; i < n; ++i)
        {
            const uint32 s = (start + i) & (n - 1);
            // Deleted slots are reused just like empty ones.
            if (table[s].blockIndex != k_hashEntryEmpty && table[s].blockIndex != k_hashEntryDeleted)
                continue;
            const uint64 check = ComputeHashCheck(name);
            HASHENTRY& hash = table[s];
            hash.nameCheck1 = static_cast<uint32>(check);
            hash.nameCheck2 = static_cast<uint32>(check >> 32);
            hash.locale = archive->m_locale.load();
            hash.platform = archive->m_platform.load();
            hash.reserved = 0;
            hash.blockIndex = index;
            archive->m_blockTable.push_back(entry);
            archive->m_header.blockTableCount = static_cast<uint32>(archive->m_blockTable.size());
            if (slot != nullptr)
                *slot = s;
            return true;
        }
        if (attempt != 0)
            break;
        // At least doubles the table and never picks less than 65536 slots: 4096 slots grow
        // straight to 65536, and 65536 grow to 131072.
        const uint64 grown = 2ull * n <= 65536 ? 65536 : 2ull * n;
        if (grown > 1048575)
            std::fprintf(stderr, "SFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        // 0x80000000 is the largest power of two that fits the 32-bit slot count.
        if (grown > 0x80000000ull || !RebuildHashTable(archive, static_cast<uint32>(grown)))
            break;
    }
    std::fprintf(stderr, "SFileCreateFile: unable to insert an entry into the hash table!\n");
    return false;
}

// Removes a file from the listfile names, the block table and the hash table, in that order, and
// returns its space if it was the last in the archive. Works only on the plain hash table. With
// k_anySlot the slot is searched by name; otherwise the caller vouches that slot belongs to name.
// The archive's mutex must be held.
bool InternalDeleteFile(ARCHIVEREC* archive, const char* name, uint32 slot)
{
    ARCHIVEREC* archiveptr = archive;
    // NOLINTNEXTLINE(modernize-use-nullptr): the assertion's text names NULL
    QVN_ASSERTM(archiveptr->m_newHashTable == NULL, "archiveptr->m_newHashTable == NULL");
    if (archive->m_newHashTable != nullptr || name == nullptr)
        return false;
    std::vector<HASHENTRY>& table = archive->m_hashTable;
    if (!HasPowerOfTwoSize(table))
        return false;
    uint32 hashIndex = slot;
    if (slot == k_anySlot)
    {
        const int32 found = SearchHashTable(archive, name, true);
        if (found < 0)
            return false;
        hashIndex = static_cast<uint32>(found);
    }
    QVN_ASSERTM(hashIndex < archiveptr->m_hashTable.size(), "hashIndex < archiveptr->m_hashTable.size()");
    if (hashIndex >= table.size())
        return false;
    RemoveListfileName(archive, name);
    // Read before FreeHashSlot overwrites it with a marker.
    const uint32 blockIndex = table[hashIndex].blockIndex;
    BLOCKENTRY entry;
    const bool hasBlock = blockIndex < k_hashEntryDeleted && archive->GetBlockEntry(blockIndex, entry);
    if (hasBlock)
    {
        // Only the flag goes. Offset and stored size stay in the copy, because the space is given
        // back from them below.
        entry.flags &= ~k_blockExists;
        archive->UpdateBlockEntry(blockIndex, entry);
    }
    FreeHashSlot(archive, hashIndex);
    if (hasBlock && entry.offset >= 0)
        archive->AdjustWriteReservation(entry.offset, entry.storedSize, 0);
    return true;
}
} // namespace System_SFile

// ---------------------------------------------------------------------------
// The interface

using System_SFile::ARCHIVEREC;
using System_SFile::SetError;

// Creates a plain disk file along with the folders leading to it. On success the caller owns the
// handle and closes it; on failure *file is null.
bool SFileCreateFileDirectToFileSystem(const char* path, uint32 flags, HSFILERecord** file)
{
    QVN_ASSERT(file);
    if (file == nullptr)
        return false;
    *file = nullptr;
    if (path == nullptr || path[0] == '\0')
    {
        SetError(SFILE_ERROR_FILE_INVALID, nullptr);
        return false;
    }
    char folder[System_SFile::k_pathSize];
    Quorvane::String::Copy(folder, path, sizeof folder);
    char* slash = nullptr;
    for (char* p = folder; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            slash = p;
    // Cuts the copy at its last separator to get the folder. A name without one, or with one only
    // at the start as in "/x", needs no folder made.
    if (slash != nullptr && slash != folder)
    {
        *slash = '\0';
        Quorvane::File::CreateDirectory(folder, true);
    }
    HSFILERecord* created = nullptr;
    // Only the two disk flags are passed on; archive flags have no meaning for a plain file.
    if (!System_Kavra::CreateDiskFile(path, flags & (k_diskCreateAlways | k_diskLocked), nullptr, nullptr,
                                      created) ||
        created == nullptr)
    {
        delete created;
        SetError(SFILE_ERROR_FILE_INVALID, nullptr);
        return false;
    }
    *file = created;
    return true;
}

// Starts a new file of a known size. Depending on flags and archive it becomes a disk file or an
// entry in the tables, with a handle that takes the data. For an archive the order matters:
// prepare the tables, clear or refuse the name, check the room, enter the file, then open the
// handle. Each failure after the room check gives the promised space back.
bool SFileCreateFile(HSARCHIVE archive, const char* name, uint32 size, uint32 flags, HSFILERecord** file)
{
    QVN_ASSERT(file);
    if (file == nullptr)
        return false;
    *file = nullptr;
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '\r') != nullptr ||
        std::strchr(name, '\n') != nullptr)
        return false;

    // Decided before the archive is looked at, so a direct disk file needs no valid archive
    // handle.
    if ((flags & KVA_ADD_DIRECT_TO_DISK) != 0)
    {
        char path[System_SFile::k_pathSize];
        if (Quorvane::File::GetRootChars(name) > 0)
            Quorvane::String::Copy(path, name, sizeof path);
        else
            System_SFile::ConvertRelativePathName(name, path);
        return SFileCreateFileDirectToFileSystem(path, flags, file);
    }

    // Keeps the archive locked until the function returns, so that the name check and the new
    // entry can't be separated by another thread.
    System_SFile::ArchivePtrLocked given(archive);
    if (!given)
        return false;
    std::string joined(name);
    // The prefix belongs to the name from here on: a view's files are entered in the parent under
    // the joined name, and SFileDeleteFile joins it in the same way.
    if (!given->m_directPath.empty())
    {
        joined = given->m_directPath + name;
        if (joined.size() > 1024)
            return false;
    }
    if (given->IsFolderArchive())
    {
        // A folder archive's files are disk files below its folder, and only there.
        if (!System_SFile::IsInsideFolder(given->m_directPath, name))
        {
            SetError(SFILE_ERROR_INVALID_PARAMETER,
                     Quorvane::String::QuickFormat<1200>(
                         "SFileCreateFile - SFILE_ERROR_INVALID_PARAMETER - %s", name));
            return false;
        }
        return SFileCreateFileDirectToFileSystem(joined.c_str(), flags, file);
    }
    // A view has no tables of its own to write to, so its parent is locked as well and becomes the
    // target.
    System_SFile::ArchivePtrLocked parent(given->IsView() ? given->m_viewParent : nullptr);
    ARCHIVEREC* target = given->IsView() ? parent.Get() : given.Get();
    if (target == nullptr || target->m_file == nullptr)
        return false;

    // Stack flags go only to the handle; the rest ends up in the block entry.
    const uint32 stackFlags = flags & k_createStackFlags;
    uint32 fileFlags = flags & ~k_createStackFlags;
    QVN_ASSERTM(0 == (fileFlags & ~System_SFile::k_allowedFileFlags), "flags = %d", static_cast<int>(flags));
    if ((fileFlags & ~System_SFile::k_allowedFileFlags) != 0)
        return false;
    // Only the sector writer enciphers: an encrypted file must be compressed.
    if ((fileFlags & k_blockEncryptMask) != 0 && (fileFlags & k_blockCompressMask) == 0)
    {
        SetError(SFILE_ERROR_INVALID_PARAMETER, "SFileCreateFile - SFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    if (!System_SFile::PrepareArchiveForWriting(target))
        return false;

    const std::string normalized = System_SFile::ArchiveName(joined.c_str());
    if ((fileFlags & KVA_ADD_REPLACE) != 0)
    {
        // The result isn't looked at, since there need not be an old file. Deleting first lets the
        // new file reuse the hash slot, and the space too if the old file was the last one.
        System_SFile::InternalDeleteFile(target, normalized.c_str(), System_SFile::k_anySlot);
        // An instruction for this call and not a property of the file, so it must not reach the
        // stored flags.
        fileFlags &= ~KVA_ADD_REPLACE;
    }
    else if (System_SFile::SearchHashTable(target, normalized.c_str(), false) >= 0)
    {
        return false;
    }
    if (!target->PreRequestWriteReservation(size))
        return false;

    System_SFile::BLOCKENTRY entry;
    // No place is chosen yet. Code that scans or undoes entries takes a negative offset as
    // "nothing reserved".
    entry.offset = -1;
    entry.storedSize = 0;
    entry.fileSize = size;
    entry.flags = fileFlags | k_blockExists;
    if ((fileFlags & KVA_COMPRESSED_SCOMP) != 0 && (fileFlags & KVA_FILE_SINGLESECTOR) == 0)
        entry.flags |= k_blockSCompSectored;
    // Taken before SetupHashEntry, which pushes the entry to exactly this position.
    const uint32 index = static_cast<uint32>(target->m_blockTable.size());
    uint32 slot = System_SFile::k_anySlot;
    if (!System_SFile::SetupHashEntry(target, normalized.c_str(), entry, index, &slot))
    {
        target->ReleasePreReservation(size);
        return false;
    }
    // The handle works on its own copy of the entry. For an empty or uncompressed file the copy
    // drops the single-sector flag, while the table entry keeps the flags as requested.
    System_SFile::BLOCKENTRY handleEntry = entry;
    if (size == 0 || (fileFlags & k_blockCompressMask) == 0)
        handleEntry.flags &= ~KVA_FILE_SINGLESECTOR;

    HSFILERecord* created = nullptr;
    if (!System_Kavra::CreateArchiveFile(normalized.c_str(), target, stackFlags, handleEntry, index,
                                         created) ||
        created == nullptr)
    {
        delete created;
        // Nothing of the failed file stays in the tables.
        System_SFile::RemoveNewEntry(target, slot, index);
        target->ReleasePreReservation(size);
        SetError(SFILE_ERROR_FILE_INVALID, "SFileCreateFile - SFILE_ERROR_FILE_INVALID");
        return false;
    }
    // Reads and writes go to the parent, but the handle still reports the view it was created
    // through.
    if (given->IsView() && created->Get() != nullptr)
        created->Get()->m_logicalArchive = archive;
    // Entered last, so a failed creation leaves no name behind.
    target->m_listfile[normalized] = index;
    *file = created;
    return true;
}

// Looks the path up first and then deletes it where it was found, in an archive or on disk; the
// result tells which. Without an archive handle the flags must contain k_deleteWithoutArchive.
int SFileDeleteFile(HSARCHIVE archive, const char* path, uint32 flags)
{
    if ((archive == nullptr && (flags & k_deleteWithoutArchive) == 0) ||
        (flags & KVA_ADD_DIRECT_TO_DISK) != 0 || path == nullptr)
    {
        SetError(SFILE_ERROR_INVALID_PARAMETER, nullptr);
        return k_deleteFailed;
    }
    HSARCHIVE found = nullptr;
    ARCHIVEREC* record = nullptr;
    uint32 index = 0xFFFFFFFFu;
    char diskPath[System_SFile::k_pathSize];
    const int lookup = System_SFile::GetFileBlockEntry(archive, path, Quorvane::Util::Digest<16>{}, flags,
                                                       &found, &record, &index, diskPath);
    int result = k_deleteFailed;
    switch (lookup)
    {
    case k_lookupInArchive:
    {
        std::string name(path);
        // found is the archive the file was reached through, record the one that holds it. If they
        // differ, the file was reached through a view, and its prefix must be put before the path
        // to get the stored name.
        ARCHIVEREC* through = System_SFile::GetArchivePtr(found, false);
        if (through != nullptr && through != record && !through->m_directPath.empty())
            name = through->m_directPath + path;
        bool ok = false;
        if (record != nullptr)
        {
            Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> hold(record->m_mutex);
            ok = System_SFile::PrepareArchiveForWriting(record) &&
                 System_SFile::InternalDeleteFile(record, System_SFile::ArchiveName(name.c_str()).c_str(),
                                                  System_SFile::k_anySlot);
        }
        if (ok)
            result = k_deletedFromArchive;
        else
            SetError(SFILE_ERROR_FILE_IO_ERROR, nullptr);
        break;
    }
    case k_lookupInFolder:
    case k_lookupOnDisk:
        // A path found in a folder archive must be a plain relative name, so that the deletion
        // can't climb out through "..". A path looked up directly on disk isn't held to that.
        if (lookup == k_lookupInFolder && !System_SFile::IsContainedRelativeName(path))
            SetError(SFILE_ERROR_INVALID_PARAMETER, nullptr);
        else if (Quorvane::File::Delete(diskPath))
            result = k_deletedFromDisk;
        else
            SetError(SFILE_ERROR_FILE_IO_ERROR, nullptr);
        break;
    default:
        SetError(SFILE_ERROR_FILE_NOT_FOUND, nullptr);
        break;
    }
    // Reached after every lookup result, so the record obtained by GetFileBlockEntry is released
    // exactly once.
    System_SFile::ReleaseArchivePtr(record);
    return result;
}

// Adds an empty file whose block entry carries the delete marker flag. As KVA_ADD_REPLACE isn't
// passed, this fails if the name is already in the archive.
bool SFileCreateDeleteMarker(HSARCHIVE archive, const char* path)
{
    bool isKva = false;
    SFileIsArchiveKVA(archive, &isKva);
    if (!isKva)
        return false;
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(archive, path, 0, 0, &file) || file == nullptr)
        return false;
    KvaHandleRecord* record = file->Get();
    // Set in the handle's copy and then stored in the table, so that both agree before the flush.
    record->m_blockEntry.flags |= k_blockDeleteMarker;
    System_SFile::StoreBlockEntry(record->m_archive, record->m_index, record->m_blockEntry);
    const bool ok = SFileFlushFile(file);
    // Closed whether or not the flush worked; the result is that of the flush.
    SFileCloseFile(file);
    return ok;
}

// True only for a lookup that ends at a deleted file. A name that is simply not found gives false.
bool SFileFileIsDeleted(HSARCHIVE archive, const char* path, uint32 flags)
{
    if (path == nullptr)
        return false;
    return System_SFile::GetFileBlockEntry(archive, path, Quorvane::Util::Digest<16>{}, flags, nullptr,
                                           nullptr, nullptr, nullptr) == k_lookupDeleted;
}

// Checks that hash entries point to existing blocks and that stored files lie within the archive
// without overlapping. An archive with no hash slots or no blocks fails. The hash entries are gone
// through only for the plain table.
bool SFileCheckArchiveTables(HSARCHIVE archive)
{
    System_SFile::ArchivePtrLocked record(archive);
    if (!record)
        return false;
    record->InitializeTables();
    const uint32 blocks = record->GetBlockCount();
    const bool plain = record->m_newHashTable == nullptr;
    const size_t hashes = plain ? record->m_hashTable.size() : record->m_newHashTable->GetSlotCount();
    if (hashes == 0 || blocks == 0)
        return false;
    if (plain)
    {
        for (const System_SFile::HASHENTRY& entry : record->m_hashTable)
        {
            if (entry.blockIndex != k_hashEntryEmpty && entry.blockIndex != k_hashEntryDeleted &&
                entry.blockIndex >= blocks)
                return false;
        }
    }
    // Files may be placed in any order (several writers): what counts is
    // that no two overlap and all lie inside the archive.
    int64 end = record->m_archiveEnd;
    {
        // Files written since the archive was opened can lie beyond the recorded end, up to the
        // write cursor.
        System_SFile::ReservationHold hold(record->m_reservationMutex);
        end = std::max(end, record->m_writeCursor);
    }
    std::vector<std::pair<int64, int64>> extents;
    for (uint32 i = 0; i < blocks; ++i)
    {
        System_SFile::BLOCKENTRY entry;
        if (!record->GetBlockEntry(i, entry))
            return false;
        // Delete markers, removed files and empty files take up no space, so their offsets, which
        // may be -1, are not judged.
        if ((entry.flags & k_blockDeleteMarker) != 0 || (entry.flags & k_blockExists) == 0 ||
            entry.storedSize == 0)
            continue;
        if (entry.offset < record->m_archiveStart || entry.storedSize < 0 ||
            entry.offset + entry.storedSize > end)
            return false;
        extents.emplace_back(entry.offset, entry.offset + entry.storedSize);
    }
    // Once sorted by start, comparing neighbours is enough: if any two ranges overlap, some
    // adjacent pair does too. 100 to 200 followed by 150 to 180 fails because 150 < 200; 100 to
    // 200 followed by 200 to 250 only touches and passes.
    std::sort(extents.begin(), extents.end());
    for (size_t i = 1; i < extents.size(); ++i)
    {
        if (extents[i].first < extents[i - 1].second)
            return false;
    }
    System_SFile::AcquireListfile(record.Get());
    System_SFile::ReleaseListfile(record.Get());
    return true;
}

// Opens a write handle on the compressor alone. The entry exists only in the handle: no name, hash
// slot or block entry is made, and no space is reserved here.
bool SFileOpenKavraCompressor(HSARCHIVE archive, uint32 size, uint32 flags, HSFILERecord** file)
{
    QVN_ASSERT(file);
    if (file == nullptr)
        return false;
    *file = nullptr;
    QVN_ASSERTM((flags & Quorvane::Kavra::SFILE_OPEN_RAW) == 0,
                "( flags & Quorvane::Kavra::SFILE_OPENFLAG_READWRITE_ONLY ) == 0");
    System_SFile::ArchivePtrLocked record(archive);
    if (!record)
        return false;
    System_SFile::BLOCKENTRY entry;
    entry.offset = -1;
    entry.storedSize = 0;
    entry.fileSize = size;
    // Flags that steer creation or the handle are taken out, so the entry holds only properties of
    // the data.
    entry.flags = (flags & ~(KVA_ADD_REPLACE | KVA_ADD_DIRECT_TO_DISK | k_createStackFlags)) | k_blockExists;
    HSFILERecord* opened = nullptr;
    if (!System_Kavra::OpenKavraCompression(record.Get(), entry,
                                            (flags & k_createStackFlags) | SFILE_OPEN_WRITE, opened) ||
        opened == nullptr)
    {
        delete opened;
        SetError(SFILE_ERROR_FILE_INVALID, "SFileOpenKavraCompressor - SFILE_ERROR_FILE_INVALID");
        return false;
    }
    *file = opened;
    return true;
}

// ---------------------------------------------------------------------------
// Write handles

bool HSFILERecord::Write(const void* buffer, int64 position, uint32 count, uint32* written) const
{
    // Set before any check, so a refused write reports 0 bytes.
    if (written != nullptr)
        *written = 0;
    if (m_record == nullptr || m_record->m_stack == nullptr)
        return false;
    // The kavra layer writes at the record's position; a refused write
    // leaves the position where it was.
    const int64 previous = m_record->m_position;
    // On success the position isn't advanced here; SFileWriteFile does that.
    m_record->m_position = position;
    if (System_Kavra::WriteFile(*this, buffer, position, count, written))
        return true;
    m_record->m_position = previous;
    return false;
}

bool HSFILERecord::Flush() const
{
    // A handle without a record has nothing to flush and succeeds; a record without a stack can't
    // be flushed and fails.
    if (m_record == nullptr)
        return true;
    if (m_record->m_stack == nullptr)
        return false;
    return System_Kavra::FlushFile(*this);
}

// Unlike Flush, this also fails without a record.
bool HSFILERecord::Abandon() const
{
    if (m_record == nullptr || m_record->m_stack == nullptr)
        return false;
    return System_Kavra::AbandonFile(*this);
}

bool HSFILERecord::SetFileSize(int64 size) const
{
    if (m_record == nullptr)
        return true;
    if (m_record->m_stack == nullptr)
        return false;
    return System_Kavra::SetFileSize(*this, size);
}

bool HSFILERecord::SetFileTime(Quorvane::uint64 time) const
{
    if (m_record == nullptr || m_record->m_archive == nullptr)
        return false;
    ARCHIVEREC* archive = m_record->m_archive;
    Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> hold(archive->m_mutex);
    // A change that could not be written at close is not made.
    if (!System_SFile::PrepareArchiveForWriting(archive))
        return false;
    // The handle's copy is changed along with the table, so that a later store of the copy doesn't
    // bring the old time back.
    m_record->m_blockEntry.time = time;
    // These two indexes are markers and not positions in the block table, so such a handle keeps
    // the time only in its own entry.
    if (m_record->m_index != KvaHandleRecord::k_indexCompressor &&
        m_record->m_index != KvaHandleRecord::k_indexUserData)
        archive->SetTimestamp(m_record->m_index, time);
    return true;
}

// Writes at the current position and advances it by count, but only on success. With position 100
// and count 50 the next write starts at 150; after a failure it starts at 100 again.
bool SFileWriteFile(HSFILERecord* file, const void* data, uint32 count)
{
    KvaHandleRecord* record = file != nullptr ? file->Get() : nullptr;
    if (record == nullptr)
        return false;
    const int64 position = record->m_position;
    uint32 written = 0;
    if (!file->Write(data, position, count, &written))
        return false;
    // Worked out from the position saved before the write, so it doesn't depend on what the layers
    // below left in the record.
    record->m_position = position + count;
    return true;
}

bool SFileFlushFile(HSFILERecord* file)
{
    // A null handle counts as flushed, whereas the size and time setters below refuse one.
    return file == nullptr || file->Flush();
}

bool SFileSetFileSize(HSFILERecord* file, int64 size)
{
    return file != nullptr && file->SetFileSize(size);
}

bool SFileSetFileTime(HSFILERecord* file, Quorvane::uint64 time)
{
    return file != nullptr && file->SetFileTime(time);
}
