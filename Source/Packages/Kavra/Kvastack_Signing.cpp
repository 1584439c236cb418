// The checksum layer: a whole-file CRC-32 and/or MD5 of the bytes that pass
// while a file stored in an archive is read or written front to back. At the
// end the results go into the file's block entry (for "(attributes)"), or,
// for a file under the signature check, the MD5 is compared with the one the
// file must have: the read that completes a file with another MD5 fails.
//
// A file that fails the signature check stays marked, so every later open
// checks it again and fails again; one that passes is unmarked for as long as
// its archive stays open. Under the signature check a read that skips ahead
// first hashes the skipped bytes, so a file cannot be read to its end
// unchecked by seeking past its start.
#include "Packages/Kavra/KavraStacksPriv.h"

#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileAuthenticate_Keys.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Util/Crypto.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <zlib.h>

namespace System_Kavra
{
struct ChecksumData;
using ChecksumFunction = void (*)(ChecksumData* data, const uint8* bytes, uint32 length);
using FinishFunction = bool (*)(ChecksumData* data, KvaHandleRecord* record);

struct ChecksumData
{
    uint32 m_crc = 0;
    Quorvane::Util::MD5 m_md5;
    /// Leading file bytes already fed.
    uint64 m_position = 0;
    ChecksumFunction m_checksum = nullptr;
    FinishFunction m_finish = nullptr;
    /// The file failed its signature check: every later read fails too.
    bool m_failed = false;
};

namespace
{
ChecksumData* DataOf(const KvaParams* params)
{
    return static_cast<ChecksumData*>(params->record->m_checksumData);
}

void ChecksumCrc(ChecksumData* data, const uint8* bytes, uint32 length)
{
    data->m_crc = static_cast<uint32>(crc32(data->m_crc, bytes, length));
}

void ChecksumMd5(ChecksumData* data, const uint8* bytes, uint32 length)
{
    data->m_md5.Process(bytes, length);
}

void ChecksumCrcAndMd5(ChecksumData* data, const uint8* bytes, uint32 length)
{
    ChecksumCrc(data, bytes, length);
    ChecksumMd5(data, bytes, length);
}

/// Runs a change of the owning archive's block entry under its mutex.
template <class F> void WithArchive(KvaHandleRecord* record, F change)
{
    System_SFile::ARCHIVEREC* archive = record->m_archive;
    if (archive == nullptr)
        return;
    Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> hold(archive->m_mutex);
    change(*archive);
}

bool FinishCrc(ChecksumData* data, KvaHandleRecord* record)
{
    record->m_blockEntry.crc = data->m_crc;
    WithArchive(record,
                [&](System_SFile::ARCHIVEREC& archive) { archive.SetCrc(record->m_index, data->m_crc); });
    return true;
}

bool FinishMd5(ChecksumData* data, KvaHandleRecord* record)
{
    data->m_md5.Finish(record->m_blockEntry.md5);
    WithArchive(record, [&](System_SFile::ARCHIVEREC& archive)
                { archive.SetMD5(record->m_index, record->m_blockEntry.md5); });
    return true;
}

bool FinishCrcAndMd5(ChecksumData* data, KvaHandleRecord* record)
{
    FinishCrc(data, record);
    return FinishMd5(data, record);
}

bool FinishSigning(ChecksumData* data, KvaHandleRecord* record)
{
    Quorvane::Util::Digest<16> md5;
    data->m_md5.Finish(md5);
    if (md5 != record->m_blockEntry.md5)
    {
        // The mark stays: the next open of this file checks it again.
        data->m_failed = true;
        if (System_SFile::SignatureErrorCallback callback = System_SFile::GetSignatureErrorCallback())
            callback(record->m_name != nullptr ? record->m_name : "");
        return false;
    }
    record->m_blockEntry.md5Check = false;
    WithArchive(record,
                [&](System_SFile::ARCHIVEREC& archive) { archive.SetMD5Check(record->m_index, false); });
    return true;
}

bool UpdateRollingChecksum(ChecksumData* data, KvaHandleRecord* record, const uint8* bytes, int64 position,
                           int64 count)
{
    if (data->m_checksum == nullptr || count <= 0)
        return true;
    const auto fed = static_cast<int64>(data->m_position);
    // A gap (bytes before it were never seen), or bytes seen already.
    if (position > fed || position + count <= fed)
        return true;
    const int64 skip = fed - position;
    data->m_checksum(data, bytes + skip, static_cast<uint32>(count - skip));
    data->m_position += static_cast<uint64>(count - skip);
    if (static_cast<int64>(data->m_position) == record->m_blockEntry.fileSize)
        return data->m_finish(data, record);
    return true;
}

/// Under the signature check: hashes the bytes between what was fed and a
/// read that starts further on, reading them from below.
bool FillGap(Kvasystem* layer, ChecksumData* data, KvaHandleRecord* record, int64 position)
{
    constexpr int32 k_pieceBytes = 65536;
    Quorvane::Util::Buffer<0, uint8> piece;
    while (static_cast<int64>(data->m_position) < position)
    {
        if (piece.Count() == 0)
            piece.Resize(k_pieceBytes);
        KvaParams read;
        read.op = KvaOp::read;
        read.record = record;
        read.buffer = piece.Data();
        read.position = static_cast<int64>(data->m_position);
        read.size = static_cast<int32>(std::min<int64>(k_pieceBytes, position - read.position));
        if (!PassDown(layer, &read) || read.size <= 0)
            return false;
        if (!UpdateRollingChecksum(data, record, piece.Data(), read.position, read.size))
            return false;
    }
    return true;
}

bool checksum_open(Kvasystem* layer, KvaParams* params)
{
    if (!PassDown(layer, params))
    {
        // An archive file whose layers below do not open (damaged data, for
        // one) is a failure to report, never an assertion.
        PushError(Quorvane::Kavra::SFILE_ERROR_FILE_IO_ERROR, "checksum_open",
                  "Failure to initialize checksum calculations. Did you mean to use the Checksum stack?");
        return false;
    }
    KvaHandleRecord* record = params->record;
    auto* data = new ChecksumData();
    data->m_md5.Prepare();
    const bool signing = record->m_blockEntry.md5Check && Archive::SignatureCheckMode() != 0 &&
                         (params->flags & Quorvane::Kavra::SFILE_OPEN_WRITE) == 0;
    if (signing)
    {
        data->m_checksum = ChecksumMd5;
        data->m_finish = FinishSigning;
        Quorvane::Util::Digest<16> expected;
        if (System_SFile::GetSignatureHashTable().GetEntry(record->m_name, &expected))
            record->m_blockEntry.md5 = expected;
    }
    else if (record->m_archive != nullptr)
    {
        const uint32 flags = Archive::ChecksumFlags(record->m_archive);
        const bool crc = (flags & Quorvane::Kavra::KVA_ATTRIB_CRC) != 0;
        const bool md5 = (flags & Quorvane::Kavra::KVA_ATTRIB_MD5) != 0;
        if (crc && md5)
        {
            data->m_checksum = ChecksumCrcAndMd5;
            data->m_finish = FinishCrcAndMd5;
        }
        else if (crc)
        {
            data->m_checksum = ChecksumCrc;
            data->m_finish = FinishCrc;
        }
        else if (md5)
        {
            data->m_checksum = ChecksumMd5;
            data->m_finish = FinishMd5;
        }
    }
    record->m_checksumData = data;
    return true;
}

bool checksum_close(Kvasystem* layer, KvaParams* params)
{
    delete DataOf(params);
    params->record->m_checksumData = nullptr;
    return PassDown(layer, params);
}

bool checksum_read(Kvasystem* layer, KvaParams* params)
{
    ChecksumData* data = DataOf(params);
    if (data == nullptr)
        return PassDown(layer, params);
    KvaHandleRecord* record = params->record;
    if (data->m_failed)
    {
        params->size = 0;
        return false;
    }
    const int64 position = params->position;
    if (data->m_finish == FinishSigning)
    {
        // Nothing lies past the end to hash.
        const int64 target = std::min<int64>(position, record->m_blockEntry.fileSize);
        if (target > static_cast<int64>(data->m_position) && !FillGap(layer, data, record, target))
        {
            params->size = 0;
            return false;
        }
        // An empty file has no bytes to feed: it is checked at its first read.
        if (record->m_blockEntry.fileSize == 0 && record->m_blockEntry.md5Check &&
            !data->m_finish(data, record))
        {
            params->size = 0;
            return false;
        }
    }
    if (!PassDown(layer, params))
        return false;
    return UpdateRollingChecksum(data, record, static_cast<const uint8*>(params->buffer), position,
                                 params->size);
}

bool checksum_write(Kvasystem* layer, KvaParams* params)
{
    ChecksumData* data = DataOf(params);
    if (data == nullptr)
        return PassDown(layer, params);
    KvaHandleRecord* record = params->record;
    // Archive files are written at the record's position.
    const int64 position = record->m_position;
    if (!PassDown(layer, params))
        return false;
    return UpdateRollingChecksum(data, record, static_cast<const uint8*>(params->buffer), position,
                                 params->size);
}
} // namespace

Kvasystem s_checksumstack = {
    Quorvane::Kavra::STACK_CHECKSUM,
    nullptr,
    checksum_open,
    checksum_close,
    checksum_read,
    checksum_write,
    nullptr, // flush
    nullptr, // getfilesize
    nullptr, // setfilesize
    nullptr, // setposition
    nullptr, // reload
    nullptr, // abandon
};
} // namespace System_Kavra
