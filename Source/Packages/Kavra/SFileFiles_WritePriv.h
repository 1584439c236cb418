// Private to the archive library: the table steps of the write side that
// the file writer, the changes writer and the copy share.
#pragma once

#include <string>

#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/Kavra.h"

#include <vector>

namespace System_SFile
{
/// Makes an archive writable before its first change (the archive creation
/// side); false when it may not be changed.
bool PrepareArchiveForWriting(ARCHIVEREC* archive);

/// Enters name (the archive's locale and platform) for a new block and
/// appends the block; grows the hash table once when it is full. The caller
/// holds the archive mutex. *slot (when given) receives the hash slot used.
bool SetupHashEntry(ARCHIVEREC* archive, const char* name, const BLOCKENTRY& entry, Quorvane::uint32 index,
                    Quorvane::uint32* slot = nullptr);
/// Rebuilds the plain hash table with count slots (a power of two) from the
/// names of the listfile; false (old table kept) when a used entry has no
/// name in the listfile or the table would not hold them.
bool RebuildHashTable(ARCHIVEREC* archive, Quorvane::uint32 newHashTableEntries);
/// Removes name (slot: its hash slot, or 0xFFFFFFFF to look it up) from the
/// tables and the listfile's names.
bool InternalDeleteFile(ARCHIVEREC* archive, const char* name, Quorvane::uint32 slot);
/// The stored form of a table: compressed (zlib) when the archive stores its
/// tables compressed and that makes them smaller, then enciphered with key.
std::vector<Quorvane::uint8> StoredTableBytes(const ARCHIVEREC* archive, const void* plain,
                                              Quorvane::uint32 bytes, Quorvane::uint32 key);
/// The slow copy: read decompressed, written by the target's rules.
bool InternalCopyFileSlow(HSFILERecord* source, HSARCHIVE target, const char* name, Quorvane::uint32 flags,
                          bool copyTime, Quorvane::int64 start);
/// The target file's block entry takes every field of the source's but the offset.
void SetBlockEntryForRawCopy(HSFILERecord* target, HSFILERecord* source);
/// Whether a name stays below the folder it is joined to: not absolute, no
/// ".." component, no drive or root characters.
bool IsContainedRelativeName(const char* name);
/// Whether name (empty for the folder itself), joined to a folder archive's
/// folder, stays below that folder: a contained relative name whose links,
/// followed where they exist, all lead to places below the folder.
bool IsInsideFolder(const std::string& folder, const char* name);
} // namespace System_SFile

namespace System_Kavra
{
/// The raw copy of a file's stored bytes into target under name.
bool CopyFileFast(HSFILERecord* source, HSARCHIVE target, const char* name, Quorvane::uint32 flags);
} // namespace System_Kavra

namespace System_SFile
{
/// Stores a file's entry into the plain block table under the archive mutex
/// (nothing for an index outside the table).
void StoreBlockEntry(ARCHIVEREC* archive, Quorvane::uint32 index, const BLOCKENTRY& entry);
/// Takes a file that could not be completed out of the tables: its hash
/// entry (the one pointing at the block) and its name; the block loses its
/// exists flag and gives its space back when it was the last one.
void RemoveFailedFile(ARCHIVEREC* archive, Quorvane::uint32 blockIndex);
/// Takes the entry that SFileCreateFile has just made (hash slot, block
/// index) out of the tables again, when its file could not be opened.
void RemoveNewEntry(ARCHIVEREC* archive, Quorvane::uint32 slot, Quorvane::uint32 index);
/// PrepareArchiveForWriting under the archive mutex.
bool PrepareArchiveForWritingLocked(ARCHIVEREC* archive);
} // namespace System_SFile
