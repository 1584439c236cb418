// Fuzz target of the sector decompressor. Input: the expected full size as
// 16-bit little-endian, then the stored block (mask byte and codec data).
// Whatever decodes must fit the capacity and survive a round trip through the
// compressor.

#include "Quorvane/Kavra.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace
{
using Quorvane::uint32;
using Quorvane::uint8;

void RoundTrip(const uint8* block, uint32 size)
{
    static const Quorvane::Kavra::CompressionAlgorithm k_everyCodec[] = {
        {Quorvane::Kavra::k_compressZlib, 0},        {Quorvane::Kavra::k_compressBzip2, 0},
        {Quorvane::Kavra::k_compressLzma, 0},        {Quorvane::Kavra::k_compressZeroRun, 0},
        {Quorvane::Kavra::k_compressZeroRunZlib, 0}, {Quorvane::Kavra::k_compressZeroRunBzip2, 0},
    };
    auto stored = std::make_unique<uint8[]>(size);
    uint32 storedSize = size;
    bool needsChecksum = false;
    if (!SComp_Compress(stored.get(), &storedSize, &needsChecksum, block, size,
                        sizeof(k_everyCodec) / sizeof(k_everyCodec[0]), k_everyCodec) ||
        storedSize > size)
    {
        __builtin_trap();
    }
    auto back = std::make_unique<uint8[]>(size);
    uint32 backSize = size;
    if (!SComp_Decompress(back.get(), &backSize, stored.get(), storedSize) || backSize != size ||
        std::memcmp(back.get(), block, size) != 0)
    {
        __builtin_trap();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size - 2 > 0xFFFFFFFFu)
    {
        return 0;
    }
    const uint32 capacity = static_cast<uint32>(data[0]) | (static_cast<uint32>(data[1]) << 8);
    const uint8* stored = data + 2;
    const uint32 storedSize = static_cast<uint32>(size - 2);

    // Exactly the capacity, so that the sanitizers see any write past it.
    auto out = std::make_unique<uint8[]>(capacity == 0 ? 1 : capacity);
    uint32 outSize = capacity;
    const bool ok = SComp_Decompress(out.get(), &outSize, stored, storedSize);
    if (ok && outSize > capacity)
    {
        __builtin_trap();
    }

    // The same block decoded in place must give the same answer.
    if (storedSize <= capacity)
    {
        auto inPlace = std::make_unique<uint8[]>(capacity);
        std::memcpy(inPlace.get(), stored, storedSize);
        uint32 inPlaceSize = capacity;
        const bool inPlaceOk = SComp_Decompress(inPlace.get(), &inPlaceSize, inPlace.get(), storedSize);
        if (inPlaceOk != ok ||
            (ok && (inPlaceSize != outSize || std::memcmp(inPlace.get(), out.get(), outSize) != 0)))
        {
            __builtin_trap();
        }
    }

    if (ok && outSize != 0 && outSize <= 16384)
    {
        RoundTrip(out.get(), outSize);
    }
    return 0;
}
