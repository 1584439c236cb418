// The archive library's globals, its module registration, the library
// switches and shutdown.
#include "Packages/Kavra/SFileGlobals.h"

#include "Packages/Kavra/SCompPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/Debug.h"
#include "Quorvane/Process.h"
#include "Quorvane/String.h"
#include "Quorvane/Thread.h"
#include "Quorvane/Using.h"

#include <cstdlib>
#include <mutex>

namespace System_SFile
{
// Starts true, so archives can be opened and freed until something clears it. It is atomic because
// it is read without the archive lock.
std::atomic<bool> s_archiveListMutable{true};

namespace
{
// One flag per thread, false at first, so a raw read on one thread leaves the others alone and no
// lock is needed.
thread_local bool t_rawRead = false;
} // namespace

void SetRawRead(bool enable)
{
    t_rawRead = enable;
}

bool GetRawReadInfo()
{
    return t_rawRead;
}

// Orders by priority, then by open sequence, both descending: priority 5 comes before 3, and with
// equal priorities sequence 7 comes before 4. Neither field may change while the record is in the
// list, or the multiset's order breaks.
bool PrioritizeArchives::operator()(const ARCHIVEREC* a, const ARCHIVEREC* b) const
{
    if (a->m_priority != b->m_priority)
        return a->m_priority > b->m_priority;
    return a->m_openSequence > b->m_openSequence;
}
} // namespace System_SFile

namespace System_KVAGlobals
{
using Quorvane::Lock::MutexEnter;
using Quorvane::Lock::MutexLeave;

namespace
{
Quorvane::Lock::ConstructOnce<Globals> s_globals;
// Kept outside the globals so that GlobalsConstructed can ask without constructing them.
std::atomic<bool> s_constructed{false};
std::atomic<Quorvane::int32> s_openSequence{0};
std::atomic<Quorvane::uint32> s_readThreadControlLevel{0};

/// Set by the static registrar; without it the first use of the globals
/// registers the module itself.
std::atomic<bool> s_registered{false};
std::once_flag s_lazyOnce;

void StopLazyUse()
{
    Quorvane::Using::StopUsing("Quorvane::Kavra");
}

// In each pair the first name is the module that depends on the second. The last pair links two
// modules other than this one.
void DeclareDependencies()
{
    Quorvane::Using::DependsOn("Quorvane::Kavra", "Quorvane::Memory");
    Quorvane::Using::DependsOn("Quorvane::Kavra", "Quorvane::File");
    Quorvane::Using::DependsOn("Quorvane::Kavra", "Quorvane::ThreadLocalStorage");
    Quorvane::Using::DependsOn("Quorvane::Kavra", "System_Kavra::IOStackManager");
    Quorvane::Using::DependsOn("Quorvane::ThreadLocalStorage", "Quorvane::Memory");
}

// The flag is tested again inside the once block, in case the static registrar ran after the
// caller's test. This path leaves s_registered false, so later GetGlobals calls come here too and
// call_once returns at once.
void RegisterLazily()
{
    std::call_once(s_lazyOnce,
                   []
                   {
                       if (s_registered.load())
                           return;
                       Quorvane::Using::StartUsing("Quorvane::Kavra");
                       Quorvane::Using::Register("Quorvane::Kavra", &RegisterGlobalStorage::Shutdown);
                       DeclareDependencies();
                       std::atexit(StopLazyUse);
                   });
}

// Falls back to an empty path when the process directory cannot be had. Once the globals are
// shared, the caller must hold the globals lock.
void ResetBasePath(System_SFile::KavraGlobals& settings)
{
    if (!Quorvane::Process::GetProcessDirectory(settings.basePath, sizeof settings.basePath))
        settings.basePath[0] = '\0';
}
} // namespace

// Needs no lock, since no other thread can reach the object yet. The flag is stored last, with
// release order, so a thread that sees it true also sees the settings filled.
Globals::Globals()
{
    ResetBasePath(m_settings);
    s_constructed.store(true, std::memory_order_release);
}

Globals::~Globals()
{
    // Runs before the members are destroyed, so the flag is already false while the list and the
    // locks go away.
    s_constructed.store(false, std::memory_order_release);
}

Globals& GetGlobals()
{
    if (!s_registered.load(std::memory_order_acquire))
        RegisterLazily();
    return *s_globals.Get();
}

bool GlobalsConstructed()
{
    return s_constructed.load(std::memory_order_acquire);
}

System_SFile::KavraGlobals& GetKavraGlobals()
{
    return GetGlobals().m_settings;
}

Quorvane::Lock::Mutex& GetKavraGlobalsLock()
{
    return GetGlobals().m_globalsLock.Native();
}

Quorvane::Lock::Mutex& GetArchiveLock()
{
    return GetGlobals().m_archiveLock.Native();
}

System_SFile::ArchiveList& GetArchiveList()
{
    return GetGlobals().m_archiveList;
}

Quorvane::DistributedTaskPool* GetDistributedTaskPool()
{
    return &GetGlobals().m_distributedTaskPool;
}

namespace
{
// Copies the value out while the lock is held, so T must not point into the settings. read must
// not throw, because the unlock is a plain call after it.
template <class T, class F> T ReadSetting(F read)
{
    Globals& globals = GetGlobals();
    globals.m_globalsLock.lock();
    T value = read(globals.m_settings);
    globals.m_globalsLock.unlock();
    return value;
}

// The counterpart of ReadSetting. It returns true in every case, which lets the public switches
// pass its result straight on.
template <class F> bool WriteSetting(F write)
{
    Globals& globals = GetGlobals();
    globals.m_globalsLock.lock();
    write(globals.m_settings);
    globals.m_globalsLock.unlock();
    return true;
}
} // namespace

Quorvane::uint32 GetSignatureCheckMode()
{
    return ReadSetting<Quorvane::uint32>([](const System_SFile::KavraGlobals& s)
                                         { return s.signatureCheckMode; });
}

bool IsRawReadDisabled()
{
    return ReadSetting<bool>([](const System_SFile::KavraGlobals& s) { return s.rawReadDisabled; });
}

bool AreAdditionalAttributesDisabled()
{
    return ReadSetting<bool>([](const System_SFile::KavraGlobals& s)
                             { return s.additionalAttributesDisabled; });
}

Quorvane::int32 NextOpenSequence()
{
    // fetch_add gives the value before the addition, so the first caller gets 1. Relaxed order is
    // enough because only the counter's own sequence matters.
    return s_openSequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

RegisterGlobalStorage::RegisterGlobalStorage()
{
    // Set before the registration calls, so that a GetGlobals call made from here on does not
    // register the module a second time through RegisterLazily.
    s_registered.store(true, std::memory_order_release);
    Quorvane::Using::StartUsing("Quorvane::Kavra");
    Quorvane::Using::Register("Quorvane::Kavra", &RegisterGlobalStorage::Shutdown);
    DeclareDependencies();
}

RegisterGlobalStorage::~RegisterGlobalStorage()
{
    Quorvane::Using::StopUsing("Quorvane::Kavra");
}

void RegisterGlobalStorage::Shutdown()
{
    s_globals.Destroy();
}
} // namespace System_KVAGlobals

using namespace System_KVAGlobals;

bool SFileEnableLoadAdditionalAttributes(bool enable)
{
    // The setting is stored inverted: enabling clears the disabled flag, whose default of false
    // means enabled.
    return WriteSetting([enable](System_SFile::KavraGlobals& s)
                        { s.additionalAttributesDisabled = !enable; });
}

bool SFileEnableRawRead(bool enable)
{
    return WriteSetting([enable](System_SFile::KavraGlobals& s) { s.rawReadDisabled = !enable; });
}

bool SFileEnableDirectAccess(Quorvane::uint32 flags)
{
    return WriteSetting([flags](System_SFile::KavraGlobals& s) { s.directAccessFlags = flags; });
}

Quorvane::uint32 BuildDefaultOpenFlags()
{
    // Only the two lowest bits of the direct access flags become open flags: a stored 0x105 gives
    // 0x1.
    return ReadSetting<Quorvane::uint32>([](const System_SFile::KavraGlobals& s)
                                         { return s.directAccessFlags & 0x3u; });
}

void SetReadThreadControlLevel(Quorvane::Kavra::ReadThreadControlLevel level)
{
    s_readThreadControlLevel.store(level, std::memory_order_relaxed);
}

Quorvane::Kavra::ReadThreadControlLevel GetReadThreadControlLevel()
{
    return static_cast<Quorvane::Kavra::ReadThreadControlLevel>(
        s_readThreadControlLevel.load(std::memory_order_relaxed));
}

void SetMaximumDistributedTasks(int maximum)
{
    // A negative maximum counts as 0; a plain cast would turn -1 into 4294967295.
    GetDistributedTaskPool()->SetMaximumTasks(maximum < 0 ? 0u : static_cast<Quorvane::uint32>(maximum));
}

bool SFileSetBasePath(const char* path)
{
    QVN_ASSERTM(path != nullptr, "path != NULL");
    if (path == nullptr)
        return false;
    const unsigned long length = Quorvane::String::Length(path);
    // The 260-byte buffer must also hold an added separator and the terminator. A path of 258
    // characters fills indexes 0 to 257, the separator goes to 258 and the terminator to 259.
    if (length > 258)
    {
        System_SFile::SetError(Quorvane::Kavra::SFILE_ERROR_BAD_PATHNAME,
                               "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    return WriteSetting(
        [path, length](System_SFile::KavraGlobals& s)
        {
            // An empty path restores the process directory. Returning here also keeps the length -
            // 1 index below from wrapping.
            if (length == 0)
            {
                ResetBasePath(s);
                return;
            }
            Quorvane::String::Copy(s.basePath, path, sizeof s.basePath);
            // The added separator follows the path's own style, taken from the first one found:
            // "C:\data" gets a backslash, while "data" has none and gets '/'.
            char separator = '/';
            for (const char* p = path; *p != '\0'; ++p)
                if (*p == '/' || *p == '\\')
                {
                    separator = *p;
                    break;
                }
            if (s.basePath[length - 1] != '/' && s.basePath[length - 1] != '\\')
            {
                s.basePath[length] = separator;
                s.basePath[length + 1] = '\0';
            }
        });
}

bool SFileGetBasePath(char* buffer, Quorvane::uint32 size)
{
    // With no room to write to, the call succeeds and does nothing.
    if (buffer == nullptr || size == 0)
        return true;
    Globals& globals = GetGlobals();
    globals.m_globalsLock.lock();
    Quorvane::String::Copy(buffer, globals.m_settings.basePath, size);
    globals.m_globalsLock.unlock();
    return true;
}

void SFileShutdown()
{
    // Asked first because GetGlobals would construct the globals just to shut them down.
    if (GlobalsConstructed())
    {
        Globals& globals = GetGlobals();
        globals.m_archiveLock.lock();
        const bool empty = globals.m_archiveList.empty();
        // The lock is a member of the globals, so it must be released before they are destroyed
        // below.
        globals.m_archiveLock.unlock();
        QVN_ASSERTM(empty, "!System_KVAGlobals::s_globals.IsConstructed() || "
                           "System_KVAGlobals::s_globals.Get().m_archiveList.empty()");
        // Open archives still point into the list and use the locks: keep
        // the globals rather than leave every handle dangling.
        if (!empty)
            return;
    }
    QVN_ASSERTM(Quorvane::Thread::IsMainThread(), "Thread::IsMainThread()");
    // Reached also when the globals were never constructed, so the zlib buffer is deleted in that
    // case too.
    s_globals.Destroy();
    System_SComp::DeleteZlibAllocBuffer();
}
