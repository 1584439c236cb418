// Log files and the log thread.
//
// Every entry point takes the log mutex for its whole work. Files are written
// through the core file interface into a small buffer per file, so their data
// reaches the disk when the file is closed: by the keep-open rules (the log
// thread checks every 5 seconds), by Flush, or at shutdown.
//
// The run state lives outside the state that shutdown frees, so that a call
// made after shutdown is refused instead of starting the log again, and calls
// in flight are counted so that shutdown frees nothing while one is inside.

#include "Quorvane/Debug.h"
#include "Quorvane/File.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Memory.h"
#include "Quorvane/Process.h"
#include "Quorvane/String.h"
#include "Quorvane/Sys/ThreadSafety.h"
#include "Quorvane/Thread.h"
#include "System/Log/LogPriv.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace System_Log
{
namespace
{
using Quorvane::uint32;
using Quorvane::Log::k_maxClass;
using Quorvane::Log::k_maxOpen;
using Quorvane::Log::TextFunction;
using Quorvane::Time::Time;
using Quorvane::Time::TimeRec;

constexpr uint32 k_defaultKeepOpen = 30000;
constexpr uint32 k_defaultKeepActive = 15000;
constexpr uint32 k_flushPeriod = 5000;
constexpr std::size_t k_streamBuffer = 4096;
constexpr int k_pathMax = 1024;
const char k_rule[] = "#-----------------------------------------------------------";

struct ClassPrefs
{
    const char* mode = nullptr;
    TextFunction preamble = nullptr;
    TextFunction dayHeader = nullptr;
    bool disabled = false;
    bool noTimestamp = false;
    uint32 keepOpen = 0;
    uint32 keepActive = 0;
    /// Owned copy, ending in '/'.
    char* logDir = nullptr;
};

// An open log file with the bytes not yet handed to it.
struct LogStream
{
    Quorvane::File::StreamRecord* file = nullptr;
    std::string pending;
};

struct Slot
{
    std::string name;
    std::string path;
    LogStream* stream = nullptr;
    int logClass = 0;
    uint32 openTime = 0;
    uint32 lastWrite = 0;
    bool preambleWritten = false;
    bool binary = false;
};

struct Globals
{
    Time startTime = 0;
    /// The millisecond clock at the start: the log thread's first period counts from here.
    uint32 started = 0;
    Slot slots[k_maxOpen];
    /// Created at start and destroyed at shutdown, with the record.
    Quorvane::Lock::Capability<Quorvane::Lock::Mutex> mutex;
    Quorvane::Thread::ThreadRecord* thread = nullptr;
    bool threadStarted = false;
    std::atomic<bool> threadEnded{false};
    /// Set when logs of the process directory moved to the state folder;
    /// written once into the first file opened afterwards.
    std::string movedNotice;
    bool movedNoticeWritten = false;
};

// 0 not started, 1 running, -1 shut down.
std::atomic<int> s_state{0};
// Calls between Acquire and Release.
std::atomic<int> s_inside{0};
// Serialises start and shutdown.
std::mutex s_lifeMutex;
std::atomic<Globals*> s_LogGlobals{nullptr};

// The log mutex of the running log: held from Acquire to Release, and by
// shutdown while it closes the files.
Quorvane::Lock::Capability<Quorvane::Lock::Mutex>& LogMutex()
{
    return s_LogGlobals.load()->mutex;
}

// The class table, grown by Init and freed at shutdown; guarded by the log
// mutex.
std::vector<ClassPrefs>* s_Prefs QVN_GUARDED_BY(LogMutex()) QVN_PT_GUARDED_BY(LogMutex()) = nullptr;
std::atomic<int> s_nextClass{4};
std::atomic<uint32 (*)()> s_clock{nullptr};
std::atomic<Time (*)()> s_wallClock{nullptr};

uint32 Clock()
{
    if (auto clock = s_clock.load(std::memory_order_acquire))
        return clock();
    return Quorvane::Time::Milliseconds();
}

Time WallNow()
{
    if (auto now = s_wallClock.load(std::memory_order_acquire))
        return now();
    return Quorvane::Time::GetTimestamp();
}

TimeRec Broken(Time time)
{
    TimeRec rec{};
    Quorvane::Time::BreakTime(time, rec);
    return rec;
}

char* AllocateText(std::size_t size)
{
    return static_cast<char*>(Quorvane::Memory::Allocate(size));
}

char* DefaultPreamble()
{
    const Globals* g = s_LogGlobals.load(std::memory_order_acquire);
    const TimeRec start = Broken(g != nullptr ? g->startTime : WallNow());
    char computer[256];
    Quorvane::Process::GetComputerName(computer, sizeof(computer));
    char* text = AllocateText(4096);
    Quorvane::String::Format(
        text, 4096, "\n%s\n# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n%s\n",
        k_rule, start.m_year, start.m_month, start.m_day, start.m_hour, start.m_minute, start.m_second,
        start.m_nanoseconds / 100000, computer, k_rule);
    return text;
}

char* DefaultDayHeader()
{
    const TimeRec now = Broken(WallNow());
    char computer[256];
    Quorvane::Process::GetComputerName(computer, sizeof(computer));
    char* text = AllocateText(4096);
    Quorvane::String::Format(text, 4096, "\n%s\n# %04d-%02d-%02d\n# system: %s\n%s\n", k_rule, now.m_year,
                             now.m_month, now.m_day, computer, k_rule);
    return text;
}

char* CopyDirectory(const char* text)
{
    if (text == nullptr)
        return nullptr;
    const std::size_t length = std::strlen(text);
    char* copy = AllocateText(length + 2);
    Quorvane::String::MakeUnivPath(text, copy, static_cast<int>(length + 1));
    if (length == 0 || copy[length - 1] != '/')
    {
        // A directory must end with a separator; one is added after the report.
        Quorvane::Debug::Assert("logdir[len - 2] == '\\\\' || logdir[len - 2] == '/'", __FILE__, __LINE__);
        copy[length] = '/';
        copy[length + 1] = '\0';
    }
    return copy;
}

char* ProcessDirectory()
{
    char folder[k_pathMax];
    if (!Quorvane::Process::GetProcessDirectory(folder, sizeof(folder)))
        return nullptr;
    return CopyDirectory(folder);
}

// Makes sure the class table reaches the class; the first growth fills the
// predefined classes 0 to 3.
bool Init(int logClass) QVN_REQUIRES(LogMutex())
{
    if (logClass < 0 || logClass >= k_maxClass)
    {
        Quorvane::Debug::Assert("logClass < MAX_CLASS", __FILE__, __LINE__);
        return false;
    }
    if (s_Prefs == nullptr)
        s_Prefs = new std::vector<ClassPrefs>;
    if (static_cast<std::size_t>(logClass) < s_Prefs->size())
        return true;
    const bool first = s_Prefs->empty();
    s_Prefs->resize(static_cast<std::size_t>(std::max(logClass, 4)) + 1);
    if (first)
    {
        ClassPrefs& defaults = (*s_Prefs)[0];
        defaults.mode = "a";
        defaults.preamble = DefaultPreamble;
        defaults.dayHeader = DefaultDayHeader;
        defaults.keepOpen = k_defaultKeepOpen;
        defaults.keepActive = k_defaultKeepActive;
        defaults.logDir = ProcessDirectory();
        for (int c = 1; c <= 3; ++c)
        {
            ClassPrefs& copy = (*s_Prefs)[static_cast<std::size_t>(c)];
            copy = defaults;
            copy.logDir = CopyDirectory(defaults.logDir);
        }
        (*s_Prefs)[1].keepOpen = 1;
        (*s_Prefs)[2].keepOpen = 1;
        (*s_Prefs)[3].disabled = true;
    }
    return true;
}

const ClassPrefs& Prefs(int logClass) QVN_REQUIRES(LogMutex())
{
    return (*s_Prefs)[static_cast<std::size_t>(logClass)];
}

bool IsEnabled(int logClass) QVN_REQUIRES(LogMutex())
{
    return !Prefs(logClass).disabled && !Prefs(0).disabled;
}

bool AddTimestamp(int logClass) QVN_REQUIRES(LogMutex())
{
    return !Prefs(logClass).noTimestamp && !Prefs(0).noTimestamp;
}

const char* GetMode(int logClass) QVN_REQUIRES(LogMutex())
{
    const char* mode = Prefs(logClass).mode != nullptr ? Prefs(logClass).mode : Prefs(0).mode;
    return mode != nullptr && *mode != '\0' ? mode : "a";
}

char* CallText(TextFunction own, TextFunction fallback)
{
    const TextFunction function = own != nullptr ? own : fallback;
    return function != nullptr ? function() : nullptr;
}

uint32 KeepOpenTime(int logClass) QVN_REQUIRES(LogMutex())
{
    return Prefs(logClass).keepOpen != 0 ? Prefs(logClass).keepOpen : Prefs(0).keepOpen;
}

uint32 KeepActiveTime(int logClass) QVN_REQUIRES(LogMutex())
{
    return Prefs(logClass).keepActive != 0 ? Prefs(logClass).keepActive : Prefs(0).keepActive;
}

void FreeClasses() QVN_REQUIRES(LogMutex())
{
    if (s_Prefs == nullptr)
        return;
    for (ClassPrefs& prefs : *s_Prefs)
        Quorvane::Memory::Free(prefs.logDir);
    delete s_Prefs;
    s_Prefs = nullptr;
}

// ---------------------------------------------------------------------------
// Streams

void Drain(LogStream* stream)
{
    std::size_t done = 0;
    while (done < stream->pending.size())
    {
        const int chunk = static_cast<int>(std::min<std::size_t>(stream->pending.size() - done, 1 << 20));
        if (!Quorvane::File::Write(stream->file, stream->pending.data() + done, chunk))
            break;
        done += static_cast<std::size_t>(chunk);
    }
    stream->pending.clear();
}

void Put(LogStream* stream, const char* bytes, std::size_t length)
{
    stream->pending.append(bytes, length);
    if (stream->pending.size() >= k_streamBuffer)
        Drain(stream);
}

void CloseStream(Slot& slot)
{
    if (slot.stream == nullptr)
        return;
    Drain(slot.stream);
    Quorvane::File::Close(slot.stream->file);
    delete slot.stream;
    slot.stream = nullptr;
}

LogStream* OpenStream(const char* path, const char* mode, bool binary)
{
    namespace Mode = Quorvane::File::Mode;
    // Log files never take the write lock: other processes may log to them too.
    int flags = Mode::writenolock;
    if (binary || mode[0] == 'a')
        flags |= Mode::append | Mode::appendwrites;
    else if (mode[0] == 'w')
        flags |= Mode::create;
    else
        flags |= Mode::mustexist;
    Quorvane::File::StreamRecord* file = nullptr;
    if (!Quorvane::File::Open(path, flags, file))
        return nullptr;
    auto* stream = new LogStream;
    stream->file = file;
    return stream;
}

// ---------------------------------------------------------------------------
// Slots

int FindBest(Globals* g, const char* name, uint32 now)
{
    int empty = -1;
    int closed = -1;
    int open = -1;
    uint32 closedAge = 0;
    uint32 openAge = 0;
    for (int i = 0; i < k_maxOpen; ++i)
    {
        const Slot& slot = g->slots[i];
        if (slot.name.empty())
        {
            if (empty < 0)
                empty = i;
            continue;
        }
        if (slot.name == name)
            return i;
        const uint32 age = now - slot.lastWrite;
        if (slot.stream == nullptr)
        {
            if (closed < 0 || age > closedAge)
            {
                closed = i;
                closedAge = age;
            }
        }
        else if (open < 0 || age > openAge)
        {
            open = i;
            openAge = age;
        }
    }
    const int index = empty >= 0 ? empty : closed >= 0 ? closed : open;
    if (index < 0 || index >= k_maxOpen)
        Quorvane::Debug::Assert("index >= 0 && index < MAX_OPEN", __FILE__, __LINE__);
    if (index == open)
        CloseStream(g->slots[index]);
    return index;
}

// A log folder inside the process directory that cannot be made or written
// (a program installed in a system folder, a read-only volume) gives way to
// the same path inside the program's folder of the XDG state folder.
void MoveToStateFolderWhenUnwritable(Globals* g, char* path, int size)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return;
    const std::string folder(path, static_cast<std::size_t>(slash - path) + 1);
    if (::access(folder.c_str(), W_OK) == 0)
        return;
    char processDirectory[k_pathMax];
    char exe[k_pathMax];
    char state[k_pathMax];
    if (!Quorvane::Process::GetProcessDirectory(processDirectory, sizeof(processDirectory)))
        return;
    const std::size_t inside = std::strlen(processDirectory);
    if (inside == 0 || std::strncmp(path, processDirectory, inside) != 0)
        return;
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (length <= 0 ||
        !Quorvane::Process::FindFolder(Quorvane::Process::Folder::State, true, state, sizeof(state)))
        return;
    exe[length] = '\0';
    const char* program = std::strrchr(exe, '/');
    const std::string base = std::string(state) + "/" + (program != nullptr ? program + 1 : exe) + "/";
    const std::string moved = base + (path + inside);
    if (moved.size() + 1 > static_cast<std::size_t>(size))
        return;
    Quorvane::File::CreateDirectory(moved.substr(0, moved.rfind('/') + 1).c_str(), true);
    if (g->movedNotice.empty())
        g->movedNotice = "Logs of " + std::string(processDirectory) +
                         " cannot be written there; they go to " + base + "\n";
    std::memcpy(path, moved.c_str(), moved.size() + 1);
}

bool ExpandLocked(Globals* g, int logClass, const char* name, char* out, int outSize, bool createFolders)
    QVN_REQUIRES(LogMutex())
{
    if (name == nullptr || out == nullptr || outSize < 1)
        return false;
    out[0] = '\0';
    const TimeRec start = Broken(g->startTime);

    std::string copy(name, std::min<std::size_t>(std::strlen(name), k_pathMax - 1));
    Quorvane::String::MakeNativePath(copy);
    const std::size_t slash = copy.rfind('/');
    const bool hasFolder = slash != std::string::npos;
    const std::string folder = hasFolder ? copy.substr(0, slash) : std::string();
    const std::string file = hasFolder ? copy.substr(slash + 1) : copy;
    if (file.empty())
    {
        Quorvane::Debug::Assert("*logNameFile != 0", __FILE__, __LINE__);
        return false;
    }

    std::string prefix;
    if (!(hasFolder && Quorvane::File::IsAbsolutePath(copy.c_str())))
    {
        const char* defaults = Prefs(0).logDir;
        const char* own = Prefs(logClass).logDir != nullptr ? Prefs(logClass).logDir : defaults;
        if (logClass == 0 || own == defaults)
            prefix = defaults != nullptr ? defaults : "";
        else if (Quorvane::File::IsAbsolutePath(own) || defaults == nullptr ||
                 !Quorvane::File::IsAbsolutePath(defaults))
            prefix = own;
        else
        {
            prefix = defaults;
            prefix += own;
            if (prefix.size() > 511)
                prefix.resize(511);
        }
    }
    if (!prefix.empty() && prefix.back() != '/')
        Quorvane::Debug::Assert("logPrefix[0] == 0 || logPrefix[String::Length(logPrefix) - 1] == '/'",
                                __FILE__, __LINE__);

    std::string result = prefix;
    if (hasFolder)
        result += folder + "/";
    if (result.size() + 20 >= static_cast<std::size_t>(outSize))
        return false;
    if (createFolders && !result.empty())
        Quorvane::File::CreateDirectory(result.c_str(), true);

    for (std::size_t i = 0; i < file.size() && result.size() + 20 < static_cast<std::size_t>(outSize); ++i)
    {
        if (file[i] != '%')
        {
            result += file[i];
            continue;
        }
        const char token = i + 1 < file.size() ? file[i + 1] : '\0';
        char digits[32] = {};
        if (token == 'T')
            Quorvane::String::Format(digits, sizeof(digits), "%02d%02d%02d-%02d%02d%02d", start.m_year % 100,
                                     start.m_month, start.m_day, start.m_hour, start.m_minute,
                                     start.m_second);
        else if (token == 'Y')
            Quorvane::String::Format(digits, sizeof(digits), "%02d%02d%02d", start.m_year % 100,
                                     start.m_month, start.m_day);
        else if (token == '%')
            digits[0] = '%';
        // Any other character after '%' is dropped with it.
        result += digits;
        if (token != '\0')
            ++i;
    }
    // The copy above stops 20 bytes short of the end; a result that still
    // does not fit is refused rather than cut.
    if (result.size() >= static_cast<std::size_t>(outSize))
    {
        Quorvane::Debug::Assert("d < expand + expandMax", __FILE__, __LINE__);
        return false;
    }
    Quorvane::String::MakeNativePath(result.c_str(), out, outSize);
    if (createFolders)
        MoveToStateFolderWhenUnwritable(g, out, outSize);
    return true;
}

// Copies a name or path into its slot. Each slot owns its texts, so no text
// moves when another slot changes, and no shared pool needs rebuilding.
void Intern(std::string& field, const char* text)
{
    field.assign(text);
}

// The slot that writes name, with its file open; -1 when it cannot be opened.
int Reopen(Globals* g, int logClass, const char* name, bool binary) QVN_REQUIRES(LogMutex())
{
    const uint32 now = Clock();
    const int index = FindBest(g, name, now);
    Slot& slot = g->slots[index];
    if (slot.stream != nullptr && slot.binary == binary && slot.name == name)
        return index;
    CloseStream(slot);
    slot.binary = binary;

    char path[k_pathMax];
    if (!ExpandLocked(g, logClass, name, path, sizeof(path), true))
        return -1;
    Intern(slot.name, name);
    Intern(slot.path, path);
    slot.openTime = now;
    slot.lastWrite = now;
    slot.logClass = logClass;

    const char* mode = binary ? "ab" : GetMode(logClass);
    const bool existed = mode[0] == 'a' && Quorvane::File::Exists(path) == Quorvane::File::k_kindFile;
    slot.stream = OpenStream(path, mode, binary);
    if (slot.stream == nullptr)
        return -1;

    char* header = nullptr;
    if (!slot.preambleWritten)
    {
        header = CallText(Prefs(logClass).preamble, Prefs(0).preamble);
        slot.preambleWritten = true;
    }
    else if (!existed)
        header = CallText(Prefs(logClass).dayHeader, Prefs(0).dayHeader);
    if (header != nullptr)
    {
        Put(slot.stream, header, std::strlen(header));
        Quorvane::Memory::Free(header);
    }
    if (!g->movedNotice.empty() && !g->movedNoticeWritten && !binary)
    {
        Put(slot.stream, g->movedNotice.data(), g->movedNotice.size());
        g->movedNoticeWritten = true;
    }
    return index;
}

void WriteTime(LogStream* stream)
{
    const TimeRec now = Broken(WallNow());
    char text[32];
    const int length = Quorvane::String::Format(text, sizeof(text), "%02d:%02d:%02d.%04d ", now.m_hour,
                                                now.m_minute, now.m_second, now.m_nanoseconds / 100000);
    Put(stream, text, static_cast<std::size_t>(std::min<int>(length, sizeof(text) - 1)));
}

void FlushLogs(Globals* g, bool closeAll) QVN_REQUIRES(LogMutex())
{
    const uint32 now = Clock();
    for (Slot& slot : g->slots)
    {
        if (slot.stream == nullptr)
            continue;
        if (closeAll || now - slot.openTime > KeepOpenTime(slot.logClass) ||
            now - slot.lastWrite > KeepActiveTime(slot.logClass))
            CloseStream(slot);
    }
}

// ---------------------------------------------------------------------------
// Start, entry and shutdown

// Enters the log for a call: starts it when needed, counts the call and
// takes the log mutex. Null (nothing held) when the log is shut down or the
// class is out of range.
Globals* Acquire(int logClass) QVN_TRY_ACQUIRE(true, LogMutex());
// Leaves what Acquire entered.
void Release() QVN_RELEASE(LogMutex());

uint32 LogThread(void* parameter)
{
    auto* g = static_cast<Globals*>(parameter);
    uint32 last = g->started;
    while (s_state.load() >= 1)
    {
        Quorvane::Process::Sleep(100);
        const uint32 now = Clock();
        if (now - last <= k_flushPeriod)
            continue;
        last = now;
        if (Globals* held = Acquire(0))
        {
            FlushLogs(held, false);
            Release();
        }
    }
    g->threadEnded.store(true);
    return 0;
}

void Start()
{
    std::lock_guard<std::mutex> hold(s_lifeMutex);
    if (s_state.load() != 0)
        return;
    auto* g = new Globals;
    g->startTime = WallNow();
    g->started = Clock();
    Quorvane::Lock::MutexCreate(g->mutex.Native());
    s_LogGlobals.store(g);
    EnsureModuleRegistered();
    s_state.store(1);
    g->threadStarted = Quorvane::Thread::Create(LogThread, g, &g->thread, "Quorvane Log Thread", 0, 65536) &&
                       g->thread != nullptr;
}

Globals* Acquire(int logClass)
{
    s_inside.fetch_add(1);
    if (s_state.load() == 0)
        Start();
    if (s_state.load() != 1)
    {
        s_inside.fetch_sub(1);
        return nullptr;
    }
    LogMutex().lock();
    if (!Init(logClass))
    {
        Release();
        return nullptr;
    }
    return s_LogGlobals.load();
}

void Release()
{
    LogMutex().unlock();
    s_inside.fetch_sub(1);
}

// A hook after each write; closing is left to the keep times, which the log
// thread's flush checks, so it does nothing.
void CheckClose(int /*logClass*/) {}

int Emit(int logClass, const char* name, bool binary, const char* bytes, std::size_t length)
{
    Globals* g = Acquire(logClass);
    if (g == nullptr)
        return 0;
    int taken = 0;
    if (name != nullptr && IsEnabled(logClass))
    {
        // One slot per file, however its separators are written: two slots
        // buffering into one file would mix up the order of its lines.
        std::string key(name);
        Quorvane::String::MakeNativePath(key);
        const int index = Reopen(g, logClass, key.c_str(), binary);
        if (index >= 0)
        {
            Slot& slot = g->slots[index];
            if (AddTimestamp(logClass))
                WriteTime(slot.stream);
            Put(slot.stream, bytes, length);
            slot.lastWrite = Clock();
            CheckClose(logClass);
            taken = 1;
        }
    }
    Release();
    return taken;
}

std::atomic<bool> s_registered{false};
std::once_flag s_lazyOnce;
LogUse* s_lazyUse = nullptr;

void ReleaseLazyUse()
{
    delete s_lazyUse;
    s_lazyUse = nullptr;
}
} // namespace

LogUse::LogUse() : ScopedUse("Quorvane::Log", &ShutdownProc)
{
    Quorvane::Using::DependsOn("Quorvane::Log", "Quorvane::Time");
    s_registered.store(true);
}

void EnsureModuleRegistered()
{
    std::call_once(s_lazyOnce,
                   []
                   {
                       if (s_registered.load())
                           return;
                       s_lazyUse = new LogUse;
                       // Runs before the static objects go, so the log closes its files
                       // while the file module still works.
                       std::atexit(ReleaseLazyUse);
                   });
}

void ShutdownProc()
{
    std::lock_guard<std::mutex> hold(s_lifeMutex);
    const int previous = s_state.exchange(-1);
    Globals* g = s_LogGlobals.load();
    if (previous != 1 || g == nullptr)
        return;
    if (g->threadStarted)
    {
        if (!g->threadEnded.load())
            Quorvane::Thread::WaitForever(g->thread);
        Quorvane::Thread::Close(g->thread);
        g->thread = nullptr;
    }
    // Calls that got in before the state changed finish first.
    while (s_inside.load() != 0)
        Quorvane::Process::Sleep(1);
    {
        Quorvane::Lock::CapabilityHold<Quorvane::Lock::Mutex> locked(LogMutex());
        FlushLogs(g, true);
        FreeClasses();
    }
    Quorvane::Lock::MutexDestroy(g->mutex.Native());
    s_LogGlobals.store(nullptr);
    delete g;
}

void SetClockForTesting(uint32 (*milliseconds)())
{
    s_clock.store(milliseconds, std::memory_order_release);
}

void SetWallClockForTesting(Time (*now)())
{
    s_wallClock.store(now, std::memory_order_release);
}

void RestartForTesting()
{
    std::lock_guard<std::mutex> hold(s_lifeMutex);
    if (s_state.load() == -1 && s_LogGlobals.load() == nullptr)
    {
        s_nextClass.store(4);
        s_state.store(0);
    }
}

bool LogThreadRunning()
{
    std::lock_guard<std::mutex> hold(s_lifeMutex);
    const Globals* g = s_LogGlobals.load();
    return g != nullptr && g->threadStarted && !g->threadEnded.load();
}
} // namespace System_Log

namespace Quorvane::Log
{
int Printf(int logClass, const char* name, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int taken = VPrintf(logClass, name, format, args);
    va_end(args);
    return taken;
}

int VPrintf(int logClass, const char* name, const char* format, va_list args)
{
    if (format == nullptr)
        return 0;
    char small[1024];
    va_list again;
    va_copy(again, args);
    const int length = String::VFormat(small, sizeof(small), format, args);
    int taken = 0;
    if (length < static_cast<int>(sizeof(small)))
        taken = System_Log::Emit(logClass, name, false, small, static_cast<std::size_t>(std::max(length, 0)));
    else
    {
        std::string large(static_cast<std::size_t>(length) + 1, '\0');
        String::VFormat(large.data(), static_cast<unsigned int>(large.size()), format, again);
        taken = System_Log::Emit(logClass, name, false, large.data(), static_cast<std::size_t>(length));
    }
    va_end(again);
    return taken;
}

int Write(int logClass, const char* name, const void* bytes, int length)
{
    if (bytes == nullptr || length < 0)
        return 0;
    return System_Log::Emit(logClass, name, true, static_cast<const char*>(bytes),
                            static_cast<std::size_t>(length));
}

void Flush(int logClass)
{
    if (System_Log::Globals* g = System_Log::Acquire(logClass))
    {
        System_Log::FlushLogs(g, true);
        System_Log::Release();
    }
}

void Service()
{
    if (System_Log::Globals* g = System_Log::Acquire(0))
    {
        System_Log::FlushLogs(g, false);
        System_Log::Release();
    }
}

int NewClass()
{
    const int logClass = System_Log::s_nextClass.fetch_add(1);
    if (System_Log::Acquire(logClass) != nullptr)
    {
        System_Log::Release();
        return logClass;
    }
    return -1;
}

void SetPref(int logClass, int pref, PrefValue value)
{
    System_Log::Globals* g = System_Log::Acquire(logClass);
    if (g == nullptr)
        return;
    System_Log::ClassPrefs& prefs = (*System_Log::s_Prefs)[static_cast<std::size_t>(logClass)];
    switch (pref)
    {
    case k_prefMode:
        prefs.mode = value.text;
        break;
    case k_prefPreamble:
        prefs.preamble = value.function;
        break;
    case k_prefDayHeader:
        prefs.dayHeader = value.function;
        break;
    case k_prefDisabled:
        prefs.disabled = value.flag;
        break;
    case k_prefNoTimestamp:
        prefs.noTimestamp = value.flag;
        break;
    case k_prefKeepOpen:
        prefs.keepOpen = value.milliseconds;
        break;
    case k_prefKeepActive:
        prefs.keepActive = value.milliseconds;
        break;
    case k_prefLogDir:
        Memory::Free(prefs.logDir);
        prefs.logDir = System_Log::CopyDirectory(value.text);
        break;
    default:
        break;
    }
    System_Log::Release();
}

bool Expand(int logClass, const char* name, char* out, int outSize, bool createFolders)
{
    System_Log::Globals* g = System_Log::Acquire(logClass);
    if (g == nullptr)
        return false;
    const bool ok = System_Log::ExpandLocked(g, logClass, name, out, outSize, createFolders);
    System_Log::Release();
    return ok;
}
} // namespace Quorvane::Log
