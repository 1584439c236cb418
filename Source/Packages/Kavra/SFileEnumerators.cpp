// Enumerators over the names of an archive (its name map) or of a folder
// opened as an archive (a walk of the folder on disk).
#include "Quorvane/Kavra.h"

#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileFilesPriv.h"
#include "Packages/Kavra/SFileFiles_WritePriv.h"
#include "Packages/Kavra/SFileListfile.h"
#include "Quorvane/Debug.h"
#include "Quorvane/File.h"
#include "Quorvane/String.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

using Quorvane::uint32;
using namespace Quorvane::Kavra;
using System_SFile::ARCHIVEREC;

namespace
{
constexpr uint32 k_noBlock = 0xFFFFFFFFu;

// Changes ASCII letters only and ignores the locale, so the order built on it is the same on every
// machine.
char FoldCase(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Copies text into buffer (size including the terminator), cut to size - 1.
void CopyCut(const std::string& text, char* buffer, uint32 size)
{
    if (buffer == nullptr || size == 0)
        return;
    const size_t length = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

/// Whether name is deleted by a delete marker in the archive.
bool IsFileDeleted(ARCHIVEREC* archive, const std::string& name, uint32 flags)
{
    const Quorvane::Util::Digest<16> noMd5{};
    HSARCHIVE found = nullptr;
    return System_SFile::GetFileBlockEntry(archive->Handle(), name.c_str(), noMd5, flags, &found, nullptr,
                                           nullptr, nullptr) == k_lookupDeleted;
}

using MutexHolder = Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex>;
} // namespace

namespace Quorvane::Kavra
{
// Compares byte by byte as unsigned values after folding, so bytes above 127 sort after ASCII and
// names that differ only in ASCII case are equivalent.
bool FolderNameLess::operator()(const std::string& a, const std::string& b) const
{
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char x, char y)
        { return static_cast<unsigned char>(FoldCase(x)) < static_cast<unsigned char>(FoldCase(y)); });
}

// ---------------------------------------------------------------------------
// Enumerator

Enumerator::Enumerator(ARCHIVEREC* archive, const char* path, uint32 flags)
    : m_archive(archive), m_flags(flags)
{
    m_baseDir = path != nullptr ? path : "";
    Quorvane::String::MakeBackslashPath(m_baseDir);
    if (!m_baseDir.empty() && m_baseDir.back() != '\\')
    {
        // Makes room for the separator, so that adding it cannot push the base past
        // k_maxNameChars.
        if (m_baseDir.size() >= System_SFile::k_maxNameChars)
            m_baseDir.resize(System_SFile::k_maxNameChars - 1);
        m_baseDir.push_back('\\');
    }
    if (m_baseDir.size() > System_SFile::k_maxNameChars)
        m_baseDir.resize(System_SFile::k_maxNameChars);
}

Enumerator::~Enumerator()
{
    System_SFile::ReleaseArchivePtr(m_archive);
}

// ---------------------------------------------------------------------------
// KVAEnumerator

KVAEnumerator::KVAEnumerator(ARCHIVEREC* archive, const char* path, uint32 flags)
    : Enumerator(archive, path, flags)
{
    // Names inside an archive never start with a separator.
    const size_t start = m_baseDir.find_first_not_of('\\');
    // A base made only of backslashes becomes empty, which stands for the whole archive.
    m_baseDir.erase(0, start == std::string::npos ? m_baseDir.size() : start);
    QVN_ASSERTM(m_baseDir.empty() || *m_baseDir.rbegin() == '\\', "*baseDir.rbegin() == '\\\\'");
    m_folders.insert(m_baseDir.empty() ? std::string() : m_baseDir.substr(0, m_baseDir.size() - 1));
}

// Gives the listfile back only if Initialize acquired it. This runs before the base destructor
// releases the record, so m_archive and its mutex are still valid here.
KVAEnumerator::~KVAEnumerator()
{
    if (m_acquired)
    {
        MutexHolder lock(m_archive->m_mutex);
        System_SFile::ReleaseListfile(m_archive);
    }
}

bool KVAEnumerator::Initialize()
{
    MutexHolder lock(m_archive->m_mutex);
    // The result is not treated as success or failure. It is kept to choose between k_enumEnd and
    // k_enumEndIncomplete once the names run out, and the listfile has to be released in both
    // cases.
    m_listfileComplete = System_SFile::AcquireListfile(m_archive);
    m_acquired = true;
    m_cursorName.clear();
    m_cursorPassed = false;
    return true;
}

// Finds the current name again on each call instead of keeping an iterator, because the lock is
// dropped between calls and the map may change meanwhile. Until Advance is called, lower_bound
// lands on the same name again; afterwards upper_bound moves past it, even if that name has since
// been removed.
bool KVAEnumerator::Peek(std::string& name, uint32& blockIndex)
{
    MutexHolder lock(m_archive->m_mutex);
    const System_SFile::ListfileNameMap& names = m_archive->m_listfile;
    const auto next = m_cursorPassed ? names.upper_bound(m_cursorName) : names.lower_bound(m_cursorName);
    if (next == names.cend())
        return false;
    m_cursorName = next->first;
    m_cursorPassed = false;
    name = next->first;
    blockIndex = next->second;
    return true;
}

void KVAEnumerator::Advance()
{
    m_cursorPassed = true;
}

// Becomes the flags argument of the lookup in IsFileDeleted. The block order enumerator passes 0
// instead.
uint32 KVAEnumerator::DeletedCheckFlags() const
{
    return SFILE_OPEN_ANY_ARCHIVE;
}

// Returns the shallowest folder of name not reported yet, or an empty string when all are known.
// With an empty base, "a\b\c.txt" yields "a" on the first call, "a\b" on the second and nothing on
// the third, which is why Enumerate looks at the same name repeatedly.
std::string KVAEnumerator::SynthesizeDirectories(const std::string& name)
{
    // Only separators past the base count: everything up to the base's own
    // separator belongs to the base, however its case differs from the name.
    std::vector<size_t> ends;
    for (size_t p = m_baseDir.size() + 1; p < name.size(); ++p)
    {
        // A run of separators counts once, at its first one, so no prefix ends in a backslash.
        if (name[p] == '\\' && name[p - 1] != '\\')
            ends.push_back(p);
    }
    std::string shallowestNew;
    for (auto it = ends.rbegin(); it != ends.rend(); ++it)
    {
        std::string prefix = name.substr(0, *it);
        // Folders are recorded from the shallowest down, so a known prefix means that its parents
        // are known too and the search can stop.
        if (m_folders.count(prefix) != 0)
            break;
        shallowestNew = std::move(prefix);
    }
    if (!shallowestNew.empty())
        m_folders.insert(shallowestNew);
    return shallowestNew;
}

// Returns one entry per call. A final result is kept in m_finished and returned by every later
// call, so an enumeration that ended or met too small a buffer cannot be resumed. The mutex is not
// held for the whole call: Peek takes it for each step.
int KVAEnumerator::Enumerate(char* buffer, uint32 size)
{
    if (m_finished >= 0)
        return m_finished;
    const size_t baseLength = m_baseDir.size();
    std::string name;
    uint32 blockIndex = 0;
    // Every continue below runs Advance and so gives up the current name. A return does not, so
    // each return has to decide for itself whether the name is done.
    for (;; Advance())
    {
        if (!Peek(name, blockIndex))
        {
            m_finished = m_listfileComplete ? k_enumEnd : k_enumEndIncomplete;
            return m_finished;
        }
        if (blockIndex == k_noBlock)
            continue;
        // The name must be longer than the base, so an entry equal to the base is never returned
        // as an empty relative name. The comparison ignores case because the caller's spelling may
        // differ from the archive's.
        if (baseLength != 0 &&
            (name.size() <= baseLength || strncasecmp(name.c_str(), m_baseDir.c_str(), baseLength) != 0))
            continue;
        if ((m_flags & SFILE_ENUM_FOLDERS) != 0)
        {
            const std::string folder = SynthesizeDirectories(name);
            if (!folder.empty())
            {
                const std::string relative = folder.substr(baseLength);
                // Without recursion only direct children count. Moving on to the next name loses
                // nothing, since a name that holds a deeper folder is itself too deep to be
                // returned as a file.
                if ((m_flags & SFILE_ENUM_RECURSIVE) == 0 && relative.find('\\') != std::string::npos)
                    continue;
                CopyCut(relative, buffer, size);
                // The terminator needs a byte as well: "abc" needs a size of at least 4. The cut
                // text is already in the buffer when k_enumBufferTooSmall is returned.
                if (size <= relative.size())
                {
                    m_finished = k_enumBufferTooSmall;
                    return m_finished;
                }
                // The same name is looked at again: it may hold deeper folders.
                return k_enumFolder;
            }
        }
        if ((m_flags & (SFILE_ENUM_FILES | SFILE_ENUM_DELETED)) == 0)
            continue;
        const std::string relative = name.substr(baseLength);
        if ((m_flags & SFILE_ENUM_RECURSIVE) == 0 && relative.find('\\') != std::string::npos)
            continue;
        int result;
        // The lookup runs only for names that passed the cheaper base and depth tests. A live name
        // needs SFILE_ENUM_FILES and a deleted one SFILE_ENUM_DELETED; otherwise it is skipped.
        if (!IsFileDeleted(m_archive, name, DeletedCheckFlags()))
        {
            if ((m_flags & SFILE_ENUM_FILES) == 0)
                continue;
            result = k_enumFile;
        }
        else if ((m_flags & SFILE_ENUM_DELETED) != 0)
            result = k_enumDeletedFile;
        else
            continue;
        CopyCut(relative, buffer, size);
        if (size <= relative.size())
        {
            m_finished = k_enumBufferTooSmall;
            return m_finished;
        }
        // The return bypasses the loop's own Advance. Without this call the next Enumerate would
        // return the same file again.
        Advance();
        return result;
    }
}

// ---------------------------------------------------------------------------
// KVAEnumeratorBlockOrder

KVAEnumeratorBlockOrder::KVAEnumeratorBlockOrder(ARCHIVEREC* archive, const char* path, uint32 flags)
    : KVAEnumerator(archive, path, flags)
{
}

// Copies the names with their block indexes and sorts the copy, which the inherited Enumerate then
// walks through Peek and Advance. Names added to the archive later do not appear. Setting
// m_acquired makes the inherited destructor release the listfile.
bool KVAEnumeratorBlockOrder::Initialize()
{
    MutexHolder lock(m_archive->m_mutex);
    m_listfileComplete = System_SFile::AcquireListfile(m_archive);
    m_acquired = true;
    m_blocks.clear();
    for (const auto& [name, index] : m_archive->m_listfile)
    {
        if (index != k_noBlock)
            m_blocks.push_back({index, name});
    }
    // The stable sort keeps names that share a block index in the order in which the name map held
    // them.
    std::stable_sort(m_blocks.begin(), m_blocks.end(),
                     [](const BlockToList& a, const BlockToList& b) { return a.blockIndex < b.blockIndex; });
    m_blockCursor = 0;
    return true;
}

bool KVAEnumeratorBlockOrder::Peek(std::string& name, uint32& blockIndex)
{
    // The list is a copy taken at the start; names deleted from the archive
    // since then are passed over.
    MutexHolder lock(m_archive->m_mutex);
    for (; m_blockCursor < m_blocks.size(); ++m_blockCursor)
    {
        // The name is looked up in the live map, but the block index returned is the one copied at
        // the start.
        const BlockToList& entry = m_blocks[m_blockCursor];
        if (m_archive->m_listfile.count(entry.name) == 0)
            continue;
        name = entry.name;
        blockIndex = entry.blockIndex;
        return true;
    }
    return false;
}

void KVAEnumeratorBlockOrder::Advance()
{
    // Stops at the end of the list, so extra calls leave the cursor valid for Peek.
    if (m_blockCursor < m_blocks.size())
        ++m_blockCursor;
}

uint32 KVAEnumeratorBlockOrder::DeletedCheckFlags() const
{
    return 0;
}

// ---------------------------------------------------------------------------
// OnDiskEnumerator

namespace
{
// Collects the entries of one folder during a single ProcessDirFast call. The folder pointer is
// borrowed from DoGlob and must not be used after that call.
struct GlobContext
{
    const std::string* folder;
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

bool DoGlobCallback(const Quorvane::File::ProcessDirParms& parms)
{
    auto* context = static_cast<GlobContext*>(parms.param);
    // "." and ".." are dropped because they would lead a recursive walk back into the same folder
    // or out of it.
    if (parms.name == nullptr || std::strcmp(parms.name, ".") == 0 || std::strcmp(parms.name, "..") == 0)
        return true;
    // Plain joining, so the folder text must already end in a separator: "/data/" and "x.txt" give
    // "/data/x.txt".
    std::string path = *context->folder + parms.name;
    (parms.isdir ? context->folders : context->files).push_back(std::move(path));
    return true;
}
} // namespace

OnDiskEnumerator::OnDiskEnumerator(ARCHIVEREC* archive, const char* path, uint32 flags)
    : Enumerator(archive, path, flags)
{
    m_diskBase = m_baseDir;
    Quorvane::String::MakeNativePath(m_diskBase);
}

// Queues the first level of the folder. It fails when the base is empty, is not a directory or
// cannot be listed.
bool OnDiskEnumerator::Initialize()
{
    if (m_diskBase.empty())
        return false;
    std::string folder = m_diskBase;
    // The existence check gets the path without its trailing separator, but a path of one
    // character such as "/" is left whole, since removing it would leave nothing to check.
    if (folder.size() > 1)
        folder.pop_back();
    if (Quorvane::File::Exists(folder.c_str()) != Quorvane::File::k_kindDirectory)
        return false;
    return DoGlob(m_diskBase, nullptr);
}

// Appends one folder's files and subfolders to the queues. When the listing fails, entries
// collected so far are discarded and the queues stay unchanged. The optional added tells whether
// subfolders were queued, not files.
bool OnDiskEnumerator::DoGlob(const std::string& folder, bool* added)
{
    if (added != nullptr)
        *added = false;
    GlobContext context{&folder, {}, {}};
    if (!Quorvane::File::ProcessDirFast(folder.c_str(), &context, DoGlobCallback, false))
        return false;
    // The walk reports entries in the folder's own order; sort them so that
    // the enumeration does not depend on it.
    std::sort(context.files.begin(), context.files.end());
    std::sort(context.folders.begin(), context.folders.end());
    m_files.insert(m_files.end(), context.files.begin(), context.files.end());
    m_folders.insert(m_folders.end(), context.folders.begin(), context.folders.end());
    if (added != nullptr)
        *added = !context.folders.empty();
    return true;
}

// Drops all pending entries and makes every later Enumerate return k_enumBufferTooSmall.
void OnDiskEnumerator::CancelParse()
{
    m_cancelled = true;
    m_files.clear();
    m_folders.clear();
}

// Cuts the disk base off a path and turns the rest into archive style: with base "/data/",
// "/data/sub/x.txt" becomes "sub\x.txt". If the buffer cannot hold it with its terminator, the
// whole walk is cancelled.
bool OnDiskEnumerator::StoreRelative(const std::string& path, char* buffer, uint32 size)
{
    std::string relative = path.size() > m_diskBase.size() ? path.substr(m_diskBase.size()) : std::string();
    Quorvane::String::MakeBackslashPath(relative);
    CopyCut(relative, buffer, size);
    if (size <= relative.size())
    {
        CancelParse();
        return false;
    }
    return true;
}

// Empties the file queue before it opens the next folder, so a folder's files come out before
// anything from its subfolders. Entries of an unwanted kind are taken off the queue and dropped.
// SFILE_ENUM_DELETED is not consulted here.
int OnDiskEnumerator::Enumerate(char* buffer, uint32 size)
{
    if (m_cancelled)
        return k_enumBufferTooSmall;
    for (;;)
    {
        while (!m_files.empty())
        {
            const std::string file = std::move(m_files.front());
            m_files.pop_front();
            if ((m_flags & SFILE_ENUM_FILES) != 0)
            {
                if (!StoreRelative(file, buffer, size))
                    return k_enumBufferTooSmall;
                return k_enumFile;
            }
        }
        if (m_folders.empty())
            return k_enumEnd;
        const std::string folder = std::move(m_folders.front());
        m_folders.pop_front();
        // The folder is opened before it is reported, so its files are already queued for the next
        // call. The result of DoGlob is ignored: a folder that cannot be listed is still reported,
        // just without contents.
        if ((m_flags & SFILE_ENUM_RECURSIVE) != 0)
        {
            bool added = false;
            DoGlob(folder + "/", &added);
            // Puts new subfolders ahead of later siblings. With "b" waiting, opening "a" appends
            // "a/x"; sorting gives "a/x", "b", so the branch of "a" is walked before "b".
            if (added)
                std::sort(m_folders.begin(), m_folders.end());
        }
        if ((m_flags & SFILE_ENUM_FOLDERS) != 0)
        {
            if (!StoreRelative(folder, buffer, size))
                return k_enumBufferTooSmall;
            return k_enumFolder;
        }
    }
}
} // namespace Quorvane::Kavra

// ---------------------------------------------------------------------------
// Interface

bool SFileOpenArchiveEnumerator(HSARCHIVE archive, const char* path, uint32 flags, Enumerator** enumerator)
{
    QVN_ASSERTM(archive != nullptr, "archivehandle");
    QVN_ASSERTM(enumerator != nullptr, "enumerator");
    if (enumerator == nullptr)
        return false;
    *enumerator = nullptr;
    if (archive == nullptr)
        return false;
    // This reference must be released on every early return below. Once an enumerator is made, it
    // owns the reference.
    ARCHIVEREC* record = System_SFile::GetArchivePtr(archive, true);
    if (record == nullptr)
        return false;

    char joined[1024];
    Quorvane::String::JoinPath(joined, sizeof joined, record->m_directPath.c_str(),
                               path != nullptr ? path : "");
    // A view has no names of its own to walk, so the call repeats on its parent with the view's
    // path joined in front. The parent handle is read before the record is released, and the flags
    // are checked in the repeated call.
    if (record->IsView())
    {
        const HSARCHIVE parent = record->m_viewParent;
        System_SFile::ReleaseArchivePtr(record);
        return SFileOpenArchiveEnumerator(parent, joined, flags, enumerator);
    }
    // SFILE_ENUM_DELETED alone is not enough: files or folders must be asked for as well.
    if ((flags & (SFILE_ENUM_FILES | SFILE_ENUM_FOLDERS)) == 0)
    {
        System_SFile::ReleaseArchivePtr(record);
        System_SFile::SetError(SFILE_ERROR_INVALID_PARAMETER,
                               "SFileOpenArchiveEnumerator- SFILE_ERROR_INVALID_PARAMETER");
        return false;
    }

    // A folder archive's names are walked only below its folder.
    if (record->IsFolderArchive() && !System_SFile::IsInsideFolder(record->m_directPath, path))
    {
        System_SFile::ReleaseArchivePtr(record);
        return false;
    }
    Enumerator* made;
    if (record->IsFolderArchive())
        made = new OnDiskEnumerator(record, joined, flags);
    else if ((flags & SFILE_ENUM_BLOCK_ORDER) != 0)
        made = new KVAEnumeratorBlockOrder(record, joined, flags);
    else
        made = new KVAEnumerator(record, joined, flags);
    // Deleting the enumerator also releases the record through its destructor, so a separate
    // release here would give the reference back twice.
    if (!made->Initialize())
    {
        delete made;
        return false;
    }
    *enumerator = made;
    return true;
}

// A null enumerator reports k_enumEnd, so a caller that loops until the end stops at once.
int SFileEnumerateArchive(Enumerator* enumerator, char* buffer, uint32 size)
{
    QVN_ASSERTM(enumerator != nullptr, "enumerator");
    if (enumerator == nullptr)
        return k_enumEnd;
    return enumerator->Enumerate(buffer, size);
}

// Destroying the enumerator gives back the archive reference it held since it was opened. Null is
// accepted, because deleting null does nothing, and the result is true then too.
bool SFileCloseArchiveEnumerator(Enumerator* enumerator)
{
    QVN_ASSERTM(enumerator != nullptr, "enumerator");
    delete enumerator;
    return true;
}
