// Making the planned objects under temporary names, the commit that renames
// them into place, and the rollback that deletes them again.
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Quorvane/File.h"
#include "Records/ConflictManager.h"
#include "Records/ConflictManagerInternal.h"
#include "Records/InstallLog.h"
#include "Records/InstallerFile.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

using namespace ConflictDetail;

namespace
{
/// Attempts of a retried deletion or move at most.
constexpr int k_maxAttempts = 50;
/// Attempts to find a free temporary name when the planned one got taken.
constexpr int k_nameAttempts = 16;

/// What a pass in this state makes at the path, and what it takes away from
/// it: Quorvane::File::k_kindNone where it leaves the path as it found it.
int MadeKind(ConflictManager::ObjectState state)
{
    return IsChange(state) ? KindAfter(state) : Quorvane::File::k_kindNone;
}

int RemovedKind(ConflictManager::ObjectState state)
{
    return IsChange(state) ? KindBefore(state) : Quorvane::File::k_kindNone;
}

InstallerStatus Warning(const std::string& message)
{
    return InstallerStatus(InstallerStatus::k_warning, message, InstallerStatus::NoAction());
}

InstallerStatus Error(const std::string& message)
{
    return InstallerStatus(InstallerStatus::k_error, message, InstallerStatus::NoAction());
}

std::string RenameText(const char* format, const std::string& from, const std::string& to)
{
    return FormatMessageAs("%s%s", format, ToNativePath(from).c_str(), ToNativePath(to).c_str());
}

/// An optional object that stays under its temporary name leaves the old
/// object in use: its removal is taken as done, so the clean-up keeps it.
void KeepOldObject(ConflictManager::Object& object)
{
    // RemoveObjects skips records marked as removed, so marking them all protects the old object
    // in every pass.
    for (ConflictManager::PassRecord& record : object.records)
        record.removed = true;
}

// Builds on the first record's name, so repeated attempts do not pile up suffixes.
// RecordedLeftovers recognises these names by the ".temp" ending, so the two must stay in step.
std::string FreshTemporaryName(const ConflictManager::Object& object)
{
    return FormatText("%s.%08x.temp", object.records.front().name.c_str(), static_cast<unsigned>(Random32()));
}
} // namespace

// Makes what the given pass adds, under its working path, and returns false at the first object
// that is required and cannot be made. Objects made before that keep their created mark, which is
// how Rollback finds them.
bool ConflictManager::CreateObjects(unsigned pass, std::vector<InstallerStatus>& results)
{
    // Record 0 is the state before the first pass, so there is nothing to make for it.
    if (pass == 0)
        return true;
    for (auto& entry : m_objects)
    {
        Object* object = entry.second.get();
        // Skips objects without a record for this pass, and those already made, so a repeated call
        // does not make them twice.
        if (object->records.size() <= pass || object->records[pass].created)
            continue;
        PassRecord& record = object->records[pass];
        const int kind = MadeKind(record.state);
        if (kind == Quorvane::File::k_kindFile)
        {
            // The file is made exclusively: a name someone else took since
            // planning (or a link planted there) is never opened or
            // truncated; the object takes another temporary name instead.
            InstallerStatus status;
            for (int attempt = 0; attempt < k_nameAttempts; ++attempt)
            {
                InstallerFile file;
                status = file.CreateNew(GetWorkingPath(pass, object).c_str());
                (void)file.Close();
                // Another name helps only if this one is occupied. If the creation failed and
                // nothing is there, the cause lies elsewhere and the loop ends with that status.
                if (!status.Failed() || Probe(GetWorkingPath(pass, object)) == Quorvane::File::k_kindNone)
                    break;
                record.name = FreshTemporaryName(*object);
            }
            // A warning both counts as created and is reported below; an error is only reported.
            if (status.level <= InstallerStatus::k_warning)
                record.created = true;
            if (status.level >= InstallerStatus::k_warning)
            {
                // Once turned into a warning the status no longer counts as failed, so the walk
                // goes on. The record stays without its created mark, and ResolveConflicts passes
                // over it.
                if (object->optional && status.Failed())
                    status = Warning(status.message);
                results.push_back(status);
                if (status.Failed())
                    return false;
            }
        }
        else if (kind == Quorvane::File::k_kindDirectory)
        {
            // mkdir refuses a name that is present, unlike the core's folder
            // creation, which accepts an existing folder as made.
            bool made = false;
            for (int attempt = 0; attempt < k_nameAttempts && !made; ++attempt)
            {
                const std::string native = ToNativePath(GetWorkingPath(pass, object));
                // The process's umask can still take permissions away from either mode.
                made = ::mkdir(native.c_str(), object->grantEveryone ? 0777 : 0755) == 0;
                if (made || errno != EEXIST)
                    break;
                record.name = FreshTemporaryName(*object);
            }
            if (made)
            {
                record.created = true;
                continue;
            }
            const std::string message =
                FormatMessage("{CouldntCreateFolder%s} (ConflictManager::CreateObjects)",
                              ToNativePath(GetWorkingPath(pass, object)).c_str());
            results.push_back(object->optional ? Warning(message) : Error(message));
            if (!object->optional)
                return false;
        }
    }
    return true;
}

// Goes through the passes in ascending order and stops at the first one that fails. It returns
// nothing, so the caller learns of a failure from the results alone.
void ConflictManager::CreateAllObjects(std::vector<InstallerStatus>& results)
{
    const unsigned last = GetLastPass();
    for (unsigned pass = 0; pass <= last; ++pass)
    {
        if (!CreateObjects(pass, results))
            return;
    }
}

// Brings an object's records in line with the moves on disk. With final "a.txt", temporary
// "a.txt.0000001f.temp" and displaced "a.txt.Trash", the old record becomes "a.txt.Trash" and the
// new one "a.txt". The final name is tested first and each record changes once, so the new
// object's record is not mistaken for the old one.
void ConflictManager::SubstituteNames(const NameChange& change)
{
    for (PassRecord& record : change.object->records)
    {
        if (!change.displaced.empty() && EqualNoCase(record.name, change.final))
            record.name = change.displaced;
        else if (!change.temporary.empty() && EqualNoCase(record.name, change.temporary))
            record.name = change.final;
    }
}

// Renames each new object to its final name, moving whatever stands there aside first, and deletes
// the old objects only when every required rename has worked. On failure it reverses the moves,
// newest first, and returns false with the records' names unchanged.
bool ConflictManager::ResolveConflicts(std::vector<InstallerStatus>& results)
{
    // Nothing has been moved yet, so a failure here can return without undoing anything.
    InstallerStatus status = m_environment.closeArchives();
    if (status.Failed())
    {
        results.push_back(status);
        return false;
    }
    // Holds only moves that succeeded, as from and to in the order they were done; the rollback
    // relies on both.
    std::vector<std::pair<std::string, std::string>> undo;
    std::vector<NameChange> changes;
    // Contents before their folder: each object inside a new folder is
    // renamed while the folder still has its temporary name, and the name
    // changes wait until the walk is over so every working path computed on
    // the way matches the disk.
    for (auto entry = m_objects.rbegin(); entry != m_objects.rend() && !status.Failed(); ++entry)
    {
        Object* object = entry->second.get();
        // Ends as the latest pass whose object was made and not removed again, or -1 if there is
        // none. The removal is tested first, so a pass that both removes and creates still counts
        // as a creation.
        int k = -1;
        for (size_t index = 0; index < object->records.size(); ++index)
        {
            if (object->records[index].removed)
                k = -1;
            if (object->records[index].created)
                k = static_cast<int>(index);
        }
        if (k < 0)
            continue;
        const std::string working = GetWorkingPath(static_cast<unsigned>(k), object);
        // The folder part comes from the working path, not from the key, because the parent folder
        // may itself still have its temporary name.
        const std::string final = FolderOf(working) + LeafOf(object->key);
        if (EqualNoCase(working, final))
            continue;
        if (Probe(final) == Quorvane::File::k_kindNone)
        {
            if (MoveWithRetry(working, final))
            {
                undo.emplace_back(working, final);
                // The empty displaced name tells SubstituteNames that no old object was moved.
                changes.push_back({object, LeafOf(working), LeafOf(final), std::string()});
            }
            else if (!object->optional)
            {
                InstallerStatus::KeepWorst(status,
                                           Error(RenameText("{CouldntRename%sTo%s} {ContactTechSupport} "
                                                            "(ConflictManager::ResolveConflicts/1)",
                                                            working, final)));
            }
            else
            {
                KeepOldObject(*object);
            }
            continue;
        }
        // The old object is moved aside instead of deleted, so it can still be put back if this or
        // a later object fails.
        const std::string displaced = MakeUniquePath(final, "Trash");
        if (!MoveWithRetry(final, displaced))
        {
            if (!object->optional)
            {
                InstallerStatus::KeepWorst(status,
                                           Error(RenameText("{CouldntRename%sTo%s} {ContactTechSupport} "
                                                            "(ConflictManager::ResolveConflicts/3)",
                                                            final, displaced)));
            }
            else
            {
                KeepOldObject(*object);
            }
            continue;
        }
        undo.emplace_back(final, displaced);
        if (MoveWithRetry(working, final))
        {
            undo.emplace_back(working, final);
            changes.push_back({object, LeafOf(working), LeafOf(final), LeafOf(displaced)});
            continue;
        }
        if (!object->optional)
        {
            // The old object stays aside for the moment. The failed status ends the walk, and the
            // rollback below moves it back.
            InstallerStatus::KeepWorst(status, Error(RenameText("{CouldntRename%sTo%s} {ContactTechSupport} "
                                                                "(ConflictManager::ResolveConflicts/2)",
                                                                working, final)));
            continue;
        }
        // An optional object that cannot take its place keeps its temporary
        // name; the old object goes back where it stood, or the clean-up
        // would delete it as the displaced one.
        KeepOldObject(*object);
        if (MoveWithRetry(displaced, final))
        {
            // The old object is already back, so its entry must go, or a later rollback would try
            // to move it a second time.
            undo.pop_back();
            results.push_back(Warning(RenameText(
                "{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/optional)", working, final)));
        }
        else
        {
            // The old object is stuck under its displaced name, so only the records with the final
            // name change. The empty temporary name leaves the new object's record as it is,
            // matching the disk.
            changes.push_back({object, std::string(), LeafOf(final), LeafOf(displaced)});
            results.push_back(Warning(RenameText(
                "{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/optional)", displaced, final)));
        }
    }
    if (status.Failed())
    {
        results.push_back(status);
        // The order matters: the new object has to leave the final name before the old one can
        // return to it. A move that cannot be reversed gives a warning and the others are still
        // tried.
        for (auto move = undo.rbegin(); move != undo.rend(); ++move)
        {
            if (!MoveWithRetry(move->second, move->first))
            {
                results.push_back(
                    Warning(RenameText("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)",
                                       move->second, move->first)));
            }
        }
        return false;
    }
    // Done only on success. After a failed commit the records still need the temporary names,
    // because UncreateObjects finds the new objects by them.
    for (const NameChange& change : changes)
        SubstituteNames(change);
    // From here on the new objects stand under their final names: a later
    // rollback must not delete them.
    m_committed = true;
    const unsigned last = GetLastPass();
    // Old objects that cannot be deleted are reported as errors in the results, but the commit
    // still returns true, since the new objects are in place.
    for (unsigned pass = 0; pass <= last; ++pass)
        RemoveObjects(pass, results);
    return true;
}

// Deletes what the given pass takes away. The reverse walk reaches the contents before their
// folder, which has to be empty by the time it is removed.
void ConflictManager::RemoveObjects(unsigned pass, std::vector<InstallerStatus>& results)
{
    if (pass == 0)
        return;
    for (auto entry = m_objects.rbegin(); entry != m_objects.rend(); ++entry)
    {
        Object* object = entry->second.get();
        if (object->records.size() <= pass)
            continue;
        PassRecord& record = object->records[pass];
        const int removed = RemovedKind(record.state);
        if (removed == Quorvane::File::k_kindNone || record.removed)
            continue;
        const bool file = removed == Quorvane::File::k_kindFile;
        // The old object belongs to the pass before this one, so its path comes from that record;
        // after a commit that is the displaced name. This is also why pass 0 is turned away above.
        const std::string path = GetWorkingPath(pass - 1, object);
        if (DeleteWithRetry(path))
        {
            record.removed = true;
            continue;
        }
        // A failure does not stop the walk; the remaining objects are still deleted.
        const std::string native = ToNativePath(path);
        results.push_back(Error(
            file
                ? FormatMessage("{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)", native.c_str())
                : FormatMessage("{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)", native.c_str())));
    }
}

// Deletes the file at the checkpoint path, if one is named and present. The result is dropped, so
// a failure here does not show up in the rollback's results.
void ConflictManager::DeletePartialTarget()
{
    const std::string checkpoint = m_environment.checkpointPath();
    if (!checkpoint.empty() && Probe(checkpoint) != Quorvane::File::k_kindNone)
        (void)Quorvane::File::Delete(ToNativePath(checkpoint).c_str());
}

// The checkpoint file goes in either case, but created objects are deleted only before a commit.
// Passes are undone from the last to the first; pass 0 made nothing.
void ConflictManager::Rollback(std::vector<InstallerStatus>& results)
{
    DeletePartialTarget();
    if (m_committed)
        return;
    for (unsigned pass = GetLastPass(); pass > 0; --pass)
        UncreateObjects(pass, results);
}

void ConflictManager::UncreateObjects(unsigned pass, std::vector<InstallerStatus>& results)
{
    if (pass == 0)
        return;
    for (auto entry = m_objects.rbegin(); entry != m_objects.rend(); ++entry)
    {
        Object* object = entry->second.get();
        if (object->records.size() <= pass)
            continue;
        PassRecord& record = object->records[pass];
        // Relies on the order of the ObjectState values: any state declared after
        // folderWillBeReplacedByFile is skipped, so a new state's position in the enum matters.
        if (!record.created || record.state > folderWillBeReplacedByFile)
            continue;
        const std::string native = ToNativePath(GetWorkingPath(pass, object));
        const int kind = MadeKind(record.state);
        if (kind == Quorvane::File::k_kindFile && !Quorvane::File::Delete(native.c_str()))
            results.push_back(Warning(
                FormatMessage("{ErrorDeletingFile%s} (ConflictManager::UncreateObjects)", native.c_str())));
        if (kind == Quorvane::File::k_kindDirectory && !Quorvane::File::RemoveDirectory(native.c_str()))
            results.push_back(Warning(
                FormatMessage("{ErrorDeletingFolder%s} (ConflictManager::UncreateObjects)", native.c_str())));
        // Cleared even when the deletion failed, so a second rollback neither tries nor reports
        // this object again.
        record.created = false;
    }
}

// Gives milliseconds in proportion to the bytes written: 1,000,000,000 bytes give 60,000 ms. The
// lower bound of 5,000 applies below about 83 million bytes and the upper bound of 300,000 from 5
// billion.
Quorvane::uint32 ConflictManager::RetryLimit() const
{
    // Files on the user's disk can be held open briefly by other programs;
    // the larger the installation, the longer the commit waits for them.
    const double limit = static_cast<double>(m_environment.consumedDiskSpace()) * 0.00006;
    return static_cast<Quorvane::uint32>(std::clamp(limit, 5000.0, 300000.0));
}

bool ConflictManager::Retry(const char* what, const std::string& from, const std::string& to,
                            const std::function<bool()>& attempt, Quorvane::uint32& limit)
{
    // Zero means not worked out yet. The lower bound of RetryLimit keeps the result above zero, so
    // each limit is computed once, at its first use, and then kept.
    if (limit == 0)
        limit = RetryLimit();
    const Quorvane::uint32 start = m_environment.milliseconds();
    for (int n = 1;; ++n)
    {
        if (attempt())
            return true;
        // Unsigned subtraction gives the right span even if the millisecond counter wraps around
        // between the two readings.
        const Quorvane::uint32 elapsed = m_environment.milliseconds() - start;
        std::string subject = from;
        if (!to.empty())
            subject.append(" to ").append(to);
        // The time is checked only after an attempt, so at least one is made however small the
        // limit.
        if (n == k_maxAttempts || elapsed > limit)
        {
            InstallLog::Get().AddLine(FormatText("Failed to %s %s.  (%d attempt(s) in %ums)", what,
                                                 subject.c_str(), n, static_cast<unsigned>(elapsed)));
            return false;
        }
        // The first letter picks the wording, so an action other than "delete" that starts with
        // 'd' would be logged as a deletion.
        InstallLog::Get().AddLine(FormatText("Error %s %s.  Will retry.  (%d attempt(s) in %ums)",
                                             what[0] == 'd' ? "deleting" : "moving", subject.c_str(), n,
                                             static_cast<unsigned>(elapsed)));
        // The pauses grow by 100 ms each. With a limit of 5,000 ms and instant attempts, ten
        // attempts take 4,500 ms of waiting and the eleventh, at 5,500 ms, is the last.
        m_environment.sleep(static_cast<Quorvane::uint32>(100 * n));
    }
}

// An empty path, or one with nothing at it, returns false at once, without a retry or a log line,
// so the caller reports it like any other failed deletion.
bool ConflictManager::DeleteWithRetry(const std::string& path)
{
    if (path.empty() || Probe(path) == Quorvane::File::k_kindNone)
        return false;
    const std::string native = ToNativePath(path);
    return Retry(
        "delete", native, std::string(),
        [&native]
        {
            // Probe takes a link as a file, so a link to a folder goes to Delete and not to
            // RemoveDirectory.
            if (Probe(native) == Quorvane::File::k_kindDirectory)
                return Quorvane::File::RemoveDirectory(native.c_str());
            return Quorvane::File::Delete(native.c_str());
        },
        m_deleteLimit);
}

// A missing source fails at once, since waiting would not bring it back. The target is not checked
// here; ResolveConflicts sees to it that the final name is free first.
bool ConflictManager::MoveWithRetry(const std::string& from, const std::string& to)
{
    if (from.empty() || to.empty() || Probe(from) == Quorvane::File::k_kindNone)
        return false;
    const std::string nativeFrom = ToNativePath(from);
    const std::string nativeTo = ToNativePath(to);
    return Retry(
        "move", nativeFrom, nativeTo,
        [&nativeFrom, &nativeTo] { return Quorvane::File::Move(nativeFrom.c_str(), nativeTo.c_str()); },
        m_moveLimit);
}

// Tries the plain name first, such as "a.txt.Trash", and adds random hex digits only while the
// name is occupied. Nothing is created, so the name is not reserved and should be used straight
// away.
std::string ConflictManager::MakeUniquePath(const std::string& base, const std::string& extension)
{
    std::string path = FormatText("%s.%s", base.c_str(), extension.c_str());
    while (Probe(path) != Quorvane::File::k_kindNone)
        path = FormatText("%s.%08x.%s", base.c_str(), static_cast<unsigned>(Random32()), extension.c_str());
    return path;
}
