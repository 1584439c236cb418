// FNV-1 and FNV-1a (Fowler, Noll, Vo) with the offset basis from the caller.

#include "Quorvane/Util/Hash.h"

namespace System_Util
{
namespace
{
using Quorvane::uint32;
using Quorvane::uint64;

// Each function folds the key one byte at a time into a running value that starts as the caller's
// seed and is returned with no final step. The FNV1 forms multiply before the XOR and the FNV1a
// forms after it: with seed 0 and the single byte 1, FNV1 gives 1 and FNV1a gives 16777619. The
// products wrap at the width of the unsigned type, as the hash requires.
constexpr uint32 k_fnvPrime32 = 16777619u;
constexpr uint64 k_fnvPrime64 = 0x100000001B3ull;
} // namespace
} // namespace System_Util

namespace Quorvane::Util
{
uint32 FNV1(const void* data, unsigned int length, unsigned int seed)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32 h = seed;
    for (unsigned int i = 0; i < length; ++i)
        h = (h * System_Util::k_fnvPrime32) ^ p[i];
    // With neither length nor final mixing in the result, it can seed the next call: hashing "a"
    // and then "b" from that result equals hashing "ab".
    return h;
}

uint32 FNV1(const char* text, unsigned int seed)
{
    uint32 h = seed;
    // Null text hashes like empty text: the seed comes back.
    if (text != nullptr)
    {
        // Read as unsigned, so that a byte such as 0xE9 enters as 233 and not sign-extended, which
        // keeps this equal to the length form.
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
            h = (h * System_Util::k_fnvPrime32) ^ *p;
    }
    return h;
}

uint32 FNV1a(const void* data, unsigned int length, unsigned int seed)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32 h = seed;
    for (unsigned int i = 0; i < length; ++i)
        h = (h ^ p[i]) * System_Util::k_fnvPrime32;
    return h;
}

uint32 FNV1a(const char* text, unsigned int seed)
{
    uint32 h = seed;
    if (text != nullptr)
    {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
            h = (h ^ *p) * System_Util::k_fnvPrime32;
    }
    return h;
}

uint64 FNV1a_64(const void* data, unsigned int length, unsigned long long seed)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64 h = seed;
    for (unsigned int i = 0; i < length; ++i)
        h = (h ^ p[i]) * System_Util::k_fnvPrime64;
    return h;
}

uint64 FNV1a_64(const char* text, unsigned long long seed)
{
    uint64 h = seed;
    if (text != nullptr)
    {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
            h = (h ^ *p) * System_Util::k_fnvPrime64;
    }
    return h;
}
} // namespace Quorvane::Util
