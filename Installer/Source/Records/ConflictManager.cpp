/*
 * Plans file and folder changes in numbered passes over a model of the disk. Lookup makes one
 * object per path; its record 0 holds what the disk showed, and each later record starts from the
 * outcome of the one before. The Add and Delete methods check the path through Declaration, then
 * move the pass's record to a new state or refuse. Passes are to be declared in ascending order,
 * because a record already made does not follow later changes to an earlier one. Records also
 * carry names, from which GetWorkingPath builds the path an object has in a pass.
 */
#include "Records/ConflictManager.h"

#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Quorvane/File.h"
#include "Quorvane/Process.h"
#include "Quorvane/String.h"
#include "Quorvane/Time.h"
#include "Records/ConflictManagerInternal.h"

#include <algorithm>
#include <iterator>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>

using namespace ConflictDetail;

namespace
{
/// The longest working path a declaration may plan.
constexpr size_t k_maxWorkingPath = 1023;
/// How many folder levels below a removed folder are walked.
constexpr int k_walkDepth = 15;

/// What lies at the path before and after a pass, by state.
struct Sides
{
    int before;
    int after;
};
constexpr int k_none = Quorvane::File::k_kindNone;
constexpr int k_file = Quorvane::File::k_kindFile;
constexpr int k_folder = Quorvane::File::k_kindDirectory;
// Indexed by the state's value, so the rows must stand in the order of the ObjectState
// enumerators.
constexpr Sides k_sides[] = {
    {k_none, k_none},     // nothingIsHere
    {k_file, k_none},     // fileWillBeRemoved
    {k_none, k_file},     // fileWillBeCreated
    {k_file, k_file},     // fileWillBeReplacedByFile
    {k_file, k_folder},   // fileWillBeReplacedByFolder
    {k_file, k_file},     // fileIsHere
    {k_folder, k_none},   // folderWillBeRemoved
    {k_none, k_folder},   // folderWillBeCreated
    {k_folder, k_file},   // folderWillBeReplacedByFile
    {k_folder, k_folder}, // folderIsHere
};
// Catches a state added at the end without a row. It compares the count alone; a wrong row order
// would still compile.
static_assert(std::size(k_sides) == ConflictManager::folderIsHere + 1);

Sides SidesOf(ConflictManager::ObjectState state)
{
    // A value outside the table reads as nothing before and nothing after.
    return state < std::size(k_sides) ? k_sides[state] : Sides{k_none, k_none};
}

// Gives all spellings of a path one key: "\opt\game\" and "\opt\game" become the same. The root
// ends up as an empty key, which Probe and Lookup turn back into "\" before they ask the disk.
std::string Normalise(const std::string& path)
{
    std::string key = ToScriptPath(path);
    StripTrailingSeparators(key);
    return key;
}

InstallerStatus Error(const std::string& message)
{
    return InstallerStatus(InstallerStatus::k_error, message, InstallerStatus::NoAction());
}

InstallerStatus Warning(const std::string& message)
{
    return InstallerStatus(InstallerStatus::k_warning, message, InstallerStatus::NoAction());
}

// Turns the error of an optional object into a warning and drops the action that belonged to the
// error. Required objects keep their error.
void Downgrade(InstallerStatus& status, bool optional)
{
    if (optional && status.level >= InstallerStatus::k_error)
    {
        status.level = InstallerStatus::k_warning;
        status.action = InstallerStatus::Action();
    }
}

} // namespace

namespace ConflictDetail
{
bool EqualNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The separator stays on the result: "\opt\game" gives "\opt\". Callers can append a leaf at once,
// or strip the separator to get a key.
std::string FolderOf(const std::string& key)
{
    const size_t at = key.find_last_of("\\/");
    return at == std::string::npos ? std::string() : key.substr(0, at + 1);
}

std::string LeafOf(const std::string& key)
{
    return Quorvane::String::FindFilename(key.c_str());
}

// The separator test keeps siblings apart: "\opt\game" has 9 characters, so key[9] must be '\',
// and "\opt\game2" fails there. The length test comes first to keep that index in range, and it
// means a folder is not below itself.
bool IsBelow(const std::string& key, const std::string& folder)
{
    return key.size() > folder.size() && key[folder.size()] == '\\' &&
           strncasecmp(key.c_str(), folder.c_str(), folder.size()) == 0;
}

int Probe(const std::string& path)
{
    const std::string native = ToNativePath(path.empty() ? std::string("\\") : path);
    struct stat info = {};
    // A link counts as a file even when it points to a folder or to nothing. Collect sorts links
    // the same way; if the two disagreed, FindObjectsRecursive would report a phantom file for a
    // link to a folder.
    if (::lstat(native.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return Quorvane::File::k_kindFile;
    return Quorvane::File::Exists(native.c_str());
}

int KindBefore(ConflictManager::ObjectState state)
{
    return SidesOf(state).before;
}

int KindAfter(ConflictManager::ObjectState state)
{
    return SidesOf(state).after;
}

// The three states left out describe a standstill. They are also the states ExtendRecords fills
// in, so a record that was merely carried forward is no change.
bool IsChange(ConflictManager::ObjectState state)
{
    return state != ConflictManager::nothingIsHere && state != ConflictManager::fileIsHere &&
           state != ConflictManager::folderIsHere;
}

Quorvane::uint32 Random32()
{
    Quorvane::uint32 value = 0;
    // getrandom can fail when a signal interrupts it, so the call is repeated until all four bytes
    // have arrived.
    while (::getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value)))
    {
    }
    return value;
}
} // namespace ConflictDetail

bool ConflictManager::KeyLess::operator()(const std::string& a, const std::string& b) const
{
    // Ignores case, so paths that differ only in case share one object, which keeps the spelling
    // it was first looked up with.
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

ConflictManager& ConflictManager::Get()
{
    static ConflictManager s_manager;
    return s_manager;
}

ConflictManager::ConflictManager()
{
    Reset();
}

ConflictManager::~ConflictManager() = default;

// Empties the plan and installs default hooks. Each hook gets a callable default, so code that
// uses them needs no test for an empty function.
void ConflictManager::Reset()
{
    m_objects.clear();
    m_committed = false;
    m_deleteLimit = 0;
    m_moveLimit = 0;
    m_environment = Environment();
    m_environment.closeArchives = [] { return InstallerStatus(); };
    m_environment.checkpointPath = [] { return std::string(); };
    m_environment.consumedDiskSpace = [] { return Quorvane::uint64(0); };
    m_environment.milliseconds = [] { return Quorvane::Time::Milliseconds(); };
    m_environment.sleep = [](Quorvane::uint32 ms) { Quorvane::Process::Sleep(ms); };
}

// An empty function leaves the current hook in place, so a caller can replace a single hook and
// the rest stay callable.
void ConflictManager::SetEnvironment(const Environment& environment)
{
    if (environment.closeArchives)
        m_environment.closeArchives = environment.closeArchives;
    if (environment.checkpointPath)
        m_environment.checkpointPath = environment.checkpointPath;
    if (environment.consumedDiskSpace)
        m_environment.consumedDiskSpace = environment.consumedDiskSpace;
    if (environment.milliseconds)
        m_environment.milliseconds = environment.milliseconds;
    if (environment.sleep)
        m_environment.sleep = environment.sleep;
}

// Model and queries -----------------------------------------------------------

ConflictManager::Object* ConflictManager::Lookup(unsigned pass, const std::string& key)
{
    // A known path is not probed again: record 0 stays as it was at the first lookup, whatever
    // happens on the disk afterwards.
    const auto found = m_objects.find(key);
    if (found != m_objects.end())
    {
        ExtendRecords(pass, found->second.get());
        return found->second.get();
    }
    // The object is entered before the recursion for its parent. It lives behind a unique_ptr, so
    // this pointer stays valid while the recursion adds more entries to the map.
    Object* object = m_objects.emplace(key, std::make_unique<Object>()).first->second.get();
    object->key = key;
    PassRecord first;
    // Each recursion drops one component until the root is reached, which has no parent and keeps
    // its whole key as its name. "\opt\game" thus gives objects named "game", "opt" and an empty
    // one for the root.
    if (key.size() > static_cast<size_t>(Quorvane::File::GetRootChars(key.c_str())))
    {
        first.name = LeafOf(key);
        std::string folder = FolderOf(key);
        StripTrailingSeparators(folder);
        object->parent = Lookup(0, folder);
    }
    else
    {
        first.name = key;
    }
    const int kind = Probe(key);
    if (kind != Quorvane::File::k_kindNone)
    {
        first.state = kind == Quorvane::File::k_kindFile ? fileIsHere : folderIsHere;
        // Read once, here; DeleteFile, DeleteFolder and the conflict check in AddFile rely on this
        // stored value.
        object->readOnly = Quorvane::File::IsReadOnly(ToNativePath(key.empty() ? "\\" : key).c_str());
    }
    object->records.push_back(first);
    ExtendRecords(pass, object);
    return object;
}

// Adds records up to the pass, each a standstill that follows from the outcome before it. After
// fileWillBeCreated in pass 1, record 2 is fileIsHere with the same name and uninstall
// information; after fileWillBeRemoved it is an empty place with no uninstall information.
void ConflictManager::ExtendRecords(unsigned pass, Object* object)
{
    while (object->records.size() <= pass)
    {
        // This reference points into the vector, so what is needed must be copied out of it before
        // push_back, which may move the records.
        const PassRecord& last = object->records.back();
        PassRecord next;
        next.name = last.name;
        const int kind = KindAfter(last.state);
        if (kind != Quorvane::File::k_kindNone)
        {
            next.state = kind == Quorvane::File::k_kindFile ? fileIsHere : folderIsHere;
            next.uninstall = last.uninstall;
        }
        object->records.push_back(next);
    }
}

// Collects names from the object up to the root and joins them in reverse. If pass 1 creates
// "\opt\game" and a file "a.txt" in it under their first-choice names, the file's path in that
// pass is "\opt\game.temp\a.txt.temp".
std::string ConflictManager::GetWorkingPath(unsigned pass, const Object* object) const
{
    std::vector<const std::string*> names;
    for (const Object* at = object; at != nullptr; at = at->parent)
    {
        // A parent may have fewer records than its child, since Lookup creates parents for pass 0.
        // Its last record then stands for the later passes too.
        const size_t index = std::min<size_t>(pass, at->records.size() - 1);
        names.push_back(&at->records[index].name);
    }
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name)
    {
        if (name != names.rbegin())
            path += '\\';
        path += **name;
    }
    return path;
}

std::string ConflictManager::GetObject(unsigned pass, const std::string& path)
{
    return GetWorkingPath(pass, Lookup(pass, Normalise(path)));
}

std::string ConflictManager::GetObjectBeforePass(unsigned pass, const std::string& path)
{
    // Nothing comes before pass 0, so the path is returned as it was given, not normalised.
    return pass == 0 ? path : GetObject(pass - 1, path);
}

int ConflictManager::GetStateAfterPass(unsigned pass, const std::string& path)
{
    // Lookup extends the object to the pass, which makes the index valid.
    const ObjectState state = Lookup(pass, Normalise(path))->records[pass].state;
    return KindAfter(state);
}

int ConflictManager::GetStateBeforePass(unsigned pass, const std::string& path)
{
    const ObjectState state = Lookup(pass, Normalise(path))->records[pass].state;
    return KindBefore(state);
}

bool ConflictManager::IsFileCreatedInPass(unsigned pass, const std::string& path)
{
    const PassRecord& record = Lookup(pass, Normalise(path))->records[pass];
    // A planned state is not enough here: the record's created flag must be set as well.
    return record.created && KindAfter(record.state) == Quorvane::File::k_kindFile;
}

bool ConflictManager::IsChangedInLaterPass(unsigned pass, const std::string& path)
{
    // Looks up pass 0 so that the question itself adds no records to an object that is already
    // known.
    const Object* object = Lookup(0, Normalise(path));
    for (size_t index = static_cast<size_t>(pass) + 1; index < object->records.size(); ++index)
    {
        if (IsChange(object->records[index].state))
            return true;
    }
    return false;
}

unsigned ConflictManager::GetLastPass() const
{
    size_t most = 0;
    for (const auto& entry : m_objects)
        most = std::max(most, entry.second->records.size());
    // Record 0 is the state of the disk, so an object with four records reaches pass 3. A mere
    // query for a higher pass counts too, because it extends the records.
    return most == 0 ? 0 : static_cast<unsigned>(most - 1);
}

// Unlike Lookup, this creates nothing and returns null for an unknown path. The key must already
// be in normalised form.
const ConflictManager::Object* ConflictManager::Find(const std::string& key) const
{
    const auto found = m_objects.find(key);
    return found == m_objects.end() ? nullptr : found->second.get();
}

// Planning ----------------------------------------------------------------------

InstallerStatus ConflictManager::IsAbsolutePath(const std::string& path)
{
    // The added separator makes the empty key of the root read as "\", so it passes as absolute.
    const std::string probe = path + "\\";
    if (Quorvane::File::GetRootChars(probe.c_str()) > 0)
        return InstallerStatus();
    return Error(FormatMessage("{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not absolute)",
                               ToNativePath(path).c_str()));
}

InstallerStatus ConflictManager::Declaration(unsigned pass, const std::string& path, bool isFolder,
                                             const char* operation, std::string& key) const
{
    // Record 0 describes the disk before the first pass, so no change may be planned in it.
    if (pass == 0)
    {
        return Error(
            std::string("File operations must be wrapped inside a <pass> block. (ConflictManager::") +
            operation + ")");
    }
    key = ToScriptPath(path);
    if (isFolder)
        StripTrailingSeparators(key);
    return IsAbsolutePath(key);
}

// Plans the folders on the way first, then the file itself. An error does not roll anything back:
// folders planned before it stay in the plan.
InstallerStatus ConflictManager::AddFile(unsigned pass, const std::string& path,
                                         const UninstallInfo& uninstall, const ConflictResolution& conflict,
                                         bool optional)
{
    std::string key;
    InstallerStatus status = Declaration(pass, path, false, "AddFile", key);
    if (status.Failed())
        return status;
    Object* folder = nullptr;
    InstallerStatus::KeepWorst(status, CreateFoldersForPath(pass, FolderOf(key), uninstall, &folder));
    if (status.Failed())
        return status;
    Object* object = Lookup(pass, key);
    if (!optional)
    {
        // A required file makes all folders above it required. The flag is only ever cleared here,
        // so a later optional file does not make them optional again.
        for (Object* at = object; at != nullptr; at = at->parent)
            at->optional = false;
    }
    // Must precede the length check, which has to measure the longer temporary name: "setup.cfg"
    // grows by five characters to "setup.cfg.temp".
    ChooseTemporaryName(pass, object, ".temp");
    if (GetWorkingPath(pass, object).size() > k_maxWorkingPath)
        return Error(FormatMessage("{PathTooLong}"));
    PassRecord& record = object->records[pass];
    const std::string native = ToNativePath(key);
    switch (record.state)
    {
    case nothingIsHere:
        record.state = fileWillBeCreated;
        // The record keeps a pointer, not a copy, so the caller's UninstallInfo must live as long
        // as the plan.
        record.uninstall = &uninstall;
        break;
    case fileWillBeRemoved:
        // The old file was already given up in this pass, so removing and adding together make a
        // replacement and the conflict strategy is not consulted.
        record.state = fileWillBeReplacedByFile;
        record.uninstall = &uninstall;
        break;
    case fileIsHere:
        record.state = fileWillBeReplacedByFile;
        record.uninstall = &uninstall;
        // This is the one case in which the strategy decides, because a file that nobody has asked
        // to remove would be overwritten.
        InstallerStatus::KeepWorst(status, ConflictResolution::ReplaceFile(conflict, key, object->readOnly));
        break;
    case folderWillBeRemoved:
        record.state = folderWillBeReplacedByFile;
        record.uninstall = &uninstall;
        break;
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
    case folderIsHere:
        InstallerStatus::KeepWorst(
            status,
            Error(FormatMessage("{CouldntCreateFile%s} ", native.c_str()) +
                  FormatMessage("{Folder%sAlreadyExists} (ConflictManager::AddFile)", LeafOf(key).c_str())));
        break;
    // Reached when the pass already writes a file here; the first declaration and its uninstall
    // information stand.
    default:
        break;
    }
    return status;
}

InstallerStatus ConflictManager::AddFileNonfatal(unsigned pass, const std::string& path,
                                                 const UninstallInfo& uninstall,
                                                 const ConflictResolution& conflict, bool optional)
{
    InstallerStatus status = AddFile(pass, path, uninstall, conflict, optional);
    // Despite the method's name, the error of a file that is not optional remains an error.
    Downgrade(status, optional);
    return status;
}

InstallerStatus ConflictManager::AddFolder(unsigned pass, const std::string& path,
                                           const UninstallInfo& uninstall, const ConflictResolution& conflict,
                                           bool optional, bool grantEveryone)
{
    std::string key;
    InstallerStatus status = Declaration(pass, path, true, "AddFolder", key);
    if (status.Failed())
        return status;
    // Must be read before CreateFoldersForPath, after which a newly planned folder would look the
    // same as one that stood there already.
    const int before = GetStateAfterPass(pass, key);
    Object* folder = nullptr;
    InstallerStatus::KeepWorst(status, CreateFoldersForPath(pass, key, uninstall, &folder));
    if (status.Failed())
        return status;
    // Applies to the folder and all its parents. optional can only be cleared, while grantEveryone
    // is overwritten each time, so the last call decides it for shared parents.
    for (Object* at = folder; at != nullptr; at = at->parent)
    {
        if (!optional)
            at->optional = false;
        at->grantEveryone = grantEveryone;
    }
    if (GetWorkingPath(pass, folder).size() > k_maxWorkingPath)
        return Error(FormatMessage("{PathTooLong}"));
    if (before == 2)
        InstallerStatus::KeepWorst(status, ResolveConflictsAgainstFolderContents(pass, key, conflict, true));
    return status;
}

InstallerStatus ConflictManager::AddFolderNonfatal(unsigned pass, const std::string& path,
                                                   const UninstallInfo& uninstall,
                                                   const ConflictResolution& conflict, bool optional,
                                                   bool grantEveryone)
{
    InstallerStatus status = AddFolder(pass, path, uninstall, conflict, optional, grantEveryone);
    Downgrade(status, optional);
    return status;
}

// Plans every missing folder from the root down to the given one and returns the last through
// folderObject. An error ends the walk, with the folders above already planned.
InstallerStatus ConflictManager::CreateFoldersForPath(unsigned pass, const std::string& folder,
                                                      const UninstallInfo& uninstall, Object** folderObject)
{
    const size_t root = static_cast<size_t>(Quorvane::File::GetRootChars(folder.c_str()));
    // Built from the deepest folder upwards and then walked backwards: "\opt\game\" gives
    // "\opt\game", "\opt" and the empty root key, handled in the opposite order so that a parent
    // is planned before its child.
    std::vector<std::string> chain;
    std::string entry = folder;
    for (;;)
    {
        StripTrailingSeparators(entry);
        chain.push_back(entry);
        if (entry.size() <= root)
            break;
        entry = FolderOf(entry);
    }
    for (auto at = chain.rbegin(); at != chain.rend(); ++at)
    {
        const bool isTarget = at + 1 == chain.rend();
        Object* object = Lookup(pass, *at);
        if (isTarget && folderObject != nullptr)
            *folderObject = object;
        PassRecord& record = object->records[pass];
        // Has to run before the switch below, which changes the state tested here. Recursive
        // uninstall information goes to the target alone; folders created on the way to it do not
        // receive it.
        if ((record.state == nothingIsHere || record.state == fileWillBeRemoved ||
             record.state == folderWillBeRemoved) &&
            (uninstall.type != UninstallInfo::k_recursive || isTarget))
        {
            record.uninstall = &uninstall;
        }
        const std::string native = ToNativePath(*at);
        switch (record.state)
        {
        case nothingIsHere:
            record.state = folderWillBeCreated;
            ChooseTemporaryName(pass, object, ".temp");
            break;
        case fileWillBeRemoved:
            record.state = fileWillBeReplacedByFolder;
            ChooseTemporaryName(pass, object, ".temp");
            break;
        case folderWillBeRemoved:
            // Cancels the planned removal of this folder alone. Contents already marked for
            // removal stay marked, so the folder is kept but emptied.
            record.state = folderIsHere;
            break;
        case fileWillBeCreated:
        case fileWillBeReplacedByFile:
        case folderWillBeReplacedByFile:
            return Error(FormatMessage("{CouldntCreateFolder%s} {ContactTechSupport} "
                                       "(ConflictManager::CreateFoldersForPath/overlapping)",
                                       native.c_str()));
        // A file that stood here before the pass blocks the folder unless its removal was declared
        // first, which leads to the fileWillBeRemoved case above.
        case fileIsHere:
            return Error(FormatMessage("{CouldntCreateFolder%s} ", native.c_str()) +
                         FormatMessage("{File%sAlreadyExists} (ConflictManager::CreateFoldersForPath)",
                                       LeafOf(*at).c_str()));
        default:
            break;
        }
    }
    return InstallerStatus();
}

InstallerStatus ConflictManager::DeleteFile(unsigned pass, const std::string& path)
{
    std::string key;
    InstallerStatus status = Declaration(pass, path, false, "DeleteFile", key);
    if (status.Failed())
        return status;
    Object* object = Lookup(pass, key);
    const std::string native = ToNativePath(key);
    if (object->readOnly)
        return Error(FormatMessage("{File%sIsReadOnly} (ConflictManager::DeleteFile)", native.c_str()));
    PassRecord& record = object->records[pass];
    switch (record.state)
    {
    case fileIsHere:
        record.state = fileWillBeRemoved;
        return status;
    case nothingIsHere:
    case folderWillBeRemoved:
        // The wanted outcome already holds, so a missing file gives a warning and the state stays
        // unchanged.
        return Warning(
            FormatMessage("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)", native.c_str()));
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case folderWillBeReplacedByFile:
        return Error(FormatMessage("File \"%s\" is being created and deleted in the same pass. "
                                   "{ContactTechSupport} (ConflictManager::DeleteFile)",
                                   native.c_str()));
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
    case folderIsHere:
        return Error(
            FormatMessage("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)", native.c_str()));
    // What remains is a file already marked for removal; deleting it twice is accepted silently.
    default:
        return status;
    }
}

InstallerStatus ConflictManager::DeleteFolder(unsigned pass, const std::string& path)
{
    std::string key;
    InstallerStatus status = Declaration(pass, path, true, "DeleteFolder", key);
    if (status.Failed())
        return status;
    Object* object = Lookup(pass, key);
    const std::string native = ToNativePath(key);
    if (object->readOnly)
    {
        return InstallerStatus(
            InstallerStatus::k_error,
            FormatMessage("{File%sIsReadOnly} (ConflictManager::DeleteFolder)", native.c_str()),
            InstallerStatus::Action(InstallerStatus::k_actionFolderHoldsReadOnly, ""));
    }
    PassRecord& record = object->records[pass];
    switch (record.state)
    {
    case nothingIsHere:
    case fileWillBeRemoved:
        return Warning(FormatMessage("{RequiredFolder%sMissing} {ContactTechSupport} "
                                     "(ConflictManager::DeleteFolder/missing)",
                                     native.c_str()));
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case fileIsHere:
    case folderWillBeReplacedByFile:
        return Error(FormatMessage("{ErrorDeletingFolder%s}", native.c_str()) +
                     FormatMessage(" {File%sAlreadyExists} (ConflictManager::DeleteFolder/file)",
                                   LeafOf(key).c_str()));
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
        return Error(FormatMessage("Folder \"%s\" is being created and deleted in the same pass. "
                                   "{ContactTechSupport} (ConflictManager::DeleteFolder)",
                                   native.c_str()));
    case folderIsHere:
        // The folder is marked here because MarkContentsRemoved handles what lies below a folder
        // and skips the folder itself.
        record.state = folderWillBeRemoved;
        break;
    default:
        break;
    }
    // Passing false for warn suppresses the message that the folder already exists, which makes
    // sense for adding a folder but not for deleting one.
    return ResolveConflictsAgainstFolderContents(pass, key, ConflictResolution::Replace(), false);
}

// Marks what the model knows below the folder, so FindObjectsRecursive must have entered the
// disk's contents beforehand. counted grows by newly marked objects and not by those marked
// earlier. On an error the marks already set remain.
InstallerStatus ConflictManager::MarkContentsRemoved(unsigned pass, const std::string& key, int& counted)
{
    for (auto& [childKey, child] : m_objects)
    {
        if (!IsBelow(childKey, key))
            continue;
        ExtendRecords(pass, child.get());
        PassRecord& record = child->records[pass];
        const std::string native = ToNativePath(childKey);
        switch (record.state)
        {
        case fileIsHere:
            record.state = fileWillBeRemoved;
            ++counted;
            break;
        case folderIsHere:
            record.state = folderWillBeRemoved;
            ++counted;
            break;
        // Something the same pass is to write below the folder contradicts the removal. The script
        // has to use separate passes for this.
        case fileWillBeCreated:
        case fileWillBeReplacedByFile:
        case folderWillBeReplacedByFile:
            return Error(FormatMessage("File \"%s\" is being created and deleted in the same pass. "
                                       "{ContactTechSupport} "
                                       "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                                       native.c_str()));
        case fileWillBeReplacedByFolder:
        case folderWillBeCreated:
            return Error(FormatMessage("Folder \"%s\" is being created and deleted in the same pass. "
                                       "{ContactTechSupport} "
                                       "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                                       native.c_str()));
        default:
            break;
        }
    }
    return InstallerStatus();
}

// Applies the strategy to a folder that is already there. AddFolder calls it with warn set,
// DeleteFolder with the replace strategy and no warning.
InstallerStatus ConflictManager::ResolveConflictsAgainstFolderContents(unsigned pass,
                                                                       const std::string& folder,
                                                                       const ConflictResolution& conflict,
                                                                       bool warn)
{
    const std::string native = ToNativePath(folder);
    const std::string exists = conflict.message.empty()
                                   ? FormatMessage("{Folder%sAlreadyExists}", native.c_str())
                                   : conflict.message;
    switch (conflict.strategy)
    {
    case ConflictResolution::k_alreadyInstalled:
    {
        // Asks for the state before the pass, because the folder may by now be planned in this
        // very pass and would then count as present afterwards.
        if (GetStateBeforePass(pass, folder) != 2)
            return InstallerStatus();
        InstallerStatus refused = conflict.AlreadyInstalled();
        refused.action = InstallerStatus::Action();
        return refused;
    }
    case ConflictResolution::k_replace:
    {
        // Enters the disk's contents into the model first; MarkContentsRemoved sees nothing else.
        InstallerStatus status = FindObjectsRecursive(pass, folder, k_walkDepth);
        if (status.Failed())
            return status;
        int counted = 0;
        const InstallerStatus marked = MarkContentsRemoved(pass, folder, counted);
        if (marked.Failed())
            return marked;
        if (warn)
        {
            std::string text = exists;
            // Said when something was newly marked; for an empty folder the warning just tells
            // that it exists.
            if (counted > 0)
                text += FormatMessage(" {FolderContentsWillBeErased}");
            InstallerStatus::KeepWorst(status, Warning(text));
        }
        return status;
    }
    case ConflictResolution::k_warn:
        return GetStateBeforePass(pass, folder) == 2 ? Warning(exists) : InstallerStatus();
    default:
        return InstallerStatus();
    }
}

namespace
{
struct Listing
{
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

// Gathers the names first, so that lookups and recursion start after the directory walk has ended.
bool Collect(const Quorvane::File::ProcessDirParms& parms)
{
    auto* listing = static_cast<Listing*>(parms.param);
    // A link is never descended into, whatever it points to: removing the
    // folder removes the link, not what lies behind it.
    if (parms.isdir && !parms.islink)
        listing->folders.emplace_back(parms.name);
    else
        listing->files.emplace_back(parms.name);
    return true;
}
} // namespace

InstallerStatus ConflictManager::FindObjectsRecursive(unsigned pass, const std::string& folder, int depth)
{
    const std::string native = ToNativePath(folder);
    // The starting folder uses up one level: beginning with 15, folders up to 14 levels below it
    // are listed, and one at level 15 is an error.
    if (depth <= 0)
    {
        return Error(FormatMessage("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                   "(ConflictManager::FindObjectsRecursive/too deep)",
                                   native.c_str()));
    }
    InstallerStatus status = IsAbsolutePath(folder);
    if (status.Failed())
        return status;
    // A folder that was not on the disk at its first lookup has nothing to list; anything planned
    // inside it is already in the model.
    if (Lookup(0, folder)->records[0].state != folderIsHere)
        return status;
    Listing listing;
    // The root's key is empty, and the directory walk needs a real path.
    const std::string walked = native.empty() ? std::string("/") : native;
    if (!Quorvane::File::ProcessDirFast(walked.c_str(), &listing, Collect, true))
    {
        return Error(FormatMessage("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                   "(ConflictManager::FindObjectsRecursive/no folder)",
                                   native.c_str()));
    }
    for (const std::string& name : listing.files)
    {
        const std::string key = FormatText("%s\\%s", folder.c_str(), name.c_str());
        // Record 0 dates from the first lookup. A file that appeared on the disk after that still
        // counts as absent there, and the mismatch stops the operation instead of removing
        // something the plan does not know.
        if (Lookup(pass, key)->records[0].state != fileIsHere)
        {
            return Error(FormatMessage("{ErrorDeletingFile%s} {ContactTechSupport} "
                                       "(ConflictManager::FindObjectsRecursive/phantom file)",
                                       ToNativePath(key).c_str()));
        }
    }
    for (const std::string& name : listing.folders)
    {
        const std::string key = FormatText("%s\\%s", folder.c_str(), name.c_str());
        if (Lookup(pass, key)->records[0].state != folderIsHere)
        {
            return Error(FormatMessage("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                       "(ConflictManager::FindObjectsRecursive/phantom folder)",
                                       ToNativePath(key).c_str()));
        }
        InstallerStatus::KeepWorst(status, FindObjectsRecursive(pass, key, depth - 1));
        if (status.Failed())
            return status;
    }
    return status;
}

// Marks nothing for removal, whatever its name says: it enters the disk's contents into the model
// and reports through empty whether anything below the folder remains after the pass.
InstallerStatus ConflictManager::DeleteObjectsUnder(unsigned pass, const std::string& folder, bool& empty)
{
    // Set before the checks, so it is also true after an error; callers must look at the status
    // first.
    empty = true;
    const std::string key = Normalise(folder);
    InstallerStatus status = IsAbsolutePath(key);
    if (status.Failed())
        return status;
    InstallerStatus::KeepWorst(status, FindObjectsRecursive(pass, key, k_walkDepth));
    if (status.Failed())
        return status;
    for (auto& [childKey, child] : m_objects)
    {
        if (!IsBelow(childKey, key))
            continue;
        ExtendRecords(pass, child.get());
        const ObjectState state = child->records[pass].state;
        // An object already marked for removal leaves nothing behind and does not count.
        if (KindAfter(state) != Quorvane::File::k_kindNone)
        {
            empty = false;
            break;
        }
    }
    return status;
}

void ConflictManager::ChooseTemporaryName(unsigned pass, Object* object, const char* suffix)
{
    (void)pass;
    const std::string folder = FolderOf(object->key);
    // Starts from the name in record 0, so suffixes do not pile up over several passes.
    const std::string& base = object->records.front().name;
    std::string candidate = base + suffix;
    // A candidate is taken when the disk holds it beside the final path, or when this object bore
    // it in an earlier pass. If pass 1 used "a.txt.temp", pass 2 needs another name for its
    // replacement.
    const auto taken = [&]
    {
        if (Probe(folder + candidate) != Quorvane::File::k_kindNone)
            return true;
        // Runs from the second-newest record down to 0: with three records it checks 1, then 0.
        // The newest is left out, otherwise a file declared twice in one pass would find its own
        // name taken.
        for (size_t index = object->records.size() - 1; index-- > 0;)
        {
            const PassRecord& record = object->records[index];
            if (record.state != nothingIsHere && EqualNoCase(record.name, candidate))
                return true;
        }
        return false;
    };
    // Fallback names carry eight random hex digits, as in "a.txt.1f3a09c2.temp", and are tested
    // like the first.
    while (taken())
        candidate = FormatText("%s.%08x.temp", base.c_str(), static_cast<unsigned>(Random32()));
    // Writes to the newest record, so the object must not yet have been extended beyond the pass
    // being planned.
    object->records.back().name = candidate;
}
