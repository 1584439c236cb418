// Unsigned big numbers: limb kernels, modular powers and the arithmetic on
// digit buffers. Primes and random numbers are in SBig_Primes.cpp, the SBig
// function interface and the RSA operation in SBig_Interface.cpp.
//
// Numbers live in 64-bit limbs with 128-bit products. Modular exponentiation
// with an odd modulus (every RSA modulus) runs in Montgomery form with a
// sliding window; an even modulus takes the same window over plain products
// reduced by long division. Long division is Knuth's algorithm D on limbs.
// The row multiply-add under all of it has a mulx/adcx/adox form, chosen at
// run time on processors that have those instructions.

#include "Packages/Kavra/SBigPriv.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

static_assert(std::endian::native == std::endian::little,
              "the binary form is copied straight from the limbs, least significant byte first");

namespace Quorvane
{
// ---------------------------------------------------------------- buffers

void BigBuffer::Resize(uint32 words)
{
    m_limbs.resize((static_cast<size_t>(words) + 1) / 2);
    if (words % 2 != 0)
        m_limbs.back() &= 0xFFFFFFFFu;
    m_words = words;
}

size_t BigBuffer::SignificantLimbs() const
{
    size_t n = m_limbs.size();
    while (n > 0 && m_limbs[n - 1] == 0)
        --n;
    return n;
}

uint32 BigBuffer::SignificantWords() const
{
    const size_t n = SignificantLimbs();
    if (n == 0)
        return 0;
    return static_cast<uint32>(2 * n - ((m_limbs[n - 1] >> 32) == 0 ? 1 : 0));
}

BigBuffer& BigStack::Take()
{
    if (m_used < k_size)
        return m_buffers[m_used++];
    Debug::Assert("m_used < SIZE", __FILE__, __LINE__);
    // Past the fixed stack each buffer is a heap object of its own, so a
    // caller that went too deep still never shares storage.
    const size_t index = m_used - k_size;
    if (index == m_overflow.size())
        m_overflow.push_back(std::make_unique<BigBuffer>());
    ++m_used;
    return *m_overflow[index];
}

void BigStack::Give(uint32 count)
{
    if (count > m_used)
    {
        Debug::Assert("count <= m_used", __FILE__, __LINE__);
        count = m_used;
    }
    m_used -= count;
}

Limb* BigScratch::Raw(size_t limbs) const
{
    if (m_buffer.m_limbs.size() < limbs)
        m_buffer.m_limbs.resize(limbs);
    return m_buffer.m_limbs.data();
}
} // namespace Quorvane

namespace System_SBig
{
namespace
{
using Quorvane::BigScratch;
using Quorvane::Limb;
using u128 = unsigned __int128;

// ---------------------------------------------------------------- limb kernels
//
// Plain loops over limb arrays. Unless noted, r may be the same array as an
// input (each limb is read before the same index is written).

/// r = a + b over n limbs; returns the carry.
Limb AddN(Limb* r, const Limb* a, const Limb* b, size_t n)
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
Limb SubN(Limb* r, const Limb* a, const Limb* b, size_t n)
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
Limb Mul1(Limb* r, const Limb* a, size_t n, Limb b)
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
Limb AddMul1Portable(Limb* r, const Limb* a, size_t n, Limb b, Limb carry)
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
Limb AddMul1Adx(Limb* r, const Limb* a, size_t quads, Limb b)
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

/// 1 when the processor has mulx and adcx/adox, 0 when not; -1 before the check.
std::atomic<int> s_wideKernels{-1};

bool UseWideKernels()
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
Limb SubMul1(Limb* r, const Limb* a, size_t n, Limb b)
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
void MulKernel(Limb* r, const Limb* a, size_t an, const Limb* b, size_t bn)
{
    std::fill(r, r + an, Limb(0));
    for (size_t j = 0; j < bn; ++j)
        r[an + j] = AddMul1(r + j, a, an, b[j]);
}

/// r[0, 2n) = a x a; n >= 1; r does not overlap a. Each cross product is
/// formed once and the sum doubled, then the squares go on the diagonal.
void SqrKernel(Limb* r, const Limb* a, size_t n)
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

int CmpN(const Limb* a, const Limb* b, size_t n)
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
Limb ShlBits(Limb* r, const Limb* a, size_t n, unsigned s)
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
void ShrBitsInto(Limb* r, const Limb* a, size_t n, unsigned s)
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

} // namespace

/// q = a / d over n limbs (q may be null or a); returns a mod d. d != 0.
Limb DivRem1(Limb* q, const Limb* a, size_t n, Limb d)
{
    Limb rem = 0;
    for (size_t i = n; i-- > 0;)
    {
        const Limb digit = Div2by1(rem, a[i], d, &rem);
        if (q != nullptr)
            q[i] = digit;
    }
    return rem;
}

namespace
{
/// Long division of un[0, ulen) by vn[0, n): n >= 2, vn[n - 1] has its top
/// bit set, and un[ulen - 1, ulen - n) < vn. Writes ulen - n quotient limbs to
/// q (when given) and leaves the remainder in un[0, n).
void DivCore(Limb* q, Limb* un, size_t ulen, const Limb* vn, size_t n)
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
Divisor Normalise(Limb* vn, const Limb* v, size_t n)
{
    const unsigned shift = static_cast<unsigned>(std::countl_zero(v[n - 1]));
    ShlBits(vn, v, n, shift);
    return Divisor{vn, n, shift};
}

/// out[0, d.m_n) = a[0, an) mod d; un has room for an + 1 limbs.
void ModLimbs(Limb* out, const Limb* a, size_t an, const Divisor& d, Limb* un)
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

uint32 SigWords(const Limb* a, size_t n)
{
    while (n > 0 && a[n - 1] == 0)
        --n;
    if (n == 0)
        return 0;
    return static_cast<uint32>(2 * n - ((a[n - 1] >> 32) == 0 ? 1 : 0));
}

bool Aliases(const BigBuffer& r, const BigBuffer& a, const BigBuffer& b)
{
    return &r == &a || &r == &b;
}

// ---------------------------------------------------------------- modular exponentiation

/// Window width for an exponent of the given bit length: wider windows save
/// multiplications on long exponents and cost table entries on short ones.
unsigned WindowBits(size_t bits)
{
    if (bits > 671)
        return 6;
    if (bits > 239)
        return 5;
    if (bits > 79)
        return 4;
    if (bits > 23)
        return 3;
    return 1;
}

/// Montgomery arithmetic modulo an odd m of k limbs: values are held as
/// x x 2^(64k) mod m, every result below m.
struct MontgomeryField
{
    const Limb* m_m;
    size_t m_k;
    Limb m_inverse; // -m^-1 mod 2^64
    Limb* m_t;      // 2k limbs of products

    void Mul(Limb* r, const Limb* a, const Limb* b) const
    {
        MulKernel(m_t, a, m_k, b, m_k);
        Reduce(r);
    }
    void Sqr(Limb* r, const Limb* a) const
    {
        SqrKernel(m_t, a, m_k);
        Reduce(r);
    }
    /// r = a / 2^(64k) mod m: leaves Montgomery form.
    void Leave(Limb* r, const Limb* a) const
    {
        std::copy(a, a + m_k, m_t);
        std::fill(m_t + m_k, m_t + 2 * m_k, Limb(0));
        Reduce(r);
    }
    /// r = t / 2^(64k) mod m for t < m x 2^(64k).
    void Reduce(Limb* r) const
    {
        Limb* t = m_t;
        const size_t k = m_k;
        Limb extra = 0;
        for (size_t i = 0; i < k; ++i)
        {
            const Limb u = t[i] * m_inverse;
            const Limb carry = AddMul1(t + i, m_m, k, u);
            const u128 s = static_cast<u128>(t[i + k]) + carry + extra;
            t[i + k] = static_cast<Limb>(s);
            extra = static_cast<Limb>(s >> 64);
        }
        if (extra != 0 || CmpN(t + k, m_m, k) >= 0)
            SubN(r, t + k, m_m, k);
        else
            std::copy(t + k, t + 2 * k, r);
    }
};

/// Products reduced by long division, for an even modulus of k limbs.
struct PlainField
{
    const Limb* m_m;
    size_t m_k;
    Divisor m_divisor; // used when k >= 2
    Limb* m_t;         // 2k + 1 limbs

    void Mul(Limb* r, const Limb* a, const Limb* b) const
    {
        MulKernel(m_t, a, m_k, b, m_k);
        Reduce(r);
    }
    void Sqr(Limb* r, const Limb* a) const
    {
        SqrKernel(m_t, a, m_k);
        Reduce(r);
    }
    void Reduce(Limb* r) const
    {
        const size_t k = m_k;
        if (k == 1)
        {
            r[0] = DivRem1(nullptr, m_t, 2, m_m[0]);
            return;
        }
        const unsigned shift = m_divisor.m_shift;
        m_t[2 * k] = ShlBits(m_t, m_t, 2 * k, shift);
        DivCore(nullptr, m_t, 2 * k + 1, m_divisor.m_vn, k);
        ShrBitsInto(r, m_t, k - 1, shift);
        r[k - 1] = m_t[k - 1] >> shift;
    }
};

/// acc = g^e in the field, by a left-to-right sliding window over the odd
/// powers g, g^3, ... (table[0] holds g; the rest is filled here). e has el
/// limbs, its top limb non-zero.
template <class Field>
void WindowPow(const Field& f, Limb* acc, Limb* table, const Limb* e, size_t el, size_t k)
{
    const size_t bits = el * 64 - static_cast<size_t>(std::countl_zero(e[el - 1]));
    const unsigned window = WindowBits(bits);
    if (window > 1)
    {
        f.Sqr(acc, table); // g^2
        for (size_t i = 1; i < (size_t(1) << (window - 1)); ++i)
            f.Mul(table + i * k, table + (i - 1) * k, acc);
    }
    bool started = false;
    size_t i = bits; // bits left to consume: the next one is i - 1
    while (i > 0)
    {
        if (!Bit(e, i - 1))
        {
            f.Sqr(acc, acc); // never first: the top bit is set
            --i;
            continue;
        }
        // The window runs from bit i - 1 down to the lowest set bit within
        // reach, so its value is odd.
        size_t low = i >= window ? i - window : 0;
        while (!Bit(e, low))
            ++low;
        size_t value = 0;
        for (size_t b = i; b-- > low;)
            value = (value << 1) | (Bit(e, b) ? 1 : 0);
        const Limb* power = table + (value >> 1) * k;
        if (started)
        {
            for (size_t s = low; s < i; ++s)
                f.Sqr(acc, acc);
            f.Mul(acc, acc, power);
        }
        else
        {
            std::copy(power, power + k, acc);
            started = true;
        }
        i = low;
    }
}

/// -m^-1 mod 2^64 for odd m (Newton's iteration doubles the good bits).
Limb NegInverse(Limb m)
{
    Limb x = m; // right to 3 bits, as m x m = 1 mod 8
    for (int i = 0; i < 5; ++i)
        x *= 2 - m * x;
    return ~x + 1;
}
} // namespace

bool SelectWideKernels(bool enable)
{
#if defined(__x86_64__)
    s_wideKernels.store(-1, std::memory_order_relaxed);
    const bool available = UseWideKernels();
    s_wideKernels.store(enable && available ? 1 : 0, std::memory_order_relaxed);
    return available;
#else
    (void)enable;
    return false;
#endif
}

// ---------------------------------------------------------------- values and forms

void SetZero(BigBuffer& r)
{
    r.Resize(0);
}

void SetUnsigned(BigBuffer& r, uint64 v)
{
    r.m_limbs.resize(1);
    r.m_limbs[0] = v;
    r.Resize((v >> 32) != 0 ? 2 : 1);
}

void Copy(BigBuffer& r, const BigBuffer& a)
{
    if (&r != &a)
    {
        r.m_limbs.assign(a.m_limbs.begin(), a.m_limbs.end());
        r.m_words = a.m_words;
    }
}

void FromBinary(BigBuffer& r, const void* data, uint32 size)
{
    const uint32 words = static_cast<uint32>((static_cast<uint64>(size) + 3) / 4);
    r.m_limbs.assign((static_cast<size_t>(words) + 1) / 2, 0);
    if (size != 0)
        std::memcpy(r.m_limbs.data(), data, size);
    r.m_words = words;
}

uint32 BinaryLength(const BigBuffer& a)
{
    if (a.m_words == 0)
        return 0;
    const uint32 top = a.Word(a.m_words - 1);
    const uint32 topBytes = top == 0 ? 0 : static_cast<uint32>((32 - std::countl_zero(top) + 7) / 8);
    return 4 * (a.m_words - 1) + topBytes;
}

void ToBinary(const BigBuffer& a, void* out, uint32 count)
{
    if (count != 0)
        std::memcpy(out, a.m_limbs.data(), count);
}

void ToDecimal(const BigBuffer& a, std::vector<unsigned char>& out, BigStack& stack)
{
    constexpr Limb k_chunk = 10000000000000000000ull; // 10^19: 19 digits per division
    BigScratch work(stack);
    Copy(*work, a);
    work->Trim();
    const size_t first = out.size();
    size_t n = work->Limbs();
    Limb* digits = work->Data();
    do
    {
        Limb rem = DivRem1(digits, digits, n, k_chunk);
        while (n > 0 && digits[n - 1] == 0)
            --n;
        // Below the top chunk every chunk has all its 19 digits.
        for (int i = 0; i < 19 && (n > 0 || rem != 0 || i == 0); ++i)
        {
            out.push_back(static_cast<unsigned char>('0' + rem % 10));
            rem /= 10;
        }
    } while (n > 0);
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

void FromDecimal(BigBuffer& r, const char* text)
{
    SetZero(r);
    while (*text >= '0' && *text <= '9')
    {
        Limb chunk = 0;
        Limb scale = 1;
        for (int i = 0; i < 19 && *text >= '0' && *text <= '9'; ++i, ++text)
        {
            chunk = chunk * 10 + static_cast<Limb>(*text - '0');
            scale *= 10;
        }
        MulSmall(r, r, scale);
        AddSmall(r, r, chunk);
    }
}

// ---------------------------------------------------------------- comparison

int Compare(const BigBuffer& a, const BigBuffer& b)
{
    const size_t an = a.SignificantLimbs();
    const size_t bn = b.SignificantLimbs();
    if (an != bn)
        return an < bn ? -1 : 1;
    return CmpN(a.Data(), b.Data(), an);
}

uint32 BitLength(const BigBuffer& a)
{
    const size_t n = a.SignificantLimbs();
    if (n == 0)
        return 0;
    return static_cast<uint32>(n * 64 - static_cast<size_t>(std::countl_zero(a.m_limbs[n - 1])));
}

// ---------------------------------------------------------------- addition and subtraction

void Add(BigBuffer& r, const BigBuffer& a, const BigBuffer& b)
{
    const uint32 words = std::max(a.m_words, b.m_words);
    const size_t an = a.Limbs();
    const size_t bn = b.Limbs();
    const size_t n = std::max(an, bn);
    r.m_limbs.resize(std::max(r.m_limbs.size(), n + 1));
    Limb* d = r.Data();
    const Limb* x = a.Data();
    const Limb* y = b.Data();
    Limb carry = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const u128 s = static_cast<u128>(i < an ? x[i] : 0) + (i < bn ? y[i] : 0) + carry;
        d[i] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
    d[n] = carry;
    r.m_limbs.resize(n + 1);
    r.Resize(std::max(words, SigWords(d, n + 1)));
}

void AddSmall(BigBuffer& r, const BigBuffer& a, uint64 v)
{
    const uint32 words = std::max<uint32>(a.m_words, 1);
    const size_t n = std::max<size_t>(a.Limbs(), 1);
    const size_t an = a.Limbs();
    r.m_limbs.resize(std::max(r.m_limbs.size(), n + 1));
    Limb* d = r.Data();
    const Limb* x = a.Data();
    Limb carry = v;
    for (size_t i = 0; i < n; ++i)
    {
        const u128 s = static_cast<u128>(i < an ? x[i] : 0) + carry;
        d[i] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
    d[n] = carry;
    r.m_limbs.resize(n + 1);
    r.Resize(std::max(words, SigWords(d, n + 1)));
}

namespace
{
/// r = a - (b, or v when b is null), over the longer operand's words.
bool SubImpl(BigBuffer& r, const BigBuffer& a, const BigBuffer* b, uint64 v)
{
    const uint32 words = std::max(a.m_words, b != nullptr ? b->m_words : 1u);
    const size_t an = a.Limbs();
    const size_t bn = b != nullptr ? b->Limbs() : 1;
    const size_t n = std::max(an, bn);
    r.m_limbs.resize(std::max(r.m_limbs.size(), n));
    Limb* d = r.Data();
    const Limb* x = a.Data();
    const Limb* y = b != nullptr ? b->Data() : &v;
    Limb borrow = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const Limb p = i < an ? x[i] : 0;
        const Limb q = i < bn ? y[i] : 0;
        const Limb diff = p - q;
        d[i] = diff - borrow;
        borrow = static_cast<Limb>(p < q) | static_cast<Limb>(diff < borrow);
    }
    r.m_limbs.resize(n);
    // A borrow leaves the difference modulo 2^(32 x words); when the word
    // count is odd, Resize drops the top half of the highest limb.
    r.Resize(words);
    QVN_ASSERT(!borrow);
    return borrow == 0;
}
} // namespace

bool Sub(BigBuffer& r, const BigBuffer& a, const BigBuffer& b)
{
    return SubImpl(r, a, &b, 0);
}

bool SubSmall(BigBuffer& r, const BigBuffer& a, uint64 v)
{
    return SubImpl(r, a, nullptr, v);
}

// ---------------------------------------------------------------- multiplication

void Mul(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack)
{
    const uint32 words = a.m_words + b.m_words;
    const size_t an = a.SignificantLimbs();
    const size_t bn = b.SignificantLimbs();
    if (an == 0 || bn == 0)
    {
        r.m_limbs.assign((static_cast<size_t>(words) + 1) / 2, 0);
        r.m_words = words;
        return;
    }
    BigScratch scratch(stack);
    BigBuffer& out = Aliases(r, a, b) ? *scratch : r;
    out.m_limbs.resize(an + bn);
    MulKernel(out.Data(), a.Data(), an, b.Data(), bn);
    out.Resize(words);
    if (&out != &r)
        std::swap(r, out);
}

void Square(BigBuffer& r, const BigBuffer& a, BigStack& stack)
{
    const uint32 words = 2 * a.m_words;
    const size_t an = a.SignificantLimbs();
    if (an == 0)
    {
        r.m_limbs.assign((static_cast<size_t>(words) + 1) / 2, 0);
        r.m_words = words;
        return;
    }
    BigScratch scratch(stack);
    BigBuffer& out = &r == &a ? *scratch : r;
    out.m_limbs.resize(2 * an);
    SqrKernel(out.Data(), a.Data(), an);
    out.Resize(words);
    if (&out != &r)
        std::swap(r, out);
}

void MulSmall(BigBuffer& r, const BigBuffer& a, uint64 v)
{
    const uint32 words = a.m_words;
    const size_t an = a.Limbs();
    r.m_limbs.resize(std::max(r.m_limbs.size(), an + 1));
    Limb* d = r.Data();
    d[an] = Mul1(d, a.Data(), an, v);
    r.m_limbs.resize(an + 1);
    r.Resize(std::max(words, SigWords(d, an + 1)));
}

// ---------------------------------------------------------------- division

bool Div(BigBuffer* q, BigBuffer* rem, const BigBuffer& a, const BigBuffer& b, BigStack& stack)
{
    QVN_ASSERT(q == nullptr || q != rem);
    const uint32 aw = a.SignificantWords();
    const uint32 bw = b.SignificantWords();
    if (bw == 0 || aw < bw)
    {
        if (bw == 0)
            Quorvane::Debug::Assert("divisor != 0", __FILE__, __LINE__);
        if (rem != nullptr)
        {
            Copy(*rem, a);
            rem->Trim();
        }
        if (q != nullptr)
            SetZero(*q);
        return bw != 0;
    }
    // A single-word divisor gives a trimmed quotient; a longer one gives
    // aw - bw + 1 words.
    const uint32 qWords = bw == 1 ? 0 : aw - bw + 1;
    const size_t an = a.SignificantLimbs();
    const size_t bn = b.SignificantLimbs();
    if (bn == 1)
    {
        const Limb d = b.m_limbs[0];
        Limb r;
        if (q != nullptr)
        {
            if (q != &a)
                q->m_limbs.resize(an);
            r = DivRem1(q->Data(), a.Data(), an, d);
            q->m_limbs.resize(an);
            q->Resize(qWords != 0 ? qWords : SigWords(q->Data(), an));
        }
        else
        {
            r = DivRem1(nullptr, a.Data(), an, d);
        }
        if (rem != nullptr)
        {
            SetUnsigned(*rem, r);
            rem->Trim();
        }
        return true;
    }
    BigScratch u(stack);
    BigScratch v(stack);
    Limb* un = u.Raw(an + 1);
    const Divisor divisor = Normalise(v.Raw(bn), b.Data(), bn);
    un[an] = ShlBits(un, a.Data(), an, divisor.m_shift);
    // a and b are not read again, so q and rem may be either of them.
    if (q != nullptr)
    {
        q->m_limbs.resize(an + 1 - bn);
        DivCore(q->Data(), un, an + 1, divisor.m_vn, bn);
        q->Resize(qWords);
    }
    else
    {
        DivCore(nullptr, un, an + 1, divisor.m_vn, bn);
    }
    if (rem != nullptr)
    {
        rem->m_limbs.resize(bn);
        Limb* d = rem->Data();
        ShrBitsInto(d, un, bn - 1, divisor.m_shift);
        d[bn - 1] = un[bn - 1] >> divisor.m_shift;
        rem->Trim();
    }
    return true;
}

void MulMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, const BigBuffer& m, BigStack& stack)
{
    BigScratch product(stack);
    if (&a == &b)
        Square(*product, a, stack);
    else
        Mul(*product, a, b, stack);
    Div(nullptr, &r, *product, m, stack);
}

void PowMod(BigBuffer& r, const BigBuffer& base, const BigBuffer& exponent, const BigBuffer& m,
            BigStack& stack)
{
    const size_t el = exponent.SignificantLimbs();
    if (el == 0)
    {
        SetUnsigned(r, 1);
        return;
    }
    const size_t k = m.SignificantLimbs();
    if (k == 0)
    {
        Quorvane::Debug::Assert("modulus != 0", __FILE__, __LINE__);
        SetZero(r);
        return;
    }
    const size_t bn = base.SignificantLimbs();
    const size_t tableSize = size_t(1) << (WindowBits(el * 64) - 1);
    BigScratch tableBuffer(stack);
    BigScratch accBuffer(stack);
    BigScratch productBuffer(stack);
    BigScratch workBuffer(stack);
    BigScratch divisorBuffer(stack);
    Limb* table = tableBuffer.Raw(tableSize * k);
    Limb* acc = accBuffer.Raw(k);
    Limb* t = productBuffer.Raw(2 * k + 1);
    Limb* un = workBuffer.Raw(std::max(bn, 2 * k + 1) + 1);
    const Limb* mod = m.Data();
    const Limb* e = exponent.Data();

    // The base reduced modulo m (table[0] for now).
    Divisor divisor{};
    if (k == 1)
    {
        table[0] = DivRem1(nullptr, base.Data(), bn, mod[0]);
    }
    else
    {
        divisor = Normalise(divisorBuffer.Raw(k), mod, k);
        ModLimbs(table, base.Data(), bn, divisor, un);
    }

    if ((mod[0] & 1) != 0)
    {
        const MontgomeryField field{mod, k, NegInverse(mod[0]), t};
        // Into Montgomery form: base x R mod m with R = 2^(64k), as the
        // Montgomery product of the base and R^2 mod m.
        Limb* r2 = accBuffer.Raw(k);
        std::fill(t, t + 2 * k, Limb(0));
        t[2 * k] = 1;
        if (k == 1)
            r2[0] = DivRem1(nullptr, t, 3, mod[0]);
        else
            ModLimbs(r2, t, 2 * k + 1, divisor, un);
        field.Mul(table, table, r2);
        WindowPow(field, acc, table, e, el, k);
        field.Leave(acc, acc);
    }
    else
    {
        const PlainField field{mod, k, divisor, t};
        WindowPow(field, acc, table, e, el, k);
    }
    // Written last: r may be the base, the exponent or the modulus.
    r.m_limbs.assign(acc, acc + k);
    r.Trim();
}

void Pow(BigBuffer& r, const BigBuffer& a, uint32 n, BigStack& stack)
{
    if (n == 0)
    {
        SetUnsigned(r, 1);
        return;
    }
    BigScratch factor(stack);
    Copy(*factor, a);
    Copy(r, *factor);
    for (int bit = 30 - std::countl_zero(n); bit >= 0; --bit)
    {
        Square(r, r, stack);
        if ((n >> bit) & 1)
            Mul(r, r, *factor, stack);
    }
}

void Gcd(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack)
{
    BigScratch x(stack);
    BigScratch y(stack);
    BigScratch t(stack);
    const bool aLarger = Compare(a, b) >= 0;
    Copy(*x, aLarger ? a : b);
    Copy(*y, aLarger ? b : a);
    while (!y->IsZero())
    {
        Div(nullptr, &*t, *x, *y, stack);
        std::swap(*x, *y);
        std::swap(*y, *t);
    }
    std::swap(r, *x);
}

void InvMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& m, BigStack& stack)
{
    BigScratch u(stack);
    BigScratch v(stack);
    BigScratch x0(stack);
    BigScratch x1(stack);
    BigScratch q(stack);
    BigScratch t(stack);
    BigScratch rest(stack);
    Copy(*u, a);
    Copy(*v, m);
    SetUnsigned(*x0, 1);
    SetZero(*x1);
    bool positive = true;
    // Extended Euclid on magnitudes: the coefficient of a alternates in sign,
    // so only its magnitude and the parity of the steps are kept.
    while (!v->IsZero())
    {
        Div(&*q, &*rest, *u, *v, stack);
        Mul(*t, *q, *x1, stack);
        Add(*t, *t, *x0);
        std::swap(*x0, *x1);
        std::swap(*x1, *t);
        std::swap(*u, *v);
        std::swap(*v, *rest);
        positive = !positive;
    }
    if (positive)
    {
        std::swap(r, *x0);
        return;
    }
    // Coprime operands keep the magnitude at most m; others (outside the
    // domain) are reduced first so the subtraction cannot borrow.
    if (Compare(*x0, m) > 0)
        Div(nullptr, &*x0, *x0, m, stack);
    Sub(r, m, *x0);
}

// ---------------------------------------------------------------- shifts and logic

void Shl(BigBuffer& r, const BigBuffer& a, uint32 bits)
{
    const size_t an = a.SignificantLimbs();
    if (an == 0)
    {
        SetZero(r);
        return;
    }
    const size_t limbShift = bits / 64;
    const unsigned shift = bits % 64;
    const size_t n = an + limbShift + 1;
    r.m_limbs.resize(std::max(r.m_limbs.size(), n)); // keeps a's limbs when r is a
    Limb* d = r.Data();
    const Limb* x = a.Data();
    // From the top, so r may be a.
    d[an + limbShift] = ShlBits(d + limbShift, x, an, shift);
    std::fill(d, d + limbShift, Limb(0));
    r.m_limbs.resize(n);
    r.Trim();
}

void Shr(BigBuffer& r, const BigBuffer& a, uint32 bits)
{
    const uint32 words = a.m_words > bits / 32 ? a.m_words - bits / 32 : 0;
    const size_t an = a.Limbs();
    const size_t limbShift = bits / 64;
    if (limbShift >= an)
    {
        SetZero(r);
        r.Resize(words);
        return;
    }
    const unsigned shift = bits % 64;
    const size_t n = an - limbShift;
    if (&r != &a)
        r.m_limbs.resize(n);
    Limb* d = r.Data();
    const Limb* x = a.Data() + limbShift;
    // From the bottom, so r may be a.
    for (size_t i = 0; i < n; ++i)
        d[i] = shift == 0 ? x[i] : (x[i] >> shift) | (i + 1 < n ? x[i + 1] << (64 - shift) : 0);
    r.m_limbs.resize(n);
    r.Resize(words);
}

namespace
{
template <class Op> void Logic(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, Op op)
{
    const uint32 words = std::max(a.m_words, b.m_words);
    const size_t an = a.Limbs();
    const size_t bn = b.Limbs();
    const size_t n = std::max(an, bn);
    r.m_limbs.resize(std::max(r.m_limbs.size(), n));
    Limb* d = r.Data();
    const Limb* x = a.Data();
    const Limb* y = b.Data();
    for (size_t i = 0; i < n; ++i)
        d[i] = op(i < an ? x[i] : 0, i < bn ? y[i] : 0);
    r.m_limbs.resize(n);
    r.Resize(words);
}
} // namespace

void And(BigBuffer& r, const BigBuffer& a, const BigBuffer& b)
{
    Logic(r, a, b, [](Limb x, Limb y) { return x & y; });
}

void Or(BigBuffer& r, const BigBuffer& a, const BigBuffer& b)
{
    Logic(r, a, b, [](Limb x, Limb y) { return x | y; });
}

void Xor(BigBuffer& r, const BigBuffer& a, const BigBuffer& b)
{
    Logic(r, a, b, [](Limb x, Limb y) { return x ^ y; });
}

void Not(BigBuffer& r, const BigBuffer& a)
{
    const uint32 words = a.m_words;
    const size_t n = a.Limbs();
    if (&r != &a)
        r.m_limbs.resize(n);
    Limb* d = r.Data();
    const Limb* x = a.Data();
    for (size_t i = 0; i < n; ++i)
        d[i] = ~x[i];
    r.Resize(words);
}
} // namespace System_SBig
