// Adding, replacing and deleting files of writable archives, the calls on
// open write handles, and copying files between archives.
//
// A new file gets its name in the hash table and a block in the block table
// at once; its data gets a place in the archive only when its first bytes
// are written. A compressed file is cut into sectors that are compressed with
// the archive's compression list as they arrive; one compressed file at a
// time is appended per archive (other writers wait until it is complete).
// Nothing reaches the tables on disk before the archive is closed.
//
// A write handle is closed with SFileCloseFile; flush it first
// (SFileFlushFile) to learn whether the file was completed.
#pragma once

#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"

namespace Quorvane::Kavra
{
/// SFileCreateFile flags (the stack flags 0x424 pass to the file's stack).
constexpr uint32 KVA_ADD_REPLACE = 0x00000001u;
/// Create a plain disk file instead of an archive file.
constexpr uint32 KVA_ADD_DIRECT_TO_DISK = 0x00000002u;
/// SFileDeleteFile: the path may be looked up without an archive.
constexpr uint32 k_deleteWithoutArchive = 0x00000008u;
/// The stack-flag bits of an SFileCreateFile flag word.
constexpr uint32 k_createStackFlags = 0x00000424u;
/// SFileDeleteFile results.
constexpr int k_deleteFailed = 0;
constexpr int k_deletedFromArchive = 1;
constexpr int k_deletedFromDisk = 2;
/// Most bytes one copy step moves.
constexpr uint32 k_copyPieceSize = 0x20000u;
} // namespace Quorvane::Kavra

/// Creates name in a writable archive (with KVA_ADD_REPLACE replacing an
/// entry of the same name, locale and platform) and returns a write handle
/// for size bytes. Flags: KVA_ADD_REPLACE, KVA_COMPRESSED_SCOMP,
/// KVA_FILE_SINGLESECTOR, the encryption bits (k_blockEncrypted,
/// k_blockFixKey; compressed files only), KVA_FILE_METADATA_MASK and
/// KVA_ADD_DIRECT_TO_DISK. In a folder opened as an archive the file is a
/// disk file below the folder; names that would leave the folder are refused.
bool SFileCreateFile(HSARCHIVE archive, const char* name, Quorvane::uint32 size, Quorvane::uint32 flags,
                     HSFILERecord** file);
/// Creates the folders of an absolute path and a new disk file there.
bool SFileCreateFileDirectToFileSystem(const char* path, Quorvane::uint32 flags, HSFILERecord** file);
/// Deletes path from the archive that holds it (null archive with
/// k_deleteWithoutArchive: any). Returns k_deletedFromArchive,
/// k_deletedFromDisk or k_deleteFailed with the reason in the last error.
int SFileDeleteFile(HSARCHIVE archive, const char* path, Quorvane::uint32 flags);
/// Writes a delete marker: the name is deleted for the archives below.
bool SFileCreateDeleteMarker(HSARCHIVE archive, const char* path);
/// Whether the lookup of path ends at a delete marker.
bool SFileFileIsDeleted(HSARCHIVE archive, const char* path, Quorvane::uint32 flags);
/// Whether the archive's tables agree with each other: hash entries point at
/// blocks, blocks lie in order inside the archive, the listfile is readable.
bool SFileCheckArchiveTables(HSARCHIVE archive);
/// A write-only stream that turns the bytes written to it into the stored
/// form of an archive file (not entered in the archive).
bool SFileOpenKavraCompressor(HSARCHIVE archive, Quorvane::uint32 size, Quorvane::uint32 flags,
                              HSFILERecord** file);

/// Writes count bytes at the handle's cursor and advances it.
bool SFileWriteFile(HSFILERecord* file, const void* data, Quorvane::uint32 count);
/// Completes the file; true for a null handle.
bool SFileFlushFile(HSFILERecord* file);
bool SFileSetFileSize(HSFILERecord* file, Quorvane::int64 size);
bool SFileSetFileTime(HSFILERecord* file, Quorvane::uint64 time);

/// Puts an open file into target under name: the stored bytes unchanged
/// when both archives store files alike, else decompressed and compressed
/// again by the target's rules. With start > 0 the target holds the source's
/// bytes from start on.
bool SFileCopyFile(HSFILERecord* source, HSARCHIVE target, const char* name, Quorvane::uint32 flags,
                   Quorvane::int64 start);
/// The raw copy alone; false when it does not apply or failed.
bool SFileCopyFileInternal(HSFILERecord* source, HSARCHIVE target, const char* name, Quorvane::uint32 flags,
                           Quorvane::int64 start);
/// Whether the stored bytes of source can be copied into target unchanged.
bool SFileCanCopyFast(HSFILERecord* source, HSARCHIVE target, Quorvane::uint32 flags, Quorvane::int64 start);
