// The 1996 Jenkins hash (12-byte blocks, mix with shifts), in this core's form:
// before the tail, c gets the count of leftover bytes rather than the total
// length. BurtleBobI folds A-Z to a-z as it reads, block by block.

#include "Quorvane/Util/Hash.h"

#include <bit>
#include <cstring>

namespace System_Util
{
namespace
{
using Quorvane::uint32;

constexpr uint32 k_goldenRatio = 0x9E3779B9u;

inline void Mix(uint32& a, uint32& b, uint32& c)
{
    a -= b;
    a -= c;
    a ^= c >> 13;
    b -= c;
    b -= a;
    b ^= a << 8;
    c -= a;
    c -= b;
    c ^= b >> 13;
    a -= b;
    a -= c;
    a ^= c >> 12;
    b -= c;
    b -= a;
    b ^= a << 16;
    c -= a;
    c -= b;
    c ^= b >> 5;
    a -= b;
    a -= c;
    a ^= c >> 3;
    b -= c;
    b -= a;
    b ^= a << 10;
    c -= a;
    c -= b;
    c ^= b >> 15;
}

inline uint32 LoadLittle(const unsigned char* p)
{
    uint32 v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

// Copies count bytes (at most 12) into block, folded; the rest of block stays as it was.
struct KeepCase
{
    static void Copy(unsigned char* block, const unsigned char* key, unsigned int count)
    {
        if (count != 0) // key may be null when count is 0
            std::memcpy(block, key, count);
    }
};

struct FoldToLower
{
    static void Copy(unsigned char* block, const unsigned char* key, unsigned int count)
    {
        for (unsigned int i = 0; i < count; ++i)
        {
            const unsigned char ch = key[i];
            block[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<unsigned char>(ch + 0x20) : ch;
        }
    }
};

template <class Fold> uint32 Hash1996(const void* key, unsigned int length, uint32 seed)
{
    const unsigned char* k = static_cast<const unsigned char*>(key);
    uint32 a = k_goldenRatio;
    uint32 b = k_goldenRatio;
    uint32 c = seed;
    unsigned int n = length;
    unsigned char block[12];
    while (n >= 12)
    {
        Fold::Copy(block, k, 12);
        a += LoadLittle(block);
        b += LoadLittle(block + 4);
        c += LoadLittle(block + 8);
        Mix(a, b, c);
        k += 12;
        n -= 12;
    }
    c += n;
    // Bytes that are not present are zero and add nothing. Bytes 8 to 10 go
    // to c one byte up, since its low byte carries the count.
    std::memset(block, 0, sizeof(block));
    Fold::Copy(block, k, n);
    a += LoadLittle(block);
    b += LoadLittle(block + 4);
    c += LoadLittle(block + 8) << 8;
    Mix(a, b, c);
    return c;
}

unsigned int TextLength(const char* text)
{
    return text != nullptr ? static_cast<unsigned int>(std::strlen(text)) : 0u;
}
} // namespace
} // namespace System_Util

namespace Quorvane::Util
{
uint32 BurtleBob(const void* key, unsigned int length, unsigned int seed)
{
    return System_Util::Hash1996<System_Util::KeepCase>(key, length, seed);
}

uint32 BurtleBob(const char* text, unsigned int seed)
{
    return System_Util::Hash1996<System_Util::KeepCase>(text, System_Util::TextLength(text), seed);
}

uint32 BurtleBobI(const void* key, unsigned int length, unsigned int seed)
{
    return System_Util::Hash1996<System_Util::FoldToLower>(key, length, seed);
}

uint32 BurtleBobI(const char* text, unsigned int seed)
{
    return System_Util::Hash1996<System_Util::FoldToLower>(text, System_Util::TextLength(text), seed);
}
} // namespace Quorvane::Util
