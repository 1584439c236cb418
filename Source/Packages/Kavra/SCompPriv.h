// Private to the archive library: the sector compression dispatcher, its
// per-thread zlib arena and the scratch memory of one call.
#pragma once

#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"
#include "Quorvane/Util/Buffer.h"

#include <cstddef>

namespace System_SComp
{
using Quorvane::uint32;
using Quorvane::uint8;

/// The dispatcher behind SComp_Compress (same contract).
bool Compress(void* dest, uint32* destsize, bool* needsChecksum, const void* source, uint32 sourcesize,
              uint32 count, const Quorvane::Kavra::CompressionAlgorithm* algorithms);
/// The dispatcher behind SComp_Decompress (same contract).
bool Decompress(void* dest, uint32* destsize, const void* source, uint32 sourcesize);
/// The most bytes that the stored block can decompress to, judged from its
/// mask byte and size by the largest expansion of its codecs; a claimed size
/// above it cannot be the block's and is refused before anything of that size
/// is allocated.
Quorvane::uint64 MaxDecompressedSize(const void* source, uint32 sourcesize);
/// The same for a PKWARE DCL stream.
Quorvane::uint64 MaxPkwareDecompressedSize(uint32 sourcesize);

/// Pushes a failure of this module on the calling thread's error stack
/// (category 4, the archive library).
void ReportError(int code, const char* text);

/// Bytes of storage in a thread's zlib arena.
constexpr size_t k_zlibArenaBytes = 300000;

/// The per-thread allocation arena of zlib: storage followed by the cursor (the
/// next free byte). A codec call resets the cursor and allocates by bumping it;
/// nothing is freed piecewise.
struct ZlibAllocBuffer
{
    alignas(16) uint8 m_storage[k_zlibArenaBytes];
    uint8* m_cursor;
};

/// The calling thread's arena, created on first use; destroyed with the thread.
ZlibAllocBuffer* GetThreadSafeZlibAllocBuffer();
/// Destroys the calling thread's arena now (the next use makes a new one).
void DeleteZlibAllocBuffer();
/// zlib's allocation function; opaque is the arena. Blocks that do not fit in
/// what is left of the arena come from the core allocator.
void* ZlibAlloc(void* opaque, unsigned int items, unsigned int size);
/// zlib's free function: ignores addresses inside the arena.
void ZlibFree(void* opaque, void* address);

/// Scratch memory owned by one call: inline up to 16 KB, heap beyond.
using ScratchArea = Quorvane::Util::Buffer<16384, uint8>;
} // namespace System_SComp
