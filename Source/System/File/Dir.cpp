// Folder walks: one level as the system lists it, files before folders, the
// empty test, and the removal of a whole tree.

#include "System/File/FilePriv.h"

#include <string>
#include <vector>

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

struct Removal
{
    bool ok = true;
    bool force = false;
};

bool RemoveEntry(const ProcessDirParms& entry)
{
    auto* removal = static_cast<Removal*>(entry.param);
    std::string full = entry.folder;
    full += entry.name;
    if (entry.isdir)
    {
        full += '/';
        ProcessDirFast(full.c_str(), removal, RemoveEntry, true);
        if (!RemoveDirectory(full.c_str()))
            removal->ok = false;
        return true;
    }
    if (removal->force)
        SetAttributes(full.c_str(), k_attrFile);
    if (!Delete(full.c_str()))
        removal->ok = false;
    return true;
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
    std::string folder = path;
    if (folder.back() != '/' && folder.back() != '\\')
        folder += '/';
    Removal removal;
    removal.force = force;
    // Links are reported as files and removed, never followed.
    if (!ProcessDirFast(folder.c_str(), &removal, RemoveEntry, true) || !removal.ok)
        return false;
    return RemoveDirectory(folder.c_str());
}
} // namespace Quorvane::File
