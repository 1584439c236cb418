// POSIX implementation of the Debug module's outside services. Everything the
// assertion handler needs from the clock, the process directory and the file
// system goes through here.

#include "System/Debug/AssertLogSink.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace System_Debug::AssertLogSink
{
namespace
{
std::atomic<ClockFunction> s_clock{nullptr};
std::atomic<char*> s_processDirectory{nullptr};

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

bool EndsWith(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool CopyOut(std::string_view text, char* out, std::size_t outSize)
{
    if (out == nullptr || text.size() + 1 > outSize)
        return false;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}
} // namespace

bool NowUtc(UtcTime& now)
{
    if (ClockFunction clock = s_clock.load(std::memory_order_acquire))
        return clock(now);

    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return false;
    std::tm fields{};
    const std::time_t seconds = ts.tv_sec;
    if (gmtime_r(&seconds, &fields) == nullptr)
        return false;
    now.year = fields.tm_year + 1900;
    now.month = fields.tm_mon + 1;
    now.day = fields.tm_mday;
    now.hour = fields.tm_hour;
    now.minute = fields.tm_min;
    now.second = fields.tm_sec;
    return true;
}

bool ProcessDirectory(char* buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0)
        return false;
    if (const char* injected = s_processDirectory.load(std::memory_order_acquire))
        return CopyOut(injected, buffer, size);

    char exe[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (length <= 0)
        return false;
    std::string_view path(exe, static_cast<std::size_t>(length));

    // The folder of the program; for Name.app/Contents/MacOS/<program> the
    // bundle stands for the program, so the folder holding Name.app is meant.
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return false;
    std::string_view folder = path.substr(0, slash);
    if (EndsWith(folder, "/Contents/MacOS"))
    {
        std::string_view bundle = folder.substr(0, folder.size() - std::strlen("/Contents/MacOS"));
        const std::size_t bundleSlash = bundle.rfind('/');
        if (bundleSlash != std::string_view::npos && EndsWith(bundle, ".app") &&
            bundle.size() - bundleSlash - 1 > std::strlen(".app"))
            folder = bundle.substr(0, bundleSlash);
    }
    std::string result(folder);
    result += '/';
    return CopyOut(result, buffer, size);
}

bool CreateFolderWithParents(const char* path)
{
    if (path == nullptr || *path == '\0')
        return false;
    std::string folder(path);
    for (std::size_t i = 1; i < folder.size(); ++i)
    {
        if (folder[i] != '/')
            continue;
        folder[i] = '\0';
        if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
        folder[i] = '/';
    }
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
        return false;
    struct stat info
    {
    };
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool AppendLine(const char* path, const char* line)
{
    if (path == nullptr || line == nullptr)
        return false;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const char* rest = line;
    std::size_t left = std::strlen(line);
    bool ok = true;
    while (left > 0)
    {
        const ssize_t written = write(fd, rest, left);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        rest += written;
        left -= static_cast<std::size_t>(written);
    }
    if (close(fd) != 0)
        ok = false;
    return ok;
}

bool MakeAbsolutePath(const char* path, char* out, std::size_t outSize)
{
    if (path == nullptr || out == nullptr || outSize == 0)
        return false;

    std::string combined;
    if (!IsSeparator(path[0]))
    {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr)
            return false;
        combined = cwd;
        combined += '/';
    }
    combined += path;

    // Exactly two leading separators name a network root and are kept.
    std::size_t leading = 0;
    while (leading < combined.size() && IsSeparator(combined[leading]))
        ++leading;
    std::string result = leading == 2 ? "//" : "/";

    std::vector<std::string_view> parts;
    std::string_view rest(combined);
    rest.remove_prefix(leading);
    while (!rest.empty())
    {
        std::size_t end = 0;
        while (end < rest.size() && !IsSeparator(rest[end]))
            ++end;
        const std::string_view part = rest.substr(0, end);
        if (part == "..")
        {
            if (!parts.empty())
                parts.pop_back();
        }
        else if (!part.empty() && part != ".")
            parts.push_back(part);
        rest.remove_prefix(end < rest.size() ? end + 1 : end);
    }
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        if (i > 0)
            result += '/';
        result += parts[i];
    }
    if (!parts.empty() && IsSeparator(combined.back()))
        result += '/';
    return CopyOut(result, out, outSize);
}

void SetClockForTesting(ClockFunction clock)
{
    s_clock.store(clock, std::memory_order_release);
}

void SetProcessDirectoryForTesting(const char* directory)
{
    char* copy = directory != nullptr ? strdup(directory) : nullptr;
    std::free(s_processDirectory.exchange(copy, std::memory_order_acq_rel));
}
} // namespace System_Debug::AssertLogSink
