// Private to the archive library: how the sector read handler asks the
// archive's repairer for a good copy of a stored sector that failed on disk.
#pragma once

#include "Packages/Kavra/KavraStacksPriv.h"
#include "Quorvane/Types.h"

namespace System_Kavra
{
/// Copies the repaired stored bytes [fileOffset, fileOffset + length) of the
/// record's file into out (length bytes) when a repairer of its archive holds
/// them all. False when there is no repairer or no complete copy.
bool ReadRepairedStoredBytes(KvaHandleRecord* record, Quorvane::uint32 fileOffset, Quorvane::uint32 length,
                             Quorvane::uint8* out);
} // namespace System_Kavra
