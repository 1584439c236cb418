// Private to the archive library: the codecs behind the sector compression
// dispatcher, one source file each.
//
// Compressors take (output, in/out size, input, input size, level). On entry
// the size is the output capacity; a compressor reports success by storing a
// size below the capacity and reports no gain (or failure) by leaving a size at
// or above it. Compressors never write past the capacity.
//
// Decompressors take (output, in/out size, input, input size) and return
// whether the input was a sound stream. On entry the size is the output
// capacity, on success the decoded size. They never write past the capacity and
// fail, never crash, on damaged input.
#pragma once

#include "Quorvane/Types.h"

namespace System_SComp
{
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;

void ZlibCompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize, uint8 level);
bool ZlibDecompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize);

void Bzip2Compress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize, uint8 level);
bool Bzip2Decompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize);

void LzmaCompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize, uint8 level);
bool LzmaDecompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize);

void RLEZeroCompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize, uint8 level);
bool RLEZeroDecompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize);

/// Produces nothing: PKWARE DCL is decoded only.
void PkwareCompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize, uint8 level);
bool PkwareDecompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize);

/// Size of the LZMA container header that follows the mask byte: a zero byte,
/// five coder-property bytes, the uncompressed size (64-bit little-endian).
constexpr uint32 k_lzmaHeaderSize = 14;
/// Properties byte of the coder settings the encoder uses: lc 3, lp 0, pb 2.
constexpr uint8 k_lzmaPropertiesByte = 3 + 9 * 0 + 45 * 2;
/// The dictionary size recorded for an input: 2 to the power of the number of
/// significant bits of the size, at most 2^26 (0 bytes give 1, 4096 give 8192).
uint32 LzmaDictionarySize(uint64 inputSize);
/// Writes the container (header and LZMA stream without end marker).
/// Returns 0 on success, 1 when the output did not fit, -1 when the encoder
/// could not be set up or failed.
int LzmaMemEncode(const uint8* in, uint64 inSize, uint8* out, uint64 outCapacity, uint32* outSize);
/// Reads the container into at most outCapacity bytes.
bool LzmaMemDecode(const uint8* in, uint32 inSize, uint8* out, uint32 outCapacity, uint32* outSize);
} // namespace System_SComp
