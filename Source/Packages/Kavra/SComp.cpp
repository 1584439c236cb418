// Sector compression dispatcher: the mask byte, the codec chains, the scratch
// pool of one Compress call, and the per-thread zlib arena.

#include "Packages/Kavra/SCompPriv.h"

#include "Packages/Kavra/SCompCodecs.h"
#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/Memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace System_SComp
{
namespace
{
using Quorvane::Kavra::CompressionAlgorithm;

/// Error-stack category of the archive library.
constexpr int k_errorCategory = Quorvane::Debug::k_categoryKavra;

using CompressFunction = void (*)(uint8*, uint32*, const uint8*, uint32, uint8);
using DecompressFunction = bool (*)(uint8*, uint32*, const uint8*, uint32);

struct Codec
{
    CompressFunction m_compress;
    DecompressFunction m_decompress;
    /// The most bytes one input byte can turn into. Buffers for a stage's
    /// output follow this and the stored size, never only the size that the
    /// (possibly damaged) data claims.
    uint64 m_maxExpansion;
};

// deflate: a 258-byte match in one bit of a stream of such matches, 1032:1.
// DCL: a 518-byte copy takes at least 22 bits. Zero runs: one control byte
// gives at most 130 zeros. bzip2: a block of some 24 bytes can hold 900,000
// symbols that each expand up to 51 times. LZMA: a 273-byte repeated match
// can cost about a third of a bit with the coder's 11-bit probabilities.
constexpr Codec k_zlib = {ZlibCompress, ZlibDecompress, 1032};
constexpr Codec k_pkware = {PkwareCompress, PkwareDecompress, 256};
constexpr Codec k_bzip2 = {Bzip2Compress, Bzip2Decompress, uint64{1} << 22};
constexpr Codec k_lzma = {LzmaCompress, LzmaDecompress, 16384};
constexpr Codec k_zeroRun = {RLEZeroCompress, RLEZeroDecompress, 130};

/// Headers and trailers that a stage may carry beyond its expansion.
constexpr uint64 k_stageOverhead = 4096;

uint64 MaxStageOutput(const Codec& codec, uint64 inSize)
{
    return inSize * codec.m_maxExpansion + k_stageOverhead;
}

/// One recognised mask: the codecs in compression order (decompression runs
/// them backwards) and whether its stored form wants a sector checksum.
struct Chain
{
    uint8 m_mask;
    const Codec* m_first;
    const Codec* m_second;
    bool m_needsChecksum;
};

constexpr Chain k_chains[] = {
    {Quorvane::Kavra::k_compressZlib, &k_zlib, nullptr, false},
    {Quorvane::Kavra::k_compressPkware, &k_pkware, nullptr, true},
    {Quorvane::Kavra::k_compressBzip2, &k_bzip2, nullptr, false},
    {Quorvane::Kavra::k_compressLzma, &k_lzma, nullptr, false},
    {Quorvane::Kavra::k_compressZeroRun, &k_zeroRun, nullptr, true},
    {Quorvane::Kavra::k_compressZeroRunZlib, &k_zeroRun, &k_zlib, true},
    {Quorvane::Kavra::k_compressZeroRunBzip2, &k_zeroRun, &k_bzip2, true},
};

const Chain* FindChain(uint8 mask)
{
    for (const Chain& chain : k_chains)
    {
        if (chain.m_mask == mask)
        {
            return &chain;
        }
    }
    return nullptr;
}

bool RangesOverlap(const void* a, size_t aSize, const void* b, size_t bSize)
{
    const auto aStart = reinterpret_cast<std::uintptr_t>(a);
    const auto bStart = reinterpret_cast<std::uintptr_t>(b);
    return aSize != 0 && bSize != 0 && aStart < bStart + bSize && bStart < aStart + aSize;
}

/// One compression stage. Its capacity is one byte less than its input, so a
/// stage that succeeds has saved at least two bytes.
bool RunCompressStage(const Codec& codec, uint8* out, uint32* outSize, const uint8* in, uint32 inSize,
                      uint8 level)
{
    // No codec can say anything about a block of three bytes in one byte.
    if (inSize < 3)
    {
        return false;
    }
    const uint32 capacity = inSize - 1;
    uint32 size = capacity;
    codec.m_compress(out, &size, in, inSize, level);
    if (size >= capacity)
    {
        return false;
    }
    *outSize = size;
    return true;
}

/// Up to three chunks of one block's size: the best result, the candidate and
/// the intermediate output of a two-codec chain, for as long as they are needed
/// at once.
class SimplePool
{
public:
    SimplePool(uint32 chunkSize, uint32 chunkCount)
        : m_area(static_cast<unsigned long>(chunkSize) * chunkCount), m_chunkSize(chunkSize),
          m_chunkCount(chunkCount)
    {
        QVN_ASSERTM(chunkCount < 32, "chunkCount = %d", static_cast<int>(chunkCount));
        if (chunkCount != 0 && chunkSize != 0)
        {
            m_base = m_area.Data();
        }
    }

    /// A free chunk, or null (after the assertion) when none is left.
    uint8* Acquire()
    {
        for (uint32 i = 0; i < m_chunkCount && m_base != nullptr; ++i)
        {
            if ((m_inUse & (1u << i)) == 0)
            {
                m_inUse |= 1u << i;
                return m_base + static_cast<size_t>(i) * m_chunkSize;
            }
        }
        QVN_ASSERTM(!"pool ran out of entries!", "chunkCount = %d", static_cast<int>(m_chunkCount));
        return nullptr;
    }

    void Release(uint8* chunk)
    {
        if (chunk == nullptr)
        {
            return;
        }
        const auto base = reinterpret_cast<std::uintptr_t>(m_base);
        const auto address = reinterpret_cast<std::uintptr_t>(chunk);
        const std::uintptr_t offset = address - base;
        const bool isChunk = m_base != nullptr && m_chunkSize != 0 && address >= base &&
                             offset % m_chunkSize == 0 && offset / m_chunkSize < m_chunkCount;
        QVN_ASSERTM(isChunk, "freed a non-pool entry!");
        if (isChunk)
        {
            m_inUse &= ~(1u << (offset / m_chunkSize));
        }
    }

private:
    ScratchArea m_area;
    uint8* m_base = nullptr;
    uint32 m_chunkSize;
    uint32 m_chunkCount;
    uint32 m_inUse = 0;
};

struct ArenaDeleter
{
    void operator()(ZlibAllocBuffer* arena) const { Quorvane::Memory::Free(arena); }
};

thread_local std::unique_ptr<ZlibAllocBuffer, ArenaDeleter> t_zlibArena;

bool IsSingleCodecMask(uint8 mask)
{
    const Chain* chain = FindChain(mask);
    return chain != nullptr && chain->m_second == nullptr;
}
} // namespace

void ReportError(int code, const char* text)
{
    Quorvane::File::AddToLastErrorStack(code, text, k_errorCategory);
}

ZlibAllocBuffer* GetThreadSafeZlibAllocBuffer()
{
    if (!t_zlibArena)
    {
        // Not zeroed: every codec call starts from the cursor's reset.
        auto* arena = static_cast<ZlibAllocBuffer*>(Quorvane::Memory::Allocate(sizeof(ZlibAllocBuffer)));
        arena->m_cursor = arena->m_storage;
        t_zlibArena.reset(arena);
    }
    return t_zlibArena.get();
}

void DeleteZlibAllocBuffer()
{
    t_zlibArena.reset();
}

void* ZlibAlloc(void* opaque, unsigned int items, unsigned int size)
{
    auto* arena = static_cast<ZlibAllocBuffer*>(opaque);
    // Multiples of 16 keep every block aligned for the structures zlib puts there.
    const size_t bytes = (static_cast<size_t>(items) * size + 15) & ~static_cast<size_t>(15);
    const size_t left = static_cast<size_t>(arena->m_storage + k_zlibArenaBytes - arena->m_cursor);
    if (bytes < left)
    {
        void* block = arena->m_cursor;
        arena->m_cursor += bytes;
        return block;
    }
    return Quorvane::Memory::Allocate(bytes);
}

void ZlibFree(void* opaque, void* address)
{
    auto* arena = static_cast<ZlibAllocBuffer*>(opaque);
    auto* bytes = static_cast<uint8*>(address);
    if (bytes == nullptr || (bytes >= arena->m_storage && bytes < arena->m_storage + k_zlibArenaBytes))
    {
        return;
    }
    Quorvane::Memory::Free(address);
}

bool Compress(void* destAddress, uint32* destsize, bool* needsChecksum, const void* sourceAddress,
              uint32 sourcesize, uint32 count, const CompressionAlgorithm* algorithms)
{
    QVN_ASSERT(destsize != nullptr);
    QVN_ASSERT(needsChecksum != nullptr);
    QVN_ASSERT(count == 0 || algorithms != nullptr);
    QVN_ASSERT(*destsize >= sourcesize);
    auto* dest = static_cast<uint8*>(destAddress);
    const auto* source = static_cast<const uint8*>(sourceAddress);

    *needsChecksum = false;
    if (count == 0)
    {
        if (dest != source && sourcesize != 0)
        {
            std::memmove(dest, source, sourcesize);
        }
        *destsize = sourcesize;
        *needsChecksum = true;
        return true;
    }

    const bool overlap = RangesOverlap(source, sourcesize, dest, *destsize);
    const bool several = count > 1;
    bool chained = false;
    for (uint32 i = 0; i < count; ++i)
    {
        chained = chained || !IsSingleCodecMask(algorithms[i].m_mask);
    }
    SimplePool pool(sourcesize, uint32{overlap} + uint32{several} + uint32{chained});

    const uint8* best = source;
    uint32 bestSize = sourcesize;
    const Chain* bestChain = nullptr;
    bool bestInPool = false;

    for (uint32 i = 0; i < count; ++i)
    {
        const CompressionAlgorithm& entry = algorithms[i];
        const Chain* chain = FindChain(entry.m_mask);
        if (chain == nullptr)
        {
            ReportError(entry.m_mask, "System_SComp::Compress - Unrecognized Compression Type");
            return false;
        }
        if (sourcesize < 3)
        {
            continue; // too small for any codec to gain two bytes
        }

        const bool candidateIsDest = !overlap && best != dest;
        uint8* candidate = candidateIsDest ? dest : pool.Acquire();
        uint8* intermediate = chain->m_second != nullptr ? pool.Acquire() : nullptr;
        bool won = false;
        if (candidate != nullptr && (chain->m_second == nullptr || intermediate != nullptr))
        {
            // Every entry starts again from the source block.
            uint32 outSize = 0;
            bool ok;
            if (chain->m_second == nullptr)
            {
                ok = RunCompressStage(*chain->m_first, candidate + 1, &outSize, source, sourcesize,
                                      entry.m_level);
            }
            else
            {
                uint32 middleSize = 0;
                ok = RunCompressStage(*chain->m_first, intermediate, &middleSize, source, sourcesize,
                                      entry.m_level) &&
                     RunCompressStage(*chain->m_second, candidate + 1, &outSize, intermediate, middleSize,
                                      entry.m_level);
            }
            if (ok && outSize < bestSize)
            {
                // Ties go to the later entry; against the raw block a winner is
                // always at least one byte smaller.
                if (bestInPool)
                {
                    pool.Release(const_cast<uint8*>(best));
                }
                candidate[0] = entry.m_mask;
                best = candidate;
                bestSize = outSize + 1;
                bestChain = chain;
                bestInPool = !candidateIsDest;
                won = true;
            }
        }
        if (!won && !candidateIsDest)
        {
            pool.Release(candidate);
        }
        pool.Release(intermediate);
    }

    if (best != dest && bestSize != 0)
    {
        std::memmove(dest, best, bestSize);
    }
    if (bestInPool)
    {
        pool.Release(const_cast<uint8*>(best));
    }
    *destsize = bestSize;
    *needsChecksum = bestChain == nullptr || bestChain->m_needsChecksum;
    return true;
}

bool Decompress(void* destAddress, uint32* destsize, const void* sourceAddress, uint32 sourcesize)
{
    QVN_ASSERT(destsize != nullptr);
    auto* dest = static_cast<uint8*>(destAddress);
    const auto* source = static_cast<const uint8*>(sourceAddress);
    const uint32 capacity = *destsize;

    if (sourcesize == 0 || sourcesize > capacity)
    {
        return false;
    }
    if (sourcesize == capacity)
    {
        // The full size always means raw, whatever the first byte says.
        if (dest != source)
        {
            std::memmove(dest, source, sourcesize);
        }
        return true;
    }

    const uint8 mask = source[0];
    const Chain* chain = FindChain(mask);
    if (chain == nullptr)
    {
        ReportError(mask, "System_SComp::Decompress - Unrecognized Compression Type");
        return false;
    }
    const Codec* stages[2];
    int stageCount = 0;
    if (chain->m_second != nullptr)
    {
        stages[stageCount++] = chain->m_second;
    }
    stages[stageCount++] = chain->m_first;

    const uint8* in = source + 1;
    uint32 inSize = sourcesize - 1;
    // Input that shares memory with the output (a sector decompressed in
    // place) is copied aside: that costs the stored size, not the output's.
    const bool overlap = RangesOverlap(dest, capacity, in, inSize);
    ScratchArea inputCopy(overlap ? inSize : 0);
    if (overlap)
    {
        std::memcpy(inputCopy.Data(), in, inSize);
        in = inputCopy.Data();
    }
    // The middle of a two-codec chain holds no more than its codec can make
    // of the input, however large the block claims to be.
    const uint32 middleCapacity =
        stageCount == 2 ? static_cast<uint32>(std::min<uint64>(capacity, MaxStageOutput(*stages[0], inSize)))
                        : 0;
    ScratchArea middle(middleCapacity);

    for (int k = 0; k < stageCount; ++k)
    {
        const bool last = k + 1 == stageCount;
        uint8* area = last ? dest : middle.Data();
        uint32 outSize = last ? capacity : middleCapacity;
        const uint32 areaSize = outSize;
        if (!stages[k]->m_decompress(area, &outSize, in, inSize) || outSize > areaSize)
        {
            return false;
        }
        in = area;
        inSize = outSize;
    }
    *destsize = inSize;
    return true;
}

uint64 MaxDecompressedSize(const void* sourceAddress, uint32 sourcesize)
{
    if (sourcesize == 0)
    {
        return 0;
    }
    const Chain* chain = FindChain(static_cast<const uint8*>(sourceAddress)[0]);
    // Data of an unknown mask can only be stored (raw) data of its own size.
    if (chain == nullptr)
    {
        return sourcesize;
    }
    uint64 bound = sourcesize;
    if (chain->m_second != nullptr)
    {
        bound = MaxStageOutput(*chain->m_second, bound);
    }
    return std::max<uint64>(sourcesize, MaxStageOutput(*chain->m_first, bound));
}

uint64 MaxPkwareDecompressedSize(uint32 sourcesize)
{
    return MaxStageOutput(k_pkware, sourcesize);
}
} // namespace System_SComp

bool SComp_Compress(void* dest, Quorvane::uint32* destsize, bool* needsChecksum, const void* source,
                    Quorvane::uint32 sourcesize, Quorvane::uint32 count,
                    const Quorvane::Kavra::CompressionAlgorithm* algorithms)
{
    return System_SComp::Compress(dest, destsize, needsChecksum, source, sourcesize, count, algorithms);
}

bool SComp_Decompress(void* dest, Quorvane::uint32* destsize, const void* source, Quorvane::uint32 sourcesize)
{
    return System_SComp::Decompress(dest, destsize, source, sourcesize);
}
