// An owned block of bytes with a 32-bit size: the whole-file buffer of the
// installer file wrapper and the text of a text reader. Size 0 goes with no
// block.
#pragma once

#include "Quorvane/Types.h"

#include <memory>

struct ByteBuffer
{
    Quorvane::uint32 size = 0;
    std::unique_ptr<Quorvane::uint8[]> data;

    /// Sets the size: 0 frees the block; an unchanged size keeps it; any other
    /// size takes a new block holding the first min(old, new) bytes of the old.
    void Resize(Quorvane::uint32 newSize);
    /// Frees the block.
    void Release()
    {
        data.reset();
        size = 0;
    }
};
