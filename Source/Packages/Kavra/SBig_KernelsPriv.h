// Private to the big-number sources: the limb kernels under every
// operation (additions, products, the mulx/adcx/adox row multiply-add and
// its run-time choice, shifts, comparison) and long division (Knuth's
// algorithm D).
#pragma once

#include "Packages/Kavra/SBigPriv.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace System_SBig::Kernels
{
using Quorvane::BigBuffer;
using Quorvane::BigScratch;
using Quorvane::Limb;
using Quorvane::uint32;
using u128 = unsigned __int128;

/// 1 when the processor has mulx and adcx/adox, 0 when not; -1 before the
/// check. One for the program (SelectWideKernels sets it).
inline std::atomic<int> s_wideKernels{-1};

// File-local in every source that includes them (and inline, so a source
// that needs only some of them is not warned about the rest), so that each
// compiles them into its own loops.
namespace
{
// ---------------------------------------------------------------- limb kernels
//
// Plain loops over limb arrays. Unless noted, r may be the same array as an
// input (each limb is read before the same index is written).

/// r = a + b over n limbs; returns the carry.
inline Limb AddN(Limb* r, const Limb* a, const Limb* b, size_t n)
{
    Limb carry = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
        r[i] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
    return carry;
}

/// r = a - b over n limbs; returns the borrow.
inline Limb SubN(Limb* r, const Limb* a, const Limb* b, size_t n)
{
    Limb borrow = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const Limb x = a[i];
        const Limb y = b[i];
        const Limb d = x - y;
        r[i] = d - borrow;
        borrow = static_cast<Limb>(x < y) | static_cast<Limb>(d < borrow);
    }
    return borrow;
}

/// r = a x b over n limbs; returns the carry limb. r must not overlap a
/// unless it is a.
inline Limb Mul1(Limb* r, const Limb* a, size_t n, Limb b)
{
    Limb carry = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const u128 p = static_cast<u128>(a[i]) * b + carry;
        r[i] = static_cast<Limb>(p);
        carry = static_cast<Limb>(p >> 64);
    }
    return carry;
}

/// r += a x b over n limbs, adding carry at the bottom; returns the carry limb.
inline Limb AddMul1Portable(Limb* r, const Limb* a, size_t n, Limb b, Limb carry)
{
    for (size_t i = 0; i < n; ++i)
    {
        // Spelled out in 64-bit halves, which compiles to tighter code than
        // adding into the 128-bit product.
        const u128 p = static_cast<u128>(a[i]) * b;
        Limb low = static_cast<Limb>(p);
        Limb high = static_cast<Limb>(p >> 64);
        low += carry;
        high += static_cast<Limb>(low < carry);
        const Limb x = r[i];
        low += x;
        high += static_cast<Limb>(low < x);
        r[i] = low;
        carry = high;
    }
    return carry;
}

#if defined(__x86_64__)
/// r += a x b over 4 x quads limbs (quads >= 1); returns the carry limb. Two
/// carry chains run side by side: adcx adds each product's high half into the
/// next low half, adox adds the low halves into r; mulx touches no flags, and
/// the loop steps with lea and jrcxz, which keep both chains intact.
inline Limb AddMul1Adx(Limb* r, const Limb* a, size_t quads, Limb b)
{
    Limb carry;
    __asm__ volatile("xor %%r8d, %%r8d\n\t" // previous high half; clears CF and OF
                     "1:\n\t"
                     "mulx (%[a]), %%r9, %%r10\n\t"
                     "adcx %%r8, %%r9\n\t"
                     "adox (%[r]), %%r9\n\t"
                     "mov %%r9, (%[r])\n\t"
                     "mulx 8(%[a]), %%r9, %%r8\n\t"
                     "adcx %%r10, %%r9\n\t"
                     "adox 8(%[r]), %%r9\n\t"
                     "mov %%r9, 8(%[r])\n\t"
                     "mulx 16(%[a]), %%r9, %%r10\n\t"
                     "adcx %%r8, %%r9\n\t"
                     "adox 16(%[r]), %%r9\n\t"
                     "mov %%r9, 16(%[r])\n\t"
                     "mulx 24(%[a]), %%r9, %%r8\n\t"
                     "adcx %%r10, %%r9\n\t"
                     "adox 24(%[r]), %%r9\n\t"
                     "mov %%r9, 24(%[r])\n\t"
                     "lea 32(%[a]), %[a]\n\t"
                     "lea 32(%[r]), %[r]\n\t"
                     "lea -1(%[n]), %[n]\n\t"
                     "jrcxz 2f\n\t"
                     "jmp 1b\n\t"
                     "2:\n\t"
                     "mov $0, %%r9d\n\t"
                     "adcx %%r9, %%r8\n\t" // the exact sum fits: no carry out of the top limb
                     "adox %%r9, %%r8\n\t"
                     "mov %%r8, %[c]\n\t"
                     : [c] "=r"(carry), [a] "+r"(a), [r] "+r"(r), [n] "+c"(quads)
                     : "d"(b)
                     : "r8", "r9", "r10", "cc", "memory");
    return carry;
}

// Kept out of line: inlined into each row multiply-add, its first-use check
// makes the modular-power loops measurably longer.
[[gnu::noinline]] inline bool UseWideKernels()
{
    int use = s_wideKernels.load(std::memory_order_relaxed);
    if (use < 0)
    {
        // Structured extended features, leaf 7: EBX bit 8 is BMI2 (mulx),
        // bit 19 is ADX (adcx, adox).
        unsigned int eax = 0;
        unsigned int ebx = 0;
        unsigned int ecx = 0;
        unsigned int edx = 0;
        const bool known = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0;
        use = known && (ebx & (1u << 8)) != 0 && (ebx & (1u << 19)) != 0 ? 1 : 0;
        s_wideKernels.store(use, std::memory_order_relaxed);
    }
    return use != 0;
}
#endif

/// r += a x b over n limbs; returns the carry limb. r must not overlap a.
inline Limb AddMul1(Limb* r, const Limb* a, size_t n, Limb b)
{
#if defined(__x86_64__)
    if (n >= 4 && UseWideKernels())
    {
        const size_t done = n & ~size_t(3);
        const Limb carry = AddMul1Adx(r, a, n / 4, b);
        return AddMul1Portable(r + done, a + done, n - done, b, carry);
    }
#endif
    return AddMul1Portable(r, a, n, b, 0);
}

/// r -= a x b over n limbs; returns the borrow limb. r must not overlap a.
inline Limb SubMul1(Limb* r, const Limb* a, size_t n, Limb b)
{
    Limb borrow = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const u128 p = static_cast<u128>(a[i]) * b + borrow;
        const Limb low = static_cast<Limb>(p);
        borrow = static_cast<Limb>(p >> 64);
        const Limb x = r[i];
        r[i] = x - low;
        borrow += static_cast<Limb>(x < low);
    }
    return borrow;
}

/// r[0, an + bn) = a x b; an, bn >= 1; r overlaps neither input.
inline void MulKernel(Limb* r, const Limb* a, size_t an, const Limb* b, size_t bn)
{
    std::fill(r, r + an, Limb(0));
    for (size_t j = 0; j < bn; ++j)
        r[an + j] = AddMul1(r + j, a, an, b[j]);
}

/// r[0, 2n) = a x a; n >= 1; r does not overlap a. Each cross product is
/// formed once and the sum doubled, then the squares go on the diagonal.
inline void SqrKernel(Limb* r, const Limb* a, size_t n)
{
    r[0] = 0;
    r[2 * n - 1] = 0;
    if (n > 1)
    {
        std::fill(r + 1, r + n, Limb(0));
        r[n] = AddMul1(r + 1, a + 1, n - 1, a[0]);
        for (size_t i = 1; i + 1 < n; ++i)
            r[n + i] = AddMul1(r + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
        // Doubling cannot carry out: the cross sum is below a^2 / 2.
        for (size_t i = 2 * n - 1; i > 0; --i)
            r[i] = (r[i] << 1) | (r[i - 1] >> 63);
        r[0] <<= 1;
    }
    Limb carry = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const u128 p = static_cast<u128>(a[i]) * a[i];
        u128 s = static_cast<u128>(r[2 * i]) + static_cast<Limb>(p) + carry;
        r[2 * i] = static_cast<Limb>(s);
        s = static_cast<u128>(r[2 * i + 1]) + static_cast<Limb>(p >> 64) + static_cast<Limb>(s >> 64);
        r[2 * i + 1] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
}

inline int CmpN(const Limb* a, const Limb* b, size_t n)
{
    for (size_t i = n; i-- > 0;)
    {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

/// r[0, n) = a << s with 0 <= s < 64; returns the bits shifted out of the
/// top. r may be a (runs from the top).
inline Limb ShlBits(Limb* r, const Limb* a, size_t n, unsigned s)
{
    if (n == 0)
        return 0;
    if (s == 0)
    {
        if (r != a)
            std::memmove(r, a, n * sizeof(Limb));
        return 0;
    }
    const Limb out = a[n - 1] >> (64 - s);
    for (size_t i = n - 1; i > 0; --i)
        r[i] = (a[i] << s) | (a[i - 1] >> (64 - s));
    r[0] = a[0] << s;
    return out;
}

/// r[0, n) = the low n limbs of (a[0, n + 1) >> s), 0 <= s < 64 (a has one
/// limb more than r). r may be a (runs from the bottom).
inline void ShrBitsInto(Limb* r, const Limb* a, size_t n, unsigned s)
{
    for (size_t i = 0; i < n; ++i)
        r[i] = s == 0 ? a[i] : (a[i] >> s) | (a[i + 1] << (64 - s));
}

/// (hi x 2^64 + lo) / d with hi < d; *rem = the remainder.
inline Limb Div2by1(Limb hi, Limb lo, Limb d, Limb* rem)
{
#if defined(__x86_64__)
    Limb q;
    Limb r;
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
    *rem = r;
    return q;
#else
    const u128 n = (static_cast<u128>(hi) << 64) | lo;
    *rem = static_cast<Limb>(n % d);
    return static_cast<Limb>(n / d);
#endif
}

/// Long division of un[0, ulen) by vn[0, n): n >= 2, vn[n - 1] has its top
/// bit set, and un[ulen - 1, ulen - n) < vn. Writes ulen - n quotient limbs to
/// q (when given) and leaves the remainder in un[0, n).
inline void DivCore(Limb* q, Limb* un, size_t ulen, const Limb* vn, size_t n)
{
    const Limb d1 = vn[n - 1];
    const Limb d0 = vn[n - 2];
    for (size_t j = ulen - n; j-- > 0;)
    {
        const Limb u2 = un[j + n];
        const Limb u1 = un[j + n - 1];
        const Limb u0 = un[j + n - 2];
        // Estimate the digit from the top two limbs of the running remainder
        // and the top limb of the divisor, then refine it with the next limb
        // of each: afterwards it is the true digit or one above it.
        Limb qhat;
        Limb rhat;
        bool rhatWide = false;
        if (u2 >= d1)
        {
            qhat = ~Limb(0);
            const u128 r = static_cast<u128>(u1) + d1;
            rhat = static_cast<Limb>(r);
            rhatWide = (r >> 64) != 0;
        }
        else
        {
            qhat = Div2by1(u2, u1, d1, &rhat);
        }
        while (!rhatWide && static_cast<u128>(qhat) * d0 > ((static_cast<u128>(rhat) << 64) | u0))
        {
            --qhat;
            const u128 r = static_cast<u128>(rhat) + d1;
            rhat = static_cast<Limb>(r);
            rhatWide = (r >> 64) != 0;
        }
        const Limb borrow = SubMul1(un + j, vn, n, qhat);
        if (un[j + n] < borrow)
        {
            // One too many: add the divisor back.
            un[j + n] -= borrow;
            --qhat;
            un[j + n] += AddN(un + j, un + j, vn, n);
        }
        else
        {
            un[j + n] -= borrow;
        }
        if (q != nullptr)
            q[j] = qhat;
    }
}

/// A divisor of two limbs or more, shifted so its top bit is set.
struct Divisor
{
    const Limb* m_vn;
    size_t m_n;
    unsigned m_shift;
};

/// Normalises v[0, n) (top limb non-zero) into vn.
inline Divisor Normalise(Limb* vn, const Limb* v, size_t n)
{
    const unsigned shift = static_cast<unsigned>(std::countl_zero(v[n - 1]));
    ShlBits(vn, v, n, shift);
    return Divisor{vn, n, shift};
}

/// out[0, d.m_n) = a[0, an) mod d; un has room for an + 1 limbs.
inline void ModLimbs(Limb* out, const Limb* a, size_t an, const Divisor& d, Limb* un)
{
    if (an < d.m_n)
    {
        std::copy(a, a + an, out);
        std::fill(out + an, out + d.m_n, Limb(0));
        return;
    }
    un[an] = ShlBits(un, a, an, d.m_shift);
    DivCore(nullptr, un, an + 1, d.m_vn, d.m_n);
    ShrBitsInto(out, un, d.m_n - 1, d.m_shift);
    out[d.m_n - 1] = un[d.m_n - 1] >> d.m_shift;
}

inline uint32 SigWords(const Limb* a, size_t n)
{
    while (n > 0 && a[n - 1] == 0)
        --n;
    if (n == 0)
        return 0;
    return static_cast<uint32>(2 * n - ((a[n - 1] >> 32) == 0 ? 1 : 0));
}

inline bool Aliases(const BigBuffer& r, const BigBuffer& a, const BigBuffer& b)
{
    return &r == &a || &r == &b;
}
} // namespace
} // namespace System_SBig::Kernels
