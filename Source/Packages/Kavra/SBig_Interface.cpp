// The SBig function interface over digit buffers, and the RSA operation.

#include "Packages/Kavra/SBigPriv.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace
{
namespace B = System_SBig;
using Quorvane::BigData;
using Quorvane::uint32;

/// Reports a missing value or out-pointer; the call then does nothing.
bool Missing(const void* pointer, const char* text)
{
    // The result is true when the pointer is missing, so callers can chain checks with || and &&.
    // Short-circuiting means that only the first missing pointer is reported.
    if (pointer != nullptr)
        return false;
    Quorvane::Debug::Assert(text, __FILE__, __LINE__);
    return true;
}

/// The base-255 length prefix and its 0xFF end, most significant digit first.
void AppendStreamPrefix(std::vector<unsigned char>& out, uint32 length)
{
    // A 32-bit length needs at most five base-255 digits, so eight leave room.
    unsigned char digits[8];
    int count = 0;
    do
    {
        // Digits run from 0 to 254, which keeps 0xFF free as the end mark. A length of 300 is
        // written as 1, 45, 0xFF; a length of 0 still gets one digit because the loop tests at its
        // end.
        digits[count++] = static_cast<unsigned char>(length % 255);
        length /= 255;
    } while (length != 0);
    while (count > 0)
        out.push_back(digits[--count]);
    out.push_back(0xFF);
}

void AppendBinary(const BigData& a, std::vector<unsigned char>& out)
{
    // The length is taken once and used both to grow out and to copy, which keeps ToBinary within
    // the digits. Bytes already in out stay in front.
    const uint32 length = B::BinaryLength(a.m_number);
    const size_t at = out.size();
    out.resize(at + length);
    B::ToBinary(a.m_number, out.data() + at, length);
}

void AppendStream(const BigData& a, std::vector<unsigned char>& out)
{
    // The value 5 in one word becomes the bytes 1, 0xFF, 5.
    AppendStreamPrefix(out, B::BinaryLength(a.m_number));
    AppendBinary(a, out);
}

/// The form made by append into a's output bytes.
void MakeOutput(const BigData& a, void (*append)(const BigData&, std::vector<unsigned char>&))
{
    // Rewrites the value's mutable output bytes although a is const. A pointer given out earlier
    // by one of the Ptr functions for the same value must therefore not be used after another call
    // that comes through here.
    a.m_output.clear();
    a.m_output.reserve(1); // a start address even for an empty form
    append(a, a.m_output);
}

void CopyOutput(const BigData& a, void* buffer, uint32 size, uint32* written)
{
    // A form longer than the buffer is cut at size without a report; the caller can tell only from
    // written.
    const uint32 count = std::min<uint32>(static_cast<uint32>(a.m_output.size()), size);
    if (count != 0 && !Missing(buffer, "buffer != nullptr"))
        std::memcpy(buffer, a.m_output.data(), count);
    if (written != nullptr)
        *written = buffer != nullptr ? count : 0;
}

void AppendDecimal(const BigData& a, std::vector<unsigned char>& out)
{
    // There is no result value to lend scratch room here, so a's own mutable stack is used.
    B::ToDecimal(a.m_number, out, a.m_stack);
    // The zero byte ends the text and is counted in the output's size.
    out.push_back(0);
}
} // namespace

namespace Quorvane
{
void SBigNew(BigData** out)
{
    if (Missing(out, "out != nullptr"))
        return;
    // The object is built inside a block from Memory::Allocate, so it has to be released with
    // SBigDel and not with delete.
    void* block = Memory::Allocate(sizeof(BigData));
    *out = new (block) BigData();
}

void SBigDel(BigData* value)
{
    // Null is accepted quietly here, unlike in the other functions that take a value pointer.
    if (value == nullptr)
        return;
    // The destructor runs by hand to release the digit, scratch and output storage before the
    // block itself is freed.
    value->~BigData();
    Memory::Free(value);
}

void SBigSetZero(BigData* r)
{
    if (!Missing(r, "r != nullptr"))
        B::SetZero(r->m_number);
}

void SBigSetOne(BigData* r)
{
    if (!Missing(r, "r != nullptr"))
        B::SetUnsigned(r->m_number, 1);
}

void SBigFromUnsigned(BigData* r, uint32 v)
{
    if (!Missing(r, "r != nullptr"))
        B::SetUnsigned(r->m_number, v);
}

void SBigSet2Exp(BigData* r, uint32 n)
{
    if (Missing(r, "r != nullptr"))
        return;
    B::SetUnsigned(r->m_number, 1);
    // Shifts the 1 in place, which Shl allows. n = 40 gives a 41-bit number in two words.
    B::Shl(r->m_number, r->m_number, n);
}

void SBigCopy(BigData* r, const BigData& a)
{
    if (!Missing(r, "r != nullptr"))
        B::Copy(r->m_number, a.m_number);
}

void SBigToUnsigned(const BigData& a, uint32* out)
{
    if (!Missing(out, "out != nullptr"))
        *out = a.m_number.Word(0);
}

void SBigFromBinary(BigData* r, const void* data, uint32 size)
{
    // Null data is accepted when size is 0, and the value then becomes zero. Otherwise a missing
    // pointer leaves r unchanged.
    if (Missing(r, "r != nullptr") || (size != 0 && Missing(data, "data != nullptr")))
        return;
    B::FromBinary(r->m_number, data, size);
}

void SBigFromStream(BigData* r, const void* data, uint32 size, uint32* used)
{
    if (Missing(r, "r != nullptr") || (size != 0 && Missing(data, "data != nullptr")))
        return;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // The prefix is outside data: the length it gives is held to the bytes
    // that follow, so it never sizes anything by itself.
    uint64 length = 0;
    // Counts the bytes consumed, the end mark included, so after the loop it is where the digits
    // start.
    uint32 at = 0;
    bool ended = false;
    while (at < size)
    {
        const unsigned char b = bytes[at++];
        if (b == 0xFF)
        {
            ended = true;
            break;
        }
        // Holding the length at size on each step also keeps the product small enough for 64 bits
        // however many prefix digits follow. Within a long enough input, the digits 1 and 45 give
        // 1 * 255 + 45 = 300.
        length = std::min<uint64>(length * 255 + b, size);
    }
    // Without an end mark there is no usable length: the value becomes zero and the whole input
    // counts as used. An empty input ends here as well, with 0 bytes used.
    if (!ended)
    {
        B::SetZero(r->m_number);
        if (used != nullptr)
            *used = size;
        return;
    }
    // If the prefix promises more bytes than remain, the number is made from those that are there,
    // and used reports what was really taken.
    const uint32 count = static_cast<uint32>(std::min<uint64>(length, size - at));
    B::FromBinary(r->m_number, bytes + at, count);
    if (used != nullptr)
        *used = at + count;
}

void SBigFromStr(BigData* r, const char* text)
{
    if (!Missing(r, "r != nullptr") && !Missing(text, "text != nullptr"))
        B::FromDecimal(r->m_number, text);
}

void SBigToBinaryPtr(const BigData& a, const void** data, uint32* size)
{
    if (Missing(data, "data != nullptr"))
        return;
    // The bytes handed out belong to a and live in its output vector, so the caller must not free
    // them and must copy them to keep them past a's next output call or its deletion.
    MakeOutput(a, AppendBinary);
    *data = a.m_output.data();
    if (size != nullptr)
        *size = static_cast<uint32>(a.m_output.size());
}

void SBigToBinaryBuffer(const BigData& a, void* buffer, uint32 size, uint32* written)
{
    // Straight from the limbs: the output bytes are left alone.
    const uint32 count = std::min(B::BinaryLength(a.m_number), size);
    if (count != 0 && Missing(buffer, "buffer != nullptr"))
    {
        if (written != nullptr)
            *written = 0;
        return;
    }
    B::ToBinary(a.m_number, buffer, count);
    if (written != nullptr)
        *written = count;
}

void SBigToBinaryArray(const BigData& a, std::vector<unsigned char>* out, bool append)
{
    if (Missing(out, "out != nullptr"))
        return;
    if (!append)
        out->clear();
    // Goes directly into the caller's vector, so pointers from an earlier SBigToBinaryPtr call on
    // a stay valid.
    AppendBinary(a, *out);
}

void SBigToStreamPtr(const BigData& a, const void** data, uint32* size)
{
    if (Missing(data, "data != nullptr"))
        return;
    MakeOutput(a, AppendStream);
    *data = a.m_output.data();
    if (size != nullptr)
        *size = static_cast<uint32>(a.m_output.size());
}

void SBigToStreamBuffer(const BigData& a, void* buffer, uint32 size, uint32* written)
{
    // The whole form is built in a's output first because the prefix and digits together have to
    // be cut to size.
    MakeOutput(a, AppendStream);
    CopyOutput(a, buffer, size, written);
}

void SBigToStreamArray(const BigData& a, std::vector<unsigned char>* out, bool append)
{
    if (Missing(out, "out != nullptr"))
        return;
    if (!append)
        out->clear();
    AppendStream(a, *out);
}

void SBigToStrPtr(const BigData& a, const char** text)
{
    if (Missing(text, "text != nullptr"))
        return;
    // The text ends in a zero byte and follows the same lifetime as the bytes from
    // SBigToBinaryPtr.
    MakeOutput(a, AppendDecimal);
    *text = reinterpret_cast<const char*>(a.m_output.data());
}

void SBigToStrBuffer(const BigData& a, char* buffer, uint32 size)
{
    // With no room even for the ending zero byte the call returns without a report.
    if (buffer == nullptr || size == 0)
        return;
    MakeOutput(a, AppendDecimal);
    // The output holds at least one digit and the zero byte, so taking 1 off cannot wrap. The text
    // is in reading order, so a short buffer keeps the leading digits: 12345 into 4 bytes gives
    // 123 and the zero byte.
    const uint32 count = std::min<uint32>(static_cast<uint32>(a.m_output.size()) - 1, size - 1);
    std::memcpy(buffer, a.m_output.data(), count);
    buffer[count] = '\0';
}

void SBigToStrArray(const BigData& a, std::vector<char>* out, bool append)
{
    if (Missing(out, "out != nullptr"))
        return;
    if (!append)
        out->clear();
    MakeOutput(a, AppendDecimal);
    // The ending zero byte is copied too, so repeated appends give separate terminated strings and
    // not one joined number.
    out->insert(out->end(), a.m_output.begin(), a.m_output.end());
}

void SBigAdd(BigData* r, const BigData& a, const BigData& b)
{
    if (!Missing(r, "r != nullptr"))
        B::Add(r->m_number, a.m_number, b.m_number);
}

void SBigSub(BigData* r, const BigData& a, const BigData& b)
{
    if (!Missing(r, "r != nullptr"))
        B::Sub(r->m_number, a.m_number, b.m_number);
}

void SBigInc(BigData* r, const BigData& a)
{
    if (!Missing(r, "r != nullptr"))
        B::AddSmall(r->m_number, a.m_number, 1);
}

void SBigDec(BigData* r, const BigData& a)
{
    if (!Missing(r, "r != nullptr"))
        B::SubSmall(r->m_number, a.m_number, 1);
}

void SBigMul(BigData* r, const BigData& a, const BigData& b)
{
    if (!Missing(r, "r != nullptr"))
        B::Mul(r->m_number, a.m_number, b.m_number, r->m_stack);
}

void SBigSquare(BigData* r, const BigData& a)
{
    if (!Missing(r, "r != nullptr"))
        B::Square(r->m_number, a.m_number, r->m_stack);
}

void SBigDiv(BigData* r, const BigData& a, const BigData& b)
{
    if (!Missing(r, "r != nullptr"))
        B::Div(&r->m_number, nullptr, a.m_number, b.m_number, r->m_stack);
}

void SBigMod(BigData* r, const BigData& a, const BigData& b)
{
    if (!Missing(r, "r != nullptr"))
        B::Div(nullptr, &r->m_number, a.m_number, b.m_number, r->m_stack);
}

void SBigMulMod(BigData* r, const BigData& a, const BigData& b, const BigData& m)
{
    if (!Missing(r, "r != nullptr"))
        B::MulMod(r->m_number, a.m_number, b.m_number, m.m_number, r->m_stack);
}

void SBigPowMod(BigData* r, const BigData& base, const BigData& exponent, const BigData& m)
{
    if (!Missing(r, "r != nullptr"))
        B::PowMod(r->m_number, base.m_number, exponent.m_number, m.m_number, r->m_stack);
}

void SBigPow(BigData* r, const BigData& a, uint32 n)
{
    if (!Missing(r, "r != nullptr"))
        B::Pow(r->m_number, a.m_number, n, r->m_stack);
}

void SBigGcd(BigData* r, const BigData& a, const BigData& b)
{
    if (!Missing(r, "r != nullptr"))
        B::Gcd(r->m_number, a.m_number, b.m_number, r->m_stack);
}

void SBigInvMod(BigData* r, const BigData& a, const BigData& m)
{
    if (!Missing(r, "r != nullptr"))
        B::InvMod(r->m_number, a.m_number, m.m_number, r->m_stack);
}

void SBigShl(BigData* r, const BigData& a, uint32 bits)
{
    if (!Missing(r, "r != nullptr"))
        B::Shl(r->m_number, a.m_number, bits);
}

void SBigShr(BigData* r, const BigData& a, uint32 bits)
{
    if (!Missing(r, "r != nullptr"))
        B::Shr(r->m_number, a.m_number, bits);
}

void SBigAnd(BigData* r, const BigData& a, const BigData& b)
{
    if (!Missing(r, "r != nullptr"))
        B::And(r->m_number, a.m_number, b.m_number);
}

void SBigOr(BigData* r, const BigData& a, const BigData& b)
{
    if (!Missing(r, "r != nullptr"))
        B::Or(r->m_number, a.m_number, b.m_number);
}

void SBigXor(BigData* r, const BigData& a, const BigData& b)
{
    if (!Missing(r, "r != nullptr"))
        B::Xor(r->m_number, a.m_number, b.m_number);
}

void SBigNot(BigData* r, const BigData& a)
{
    if (!Missing(r, "r != nullptr"))
        B::Not(r->m_number, a.m_number);
}

int SBigCompare(const BigData& a, const BigData& b)
{
    return B::Compare(a.m_number, b.m_number);
}

bool SBigIsZero(const BigData& a)
{
    return a.m_number.IsZero();
}

bool SBigIsOne(const BigData& a)
{
    // Counting significant limbs first lets a 1 with zero words above it pass, and guards the
    // access to limb 0 when the number is zero.
    return a.m_number.SignificantLimbs() == 1 && a.m_number.m_limbs[0] == 1;
}

bool SBigIsEven(const BigData& a)
{
    return !SBigIsOdd(a);
}

bool SBigIsOdd(const BigData& a)
{
    // The word count is tested first because zero may have no limbs to read. Such a zero is not
    // odd, so SBigIsEven returns true for it.
    return a.m_number.m_words != 0 && (a.m_number.m_limbs[0] & 1) != 0;
}

bool SBigIsPrime(const BigData& a)
{
    // Borrows a's own mutable stack as there is no result value, so despite the const reference
    // two threads must not run this on the same value at once.
    return B::IsPrime(a.m_number, a.m_stack);
}

uint32* SBigBitLen(const BigData& a, uint32* out)
{
    if (Missing(out, "out != nullptr"))
        return nullptr;
    *out = B::BitLength(a.m_number);
    // Returning the caller's pointer lets the call be used inside an expression; it is null only
    // when out was.
    return out;
}

void SBigRand(BigData* r, const BigData& limit, BigData* state)
{
    if (!Missing(r, "r != nullptr") && !Missing(state, "state != nullptr"))
        B::Rand(r->m_number, limit.m_number, state->m_number, r->m_stack);
}

bool SBigFindPrime(BigData* r, uint32 bits, const BigData& start, const BigData& e)
{
    if (Missing(r, "r != nullptr"))
        return false;
    return B::FindPrime(r->m_number, bits, start.m_number, e.m_number, r->m_stack);
}

void* BigNum::ToBinaryBuffer(void* buffer, uint32 size) const
{
    if (Missing(m_data, "m_data != nullptr") || (size != 0 && Missing(buffer, "buffer != nullptr")))
        return buffer;
    uint32 written = 0;
    SBigToBinaryBuffer(*m_data, buffer, size, &written);
    // Fills the rest with zeros so the caller gets a fixed-width field: 0x1234 into 4 bytes gives
    // 0x34, 0x12, 0, 0. A number longer than size keeps only its low bytes.
    std::memset(static_cast<unsigned char*>(buffer) + written, 0, size - written);
    return buffer;
}

namespace Crypt
{
RSA::RSA()
{
    SBigNew(&m_modulus);
    SBigNew(&m_exponent);
}

RSA::~RSA()
{
    SBigDel(m_exponent);
    SBigDel(m_modulus);
}

void RSA::Prepare(const void* modulus, uint32 modulusSize, const void* exponent, uint32 exponentSize)
{
    // Both byte strings are read least significant byte first and copied, so the caller's buffers
    // are not needed after this call. Until a modulus that is not zero has been set, Process
    // returns false.
    SBigFromBinary(m_modulus, modulus, modulusSize);
    SBigFromBinary(m_exponent, exponent, exponentSize);
}

bool RSA::Process(uint8* data, uint32 size)
{
    // Tested before the temporaries are made, so this early return has nothing to release.
    if ((size != 0 && Missing(data, "data != nullptr")) || SBigIsZero(*m_modulus))
        return false;
    BigData* x = nullptr;
    BigData* y = nullptr;
    SBigNew(&x);
    SBigNew(&y);
    SBigFromBinary(x, data, size);
    // Reads data as one number, raises it to the exponent modulo the modulus and keeps the result
    // apart from data until its size is known.
    SBigPowMod(y, *x, *m_exponent, *m_modulus);
    // Has to be tested before writing, because ToBinaryBuffer cuts a longer number without notice.
    // If the result does not fit, data stays as it was and the function returns false; if it does,
    // data is overwritten and padded with zeros to size.
    const bool fits = B::BinaryLength(y->m_number) <= size;
    if (fits)
        BigNum(y).ToBinaryBuffer(data, size);
    SBigDel(y);
    SBigDel(x);
    return fits;
}
} // namespace Crypt
} // namespace Quorvane
