/*
 * Checks the run-length layer that can be packed around a bsdiff patch. The decoder is tried on
 * hand-written runs and on the output of the test encoder, then through the entry points that
 * unpack a patch and apply it. Wrong lengths and damaged runs must end in a false return without
 * raising an assertion.
 */
#include "Packages/Util/Patch/PatchTestSupport.h"
#include "Quorvane/Util/Patch/Patch.h"

#include <gtest/gtest.h>

#include <random>

namespace
{
using namespace PatchTest;
namespace P = Quorvane::Patch;

TEST(RunLengthTest, DecodesRunsAndRefusesDamage)
{
    struct Case
    {
        const char* m_name;
        Bytes m_runs;
        unsigned long m_rawLength;
        bool m_ok;
        Bytes m_expected;
    };
    // A control byte below 0x80 stands for that many zeros plus one, and one from 0x80 up for
    // (byte & 0x7F) + 1 literal bytes. In the third case 0x01 gives two zeros, 0x80 copies the 5
    // and 0x00 gives one zero, four bytes in all.
    const Case cases[] = {
        {"0x05 is six zero bytes", {0x05}, 6, true, Bytes(6, 0)},
        {"0x82 is the three bytes after it", {0x82, 7, 8, 9}, 3, true, {7, 8, 9}},
        {"runs follow each other", {0x01, 0x80, 5, 0x00}, 4, true, {0, 0, 5, 0}},
        {"longest runs", {0x7F, 0x7F}, 256, true, Bytes(256, 0)},
        {"a run is cut to the room left", {0x7F}, 5, true, Bytes(5, 0)},
        {"a cut literal run takes only what fits", {0x83, 1, 2}, 2, true, {1, 2}},
        {"nothing makes nothing", {}, 0, true, {}},
        {"fewer bytes than the raw length", {0x05}, 7, false, {}},
        {"literal run past the input", {0x85, 1, 2}, 6, false, {}},
    };
    AssertRecorder asserts;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        // Four bytes past the raw length keep 0xEE unless the decoder overruns; they are checked
        // for refused input too.
        Bytes out(c.m_rawLength + 4, 0xEE);
        EXPECT_EQ(P::BSDiff::DecodeRLE(c.m_runs.data(), c.m_runs.size(), out.data(), c.m_rawLength), c.m_ok);
        for (size_t i = c.m_rawLength; i < out.size(); ++i)
        {
            EXPECT_EQ(out[i], 0xEE) << "write past the raw length";
        }
        if (c.m_ok)
        {
            out.resize(c.m_rawLength);
            EXPECT_EQ(out, c.m_expected);
        }
    }
    EXPECT_EQ(asserts.Count(), 0);
}

TEST(RunLengthTest, EncoderRoundTrip)
{
    std::mt19937 random(3);
    Bytes data(5000, 0);
    // The limit of the inner loop is drawn anew on each pass, so a stretch of random bytes ends at
    // the first draw that is not above its length so far. The fixed seed repeats the same data in
    // every run.
    for (size_t i = 0; i < data.size(); i += 1 + random() % 300)
    {
        for (size_t j = i; j < std::min(data.size(), i + random() % 200); ++j)
        {
            data[j] = static_cast<uint8>(random());
        }
    }
    const Bytes runs = EncodeRuns(data);
    Bytes out(data.size());
    ASSERT_TRUE(P::BSDiff::DecodeRLE(runs.data(), runs.size(), out.data(), out.size()));
    EXPECT_EQ(out, data);
}

TEST(RunLengthTest, PackedPatchesWithWrongLengthsFailCleanly)
{
    const Bytes source = {1, 2, 3, 4};
    // Each difference byte of 1 is added to a source byte, so 1, 2, 3, 4 becomes 2, 3, 4, 5.
    const Bytes bsdiff = MakeBSDiff({{4, 0, 0}}, {1, 1, 1, 1}, {}, 4);
    const Bytes expected = {2, 3, 4, 5};
    const uint32 size = static_cast<uint32>(bsdiff.size());
    AssertRecorder asserts;

    struct Case
    {
        const char* m_name;
        Bytes m_data; // the "BSD0" transform data
        bool m_ok;
    };
    Bytes truncated = PackRunLength(bsdiff, size);
    truncated.pop_back(); // the last literal run loses its last byte
    const Case cases[] = {
        {"exact", PackRunLength(bsdiff, size), true},
        {"raw length one short", PackRunLength(bsdiff, size - 1), false},
        {"raw length one long", PackRunLength(bsdiff, size + 1), false},
        {"raw length far beyond what the runs can make", PackRunLength(bsdiff, 0xFFFFFFFFu), false},
        {"literal run past the end", truncated, false},
        {"no raw length", {0x01, 0x00}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        Bytes out(4);
        EXPECT_EQ(P::ApplyRLEBSDiffPatch(c.m_data.data(), c.m_data.size(), out.data(), out.size(),
                                         source.data(), source.size()),
                  c.m_ok);
        if (c.m_ok)
        {
            EXPECT_EQ(out, expected);
        }
    }

    // Legacy packing stores the raw length plus the 24 header bytes; a stored
    // value below 24 must not wrap into a huge length.
    for (uint32 stored : {0u, 23u, size + 23, size + 25})
    {
        SCOPED_TRACE(stored);
        // The right value would be size + 24, so the last two are one short and one long. In
        // unsigned arithmetic 23 - 24 would give 0xFFFFFFFF.
        const Bytes whole = MakeLegacy(4, PackRunLength(bsdiff, stored), source, 4);
        Bytes out(4);
        EXPECT_FALSE(
            P::Apply(whole.data(), whole.size(), out.data(), out.size(), source.data(), source.size(), 0));
    }
    EXPECT_EQ(asserts.Count(), 0);
}
} // namespace
