// Archive records: their reference counts, handle resolution, the header
// search, opening (by path, inside a file, as a view, a folder), the base
// path, and closing.
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileFiles_WritePriv.h"

#include "Packages/Kavra/ArchiveCheckpoint.h"
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/NewZerofill.h"
#include "Packages/Kavra/SFileAuthenticate_Keys.h"
#include "Packages/Kavra/SFileFormatPriv.h"
#include "Packages/Kavra/SFileGlobals.h"
#include "Packages/Kavra/SFileTables.h"
#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/String.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace System_SFile
{
using Quorvane::int32;
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;
using Quorvane::Lock::CapabilityHold;
using Quorvane::Lock::MutexEnter;
using Quorvane::Lock::MutexLeave;
using Quorvane::Lock::RMutex;
using namespace Quorvane::Kavra;

namespace
{
bool ListMutable()
{
    return s_archiveListMutable.load(std::memory_order_acquire);
}

/// Erases the record from the list by identity (the caller holds the archive lock).
void EraseFromList(ARCHIVEREC* record)
{
    ArchiveList& list = System_KVAGlobals::GetArchiveList();
    // Several records may rank as equal, so the pointer decides which one goes. The search follows
    // the list's order, so whatever that order depends on must not change while a record is
    // listed.
    auto range = list.equal_range(record);
    for (auto it = range.first; it != range.second; ++it)
    {
        if (*it == record)
        {
            list.erase(it);
            return;
        }
    }
}

// Compares addresses over the whole list and never reads through the pointer. A handle may belong
// to a record already freed, so a search by the list's order, which reads the record, would not do
// here.
bool InList(ARCHIVEREC* record)
{
    const ArchiveList& list = System_KVAGlobals::GetArchiveList();
    return std::find(list.begin(), list.end(), record) != list.end();
}

void InsertIntoList(ARCHIVEREC* record)
{
    QVN_ASSERTM(ListMutable(), "Unable to open archives while the archive list is locked.");
    Quorvane::Lock::Mutex& lock = System_KVAGlobals::GetArchiveLock();
    // Once the lock is left, other threads can resolve the handle, so the record must be filled in
    // before it comes here.
    MutexEnter(lock);
    System_KVAGlobals::GetArchiveList().insert(record);
    MutexLeave(lock);
}

/// The archive form of text (at most k_maxNameChars characters), with a
/// trailing '\\' when the result is not empty.
std::string ArchiveStylePrefix(const char* text)
{
    std::string prefix(text != nullptr ? text : "");
    if (prefix.size() > k_maxNameChars)
        prefix.resize(k_maxNameChars);
    Quorvane::String::MakeBackslashPath(prefix);
    // "data" becomes "data\". Text already at k_maxNameChars has its last character replaced
    // instead, so the result never exceeds that length.
    if (!prefix.empty() && prefix.back() != '\\')
    {
        if (prefix.size() == k_maxNameChars)
            prefix.back() = '\\';
        else
            prefix.push_back('\\');
    }
    return prefix;
}

ARCHIVEREC* NewArchiveRecord(int priority, uint32 flags)
{
    // The zero fill starts both counts at 0, and AddExternalArchiveRef below makes them 1 and 1:
    // the reference of the handle to be returned. Until the record is in the list, that handle
    // does not resolve.
    ARCHIVEREC* record = Quorvane::Memory::NewZerofill<ARCHIVEREC>();
    record->m_priority = priority;
    record->m_openSequence = System_KVAGlobals::NextOpenSequence();
    record->m_flags = flags;
    record->m_disableCount = 0;
    record->AddExternalArchiveRef();
    return record;
}
} // namespace

// ---------------------------------------------------------------------------
// Records and reference counts

ARCHIVEREC::~ARCHIVEREC()
{
    delete m_newBlockTable;
    m_newBlockTable = nullptr;
    delete m_newHashTable;
    m_newHashTable = nullptr;
    // The changes writer deletes the restore point after a complete write;
    // one still held here (abandoned or failed) stays for the next opening.
    ArchiveCheckpoint::ReleaseRestorePoint(this);
    // A created archive that was never written completely is no archive: its
    // temporary container goes.
    if (!m_createdPath.empty())
    {
        // The path is read from m_file, so the container handle is deleted only after this step.
        const std::string temporary = ArchiveCheckpoint::ContainerPath(m_file);
        if (!temporary.empty())
            Quorvane::File::Delete(temporary.c_str());
    }
    delete m_file;
    m_file = nullptr;
}

// Keeps the record alive without counting as an open handle. ArchivePtr takes such a reference for
// the time of a call, and a view holds one on its parent.
void ARCHIVEREC::AddInternalArchiveRef()
{
    m_internalRefcount.fetch_add(1, std::memory_order_acq_rel);
}

// An open handle counts in both, so the internal count is the total and cannot reach zero while
// external references remain. One open handle with one ArchivePtr in use gives external 1,
// internal 2.
void ARCHIVEREC::AddExternalArchiveRef()
{
    m_externalRefcount.fetch_add(1, std::memory_order_acq_rel);
    m_internalRefcount.fetch_add(1, std::memory_order_acq_rel);
}

bool ARCHIVEREC::RemoveExternalArchiveRef()
{
    // fetch_sub returns the value before the subtraction, so the extra 1 gives the new count.
    // Going from 1 to 0 is a normal close; going from 0 to -1 is undone below.
    const int32 external = m_externalRefcount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (external < 0)
    {
        // A close too many: the caller holds no external reference, so no
        // internal one may be dropped on its behalf either.
        m_externalRefcount.fetch_add(1, std::memory_order_acq_rel);
        QVN_ASSERTM(
            external >= 0,
            "Archive \"%s\" has an inconsistent refcount! (%d internal references, %d external references)",
            m_name, static_cast<int>(m_internalRefcount.load()), static_cast<int>(external));
        return false;
    }
    // This may run the close procedure and free the record. A caller that still needs the record
    // afterwards must hold another reference, as SFileCloseArchive does.
    return RemoveInternalArchiveRef();
}

bool ARCHIVEREC::RemoveInternalArchiveRef()
{
    int32 count = m_internalRefcount.load(std::memory_order_acquire);
    // Drops that cannot be the last need no lock: 3 becomes 2 here. A failed exchange reloads
    // count, so the loop tests it afresh and leaves once it reads 1.
    while (count > 1)
    {
        if (m_internalRefcount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel))
            return true;
    }
    // One release too many. The count stays as it is and the record is not closed a second time.
    if (count < 1)
    {
        QVN_ASSERTM(count >= 1, "Archive \"%s\" has an inconsistent refcount! (%d internal references)",
                    m_name, static_cast<int>(count));
        return false;
    }

    // This may be the last reference. Handles are resolved (and counts
    // raised) only under the archive lock, so the drop to zero is decided
    // there: once it has happened no thread can find the record any more.
    QVN_ASSERTM(ListMutable(), "Unable to close archives while the archive list is locked.");
    Quorvane::Lock::Mutex& lock = System_KVAGlobals::GetArchiveLock();
    MutexEnter(lock);
    // Another thread may have resolved the handle between the loop and the lock, raising the count
    // from 1 to 2. The subtraction then returns 2, and the record lives on until that thread
    // releases it.
    if (m_internalRefcount.fetch_sub(1, std::memory_order_acq_rel) != 1)
    {
        std::fprintf(stderr, "Potential race condition in client code for archive \"%s\"!\n", m_name);
        MutexLeave(lock);
        return true;
    }
    const int32 external = m_externalRefcount.load(std::memory_order_acquire);
    QVN_ASSERTM(
        external == 0,
        "Archive \"%s\" has an inconsistent refcount! (No internal references, %d external references.)",
        m_name, static_cast<int>(external));

    // Held while closing, so that the close procedure can still resolve the handle.
    m_internalRefcount.store(1, std::memory_order_release);
    bool result = true;
    // Runs with the archive lock held, and a procedure that resolves the handle enters that lock
    // again on the same thread. Its reference moves the count from 1 to 2 and back, so it does not
    // start a second close. A false result reaches the caller, but the record is still removed.
    if (m_closeProc != nullptr)
        result = m_closeProc(this);
    // A key still attached is destroyed without signing anything, and the close reports failure.
    if (m_digitalSignatureKey != nullptr)
    {
        QVN_ASSERTM(m_digitalSignatureKey == nullptr, "!\"Signing is disabled\"");
        System_SFile::DestroyDigitalSignatureKey(m_digitalSignatureKey);
        m_digitalSignatureKey = nullptr;
        result = false;
    }
    // The removal comes before the count goes to zero, both under the lock, so a lookup cannot
    // meet a listed record with no references.
    EraseFromList(this);
    m_internalRefcount.store(0, std::memory_order_release);
    MutexLeave(lock);

    // Out of the list, the record is unreachable: free it outside the lock.
    const HSARCHIVE parent = m_viewParent;
    // Ends this object. Only locals may be used from here on, which is why the parent was copied
    // first.
    Quorvane::Memory::DeleteZerofill(this);
    // If the parent's own handles are already closed, this is its last reference and the parent is
    // closed here in turn. The archive lock has been left by then, and the parent's outcome does
    // not change the result.
    if (parent != nullptr)
    {
        // The view's hold on its parent lasts as long as the view's record.
        ReleaseArchivePtr(reinterpret_cast<ARCHIVEREC*>(parent));
    }
    return result;
}

// A handle is the record's address, trusted only after it is found in the list. Without
// addReference nothing keeps the record alive after the return, so that form suits a test of
// presence. A null handle gives null without setting an error; any other handle that does not
// resolve sets SFILE_ERROR_INVALID_HANDLE.
ARCHIVEREC* GetArchivePtr(HSARCHIVE archive, bool addReference)
{
    if (archive == nullptr)
        return nullptr;
    ARCHIVEREC* wanted = reinterpret_cast<ARCHIVEREC*>(archive);
    // Read once, so that entering and leaving the lock match. A frozen list has no insertions or
    // removals to guard against, so it is searched without the lock.
    const bool locked = ListMutable();
    Quorvane::Lock::Mutex& lock = System_KVAGlobals::GetArchiveLock();
    if (locked)
        MutexEnter(lock);
    ARCHIVEREC* found = nullptr;
    if (InList(wanted))
    {
        // A record in the list never has a count of zero (the drop to zero and
        // the removal happen in one hold of the lock); refuse it all the same.
        if (!addReference)
            found = wanted;
        else
        {
            int32 count = wanted->m_internalRefcount.load(std::memory_order_acquire);
            // Raises the count only from above zero. A failed exchange reloads count, so the test
            // applies to the current value each time.
            while (count > 0 && !wanted->m_internalRefcount.compare_exchange_weak(count, count + 1,
                                                                                  std::memory_order_acq_rel))
            {
            }
            if (count > 0)
                found = wanted;
        }
    }
    if (locked)
        MutexLeave(lock);
    if (found == nullptr)
        SetError(SFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
    return found;
}

// Accepts null, so callers need not test. If this was the last reference, the archive closes here
// and the result of that close is dropped.
void ReleaseArchivePtr(ARCHIVEREC* archive)
{
    if (archive != nullptr)
        archive->RemoveInternalArchiveRef();
}

void ArchivePtr::Set(HSARCHIVE archive)
{
    // Lets go of the record held before, so one object can serve several handles in turn. If the
    // new handle does not resolve, the object is left empty.
    Reset();
    m_record = GetArchivePtr(archive, true);
    // The reference is already held at this point, so the record and its mutex cannot be freed
    // while this thread waits.
    if (m_record != nullptr && m_locked)
        MutexEnter(m_record->m_mutex.Native());
}

void ArchivePtr::Reset()
{
    ARCHIVEREC* record = m_record;
    m_record = nullptr;
    if (record == nullptr)
        return;
    // The mutex is left before the reference is dropped: the last release deletes the record, and
    // the mutex with it.
    if (m_locked)
        MutexLeave(record->m_mutex.Native());
    ReleaseArchivePtr(record);
}

// ---------------------------------------------------------------------------
// The container file

bool ARCHIVEREC::ReadContainer(int64 position, void* buffer, uint32 size) const
{
    if (m_file == nullptr || !*m_file || position < 0)
        return false;
    uint32 read = 0;
    // A short read is a failure, so callers never interpret a buffer that was only partly filled.
    return System_Kavra::ReadFile(*m_file, buffer, position, size, &read) && read == size;
}

int64 ARCHIVEREC::GetContainerSize() const
{
    if (m_file == nullptr || !*m_file)
        return -1;
    return System_Kavra::GetFileSize(*m_file);
}

bool ARCHIVEREC::ContainerHolds(uint64 position, uint64 size) const
{
    const int64 containerSize = GetContainerSize();
    // The size is compared with the room left, because position + size could wrap. With 100 bytes
    // in the container, position 90 and size 20 fail, as only 10 bytes remain.
    return containerSize >= 0 && position <= static_cast<uint64>(containerSize) &&
           size <= static_cast<uint64>(containerSize) - position;
}

// ---------------------------------------------------------------------------
// Header search and validation

bool IsHeaderVersionValid(const KvaHeader& header)
{
    // Versions 0 and 1 have one exact size each. Later versions may carry a longer header but
    // never one shorter than version 1.
    if (header.version == 0)
        return header.headerSize == k_headerSizeV0;
    if (header.version == 1)
        return header.headerSize == k_headerSizeV1;
    return header.headerSize >= k_headerSizeV1;
}

// Returns the archive's length counted from its header, or -1 if the tables cannot be where the
// header says. The room is what the container holds from the header to its end.
int64 ValidateArchiveHeader(const KvaHeader& header, int64 room)
{
    // Sectors beyond 16 MiB would make a single sector buffer a hostile
    // allocation, and shifts of 23 or more do not fit 32 bits at all.
    if (room <= 0 || header.sectorShift % 32 > k_maxSectorShift)
        return -1;
    // 64-bit throughout: 16 x a 32-bit count must not wrap.
    const uint64 a = static_cast<uint64>(room);
    // Offsets count from the header. With room 100000, a hash table at 50000 with 1024 entries
    // ends at 66384; a block table starting there with 100 entries ends at 67984. Without an
    // extended table the result is 67984.
    const uint64 h = HashTableOffset(header);
    const uint64 b = BlockTableOffset(header);
    const uint64 x = header.extendedOffset;
    const uint64 he = h + 16ull * header.hashTableCount;
    const uint64 be = b + 16ull * header.blockTableCount;
    // Offset 0 would put the hash table on top of the header itself.
    if (h == 0 || h > a)
        return -1;
    // The block table starts no earlier than the hash table and no later than its end, so a gap
    // between the two is refused while an overlap is accepted.
    if (b < h || b > he || b > a)
        return -1;
    if (x > a)
        return -1;
    // Zero means no extended table. Any other offset must lie between the start and the end of the
    // block table.
    if (x != 0 && b > x)
        return -1;
    if (x > be)
        return -1;
    const uint64 xe = x + 2ull * header.blockTableCount;
    if (xe > a)
        return -1;
    // Only the starts of the hash and block tables were held to the room. If their ends run past
    // it, the length is cut to what the container has.
    return static_cast<int64>(std::min(a, std::max(be, xe)));
}

namespace
{
// A failed read is kept apart from a search that found nothing, so that opening can report a
// transport error instead of calling the file no archive.
enum class SearchResult
{
    found,
    notFound,
    readFailed
};

/// Reads the container in aligned windows of 4 KiB. Every candidate position
/// is a multiple of 512, so its 44 bytes always lie inside one window.
class HeaderWindow
{
public:
    HeaderWindow(const ARCHIVEREC* archive, int64 fileSize) : m_archive(archive), m_fileSize(fileSize) {}

    bool Fetch(int64 position, void* out, uint32 size)
    {
        // Rounds down to the window holding the position: 5120 gives a start of 4096 and an offset
        // of 1024. The mask needs a window size that is a power of two.
        const int64 start = position & ~static_cast<int64>(k_headerSearchWindow - 1);
        // Eight candidate positions share one window, so a step of 512 bytes usually costs no
        // read.
        if (start != m_start)
        {
            const uint32 length =
                static_cast<uint32>(std::min<int64>(k_headerSearchWindow, m_fileSize - start));
            if (!m_archive->ReadContainer(start, m_bytes, length))
                return false;
            // Recorded only after a complete read. SearchHeader gives up at the first failure, so
            // a half-filled window is not used.
            m_start = start;
            m_length = length;
        }
        const int64 at = position - m_start;
        // The last window may be shorter than 4 KiB, so the request is checked against the bytes
        // actually read.
        if (at < 0 || at + size > m_length)
            return false;
        std::memcpy(out, m_bytes + at, size);
        return true;
    }

private:
    const ARCHIVEREC* m_archive;
    int64 m_fileSize;
    int64 m_start = -1;
    uint32 m_length = 0;
    uint8 m_bytes[k_headerSearchWindow];
};

struct Candidate
{
    // Negative while nothing has been accepted, which is how the end of the search knows whether a
    // header was remembered.
    int64 position = -1;
    KvaHeader header{};
    KvaHeaderExtension extension{};
    int64 size = 0;
    int64 userDataOffset = 0;
    uint32 userDataSize = 0;
};

SearchResult SearchHeader(ARCHIVEREC* archive, int64 fileSize)
{
    const bool atStart = (archive->m_flags & SFILE_ARCHIVE_HEADER_AT_START) != 0;
    // A header required at the start leaves no later one to look for, so that flag wins when both
    // are set.
    const bool wantLast = (archive->m_flags & SFILE_ARCHIVE_LAST_HEADER) != 0 && !atStart;
    auto window = std::make_unique<HeaderWindow>(archive, fileSize);
    Candidate remembered;
    int64 userDataOffset = 0;
    uint32 userDataSize = 0;
    int64 position = 0;
    // The header and the range go into the record only from the chosen candidate. The end is
    // exclusive: start plus length.
    auto accept = [archive](const Candidate& c)
    {
        archive->m_header = c.header;
        archive->m_headerExtension = c.extension;
        archive->m_archiveStart = c.position;
        archive->m_archiveEnd = c.position + c.size;
        archive->m_userDataOffset = c.userDataOffset;
        archive->m_userDataSize = c.userDataSize;
    };
    for (;;)
    {
        // A candidate needs room for a full version 1 header of 44 bytes. A container of 1000
        // bytes is therefore tried at 0 and 512, and the search ends at 1024.
        if (fileSize < k_headerSizeV1 || position > fileSize - static_cast<int64>(k_headerSizeV1))
        {
            if (remembered.position >= 0)
            {
                accept(remembered);
                return SearchResult::found;
            }
            return SearchResult::notFound;
        }
        uint8 bytes[k_headerSizeV1];
        if (!window->Fetch(position, bytes, sizeof bytes))
            return SearchResult::readFailed;
        uint32 magic;
        std::memcpy(&magic, bytes, 4);
        if (magic == k_userDataMagic)
        {
            KvaUserDataHeader record;
            std::memcpy(&record, bytes, sizeof record);
            // The record's header offset comes from outside: one that is not a
            // positive multiple of 512 makes the record meaningless (a zero
            // offset would also never move the search on).
            if (record.headerOffset != 0 && record.headerOffset % k_headerAlignment == 0)
            {
                // The data follows the record directly. Its place and size are kept and attached
                // to any header accepted later in the search.
                userDataOffset = position + static_cast<int64>(sizeof record);
                userDataSize = record.userDataSize;
                // The offset counts from the record, so a record at 512 with offset 1024 leads to
                // 1536. The jump skips the test at the bottom of the loop, so a header required at
                // the start may still sit behind user data.
                position += record.headerOffset;
                continue;
            }
        }
        else if (magic == k_headerMagic)
        {
            Candidate candidate;
            std::memcpy(&candidate.header, bytes, sizeof candidate.header);
            if (candidate.header.version == 0)
            {
                // Version 0 ends at 32 bytes; what follows is not header.
                std::memset(reinterpret_cast<uint8*>(&candidate.header) + k_headerSizeV0, 0,
                            k_headerSizeV1 - k_headerSizeV0);
            }
            // A rejected header is not an error. The magic may occur in unrelated data, so the
            // search simply goes on at the next multiple of 512.
            if (AcceptArchiveHeader(archive, position, candidate.header, candidate.extension))
            {
                candidate.size = ValidateArchiveHeader(candidate.header, fileSize - position);
                if (candidate.size >= 0)
                {
                    candidate.position = position;
                    candidate.userDataOffset = userDataOffset;
                    candidate.userDataSize = userDataSize;
                    if (!wantLast)
                    {
                        accept(candidate);
                        return SearchResult::found;
                    }
                    // Each later match replaces the one before. The search advances by 512 bytes,
                    // not by the archive's length, so a header inside an earlier archive counts
                    // too.
                    remembered = candidate;
                }
            }
        }
        if (atStart)
            return SearchResult::notFound;
        position += k_headerAlignment;
    }
}

bool HttpErrorRecorded()
{
    return Quorvane::Debug::FindCategory(Quorvane::File::GetLastErrorStack(),
                                         Quorvane::Debug::k_categoryHttp);
}
} // namespace

bool FindArchiveHeader(ARCHIVEREC* archive, int64 fileSize)
{
    // The flags are taken from the record and must be set beforehand. A failed read and a missing
    // header both come back as false.
    return SearchHeader(archive, fileSize) == SearchResult::found;
}

// ---------------------------------------------------------------------------
// Opening

bool s_OpenArchive(ARCHIVEREC* archive, uint32 flags, HSARCHIVE* handle)
{
    // Takes over the record's one reference: success passes it to the caller with the handle,
    // failure gives it up and frees the record. The flags go in first because the header search
    // reads them from the record.
    archive->m_flags = flags;
    const int64 fileSize = archive->GetContainerSize();
    const SearchResult found = fileSize < 0 ? SearchResult::readFailed : SearchHeader(archive, fileSize);
    if (found != SearchResult::found)
    {
        // Only the message differs. The error code is SFILE_ERROR_NOT_ARCHIVE in both cases.
        const bool http = found == SearchResult::readFailed && HttpErrorRecorded();
        Quorvane::String::QuickFormat<1200> text(http ? "OpenArchive - HTTP error - %s"
                                                      : "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s",
                                                 archive->m_name);
        SetError(SFILE_ERROR_NOT_ARCHIVE, text);
        // The name is already in the message by now, since this drop frees the record.
        archive->RemoveExternalArchiveRef();
        return false;
    }
    // These values are set before the insertion, because other threads can use the archive from
    // then on.
    archive->m_sectorSize = SectorSize(archive->m_header);
    archive->m_checksumFlags = KVA_ATTRIB_CRC;
    archive->m_compression.assign(1, CompressionAlgorithm{k_compressZlib, 0});
    InsertIntoList(archive);
    if ((flags & SFILE_ARCHIVE_LOAD_TABLES) != 0)
    {
        // Comes after the insertion, so that refused tables can be handled by an ordinary close,
        // which needs a handle that resolves.
        archive->InitializeTables();
        if (archive->m_tablesRefused.load(std::memory_order_acquire))
        {
            // Its tables were refused: it is not opened as an archive without files.
            const Quorvane::String::QuickFormat<1200> text("OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s",
                                                           archive->m_name);
            // The message was built first because the record's name goes with it. The error is set
            // after the close, so nothing reported during the close can replace it.
            SFileCloseArchive(archive->Handle());
            SetError(SFILE_ERROR_NOT_ARCHIVE, text);
            return false;
        }
    }
    *handle = archive->Handle();
    return true;
}

bool OpenDirectPathAsArchive(const char* path, int priority, uint32 flags, HSARCHIVE* handle)
{
    QVN_ASSERTM(handle != nullptr, "handle");
    if (handle == nullptr)
        return false;
    *handle = nullptr;
    // A folder gets a record without a container: there is no header to search, and m_directPath
    // is the prefix for its files.
    ARCHIVEREC* record = NewArchiveRecord(priority, flags);
    char absolute[1024];
    // If no absolute form can be made, the path is used as given, and opening does not fail for
    // that reason.
    if (!Quorvane::File::MakeAbsolutePath(path, absolute, sizeof absolute, false))
        Quorvane::String::Copy(absolute, path, sizeof absolute);
    record->m_directPath = ArchiveStylePrefix(absolute);
    InsertIntoList(record);
    *handle = record->Handle();
    return true;
}

// The output must have room for 1024 characters. The result is true even if no absolute path can
// be made; the joined path is then returned.
bool ConvertRelativePathName(const char* name, char* out)
{
    char joined[1024];
    Quorvane::Lock::Mutex& lock = System_KVAGlobals::GetKavraGlobalsLock();
    // Another thread may change the base path, so it is read under the lock. The rest works on the
    // local copy.
    MutexEnter(lock);
    Quorvane::String::JoinPath(joined, sizeof joined, System_KVAGlobals::GetKavraGlobals().basePath,
                               name != nullptr ? name : "");
    MutexLeave(lock);
    if (!Quorvane::File::MakeAbsolutePath(joined, out, 1024, false))
        Quorvane::String::Copy(out, joined, 1024);
    return true;
}

bool ConvertRelativePathNameFlattened(const char* name, char* out)
{
    const char* base = name != nullptr ? name : "";
    // Leaves the part after the last separator of either kind: "a/b\c.txt" becomes "c.txt". A name
    // that ends in a separator leaves an empty one.
    for (const char* p = base; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return ConvertRelativePathName(base, out);
}

void ARCHIVEREC::InitializeMD5Map()
{
    InitializeTables();
    CapabilityHold<RMutex> hold(m_mutex);
    // Built at most once. The flag is set even if there are no entries, so an archive without
    // blocks is not scanned at every search.
    if (!m_md5MapBuilt && m_md5Map.empty())
    {
        // The header's count and the table's count can differ; the smaller one keeps the index
        // valid for both.
        const uint32 count = std::min(m_header.blockTableCount, GetBlockCount());
        for (uint32 i = 0; i < count; ++i)
            m_md5Map.emplace(GetBlockEntry(i).md5, i);
    }
    m_md5MapBuilt = true;
}

uint32 SearchMD5MapTable(ARCHIVEREC* archive, const Quorvane::Util::Digest<16>& md5)
{
    // Returns with the mutex released, so the mutex is taken again for the search itself. A digest
    // that is not found gives 0xFFFFFFFF instead of a block index.
    archive->InitializeMD5Map();
    CapabilityHold<RMutex> hold(archive->m_mutex);
    auto found = archive->m_md5Map.find(md5);
    return found == archive->m_md5Map.end() ? 0xFFFFFFFFu : found->second;
}
} // namespace System_SFile

// ---------------------------------------------------------------------------
// The interface

using namespace Quorvane::Kavra;
using Quorvane::int64;
using Quorvane::uint32;
using System_SFile::ARCHIVEREC;
using System_SFile::SetError;

bool SFileOpenArchive(const HSFILERecord& container, const char* name, int priority, Quorvane::uint32 flags,
                      HSARCHIVE* archive)
{
    QVN_ASSERTM(archive != nullptr, "handle");
    if (archive == nullptr)
        return false;
    *archive = nullptr;
    ARCHIVEREC* record = System_SFile::NewArchiveRecord(priority, flags);
    Quorvane::String::Copy(record->m_name, name != nullptr ? name : "", sizeof record->m_name);
    // A copy with its own reference, so the caller may drop its handle at any time after the call.
    record->m_file = new HSFILERecord(container);
    record->m_archiveStart = 0;
    record->m_archiveEnd = 0;
    return System_SFile::s_OpenArchive(record, flags, archive);
}

bool SFileOpenArchive(const char* path, int priority, Quorvane::uint32 flags, HSARCHIVE* archive)
{
    QVN_ASSERTM(archive != nullptr, "handle");
    if (archive == nullptr)
        return false;
    *archive = nullptr;
    QVN_ASSERTM(path != nullptr, "archivename != NULL");
    if (path == nullptr)
        return false;
    QVN_ASSERTM(*path != 0, "*archivename != 0");
    if (*path == 0)
        return false;

    char converted[1024];
    const char* used = path;
    int kind = Quorvane::File::Exists(path);
    // The path is tried as given first. Only a path without a root that matches nothing is looked
    // up again below the base path.
    if (kind == Quorvane::File::k_kindNone && Quorvane::File::GetRootChars(path) == 0)
    {
        System_SFile::ConvertRelativePathName(path, converted);
        used = converted;
        kind = Quorvane::File::Exists(used);
    }
    if (kind == Quorvane::File::k_kindFile)
    {
        uint32 diskFlags = SFILE_OPEN_DISK_FIRST | SFILE_OPEN_DISK_ONLY;
        // The container is opened for writing only if the archive asks for it.
        if ((flags & SFILE_ARCHIVE_WRITE_PERMISSION) != 0)
            diskFlags |= SFILE_OPEN_WRITE | Quorvane::Kavra::k_diskWriteBehind;
        HSFILERecord* file = nullptr;
        if (System_Kavra::OpenDiskFile(used, diskFlags, used, nullptr, file) && file != nullptr)
        {
            // A restore point left by a write that did not complete puts the
            // archive back first.
            ARCHIVEREC::ApplyRestorePoint(file);
            // Must follow the restore, since the header search reads the bytes that the restore
            // may change. The archive keeps its own reference on the file, so the local handle is
            // deleted in either case.
            const bool opened = SFileOpenArchive(*file, used, priority, flags, archive);
            delete file;
            return opened;
        }
        delete file;
        // A file that exists but cannot be opened is told apart from one that is missing. It is
        // reported without text because the cause is already on the error stack.
        if (Quorvane::Debug::FindCategoryCode(Quorvane::File::GetLastErrorStack(),
                                              Quorvane::Debug::k_categoryFile,
                                              Quorvane::File::Error::k_cannotOpen))
            SetError(SFILE_ERROR_CANNOT_OPEN, nullptr);
        else
            SetError(SFILE_ERROR_FILE_NOT_FOUND,
                     Quorvane::String::QuickFormat<1200>("SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s",
                                                         used));
        return false;
    }
    if (kind == Quorvane::File::k_kindDirectory)
        return System_SFile::OpenDirectPathAsArchive(used, priority, flags, archive);
    SetError(SFILE_ERROR_FILE_NOT_FOUND,
             Quorvane::String::QuickFormat<1200>("SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", used));
    return false;
}

bool SFileOpenArchiveView(HSARCHIVE parent, const char* subpath, int priority, HSARCHIVE* archive)
{
    QVN_ASSERTM(archive != nullptr, "handle");
    if (archive == nullptr)
        return false;
    *archive = nullptr;
    QVN_ASSERTM(subpath != nullptr, "subpath");
    if (subpath == nullptr)
        return false;
    QVN_ASSERTM(subpath[0] != '\0', "subpath[0] != '\\0'");
    if (subpath[0] == '\0')
        return false;
    // Holds the parent for the whole call, so another thread's close cannot free it before the
    // view has its own reference.
    System_SFile::ArchivePtr source(parent);
    if (!source)
        return false;
    char joined[1024];
    if (source->IsFolderArchive())
    {
        // A view of a folder is a folder below it, never one beside or above.
        if (!System_SFile::IsInsideFolder(source->m_directPath, subpath))
        {
            SetError(SFILE_ERROR_INVALID_PARAMETER, "SFileOpenArchiveView - SFILE_ERROR_INVALID_PARAMETER");
            return false;
        }
        Quorvane::String::JoinPath(joined, sizeof joined, source->m_directPath.c_str(), subpath);
        // The result is an archive in its own right, with no parent recorded, so the original
        // folder may be closed first. It takes over the parent's flags.
        return SFileOpenArchive(joined, priority, source->m_flags, archive);
    }
    if (source->IsView())
    {
        // Views never nest: a view of a view is a view of its parent.
        Quorvane::String::JoinPath(joined, sizeof joined, source->m_directPath.c_str(), subpath);
        return SFileOpenArchiveView(source->m_viewParent, joined, priority, archive);
    }
    ARCHIVEREC* record = System_SFile::NewArchiveRecord(priority, source->m_flags);
    Quorvane::String::Copy(record->m_name, source->m_name, sizeof record->m_name);
    // The view shares the parent's container through a reference of its own.
    record->m_file = new HSFILERecord(source->m_file != nullptr ? *source->m_file : HSFILERecord());
    record->m_viewParent = parent;
    record->m_directPath = System_SFile::ArchiveStylePrefix(subpath);
    QVN_ASSERTM(System_SFile::s_archiveListMutable.load(),
                "Unable to open archives while the archive list is locked.");
    Quorvane::Lock::Mutex& lock = System_KVAGlobals::GetArchiveLock();
    // The parent's reference and the insertion happen in one hold of the lock, so no other thread
    // can find a view whose parent is not yet held. RemoveInternalArchiveRef returns that
    // reference when the view's record is freed.
    Quorvane::Lock::MutexEnter(lock);
    source->AddInternalArchiveRef();
    System_KVAGlobals::GetArchiveList().insert(record);
    Quorvane::Lock::MutexLeave(lock);
    *archive = record->Handle();
    return true;
}

bool SFileOpenArchiveUserData(HSARCHIVE archive, HSFILERecord** file)
{
    QVN_ASSERTM(archive != nullptr, "archivehandle");
    QVN_ASSERTM(file != nullptr, "filehandle");
    if (archive == nullptr || file == nullptr)
        return false;
    *file = nullptr;
    System_SFile::ArchivePtr record(archive);
    if (!record)
        return false;
    // Here the user data is an ordinary file looked up under k_userDataName, opened for writing if
    // the archive allows it. For other archives it is the block noted by the header search.
    if (record->IsFolderArchive() || record->IsView())
    {
        const uint32 openFlags =
            (record->m_flags & SFILE_ARCHIVE_WRITE_PERMISSION) != 0 ? SFILE_OPEN_WRITE : 0;
        return System_SFile::OpenSpecialFile(archive, k_userDataName, openFlags, file);
    }
    if (record->m_userDataSize != 0)
    {
        HSFILERecord* opened = nullptr;
        // On success the new handle belongs to the caller; on failure it is deleted here, whether
        // or not one was made.
        if (!System_Kavra::OpenUserDataFile(record.Get(), opened) || opened == nullptr)
        {
            delete opened;
            return false;
        }
        *file = opened;
        return true;
    }
    SetError(SFILE_ERROR_FILE_NOT_FOUND, "SFileOpenArchiveUserData - SFILE_ERROR_FILE_NOT_FOUND");
    return false;
}

bool SFileCloseArchive(HSARCHIVE archive)
{
    // Resolved with a reference, so that the record outlives this call even
    // when another thread drops the other references meanwhile.
    ARCHIVEREC* record = System_SFile::GetArchivePtr(archive, true);
    if (record == nullptr)
        return false;
    bool result = true;
    // The view's reference should keep the parent listed, so a missing parent means the counts are
    // wrong. That is reported through the result, and the view is closed all the same.
    if (record->IsView() && System_SFile::GetArchivePtr(record->m_viewParent, false) == nullptr)
    {
        QVN_ASSERTM(false, "!\"SFileCloseArchive: parent archive is closed!\"");
        result = false;
    }
    // An archive opened once has counts of external 1, internal 2 here. This call leaves 0 and 1,
    // and the next one drops the last reference and does the actual close.
    if (!record->RemoveExternalArchiveRef())
        result = false;
    // Returns the reference taken at the top, which is owed even if the external one could not be
    // removed.
    if (!record->RemoveInternalArchiveRef())
        result = false;
    return result;
}

void SFileAbandonOpenArchive(HSARCHIVE archive)
{
    {
        // The inner scope ends before SFileCloseArchive, so the mutex is left and this reference
        // dropped before the record can be freed.
        System_SFile::ArchivePtrLocked record(archive);
        if (!record)
            return;
        // Without a procedure, the close below skips that step.
        record->m_closeProc = nullptr;
        if (record->m_file != nullptr && *record->m_file)
            System_Kavra::AbandonFile(*record->m_file);
    }
    SFileCloseArchive(archive);
}
