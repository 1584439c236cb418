// Repair on demand of streamed archives (the installer's build).
//
// An archive whose header declares per-block MD5s can tell damaged bytes
// from good ones. When its container is a streamed file, the damaged range
// and its digests are marked as not local, so that the streaming layer
// downloads them again, and they are read once more. Every step is written to
// the log "Logs/repair-on-demand.log".
//
// A section of stored bytes that cannot be read (its blocks stay wrong, or
// their digests cannot be had) is made remote with the file's whole digest
// table and read again through the file's checking layers. Where that cannot
// be done (a container that is not streamed) the same stored bytes are taken
// from a copy of the file in another open archive, stored alike and read
// through its own checks; only once such bytes are in hand is the damaged
// copy deleted from its archive. Without a replacement nothing of the archive
// changes and the read fails.
//
// Marking a range not local is the streaming storage's business; it reaches
// this code through one hook. Until the storage installs it, no container
// counts as streamed and every repair fails at its first step.
#pragma once

#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"

namespace Quorvane::Kavra
{
/// Marks length bytes at offset of a container file as not local; false when
/// the container is not streamed or the storage refused.
using MarkRangeRemoteHook = bool (*)(const HSFILERecord& container, int64 offset, int64 length);

/// Installs the hook (null: none); returns the one it replaces.
MarkRangeRemoteHook SetMarkRangeRemoteHook(MarkRangeRemoteHook hook);

/// The error handler of files of archives with per-block MD5s: a block that
/// fails its digest is marked not local with its digest and both are read
/// again. It has no state: it lives in the record's error-handler room.
class KvaRepairOnDemandErrorHandler : public KvaErrorHandler
{
public:
    bool HandleMD5BlockError(KvaHandleRecord* record, void* block, int64 dataSize, uint32 index,
                             uint32 blockSize, uint32 count, uint8* digest) override;
    bool HandleInitSectorTableError(KvaHandleRecord* record, void* buffer, int64 position, int size) override;
    bool HandleReadOSFileError(KvaHandleRecord* record, void* buffer, int64 position, int size) override;

    /// Repairs length stored bytes of the file at offset (relative to the
    /// start of its stored data) into buffer, as the file comment says.
    static bool RepairSection(KvaHandleRecord* record, void* buffer, int64 offset, int length);

    /// Logs the bad section and marks it not local.
    static bool MarkBadSection(const HSFILERecord& container, int64 offset, int64 length);
    /// Marks the section not local and reads it again, up to three times,
    /// until its MD5 equals expected (16 bytes).
    static bool RereadSection(const HSFILERecord& container, void* buffer, int64 offset, uint32 length,
                              const uint8* expected);
    /// Marks a 208-byte header not local and reads it again, up to three
    /// times, until it is whole (version, size and its own MD5).
    static bool RereadHeader(const HSFILERecord& container, void* buffer, int64 offset, uint32 length);
};
} // namespace Quorvane::Kavra
