// Primes and random numbers over digit buffers: trial division by the small
// primes, the Miller-Rabin test, the generator behind SBigRand, and the
// search for a prime that suits an RSA exponent.

#include "Packages/Kavra/SBigPriv.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace System_SBig
{
using Quorvane::BigScratch;
using Quorvane::Limb;
using u128 = unsigned __int128;

namespace
{
/// The odd primes from 3 to 1021.
constexpr uint32 k_smallPrimes[] = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,   61,   67,   71,
    73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151,  157,  163,  167,
    173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251, 257,  263,  269,  271,
    277, 281, 283, 293, 307, 311, 313, 317, 331, 337, 347, 349, 353, 359, 367, 373,  379,  383,  389,
    397, 401, 409, 419, 421, 431, 433, 439, 443, 449, 457, 461, 463, 467, 479, 487,  491,  499,  503,
    509, 521, 523, 541, 547, 557, 563, 569, 571, 577, 587, 593, 599, 601, 607, 613,  617,  619,  631,
    641, 643, 647, 653, 659, 661, 673, 677, 683, 691, 701, 709, 719, 727, 733, 739,  743,  751,  757,
    761, 769, 773, 787, 797, 809, 811, 821, 823, 827, 829, 839, 853, 857, 859, 863,  877,  881,  883,
    887, 907, 911, 919, 929, 937, 941, 947, 953, 967, 971, 977, 983, 991, 997, 1009, 1013, 1019, 1021};
static_assert(std::size(k_smallPrimes) == 171, "171 odd primes below 1024");

/// Miller-Rabin bases: the first six entries of the table.
constexpr size_t k_witnesses = 6;

/// Generator constants, least significant byte first.
constexpr unsigned char k_randSeed[8] = {0x4B, 0x76, 0x61, 0x52, 0x61, 0x6E, 0x64, 0x31};
constexpr unsigned char k_randMultiplier[8] = {0x2D, 0x7F, 0x95, 0x4C, 0x2D, 0xF4, 0x51, 0x58};

constexpr uint64 LittleEndian64(const unsigned char (&bytes)[8])
{
    uint64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | bytes[i];
    return v;
}

bool IsSmall(const BigBuffer& a, uint64 v)
{
    const size_t n = a.SignificantLimbs();
    return v == 0 ? n == 0 : n == 1 && a.m_limbs[0] == v;
}
} // namespace

bool IsPrime(const BigBuffer& value, BigStack& stack)
{
    const size_t limbs = value.SignificantLimbs();
    if (limbs == 0 || (value.m_limbs[0] & 1) == 0 || IsSmall(value, 1))
        return false;
    BigScratch n(stack);
    BigScratch nMinus1(stack);
    BigScratch d(stack);
    BigScratch x(stack);
    Copy(*n, value);
    n->Trim();
    for (uint32 p : k_smallPrimes)
    {
        if (DivRem1(nullptr, n->Data(), limbs, p) == 0)
            return IsSmall(*n, p);
    }
    // n - 1 = d x 2^s with d odd.
    SubSmall(*nMinus1, *n, 1);
    uint32 s = 0;
    while (!Bit(nMinus1->Data(), s))
        ++s;
    Shr(*d, *nMinus1, s);
    for (size_t w = 0; w < k_witnesses; ++w)
    {
        // A base not below n ends this stage as passed.
        SetUnsigned(*x, k_smallPrimes[w]);
        if (Compare(*x, *n) >= 0)
            break;
        PowMod(*x, *x, *d, *n, stack);
        if (IsSmall(*x, 1))
            continue;
        for (uint32 j = 0;;)
        {
            if (Compare(*x, *nMinus1) == 0)
                break;
            if (++j == s)
                return false;
            MulMod(*x, *x, *x, *n, stack);
            if (IsSmall(*x, 1))
                return false;
        }
    }
    SetUnsigned(*x, 2);
    PowMod(*x, *x, *n, *n, stack);
    return IsSmall(*x, 2);
}

void Rand(BigBuffer& r, const BigBuffer& limit, BigBuffer& state, BigStack& stack)
{
    constexpr uint64 k_seed = LittleEndian64(k_randSeed);
    constexpr uint64 k_multiplier = LittleEndian64(k_randMultiplier);
    BigScratch bound(stack);
    BigScratch result(stack);
    Copy(*bound, limit);
    bound->Trim();
    uint64 s = state.m_words < 2 ? k_seed : state.m_limbs[0];
    SetZero(*result);
    for (uint32 w = 0; w < bound->m_words; ++w)
    {
        u128 p = static_cast<u128>(s) * k_multiplier;
        p += p >> 16;
        s = static_cast<uint64>(p);
        Shl(*result, *result, 32);
        AddSmall(*result, *result, s);
        AddSmall(*result, *result, s >> 32);
    }
    state.m_limbs.assign(1, s);
    state.m_words = 2;
    if (bound->IsZero())
        SetZero(r);
    else
        Div(nullptr, &r, *result, *bound, stack);
}

bool FindPrime(BigBuffer& r, uint32 bits, const BigBuffer& start, const BigBuffer& e, BigStack& stack)
{
    const bool anyE = IsSmall(e, 1);
    // With an even e (zero included) gcd(p - 1, e) is at least 2 for every
    // odd p, so no candidate could ever qualify.
    if (bits < 2 || (!anyE && (e.IsZero() || (e.m_limbs[0] & 1) == 0)))
    {
        SetZero(r);
        return false;
    }
    BigScratch lo(stack);
    BigScratch top(stack);
    BigScratch x(stack);
    BigScratch t(stack);
    {
        // lo = 2^(bits - 2), x = (start mod lo) + 2^(bits - 1) + lo, made odd.
        SetUnsigned(*lo, 1);
        Shl(*lo, *lo, bits - 2);
        Div(nullptr, &*x, start, *lo, stack);
        BigScratch hi(stack);
        Shl(*hi, *lo, 1);
        Add(*hi, *hi, *lo);
        Add(*x, *x, *hi);
        if ((x->m_limbs[0] & 1) == 0)
            AddSmall(*x, *x, 1);
    }
    SetUnsigned(*top, 1);
    Shl(*top, *top, bits);
    SubSmall(*top, *top, 2);
    // The search walks the odd numbers of a window of lo / 2 of them; once
    // it has seen them all, none qualifies.
    const uint64 candidates =
        bits - 2 >= 64 ? ~uint64(0) : std::max<uint64>(1, (uint64(1) << (bits - 2)) / 2);
    for (uint64 step = 0; step < candidates; ++step)
    {
        if (IsPrime(*x, stack))
        {
            if (anyE)
            {
                std::swap(r, *x);
                return true;
            }
            SubSmall(*t, *x, 1);
            Gcd(*t, *t, e, stack);
            if (IsSmall(*t, 1))
            {
                std::swap(r, *x);
                return true;
            }
        }
        AddSmall(*x, *x, 2);
        if (Compare(*x, *top) > 0)
            Sub(*x, *x, *lo);
    }
    SetZero(r);
    return false;
}
} // namespace System_SBig
