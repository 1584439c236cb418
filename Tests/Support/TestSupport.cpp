/*
 * Gives tests a record of failed assertions, private folders, a detour for log files and ways to
 * run code in a child process. The recorder object holds no data itself: the handler it installs
 * appends to one list shared by the whole process, and its queries read that list under the same
 * mutex. LogFolder builds on TempDir, so its logs vanish with the folder. The two child runners
 * leave the child with _exit and hand the outcome back as an exit status, which the parent turns
 * into a number or a text.
 */
#include "Support/TestSupport.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Log.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace QuorvaneTest
{
namespace
{
struct Seen
{
    std::string expression;
    std::string message;
};

std::mutex s_mutex;
std::vector<Seen> s_seen;

// Keeps copies, so the list does not depend on how long the caller's pointers stay valid. A null
// becomes an empty string, since a std::string must not be built from null. File and line are
// dropped.
void Record(const char* expr, const char* message, const char*, unsigned int)
{
    std::lock_guard<std::mutex> hold(s_mutex);
    s_seen.push_back({expr != nullptr ? expr : "", message != nullptr ? message : ""});
}
} // namespace

AssertRecorder::AssertRecorder()
{
    {
        // Emptied before the handler goes in, so failures left by an earlier recorder are not
        // counted here.
        std::lock_guard<std::mutex> hold(s_mutex);
        s_seen.clear();
    }
    Quorvane::Debug::SetAssertHandler(&Record);
}

AssertRecorder::~AssertRecorder()
{
    // Installs the default handler, whichever one was set before the recorder.
    Quorvane::Debug::SetAssertHandler(&Quorvane::Debug::DefaultCallback);
}

std::vector<std::string> AssertRecorder::Take()
{
    // Expressions locks s_mutex itself and a std::mutex is not recursive, so this call must come
    // before the lock below.
    std::vector<std::string> out = Expressions();
    std::lock_guard<std::mutex> hold(s_mutex);
    s_seen.clear();
    return out;
}

std::vector<std::string> AssertRecorder::TakeMessages()
{
    std::lock_guard<std::mutex> hold(s_mutex);
    std::vector<std::string> out;
    for (const Seen& seen : s_seen)
        out.push_back(seen.message.empty() ? seen.expression : seen.message);
    s_seen.clear();
    return out;
}

std::vector<std::string> AssertRecorder::Expressions() const
{
    std::lock_guard<std::mutex> hold(s_mutex);
    std::vector<std::string> out;
    for (const Seen& seen : s_seen)
        out.push_back(seen.expression);
    return out;
}

int AssertRecorder::Count() const
{
    std::lock_guard<std::mutex> hold(s_mutex);
    return static_cast<int>(s_seen.size());
}

// Compares whole texts, unlike Saw: after a failed "x != 0", CountOf("x") is 0 but Saw("x") is
// true.
int AssertRecorder::CountOf(const std::string& expression) const
{
    std::lock_guard<std::mutex> hold(s_mutex);
    int count = 0;
    for (const Seen& seen : s_seen)
        count += seen.expression == expression ? 1 : 0;
    return count;
}

bool AssertRecorder::Saw(const std::string& text) const
{
    std::lock_guard<std::mutex> hold(s_mutex);
    for (const Seen& seen : s_seen)
        if (seen.expression.find(text) != std::string::npos || seen.message.find(text) != std::string::npos)
            return true;
    return false;
}

TempDir::TempDir(const char* prefix) : m_owner(::getpid())
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so the pattern must be
    // writable and afterwards holds the real name.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                          (prefix != nullptr ? prefix : "qvn") + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr)
        m_path = pattern;
}

TempDir::~TempDir()
{
    if (m_path.empty() || ::getpid() != m_owner)
        return;
    // Folders a test made read-only would keep their contents.
    std::error_code ignored;
    // Each entry gets its rights before the increment, because the increment is what opens a
    // folder to descend into it.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    {
        // chmod follows links, and a link's target may lie outside this folder.
        if (!it->is_symlink())
            ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(m_path.c_str(), 0700);
    std::filesystem::remove_all(m_path, ignored);
}

LogFolder::LogFolder() : m_dir("qvnlogs"), m_path(m_dir.Path() + "/")
{
    Quorvane::Log::SetPref(0, Quorvane::Log::k_prefLogDir, Quorvane::Log::PrefValue::Text(m_path.c_str()));
}

LogFolder::~LogFolder()
{
    // Flushed while the preference still names the private folder. That folder still exists here,
    // as m_dir is destroyed only after this body.
    Quorvane::Log::Flush(0);
    char folder[4096];
    if (!Quorvane::Process::GetProcessDirectory(folder, sizeof(folder)))
        return;
    std::string processDirectory = folder;
    if (processDirectory.empty() || processDirectory.back() != '/')
        processDirectory += '/';
    Quorvane::Log::SetPref(0, Quorvane::Log::k_prefLogDir,
                           Quorvane::Log::PrefValue::Text(processDirectory.c_str()));
}

int InChild(const std::function<int()>& body, bool asNobody)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        const gid_t nobody = 65534;
        // Groups go first and the user last: once the user id is dropped, the process may no
        // longer change its groups. Real, effective and saved ids are all set, so root cannot be
        // regained. When not root, body simply runs as the current user.
        if (asNobody && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
             ::setresuid(nobody, nobody, nobody) != 0))
            ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    // Only the low 8 bits of body's result arrive: 256 reads as 0 and -1 as 255.
    return WEXITSTATUS(status);
}

bool RunShell(const std::string& command, std::string* output)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    std::string text;
    char chunk[65536];
    // Reads to the end before pclose, so a command with much output is not stuck on a full pipe.
    // Appending by length keeps zero bytes.
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        text.append(chunk, got);
    const int status = pclose(pipe);
    if (output != nullptr)
        *output = text;
    return status == 0;
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFileBytesAt(const std::string& path, std::int64_t position, const std::vector<std::uint8_t>& bytes)
{
    // Without O_CREAT and O_TRUNC a missing file is a failure and the bytes around the written
    // range stay as they are.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), position);
    ::close(fd);
    return written == static_cast<ssize_t>(bytes.size());
}

bool AddressSpaceLimitWorks()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
}

std::string RunWithAddressSpaceLimit(std::uint64_t extraBytes, const std::function<bool()>& body)
{
    // Buffered output would be copied into the child and could come out twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return "fork failed";
    if (child == 0)
    {
        // The first field of statm is the address space in pages.
        unsigned long long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r"))
        {
            if (std::fscanf(statm, "%llu", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        // RLIMIT_AS bounds the total, not the growth, so the present size is added: 5000 pages of
        // 4096 bytes and 1000000 extra give 21480000.
        const rlim_t limit = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + extraBytes);
        const rlimit bound = {limit, limit};
        // The child's statuses 0 to 3 must match the switch in the parent below.
        if (pages == 0 || setrlimit(RLIMIT_AS, &bound) != 0)
            _exit(2);
        // An exception must not escape into the test runner's copy in the child.
        bool ok = false;
        try
        {
            ok = body();
        }
        catch (...)
        {
            _exit(3);
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return "wait failed";
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status))
        return "did not exit";
    switch (WEXITSTATUS(status))
    {
    case 0:
        return "ok";
    case 1:
        return "body failed";
    case 2:
        return "no limit could be set";
    case 3:
        return "threw an exception";
    default:
        return "exited with " + std::to_string(WEXITSTATUS(status));
    }
}
} // namespace QuorvaneTest
