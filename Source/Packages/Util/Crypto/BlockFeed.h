// The input side shared by the 64-byte-block digests: partial blocks wait in
// the context's buffer, whole blocks go to the compression function straight
// from the caller's data; and the padding of the last block.
#pragma once

#include <cstddef>
#include <cstring>

namespace System_Util
{
/// Feeds length bytes after the `used` bytes already in buffer; transform
/// (blocks, count) compresses count whole blocks.
template <class Transform>
inline void FeedBlocks(unsigned char (&buffer)[64], unsigned int used, const unsigned char* p,
                       std::size_t length, Transform transform)
{
    if (used + length < 64)
    {
        std::memcpy(buffer + used, p, length);
        return;
    }
    if (used != 0)
    {
        const unsigned int fill = 64 - used;
        std::memcpy(buffer + used, p, fill);
        transform(buffer, std::size_t{1});
        p += fill;
        length -= fill;
    }
    const std::size_t blocks = length / 64;
    transform(p, blocks);
    p += blocks * 64;
    length -= blocks * 64;
    if (length != 0)
        std::memcpy(buffer, p, length);
}

/// Pads the `used` bytes in buffer: 0x80, zeros up to byte 56 (through one
/// more block when fewer than 9 bytes are left), the 8-byte message length
/// written by storeLength(at), and compresses what is left with
/// transform(blocks, count).
template <class Transform, class StoreLength>
inline void PadLastBlock(unsigned char (&buffer)[64], unsigned int used, Transform transform,
                         StoreLength storeLength)
{
    buffer[used++] = 0x80;
    if (used > 56)
    {
        std::memset(buffer + used, 0, 64 - used);
        transform(buffer, std::size_t{1});
        used = 0;
    }
    std::memset(buffer + used, 0, 56 - used);
    storeLength(buffer + 56);
    transform(buffer, std::size_t{1});
}

/// Feeds a zero-terminated text through process(data, length).
template <class Process> inline void FeedText(const char* text, Process process)
{
    if (text == nullptr)
        return;
    process(static_cast<const void*>(text), std::strlen(text));
}
} // namespace System_Util
