// The system heap under the core allocator, and the physical-memory query.

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"

#include <cstdlib>
#include <unistd.h>

namespace System_Memory
{
void* Allocate(size_t size, Quorvane::uint32 flags, const char*, int, const char*)
{
    void* block = (flags & Quorvane::Memory::k_zeroFill) ? std::calloc(1, size) : std::malloc(size);
    if (block == nullptr) [[unlikely]]
    {
        QVN_ASSERT(block != NULL);
        Quorvane::Debug::Fatal("Out of memory");
    }
    return block;
}

void* Reallocate(void* block, size_t size, Quorvane::uint32, const char*, int, const char*)
{
    block = std::realloc(block, size);
    if (block == nullptr) [[unlikely]]
    {
        QVN_ASSERT(block != NULL);
        Quorvane::Debug::Fatal("Out of memory");
    }
    return block;
}

void Free(void* block)
{
    std::free(block);
}
} // namespace System_Memory

namespace Quorvane::Memory
{
void* RawAlloc(size_t size)
{
    return std::malloc(size);
}

void* RawRealloc(void* block, size_t size)
{
    return std::realloc(block, size);
}

void RawFree(void* block)
{
    std::free(block);
}

int64 GetPhysicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
    {
        return 0;
    }
    return static_cast<int64>(pages) * static_cast<int64>(pageSize);
}
} // namespace Quorvane::Memory
