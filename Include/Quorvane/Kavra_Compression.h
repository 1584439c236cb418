// Sector compression of the archive library.
// Callers include Quorvane/Kavra.h, which includes this header.
#pragma once

#include "Quorvane/Types.h"

// ==========================================================================
// Sector compression: turns one block of bytes into its stored form and back.
//
// A stored block is either the block itself (raw; its size equals the full
// size) or one algorithm mask byte followed by the output of one codec or of a
// chain of two codecs. The compressing side tries every entry of a list of
// algorithms and keeps the smallest result; the decompressing side reads the
// mask byte and undoes the chain in reverse order.

namespace Quorvane::Kavra
{
/// Algorithm masks: the first byte of every compressed block.
constexpr uint8 k_compressZlib = 0x02;
/// Decoding only: the compressor never chooses it.
constexpr uint8 k_compressPkware = 0x08;
constexpr uint8 k_compressBzip2 = 0x10;
/// LZMA with the library's 14-byte container header.
constexpr uint8 k_compressLzma = 0x12;
constexpr uint8 k_compressZeroRun = 0x20;
/// Zero runs, then zlib (decoded zlib first, then zero runs).
constexpr uint8 k_compressZeroRunZlib = 0x22;
/// Zero runs, then bzip2 (decoded bzip2 first, then zero runs).
constexpr uint8 k_compressZeroRunBzip2 = 0x30;

/// Levels that zlib reads; every other value selects zlib's default level.
constexpr uint8 k_zlibLevelBest = 1;
constexpr uint8 k_zlibLevelFast = 2;

/// One entry of a compression list: two bytes, mask then level. Only zlib
/// reads the level.
struct CompressionAlgorithm
{
    uint8 m_mask;
    uint8 m_level;
};
static_assert(sizeof(CompressionAlgorithm) == 2, "a compression list entry is two bytes");
} // namespace Quorvane::Kavra

/// Compresses sourcesize bytes into their stored form. On entry *destsize is the
/// capacity of dest and must be at least sourcesize; dest and source may overlap
/// or be the same buffer. On return *destsize is the stored size and
/// *needsChecksum tells whether the stored form wants a sector checksum (true
/// for raw). An empty list stores raw. Fails only for an unrecognised mask in
/// the list, which is pushed on the error stack (code = mask, category 4).
bool SComp_Compress(void* dest, Quorvane::uint32* destsize, bool* needsChecksum, const void* source,
                    Quorvane::uint32 sourcesize, Quorvane::uint32 count,
                    const Quorvane::Kavra::CompressionAlgorithm* algorithms);

/// Expands a stored block. On entry *destsize is the expected full size and the
/// capacity of dest; on success it is the decoded size (the caller compares it
/// with what it expected). A block of exactly the full size is raw. dest and
/// source may overlap. Damaged data fails; nothing is written past the capacity.
bool SComp_Decompress(void* dest, Quorvane::uint32* destsize, const void* source,
                      Quorvane::uint32 sourcesize);
