// Folder walks: one level as the system lists it, files before folders, the
// empty test, and the removal of a whole tree.

#include "System/File/FilePriv.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace System_File
{
void (*s_removeTreeDescentHook)(const char* name) = nullptr;
} // namespace System_File

namespace Quorvane::File
{
namespace
{
using System_File::Stacked::Dispatch;
using System_File::Stacked::FileParms;
namespace Op = System_File::Stacked::Op;

struct SortedWalk
{
    const char* path;
    void* param;
    ProcessDirCallback callback;
    std::vector<std::string> folders;
    bool stopped = false;
};

bool CollectFolders(const ProcessDirParms& entry)
{
    auto* walk = static_cast<SortedWalk*>(entry.param);
    if (entry.isdir)
    {
        walk->folders.emplace_back(entry.name);
        return true;
    }
    const ProcessDirParms file{walk->path, entry.name, walk->param, false, entry.islink};
    if (!walk->callback(file))
    {
        walk->stopped = true;
        return false;
    }
    return true;
}

bool StopAtFirst(const ProcessDirParms&)
{
    return false;
}

// Empties the folder open at folderFd (and closes it). Every step works on
// descriptors: a folder entry is opened with O_NOFOLLOW | O_DIRECTORY, so a
// link, or a link swapped in for a folder after it was listed, is never
// entered but removed as the entry it is, and the walk never leaves the
// tree. Returns false when an entry could not be removed; the rest still goes.
bool RemoveContentsAt(int folderFd, bool force)
{
    DIR* folder = ::fdopendir(folderFd);
    if (folder == nullptr)
    {
        ::close(folderFd);
        return false;
    }
    const int at = ::dirfd(folder);
    bool ok = true;
    while (const dirent* entry = ::readdir(folder))
    {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (System_File::s_removeTreeDescentHook != nullptr)
            System_File::s_removeTreeDescentHook(name);
        const int sub = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
        {
            RemoveContentsAt(sub, force);
            if (::unlinkat(at, name, AT_REMOVEDIR) != 0)
                ok = false;
            continue;
        }
        if (force)
        {
            // Writable first, through a descriptor of the file itself: a
            // mode change by name would follow a link swapped in meanwhile.
            const int file = ::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat info;
            if (file >= 0 && ::fstat(file, &info) == 0 && S_ISREG(info.st_mode))
                ::fchmod(file, (info.st_mode & 07777) | S_IWUSR);
            if (file >= 0)
                ::close(file);
        }
        if (::unlinkat(at, name, 0) != 0)
            ok = false;
    }
    ::closedir(folder);
    return ok;
}
} // namespace

namespace
{
/// A walk that leaves out the sidecars of files ("._name" beside "name"):
/// they belong to their file, which Move and Delete carry them with.
struct SidecarFilter
{
    void* param;
    ProcessDirCallback callback;
};

bool SkipSidecars(const ProcessDirParms& entry)
{
    const auto* filter = static_cast<const SidecarFilter*>(entry.param);
    if (!entry.isdir && IsSidecarName(entry.name))
    {
        std::string data = entry.folder != nullptr ? entry.folder : "";
        if (!data.empty() && data.back() != '/' && data.back() != '\\')
            data += '/';
        data += entry.name + 2;
        if (entry.name[2] != '\0' && Exists(data.c_str()) == k_kindFile)
            return true;
    }
    ProcessDirParms forwarded = entry;
    forwarded.param = filter->param;
    return filter->callback(forwarded);
}
} // namespace

bool ProcessDirFast(const char* path, void* param, ProcessDirCallback callback, bool linksAsFiles)
{
    SidecarFilter filter{param, callback};
    FileParms parms(Op::dirwalk);
    parms.path = path;
    parms.walkparam = &filter;
    parms.walkfn = callback != nullptr ? SkipSidecars : nullptr;
    parms.walkflag = 0;
    parms.mode = linksAsFiles ? 1 : 0;
    return Dispatch(&parms);
}

bool ProcessDir(const char* path, void* param, ProcessDirCallback callback, bool linksAsFiles)
{
    if (callback == nullptr)
        return false;
    SortedWalk walk{path, param, callback, {}};
    if (!ProcessDirFast(path, &walk, CollectFolders, linksAsFiles) || walk.stopped)
        return false;
    for (const std::string& name : walk.folders)
    {
        const ProcessDirParms folder{path, name.c_str(), param, true, false};
        if (!callback(folder))
            return false;
    }
    return true;
}

bool IsDirectoryEmpty(const char* path)
{
    return ProcessDirFast(path, nullptr, StopAtFirst, true);
}

bool RemoveDirectoryAndContents(const char* path, bool force)
{
    if (path == nullptr || !IsDirectory(path))
        return false;
    // The folder itself is not followed either when it is a link.
    const System_File::NativePath native(path);
    const int fd = System_File::Posix::WithCase(
        native, [](const char* p) { return ::open(p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0)
    {
        System_File::SetError(Error::k_cannotOpen);
        return false;
    }
    if (!RemoveContentsAt(fd, force))
    {
        System_File::SetError(Error::k_badArgument);
        return false;
    }
    return RemoveDirectory(path);
}
} // namespace Quorvane::File
