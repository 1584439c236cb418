// Finding files by name, locale, platform and wanted MD5 across the open
// archives (and on disk when asked), and opening what was found.
#include "Packages/Kavra/SFileFilesPriv.h"
#include "Packages/Kavra/SFileFiles_WritePriv.h"
#include "Packages/Kavra/SFileGlobals.h"
#include "Packages/Kavra/SFileTables.h"

#include "Packages/Kavra/KavraStacksPriv.h"
#include "Quorvane/Debug.h"
#include "Quorvane/File.h"
#include "Quorvane/String.h"

using namespace Quorvane::Kavra;
using Quorvane::int32;
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::Util::Digest;

// Resolves a file name to an entry in an open archive or a path on disk, and turns that answer
// into an open file handle. Opens, existence checks and detail queries all go through
// GetFileBlockEntry, which tries the disk when the flags ask for it and then either the given
// archive alone or the shared archive list. FindFileInOneArchive does the work for each archive,
// with the search state passed along in one FindInOneArchiveData. A record found in an archive or
// folder carries an internal reference, which whoever receives the record must release.
uint32 Quorvane::Kavra::SeparateHandleFlags(uint32& flags)
{
    constexpr uint32 k_handleFlags = SFILE_OPEN_WRITE | SFILE_OPEN_LOCKED | SFILE_OPEN_RAW;
    const uint32 handle = flags & k_handleFlags;
    // The split is made in the caller's own variable: SFILE_OPEN_RAW plus one unrelated bit leaves
    // only the unrelated bit in flags, and SFILE_OPEN_RAW is returned.
    flags &= ~k_handleFlags;
    return handle;
}

namespace System_SFile
{
namespace
{
// Has to agree with the 1024-character diskPath buffers in FindInOneArchiveData and
// SFileOpenFileEx, because the copies below are bounded by this constant and not by the buffer
// they write to.
constexpr int k_pathSize = 1024;

// A zero digest stands for "any version": FindFileInOneArchive then skips the MD5 comparison, and
// the overloads without an MD5 argument rely on that.
bool IsZero(const Digest<16>& md5)
{
    return md5 == Digest<16>{};
}

bool IsRegularFile(const char* path)
{
    // Exists reports a kind, not a yes or no; comparing with k_kindFile keeps a folder of the same
    // name from counting.
    return Quorvane::File::Exists(path) == Quorvane::File::k_kindFile;
}

/// The record behind a view's parent handle; the view holds a reference on
/// its parent for as long as it is open.
ARCHIVEREC* ViewParent(ARCHIVEREC* view)
{
    return GetArchivePtr(view->m_viewParent, false);
}

/// Whether a lookup in the given archive alone found nothing because that
/// archive's tables were refused.
bool SearchedOnlyRefusedTables(HSARCHIVE archive, uint32 flags)
{
    // A search through the list visits several archives, so one refused table would not explain
    // the miss; the caller then reports an ordinary file-not-found.
    if (archive == nullptr || (flags & SFILE_OPEN_AFTER_ARCHIVE) != 0)
        return false;
    ArchivePtr given(archive);
    if (!given)
        return false;
    // Names in a view are looked up in its parent's tables, so the refusal has to be read from the
    // parent too.
    ARCHIVEREC* target = given->IsView() ? ViewParent(given.Get()) : given.Get();
    return target != nullptr && target->m_tablesRefused.load(std::memory_order_acquire);
}
} // namespace

// No separator is put between the two parts, so a prefix has to bring its own. The result says
// only whether there was a prefix; with none, out is simply the name, which lets callers use out
// in both cases.
bool GetFilenameWithPrefix(const char* prefix, const char* name, char* out, int size)
{
    QVN_ASSERT(out);
    if (out == nullptr || size <= 0)
        return false;
    out[0] = '\0';
    QVN_ASSERTM(Quorvane::String::Length(name) < static_cast<size_t>(size - 1),
                "Quorvane::String::Length(filename) < static_cast<size_t>(maxlength - 1)");
    Quorvane::String::Copy(out, prefix, static_cast<unsigned long>(size));
    Quorvane::String::Append(out, name, static_cast<unsigned long>(size));
    return prefix != nullptr && prefix[0] != '\0';
}

// The path buffer is both scratch space and result: candidates are written into it before they are
// known to exist. It is therefore cleared again on a miss, so that a non-empty path means a hit.
// It must hold k_pathSize characters.
bool CheckFileExistsOnDisk(const char* name, uint32 flags, char* path)
{
    path[0] = '\0';
    if ((flags & (SFILE_OPEN_DISK_FIRST | SFILE_OPEN_DISK_FLATTENED)) == 0)
        return false;
    if ((flags & SFILE_OPEN_DISK_FLATTENED) != 0 && ConvertRelativePathNameFlattened(name, path) &&
        IsRegularFile(path))
        return true;
    if ((flags & SFILE_OPEN_DISK_FIRST) != 0)
    {
        bool converted = true;
        // A name with a root is taken as it stands. One without a root has to be converted first,
        // and if that fails the disk is not asked.
        if (Quorvane::File::GetRootChars(name) > 0)
            Quorvane::String::Copy(path, name, k_pathSize);
        else
            converted = ConvertRelativePathName(name, path);
        if (converted && IsRegularFile(path))
            return true;
    }
    path[0] = '\0';
    return false;
}

// Sorts archives by what stands behind them. For one with a container file, or a view,
// k_lookupInArchive means "go on to the tables", not "found". Anything else is a folder and gets
// its final answer here.
int FindFileOnDisk(ARCHIVEREC* archive, const char* name, const char* prefixedName, bool hasPrefix,
                   uint32 flags, FindInOneArchiveData& data)
{
    if (archive->m_file != nullptr || archive->IsView())
    {
        // A view's sub-folder may stand on disk in front of the archive.
        if (hasPrefix && (flags & SFILE_OPEN_DISK_FIRST) != 0 &&
            CheckFileExistsOnDisk(prefixedName, SFILE_OPEN_DISK_FIRST, data.diskPath))
            return k_lookupOnDisk;
        return k_lookupInArchive;
    }
    // A folder archive answers only for names that stay below its folder.
    if (!IsInsideFolder(archive->m_directPath, name))
        return k_lookupNotFound;
    // Without a prefix every folder archive would ask the disk for the same name, so one miss is
    // remembered for the rest of the search. A prefixed name depends on the archive and is tried
    // each time.
    if (!data.diskSearched || hasPrefix)
    {
        if (CheckFileExistsOnDisk(prefixedName, SFILE_OPEN_DISK_FIRST, data.diskPath))
        {
            // Needed for k_lookupInFolder, since GetFileBlockEntry takes a reference on this
            // record; a k_lookupOnDisk result leaves it null.
            data.archive = archive;
            return k_lookupInFolder;
        }
        if (!hasPrefix)
            data.diskSearched = true;
    }
    return k_lookupNotFound;
}

// Works in stages: the disk, then name to block index through the tables, then the block entry's
// MD5 and delete marker. A view contributes its prefix and its own enabled state, while the tables
// and the block entry are its parent's.
int FindFileInOneArchive(ARCHIVEREC* archive, const char* name, uint64 key, const Digest<16>& wantedMd5,
                         uint32 flags, FindInOneArchiveData& data)
{
    // Applies to an archive passed by handle as well as to those from the list: without
    // SFILE_OPEN_ANY_ARCHIVE, a disabled archive or one with no external reference finds nothing.
    if ((flags & SFILE_OPEN_ANY_ARCHIVE) == 0 &&
        (archive->m_externalRefcount.load(std::memory_order_acquire) < 1 || archive->m_disableCount > 0))
        return k_lookupNotFound;

    ARCHIVEREC* target = archive;
    // 0xFFFFFFFF marks an index not yet looked up. A set index skips the disk and hash steps,
    // which is why the failures below reset it: a stale one would be read against the next
    // archive's block table.
    if (data.blockIndex == 0xFFFFFFFFu)
    {
        char prefixed[k_pathSize];
        const bool hasPrefix =
            GetFilenameWithPrefix(archive->m_directPath.c_str(), name, prefixed, k_pathSize);
        const int onDisk = FindFileOnDisk(archive, name, prefixed, hasPrefix, flags, data);
        if (onDisk != k_lookupInArchive)
            return onDisk;
        if (archive->IsView())
        {
            target = ViewParent(archive);
            if (target == nullptr)
                return k_lookupNotFound;
        }
        // Has to stay ahead of the tests below, which choose the lookup by which tables are
        // filled.
        target->InitializeTables();
        int64 index = -1;
        // The new tables are used only when both are present and m_hashTable is empty; otherwise
        // m_hashTable decides.
        if (target->m_newHashTable != nullptr && target->m_newBlockTable != nullptr &&
            target->m_hashTable.empty())
        {
            // The key was hashed once from the plain name for the whole search. With a prefix the
            // name looked for is a different one, so its key has to be worked out here.
            const uint64 lookupKey = hasPrefix ? HashEntryTable::CalculateHash(prefixed) : key;
            index = target->m_newHashTable->GetEntry(lookupKey, *target->m_newBlockTable);
        }
        else
        {
            // This gives a slot in the hash table, not a block index; the slot is checked against
            // the table's size before the index is read from it.
            const int32 slot = SearchHashTable(target, prefixed, true);
            if (slot >= 0 && static_cast<size_t>(slot) < target->m_hashTable.size())
                index = target->m_hashTable[static_cast<size_t>(slot)].blockIndex;
        }
        // Accepts 0 to 0xFFFFFFFD, so a real index can never equal the 0xFFFFFFFF that marks an
        // unset one.
        if (index < 0 || index >= 0xFFFFFFFEll)
            return k_lookupNotFound;
        data.blockIndex = static_cast<uint32>(index);
    }
    else if (archive->IsView())
    {
        target = ViewParent(archive);
        if (target == nullptr)
            return k_lookupNotFound;
    }

    BLOCKENTRY entry;
    if (!target->GetBlockEntry(data.blockIndex, entry))
    {
        data.blockIndex = 0xFFFFFFFFu;
        return k_lookupNotFound;
    }
    // An entry with another MD5 counts as not found, so a list search goes on to later archives
    // that may hold the wanted version. As this comes before the marker test, a delete marker with
    // the wrong MD5 does not end the search.
    if (!IsZero(wantedMd5) && !(wantedMd5 == entry.md5))
    {
        data.blockIndex = 0xFFFFFFFFu;
        return k_lookupNotFound;
    }
    if ((entry.flags & k_blockDeleteMarker) != 0)
        return k_lookupDeleted;
    // For a view this is the parent, because the block index has meaning only in the parent's
    // table.
    data.archive = target;
    return k_lookupInArchive;
}

// Each output is optional and is reset before the search, so a miss leaves null, 0xFFFFFFFF and an
// empty path. If the caller passes no record, the reference taken during the search is dropped
// here.
int GetFileBlockEntry(HSARCHIVE archive, const char* name, const Digest<16>& wantedMd5, uint32 flags,
                      HSARCHIVE* found, ARCHIVEREC** record, uint32* blockIndex, char* diskPath)
{
    const char* path = name;
    QVN_ASSERT(path != NULL); // NOLINT(modernize-use-nullptr): the assertion's text names NULL
    if (found != nullptr)
        *found = nullptr;
    if (record != nullptr)
        *record = nullptr;
    if (blockIndex != nullptr)
        *blockIndex = 0xFFFFFFFFu;
    if (diskPath != nullptr)
        diskPath[0] = '\0';
    if (name == nullptr)
        return k_lookupNotFound;

    ArchivePtr given;
    if (archive != nullptr)
    {
        given.Set(archive);
        // A handle that does not resolve ends the search before the disk is tried, whatever the
        // flags say.
        if (!given)
            return k_lookupNotFound;
    }

    FindInOneArchiveData data;
    if ((flags & (SFILE_OPEN_DISK_FIRST | SFILE_OPEN_DISK_FLATTENED)) != 0 &&
        CheckFileExistsOnDisk(name, flags, data.diskPath))
    {
        if (diskPath != nullptr)
            Quorvane::String::Copy(diskPath, data.diskPath, k_pathSize);
        return k_lookupOnDisk;
    }
    if ((flags & SFILE_OPEN_DISK_ONLY) != 0)
        return k_lookupNotFound;

    const uint64 key = HashEntryTable::CalculateHash(name);
    int result = k_lookupNotFound;
    HSARCHIVE foundThrough = nullptr;
    ARCHIVEREC* foundRecord = nullptr;

    if (given && (flags & SFILE_OPEN_AFTER_ARCHIVE) == 0)
    {
        result = FindFileInOneArchive(given.Get(), name, key, wantedMd5, flags, data);
        foundThrough = archive;
        foundRecord = data.archive;
        // Both results come with data.archive set, so the record is not null here.
        if (result == k_lookupInArchive || result == k_lookupInFolder)
            foundRecord->AddInternalArchiveRef();
    }
    else
    {
        // Read once into a local, so that entering and leaving the lock agree even if the flag
        // changes during the walk.
        const bool lock = s_archiveListMutable.load(std::memory_order_acquire);
        Quorvane::Lock::Mutex& archiveLock = System_KVAGlobals::GetArchiveLock();
        if (lock)
            Quorvane::Lock::MutexEnter(archiveLock);
        ArchiveList& list = System_KVAGlobals::GetArchiveList();
        auto it = list.begin();
        if (given)
        {
            // Only the archives after the given one, in list order.
            while (it != list.end() && *it != given.Get())
                ++it;
            // If the given archive is not in the list, the iterator is already at the end and
            // nothing is searched.
            if (it != list.end())
                ++it;
        }
        // The first result other than k_lookupNotFound wins. List order is therefore priority, and
        // a delete marker hides the same name in later archives.
        for (; it != list.end(); ++it)
        {
            result = FindFileInOneArchive(*it, name, key, wantedMd5, flags, data);
            if (result != k_lookupNotFound)
            {
                // For a view this handle and foundRecord differ: the handle is the view's, the
                // record its parent's.
                foundThrough = (*it)->Handle();
                foundRecord = data.archive;
                break;
            }
        }
        // The found record must outlive the lock.
        if ((result == k_lookupInArchive || result == k_lookupInFolder) && foundRecord != nullptr)
            foundRecord->AddInternalArchiveRef();
        if (lock)
            Quorvane::Lock::MutexLeave(archiveLock);
    }

    if ((result == k_lookupInArchive || result == k_lookupInFolder) && foundRecord != nullptr)
    {
        if (record != nullptr)
            *record = foundRecord;
        else
            foundRecord->RemoveInternalArchiveRef();
        if (found != nullptr)
            *found = foundThrough;
        if (result == k_lookupInArchive && blockIndex != nullptr)
            *blockIndex = data.blockIndex;
        if (result == k_lookupInFolder && diskPath != nullptr)
            Quorvane::String::Copy(diskPath, data.diskPath, k_pathSize);
    }
    else if (result == k_lookupDeleted || result == k_lookupOnDisk)
    {
        // No reference was taken for these two results; the handle only tells which archive held
        // the marker or whose sub-folder matched on disk.
        if (found != nullptr)
            *found = foundThrough;
        if (result == k_lookupOnDisk && diskPath != nullptr)
            Quorvane::String::Copy(diskPath, data.diskPath, k_pathSize);
    }
    return result;
}
} // namespace System_SFile

using System_SFile::ARCHIVEREC;

// The return value tells the source apart: archive, disk or failure. With valid arguments *file
// stays null unless the open succeeds, and the last error then gives the reason.
int SFileOpenFileEx(HSARCHIVE archive, const char* name, const Digest<16>& wantedMd5, uint32 flags,
                    HSFILERecord** file)
{
    HSFILERecord** filehandle = file;
    const char* filename = name;
    QVN_ASSERT(filehandle);
    QVN_ASSERT(filename);
    if (file == nullptr || name == nullptr)
        return k_openFailed;
    *file = nullptr;
    QVN_ASSERT(filename[0] != '\0');
    if (name[0] == '\0')
    {
        SFileSetLastError(SFILE_ERROR_FILE_NOT_FOUND);
        return k_openFailed;
    }

    // A handle that is not open keeps the error that resolving it set.
    if (archive != nullptr && System_SFile::GetArchivePtr(archive, false) == nullptr)
        return k_openFailed;

    HSARCHIVE found = nullptr;
    ARCHIVEREC* record = nullptr;
    uint32 index = 0xFFFFFFFFu;
    char diskPath[1024];
    const int lookup =
        System_SFile::GetFileBlockEntry(archive, name, wantedMd5, flags, &found, &record, &index, diskPath);

    ErrorCode error = SFILE_NO_ERROR;
    int result = k_openFailed;
    HSFILERecord* opened = nullptr;
    switch (lookup)
    {
    case k_lookupNotFound:
        error = System_SFile::SearchedOnlyRefusedTables(archive, flags) ? SFILE_ERROR_NOT_ARCHIVE
                                                                        : SFILE_ERROR_FILE_NOT_FOUND;
        break;
    case k_lookupDeleted:
        error = SFILE_ERROR_FILE_NOT_FOUND;
        break;
    case k_lookupInArchive:
    {
        System_SFile::BLOCKENTRY entry;
        // An entry with no transform bit must have equal sizes: a fileSize of 100 with a
        // storedSize of 80 is refused, since nothing in the flags accounts for the difference.
        if (record == nullptr || !record->GetBlockEntry(index, entry))
            error = SFILE_ERROR_FILE_NOT_FOUND;
        else if ((entry.flags & k_blockExists) == 0 ||
                 ((entry.flags & k_blockTransformMask) == 0 && entry.fileSize != entry.storedSize))
            error = SFILE_ERROR_FILE_INVALID;
        else if (System_Kavra::OpenArchiveFile(name, record, entry, index, flags, opened))
        {
            // Reached through a view, the file is opened on the parent's record. Keeping the
            // view's handle lets SFileGetFileArchive name the archive the file was found through.
            if (found != nullptr && found != record->Handle())
                opened->Get()->m_logicalArchive = found;
            result = k_openedFromArchive;
        }
        break;
    }
    case k_lookupInFolder:
    case k_lookupOnDisk:
        if (System_Kavra::OpenDiskFile(name, flags & (k_diskWrite | k_diskLocked), diskPath, record, opened))
            result = k_openedFromDisk;
        break;
    default:
        break;
    }
    // Reached without an error when an opener failed without one being chosen above.
    if (result == k_openFailed && error == SFILE_NO_ERROR)
        error = SFILE_ERROR_FILE_IO_ERROR;
    // Gives back the reference from GetFileBlockEntry, on success and failure alike, and only
    // after the openers are done with the record.
    System_SFile::ReleaseArchivePtr(record);
    if (result == k_openFailed)
    {
        SFileSetLastError(error);
        delete opened;
        return k_openFailed;
    }
    *file = opened;
    return result;
}

int SFileOpenFileEx(HSARCHIVE archive, const char* name, uint32 flags, HSFILERecord** file)
{
    return SFileOpenFileEx(archive, name, Digest<16>{}, flags, file);
}

int SFileOpenFile(const char* name, const Digest<16>& wantedMd5, HSFILERecord** file)
{
    return SFileOpenFileEx(nullptr, name, wantedMd5, BuildDefaultOpenFlags(), file);
}

int SFileOpenFile(const char* name, HSFILERecord** file)
{
    return SFileOpenFile(name, Digest<16>{}, file);
}

// A null handle counts as closed. The handle is deleted even when Close fails, so the pointer is
// dead either way and the result is the only sign of the failure.
bool SFileCloseFile(HSFILERecord* file)
{
    // A file being written is completed by its last close, which can fail.
    const bool closed = file == nullptr || file->Close();
    delete file;
    return closed;
}

void SFileAbandonOpenFile(HSFILERecord* file)
{
    // Has to come before the close, because closing is what completes a file being written.
    if (file != nullptr)
        System_Kavra::AbandonFile(*file);
    SFileCloseFile(file);
}

// Asks the lookup for no record, so the caller has no reference to release. A delete marker is
// reported as not found, with *found left null although the lookup named an archive.
int SFileFileExists(HSARCHIVE archive, const char* name, const Digest<16>& wantedMd5, uint32 flags,
                    HSARCHIVE* found)
{
    if (found != nullptr)
        *found = nullptr;
    if (name == nullptr)
        return k_lookupNotFound;
    HSARCHIVE where = nullptr;
    const int result =
        System_SFile::GetFileBlockEntry(archive, name, wantedMd5, flags, &where, nullptr, nullptr, nullptr);
    if (result == k_lookupDeleted)
        return k_lookupNotFound;
    if (found != nullptr)
        *found = where;
    return result;
}

int SFileFileExists(HSARCHIVE archive, const char* name, uint32 flags, HSARCHIVE* found)
{
    return SFileFileExists(archive, name, Digest<16>{}, flags, found);
}

// Only a file inside an archive has these details, so a folder result fails. On success a caller
// that passed record owns the reference and must release it.
bool SFileGetFileDetails(HSARCHIVE archive, const char* name, ARCHIVEREC** record, int64* offset,
                         uint32* storedSize)
{
    if (record != nullptr)
        *record = nullptr;
    if (name == nullptr)
        return false;
    ARCHIVEREC* found = nullptr;
    uint32 index = 0xFFFFFFFFu;
    const int result =
        System_SFile::GetFileBlockEntry(archive, name, Digest<16>{}, 0, nullptr, &found, &index, nullptr);
    if (result != k_lookupInArchive || found == nullptr)
    {
        System_SFile::ReleaseArchivePtr(found);
        return false;
    }
    System_SFile::BLOCKENTRY entry;
    found->GetBlockEntry(index, entry);
    if (offset != nullptr)
        *offset = entry.offset;
    if (storedSize != nullptr)
        *storedSize = static_cast<uint32>(entry.storedSize);
    if (record != nullptr)
        *record = found;
    else
        System_SFile::ReleaseArchivePtr(found);
    return true;
}

// Prefers the logical archive, set for files found through a view, to the one holding the data.
// Passing a null archive just asks whether the file belongs to one.
bool SFileGetFileArchive(const HSFILERecord* file, HSARCHIVE* archive)
{
    if (archive != nullptr)
        *archive = nullptr;
    if (file == nullptr || file->Get() == nullptr || file->Get()->m_archive == nullptr)
        return false;
    if (archive != nullptr)
    {
        const Quorvane::Kavra::KvaHandleRecord* record = file->Get();
        *archive =
            record->m_logicalArchive != nullptr ? record->m_logicalArchive : record->m_archive->Handle();
    }
    return true;
}
