// The running process and its surroundings: sleeping, the process id, where
// the application bundle lies, the user's and the shared folders, temporary
// folders and files, the computer's name, whether an application is running,
// and the system version.
//
// Bundles are folders: a program at Name.app/Contents/MacOS/<program> belongs
// to the bundle Name.app; a program outside a bundle stands for its own
// folder. The well-known folders follow the XDG base directories, so tests
// can redirect them through XDG_CONFIG_HOME, XDG_DATA_HOME, TMPDIR and HOME.
#pragma once

#include "Quorvane/Types.h"

namespace Quorvane::Process
{
/// Sleeps for the given milliseconds (0 yields the processor once). True.
bool Sleep(uint32 milliseconds);

/// The process id.
int GetCurrentProcessID();

/// The running application's bundle folder (not the executable inside it),
/// cut to size - 1 characters. False for a null buffer, a size below 1, or
/// when the executable's path cannot be read.
bool GetProcessPath(char* buffer, int size);

/// The folder that holds the application bundle, ending with a separator.
bool GetProcessDirectory(char* buffer, int size);

/// The user's shared data folder ($XDG_DATA_HOME, default ~/.local/share),
/// created when missing. False for a null buffer, a size below 1024, or when
/// the folder can be neither found nor made.
bool GetSharedDataPath(char* buffer, int size);

/// The user's library folder (the same XDG data folder), created when
/// missing, into a buffer of 1024 bytes. False for a null buffer or failure.
bool GetUserSpecificLibraryPath(char* buffer);

/// The process's private temporary-items folder: made (mkdtemp, mode 0700)
/// under $TMPDIR, or /tmp, on first use and kept; a new one is made when
/// $TMPDIR changes or the folder has gone. False for a null buffer, a size
/// below 1024, or when it cannot be made.
bool GetTempPath(char* buffer, int size);

/// Creates a new private folder (mode 0700) named prefix, "_" and eight
/// upper-case hexadecimal digits of an unpredictable number (prefix "Temp"
/// when null) inside the folder "Quorvane" of the temporary-items folder.
/// The folder is always new: a name that exists already is never reused.
/// Copies its path into the buffer (cut at size - 1; nothing for a null
/// buffer or size 0). False when no folder could be made.
bool CreateTempDirectory(const char* prefix, char* buffer, int size);

/// Creates a new, empty file named prefix + eight random characters in the
/// folder; buffer (1024 bytes) receives its path. False when the folder or
/// buffer is null, the path does not fit, or no file could be created.
bool MakeTempFile(const char* folder, const char* prefix, char* buffer);

/// The machine's name, cut at size - 1; "<unknown>" when the system gives
/// none. Returns buffer.
char* GetComputerName(char* buffer, int size);

/// True when a running process is the bundle at path or lies inside it
/// (letters compared without regard to case). For a program outside a
/// bundle the program file itself is its bundle. False for null.
bool IsProcessRunning(const char* path);

/// The well-known folders of the user's environment.
enum class Folder
{
    Preferences,        ///< $XDG_CONFIG_HOME, default ~/.config
    ApplicationSupport, ///< $XDG_DATA_HOME, default ~/.local/share
    SharedData,         ///< the same as ApplicationSupport
    UserLibrary,        ///< the same as ApplicationSupport
    State,              ///< $XDG_STATE_HOME, default ~/.local/state
    Desktop,            ///< ~/Desktop
    TemporaryItems,     ///< the private folder of GetTempPath
    Applications,       ///< ~/Applications, /opt when running as root
};

/// Writes the folder's path (no trailing separator) into the buffer, creating
/// it (and missing parents, mode 0700) when create is set. False when the
/// path does not fit, cannot be found, or cannot be created.
bool FindFolder(Folder folder, bool create, char* buffer, int size);

/// The operating system's version as three numbers (the kernel release).
struct SystemVersion
{
    int major;
    int minor;
    int bugfix;
};

/// Fills version from the kernel release; false when it cannot be read.
bool GetSystemVersion(SystemVersion& version);

/// A process-wide linear congruential generator seeded from the millisecond
/// clock. Predictable: never use it where a name or value must not be guessed.
uint32 Random32();
} // namespace Quorvane::Process

namespace System_Autorelease
{
/// Encloses a scope that calls the platform's object frameworks. This
/// platform keeps no autorelease pools, so it holds nothing.
class ScopedPool
{
public:
    ScopedPool();
    ~ScopedPool();
    ScopedPool(const ScopedPool&) = delete;
    ScopedPool& operator=(const ScopedPool&) = delete;

private:
    void* m_pool;
};
} // namespace System_Autorelease

// ==========================================================================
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
