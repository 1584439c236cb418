/*
 * Replaces the block by filling a new one before the old is dropped, so a failed allocation
 * changes nothing; added bytes are left uninitialised.
 */
#include "Engine/ByteBuffer.h"

#include <algorithm>
#include <cstring>

void ByteBuffer::Resize(Quorvane::uint32 newSize)
{
    if (newSize == 0)
    {
        Release();
        return;
    }
    if (newSize == size && data != nullptr)
        return;
    std::unique_ptr<Quorvane::uint8[]> block(new Quorvane::uint8[newSize]);
    if (data != nullptr)
        std::memcpy(block.get(), data.get(), std::min(size, newSize));
    data = std::move(block);
    size = newSize;
}
