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
                       unsigned int length, Transform transform)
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
        transform(buffer, 1u);
        p += fill;
        length -= fill;
    }
    const unsigned int blocks = length / 64;
    transform(p, blocks);
    p += static_cast<std::size_t>(blocks) * 64;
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
        transform(buffer, 1u);
        used = 0;
    }
    std::memset(buffer + used, 0, 56 - used);
    storeLength(buffer + 56);
    transform(buffer, 1u);
}

/// Feeds a zero-terminated text through process(data, length), in pieces when
/// it is longer than an unsigned int can count.
template <class Process> inline void FeedText(const char* text, Process process)
{
    if (text == nullptr)
        return;
    std::size_t length = std::strlen(text);
    for (; length > 0x80000000u; length -= 0x80000000u, text += 0x80000000u)
        process(static_cast<const void*>(text), 0x80000000u);
    process(static_cast<const void*>(text), static_cast<unsigned int>(length));
}
} // namespace System_Util
