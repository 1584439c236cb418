// PKWARE Data Compression Library decoder.
//
// Stream: a literal-coding byte (0 plain 8-bit literals, 1 coded literals), a
// dictionary-bits byte (4, 5 or 6), then a bit stream read least significant
// bit first. Each item is a flag bit: 0 a literal, 1 a copy of a length (coded
// symbol plus extra bits; 519 ends the stream) from a distance (coded symbol
// shifted above 2 low bits for length 2, else above dictionary-bits low bits).
// The three prefix codes are fixed canonical codes whose bits are stored
// inverted, most significant code bit first.

#include "Packages/Kavra/PkwareDcl.h"

#include <cstddef>
#include <cstdint>

namespace System_SComp
{
namespace
{
constexpr int k_maxCodeBits = 13;
constexpr unsigned int k_windowSize = 4096;
constexpr unsigned int k_endLength = 519;

/// Code lengths given as runs of consecutive symbols.
struct LengthRun
{
    int m_first;
    int m_last;
    int m_bits;
};

/// A decoding table: how many codes have each length, and the symbols in code
/// order (by length, then by symbol).
template <int N> struct Huffman
{
    std::uint16_t m_count[k_maxCodeBits + 1] = {};
    std::uint16_t m_symbol[N] = {};
    /// Set when every symbol got exactly one length and the lengths form a
    /// complete prefix code; checked at compile time.
    bool m_complete = false;
};

template <int N, size_t R> constexpr Huffman<N> BuildHuffman(const LengthRun (&runs)[R])
{
    int lengths[N] = {};
    bool sound = true;
    for (const LengthRun& run : runs)
    {
        for (int symbol = run.m_first; symbol <= run.m_last; ++symbol)
        {
            sound = sound && symbol >= 0 && symbol < N && lengths[symbol] == 0 && run.m_bits >= 1 &&
                    run.m_bits <= k_maxCodeBits;
            if (symbol >= 0 && symbol < N)
            {
                lengths[symbol] = run.m_bits;
            }
        }
    }
    Huffman<N> table;
    long kraft = 0;
    for (int symbol = 0; symbol < N; ++symbol)
    {
        sound = sound && lengths[symbol] != 0;
        ++table.m_count[lengths[symbol]];
        kraft += lengths[symbol] == 0 ? 0 : 1L << (k_maxCodeBits - lengths[symbol]);
    }
    int index = 0;
    for (int bits = 1; bits <= k_maxCodeBits; ++bits)
    {
        for (int symbol = 0; symbol < N; ++symbol)
        {
            if (lengths[symbol] == bits)
            {
                table.m_symbol[index++] = static_cast<std::uint16_t>(symbol);
            }
        }
    }
    table.m_complete = sound && kraft == (1L << k_maxCodeBits);
    return table;
}

constexpr LengthRun k_lengthCodeRuns[] = {{0, 0, 2},  {1, 3, 3},   {4, 6, 4},
                                          {7, 10, 5}, {11, 13, 6}, {14, 15, 7}};

constexpr LengthRun k_distanceCodeRuns[] = {{0, 0, 2},  {1, 2, 4},   {3, 6, 5},
                                            {7, 21, 6}, {22, 47, 7}, {48, 63, 8}};

constexpr LengthRun k_literalCodeRuns[] = {
    {32, 32, 4},    {69, 69, 5},    {97, 97, 5},    {101, 101, 5},  {105, 105, 5},  {108, 108, 5},
    {110, 111, 5},  {114, 117, 5},  {45, 45, 6},    {49, 49, 6},    {65, 65, 6},    {67, 68, 6},
    {73, 73, 6},    {76, 76, 6},    {78, 79, 6},    {82, 84, 6},    {98, 100, 6},   {102, 104, 6},
    {109, 109, 6},  {112, 112, 6},  {10, 10, 7},    {13, 13, 7},    {40, 41, 7},    {44, 44, 7},
    {46, 46, 7},    {48, 48, 7},    {50, 53, 7},    {55, 56, 7},    {61, 61, 7},    {66, 66, 7},
    {70, 70, 7},    {77, 77, 7},    {80, 80, 7},    {85, 85, 7},    {107, 107, 7},  {119, 119, 7},
    {9, 9, 8},      {34, 34, 8},    {39, 39, 8},    {42, 42, 8},    {47, 47, 8},    {54, 54, 8},
    {57, 58, 8},    {71, 72, 8},    {87, 87, 8},    {91, 91, 8},    {95, 95, 8},    {118, 118, 8},
    {120, 121, 8},  {43, 43, 9},    {62, 62, 9},    {75, 75, 9},    {86, 86, 9},    {88, 89, 9},
    {93, 93, 9},    {33, 33, 10},   {36, 36, 10},   {38, 38, 10},   {113, 113, 10}, {122, 122, 10},
    {0, 0, 11},     {60, 60, 11},   {63, 63, 11},   {74, 74, 11},   {81, 81, 11},   {90, 90, 11},
    {92, 92, 11},   {106, 106, 11}, {123, 124, 11}, {1, 8, 12},     {11, 12, 12},   {14, 25, 12},
    {27, 31, 12},   {35, 35, 12},   {37, 37, 12},   {59, 59, 12},   {64, 64, 12},   {94, 94, 12},
    {96, 96, 12},   {125, 127, 12}, {176, 223, 12}, {225, 225, 12}, {229, 229, 12}, {233, 233, 12},
    {238, 238, 12}, {242, 244, 12}, {26, 26, 13},   {128, 175, 13}, {224, 224, 13}, {226, 228, 13},
    {230, 232, 13}, {234, 237, 13}, {239, 241, 13}, {245, 255, 13},
};

constexpr Huffman<16> k_lengthCode = BuildHuffman<16>(k_lengthCodeRuns);
constexpr Huffman<64> k_distanceCode = BuildHuffman<64>(k_distanceCodeRuns);
constexpr Huffman<256> k_literalCode = BuildHuffman<256>(k_literalCodeRuns);
static_assert(k_lengthCode.m_complete && k_distanceCode.m_complete && k_literalCode.m_complete,
              "the fixed codes must be complete prefix codes");

constexpr std::uint16_t k_lengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr std::uint8_t k_lengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

/// What runs out of input yields instead of a value.
constexpr int k_noInput = -1;

struct Decoder
{
    PkwareInFunction m_infun;
    void* m_inhow;
    const unsigned char* m_in;
    unsigned int m_left;
    std::uint32_t m_bitbuf;
    int m_bitcnt;
    PkwareOutFunction m_outfun;
    void* m_outhow;
    unsigned int m_next;
    bool m_first;
    unsigned char m_window[k_windowSize];

    /// The next input byte, or k_noInput when the input function has no more.
    int NextByte()
    {
        if (m_left == 0)
        {
            m_left = m_infun(m_inhow, &m_in);
            if (m_left == 0 || m_in == nullptr)
            {
                m_left = 0;
                return k_noInput;
            }
        }
        --m_left;
        return *m_in++;
    }

    /// need (0 to 16) plain bits, least significant first.
    int Bits(int need)
    {
        while (m_bitcnt < need)
        {
            const int byte = NextByte();
            if (byte < 0)
            {
                return k_noInput;
            }
            m_bitbuf |= static_cast<std::uint32_t>(byte) << m_bitcnt;
            m_bitcnt += 8;
        }
        const int value = static_cast<int>(m_bitbuf & ((std::uint32_t{1} << need) - 1));
        m_bitbuf >>= need;
        m_bitcnt -= need;
        return value;
    }

    /// One symbol of a fixed code, its bits inverted, most significant first.
    template <int N> int Decode(const Huffman<N>& code)
    {
        int value = 0;
        int first = 0;
        int index = 0;
        for (int length = 1; length <= k_maxCodeBits; ++length)
        {
            const int bit = Bits(1);
            if (bit < 0)
            {
                return k_noInput;
            }
            value |= bit ^ 1;
            const int count = code.m_count[length];
            if (value - first < count)
            {
                return code.m_symbol[index + (value - first)];
            }
            index += count;
            first = (first + count) << 1;
            value <<= 1;
        }
        return k_noInput; // not reached: the codes are complete
    }

    /// Stores one byte in the window, handing a full window to the output.
    bool Put(unsigned char byte)
    {
        m_window[m_next++] = byte;
        return m_next < k_windowSize || FlushWindow();
    }

    bool FlushWindow()
    {
        if (m_outfun(m_outhow, m_window, m_next) != 0)
        {
            return false;
        }
        m_next = 0;
        m_first = false;
        return true;
    }

    /// Copies length bytes from distance back; source and target may overlap.
    bool Copy(unsigned int distance, unsigned int length)
    {
        while (length != 0)
        {
            // Runs end where the source or the target reaches the window's end;
            // a source before the window's start wraps to its end.
            unsigned int from;
            unsigned int run;
            if (m_next >= distance)
            {
                from = m_next - distance;
                run = k_windowSize - m_next;
            }
            else
            {
                from = m_next + k_windowSize - distance;
                run = distance - m_next;
            }
            if (run > length)
            {
                run = length;
            }
            length -= run;
            for (unsigned int i = 0; i < run; ++i)
            {
                m_window[m_next++] = m_window[from++];
            }
            if (m_next == k_windowSize && !FlushWindow())
            {
                return false;
            }
        }
        return true;
    }

    int Run()
    {
        const int literalCoding = Bits(8);
        if (literalCoding < 0)
        {
            return k_pkwareInputEnded;
        }
        if (literalCoding > 1)
        {
            return k_pkwareBadLiteralCoding;
        }
        const int dictionaryBits = Bits(8);
        if (dictionaryBits < 0)
        {
            return k_pkwareInputEnded;
        }
        if (dictionaryBits < 4 || dictionaryBits > 6)
        {
            return k_pkwareBadDictionary;
        }

        for (;;)
        {
            const int flag = Bits(1);
            if (flag < 0)
            {
                return k_pkwareInputEnded;
            }
            if (flag == 0)
            {
                const int literal = literalCoding != 0 ? Decode(k_literalCode) : Bits(8);
                if (literal < 0)
                {
                    return k_pkwareInputEnded;
                }
                if (!Put(static_cast<unsigned char>(literal)))
                {
                    return k_pkwareOutputStopped;
                }
                continue;
            }

            const int lengthSymbol = Decode(k_lengthCode);
            if (lengthSymbol < 0)
            {
                return k_pkwareInputEnded;
            }
            const int extra = Bits(k_lengthExtra[lengthSymbol]);
            if (extra < 0)
            {
                return k_pkwareInputEnded;
            }
            const unsigned int length = k_lengthBase[lengthSymbol] + static_cast<unsigned int>(extra);
            if (length == k_endLength)
            {
                return k_pkwareOk;
            }
            const int lowBitCount = length == 2 ? 2 : dictionaryBits;
            const int distanceSymbol = Decode(k_distanceCode);
            if (distanceSymbol < 0)
            {
                return k_pkwareInputEnded;
            }
            const int lowBits = Bits(lowBitCount);
            if (lowBits < 0)
            {
                return k_pkwareInputEnded;
            }
            const unsigned int distance = (static_cast<unsigned int>(distanceSymbol) << lowBitCount) +
                                          static_cast<unsigned int>(lowBits) + 1;
            if (m_first && distance > m_next)
            {
                return k_pkwareDistanceTooFar;
            }
            if (!Copy(distance, length))
            {
                return k_pkwareOutputStopped;
            }
        }
    }
};
} // namespace

int blast(PkwareInFunction infun, void* inhow, PkwareOutFunction outfun, void* outhow)
{
    Decoder decoder;
    decoder.m_infun = infun;
    decoder.m_inhow = inhow;
    decoder.m_in = nullptr;
    decoder.m_left = 0;
    decoder.m_bitbuf = 0;
    decoder.m_bitcnt = 0;
    decoder.m_outfun = outfun;
    decoder.m_outhow = outhow;
    decoder.m_next = 0;
    decoder.m_first = true;

    int result = decoder.Run();
    // What was decoded is handed over even after an error, unless the output
    // already refused to take more.
    if (result != k_pkwareOutputStopped && decoder.m_next != 0 &&
        outfun(outhow, decoder.m_window, decoder.m_next) != 0 && result == k_pkwareOk)
    {
        result = k_pkwareOutputStopped;
    }
    return result;
}
} // namespace System_SComp
