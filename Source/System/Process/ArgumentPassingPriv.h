// Private to the core: the pieces of the argument hand-over and the child
// launch that the static initialiser and the tests reach directly.
#pragma once

#include "Quorvane/Process.h"

#include <atomic>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace System_ArgumentPassing
{
/// The direct launch: posix_spawn, imported by name at start-up.
using LaunchFunction = int (*)(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                               const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
/// Null when the direct launch is not available; the hand-over file is used then.
extern std::atomic<LaunchFunction> LSOpenApplication_;

/// One retained reference to a loaded library, for looking functions up by name.
class FrameworkImport
{
public:
    explicit FrameworkImport(const char* bundleIdentifier);
    ~FrameworkImport();
    FrameworkImport(const FrameworkImport&) = delete;
    FrameworkImport& operator=(const FrameworkImport&) = delete;
    /// The named function's address, or null without library or function.
    void* FunctionPtr(const char* functionName) const;

private:
    void* m_bundle;
};

/// Its constructor imports the launch function (once; the core's static
/// initialiser makes one, and the first launch or argument read does it
/// when none was made).
class ImportSymbols
{
public:
    ImportSymbols();
};

/// Makes sure the import has run.
void EnsureImported();
/// Turns the direct launch off (false) or imports it again (true).
void SetDirectLaunchForTesting(bool available);

/// The environment variable that carries the launcher's process id to a
/// child started through the hand-over file.
constexpr const char* k_launcherVariable = "QUORVANE_LAUNCHER_PID";

/// Child bundle path (real path) -> argument string.
using Dictionary = std::map<std::string, std::string>;

/// The folder the hand-over files live in: $TMPDIR when it names a folder,
/// else /tmp; without a trailing separator.
std::string TemporaryFolder();
/// The hand-over file of the process: "<folder>/com.quorvane.core.arguments-
/// %08X%08X.plist" with the high and the low word of the process id.
std::string PathForPSN(pid_t process);
/// The argument dictionary of this process (kept for its whole life).
Dictionary& GetOurArgumentDictionary();
/// Writes the dictionary atomically to this process's hand-over file.
bool WriteOurArgumentDictionary(const Dictionary& dictionary);
/// Reads the hand-over file of the process: false without a usable file
/// (missing, not a regular file of this user, writable by others, older
/// than the process, too large or not a property list).
bool ReadArgumentDictionary(pid_t process, Dictionary& dictionary);

/// The dictionary as an XML property list. False when a text cannot be
/// written as one (not UTF-8, or control characters other than tab, line
/// feed and carriage return).
bool WritePropertyList(const Dictionary& dictionary, std::string& out);
/// Reads the string entries of a property list's top-level dictionary
/// (entries of other kinds are skipped). False for damaged or hostile data.
bool ParsePropertyList(const char* data, std::size_t size, Dictionary& dictionary);

/// The real path (links and relative parts resolved); empty when it cannot
/// be resolved.
std::string MakeCanonicalPath(const char* path);
/// The argument string that this process's launcher left for it, or "".
std::string GetExtraArguments();
/// The non-empty lines of the text.
std::vector<std::string> SplitArguments(const char* text);
/// The program that path starts: itself when it is an executable file, the
/// bundle's Contents/MacOS executable (CFBundleExecutable of
/// Contents/Info.plist, else the bundle's name) for a folder. False when
/// there is none.
bool ResolveProgram(const char* path, std::string& program);

/// Where the reaper hands a finished child's callback: it must run call
/// (context) once, on the thread of its choice. The default posts it to the
/// main run loop.
using ChildExitPoster = void (*)(void (*call)(void* context), void* context);
void SetChildExitPoster(ChildExitPoster poster);
/// Makes the reaper poll instead of waiting on process descriptors, as it
/// does where the system has none.
void SetPollingReaperForTesting(bool polling);
} // namespace System_ArgumentPassing
