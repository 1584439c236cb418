// Records made in zero-filled blocks, so their constructors may rely on every
// field starting at zero.
#pragma once

#include "Quorvane/Memory.h"

#include <new>

namespace Quorvane::Memory
{
template <class T> T* NewZerofill()
{
    void* block = Allocate(sizeof(T), k_zeroFill, __FILE__, __LINE__, "NewZerofill");
    return new (block) T;
}

template <class T> void DeleteZerofill(T* object)
{
    if (object != nullptr)
    {
        object->~T();
    }
    Free(object);
}
} // namespace Quorvane::Memory
