// lookup3 (Bob Jenkins, May 2006): hashword, hashword2, hashlittle,
// hashlittle2 and hashbig.
//
// The byte forms load words with memcpy, so every alignment of the key gives
// the same result and no byte past the key is read. The last partial block is
// copied into a zeroed 12-byte block: adding its zero bytes is the same as
// adding only the bytes present.

#include "Quorvane/Util/Hash.h"

#include <bit>
#include <cstring>

namespace System_Util
{
namespace
{
using Quorvane::uint32;

constexpr uint32 k_lookup3Init = 0xDEADBEEFu;

inline uint32 Rot(uint32 x, int k)
{
    return (x << k) | (x >> (32 - k));
}

inline void Mix(uint32& a, uint32& b, uint32& c)
{
    a -= c;
    a ^= Rot(c, 4);
    c += b;
    b -= a;
    b ^= Rot(a, 6);
    a += c;
    c -= b;
    c ^= Rot(b, 8);
    b += a;
    a -= c;
    a ^= Rot(c, 16);
    c += b;
    b -= a;
    b ^= Rot(a, 19);
    a += c;
    c -= b;
    c ^= Rot(b, 4);
    b += a;
}

inline void Final(uint32& a, uint32& b, uint32& c)
{
    c ^= b;
    c -= Rot(b, 14);
    a ^= c;
    a -= Rot(c, 11);
    b ^= a;
    b -= Rot(a, 25);
    c ^= b;
    c -= Rot(b, 16);
    a ^= c;
    a -= Rot(c, 4);
    b ^= a;
    b -= Rot(a, 14);
    c ^= b;
    c -= Rot(b, 24);
}

inline uint32 LoadLittle(const unsigned char* p)
{
    uint32 v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

inline uint32 LoadBig(const unsigned char* p)
{
    uint32 v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    return v;
}

// The word forms: a, b and c start at init (already seeded by the caller).
inline void HashWords(const uint32* k, unsigned long length, uint32& a, uint32& b, uint32& c)
{
    while (length > 3)
    {
        a += k[0];
        b += k[1];
        c += k[2];
        Mix(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length)
    {
    case 3:
        c += k[2];
        [[fallthrough]];
    case 2:
        b += k[1];
        [[fallthrough]];
    case 1:
        a += k[0];
        Final(a, b, c);
        break;
    default: // zero words left: the values stand as they are
        break;
    }
}

// The byte forms. Load is LoadLittle or LoadBig. A zero-length key leaves a,
// b and c unmixed.
template <uint32 (*Load)(const unsigned char*)>
inline void HashBytes(const void* key, unsigned long length, uint32& a, uint32& b, uint32& c)
{
    const unsigned char* k = static_cast<const unsigned char*>(key);
    if (length == 0)
        return;
    while (length > 12)
    {
        a += Load(k);
        b += Load(k + 4);
        c += Load(k + 8);
        Mix(a, b, c);
        length -= 12;
        k += 12;
    }
    unsigned char tail[12] = {};
    std::memcpy(tail, k, length);
    a += Load(tail);
    b += Load(tail + 4);
    c += Load(tail + 8);
    Final(a, b, c);
}
} // namespace
} // namespace System_Util

namespace Quorvane::Util
{
uint32 hashword(const uint32* words, unsigned long count, uint32 initval)
{
    uint32 a, b, c;
    a = b = c = System_Util::k_lookup3Init + (static_cast<uint32>(count) << 2) + initval;
    System_Util::HashWords(words, count, a, b, c);
    return c;
}

void hashword2(const uint32* words, unsigned long count, uint32* pc, uint32* pb)
{
    uint32 a, b, c;
    a = b = c = System_Util::k_lookup3Init + static_cast<uint32>(count << 2) + *pc;
    c += *pb;
    System_Util::HashWords(words, count, a, b, c);
    *pc = c;
    *pb = b;
}

uint32 hashlittle(const void* key, unsigned long length, uint32 initval)
{
    uint32 a, b, c;
    a = b = c = System_Util::k_lookup3Init + static_cast<uint32>(length) + initval;
    System_Util::HashBytes<System_Util::LoadLittle>(key, length, a, b, c);
    return c;
}

void hashlittle2(const void* key, unsigned long length, uint32* pc, uint32* pb)
{
    uint32 a, b, c;
    a = b = c = System_Util::k_lookup3Init + static_cast<uint32>(length) + *pc;
    c += *pb;
    System_Util::HashBytes<System_Util::LoadLittle>(key, length, a, b, c);
    *pc = c;
    *pb = b;
}

uint32 hashbig(const void* key, unsigned long length, uint32 initval)
{
    uint32 a, b, c;
    a = b = c = System_Util::k_lookup3Init + static_cast<uint32>(length) + initval;
    System_Util::HashBytes<System_Util::LoadBig>(key, length, a, b, c);
    return c;
}
} // namespace Quorvane::Util
