// Opening files on their stacks: each kind of file gets a record, a stack
// flag word and the stack cached for that word; and the calls that run one
// operation on an open file.
#include "Packages/Kavra/KavraStacksPriv.h"

#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/String.h"

#include <atomic>
#include <limits>

namespace System_Kavra
{
using namespace Quorvane::Kavra;

// Opens files by building a stack flag word, filling a record and sending it down the matching
// stack with Dispatch. The open and create functions pick the word from their flags; OpenInArchive
// or OpenDisk fills the parameters, and OpenRecord finds the stack, dispatches the open and wraps
// the record in a handle. The handle argument is null after a failed open. The later calls work on
// such a handle: they put an operation code and the record into a KvaParams, dispatch it, and read
// results back from the same object.
void PushError(int code, const char* function, const char* text)
{
    char message[256];
    Quorvane::String::Format(message, sizeof(message), "%s - %s", function, text);
    Quorvane::File::AddToLastErrorStack(code, message, k_errorCategory);
}

namespace
{
/// Core open modes of disk files.
constexpr int k_modeWriteUncached = 0x247;
// The uncached modes are the plain ones plus 0x40: 0x207 becomes 0x247 and 0x1005 becomes 0x1045.
constexpr int k_modeWrite = 0x207;
constexpr int k_modeReadUncached = 0x1045;
constexpr int k_modeRead = 0x1005;
constexpr int k_modeCreate = 0x407;
// Equals k_modeCreate plus 0x800; CreateDiskFile uses it unless k_diskCreateAlways is set.
constexpr int k_modeCreateNew = 0xC07;

/// The steps every open shares: the record gets its stack and archive, the
/// stack opens it, and a new handle counts the first reference. On failure
/// nothing is left behind.
bool OpenRecord(KvaHandleRecord* record, uint32 stackWord, System_SFile::ARCHIVEREC* archive,
                KvaParams& params, HSFILERecord*& handle)
{
    // Stack and archive go into the record before the dispatch, because the parameters carry just
    // the record and the layers reach both through it.
    record->m_stack = FindIOStackManager(static_cast<int>(stackWord));
    record->m_archive = archive;
    params.op = KvaOp::open;
    params.record = record;
    if (record->m_stack == nullptr || !Dispatch(&params))
    {
        // The layers that opened hold nothing now; the archive reference is
        // taken only by a successful open.
        record->m_archive = nullptr;
        FreePrealloc(record);
        return false;
    }
    handle = new HSFILERecord(record);
    return true;
}

/// Disk files: the record takes its own archive reference (when an archive
/// is given) so the owner stays valid for as long as the file is open; the
/// reference is dropped after the file closes.
bool OpenDisk(const char* name, const char* path, int mode, uint32 stackWord,
              System_SFile::ARCHIVEREC* archive, HSFILERecord*& handle)
{
    KvaParams params;
    params.name = name;
    params.path = path;
    params.flags = static_cast<uint32>(mode);
    KvaHandleRecord* record = GetPrealloc();
    // No archive is passed to the open, so a failed open has no reference to undo; it is taken
    // below once the file is open.
    if (!OpenRecord(record, stackWord, nullptr, params, handle))
        return false;
    if (archive != nullptr)
    {
        Archive::AddInternalRef(archive);
        record->m_archive = archive;
    }
    return true;
}

// One of the two kinds is enough. A null archive has no checksum flags and gives false.
bool WantsChecksumByFlags(const System_SFile::ARCHIVEREC* archive)
{
    return (Archive::ChecksumFlags(archive) & (KVA_ATTRIB_CRC | KVA_ATTRIB_MD5)) != 0;
}

// Unlike OpenDisk, hands the archive to OpenRecord, so the layers can reach it during the open.
// The parameters point at the caller's entry, which has to stay valid until the call returns.
bool OpenInArchive(const char* name, System_SFile::ARCHIVEREC* archive, const System_SFile::BLOCKENTRY& entry,
                   uint32 index, uint32 flags, uint32 stackWord, HSFILERecord*& handle)
{
    KvaParams params;
    params.name = name;
    params.flags = flags;
    params.blockEntry = &entry;
    params.index = index;
    KvaHandleRecord* record = GetPrealloc(name, archive, entry, flags);
    return OpenRecord(record, stackWord, archive, params, handle);
}
} // namespace

bool OpenArchiveFile(const char* name, System_SFile::ARCHIVEREC* archive,
                     const System_SFile::BLOCKENTRY& entry, uint32 index, uint32 flags, HSFILERecord*& handle)
{
    handle = nullptr;
    System_SFile::ARCHIVEREC* archiveptr = archive;
    QVN_ASSERT(archiveptr);
    if (archiveptr == nullptr)
        return false;
    uint32 word = STACK_KVA;
    if ((flags & SFILE_OPEN_LOCKED) != 0)
        word |= STACK_LOCK;
    const bool signing =
        entry.md5Check && Archive::SignatureCheckMode() != 0 && (flags & SFILE_OPEN_RAW) == 0;
    // An in-place open can need the checksum layer even when nothing is verified, because
    // rewriting changes what the archive's CRC or MD5 describe.
    const bool inPlaceChecksum = (flags & SFILE_OPEN_IN_PLACE) != 0 && WantsChecksumByFlags(archive);
    if (signing || inPlaceChecksum)
        word |= STACK_CHECKSUM;
    if ((entry.flags & KVA_FILE_METADATA_MASK) != 0)
        word |= STACK_METADATA;
    if (!OpenInArchive(name, archive, entry, index, flags, word, handle))
        return false;
    // The record is already open here, so a failure has to delete the handle, which holds its
    // reference, and not just clear the pointer.
    if (!OpenFileStack(*handle, flags))
    {
        delete handle;
        handle = nullptr;
        return false;
    }
    return true;
}

namespace
{
// Relaxed order is enough because the switch guards no other data. It is read when a disk file is
// opened or created, so files already open keep the stack they have.
std::atomic<bool> s_writeBehind{true};

bool WantsWriteBehind()
{
    return s_writeBehind.load(std::memory_order_relaxed);
}
} // namespace

void SetContainerWriteBehind(bool on)
{
    s_writeBehind.store(on, std::memory_order_relaxed);
}

bool OpenDiskFile(const char* name, uint32 flags, const char* path, System_SFile::ARCHIVEREC* archive,
                  HSFILERecord*& handle)
{
    handle = nullptr;
    uint32 word = STACK_BASE;
    if ((flags & k_diskLocked) != 0)
        word |= STACK_LOCK;
    if ((flags & k_diskUncached) != 0)
        word |= STACK_ALIGN | STACK_CACHE;
    if ((flags & k_diskVerify) != 0)
        word |= STACK_VERIFY;
    // Needs a request, an open for writing and the process-wide switch; if one is missing the file
    // opens without the layer and without an error.
    if ((flags & k_diskWriteBehind) != 0 && (flags & k_diskWrite) != 0 && WantsWriteBehind())
        word |= k_stackWriteBehind;
    const bool uncached = (flags & k_diskUncached) != 0;
    int mode;
    if ((flags & k_diskWrite) != 0)
        mode = uncached ? k_modeWriteUncached : k_modeWrite;
    else
        mode = uncached ? k_modeReadUncached : k_modeRead;
    return OpenDisk(name, path, mode, word, archive, handle);
}

// The third argument is ignored and a null path goes on to OpenDisk. Write-behind does not depend
// on k_diskWrite here, as a new file is there to be written.
bool CreateDiskFile(const char* name, uint32 flags, const char*, System_SFile::ARCHIVEREC* archive,
                    HSFILERecord*& handle)
{
    handle = nullptr;
    uint32 word = STACK_BASE;
    if ((flags & k_diskLocked) != 0)
        word |= STACK_LOCK;
    if ((flags & k_diskWriteBehind) != 0 && WantsWriteBehind())
        word |= k_stackWriteBehind;
    const int mode = (flags & k_diskCreateAlways) != 0 ? k_modeCreate : k_modeCreateNew;
    return OpenDisk(name, nullptr, mode, word, archive, handle);
}

bool CreateArchiveFile(const char* name, System_SFile::ARCHIVEREC* archive, uint32 flags,
                       const System_SFile::BLOCKENTRY& entry, uint32 index, HSFILERecord*& handle)
{
    handle = nullptr;
    System_SFile::ARCHIVEREC* archiveptr = archive;
    QVN_ASSERT(archiveptr);
    if (archiveptr == nullptr)
        return false;
    QVN_ASSERT(Archive::Flags(archiveptr) & SFILE_ARCHIVE_WRITE_PERMISSION);
    // Added before OpenInArchive, which passes the flags to both the record and the parameters.
    flags |= SFILE_OPEN_WRITE;
    uint32 word = STACK_KVA;
    if (WantsChecksumByFlags(archive) && (flags & SFILE_OPEN_RAW) == 0)
        word |= STACK_CHECKSUM;
    if ((flags & SFILE_OPEN_LOCKED) != 0)
        word |= STACK_LOCK;
    if ((entry.flags & k_blockDeltaMetadata) != 0)
        word |= STACK_DELTA;
    return OpenInArchive(name, archive, entry, index, flags, word, handle);
}

bool OpenKavraCompression(System_SFile::ARCHIVEREC* archive, const System_SFile::BLOCKENTRY& entry,
                          uint32 flags, HSFILERecord*& handle)
{
    handle = nullptr;
    if (archive == nullptr)
        return false;
    uint32 word = STACK_KVA;
    if (WantsChecksumByFlags(archive))
        word |= STACK_CHECKSUM;
    if ((flags & SFILE_OPEN_LOCKED) != 0)
        word |= STACK_LOCK;
    if ((entry.flags & k_blockDeltaMetadata) != 0)
        word |= STACK_DELTA;
    // This index is no block table position, so the write handlers neither store nor remove a
    // table entry for the stream.
    if (!OpenInArchive("", archive, entry, KvaHandleRecord::k_indexCompressor, flags, word, handle))
        return false;
    // The stream lives on without holding the archive.
    RemoveArchiveRef(handle->Get());
    return true;
}

bool OpenUserDataFile(System_SFile::ARCHIVEREC* archive, HSFILERecord*& handle)
{
    handle = nullptr;
    // A null archive ends here too, since the accessors return 0 for it.
    if (Archive::UserDataOffset(archive) == 0 || Archive::UserDataSize(archive) == 0)
    {
        SFileSetLastError(SFILE_ERROR_FILE_IO_ERROR);
        Quorvane::File::AddToLastErrorStack(SFILE_ERROR_FILE_IO_ERROR,
                                            "OpenUserDataFile - SFILE_ERROR_FILE_IO_ERROR", k_errorCategory);
        return false;
    }
    const uint32 flags = Archive::HasWritePermission(archive) ? SFILE_OPEN_WRITE : 0;
    // The user data has a reserved index and no table entry, so one is made up here. Its stored
    // and file sizes are equal.
    System_SFile::BLOCKENTRY entry;
    entry.offset = Archive::UserDataOffset(archive);
    entry.storedSize = Archive::UserDataSize(archive);
    entry.fileSize = Archive::UserDataSize(archive);
    entry.flags = flags;
    return OpenInArchive(k_userDataName, archive, entry, KvaHandleRecord::k_indexUserData, flags, STACK_KVA,
                         handle);
}

bool RefreshFile(KvaHandleRecord* record)
{
    KvaParams params;
    params.op = KvaOp::reload;
    params.record = record;
    return Dispatch(&params);
}

// ---------------------------------------------------------------------------
// Operations

namespace
{
// A plain cast would turn 3,000,000,000 into a negative size; here it becomes 2,147,483,647. A
// larger request is therefore cut short, and the caller learns it from the returned count.
Quorvane::int32 ClampCount(uint32 count)
{
    return count > static_cast<uint32>(std::numeric_limits<Quorvane::int32>::max())
               ? std::numeric_limits<Quorvane::int32>::max()
               : static_cast<Quorvane::int32>(count);
}
} // namespace

bool ReadFile(const HSFILERecord& file, void* buffer, int64 position, uint32 count, uint32* read)
{
    if (read != nullptr)
        *read = 0;
    KvaParams params;
    params.op = KvaOp::read;
    params.record = file.Get();
    params.buffer = buffer;
    params.position = position;
    params.size = ClampCount(count);
    if (!Dispatch(&params))
        return false;
    // The size field goes in as the request and comes back as the number of bytes done; a negative
    // value is reported as 0.
    if (read != nullptr)
        *read = params.size > 0 ? static_cast<uint32>(params.size) : 0;
    return true;
}

bool WriteFile(const HSFILERecord& file, const void* buffer, int64 position, uint32 count, uint32* written,
               bool through)
{
    if (written != nullptr)
        *written = 0;
    KvaParams params;
    params.op = KvaOp::write;
    params.flags = through ? k_writeThrough : 0;
    params.record = file.Get();
    // Reads and writes share one buffer field, which is not const.
    params.buffer = const_cast<void*>(buffer);
    params.position = position;
    params.size = ClampCount(count);
    if (!Dispatch(&params))
        return false;
    if (written != nullptr)
        *written = params.size > 0 ? static_cast<uint32>(params.size) : 0;
    return true;
}

int64 GetFileSize(const HSFILERecord& file)
{
    KvaParams params;
    params.op = KvaOp::getfilesize;
    params.record = file.Get();
    // The position field carries the size back, so -1 stands for failure and 0 for an empty file.
    return Dispatch(&params) ? params.position : -1;
}

bool SetFileSize(const HSFILERecord& file, int64 size)
{
    KvaParams params;
    params.op = KvaOp::setfilesize;
    params.record = file.Get();
    // The new length travels in the position field, the same one GetFileSize reads.
    params.position = size;
    return Dispatch(&params);
}

bool FlushFile(const HSFILERecord& file)
{
    KvaParams params;
    params.op = KvaOp::flush;
    params.record = file.Get();
    return Dispatch(&params);
}

bool AbandonFile(const HSFILERecord& file)
{
    KvaParams params;
    params.op = KvaOp::abandon;
    params.record = file.Get();
    return Dispatch(&params);
}
} // namespace System_Kavra
