/*
 * Applies bsdiff patches in this system's layout and checks the results byte for byte. Hand-made
 * patches pin down the number format, the way source, difference and extra bytes are combined, and
 * the refusal of inconsistent patches, with ApplyGuarded watching the bytes behind the
 * destination. The fixture then runs the installed bsdiff and bspatch on pairs of files, converts
 * each patch to this layout and takes bspatch's output as the expected result. Its last test wraps
 * the converted patches in the forms from Packings and compares sizes and checksums along the way.
 */
#include "Packages/Util/Patch/PatchTestSupport.h"
#include "Quorvane/Util/Patch/Patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <random>

namespace
{
using namespace PatchTest;
namespace P = Quorvane::Patch;

constexpr uint8 k_guard = 0xEE;
// The guard bytes lie in the same vector as the destination, so the address sanitizer would not
// report an overrun of up to 32 bytes into them. Comparing their values does.
constexpr size_t k_guardBytes = 32;

/// Applies patch into a destination of exactly destSize bytes followed by
/// guard bytes, and fails the test when any guard byte changed. The patch and
/// the source are copied to blocks of their exact size, so that the address
/// sanitizer sees any read past them.
bool ApplyGuarded(const Bytes& patch, uint32 destSize, const Bytes& source, Bytes* out = nullptr)
{
    Bytes dest(destSize + k_guardBytes, k_guard);
    const std::unique_ptr<uint8[]> exactPatch = std::make_unique<uint8[]>(patch.size());
    std::copy(patch.begin(), patch.end(), exactPatch.get());
    const std::unique_ptr<uint8[]> exactSource = std::make_unique<uint8[]>(source.size());
    std::copy(source.begin(), source.end(), exactSource.get());
    const bool ok = P::ApplyBSDiffPatch(exactPatch.get(), patch.size(), dest.data(), destSize,
                                        exactSource.get(), source.size());
    for (size_t i = destSize; i < dest.size(); ++i)
    {
        EXPECT_EQ(dest[i], k_guard) << "write past the destination at +" << (i - destSize);
    }
    dest.resize(destSize);
    if (out != nullptr)
    {
        *out = dest;
    }
    return ok;
}

// Counts up from first and wraps after 255: Seq(3, 254) gives 254, 255, 0.
Bytes Seq(size_t size, uint8 first = 1)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
    {
        out[i] = static_cast<uint8>(first + i);
    }
    return out;
}

// ---------------------------------------------------------------- values

TEST(BSDiffOfftinTest, SignAndMagnitude)
{
    struct Case
    {
        uint8 m_bytes[4];
        int32 m_value;
    };
    // The value is little-endian with the sign in the top bit of the last byte and the magnitude
    // in the other 31 bits, not two's complement. So 05 00 00 80 is -5, four FF bytes are
    // -INT32_MAX, and a sign bit on a zero magnitude is still 0.
    const Case cases[] = {
        {{0x05, 0x00, 0x00, 0x80}, -5},         {{0x05, 0x00, 0x00, 0x00}, 5},
        {{0x00, 0x00, 0x00, 0x80}, 0},          {{0xFF, 0xFF, 0xFF, 0x7F}, INT32_MAX},
        {{0xFF, 0xFF, 0xFF, 0xFF}, -INT32_MAX}, {{0x34, 0x12, 0x00, 0x00}, 0x1234},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(P::BSDiff::offtin(c.m_bytes), c.m_value);
    }
}

// ---------------------------------------------------------------- what a patch does

TEST(BSDiffApplyTest, SourceBytesOutsideTheSourceKeepTheDifferenceByte)
{
    // The first triple moves the source position to -2, so the 8 difference
    // bytes line up with source positions -2..5 of a 4-byte source: only
    // positions 0..3 are added. Then 2 extra bytes, a seek back by 3 and 3
    // more difference bytes over source positions 3..5.
    const Bytes source = {10, 20, 30, 40};
    const Bytes diff = {1, 2, 3, 4, 5, 6, 7, 8, 100, 101, 102};
    const Bytes extra = {0xAA, 0xBB};
    // After the 8 difference bytes the source position is -2 + 8 = 6; the extra bytes do not move
    // it, and the seek by -3 puts it at 3. The last triple therefore starts with 100 + 40 = 140,
    // while 101 and 102 lie past the source and stay as stored. The lengths add up to 8 + 2 + 3 =
    // 13, the destination size.
    const Bytes patch = MakeBSDiff({{0, 0, -2}, {8, 2, -3}, {3, 0, 0}}, diff, extra, 13);
    Bytes out;
    ASSERT_TRUE(ApplyGuarded(patch, 13, source, &out));
    const Bytes expected = {1, 2, 13, 24, 35, 46, 7, 8, 0xAA, 0xBB, 140, 101, 102};
    EXPECT_EQ(out, expected);
}

TEST(BSDiffApplyTest, AdditionWrapsModulo256AcrossLongRuns)
{
    // Long enough for the wide inner loop and its tail.
    const Bytes source = Seq(1000, 200);
    Bytes diff(1000);
    for (size_t i = 0; i < diff.size(); ++i)
    {
        // The sum at i is 200 + 8 * i modulo 256. At i = 7 it is 49 + 207 = 256, which has to come
        // out as 0 with no carry into the next byte.
        diff[i] = static_cast<uint8>(i * 7);
    }
    const Bytes patch = MakeBSDiff({{1000, 0, 0}}, diff, {}, 1000);
    Bytes out;
    ASSERT_TRUE(ApplyGuarded(patch, 1000, source, &out));
    for (size_t i = 0; i < out.size(); ++i)
    {
        ASSERT_EQ(out[i], static_cast<uint8>(diff[i] + source[i])) << i;
    }
}

TEST(BSDiffApplyTest, EmptyDestinationNeedsEmptyBlocks)
{
    // A patch with no triples is complete for a destination of 0 bytes. A single all-zero triple
    // produces nothing either, but its control bytes are then left unread, and leftovers are
    // refused.
    EXPECT_TRUE(ApplyGuarded(MakeBSDiff(std::vector<Triple>{}, {}, {}, 0), 0, {}));
    EXPECT_FALSE(ApplyGuarded(MakeBSDiff({{0, 0, 0}}, {}, {}, 0), 0, {}));
}

// ---------------------------------------------------------------- damaged patches

TEST(BSDiffApplyTest, DamagedPatchesFailWithoutWritingPastTheDestination)
{
    const Bytes source = Seq(16);
    const Bytes eight = Seq(8, 50);
    struct Case
    {
        const char* m_name;
        Bytes m_patch;
        uint32 m_destSize;
    };
    // The blocks are one 12-byte triple and 8 difference bytes, so 12, 8 and 8 would be a
    // consistent header. The cases keep these blocks and falsify the header fields.
    auto headerOnly = [](uint32 control, uint32 diff, uint32 dest) {
        return MakeBSDiff(BSDiffHeader{control, diff, dest}, ControlBlock({{8, 0, 0}}), Seq(8), {});
    };
    Bytes badMagic = MakeBSDiff({{8, 0, 0}}, eight, {}, 8);
    badMagic[7] = '1';
    // With no blocks the patch is nothing but its header, so dropping one byte makes it too short
    // to hold one.
    Bytes shortPatch = MakeBSDiff(std::vector<Triple>{}, {}, {}, 0);
    shortPatch.pop_back();

    // With 4 difference and 4 extra bytes, an x of 8 stays inside the patch but runs on into the
    // extra block, so a check against the end of the patch alone is not enough. With y =
    // 0x7FFFFFFF the sum 4 + y overflows a signed 32-bit integer. Two block lengths of 0x7FFFFFFF
    // make 0xFFFFFFFE, and adding the header to that in 32 bits wraps to a small number.
    const Case cases[] = {
        {"negative difference length x", MakeBSDiff({{-8, 16, 0}}, {}, Seq(16), 8), 8},
        {"negative extra length y", MakeBSDiff({{16, -8, 0}}, Seq(16), {}, 8), 8},
        {"x past the destination", MakeBSDiff({{9, 0, 0}}, Seq(9), {}, 8), 8},
        {"y past the destination", MakeBSDiff({{0, 9, 0}}, {}, Seq(9), 8), 8},
        {"x past the difference block", MakeBSDiff({{8, 0, 0}}, Seq(4), Seq(4), 8), 8},
        {"x past the difference block and the patch", MakeBSDiff({{8, 0, 0}}, Seq(4), {}, 8), 8},
        {"y past the extra block", MakeBSDiff({{0, 8, 0}}, {}, Seq(4), 8), 8},
        {"x + y past the destination", MakeBSDiff({{4, 0x7FFFFFFF, 0}}, Seq(4), Seq(4), 8), 8},
        {"control length past the patch", headerOnly(0x7FFFFFF0, 8, 8), 8},
        {"difference length past the patch", headerOnly(12, 0x7FFFFFF0, 8), 8},
        {"block lengths that only fit when they wrap", headerOnly(0x7FFFFFFF, 0x7FFFFFFF, 8), 8},
        {"negative control length", headerOnly(0x8000000C, 8, 8), 8},
        {"negative difference length", headerOnly(12, 0x80000008, 8), 8},
        {"header destination size differs", MakeBSDiff({{8, 0, 0}}, eight, {}, 9), 8},
        {"negative destination size", headerOnly(12, 8, 0x80000008), 8},
        {"control triple left over", MakeBSDiff({{8, 0, 0}, {0, 0, 0}}, eight, {}, 8), 8},
        {"difference byte left over", MakeBSDiff({{8, 0, 0}}, Seq(9), {}, 8), 8},
        {"extra byte left over", MakeBSDiff({{8, 0, 0}}, eight, Seq(1), 8), 8},
        {"truncated triple", MakeBSDiff(BSDiffHeader{8, 8, 8}, Bytes(8, 0), eight, {}), 8},
        {"control ends before the destination does", MakeBSDiff({{4, 0, 0}}, Seq(4), {}, 8), 8},
        {"zero-length triples only", MakeBSDiff({{0, 0, 5}, {0, 0, -5}}, {}, {}, 8), 8},
        {"bad magic", badMagic, 8},
        {"shorter than its header", shortPatch, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        EXPECT_FALSE(ApplyGuarded(c.m_patch, c.m_destSize, source));
    }
}

TEST(BSDiffApplyTest, SeeksFarOutsideTheSourceAreHarmless)
{
    // z values near the 31-bit limit move the source position far away on
    // either side; the bytes then keep their difference value.
    const Bytes source = Seq(16);
    // The position goes to 2147483647, to 2147483651 after 4 bytes, back to 4 and on to
    // -2147483643. The second of these does not fit a signed 32-bit integer, so the position must
    // not be kept in one.
    const Bytes patch = MakeBSDiff({{0, 0, INT32_MAX}, {4, 0, -INT32_MAX}, {0, 0, -INT32_MAX}, {4, 0, 0}},
                                   Seq(8, 100), {}, 8);
    Bytes out;
    ASSERT_TRUE(ApplyGuarded(patch, 8, source, &out));
    EXPECT_EQ(out, Seq(8, 100));
}

// ---------------------------------------------------------------- patches made by bsdiff

struct FilePair
{
    const char* m_name;
    std::filesystem::path m_source;
    std::filesystem::path m_dest;
};

/// A patch made by Debian's bsdiff, what bspatch makes of it, and the same
/// patch in this system's layout.
struct ToolPatch
{
    Bytes m_source;
    Bytes m_expected; // bspatch's output
    Bytes m_converted;
};

// Supplies patches whose right result comes from a separate program rather than from this test
// code. Pairs picks the files, and MakeToolPatch turns one pair into a ToolPatch.
class BsdiffToolTest : public ::testing::Test
{
protected:
    /// Runs bsdiff and bspatch on the pair; false (with a failure) when a
    /// tool or the conversion fails.
    bool MakeToolPatch(const FilePair& pair, ToolPatch& out)
    {
        // Both names are used again for the next pair, so the contents are read into memory before
        // returning.
        const std::filesystem::path patch = m_dir / "tool.patch";
        const std::filesystem::path made = m_dir / "bspatch.out";
        // The || stops after a failed bsdiff, so bspatch is not run on a missing patch or on one
        // left over from the pair before.
        if (!RunTool({"bsdiff", pair.m_source.string(), pair.m_dest.string(), patch.string()}) ||
            !RunTool({"bspatch", pair.m_source.string(), made.string(), patch.string()}))
        {
            // The fatal ASSERT macros return without a value and do not compile in a function
            // returning bool, so the failure is added by hand and reported as false.
            ADD_FAILURE() << "bsdiff or bspatch failed on " << pair.m_name;
            return false;
        }
        const std::optional<Bytes> source = ReadFile(pair.m_source);
        const std::optional<Bytes> expected = ReadFile(made);
        const std::optional<Bytes> debian = ReadFile(patch);
        const std::optional<Bytes> dest = ReadFile(pair.m_dest);
        if (!source || !expected || !debian || !dest)
        {
            ADD_FAILURE() << "cannot read the files of " << pair.m_name;
            return false;
        }
        EXPECT_EQ(*expected, *dest) << "bspatch did not rebuild " << pair.m_name;
        const std::optional<Bytes> converted = ConvertDebianPatch(*debian);
        if (!converted)
        {
            ADD_FAILURE() << "cannot convert the bsdiff patch of " << pair.m_name;
            return false;
        }
        out = {*source, *expected, *converted};
        return true;
    }

    /// Pairs of real files, skipping any this machine lacks, plus a pair
    /// written here: a program with moved, inserted, deleted and changed parts.
    std::vector<FilePair> Pairs()
    {
        const std::filesystem::path licences = "/usr/share/common-licenses";
        std::vector<FilePair> candidates = {
            {"GPL-2 to GPL-3", licences / "GPL-2", licences / "GPL-3"},
            {"LGPL-2.1 to LGPL-3", licences / "LGPL-2.1", licences / "LGPL-3"},
            {"GPL-3 to LGPL-3 (shrinks)", licences / "GPL-3", licences / "LGPL-3"},
            {"ls to dir", "/usr/bin/ls", "/usr/bin/dir"},
            {"bspatch to bsdiff", "/usr/bin/bspatch", "/usr/bin/bsdiff"},
        };
        std::vector<FilePair> pairs;
        for (const FilePair& pair : candidates)
        {
            if (std::filesystem::is_regular_file(pair.m_source) &&
                std::filesystem::is_regular_file(pair.m_dest))
            {
                pairs.push_back(pair);
            }
        }
        if (const std::optional<Bytes> program = ReadFile("/usr/bin/bsdiff"))
        {
            Bytes edited = *program;
            std::mt19937 random(7);
            for (int i = 0; i < 40; ++i)
            {
                // The value is 1 to 255 and never 0, so each pass really changes the byte it hits.
                edited[random() % edited.size()] ^= static_cast<uint8>(1 + random() % 255);
            }
            // Each offset counts in the result of the step before: 500 bytes go, 800 come in at
            // 9000 and 300 at 12000. The program has to be at least 11700 bytes long for the last
            // offset to exist, since 11700 - 500 + 800 = 12000.
            edited.erase(edited.begin() + 3000, edited.begin() + 3500);
            // The copied part comes from the untouched program, because vector::insert must not be
            // given a range of the vector it inserts into.
            edited.insert(edited.begin() + 9000, program->begin() + 100, program->begin() + 900);
            const Bytes fresh = Seq(300, 17);
            edited.insert(edited.begin() + 12000, fresh.begin(), fresh.end());
            WriteFile(m_dir / "edited.src", *program);
            WriteFile(m_dir / "edited.dst", edited);
            pairs.push_back({"bsdiff edited", m_dir / "edited.src", m_dir / "edited.dst"});
        }
        return pairs;
    }

    TempDir m_dir;
};

TEST_F(BsdiffToolTest, ConvertedPatchesGiveWhatBspatchGives)
{
    ASSERT_FALSE(m_dir.Path().empty());
    const std::vector<FilePair> pairs = Pairs();
    // Pairs leaves out missing files, so without this the test could pass with nothing compared.
    ASSERT_GE(pairs.size(), 2u);
    for (const FilePair& pair : pairs)
    {
        SCOPED_TRACE(pair.m_name);
        ToolPatch patch;
        if (!MakeToolPatch(pair, patch))
        {
            continue;
        }
        Bytes out;
        EXPECT_TRUE(ApplyGuarded(patch.m_converted, static_cast<uint32>(patch.m_expected.size()),
                                 patch.m_source, &out));
        EXPECT_TRUE(out == patch.m_expected);

        // A patch is for its size only: one byte less or more of destination fails.
        EXPECT_FALSE(ApplyGuarded(patch.m_converted, static_cast<uint32>(patch.m_expected.size() - 1),
                                  patch.m_source));
        EXPECT_FALSE(ApplyGuarded(patch.m_converted, static_cast<uint32>(patch.m_expected.size() + 1),
                                  patch.m_source));
    }
}

// Follows each packed patch from recognition through its sizes and source checksum to the output,
// once with a Patch object and once with P::Apply.
TEST_F(BsdiffToolTest, EveryPackingAppliesWithItsDigestsChecked)
{
    ASSERT_FALSE(m_dir.Path().empty());
    for (const FilePair& pair : Pairs())
    {
        ToolPatch tool;
        if (!MakeToolPatch(pair, tool))
        {
            continue;
        }
        for (const Packing& packing : Packings())
        {
            SCOPED_TRACE(std::string(pair.m_name) + ", " + packing.m_name);
            const Bytes bytes = packing.m_make(tool.m_converted, tool.m_source, tool.m_expected);
            std::unique_ptr<P::Patch> patch(P::Patch::GetPatch(bytes.data(), bytes.size()));
            ASSERT_NE(patch, nullptr);
            EXPECT_EQ(patch->GetSourceSize(), tool.m_source.size());
            EXPECT_EQ(patch->GetDestSize(), tool.m_expected.size());
            // Chunked patches report MD5 and legacy ones CRC, so this check is also what makes the
            // static_cast to V2Patch valid.
            if (patch->GetChecksumType() == P::k_checksumMD5)
            {
                // Before: the source is the file the patch was made for.
                auto* chunked = static_cast<P::V2Patch*>(patch.get());
                EXPECT_EQ(chunked->GetMD5Chunk().m_sourceMD5, MD5Of(tool.m_source));
            }
            else
            {
                EXPECT_EQ(patch->GetCRC(),
                          Quorvane::Util::CRC32(tool.m_source.data(),
                                                static_cast<unsigned int>(tool.m_source.size())));
            }
            Bytes out(tool.m_expected.size());
            ASSERT_TRUE(
                patch->ApplyPatch(tool.m_source.data(), tool.m_source.size(), out.data(), out.size()));
            EXPECT_TRUE(out == tool.m_expected);
            if (patch->GetChecksumType() == P::k_checksumMD5)
            {
                // After: the result is the file the patch promises.
                EXPECT_EQ(MD5Of(out), patch->GetMD5());
            }

            // The one-call entry gives the same.
            Bytes again(tool.m_expected.size());
            EXPECT_TRUE(P::Apply(bytes.data(), bytes.size(), again.data(), again.size(), tool.m_source.data(),
                                 tool.m_source.size(), 0));
            EXPECT_TRUE(again == tool.m_expected);
        }

        // The copy transforms of the same files: the chunked form copies the
        // source, the legacy form its payload.
        SCOPED_TRACE(std::string(pair.m_name) + ", copies");
        // The transform data is empty and source and destination are the same file, so the output
        // can only come from the source.
        const Bytes sameFile = MakeChunked("COPY", {}, tool.m_source, tool.m_source);
        std::unique_ptr<P::Patch> copy(P::Patch::GetPatch(sameFile.data(), sameFile.size()));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(static_cast<P::V2Patch*>(copy.get())->GetMD5Chunk().m_sourceMD5, MD5Of(tool.m_source));
        Bytes copied(tool.m_source.size());
        ASSERT_TRUE(
            copy->ApplyPatch(tool.m_source.data(), tool.m_source.size(), copied.data(), copied.size()));
        EXPECT_EQ(MD5Of(copied), copy->GetMD5());
        EXPECT_TRUE(copied == tool.m_source);

        // The payload is the destination file and not the source, so a result equal to m_expected
        // shows which of the two was copied.
        const Bytes payload =
            MakeLegacy(1, tool.m_expected, tool.m_source, static_cast<uint32>(tool.m_expected.size()));
        Bytes fromPayload(tool.m_expected.size());
        EXPECT_TRUE(P::Apply(payload.data(), payload.size(), fromPayload.data(), fromPayload.size(),
                             tool.m_source.data(), tool.m_source.size(), 0));
        EXPECT_TRUE(fromPayload == tool.m_expected);
    }
}
} // namespace
