// Restore points of archives being changed (private to the archive library).
//
// Before the first change of an archive the library saves, in a side file
// named after the container with ".writeCacheBackup" appended, the archive
// header and the container's tail from where a rewrite can first touch it
// (the lowest of the special files, the write cursor and the two tables) to
// the container's end. The archive's next opening by path copies both back
// and cuts the container to its old length, unless the write completed.
//
// Layout (little-endian):
//   0   i64 archive start        8  u32 header size (32, 44 or larger)
//   12  i64 tail offset          20 u32 tail length
//   24  the header's bytes, then the tail's bytes
//   then a 64-byte trailer:
//       "KVARSTPT", u64 container size, u64 sample start, u32 sample length,
//       u32 0, the MD5 of the container's sample bytes, and the MD5 of every
//       byte of the file before this last digest;
//   then, once a write is about to put a new header in place, the intent:
//       "KVAINTNT", u32 header size, u32 0, the new header's bytes, and the
//       MD5 of the intent before it.
// A point is written under a temporary name, committed to the device and
// then renamed, so a point that exists is complete. The intent reaches the
// device before the header it names: a container holding exactly that header
// had its write completed, and one whose header holds only bytes of the old
// header, of the old one with its magic cleared or of the intended one (a
// header write torn by a crash part way) has the point applied. A container
// with any other header belongs to the point only when its sample, up to 64
// KiB right before the tail, is as saved (a file copied with its point, or a
// damaged header); otherwise the file at the path is another one and the
// point is discarded. Stored files rewritten in place may change the sample
// but never the header, so their session is always put back.
#pragma once

#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"

#include <string>

namespace System_SFile
{
struct ARCHIVEREC;

class ArchiveCheckpoint
{
public:
    /// The container path with ".writeCacheBackup" appended.
    static void GetRestorePointName(std::string& out, const char* containerPath);
    /// The archive has a container disk file with a path, no close procedure
    /// yet and write permission.
    static bool CanCreateRestorePoint(const ARCHIVEREC* archive);
    /// Saves header and tail; false (and nothing left behind) when the point
    /// cannot be made, also when a point for the path exists already. The
    /// record owns the point from then on (ARCHIVEREC::m_restorePoint).
    static bool CreateRestorePoint(ARCHIVEREC* archive);
    /// Applies the point left for the container, when there is one that
    /// belongs to it and no archive of this process owns it. A point whose
    /// write completed, or that belongs to another file, is deleted without
    /// being applied. True only when the point was applied.
    static bool ApplyRestorePoint(HSFILERecord* container);
    /// With undoWrite the point is applied also over a header that a write
    /// reporting failure has written (the writer undoing its own failed write).
    static bool ApplyRestorePoint(HSFILERecord* container, bool undoWrite);
    /// Records in the archive's point the header a write is about to put in
    /// place, committed to the device. True when the archive has no point.
    static bool RecordIntendedHeader(const ARCHIVEREC* archive, const void* header, Quorvane::uint32 size);
    /// Deletes the point of a container path (and forgets its owner).
    static void DeleteRestorePoint(const char* containerPath);
    /// The record lets go of its point without deleting it (abandoned or
    /// failed writes: the point is applied at the next opening).
    static void ReleaseRestorePoint(ARCHIVEREC* archive);
    /// Whether an archive of this process owns the point of this path.
    static bool IsRestorePointOwned(const char* containerPath);
    /// The container path of an archive's container file ("" when it has none).
    static std::string ContainerPath(const HSFILERecord* container);
};
} // namespace System_SFile
