// Reading open files: the sequential read with its cursor and raw-read
// retry, whole-file loading, positioning, and what the block entry and the
// open-file record report about a file.
#include "Packages/Kavra/IOHandler.h"
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileGlobals.h"

#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Memory.h"
#include "Quorvane/String.h"

#include <cstring>

using namespace Quorvane::Kavra;
using Quorvane::int32;
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::Util::Digest;

namespace
{
// Reads data from open files and reports what their records hold. SFileReadFile reads at the
// record's cursor and moves it, with a second attempt in raw mode, while HSFILERecord::Read takes
// an explicit position and leaves the cursor alone. SFileLoadFile combines open, read and close to
// return a whole file in a block that SFileUnloadFile frees. The cursor lives in the record, so
// sequential reads, SFileSetFilePointer and SetCursor affect one another. Most queries just read
// the record's block entry and give a neutral value when there is no record.
const KvaHandleRecord* RecordOf(const HSFILERecord* file)
{
    return file != nullptr ? file->Get() : nullptr;
}

// A null name is copied as an empty string; a null buffer or a size of 0 writes nothing.
void CopyName(const char* name, char* buffer, uint32 size)
{
    if (buffer == nullptr || size == 0)
        return;
    Quorvane::String::Copy(buffer, name != nullptr ? name : "", size);
}
} // namespace

// The result says whether the read succeeded, while *read gives the bytes delivered even when it
// did not, so callers need to look at both.
bool SFileReadFile(HSFILERecord* file, void* buffer, uint32 count, uint32* read)
{
    if (read != nullptr)
        *read = 0;
    KvaHandleRecord* record = file != nullptr ? file->Get() : nullptr;
    const int64 position = record != nullptr ? record->m_position : -1;
    uint32 done = 0;
    bool ok = record != nullptr && System_Kavra::ReadFile(*file, buffer, position, count, &done);
    // The second attempt starts from the saved position and asks for the full count again, so the
    // cursor must not move until it is over.
    if (!ok && record != nullptr && !System_KVAGlobals::IsRawReadDisabled())
    {
        // Offered to the read layers: deliver what can be delivered.
        System_SFile::SetRawRead(true);
        ok = System_Kavra::ReadFile(*file, buffer, position, count, &done);
        // Switched off straight after the attempt, so that later reads are not made in raw mode.
        System_SFile::SetRawRead(false);
    }
    // The cursor moves by what arrived, not by what was asked: from 100, a read of 50 that
    // delivers 30 leaves it at 130.
    if (record != nullptr)
        record->m_position = position + done;
    if (read != nullptr)
        *read = done;
    // Depends on the byte count and not on ok, so a read that succeeds but comes up short also
    // leaves SFILE_ERROR_HANDLE_EOF behind.
    if (done < count)
        SFileSetLastError(SFILE_ERROR_HANDLE_EOF);
    if (!ok)
    {
        const char* name = record != nullptr && record->m_name != nullptr ? record->m_name : "";
        char text[2200];
        if (record != nullptr && record->m_archive != nullptr && record->m_archive->m_file != nullptr)
        {
            char archiveName[1024];
            Quorvane::String::Copy(archiveName, record->m_archive->m_name, sizeof(archiveName));
            Quorvane::String::Format(text, sizeof(text), "SFileReadFile - %s - %s", archiveName, name);
        }
        else
        {
            Quorvane::String::Format(text, sizeof(text), "SFileReadFile - %s", name);
        }
        Quorvane::File::AddToLastErrorStack(0, text, k_errorCategory);
    }
    return ok;
}

// All or nothing: on success the caller owns *buffer and frees it with SFileUnloadFile; otherwise
// *buffer is null and *size is 0. The extra bytes follow the data, are zeroed and are not counted:
// a 10-byte file with extra 2 takes 12 bytes and reports 10.
bool SFileLoadFile(HSARCHIVE archive, const char* name, void** buffer, uint32* size, uint32 extra,
                   uint32 flags)
{
    const char* filename = name;
    QVN_ASSERT(filename);
    QVN_ASSERT(buffer);
    if (buffer != nullptr)
        *buffer = nullptr;
    if (size != nullptr)
        *size = 0;
    if (name == nullptr || buffer == nullptr)
        return false;

    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(archive, name, Digest<16>{}, flags, &file) == k_openFailed)
        return false;
    const int64 fileSize = System_Kavra::GetFileSize(*file);
    void* data = nullptr;
    // The size is reported in 32 bits: a larger file cannot be loaded whole.
    // The block's size is worked out in 64 bits, so size + extra cannot wrap.
    if (fileSize < 0 || fileSize > static_cast<int64>(0xFFFFFFFFu))
        SFileSetLastError(SFILE_ERROR_FILE_INVALID);
    else
    {
        const uint64 bytes = static_cast<uint64>(fileSize) + extra;
        // The size comes from the archive: a block that cannot be had fails
        // the load instead of ending the process.
        data = Quorvane::Memory::RawAlloc(bytes == 0 ? 1 : static_cast<size_t>(bytes));
        // Null can only mean a failed allocation, since an empty file with no extra still asks for
        // one byte.
        if (data == nullptr)
            SFileSetLastError(SFILE_ERROR_FILE_INVALID);
        else
        {
            uint32 read = 0;
            const uint32 wanted = static_cast<uint32>(fileSize);
            // A short read is refused even if the call succeeded, so the caller never gets a
            // partly filled block.
            if (SFileReadFile(file, data, wanted, &read) && read == wanted)
            {
                std::memset(static_cast<char*>(data) + wanted, 0, extra);
                *buffer = data;
                if (size != nullptr)
                    *size = wanted;
            }
            else
            {
                Quorvane::Memory::RawFree(data);
            }
        }
    }
    SFileCloseFile(file);
    // The buffer pointer is set only after a complete read, so it doubles as the mark of success.
    return *buffer != nullptr;
}

bool SFileUnloadFile(void* buffer)
{
    QVN_ASSERT(buffer != NULL); // NOLINT(modernize-use-nullptr): the assertion's text names NULL
    // Pairs with the RawAlloc in SFileLoadFile; a block from another allocator must not be passed
    // here.
    Quorvane::Memory::RawFree(buffer);
    return true;
}

// Method 1 counts from the cursor, 2 from the end of the file, and any other value from the start.
// The unnamed argument is not read, and the result is the low 32 bits of the new position.
uint32 SFileSetFilePointer(HSFILERecord* file, int32 distance, int32*, uint32 method)
{
    KvaHandleRecord* record = file != nullptr ? file->Get() : nullptr;
    int64 base = 0;
    if (method == 1)
        base = record != nullptr ? record->m_position : -1;
    else if (method == 2)
        base = SFileGetFileSize(file);
    int64 position = base + static_cast<int64>(distance);
    // A move back past the start lands on 0: base 10 with distance -20 gives 0, not -10. The
    // negation is done in 64 bits because the smallest int32 has no positive counterpart. A move
    // past the end is kept as it is.
    if (distance < 0 && -static_cast<int64>(distance) > base)
        position = 0;
    if (record != nullptr)
        record->m_position = position;
    return static_cast<uint32>(position);
}

// Gives -1 when there is no handle, record or stack, so 0 means a file that is really empty.
int64 SFileGetFileSize(const HSFILERecord* file)
{
    if (file == nullptr || file->Get() == nullptr || file->Get()->m_stack == nullptr)
        return -1;
    return System_Kavra::GetFileSize(*file);
}

uint32 SFileGetFileSize(const HSFILERecord* file, uint32*)
{
    const int64 fileSize = SFileGetFileSize(file);
    // The failure value passes this check: -1 is below the limit, and the cast below returns it as
    // 0xFFFFFFFF.
    QVN_ASSERT(fileSize <= 0xEFFFFFFF);
    return static_cast<uint32>(fileSize);
}

// Returns true even without a record, in which case the buffer gets an empty name.
bool SFileGetFileName(const HSFILERecord* file, char* buffer, uint32 size)
{
    const KvaHandleRecord* record = RecordOf(file);
    CopyName(record != nullptr ? record->m_name : "", buffer, size);
    return true;
}

bool SFileGetActualFileName(const HSFILERecord* file, char* buffer, uint32 size)
{
    return SFileGetFileName(file, buffer, size);
}

uint32 SFileGetFileFlags(const HSFILERecord* file)
{
    const KvaHandleRecord* record = RecordOf(file);
    return record != nullptr ? record->m_blockEntry.flags : 0;
}

bool SFileFileIsCompressed(const HSFILERecord* file)
{
    return (SFileGetFileFlags(file) & KVA_COMPRESSED_SCOMP) != 0;
}

// A time of 0 counts as "no time", so false covers both a missing record and an entry without one.
// *time is written in either case.
bool SFileGetFileTime(const HSFILERecord* file, uint64* time)
{
    const KvaHandleRecord* record = RecordOf(file);
    const uint64 value = record != nullptr ? record->m_blockEntry.time : 0;
    if (time != nullptr)
        *time = value;
    return value != 0;
}

int64 SFileGetFileCompressedSize(const HSFILERecord* file)
{
    const KvaHandleRecord* record = RecordOf(file);
    return record != nullptr ? record->m_blockEntry.storedSize : -1;
}

uint32 SFileGetFileCompressedSize(const HSFILERecord* file, uint32*)
{
    const int64 compressedSize = SFileGetFileCompressedSize(file);
    // Handled ahead of the cast, so a missing record gives 0xFFFFFFFF, the same failure value as
    // the 32-bit SFileGetFileSize.
    if (compressedSize < 0)
        return 0xFFFFFFFFu;
    QVN_ASSERT(compressedSize <= 0xEFFFFFFF);
    return static_cast<uint32>(compressedSize);
}

// The approximation is the stored size, which for a compressed file is not the number of bytes a
// read delivers.
uint32 SFileGetMultiFileApproximateSize(const HSFILERecord* file)
{
    return SFileGetFileCompressedSize(file, nullptr);
}

// A missing record gives 0 here, unlike the size queries, which give -1.
int64 SFileGetFileStartingLocation(const HSFILERecord* file)
{
    const KvaHandleRecord* record = RecordOf(file);
    return record != nullptr ? record->m_blockEntry.offset : 0;
}

uint32 SFileGetFileCrc(const HSFILERecord* file)
{
    const KvaHandleRecord* record = RecordOf(file);
    return record != nullptr ? record->m_blockEntry.crc : 0;
}

// Like the file time, an all-zero digest counts as "none": the result is false, yet *md5 is still
// written.
bool SFileGetFileMD5(const HSFILERecord* file, Digest<16>* md5)
{
    const KvaHandleRecord* record = RecordOf(file);
    const Digest<16> value = record != nullptr ? record->m_blockEntry.md5 : Digest<16>{};
    if (md5 != nullptr)
        *md5 = value;
    return !(value == Digest<16>{});
}

uint32 SFileGetSectorSize(const HSFILERecord* file)
{
    const KvaHandleRecord* record = RecordOf(file);
    return record != nullptr && record->m_archive != nullptr ? record->m_archive->m_sectorSize : 0;
}

bool SFileGetBadSectorList(const HSFILERecord* file, std::vector<uint32>* sectors)
{
    const KvaHandleRecord* record = RecordOf(file);
    if (sectors == nullptr)
        return false;
    // Emptied before the record is looked at, so a file without an error handler returns false
    // with no sectors left over from an earlier call.
    sectors->clear();
    if (record == nullptr || record->m_errorHandler == nullptr)
        return false;
    return record->m_errorHandler->GetBadSectorList(*sectors);
}

// ---------------------------------------------------------------------------
// Members of the file handle: reads and what the record reports. Each gives
// its neutral value for a handle without record.

bool HSFILERecord::Read(void* buffer, int64 position, uint32 count, uint32* read) const
{
    // Unlike SFileReadFile, this makes no raw attempt, does not touch the cursor and reports 0
    // bytes for a failed read even if some arrived.
    if (read != nullptr)
        *read = 0;
    if (m_record == nullptr || m_record->m_stack == nullptr)
        return false;
    uint32 done = 0;
    if (!System_Kavra::ReadFile(*this, buffer, position, count, &done))
        return false;
    if (read != nullptr)
        *read = done;
    return true;
}

int64 HSFILERecord::GetFileSize() const
{
    return SFileGetFileSize(this);
}

// Gives the archive the record is attached to; for a file found through a view, GetLogicalArchive
// gives the view instead.
System_SFile::ARCHIVEREC* HSFILERecord::GetOwnerArchive() const
{
    return m_record != nullptr ? m_record->m_archive : nullptr;
}

// Makes the same choice as SFileGetFileArchive: the logical archive if one is set, otherwise the
// owner's handle.
HSARCHIVE HSFILERecord::GetLogicalArchive() const
{
    if (m_record == nullptr)
        return nullptr;
    if (m_record->m_logicalArchive != nullptr)
        return m_record->m_logicalArchive;
    return m_record->m_archive != nullptr ? m_record->m_archive->Handle() : nullptr;
}

// Can be const because it changes the record and not the handle object; other handles on the same
// record see the change.
void HSFILERecord::SetLogicalArchive(HSARCHIVE archive) const
{
    if (m_record != nullptr)
        m_record->m_logicalArchive = archive;
}

Quorvane::File::StreamRecord* HSFILERecord::GetFileHandle() const
{
    return m_record != nullptr ? m_record->m_baseStream : nullptr;
}

// Goes from the record to its archive, to that archive's container file and then to the stream
// below it, and gives null if a link is absent.
Quorvane::File::StreamRecord* HSFILERecord::GetArchiveFileHandle() const
{
    if (m_record == nullptr || m_record->m_archive == nullptr)
        return nullptr;
    const HSFILERecord* container = System_Kavra::Archive::Container(m_record->m_archive);
    return container != nullptr ? container->GetFileHandle() : nullptr;
}

bool HSFILERecord::GetIsDelta() const
{
    return m_record != nullptr && m_record->m_blockEntry.isDelta;
}

const char* HSFILERecord::GetFileName() const
{
    return m_record != nullptr && m_record->m_name != nullptr ? m_record->m_name : "";
}

const char* HSFILERecord::GetActualName() const
{
    return GetFileName();
}

uint32 HSFILERecord::GetFlags() const
{
    return SFileGetFileFlags(this);
}

uint64 HSFILERecord::GetFileTime() const
{
    return m_record != nullptr ? m_record->m_blockEntry.time : 0;
}

int64 HSFILERecord::GetFileCompressedSize() const
{
    return SFileGetFileCompressedSize(this);
}

int64 HSFILERecord::GetFileStartingLocation() const
{
    return SFileGetFileStartingLocation(this);
}

uint32 HSFILERecord::GetCrc() const
{
    return SFileGetFileCrc(this);
}

Digest<16> HSFILERecord::GetMD5() const
{
    return m_record != nullptr ? m_record->m_blockEntry.md5 : Digest<16>{};
}

// Gives -1 without a record, so 0 means a cursor at the start of the file.
int64 HSFILERecord::GetCursor() const
{
    return m_record != nullptr ? m_record->m_position : -1;
}

// Stores the position unchecked; neither the file size nor the sign is tested here.
void HSFILERecord::SetCursor(int64 position) const
{
    if (m_record != nullptr)
        m_record->m_position = position;
}

bool HSFILERecord::SetKavraHSFile(const HSFILERecord& container, int64 baseOffset) const
{
    // The container and offset are handed to the record's handler, so a record without one is
    // refused, as are an empty container handle and a negative offset. An offset of 0 is allowed.
    if (m_record == nullptr || m_record->m_handler == nullptr || !container || baseOffset < 0)
        return false;
    m_record->m_handler->SetContainer(container, baseOffset);
    return true;
}
