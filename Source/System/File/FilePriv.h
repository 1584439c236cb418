// Private to the file module: the POSIX layer's slot functions and workers,
// the native-path buffer, case-insensitive name resolution, the module's
// start-up registrars, the static layer tables and the latency layer's
// settings.
#pragma once

#include "Quorvane/File.h"
#include "Quorvane/String.h"
#include "Quorvane/Using.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace System_File
{
using Quorvane::File::Filesystem;
using Stacked::FileParms;

/// Sets the calling thread's last error.
void SetError(int code);
/// Sets the last error and pushes "<prefix>" or "<prefix> - <detail>" on the
/// thread's error stack with category 1.
void SetErrorAndPush(int code, const char* text);

/// Test seam of RemoveDirectoryAndContents: when set, called with the name of
/// each entry right before the walk opens it. Null in the product.
extern void (*s_removeTreeDescentHook)(const char* name);

/// The native form of a path, in a buffer as long as the path.
class NativePath
{
public:
    explicit NativePath(const char* path)
        : m_valid(path != nullptr), m_buffer(Quorvane::String::Length(path) + 1)
    {
        Quorvane::String::MakeNativePath(path != nullptr ? path : "", m_buffer.Data(),
                                         static_cast<int>(m_buffer.Count()));
    }
    NativePath(const NativePath&) = delete;
    NativePath& operator=(const NativePath&) = delete;

    bool Valid() const { return m_valid; }
    const char* c_str() const { return m_buffer.Data(); }
    operator const char*() const { return m_buffer.Data(); }

private:
    bool m_valid;
    System_String::InlineBuffer<char, 512> m_buffer;
};

namespace Posix
{
/// Finds the spelling on disk of a native path whose exact spelling is
/// missing: the exact text of each component is tried first, then the
/// entries of its folder ignoring ASCII case (among several matches the
/// smallest byte-wise name wins, so the choice is stable). With
/// allowMissingLast a missing last component is kept as given (a name about
/// to be created); *lastExists then tells whether it was found. False with
/// errno set when the path cannot be resolved.
bool ResolveCase(const char* native, std::string& out, bool allowMissingLast = false,
                 bool* lastExists = nullptr);

/// Calls each with every entry name of the open folder, in system order,
/// until it returns false; true when the whole folder was read.
bool ReadFolderNames(int folder, const std::function<bool(const char* name)>& each);

/// What the cached listing of a folder says about a name.
enum class CaseLookup
{
    /// The folder could not be cached: the caller reads it itself.
    Unknown,
    /// No entry equals the name, even ignoring case.
    Missing,
    /// real holds the entry: the exact spelling when it exists, else the
    /// byte-wise smallest entry equal to the name ignoring ASCII case.
    Found,
};
/// Looks a name up in the listing of an open folder, read once and kept
/// current by an inotify watch (File_Posix_Case_Cache.cpp), so it always shows the
/// folder as it is now.
CaseLookup FindInFolderIgnoringCase(int folder, std::string_view name, std::string& real);
/// The same for a folder named by its path (resolved as the system does,
/// links followed); no descriptor is opened when the listing is kept.
CaseLookup FindInFolderIgnoringCase(const char* folderPath, std::string_view name, std::string& real);
/// As the above, answering only from a listing already kept that no change
/// has reached since before the folder's stat (Unknown otherwise), so that
/// Missing means the name was missing, ignoring case, when the path led to
/// the folder.
CaseLookup FindInUnchangedListing(const char* folderPath, std::string_view name, std::string& real);
/// Drops every kept listing and watch.
void ForgetFolderListings();

/// Asked before an operation on an existing entry tries the exact path. In a
/// folder where names looked up have lately been missing, the folder's kept
/// listing answers first, which spares the failing call: Missing, the name is
/// missing even ignoring case; Found, real is the path to use. Unknown: try
/// the exact path.
CaseLookup LookUpBeforeTrying(const char* native, std::string& real);
/// Records that the exact path was tried and was missing.
void NoteMissing(const char* native);

/// stat of the exact path, else of its case-resolved spelling.
int StatCase(const char* native, struct stat* info);
/// Runs op on the exact path and, when it fails with ENOENT, once more on the
/// case-resolved spelling. op returns the system call's result (-1 failure).
/// *used, when given, receives the spelling op last ran on when it is not
/// native.
template <class Op> int WithCase(const char* native, Op op, std::string* used = nullptr)
{
    std::string real;
    int result = -1;
    switch (LookUpBeforeTrying(native, real))
    {
    case CaseLookup::Missing:
        errno = ENOENT;
        return -1;
    case CaseLookup::Found:
        result = op(real.c_str());
        break;
    case CaseLookup::Unknown:
        result = op(native);
        if (result != -1 || errno != ENOENT)
            return result;
        NoteMissing(native);
        if (!ResolveCase(native, real))
        {
            errno = ENOENT;
            return -1;
        }
        result = op(real.c_str());
        break;
    }
    if (used != nullptr && real != native)
        *used = std::move(real);
    return result;
}
/// As WithCase for an operation that creates the last component: the folder
/// is resolved, and an existing entry that matches the name ignoring case is
/// used instead of the given name.
template <class Op> int WithCaseForCreate(const char* native, Op op)
{
    int result = op(native);
    if (result == -1 && errno == ENOENT)
    {
        std::string real;
        bool exists = false;
        if (ResolveCase(native, real, true, &exists))
            result = op(real.c_str());
        else
            errno = ENOENT;
    }
    return result;
}
} // namespace Posix

// The POSIX layer's slot functions (each hands the record to its worker).
bool SetWorkingDirectory(Filesystem* layer, FileParms* parms);
bool Close(Filesystem* layer, FileParms* parms);
bool Create(Filesystem* layer, FileParms* parms);
bool GetWorkingDirectory(Filesystem* layer, FileParms* parms);
bool ProcessDirFast(Filesystem* layer, FileParms* parms);
bool Exists(Filesystem* layer, FileParms* parms);
bool Flush(Filesystem* layer, FileParms* parms);
bool GetFileInfo(Filesystem* layer, FileParms* parms);
bool GetFreeSpace(Filesystem* layer, FileParms* parms);
bool GetPos(Filesystem* layer, FileParms* parms);
bool GetRootChars(Filesystem* layer, FileParms* parms);
bool IsAbsolutePath(Filesystem* layer, FileParms* parms);
bool IsReadOnly(Filesystem* layer, FileParms* parms);
bool MakeAbsolutePath(Filesystem* layer, FileParms* parms);
bool CreateDirectory(Filesystem* layer, FileParms* parms);
bool Move(Filesystem* layer, FileParms* parms);
bool Copy(Filesystem* layer, FileParms* parms);
bool Open(Filesystem* layer, FileParms* parms);
bool Read(Filesystem* layer, FileParms* parms);
bool ReadP(Filesystem* layer, FileParms* parms);
bool RemoveDirectory(Filesystem* layer, FileParms* parms);
bool SetCacheMode(Filesystem* layer, FileParms* parms);
bool SetEOF(Filesystem* layer, FileParms* parms);
bool SetAttributes(Filesystem* layer, FileParms* parms);
bool SetPos(Filesystem* layer, FileParms* parms);
bool Delete(Filesystem* layer, FileParms* parms);
bool Write(Filesystem* layer, FileParms* parms);
bool WriteP(Filesystem* layer, FileParms* parms);
bool Shutdown(Filesystem* layer, FileParms* parms);

} // namespace System_File

namespace System_File::Stacked
{
/// Replaces the latency layer's sleep (null: the real one), for tests.
using LatencySleep = void (*)(Quorvane::uint32 milliseconds);
void SetLatencySleepForTesting(LatencySleep sleep);

/// Set by the streaming layer: true when an open record's size is the
/// streaming layer's to keep, so a refresh from the system must not replace it.
extern std::atomic<bool (*)(const Quorvane::File::StreamingInfo*)> s_streamingOwnsSize;

// Workers of the POSIX layer.
bool SetWorkingDirectory(FileParms* parms);
bool Close(FileParms* parms);
bool GetWorkingDirectory(FileParms* parms);
bool ProcessDirFast(FileParms* parms);
bool Exists(FileParms* parms);
bool Flush(FileParms* parms);
bool GetFileInfo(FileParms* parms);
bool GetFreeSpace(FileParms* parms);
bool GetPos(FileParms* parms);
bool GetRootChars(FileParms* parms);
/// The core's root rule: 1 character when the path begins with '/' or '\',
/// otherwise (a null path too) none.
int BaseRootChars(const char* path);
/// The root rule of this build of the core (defined once per build: the
/// launcher's in FileRootChars_Standard.cpp, the installer's under
/// Installer/Core/File/); getrootchars answers with it.
int BuildRootChars(const char* path);
bool IsAbsolutePath(FileParms* parms);
bool IsReadOnly(FileParms* parms);
bool MakeAbsolutePath(FileParms* parms);
bool CreateDirectory(FileParms* parms);
bool Move(FileParms* parms);
bool Copy(FileParms* parms);
bool Open(FileParms* parms);
bool Read(FileParms* parms, bool positional);
bool RemoveDirectory(FileParms* parms);
bool SetCacheMode(FileParms* parms);
bool SetEOF(FileParms* parms);
bool SetAttributes(FileParms* parms);
bool SetPos(FileParms* parms);
bool Delete(FileParms* parms);
bool Write(FileParms* parms, bool positional);
bool Shutdown(FileParms* parms);

/// The static tables. The stack works on heap copies of them.
extern Filesystem s_nullstack;
extern Filesystem s_basestack;
extern Filesystem s_latencystack;
/// The lazy initialiser: its slots build null + POSIX layer on the first call.
extern Filesystem s_fileinit;
/// The initialiser's slot function.
bool file_init(Filesystem* layer, FileParms* parms);

/// The slot of a layer for every operation it leaves to the layers below.
/// Each layer names its own table, so that its slots stay functions of its
/// own: SwitchOne tells the layers apart by the functions in their slots.
template <Filesystem* Layer> bool PassDown(Filesystem* layer, FileParms* parms)
{
    return Forward(layer, parms);
}

/// Settings of the latency layer, assigned before pushing it.
extern std::atomic<Quorvane::int64> s_bytesPerSecond;
extern std::atomic<int> s_ReadAccessTimeMs;
/// Simulated time owed (positive) or ahead (negative), nanoseconds; shared by
/// every reading thread.
extern std::atomic<Quorvane::int64> s_ReadTimeAccumulatorNs;
/// Sleeps as long as the simulated device would have needed for bytes.
void DoReadLatency(Quorvane::int64 bytes, Quorvane::int64 elapsedNs);
} // namespace System_File::Stacked

// The file module's registrars with the module registry. The core's static
// initialiser defines one InodeUse and then one FileUse; without them the
// first file call registers both modules itself.
namespace System_File
{
/// Frees the path-to-key map (the shutdown procedure of "Quorvane::Inode").
void FreeInodeMap();

/// Registers "Quorvane::File" and "Quorvane::Inode" with the module registry
/// when the static registrars below have not; called once by the first file call.
void EnsureModulesRegistered();

/// The static registrar of "Quorvane::Inode": one use, the procedure that
/// frees the key map, File depending on Inode and Inode on Memory.
class InodeUse : public Quorvane::Using::ScopedUse
{
public:
    InodeUse();
};

/// The static registrar of "Quorvane::File": one use with the procedure
/// System_File::Shutdown, depending on Memory and ThreadLocalStorage.
class FileUse : public Quorvane::Using::ScopedUse
{
public:
    FileUse();
};
} // namespace System_File
