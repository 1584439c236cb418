// Standard-library allocators over the core allocator (AllocSTL) and over the
// raw system heap (AllocSTL_raw), and the core's string type.
#pragma once

#include "Quorvane/Memory.h"

#include <new>
#include <string>

namespace Quorvane::Memory
{
template <class T> struct AllocSTL
{
    using value_type = T;
    AllocSTL() noexcept = default;
    template <class U> AllocSTL(const AllocSTL<U>&) noexcept {}

    T* allocate(size_t n) { return static_cast<T*>(Allocate(n * sizeof(T), 0)); }
    void deallocate(T* p, size_t) noexcept { Free(p); }

    template <class U> bool operator==(const AllocSTL<U>&) const noexcept { return true; }
};

/// Over RawAlloc: a null answer from the system becomes std::bad_alloc, as the
/// standard containers require of an allocator.
template <class T> struct AllocSTL_raw
{
    using value_type = T;
    AllocSTL_raw() noexcept = default;
    template <class U> AllocSTL_raw(const AllocSTL_raw<U>&) noexcept {}

    T* allocate(size_t n)
    {
        void* p = RawAlloc(n * sizeof(T)); // NOLINT(bugprone-sizeof-expression): T may be a pointer type
        if (p == nullptr)
            System_Memory::OutOfMemory(__FILE__, __LINE__);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { RawFree(p); }

    template <class U> bool operator==(const AllocSTL_raw<U>&) const noexcept { return true; }
};
} // namespace Quorvane::Memory

namespace Quorvane::STL
{
/// The core string: std::basic_string over the core allocator.
using string = std::basic_string<char, std::char_traits<char>, Quorvane::Memory::AllocSTL<char>>;
} // namespace Quorvane::STL
