// Which sector handler the kavra layer constructs for a file, and its size
// for the record preallocation.
#include "Packages/Kavra/IOHandler.h"
#include "Packages/Kavra/WriteHandler.h"

#include <new>

namespace System_Kavra
{
using namespace Quorvane::Kavra;

// Picks one of six handler kinds from an archive file's block flags, its open flags and the
// archive's write permission, then sizes and builds the handler of that kind. Sizing and
// construction are separate steps because the size is needed before the storage exists, and both
// must be given the same kind. A new kind needs a case in both switches.
HandlerKind ChooseHandler(const System_SFile::ARCHIVEREC* archive, const System_SFile::BLOCKENTRY& entry,
                          uint32 openFlags)
{
    const bool sectored = (entry.flags & k_blockCompressMask) != 0 && (openFlags & SFILE_OPEN_RAW) == 0;
    // In-place opens are settled before write access, so the archive's permission is not consulted
    // for them.
    if ((openFlags & SFILE_OPEN_IN_PLACE) != 0)
        return sectored ? HandlerKind::sectorInPlace : HandlerKind::kavraInPlace;
    // A write open with no archive, or without permission on it, gets a read handler rather than
    // an error.
    const bool writable =
        (openFlags & SFILE_OPEN_WRITE) != 0 && archive != nullptr && Archive::HasWritePermission(archive);
    if (writable)
        return sectored ? HandlerKind::sectorReadWrite : HandlerKind::kavraReadWrite;
    return sectored ? HandlerKind::sectorRead : HandlerKind::kavraRead;
}

size_t HandlerSize(HandlerKind kind)
{
    switch (kind)
    {
    case HandlerKind::kavraRead:
        return sizeof(KavraReadHandler);
    case HandlerKind::sectorRead:
        return sizeof(SectorReadHandler);
    case HandlerKind::kavraReadWrite:
        return sizeof(KavraReadWriteHandler);
    case HandlerKind::sectorReadWrite:
        return sizeof(SectorReadWriteHandler);
    case HandlerKind::kavraInPlace:
        return sizeof(KavraInPlaceReadWriteHandler);
    case HandlerKind::sectorInPlace:
        return sizeof(SectorInPlaceReadWriteHandler);
    }
    return 0;
}

// Builds in place, so storage must hold at least HandlerSize(kind) bytes, suitably aligned. Only
// the sector kinds use table and tableBytes.
IOHandler* ConstructHandler(HandlerKind kind, void* storage, KvaHandleRecord* record, uint32* table,
                            size_t tableBytes)
{
    switch (kind)
    {
    case HandlerKind::kavraRead:
        return new (storage) KavraReadHandler(record);
    case HandlerKind::sectorRead:
        return new (storage) SectorReadHandler(record, table, tableBytes);
    case HandlerKind::kavraReadWrite:
        return new (storage) KavraReadWriteHandler(record);
    case HandlerKind::sectorReadWrite:
        return new (storage) SectorReadWriteHandler(record, table, tableBytes);
    case HandlerKind::kavraInPlace:
        return new (storage) KavraInPlaceReadWriteHandler(record);
    case HandlerKind::sectorInPlace:
        return new (storage) SectorInPlaceReadWriteHandler(record, table, tableBytes);
    }
    return nullptr;
}
} // namespace System_Kavra
