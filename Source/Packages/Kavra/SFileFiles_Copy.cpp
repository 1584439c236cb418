// Copying open files into another archive: the stored bytes unchanged when
// both archives store files alike (a raw copy), otherwise through
// decompression and the target's own compression.
#include "Packages/Kavra/SFileFiles_WritePriv.h"

#include "Packages/Kavra/KavraStacksPriv.h"
#include "Quorvane/Debug.h"

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace Quorvane::Kavra;
using Quorvane::int64;
using Quorvane::uint32;
using System_SFile::ARCHIVEREC;
using System_SFile::SetError;

namespace
{
// Copies an open file into a target archive by one of two routes. SFileCanCopyFast decides whether
// the stored bytes can be moved unchanged; CopyFileFast then reads them straight from the source
// archive's container, while InternalCopyFileSlow reads the file's contents and has the target
// store them anew. Both create the target, move the data piece by piece through one scratch
// buffer, flush and close, and delete a partial target on failure. CopyFileFast does not itself
// check encryption or sector size, so the decision has to come first.
bool IsArchiveFile(const KvaHandleRecord* record)
{
    return record != nullptr && record->m_archive != nullptr &&
           record->m_index != KvaHandleRecord::k_indexCompressor &&
           record->m_index != KvaHandleRecord::k_indexUserData;
}

/// Deletes what a failed copy left of its target; the last error keeps
/// saying why the copy failed.
void DeletePartialTarget(HSARCHIVE target, const char* name, uint32 deleteFlags)
{
    const ErrorCode error = SFileGetLastError();
    SFileDeleteFile(target, name, deleteFlags);
    SFileSetLastError(error);
}

/// The copy's one scratch buffer: min(size, the piece size) bytes, at least
/// one. Every byte is read into before it is written, so it is not cleared.
std::unique_ptr<Quorvane::uint8[]> ScratchBuffer(int64 size)
{
    return std::make_unique_for_overwrite<Quorvane::uint8[]>(
        static_cast<size_t>(std::min<int64>(std::max<int64>(size, 1), k_copyPieceSize)));
}

/// Flushes (the close cannot report) and closes a target handle.
bool FinishTarget(HSFILERecord*& file)
{
    // The result is kept across the close, which runs whether or not the flush worked; the
    // caller's pointer is then nulled, as the handle is gone.
    const bool flushed = SFileFlushFile(file);
    SFileCloseFile(file);
    file = nullptr;
    return flushed;
}
} // namespace

// True only when the stored bytes mean the same in the target: the whole file from byte 0, no
// delta metadata, no encryption, a container file on both sides and equal sector sizes. A source
// with 4096-byte sectors is refused for a target with 65536-byte ones.
bool SFileCanCopyFast(HSFILERecord* source, HSARCHIVE target, uint32 flags, int64 start)
{
    if ((flags & k_blockDeltaMetadata) != 0 || start != 0)
        return false;
    KvaHandleRecord* record = source != nullptr ? source->Get() : nullptr;
    if (!IsArchiveFile(record))
        return false;
    // An encrypted file's key depends on its place.
    if ((record->m_blockEntry.flags & k_blockEncryptMask) != 0)
        return false;
    System_SFile::ArchivePtr from(record->m_archive->Handle());
    System_SFile::ArchivePtr to(target);
    if (!from || !to)
        return false;
    // A view's files live in its parent, so the parent's container and sector size are the ones to
    // compare.
    ARCHIVEREC* targetRecord = to->IsView() ? System_SFile::GetArchivePtr(to->m_viewParent, false) : to.Get();
    if (targetRecord == nullptr || from->m_file == nullptr || targetRecord->m_file == nullptr)
        return false;
    return from->m_sectorSize == targetRecord->m_sectorSize;
}

namespace System_SFile
{
void SetBlockEntryForRawCopy(HSFILERecord* target, HSFILERecord* source)
{
    KvaHandleRecord* to = target->Get();
    const KvaHandleRecord* from = source->Get();
    // The offset is the one field that belongs to the target's place in its own archive. Without
    // saving it, the assignment below would leave the entry pointing at the source's position.
    const int64 offset = to->m_blockEntry.offset;
    to->m_blockEntry = from->m_blockEntry;
    to->m_blockEntry.offset = offset;
    // Changing the handle's copy is not enough; this passes the entry on to the archive under the
    // file's index.
    StoreBlockEntry(to->m_archive, to->m_index, to->m_blockEntry);
}

bool InternalCopyFileSlow(HSFILERecord* source, HSARCHIVE target, const char* name, uint32 flags,
                          bool copyTime, int64 start)
{
    const int64 size = source != nullptr ? System_Kavra::GetFileSize(*source) : -1;
    if (size < 0)
        return false;
    // SFileCreateFile takes the size in 32 bits. Without this test the cast would cut it:
    // 0x100000005 would become 5.
    if (size >= 0x100000000ll)
    {
        std::fprintf(stderr, "InternalCopyFileSlow: source file is too large\n");
        SetError(SFILE_ERROR_FILE_INVALID, "InternalCopyFileSlow - SFILE_ERROR_FILE_INVALID");
        return false;
    }
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(target, name, static_cast<uint32>(size), flags, &file) || file == nullptr)
    {
        std::fprintf(stderr, "InternalCopyFileSlow: SFileCreateFile() failed\n");
        SetError(SFILE_ERROR_CANNOT_CREATE_COPY_FILE,
                 "InternalCopyFileSlow - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        return false;
    }
    // A time that cannot be set is only printed; the copy goes on and can still succeed.
    if (copyTime && !file->SetFileTime(source->Get()->m_blockEntry.time))
        std::fprintf(stderr, "InternalCopyFileSlow: SFileSetFileTime() failed\n");

    const uint32 deleteFlags = (flags & KVA_ADD_DIRECT_TO_DISK) != 0 ? 9u : 0u;
    const std::unique_ptr<Quorvane::uint8[]> buffer = ScratchBuffer(size);
    for (int64 p = std::max<int64>(start, 0); p < size;)
    {
        // Capped by the same k_copyPieceSize that sizes the scratch buffer, so a piece always
        // fits. The last piece is whatever remains.
        const uint32 n = static_cast<uint32>(std::min<int64>(k_copyPieceSize, size - p));
        uint32 got = 0;
        // A piece never reaches past the source's size, so fewer bytes than asked for is a failure
        // here and not an ordinary end of file.
        if (!System_Kavra::ReadFile(*source, buffer.get(), p, n, &got) || got != n)
        {
            std::fprintf(stderr, "InternalCopyFileSlow: Read() failed\n");
            SetError(SFILE_ERROR_COPY_READ_FAILED, "InternalCopyFileSlow - SFILE_ERROR_COPY_READ_FAILED");
            // The handle is closed before the target is deleted by name. The flush result is
            // ignored, as the data is thrown away anyway.
            FinishTarget(file);
            DeletePartialTarget(target, name, deleteFlags);
            return false;
        }
        uint32 written = 0;
        if (!file->Write(buffer.get(), p - start, n, &written) || written != n)
        {
            std::fprintf(stderr, "InternalCopyFileSlow: Write() failed\n");
            SetError(SFILE_ERROR_COPY_WRITE_FAILED, "InternalCopyFileSlow - SFILE_ERROR_COPY_WRITE_FAILED");
            FinishTarget(file);
            DeletePartialTarget(target, name, deleteFlags);
            return false;
        }
        p += n;
    }
    // Pieces that Write accepted can still fail when they are flushed, so the copy counts as done
    // only after this.
    if (!FinishTarget(file))
    {
        std::fprintf(stderr, "InternalCopyFileSlow: Release() failed\n");
        SetError(SFILE_ERROR_COPY_CLOSE_FAILED, "InternalCopyFileSlow - SFILE_ERROR_COPY_CLOSE_FAILED");
        DeletePartialTarget(target, name, deleteFlags);
        return false;
    }
    return true;
}
} // namespace System_SFile

namespace System_Kavra
{
// Moves the stored bytes without decompressing them, and takes flags, sizes, CRC, MD5 and time
// over from the source's block entry.
bool CopyFileFast(HSFILERecord* source, HSARCHIVE target, const char* name, uint32 flags)
{
    KvaHandleRecord* record = source != nullptr ? source->Get() : nullptr;
    if (record == nullptr || record->m_archive == nullptr)
    {
        std::fprintf(stderr, "System_Kavra::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n");
        SetError(SFILE_ERROR_NOT_ARCHIVE, "CopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
        return false;
    }
    // The amount to move is the stored size, not the file size, and the target is created with it;
    // it has to fit the 32 bits that SFileCreateFile takes.
    const int64 stored = record->m_blockEntry.storedSize;
    if (stored < 0 || stored > 0xFFFFFFFFll)
    {
        std::fprintf(stderr, "System_Kavra::CopyFileFast: sourceFile->GetFileCompressedSize() failed\n");
        SetError(SFILE_ERROR_INVALID_HANDLE, "System_Kavra::CopyFileFast - SFILE_ERROR_INVALID_HANDLE");
        return false;
    }
    System_SFile::ArchivePtr owner(record->m_archive->Handle());
    if (!owner || owner->m_file == nullptr)
    {
        SetError(SFILE_ERROR_NOT_ARCHIVE, "System_Kavra::CopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
        return false;
    }
    const HSFILERecord container(*owner->m_file);
    const int64 sourceOffset = record->m_blockEntry.offset;

    // The two storage flags are tolerated but stripped when the file is created, since the copied
    // block entry says how the bytes are stored. KVA_ADD_REPLACE is passed on, and any other flag
    // fails the copy.
    const uint32 otherFlags = flags & ~(KVA_ADD_REPLACE | KVA_COMPRESSED_SCOMP | KVA_FILE_SINGLESECTOR);
    QVN_ASSERTM(otherFlags == 0, "0 == (flags & ~Kavra::KVA_ADD_REPLACE)");
    // Created raw: the stored bytes are written as they are, with no CRC or
    // MD5 taken over them. This file alone is created so; the target's own
    // checksum flags stay as they are for the files other threads write.
    HSFILERecord* file = nullptr;
    if (otherFlags != 0 ||
        !SFileCreateFile(target, name, static_cast<uint32>(stored),
                         (flags & ~(KVA_COMPRESSED_SCOMP | KVA_FILE_SINGLESECTOR)) | SFILE_OPEN_RAW, &file) ||
        file == nullptr)
    {
        std::fprintf(stderr, "System_Kavra::CopyFileFast: SFileCreateFile() failed\n");
        SetError(SFILE_ERROR_CANNOT_CREATE_COPY_FILE,
                 "System_Kavra::CopyFileFast - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        return false;
    }
    // Can run only once the file is created, because it keeps the offset the target already has.
    System_SFile::SetBlockEntryForRawCopy(file, source);

    bool ok = true;
    const std::unique_ptr<Quorvane::uint8[]> buffer = ScratchBuffer(stored);
    for (int64 p = 0; ok && p < stored;)
    {
        const uint32 n = static_cast<uint32>(std::min<int64>(k_copyPieceSize, stored - p));
        uint32 got = 0;
        // Positions here are in the container file: with a block at offset 5000, p = 200 reads at
        // 5200. The write below uses p alone, counted from the start of the target file.
        if (!ReadFile(container, buffer.get(), sourceOffset + p, n, &got) || got != n)
        {
            std::fprintf(stderr, "System_Kavra::CopyFileFast: Read() failed\n");
            SetError(SFILE_ERROR_COPY_READ_FAILED,
                     "System_Kavra::CopyFileFast - SFILE_ERROR_COPY_READ_FAILED");
            ok = false;
            break;
        }
        uint32 written = 0;
        if (!file->Write(buffer.get(), p, n, &written) || written != n)
        {
            std::fprintf(stderr, "System_Kavra::CopyFileFast: Write() failed\n");
            SetError(SFILE_ERROR_COPY_WRITE_FAILED,
                     "System_Kavra::CopyFileFast - SFILE_ERROR_COPY_WRITE_FAILED");
            ok = false;
            break;
        }
        p += n;
    }
    // The target is closed whatever happened above. A failed flush is reported only if the copy
    // was good until then, so an earlier read or write error is not replaced.
    const bool closed = FinishTarget(file);
    if (ok && !closed)
    {
        std::fprintf(stderr, "System_Kavra::CopyFileFast: Release() failed\n");
        SetError(SFILE_ERROR_COPY_CLOSE_FAILED, "System_Kavra::CopyFileFast - SFILE_ERROR_COPY_CLOSE_FAILED");
        ok = false;
    }
    if (!ok)
        DeletePartialTarget(target, name, 0);
    return ok;
}
} // namespace System_Kavra

// Offers the raw route alone. False can mean that the route does not apply, in which case nothing
// was created, or that the copy was tried and failed.
bool SFileCopyFileInternal(HSFILERecord* source, HSARCHIVE target, const char* name, uint32 flags,
                           int64 start)
{
    if ((flags & KVA_ADD_DIRECT_TO_DISK) != 0 || !SFileCanCopyFast(source, target, flags, start))
        return false;
    return System_Kavra::CopyFileFast(source, target, name, flags);
}

bool SFileCopyFile(HSFILERecord* source, HSARCHIVE target, const char* name, uint32 flags, int64 start)
{
    // A raw copy that applies and fails is reported: copying again through
    // decompression would lose the source's flags, CRC and MD5 unseen.
    if ((flags & KVA_ADD_DIRECT_TO_DISK) == 0 && SFileCanCopyFast(source, target, flags, start))
        return System_Kavra::CopyFileFast(source, target, name, flags);
    // The false argument leaves the source's time uncopied on this route, whereas a raw copy
    // brings it along in the block entry.
    return System_SFile::InternalCopyFileSlow(source, target, name, flags, false, start);
}
