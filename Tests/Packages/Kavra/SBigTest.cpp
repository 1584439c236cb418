/*
 * Checks the big-number functions, the RSA operation built on them and the scratch-buffer stack
 * against answers worked out elsewhere. Most arithmetic goes through lists of cases: a test builds
 * operands as little-endian bytes, Python computes every answer in one run, and the library's
 * answers are compared as hex text, once with the wide multiply kernels where the processor has
 * them and once with the portable ones. Direct tests cover what such texts can't show, such as
 * word counts, results written over operands, buffer limits and reported misuse. openssl gives a
 * second opinion on primes and raw RSA. The random generators have fixed seeds, so those operands
 * repeat from run to run, while the RSA key is made anew each time.
 */
#include "Quorvane/Kavra.h"
#include "Support/TestSupport.h"

#include "Packages/Kavra/SBigPriv.h"
#include "Quorvane/Debug.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Quorvane::BigData;
using Quorvane::uint32;
using Quorvane::uint8;
using Bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------- helpers

/// One SBig value for the life of a scope.
class Big
{
public:
    // The other constructors delegate here, so the value exists before they fill it, and the
    // destructor still runs should filling it throw.
    Big() { Quorvane::SBigNew(&m_data); }
    explicit Big(const Bytes& bytes) : Big() { Set(bytes); }
    explicit Big(uint32 v) : Big() { Quorvane::SBigFromUnsigned(m_data, v); }
    ~Big() { Quorvane::SBigDel(m_data); }
    // A copy would hold the same pointer, and both destructors would delete it.
    Big(const Big&) = delete;
    Big& operator=(const Big&) = delete;

    // Hands out a writable pointer even from a const Big: const here covers the pointer, not the
    // number behind it.
    BigData* get() const { return m_data; }
    const BigData& operator*() const { return *m_data; }
    void Set(const Bytes& bytes)
    {
        Quorvane::SBigFromBinary(m_data, bytes.data(), static_cast<uint32>(bytes.size()));
    }
    Bytes Binary() const
    {
        Bytes out;
        Quorvane::SBigToBinaryArray(*m_data, &out, false);
        return out;
    }
    // Counts the words the number holds, zero words at the top included, so equal numbers can
    // differ here: 5 read from twelve bytes has three words.
    uint32 Words() const { return m_data->m_number.Words(); }
    // Buffers of this value's own scratch stack still taken. Between library calls it has to be 0;
    // the tests check it after an operation to catch a path that returns without giving its
    // buffers back.
    uint32 ScratchInUse() const { return m_data->m_stack.Used(); }

private:
    BigData* m_data = nullptr;
};

/// Big-endian hex of a little-endian byte string, without leading zeros ("0" for zero).
std::string Hex(const Bytes& le)
{
    static const char* const k_digits = "0123456789abcdef";
    std::string out;
    // Counts down with the test before the decrement, so the unsigned index can't wrap and an
    // empty input runs no step.
    for (size_t i = le.size(); i-- > 0;)
    {
        out.push_back(k_digits[le[i] >> 4]);
        out.push_back(k_digits[le[i] & 15]);
    }
    // The bytes 34 12 00 give "001234" and so "1234". Without this cut, values that differ only in
    // zero bytes at the top would compare as different texts, and the length comparison in
    // NotBelow would be wrong.
    const size_t first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

std::string Hex(const Big& value)
{
    return Hex(value.Binary());
}

/// Little-endian bytes of a big-endian hex text.
Bytes FromHex(const std::string& hex)
{
    Bytes out;
    // Takes two digits at a time from the end, and the minimum stops an odd count from stepping
    // below zero: "123" gives 0x23, then 0x01.
    for (size_t end = hex.size(); end > 0; end -= std::min<size_t>(end, 2))
    {
        const size_t start = end >= 2 ? end - 2 : 0;
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(start, end - start), nullptr, 16)));
    }
    return out;
}

/// A random number of exactly bits bits (its top bit set), least significant byte first.
Bytes RandomBits(uint32 bits, std::mt19937_64& random)
{
    // bits has to be at least 1; with 0 the vector is empty and has no top byte to adjust. Callers
    // that want zero pass an empty byte string instead.
    Bytes out((bits + 7) / 8);
    for (unsigned char& b : out)
        b = static_cast<unsigned char>(random());
    // How many bits of the top byte are in use, from 1 to 8. For 2100 bits there are 263 bytes and
    // 2100 - 8 * 262 = 4 of them, so the top byte is masked with 0x0F and gets 0x08 set. One bit
    // always gives the number 1.
    const uint32 topBits = bits - 8 * (static_cast<uint32>(out.size()) - 1);
    out.back() = static_cast<unsigned char>((out.back() & ((1u << topBits) - 1)) | (1u << (topBits - 1)));
    return out;
}

/// a >= b, decided on the hex texts (independent of the library).
bool NotBelow(const Bytes& a, const Bytes& b)
{
    const std::string x = Hex(a);
    const std::string y = Hex(b);
    // Works because Hex drops leading zeros: a longer text is the larger number, and for equal
    // lengths the character order of 0-9 and a-f is the numeric order.
    return x.size() != y.size() ? x.size() > y.size() : x >= y;
}

// Sets the parity of a number on a copy of it. The input must not be empty, and clearing the low
// bit of the number 1 leaves 0, which callers have to avoid when they need a modulus.
Bytes WithLowBit(Bytes bytes, bool odd)
{
    bytes[0] = static_cast<unsigned char>(odd ? bytes[0] | 1 : bytes[0] & ~1u);
    return bytes;
}

using QuorvaneTest::AssertRecorder;

using TempFolder = QuorvaneTest::TempDir;

// ---------------------------------------------------------------- the oracle

/// Python's integers compute each line "op x y [z]" (operands in hex) and answer
/// one line each: the result in hex, "-" when there is none, decimal for "dec".
constexpr const char* k_oracleScript = R"(import sys
out = []
for line in open(sys.argv[1]):
    f = line.split()
    op, v = f[0], [int(x, 16) for x in f[1:]]
    if op == 'add': r = v[0] + v[1]
    elif op == 'sub': r = v[0] - v[1]
    elif op == 'mul': r = v[0] * v[1]
    elif op == 'sqr': r = v[0] * v[0]
    elif op == 'div': r = v[0] // v[1]
    elif op == 'mod': r = v[0] % v[1]
    elif op == 'mulmod': r = v[0] * v[1] % v[2]
    elif op == 'powmod': r = pow(v[0], v[1], v[2]) if v[1] else 1
    elif op == 'pow': r = v[0] ** v[1]
    elif op == 'gcd':
        import math
        r = math.gcd(v[0], v[1])
    elif op == 'invmod':
        try: r = pow(v[0], -1, v[1])
        except ValueError:
            out.append('-')
            continue
    elif op == 'shl': r = v[0] << v[1]
    elif op == 'shr': r = v[0] >> v[1]
    elif op == 'and': r = v[0] & v[1]
    elif op == 'or': r = v[0] | v[1]
    elif op == 'xor': r = v[0] ^ v[1]
    elif op == 'dec':
        out.append(str(v[0]))
        continue
    else: raise SystemExit('unknown op ' + op)
    out.append(format(r, 'x'))
print('\n'.join(out))
)";

// One question put to both sides. The op is a word that the Python script and Ours both have to
// know, and the operands are little-endian bytes; shift counts and small exponents are given in
// the same way.
struct Case
{
    std::string m_op;
    std::vector<Bytes> m_in;
};

/// The oracle's answers to the cases, one per case.
std::vector<std::string> AskOracle(const std::vector<Case>& cases)
{
    TempFolder folder;
    EXPECT_TRUE(folder.Ok());
    {
        // The inner scope closes both files, which writes out their buffers, before Python opens
        // them.
        std::ofstream script(folder / "oracle.py");
        script << k_oracleScript;
        std::ofstream input(folder / "cases.txt");
        for (const Case& c : cases)
        {
            input << c.m_op;
            for (const Bytes& operand : c.m_in)
                input << ' ' << Hex(operand);
            input << '\n';
        }
    }
    std::string output;
    EXPECT_TRUE(QuorvaneTest::RunShell(
        "python3 '" + (folder / "oracle.py") + "' '" + (folder / "cases.txt") + "'", &output));
    std::vector<std::string> answers;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        answers.push_back(line);
    // A script that stopped early gives too few lines. That is reported here, and the resize then
    // keeps the callers' index by case within bounds, with empty answers for the rest.
    EXPECT_EQ(answers.size(), cases.size());
    answers.resize(cases.size());
    return answers;
}

/// Our answer to one case, in the oracle's form.
std::string Ours(const Case& c)
{
    // Held through pointers because a Big can be neither copied nor moved into a vector.
    std::vector<std::unique_ptr<Big>> in;
    for (const Bytes& operand : c.m_in)
        in.push_back(std::make_unique<Big>(operand));
    // The first star follows the unique_ptr, the second is Big's own operator that gives the
    // library value.
    auto x = [&](size_t i) -> const BigData& { return **in[i]; };
    // Reads an operand as a plain number, for functions that take a shift count or an exponent as
    // an ordinary integer.
    auto small = [&](size_t i)
    {
        uint32 v = 0;
        Quorvane::SBigToUnsigned(x(i), &v);
        return v;
    };
    // An op missing from the chain below leaves this fresh value alone and answers "0", so a new
    // op needs a branch here as well as one in the script.
    Big r;
    const std::string& op = c.m_op;
    if (op == "add")
        Quorvane::SBigAdd(r.get(), x(0), x(1));
    else if (op == "sub")
        Quorvane::SBigSub(r.get(), x(0), x(1));
    else if (op == "mul")
        Quorvane::SBigMul(r.get(), x(0), x(1));
    else if (op == "sqr")
        Quorvane::SBigSquare(r.get(), x(0));
    else if (op == "div")
        Quorvane::SBigDiv(r.get(), x(0), x(1));
    else if (op == "mod")
        Quorvane::SBigMod(r.get(), x(0), x(1));
    else if (op == "mulmod")
        Quorvane::SBigMulMod(r.get(), x(0), x(1), x(2));
    else if (op == "powmod")
        Quorvane::SBigPowMod(r.get(), x(0), x(1), x(2));
    else if (op == "pow")
        Quorvane::SBigPow(r.get(), x(0), small(1));
    else if (op == "gcd")
        Quorvane::SBigGcd(r.get(), x(0), x(1));
    else if (op == "invmod")
    {
        // Finds out first whether an inverse exists, which is so only when the greatest common
        // divisor is 1. Otherwise the answer is the script's "-" and SBigInvMod isn't called.
        Big g;
        Quorvane::SBigGcd(g.get(), x(0), x(1));
        if (!Quorvane::SBigIsOne(*g))
            return "-";
        Quorvane::SBigInvMod(r.get(), x(0), x(1));
    }
    else if (op == "shl")
        Quorvane::SBigShl(r.get(), x(0), small(1));
    else if (op == "shr")
        Quorvane::SBigShr(r.get(), x(0), small(1));
    else if (op == "and")
        Quorvane::SBigAnd(r.get(), x(0), x(1));
    else if (op == "or")
        Quorvane::SBigOr(r.get(), x(0), x(1));
    else if (op == "xor")
        Quorvane::SBigXor(r.get(), x(0), x(1));
    else if (op == "dec")
    {
        // The text becomes the returned string before the operands are destroyed, so the pointer
        // isn't used past their life. There is no result value here, so the operand's own scratch
        // count is checked instead of that of r.
        const char* text = nullptr;
        Quorvane::SBigToStrPtr(x(0), &text);
        EXPECT_EQ(in[0]->ScratchInUse(), 0u);
        return text;
    }
    EXPECT_EQ(r.ScratchInUse(), 0u) << op << " left scratch buffers taken";
    return Hex(r);
}

std::string Describe(const Case& c)
{
    std::string text = c.m_op + " of";
    for (const Bytes& operand : c.m_in)
    {
        const std::string hex = Hex(operand);
        // The size is four bits per hex digit and so rounded up: the number 1 is described as
        // 4-bit. Only the first 24 digits are shown, to keep a failure on a 4096-bit operand
        // readable.
        text += " " + std::to_string(hex == "0" ? 0 : 4 * hex.size()) + "-bit " +
                (hex.size() > 24 ? hex.substr(0, 24) + "..." : hex);
    }
    return text;
}

/// Checks every case, with the processor-specific multiply kernels and with
/// the portable ones; returns the oracle's answers.
std::vector<std::string> CheckAgainstOracle(const std::vector<Case>& cases)
{
    // Python runs once; both rounds below compare with the same answers.
    std::vector<std::string> expected = AskOracle(cases);
    for (bool wide : {true, false})
    {
        // The call picks the kernels and tells whether the wide ones can be had. Where they can't,
        // that round is skipped, since it would not test what it names; the portable round runs on
        // every processor.
        const bool available = System_SBig::SelectWideKernels(wide);
        if (wide && !available)
            continue;
        for (size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ(Ours(cases[i]), expected[i])
                << Describe(cases[i]) << (wide ? "" : " (portable kernels)");
    }
    // The choice outlasts this function, so without this line the tests that run later would stay
    // on the portable kernels.
    System_SBig::SelectWideKernels(true);
    return expected;
}

// Operand sizes in bits. Size 1 gives the number 1 each time, since RandomBits sets the top bit.
constexpr uint32 k_sizes[] = {1, 64, 512, 2048, 4096};
/// Sizes whose limbs do not fill the multiply kernels' groups of four.
constexpr uint32 k_unevenSizes[] = {200, 1000, 2100};

// ---------------------------------------------------------------- arithmetic against the oracle

TEST(SBigOracleTest, ArithmeticOnRandomOperandsOfEverySizePair)
{
    std::mt19937_64 random(2024);
    std::vector<Case> cases;
    std::vector<uint32> sizes(std::begin(k_sizes), std::end(k_sizes));
    sizes.insert(sizes.end(), std::begin(k_unevenSizes), std::end(k_unevenSizes));
    for (uint32 sa : sizes)
    {
        for (uint32 sb : sizes)
        {
            for (int sample = 0; sample < 3; ++sample)
            {
                const Bytes a = RandomBits(sa, random);
                const Bytes b = RandomBits(sb, random);
                // Varies the modulus size without a fourth loop. With sa = 200 the index starts at
                // 200 / 64 = 3, so the three samples take moduli of 2048, 4096 and 200 bits: some
                // wider than the operands, some narrower.
                const Bytes m = RandomBits(sizes[(sample + sa / 64) % sizes.size()], random);
                // The library's numbers have no sign, while Python would answer a negative
                // difference, so subtraction gets the larger operand first.
                const bool aLarger = NotBelow(a, b);
                const Bytes& larger = aLarger ? a : b;
                const Bytes& smaller = aLarger ? b : a;
                for (const char* op : {"add", "mul", "div", "mod", "gcd", "and", "or", "xor"})
                    cases.push_back({op, {a, b}});
                cases.push_back({"sub", {larger, smaller}});
                cases.push_back({"mulmod", {a, b, m}});
            }
        }
        const Bytes a = RandomBits(sa, random);
        cases.push_back({"sqr", {a}});
        cases.push_back({"dec", {a}});
        // A value with itself has exact answers at the edge: difference 0, quotient 1, remainder
        // 0.
        cases.push_back({"sub", {a, a}});
        cases.push_back({"div", {a, a}});
        cases.push_back({"mod", {a, a}});
        // Counts on both sides of the 32-bit and 64-bit boundaries, where a shift by whole words
        // meets one by single bits. 4095 moves even the widest operand but one almost out: a
        // 4096-bit number shifted right by it is 1.
        for (uint32 bits : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 4095u})
        {
            // The count as a two-byte operand, low byte first: 4095 becomes 0xFF, 0x0F.
            const Bytes n = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8)};
            cases.push_back({"shl", {a, n}});
            cases.push_back({"shr", {a, n}});
        }
        // The exponents stay small because the full power is written out: a 4096-bit base to the
        // 7th already has about 28000 bits.
        for (uint32 n : {1u, 2u, 3u, 7u})
            cases.push_back({"pow", {a, {static_cast<unsigned char>(n)}}});
    }
    CheckAgainstOracle(cases);
}

TEST(SBigOracleTest, ZeroAndOneAsOperands)
{
    std::mt19937_64 random(7);
    // Zero is the empty byte string, a value without words, and reaches the oracle as "0".
    const Bytes zero;
    const Bytes one = {1};
    std::vector<Case> cases;
    for (uint32 size : k_sizes)
    {
        const Bytes a = RandomBits(size, random);
        for (const Bytes* v : {&zero, &one})
        {
            for (const char* op : {"add", "mul", "gcd", "and", "or", "xor"})
            {
                cases.push_back({op, {a, *v}});
                cases.push_back({op, {*v, a}});
            }
            // Only this order is asked: a is at least 1, so neither 0 nor 1 makes the difference
            // negative. In the same way zero is used as a dividend below but not as a divisor,
            // which is misuse and has its own test.
            cases.push_back({"sub", {a, *v}});
            cases.push_back({"div", {*v, a}});
            cases.push_back({"mod", {*v, a}});
        }
        cases.push_back({"div", {a, one}});
        cases.push_back({"mod", {a, one}});
    }
    cases.push_back({"dec", {zero}});
    cases.push_back({"sqr", {zero}});
    cases.push_back({"pow", {zero, {3}}});
    CheckAgainstOracle(cases);
}

/// Operands built from the words that put long division's digit estimates at
/// their limits (all ones, the top bit alone, zero runs), including divisors
/// whose top word is 0xFFFFFFFF.
TEST(SBigOracleTest, DivisionWithExtremeWords)
{
    static const uint32 k_words[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x80000001};
    std::mt19937_64 random(99);
    auto number = [&](size_t words)
    {
        Bytes out;
        for (size_t i = 0; i < words; ++i)
        {
            // Each word is drawn from the table, so long runs of ones or zeros are common, which
            // plain random words would hardly ever produce.
            uint32 w = k_words[random() % std::size(k_words)];
            // A zero top word would shorten the number and could make the divisor 0, so it is
            // replaced by all ones.
            if (i + 1 == words && w == 0)
                w = 0xFFFFFFFF;
            // Lowest byte first, as the library reads it: 0x80000001 is stored as 01 00 00 80.
            for (int b = 0; b < 4; ++b)
                out.push_back(static_cast<unsigned char>(w >> (8 * b)));
        }
        return out;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 1500; ++i)
    {
        // Divisors of 1 to 8 words and dividends of up to 9 words more. The dividend never has
        // fewer words, but with equal counts it may still be the smaller number, which gives
        // quotient 0.
        const size_t bw = 1 + random() % 8;
        const size_t aw = bw + random() % 10;
        const Bytes a = number(aw);
        const Bytes b = number(bw);
        cases.push_back({"div", {a, b}});
        cases.push_back({"mod", {a, b}});
    }
    // n words by n words with the divisor's top word all ones.
    for (size_t n : {2, 3, 4, 8, 64})
    {
        Bytes b = number(n);
        std::fill(b.end() - 4, b.end(), 0xFF);
        Bytes a = number(n);
        std::fill(a.end() - 4, a.end(), 0xFF);
        cases.push_back({"div", {a, b}});
        cases.push_back({"mod", {a, b}});
        // Moves the dividend by one, up or down, so both parities of it are divided by the same
        // divisor.
        a[0] ^= 1;
        cases.push_back({"div", {a, b}});
        cases.push_back({"mod", {a, b}});
    }
    CheckAgainstOracle(cases);
}

// Covers modular powers over odd and even moduli, with bases from one bit to more than twice the
// modulus width. For exponent 0 the script answers 1 by itself, because Python's pow(7, 0, 1) is 0
// while the library gives 1.
TEST(SBigOracleTest, ModularPowerWithOddAndEvenModuli)
{
    std::mt19937_64 random(65537);
    std::vector<Case> cases;
    for (uint32 ms : {1u, 64u, 200u, 512u, 2048u, 2100u, 4096u})
    {
        for (bool odd : {true, false})
        {
            // The only one-bit modulus is 1; made even it would be 0.
            if (ms == 1 && !odd)
                continue;
            const Bytes m = WithLowBit(RandomBits(ms, random), odd);
            // The exponents 0, 1, 2, 3 and 65537 (bytes 01 00 01), then a 64-bit one and one as
            // wide as the modulus. The last must stay at index 6, because the loop below picks it
            // out by its address.
            const Bytes exponents[] = {
                {}, {1}, {2}, {3}, {1, 0, 1}, RandomBits(64, random), RandomBits(ms, random)};
            // The widest base has more than twice the modulus's bits, so it has to be reduced
            // before or while it is multiplied.
            for (uint32 bs : {1u, 64u, ms, 2 * ms + 3})
            {
                const Bytes base = RandomBits(bs, random);
                // Full-size exponents are the oracle's slow case: two bases each.
                for (const Bytes& e : exponents)
                {
                    if (&e != &exponents[6] || bs >= ms)
                        cases.push_back({"powmod", {base, e, m}});
                }
            }
            cases.push_back({"powmod", {Bytes{}, {5}, m}});
            // An unreduced factor: the product is about three times as wide as the modulus.
            cases.push_back({"mulmod", {RandomBits(2 * ms + 1, random), RandomBits(ms, random), m}});
        }
    }
    // Modulus 1: exponent 0 still gives 1, anything else gives 0.
    cases.push_back({"powmod", {{7}, {}, {1}}});
    cases.push_back({"powmod", {{7}, {5}, {1}}});
    CheckAgainstOracle(cases);
}

TEST(SBigOracleTest, InverseAndDecimalText)
{
    std::mt19937_64 random(3);
    std::vector<Case> cases;
    for (uint32 ms : k_sizes)
    {
        for (int sample = 0; sample < 4; ++sample)
        {
            // At least two bits, so the modulus is never 0 or 1: two bits give 2 or 3, and
            // clearing the low bit leaves 2. Even samples get an odd modulus, odd samples an even
            // one, where an even value has no inverse and both sides have to say "-".
            const Bytes m = WithLowBit(RandomBits(std::max<uint32>(ms, 2), random), sample % 2 == 0);
            cases.push_back({"invmod", {RandomBits(std::max<uint32>(ms / 2, 1), random), m}});
            // A value 70 bits wider than the modulus, which has to be reduced on the way.
            cases.push_back({"invmod", {RandomBits(ms + 70, random), m}});
        }
        cases.push_back({"dec", {RandomBits(ms, random)}});
    }
    cases.push_back({"invmod", {{3}, {7}}});
    const std::vector<std::string> answers = CheckAgainstOracle(cases);
    // The oracle's decimal text reads back to the same number.
    for (size_t i = 0; i < cases.size(); ++i)
    {
        // Answers and cases share their index, so the decimal text found here belongs to the
        // operand it is compared with.
        if (cases[i].m_op != "dec")
            continue;
        Big value;
        Quorvane::SBigFromStr(value.get(), answers[i].c_str());
        EXPECT_EQ(Hex(value), Hex(cases[i].m_in[0]));
    }
}

// ---------------------------------------------------------------- aliasing

/// Every two-operand function answers the same when its result is also one or
/// both of its operands.
TEST(SBigTest, ResultMayBeAnOperand)
{
    using Binary = void (*)(BigData*, const BigData&, const BigData&);
    struct Op
    {
        const char* m_name;
        Binary m_fn;
    };
    const Op ops[] = {{"add", Quorvane::SBigAdd}, {"mul", Quorvane::SBigMul}, {"div", Quorvane::SBigDiv},
                      {"mod", Quorvane::SBigMod}, {"gcd", Quorvane::SBigGcd}, {"and", Quorvane::SBigAnd},
                      {"or", Quorvane::SBigOr},   {"xor", Quorvane::SBigXor}, {"sub", Quorvane::SBigSub}};
    std::mt19937_64 random(5);
    for (uint32 size : {64u, 2048u})
    {
        const Bytes a = RandomBits(size, random);
        // Half the width makes b smaller than a, so the subtraction in the list doesn't borrow.
        const Bytes b = RandomBits(size / 2, random);
        for (const Op& op : ops)
        {
            Big x(a);
            Big y(b);
            // The reference answer, computed into a value that is no operand. A function that
            // wrote its result before it had finished reading its operands would differ from this
            // in the calls below.
            Big plain;
            op.m_fn(plain.get(), *x, *y);
            Big left(a);
            op.m_fn(left.get(), *left, *y);
            EXPECT_EQ(Hex(left), Hex(plain)) << op.m_name << " into its first operand";
            Big right(b);
            op.m_fn(right.get(), *x, *right);
            EXPECT_EQ(Hex(right), Hex(plain)) << op.m_name << " into its second operand";
            Big both(a);
            // The reference for the last call passes one value as both operands but keeps the
            // result apart, so a difference can only come from the shared result.
            Big twice;
            op.m_fn(twice.get(), *x, *x);
            op.m_fn(both.get(), *both, *both);
            EXPECT_EQ(Hex(both), Hex(twice)) << op.m_name << " of a value with itself into itself";
        }
        // Three and four operands.
        const Bytes m = WithLowBit(RandomBits(size, random), true);
        Big x(a);
        Big y(b);
        Big mod(m);
        Big plain;
        Quorvane::SBigPowMod(plain.get(), *x, *y, *mod);
        for (int which = 0; which < 3; ++which)
        {
            Big base(a);
            Big exponent(b);
            Big modulus(m);
            // Each round overwrites one of the three inputs. The values are built anew per round,
            // since the one before has destroyed its target.
            BigData* target = which == 0 ? base.get() : which == 1 ? exponent.get() : modulus.get();
            Quorvane::SBigPowMod(target, *base, *exponent, *modulus);
            // Copied into a Big because Hex takes no bare library pointer.
            Big result;
            Quorvane::SBigCopy(result.get(), *target);
            EXPECT_EQ(Hex(result), Hex(plain)) << "powmod into operand " << which;
        }
        Quorvane::SBigMulMod(plain.get(), *x, *y, *mod);
        Big product(a);
        Quorvane::SBigMulMod(product.get(), *product, *y, *mod);
        EXPECT_EQ(Hex(product), Hex(plain));
        Big modulus(m);
        Quorvane::SBigMulMod(modulus.get(), *x, *y, *modulus);
        EXPECT_EQ(Hex(modulus), Hex(plain));
        // One operand.
        Big square;
        Quorvane::SBigSquare(square.get(), *x);
        Big inPlace(a);
        Quorvane::SBigSquare(inPlace.get(), *inPlace);
        EXPECT_EQ(Hex(inPlace), Hex(square));
        // Left by 77, left by 3 and right by 80 must return a. 77 is two words and 13 bits, so
        // bits cross word borders, and the last two shifts work in place.
        Quorvane::SBigShl(inPlace.get(), *x, 77);
        Quorvane::SBigShl(inPlace.get(), *inPlace, 3);
        Quorvane::SBigShr(inPlace.get(), *inPlace, 80);
        EXPECT_EQ(Hex(inPlace), Hex(a));
        Quorvane::SBigPow(square.get(), *x, 2);
        Big power(a);
        Quorvane::SBigPow(power.get(), *power, 2);
        EXPECT_EQ(Hex(power), Hex(square));
        Big inverse;
        Quorvane::SBigInvMod(inverse.get(), *x, *mod);
        Big self(a);
        Quorvane::SBigInvMod(self.get(), *self, *mod);
        EXPECT_EQ(Hex(self), Hex(inverse));
    }
}

// ---------------------------------------------------------------- forms and word counts

TEST(SBigTest, BinaryFormLeavesOutOnlyTheTopWordsZeroBytes)
{
    struct Row
    {
        Bytes m_in;
        size_t m_outLength;
    };
    // Words below the top one are written in full, the top one without its high zero bytes. Eight
    // input bytes holding 5 make two words, so the output is 4 bytes for the lower word and none
    // for the zero word above it.
    const Row rows[] = {
        {{}, 0},
        {{0}, 0},
        {{0, 0, 0, 1}, 4}, // 0x01000000
        {{0, 1}, 2},       // 0x0100
        {{0, 1, 0, 0}, 2}, // 0x0100 held in one full word
        {{5, 0, 0, 0, 0, 0, 0, 0}, 4},
        // 5 in three words: the middle zero word is written, the top one is not.
        {{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
    };
    for (const Row& row : rows)
    {
        Big value(row.m_in);
        const void* data = nullptr;
        // Starts at a value that no row expects, so a call that leaves it unset fails.
        uint32 size = 99;
        Quorvane::SBigToBinaryPtr(*value, &data, &size);
        ASSERT_EQ(size, row.m_outLength) << Hex(row.m_in);
        EXPECT_NE(data, nullptr);
        // The size test comes first because an empty vector may have a null data pointer, which
        // memcmp must not be given even for zero bytes.
        EXPECT_TRUE(size == 0 || std::memcmp(data, row.m_in.data(), size) == 0);
        // The buffer form gives the same bytes, cut to the room given.
        unsigned char buffer[16] = {};
        uint32 written = 99;
        Quorvane::SBigToBinaryBuffer(*value, buffer, 3, &written);
        EXPECT_EQ(written, std::min<uint32>(3, size));
        EXPECT_TRUE(written == 0 || std::memcmp(buffer, row.m_in.data(), written) == 0);
    }
    Big five(5);
    Big fiveInThreeWords(Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Comparison goes by value: the zero words at the top of the second number make no difference,
    // though it keeps all three words.
    EXPECT_EQ(Quorvane::SBigCompare(*five, *fiveInThreeWords), 0);
    EXPECT_EQ(fiveInThreeWords.Words(), 3u);
}

TEST(SBigTest, WordCountsOfResults)
{
    // The word count shows through SBigNot, which inverts over a value's words.
    auto notHex = [](const Big& value)
    {
        // Every bit of every held word is flipped, so 9 in two words gives fffffffffffffff6, while
        // in one word it would give fffffff6.
        Big inverted;
        Quorvane::SBigNot(inverted.get(), *value);
        return Hex(inverted);
    };
    Big three(3);
    Big product;
    Quorvane::SBigMul(product.get(), *three, *three); // 9 in two words
    EXPECT_EQ(notHex(product), "fffffffffffffff6");
    Big power;
    // A product holds as many words as its operands together, zero words included: 1, then 2, then
    // 4, then 4 + 1 = 5, although 243 would fit in one.
    Quorvane::SBigPow(power.get(), *three, 5); // 243: a, squared twice, times a: 5 words
    EXPECT_EQ(Hex(power), "f3");
    EXPECT_EQ(power.Words(), 5u);
    Big quotient;
    Big big(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1});         // 2^64 in three words
    Big divisor(Bytes{0, 0, 0, 0, 1});                 // 2^32 in two words
    Quorvane::SBigDiv(quotient.get(), *big, *divisor); // 3 - 2 + 1 words
    EXPECT_EQ(Hex(quotient), "100000000");
    EXPECT_EQ(quotient.Words(), 2u);
    Big small(7);
    Quorvane::SBigDiv(quotient.get(), *big, *small); // by one word: trimmed
    EXPECT_EQ(quotient.Words(), 2u);
    Big remainder;
    Quorvane::SBigMod(remainder.get(), *big, *divisor);
    EXPECT_EQ(remainder.Words(), 0u);
    Big shifted;
    // 2^64 shifted right by 33 is 2^31. One whole word falls away, and the zero word left on top
    // is kept.
    Quorvane::SBigShr(shifted.get(), *big, 33); // 3 - 1 words, not trimmed
    EXPECT_EQ(shifted.Words(), 2u);
    EXPECT_EQ(Hex(shifted), "80000000");
    // 96 bits are all three words, so nothing is left.
    Quorvane::SBigShr(shifted.get(), *big, 96);
    EXPECT_EQ(shifted.Words(), 0u);
    Big sum;
    Big allOnes(Bytes{0xFF, 0xFF, 0xFF, 0xFF});
    Quorvane::SBigAdd(sum.get(), *allOnes, *three); // the carry adds a word
    EXPECT_EQ(sum.Words(), 2u);
    EXPECT_EQ(notHex(allOnes), "0");
    Big exp;
    Quorvane::SBigSet2Exp(exp.get(), 64);
    EXPECT_EQ(exp.Words(), 3u);
    EXPECT_EQ(Hex(exp), "10000000000000000");
}

TEST(SBigTest, StreamForm)
{
    {
        // 0xFF ends the length prefix. The length is 3, so 1, 2, 3 are the number, lowest byte
        // first: 0x030201 = 197121. Used are 1 + 1 + 3 = 5 bytes, and the two nines stay unread.
        const Bytes in = {3, 0xFF, 1, 2, 3, 9, 9};
        Big value;
        uint32 used = 0;
        Quorvane::SBigFromStream(value.get(), in.data(), static_cast<uint32>(in.size()), &used);
        uint32 v = 0;
        Quorvane::SBigToUnsigned(*value, &v);
        EXPECT_EQ(v, 197121u);
        EXPECT_EQ(used, 5u);
    }
    {
        // No 0xFF ends the prefix, so there is no number: the value becomes 0 in place of the 77
        // it held, and all four bytes count as used.
        const Bytes in = {3, 1, 2, 3};
        Big value(77);
        uint32 used = 0;
        Quorvane::SBigFromStream(value.get(), in.data(), 4, &used);
        EXPECT_TRUE(Quorvane::SBigIsZero(*value));
        EXPECT_EQ(used, 4u);
    }
    {
        // A prefix that claims more bytes than follow reads what is there.
        const Bytes in = {254, 254, 254, 254, 254, 254, 254, 0xFF, 0x34, 0x12};
        Big value;
        uint32 used = 0;
        Quorvane::SBigFromStream(value.get(), in.data(), static_cast<uint32>(in.size()), &used);
        EXPECT_EQ(Hex(value), "1234");
        EXPECT_EQ(used, in.size());
    }
    // Round trips over lengths around the digit boundaries.
    std::mt19937_64 random(1);
    // 0xFF marks the end, so a length digit goes up to 254. Another digit is first needed at 255
    // and again at 255 * 255 = 65025.
    for (uint32 bytes : {0u, 1u, 254u, 255u, 256u, 509u, 65025u, 70000u})
    {
        // RandomBits can't make a number of no bits, so length 0 takes the empty string.
        Big value(bytes == 0 ? Bytes{} : RandomBits(8 * bytes, random));
        Bytes stream;
        Quorvane::SBigToStreamArray(*value, &stream, false);
        const void* data = nullptr;
        uint32 size = 0;
        Quorvane::SBigToStreamPtr(*value, &data, &size);
        ASSERT_EQ(size, stream.size());
        EXPECT_EQ(std::memcmp(data, stream.data(), size), 0);
        stream.push_back(0x55); // trailing bytes are not consumed
        Big back;
        uint32 used = 0;
        Quorvane::SBigFromStream(back.get(), stream.data(), static_cast<uint32>(stream.size()), &used);
        EXPECT_EQ(used, stream.size() - 1) << bytes;
        EXPECT_EQ(Quorvane::SBigCompare(*back, *value), 0) << bytes;
        Bytes small(3, 0xAA);
        uint32 written = 0;
        Quorvane::SBigToStreamBuffer(*value, small.data(), 3, &written);
        EXPECT_EQ(written, std::min<size_t>(3, size));
        EXPECT_EQ(std::memcmp(small.data(), stream.data(), written), 0);
    }
}

TEST(SBigTest, TextForm)
{
    Big zero;
    const char* text = nullptr;
    Quorvane::SBigToStrPtr(*zero, &text);
    EXPECT_STREQ(text, "0");
    Big value;
    Quorvane::SBigFromStr(value.get(), "123456789012345678901234567890");
    char buffer[8];
    // The filler shows which bytes a call leaves alone: with room for one character only the
    // terminator is written and the next byte stays 'x'.
    std::memset(buffer, 'x', sizeof(buffer));
    Quorvane::SBigToStrBuffer(*value, buffer, 1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
    // The size counts the terminator, so 5 leaves room for four digits.
    Quorvane::SBigToStrBuffer(*value, buffer, 5);
    EXPECT_STREQ(buffer, "1234");
    Quorvane::SBigToStrBuffer(*value, nullptr, 5); // nothing, no report
    std::vector<char> chars = {'>'};
    Quorvane::SBigToStrArray(*value, &chars, true);
    EXPECT_STREQ(chars.data(), ">123456789012345678901234567890");
    // The kept '>', 30 digits and the terminator make 32.
    EXPECT_EQ(chars.size(), 32u);
    // Digits end at the first other character.
    Quorvane::SBigFromStr(value.get(), "00120x5");
    Quorvane::SBigToStrPtr(*value, &text);
    EXPECT_STREQ(text, "120");
    // The minus sign is no digit, so reading ends before the first one and the value is 0.
    Quorvane::SBigFromStr(value.get(), "-5");
    EXPECT_TRUE(Quorvane::SBigIsZero(*value));
    // 10^19 and its neighbours: the chunk boundary of the conversion.
    for (const char* digits : {"9999999999999999999", "10000000000000000000", "10000000000000000001",
                               "100000000000000000000000000000000000000"})
    {
        // In 10000000000000000001 the lower nineteen digits are zeros and a final 1. They have to
        // be written with all their zeros, or the text would come out shorter.
        Quorvane::SBigFromStr(value.get(), digits);
        Quorvane::SBigToStrPtr(*value, &text);
        EXPECT_STREQ(text, digits);
    }
}

// ---------------------------------------------------------------- edge cases

TEST(SBigTest, SmallResults)
{
    Big three(3);
    Big seven(7);
    Big r;
    Quorvane::SBigInvMod(r.get(), *three, *seven);
    uint32 v = 0;
    Quorvane::SBigToUnsigned(*r, &v);
    // 3 * 5 = 15 = 2 * 7 + 1, so 5 is the inverse of 3 modulo 7.
    EXPECT_EQ(v, 5u);
    Quorvane::SBigPow(r.get(), *three, 5);
    Quorvane::SBigToUnsigned(*r, &v);
    EXPECT_EQ(v, 243u);
    Quorvane::SBigPow(r.get(), *three, 0);
    EXPECT_TRUE(Quorvane::SBigIsOne(*r));
    Big zero;
    Big one(1);
    Quorvane::SBigPowMod(r.get(), *seven, *zero, *one);
    EXPECT_TRUE(Quorvane::SBigIsOne(*r));
    Quorvane::SBigInc(r.get(), *seven);
    Quorvane::SBigToUnsigned(*r, &v);
    EXPECT_EQ(v, 8u);
    // Twice in place: 8 becomes 7, then 6.
    Quorvane::SBigDec(r.get(), *r);
    Quorvane::SBigDec(r.get(), *r);
    Quorvane::SBigToUnsigned(*r, &v);
    EXPECT_EQ(v, 6u);
    uint32 bits = 0;
    // The function fills the number it is given and also returns the pointer to it.
    EXPECT_EQ(Quorvane::SBigBitLen(*seven, &bits), &bits);
    EXPECT_EQ(bits, 3u);
    Quorvane::SBigBitLen(*zero, &bits);
    EXPECT_EQ(bits, 0u);
    EXPECT_TRUE(Quorvane::SBigIsEven(*zero));
    EXPECT_FALSE(Quorvane::SBigIsOdd(*zero));
    EXPECT_TRUE(Quorvane::SBigIsOdd(*seven));
    // 2^96 + 1: the lowest word is 1, so a test for one that looked at that word alone would be
    // fooled.
    Big big(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_FALSE(Quorvane::SBigIsOne(*big));
    EXPECT_EQ(Quorvane::SBigCompare(*big, *seven), 1);
    EXPECT_EQ(Quorvane::SBigCompare(*seven, *big), -1);
}

TEST(SBigTest, PrimalityTest)
{
    struct Row
    {
        const char* m_decimal;
        bool m_prime;
    };
    // The composites are chosen to pass weak tests. 561 = 3 * 11 * 17 passes Fermat's test for
    // every base that shares no factor with it, and the squares of 1021 and 1031, the primes on
    // either side of 1024, have no smaller prime factor for trial division to find.
    const Row rows[] = {
        {"0", false},
        {"1", false},
        {"2", false},
        {"9", false},
        {"1023", false},
        {"561", false}, // Carmichael
        {"3", true},
        {"1021", true},
        {"1031", true},
        {"1042441", false},                                // 1021^2
        {"1062961", false},                                // 1031^2
        {"2305843009213693951", true},                     // 2^61 - 1
        {"147573952589676412927", false},                  // 2^67 - 1
        {"618970019642690137449562111", true},             // 2^89 - 1
        {"170141183460469231731687303715884105727", true}, // 2^127 - 1
    };
    for (const Row& row : rows)
    {
        Big value;
        Quorvane::SBigFromStr(value.get(), row.m_decimal);
        EXPECT_EQ(Quorvane::SBigIsPrime(*value), row.m_prime) << row.m_decimal;
        EXPECT_EQ(value.ScratchInUse(), 0u);
    }
}

/// openssl's primality test as a second opinion on larger numbers.
bool OpensslSaysPrime(const Big& value)
{
    std::string output;
    // If openssl can't run, the output lacks the words looked for and the number counts as not
    // prime, so the calling check fails instead of passing unnoticed.
    QuorvaneTest::RunShell("openssl prime -hex " + Hex(value) + " 2>/dev/null", &output);
    return output.find("is prime") != std::string::npos;
}

TEST(SBigTest, PrimeSearch)
{
    std::mt19937_64 random(17);
    // Wider than the 512 bits asked for below, so the search has to bring its start into the range
    // itself.
    Big start(RandomBits(700, random));
    // Every number is coprime to 1, so this exponent rules out no prime.
    Big anyE(1);
    Big e(65537);
    for (const Big* exponent : {&anyE, &e})
    {
        Big p;
        ASSERT_TRUE(Quorvane::SBigFindPrime(p.get(), 512, *start, **exponent));
        EXPECT_EQ(p.ScratchInUse(), 0u);
        EXPECT_TRUE(Quorvane::SBigIsOdd(*p));
        Big low;
        Big high;
        Big three(3);
        // The lower limit is 3 * 2^510 - 1, three quarters of 2^512. The product of two primes
        // this large has the full 1024 bits, since 3/4 * 3/4 is more than 1/2.
        Quorvane::SBigSet2Exp(low.get(), 510);
        Quorvane::SBigMul(low.get(), *low, *three);
        Quorvane::SBigDec(low.get(), *low);
        Quorvane::SBigSet2Exp(high.get(), 512);
        EXPECT_GE(Quorvane::SBigCompare(*p, *low), 0);
        EXPECT_LT(Quorvane::SBigCompare(*p, *high), 0);
        EXPECT_TRUE(OpensslSaysPrime(p));
        // The prime less one must share no factor with the exponent; otherwise the exponent would
        // have no inverse modulo p - 1, which an RSA key needs.
        Big pMinus1;
        Big g;
        Quorvane::SBigDec(pMinus1.get(), *p);
        Quorvane::SBigGcd(g.get(), *pMinus1, **exponent);
        EXPECT_TRUE(Quorvane::SBigIsOne(*g));
    }
    // Small widths, every start: the answer is a prime of the range, found by
    // trial division here.
    for (uint32 bits = 2; bits <= 12; ++bits)
    {
        for (uint32 s = 0; s < 40; ++s)
        {
            // Starts from 0 to 39 * 37 = 1443, which for the narrower widths lie below, inside and
            // above the range.
            Big begin(s * 37);
            Big p;
            ASSERT_TRUE(Quorvane::SBigFindPrime(p.get(), bits, *begin, *anyE)) << bits;
            uint32 v = 0;
            Quorvane::SBigToUnsigned(*p, &v);
            // The same limits in plain integers: 4 bits allow 11 to 15, where the primes are 11
            // and 13.
            EXPECT_GE(v, 3u * (1u << (bits - 2)) - 1);
            EXPECT_LT(v, 1u << bits);
            bool prime = v > 1;
            for (uint32 d = 2; d * d <= v; ++d)
                prime = prime && v % d != 0;
            EXPECT_TRUE(prime) << v;
        }
    }
    // No candidate qualifies: the search ends with false instead of running on.
    Big seven(7);
    Big three(3);
    Big two(2);
    Big p(9);
    EXPECT_FALSE(Quorvane::SBigFindPrime(p.get(), 3, *seven, *three)); // only 7 in range, gcd(6, 3) = 3
    EXPECT_TRUE(Quorvane::SBigIsZero(*p));
    // An odd prime less one is even and shares the factor 2 with this exponent, so no candidate
    // can ever qualify.
    EXPECT_FALSE(Quorvane::SBigFindPrime(p.get(), 512, *start, *two));
}

TEST(SBigTest, PseudoRandomNumbers)
{
    std::mt19937_64 random(23);
    Big limit(RandomBits(300, random));
    Big stateA;
    Big stateB;
    Big first;
    Big again;
    Quorvane::SBigRand(first.get(), *limit, stateA.get());
    Quorvane::SBigRand(again.get(), *limit, stateB.get()); // a fresh state starts from the same seed
    EXPECT_EQ(Hex(first), Hex(again));
    // The state was empty before the first draw; now it holds two words, which the later draws
    // carry on from.
    EXPECT_EQ(stateA.Words(), 2u);
    std::vector<std::string> seen;
    for (int i = 0; i < 50; ++i)
    {
        Big r;
        Quorvane::SBigRand(r.get(), *limit, stateA.get());
        EXPECT_LT(Quorvane::SBigCompare(*r, *limit), 0);
        seen.push_back(Hex(r));
    }
    // Sorting puts equal texts side by side, so unique finds any repeat. Among 50 numbers of up to
    // 300 bits a repeat by chance is out of the question.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "the state advances";
    // Ten possible values over 2000 draws come to about 200 each, so the floor of 100 leaves wide
    // room for chance but catches a value that is rare or missing.
    Big small(10);
    int counts[10] = {};
    for (int i = 0; i < 2000; ++i)
    {
        Big r;
        Quorvane::SBigRand(r.get(), *small, stateA.get());
        uint32 v = 99;
        Quorvane::SBigToUnsigned(*r, &v);
        ASSERT_LT(v, 10u);
        ++counts[v];
    }
    for (int c : counts)
        EXPECT_GT(c, 100) << "every value below the limit comes up";
    Big zero;
    // Holds 5 beforehand, so the zero seen afterwards was written by the call. With limit 0 there
    // is no number below it, and the answer is defined as 0.
    Big r(5);
    Quorvane::SBigRand(r.get(), *zero, stateA.get());
    EXPECT_TRUE(Quorvane::SBigIsZero(*r));
}

// ---------------------------------------------------------------- misuse

TEST(SBigTest, MisuseIsReportedAndLeavesDefinedResults)
{
    // Collects the texts of failed checks. Each Take is expected to return just the reports made
    // since the one before, so every misuse is followed by its own Take.
    AssertRecorder recorder;
    Big two(2);
    Big five(5);
    Big zero;
    Big r;
    Quorvane::SBigSub(r.get(), *two, *five);
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{"!borrow"});
    EXPECT_EQ(Hex(r), "fffffffd"); // modulo 2^32: one word
    Quorvane::SBigDec(r.get(), *zero);
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{"!borrow"});
    Quorvane::SBigDiv(r.get(), *five, *zero);
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{"divisor != 0"});
    EXPECT_TRUE(Quorvane::SBigIsZero(*r));
    // The remainder by zero is the dividend itself, which fits the quotient 0 above: 5 = 0 * 0 +
    // 5.
    Quorvane::SBigMod(r.get(), *five, *zero);
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{"divisor != 0"});
    EXPECT_EQ(Hex(r), "5");
    Quorvane::SBigPowMod(r.get(), *five, *two, *zero);
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{"modulus != 0"});
    EXPECT_TRUE(Quorvane::SBigIsZero(*r));
    Quorvane::SBigAdd(nullptr, *two, *five);
    EXPECT_EQ(recorder.Take().size(), 1u);
    EXPECT_EQ(r.ScratchInUse(), 0u);
}

TEST(SBigTest, ScratchStackLimits)
{
    AssertRecorder recorder;
    Quorvane::BigStack stack;
    std::vector<Quorvane::BigBuffer*> taken;
    // Takes exactly as many buffers as the stack holds, which brings no report. The next one is
    // reported but still gets a usable buffer.
    for (uint32 i = 0; i < Quorvane::BigStack::k_size; ++i)
        taken.push_back(&stack.Take());
    EXPECT_TRUE(recorder.Take().empty());
    Quorvane::BigBuffer& extra = stack.Take();
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{"m_used < SIZE"});
    for (Quorvane::BigBuffer* buffer : taken)
        EXPECT_NE(buffer, &extra) << "a buffer past the stack is a buffer of its own";
    // The 16 buffers of the stack and the extra one: a buffer past the limit counts as taken too
    // and has to be given back like the others.
    stack.Give(17);
    EXPECT_EQ(stack.Used(), 0u);
    // Giving back more than was taken is reported and leaves the count at 0 instead of wrapping
    // round.
    stack.Give(1);
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{"count <= m_used"});
    EXPECT_EQ(stack.Used(), 0u);
}

// ---------------------------------------------------------------- RSA

/// The hex digits of one field of "openssl pkey -text" (the lines after
/// "name:" up to the next label), leading zero bytes removed.
std::string OpensslField(const std::string& text, const std::string& name)
{
    // The newline in front makes the name match only at the start of a line, not inside another
    // label.
    const size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos)
        return "";
    std::string hex;
    std::istringstream lines(text.substr(at + name.size() + 2));
    std::string line;
    std::getline(lines, line); // the rest of the label's line
    while (std::getline(lines, line))
    {
        // The lines of a value are indented, so the first line that isn't belongs to the next
        // label.
        if (line.empty() || line[0] != ' ')
            break;
        for (char c : line)
        {
            // Leaves out the colons and spaces that openssl puts between the bytes.
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    // openssl puts a 00 byte before a number whose top bit is set. Without this cut the 2048-bit
    // modulus would come out as 257 bytes instead of 256.
    const size_t first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Raw RSA with a key made by openssl at test time: our operation undoes
/// openssl's private-key operation and redoes it, byte for byte.
TEST(SBigRsaTest, MatchesOpensslRawRsa)
{
    TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string key = folder / "key.pem";
    ASSERT_TRUE(QuorvaneTest::RunShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" +
                                           key + "' 2>/dev/null",
                                       nullptr));
    std::string text;
    ASSERT_TRUE(QuorvaneTest::RunShell("openssl pkey -in '" + key + "' -text -noout", &text));
    const Bytes modulus = FromHex(OpensslField(text, "modulus"));
    const Bytes privateExponent = FromHex(OpensslField(text, "privateExponent"));
    ASSERT_EQ(modulus.size(), 256u);
    // 65537, openssl's default public exponent. Its bytes read the same in both orders.
    const Bytes publicExponent = {0x01, 0x00, 0x01};

    // A message (big-endian for openssl) whose top bytes are zero, so the
    // little-endian form has zeros at its top.
    std::mt19937_64 random(8);
    Bytes message(256);
    for (unsigned char& b : message)
        b = static_cast<unsigned char>(random());
    // This also keeps the message below the modulus, whose top bit is set; raw RSA works only on
    // numbers smaller than the modulus.
    message[0] = message[1] = message[2] = 0;
    {
        std::ofstream out(folder / "msg", std::ios::binary);
        out.write(reinterpret_cast<const char*>(message.data()), 256);
    }
    // Decryption without padding is the bare private-key power, so raising its output to the
    // public exponent must give the message back.
    ASSERT_TRUE(QuorvaneTest::RunShell("openssl pkeyutl -decrypt -inkey '" + key +
                                           "' -pkeyopt rsa_padding_mode:none -in '" + (folder / "msg") +
                                           "' -out '" + (folder / "sig") + "'",
                                       nullptr));
    Bytes signature = ReadFile(folder / "sig");
    ASSERT_EQ(signature.size(), 256u);
    // openssl works with big-endian bytes, Process with little-endian ones, so both are turned
    // round before they are compared.
    std::reverse(message.begin(), message.end());
    std::reverse(signature.begin(), signature.end());

    Quorvane::Crypt::RSA rsa;
    rsa.Prepare(modulus.data(), 256, publicExponent.data(), 3);
    Bytes work = signature;
    ASSERT_TRUE(rsa.Process(work.data(), 256));
    EXPECT_EQ(work, message) << "the public operation gives back the message, zeros at the top included";

    // The same object takes a new key. work holds the message at this point, so the private
    // exponent has to bring back openssl's signature.
    rsa.Prepare(modulus.data(), 256, privateExponent.data(), static_cast<uint32>(privateExponent.size()));
    ASSERT_TRUE(rsa.Process(work.data(), 256));
    EXPECT_EQ(work, signature);

    // A result that would not fit leaves the data alone, as does a zero modulus.
    Bytes shortData = {0xFF, 0xFF, 0xFF, 0xFF};
    Bytes before = shortData;
    // Four bytes are far too few for a result modulo a 2048-bit number, so Process has to refuse
    // before it writes any of them.
    rsa.Prepare(modulus.data(), 256, publicExponent.data(), 3);
    EXPECT_FALSE(rsa.Process(shortData.data(), 4));
    EXPECT_EQ(shortData, before);
    rsa.Prepare(nullptr, 0, publicExponent.data(), 3);
    EXPECT_FALSE(rsa.Process(work.data(), 256));
    EXPECT_EQ(work, signature);
}

TEST(SBigRsaTest, ToBinaryBufferZeroFillsToTheSize)
{
    Big value(Bytes{0x11, 0x22});
    unsigned char buffer[6];
    // The filler makes the zero bytes visible as written ones, and the sixth byte, past the size
    // of 5, must keep it.
    std::memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(Quorvane::BigNum(value.get()).ToBinaryBuffer(buffer, 5), buffer);
    const unsigned char expected[6] = {0x11, 0x22, 0, 0, 0, 0xEE};
    EXPECT_EQ(std::memcmp(buffer, expected, 6), 0);
}

// ---------------------------------------------------------------- threads

TEST(ThreadedSBigTest, ValuesOnDifferentThreads)
{
    // Several threads compute the same power at once, each on values of its own. Scratch buffers
    // belong to a value, so threads share none of them as long as they share no value.
    std::mt19937_64 random(31);
    const Bytes base = RandomBits(2000, random);
    const Bytes exponent = RandomBits(2048, random);
    const Bytes modulus = WithLowBit(RandomBits(2048, random), true);
    Big b(base);
    Big e(exponent);
    Big m(modulus);
    Big expected;
    // Computed before any thread starts, as the answer each of them has to reach.
    Quorvane::SBigPowMod(expected.get(), *b, *e, *m);
    const std::string want = Hex(expected);
    // Has its full size before the threads start, so it never moves, and each thread writes only
    // its own element.
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
    {
        // The index is captured by copy because the loop changes it while the thread runs; the
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back(
            [&, t]
            {
                Big tb(base);
                Big te(exponent);
                Big tm(modulus);
                Big r;
                for (int i = 0; i < 3; ++i)
                    Quorvane::SBigPowMod(r.get(), *tb, *te, *tm);
                got[t] = Hex(r);
            });
    }
    // The results may be read only after every thread has ended.
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& g : got)
        EXPECT_EQ(g, want);
}
} // namespace
