// Message digests (MD5, SHA-1), the ARC4 stream cipher, the fixed-size digest
// value that carries their results, and the zlib checksum wrappers.
//
// Contexts own no heap memory, touch no shared state and belong to one thread
// at a time; the only shared data are constant tables.
#pragma once

#include "Quorvane/Types.h"
#include "Quorvane/Util/Conversion.h"

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstring>

namespace Quorvane::Util
{
/// N raw digest bytes, first byte first, and nothing else. All zero means "no digest".
/// Ordered byte by byte as unsigned values; text form is 2 x N upper-case hex digits.
template <std::size_t N> struct Digest
{
    static_assert(N > 0, "a digest has at least one byte");

    /// The digest bytes. A default-made digest is all zero (equal to k_invalid).
    unsigned char m_bytes[N] = {};

    /// The all-zero digest, which stands for the absence of a digest.
    static const Digest k_invalid;

    static constexpr std::size_t Size() { return N; }
    unsigned char* Data() { return m_bytes; }
    const unsigned char* Data() const { return m_bytes; }
    unsigned char& operator[](std::size_t index) { return m_bytes[index]; }
    const unsigned char& operator[](std::size_t index) const { return m_bytes[index]; }
    /// True unless every byte is zero.
    bool IsValid() const { return *this != k_invalid; }

    /// Writes the 2 x N digit text form and a terminating zero. False, writing
    /// nothing, when buffer is null or size is below 2 x N + 1.
    bool ToAscii(char* buffer, int size) const
    {
        if (buffer == nullptr || size < static_cast<int>(2 * N + 1))
            return false;
        for (std::size_t k = 0; k < N; ++k)
        {
            buffer[2 * k] = itox(static_cast<unsigned char>(m_bytes[k] >> 4));
            buffer[2 * k + 1] = itox(m_bytes[k]);
        }
        buffer[2 * N] = '\0';
        return true;
    }

    /// Parses a text of exactly 2 x N hex digits (either case; any other
    /// character counts as 0). A null text or one of another length leaves the
    /// digest unchanged.
    Digest& operator=(const char* text)
    {
        if (text == nullptr)
            return *this;
        // Bounded length check: a text far longer than 2 x N is not walked to its end.
        std::size_t length = 0;
        while (length <= 2 * N && text[length] != '\0')
            ++length;
        if (length != 2 * N)
            return *this;
        for (std::size_t k = 0; k < N; ++k)
            m_bytes[k] = static_cast<unsigned char>((xtoi(text[2 * k]) << 4) | xtoi(text[2 * k + 1]));
        return *this;
    }

    friend bool operator==(const Digest& lhs, const Digest& rhs)
    {
        return std::memcmp(lhs.m_bytes, rhs.m_bytes, N) == 0;
    }
    friend std::strong_ordering operator<=>(const Digest& lhs, const Digest& rhs)
    {
        // memcmp compares as unsigned char, which is the order digests keep.
        return std::memcmp(lhs.m_bytes, rhs.m_bytes, N) <=> 0;
    }
};

template <std::size_t N> inline constexpr Digest<N> Digest<N>::k_invalid{};

static_assert(sizeof(Digest<16>) == 16 && sizeof(Digest<20>) == 20, "a digest holds its bytes only");

/// MD5 (RFC 1321), incremental: Prepare, any number of Process calls, Finish.
class MD5
{
public:
    /// A new context is already prepared.
    MD5() { Prepare(); }

    /// Starts a new message: bit count 0 and the initial state words.
    void Prepare();
    /// Appends length bytes. Whole 64-byte blocks are transformed straight from data.
    void Process(const void* data, unsigned int length);
    /// The same for a std::size_t length, which may pass what an unsigned int
    /// counts. Lengths of any other type keep the call above.
    template <std::same_as<std::size_t> Size> void Process(const void* data, Size length);
    /// Appends the bytes of text without its terminating zero; a null text adds nothing.
    void Process(const char* text);
    /// The block transform: folds exactly 64 bytes at block into the state. It
    /// neither counts the bytes nor touches the buffer; use Process(data, length)
    /// to append data.
    void Process(const unsigned char* block);
    /// Pads, appends the bit count and writes the digest. The context is not
    /// reset: call Prepare before using it for another message.
    void Finish(Digest<16>& out);

    /// The MD5 of length bytes at data, on a context of its own.
    static void Hash(Digest<16>& out, const void* data, unsigned int length);
    /// The same for a std::size_t length, which may pass what an unsigned int counts.
    template <std::same_as<std::size_t> Size>
    static void Hash(Digest<16>& out, const void* data, Size length);
    /// The MD5 of the bytes of text; a null text gives the digest of zero bytes.
    static void Hash(Digest<16>& out, const char* text);

private:
    uint32 m_count[2];          // bits processed so far, low word first
    uint32 m_state[4];          // A, B, C, D
    unsigned char m_buffer[64]; // input of the block not yet complete
};

/// SHA-1 (FIPS 180-1), incremental: Prepare, any number of Process calls, Finish.
class SHA1
{
public:
    /// A new context is already prepared.
    SHA1() { Prepare(); }

    /// Starts a new message: bit count 0 and the initial state words.
    void Prepare();
    /// Appends length bytes. Whole 64-byte blocks are transformed straight from data.
    void Process(const void* data, unsigned int length);
    /// The same for a std::size_t length, which may pass what an unsigned int
    /// counts. Lengths of any other type keep the call above.
    template <std::same_as<std::size_t> Size> void Process(const void* data, Size length);
    /// Appends the bytes of text without its terminating zero; a null text adds nothing.
    void Process(const char* text);
    /// Pads, appends the bit count and writes the digest. The context is not
    /// reset: call Prepare before using it for another message.
    void Finish(Digest<20>& out);

    /// The SHA-1 of length bytes at data, on a context of its own.
    static void Hash(Digest<20>& out, const void* data, unsigned int length);
    /// The same for a std::size_t length, which may pass what an unsigned int counts.
    template <std::same_as<std::size_t> Size>
    static void Hash(Digest<20>& out, const void* data, Size length);
    /// The SHA-1 of the bytes of text; a null text gives the digest of zero bytes.
    static void Hash(Digest<20>& out, const char* text);

private:
    uint64 m_count;             // bits processed so far
    uint32 m_state[5];          // H0 to H4
    unsigned char m_buffer[64]; // input of the block not yet complete
};

/// The SHA-1 compression function and its four step operations.
namespace CryptoSHA1
{
/// Folds one 64-byte block into the five state words.
void Process(unsigned int* state, const unsigned char* block);

inline constexpr uint32 Rotl(uint32 x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// One step each: e += rotl5(a) + f(b, c, d) + w + K; b = rotl30(b); w = 0 so
// that no schedule word outlives the transform.

/// Steps 0-19: choice function, K = 0x5A827999.
inline void R1(uint32 a, uint32& b, uint32 c, uint32 d, uint32& e, uint32& w)
{
    e += Rotl(a, 5) + (d ^ (b & (c ^ d))) + w + 0x5A827999u;
    b = Rotl(b, 30);
    w = 0;
}
/// Steps 20-39: parity function, K = 0x6ED9EBA1.
inline void R2(uint32 a, uint32& b, uint32 c, uint32 d, uint32& e, uint32& w)
{
    e += Rotl(a, 5) + (b ^ c ^ d) + w + 0x6ED9EBA1u;
    b = Rotl(b, 30);
    w = 0;
}
/// Steps 40-59: majority function, K = 0x8F1BBCDC.
inline void R3(uint32 a, uint32& b, uint32 c, uint32 d, uint32& e, uint32& w)
{
    // (b & c) and (d & (b ^ c)) never share a bit, so their sum is the majority.
    e += Rotl(a, 5) + (b & c) + (d & (b ^ c)) + w + 0x8F1BBCDCu;
    b = Rotl(b, 30);
    w = 0;
}
/// Steps 60-79: parity function, K = 0xCA62C1D6.
inline void R4(uint32 a, uint32& b, uint32 c, uint32 d, uint32& e, uint32& w)
{
    e += Rotl(a, 5) + (b ^ c ^ d) + w + 0xCA62C1D6u;
    b = Rotl(b, 30);
    w = 0;
}
} // namespace CryptoSHA1

/// ARC4 (RC4) stream cipher. The same call enciphers and deciphers.
class ARC4
{
public:
    /// A new state is the identity permutation with i = j = 0, as before a key schedule.
    ARC4();

    /// The RC4 key schedule. keyLength must be at least 1; an empty or null key
    /// is reported to the assertion handler and schedules as if no key byte were added.
    void Prepare(const void* key, unsigned int keyLength);
    /// Enciphers or deciphers length bytes in place. The state carries over, so a
    /// stream may be processed in pieces.
    void Process(void* data, unsigned int length);

private:
    unsigned char m_s[256]; // permutation of 0 to 255
    unsigned char m_i;
    unsigned char m_j;
};

/// zlib CRC-32 of length bytes, continuing from crc (0 to start). Length 0 or a
/// null data pointer returns crc unchanged.
uint32 CRC32(const void* data, unsigned int length, unsigned int crc = 0);
/// The same for a std::size_t length, which may pass what an unsigned int
/// counts. Lengths of any other type keep the call above.
template <std::same_as<std::size_t> Size> uint32 CRC32(const void* data, Size length, unsigned int crc = 0);

/// zlib Adler-32 of length bytes, continuing from adler (1 to start). Length 0 or
/// a null data pointer returns adler unchanged.
uint32 Adler32(const void* data, unsigned long length, unsigned int adler = 1);

/// The Adler-32 of two pieces joined, from their checksums and the second piece's length.
uint32 Adler32Combine(unsigned int adler1, unsigned int adler2, unsigned int length2);
} // namespace Quorvane::Util
