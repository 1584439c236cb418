// The points where the two builds of the archive library read and write
// different archive formats (private to the archive library).
//
// The launcher's build knows the 32- and 44-byte headers and the plain
// tables (SFileFormat_Standard.cpp). The installer's build also reads and
// writes the 68- and 208-byte headers, the stored bit-packed tables and the
// table digests (Installer/Core/Kavra/). The shared readers and writers call
// these functions at the steps where the formats part; everything else about
// headers and tables stays shared.
#pragma once

#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"

namespace System_SFile
{
struct ARCHIVEREC;

/// The tables whose stored bytes a header may describe.
enum class StoredTable
{
    hash,
    block,
    extended,
};

// Opening -------------------------------------------------------------------

/// Decides whether the header candidate at an absolute container position is
/// one this build reads: header holds its first 44 bytes (the version 0 tail
/// zeroed). The installer's build reads the rest of a larger header into
/// extension, may settle a version (a 68-byte version 2 header is read as
/// version 1) and checks the header's own digest. False: no archive here.
bool AcceptArchiveHeader(ARCHIVEREC* archive, Quorvane::int64 position, Quorvane::Kavra::KvaHeader& header,
                         Quorvane::Kavra::KvaHeaderExtension& extension);
/// Reads the stored bytes of a plain table at an absolute position, checking
/// them against the digest that the header records for the table, when it
/// records one.
bool ReadStoredTable(const ARCHIVEREC& archive, StoredTable table, Quorvane::int64 position, void* buffer,
                     Quorvane::uint32 size);
/// The stored size of a plain table whose room (up to the next table or the
/// archive end) is derived bytes.
Quorvane::uint64 StoredTableSize(const ARCHIVEREC& archive, StoredTable table, Quorvane::uint64 derived);
/// Loads the archive's stored bit-packed tables in place of the plain ones
/// (called with the archive mutex held, before the plain tables are read).
/// False when the archive has none, the open flags do not ask for them, or
/// they cannot be read: the plain tables are read then.
bool LoadStoredBitPackedTables(ARCHIVEREC* archive);

// Creating --------------------------------------------------------------------

/// Takes the creation options that are this build's own (header form, raw
/// chunk size, container size); false for options this build refuses.
bool ApplyCreateOptions(ARCHIVEREC* archive, const Quorvane::Kavra::ArchiveOptions& options);
/// Where the archive header goes behind a user-data area of size bytes (a
/// multiple of 512), and the size recorded for the area; -1 when the area
/// cannot be made.
Quorvane::int64 PlaceUserData(const ARCHIVEREC& archive, Quorvane::uint32 size, Quorvane::uint32& recorded);

// Writing ---------------------------------------------------------------------

/// Bytes of the header written for the archive's format version.
Quorvane::uint32 WrittenHeaderSize(const ARCHIVEREC& archive);
/// Whether a saved header of this size is one this build writes (restore points).
bool IsWrittenHeaderSize(Quorvane::uint32 size);
/// Fills the header bytes after the first 44 (size bytes in all, as
/// WrittenHeaderSize gave) from the archive's state, positions made relative
/// to the archive start, and the header's own digest.
void CompleteArchiveHeader(ARCHIVEREC& archive, Quorvane::uint8* header, Quorvane::uint32 size);
/// Writes the tables that come before the plain ones (the stored bit-packed
/// tables of a large archive); false when one of them failed.
bool WriteLeadingTables(ARCHIVEREC* archive);
/// Notes the stored bytes of a plain table that were written (its digest and size).
void NoteStoredTable(ARCHIVEREC* archive, StoredTable table, const void* stored, Quorvane::uint32 size);
/// The container size to set after a write of changes whose archive ends at
/// archiveEnd (absolute); -1 to leave the size alone.
Quorvane::int64 ContainerSizeAfterWrite(const ARCHIVEREC& archive, Quorvane::int64 archiveEnd);
} // namespace System_SFile
