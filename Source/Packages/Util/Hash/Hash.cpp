// The core's string hashes: FNV-1a with the standard offset bases, their
// upper-case folding forms, and the MD5 digest as a 128-bit hash.

#include "Quorvane/Util/Hash.h"

namespace System_Util
{
namespace
{
using Quorvane::uint32;
using Quorvane::uint64;

constexpr uint32 k_fnvBasis32 = 0x811C9DC5u;
constexpr uint64 k_fnvBasis64 = 0xCBF29CE484222325ull;
constexpr uint32 k_fnvPrime32 = 16777619u;
constexpr uint64 k_fnvPrime64 = 0x100000001B3ull;

// toupper in the C locale, without asking the locale: only a-z change.
inline unsigned char Upper(unsigned char ch)
{
    // For example 'a' (0x61) becomes 0x41. Bytes from 0x80 up pass unchanged, so accented letters
    // in UTF-8 still differ by case.
    return (ch >= 'a' && ch <= 'z') ? static_cast<unsigned char>(ch - 0x20) : ch;
}

// H sets the width at which the product wraps, so one body serves both sizes. A zero length
// returns the basis and never reads data.
template <class H, H k_basis, H k_prime> H UpperFnv1a(const void* data, unsigned int length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    H h = k_basis;
    for (unsigned int i = 0; i < length; ++i)
        h = (h ^ Upper(p[i])) * k_prime;
    return h;
}

template <class H, H k_basis, H k_prime> H UpperFnv1a(const char* text)
{
    H h = k_basis;
    // Null and empty text both give the basis, 0x811C9DC5 in the 32-bit form.
    if (text != nullptr)
    {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
            h = (h ^ Upper(*p)) * k_prime;
    }
    return h;
}
} // namespace
} // namespace System_Util

namespace Quorvane::Util
{
uint32 Hash32(const void* data, unsigned int length)
{
    return FNV1a(data, length, System_Util::k_fnvBasis32);
}

uint32 Hash32(const char* text)
{
    return FNV1a(text, System_Util::k_fnvBasis32);
}

uint32 Hash32I(const void* data, unsigned int length)
{
    return System_Util::UpperFnv1a<uint32, System_Util::k_fnvBasis32, System_Util::k_fnvPrime32>(data,
                                                                                                 length);
}

uint32 Hash32I(const char* text)
{
    return System_Util::UpperFnv1a<uint32, System_Util::k_fnvBasis32, System_Util::k_fnvPrime32>(text);
}

uint64 Hash64(const void* data, unsigned int length)
{
    return FNV1a_64(data, length, System_Util::k_fnvBasis64);
}

uint64 Hash64(const char* text)
{
    return FNV1a_64(text, System_Util::k_fnvBasis64);
}

uint64 Hash64I(const void* data, unsigned int length)
{
    return System_Util::UpperFnv1a<uint64, System_Util::k_fnvBasis64, System_Util::k_fnvPrime64>(data,
                                                                                                 length);
}

uint64 Hash64I(const char* text)
{
    return System_Util::UpperFnv1a<uint64, System_Util::k_fnvBasis64, System_Util::k_fnvPrime64>(text);
}

// No case folding here: keys that differ only in case are different input to MD5.
Digest<16> Hash128(const void* data, unsigned int length)
{
    Digest<16> out;
    MD5::Hash(out, data, length);
    return out;
}

Digest<16> Hash128(const char* text)
{
    Digest<16> out;
    MD5::Hash(out, text);
    return out;
}
} // namespace Quorvane::Util
