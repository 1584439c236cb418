// Private to the archive library: the digit buffers, scratch stacks and value
// record behind the SBig interface, and the operations on digit buffers that
// the SBig functions wrap.
//
// A number is stored in 64-bit limbs, least significant first, and counts its
// length in 32-bit words (the unit of the binary form and of the word-wise
// operations). Invariant: the limb array holds exactly ceil(words / 2) limbs,
// and when the word count is odd the top half of the highest limb is zero.
#pragma once

#include "Quorvane/Kavra.h"
#include "Quorvane/Sys/Allocator_STL.h"
#include "Quorvane/Types.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace Quorvane
{
using Limb = uint64;
using LimbVector = std::vector<Limb, Memory::AllocSTL<Limb>>;

/// The digits of one number.
struct BigBuffer
{
    LimbVector m_limbs;
    uint32 m_words = 0;

    uint32 Words() const { return m_words; }
    size_t Limbs() const { return m_limbs.size(); }
    Limb* Data() { return m_limbs.data(); }
    const Limb* Data() const { return m_limbs.data(); }

    /// Word i, or 0 when it lies beyond the number's words.
    uint32 Word(uint32 i) const
    {
        return i < m_words ? static_cast<uint32>(m_limbs[i / 2] >> (32 * (i % 2))) : 0;
    }
    /// Sets the word count: new words are 0, words above it are dropped. The
    /// limb array keeps its capacity.
    void Resize(uint32 words);
    /// At least i + 1 words afterwards (new words are 0).
    void GrowToFit(uint32 i)
    {
        if (m_words < i + 1)
            Resize(i + 1);
    }
    /// Removes zero words from the top (zero becomes no words).
    void Trim() { Resize(SignificantWords()); }
    /// The word count without the zero words on top.
    uint32 SignificantWords() const;
    /// The limb count without the zero limbs on top.
    size_t SignificantLimbs() const;
    bool IsZero() const { return SignificantLimbs() == 0; }
};

/// Scratch buffers for one value's operations, taken and given back in
/// reverse order. They keep their capacity between uses, so steady-state
/// arithmetic does not allocate.
class BigStack
{
public:
    static constexpr uint32 k_size = 16;

    /// The buffer on top of the stack. Taking one when all 16 are in use is
    /// reported ("m_used < SIZE") and served from an overflow list, so a caller
    /// never shares a buffer.
    BigBuffer& Take();
    /// Gives back the top count buffers; more than were taken is reported
    /// ("count <= m_used") and gives back all.
    void Give(uint32 count);
    uint32 Used() const { return m_used; }

private:
    BigBuffer m_buffers[k_size];
    uint32 m_used = 0;
    std::vector<std::unique_ptr<BigBuffer>> m_overflow;
};

/// One scratch buffer for the life of a scope.
class BigScratch
{
public:
    explicit BigScratch(BigStack& stack) : m_stack(stack), m_buffer(stack.Take()) {}
    ~BigScratch() { m_stack.Give(1); }
    BigScratch(const BigScratch&) = delete;
    BigScratch& operator=(const BigScratch&) = delete;
    BigBuffer& operator*() const { return m_buffer; }
    BigBuffer* operator->() const { return &m_buffer; }
    /// The buffer as raw storage of at least limbs limbs (contents unspecified,
    /// word count left inconsistent).
    Limb* Raw(size_t limbs) const;

private:
    BigStack& m_stack;
    BigBuffer& m_buffer;
};

struct BigData
{
    BigBuffer m_number;
    /// Used by every operation whose result is this value, and by the reads
    /// that need scratch room (text output, the primality test).
    mutable BigStack m_stack;
    /// The last binary, stream or text form made from this value.
    mutable std::vector<unsigned char> m_output;
};
} // namespace Quorvane

/// Operations on digit buffers. A result may be the same buffer as any
/// operand unless a line says otherwise; scratch buffers come from stack.
namespace System_SBig
{
using Quorvane::BigBuffer;
using Quorvane::BigStack;
using Quorvane::uint32;
using Quorvane::uint64;

void SetZero(BigBuffer& r);
/// r = v in one word (two when v needs them).
void SetUnsigned(BigBuffer& r, uint64 v);
void Copy(BigBuffer& r, const BigBuffer& a);
void FromBinary(BigBuffer& r, const void* data, uint32 size);
/// The binary form's length in bytes.
uint32 BinaryLength(const BigBuffer& a);
/// Writes the first count bytes of the binary form (count <= BinaryLength).
void ToBinary(const BigBuffer& a, void* out, uint32 count);
/// Appends the decimal digits (no zero byte).
void ToDecimal(const BigBuffer& a, std::vector<unsigned char>& out, BigStack& stack);
void FromDecimal(BigBuffer& r, const char* text);

int Compare(const BigBuffer& a, const BigBuffer& b);
uint32 BitLength(const BigBuffer& a);

void Add(BigBuffer& r, const BigBuffer& a, const BigBuffer& b);
/// r = a + v, with at least one word.
void AddSmall(BigBuffer& r, const BigBuffer& a, uint64 v);
/// Returns false (after reporting "!borrow") when a < b.
bool Sub(BigBuffer& r, const BigBuffer& a, const BigBuffer& b);
bool SubSmall(BigBuffer& r, const BigBuffer& a, uint64 v);
void Mul(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack);
/// r = a x v; the word count grows only as far as the product needs.
void MulSmall(BigBuffer& r, const BigBuffer& a, uint64 v);
void Square(BigBuffer& r, const BigBuffer& a, BigStack& stack);
/// Quotient and remainder (either may be null; they must not be the same
/// buffer). False, with q = 0 and rem = a, for a zero divisor (reported).
bool Div(BigBuffer* q, BigBuffer* rem, const BigBuffer& a, const BigBuffer& b, BigStack& stack);
void MulMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, const BigBuffer& m, BigStack& stack);
void PowMod(BigBuffer& r, const BigBuffer& base, const BigBuffer& exponent, const BigBuffer& m,
            BigStack& stack);
void Pow(BigBuffer& r, const BigBuffer& a, uint32 n, BigStack& stack);
void Gcd(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack);
/// r must not be m.
void InvMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& m, BigStack& stack);
void Shl(BigBuffer& r, const BigBuffer& a, uint32 bits);
void Shr(BigBuffer& r, const BigBuffer& a, uint32 bits);
void And(BigBuffer& r, const BigBuffer& a, const BigBuffer& b);
void Or(BigBuffer& r, const BigBuffer& a, const BigBuffer& b);
void Xor(BigBuffer& r, const BigBuffer& a, const BigBuffer& b);
void Not(BigBuffer& r, const BigBuffer& a);
bool IsPrime(const BigBuffer& value, BigStack& stack);
void Rand(BigBuffer& r, const BigBuffer& limit, BigBuffer& state, BigStack& stack);
bool FindPrime(BigBuffer& r, uint32 bits, const BigBuffer& start, const BigBuffer& e, BigStack& stack);

/// Turns the processor-specific multiply kernels on (when the processor has
/// them) or off, for tests of both paths; returns whether they are available.
/// Not to be called while another thread computes.
bool SelectWideKernels(bool enable);

/// q = a / d over n limbs (q may be null or a); returns a mod d. d != 0.
Quorvane::Limb DivRem1(Quorvane::Limb* q, const Quorvane::Limb* a, size_t n, Quorvane::Limb d);
/// The value's bit (0 beyond its limbs).
inline bool Bit(const Quorvane::Limb* a, size_t index)
{
    return ((a[index / 64] >> (index % 64)) & 1) != 0;
}
} // namespace System_SBig
