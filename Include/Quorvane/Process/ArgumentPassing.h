// Starting another program with arguments, and reading one's own arguments.
//
// A program of the system starts another program or application bundle with
// a string of arguments, one argument per line (line feeds separate them;
// runs of line feeds and empty lines are dropped; spaces stay inside their
// argument). The child is started with posix_spawn and an argument vector,
// never through a shell. Where that direct form is not available, the
// parent writes the string into its argument hand-over file, an XML property
// list in the temporary folder named after the parent's process id, keyed by
// the child's real path; the child reads its entry at start-up.
//
// The child's own view of its arguments is Arguments: its real command line
// (without "-psn_" arguments) followed by the lines its launcher left in the
// hand-over file.
//
// With a callback, a reaper thread waits for the child to end and posts the
// callback to the main run loop (Quorvane/RunLoop.h), where it runs once.
#pragma once

#include "Quorvane/Types.h"

namespace Quorvane::Process
{
/// Called on the main loop's thread when the launched child has ended.
using ChildCallback = void (*)(void* parameter);
/// As ChildCallback, also given the child's wait status (as from waitpid:
/// test it with WIFEXITED, WEXITSTATUS, WIFSIGNALED, WTERMSIG).
using ChildStatusCallback = void (*)(void* parameter, int status);

/// Starts the program or application bundle at path (a Name.app folder runs
/// its Contents/MacOS executable) with the lines of arguments (null or empty:
/// none) as its extra arguments. With a callback, the callback runs once with
/// parameter after the child has ended. defaultLaunch is accepted for the
/// callers' sake: every launch starts a new process on this platform. False,
/// nothing started, when path names no runnable program or the start fails.
bool LaunchChildProcessWithArguments(const char* path, const char* arguments, ChildCallback callback,
                                     void* parameter, bool defaultLaunch);
/// The same without an argument string.
bool LaunchChildProcess(const char* path, ChildCallback callback, void* parameter, bool defaultLaunch);
/// LaunchChildProcessWithArguments with a callback that also receives the
/// child's wait status.
bool LaunchChildProcessWithStatus(const char* path, const char* arguments, ChildStatusCallback callback,
                                  void* parameter, bool defaultLaunch);

/// The process's own arguments: the program path first, then its command
/// line without "-psn_" arguments, then the lines its launcher handed over
/// (see above). The texts live as long as the object.
class Arguments
{
public:
    Arguments();
    ~Arguments();
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    /// The number of arguments (0 when none could be read).
    int Count() const { return m_count; }
    /// The arguments in order, followed by a null pointer; null when Count is 0.
    char** Vector() const { return m_vector; }
    const char* operator[](int index) const
    {
        return index >= 0 && index < m_count ? m_vector[index] : nullptr;
    }

    /// Remembers a count and vector (typically main's) for later readers;
    /// the constructor does not read them.
    static void AddArguments(int count, char** vector);
    static int envArgc;
    static char** envArgv;

private:
    int m_count = 0;
    char** m_vector = nullptr;
    char* m_storage = nullptr;
};
} // namespace Quorvane::Process
