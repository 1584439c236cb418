// SHA-1 (FIPS 180-1). Whole blocks are compressed straight from the caller's
// data with the state kept in registers; only the incomplete head and tail of
// the data pass through the context's buffer.
//
// The compression computes the same schedule words and steps as the step
// operations R1 to R4 of the header, arranged for speed: the schedule is
// built four words at a time in vector registers, each group a few steps
// before it is needed, so that its additions overlap the steps instead of
// holding them up, and the step constant is added to the schedule words
// there. The schedule words are cleared once the call is done, so none of
// them outlives it. Where the processor has SHA instructions they do the
// compression instead; the portable code stays for processors without them.

#include "Quorvane/Util/Crypto.h"

#include "Packages/Util/Crypto/BlockFeed.h"
#include "Packages/Util/Crypto/SHA1Paths.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace System_Util
{
namespace
{
using Quorvane::uint32;
using Quorvane::uint64;

#define QVN_ALWAYS_INLINE inline __attribute__((always_inline))

constexpr uint32 k_k1 = 0x5A827999u;
constexpr uint32 k_k2 = 0x6ED9EBA1u;
constexpr uint32 k_k3 = 0x8F1BBCDCu;
constexpr uint32 k_k4 = 0xCA62C1D6u;

QVN_ALWAYS_INLINE uint32 Rotl(uint32 x, int n)
{
    return (x << n) | (x >> (32 - n));
}

QVN_ALWAYS_INLINE void StoreBig(unsigned char* p, uint32 v)
{
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// The steps; wk is the schedule word with the step constant already added.
QVN_ALWAYS_INLINE void Step1(uint32 a, uint32& b, uint32 c, uint32 d, uint32& e, uint32 wk)
{
    e += wk;
    e += d ^ (b & (c ^ d));
    e += Rotl(a, 5);
    b = Rotl(b, 30);
}

QVN_ALWAYS_INLINE void Step2(uint32 a, uint32& b, uint32 c, uint32 d, uint32& e, uint32 wk)
{
    e += wk;
    e += b ^ c ^ d;
    e += Rotl(a, 5);
    b = Rotl(b, 30);
}

QVN_ALWAYS_INLINE void Step3(uint32 a, uint32& b, uint32 c, uint32 d, uint32& e, uint32 wk)
{
    // (b & c) and (d & (b ^ c)) never share a bit, so their sum is the majority.
    e += wk;
    e += b & c;
    e += d & (b ^ c);
    e += Rotl(a, 5);
    b = Rotl(b, 30);
}

QVN_ALWAYS_INLINE void Step4(uint32 a, uint32& b, uint32 c, uint32 d, uint32& e, uint32 wk)
{
    Step2(a, b, c, d, e, wk);
}

#if defined(__SSE2__)
using Group = __m128i;

// Four big-endian words: swap the 16-bit halves of each lane, then the bytes of each half.
QVN_ALWAYS_INLINE Group LoadGroup(const unsigned char* p)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

template <int n> QVN_ALWAYS_INLINE __m128i Rotl4(__m128i v)
{
    return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n));
}

// Lanes 2 and 3 of lo followed by lanes 0 and 1 of hi.
QVN_ALWAYS_INLINE __m128i Middle(__m128i lo, __m128i hi)
{
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(1, 0, 3, 2)));
}

// Words 16 to 31, four at a time from the four groups before:
// W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]). The last lane needs the
// group's own first word, which rotl1 lets it add afterwards (rotl1
// distributes over XOR).
QVN_ALWAYS_INLINE Group GroupLow(Group g4, Group g3, Group g2, Group g1)
{
    __m128i x = _mm_xor_si128(_mm_srli_si128(g1, 4), g2);
    x = _mm_xor_si128(x, _mm_xor_si128(Middle(g4, g3), g4));
    x = Rotl4<1>(x);
    return _mm_xor_si128(x, Rotl4<1>(_mm_slli_si128(x, 12)));
}

// Words 32 to 79 by the equivalent W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]),
// whose inputs all lie in earlier groups.
QVN_ALWAYS_INLINE Group GroupHigh(Group g8, Group g7, Group g4, Group g2, Group g1)
{
    __m128i x = _mm_xor_si128(Middle(g2, g1), g4);
    x = _mm_xor_si128(x, _mm_xor_si128(g7, g8));
    return Rotl4<2>(x);
}

QVN_ALWAYS_INLINE void StoreGroup(uint32* wk, Group g, uint32 k)
{
    _mm_store_si128(reinterpret_cast<__m128i*>(wk), _mm_add_epi32(g, _mm_set1_epi32(static_cast<int>(k))));
    // The steps read the words back from memory, one fused load-and-add each;
    // without this the compiler pulls them out of the vector lane by lane.
    __asm__("" : "+m"(*reinterpret_cast<uint32(*)[4]>(wk)));
}
#else
QVN_ALWAYS_INLINE uint32 LoadBig(const unsigned char* p)
{
    uint32 v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    return v;
}

struct Group
{
    uint32 w[4];
};

QVN_ALWAYS_INLINE Group LoadGroup(const unsigned char* p)
{
    return Group{{LoadBig(p), LoadBig(p + 4), LoadBig(p + 8), LoadBig(p + 12)}};
}

QVN_ALWAYS_INLINE Group GroupLow(Group g4, Group g3, Group g2, Group g1)
{
    Group r;
    r.w[0] = Rotl(g1.w[1] ^ g2.w[0] ^ g4.w[2] ^ g4.w[0], 1);
    r.w[1] = Rotl(g1.w[2] ^ g2.w[1] ^ g4.w[3] ^ g4.w[1], 1);
    r.w[2] = Rotl(g1.w[3] ^ g2.w[2] ^ g3.w[0] ^ g4.w[2], 1);
    r.w[3] = Rotl(r.w[0] ^ g2.w[3] ^ g3.w[1] ^ g4.w[3], 1);
    return r;
}

QVN_ALWAYS_INLINE Group GroupHigh(Group g8, Group g7, Group g4, Group g2, Group g1)
{
    Group r;
    r.w[0] = Rotl(g2.w[2] ^ g4.w[0] ^ g7.w[0] ^ g8.w[0], 2);
    r.w[1] = Rotl(g2.w[3] ^ g4.w[1] ^ g7.w[1] ^ g8.w[1], 2);
    r.w[2] = Rotl(g1.w[0] ^ g4.w[2] ^ g7.w[2] ^ g8.w[2], 2);
    r.w[3] = Rotl(g1.w[1] ^ g4.w[3] ^ g7.w[3] ^ g8.w[3], 2);
    return r;
}

QVN_ALWAYS_INLINE void StoreGroup(uint32* wk, Group g, uint32 k)
{
    for (int i = 0; i < 4; ++i)
        wk[i] = g.w[i] + k;
}
#endif

QVN_ALWAYS_INLINE void TransformBody(uint32* state, const unsigned char* p, std::size_t blocks)
{
    uint32 a = state[0];
    uint32 b = state[1];
    uint32 c = state[2];
    uint32 d = state[3];
    uint32 e = state[4];
    alignas(16) uint32 wk[80];
    for (; blocks != 0; --blocks, p += 64)
    {
        const uint32 a0 = a;
        const uint32 b0 = b;
        const uint32 c0 = c;
        const uint32 d0 = d;
        const uint32 e0 = e;
        Group v0 = LoadGroup(p), v1 = LoadGroup(p + 16), v2 = LoadGroup(p + 32), v3 = LoadGroup(p + 48);
        Group v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, v16, v17, v18, v19;
        StoreGroup(wk, v0, k_k1);
        StoreGroup(wk + 4, v1, k_k1);
        StoreGroup(wk + 8, v2, k_k1);
        StoreGroup(wk + 12, v3, k_k1);

        v4 = GroupLow(v0, v1, v2, v3);
        StoreGroup(wk + 16, v4, k_k1);
        Step1(a, b, c, d, e, wk[0]);
        Step1(e, a, b, c, d, wk[1]);
        Step1(d, e, a, b, c, wk[2]);
        Step1(c, d, e, a, b, wk[3]);

        v5 = GroupLow(v1, v2, v3, v4);
        StoreGroup(wk + 20, v5, k_k2);
        Step1(b, c, d, e, a, wk[4]);
        Step1(a, b, c, d, e, wk[5]);
        Step1(e, a, b, c, d, wk[6]);
        Step1(d, e, a, b, c, wk[7]);

        v6 = GroupLow(v2, v3, v4, v5);
        StoreGroup(wk + 24, v6, k_k2);
        Step1(c, d, e, a, b, wk[8]);
        Step1(b, c, d, e, a, wk[9]);
        Step1(a, b, c, d, e, wk[10]);
        Step1(e, a, b, c, d, wk[11]);

        v7 = GroupLow(v3, v4, v5, v6);
        StoreGroup(wk + 28, v7, k_k2);
        Step1(d, e, a, b, c, wk[12]);
        Step1(c, d, e, a, b, wk[13]);
        Step1(b, c, d, e, a, wk[14]);
        Step1(a, b, c, d, e, wk[15]);

        v8 = GroupHigh(v0, v1, v4, v6, v7);
        StoreGroup(wk + 32, v8, k_k2);
        Step1(e, a, b, c, d, wk[16]);
        Step1(d, e, a, b, c, wk[17]);
        Step1(c, d, e, a, b, wk[18]);
        Step1(b, c, d, e, a, wk[19]);

        v9 = GroupHigh(v1, v2, v5, v7, v8);
        StoreGroup(wk + 36, v9, k_k2);
        Step2(a, b, c, d, e, wk[20]);
        Step2(e, a, b, c, d, wk[21]);
        Step2(d, e, a, b, c, wk[22]);
        Step2(c, d, e, a, b, wk[23]);

        v10 = GroupHigh(v2, v3, v6, v8, v9);
        StoreGroup(wk + 40, v10, k_k3);
        Step2(b, c, d, e, a, wk[24]);
        Step2(a, b, c, d, e, wk[25]);
        Step2(e, a, b, c, d, wk[26]);
        Step2(d, e, a, b, c, wk[27]);

        v11 = GroupHigh(v3, v4, v7, v9, v10);
        StoreGroup(wk + 44, v11, k_k3);
        Step2(c, d, e, a, b, wk[28]);
        Step2(b, c, d, e, a, wk[29]);
        Step2(a, b, c, d, e, wk[30]);
        Step2(e, a, b, c, d, wk[31]);

        v12 = GroupHigh(v4, v5, v8, v10, v11);
        StoreGroup(wk + 48, v12, k_k3);
        Step2(d, e, a, b, c, wk[32]);
        Step2(c, d, e, a, b, wk[33]);
        Step2(b, c, d, e, a, wk[34]);
        Step2(a, b, c, d, e, wk[35]);

        v13 = GroupHigh(v5, v6, v9, v11, v12);
        StoreGroup(wk + 52, v13, k_k3);
        Step2(e, a, b, c, d, wk[36]);
        Step2(d, e, a, b, c, wk[37]);
        Step2(c, d, e, a, b, wk[38]);
        Step2(b, c, d, e, a, wk[39]);

        v14 = GroupHigh(v6, v7, v10, v12, v13);
        StoreGroup(wk + 56, v14, k_k3);
        Step3(a, b, c, d, e, wk[40]);
        Step3(e, a, b, c, d, wk[41]);
        Step3(d, e, a, b, c, wk[42]);
        Step3(c, d, e, a, b, wk[43]);

        v15 = GroupHigh(v7, v8, v11, v13, v14);
        StoreGroup(wk + 60, v15, k_k4);
        Step3(b, c, d, e, a, wk[44]);
        Step3(a, b, c, d, e, wk[45]);
        Step3(e, a, b, c, d, wk[46]);
        Step3(d, e, a, b, c, wk[47]);

        v16 = GroupHigh(v8, v9, v12, v14, v15);
        StoreGroup(wk + 64, v16, k_k4);
        Step3(c, d, e, a, b, wk[48]);
        Step3(b, c, d, e, a, wk[49]);
        Step3(a, b, c, d, e, wk[50]);
        Step3(e, a, b, c, d, wk[51]);

        v17 = GroupHigh(v9, v10, v13, v15, v16);
        StoreGroup(wk + 68, v17, k_k4);
        Step3(d, e, a, b, c, wk[52]);
        Step3(c, d, e, a, b, wk[53]);
        Step3(b, c, d, e, a, wk[54]);
        Step3(a, b, c, d, e, wk[55]);

        v18 = GroupHigh(v10, v11, v14, v16, v17);
        StoreGroup(wk + 72, v18, k_k4);
        Step3(e, a, b, c, d, wk[56]);
        Step3(d, e, a, b, c, wk[57]);
        Step3(c, d, e, a, b, wk[58]);
        Step3(b, c, d, e, a, wk[59]);

        v19 = GroupHigh(v11, v12, v15, v17, v18);
        StoreGroup(wk + 76, v19, k_k4);
        Step4(a, b, c, d, e, wk[60]);
        Step4(e, a, b, c, d, wk[61]);
        Step4(d, e, a, b, c, wk[62]);
        Step4(c, d, e, a, b, wk[63]);

        Step4(b, c, d, e, a, wk[64]);
        Step4(a, b, c, d, e, wk[65]);
        Step4(e, a, b, c, d, wk[66]);
        Step4(d, e, a, b, c, wk[67]);

        Step4(c, d, e, a, b, wk[68]);
        Step4(b, c, d, e, a, wk[69]);
        Step4(a, b, c, d, e, wk[70]);
        Step4(e, a, b, c, d, wk[71]);

        Step4(d, e, a, b, c, wk[72]);
        Step4(c, d, e, a, b, wk[73]);
        Step4(b, c, d, e, a, wk[74]);
        Step4(a, b, c, d, e, wk[75]);

        Step4(e, a, b, c, d, wk[76]);
        Step4(d, e, a, b, c, wk[77]);
        Step4(c, d, e, a, b, wk[78]);
        Step4(b, c, d, e, a, wk[79]);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
    // The schedule holds the message; clear it, and keep the compiler from
    // dropping the clearing as a dead store.
    std::memset(wk, 0, sizeof(wk));
    __asm__ __volatile__("" : : "r"(wk) : "memory");
}

void TransformGeneric(uint32* state, const unsigned char* p, std::size_t blocks)
{
    TransformBody(state, p, blocks);
}

#if defined(__x86_64__) || defined(__i386__)
// The same code with the non-destructive rotate of BMI2, which saves a copy per rotation.
__attribute__((target("bmi,bmi2"))) void TransformBmi2(uint32* state, const unsigned char* p,
                                                       std::size_t blocks)
{
    TransformBody(state, p, blocks);
}
#endif

#if defined(__x86_64__)
#define QVN_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four steps with the processor's SHA instructions. The message schedule
// lives in four registers, msg[g % 4] holding the words of group g; while
// group g is worked, group g + 1 is finished (sha1msg2), group g + 2 takes
// its middle term (XOR) and group g + 3 starts (sha1msg1). e0 and e1 take
// turns carrying E into the next four steps.
template <int g>
QVN_SHA_TARGET QVN_ALWAYS_INLINE void ShaGroup(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i (&msg)[4],
                                               const unsigned char* p, __m128i byteOrder)
{
    constexpr int now = g % 4;
    if constexpr (g < 4)
        msg[now] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), byteOrder);
    __m128i& e = g % 2 == 0 ? e0 : e1;
    __m128i& next = g % 2 == 0 ? e1 : e0;
    if constexpr (g == 0)
        e = _mm_add_epi32(e, msg[0]);
    else
        e = _mm_sha1nexte_epu32(e, msg[now]);
    next = abcd;
    if constexpr (g >= 3 && g <= 18)
        msg[(g + 1) % 4] = _mm_sha1msg2_epu32(msg[(g + 1) % 4], msg[now]);
    abcd = _mm_sha1rnds4_epu32(abcd, e, g / 5);
    if constexpr (g >= 1 && g <= 16)
        msg[(g + 3) % 4] = _mm_sha1msg1_epu32(msg[(g + 3) % 4], msg[now]);
    if constexpr (g >= 2 && g <= 17)
        msg[(g + 2) % 4] = _mm_xor_si128(msg[(g + 2) % 4], msg[now]);
}

template <int... g>
QVN_SHA_TARGET QVN_ALWAYS_INLINE void ShaSteps(std::integer_sequence<int, g...>, __m128i& abcd, __m128i& e0,
                                               __m128i& e1, __m128i (&msg)[4], const unsigned char* p,
                                               __m128i byteOrder)
{
    (ShaGroup<g>(abcd, e0, e1, msg, p, byteOrder), ...);
}

QVN_SHA_TARGET void TransformShaNi(uint32* state, const unsigned char* p, std::size_t blocks)
{
    const __m128i byteOrder = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    // A in the top lane, D in the lowest, as the instructions want them.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; blocks != 0; --blocks, p += 64)
    {
        const __m128i abcdBefore = abcd;
        const __m128i eBefore = e0;
        __m128i e1;
        __m128i msg[4];
        ShaSteps(std::make_integer_sequence<int, 20>(), abcd, e0, e1, msg, p, byteOrder);
        e0 = _mm_sha1nexte_epu32(e0, eBefore);
        abcd = _mm_add_epi32(abcd, abcdBefore);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32>(_mm_extract_epi32(e0, 3));
}

bool HasShaInstructions()
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    return ssse3 && sse41 && (ebx & (1u << 29)) != 0;
}
#endif

using TransformFunction = void (*)(uint32*, const unsigned char*, std::size_t);

TransformFunction ChooseTransform()
{
#if defined(__x86_64__)
    if (HasShaInstructions())
        return TransformShaNi;
#endif
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("bmi2"))
        return TransformBmi2;
#endif
    return TransformGeneric;
}

// Chosen once from what the processor offers; every choice gives the same
// result. SelectSHA1Path may replace it, for tests and benchmarks.
std::atomic<TransformFunction> s_transform{nullptr};

void Transform(uint32* state, const unsigned char* p, std::size_t blocks)
{
    TransformFunction transform = s_transform.load(std::memory_order_relaxed);
    if (transform == nullptr)
    {
        transform = ChooseTransform();
        s_transform.store(transform, std::memory_order_relaxed);
    }
    if (blocks != 0)
        transform(state, p, blocks);
}
} // namespace

bool SelectSHA1Path(SHA1Path path)
{
    switch (path)
    {
    case SHA1Path::Best:
        s_transform.store(ChooseTransform(), std::memory_order_relaxed);
        return true;
    case SHA1Path::Portable:
        s_transform.store(TransformGeneric, std::memory_order_relaxed);
        return true;
    case SHA1Path::Instructions:
#if defined(__x86_64__)
        if (HasShaInstructions())
        {
            s_transform.store(TransformShaNi, std::memory_order_relaxed);
            return true;
        }
#endif
        return false;
    }
    return false;
}
} // namespace System_Util

namespace Quorvane::Util
{
void CryptoSHA1::Process(unsigned int* state, const unsigned char* block)
{
    System_Util::Transform(state, block, 1);
}

void SHA1::Prepare()
{
    m_count = 0;
    m_state[0] = 0x67452301u;
    m_state[1] = 0xEFCDAB89u;
    m_state[2] = 0x98BADCFEu;
    m_state[3] = 0x10325476u;
    m_state[4] = 0xC3D2E1F0u;
}

template <std::same_as<std::size_t> Size> void SHA1::Process(const void* data, Size length)
{
    if (length == 0)
        return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const unsigned int used = static_cast<unsigned int>(m_count >> 3) & 63u;
    m_count += static_cast<uint64>(length) << 3;

    System_Util::FeedBlocks(m_buffer, used, p, length,
                            [this](const unsigned char* blocks, std::size_t count)
                            { System_Util::Transform(m_state, blocks, count); });
}
template void SHA1::Process<std::size_t>(const void* data, std::size_t length);

void SHA1::Process(const void* data, unsigned int length)
{
    Process(data, std::size_t{length});
}

void SHA1::Process(const char* text)
{
    System_Util::FeedText(text, [this](const void* data, std::size_t length) { Process(data, length); });
}

void SHA1::Finish(Digest<20>& out)
{
    const unsigned int used = static_cast<unsigned int>(m_count >> 3) & 63u;
    System_Util::PadLastBlock(
        m_buffer, used,
        [this](const unsigned char* blocks, std::size_t count)
        { System_Util::Transform(m_state, blocks, count); },
        [this](unsigned char* at)
        {
            System_Util::StoreBig(at, static_cast<uint32>(m_count >> 32));
            System_Util::StoreBig(at + 4, static_cast<uint32>(m_count));
        });
    for (int k = 0; k < 5; ++k)
        System_Util::StoreBig(out.m_bytes + 4 * k, m_state[k]);
}

template <std::same_as<std::size_t> Size> void SHA1::Hash(Digest<20>& out, const void* data, Size length)
{
    SHA1 context;
    context.Process(data, length);
    context.Finish(out);
}
template void SHA1::Hash<std::size_t>(Digest<20>& out, const void* data, std::size_t length);

void SHA1::Hash(Digest<20>& out, const void* data, unsigned int length)
{
    Hash(out, data, std::size_t{length});
}

void SHA1::Hash(Digest<20>& out, const char* text)
{
    SHA1 context;
    context.Process(text);
    context.Finish(out);
}
} // namespace Quorvane::Util
