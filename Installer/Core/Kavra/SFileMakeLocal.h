// The installer build's archive calls over streamed containers: making the
// stored bytes of an archive file (and of the base files of a delta file)
// local, looking a name up in the open archives, and opening a file on disk
// as the container of an archive.
#pragma once

#include "Packages/Streaming/StreamingQueues.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"
#include "Quorvane/Util/Crypto.h"

namespace Quorvane::Kavra
{
/// The bytes of an archive file in its container: the stored size and, when
/// the archive keeps one MD5 per block of chunkSize bytes, the table of
/// those digests behind the stored bytes.
int64 StoredSpan(int64 storedSize, uint32 chunkSize);

/// Makes the stored bytes of file local in its streamed container on queue
/// option; for a delta file also those of every base file it needs, as far
/// as the chain of base files goes (at most as deep as the archive library
/// reads one, and never round a cycle). With wait: true once all of them are
/// local, false at the first failure. Without wait: queues the file's bytes
/// and returns; the chain goes on in the download threads. A file of a
/// container that is not streamed, or that stores nothing, is local: true.
bool SFileMakeLocal(HSFILERecord* file, Streaming::MakeLocalOption option, bool wait);

/// The archive library's lookup of name (archive null: every open archive)
/// with the wanted digest and open flags, with the archive it was found in;
/// a name whose newest entry marks it deleted is not found (0).
int SFileLookupFile(HSARCHIVE archive, const char* name, const Util::Digest<16>& digest, uint32 flags,
                    HSARCHIVE* foundIn);
} // namespace Quorvane::Kavra

namespace System_Kavra
{
/// Opens path (core open mode openFlags; 0x40 adds the alignment and cache
/// layers) on the base layer's stack, for SFileOpenArchive on a handle. On
/// failure *handle is null.
bool OpenContainerFile(const char* path, Quorvane::uint32 openFlags, HSFILERecord** handle);
} // namespace System_Kavra
