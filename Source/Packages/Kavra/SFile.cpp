// The archive library's frame: the last-error code, file handles, the archive
// list and the archive properties.
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileGlobals.h"
#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/String.h"

#include <algorithm>

using Quorvane::Lock::MutexEnter;
using Quorvane::Lock::MutexLeave;
using namespace Quorvane::Kavra;
using System_SFile::ARCHIVEREC;

// ---------------------------------------------------------------------------
// Last error

namespace
{
// One value per thread: several worker pools call the library at once, and a
// message must show the code of its own thread's failure.
thread_local ErrorCode t_lastError = SFILE_NO_ERROR;
} // namespace

// Stored for the calling thread only. The calls in this file leave the value alone when they
// succeed, so it means something only right after a call that reported failure.
void SFileSetLastError(ErrorCode code)
{
    t_lastError = code;
}

ErrorCode SFileGetLastError()
{
    return t_lastError;
}

// The result is a string literal, so it is never freed. A code without a case gives an empty
// string, not null, and can go straight into a format call.
const char* Quorvane::Kavra::ErrorCodeName(ErrorCode code)
{
    switch (code)
    {
    case SFILE_ERROR_FILE_NOT_FOUND:
        return "SFILE_ERROR_FILE_NOT_FOUND";
    case SFILE_ERROR_INVALID_HANDLE:
        return "SFILE_ERROR_INVALID_HANDLE";
    case SFILE_ERROR_INVALID_PARAMETER:
        return "SFILE_ERROR_INVALID_PARAMETER";
    case SFILE_ERROR_FILE_IO_ERROR:
        return "SFILE_ERROR_FILE_IO_ERROR";
    case SFILE_ERROR_NOT_ARCHIVE:
        return "SFILE_ERROR_NOT_ARCHIVE";
    case SFILE_ERROR_INVALID_PARAMETERS:
        return "SFILE_ERROR_INVALID_PARAMETERS";
    case SFILE_ERROR_BAD_PATHNAME:
        return "SFILE_ERROR_BAD_PATHNAME";
    case SFILE_ERROR_FILE_INVALID:
        return "SFILE_ERROR_FILE_INVALID";
    case SFILE_ERROR_NOT_AUTHENTICATED:
        return "SFILE_ERROR_NOT_AUTHENTICATED";
    case SFILE_ERROR_CANNOT_CREATE_COPY_FILE:
        return "SFILE_ERROR_CANNOT_CREATE_COPY_FILE";
    case SFILE_ERROR_COPY_READ_FAILED:
        return "SFILE_ERROR_COPY_READ_FAILED";
    case SFILE_ERROR_COPY_WRITE_FAILED:
        return "SFILE_ERROR_COPY_WRITE_FAILED";
    case SFILE_ERROR_COPY_CLOSE_FAILED:
        return "SFILE_ERROR_COPY_CLOSE_FAILED";
    default:
        return "";
    }
}

void System_SFile::SetError(ErrorCode code, const char* text)
{
    // The code is set in either case; only the stack entry depends on the text. Null suits a
    // caller whose cause is already on the error stack, as when SFileOpenArchive reports
    // SFILE_ERROR_CANNOT_OPEN.
    SFileSetLastError(code);
    if (text != nullptr)
        Quorvane::File::AddToLastErrorStack(static_cast<int>(code), text, k_errorCategory);
}

// ---------------------------------------------------------------------------
// File handles

HSFILERecord::HSFILERecord(KvaHandleRecord* record) : m_record(record)
{
    // A non-empty handle owns exactly one reference on its record. A null record makes an empty
    // handle, which owns none.
    if (m_record != nullptr)
        m_record->Acquire();
}

HSFILERecord::HSFILERecord(const HSFILERecord& other) : m_record(other.m_record)
{
    if (m_record != nullptr)
        m_record->Acquire();
}

// Self-assignment is safe: the new reference is taken before the old one is dropped.
HSFILERecord& HSFILERecord::operator=(const HSFILERecord& other) // NOLINT(bugprone-unhandled-self-assignment)
{
    KvaHandleRecord* old = m_record;
    m_record = other.m_record;
    if (m_record != nullptr)
        m_record->Acquire();
    if (old != nullptr)
        old->Release();
    return *this;
}

// The outcome of the close is lost here. A caller that must know about a failed close calls Close
// first, which empties the handle and leaves nothing for the destructor to release.
HSFILERecord::~HSFILERecord()
{
    Close();
}

// Points the handle at another record and adds a reference of its own; the caller keeps the one it
// had. The new reference comes before the old one is dropped, so passing the record already held
// cannot bring its count to zero.
void HSFILERecord::Acquire(KvaHandleRecord* record)
{
    if (record != nullptr)
        record->Acquire();
    KvaHandleRecord* old = m_record;
    m_record = record;
    if (old != nullptr)
        old->Release();
}

Quorvane::int32 HSFILERecord::Release()
{
    // The handle's reference is gone either way: keeping the pointer after a
    // release that was not the last would release it a second time later.
    KvaHandleRecord* old = m_record;
    m_record = nullptr;
    return old != nullptr ? old->Release() : 0;
}

bool HSFILERecord::Close()
{
    KvaHandleRecord* old = m_record;
    m_record = nullptr;
    // Starts as true, so closing an empty handle, or closing the same handle twice, reports
    // success.
    bool closed = true;
    if (old != nullptr)
        old->Release(&closed);
    return closed;
}

// ---------------------------------------------------------------------------
// The archive list

namespace
{
bool ListMutable()
{
    // The acquire pairs with the release stores in SFileLockArchiveList and
    // SFileUnlockArchiveList: a thread that sees the list frozen also sees the list as it was when
    // it was frozen.
    return System_SFile::s_archiveListMutable.load(std::memory_order_acquire);
}

/// Holds the archive lock while the list is mutable.
class ListGuard
{
public:
    // The state is read once and kept in m_locked, so the destructor leaves exactly the lock that
    // was entered here, even if the list changes between frozen and mutable meanwhile.
    ListGuard() : m_locked(ListMutable())
    {
        if (m_locked)
            MutexEnter(System_KVAGlobals::GetArchiveLock());
    }
    ~ListGuard()
    {
        if (m_locked)
            MutexLeave(System_KVAGlobals::GetArchiveLock());
    }
    ListGuard(const ListGuard&) = delete;
    ListGuard& operator=(const ListGuard&) = delete;

private:
    bool m_locked;
};
} // namespace

// Returns the first record in list order whose name matches. A view carries its parent's name, so
// the match can be either of them. The handle comes without a reference, and another thread may
// close the archive as soon as the lock is left.
HSARCHIVE SFileGetArchiveHandle(const char* path)
{
    if (path == nullptr)
        return nullptr;
    System_KVAGlobals::Globals& globals = System_KVAGlobals::GetGlobals();
    globals.m_archiveLock.lock();
    HSARCHIVE found = nullptr;
    for (ARCHIVEREC* record : globals.m_archiveList)
    {
        if (Quorvane::String::CompareI(record->m_name, path) == 0)
        {
            found = record->Handle();
            break;
        }
    }
    globals.m_archiveLock.unlock();
    return found;
}

// Null starts the walk, and each later call searches for the previous handle again and returns its
// successor, so no iterator lives between calls. Null comes back at the end, but also when the
// previous archive has left the list. Freeze the list first if the walk must be complete.
HSARCHIVE SFileEnumerateArchiveList(HSARCHIVE previous)
{
    System_SFile::ArchiveList& list = System_KVAGlobals::GetArchiveList();
    ListGuard guard;
    if (previous == nullptr)
        return list.empty() ? nullptr : (*list.begin())->Handle();
    for (auto it = list.begin(); it != list.end(); ++it)
    {
        if ((*it)->Handle() == previous)
        {
            ++it;
            return it == list.end() ? nullptr : (*it)->Handle();
        }
    }
    return nullptr;
}

void SFileLockArchiveList()
{
    Quorvane::Lock::Mutex& lock = System_KVAGlobals::GetArchiveLock();
    MutexEnter(lock);
    // Stored under the lock, so an insertion or removal in progress finishes before readers begin
    // to skip the lock.
    System_SFile::s_archiveListMutable.store(false, std::memory_order_release);
    MutexLeave(lock);
}

void SFileUnlockArchiveList()
{
    QVN_ASSERTM(!ListMutable(), "Call to UnlockArchiveList without previous call to LockArchiveList.");
    System_KVAGlobals::Globals& globals = System_KVAGlobals::GetGlobals();
    globals.m_archiveLock.lock();
    System_SFile::s_archiveListMutable.store(true, std::memory_order_release);
    for (ARCHIVEREC* record : globals.m_archiveList)
    {
        // An open archive at rest has one external and one internal reference and passes. With an
        // ArchivePtr still alive the counts are 1 and 2, and the assertion fires.
        const Quorvane::int32 external = record->m_externalRefcount.load();
        const Quorvane::int32 internal = record->m_internalRefcount.load();
        QVN_ASSERTM(external <= 1 && external >= internal,
                    "Unable to unlock the archive list while the archive has references.");
    }
    globals.m_archiveLock.unlock();
}

// ---------------------------------------------------------------------------
// Archive properties

bool SFileGetArchivePriority(HSARCHIVE archive, int* priority)
{
    QVN_ASSERTM(priority != nullptr, "priority");
    System_SFile::ArchivePtr record(archive);
    // Written for an unresolved handle too, as 0, so the caller's variable is defined even if the
    // result is ignored.
    if (priority != nullptr)
        *priority = record ? record->m_priority : 0;
    return static_cast<bool>(record);
}

Quorvane::uint16 SFileGetArchiveLocale(HSARCHIVE archive)
{
    System_SFile::ArchivePtr record(archive);
    // The locale is read atomically, so a reference is enough and the record's mutex is not taken.
    // The 0 for an unresolved handle looks the same as a stored locale of 0.
    return record ? record->m_locale.load() : Quorvane::uint16{0};
}

void SFileSetArchiveLocale(HSARCHIVE archive, Quorvane::uint16 locale)
{
    System_SFile::ArchivePtrLocked record(archive);
    if (record)
        record->m_locale = locale;
}

void SFileSetArchivePlatform(HSARCHIVE archive, Quorvane::uint8 platform)
{
    System_SFile::ArchivePtrLocked record(archive);
    if (record)
        record->m_platform = platform;
}

void* SFileGetArchiveRefCon(HSARCHIVE archive)
{
    System_SFile::ArchivePtrLocked record(archive);
    // The pointer is only stored and handed back. The record's destructor does not free it, so
    // what it points to stays the caller's.
    return record ? record->m_refCon : nullptr;
}

void SFileSetArchiveRefCon(HSARCHIVE archive, void* refcon)
{
    System_SFile::ArchivePtrLocked record(archive);
    if (record)
        record->m_refCon = refcon;
}

bool SFileGetChecksumFlags(HSARCHIVE archive, Quorvane::uint32* flags)
{
    System_SFile::ArchivePtrLocked record(archive);
    if (!record || flags == nullptr)
        return false;
    *flags = record->m_checksumFlags;
    return true;
}

bool SFileSetChecksumFlags(HSARCHIVE archive, Quorvane::uint32 flags)
{
    QVN_ASSERTM((flags & ~(KVA_ATTRIB_CRC | KVA_ATTRIB_MD5)) == 0,
                "(flags & ~(KVA_ATTRIB_CRC | KVA_ATTRIB_MD5)) == 0");
    System_SFile::ArchivePtrLocked record(archive);
    if (!record)
        return false;
    record->m_checksumFlags = flags;
    return true;
}

void SFileSetArchiveCompressionAlgorithms(HSARCHIVE archive, Quorvane::uint32 count,
                                          const CompressionAlgorithm* algorithms)
{
    System_SFile::ArchivePtrLocked record(archive);
    if (!record)
        return;
    if (algorithms == nullptr)
        count = 0;
    // Replaces the whole list, including the zlib entry set at opening. The entries are copied, so
    // the caller's array need not outlive the call; a null array counts as zero entries and clears
    // the list.
    record->m_compression.assign(algorithms, algorithms + count);
}

bool SFileEnableArchive(HSARCHIVE archive, bool enable)
{
    System_SFile::ArchivePtrLocked record(archive);
    if (!record)
        return false;
    // A counter, not a switch: after two disabling calls it takes two enabling calls to return to
    // 0, the value an archive opens with. Callers must keep the calls in pairs.
    record->m_disableCount += enable ? -1 : 1;
    return true;
}

bool SFileGetArchiveName(HSARCHIVE archive, char* buffer, Quorvane::uint32 size)
{
    // Emptied before the handle is resolved, so a failed call leaves an empty string. With a null
    // buffer or zero size the call only tests the handle.
    if (buffer != nullptr && size != 0)
        buffer[0] = '\0';
    System_SFile::ArchivePtr record(archive);
    if (!record)
        return false;
    if (buffer != nullptr && size != 0)
        Quorvane::String::Copy(buffer, record->m_name, size);
    return true;
}

bool SFileIsArchiveKVA(HSARCHIVE archive, bool* isKva)
{
    System_SFile::ArchivePtr record(archive);
    // An unresolved handle is answered with false here, not by the return value. Folder archives
    // have no container and give false; views share their parent's container and give true.
    if (isKva != nullptr)
        *isKva = record && record->m_file != nullptr;
    return true;
}

bool SFileIsArchiveView(HSARCHIVE archive, bool* isView)
{
    System_SFile::ArchivePtr record(archive);
    if (!record)
        return false;
    if (isView != nullptr)
        *isView = record->IsView();
    return true;
}

bool SFileGetArchiveFileHandle(HSARCHIVE archive, HSFILERecord** file)
{
    QVN_ASSERTM(file != nullptr, "filehandle");
    if (file == nullptr)
        return false;
    *file = nullptr;
    // The caller owns the new HSFILERecord and deletes it. It holds its own reference on the
    // container's record, which therefore outlasts the archive. A folder archive yields an empty
    // handle and still returns true.
    System_SFile::ArchivePtrLocked record(archive);
    if (!record)
        return false;
    *file = record->m_file != nullptr ? new HSFILERecord(*record->m_file) : new HSFILERecord();
    return true;
}

bool SFileGetArchiveStartingLocation(HSARCHIVE archive, Quorvane::int64* start)
{
    System_SFile::ArchivePtr record(archive);
    if (!record)
        return false;
    // The position of the archive's header within its container, which is not zero when other data
    // comes before it.
    if (start != nullptr)
        *start = record->m_archiveStart;
    return true;
}

void SFileRefreshArchive(HSARCHIVE archive)
{
    System_SFile::ArchivePtrLocked record(archive);
    // A folder archive has no m_file, and an m_file can itself be an empty handle, so both are
    // tested before the refresh.
    if (record && record->m_file != nullptr && record->m_file->Get() != nullptr)
        System_Kavra::RefreshFile(record->m_file->Get());
}
