// Applying a BSDIFF40 patch as this system stores it: a 32-byte header
// (magic, control length, difference length, destination size, each in the low
// four bytes of an 8-byte field), then the control block of 12-byte triples
// (x, y, z), the difference block and the extra block, all uncompressed. Every
// header and control value is a 32-bit sign-and-magnitude number.
//
// Each triple adds x difference bytes to x source bytes, copies y extra bytes,
// then moves the source position by z. x and y are lengths and must not be
// negative; z may be. Every length is checked against both the block it reads
// and the destination before a byte moves.

#include "Packages/Util/Patch/PatchChunk.h"

#include <algorithm>
#include <cstring>

namespace Quorvane::Patch
{
namespace
{
constexpr unsigned long k_headerBytes = 32;
constexpr unsigned long k_tripleBytes = 12;
/// Larger than any source can be; keeps the position arithmetic far from overflow.
constexpr int64 k_sourceLimit = int64(1) << 62;

using Vector = uint8 __attribute__((vector_size(16)));

/// out[i] = diff[i] + source[i] (bytewise, modulo 256) for i < count.
void AddBytes(uint8* out, const uint8* diff, const uint8* source, unsigned long count)
{
    unsigned long i = 0;
    for (; i + sizeof(Vector) <= count; i += sizeof(Vector))
    {
        Vector a;
        Vector b;
        std::memcpy(&a, diff + i, sizeof(Vector));
        std::memcpy(&b, source + i, sizeof(Vector));
        a += b;
        std::memcpy(out + i, &a, sizeof(Vector));
    }
    for (; i < count; ++i)
    {
        out[i] = static_cast<uint8>(diff[i] + source[i]);
    }
}
} // namespace

namespace BSDiff
{
int32 offtin(const uint8* bytes)
{
    const uint32 word = System_Patch::ReadLE32(bytes);
    const int32 magnitude = static_cast<int32>(word & 0x7FFFFFFFu);
    return (word & 0x80000000u) != 0 ? -magnitude : magnitude;
}
} // namespace BSDiff

bool ApplyBSDiffPatch(const void* patch, unsigned long patchSize, void* destination, unsigned long destSize,
                      const void* source, unsigned long sourceSize)
{
    if (patch == nullptr || patchSize < k_headerBytes || std::memcmp(patch, "BSDIFF40", 8) != 0)
    {
        return false;
    }
    if ((destSize != 0 && destination == nullptr) || (sourceSize != 0 && source == nullptr))
    {
        return false;
    }
    const uint8* bytes = static_cast<const uint8*>(patch);
    const int64 controlLength = BSDiff::offtin(bytes + 8);
    const int64 diffLength = BSDiff::offtin(bytes + 16);
    const int64 newSize = BSDiff::offtin(bytes + 24);
    if (controlLength < 0 || diffLength < 0 || newSize < 0 || static_cast<uint64>(newSize) != destSize)
    {
        return false;
    }
    // The three blocks must lie inside the patch; the extra block is the rest.
    const uint64 diffStart = k_headerBytes + static_cast<uint64>(controlLength);
    const uint64 extraStart = diffStart + static_cast<uint64>(diffLength);
    if (extraStart > patchSize)
    {
        return false;
    }
    const uint8* control = bytes + k_headerBytes;
    const uint8* diff = bytes + diffStart;
    const uint8* extra = bytes + extraStart;
    const uint64 controlEnd = static_cast<uint64>(controlLength);
    const uint64 diffEnd = static_cast<uint64>(diffLength);
    const uint64 extraEnd = patchSize - extraStart;

    uint8* out = static_cast<uint8*>(destination);
    const uint8* old = static_cast<const uint8*>(source);
    const int64 oldSize = static_cast<int64>(std::min<uint64>(sourceSize, k_sourceLimit));
    uint64 controlAt = 0;
    uint64 diffAt = 0;
    uint64 extraAt = 0;
    uint64 newAt = 0;
    int64 oldAt = 0; // may leave the source on either side; only bytes inside it are added

    while (newAt < destSize)
    {
        if (controlEnd - controlAt < k_tripleBytes)
        {
            return false;
        }
        const int64 x = BSDiff::offtin(control + controlAt);
        const int64 y = BSDiff::offtin(control + controlAt + 4);
        const int64 z = BSDiff::offtin(control + controlAt + 8);
        controlAt += k_tripleBytes;
        if (x < 0 || y < 0)
        {
            return false;
        }

        const uint64 ux = static_cast<uint64>(x);
        if (ux > destSize - newAt || ux > diffEnd - diffAt)
        {
            return false;
        }
        // Of the x bytes, [low, high) pair with source bytes; the rest keep the
        // difference byte.
        const int64 low = oldAt < 0 ? std::min(x, -oldAt) : 0;
        const int64 high = oldAt >= oldSize ? low : std::max(low, std::min(x, oldSize - oldAt));
        uint8* to = out + newAt;
        const uint8* from = diff + diffAt;
        std::memcpy(to, from, static_cast<size_t>(low));
        if (high > low)
        {
            AddBytes(to + low, from + low, old + (oldAt + low), static_cast<unsigned long>(high - low));
        }
        std::memcpy(to + high, from + high, static_cast<size_t>(x - high));
        newAt += ux;
        diffAt += ux;
        oldAt += x;

        const uint64 uy = static_cast<uint64>(y);
        if (uy > destSize - newAt || uy > extraEnd - extraAt)
        {
            return false;
        }
        std::memcpy(out + newAt, extra + extraAt, static_cast<size_t>(uy));
        newAt += uy;
        extraAt += uy;
        oldAt += z;
    }
    // A patch is only sound when it used every byte it carries.
    return controlAt == controlEnd && diffAt == diffEnd && extraAt == extraEnd;
}
} // namespace Quorvane::Patch
