// The delta layer: files stored as patches read as the files they rebuild,
// and new delta files are written with their metadata header.
//
// Reading: the open finds the base file by name and by the source MD5 of the
// patch's "MD5_" chunk in every open archive (a base that is itself a delta
// file resolves its own base, and so on). The first read rebuilds the whole
// file in memory, from the deepest plain base up, one patch level at a time.
// A read of the whole file at position 0 rebuilds straight into the caller's
// buffer; any other read keeps the rebuilt file for the reads after it.
//
// Writing: the first write must hold the patch's "PTCH" and "MD5_" chunks;
// it places the file (room for the header and the largest stored form of the
// patch) and the layers below store the patch behind the header. Closing the
// file writes the header and turns the block entry into that of the rebuilt
// file (its size and MD5) with the delta flag.
#include "Packages/Kavra/Kvastack_Delta.h"
#include "Packages/Kavra/IOHandler.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileFiles_WritePriv.h"
#include "Packages/Util/Patch/PatchChunk.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Memory.h"
#include "Quorvane/String.h"
#include "Quorvane/Util/Patch/Patch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace System_Kavra
{
using namespace Quorvane::Kavra;

DeltaData::ApplyFunction DeltaData::ApplyPatch = &Quorvane::Patch::Apply;
DeltaData::CompletionFunction DeltaData::m_onPatchCompletion = nullptr;

namespace
{
/// Largest rebuilt file and patch: the rebuild is whole-file in memory with
/// 32-bit sizes, and a patch is read through the stack in one request.
constexpr uint64 k_maxTargetSize = 0xFFFFFFFFull;
constexpr uint64 k_maxPatchSize = 0x7FFFFFFFull;

/// Delta files opened by this thread that are still resolving their base:
/// bounds a chain of bases, and ends one that leads back to itself.
thread_local int s_chainDepth = 0;

DeltaData* DeltaOf(const KvaHandleRecord* record)
{
    return record != nullptr ? static_cast<DeltaData*>(record->m_deltaData) : nullptr;
}

bool PresentsPatch(const KvaHandleRecord* record)
{
    return (Archive::Flags(record->m_archive) & SFILE_ARCHIVE_DELTA_AS_PATCH) != 0;
}

/// A failure of a delta file: the archive and file named on the error stack.
bool Fail(const KvaHandleRecord* record, const char* function, const char* what)
{
    char text[1024];
    Quorvane::String::Format(
        text, sizeof(text), "%s - %s - %s", what,
        record != nullptr && record->m_archive != nullptr ? Archive::Name(record->m_archive) : "",
        record != nullptr && record->m_name != nullptr ? record->m_name : "");
    PushError(SFILE_ERROR_FILE_INVALID, function, text);
    SFileSetLastError(SFILE_ERROR_FILE_INVALID);
    return false;
}

/// A block of memory whose size comes from archive data: null when it cannot
/// be had, so the read fails instead of ending the process.
uint8* AllocateBytes(uint64 size)
{
    return static_cast<uint8*>(Quorvane::Memory::RawAlloc(static_cast<size_t>(size == 0 ? 1 : size)));
}

void FreeBytes(uint8* block)
{
    if (block != nullptr)
        Quorvane::Memory::RawFree(block);
}

/// Reads size bytes at position through one layer of a record's stack.
bool ReadThrough(Kvasystem* layer, KvaHandleRecord* record, void* destination, uint64 position, uint32 size)
{
    if (layer == nullptr || layer->read == nullptr || size > k_maxPatchSize)
        return false;
    KvaParams params;
    params.op = KvaOp::read;
    params.record = record;
    params.buffer = destination;
    params.position = static_cast<int64>(position);
    params.size = static_cast<int32>(size);
    return layer->read(layer, &params) && params.size == static_cast<int32>(size);
}

/// The patch bytes of a delta file, read through the layer below its delta layer.
class KvaPatchStream final : public Quorvane::Patch::IStream
{
public:
    KvaPatchStream(KvaHandleRecord* record, Kvasystem* layer, uint32 size)
        : m_record(record), m_layer(layer), m_size(size)
    {
    }

    unsigned long GetSize() const override { return m_size; }

    bool ReadP(unsigned long offset, unsigned char* destination, unsigned long length) const override
    {
        if (offset > m_size || length > m_size - offset)
            return false;
        return ReadThrough(m_layer, m_record, destination, offset, static_cast<uint32>(length));
    }

private:
    KvaHandleRecord* m_record;
    Kvasystem* m_layer;
    uint32 m_size;
};

/// The layer below the delta layer of a record's stack.
Kvasystem* BelowDelta(KvaHandleRecord* record)
{
    Kvasystem* delta = FindLayer(record != nullptr ? record->m_stack : nullptr, STACK_DELTA);
    return delta != nullptr ? delta->next : nullptr;
}
} // namespace

Kvasystem* FindLayer(Kvasystem* stack, uint32 flag)
{
    for (Kvasystem* layer = stack; layer != nullptr; layer = layer->next)
    {
        if ((layer->flag & flag) == 0)
            return nullptr;
        if (layer->next == nullptr || (layer->next->flag & flag) == 0)
            return layer;
    }
    return nullptr;
}

bool DeltaNeedsOwnSectorTable(uint64 patchSize, uint64 targetSize, uint32 sectorSize)
{
    // Rounded up on both sides: a 5,000-byte patch of a 4,096-byte file needs
    // two sectors where the file needs one, which a floor division misses.
    if (sectorSize == 0 || patchSize <= targetSize || patchSize > k_maxTargetSize ||
        targetSize > k_maxTargetSize)
        return false;
    return SectorCount(patchSize, sectorSize) > SectorCount(targetSize, sectorSize);
}

uint64 DeltaReservationSize(uint64 size, uint32 blockFlags, uint32 sectorSize)
{
    if ((blockFlags & k_blockCompressMask) == 0 || size == 0 || sectorSize == 0)
        return k_metadataHeaderSize + size;
    // The write handler never stores a sector larger than the sector size:
    // offset table, whole sectors and a checksum table of at most one word per
    // sector bound every stored form.
    const uint64 sectors = SectorCount(size, sectorSize);
    const uint64 stored = SectorTableEntries(sectors) * 4 + sectors * sectorSize + sectors * 4;
    return k_metadataHeaderSize + std::max(stored, size);
}

// ---------------------------------------------------------------------------
// Delta data

bool InitializeDeltaData(KvaHandleRecord* record, const KvaFileMetadata* header)
{
    if (record == nullptr)
        return false;
    System_SFile::BLOCKENTRY& entry = record->m_blockEntry;
    if (header != nullptr)
    {
        if (header->dataSize == 0)
            return Fail(record, "InitializeDeltaData", "the metadata names no patch data");
        if (header->dataSize > k_maxPatchSize)
            return Fail(record, "InitializeDeltaData", "the patch is too large");
        if (entry.storedSize < static_cast<int64>(k_metadataHeaderSize) ||
            entry.offset > INT64_MAX - static_cast<int64>(k_metadataHeaderSize))
            return Fail(record, "InitializeDeltaData", "the block is too small for its metadata");
        if (entry.fileSize < 0 || static_cast<uint64>(entry.fileSize) > k_maxTargetSize)
            return Fail(record, "InitializeDeltaData", "the rebuilt file is too large");
        // The stored patch lies inside the container, an uncompressed one is
        // exactly the stored bytes after the header, and a sectored one has
        // room for its sector offset table: a patch size that no stored form
        // can hold is refused before anything is sized from it.
        const int64 containerSize = record->m_archive != nullptr ? record->m_archive->GetContainerSize() : -1;
        if (containerSize >= 0 && (entry.offset < 0 || entry.offset > containerSize ||
                                   entry.storedSize > containerSize - entry.offset))
            return Fail(record, "InitializeDeltaData", "the stored patch lies past the end of the archive");
        const int64 storedPatch = entry.storedSize - static_cast<int64>(k_metadataHeaderSize);
        const uint32 sectorSize = Archive::SectorSize(record->m_archive);
        if ((entry.flags & k_blockCompressMask) == 0)
        {
            if (storedPatch != static_cast<int64>(header->dataSize))
                return Fail(record, "InitializeDeltaData", "the patch size does not match the stored size");
        }
        else if ((entry.flags & KVA_FILE_SINGLESECTOR) == 0 && sectorSize != 0 &&
                 (SectorCount(header->dataSize, sectorSize) + 1) * 4 > static_cast<uint64>(storedPatch))
            return Fail(record, "InitializeDeltaData", "the patch size does not fit the stored size");
    }
    void* block = Quorvane::Memory::Allocate(sizeof(DeltaData), Quorvane::Memory::k_zeroFill, __FILE__,
                                             __LINE__, "DeltaData");
    DeltaData* data = new (block) DeltaData();
    data->m_patchSize = header != nullptr ? header->dataSize : 0;
    data->m_targetSize = entry.fileSize > 0 ? static_cast<uint64>(entry.fileSize) : 0;
    data->m_headerOffset = entry.offset;
    data->m_record = record;
    record->m_deltaData = data;
    if (header != nullptr)
    {
        // The layers below read exactly the stored patch.
        entry.offset = data->m_headerOffset + k_metadataHeaderSize;
        entry.storedSize -= k_metadataHeaderSize;
        entry.fileSize = data->m_patchSize;
        if (record->m_handler != nullptr)
            record->m_handler->UpdateBaseOffset();
    }
    return true;
}

bool ReleaseDeltaData(KvaHandleRecord* record, System_SFile::ARCHIVEREC* archive)
{
    DeltaData* data = DeltaOf(record);
    if (data == nullptr)
        return true;
    bool ok = true;
    if (data->m_written != 0)
    {
        HSFILERecord* container = Archive::Container(archive);
        if (container == nullptr || data->m_headerOffset < 0)
        {
            QVN_ASSERTM(
                false,
                "We don't support writing a delta file to anything other than a KVA archive right now.");
        }
        else
        {
            System_SFile::BLOCKENTRY entry = record->m_blockEntry;
            KvaFileMetadata header{};
            header.headerSize = static_cast<uint8>(k_metadataHeaderSize);
            header.version = 0;
            header.extendedFlags = IS_DELTA_FILE;
            header.dataSize = static_cast<uint32>(entry.fileSize);
            data->m_writtenMD5.Finish(header.dataMD5);
            uint32 done = 0;
            if (!WriteFile(*container, &header, data->m_headerOffset, k_metadataHeaderSize, &done) ||
                done != k_metadataHeaderSize)
            {
                // Without its header the block cannot be read: it is taken
                // out, as the entry of a failed create is, and its room goes
                // back.
                ok = Fail(record, "ReleaseDeltaData", "writing the metadata header failed");
                if (record->m_index < KvaHandleRecord::k_indexUserData)
                    System_SFile::RemoveFailedFile(archive, record->m_index);
                archive->AdjustWriteReservation(data->m_headerOffset,
                                                static_cast<int64>(data->m_reservedSize), 0);
            }
            else
            {
                entry.offset = data->m_headerOffset;
                entry.fileSize = data->m_writtenDestSize;
                entry.md5 = data->m_writtenDestMD5;
                entry.storedSize += k_metadataHeaderSize;
                entry.isDelta = true;
                record->m_blockEntry = entry;
                if (record->m_index < KvaHandleRecord::k_indexUserData)
                {
                    Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> hold(archive->m_mutex);
                    archive->UpdateBlockEntry(record->m_index, entry);
                    archive->SetIsDelta(record->m_index, true);
                }
                archive->AdjustWriteReservation(data->m_headerOffset,
                                                static_cast<int64>(data->m_reservedSize), entry.storedSize);
            }
        }
    }
    else if (data->m_reservedSize != 0 && archive != nullptr)
    {
        // Placed but nothing stored: the room goes back when it was the last
        // handed out.
        archive->AdjustWriteReservation(data->m_headerOffset, static_cast<int64>(data->m_reservedSize), 0);
    }
    FreeBytes(data->m_appliedBuffer);
    delete data->m_baseFile;
    record->m_deltaData = nullptr;
    data->~DeltaData();
    Quorvane::Memory::Free(data);
    return ok;
}

// ---------------------------------------------------------------------------
// Reading

bool DeltaData::ReadInit(Kvasystem* below)
{
    KvaPatchStream stream(m_record, below, m_patchSize);
    System_Patch::PatchStream<const KvaPatchStream> chunks(stream);
    Quorvane::Patch::MD5Chunk md5;
    if (!chunks.ReadChunk(md5))
        return Fail(m_record, "DeltaData::ReadInit", "the patch has no MD5 chunk");
    if (md5.m_sourceMD5 == md5.m_destMD5)
        return Fail(m_record, "DeltaData::ReadInit",
                    "the patch names the same MD5 for its source and result");
    // An all-zero MD5 would match any copy of the name, this file included.
    if (md5.m_sourceMD5 == Quorvane::Util::Digest<16>{})
        return Fail(m_record, "DeltaData::ReadInit", "the patch names no source MD5");
    if (s_chainDepth >= k_maxDeltaChain)
        return Fail(m_record, "DeltaData::ReadInit",
                    "the chain of base files is too deep or leads back to itself");

    HSFILERecord* base = nullptr;
    if (SFileOpenFileEx(nullptr, m_record->m_name, md5.m_sourceMD5, 0, &base) == k_openFailed ||
        base == nullptr)
        return Fail(m_record, "DeltaData::ReadInit", "the base file of the patch was not found");
    m_baseFile = base;
    if (base->Get()->m_archive == nullptr)
    {
        // A plain disk file carries no MD5: it cannot be the base named by one.
        delete base;
        m_baseFile = nullptr;
        return Fail(m_record, "DeltaData::ReadInit", "the base file of the patch was not found");
    }
    ++s_chainDepth;
    const bool resolved = ReadAndInitializeMetadata(base->Get());
    --s_chainDepth;
    if (!resolved)
    {
        delete base;
        m_baseFile = nullptr;
        // The level that failed said why; the file that was asked for says
        // that it cannot be rebuilt (the levels between add nothing).
        if (s_chainDepth == 0)
            return Fail(m_record, "DeltaData::ReadInit", "the base file of the patch could not be opened");
        return false;
    }
    return true;
}

bool DeltaData::AddPatchesToApply(std::vector<DeltaData*>& levels)
{
    levels.clear();
    levels.push_back(this);
    for (DeltaData* level = this;;)
    {
        if (level->m_baseFile == nullptr || level->m_baseFile->Get() == nullptr)
            return false;
        KvaHandleRecord* baseRecord = level->m_baseFile->Get();
        DeltaData* below = DeltaOf(baseRecord);
        if (below == nullptr)
            return true;
        // A level below is applied from its patch here, not read through its
        // own stack; its stored CRC is that of the patch, not of the file.
        baseRecord->m_blockEntry.crc = 0;
        if (std::find(levels.begin(), levels.end(), below) != levels.end() ||
            levels.size() > static_cast<size_t>(k_maxDeltaChain))
            return false;
        levels.push_back(below);
        level = below;
    }
}

bool DeltaData::PatchLevel(uint8* destination, const uint8* source, uint64 sourceSize)
{
    Kvasystem* below = BelowDelta(m_record);
    uint8* patch = AllocateBytes(m_patchSize);
    if (patch == nullptr)
        return Fail(m_record, "DeltaData::PatchLevel", "no memory for the patch");
    bool ok = ReadThrough(below, m_record, patch, 0, m_patchSize);
    if (!ok)
        Fail(m_record, "DeltaData::PatchLevel", "reading the patch failed");
    else
    {
        const uint32 crc = m_baseFile->Get()->m_blockEntry.crc;
        ok = ApplyPatch(patch, m_patchSize, destination, static_cast<unsigned long>(m_targetSize), source,
                        static_cast<unsigned long>(sourceSize), crc);
        if (!ok)
            Fail(m_record, "DeltaData::PatchLevel", "the patch does not apply to its base file");
    }
    FreeBytes(patch);
    return ok;
}

bool DeltaData::PatchIntoBuffer(uint8* destination)
{
    std::vector<DeltaData*> levels;
    if (!AddPatchesToApply(levels))
        return Fail(m_record, "DeltaData::PatchIntoBuffer", "the chain of base files is broken");

    // The deepest level's base is a plain file: read it whole.
    const HSFILERecord& plainBase = *levels.back()->m_baseFile;
    const int64 baseSize = GetFileSize(plainBase);
    if (baseSize < 0 || static_cast<uint64>(baseSize) > k_maxTargetSize)
        return Fail(m_record, "DeltaData::PatchIntoBuffer", "the base file has no usable size");
    uint8* source = AllocateBytes(static_cast<uint64>(baseSize));
    if (source == nullptr)
        return Fail(m_record, "DeltaData::PatchIntoBuffer", "no memory for the base file");
    uint32 read = 0;
    if (!ReadFile(plainBase, source, 0, static_cast<uint32>(baseSize), &read) ||
        read != static_cast<uint32>(baseSize))
    {
        FreeBytes(source);
        return Fail(m_record, "DeltaData::PatchIntoBuffer", "reading the base file failed");
    }

    // Up the chain, two buffers at a time; the top level writes the
    // caller's destination.
    uint64 sourceSize = static_cast<uint64>(baseSize);
    for (size_t i = levels.size(); i-- > 0;)
    {
        DeltaData* level = levels[i];
        uint8* out = i == 0 ? destination : AllocateBytes(level->m_targetSize);
        bool ok = out != nullptr;
        if (!ok)
            Fail(m_record, "DeltaData::PatchIntoBuffer", "no memory for a rebuilt level");
        else
            ok = level->PatchLevel(out, source, sourceSize);
        FreeBytes(source);
        source = nullptr;
        if (!ok)
        {
            if (i != 0)
                FreeBytes(out);
            return false;
        }
        if (i != 0)
        {
            source = out;
            sourceSize = level->m_targetSize;
        }
    }

    if (m_onPatchCompletion != nullptr)
    {
        m_record->Acquire();
        m_onPatchCompletion(destination, m_targetSize, m_record);
        m_record->Release();
    }
    return true;
}

bool DeltaData::PatchIntoAppliedBuffer()
{
    uint8* buffer = AllocateBytes(m_targetSize);
    if (buffer == nullptr)
        return Fail(m_record, "DeltaData::PatchIntoAppliedBuffer", "no memory for the rebuilt file");
    if (!PatchIntoBuffer(buffer))
    {
        FreeBytes(buffer);
        return false;
    }
    m_appliedBuffer = buffer;
    m_appliedSize = static_cast<uint32>(m_targetSize);
    return true;
}

bool DeltaData::Read(Kvasystem* layer, KvaParams* params)
{
    if (PresentsPatch(m_record))
        return PassDown(layer, params);
    const int64 position = params->position;
    const int32 size = params->size;
    params->size = 0;
    if (position < 0 || size < 0 || static_cast<uint64>(position) + static_cast<uint64>(size) > m_targetSize)
        return false;
    m_record->m_position = position;
    if (size == 0)
        return true;
    uint8* buffer = static_cast<uint8*>(params->buffer);
    if (m_appliedBuffer == nullptr)
    {
        if (position == 0 && static_cast<uint64>(size) == m_targetSize)
        {
            if (!PatchIntoBuffer(buffer))
                return false;
            params->size = size;
            m_record->m_position = position + size;
            return true;
        }
        if (!PatchIntoAppliedBuffer())
            return false;
    }
    if (static_cast<uint64>(position) + static_cast<uint64>(size) > m_appliedSize)
        return false;
    std::memcpy(buffer, m_appliedBuffer + position, static_cast<size_t>(size));
    params->size = size;
    m_record->m_position = position + size;
    return true;
}

// ---------------------------------------------------------------------------
// Writing

bool DeltaData::ProcessPatchHeader(const void* bytes, uint32 length)
{
    if (bytes == nullptr)
        return false;
    Quorvane::Patch::MemoryStream memory(bytes, length);
    System_Patch::PatchStream<const Quorvane::Patch::MemoryStream> chunks(memory);
    Quorvane::Patch::PatchChunk header;
    Quorvane::Patch::MD5Chunk md5;
    if (!chunks.ReadChunk(header) || !chunks.ReadChunk(md5))
        return Fail(m_record, "DeltaData::ProcessPatchHeader",
                    "the first write of a delta file must hold the PTCH and MD5_ chunks");
    m_writtenSourceSize = header.m_sourceSize;
    m_writtenDestSize = header.m_destSize;
    m_writtenSourceMD5 = md5.m_sourceMD5;
    m_writtenDestMD5 = md5.m_destMD5;
    return true;
}

bool DeltaData::WriteInit(uint32 size)
{
    System_SFile::ARCHIVEREC* archive = m_record->m_archive;
    if (archive == nullptr || Archive::Container(archive) == nullptr)
        return Fail(m_record, "DeltaData::WriteInit", "a delta file is written only into an archive");
    if (m_headerOffset < 0)
    {
        // Writes are bounded by the declared size; the first one may be
        // shorter, so the room covers the declared size as well.
        const int64 declared = m_record->m_blockEntry.fileSize;
        const uint64 patch = std::max<uint64>(size, declared > 0 ? static_cast<uint64>(declared) : 0);
        const uint64 reserve =
            DeltaReservationSize(patch, m_record->m_blockEntry.flags, Archive::SectorSize(archive));
        const int64 offset = archive->RequestWriteReservation(static_cast<int64>(reserve));
        if (offset < 0)
            return Fail(m_record, "DeltaData::WriteInit", "no room for the delta file");
        m_headerOffset = offset;
        m_reservedSize = reserve;
    }
    m_record->m_blockEntry.offset = m_headerOffset + k_metadataHeaderSize;
    if (m_record->m_handler != nullptr)
        m_record->m_handler->UpdateBaseOffset();
    return true;
}

// ---------------------------------------------------------------------------
// The layer

namespace
{
bool delta_close(Kvasystem* layer, KvaParams* params)
{
    KvaHandleRecord* record = params->record;
    // The archive must outlive the header write, after the layers below have
    // dropped the record's reference.
    System_SFile::ARCHIVEREC* archive = record->m_archive;
    Archive::AddInternalRef(archive);
    bool ok = PassDown(layer, params);
    DeltaData* data = DeltaOf(record);
    if (data != nullptr)
    {
        // A patch whose storing failed gets no header: the block stays what
        // the layers below made of it.
        if (!ok)
            data->m_written = 0;
        if (!ReleaseDeltaData(record, archive))
            ok = false;
    }
    Archive::RemoveInternalRef(archive);
    return ok;
}

bool delta_open(Kvasystem* layer, KvaParams* params)
{
    KvaHandleRecord* record = params->record;
    if (params->buffer == nullptr)
    {
        // A new delta file being written.
        if (!PassDown(layer, params))
            return false;
        if (InitializeDeltaData(record, nullptr))
            return true;
        KvaParams close;
        close.op = KvaOp::close;
        close.record = record;
        PassDown(layer, &close);
        return false;
    }

    KvaFileMetadata header;
    std::memcpy(&header, params->buffer, sizeof(header));
    bool ok = InitializeDeltaData(record, &header);
    if (ok)
    {
        const DeltaData* data = DeltaOf(record);
        if (DeltaNeedsOwnSectorTable(data->m_patchSize, data->m_targetSize,
                                     Archive::SectorSize(record->m_archive)))
            params->flags |= SFILE_OPEN_NO_PREALLOC_TABLE;
        ok = PassDown(layer, params);
        if (!ok)
            Fail(record, "delta_open", "the stored patch could not be opened");
    }
    if (ok && !PresentsPatch(record))
        ok = DeltaOf(record)->ReadInit(layer->next);
    if (ok)
        return true;
    // Nothing more works on this handle: every later operation fails.
    KvaParams close;
    close.op = KvaOp::close;
    close.record = record;
    Dispatch(&close);
    record->m_stack = FindIOStackManager(0);
    return false;
}

bool delta_read(Kvasystem* layer, KvaParams* params)
{
    DeltaData* data = DeltaOf(params->record);
    if (data == nullptr)
    {
        params->size = 0;
        return false;
    }
    return data->Read(layer, params);
}

bool delta_write(Kvasystem* layer, KvaParams* params)
{
    DeltaData* data = DeltaOf(params->record);
    if (data == nullptr || params->size < 0)
        return false;
    if (data->m_written == 0)
    {
        if (!data->ProcessPatchHeader(params->buffer, static_cast<uint32>(params->size)) ||
            !data->WriteInit(static_cast<uint32>(params->size)))
            return false;
    }
    const void* bytes = params->buffer;
    const uint32 size = static_cast<uint32>(params->size);
    const bool ok = PassDown(layer, params);
    data->m_written = ok ? 1 : 0;
    if (ok)
        data->m_writtenMD5.Process(bytes, size);
    return ok;
}

bool delta_getfilesize(Kvasystem*, KvaParams* params)
{
    const DeltaData* data = DeltaOf(params->record);
    if (data == nullptr)
        return false;
    params->position =
        static_cast<int64>(PresentsPatch(params->record) ? data->m_patchSize : data->m_targetSize);
    return true;
}
} // namespace

Kvasystem s_deltastack = {
    STACK_DELTA,       nullptr, delta_open, delta_close, delta_read, delta_write,
    nullptr, // flush
    delta_getfilesize,
    nullptr, // setfilesize
    nullptr, // setposition
    nullptr, // reload
    nullptr, // abandon
};
} // namespace System_Kavra
