// Creating archives, writing their changes back, and the archive-level calls
// of the write side.
//
// A created archive is writable at once; an archive opened with
// SFILE_ARCHIVE_WRITE_PERMISSION becomes writable with its first change. Its
// changes (files added, replaced, deleted) live in memory until the last
// reference to it goes: then "(listfile)", "(attributes)", the tables and the
// header are written and the container is cut after the tables. Before the
// first change a restore point (the container path with ".writeCacheBackup"
// appended) saves the header and the tail that a rewrite overwrites; a
// process that ends in between leaves it behind, and the next opening of the
// archive by path puts the archive back as it was.
#pragma once

#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"
#include "Quorvane/Util/Buffer.h"

namespace Quorvane::Kavra
{
/// Options of a new archive (null options: 4,096-byte sectors, plain tables).
struct ArchiveOptions
{
    /// Sector size of the archive's files: 512 shifted left by a whole number.
    uint32 sectorsize = k_defaultSectorSize;
    /// Kept with the options; no effect.
    uint32 reserved = 0;
    /// Store the hash and block tables compressed (when that makes them smaller).
    bool compressTables = false;
    /// The installer's build: create the archive with the 208-byte header.
    bool largeHeader = false;
    /// The installer's build: C, one MD5 per C-byte block of every stored
    /// file and bit-packed table; 1 or more also selects the 208-byte header.
    int32 rawChunkSize = 0;
    /// The installer's build: after a write of changes, set the container's
    /// size to the archive's end (never below minimumContainerSize).
    bool setContainerSize = true;
    uint64 minimumContainerSize = 0;
};
} // namespace Quorvane::Kavra

/// Creates a new archive inside an open container file (which keeps its own
/// reference). userDataSize > 0 reserves a user-data area in front of the
/// archive header. False (no error code) when the container cannot be written.
bool SFileCreateArchive(HSFILERecord* container, const char* name, int priority,
                        Quorvane::uint32 userDataSize, HSARCHIVE* archive,
                        const Quorvane::Kavra::ArchiveOptions* options);
/// Creates the container as a new disk file at path (it must not exist) and
/// the archive in it. SFILE_ERROR_INVALID_PARAMETERS on failure.
bool SFileCreateArchive(const char* path, int priority, Quorvane::uint32 userDataSize, HSARCHIVE* archive,
                        const Quorvane::Kavra::ArchiveOptions* options);
/// A writable handle on the archive's user-data area (of at most the size
/// reserved at creation; SFILE_ERROR_INVALID_PARAMETER for more).
bool SFileCreateArchiveUserData(HSARCHIVE archive, Quorvane::uint32 size, HSFILERecord** file);
/// Commits the container file to its device (true for an archive without a
/// container); the changes are written only when the archive closes.
bool SFileFlushArchive(HSARCHIVE archive);
/// The content of "(patch_metadata)" with a terminating 0; false when the
/// archive has none.
bool SFileGetPatchMetadata(HSARCHIVE archive, Quorvane::Util::Buffer<4096, char>* buffer);
