// The POSIX layer: the one layer of the stack that talks to the system. It
// sits directly above the null layer and never forwards. Where a worker needs
// another file operation (move needs copy and unlink, copy needs open, read,
// write and close) it dispatches it at the top of the stack again, so that
// every layer above sees it as well.
//
// Paths are made native first (MakeNativePath) and are used exactly as given;
// only a path that is missing with its exact spelling is looked up again
// ignoring case (File_Posix_Case.cpp). New names are created as given.

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"
#include "Quorvane/Process.h"
#include "System/File/FilePriv.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace System_File
{
namespace
{
// Process-wide default, off at start. Open reads it for modes with write and without nolock; a
// mode that carries lock asks for a lock whatever this says.
std::atomic<bool> s_EnableFileLocks{false};
} // namespace

// Swaps the flag in one atomic step and returns the previous setting, so a caller can put it back
// later. Files that are already open keep the state they were opened with, because the flag is
// read during Open.
bool EnableFileLocking(bool enable)
{
    return s_EnableFileLocks.exchange(enable);
}
} // namespace System_File

namespace System_File::Stacked
{
// Hook asked by FillFromSystem whether a record's streaming data dictates its size. While it is
// null, the size reported by the system is used.
std::atomic<bool (*)(const Quorvane::File::StreamingInfo*)> s_streamingOwnsSize{nullptr};

namespace
{
using Quorvane::File::FileInfo;
using Quorvane::File::StreamRecord;
namespace Mode = Quorvane::File::Mode;
namespace Error = Quorvane::File::Error;

// Upper bound of the copy buffer, 10 MiB (10485760 bytes). It has to fit an int, since the
// transfer counts handed to Read and Write are ints.
constexpr int k_copyChunk = 0xA00000;

// Pushes "<format with text>" with the code; the text is the native path or
// the record's path.
__attribute__((format(printf, 2, 3))) void Fail(int code, const char* format, ...)
{
    char message[2048];
    va_list args;
    va_start(args, format);
    Quorvane::String::VFormat(message, sizeof(message), format, args);
    va_end(args);
    SetErrorAndPush(code, message);
}

// Passing a null pointer to %s is undefined, so the messages show an empty text instead.
const char* TextOrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

// Converts Unix seconds to the library's nanosecond count, whose zero lies elsewhere: Unix second
// 0 becomes minus k_unixEpochOffset. The cast widens before the multiplication. SetAttributes does
// the reverse by adding the offset and dividing by 1000000000.
Quorvane::Time::Time FromSystemSeconds(time_t seconds)
{
    return static_cast<Quorvane::Time::Time>(seconds) * 1000000000LL - Quorvane::Time::k_unixEpochOffset;
}

// Information of an open record from the system (open and refresh).
void FillFromSystem(StreamRecord* file, const struct stat& info)
{
    // Both times come from the modification time, with whole-second precision. Anything that is
    // not a directory, devices and pipes included, is given the file kind.
    file->info.time1 = file->info.time2 = FromSystemSeconds(info.st_mtime);
    file->info.kind = S_ISDIR(info.st_mode) ? Quorvane::File::k_kindDirectory : Quorvane::File::k_kindFile;
    // The system's size is skipped only when the record has streaming data, a hook is installed
    // and the hook claims the size. In that case the size already in the record stays.
    auto ownsSize = s_streamingOwnsSize.load(std::memory_order_acquire);
    if (file->streaming == nullptr || ownsSize == nullptr || !ownsSize(file->streaming))
        file->info.size = info.st_size;
    // From here GetFileInfo answers from the record without asking the system, until Write or
    // SetEOF clears the flag.
    file->infovalid = true;
}

// Shared precondition check of the workers that need an open descriptor. It asserts and sets the
// error itself, so callers just return false. A record whose descriptor is -1 fails here just as a
// null one does.
bool ValidRecord(const StreamRecord* file)
{
    if (file == nullptr || file->filefd == -1)
    {
        Quorvane::Debug::Assert("file != NULL && file->filefd != -1", __FILE__, __LINE__);
        SetError(Error::k_badArgument);
        return false;
    }
    return true;
}

// Asks from the top of the stack, so a layer above can answer for files the system does not know.
// A failed dispatch gives 0; otherwise the kind is returned.
int StackExists(const char* path)
{
    FileParms parms(Op::exists);
    parms.path = path;
    return Dispatch(&parms) ? parms.info->kind : 0;
}

// Goes through the top so that layers which saw the open also see the close. The record must not
// be used afterwards, whatever the result, since Close frees it.
bool StackClose(StreamRecord* file)
{
    FileParms parms(Op::close);
    parms.file = file;
    return Dispatch(&parms);
}

// On failure the caller's pointer is left as it was, so callers start it at null or reset it
// themselves.
bool StackOpen(const char* path, int mode, StreamRecord*& file)
{
    FileParms parms(Op::open);
    parms.path = path;
    parms.mode = mode;
    if (!Dispatch(&parms))
        return false;
    file = parms.file;
    return true;
}

// The result tells whether the name went away; the clean-up callers in Move and Copy do not look
// at it.
bool StackUnlink(const char* path)
{
    FileParms parms(Op::unlink);
    parms.path = path;
    return Dispatch(&parms);
}

// open() with the case fallback. For an open that may create, an existing
// entry that differs only in case is opened instead of creating a second
// name beside it. *opened receives the spelling actually used when it
// differs from path.
int OpenWithCase(const char* path, int flags, std::string* opened)
{
    constexpr mode_t k_filePermissions = 0666; // less the umask
    // Without O_CREAT there is no risk of making a second name, so the plain
    // exact-then-ignoring-case lookup is enough.
    if ((flags & O_CREAT) == 0)
        return Posix::WithCase(
            path, [flags](const char* p) { return ::open(p, flags); }, opened);
    // An exclusive create must fail if the name is taken. lstat is used because it also sees a
    // symbolic link whose target is missing, which counts as taken too.
    if ((flags & O_EXCL) != 0)
    {
        struct stat info
        {
        };
        if (::lstat(path, &info) == 0)
        {
            errno = EEXIST;
            return -1;
        }
    }
    else
    {
        // The first try leaves O_CREAT out: an exact match is opened, and any failure other than a
        // missing path is final. Only ENOENT leads on to the lookup ignoring case.
        const int fd = ::open(path, flags & ~O_CREAT);
        if (fd >= 0 || errno != ENOENT)
            return fd;
    }
    // The lookup may succeed although the last component is missing; exists tells the two outcomes
    // apart. The result goes straight into *opened, so for a creating open the pointer must not be
    // null.
    bool exists = false;
    if (!Posix::ResolveCase(path, *opened, true, &exists))
    {
        // No spelling could be resolved, so the path is tried as given. Clearing the text tells
        // Open that the path itself was used.
        opened->clear();
        return ::open(path, flags, k_filePermissions);
    }
    // A name that differs only in case counts as taken for an exclusive create, just like an exact
    // match.
    if (exists && (flags & O_EXCL) != 0)
    {
        errno = EEXIST;
        return -1;
    }
    // With "/d/new.txt" on disk and "/d/New.txt" asked for, the existing file is opened and
    // O_CREAT dropped. If neither exists, O_CREAT stays, and so does a requested O_EXCL, which
    // lets the system refuse a name that appeared in the meantime.
    return ::open(opened->c_str(), exists ? flags & ~O_CREAT : flags, k_filePermissions);
}

// Takes an exclusive lock without waiting: if another open holds a conflicting one, the result is
// false at once.
bool LockWholeFile(int fd)
{
    // The braces zero the whole structure. That matters for l_pid, which must be 0 for
    // open-file-description locks or the request is refused.
    struct flock lock
    {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // Length 0 means up to the end of the file however far it grows, so later appends are covered
    // as well.
    lock.l_len = 0;
    // Open-file-description locks belong to this open, not to the process, so
    // closing some other descriptor of the same file does not drop them.
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return true;
    // These errors mean that this kind of lock is not available here, so flock is tried instead.
    // Other errors, such as a conflicting holder, are a real refusal and must not be retried with
    // a different kind of lock.
    if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOLCK)
        return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    return false;
}

// mkdir with the case fallback for its folder; folders get 0777 less the umask.
int MakeFolder(const char* path)
{
    return Posix::WithCaseForCreate(path, [](const char* p) { return ::mkdir(p, 0777); });
}

// Keeps the trailing slash, so FolderOf and NameOf joined give the path back: "/a/b" splits into
// "/a/" and "b", and a bare "b" into "" and "b". Copy relies on this to build a name in the same
// folder.
std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cleans a path in place, scanning from its second character: "x/../"
// (after a component other than "..") and "./" components go, and doubled
// separators shrink to one, except two at the very start. ".." right after
// the root, or last without a separator after it, stays.
void CleanPath(std::string& s)
{
    // Starting at 1 leaves the first character out of the scan. That keeps the root slash, and it
    // is why two leading separators survive: in "//a" the slash at 1 is followed by "a", not by
    // another slash.
    std::size_t i = 1;
    for (;;)
    {
        const std::size_t pos = s.find('/', i);
        if (pos == std::string::npos)
            break;
        if (s.compare(pos, 4, "/../") == 0)
        {
            // Finds the start of the component before the "..". In "/a/b/../../c" the match is at
            // 4, the previous slash at 2 and the component "b" starts at 3; erasing 5 characters
            // leaves "/a/../c". With no earlier slash the component starts at 0.
            const std::size_t previous = s.rfind('/', pos - 1);
            const std::size_t start = previous == std::string::npos ? 0 : previous + 1;
            const std::string_view component(s.data() + start, pos - start);
            // An empty component means the ".." follows the root or a doubled separator, and a
            // ".." cannot cancel another "..". Both stay, and the scan moves past them.
            if (!component.empty() && component != "..")
            {
                s.erase(start, pos + 4 - start);
                // The component before the removed one may now meet another "..".
                i = start > 1 ? start - 1 : 1;
                // Continues the example: the scan resumes at 2, finds "/../" there again, removes
                // "a" and ends with "/c".
                continue;
            }
            i = pos + 1;
        }
        else if (s.compare(pos, 3, "/./") == 0)
        {
            s.erase(pos + 1, 2);
            // The scan stays on the same slash, since what has moved up behind it may be another
            // "./", a ".." or a separator.
            i = pos;
        }
        else if (pos + 1 < s.size() && s[pos + 1] == '/')
        {
            s.erase(pos, 1);
            i = pos;
        }
        else
            i = pos + 1;
    }
    // A final "/." has no separator after it, so the loop does not match it. Only the dot goes:
    // "/a/." becomes "/a/". The length test leaves "/." alone.
    if (s.size() > 2 && s.compare(s.size() - 2, 2, "/.") == 0)
        s.pop_back();
}

// Rebuilds the path component by component, resolving symbolic links of
// every prefix that exists; missing components stay as written.
std::string ResolveLinks(const std::string& path)
{
    // The result is rebuilt from resolved prefixes, so later components are looked up below the
    // real folder. If "/a/link" points to "/b", "/a/link/f" grows as "/a/", then "/b/", then
    // "/b/f".
    std::string result;
    std::size_t i = 0;
    while (i < path.size() && path[i] == '/')
        result += path[i++];
    while (i < path.size())
    {
        std::size_t end = path.find('/', i);
        const bool separator = end != std::string::npos;
        if (!separator)
            end = path.size();
        result.append(path, i, end - i);
        if (separator)
            result += '/';
        i = separator ? end + 1 : end;
        char resolved[PATH_MAX];
        // realpath fails for a prefix that does not exist, and the text built so far is then kept.
        // The loop still goes on with the remaining components.
        if (::realpath(result.c_str(), resolved) != nullptr)
        {
            result = resolved;
            // realpath returns no trailing slash except for the root itself, so the separator is
            // put back unless it is already there.
            if (separator && result.back() != '/')
                result += '/';
        }
    }
    return result;
}
} // namespace

// Changes the directory of the whole process, so relative paths used by other threads are affected
// at once.
bool SetWorkingDirectory(FileParms* parms)
{
    if (parms->path == nullptr)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    const NativePath native(parms->path);
    if (Posix::WithCase(native, [](const char* p) { return ::chdir(p); }) != 0)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    return true;
}

// Ends the life of a record made by Open. Except for a null record, the record is destroyed and
// freed whatever the result, so a caller must not retry a failed close with it.
bool Close(FileParms* parms)
{
    StreamRecord* file = parms->file;
    if (file == nullptr)
    {
        Quorvane::Debug::Assert("file != NULL", __FILE__, __LINE__);
        SetError(Error::k_badArgument);
        return false;
    }
    // Takes the record out of the leak list that Open entered it in, while the pointer is still
    // valid.
    Quorvane::Debug::Leak::RemoveImpl(&file);
    bool ok = true;
    if (file->filefd != -1)
    {
        // The bit is set by Open or SetCacheMode. Pages cached since then are dropped here, while
        // the descriptor still exists.
        if ((file->mode & Mode::nocache) != 0)
            ::posix_fadvise(file->filefd, 0, 0, POSIX_FADV_DONTNEED);
        // A failed close can mean written data was lost; the record is gone
        // either way.
        if (::close(file->filefd) != 0 && errno != EINTR)
        {
            SetError(Error::k_badArgument);
            ok = false;
        }
    }
    // Open builds the record with placement new in a raw block, so the destructor is called by
    // hand. The path text lies in the same block and goes with it.
    file->~StreamRecord();
    Quorvane::Memory::Free(file);
    return ok;
}

bool GetWorkingDirectory(FileParms* parms)
{
    if (parms->outbuf == nullptr || parms->outsize <= 0)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    parms->outbuf[0] = '\0';
    // getcwd fails when the directory and its terminator do not fit in outsize. The buffer is then
    // emptied, so the caller does not read a partial path.
    if (::getcwd(parms->outbuf, static_cast<std::size_t>(parms->outsize)) == nullptr)
    {
        parms->outbuf[0] = '\0';
        SetError(Error::k_badArgument);
        return false;
    }
    return true;
}

// Calls walkfn for the entries of one folder, without descending. A false result means bad
// arguments, a folder that cannot be opened, or a walker that asked to stop; in the last case no
// error is set here.
bool ProcessDirFast(FileParms* parms)
{
    if (parms->path == nullptr || parms->walkfn == nullptr)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    const NativePath native(parms->path);
    std::string real;
    const char* folder = native;
    DIR* dir = ::opendir(folder);
    // The retry runs only for a missing path. The folder name handed to the walker is then the
    // spelling found on disk, not the one the caller gave.
    if (dir == nullptr && errno == ENOENT && Posix::ResolveCase(native, real))
    {
        folder = real.c_str();
        dir = ::opendir(folder);
    }
    if (dir == nullptr)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    // A non-zero mode reports links without looking at their targets, so dangling ones are
    // reported too.
    const bool linksAsFiles = parms->mode != 0;
    std::string linkPath;
    while (const dirent* entry = ::readdir(dir))
    {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        unsigned char type = entry->d_type;
        // Some file systems do not fill in the type, so it is asked for per entry. The link itself
        // is examined, not its target, to give the same answer d_type would. An entry that has
        // vanished meanwhile is skipped.
        if (type == DT_UNKNOWN)
        {
            struct stat info
            {
            };
            if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISREG(info.st_mode)   ? DT_REG
                   : S_ISDIR(info.st_mode) ? DT_DIR
                   : S_ISLNK(info.st_mode) ? DT_LNK
                                           : 0;
        }
        // The name points into the directory entry, which the next readdir may overwrite. A walker
        // that wants to keep it has to copy it.
        Quorvane::File::ProcessDirParms walk{folder, name, parms->walkparam, false, false};
        if (type == DT_REG)
            walk.isdir = false;
        else if (type == DT_DIR)
            walk.isdir = true;
        else if (type == DT_LNK)
        {
            walk.islink = true;
            if (!linksAsFiles)
            {
                // A link to a file counts as that file; a link to a folder is
                // reported as a plain entry, never as a folder, so no walker
                // follows it (a link back to an ancestor cannot loop); a
                // dangling link is skipped.
                struct stat target
                {
                };
                // With flag 0 the target is examined. Relative to the open folder, the lookup
                // needs no joined path.
                if (::fstatat(::dirfd(dir), name, &target, 0) != 0)
                    continue;
                if (!S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode))
                    continue;
            }
        }
        else
            continue;
        if (!parms->walkfn(walk))
        {
            ::closedir(dir);
            return false;
        }
    }
    ::closedir(dir);
    return true;
}

// The return value says that the question was answered, not that the path exists; the answer is in
// kind. A null path counts as nothing there.
bool Exists(FileParms* parms)
{
    FileInfo* info = parms->info != nullptr ? parms->info : &parms->infobuf;
    struct stat st
    {
    };
    if (parms->path == nullptr)
        info->kind = Quorvane::File::k_kindNone;
    else
    {
        const NativePath native(parms->path);
        if (Posix::StatCase(native, &st) != 0)
            info->kind = Quorvane::File::k_kindNone;
        else
            info->kind = S_ISDIR(st.st_mode) ? Quorvane::File::k_kindDirectory : Quorvane::File::k_kindFile;
    }
    return true;
}

bool Flush(FileParms* parms)
{
    if (parms->file == nullptr)
    {
        Quorvane::Debug::Assert("file != NULL", __FILE__, __LINE__);
        SetError(Error::k_badArgument);
        return false;
    }
    if (!ValidRecord(parms->file))
        return false;
    // fsync asks the device to commit as well (the full-sync request of other systems).
    int result;
    // A signal can interrupt fsync before it has finished, so that one error is repeated; any
    // other is reported.
    do
        result = ::fsync(parms->file->filefd);
    while (result != 0 && errno == EINTR);
    if (result != 0)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    return true;
}

// Works in two ways: with a path it asks the system and fills the caller's structure, or infobuf
// if there is none; without one it answers from the open record. The path wins if both are given.
bool GetFileInfo(FileParms* parms)
{
    if (parms->path != nullptr)
    {
        FileInfo* info = parms->info != nullptr ? parms->info : &parms->infobuf;
        const NativePath native(parms->path);
        struct stat st
        {
        };
        if (Posix::StatCase(native, &st) != 0)
        {
            info->kind = Quorvane::File::k_kindNone;
            SetError(Error::k_badArgument);
            return false;
        }
        const bool directory = S_ISDIR(st.st_mode);
        info->name = nullptr;
        info->size = st.st_size;
        info->attributes = directory ? Quorvane::File::k_attrDirectory : Quorvane::File::k_attrFile;
        info->time1 = info->time2 = FromSystemSeconds(st.st_mtime);
        info->kind = directory ? Quorvane::File::k_kindDirectory : Quorvane::File::k_kindFile;
        info->regular = S_ISREG(st.st_mode);
        return true;
    }
    StreamRecord* file = parms->file;
    if (file == nullptr)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    // Refreshes only information that Write or SetEOF has made stale. If the refresh fails,
    // infovalid stays false and so does the result.
    if (!file->infovalid && file->filefd != -1)
    {
        struct stat st
        {
        };
        if (::fstat(file->filefd, &st) != 0)
            file->info.kind = Quorvane::File::k_kindNone;
        else
            FillFromSystem(file, st);
    }
    // The caller gets a pointer into the record, not a copy. It is valid no longer than the
    // record, and its contents change with later refreshes.
    parms->info = &file->info;
    if (file->info.name == nullptr)
        file->info.name = file->path;
    return file->infovalid;
}

// The path need not exist yet: the nearest existing ancestor is measured, so free space can be
// checked before folders are created.
bool GetFreeSpace(FileParms* parms)
{
    if (parms->path == nullptr || parms->path[0] == '\0')
    {
        SetError(Error::k_badArgument);
        return false;
    }
    std::string path = NativePath(parms->path).c_str();
    struct statvfs info
    {
    };
    while (::statvfs(path.c_str(), &info) != 0)
    {
        // Drops the last component and tries again: "/a/b/c", "/a/b", "/a", "/". Keeping one
        // character when the slash is at 0 preserves the root. A failure at the root, or a
        // relative path with no slash left, ends the search.
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || path == "/")
        {
            SetError(Error::k_badArgument);
            return false;
        }
        path.resize(slash == 0 ? 1 : slash);
    }
    // f_bavail counts the blocks open to ordinary users, without the reserve, in units of
    // f_frsize. Both factors are widened first so the product is computed in 64 bits.
    parms->position =
        static_cast<Quorvane::int64>(info.f_bavail) * static_cast<Quorvane::int64>(info.f_frsize);
    return true;
}

bool GetPos(FileParms* parms)
{
    if (!ValidRecord(parms->file))
        return false;
    // Moving by 0 from the current position changes nothing and returns the offset. It fails on
    // descriptors that cannot seek, such as pipes.
    const off_t position = ::lseek(parms->file->filefd, 0, SEEK_CUR);
    if (position < 0)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    parms->position = position;
    return true;
}

// Length of the root prefix: 1 for "/a" and also for "\a", 0 for "a", an empty path or null. Two
// leading separators still count as 1.
int BaseRootChars(const char* path)
{
    return path != nullptr && (path[0] == '/' || path[0] == '\\') ? 1 : 0;
}

bool GetRootChars(FileParms* parms)
{
    parms->position = BuildRootChars(parms->path);
    return true;
}

// Accepts both separators because MakeAbsolutePath turns backslashes into slashes later. The
// answer is the return value itself, so null simply reads as not absolute.
bool IsAbsolutePath(FileParms* parms)
{
    const char* path = parms->path;
    return path != nullptr && (path[0] == '/' || path[0] == '\\');
}

// True means an existing file that could not be opened for writing. False covers a null path, a
// missing file, a folder and a writable file alike, and sets an error in those cases.
bool IsReadOnly(FileParms* parms)
{
    if (parms->path == nullptr)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    if (StackExists(parms->path) != Quorvane::File::k_kindFile)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    StreamRecord* file = nullptr;
    // Tries a real open instead of reading mode bits, so read-only mounts and ownership count too.
    // mustexist keeps the probe from creating a file that vanished after the check above.
    if (!StackOpen(parms->path, Mode::mustexist | Mode::writenolock | Mode::write, file))
        return true;
    StackClose(file);
    SetError(Error::k_badArgument);
    return false;
}

// Joins the working directory and the path, unifies separators, cleans the text and, on request,
// resolves links. With "/a" as the working directory, "b/../c" becomes "/a/b/../c" and then
// "/a/c".
bool MakeAbsolutePath(FileParms* parms)
{
    if (parms->path == nullptr || parms->outbuf == nullptr || parms->outsize <= 0)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    std::string work;
    // Both questions go to the top of the stack, so a layer with its own idea of absolute paths or
    // of a working directory is respected.
    FileParms absolute(Op::isabspath);
    absolute.path = parms->path;
    if (!Dispatch(&absolute))
    {
        std::string cwd(PATH_MAX + 1, '\0');
        FileParms current(Op::cwd);
        current.outbuf = cwd.data();
        current.outsize = static_cast<int>(cwd.size());
        if (!Dispatch(&current))
            return false;
        // Assigning from c_str cuts the oversized buffer at its terminator; otherwise the unused
        // zero bytes would remain inside the path.
        work = cwd.c_str();
        if (work.empty() || work.back() != '/')
            work += '/';
    }
    work += parms->path;
    // Must come before CleanPath, which recognises only the forward slash.
    for (char& c : work)
    {
        if (c == '\\')
            c = '/';
    }
    CleanPath(work);
    if (parms->resolve)
        work = ResolveLinks(work);
    // A cut path would name some other file.
    if (work.empty() || work.size() + 1 > static_cast<std::size_t>(parms->outsize))
    {
        parms->outbuf[0] = '\0';
        SetError(Error::k_badArgument);
        return false;
    }
    std::memcpy(parms->outbuf, work.c_str(), work.size() + 1);
    return true;
}

bool CreateDirectory(FileParms* parms)
{
    if (parms->path == nullptr)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    const NativePath native(parms->path);
    // One folder: present already, or made now. A file of that name (in any
    // case) is a failure, as it would be where names ignore case.
    auto makeOne = [](const char* path)
    {
        // Asking first makes an existing folder a success, which lets the parents loop pass over
        // the prefixes that are already there.
        const int kind = StackExists(path);
        if (kind == Quorvane::File::k_kindDirectory)
            return true;
        if (kind == Quorvane::File::k_kindFile)
            return false;
        if (MakeFolder(path) == 0)
            return true;
        // Someone else may have made the folder between the question and mkdir. That is a success
        // as long as it really is a folder.
        return errno == EEXIST && StackExists(path) == Quorvane::File::k_kindDirectory;
    };
    bool ok = true;
    if (!parms->parents)
        ok = makeOne(native);
    else
    {
        std::string prefix;
        const char* text = native;
        for (std::size_t i = 0; ok && text[i] != '\0'; ++i)
        {
            // Calls makeOne at the last slash of a run that has more text after it. "/a/b" gives
            // "/", "/a/" and, after the loop, "/a/b". A trailing slash is left to the final call,
            // so no folder is handled twice. The first failure stops the loop.
            prefix += text[i];
            if (text[i] == '/' && text[i + 1] != '/' && text[i + 1] != '\0')
                ok = makeOne(prefix.c_str());
        }
        if (ok && !prefix.empty())
            ok = makeOne(prefix.c_str());
    }
    if (!ok)
        SetError(Error::k_badArgument);
    return ok;
}

// Renames without replacing anything. The exact spelling is tried first, then the one found
// ignoring case, and across file systems the file is copied and the source unlinked.
bool Move(FileParms* parms)
{
    if (parms->path == nullptr || parms->path2 == nullptr)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    const NativePath from(parms->path);
    const NativePath to(parms->path2);
    struct stat info
    {
    };
    // This check ignores case, which the rename itself does not do, so a destination that differs
    // only in case is refused as well.
    if (Posix::StatCase(to, &info) == 0)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    std::string realFrom = from.c_str();
    std::string realTo = to.c_str();
    // renameat2 with RENAME_NOREPLACE refuses an existing destination without a
    // window between the check above and the rename.
    auto attempt = [&]()
    {
        int result = ::renameat2(AT_FDCWD, realFrom.c_str(), AT_FDCWD, realTo.c_str(), RENAME_NOREPLACE);
        // EINVAL is what file systems without support for the flag return. The plain rename then
        // depends on the check above.
        if (result != 0 && errno == EINVAL)
            result = ::rename(realFrom.c_str(), realTo.c_str());
        return result;
    };
    int result = attempt();
    // A missing source and a missing destination folder both give ENOENT, so both paths are
    // resolved. The destination's last component may be absent.
    if (result != 0 && errno == ENOENT)
    {
        std::string resolved;
        bool exists = false;
        bool changed = false;
        if (Posix::ResolveCase(from, resolved))
        {
            changed = changed || resolved != realFrom;
            realFrom = resolved;
        }
        if (Posix::ResolveCase(to, resolved, true, &exists))
        {
            changed = changed || resolved != realTo;
            realTo = resolved;
        }
        // Another attempt makes sense only with a different spelling. Otherwise errno is put back,
        // because the lookups may have changed it and it is tested below.
        if (changed)
            result = attempt();
        else
            errno = ENOENT;
    }
    if (result == 0)
        return true;
    // A rename cannot cross file systems. The copy is dispatched with overwrite off, so it still
    // refuses an existing destination, and the source is unlinked only after the copy has
    // succeeded.
    if (errno == EXDEV)
    {
        FileParms copy(Op::copy);
        copy.path = realFrom.c_str();
        copy.path2 = realTo.c_str();
        copy.overwrite = false;
        if (Dispatch(&copy))
        {
            StackUnlink(realFrom.c_str());
            return true;
        }
    }
    SetError(Error::k_badArgument);
    return false;
}

// Opens the source, writes a newly created file, and with overwrite renames that file over the
// destination at the end. On a failure after the new file was opened, it is closed and removed.
bool Copy(FileParms* parms)
{
    if (parms->path == nullptr || parms->path2 == nullptr)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    const NativePath from(parms->path);
    const NativePath to(parms->path2);

    StreamRecord* source = nullptr;
    if (!StackOpen(from, Mode::mustexist | Mode::nolock | Mode::read, source))
    {
        SetError(Error::k_notFound);
        return false;
    }

    // With overwrite the bytes go to a new name beside the destination, which
    // replaces the destination only once everything has been copied: a failed
    // copy leaves the old file as it was.
    std::string target = to.c_str();
    std::string written;
    StreamRecord* destination = nullptr;
    if (parms->overwrite)
    {
        std::string resolved;
        bool exists = false;
        // If the destination exists under another case, that name is the one to replace; otherwise
        // a second file would appear beside it.
        if (Posix::ResolveCase(to, resolved, true, &exists))
            target = resolved;
        // A new random suffix is drawn for each attempt, and the exclusive open makes sure that no
        // existing file is written to.
        for (int attempt = 0; attempt < 16 && destination == nullptr; ++attempt)
        {
            char suffix[32];
            std::snprintf(suffix, sizeof(suffix), ".qvtmp-%08X",
                          static_cast<unsigned>(Quorvane::Process::Random32()));
            // For "/a/b.txt" this gives a name like "/a/.b.txt.qvtmp-0000002A". Staying in the
            // same folder keeps the final rename within one directory, where it can replace the
            // old file in one step.
            written = FolderOf(target) + "." + NameOf(target) + suffix;
            if (StackOpen(written.c_str(), Mode::create | Mode::exclusive | Mode::write, destination))
                break;
            destination = nullptr;
            // Only a name that is taken is worth another try.
            if (StackExists(written.c_str()) == Quorvane::File::k_kindNone)
                break;
        }
    }
    else
    {
        // Without overwrite the file is created directly under its final name, and the exclusive
        // open fails if it exists.
        written = target;
        if (!StackOpen(written.c_str(), Mode::create | Mode::exclusive | Mode::write, destination))
            destination = nullptr;
    }
    if (destination == nullptr)
    {
        StackClose(source);
        SetError(Error::k_cannotOpen);
        return false;
    }

    // The size is fixed here, before copying; bytes added to the source later are not copied. A
    // negative size counts as a failure.
    FileInfo info;
    bool ok = Quorvane::File::GetFileInfo(source, &info) && info.size >= 0;
    const Quorvane::int64 size = ok ? info.size : 0;
    // At least one byte is allocated, so an empty file does not ask for a block of size 0. Larger
    // files use at most k_copyChunk: 25 MiB goes through in pieces of 10, 10 and 5 MiB.
    void* buffer = Quorvane::Memory::Allocate(
        static_cast<std::size_t>(std::clamp<Quorvane::int64>(size, 1, k_copyChunk)));
    Quorvane::int64 offset = 0;
    while (ok && offset < size)
    {
        // The minimum is taken in 64 bits and is at most k_copyChunk, so the cast to int loses
        // nothing.
        const int chunk = static_cast<int>(std::min<Quorvane::int64>(size - offset, k_copyChunk));
        int got = chunk;
        if (!Quorvane::File::Read(source, buffer, offset, &got, 0))
        {
            ok = false;
            break;
        }
        // A source that ends before its stated size (cut meanwhile, or a
        // layer that reports more than it holds) gives no copy.
        if (got <= 0)
        {
            SetError(Error::k_endOfFile);
            ok = false;
            break;
        }
        // The amount read is written, not the amount asked for. A short read is not an error; the
        // next turn continues from the advanced offset.
        int put = got;
        if (!Quorvane::File::Write(destination, buffer, offset, &put, 0) || put != got)
        {
            ok = false;
            break;
        }
        offset += put;
    }
    Quorvane::Memory::Free(buffer);
    StackClose(source);
    // The destination's close counts towards the result because late write errors can show up
    // there. It also has to come before the rename. The source was only read, so its close is not
    // checked.
    if (!StackClose(destination))
        ok = false;
    // The replacement takes the old file's mode bits before it takes its
    // name, so the destination never shows other permissions.
    struct stat old;
    // If there is no old file, stat fails and the new file keeps the mode it was created with. The
    // mask removes the file type from st_mode.
    if (ok && parms->overwrite && ::stat(target.c_str(), &old) == 0 &&
        ::chmod(written.c_str(), old.st_mode & 07777) != 0)
    {
        SetError(Error::k_badArgument);
        ok = false;
    }
    if (ok && parms->overwrite && ::rename(written.c_str(), target.c_str()) != 0)
    {
        SetError(Error::k_badArgument);
        ok = false;
    }
    // The name was created exclusively by this call, so removing it cannot hit a file that was
    // there before.
    if (!ok)
        StackUnlink(written.c_str());
    return ok;
}

// Turns the mode bits into system flags, opens with the case fallback, applies lock, position and
// cache wishes, and then fills a record. Failures after the open close the descriptor again,
// before any record is made.
bool Open(FileParms* parms)
{
    if (parms->path == nullptr)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    const NativePath native(parms->path);
    const int mode = parms->mode;
    const bool read = (mode & (Mode::read | Mode::nolock)) != 0;
    const bool write = (mode & (Mode::write | Mode::writenolock)) != 0;
    if (!read && !write)
    {
        Quorvane::Debug::Assert("read || write", __FILE__, __LINE__);
        Fail(Error::k_badArgument, "Posix Open - Bad file mode - %s", TextOrEmpty(native));
        return false;
    }
    int flags = (read && write ? O_RDWR : read ? O_RDONLY : O_WRONLY) | O_CLOEXEC;
    // Creating is the default, even for reading; mustexist turns it off, and create turns it on
    // again along with truncation. create, exclusive and write together give O_WRONLY, O_CREAT,
    // O_TRUNC and O_EXCL.
    if ((mode & Mode::mustexist) == 0)
        flags |= O_CREAT;
    if ((mode & Mode::create) != 0)
        flags |= O_CREAT | O_TRUNC;
    if ((mode & Mode::exclusive) != 0)
        flags |= O_EXCL;
    if ((mode & Mode::truncate) != 0)
        flags |= O_TRUNC;
    // appendwrites makes the system move to the end before each write. The append bit further down
    // merely sets the starting position once, so later seeks still apply.
    if ((mode & Mode::appendwrites) != 0)
        flags |= O_APPEND;

    std::string opened;
    const int fd = OpenWithCase(native, flags, &opened);
    if (fd < 0)
    {
        Fail(Error::k_cannotOpen, "Posix Open - %s", TextOrEmpty(native));
        return false;
    }
    // The spelling that really exists is kept, so the record's path and the unlink for temporary
    // files refer to the file that was opened.
    const char* path = opened.empty() ? native.c_str() : opened.c_str();

    const bool wantLock =
        (mode & Mode::lock) != 0 || (System_File::s_EnableFileLocks.load(std::memory_order_relaxed) &&
                                     (mode & Mode::write) != 0 && (mode & Mode::nolock) == 0);
    if (wantLock && !LockWholeFile(fd))
    {
        SetErrorAndPush(Error::k_cannotOpen, "Posix Open");
        ::close(fd);
        return false;
    }
    if ((mode & Mode::append) != 0)
        ::lseek(fd, 0, SEEK_END);
    struct stat info
    {
    };
    // The system lets a directory be opened for reading, so it has to be turned away here.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode))
    {
        Fail(Error::k_notFound, "Posix Read - File not found - %s", TextOrEmpty(native));
        ::close(fd);
        return false;
    }
    if ((mode & Mode::nocache) != 0)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // The name goes at once, but the data stays usable through the descriptor and is released when
    // the last one is closed.
    if ((mode & Mode::temporary) != 0)
        ::unlink(path);

    StreamRecord* file = parms->file;
    // A record supplied by the caller is filled in place and keeps its own mode and path.
    // Otherwise a new one is allocated.
    if (file == nullptr)
    {
        const std::size_t length = std::strlen(path);
        // One block holds the record and, right behind it, the path with its terminator, so a
        // single Free in Close releases both.
        void* block =
            Quorvane::Memory::Allocate(sizeof(StreamRecord) + length + 1, Quorvane::Memory::k_zeroFill);
        file = new (block) StreamRecord{};
        file->mode = mode;
        file->path = reinterpret_cast<char*>(file + 1);
        std::memcpy(file->path, path, length + 1);
    }
    file->filefd = fd;
    file->infovalid = false;
    file->info.name = file->path;
    // Must come after the descriptor and name are set; it marks the information valid again, using
    // the fstat result from above.
    FillFromSystem(file, info);
    parms->file = file;
    Quorvane::Debug::Leak::AddImpl(&file);
    return true;
}

// Reads until count bytes have arrived or the file ends. The positional form uses pread and leaves
// the descriptor's own position alone; the other form advances it.
bool Read(FileParms* parms, bool positional)
{
    if (!ValidRecord(parms->file))
        return false;
    if (parms->count == 0)
        return true;
    if (parms->count < 0)
    {
        parms->count = 0;
        SetError(Error::k_badArgument);
        return false;
    }
    StreamRecord* file = parms->file;
    char* buffer = static_cast<char*>(parms->buffer);
    const int wanted = parms->count;
    int done = 0;
    off_t position = static_cast<off_t>(parms->position);
    while (done < wanted)
    {
        const std::size_t rest = static_cast<std::size_t>(wanted - done);
        const ssize_t got = positional ? ::pread(file->filefd, buffer + done, rest, position)
                                       : ::read(file->filefd, buffer + done, rest);
        // End of file pushes an error yet returns true with the shorter count. Asking for 100
        // bytes with 60 left gives count 60 and true, so callers must look at count.
        if (got == 0)
        {
            Fail(Error::k_endOfFile, "Posix Read - End of File - %s", TextOrEmpty(file->path));
            break;
        }
        if (got < 0)
        {
            // An interrupted call transferred nothing, so it is repeated with the same rest.
            if (errno == EINTR)
                continue;
            Fail(Error::k_systemBase + errno, "Posix Read - %s", TextOrEmpty(file->path));
            // Bytes that arrived before the error are in the buffer and are reported, although the
            // result is false.
            parms->count = done;
            return false;
        }
        done += static_cast<int>(got);
        position += got;
    }
    parms->count = done;
    return true;
}

bool RemoveDirectory(FileParms* parms)
{
    if (parms->path == nullptr)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    const NativePath native(parms->path);
    if (Posix::WithCase(native, [](const char* p) { return ::rmdir(p); }) != 0)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    return true;
}

bool SetCacheMode(FileParms* parms)
{
    if ((parms->mode & ~Mode::nocache) != 0)
        Quorvane::Debug::Assert("0 == (mode & ~File::Mode::nocache)", __FILE__, __LINE__);
    if (!ValidRecord(parms->file))
        return false;
    // DONTNEED does not discard pages that are still waiting to be written, so they are written
    // out first. The flush is dispatched from the top, and its result does not stop the change.
    FileParms flush(Op::flush);
    flush.file = parms->file;
    Dispatch(&flush);
    StreamRecord* file = parms->file;
    const bool off = (parms->mode & Mode::nocache) != 0;
    // The system keeps no per-descriptor cache switch: dropping the file's
    // cached pages (and dropping them again at close) keeps it out of memory.
    if (::posix_fadvise(file->filefd, 0, 0, off ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL) != 0)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    // The bit is remembered because Close reads it to drop the pages once more. It changes only
    // after the system has accepted the request.
    file->mode = off ? file->mode | Mode::nocache : file->mode & ~Mode::nocache;
    return true;
}

// ftruncate needs an absolute length, so the request is first carried out as a seek and the
// resulting position read back. For a 100-byte file, whence 2 with position -20 gives 80. The file
// position is left at the new end.
bool SetEOF(FileParms* parms)
{
    if (!ValidRecord(parms->file))
        return false;
    FileParms seek(Op::setpos);
    seek.file = parms->file;
    seek.position = parms->position;
    seek.whence = parms->whence;
    FileParms where(Op::getpos);
    where.file = parms->file;
    if (!Dispatch(&seek) || !Dispatch(&where) || ::ftruncate(parms->file->filefd, where.position) != 0)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    parms->position = where.position;
    // The cached size is now out of date; the next GetFileInfo on the record asks the system
    // again.
    parms->file->infovalid = false;
    return true;
}

// Handles the requests in setmask one after the other and clears each bit once it is done. After a
// failure the caller can see from the remaining bits what was not applied; a bit this layer does
// not know also gives false.
bool SetAttributes(FileParms* parms)
{
    const FileInfo* info = parms->info != nullptr ? parms->info : &parms->infobuf;
    if ((parms->setmask & k_setModTime) != 0)
    {
        StreamRecord* file = parms->file;
        if (file == nullptr || file->filefd == -1)
        {
            SetError(Error::k_badArgument);
            return false;
        }
        // Whole seconds since the Unix epoch, truncated towards zero.
        const Quorvane::int64 seconds = (info->time2 + Quorvane::Time::k_unixEpochOffset) / 1000000000LL;
        // Access and modification time are set to the same value. The record keeps time2 exactly
        // as given, so it can hold fractions of a second that the file does not.
        const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        if (::futimens(file->filefd, times) != 0)
        {
            SetError(Error::k_badArgument);
            return false;
        }
        file->info.time2 = info->time2;
        parms->setmask &= ~k_setModTime;
    }
    if ((parms->setmask & k_setAttributes) != 0)
    {
        if (parms->path == nullptr)
        {
            SetError(Error::k_badArgument);
            return false;
        }
        const NativePath native(parms->path);
        std::string real = native.c_str();
        struct stat st
        {
        };
        // The exact spelling is tried first, and only a missing path is resolved ignoring case.
        // The second stat is needed because the chmod below starts from the current mode bits.
        if (::stat(real.c_str(), &st) != 0 &&
            (errno != ENOENT || !Posix::ResolveCase(native, real) || ::stat(real.c_str(), &st) != 0))
        {
            SetError(Error::k_badArgument);
            return false;
        }
        // Read-only takes every write bit away; writable gives the owner one.
        const mode_t permissions = (info->attributes & Quorvane::File::k_attrReadOnly) != 0
                                       ? st.st_mode & ~static_cast<mode_t>(0222)
                                       : st.st_mode | S_IWUSR;
        // Mode 0666 made read-only becomes 0444, and made writable again 0644: the write bits of
        // group and others do not come back.
        if (::chmod(real.c_str(), permissions & 07777) != 0)
        {
            SetError(Error::k_badArgument);
            return false;
        }
        parms->setmask &= ~k_setAttributes;
    }
    return parms->setmask == 0;
}

bool SetPos(FileParms* parms)
{
    if (!ValidRecord(parms->file))
        return false;
    // 0 counts from the start, 1 from the current position, and any other value from the end.
    const int whence = parms->whence == 0 ? SEEK_SET : parms->whence == 1 ? SEEK_CUR : SEEK_END;
    // A position past the end is accepted and does not change the size; a result before the start
    // is refused.
    if (::lseek(parms->file->filefd, static_cast<off_t>(parms->position), whence) < 0)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    return true;
}

// Reports failure through the result and sets no error of its own. unlink refuses folders; those
// go through RemoveDirectory.
bool Delete(FileParms* parms)
{
    if (parms->path == nullptr)
        return false;
    const NativePath native(parms->path);
    return Posix::WithCase(native, [](const char* p) { return ::unlink(p); }) == 0;
}

// Counterpart of Read, but with a stricter result: anything less than the full count is false,
// while count still tells how much was written.
bool Write(FileParms* parms, bool positional)
{
    if (!ValidRecord(parms->file))
        return false;
    if (parms->count == 0)
        return true;
    if (parms->count < 0)
    {
        SetError(Error::k_badArgument);
        return false;
    }
    StreamRecord* file = parms->file;
    // Cleared before the first byte, since even a write that fails halfway can have changed the
    // size and time. A count of 0 returns earlier and leaves the information valid.
    file->infovalid = false;
    const char* buffer = static_cast<const char*>(parms->buffer);
    const int wanted = parms->count;
    int done = 0;
    off_t position = static_cast<off_t>(parms->position);
    while (done < wanted)
    {
        const std::size_t rest = static_cast<std::size_t>(wanted - done);
        const ssize_t put = positional ? ::pwrite(file->filefd, buffer + done, rest, position)
                                       : ::write(file->filefd, buffer + done, rest);
        // Leaving the loop here keeps a device that accepts nothing from holding the caller
        // forever.
        if (put == 0)
        {
            Fail(Error::k_nothingWritten, "Posix Write - %s", TextOrEmpty(file->path));
            break;
        }
        if (put < 0)
        {
            if (errno == EINTR)
                continue;
            Fail(Error::k_systemBase + errno, "Posix Write - %s", TextOrEmpty(file->path));
            break;
        }
        done += static_cast<int>(put);
        position += put;
    }
    parms->count = done;
    return done == wanted;
}

bool Shutdown(FileParms*)
{
    // The null pointer carries just its type, the same one Open and Close pass to the leak list.
    Quorvane::Debug::Leak::ShutdownImpl(static_cast<StreamRecord**>(nullptr));
    return true;
}
} // namespace System_File::Stacked

namespace System_File
{
// The functions from here on adapt the workers to the signature of the stack's table. The layer
// argument is dropped because this layer has nothing to forward to.
bool SetWorkingDirectory(Filesystem*, FileParms* parms)
{
    return Stacked::SetWorkingDirectory(parms);
}
bool Close(Filesystem*, FileParms* parms)
{
    return Stacked::Close(parms);
}
bool Create(Filesystem*, FileParms*)
{
    // Files are created through open.
    SetError(Quorvane::File::Error::k_notSupported);
    return false;
}
bool GetWorkingDirectory(Filesystem*, FileParms* parms)
{
    return Stacked::GetWorkingDirectory(parms);
}
bool ProcessDirFast(Filesystem*, FileParms* parms)
{
    return Stacked::ProcessDirFast(parms);
}
bool Exists(Filesystem*, FileParms* parms)
{
    return Stacked::Exists(parms);
}
bool Flush(Filesystem*, FileParms* parms)
{
    return Stacked::Flush(parms);
}
bool GetFileInfo(Filesystem*, FileParms* parms)
{
    return Stacked::GetFileInfo(parms);
}
bool GetFreeSpace(Filesystem*, FileParms* parms)
{
    return Stacked::GetFreeSpace(parms);
}
bool GetPos(Filesystem*, FileParms* parms)
{
    return Stacked::GetPos(parms);
}
bool GetRootChars(Filesystem*, FileParms* parms)
{
    return Stacked::GetRootChars(parms);
}
bool IsAbsolutePath(Filesystem*, FileParms* parms)
{
    return Stacked::IsAbsolutePath(parms);
}
bool IsReadOnly(Filesystem*, FileParms* parms)
{
    return Stacked::IsReadOnly(parms);
}
bool MakeAbsolutePath(Filesystem*, FileParms* parms)
{
    return Stacked::MakeAbsolutePath(parms);
}
bool CreateDirectory(Filesystem*, FileParms* parms)
{
    return Stacked::CreateDirectory(parms);
}
bool Move(Filesystem*, FileParms* parms)
{
    return Stacked::Move(parms);
}
bool Copy(Filesystem*, FileParms* parms)
{
    return Stacked::Copy(parms);
}
bool Open(Filesystem*, FileParms* parms)
{
    return Stacked::Open(parms);
}
// Read and ReadP share one worker and differ in the flag: false uses the descriptor's position,
// true the one in parms. Write and WriteP do the same.
bool Read(Filesystem*, FileParms* parms)
{
    return Stacked::Read(parms, false);
}
bool ReadP(Filesystem*, FileParms* parms)
{
    return Stacked::Read(parms, true);
}
bool RemoveDirectory(Filesystem*, FileParms* parms)
{
    return Stacked::RemoveDirectory(parms);
}
bool SetCacheMode(Filesystem*, FileParms* parms)
{
    return Stacked::SetCacheMode(parms);
}
bool SetEOF(Filesystem*, FileParms* parms)
{
    return Stacked::SetEOF(parms);
}
bool SetAttributes(Filesystem*, FileParms* parms)
{
    return Stacked::SetAttributes(parms);
}
bool SetPos(Filesystem*, FileParms* parms)
{
    return Stacked::SetPos(parms);
}
bool Delete(Filesystem*, FileParms* parms)
{
    return Stacked::Delete(parms);
}
bool Write(Filesystem*, FileParms* parms)
{
    return Stacked::Write(parms, false);
}
bool WriteP(Filesystem*, FileParms* parms)
{
    return Stacked::Write(parms, true);
}
// Dispatched by System_File::Shutdown before the stack is taken down and its records are freed.
bool Shutdown(Filesystem*, FileParms* parms)
{
    return Stacked::Shutdown(parms);
}
} // namespace System_File

namespace System_File::Stacked
{
// The entries are positional and share one type, so a swapped pair would compile and call the
// wrong worker; the order must follow the members of Filesystem. The stack uses a copy of this
// table: self still points here and identifies the layer, while next is filled in the copy. With
// no slot empty, there is nothing to hoist from the null layer.
Filesystem s_basestack = {
    &s_basestack,
    nullptr,
    System_File::SetWorkingDirectory,
    System_File::Close,
    System_File::Create,
    System_File::GetWorkingDirectory,
    System_File::ProcessDirFast,
    System_File::Exists,
    System_File::Flush,
    System_File::GetFileInfo,
    System_File::GetFreeSpace,
    System_File::GetPos,
    System_File::GetRootChars,
    System_File::IsAbsolutePath,
    System_File::IsReadOnly,
    System_File::MakeAbsolutePath,
    System_File::CreateDirectory,
    System_File::Move,
    System_File::Copy,
    System_File::Open,
    System_File::Read,
    System_File::ReadP,
    System_File::RemoveDirectory,
    System_File::SetCacheMode,
    System_File::SetEOF,
    System_File::SetAttributes,
    System_File::SetPos,
    System_File::Delete,
    System_File::Write,
    System_File::WriteP,
    System_File::Shutdown,
};
} // namespace System_File::Stacked
