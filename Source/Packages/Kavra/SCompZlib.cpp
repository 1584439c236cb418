// zlib deflate codec of the sector compressor. Compression runs zlib with
// stream state from the calling thread's arena, so a sector costs a pointer
// bump instead of heap calls. A sector is always a whole buffer, so decoding
// uses libdeflate's one-shot decoder, which needs no stream set-up per
// sector, with the outcome zlib's one-call inflate would give: success only
// at the stream's end with its Adler-32 checked, bytes after the end
// ignored, and output that does not fit the buffer a failure.

#include "Packages/Kavra/SCompCodecs.h"
#include "Packages/Kavra/SCompPriv.h"

#include <libdeflate.h>
#include <zlib.h>

#include <memory>

namespace System_SComp
{
namespace
{
/// The window is sized to the block so that small sectors need little state.
int WindowBitsFor(uint32 size)
{
    int bits = 8;
    while (bits < 15 && size > (uint32{1} << bits))
    {
        ++bits;
    }
    return bits;
}

int ZlibLevelFor(uint8 level)
{
    switch (level)
    {
    case Quorvane::Kavra::k_zlibLevelBest:
        return Z_BEST_COMPRESSION;
    case Quorvane::Kavra::k_zlibLevelFast:
        return Z_BEST_SPEED;
    default:
        return Z_DEFAULT_COMPRESSION;
    }
}

void PrepareStream(z_stream& stream)
{
    ZlibAllocBuffer* arena = GetThreadSafeZlibAllocBuffer();
    arena->m_cursor = arena->m_storage;
    stream.zalloc = ZlibAlloc;
    stream.zfree = ZlibFree;
    stream.opaque = arena;
}
} // namespace

void ZlibCompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize, uint8 level)
{
    z_stream stream{};
    PrepareStream(stream);
    if (deflateInit2(&stream, ZlibLevelFor(level), Z_DEFLATED, WindowBitsFor(inSize), 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
    {
        return;
    }
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = inSize;
    stream.next_out = out;
    stream.avail_out = *outSize;
    const int result = deflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    if (deflateEnd(&stream) == Z_OK && result == Z_STREAM_END)
    {
        *outSize = static_cast<uint32>(produced);
    }
}

bool ZlibDecompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize)
{
    struct Free
    {
        void operator()(libdeflate_decompressor* decompressor) const
        {
            libdeflate_free_decompressor(decompressor);
        }
    };
    // One decoder per thread, made on first use and freed when the thread ends.
    thread_local std::unique_ptr<libdeflate_decompressor, Free> t_decompressor(
        libdeflate_alloc_decompressor());
    if (!t_decompressor)
        return false;
    size_t consumed = 0;
    size_t produced = 0;
    // Asking for the input used lets the stream end before the input does.
    if (libdeflate_zlib_decompress_ex(t_decompressor.get(), in, inSize, out, *outSize, &consumed,
                                      &produced) != LIBDEFLATE_SUCCESS)
        return false;
    *outSize = static_cast<uint32>(produced);
    return true;
}
} // namespace System_SComp
