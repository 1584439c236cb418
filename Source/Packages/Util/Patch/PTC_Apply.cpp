// Transform dispatch, the copy transform and the run-length code.

#include "Packages/Util/Patch/PatchChunk.h"
#include "Quorvane/Memory.h"

#include <algorithm>
#include <cstring>

namespace
{
/// One control byte makes at most this many bytes, which bounds the raw
/// length that a run-length input of a given size can honestly claim.
constexpr unsigned long k_longestRun = 128;
} // namespace

namespace Quorvane::Patch
{
// Picks the decoder by the chunk's type and returns its result, so false means either an unknown
// type or a decoder that refused its input. The copy case never looks at the chunk's data, while
// the other three hand it on as the patch.
bool ApplyTransform(const TransformChunk& transform, void* destination, unsigned long destSize,
                    const void* source, unsigned long sourceSize)
{
    switch (transform.m_type)
    {
    case k_transformBSDP:
        return ApplyBSDiffPatch(transform.m_data, transform.m_dataSize, destination, destSize, source,
                                sourceSize);
    case k_transformBSD0:
        return ApplyRLEBSDiffPatch(transform.m_data, transform.m_dataSize, destination, destSize, source,
                                   sourceSize);
    case k_transformCOPY:
        // The destination is the source itself.
        if (destSize != sourceSize || (destSize != 0 && (destination == nullptr || source == nullptr)))
        {
            return false;
        }
        if (destSize != 0)
        {
            // The two buffers may overlap or be the same, which memcpy does not allow.
            std::memmove(destination, source, destSize);
        }
        return true;
    case k_transformCOUP:
        return ApplyCourgettePatch(transform.m_data, transform.m_dataSize, destination, destSize, source,
                                   sourceSize);
    default:
        return false;
    }
}

// Here the patch bytes are themselves the output and the source is ignored, whereas
// k_transformCOPY in ApplyTransform copies the source. The sizes must match exactly, and null
// pointers pass only when there is nothing to copy.
bool ApplyCopyPatch(const void* patch, unsigned long patchSize, void* destination, unsigned long destSize,
                    const void* /*source*/, unsigned long /*sourceSize*/)
{
    if (patchSize != destSize || (destSize != 0 && (patch == nullptr || destination == nullptr)))
    {
        return false;
    }
    if (destSize != 0)
    {
        std::memcpy(destination, patch, destSize);
    }
    return true;
}

// The patch is a 4-byte little-endian raw length followed by the runs. That length covers just the
// decoded patch, so it is passed on as it stands, unlike the stored length in PTCApply_BSDiff.
bool ApplyRLEBSDiffPatch(const void* patch, unsigned long patchSize, void* destination,
                         unsigned long destSize, const void* source, unsigned long sourceSize)
{
    if (patch == nullptr || patchSize < 4)
    {
        return false;
    }
    const uint8* bytes = static_cast<const uint8*>(patch);
    return System_Patch::ApplyRunLengthPacked(bytes + 4, patchSize - 4, System_Patch::ReadLE32(bytes),
                                              destination, destSize, source, sourceSize);
}

namespace BSDiff
{
// A control byte with the top bit set copies its low seven bits plus one literal bytes; without
// it, that many zeros are written. For example, 02 81 41 42 with a raw length of 5 gives 00 00 00
// 41 42.
bool DecodeRLE(const uint8* input, unsigned long inputSize, uint8* output, unsigned long rawLength)
{
    if ((inputSize != 0 && input == nullptr) || (rawLength != 0 && output == nullptr))
    {
        return false;
    }
    unsigned long in = 0;
    unsigned long out = 0;
    while (in < inputSize)
    {
        const uint8 control = input[in++];
        // Cuts a run at the end of the output: with 2 bytes left, control 07 writes 2 zeros
        // instead of 8. This also keeps out from passing rawLength, so the subtraction cannot
        // wrap.
        const unsigned long count = std::min<unsigned long>((control & 0x7Fu) + 1u, rawLength - out);
        if ((control & 0x80u) != 0)
        {
            // Compared with what is left, as in + count could overflow.
            if (count > inputSize - in)
            {
                return false;
            }
            std::memcpy(output + out, input + in, count);
            in += count;
        }
        else
        {
            std::memset(output + out, 0, count);
        }
        out += count;
    }
    // Input that ends before the output is full is a failure.
    return out == rawLength;
}

bool PTCApply_BSDiff(const void* patch, unsigned long patchSize, void* destination, unsigned long destSize,
                     const void* source, unsigned long sourceSize)
{
    // 32 bytes cover the 24-byte header and leave at least 8, enough for the stored length read
    // below.
    if (patch == nullptr || patchSize < 32)
    {
        return false;
    }
    const uint8* bytes = static_cast<const uint8*>(patch);
    const PATCHHDR header = ReadHeader(bytes);
    const uint8* data = bytes + PATCHHDR::k_bytes;
    const unsigned long dataSize = patchSize - PATCHHDR::k_bytes;
    switch (header.m_flags)
    {
    case k_flagBSDP:
        return ApplyBSDiffPatch(data, dataSize, destination, destSize, source, sourceSize);
    case k_flagBSD0:
    {
        // The stored raw length counts the 24-byte header as well.
        const uint32 stored = System_Patch::ReadLE32(data);
        // A smaller value would wrap to a huge length in the subtraction below. A stored 124 means
        // 100 raw bytes.
        if (stored < PATCHHDR::k_bytes)
        {
            return false;
        }
        return System_Patch::ApplyRunLengthPacked(data + 4, dataSize - 4, stored - PATCHHDR::k_bytes,
                                                  destination, destSize, source, sourceSize);
    }
    default:
        return false;
    }
}
} // namespace BSDiff
} // namespace Quorvane::Patch

namespace System_Patch
{
bool ApplyRunLengthPacked(const uint8* runs, unsigned long runsSize, unsigned long rawLength,
                          void* destination, unsigned long destSize, const void* source,
                          unsigned long sourceSize)
{
    // A raw length beyond what the runs can make is damage; refusing it here
    // keeps a few hostile bytes from asking for gigabytes.
    if (rawLength / k_longestRun > runsSize)
    {
        return false;
    }
    AutoReleaseBuffer raw(rawLength != 0 ? rawLength : 1);
    uint8* decoded = static_cast<uint8*>(raw.Get());
    // The patch is decoded in full before it is applied, so a failed decode leaves the destination
    // untouched.
    return BSDiff::DecodeRLE(runs, runsSize, decoded, rawLength) &&
           ApplyBSDiffPatch(decoded, rawLength, destination, destSize, source, sourceSize);
}
} // namespace System_Patch
