// LZMA codec of the sector compressor: raw LZMA1 through liblzma inside the
// library's 14-byte container (a zero byte, the five coder-property bytes, the
// uncompressed size as 64-bit little-endian), the stream without end marker.
//
// Each thread keeps one encoder and one decoder state and sets them up again
// for every block; liblzma then reuses their buffers as long as the dictionary
// size stays the same, which it does for blocks of one sector size.

#include "Packages/Kavra/SCompCodecs.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"

#include <lzma.h>

#include <bit>
#include <cstring>

namespace System_SComp
{
namespace
{
/// liblzma refuses smaller dictionaries.
constexpr uint32 k_minimumDictionary = 4096;
/// Coder states whose dictionary grew beyond this are released after the call
/// rather than kept for the thread's next block.
constexpr uint32 k_keptDictionaryLimit = uint32{1} << 20;
constexpr uint32 k_fastBytes = 64;

void* LzmaAllocate(void*, size_t count, size_t size)
{
    return Quorvane::Memory::Allocate(count * size);
}

void LzmaFree(void*, void* address)
{
    Quorvane::Memory::Free(address);
}

const lzma_allocator k_lzmaAllocator = {LzmaAllocate, LzmaFree, nullptr};

struct LzmaCoders
{
    LzmaCoders()
    {
        m_encoder.allocator = &k_lzmaAllocator;
        m_decoder.allocator = &k_lzmaAllocator;
    }
    ~LzmaCoders()
    {
        lzma_end(&m_encoder);
        lzma_end(&m_decoder);
    }
    LzmaCoders(const LzmaCoders&) = delete;
    LzmaCoders& operator=(const LzmaCoders&) = delete;

    lzma_stream m_encoder = LZMA_STREAM_INIT;
    lzma_stream m_decoder = LZMA_STREAM_INIT;
};

thread_local LzmaCoders t_lzmaCoders;

/// Releases a coder's buffers when they are too large to keep for the thread.
void ReleaseIfLarge(lzma_stream& stream, uint32 dictionary)
{
    if (dictionary > k_keptDictionaryLimit)
    {
        lzma_end(&stream);
        stream = LZMA_STREAM_INIT;
        stream.allocator = &k_lzmaAllocator;
    }
}

void WriteLittleEndian(uint8* out, uint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
    {
        out[i] = static_cast<uint8>(value >> (8 * i));
    }
}

uint64 ReadLittleEndian(const uint8* in, int bytes)
{
    uint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
    {
        value = (value << 8) | in[i];
    }
    return value;
}

/// The decoder's dictionary: large enough for every distance of an output of
/// this size, rounded up to a power of two so that blocks of similar size
/// share one buffer.
uint32 DecoderDictionaryFor(uint64 outputSize)
{
    if (outputSize <= k_minimumDictionary)
    {
        return k_minimumDictionary;
    }
    if (outputSize > (uint64{1} << 31))
    {
        return static_cast<uint32>(outputSize);
    }
    return static_cast<uint32>(std::bit_ceil(outputSize));
}
} // namespace

uint32 LzmaDictionarySize(uint64 inputSize)
{
    const int bits = std::bit_width(inputSize);
    return bits >= 26 ? uint32{1} << 26 : uint32{1} << bits;
}

int LzmaMemEncode(const uint8* in, uint64 inSize, uint8* out, uint64 outCapacity, uint32* outSize)
{
    *outSize = 0;
    const uint32 dictionary = LzmaDictionarySize(inSize);
    if (outCapacity < k_lzmaHeaderSize)
    {
        return 1;
    }

    // The header records the dictionary the size rule gives; the coder works
    // with at least liblzma's minimum, which changes nothing for blocks smaller
    // than it since no distance can reach further than the block.
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT))
    {
        return -1;
    }
    options.dict_size = dictionary < k_minimumDictionary ? k_minimumDictionary : dictionary;
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    options.mode = LZMA_MODE_NORMAL;
    options.nice_len = k_fastBytes;
    options.mf = LZMA_MF_BT4;
    options.depth = 0;
    options.ext_flags = 0; // no end marker: the container holds the size
    options.ext_size_low = 0;
    options.ext_size_high = 0;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    lzma_stream& stream = t_lzmaCoders.m_encoder;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK)
    {
        return -1;
    }

    out[0] = 0;
    out[1] = k_lzmaPropertiesByte;
    WriteLittleEndian(out + 2, dictionary, 4);
    WriteLittleEndian(out + 6, inSize, 8);

    stream.next_in = in;
    stream.avail_in = static_cast<size_t>(inSize);
    stream.next_out = out + k_lzmaHeaderSize;
    stream.avail_out = static_cast<size_t>(outCapacity - k_lzmaHeaderSize);
    int result = 0;
    for (;;)
    {
        const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
        if (ret == LZMA_STREAM_END)
        {
            break;
        }
        if (ret != LZMA_OK)
        {
            result = -1;
            break;
        }
        if (stream.avail_out == 0)
        {
            result = 1; // the output is full before the end of the input
            break;
        }
    }
    if (result == 0)
    {
        const uint64 total = k_lzmaHeaderSize + stream.total_out;
        *outSize = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32>(total);
    }
    ReleaseIfLarge(stream, options.dict_size);
    return result;
}

bool LzmaMemDecode(const uint8* in, uint32 inSize, uint8* out, uint32 outCapacity, uint32* outSize)
{
    if (inSize < k_lzmaHeaderSize || in[0] != 0 || in[1] > 224)
    {
        return false;
    }
    const uint8 properties = in[1];
    // The recorded dictionary is not needed: the output bounds every distance.
    const uint64 recordedSize = ReadLittleEndian(in + 6, 8);
    const bool sizeKnown = recordedSize != UINT64_MAX;
    if (sizeKnown && recordedSize > outCapacity)
    {
        return false;
    }

    lzma_options_lzma options;
    std::memset(&options, 0, sizeof(options));
    options.pb = properties / 45;
    options.lp = (properties % 45) / 9;
    options.lc = properties % 9;
    options.dict_size = DecoderDictionaryFor(sizeKnown ? recordedSize : outCapacity);
    // With a known size the stream must produce exactly that many bytes (an end
    // marker right after them is allowed); otherwise it must end with one.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<uint32>(recordedSize);
    options.ext_size_high = static_cast<uint32>(recordedSize >> 32);
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    lzma_stream& stream = t_lzmaCoders.m_decoder;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK)
    {
        return false; // among others lc + lp above 4, which liblzma does not support
    }
    stream.next_in = in + k_lzmaHeaderSize;
    stream.avail_in = inSize - k_lzmaHeaderSize;
    stream.next_out = out;
    stream.avail_out = outCapacity;
    bool ok = false;
    for (;;)
    {
        const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
        if (ret == LZMA_STREAM_END)
        {
            ok = true;
            break;
        }
        // Full output without the end, or an input that ran out (the next call
        // reports the missing progress), or damaged data.
        if (ret != LZMA_OK || stream.avail_out == 0)
        {
            break;
        }
    }
    if (ok)
    {
        *outSize = static_cast<uint32>(stream.total_out);
    }
    ReleaseIfLarge(stream, options.dict_size);
    return ok;
}

void LzmaCompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize, uint8)
{
    uint32 size = 0;
    const int result = LzmaMemEncode(in, inSize, out, *outSize, &size);
    if (result == 0)
    {
        *outSize = size;
        return;
    }
    // 1 is no gain; either way the size stays at the capacity.
    if (result != 1)
    {
        QVN_ASSERTM(!"LzmaMemEncode failed!", "result = %d", result);
    }
}

bool LzmaDecompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize)
{
    uint32 size = 0;
    if (!LzmaMemDecode(in, inSize, out, *outSize, &size))
    {
        return false;
    }
    *outSize = size;
    return true;
}
} // namespace System_SComp
