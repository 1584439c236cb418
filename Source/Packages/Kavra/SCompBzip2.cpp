// bzip2 codec of the sector compressor (block size 900 k, default work
// factor). The library's work arrays are megabytes large; each thread keeps the
// blocks of its last calls and hands them out again, so a sector does not cost
// a map and an unmap of them.

#include "Packages/Kavra/SCompCodecs.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"

#include <bzlib.h>

#include <cstddef>

namespace System_SComp
{
namespace
{
constexpr int k_blockSize100k = 9;

/// The blocks a thread's bzip2 calls allocated, kept for the next call. A
/// compression asks for four blocks and a decompression for two; both ask for
/// the same sizes every time they run with the same block size.
class Bzip2BlockCache
{
public:
    ~Bzip2BlockCache()
    {
        for (Block& block : m_blocks)
        {
            Quorvane::Memory::Free(block.m_address);
        }
    }

    void* Allocate(size_t bytes)
    {
        Block* spare = nullptr;
        for (Block& block : m_blocks)
        {
            if (!block.m_inUse && block.m_address != nullptr && block.m_size == bytes)
            {
                block.m_inUse = true;
                return block.m_address;
            }
            if (spare == nullptr && !block.m_inUse)
            {
                spare = &block; // an empty slot, or a free block of another size
            }
        }
        void* address = Quorvane::Memory::Allocate(bytes);
        if (spare != nullptr)
        {
            Quorvane::Memory::Free(spare->m_address);
            *spare = Block{address, bytes, true};
        }
        return address;
    }

    void Free(void* address)
    {
        for (Block& block : m_blocks)
        {
            if (block.m_address == address)
            {
                block.m_inUse = false;
                return;
            }
        }
        Quorvane::Memory::Free(address);
    }

private:
    struct Block
    {
        void* m_address = nullptr;
        size_t m_size = 0;
        bool m_inUse = false;
    };
    Block m_blocks[8];
};

thread_local Bzip2BlockCache t_bzip2Blocks;

void* BzAlloc(void* opaque, int items, int size)
{
    return static_cast<Bzip2BlockCache*>(opaque)->Allocate(static_cast<size_t>(items) *
                                                           static_cast<size_t>(size));
}

void BzFree(void* opaque, void* address)
{
    if (address != nullptr)
    {
        static_cast<Bzip2BlockCache*>(opaque)->Free(address);
    }
}

void PrepareStream(bz_stream& stream)
{
    stream.bzalloc = BzAlloc;
    stream.bzfree = BzFree;
    stream.opaque = &t_bzip2Blocks;
}
} // namespace

void Bzip2Compress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize, uint8)
{
    bz_stream stream{};
    PrepareStream(stream);
    int result = BZ2_bzCompressInit(&stream, k_blockSize100k, 0, 0);
    if (result == BZ_OK)
    {
        stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
        stream.avail_in = inSize;
        stream.next_out = reinterpret_cast<char*>(out);
        stream.avail_out = *outSize;
        result = BZ2_bzCompress(&stream, BZ_FINISH);
        const uint32 produced = stream.total_out_lo32;
        BZ2_bzCompressEnd(&stream);
        if (result == BZ_STREAM_END)
        {
            *outSize = produced;
            return;
        }
        if (result == BZ_FINISH_OK)
        {
            return; // the output is full: no gain, the size stays at the capacity
        }
    }
    QVN_ASSERTM(!"bzip2Compress failed!", "result = %d", result);
}

bool Bzip2Decompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize)
{
    bz_stream stream{};
    PrepareStream(stream);
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
    {
        return false;
    }
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    stream.avail_in = inSize;
    stream.next_out = reinterpret_cast<char*>(out);
    stream.avail_out = *outSize;
    const int result = BZ2_bzDecompress(&stream);
    const uint32 produced = stream.total_out_lo32;
    BZ2_bzDecompressEnd(&stream);
    if (result != BZ_STREAM_END)
    {
        return false;
    }
    *outSize = produced;
    return true;
}
} // namespace System_SComp
