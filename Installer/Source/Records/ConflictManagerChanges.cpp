// The net effect of all passes: which files and folders the installation
// adds, replaces and deletes, for the install log and the uninstall data.
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Quorvane/Debug.h"
#include "Records/ConflictManager.h"
#include "Records/InstallLog.h"

namespace
{
// The kind of object that the latest change left at a path. It is read only when both counts come
// out at 0, to tell a replacement from a path that was never changed.
enum class Group
{
    none,
    files,
    folders,
};

// Between the first and the last pass a path can gain or lose one object at most, so a count
// outside -1 to 1 means the records contradict each other.
bool Balanced(int count)
{
    return count >= -1 && count <= 1;
}
} // namespace

// Sorts each key by its net change over all passes. The containers are only added to, never
// cleared, so callers pass in empty ones.
void ConflictManager::CollectNetChanges(UninstallMap& newFiles, UninstallMap& replacedFiles,
                                        KeySet& deletedFiles, UninstallMap& newFolders,
                                        UninstallMap& replacedFolders, KeySet& deletedFolders) const
{
    for (const auto& [key, object] : m_objects)
    {
        int files = 0;
        int folders = 0;
        Group pending = Group::none;
        // Every planned creation counts +1 and every removal -1, carried out
        // or not; a net 0 with a change on the way is a replacement.
        for (const PassRecord& record : object->records)
        {
            switch (record.state)
            {
            case fileWillBeRemoved:
                --files;
                // A removal clears the mark, so a file created in one pass and removed in a later
                // one nets 0 and lands in no group.
                pending = Group::none;
                break;
            case fileWillBeCreated:
                ++files;
                pending = Group::files;
                break;
            // The count stays where it is, because one file leaves and one arrives; only the mark
            // records that something happened.
            case fileWillBeReplacedByFile:
                pending = Group::files;
                break;
            // A file that turns into a folder ends with files -1 and folders +1, so its key goes
            // into both deletedFiles and newFolders.
            case fileWillBeReplacedByFolder:
                --files;
                ++folders;
                pending = Group::folders;
                break;
            case folderWillBeRemoved:
                --folders;
                pending = Group::none;
                break;
            case folderWillBeCreated:
                ++folders;
                pending = Group::folders;
                break;
            case folderWillBeReplacedByFile:
                ++files;
                --folders;
                pending = Group::files;
                break;
            default:
                break;
            }
        }
        if (!Balanced(files))
            Quorvane::Debug::DiagOut(
                FormatText("Unbalanced file count %d. path=%s\n", files, key.c_str()).c_str());
        if (!Balanced(folders))
            Quorvane::Debug::DiagOut(
                FormatText("Unbalanced folder count %d. path=%s\n", folders, key.c_str()).c_str());
        // Catches what the single checks let through: files 1 and folders 1 are each in range, but
        // their sum of 2 would put two objects at one path. The checks only report; the key is
        // still sorted below.
        if (!Balanced(files + folders))
        {
            Quorvane::Debug::DiagOut(
                FormatText("Unbalanced object count %d+%d. path=%s\n", files, folders, key.c_str()).c_str());
        }
        // Needs at least one record per object. The last record's uninstall data stands for the
        // path whatever pass made the change.
        const UninstallInfo* newest = object->records.back().uninstall;
        if (files < 0)
            deletedFiles.insert(key);
        else if (files > 0)
            newFiles.emplace(key, newest);
        if (folders < 0)
            deletedFolders.insert(key);
        else if (folders > 0)
            newFolders.emplace(key, newest);
        // A file removed in pass 1 and created in pass 2 counts -1 + 1 = 0 with the mark on files,
        // so it is a replaced file.
        if (files == 0 && folders == 0)
        {
            if (pending == Group::files)
                replacedFiles.emplace(key, newest);
            else if (pending == Group::folders)
                replacedFolders.emplace(key, newest);
        }
    }
}

void ConflictManager::LogChanges() const
{
    UninstallMap newFiles;
    UninstallMap replacedFiles;
    KeySet deletedFiles;
    UninstallMap newFolders;
    UninstallMap replacedFolders;
    KeySet deletedFolders;
    CollectNetChanges(newFiles, replacedFiles, deletedFiles, newFolders, replacedFolders, deletedFolders);
    InstallLog& log = InstallLog::Get();
    const auto line = [&log](const char* format, const std::string& key)
    { log.AddLine(FormatMessageAs("%s", format, ToNativePath(key).c_str())); };
    // New and replaced objects share one message, so the log does not tell them apart. A path that
    // changed kind gets an installed line here and a deleted line further down.
    for (const UninstallMap* group : {&newFolders, &replacedFolders})
    {
        for (const auto& entry : *group)
            line("{InstalledFolder%s}", entry.first);
    }
    for (const UninstallMap* group : {&newFiles, &replacedFiles})
    {
        for (const auto& entry : *group)
            line("{InstalledFile%s}", entry.first);
    }
    for (const std::string& key : deletedFiles)
        line("{DeletedFile%s}", key);
    for (const std::string& key : deletedFolders)
        line("{DeletedFolder%s}", key);
}
