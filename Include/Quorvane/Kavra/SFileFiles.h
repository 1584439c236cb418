// Finding, opening and reading files of the open archives.
//
// A name is resolved against the disk (when the open flags ask for it), then
// against one archive or the whole archive list in priority order; inside an
// archive it is found through the hash table with the archive's locale and
// platform preferred, optionally constrained to a wanted MD5. A delete
// marker ends the search: the file is deleted for every archive below.
//
// File handles are heap HSFILERecord objects; SFileCloseFile deletes them.
// One handle keeps one cursor and is used by one thread at a time unless it
// was opened with SFILE_OPEN_LOCKED.
#pragma once

#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"
#include "Quorvane/Util/Crypto.h"

#include <vector>

namespace Quorvane::Kavra
{
/// Results of a lookup (GetFileBlockEntry, SFileFileExists).
enum FileLookupResult : int
{
    k_lookupNotFound = 0,
    /// In an archive: the archive record and block index are known.
    k_lookupInArchive = 1,
    /// A plain file below a folder opened as an archive.
    k_lookupInFolder = 2,
    /// A plain file on disk (SFILE_OPEN_DISK_FIRST, SFILE_OPEN_DISK_FLATTENED).
    k_lookupOnDisk = 3,
    /// A delete marker: the file is deleted.
    k_lookupDeleted = 4,
};

/// SFileOpenFileEx results.
constexpr int k_openFailed = 0;
constexpr int k_openedFromArchive = 1;
constexpr int k_openedFromDisk = 2;

/// The handle flags of an open word (SFILE_OPEN_WRITE, SFILE_OPEN_LOCKED,
/// SFILE_OPEN_RAW), removed from it.
uint32 SeparateHandleFlags(uint32& flags);
} // namespace Quorvane::Kavra

// ---------------------------------------------------------------------------
// Opening and closing

/// Opens name in archive (null: every open archive, highest priority first).
/// A wanted MD5 that is not all zero passes over copies with another MD5.
/// Returns k_openedFromArchive, k_openedFromDisk, or k_openFailed with
/// SFILE_ERROR_FILE_NOT_FOUND (also for a deleted file),
/// SFILE_ERROR_FILE_INVALID or SFILE_ERROR_FILE_IO_ERROR.
int SFileOpenFileEx(HSARCHIVE archive, const char* name, const Quorvane::Util::Digest<16>& wantedMd5,
                    Quorvane::uint32 flags, HSFILERecord** file);
int SFileOpenFileEx(HSARCHIVE archive, const char* name, Quorvane::uint32 flags, HSFILERecord** file);
/// Searches every archive with BuildDefaultOpenFlags().
int SFileOpenFile(const char* name, const Quorvane::Util::Digest<16>& wantedMd5, HSFILERecord** file);
int SFileOpenFile(const char* name, HSFILERecord** file);
/// Releases the handle's reference and deletes it; true (also for null),
/// false when this was a written file's last handle and completing the file
/// failed (the last error and the error stack tell why).
bool SFileCloseFile(HSFILERecord* file);
/// Drops unwritten data, then closes.
void SFileAbandonOpenFile(HSFILERecord* file);

/// The lookup result (a deleted file counts as not found); *found (when
/// given) the archive it was found in, without a reference.
int SFileFileExists(HSARCHIVE archive, const char* name, const Quorvane::Util::Digest<16>& wantedMd5,
                    Quorvane::uint32 flags, HSARCHIVE* found);
int SFileFileExists(HSARCHIVE archive, const char* name, Quorvane::uint32 flags, HSARCHIVE* found);
/// Where a file lies in its archive's container; true only when it was found
/// in an archive. *record comes with an internal reference that the caller
/// drops (System_SFile::ReleaseArchivePtr).
bool SFileGetFileDetails(HSARCHIVE archive, const char* name, System_SFile::ARCHIVEREC** record,
                         Quorvane::int64* offset, Quorvane::uint32* storedSize);
/// The archive the file belongs to (the view it was opened through, else its
/// owner); false for a disk file.
bool SFileGetFileArchive(const HSFILERecord* file, HSARCHIVE* archive);

// ---------------------------------------------------------------------------
// Reading

/// Reads count bytes at the file's cursor and advances it by the bytes read
/// (also after a failure). Fewer bytes than asked set SFILE_ERROR_HANDLE_EOF,
/// also when the call succeeds at the end of the file.
bool SFileReadFile(HSFILERecord* file, void* buffer, Quorvane::uint32 count, Quorvane::uint32* read);
/// Opens and reads a whole file into a new block followed by extra zero
/// bytes; free it with SFileUnloadFile. Files of 4 GiB or more are refused
/// (SFILE_ERROR_FILE_INVALID), as is a block that cannot be had.
bool SFileLoadFile(HSARCHIVE archive, const char* name, void** buffer, Quorvane::uint32* size,
                   Quorvane::uint32 extra, Quorvane::uint32 flags);
bool SFileUnloadFile(void* buffer);
/// Moves the cursor: method 0 from the start, 1 from the cursor, 2 from the
/// end. A move before the start puts the cursor at 0. Returns the new
/// position's low 32 bits; pointer is accepted and left alone.
Quorvane::uint32 SFileSetFilePointer(HSFILERecord* file, Quorvane::int32 distance, Quorvane::int32* pointer,
                                     Quorvane::uint32 method);
/// The file's size; -1 for a handle without record or a failure.
Quorvane::int64 SFileGetFileSize(const HSFILERecord* file);
/// The size's low 32 bits (sizes above 0xEFFFFFFF assert); high is left alone.
Quorvane::uint32 SFileGetFileSize(const HSFILERecord* file, Quorvane::uint32* high);

// ---------------------------------------------------------------------------
// What the block entry and the open-file record know

/// The name the file was opened under, cut to size - 1 characters; true.
bool SFileGetFileName(const HSFILERecord* file, char* buffer, Quorvane::uint32 size);
bool SFileGetActualFileName(const HSFILERecord* file, char* buffer, Quorvane::uint32 size);
Quorvane::uint32 SFileGetFileFlags(const HSFILERecord* file);
/// Whether block flag KVA_COMPRESSED_SCOMP is set.
bool SFileFileIsCompressed(const HSFILERecord* file);
/// The time from "(attributes)"; true when it is not 0.
bool SFileGetFileTime(const HSFILERecord* file, Quorvane::uint64* time);
/// The stored size; -1 without a record.
Quorvane::int64 SFileGetFileCompressedSize(const HSFILERecord* file);
/// Its low 32 bits (0xFFFFFFFF without a record; above 0xEFFFFFFF asserts).
Quorvane::uint32 SFileGetFileCompressedSize(const HSFILERecord* file, Quorvane::uint32* high);
Quorvane::uint32 SFileGetMultiFileApproximateSize(const HSFILERecord* file);
/// The block's absolute offset in the container file; 0 without a record.
Quorvane::int64 SFileGetFileStartingLocation(const HSFILERecord* file);
Quorvane::uint32 SFileGetFileCrc(const HSFILERecord* file);
/// The MD5 from "(attributes)"; true when it is not all zero.
bool SFileGetFileMD5(const HSFILERecord* file, Quorvane::Util::Digest<16>* md5);
/// The owner archive's sector size (0 without one).
Quorvane::uint32 SFileGetSectorSize(const HSFILERecord* file);
/// The sectors the file's error handler recorded as bad (repair opens).
bool SFileGetBadSectorList(const HSFILERecord* file, std::vector<Quorvane::uint32>* sectors);
