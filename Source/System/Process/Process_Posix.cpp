// Process services on Linux: the bundle path from /proc/self/exe, the
// well-known folders from the XDG base directories, temporary folders and
// files, the machine name, running programs from /proc, and sleeping.

#include "Quorvane/Process.h"

#include "Quorvane/String.h"
#include "Quorvane/Sys/Allocator_STL.h"
#include "Quorvane/Time.h"
#include "System/Process/ProcessPriv.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace System_Process
{
using Quorvane::uint32;
namespace String = Quorvane::String;

namespace
{
constexpr int k_pathMax = 1024;
// Room for a program's path as /proc/<pid>/exe gives it.
constexpr size_t k_executableMax = 4096;

// Copies src into a caller's buffer, cut at size - 1; nothing for a null
// buffer or a size below 1.
void CopyOut(char* buffer, int size, const char* src)
{
    if (buffer != nullptr && size >= 1)
        String::Copy(buffer, src, static_cast<unsigned long>(size));
}

// snprintf that reports whether the whole text fitted.
__attribute__((format(printf, 3, 4))) bool FormatWhole(char* out, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out, size, format, args);
    va_end(args);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// The executable of a process ("/proc/self/exe" or "/proc/<pid>/exe"), with
// the " (deleted)" mark of a replaced program file removed.
bool ReadExecutable(const char* link, char (&exe)[k_executableMax])
{
    const ssize_t n = readlink(link, exe, sizeof(exe) - 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(exe) - 1)
        return false;
    exe[n] = '\0';
    static const char k_deleted[] = " (deleted)";
    const size_t markLength = sizeof(k_deleted) - 1;
    const size_t length = static_cast<size_t>(n);
    if (length > markLength && std::strcmp(exe + length - markLength, k_deleted) == 0)
        exe[length - markLength] = '\0';
    return true;
}

// The length of the Name.app prefix of exe when exe is a program at
// Name.app/Contents/MacOS/<program>; 0 otherwise.
size_t BundlePrefixLength(const char* exe)
{
    const char* name = std::strrchr(exe, '/');
    if (name == nullptr)
        return 0;
    static const char k_inside[] = "/Contents/MacOS";
    const size_t insideLength = sizeof(k_inside) - 1;
    const size_t folderLength = static_cast<size_t>(name - exe);
    if (folderLength <= insideLength ||
        std::strncmp(exe + folderLength - insideLength, k_inside, insideLength) != 0)
        return 0;
    const size_t bundleLength = folderLength - insideLength;
    if (bundleLength < 5 || !String::EqualI(exe + bundleLength - 4, ".app", 4) ||
        exe[bundleLength - 5] == '/')
        return 0;
    return bundleLength;
}

// The user's home folder: $HOME when it is an absolute path, else the
// password database's entry.
bool HomeFolder(char* out, size_t size)
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return FormatWhole(out, size, "%s%s", home, "");
    struct passwd entry;
    struct passwd* found = nullptr;
    char scratch[4096];
    if (getpwuid_r(geteuid(), &entry, scratch, sizeof(scratch), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return false;
    return FormatWhole(out, size, "%s%s", found->pw_dir, "");
}

// An XDG base directory: the variable when it holds an absolute path (the
// XDG rules ignore relative ones), else the home folder joined with fallback.
bool XdgFolder(const char* variable, const char* fallback, char* out, size_t size)
{
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/')
        return FormatWhole(out, size, "%s%s", value, "");
    char home[k_pathMax];
    return HomeFolder(home, sizeof(home)) && FormatWhole(out, size, "%s/%s", home, fallback);
}

// Removes trailing separators, keeping a lone "/".
void StripTrailingSlashes(char* path)
{
    size_t length = std::strlen(path);
    while (length > 1 && path[length - 1] == '/')
        path[--length] = '\0';
}

// True when path names a folder (following links, as the user may have
// placed a link to a folder elsewhere).
bool IsFolder(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates path and its missing parents with the given mode; a folder that
// exists already counts as made.
bool MakeFolders(const char* path, mode_t mode)
{
    char partial[k_pathMax];
    if (String::Copy(partial, path, sizeof(partial)) != std::strlen(path))
        return false;
    for (char* p = partial + 1;; ++p)
    {
        if (*p != '/' && *p != '\0')
            continue;
        const char saved = *p;
        *p = '\0';
        if (mkdir(partial, mode) != 0 && (errno != EEXIST || !IsFolder(partial)))
            return false;
        *p = saved;
        if (saved == '\0')
            return true;
    }
}

// True when path is a real folder (not a link) owned by this user and
// closed to everyone else.
bool IsPrivateFolder(const char* path)
{
    struct stat info;
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 0077) == 0;
}

// Eight upper-case hexadecimal digits, or letters and digits for file names.
bool RandomHex32(uint32* value)
{
    return SecureRandom(value, sizeof(*value));
}

bool RandomNameCharacters(char* out, size_t count)
{
    static const char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[16];
    if (count > sizeof(bytes) || !SecureRandom(bytes, count))
        return false;
    for (size_t i = 0; i < count; ++i)
        out[i] = k_alphabet[bytes[i] % (sizeof(k_alphabet) - 1)];
    return true;
}

// The process's temporary-items folder and the base folder it was made in.
// A change of $TMPDIR (or the folder's removal) makes a new one.
std::mutex s_tempMutex;
char s_tempPath[k_pathMax];
char s_tempBase[k_pathMax];

bool TemporaryItemsFolder(char* out, size_t size)
{
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0')
        base = "/tmp";
    char wanted[k_pathMax];
    if (!FormatWhole(wanted, sizeof(wanted), "%s%s", base, ""))
        return false;
    StripTrailingSlashes(wanted);

    std::lock_guard<std::mutex> hold(s_tempMutex);
    if (s_tempPath[0] == '\0' || std::strcmp(s_tempBase, wanted) != 0 || !IsPrivateFolder(s_tempPath))
    {
        char made[k_pathMax];
        const char* separator = std::strcmp(wanted, "/") == 0 ? "" : "/";
        if (!FormatWhole(made, sizeof(made), "%s%squorvane-items-XXXXXX", wanted, separator))
            return false;
        if (mkdtemp(made) == nullptr)
            return false;
        String::Copy(s_tempPath, made, sizeof(s_tempPath));
        String::Copy(s_tempBase, wanted, sizeof(s_tempBase));
    }
    return FormatWhole(out, size, "%s%s", s_tempPath, "");
}

void NanosleepMicroseconds(uint32 microseconds)
{
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(microseconds / 1000000u);
    remaining.tv_nsec = static_cast<long>(microseconds % 1000000u) * 1000;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
    {
    }
}

std::atomic<uint32> s_randomState{0};
std::once_flag s_randomSeeded;
} // namespace

bool ProcessPathFromExecutable(const char* exe, char* out, int size)
{
    if (exe == nullptr || out == nullptr || size < 1)
        return false;
    const char* name = std::strrchr(exe, '/');
    if (name == nullptr)
        return false;
    size_t length = BundlePrefixLength(exe);
    if (length == 0)
        length = name == exe ? 1 : static_cast<size_t>(name - exe); // the program's folder ("/" at the top)
    const size_t kept = std::min(length, static_cast<size_t>(size - 1));
    std::memcpy(out, exe, kept);
    out[kept] = '\0';
    return true;
}

bool ProcessDirectoryFromExecutable(const char* exe, char* out, int size)
{
    if (exe == nullptr || out == nullptr || size < 1)
        return false;
    const char* name = std::strrchr(exe, '/');
    if (name == nullptr)
        return false;
    // A bundle lies in the process directory; a program without one is in
    // its own: the folder that holds it, never the folder above.
    size_t end = BundlePrefixLength(exe);
    if (end != 0)
    {
        while (end > 0 && exe[end - 1] != '/')
            --end;
    }
    else
        end = static_cast<size_t>(name - exe) + 1;
    const size_t kept = std::min(end, static_cast<size_t>(size - 1));
    std::memcpy(out, exe, kept);
    out[kept] = '\0';
    return true;
}

bool BundleLocationFromExecutable(const char* exe, char* out, int size)
{
    if (exe == nullptr || out == nullptr || size < 1 || exe[0] != '/')
        return false;
    size_t length = BundlePrefixLength(exe);
    if (length == 0)
        length = std::strlen(exe);
    const size_t kept = std::min(length, static_cast<size_t>(size - 1));
    std::memcpy(out, exe, kept);
    out[kept] = '\0';
    return true;
}

bool PathIsInBundle(const char* path, const char* bundle)
{
    if (path == nullptr || bundle == nullptr || bundle[0] == '\0')
        return false;
    const unsigned long length = String::Length(bundle);
    if (String::Length(path) < length || !String::EqualI(path, bundle, length))
        return false;
    return path[length] == '\0' || path[length] == '/';
}

void SleepInSlices(uint32 milliseconds, void (*sleepMicroseconds)(uint32 microseconds))
{
    while (milliseconds > 3999999u)
    {
        sleepMicroseconds(4000000000u);
        milliseconds -= 4000000u;
    }
    sleepMicroseconds(milliseconds * 1000u);
}

bool ParseKernelRelease(const char* release, Quorvane::Process::SystemVersion& version)
{
    if (release == nullptr || *release < '0' || *release > '9')
        return false;
    int parts[3] = {0, 0, 0};
    const char* p = release;
    for (int i = 0; i < 3; ++i)
    {
        if (*p < '0' || *p > '9')
            break;
        long value = 0;
        while (*p >= '0' && *p <= '9')
        {
            value = value * 10 + (*p - '0');
            if (value > 0x7FFFFFFF)
                value = 0x7FFFFFFF;
            ++p;
        }
        parts[i] = static_cast<int>(value);
        if (*p != '.')
            break;
        ++p;
    }
    version.major = parts[0];
    version.minor = parts[1];
    version.bugfix = parts[2];
    return true;
}

bool SecureRandom(void* buffer, unsigned long length)
{
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (length > 0)
    {
        const ssize_t got = getrandom(out, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        length -= static_cast<unsigned long>(got);
    }
    return true;
}
} // namespace System_Process

namespace Quorvane::Process
{
bool Sleep(uint32 milliseconds)
{
    if (milliseconds == 0)
        sched_yield();
    else
        System_Process::SleepInSlices(milliseconds, System_Process::NanosleepMicroseconds);
    return true;
}

int GetCurrentProcessID()
{
    return static_cast<int>(getpid());
}

bool GetProcessPath(char* buffer, int size)
{
    if (buffer == nullptr || size < 1)
        return false;
    System_Autorelease::ScopedPool pool;
    char exe[System_Process::k_executableMax];
    return System_Process::ReadExecutable("/proc/self/exe", exe) &&
           System_Process::ProcessPathFromExecutable(exe, buffer, size);
}

bool GetProcessDirectory(char* buffer, int size)
{
    if (buffer == nullptr || size < 1)
        return false;
    // No heap: the assertion handler asks for this folder, also when the
    // heap is exhausted.
    char exe[System_Process::k_executableMax];
    return System_Process::ReadExecutable("/proc/self/exe", exe) &&
           System_Process::ProcessDirectoryFromExecutable(exe, buffer, size);
}

bool FindFolder(Folder folder, bool create, char* buffer, int size)
{
    if (buffer == nullptr || size < 1)
        return false;
    char path[System_Process::k_pathMax];
    bool found = false;
    switch (folder)
    {
    case Folder::Preferences:
        found = System_Process::XdgFolder("XDG_CONFIG_HOME", ".config", path, sizeof(path));
        break;
    case Folder::ApplicationSupport:
    case Folder::SharedData:
    case Folder::UserLibrary:
        found = System_Process::XdgFolder("XDG_DATA_HOME", ".local/share", path, sizeof(path));
        break;
    case Folder::State:
        found = System_Process::XdgFolder("XDG_STATE_HOME", ".local/state", path, sizeof(path));
        break;
    case Folder::Desktop:
    {
        char home[System_Process::k_pathMax];
        found = System_Process::HomeFolder(home, sizeof(home)) &&
                System_Process::FormatWhole(path, sizeof(path), "%s/%s", home, "Desktop");
        break;
    }
    case Folder::TemporaryItems:
        // Always made: it is the process's private folder.
        found = System_Process::TemporaryItemsFolder(path, sizeof(path));
        break;
    case Folder::Applications:
        if (geteuid() == 0)
        {
            found = System_Process::FormatWhole(path, sizeof(path), "%s%s", "/opt", "");
        }
        else
        {
            char home[System_Process::k_pathMax];
            found = System_Process::HomeFolder(home, sizeof(home)) &&
                    System_Process::FormatWhole(path, sizeof(path), "%s/%s", home, "Applications");
        }
        break;
    }
    if (!found)
        return false;
    System_Process::StripTrailingSlashes(path);
    if (create && !System_Process::MakeFolders(path, 0700))
        return false;
    if (String::Length(path) >= static_cast<unsigned long>(size))
        return false;
    String::Copy(buffer, path, static_cast<unsigned long>(size));
    return true;
}

bool GetSharedDataPath(char* buffer, int size)
{
    if (buffer == nullptr || size < 1024)
        return false;
    return FindFolder(Folder::SharedData, true, buffer, size);
}

bool GetUserSpecificLibraryPath(char* buffer)
{
    if (buffer == nullptr)
        return false;
    return FindFolder(Folder::UserLibrary, true, buffer, 1024);
}

bool GetTempPath(char* buffer, int size)
{
    if (buffer == nullptr || size < 1024)
        return false;
    return FindFolder(Folder::TemporaryItems, true, buffer, size);
}

bool CreateTempDirectory(const char* prefix, char* buffer, int size)
{
    if (prefix == nullptr)
        prefix = "Temp";
    // The prefix names one folder: a separator would lead out of ours.
    if (String::FindPathSeparator(prefix) != nullptr || String::Equal(prefix, ".") ||
        String::Equal(prefix, ".."))
        return false;

    char temp[1024];
    if (!GetTempPath(temp, sizeof(temp)))
        return false;
    char parent[1024];
    if (!System_Process::FormatWhole(parent, sizeof(parent), "%s/%s", temp, "Quorvane"))
        return false;
    // The parent lies in our private folder; it must still be a real folder
    // of ours, never a link that someone else planted.
    if (mkdir(parent, 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info;
    if (lstat(parent, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        return false;

    for (int attempt = 0; attempt < 3; ++attempt)
    {
        uint32 number = 0;
        if (!System_Process::RandomHex32(&number))
            return false;
        char name[1024];
        if (String::Format(name, sizeof(name), "%s_%08X", prefix, number) >= static_cast<int>(sizeof(name)))
            return false;
        char path[1024];
        if (!System_Process::FormatWhole(path, sizeof(path), "%s/%s", parent, name))
            return false;
        // mkdir makes the folder or fails: an existing name is never reused.
        if (mkdir(path, 0700) != 0)
        {
            if (errno == EEXIST)
                continue;
            return false;
        }
        // The process's umask may have taken bits away; the folder is the
        // owner's, wholly, whatever the umask.
        if (chmod(path, 0700) != 0)
        {
            rmdir(path);
            return false;
        }
        System_Process::CopyOut(buffer, size, path);
        return true;
    }
    return false;
}

bool MakeTempFile(const char* folder, const char* prefix, char* buffer)
{
    if (folder == nullptr || buffer == nullptr)
        return false;
    if (prefix == nullptr)
        prefix = "";
    const unsigned long folderLength = String::Length(folder);
    const char* separator = folderLength > 0 && folder[folderLength - 1] == '/' ? "" : "/";
    char path[1024];
    const int length = std::snprintf(path, sizeof(path), "%s%s%sXXXXXXXX", folder, separator, prefix);
    // At most 1022 characters: a template cut short has lost its X's.
    if (length < 0 || length > 1022)
        return false;
    String::Copy(buffer, path, 1024);
    char* letters = buffer + length - 8;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        if (!System_Process::RandomNameCharacters(letters, 8))
            return false;
        const int fd = open(buffer, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
        {
            close(fd);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

char* GetComputerName(char* buffer, int size)
{
    if (buffer == nullptr || size < 1)
        return buffer;
    System_Autorelease::ScopedPool pool;
    char name[256];
    if (gethostname(name, sizeof(name)) != 0 || name[0] == '\0')
        String::Copy(name, "<unknown>", sizeof(name));
    name[sizeof(name) - 1] = '\0';
    String::Copy(buffer, name, static_cast<unsigned long>(size));
    return buffer;
}

bool IsProcessRunning(const char* path)
{
    if (path == nullptr)
        return false;
    STL::string native(path);
    for (char& c : native)
        if (c == '\\')
            c = '/';

    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return false;
    bool running = false;
    while (!running)
    {
        const dirent* entry = readdir(processes);
        if (entry == nullptr)
            break;
        const char* id = entry->d_name;
        if (*id < '1' || *id > '9' || std::strspn(id, "0123456789") != std::strlen(id))
            continue;
        char link[sizeof(entry->d_name) + 16];
        std::snprintf(link, sizeof(link), "/proc/%s/exe", id);
        // Other users' processes cannot be read; they are not ours to find.
        char exe[System_Process::k_executableMax];
        char bundle[4096];
        if (!System_Process::ReadExecutable(link, exe) ||
            !System_Process::BundleLocationFromExecutable(exe, bundle, sizeof(bundle)))
            continue;
        running = System_Process::PathIsInBundle(native.c_str(), bundle);
    }
    closedir(processes);
    return running;
}

bool GetSystemVersion(SystemVersion& version)
{
    struct utsname names;
    if (uname(&names) != 0)
        return false;
    return System_Process::ParseKernelRelease(names.release, version);
}

uint32 Random32()
{
    std::call_once(System_Process::s_randomSeeded, []
                   { System_Process::s_randomState.store(Time::Milliseconds(), std::memory_order_relaxed); });
    // Both steps of one call come from one state, so that concurrent callers
    // never share a step.
    uint32 state = System_Process::s_randomState.load(std::memory_order_relaxed);
    uint32 first = 0;
    uint32 second = 0;
    do
    {
        first = state * 1103515245u + 12345u;
        second = first * 1103515245u + 12345u;
    } while (!System_Process::s_randomState.compare_exchange_weak(state, second, std::memory_order_relaxed));
    return (first & 0xFFFF0000u) | (second >> 16);
}
} // namespace Quorvane::Process
