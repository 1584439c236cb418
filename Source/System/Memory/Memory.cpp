// The core allocator front end: every overload forwards to one system heap
// call in Memory_Posix.cpp, and a null answer there is fatal.

#include "Quorvane/Memory.h"

#include "Quorvane/Debug.h"
#include "Quorvane/String.h"

#include <cstdarg>
#include <cstdio>

namespace Quorvane::Memory
{
void* Allocate(size_t size, uint32 flags, const char* file, int line, const char* tag)
{
    return System_Memory::Allocate(size, flags, file, line, tag);
}

// The pool handle is ignored. Pooled blocks come from the same heap as the others, so either form
// of Free can release them.
void* Allocate(_HPOOLSYSTEM*, size_t size, uint32 flags, const char* file, int line, const char* tag)
{
    return System_Memory::Allocate(size, flags, file, line, tag);
}

void* Allocate(size_t size, uint32 flags)
{
    return System_Memory::Allocate(size, flags, __FILE__, __LINE__, nullptr);
}

// Zero flags leave the contents uninitialised; k_zeroFill is what selects calloc in the heap
// layer.
void* Allocate(size_t size)
{
    return System_Memory::Allocate(size, 0, __FILE__, __LINE__, nullptr);
}

// A null block makes this a plain allocation, as with realloc. The heap layer does not read the
// flags, so bytes gained by growing are uninitialised even with k_zeroFill. The block may move, so
// use only the returned pointer afterwards.
void* Reallocate(void* block, size_t size, uint32 flags, const char* file, int line, const char* tag)
{
    return System_Memory::Reallocate(block, size, flags, file, line, tag);
}

void* Reallocate(_HPOOLSYSTEM*, void* block, size_t size, uint32 flags, const char* file, int line,
                 const char* tag)
{
    return System_Memory::Reallocate(block, size, flags, file, line, tag);
}

void* Reallocate(void* block, size_t size, uint32 flags)
{
    return System_Memory::Reallocate(block, size, flags, __FILE__, __LINE__, nullptr);
}

void* Reallocate(void* block, size_t size)
{
    return System_Memory::Reallocate(block, size, 0, __FILE__, __LINE__, nullptr);
}

void Free(void* block)
{
    System_Memory::Free(block);
}

// The size is not needed, because the heap keeps its own record of each block.
void Free(void* block, size_t)
{
    System_Memory::Free(block);
}

void Free(void* block, uint32, const char*, int, const char*)
{
    System_Memory::Free(block);
}

void Free(_HPOOLSYSTEM*, void* block)
{
    System_Memory::Free(block);
}

// The answer is 0 for every block, so it says nothing about the real size.
size_t GetBlockSize(const void*)
{
    return 0;
}

bool ValidateRange(const void*, size_t)
{
    return true;
}

void ValidateSetRange(const void*, size_t) {}

void ValidateClearRange(const void*, size_t) {}

void Shutdown() {}
} // namespace Quorvane::Memory

namespace System_Memory
{
void MemDiag(const char* format, ...)
{
    // Longer messages are cut to 4095 characters plus the terminator. The fixed stack buffer
    // spares this function a call to the allocator it reports on.
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::fputs(text, stderr);
}

namespace Stacked
{
void TrackMemorize(void*, size_t, Quorvane::uint32) {}

// TrackMemorize records nothing, so no block is ever found here.
bool TrackForget(void*)
{
    return false;
}

void DumpLeaks() {}
} // namespace Stacked
} // namespace System_Memory

extern "C"
{
    void* qvnmalloc(size_t size, const char* file, int line)
    {
        return Quorvane::Memory::Allocate(size, 0, file, line, "malloc");
    }

    // A zero size skips the division. With a 64-bit size_t and size 16 the limit is 2^60 - 1, so a
    // count of 2^60 is refused.
    void* qvncalloc(size_t count, size_t size, const char* file, int line)
    {
        // The product is checked rather than left to wrap: a wrapped size would
        // hand back a block smaller than the caller believes.
        if (size != 0 && count > SIZE_MAX / size)
            System_Memory::OutOfMemory(file, line);
        return Quorvane::Memory::Allocate(count * size, Quorvane::Memory::k_zeroFill, file, line, "calloc");
    }

    void* qvnrealloc(void* block, size_t size, const char* file, int line)
    {
        return Quorvane::Memory::Reallocate(block, size, 0, file, line, "realloc");
    }

    void qvnfree(void* block)
    {
        Quorvane::Memory::Free(block);
    }

    char* qvnstrdup(const char* text, const char*, int)
    {
        return Quorvane::String::Duplicate(text);
    }

    void* qvnvalloc()
    {
        // No return value follows, so this relies on Fatal not coming back.
        Quorvane::Debug::Fatal("valloc() not implemented");
    }
}
