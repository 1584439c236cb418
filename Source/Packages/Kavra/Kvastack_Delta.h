// Private to the archive library: files stored as patches (delta files).
//
// A delta file's stored data is a 28-byte metadata header followed by a patch
// against an older copy of the same file (its base), which lies in another
// open archive. The metadata layer reads the header at open or at the first
// read and switches the file onto a stack with the delta layer; the delta
// layer finds the base by name and the source MD5 of the patch, and at the
// first read rebuilds the whole file in memory, one level after the other
// when the base is itself a delta file. The delta layer also writes delta
// files: the first write carries the patch's "PTCH" and "MD5_" chunks, and
// closing the file writes the metadata header in front of the stored patch.
//
// Header and patch are outside input: every size and field is checked, and
// damage fails the open or the read with a text on the error stack; it never
// reaches the assertion handler.
#pragma once

#include "Packages/Kavra/KavraStacksPriv.h"

#include "Quorvane/Util/Crypto.h"

#include <vector>

namespace System_Kavra
{
// ---------------------------------------------------------------------------
// The per-file metadata header

/// Extended flag of a delta file, the only kind of metadata in use.
constexpr uint32 IS_DELTA_FILE = 0x80000000u;

#pragma pack(push, 1)
/// The header in front of the stored data of a file with metadata; stored
/// raw (neither compressed nor enciphered), little-endian.
struct KvaFileMetadata
{
    /// 28.
    uint8 headerSize;
    uint8 reserved1;
    /// 0.
    uint8 version;
    uint8 reserved2;
    /// IS_DELTA_FILE.
    uint32 extendedFlags;
    /// Size of the data after the header, uncompressed (the patch).
    uint32 dataSize;
    /// MD5 of that data.
    Quorvane::Util::Digest<16> dataMD5;
};
#pragma pack(pop)
static_assert(sizeof(KvaFileMetadata) == 28, "the metadata header is 28 bytes");

constexpr uint32 k_metadataHeaderSize = sizeof(KvaFileMetadata);
/// Bytes read at the data offset to find the header.
constexpr uint32 k_metadataReadSize = 256;
/// Deepest chain of delta files over one plain base. A longer chain (or one
/// that leads back to itself) is refused at open.
constexpr int k_maxDeltaChain = 32;

/// Reads and checks the record's metadata header and replaces the record's
/// stack by the one with the delta layer, which it then opens. True at once
/// when the stack has no metadata layer (already done). False, with a text
/// on the error stack, for a header that cannot be read or is damaged.
bool ReadAndInitializeMetadata(KvaHandleRecord* record);

// ---------------------------------------------------------------------------
// The delta layer's state

/// Whether the sector offset table of a delta file's patch must not come
/// from the record's preallocation, which was sized for the rebuilt file: the
/// patch needs more sectors (rounded up) than the target.
bool DeltaNeedsOwnSectorTable(uint64 patchSize, uint64 targetSize, uint32 sectorSize);

/// The stored size that a reservation for a delta file must cover: the
/// header and the largest stored form of size bytes of patch (sector offset
/// table, every sector stored whole, sector checksum table).
uint64 DeltaReservationSize(uint64 size, uint32 blockFlags, uint32 sectorSize);

/// The per-file state of the delta layer (KvaHandleRecord::m_deltaData).
struct DeltaData
{
    using ApplyFunction = bool (*)(const void* patch, unsigned long patchSize, void* destination,
                                   unsigned long destSize, const void* source, unsigned long sourceSize,
                                   uint32 sourceCRC);
    using CompletionFunction = void (*)(const void* data, uint64 size, KvaHandleRecord* record);

    /// Data size of the metadata header (0 while the file is being written).
    uint32 m_patchSize = 0;
    /// The block entry's file size at open: the size of the rebuilt file.
    uint64 m_targetSize = 0;
    /// The result of the last write passed down (non-zero: data was written).
    uint32 m_written = 0;
    /// The rebuilt file, kept after a partial first read.
    uint8* m_appliedBuffer = nullptr;
    uint32 m_appliedSize = 0;
    KvaHandleRecord* m_record = nullptr;
    /// The opened base file (null until found).
    HSFILERecord* m_baseFile = nullptr;
    /// Where the metadata header lies (the block's data offset before the
    /// header was skipped); -1 while a new file has no place.
    int64 m_headerOffset = -1;
    /// From the "PTCH" and "MD5_" chunks of the first write.
    uint32 m_writtenSourceSize = 0;
    uint32 m_writtenDestSize = 0;
    Quorvane::Util::Digest<16> m_writtenSourceMD5;
    Quorvane::Util::Digest<16> m_writtenDestMD5;
    /// Bytes of the write reservation taken for the file.
    uint64 m_reservedSize = 0;
    /// MD5 of the patch bytes written, for the header.
    Quorvane::Util::MD5 m_writtenMD5;

    /// Applies one level; Quorvane::Patch::Apply unless a test replaces it.
    static ApplyFunction ApplyPatch;
    /// Called after a file was rebuilt, with the rebuilt bytes; none by default.
    static CompletionFunction m_onPatchCompletion;

    /// Finds the base file: the "MD5_" chunk of the patch (read through the
    /// layer below) names the base's MD5, and a base that is a delta file
    /// resolves its own chain.
    bool ReadInit(Kvasystem* below);
    /// The read operation of the delta layer.
    bool Read(Kvasystem* layer, KvaParams* params);
    /// Rebuilds the whole file into destination (target-size bytes).
    bool PatchIntoBuffer(uint8* destination);
    /// Rebuilds into the applied buffer.
    bool PatchIntoAppliedBuffer();
    /// Applies this level's patch to source (its base's bytes) into destination.
    bool PatchLevel(uint8* destination, const uint8* source, uint64 sourceSize);
    /// This file's level and those of the delta files below it, top first.
    bool AddPatchesToApply(std::vector<DeltaData*>& levels);
    /// Reads the "PTCH" and "MD5_" chunks from the first write's bytes.
    bool ProcessPatchHeader(const void* bytes, uint32 length);
    /// Places the file: reserves room for header and stored patch and moves
    /// the record's data offset behind the header.
    bool WriteInit(uint32 size);
};

/// Creates the record's delta data. With a header, the header is skipped in
/// the record: data offset + 28, stored size - 28, file size := the patch
/// size, so the layers below see exactly the stored patch. Fails (and creates
/// nothing) for a header without patch data or a block too small to hold it.
bool InitializeDeltaData(KvaHandleRecord* record, const KvaFileMetadata* header);
/// Finishes a written delta file (header written, block entry updated,
/// unused reservation given back) and destroys the record's delta data.
/// False only when the header could not be written.
bool ReleaseDeltaData(KvaHandleRecord* record, System_SFile::ARCHIVEREC* archive);

/// The layer record of a stack that holds the given layer flag and whose next
/// record does not (the layer itself); null when the stack has none.
Kvasystem* FindLayer(Kvasystem* stack, uint32 flag);
} // namespace System_Kavra
