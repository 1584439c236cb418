// The installation's model of every file and folder it touches, pass by
// pass. Pass 0 is the disk before the installation; passes 1, 2, ... are the
// script's pass blocks. Operations declare their changes in the conflict
// check (planning), new objects are then made under temporary names beside
// their final place, the operations write into those working paths, and the
// commit renames them into place and deletes what they replace; a failure
// before the commit deletes what was made instead.
//
// Conventions:
// - An object's key is its path in script form ('\' separators); keys
//   compare without regard to ASCII case, so a folder sorts before its
//   contents and a reverse walk meets contents before their folder.
// - Every operation returns or appends InstallerStatus values; nothing
//   throws. Results lists are owned by the caller and only appended to.
// - A symbolic link is an object of its own (a file): the manager never
//   descends through one, and deleting it removes the link only.
// - No lock: one engine thread at a time uses the manager.
#pragma once

#include "Engine/InstallerStatus.h"
#include "Quorvane/Types.h"
#include "Records/ConflictResolution.h"
#include "Records/UninstallInfo.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class ConflictManager
{
public:
    /// What a pass does at one path (before the pass → after it).
    enum ObjectState : Quorvane::uint32
    {
        nothingIsHere = 0,
        fileWillBeRemoved = 1,
        fileWillBeCreated = 2,
        fileWillBeReplacedByFile = 3,
        fileWillBeReplacedByFolder = 4,
        fileIsHere = 5,
        folderWillBeRemoved = 6,
        folderWillBeCreated = 7,
        folderWillBeReplacedByFile = 8,
        folderIsHere = 9,
    };

    /// ASCII case-insensitive ordering of keys.
    struct KeyLess
    {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    struct PassRecord
    {
        ObjectState state = nothingIsHere;
        /// Shared, never owned: the declaring operation's information or the
        /// default one.
        const UninstallInfo* uninstall = &UninstallInfo::Default();
        bool created = false;
        bool removed = false;
        /// The leaf name the object has on disk in this pass.
        std::string name;
    };

    struct Object
    {
        /// The normalised key the object is filed under.
        std::string key;
        Object* parent = nullptr;
        bool readOnly = false;
        bool optional = true;
        bool grantEveryone = true;
        std::vector<PassRecord> records;
    };

    using UninstallMap = std::map<std::string, const UninstallInfo*, KeyLess>;
    using KeySet = std::set<std::string, KeyLess>;

    /// What the commit and the retries take from the rest of the installer;
    /// tests replace the clock and the pause.
    struct Environment
    {
        /// Closes the archives the install state holds open before renames.
        std::function<InstallerStatus()> closeArchives;
        /// The checkpoint file of the archive target being written.
        std::function<std::string()> checkpointPath;
        /// Bytes the installation has added to the disk (sets retry limits).
        std::function<Quorvane::uint64()> consumedDiskSpace;
        std::function<Quorvane::uint32()> milliseconds;
        std::function<void(Quorvane::uint32)> sleep;
    };

    static ConflictManager& Get();
    ConflictManager();
    ~ConflictManager();
    ConflictManager(const ConflictManager&) = delete;
    ConflictManager& operator=(const ConflictManager&) = delete;

    /// Forgets every object and the commit, and restores the default
    /// environment (a new installation in the same process, and tests).
    void Reset();
    void SetEnvironment(const Environment& environment);

    // Model and queries ------------------------------------------------------

    /// The object of a normalised key, created by probing the disk (with its
    /// folders up to the root) when new; it has records up to pass.
    Object* Lookup(unsigned pass, const std::string& key);
    static void ExtendRecords(unsigned pass, Object* object);
    /// The script-form path under which the object stands on disk in pass.
    std::string GetWorkingPath(unsigned pass, const Object* object) const;
    /// Where the object at path stands in pass (normalises, looks up).
    std::string GetObject(unsigned pass, const std::string& path);
    /// Where the object at path stands before pass; pass 0 returns path.
    std::string GetObjectBeforePass(unsigned pass, const std::string& path);
    /// 1 when pass leaves a file at path, 2 a folder, else 0.
    int GetStateAfterPass(unsigned pass, const std::string& path);
    int GetStateBeforePass(unsigned pass, const std::string& path);
    bool IsFileCreatedInPass(unsigned pass, const std::string& path);
    /// Whether a pass after pass changes path; appends no records.
    bool IsChangedInLaterPass(unsigned pass, const std::string& path);
    unsigned GetLastPass() const;
    /// The object of a normalised key, or null (no probe).
    const Object* Find(const std::string& key) const;

    // Planning ---------------------------------------------------------------

    InstallerStatus AddFile(unsigned pass, const std::string& path, const UninstallInfo& uninstall,
                            const ConflictResolution& conflict, bool optional);
    /// AddFile; an error of an optional declaration becomes a warning.
    InstallerStatus AddFileNonfatal(unsigned pass, const std::string& path, const UninstallInfo& uninstall,
                                    const ConflictResolution& conflict, bool optional);
    InstallerStatus AddFolder(unsigned pass, const std::string& path, const UninstallInfo& uninstall,
                              const ConflictResolution& conflict, bool optional, bool grantEveryone);
    InstallerStatus AddFolderNonfatal(unsigned pass, const std::string& path, const UninstallInfo& uninstall,
                                      const ConflictResolution& conflict, bool optional, bool grantEveryone);
    /// Declares the folder and every missing folder above it.
    InstallerStatus CreateFoldersForPath(unsigned pass, const std::string& folder,
                                         const UninstallInfo& uninstall, Object** folderObject);
    InstallerStatus DeleteFile(unsigned pass, const std::string& path);
    /// Declares the removal of a folder and of everything on disk below it.
    InstallerStatus DeleteFolder(unsigned pass, const std::string& path);
    InstallerStatus ResolveConflictsAgainstFolderContents(unsigned pass, const std::string& folder,
                                                          const ConflictResolution& conflict, bool warn);
    /// Makes every file and folder on disk below folder known, depth levels
    /// deep; links are taken as files and never followed.
    InstallerStatus FindObjectsRecursive(unsigned pass, const std::string& folder, int depth);
    /// empty: nothing stands below folder after pass.
    InstallerStatus DeleteObjectsUnder(unsigned pass, const std::string& folder, bool& empty);
    /// Gives the pass's record a temporary name at which nothing stands.
    void ChooseTemporaryName(unsigned pass, Object* object, const char* suffix);
    static InstallerStatus IsAbsolutePath(const std::string& path);

    // Execution, commit and rollback -----------------------------------------

    /// Makes the new files (empty) and folders of every pass under their
    /// temporary names; stops at the first pass with an error.
    void CreateAllObjects(std::vector<InstallerStatus>& results);
    bool CreateObjects(unsigned pass, std::vector<InstallerStatus>& results);
    /// The commit: renames into place (what stood there moved aside), undoes
    /// the renames when one fails, then deletes what the passes remove.
    bool ResolveConflicts(std::vector<InstallerStatus>& results);
    void RemoveObjects(unsigned pass, std::vector<InstallerStatus>& results);
    /// Deletes what was made; after a commit that succeeded only the
    /// checkpoint file, because the old objects are already gone.
    void Rollback(std::vector<InstallerStatus>& results);
    void UncreateObjects(unsigned pass, std::vector<InstallerStatus>& results);
    void DeletePartialTarget();
    bool IsCommitted() const { return m_committed; }
    /// Retrying primitives; every attempt goes to the install log.
    bool DeleteWithRetry(const std::string& path);
    bool MoveWithRetry(const std::string& from, const std::string& to);
    /// base.extension, or base.XXXXXXXX.extension, where nothing stands.
    static std::string MakeUniquePath(const std::string& base, const std::string& extension);

    // Net changes -------------------------------------------------------------

    void CollectNetChanges(UninstallMap& newFiles, UninstallMap& replacedFiles, KeySet& deletedFiles,
                           UninstallMap& newFolders, UninstallMap& replacedFolders,
                           KeySet& deletedFolders) const;
    /// Writes the net changes to the install log.
    void LogChanges() const;

private:
    using ObjectMap = std::map<std::string, std::unique_ptr<Object>, KeyLess>;

    struct NameChange
    {
        Object* object;
        std::string temporary;
        std::string final;
        std::string displaced;
    };

    InstallerStatus Declaration(unsigned pass, const std::string& path, bool isFolder, const char* operation,
                                std::string& key) const;
    InstallerStatus MarkContentsRemoved(unsigned pass, const std::string& key, int& counted);
    bool Retry(const char* what, const std::string& from, const std::string& to,
               const std::function<bool()>& attempt, Quorvane::uint32& limit);
    Quorvane::uint32 RetryLimit() const;
    static void SubstituteNames(const NameChange& change);

    ObjectMap m_objects;
    Environment m_environment;
    Quorvane::uint32 m_deleteLimit = 0;
    Quorvane::uint32 m_moveLimit = 0;
    bool m_committed = false;
};
