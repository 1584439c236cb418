// The installer's build: what the large-archive header and table code and
// the repair on demand of streamed archives share (private to the archive
// library of this build).
#pragma once

#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/Types.h"

namespace System_SFile
{
/// The log that every step of repair on demand is written to.
constexpr const char* k_repairOnDemandLog = "Logs/repair-on-demand.log";

/// Whether the 208-byte header at bytes is whole: its version field is at
/// least 3, its size field at least 208, and the MD5 of its first 192 bytes
/// equals its last 16.
bool IsLargeHeaderIntact(const Quorvane::uint8* bytes);

/// Reads size bytes of a table at an absolute container position and checks
/// them against the digest the header records (expected); when the archive
/// has no per-block MD5s no digest is checked. Damaged bytes are repaired on
/// demand when the container is streamed.
bool ReadTableDataChecked(const ARCHIVEREC& archive, Quorvane::int64 position, void* buffer,
                          Quorvane::uint32 size, const Quorvane::uint8* expected);

/// Commits a file written in one piece at the end of its archive: its entry
/// is stored, the archive's write position moves past its stored bytes (and
/// their block digests) and the placement or reservation it held is given
/// up, also when its write failed. False when the handle has no record or
/// archive, or when the file could not be completed.
bool CommitWriteReservation(HSFILERecord* file);
} // namespace System_SFile
