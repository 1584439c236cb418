// Private to the archive library: the lookup steps behind the file opens.
#pragma once

#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/Kavra.h"

namespace System_SFile
{
/// The state carried through one search.
struct FindInOneArchiveData
{
    /// The plain name was already looked up on disk (folder archives).
    bool diskSearched = false;
    ARCHIVEREC* archive = nullptr;
    Quorvane::uint32 blockIndex = 0xFFFFFFFFu;
    char diskPath[1024] = {};
};

/// The lookup behind every open: disk first when asked, then one archive or
/// the archive list. For k_lookupInArchive and k_lookupInFolder *record comes
/// with one internal reference (the caller drops it) and *found is the handle
/// it was found through; for k_lookupInArchive *blockIndex is set; for disk
/// results diskPath (1024 characters) holds the path.
int GetFileBlockEntry(HSARCHIVE archive, const char* name, const Quorvane::Util::Digest<16>& wantedMd5,
                      Quorvane::uint32 flags, HSARCHIVE* found, ARCHIVEREC** record,
                      Quorvane::uint32* blockIndex, char* diskPath);
/// One archive of a search (key: the name's bit-packed table key).
int FindFileInOneArchive(ARCHIVEREC* archive, const char* name, Quorvane::uint64 key,
                         const Quorvane::Util::Digest<16>& wantedMd5, Quorvane::uint32 flags,
                         FindInOneArchiveData& data);
int FindFileOnDisk(ARCHIVEREC* archive, const char* prefixedName, bool hasPrefix, Quorvane::uint32 flags,
                   FindInOneArchiveData& data);
/// A regular file at the name (SFILE_OPEN_DISK_FIRST: the name itself when
/// absolute, else below the base path; SFILE_OPEN_DISK_FLATTENED: its last
/// component below the base path, tried first). Folders never count.
bool CheckFileExistsOnDisk(const char* name, Quorvane::uint32 flags, char* path);
/// out := prefix + name (size including the terminator); true when the
/// prefix is not empty.
bool GetFilenameWithPrefix(const char* prefix, const char* name, char* out, int size);
} // namespace System_SFile
