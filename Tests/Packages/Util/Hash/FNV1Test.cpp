// FNV-1 and FNV-1a with the caller's offset basis.

#include "Quorvane/Util/Hash.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Quorvane;
using namespace Quorvane::Util;

namespace
{
// Checks FNV1, FNV1a and FNV1a_64, which take their starting value as the last argument, so the
// standard bases are passed in from here. Published results pin the length form and the
// zero-terminated form alike. Further tests chain calls through the seed and work out by hand how
// bytes above 0x7F must enter the hash.
constexpr uint32 k_basis32 = 0x811C9DC5u;
constexpr uint64 k_basis64 = 0xCBF29CE484222325ull;
} // namespace

TEST(FNV1Test, PublishedValuesWithStandardBasis)
{
    struct Case
    {
        const char* text;
        uint32 fnv1;
        uint32 fnv1a;
        uint64 fnv1a64;
    };
    const Case cases[] = {
        {"", 0x811C9DC5u, 0x811C9DC5u, 0xCBF29CE484222325ull},
        {"a", 0x050C5D7Eu, 0xE40C292Cu, 0xAF63DC4C8601EC8Cull},
        {"foobar", 0x31F0B262u, 0xBF9CF968u, 0x85944171F73967E8ull},
    };
    for (const Case& k : cases)
    {
        const unsigned int length = static_cast<unsigned int>(std::strlen(k.text));
        EXPECT_EQ(FNV1(k.text, length, k_basis32), k.fnv1) << k.text;
        EXPECT_EQ(FNV1(k.text, k_basis32), k.fnv1) << k.text;
        EXPECT_EQ(FNV1a(k.text, length, k_basis32), k.fnv1a) << k.text;
        EXPECT_EQ(FNV1a(k.text, k_basis32), k.fnv1a) << k.text;
        EXPECT_EQ(FNV1a_64(k.text, length, k_basis64), k.fnv1a64) << k.text;
        EXPECT_EQ(FNV1a_64(k.text, k_basis64), k.fnv1a64) << k.text;
    }
}

TEST(FNV1Test, SeedIsTheStartingValue)
{
    // Zero bytes give the seed itself; a hash continues from a previous result.
    const char* null = nullptr;
    EXPECT_EQ(FNV1(null, 42u), 42u);
    EXPECT_EQ(FNV1a(null, 42u), 42u);
    EXPECT_EQ(FNV1a_64(null, 42ull), 42ull);
    // The explicit length of 0 wins over the text, so none of "bar" is hashed and the seed comes
    // back.
    EXPECT_EQ(FNV1a("bar", 0, 99u), 99u);
    // Chaining works because the running value is itself the result, with no closing mix: hashing
    // "foo" and then "bar" from that value takes the same six steps as "foobar".
    EXPECT_EQ(FNV1a("bar", FNV1a("foo", k_basis32)), FNV1a("foobar", k_basis32));
    EXPECT_EQ(FNV1("bar", FNV1("foo", k_basis32)), FNV1("foobar", k_basis32));
    EXPECT_EQ(FNV1a_64("bar", FNV1a_64("foo", k_basis64)), FNV1a_64("foobar", k_basis64));
}

TEST(FNV1Test, BytesAreUnsignedAndEmbeddedZerosCount)
{
    const unsigned char high[] = {0xFF, 0x80};
    // (basis ^ 0xFF) * prime, then (^ 0x80) * prime, modulo 2^32.
    uint32 expect = (k_basis32 ^ 0xFFu) * 16777619u;
    // The bytes must be widened without sign. A sign-extended 0x80 would be XORed in as 0xFFFFFF80
    // and flip the upper 24 bits as well.
    expect = (expect ^ 0x80u) * 16777619u;
    EXPECT_EQ(FNV1a(high, 2, k_basis32), expect);
    // The array has no terminator, so it may only go to the form that takes a length.
    const char withZero[] = {'a', '\0', 'b'};
    EXPECT_NE(FNV1a(withZero, 3, k_basis32), FNV1a("ab", k_basis32));
    EXPECT_EQ(FNV1a(withZero, 3, k_basis32), FNV1a("b", FNV1a(withZero, 2, k_basis32)));
}
