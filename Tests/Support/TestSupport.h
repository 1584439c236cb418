// Helpers that tests of every module share: catching failed assertions and
// private temporary folders.
#pragma once

#include "Quorvane/Process.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace QuorvaneTest
{
/// Records failed assertions while it lives, instead of letting the default
/// handler end the process. Any thread may assert meanwhile; one recorder
/// lives at a time.
class AssertRecorder
{
public:
    AssertRecorder();
    ~AssertRecorder();
    AssertRecorder(const AssertRecorder&) = delete;
    AssertRecorder& operator=(const AssertRecorder&) = delete;

    /// The expressions seen so far, oldest first; cleared by the call.
    std::vector<std::string> Take();
    /// The messages (or, where a message is empty, the expressions) seen so
    /// far, oldest first; cleared by the call.
    std::vector<std::string> TakeMessages();
    /// The expressions seen so far, left in place.
    std::vector<std::string> Expressions() const;
    int Count() const;
    /// How many of the expressions seen so far equal the text.
    int CountOf(const std::string& expression) const;
    /// True when an expression or a message seen so far contains the text.
    bool Saw(const std::string& text) const;
};

/// A private folder (mkdtemp under $TMPDIR or /tmp), removed with everything
/// in it when the object goes, read-only folders included. Only the process
/// that made it removes it: a forked child (a death test's) that runs the
/// static destructors leaves the parent's folder alone.
class TempDir
{
public:
    explicit TempDir(const char* prefix = "qvn");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    /// Empty when the folder could not be made.
    const std::string& Path() const { return m_path; }
    bool Ok() const { return !m_path.empty(); }
    /// Path of an entry inside the folder.
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    std::string operator/(const std::string& name) const { return File(name); }

private:
    std::string m_path;
    pid_t m_owner;
};
/// Sends the log files of class 0 (the repair log among them), which go to
/// the process directory by default, into a private folder while it lives;
/// then flushes them and points class 0 back at the process directory.
class LogFolder
{
public:
    LogFolder();
    ~LogFolder();
    LogFolder(const LogFolder&) = delete;
    LogFolder& operator=(const LogFolder&) = delete;

    /// The folder, ending in a separator.
    const std::string& Path() const { return m_path; }

private:
    TempDir m_dir;
    std::string m_path;
};

/// Waits (without a time limit of its own; the test runner has one) until
/// condition holds.
template <class Condition> void WaitUntil(Condition condition)
{
    while (!condition())
        Quorvane::Process::Sleep(1);
}

/// A gate that threads wait at until the test opens it; counts the waiters.
struct Gate
{
    std::atomic<int> open{0};
    std::atomic<int> waiting{0};
    void Open()
    {
        open.store(1);
        open.notify_all();
    }
    void Pass()
    {
        waiting.fetch_add(1);
        while (open.load() == 0)
            open.wait(0);
    }
};

/// Runs body in a forked child and returns its exit status (-1 when it did
/// not exit normally). With asNobody a child running as root first drops to
/// the unprivileged user nobody, groups included, so that permission checks
/// mean something in a run as root; it exits with 99 when it cannot. The
/// child ends with _exit: none of the parent's exit handlers or static
/// objects run in it.
int InChild(const std::function<int()>& body, bool asNobody = false);

/// Runs a shell command (the test's own, fixed text); its standard output
/// goes to output when given. True when it exited with 0.
bool RunShell(const std::string& command, std::string* output);

/// The whole file; empty when it cannot be read.
std::vector<std::uint8_t> ReadFileBytes(const std::string& path);

/// Writes bytes into an existing file at position, behind the back of
/// whatever has it open; true when all were written.
bool WriteFileBytesAt(const std::string& path, std::int64_t position, const std::vector<std::uint8_t>& bytes);

/// Whether a limit on the address space can be set for a child: not in the
/// sanitizer builds, whose shadow memory needs far more address space than
/// any limit a test would set.
bool AddressSpaceLimitWorks();
/// Runs body in a forked child whose address space may grow only by
/// extraBytes beyond what it has at the start. Returns "ok" when body
/// returned true, else what happened ("body failed", "threw an exception",
/// "killed by signal N").
std::string RunWithAddressSpaceLimit(std::uint64_t extraBytes, const std::function<bool()>& body);
} // namespace QuorvaneTest
