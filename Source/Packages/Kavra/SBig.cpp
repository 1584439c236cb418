// Unsigned big numbers: the arithmetic on digit buffers (buffers, values and
// their binary and decimal forms, comparison, addition and subtraction,
// products, division, powers, greatest common divisors and inverses, shifts
// and logic). The limb kernels under it are in SBig_KernelsPriv.h, modular
// products and powers in SBig_ModPow.cpp, primes and random numbers in
// SBig_Primes.cpp, the SBig function interface and the RSA operation in
// SBig_Interface.cpp.
//
// Numbers live in 64-bit limbs with 128-bit products.

#include "Packages/Kavra/SBigPriv.h"
#include "Packages/Kavra/SBig_KernelsPriv.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

// Implements the digit buffers, their scratch stack and the unsigned arithmetic on them. A typical
// operation works out the result's word count from its operands, sizes the limb array directly,
// lets a kernel or carry loop fill it and ends in Resize or Trim, which brings limbs and words
// back into step. Until then m_words is stale, so a half-built result must not be read by words.
// Many operations keep zero words on top, and that count shapes the binary form and Not. Products,
// division and the operations built on them borrow temporaries from the caller's BigStack.
static_assert(std::endian::native == std::endian::little,
              "the binary form is copied straight from the limbs, least significant byte first");

namespace Quorvane
{
// ---------------------------------------------------------------- buffers

void BigBuffer::Resize(uint32 words)
{
    // Three words need two limbs, so the count is rounded up before halving.
    m_limbs.resize((static_cast<size_t>(words) + 1) / 2);
    // Clears the half limb above an odd count. Zero words is even, so back() is not reached on an
    // empty array.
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
    // A top limb that fits in 32 bits holds one significant word, not two: two limbs with a top
    // limb of 7 give 2 * 2 - 1 = 3 words.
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
    // Overflow buffers stay in the list after Give, so a new one is made only when this depth is
    // reached for the first time. Holding them by pointer keeps earlier references valid when the
    // vector grows.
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
    // Only the count moves. The buffers keep their old digits, so whoever takes one next must set
    // its contents before reading them.
    m_used -= count;
}

Limb* BigScratch::Raw(size_t limbs) const
{
    // Only grows, and leaves m_words alone, so the result is to be used through the pointer and
    // not as a number.
    if (m_buffer.m_limbs.size() < limbs)
        m_buffer.m_limbs.resize(limbs);
    return m_buffer.m_limbs.data();
}
} // namespace Quorvane

namespace System_SBig
{
using namespace Kernels;

/// q = a / d over n limbs (q may be null or a); returns a mod d. d != 0.
Limb DivRem1(Limb* q, const Limb* a, size_t n, Limb d)
{
    Limb rem = 0;
    for (size_t i = n; i-- > 0;)
    {
        // The remainder carried down is always below d, which is what lets each quotient digit fit
        // in one limb. Working from the top also means a[i] is read before q[i] is written, so q
        // may be a.
        const Limb digit = Div2by1(rem, a[i], d, &rem);
        if (q != nullptr)
            q[i] = digit;
    }
    return rem;
}

// ---------------------------------------------------------------- values and forms

void SetZero(BigBuffer& r)
{
    r.Resize(0);
}

void SetUnsigned(BigBuffer& r, uint64 v)
{
    // Sets the whole limb first and the word count after it. Zero is stored as one zero word here,
    // unlike SetZero, which leaves no words.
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
    // Widened to 64 bits so that adding 3 cannot wrap for a size near the top of uint32. Five
    // bytes give two words.
    const uint32 words = static_cast<uint32>((static_cast<uint64>(size) + 3) / 4);
    // Zero-filling first gives the unused bytes of the last limb a defined value. The word count
    // follows size, so zero bytes at the high end of the input still count as words.
    r.m_limbs.assign((static_cast<size_t>(words) + 1) / 2, 0);
    if (size != 0)
        std::memcpy(r.m_limbs.data(), data, size);
    r.m_words = words;
}

uint32 BinaryLength(const BigBuffer& a)
{
    if (a.m_words == 0)
        return 0;
    // Only the top stored word is shortened to its used bytes. With two words and a top word of
    // 0x1234 the length is 4 + 2 = 6; if the top word is 0 the length is 4, even when the word
    // below is zero too.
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
    // The digits are divided away in place, so the work is done on a trimmed copy and a stays as
    // it was.
    BigScratch work(stack);
    Copy(*work, a);
    work->Trim();
    const size_t first = out.size();
    size_t n = work->Limbs();
    Limb* digits = work->Data();
    do
    {
        // Each pass takes the lowest 19 digits as the remainder and leaves the quotient for the
        // next pass. For 2 x 10^19 + 5 the first pass emits 5 and eighteen zeros, the second emits
        // 2, and the reversal below puts them in reading order.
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
    // Starts at first so that bytes already in out keep their order.
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

void FromDecimal(BigBuffer& r, const char* text)
{
    SetZero(r);
    while (*text >= '0' && *text <= '9')
    {
        Limb chunk = 0;
        Limb scale = 1;
        // Nineteen digits are the most for which both chunk and scale, at most 10^19, fit in a
        // limb. A shorter last group gets a smaller scale: 22 digits are taken as 19 with scale
        // 10^19, then 3 with scale 1000. Parsing ends at the first character that is not a digit,
        // a sign or space included, and text without leading digits gives zero.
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
    // Zero limbs on top are skipped, so equal values compare equal whatever their word counts.
    // Different limb counts settle the order at once.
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
    // Two limbs with a top limb of 1 give 128 - 63 = 65 bits.
    return static_cast<uint32>(n * 64 - static_cast<size_t>(std::countl_zero(a.m_limbs[n - 1])));
}

// ---------------------------------------------------------------- addition and subtraction

void Add(BigBuffer& r, const BigBuffer& a, const BigBuffer& b)
{
    // The sum keeps the longer operand's word count and grows only on a carry: 0xFFFFFFFF + 1 in
    // one-word operands becomes two words.
    const uint32 words = std::max(a.m_words, b.m_words);
    const size_t an = a.Limbs();
    const size_t bn = b.Limbs();
    const size_t n = std::max(an, bn);
    // Never shrinks r at this point, because r may be a or b and its limbs are still to be read.
    // The data pointers are fetched afterwards since resizing can move the storage.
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
    // The addend enters as the carry into the lowest limb, so the loop needs no second operand. A
    // buffer without words is treated as one zero limb.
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
    // The small operand counts as one word here even if v is wider. When a >= v the result still
    // fits, as a then has the words for it.
    const uint32 words = std::max(a.m_words, b != nullptr ? b->m_words : 1u);
    const size_t an = a.Limbs();
    const size_t bn = b != nullptr ? b->Limbs() : 1;
    const size_t n = std::max(an, bn);
    r.m_limbs.resize(std::max(r.m_limbs.size(), n));
    Limb* d = r.Data();
    const Limb* x = a.Data();
    // Pointing at the parameter lets one loop serve both forms of the subtraction.
    const Limb* y = b != nullptr ? b->Data() : &v;
    Limb borrow = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const Limb p = i < an ? x[i] : 0;
        const Limb q = i < bn ? y[i] : 0;
        const Limb diff = p - q;
        d[i] = diff - borrow;
        // The two conditions cannot both hold: if p < q the wrapped diff is at least 1, so taking
        // away a borrow of 1 does not wrap again.
        borrow = static_cast<Limb>(p < q) | static_cast<Limb>(diff < borrow);
    }
    r.m_limbs.resize(n);
    // A borrow leaves the difference modulo 2^(32 x words); when the word
    // count is odd, Resize drops the top half of the highest limb.
    r.Resize(words);
    // Reached after r is complete, so on a borrow r holds the wrapped difference: 3 - 5 in one
    // word leaves 0xFFFFFFFE and the function returns false.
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
    // The product is given the sum of the operands' word counts, zero words on top included, while
    // the kernel is run on the significant limbs only.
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
    // The kernel writes its output while still reading the operands, so a result that shares a
    // buffer with one is built in scratch and swapped in.
    BigBuffer& out = Aliases(r, a, b) ? *scratch : r;
    out.m_limbs.resize(an + bn);
    MulKernel(out.Data(), a.Data(), an, b.Data(), bn);
    // Pads with zeros or drops limbs known to be zero. Two one-word factors make the kernel fill
    // two limbs, but their product is below 2^64 and two words hold it.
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
    // Needs separate output for the same reason as Mul; the swap then leaves r's old storage with
    // the scratch buffer.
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
    // One limb more than a for the carry out of Mul1; it is dropped again by Resize when it is
    // zero.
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
        // The remainder is copied before q is cleared, because q may be a.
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
        // Read before any quotient limb is written, since q may be b.
        const Limb d = b.m_limbs[0];
        Limb r;
        if (q != nullptr)
        {
            // When q is a, its limbs are the dividend and are left in place until the division is
            // done.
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
    // Dividend and divisor are shifted left by the same amount, which leaves the quotient
    // unchanged and scales the remainder by that shift. The extra limb takes the bits pushed out
    // of a's top.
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
        // DivCore leaves the scaled remainder in the low bn limbs of un, so it is shifted back
        // here. The top limb is handled apart because no bits come down into it.
        ShrBitsInto(d, un, bn - 1, divisor.m_shift);
        d[bn - 1] = un[bn - 1] >> divisor.m_shift;
        rem->Trim();
    }
    return true;
}

void Pow(BigBuffer& r, const BigBuffer& a, uint32 n, BigStack& stack)
{
    if (n == 0)
    {
        SetUnsigned(r, 1);
        return;
    }
    BigScratch factor(stack);
    // r may be a and is overwritten by the squarings, so the factor is kept in a copy.
    Copy(*factor, a);
    Copy(r, *factor);
    // Starts below n's highest set bit, which the copy into r already covers. For n = 5, binary
    // 101, r goes a, a^2, then a^4 times a; for n = 1 the loop does not run.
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
    // Puts the larger value first, so the first division already reduces something. Zero operands
    // work too: the loop is skipped and the other value is the result.
    const bool aLarger = Compare(a, b) >= 0;
    Copy(*x, aLarger ? a : b);
    Copy(*y, aLarger ? b : a);
    while (!y->IsZero())
    {
        // Replaces the pair (x, y) by (y, x mod y) until y is zero. From 48 and 18 the pairs are
        // 18, 12, then 12, 6, then 6, 0, giving 6. Swapping avoids copying digits.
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
    // Works on copies, with x0 and x1 holding the coefficient magnitudes that belong to u and v.
    // The result is an inverse only when a and m are coprime.
    Copy(*u, a);
    Copy(*v, m);
    SetUnsigned(*x0, 1);
    SetZero(*x1);
    bool positive = true;
    // Extended Euclid on magnitudes: the coefficient of a alternates in sign,
    // so only its magnitude and the parity of the steps are kept.
    while (!v->IsZero())
    {
        // Each step turns (x0, x1) into (x1, q * x1 + x0). For a = 3 and m = 7 the quotients are
        // 0, 2, 3 and x0 becomes 0, 1, 2. Three steps make the sign negative, so the result is 7 -
        // 2 = 5, and 3 * 5 = 15 is 1 modulo 7.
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
    // A shift by 70 moves digits up one whole limb and then 6 bits; the extra limb in n takes the
    // bits leaving the top.
    const size_t limbShift = bits / 64;
    const unsigned shift = bits % 64;
    const size_t n = an + limbShift + 1;
    r.m_limbs.resize(std::max(r.m_limbs.size(), n)); // keeps a's limbs when r is a
    Limb* d = r.Data();
    const Limb* x = a.Data();
    // From the top, so r may be a.
    d[an + limbShift] = ShlBits(d + limbShift, x, an, shift);
    // Cleared only after the move, since in place these low limbs are still source digits until
    // then.
    std::fill(d, d + limbShift, Limb(0));
    r.m_limbs.resize(n);
    r.Trim();
}

void Shr(BigBuffer& r, const BigBuffer& a, uint32 bits)
{
    // Only whole words shifted out reduce the count: 3 words shifted by 40 bits keep 2. Unlike
    // Shl, the result is not trimmed.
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
    // When r is a, shrinking now would cut off the high limbs that are about to be moved down.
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
    // The shorter operand is extended with zeros, and the result keeps the longer word count even
    // if And clears its top words.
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
    // Inverts exactly the stored words, so the result depends on the word count as well as the
    // value: 5 in one word gives 0xFFFFFFFA, and a buffer without words stays empty. For an odd
    // count Resize clears the half limb that the loop set to ones.
    r.Resize(words);
}
} // namespace System_SBig
