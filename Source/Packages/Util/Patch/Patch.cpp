// Recognising a patch: the chunked form, then the legacy form.

#include "Packages/Util/Patch/PatchChunk.h"
#include "Quorvane/Util/Crypto.h"

#include <climits>

namespace Quorvane::Patch
{
using System_Patch::PatchStream;

namespace
{
// Turns a block of patch bytes into a Patch object and applies it to a source. CreatePatch tries
// V2Patch first and LegacyPatch second, and a reason left in the shared Error decides whether the
// second form is tried. Each form checks its headers in Create, so ApplyPatch works from fields
// already accepted. A Patch reads through its PatchBuffer, which it owns once creation succeeds.
// Apply runs the whole sequence in one call.
const char k_reasonNoMD5[] = "New style patch - couldn't find MD5 chunk";
const char k_reasonNoTransform[] = "New style patch - couldn't find transform chunk";
const char k_reasonTransformPastEnd[] = "New style patch - transform chunk runs past the end of the patch";
const char k_reasonTooShort[] = "Failed to read old-style header - too short?";
const char k_reasonHeaderSize[] = "Old style patch - header size mismatch";
const char k_reasonVersion[] = "Old style patch - version mismatch";
const char k_reasonFlags[] = "Old style patch - Invalid flag for transform type";
const char k_reasonUnknown[] = "Unknown patch type!";
const char k_reasonTooLarge[] = "Patch is too large";

constexpr uint16 k_legacyHeaderSize = 24;
constexpr uint8 k_legacyVersion = 4;
} // namespace

// ------------------------------------------------------------ Patch

Patch::Patch(PatchBuffer* buffer, uint32 checksumType) : m_buffer(buffer), m_checksumType(checksumType) {}

Patch::~Patch() = default;

Patch* Patch::GetPatch(const void* bytes, unsigned long size)
{
    Error error;
    return GetPatch(bytes, size, error);
}

// The PatchBuffer made here borrows the bytes without copying them, so they must stay valid for as
// long as the returned patch is used.
Patch* Patch::GetPatch(const void* bytes, unsigned long size, Error& error)
{
    error = Error();
    // PatchBuffer holds a 32-bit size. Without this test a size of 0x100000010 would be cut to 16
    // by the cast below.
    if (size > 0xFFFFFFFFul)
    {
        error.m_reason = k_reasonTooLarge;
        return nullptr;
    }
    return CreatePatch(new PatchBuffer(bytes, static_cast<uint32>(size)), error);
}

// Takes ownership of the buffer whatever the outcome: a failure deletes it on return, a success
// hands it to the patch. The buffer must therefore come from new.
Patch* Patch::CreatePatch(PatchBuffer* buffer, Error& error)
{
    std::unique_ptr<PatchBuffer> owned(buffer);
    error = Error();
    if (owned == nullptr)
    {
        error.m_reason = k_reasonUnknown;
        return nullptr;
    }
    std::unique_ptr<Patch> patch = V2Patch::Create(owned.get(), error);
    // A reason from V2Patch::Create means the input did start as a chunked patch but is damaged,
    // so that reason stands and the legacy form is not tried.
    if (patch == nullptr && !error.HasReason())
    {
        patch = LegacyPatch::Create(owned.get(), error);
        // A buffer whose first word is not the legacy header size is not a
        // legacy patch at all, so it is neither form.
        if (patch == nullptr && (!error.HasReason() || error.m_reason == k_reasonHeaderSize))
        {
            error.m_reason = k_reasonUnknown;
        }
    }
    if (patch != nullptr)
    {
        static_cast<void>(owned.release()); // the patch owns the input from here on
    }
    return patch.release(); // the caller owns the patch
}

// ------------------------------------------------------------ V2Patch

V2Patch::V2Patch(PatchBuffer* buffer, const PatchChunk& header, const MD5Chunk& md5,
                 const TransformChunk& transform, uint32 transformPosition)
    : Patch(buffer, k_checksumMD5), m_header(header), m_md5(md5), m_transform(transform),
      m_transformPosition(transformPosition)
{
    // The digests are copied into the base class because its getters read them there without
    // knowing which form the patch has.
    m_sourceMD5 = md5.m_sourceMD5;
    m_destMD5 = md5.m_destMD5;
}

// A null result without a reason means "not this form", while a null result with a reason means
// "this form, but broken". CreatePatch depends on the difference.
std::unique_ptr<V2Patch> V2Patch::Create(PatchBuffer* buffer, Error& error)
{
    if (buffer == nullptr)
    {
        return nullptr;
    }
    PatchStream<PatchBuffer> stream(*buffer);
    // The chunked form begins with its "PTCH" chunk; anything else is left to
    // the legacy form without a reason.
    PatchChunk header;
    if (!stream.ReadAt(0, header) || header.m_tag != k_tagPTCH)
    {
        return nullptr;
    }
    // One position serves both searches, so the transform chunk is looked for from the MD5 chunk
    // onwards and is not found if it comes before it.
    uint64 position = 0;
    MD5Chunk md5;
    if (!stream.FindChunk(position, md5))
    {
        error.m_reason = k_reasonNoMD5;
        return nullptr;
    }
    TransformChunk transform;
    if (!stream.FindChunk(position, transform))
    {
        error.m_reason = k_reasonNoTransform;
        return nullptr;
    }
    // The chunk's size covers its 12 bytes of fields and its data, all of
    // which must lie inside the patch.
    if (transform.m_size < TransformChunk::k_bytes || position > buffer->GetSize() ||
        transform.m_size > buffer->GetSize() - position)
    {
        error.m_reason = k_reasonTransformPastEnd;
        return nullptr;
    }
    // The size test above keeps this subtraction from wrapping. In a 100-byte patch with the
    // transform chunk at 56, a size of 44 just fits and leaves 32 bytes of data.
    transform.m_dataSize = transform.m_size - TransformChunk::k_bytes;
    return std::unique_ptr<V2Patch>(
        new V2Patch(buffer, header, md5, transform, static_cast<uint32>(position)));
}

// Pages the data in on demand. If that fails, the result is null and length is 0, so the two
// always agree.
const uint8* V2Patch::GetPatchData(uint32& length)
{
    const uint8* data = m_buffer->GetData(GetPatchDataOffset(), m_transform.m_dataSize);
    length = data != nullptr ? m_transform.m_dataSize : 0;
    return data;
}

bool V2Patch::ApplyPatch(const void* source, unsigned long sourceSize, void* destination,
                         unsigned long destSize)
{
    // The stored chunk has no data pointer, since Parse sets it to null. The pointer is filled in
    // on a local copy, which leaves the member as it was parsed.
    TransformChunk transform = m_transform;
    uint32 length = 0;
    transform.m_data = GetPatchData(length);
    if (transform.m_data == nullptr)
    {
        return false;
    }
    return ApplyTransform(transform, destination, destSize, source, sourceSize);
}

// ------------------------------------------------------------ LegacyPatch

namespace BSDiff
{
// Reads 24 bytes with no length check of its own, so the caller must have made sure they are
// there. Fields are put together byte by byte, so host byte order and alignment don't matter:
// bytes 18 00 in hex give a header size of 24.
PATCHHDR ReadHeader(const uint8* bytes)
{
    PATCHHDR header;
    header.m_headerSize = static_cast<uint16>(bytes[0] | (bytes[1] << 8));
    header.m_version = bytes[2];
    header.m_flags = bytes[3];
    header.m_sourceCRC = System_Patch::ReadLE32(bytes + 4);
    header.m_sourceSize = System_Patch::ReadLE32(bytes + 8);
    header.m_destSize = System_Patch::ReadLE32(bytes + 12);
    header.m_reserved[0] = System_Patch::ReadLE32(bytes + 16);
    header.m_reserved[1] = System_Patch::ReadLE32(bytes + 20);
    return header;
}

// Maps the legacy one-byte flag to the transform types the chunked form uses. Zero means no match,
// and IsLegacyPatch relies on that to reject unknown flags.
uint32 FlagsToTransformType(uint8 flags)
{
    switch (flags)
    {
    case k_flagCOPY:
        return k_transformCOPY;
    case k_flagBSDP:
        return k_transformBSDP;
    case k_flagBSD0:
        return k_transformBSD0;
    case k_flagCPOG:
        return k_transformCPOG;
    case k_flagCOUP:
        return k_transformCOUP;
    default:
        return 0;
    }
}
} // namespace BSDiff

LegacyPatch::LegacyPatch(PatchBuffer* buffer, const BSDiff::PATCHHDR& header)
    : Patch(buffer, k_checksumCRC), m_header(header),
      m_transformType(BSDiff::FlagsToTransformType(header.m_flags))
{
    m_sourceCRC = header.m_sourceCRC;
}

// The size is tested first because CreatePatch treats that mismatch as "not a legacy patch" and
// replaces its reason, while a wrong version or flag keeps its own.
bool LegacyPatch::IsLegacyPatch(const BSDiff::PATCHHDR& header, Error& error)
{
    if (header.m_headerSize != k_legacyHeaderSize)
    {
        error.m_reason = k_reasonHeaderSize;
        return false;
    }
    if (header.m_version != k_legacyVersion)
    {
        error.m_reason = k_reasonVersion;
        return false;
    }
    if (BSDiff::FlagsToTransformType(header.m_flags) == 0)
    {
        error.m_reason = k_reasonFlags;
        return false;
    }
    return true;
}

// Asking for the header's bytes also proves that the buffer is at least that long, which the later
// subtractions of the header size rely on.
std::unique_ptr<LegacyPatch> LegacyPatch::Create(PatchBuffer* buffer, Error& error)
{
    const uint8* bytes = buffer != nullptr ? buffer->GetData(0, BSDiff::PATCHHDR::k_bytes) : nullptr;
    if (bytes == nullptr)
    {
        error.m_reason = k_reasonTooShort;
        return nullptr;
    }
    const BSDiff::PATCHHDR header = BSDiff::ReadHeader(bytes);
    if (!IsLegacyPatch(header, error))
    {
        return nullptr;
    }
    return std::unique_ptr<LegacyPatch>(new LegacyPatch(buffer, header));
}

const uint8* LegacyPatch::GetPatchData(uint32& length)
{
    const uint8* all = m_buffer->GetData();
    if (all == nullptr)
    {
        length = 0;
        return nullptr;
    }
    // Cannot wrap, because Create accepts no buffer shorter than the header.
    length = static_cast<uint32>(m_buffer->GetSize() - BSDiff::PATCHHDR::k_bytes);
    return all + BSDiff::PATCHHDR::k_bytes;
}

bool LegacyPatch::ApplyPatch(const void* source, unsigned long sourceSize, void* destination,
                             unsigned long destSize)
{
    // The source must match the header's size exactly, but the destination only has to be large
    // enough. The order matters: the null test comes before the CRC, so the CRC never reads a null
    // source of non-zero size.
    if (destSize < m_header.m_destSize || sourceSize != m_header.m_sourceSize ||
        (sourceSize != 0 && source == nullptr) ||
        Util::CRC32(source, std::size_t{sourceSize}) != m_header.m_sourceCRC)
    {
        return false;
    }
    const uint8* whole = m_buffer->GetData();
    if (whole == nullptr)
    {
        return false;
    }
    const unsigned long size = m_buffer->GetSize();
    const uint8* data = whole + BSDiff::PATCHHDR::k_bytes;
    const unsigned long dataSize = size - BSDiff::PATCHHDR::k_bytes;
    // The header's destination size is what the patch makes; the caller's
    // buffer may be larger.
    switch (m_transformType)
    {
    // These two, like Courgette below, are given the whole patch with its header, whereas the copy
    // types get only the payload behind it.
    case k_transformBSDP:
    case k_transformBSD0:
        return BSDiff::PTCApply_BSDiff(whole, size, destination, m_header.m_destSize, source, sourceSize);
    case k_transformCOPY:
    case k_transformCPOG:
        // The payload must be the whole destination, no more and no less.
        return ApplyCopyPatch(data, dataSize, destination, m_header.m_destSize, source, sourceSize);
    case k_transformCOUP:
        return BSDiff::PTCApply_Courgette(whole, size, destination, m_header.m_destSize, source, sourceSize);
    default:
        return false;
    }
}

// ------------------------------------------------------------ Apply

bool Apply(const void* patch, unsigned long patchSize, void* destination, unsigned long destSize,
           const void* source, unsigned long sourceSize, uint32 /*sourceCRC*/)
{
    // The temporary patch and its buffer are deleted on return. The sourceCRC argument is ignored;
    // a legacy patch is checked against the CRC in its own header.
    std::unique_ptr<Patch> recognised(Patch::GetPatch(patch, patchSize));
    return recognised != nullptr && recognised->ApplyPatch(source, sourceSize, destination, destSize);
}
} // namespace Quorvane::Patch
