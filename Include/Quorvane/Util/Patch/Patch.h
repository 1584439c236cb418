// Patches: rebuild a file (the destination) from an older file (the source)
// and a patch.
//
// Two patch forms are recognised: the chunked form, a "PTCH" chunk followed by
// "MD5_" and "XFRM" chunks, and the legacy form with a fixed 24-byte header.
// Each carries one transform: a BSDIFF40 bytewise difference (plain, or packed
// with a run-length code), a copy, or a Courgette transform, which this
// library refuses.
//
// Patch bytes are outside input. Every length and offset read from them is
// checked against the buffers it refers to; damaged data makes the call fail
// (false or null) and never reaches the assertion handler. A failed apply may
// leave partial output in the destination. The destination must not overlap
// the patch bytes or the source.
//
// A patch object and its buffer belong to one thread at a time; the free
// functions keep no state.
#pragma once

#include "Quorvane/Types.h"
#include "Quorvane/Util/Crypto.h"

#include <memory>
#include <string>

namespace Quorvane::Patch
{
/// A four-character tag as stored: its ASCII bytes in reading order, read as
/// one little-endian 32-bit word.
constexpr uint32 MakeTag(const char (&text)[5])
{
    return static_cast<uint32>(static_cast<uint8>(text[0])) |
           (static_cast<uint32>(static_cast<uint8>(text[1])) << 8) |
           (static_cast<uint32>(static_cast<uint8>(text[2])) << 16) |
           (static_cast<uint32>(static_cast<uint8>(text[3])) << 24);
}

// Chunk tags of the chunked form.
constexpr uint32 k_tagPTCH = MakeTag("PTCH");
constexpr uint32 k_tagMD5 = MakeTag("MD5_");
constexpr uint32 k_tagXFRM = MakeTag("XFRM");

// Transform types.
/// A BSDIFF40 patch.
constexpr uint32 k_transformBSDP = MakeTag("BSDP");
/// A BSDIFF40 patch packed with the run-length code.
constexpr uint32 k_transformBSD0 = MakeTag("BSD0");
/// The destination is the source (chunked form) or the patch data (legacy form).
constexpr uint32 k_transformCOPY = MakeTag("COPY");
/// Legacy form only: the destination is the patch data.
constexpr uint32 k_transformCPOG = MakeTag("CPOG");
/// Courgette: recognised and refused.
constexpr uint32 k_transformCOUP = MakeTag("COUP");

/// Checksum kinds of a patch's input: CRC-32 (legacy form) or MD5 (chunked form).
constexpr uint32 k_checksumCRC = 0;
constexpr uint32 k_checksumMD5 = 1;

// ------------------------------------------------------------ input streams

/// Abstract source of patch bytes.
class IStream
{
public:
    virtual ~IStream();
    virtual unsigned long GetSize() const = 0;
    /// Copies length bytes from offset to destination; false when any of them
    /// lies past the end or cannot be read.
    virtual bool ReadP(unsigned long offset, unsigned char* destination, unsigned long length) const = 0;
};

/// A byte range in memory that the caller keeps alive.
class MemoryStream final : public IStream
{
public:
    MemoryStream(const void* data, unsigned long size);
    unsigned long GetSize() const override;
    bool ReadP(unsigned long offset, unsigned char* destination, unsigned long length) const override;

private:
    const unsigned char* m_data;
    unsigned long m_size;
};

/// Size 0; every read fails. One shared instance.
class NullStream final : public IStream
{
public:
    static const NullStream& Instance();
    unsigned long GetSize() const override;
    bool ReadP(unsigned long offset, unsigned char* destination, unsigned long length) const override;

private:
    NullStream() = default;
};

// ------------------------------------------------------------ patch buffer

/// The bytes of one patch, read from a stream on demand or lent by the caller.
/// Bytes are present from the start up to a mark that only moves forward.
class PatchBuffer
{
public:
    /// Over a stream that must outlive the buffer: owns a buffer of the
    /// stream's size and fills it as bytes are asked for. A stream of 4 GiB or
    /// more gives an empty buffer, which no form recognises.
    explicit PatchBuffer(const IStream& stream);
    /// Over caller memory that must outlive the buffer: not owned, every byte
    /// present, the NullStream as its stream.
    PatchBuffer(const void* data, uint32 size);
    ~PatchBuffer();
    PatchBuffer(const PatchBuffer&) = delete;
    PatchBuffer& operator=(const PatchBuffer&) = delete;

    /// Makes the bytes up to offset + length present. False when that range
    /// ends past the buffer or the stream read fails (the mark then stays).
    bool PageIn(unsigned long offset, unsigned long length);
    /// Pages in and returns the address of offset; null when PageIn fails.
    const uint8* GetData(unsigned long offset, unsigned long length);
    /// Pages in every byte and returns the start; null when that fails.
    const uint8* GetData();
    /// Pages in and copies length bytes from offset; false past the end.
    bool ReadP(unsigned long offset, unsigned char* destination, unsigned long length);
    unsigned long GetSize() const { return m_size; }

private:
    uint32 m_present;        // bytes present, counted from the start
    uint8* m_data;           // the bytes
    uint32 m_size;           // size of the patch
    bool m_owned;            // m_data belongs to the buffer
    const IStream* m_stream; // where missing bytes come from
};

// ------------------------------------------------------------ chunk records

/// The header every chunk starts with: tag and size of the whole chunk.
struct Chunk
{
    static constexpr uint32 k_bytes = 8;
    uint32 m_tag = 0;
    uint32 m_size = 0;
};

/// "PTCH": 16 bytes; its size field holds the size of the whole patch.
struct PatchChunk
{
    static constexpr uint32 k_tag = k_tagPTCH;
    static constexpr uint32 k_bytes = 16;
    uint32 m_tag = 0;
    uint32 m_patchSize = 0;
    uint32 m_sourceSize = 0;
    uint32 m_destSize = 0;
};

/// "MD5_": 40 bytes, the digests of the source and of the destination.
struct MD5Chunk
{
    static constexpr uint32 k_tag = k_tagMD5;
    static constexpr uint32 k_bytes = 40;
    uint32 m_tag = 0;
    uint32 m_size = 0;
    Util::Digest<16> m_sourceMD5;
    Util::Digest<16> m_destMD5;
};

/// "XFRM": 12 bytes of fields, then the transform data (m_size - 12 bytes).
struct TransformChunk
{
    static constexpr uint32 k_tag = k_tagXFRM;
    static constexpr uint32 k_bytes = 12;
    uint32 m_tag = 0;
    uint32 m_size = 0;
    uint32 m_type = 0;
    /// The transform data inside the patch buffer; null until paged in.
    const uint8* m_data = nullptr;
    uint32 m_dataSize = 0;
};

/// Why a recognition failed; no reason means "not this form".
struct Error
{
    const char* m_reason = nullptr;

    bool HasReason() const { return m_reason != nullptr; }
    /// The reason text, "" when there is none.
    const char* Reason() const { return m_reason != nullptr ? m_reason : ""; }
};

// ------------------------------------------------------------ patches

/// A recognised patch. It owns its PatchBuffer.
///
/// The two builds of the core differ in how a patch's input checksum is
/// reached: the launcher's build has GetCRC, GetMD5 and GetChecksumType, the
/// installer's build has VerifyInput instead. Each is defined only in its
/// build, so calling one from the other build does not link.
class Patch
{
public:
    virtual ~Patch();
    Patch(const Patch&) = delete;
    Patch& operator=(const Patch&) = delete;

    virtual uint32 GetSourceSize() const = 0;
    virtual uint32 GetDestSize() const = 0;
    virtual uint32 GetTransformType() const = 0;
    /// "v2patch" or "legacy".
    virtual const char* GetPatchClass() const = 0;
    /// The transform data (pages it in) and its length; null when it cannot be read.
    virtual const uint8* GetPatchData(uint32& length) = 0;
    virtual uint32 GetPatchDataOffset() const = 0;
    /// Writes the destination from the source.
    virtual bool ApplyPatch(const void* source, unsigned long sourceSize, void* destination,
                            unsigned long destSize) = 0;

    // Launcher build only.
    /// Legacy form: the header's CRC-32 of the source; chunked form: 0.
    uint32 GetCRC() const;
    /// Chunked form: the destination's MD5; legacy form: 16 zero bytes.
    const Util::Digest<16>& GetMD5() const;
    /// k_checksumMD5 for the chunked form, k_checksumCRC for the legacy form.
    uint32 GetChecksumType() const;

    // Installer build only.
    /// True when size bytes of data are the input this patch was made for (by
    /// the MD5 of the "MD5_" chunk or the CRC-32 of the legacy header). On a
    /// mismatch message becomes "(MD5 mismatch: expected 0x..., actual 0x...)"
    /// or "(CRC mismatch: expected 0x..., actual 0x...)"; on a match it is
    /// left as it was. Null data counts as no bytes.
    bool VerifyInput(const void* data, unsigned long size, std::string& message) const;

    /// Recognises the patch in size bytes that the caller keeps alive for the
    /// life of the patch; null when neither form fits.
    static Patch* GetPatch(const void* bytes, unsigned long size);
    static Patch* GetPatch(const void* bytes, unsigned long size, Error& error);
    /// Recognises the patch in buffer and takes ownership of it (it is
    /// destroyed when recognition fails). Tries the chunked form, then the
    /// legacy form; error gets the reason of a failure.
    static Patch* CreatePatch(PatchBuffer* buffer, Error& error);

protected:
    Patch(PatchBuffer* buffer, uint32 checksumType);

    std::unique_ptr<PatchBuffer> m_buffer;
    uint32 m_checksumType;
    uint32 m_sourceCRC = 0;       // legacy form
    Util::Digest<16> m_sourceMD5; // chunked form
    Util::Digest<16> m_destMD5;   // chunked form
};

/// The chunked form.
class V2Patch final : public Patch
{
public:
    /// A patch over buffer, which it then owns; null when buffer does not begin
    /// with a "PTCH" chunk (no reason) or lacks one of its chunks (a reason).
    /// On failure buffer stays the caller's.
    static std::unique_ptr<V2Patch> Create(PatchBuffer* buffer, Error& error);

    uint32 GetSourceSize() const override { return m_header.m_sourceSize; }
    uint32 GetDestSize() const override { return m_header.m_destSize; }
    uint32 GetTransformType() const override { return m_transform.m_type; }
    const char* GetPatchClass() const override { return "v2patch"; }
    const uint8* GetPatchData(uint32& length) override;
    uint32 GetPatchDataOffset() const override { return m_transformPosition + TransformChunk::k_bytes; }
    bool ApplyPatch(const void* source, unsigned long sourceSize, void* destination,
                    unsigned long destSize) override;

    const PatchChunk& GetPatchChunk() const { return m_header; }
    const MD5Chunk& GetMD5Chunk() const { return m_md5; }

private:
    V2Patch(PatchBuffer* buffer, const PatchChunk& header, const MD5Chunk& md5,
            const TransformChunk& transform, uint32 transformPosition);

    PatchChunk m_header;
    MD5Chunk m_md5;
    TransformChunk m_transform;
    uint32 m_transformPosition;
};

namespace BSDiff
{
/// The legacy form's 24-byte header, as read from its little-endian bytes.
struct PATCHHDR
{
    static constexpr uint32 k_bytes = 24;
    uint16 m_headerSize = 0; // must be 24
    uint8 m_version = 0;     // must be 4
    uint8 m_flags = 0;       // one of the k_flag values
    uint32 m_sourceCRC = 0;  // zlib CRC-32 of the source
    uint32 m_sourceSize = 0;
    uint32 m_destSize = 0;
    uint32 m_reserved[2] = {};
};

/// Legacy transform flags.
constexpr uint8 k_flagCOPY = 1;
constexpr uint8 k_flagBSDP = 2;
constexpr uint8 k_flagBSD0 = 4;
constexpr uint8 k_flagCPOG = 16;
constexpr uint8 k_flagCOUP = 32;

/// Reads the header from 24 bytes.
PATCHHDR ReadHeader(const uint8* bytes);
/// The transform tag of a legacy flag value; 0 for any other value.
uint32 FlagsToTransformType(uint8 flags);
/// A 32-bit sign-and-magnitude value: bit 31 the sign, bits 0-30 the magnitude.
int32 offtin(const uint8* bytes);
/// Decodes the runs of the run-length code (the bytes after its raw length)
/// into exactly rawLength bytes at output. False unless the runs make exactly
/// rawLength bytes; a literal run that goes past the input fails.
bool DecodeRLE(const uint8* input, unsigned long inputSize, uint8* output, unsigned long rawLength);
/// Applies a whole legacy patch (header included) whose flags are BSDP or BSD0.
bool PTCApply_BSDiff(const void* patch, unsigned long patchSize, void* destination, unsigned long destSize,
                     const void* source, unsigned long sourceSize);
/// Refuses a legacy Courgette patch (see ApplyCourgettePatch).
bool PTCApply_Courgette(const void* patch, unsigned long patchSize, void* destination, unsigned long destSize,
                        const void* source, unsigned long sourceSize);
} // namespace BSDiff

/// The legacy form.
class LegacyPatch final : public Patch
{
public:
    /// A patch over buffer, which it then owns; null with a reason when the
    /// buffer is too short or its header is not a legacy header. On failure
    /// buffer stays the caller's.
    static std::unique_ptr<LegacyPatch> Create(PatchBuffer* buffer, Error& error);
    /// Checks a header; sets the reason and returns false when it is not valid.
    static bool IsLegacyPatch(const BSDiff::PATCHHDR& header, Error& error);

    uint32 GetSourceSize() const override { return m_header.m_sourceSize; }
    uint32 GetDestSize() const override { return m_header.m_destSize; }
    uint32 GetTransformType() const override { return m_transformType; }
    const char* GetPatchClass() const override { return "legacy"; }
    const uint8* GetPatchData(uint32& length) override;
    uint32 GetPatchDataOffset() const override { return BSDiff::PATCHHDR::k_bytes; }
    /// Fails unless destSize is at least the header's destination size,
    /// sourceSize equals the header's source size and the source's CRC-32
    /// equals the header's.
    bool ApplyPatch(const void* source, unsigned long sourceSize, void* destination,
                    unsigned long destSize) override;

    const BSDiff::PATCHHDR& GetHeader() const { return m_header; }

private:
    LegacyPatch(PatchBuffer* buffer, const BSDiff::PATCHHDR& header);

    BSDiff::PATCHHDR m_header;
    uint32 m_transformType;
};

// ------------------------------------------------------------ entry points

/// Recognises the patch, applies it from source to destination and destroys
/// it. sourceCRC is accepted and not used.
bool Apply(const void* patch, unsigned long patchSize, void* destination, unsigned long destSize,
           const void* source, unsigned long sourceSize, uint32 sourceCRC);

/// Applies the transform of an "XFRM" chunk whose data is paged in: "BSDP",
/// "BSD0", "COPY" (source to destination when their sizes are equal); it
/// refuses "COUP" and every other type.
bool ApplyTransform(const TransformChunk& transform, void* destination, unsigned long destSize,
                    const void* source, unsigned long sourceSize);

/// Applies a BSDIFF40 patch: destSize must be the destination size in its
/// header, and every block must be used exactly to its end.
bool ApplyBSDiffPatch(const void* patch, unsigned long patchSize, void* destination, unsigned long destSize,
                      const void* source, unsigned long sourceSize);
/// Decodes the run-length code (a u32 raw length, then runs) and applies the
/// BSDIFF40 patch it gives.
bool ApplyRLEBSDiffPatch(const void* patch, unsigned long patchSize, void* destination,
                         unsigned long destSize, const void* source, unsigned long sourceSize);
/// Copies the patch data to the destination when patchSize equals destSize.
bool ApplyCopyPatch(const void* patch, unsigned long patchSize, void* destination, unsigned long destSize,
                    const void* source, unsigned long sourceSize);
/// Courgette is not part of this build: pushes "Courgette support isn't
/// included in this build, please recompile with Courgette support enabled."
/// onto the calling thread's error stack (category 4) and fails.
bool ApplyCourgettePatch(const void* patch, unsigned long patchSize, void* destination,
                         unsigned long destSize, const void* source, unsigned long sourceSize);
} // namespace Quorvane::Patch
