// Big numbers of the archive library's signature checks.
// Callers include Quorvane/Kavra.h, which includes this header.
#pragma once

#include "Quorvane/Types.h"

#include <vector>

// ==========================================================================
// Unsigned arbitrary-precision integers for the archive library's signature
// check: a flat function interface over heap values, the RSA operation and a
// fixed-size binary output.
//
// All numbers are non-negative. A value counts its length in 32-bit words;
// words above the highest non-zero word may be zero and matter only to the
// binary output (the highest word's top zero bytes are left out, those of
// lower words are not) and to SBigNot (which inverts over the value's words).
// Values read from binary keep ceil(size / 4) words; the word counts of other
// results are noted with each function where they are not trimmed.
//
// Unless a function says otherwise, the result may be the same value as any
// operand. Misuse (null values, subtracting a larger number, a zero divisor
// or modulus) is reported through the assertion handler and still leaves a
// defined result; nothing here crashes on the numbers it is given.
//
// Every value carries its own scratch buffers, so different values may be used
// on different threads at once; one value belongs to one thread at a time
// (operands keep their number, but the output functions write the operand's
// output bytes, and they and SBigIsPrime use its scratch buffers).

namespace Quorvane
{
/// One number of the SBig interface with its scratch buffers and output bytes
/// (defined inside the library).
struct BigData;

// ---------------------------------------------------------------- values

/// *out = a new value 0 (no words).
void SBigNew(BigData** out);
/// Destroys a value; null is accepted.
void SBigDel(BigData* value);
/// r = 0 (no words).
void SBigSetZero(BigData* r);
/// r = 1 (one word).
void SBigSetOne(BigData* r);
/// r = v (one word, also for 0).
void SBigFromUnsigned(BigData* r, uint32 v);
/// r = 2^n (n / 32 + 1 words).
void SBigSet2Exp(BigData* r, uint32 n);
/// r = a, with a's words.
void SBigCopy(BigData* r, const BigData& a);
/// *out = the lowest word of a (0 for zero).
void SBigToUnsigned(const BigData& a, uint32* out);

// ---------------------------------------------------------------- forms

/// r = the number whose bytes, least significant first, are the size bytes at
/// data: ceil(size / 4) words, nothing trimmed.
void SBigFromBinary(BigData* r, const void* data, uint32 size);
/// Reads a stream form: a length prefix of base-255 digits (most significant
/// first, each 0 to 254) ended by one byte 0xFF, then that many binary bytes
/// (fewer when the input ends first). Input without a 0xFF byte gives zero and
/// uses every byte. *used (when given) = the bytes consumed.
void SBigFromStream(BigData* r, const void* data, uint32 size, uint32* used);
/// r = the value of the decimal digits at the start of text; reading stops at
/// the first character that is not a digit (a text without digits gives zero).
void SBigFromStr(BigData* r, const char* text);

/// The binary form of a (least significant byte first; the top zero bytes of
/// the highest word left out, so a trimmed number gives its shortest byte
/// string and zero gives none) into a's output bytes: *data = their start,
/// *size (when given) = their count. Valid until the next output from a or
/// its deletion.
void SBigToBinaryPtr(const BigData& a, const void** data, uint32* size);
/// Copies min(binary length, size) bytes of the binary form to buffer;
/// *written (when given) = that count.
void SBigToBinaryBuffer(const BigData& a, void* buffer, uint32 size, uint32* written);
/// Appends the binary form to *out, which is cleared first unless append.
void SBigToBinaryArray(const BigData& a, std::vector<unsigned char>* out, bool append);
/// The stream form: the binary length as base-255 digits, most significant
/// first (one digit 0 for zero), one byte 0xFF, then the binary form.
void SBigToStreamPtr(const BigData& a, const void** data, uint32* size);
void SBigToStreamBuffer(const BigData& a, void* buffer, uint32 size, uint32* written);
void SBigToStreamArray(const BigData& a, std::vector<unsigned char>* out, bool append);
/// Decimal text with its zero byte into a's output bytes; *text = its start.
void SBigToStrPtr(const BigData& a, const char** text);
/// Decimal text: at most size - 1 characters and a zero byte; nothing when
/// buffer is null or size is 0.
void SBigToStrBuffer(const BigData& a, char* buffer, uint32 size);
/// Appends the decimal characters and the ending zero byte to *out, which is
/// cleared first unless append.
void SBigToStrArray(const BigData& a, std::vector<char>* out, bool append);

// ---------------------------------------------------------------- arithmetic

/// r = a + b; as many words as the longer operand, one more on a carry.
void SBigAdd(BigData* r, const BigData& a, const BigData& b);
/// r = a - b with the longer operand's word count. a < b reports "!borrow" and
/// leaves the difference modulo 2^(32 x words).
void SBigSub(BigData* r, const BigData& a, const BigData& b);
/// r = a + 1.
void SBigInc(BigData* r, const BigData& a);
/// r = a - 1 (a >= 1; zero reports "!borrow").
void SBigDec(BigData* r, const BigData& a);
/// r = a x b, with |a| + |b| words.
void SBigMul(BigData* r, const BigData& a, const BigData& b);
/// r = a x a, with 2 |a| words.
void SBigSquare(BigData* r, const BigData& a);
/// r = floor(a / b). A zero divisor reports "divisor != 0" and gives 0.
void SBigDiv(BigData* r, const BigData& a, const BigData& b);
/// r = a mod b, trimmed. A zero divisor reports "divisor != 0" and gives a.
void SBigMod(BigData* r, const BigData& a, const BigData& b);
/// r = (a x b) mod m, trimmed.
void SBigMulMod(BigData* r, const BigData& a, const BigData& b, const BigData& m);
/// r = base^exponent mod m, trimmed; 1 for exponent 0 whatever m is. A zero
/// modulus (with a non-zero exponent) reports "modulus != 0" and gives 0.
void SBigPowMod(BigData* r, const BigData& base, const BigData& exponent, const BigData& m);
/// r = a^n; 1 for n = 0.
void SBigPow(BigData* r, const BigData& a, uint32 n);
/// r = the greatest common divisor of a and b.
void SBigGcd(BigData* r, const BigData& a, const BigData& b);
/// r = the inverse of a modulo m (a and m coprime).
void SBigInvMod(BigData* r, const BigData& a, const BigData& m);
/// r = a x 2^bits, trimmed.
void SBigShl(BigData* r, const BigData& a, uint32 bits);
/// r = floor(a / 2^bits), with |a| - bits / 32 words (none when the shift
/// reaches past the top).
void SBigShr(BigData* r, const BigData& a, uint32 bits);
/// Word-wise logic over as many words as the longer operand holds.
void SBigAnd(BigData* r, const BigData& a, const BigData& b);
void SBigOr(BigData* r, const BigData& a, const BigData& b);
void SBigXor(BigData* r, const BigData& a, const BigData& b);
/// Every word of a inverted, over a's words.
void SBigNot(BigData* r, const BigData& a);

// ---------------------------------------------------------------- tests

/// -1, 0 or 1 as a <, = or > b; zero words on top do not matter.
int SBigCompare(const BigData& a, const BigData& b);
bool SBigIsZero(const BigData& a);
bool SBigIsOne(const BigData& a);
/// Zero counts as even and not odd.
bool SBigIsEven(const BigData& a);
bool SBigIsOdd(const BigData& a);
/// Trial division by the odd primes up to 1021, Miller-Rabin with the bases
/// 3, 5, 7, 11, 13 and 17, and a Fermat test with base 2.
bool SBigIsPrime(const BigData& a);
/// *out = the index of a's highest set bit + 1 (0 for zero); returns out.
uint32* SBigBitLen(const BigData& a, uint32* out);

// ---------------------------------------------------------------- random numbers, primes

/// r = a pseudo-random number below limit (0 when limit is zero). state is a
/// two-word value carried by the caller from call to call; one with fewer
/// than two words starts from the library's seed. r should not be state.
void SBigRand(BigData* r, const BigData& limit, BigData* state);
/// r = a prime p with 3 x 2^(bits - 2) - 1 <= p < 2^bits, searched upward from
/// a point chosen by start; with e other than 1, also gcd(p - 1, e) = 1. bits
/// must be at least 2. False, with r = 0, when no number of that range
/// qualifies (always so for an even or zero e).
bool SBigFindPrime(BigData* r, uint32 bits, const BigData& start, const BigData& e);

// ---------------------------------------------------------------- holders

/// A holder of one value (not its owner).
class BigNum
{
public:
    explicit BigNum(BigData* data) : m_data(data) {}
    BigData* Get() const { return m_data; }
    /// Writes the number least significant byte first into exactly size bytes
    /// (zeros above its top byte; a longer number is cut to size bytes).
    /// Returns buffer.
    void* ToBinaryBuffer(void* buffer, uint32 size) const;

private:
    BigData* m_data;
};

namespace Crypt
{
/// One RSA key (modulus and exponent) and the raw operation with it.
class RSA
{
public:
    /// Both values start at zero.
    RSA();
    ~RSA();
    RSA(const RSA&) = delete;
    RSA& operator=(const RSA&) = delete;

    /// Loads the modulus and the exponent from their binary forms (least
    /// significant byte first). May be called again to load another key.
    void Prepare(const void* modulus, uint32 modulusSize, const void* exponent, uint32 exponentSize);
    /// Replaces the size bytes at data (a number, least significant byte
    /// first) with data^exponent mod modulus in exactly size bytes, zeros above
    /// its top byte. False, with data unchanged, when the modulus is zero or the
    /// result does not fit in size bytes.
    bool Process(uint8* data, uint32 size);

private:
    BigData* m_modulus;
    BigData* m_exponent;
};
} // namespace Crypt
} // namespace Quorvane
