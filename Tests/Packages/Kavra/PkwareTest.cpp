/*
 * Checks the decoder behind blast and the buffer functions built on it, mainly with streams made
 * by a small encoder that exists for these tests alone. Code lengths are expanded into prefix
 * codes, Writer turns literals and copies into bits with them, and Encode finds the copies in a
 * block of data. Blast then feeds such a stream to the decoder through ReadPieces and collects the
 * output through WritePieces, so that tests can choose the size of the input pieces and refuse
 * output. A stream has to be written in order: the header by the constructor of Writer, then the
 * symbols, then End, then Finish.
 */
#include "Packages/Kavra/PkwareDcl.h"

#include "Packages/Kavra/SCompCodecs.h"
#include "Quorvane/Kavra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Quorvane::uint32;
using Quorvane::uint8;
using Bytes = std::vector<uint8>;
using namespace System_SComp;

// ------------------------------------------------ a test-only encoder of the format

/// Canonical prefix code: codes in order of length, then of symbol.
struct Code
{
    // Indexed by symbol; the code sits in the low bits, and m_length tells how many of them count.
    std::vector<uint32> m_code;
    std::vector<int> m_length;
};

// Counts upward within one length and doubles the counter when going to the next, which keeps a
// shorter code from being the start of a longer one. For the distance lengths, symbol 0 takes 00;
// the counter then goes 1, 2, 4, so symbols 1 and 2 take 0100 and 0101. The loop ends at 13, the
// longest length in the tables here.
Code CanonicalCode(const std::vector<int>& lengths)
{
    Code code{std::vector<uint32>(lengths.size()), lengths};
    uint32 next = 0;
    for (int length = 1; length <= 13; ++length)
    {
        for (size_t symbol = 0; symbol < lengths.size(); ++symbol)
        {
            if (lengths[symbol] == length)
            {
                code.m_code[symbol] = next++;
            }
        }
        // Done for each length, also for one that no symbol uses, since the counter must always
        // have as many bits as the length being handed out.
        next <<= 1;
    }
    return code;
}

/// Lengths from "length: symbols" lines, symbols as "a" or "a-b" lists.
std::vector<int> ParseLengths(size_t symbols, const char* table)
{
    // A symbol that the table does not list keeps length 0 and gets no code.
    std::vector<int> lengths(symbols, 0);
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line))
    {
        // Lines without a colon are skipped. The literal table needs this, because its raw string
        // begins with a line break and so with an empty line.
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
        {
            continue;
        }
        const int length = std::stoi(line.substr(0, colon));
        std::istringstream items(line.substr(colon + 1));
        std::string item;
        while (std::getline(items, item, ','))
        {
            const size_t dash = item.find('-');
            // Without a dash, substr takes the whole item and first and last are the same symbol.
            // The blank after each comma does no harm, as stoi skips leading white space.
            const int first = std::stoi(item.substr(0, dash));
            const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
            for (int s = first; s <= last; ++s)
            {
                // The checked access makes a symbol outside the table throw, so a mistyped range
                // cannot write past the vector.
                lengths.at(s) = length;
            }
        }
    }
    return lengths;
}

// Sixteen symbols for the ranges of copy lengths. The code is built on the first call and shared
// afterwards, as are the two codes below. The lengths use up the code space exactly: 1/4 + 3/8 +
// 3/16 + 4/32 + 3/64 + 2/128 = 1.
const Code& LengthCode()
{
    static const Code code =
        CanonicalCode(ParseLengths(16, "2: 0\n3: 1-3\n4: 4-6\n5: 7-10\n6: 11-13\n7: 14-15\n"));
    return code;
}

// Sixty-four symbols for the high part of a distance; near distances have the small symbols and
// the short codes. The low part follows as plain bits, see Copy.
const Code& DistanceCode()
{
    static const Code code =
        CanonicalCode(ParseLengths(64, "2: 0\n4: 1-2\n5: 3-6\n6: 7-21\n7: 22-47\n8: 48-63\n"));
    return code;
}

// Indexed by byte value and used just when literal coding is not 0. The blank (32) has the
// shortest code with 4 bits, and rare bytes take up to 13, more than the 8 bits of a plain
// literal.
const Code& LiteralCode()
{
    static const Code code = CanonicalCode(ParseLengths(256, R"(
4: 32
5: 69, 97, 101, 105, 108, 110-111, 114-117
6: 45, 49, 65, 67-68, 73, 76, 78-79, 82-84, 98-100, 102-104, 109, 112
7: 10, 13, 40-41, 44, 46, 48, 50-53, 55-56, 61, 66, 70, 77, 80, 85, 107, 119
8: 9, 34, 39, 42, 47, 54, 57-58, 71-72, 87, 91, 95, 118, 120-121
9: 43, 62, 75, 86, 88-89, 93
10: 33, 36, 38, 113, 122
11: 0, 60, 63, 74, 81, 90, 92, 106, 123-124
12: 1-8, 11-12, 14-25, 27-31, 35, 37, 59, 64, 94, 96, 125-127, 176-223, 225, 229, 233, 238, 242-244
13: 26, 128-175, 224, 226-228, 230-232, 234-237, 239-241, 245-255
)"));
    return code;
}

// The smallest length of each symbol; the extra bits, counted in the next table, are added to it.
// Symbol 10 covers 16 to 23 with 3 extra bits, and symbol 15 covers 264 to 519 with 8. The first
// two entries are not in rising order, which Length has to allow for.
constexpr uint32 k_lengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr int k_lengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// Builds one stream, bit by bit. It checks none of its arguments, so a test can also write headers
// or copies that the decoder must refuse.
class Writer
{
public:
    // The header is two whole bytes, so the symbols start on a byte boundary.
    Writer(int literalCoding, int dictionaryBits)
        : m_literalCoding(literalCoding), m_dictionaryBits(dictionaryBits)
    {
        Bits(static_cast<uint32>(literalCoding), 8);
        Bits(static_cast<uint32>(dictionaryBits), 8);
    }

    /// Plain bits, least significant first.
    void Bits(uint32 value, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            // New bits go in above those already waiting, so the first bit written ends up as the
            // lowest bit of its byte. At eight the byte moves to the output.
            m_buffer |= ((value >> i) & 1) << m_count;
            if (++m_count == 8)
            {
                m_out.push_back(static_cast<uint8>(m_buffer));
                m_buffer = 0;
                m_count = 0;
            }
        }
    }

    /// A code: most significant bit first, every bit inverted.
    void Symbol(const Code& code, int symbol)
    {
        // The opposite order to Bits, hence one call per bit. The code 0100 goes out as 1, 0, 1,
        // 1.
        for (int i = code.m_length[symbol] - 1; i >= 0; --i)
        {
            Bits(((code.m_code[symbol] >> i) & 1) ^ 1, 1);
        }
    }

    void Literal(uint8 byte)
    {
        // A 0 bit announces a literal and a 1 bit a copy, so the decoder knows what follows.
        Bits(0, 1);
        if (m_literalCoding != 0)
        {
            Symbol(LiteralCode(), byte);
        }
        else
        {
            Bits(byte, 8);
        }
    }

    // Writes the copy mark, the symbol and its extra bits. The length must be from 2 to 519: below
    // 2 the search would run past the start of the table, and above 519 the extra bits would not
    // hold the rest. For 20 the search stops at symbol 10 with base 16, and the remaining 4 goes
    // into 3 extra bits.
    void Length(uint32 length)
    {
        Bits(1, 1);
        int symbol = 15;
        while (k_lengthBase[symbol] > length)
        {
            --symbol;
        }
        // The search passes symbol 1 (base 2) before symbol 0 (base 3), so it stops at symbol 1
        // for length 3 as well. Without the correction to symbol 0 a copy of three bytes would be
        // written as one of two.
        if (length == 2)
        {
            symbol = 1;
        }
        else if (length < 4)
        {
            symbol = 0;
        }
        Symbol(LengthCode(), symbol);
        Bits(length - k_lengthBase[symbol], k_lengthExtra[symbol]);
    }

    void Copy(uint32 length, uint32 distance)
    {
        Length(length);
        // A copy of length 2 has just 2 low bits whatever the dictionary, so it reaches back 64 *
        // 4 = 256 bytes at most. Longer copies reach 64 << m_dictionaryBits, up to 4096.
        const int lowBits = length == 2 ? 2 : m_dictionaryBits;
        // Distances count from 1 but are stored from 0. With 6 dictionary bits, distance 300
        // becomes 299: symbol 4 and low bits 43, as 4 * 64 + 43 = 299.
        const uint32 d = distance - 1;
        Symbol(DistanceCode(), static_cast<int>(d >> lowBits));
        Bits(d & ((1u << lowBits) - 1), lowBits);
    }

    // 519 is the greatest length the code can express (264 + 255) and marks the end of the stream.
    // No distance follows it, and real copies stop at 518.
    void End() { Length(519); }

    // Pads the last byte with 0 bits. It works on a copy of the output and does not write the end
    // code, so End has to be called first for a complete stream.
    Bytes Finish()
    {
        Bytes out = m_out;
        if (m_count != 0)
        {
            out.push_back(static_cast<uint8>(m_buffer));
        }
        return out;
    }

private:
    int m_literalCoding;
    int m_dictionaryBits;
    Bytes m_out;
    // Bits that do not fill a byte yet; m_count tells how many there are, 0 to 7 between calls.
    uint32 m_buffer = 0;
    int m_count = 0;
};

/// Greedy matching over a hash chain of two-byte prefixes.
Bytes Encode(const Bytes& data, int literalCoding, int dictionaryBits)
{
    Writer writer(literalCoding, dictionaryBits);
    // The farthest distance that Copy can express for lengths above 2: 1024, 2048 or 4096 for 4, 5
    // or 6 dictionary bits.
    const size_t window = size_t{64} << dictionaryBits;
    // head holds the latest position of each two-byte key, and previous links a position to the
    // one before it with the same key; -1 ends a chain.
    std::vector<int> head(65536, -1);
    std::vector<int> previous(data.size(), -1);
    auto insert = [&](size_t at)
    {
        // The last byte has no follower and so no key. It is left out of the chains, just as the
        // search below skips it.
        if (at + 1 < data.size())
        {
            const size_t key = data[at] | (size_t{data[at + 1]} << 8);
            previous[at] = head[key];
            head[key] = static_cast<int>(at);
        }
    };
    size_t position = 0;
    while (position < data.size())
    {
        size_t bestLength = 0;
        size_t bestDistance = 0;
        if (position + 1 < data.size())
        {
            const size_t key = data[position] | (size_t{data[position + 1]} << 8);
            // Limits the walk along a chain. In a run of zeros every earlier position has the same
            // key, and trying them all at each step would take far too long.
            int tries = 256;
            for (int candidate = head[key]; candidate >= 0 && tries-- > 0; candidate = previous[candidate])
            {
                const size_t distance = position - static_cast<size_t>(candidate);
                // A chain runs from the newest position to older ones, so distances can only grow
                // and the rest would be out of reach too.
                if (distance > window)
                {
                    break;
                }
                size_t length = 0;
                // The match may run on past position into bytes the copy itself produces, which is
                // how a run of zeros becomes a copy from distance 1. It stops at 518 because 519
                // is the end code.
                while (length < 518 && position + length < data.size() &&
                       data[static_cast<size_t>(candidate) + length] == data[position + length])
                {
                    ++length;
                }
                // Such a distance does not fit the 2 low bits of a short copy. The walk goes on,
                // as an older position may still give a longer match.
                if (length == 2 && distance > 256)
                {
                    continue;
                }
                // Strictly greater, so among equally long matches the nearest one wins, and near
                // distances have the shorter codes.
                if (length > bestLength)
                {
                    bestLength = length;
                    bestDistance = distance;
                }
            }
        }
        if (bestLength >= 2)
        {
            writer.Copy(static_cast<uint32>(bestLength), static_cast<uint32>(bestDistance));
        }
        else
        {
            writer.Literal(data[position]);
            bestLength = 1;
        }
        // Each position the step covered enters the chains, so later matches can also begin in the
        // middle of a copy. It happens after the search, so a position is not its own candidate.
        for (size_t i = 0; i < bestLength; ++i)
        {
            insert(position + i);
        }
        position += bestLength;
    }
    writer.End();
    return writer.Finish();
}

// ------------------------------------------------ decoding helpers

struct Source
{
    const Bytes* m_data;
    size_t m_position;
    // Must not be 0, since a call that returns no bytes tells the decoder that the input has
    // ended.
    size_t m_piece; // bytes per call
};

// Hands out a pointer into the stream itself, without copying. Once all of it is used, the count
// is 0.
unsigned int ReadPieces(void* how, const unsigned char** piece)
{
    auto* source = static_cast<Source*>(how);
    const size_t count = std::min(source->m_piece, source->m_data->size() - source->m_position);
    *piece = source->m_data->data() + source->m_position;
    source->m_position += count;
    return static_cast<unsigned int>(count);
}

struct Sink
{
    Bytes m_out;
    std::vector<unsigned int> m_pieces;
    // The default of -1 equals no number of pieces, so nothing is refused. A refused piece is not
    // recorded, so m_pieces then holds exactly this many entries.
    int m_refuseAfter = -1; // refuse the piece with this index
};

// The order matters: the refusal is checked before the piece is stored. Any result other than 0
// makes the decoder stop.
int WritePieces(void* how, unsigned char* bytes, unsigned int count)
{
    auto* sink = static_cast<Sink*>(how);
    if (sink->m_refuseAfter == static_cast<int>(sink->m_pieces.size()))
    {
        return 1;
    }
    sink->m_pieces.push_back(count);
    sink->m_out.insert(sink->m_out.end(), bytes, bytes + count);
    return 0;
}

// The default piece is larger than any stream built here, so the whole stream arrives in one call;
// a piece of 1 makes the decoder ask again for each byte.
int Blast(const Bytes& stream, Sink& sink, size_t piece = 1 << 20)
{
    Source source{&stream, 0, piece};
    return blast(ReadPieces, &source, WritePieces, &sink);
}

// One sentence over and over, with a digit after it that changes each time. This gives long
// matches, but breaks them at every repetition. The result is cut to the exact size.
Bytes Text(size_t size)
{
    static const char k_text[] = "Setup copies the archive, then checks every sector of every file. ";
    Bytes out;
    for (size_t i = 0; out.size() < size; ++i)
    {
        out.insert(out.end(), k_text, k_text + sizeof(k_text) - 1);
        out.push_back(static_cast<uint8>('0' + i % 10));
    }
    out.resize(size);
    return out;
}

Bytes Random(size_t size, unsigned seed)
{
    // The standard fixes the numbers this generator gives for a seed, and no distribution is used,
    // so the bytes are the same everywhere.
    std::mt19937 random(seed);
    Bytes out(size);
    for (uint8& byte : out)
    {
        byte = static_cast<uint8>(random());
    }
    return out;
}

Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes AllByteValues()
{
    Bytes out;
    for (int round = 0; round < 3; ++round)
    {
        for (int value = 0; value < 256; ++value)
        {
            // Stored modulo 256. Round 0 gives the values in order, round 1 the odd values twice
            // (2v + 1), and round 2 all the values in another order (3v + 2), 768 bytes in all.
            out.push_back(static_cast<uint8>(value * (round + 1) + round));
        }
    }
    return out;
}

// ------------------------------------------------ tests

TEST(PkwareTest, DecodesAKnownStream)
{
    // A fixed stream that Writer had no part in. A mistake that the encoder and the decoder shared
    // would go unnoticed in the round trips, but not here.
    const Bytes stream = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
    Sink sink;
    EXPECT_EQ(Blast(stream, sink), k_pkwareOk);
    EXPECT_EQ(std::string(sink.m_out.begin(), sink.m_out.end()), "AIAIAIAIAIAIA");
}

TEST(PkwareTest, HeadersAreChecked)
{
    struct Case
    {
        Bytes m_stream;
        int m_result;
    };
    // The streams of less than three bytes end too early. The others have a byte after the header,
    // so their result must come from the header check. Where the literal coding is bad the
    // dictionary byte is valid, and the other way round, so each check is tested alone.
    const Case cases[] = {
        {{}, k_pkwareInputEnded},
        {{0x00}, k_pkwareInputEnded},
        {{0x00, 0x04}, k_pkwareInputEnded},
        {{0x02, 0x04, 0xFF}, k_pkwareBadLiteralCoding},
        {{0xFF, 0x06, 0xFF}, k_pkwareBadLiteralCoding},
        {{0x00, 0x03, 0xFF}, k_pkwareBadDictionary},
        {{0x01, 0x07, 0xFF}, k_pkwareBadDictionary},
        {{0x00, 0x00, 0xFF}, k_pkwareBadDictionary},
    };
    for (const Case& c : cases)
    {
        Sink sink;
        EXPECT_EQ(Blast(c.m_stream, sink), c.m_result) << testing::PrintToString(c.m_stream);
        EXPECT_TRUE(sink.m_out.empty());
    }
    // Only the header and the end code: nothing comes out.
    for (int literalCoding : {0, 1})
    {
        for (int dictionaryBits : {4, 5, 6})
        {
            Writer writer(literalCoding, dictionaryBits);
            writer.End();
            Sink sink;
            EXPECT_EQ(Blast(writer.Finish(), sink), k_pkwareOk);
            // Looks at the pieces and not just at the bytes: the output function must not be
            // called at all, not even with a count of 0.
            EXPECT_TRUE(sink.m_pieces.empty());
        }
    }
}

TEST(PkwareTest, HandBuiltCopies)
{
    const Bytes start = Random(300, 4);
    struct Case
    {
        const char* m_name;
        uint32 m_literals; // literals of start before the copy
        uint32 m_length;
        uint32 m_distance;
    };
    // The distances sit at the edges of the format. Length 2 with distance 256 gives 255, which is
    // symbol 63 with low bits 3, the greatest pair there is; a distance of 300 after 300 literals
    // starts at the very first byte.
    const Case cases[] = {
        {"length 2 reaches 256 back with two low bits", 300, 2, 256},
        {"length 2 from the nearest byte", 300, 2, 1},
        {"distance 1 repeats the last byte", 1, 10, 1},
        {"overlapping copy", 3, 40, 3},
        {"longest copy", 300, 518, 200},
        {"copy of the whole output", 300, 300, 300},
    };
    for (const Case& c : cases)
    {
        for (int dictionaryBits : {4, 5, 6})
        {
            SCOPED_TRACE(std::string(c.m_name) + ", dictionary bits " + std::to_string(dictionaryBits));
            Writer writer(1, dictionaryBits);
            Bytes expected(start.begin(), start.begin() + c.m_literals);
            for (uint8 byte : expected)
            {
                writer.Literal(byte);
            }
            for (uint32 i = 0; i < c.m_length; ++i)
            {
                // Built byte by byte, since the source may be bytes this loop has just added: with
                // distance 1 a single literal is repeated ten times.
                expected.push_back(expected[expected.size() - c.m_distance]);
            }
            writer.Copy(c.m_length, c.m_distance);
            writer.End();
            Sink sink;
            EXPECT_EQ(Blast(writer.Finish(), sink), k_pkwareOk);
            EXPECT_EQ(sink.m_out, expected);
        }
    }
}

TEST(PkwareTest, DistancesMayNotReachBeforeTheOutput)
{
    const Bytes data = Random(4096, 8);
    // After 4096 literals a distance of 4096 reaches the first byte; after 4095 it points one byte
    // before the output. Both cases sit at the greatest distance the format has.
    for (uint32 literals : {4095u, 4096u})
    {
        Writer writer(0, 6);
        for (uint32 i = 0; i < literals; ++i)
        {
            writer.Literal(data[i]);
        }
        writer.Copy(3, 4096); // the greatest distance of six dictionary bits
        writer.End();
        Sink sink;
        const int result = Blast(writer.Finish(), sink);
        if (literals == 4096)
        {
            EXPECT_EQ(result, k_pkwareOk);
            Bytes expected = data;
            expected.insert(expected.end(), data.begin(), data.begin() + 3);
            EXPECT_EQ(sink.m_out, expected);
        }
        else
        {
            EXPECT_EQ(result, k_pkwareDistanceTooFar);
            // What was decoded before the bad copy is still handed over.
            EXPECT_EQ(sink.m_out, Bytes(data.begin(), data.begin() + 4095));
        }
    }
    // The same rule right at the start of the output, with one byte written and a distance of 2.
    Writer writer(0, 4);
    writer.Literal('x');
    writer.Copy(5, 2);
    writer.End();
    Sink sink;
    EXPECT_EQ(Blast(writer.Finish(), sink), k_pkwareDistanceTooFar);
}

struct Input
{
    const char* m_name;
    Bytes m_data;
};

// The text sizes lie around 4096, the largest piece the decoder hands over, and 20000 needs
// several pieces. The random bytes hardly match, so they go out almost wholly as literals, while
// the zeros become long copies.
std::vector<Input> Inputs()
{
    return {
        {"empty", {}},
        {"one byte", {'Q'}},
        {"text 4095", Text(4095)},
        {"text 4096", Text(4096)},
        {"text 4097", Text(4097)},
        {"text 20000", Text(20000)},
        {"zeros 9000", Bytes(9000, 0)},
        {"random 5000", Random(5000, 2)},
        {"every byte value", AllByteValues()},
    };
}

TEST(PkwareTest, RoundTripsThroughTheDecoderAndTheSectorDecompressor)
{
    for (const Input& input : Inputs())
    {
        for (int literalCoding : {0, 1})
        {
            for (int dictionaryBits : {4, 5, 6})
            {
                SCOPED_TRACE(std::string(input.m_name) + ", literal coding " + std::to_string(literalCoding) +
                             ", dictionary bits " + std::to_string(dictionaryBits));
                const Bytes stream = Encode(input.m_data, literalCoding, dictionaryBits);
                Sink sink;
                EXPECT_EQ(Blast(stream, sink), k_pkwareOk);
                EXPECT_EQ(sink.m_out, input.m_data);
                for (unsigned int piece : sink.m_pieces)
                {
                    EXPECT_LE(piece, 4096u);
                }

                // The same stream handed over one byte at a time.
                Sink bytewise;
                // Every code and every run of extra bits that crosses a byte boundary is now also
                // split between two input calls, and the result must not change.
                EXPECT_EQ(Blast(stream, bytewise, 1), k_pkwareOk);
                EXPECT_EQ(bytewise.m_out, input.m_data);

                const uint32 size = static_cast<uint32>(input.m_data.size());
                // One byte more than needed, so that the empty input has storage too.
                auto out = std::make_unique<uint8[]>(size + 1);
                // Goes in as the capacity and comes back as the number of bytes decoded.
                uint32 outSize = size;
                EXPECT_TRUE(
                    PkwareDecompress(out.get(), &outSize, stream.data(), static_cast<uint32>(stream.size())));
                EXPECT_EQ(Bytes(out.get(), out.get() + outSize), input.m_data);

                // The sector form puts a byte with the compression mask before the stream. It is
                // tried where this is smaller than the data, so the empty and the one-byte input
                // are left out.
                if (stream.size() + 1 < size)
                {
                    Bytes stored = {Quorvane::Kavra::k_compressPkware};
                    stored.insert(stored.end(), stream.begin(), stream.end());
                    uint32 storedOut = size;
                    EXPECT_TRUE(SComp_Decompress(out.get(), &storedOut, stored.data(),
                                                 static_cast<uint32>(stored.size())));
                    EXPECT_EQ(Bytes(out.get(), out.get() + storedOut), input.m_data);
                }
            }
        }
    }
}

TEST(PkwareTest, TheCompressorNeverChoosesPkware)
{
    const Bytes data = Text(4096);
    const Quorvane::Kavra::CompressionAlgorithm list[] = {{Quorvane::Kavra::k_compressPkware, 0}};
    Bytes dest(data.size());
    uint32 size = static_cast<uint32>(dest.size());
    bool needsChecksum = false;
    // The list offers nothing but this algorithm, so the block must come back unchanged and still
    // ask for a checksum. size serves as capacity by address and as input length by value; the
    // value is taken before the call can change it.
    EXPECT_TRUE(SComp_Compress(dest.data(), &size, &needsChecksum, data.data(), size, 1, list));
    EXPECT_EQ(dest, data);
    EXPECT_TRUE(needsChecksum);
}

TEST(PkwareTest, OutputNeverPassesTheCapacity)
{
    const Bytes data = Text(10000);
    const Bytes stream = Encode(data, 1, 6);
    constexpr size_t k_guard = 64;
    // All of them are below the 10000 bytes the stream holds, so each decompression must fail.
    // They lie on both sides of the 4096-byte piece, and 9999 is short by a single byte.
    for (uint32 capacity : {0u, 1u, 4095u, 4096u, 4097u, 9999u})
    {
        SCOPED_TRACE(capacity);
        auto out = std::make_unique<uint8[]>(capacity + k_guard);
        std::memset(out.get(), 0xAB, capacity + k_guard);
        uint32 size = capacity;
        EXPECT_FALSE(PkwareDecompress(out.get(), &size, stream.data(), static_cast<uint32>(stream.size())));
        // The bytes behind the capacity keep their fill value, which shows that a failing call did
        // not write beyond its limit.
        EXPECT_TRUE(std::all_of(out.get() + capacity, out.get() + capacity + k_guard,
                                [](uint8 byte) { return byte == 0xAB; }));
        // The record's own bound: a piece that does not fit is refused whole.
        PkwareBufferInfo record = {out.get(), 0, capacity, stream.data(), static_cast<uint32>(stream.size()),
                                   false};
        EXPECT_EQ(blast(PkwareBufferRead, &record, PkwareBufferWrite, &record), k_pkwareOutputStopped);
        EXPECT_LE(record.m_destpos, capacity);
        // The text comes in pieces of 4096, 4096 and 1808 bytes. With a capacity of 9999 two of
        // them fit and the last is refused for one missing byte, so the position stays at 8192;
        // with 4095 it stays at 0.
        EXPECT_EQ(record.m_destpos % 4096, 0u);
    }

    // An output function that stops at once, and one that refuses only the
    // final piece of an otherwise good stream.
    for (int refuse : {0, 2})
    {
        Sink sink;
        sink.m_refuseAfter = refuse;
        EXPECT_EQ(Blast(stream, sink), k_pkwareOutputStopped);
        EXPECT_EQ(sink.m_pieces.size(), static_cast<size_t>(refuse));
    }
}

TEST(PkwareTest, TruncatedStreamsEndWithWhatWasDecoded)
{
    const Bytes data = Text(6000);
    for (int literalCoding : {0, 1})
    {
        const Bytes stream = Encode(data, literalCoding, 5);
        // Tries each shorter length, from nothing at all to a stream that lacks just its last
        // byte. That byte still belongs to the end code, so none of these may count as complete.
        for (size_t cut = 0; cut < stream.size(); ++cut)
        {
            const Bytes truncated(stream.begin(), stream.begin() + cut);
            Sink sink;
            ASSERT_EQ(Blast(truncated, sink), k_pkwareInputEnded) << cut;
            ASSERT_LE(sink.m_out.size(), data.size());
            // The output has to be a correct beginning of the data, whatever its length, so
            // nothing may be made up from the missing bits.
            EXPECT_TRUE(std::equal(sink.m_out.begin(), sink.m_out.end(), data.begin())) << cut;

            uint32 size = static_cast<uint32>(data.size());
            auto out = std::make_unique<uint8[]>(size);
            // The buffer function reports failure even where a part was decoded, so a caller
            // cannot mistake that part for the whole block.
            EXPECT_FALSE(PkwareDecompress(out.get(), &size, truncated.data(), static_cast<uint32>(cut)));
        }
    }
}

TEST(PkwareTest, ChangedBytesGiveAResultNeverACrash)
{
    // Text followed by random bytes, so that the changes hit copies as well as literals.
    const Bytes data = Concat(Text(3000), Random(500, 3));
    for (int literalCoding : {0, 1})
    {
        const Bytes stream = Encode(data, literalCoding, 6);
        for (size_t position = 0; position < stream.size(); ++position)
        {
            // Changes the lowest bit, a middle bit or all the bits of one byte, at each position
            // in turn, header and end code included.
            for (uint8 flip : {uint8{0x01}, uint8{0x10}, uint8{0xFF}})
            {
                Bytes changed = stream;
                changed[position] ^= flip;
                const uint32 capacity = static_cast<uint32>(data.size());
                auto out = std::make_unique<uint8[]>(capacity);
                uint32 size = capacity;
                // Either outcome is allowed: a changed literal can decode to another byte without
                // any error. What must hold is that a reported size stays within the capacity.
                if (PkwareDecompress(out.get(), &size, changed.data(), static_cast<uint32>(changed.size())))
                {
                    ASSERT_LE(size, capacity);
                }
                // Sink has no capacity, so here the decoder runs until the stream itself stops it,
                // and its result must be one of the codes from -3 to 2.
                Sink sink;
                const int result = Blast(changed, sink);
                EXPECT_TRUE(result >= -3 && result <= 2) << result;
            }
        }
    }
}
} // namespace
