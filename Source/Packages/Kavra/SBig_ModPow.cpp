// Unsigned big numbers: modular products and powers. An odd modulus (every
// RSA modulus) runs in Montgomery form with a sliding window; an even
// modulus takes the same window over plain products reduced by long
// division.

#include "Packages/Kavra/SBigPriv.h"
#include "Packages/Kavra/SBig_KernelsPriv.h"

#include "Quorvane/Debug.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace System_SBig
{
using namespace Kernels;

namespace
{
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
} // namespace System_SBig
