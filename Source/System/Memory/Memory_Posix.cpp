// The system heap under the core allocator, and the physical-memory query.

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"
#include "System/Memory/MemoryPriv.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <unistd.h>

namespace System_Memory
{
namespace
{
std::atomic<bool> s_failAllocations{false};

bool FailForTesting()
{
    return s_failAllocations.load(std::memory_order_relaxed);
}

// A failed operator new ends the process the same way as a failed core
// allocation, so no caller needs to catch std::bad_alloc or test for null.
void NewFailed()
{
    OutOfMemory(__FILE__, __LINE__);
}

const std::new_handler s_previousNewHandler = std::set_new_handler(&NewFailed);
} // namespace

void OutOfMemory(const char* file, int line)
{
    System_Debug::AssertThenFatal("block != NULL", file, static_cast<unsigned int>(line), "Out of memory\n");
}

void SetAllocationFailureForTesting(bool fail)
{
    s_failAllocations.store(fail, std::memory_order_relaxed);
}

void* Allocate(size_t size, Quorvane::uint32 flags, const char*, int, const char*)
{
    void* block = nullptr;
    if (!FailForTesting()) [[likely]]
        block = (flags & Quorvane::Memory::k_zeroFill) ? std::calloc(1, size) : std::malloc(size);
    if (block == nullptr) [[unlikely]]
        OutOfMemory(__FILE__, __LINE__);
    return block;
}

void* Reallocate(void* block, size_t size, Quorvane::uint32, const char*, int, const char*)
{
    void* grown = nullptr;
    if (!FailForTesting()) [[likely]]
        grown = std::realloc(block, size);
    if (grown == nullptr) [[unlikely]]
        OutOfMemory(__FILE__, __LINE__);
    return grown;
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
