// MD5 (RFC 1321). The block transform runs over as many whole blocks as the
// caller's data holds, keeping the state in registers between blocks; only the
// incomplete head and tail of the data pass through the context's buffer.

#include "Quorvane/Util/Crypto.h"

#include "Packages/Util/Crypto/BlockFeed.h"

#include <bit>
#include <cstring>

namespace System_Util
{
namespace
{
using Quorvane::uint32;
using Quorvane::uint64;

// Forced inlining lets the step functions take the word they change by reference while it still
// stays in a register.
#define QVN_ALWAYS_INLINE inline __attribute__((always_inline))

// n must lie between 1 and 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value. The steps below pass 4 to 23.
QVN_ALWAYS_INLINE uint32 Rotl(uint32 x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Goes through memcpy because p may point anywhere in the caller's data, with no alignment. Bytes
// 01 02 03 04 give 0x04030201 on either byte order.
QVN_ALWAYS_INLINE uint32 LoadLittle(const unsigned char* p)
{
    uint32 v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

QVN_ALWAYS_INLINE void StoreLittle(unsigned char* p, uint32 v)
{
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// The four step forms. b is the newest word, so each form keeps the work that
// depends on b short: the message word, the constant and the terms without b
// are added to a first.
template <int s> QVN_ALWAYS_INLINE void StepF(uint32& a, uint32 b, uint32 c, uint32 d, uint32 x, uint32 t)
{
    a += x + t;
    // A bitwise choice without a NOT: where b has a 1 the two d terms cancel and c remains, where
    // b has a 0 only d remains.
    a += d ^ (b & (c ^ d));
    a = Rotl(a, s) + b;
}

// Here d does the choosing: a 1 bit in d takes the bit of b, a 0 bit takes that of c.
template <int s> QVN_ALWAYS_INLINE void StepG(uint32& a, uint32 b, uint32 c, uint32 d, uint32 x, uint32 t)
{
    // (b & d) | (c & ~d): the two terms share no bit, so they may be added apart.
    a += x + t + (c & ~d);
    a += b & d;
    a = Rotl(a, s) + b;
}

template <int s> QVN_ALWAYS_INLINE void StepH(uint32& a, uint32 b, uint32 c, uint32 d, uint32 x, uint32 t)
{
    a += x + t;
    a += b ^ (c ^ d);
    a = Rotl(a, s) + b;
}

template <int s> QVN_ALWAYS_INLINE void StepI(uint32& a, uint32 b, uint32 c, uint32 d, uint32 x, uint32 t)
{
    a += x + t;
    a += c ^ (b | ~d);
    a = Rotl(a, s) + b;
}

// Reads blocks * 64 bytes from p and writes state back only after the last block. A count of 0
// leaves state as it was, which FeedBlocks relies on when less than a whole block remains after
// the buffer was filled.
void Transform(uint32* state, const unsigned char* p, std::size_t blocks)
{
    uint32 a = state[0];
    uint32 b = state[1];
    uint32 c = state[2];
    uint32 d = state[3];
    for (; blocks != 0; --blocks, p += 64)
    {
        // The values from before the block are needed again after the 64 steps, when they are
        // added to the result.
        const uint32 a0 = a;
        const uint32 b0 = b;
        const uint32 c0 = c;
        const uint32 d0 = d;
        const uint32 x0 = LoadLittle(p + 0);
        const uint32 x1 = LoadLittle(p + 4);
        const uint32 x2 = LoadLittle(p + 8);
        const uint32 x3 = LoadLittle(p + 12);
        const uint32 x4 = LoadLittle(p + 16);
        const uint32 x5 = LoadLittle(p + 20);
        const uint32 x6 = LoadLittle(p + 24);
        const uint32 x7 = LoadLittle(p + 28);
        const uint32 x8 = LoadLittle(p + 32);
        const uint32 x9 = LoadLittle(p + 36);
        const uint32 x10 = LoadLittle(p + 40);
        const uint32 x11 = LoadLittle(p + 44);
        const uint32 x12 = LoadLittle(p + 48);
        const uint32 x13 = LoadLittle(p + 52);
        const uint32 x14 = LoadLittle(p + 56);
        const uint32 x15 = LoadLittle(p + 60);

        // The words are not shifted between variables; the argument order turns instead. Each step
        // changes its first argument, which the next step takes as its newest word b, so after
        // four steps the order is back at a, b, c, d. This round reads the message words in
        // sequence.
        StepF<7>(a, b, c, d, x0, 0xD76AA478u);
        StepF<12>(d, a, b, c, x1, 0xE8C7B756u);
        StepF<17>(c, d, a, b, x2, 0x242070DBu);
        StepF<22>(b, c, d, a, x3, 0xC1BDCEEEu);
        StepF<7>(a, b, c, d, x4, 0xF57C0FAFu);
        StepF<12>(d, a, b, c, x5, 0x4787C62Au);
        StepF<17>(c, d, a, b, x6, 0xA8304613u);
        StepF<22>(b, c, d, a, x7, 0xFD469501u);
        StepF<7>(a, b, c, d, x8, 0x698098D8u);
        StepF<12>(d, a, b, c, x9, 0x8B44F7AFu);
        StepF<17>(c, d, a, b, x10, 0xFFFF5BB1u);
        StepF<22>(b, c, d, a, x11, 0x895CD7BEu);
        StepF<7>(a, b, c, d, x12, 0x6B901122u);
        StepF<12>(d, a, b, c, x13, 0xFD987193u);
        StepF<17>(c, d, a, b, x14, 0xA679438Eu);
        StepF<22>(b, c, d, a, x15, 0x49B40821u);

        // Step k of this round, counted from 0, takes word (5k + 1) mod 16: 1, 6, 11, 0, 5 and so
        // on.
        StepG<5>(a, b, c, d, x1, 0xF61E2562u);
        StepG<9>(d, a, b, c, x6, 0xC040B340u);
        StepG<14>(c, d, a, b, x11, 0x265E5A51u);
        StepG<20>(b, c, d, a, x0, 0xE9B6C7AAu);
        StepG<5>(a, b, c, d, x5, 0xD62F105Du);
        StepG<9>(d, a, b, c, x10, 0x02441453u);
        StepG<14>(c, d, a, b, x15, 0xD8A1E681u);
        StepG<20>(b, c, d, a, x4, 0xE7D3FBC8u);
        StepG<5>(a, b, c, d, x9, 0x21E1CDE6u);
        StepG<9>(d, a, b, c, x14, 0xC33707D6u);
        StepG<14>(c, d, a, b, x3, 0xF4D50D87u);
        StepG<20>(b, c, d, a, x8, 0x455A14EDu);
        StepG<5>(a, b, c, d, x13, 0xA9E3E905u);
        StepG<9>(d, a, b, c, x2, 0xFCEFA3F8u);
        StepG<14>(c, d, a, b, x7, 0x676F02D9u);
        StepG<20>(b, c, d, a, x12, 0x8D2A4C8Au);

        // Word (3k + 5) mod 16: 5, 8, 11, 14, 1 and so on.
        StepH<4>(a, b, c, d, x5, 0xFFFA3942u);
        StepH<11>(d, a, b, c, x8, 0x8771F681u);
        StepH<16>(c, d, a, b, x11, 0x6D9D6122u);
        StepH<23>(b, c, d, a, x14, 0xFDE5380Cu);
        StepH<4>(a, b, c, d, x1, 0xA4BEEA44u);
        StepH<11>(d, a, b, c, x4, 0x4BDECFA9u);
        StepH<16>(c, d, a, b, x7, 0xF6BB4B60u);
        StepH<23>(b, c, d, a, x10, 0xBEBFBC70u);
        StepH<4>(a, b, c, d, x13, 0x289B7EC6u);
        StepH<11>(d, a, b, c, x0, 0xEAA127FAu);
        StepH<16>(c, d, a, b, x3, 0xD4EF3085u);
        StepH<23>(b, c, d, a, x6, 0x04881D05u);
        StepH<4>(a, b, c, d, x9, 0xD9D4D039u);
        StepH<11>(d, a, b, c, x12, 0xE6DB99E5u);
        StepH<16>(c, d, a, b, x15, 0x1FA27CF8u);
        StepH<23>(b, c, d, a, x2, 0xC4AC5665u);

        // Word 7k mod 16: 0, 7, 14, 5, 12 and so on.
        StepI<6>(a, b, c, d, x0, 0xF4292244u);
        StepI<10>(d, a, b, c, x7, 0x432AFF97u);
        StepI<15>(c, d, a, b, x14, 0xAB9423A7u);
        StepI<21>(b, c, d, a, x5, 0xFC93A039u);
        StepI<6>(a, b, c, d, x12, 0x655B59C3u);
        StepI<10>(d, a, b, c, x3, 0x8F0CCC92u);
        StepI<15>(c, d, a, b, x10, 0xFFEFF47Du);
        StepI<21>(b, c, d, a, x1, 0x85845DD1u);
        StepI<6>(a, b, c, d, x8, 0x6FA87E4Fu);
        StepI<10>(d, a, b, c, x15, 0xFE2CE6E0u);
        StepI<15>(c, d, a, b, x6, 0xA3014314u);
        StepI<21>(b, c, d, a, x13, 0x4E0811A1u);
        StepI<6>(a, b, c, d, x4, 0xF7537E82u);
        StepI<10>(d, a, b, c, x11, 0xBD3AF235u);
        StepI<15>(c, d, a, b, x2, 0x2AD7D2BBu);
        StepI<21>(b, c, d, a, x9, 0xEB86D391u);

        // Adding the earlier state, modulo 2^32, keeps the block's steps from simply being run
        // backwards from the result.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}
} // namespace
} // namespace System_Util

namespace Quorvane::Util
{
// m_buffer needs no clearing: the number of waiting bytes is derived from m_count, so a zero count
// makes the old contents irrelevant.
void MD5::Prepare()
{
    m_count[0] = 0;
    m_count[1] = 0;
    m_state[0] = 0x67452301u;
    m_state[1] = 0xEFCDAB89u;
    m_state[2] = 0x98BADCFEu;
    m_state[3] = 0x10325476u;
}

template <std::same_as<std::size_t> Size> void MD5::Process(const void* data, Size length)
{
    // Leaving here keeps a null pointer with length 0 away from memcpy.
    if (length == 0)
        return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // m_count holds bits, so this is the byte position in the current block, and it must be read
    // before the count moves on. After 100 bytes the count is 800, and 800 >> 3 = 100 leaves 36
    // waiting. The low half suffices because 2^32 bits is a whole number of blocks.
    const unsigned int used = (m_count[0] >> 3) & 63u;
    // Joining the halves carries an overflow of the low one upward: 0xFFFFFFF8 plus one byte (8
    // bits) gives low 0, high 1.
    const uint64 bits =
        ((static_cast<uint64>(m_count[1]) << 32) | m_count[0]) + (static_cast<uint64>(length) << 3);
    m_count[0] = static_cast<uint32>(bits);
    m_count[1] = static_cast<uint32>(bits >> 32);

    System_Util::FeedBlocks(m_buffer, used, p, length,
                            [this](const unsigned char* blocks, std::size_t count)
                            { System_Util::Transform(m_state, blocks, count); });
}
template void MD5::Process<std::size_t>(const void* data, std::size_t length);

void MD5::Process(const void* data, unsigned int length)
{
    Process(data, std::size_t{length});
}

// A null text adds nothing, and the terminating zero is not hashed.
void MD5::Process(const char* text)
{
    System_Util::FeedText(text, [this](const void* data, std::size_t length) { Process(data, length); });
}

// Compresses exactly 64 bytes into the state, bypassing m_buffer and m_count, so a later Finish
// does not count them in the message length.
void MD5::Process(const unsigned char* block)
{
    System_Util::Transform(m_state, block, 1);
}

// Padding changes m_state and m_buffer but leaves m_count alone, so call Prepare before using the
// context for another message.
void MD5::Finish(Digest<16>& out)
{
    const unsigned int used = (m_count[0] >> 3) & 63u;
    // With 55 bytes waiting, the 0x80 and the length just fit in one block; with 56 the padding
    // spills into a second.
    System_Util::PadLastBlock(
        m_buffer, used,
        [this](const unsigned char* blocks, std::size_t count)
        { System_Util::Transform(m_state, blocks, count); },
        [this](unsigned char* at)
        {
            // MD5 stores the bit length low word first. Padding went straight to the buffer, so
            // m_count still covers the message alone.
            System_Util::StoreLittle(at, m_count[0]);
            System_Util::StoreLittle(at + 4, m_count[1]);
        });
    // Each state word goes out lowest byte first: 0x67452301 would become 01 23 45 67.
    for (int k = 0; k < 4; ++k)
        System_Util::StoreLittle(out.m_bytes + 4 * k, m_state[k]);
}

// Relies on the default constructor to leave the context ready, since Prepare is not called here.
template <std::same_as<std::size_t> Size> void MD5::Hash(Digest<16>& out, const void* data, Size length)
{
    MD5 context;
    context.Process(data, length);
    context.Finish(out);
}
template void MD5::Hash<std::size_t>(Digest<16>& out, const void* data, std::size_t length);

void MD5::Hash(Digest<16>& out, const void* data, unsigned int length)
{
    Hash(out, data, std::size_t{length});
}

void MD5::Hash(Digest<16>& out, const char* text)
{
    MD5 context;
    context.Process(text);
    context.Finish(out);
}
} // namespace Quorvane::Util
