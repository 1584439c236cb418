// The core allocator front end. Core allocations never return null: running
// out of memory ends the process with "Out of memory". The raw family passes
// the system's results through for code that must run outside module order.
#pragma once

#include "Quorvane/Types.h"

#include <cstddef>

namespace Quorvane::Memory
{
/// Flag bit 0: zero-fill the new block. Other bits are accepted and ignored.
constexpr uint32 k_zeroFill = 1;

/// Pool handles are accepted and ignored: every pool is the system heap.
struct _HPOOLSYSTEM;

void* Allocate(size_t size, uint32 flags, const char* file, int line, const char* tag);
void* Allocate(_HPOOLSYSTEM* pool, size_t size, uint32 flags, const char* file, int line, const char* tag);
void* Allocate(size_t size, uint32 flags);
void* Allocate(size_t size);

void* Reallocate(void* block, size_t size, uint32 flags, const char* file, int line, const char* tag);
void* Reallocate(_HPOOLSYSTEM* pool, void* block, size_t size, uint32 flags, const char* file, int line,
                 const char* tag);
void* Reallocate(void* block, size_t size, uint32 flags);
void* Reallocate(void* block, size_t size);

void Free(void* block);
void Free(void* block, size_t size);
void Free(void* block, uint32 flags, const char* file, int line, const char* tag);
void Free(_HPOOLSYSTEM* pool, void* block);

/// System heap calls without the out-of-memory check.
void* RawAlloc(size_t size);
void* RawRealloc(void* block, size_t size);
void RawFree(void* block);

/// Installed physical memory in bytes; 0 when it cannot be read.
int64 GetPhysicalMemory();

/// Memory-checker hooks: they check nothing and may be called freely.
size_t GetBlockSize(const void* block);
bool ValidateRange(const void* address, size_t length);
void ValidateSetRange(const void* address, size_t length);
void ValidateClearRange(const void* address, size_t length);

/// The module's shutdown procedure (nothing to release).
void Shutdown();
} // namespace Quorvane::Memory

namespace System_Memory
{
void* Allocate(size_t size, Quorvane::uint32 flags, const char* file, int line, const char* tag);
void* Reallocate(void* block, size_t size, Quorvane::uint32 flags, const char* file, int line,
                 const char* tag);
void Free(void* block);
/// Ends the process for an allocation that failed, the one place where that
/// happens: the assertion "block != NULL" with the caller's place, then
/// "Out of memory" on standard error. Allocates nothing on the way. A failed
/// operator new ends here too.
[[noreturn]] void OutOfMemory(const char* file, int line);
/// Formats a message (4096 bytes at most) to standard error.
void MemDiag(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace Stacked
{
void TrackMemorize(void* block, size_t size, Quorvane::uint32 flags);
bool TrackForget(void* block);
void DumpLeaks();
} // namespace Stacked
} // namespace System_Memory

/// A block from the core allocator, freed when the object goes away.
class AutoReleaseBuffer
{
public:
    explicit AutoReleaseBuffer(size_t bytes) : m_data(Quorvane::Memory::Allocate(bytes)) {}
    ~AutoReleaseBuffer() { Quorvane::Memory::Free(m_data); }
    AutoReleaseBuffer(const AutoReleaseBuffer&) = delete;
    AutoReleaseBuffer& operator=(const AutoReleaseBuffer&) = delete;
    void* Get() const { return m_data; }

private:
    void* m_data;
};

/// C-style entry points over the core allocator.
extern "C"
{
    void* qvnmalloc(size_t size, const char* file, int line);
    void* qvncalloc(size_t count, size_t size, const char* file, int line);
    void* qvnrealloc(void* block, size_t size, const char* file, int line);
    void qvnfree(void* block);
    char* qvnstrdup(const char* text, const char* file, int line);
    [[noreturn]] void* qvnvalloc();
}
