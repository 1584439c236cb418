/*
 * Passes the engine's calls on to the conflict manager and to the install log, which is one shared
 * object reached through InstallLog::Get. Connect supplies the manager with callbacks into the
 * install state, and it has to run again after each reset. The one piece of work done here is
 * RecordedLeftovers, which combines the manager's net changes with each object's working paths to
 * list temporary and displaced names.
 */
#include "Records/ConflictRecords.h"

#include "Engine/InstallerState.h"
#include "Engine/StringUtils.h"
#include "Records/ConflictManager.h"
#include "Records/ConflictManagerInternal.h"
#include "Records/InstallLog.h"

#include <set>

namespace
{
using ConflictDetail::EqualNoCase;
using ConflictDetail::LeafOf;

// The size test comes first because the subtraction would wrap around for a text shorter than the
// tail.
bool EndsWithNoCase(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && EqualNoCase(text.substr(text.size() - tail.size()), tail);
}
} // namespace

ConflictRecords::ConflictRecords(ConflictManager& manager, InstallerState& state)
    : m_manager(manager), m_state(state)
{
    Connect();
}

// The callbacks hold a pointer to the install state and read it when called, so the manager sees
// current values. The state must outlive any use the manager makes of them.
void ConflictRecords::Connect()
{
    ConflictManager::Environment environment;
    InstallerState* state = &m_state;
    environment.closeArchives = [state]
    {
        InstallerStatus status = state->ClearReuseArchives();
        // The patch archives are cleared even if the reuse archives failed, and the worse of the
        // two results is returned.
        InstallerStatus::KeepWorst(status, state->ClearPatchArchives());
        return status;
    };
    environment.checkpointPath = [state] { return state->checkpointPath; };
    environment.consumedDiskSpace = [state] { return state->consumedDiskSpace.load(); };
    m_manager.SetEnvironment(environment);
}

bool ConflictRecords::ResolveConflicts(std::vector<InstallerStatus>& statuses)
{
    return m_manager.ResolveConflicts(statuses);
}

void ConflictRecords::LogChanges()
{
    m_manager.LogChanges();
}

void ConflictRecords::Rollback(std::vector<InstallerStatus>& statuses)
{
    m_manager.Rollback(statuses);
}

void ConflictRecords::CreateAllObjects(std::vector<InstallerStatus>& statuses)
{
    m_manager.CreateAllObjects(statuses);
}

void ConflictRecords::Reset()
{
    m_manager.Reset();
    // A reset restores the manager's own environment.
    Connect();
}

std::vector<std::string> ConflictRecords::RecordedLeftovers()
{
    ConflictManager::UninstallMap newFiles, replacedFiles, newFolders, replacedFolders;
    ConflictManager::KeySet deletedFiles, deletedFolders;
    m_manager.CollectNetChanges(newFiles, replacedFiles, deletedFiles, newFolders, replacedFolders,
                                deletedFolders);
    // One key can be in two groups, for instance a deleted file that is now a new folder. The set
    // merges them under the manager's own key order, so each object is looked at once.
    std::set<std::string, ConflictManager::KeyLess> keys;
    for (const ConflictManager::UninstallMap* group :
         {&newFiles, &replacedFiles, &newFolders, &replacedFolders})
    {
        for (const auto& entry : *group)
            keys.insert(entry.first);
    }
    // Deleted objects count too, because they may have been moved aside under another name.
    keys.insert(deletedFiles.begin(), deletedFiles.end());
    keys.insert(deletedFolders.begin(), deletedFolders.end());

    std::set<std::string> leftovers;
    for (const std::string& key : keys)
    {
        const ConflictManager::Object* object = m_manager.Find(key);
        if (object == nullptr)
            continue;
        const std::string leaf = LeafOf(key);
        // Every record is looked at, since the old and the new object of one path have their names
        // in different passes.
        for (unsigned pass = 0; pass < object->records.size(); ++pass)
        {
            // Only names the manager made up itself: a new object's temporary
            // name, and the name an old object was moved aside to.
            const std::string working = m_manager.GetWorkingPath(pass, object);
            const std::string name = LeafOf(working);
            // Comparing with the key's own leaf keeps out a target that is itself called something
            // like "cache.temp". The test goes by names alone and does not ask the disk, so a
            // listed path may already be gone.
            if (EqualNoCase(name, leaf) || !(EndsWithNoCase(name, ".temp") || EndsWithNoCase(name, ".Trash")))
                continue;
            // The set drops paths that several passes share and returns the rest sorted.
            leftovers.insert(ToNativePath(working));
        }
    }
    return std::vector<std::string>(leftovers.begin(), leftovers.end());
}

bool ConflictRecords::IsLogEmpty()
{
    return InstallLog::Get().IsEmpty();
}

std::string ConflictRecords::GetLogFilePath()
{
    return InstallLog::Get().GetLogFilePath();
}

InstallerStatus ConflictRecords::LoadReport(const std::string& path)
{
    return InstallLog::Get().LoadReport(path);
}

InstallerStatus ConflictRecords::WriteLog(const std::string& path)
{
    return InstallLog::Get().Write(path);
}

void ConflictRecords::ClearLog()
{
    InstallLog::Get().Clear();
}
