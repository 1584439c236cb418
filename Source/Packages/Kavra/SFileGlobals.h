// The archive library's global state (private to the archive library): the
// archive list with its lock, the library settings with theirs, and the
// per-thread values. Constructed on first use; destroyed by the module's
// shutdown or by SFileShutdown.
//
// Lock order, outermost first: the archive lock (the list and every decision
// that a record's last reference is gone), an archive's mutex, then its
// patch-metadata and write-reservation mutexes. The globals lock guards only
// the settings and is never held while another library lock is taken.
#pragma once

#include "Packages/Kavra/DistributedTasks.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Sys/ThreadSafety.h"
#include "Quorvane/Types.h"

#include <atomic>
#include <set>

namespace System_SFile
{
struct ARCHIVEREC;

/// Names inside archives, the paths archives are opened with and listfile
/// lines keep at most this many characters; their buffers hold one more for
/// the terminator.
constexpr Quorvane::uint32 k_maxNameChars = 1023;
/// The base path's buffer, terminator included: at most 259 characters.
constexpr Quorvane::uint32 k_basePathSize = 260;

/// The archive list's order: higher priority first; within one priority the
/// archive opened later first.
struct PrioritizeArchives
{
    bool operator()(const ARCHIVEREC* a, const ARCHIVEREC* b) const;
};
using ArchiveList = std::multiset<ARCHIVEREC*, PrioritizeArchives>;

/// The library settings; read and written under the globals lock.
struct KavraGlobals
{
    Quorvane::uint32 directAccessFlags = 0;
    char basePath[k_basePathSize] = {};
    Quorvane::uint32 signatureCheckMode = 0;
    void (*signatureErrorCallback)(const char* text) = nullptr;
    bool additionalAttributesDisabled = false;
    bool rawReadDisabled = false;
};

/// While false (SFileLockArchiveList) the list is frozen: handles resolve
/// without the archive lock and opening or freeing an archive is an error.
extern std::atomic<bool> s_archiveListMutable;

/// The calling thread's raw-read flag, consulted by SFileReadFile.
void SetRawRead(bool enable);
bool GetRawReadInfo();
} // namespace System_SFile

namespace System_KVAGlobals
{
struct Globals
{
    Globals();
    ~Globals();
    Globals(const Globals&) = delete;
    Globals& operator=(const Globals&) = delete;

    System_SFile::ArchiveList m_archiveList;
    // The archive lock is the outermost library lock; the globals lock is
    // innermost (never held while another library lock is taken).
    Quorvane::Lock::Capability<Quorvane::Lock::RMutex> m_archiveLock QVN_ACQUIRED_BEFORE(m_globalsLock);
    System_SFile::KavraGlobals m_settings QVN_GUARDED_BY(m_globalsLock);
    Quorvane::Lock::Capability<Quorvane::Lock::RMutex> m_globalsLock QVN_ACQUIRED_AFTER(m_archiveLock);
    /// The library's distributed-task pool (its tasks start on first loan).
    Quorvane::DistributedTaskPool m_distributedTaskPool;
};

/// The globals, constructed on first use (registering the module when no
/// static registrar did).
Globals& GetGlobals();
/// True while the globals exist.
bool GlobalsConstructed();
/// The settings; hold GetKavraGlobalsLock while touching them.
System_SFile::KavraGlobals& GetKavraGlobals();
Quorvane::Lock::Mutex& GetKavraGlobalsLock();
/// The archive lock and the archive list (hold the lock while the list is mutable).
Quorvane::Lock::Mutex& GetArchiveLock();
System_SFile::ArchiveList& GetArchiveList();
Quorvane::DistributedTaskPool* GetDistributedTaskPool();

/// Settings read under the globals lock.
Quorvane::uint32 GetSignatureCheckMode();
bool IsRawReadDisabled();
bool AreAdditionalAttributesDisabled();

/// The next value of the open sequence counter.
Quorvane::int32 NextOpenSequence();
} // namespace System_KVAGlobals
