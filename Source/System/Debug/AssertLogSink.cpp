// The Debug module's outside services: everything the assertion handler needs
// from the clock, the process directory and the file system goes through here,
// to the Time, Process and File modules.

#include "System/Debug/AssertLogSink.h"

#include "Quorvane/Debug.h"
#include "Quorvane/File.h"
#include "Quorvane/Process.h"
#include "Quorvane/Time.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace System_Debug::AssertLogSink
{
namespace
{
// Supplies the assertion handler with the time, the program's directory, folder creation and a
// line append. The default handler calls NowUtc first, then ProcessDirectory,
// CreateFolderWithParents and AppendLine to reach its log. The two atomics here are overrides,
// null unless a test sets them, and are looked at before the real clock or directory. Failures
// come back as false, so a log that can't be written doesn't raise a further assertion from here.
std::atomic<ClockFunction> s_clock{nullptr};
std::atomic<char*> s_processDirectory{nullptr};

// The text must fit together with its terminator, so 7 characters need 8 bytes. When it doesn't
// fit, nothing is written, rather than a cut path.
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
    // With a clock injected, its result is passed on as it is, so a test can also simulate a clock
    // that fails.
    if (ClockFunction clock = s_clock.load(std::memory_order_acquire))
        return clock(now);

    Quorvane::Time::TimeRec fields{};
    Quorvane::Time::BreakTime(Quorvane::Time::GetTimestamp(), fields);
    now.year = fields.m_year;
    now.month = fields.m_month;
    now.day = fields.m_day;
    now.hour = fields.m_hour;
    now.minute = fields.m_minute;
    now.second = fields.m_second;
    return true;
}

bool ProcessDirectory(char* buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0)
        return false;
    if (const char* injected = s_processDirectory.load(std::memory_order_acquire))
        return CopyOut(injected, buffer, size);
    // The size is capped at INT_MAX because the callee takes an int; a larger value could turn
    // negative in the cast.
    return Quorvane::Process::GetProcessDirectory(buffer,
                                                  static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
}

// Both calls below go straight to the system, in fixed buffers: the assertion
// handler uses them when the heap is exhausted, and the file layer allocates.
bool CreateFolderWithParents(const char* path)
{
    if (path == nullptr || *path == '\0')
        return false;
    char partial[1024];
    const std::size_t length = std::strlen(path);
    if (length >= sizeof(partial))
        return false;
    std::memcpy(partial, path, length + 1);
    // Cuts the path at each slash in turn and makes that prefix, so "/a/b" makes "/a" and then
    // "/a/b". Starting at 1 skips a leading slash, and running up to the terminator includes the
    // last folder.
    for (std::size_t i = 1; i <= length; ++i)
    {
        if (partial[i] != '/' && partial[i] != '\0')
            continue;
        const char kept = partial[i];
        partial[i] = '\0';
        // A prefix that already exists is the normal case and not a failure.
        if (mkdir(partial, 0755) != 0 && errno != EEXIST)
            return false;
        partial[i] = kept;
    }
    struct stat info
    {
    };
    // EEXIST is also reported when a plain file has the name, so the final path is checked to be a
    // directory.
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool AppendLine(const char* path, const char* line)
{
    if (path == nullptr || line == nullptr)
        return false;
    int fd = -1;
    // A signal can interrupt open before it completes, in which case it is simply tried again.
    do
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    // The write result is stored first so that the descriptor is closed even when the write
    // failed. Both must succeed.
    const bool written = WriteAll(fd, line);
    return close(fd) == 0 && written;
}

bool MakeAbsolutePath(const char* path, char* out, std::size_t outSize)
{
    if (path == nullptr || out == nullptr || outSize == 0)
        return false;
    return Quorvane::File::MakeAbsolutePath(path, out,
                                            static_cast<int>(std::min<std::size_t>(outSize, INT_MAX)), false);
}

void SetClockForTesting(ClockFunction clock)
{
    s_clock.store(clock, std::memory_order_release);
}

// Keeps its own copy, so the caller's string may go away; null restores the real directory. The
// previous copy is freed at once, so this must not run while ProcessDirectory is reading it.
void SetProcessDirectoryForTesting(const char* directory)
{
    char* copy = directory != nullptr ? strdup(directory) : nullptr;
    std::free(s_processDirectory.exchange(copy, std::memory_order_acq_rel));
}
} // namespace System_Debug::AssertLogSink
