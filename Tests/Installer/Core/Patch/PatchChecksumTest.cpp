// The installer build's input check of a patch, on patches of both forms.

#include "Packages/Util/Patch/PatchTestSupport.h"
#include "Quorvane/Util/Patch/Patch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
using namespace PatchTest;
namespace P = Quorvane::Patch;

// The first test spells out the digests of both inputs in its expected messages, so changing these
// bytes means changing those texts too.
const Bytes k_abc = {'a', 'b', 'c'};
const Bytes k_empty;

// Takes ownership of the raw pointer that GetPatch returns. Callers assert that it is not null
// before use, and the bytes they pass are declared before the patch, so they outlive it.
std::unique_ptr<P::Patch> Recognise(const Bytes& bytes)
{
    return std::unique_ptr<P::Patch>(P::Patch::GetPatch(bytes.data(), bytes.size()));
}

TEST(PatchVerifyInputTest, ComparesTheInputWithTheDigestOfItsForm)
{
    // MD5 ("abc") = 900150983CD24FB0D6963F7D28E17F72, MD5 ("") = D41D8CD98F00B204E9800998ECF8427E,
    // CRC-32 ("abc") = 0x352441C2, CRC-32 ("") = 0.
    struct Case
    {
        const char* m_name;
        Bytes m_patch;
        // Points at one of the two constants above, so the table can refer to an input without
        // copying it.
        const Bytes* m_input;
        const char* m_message; // null: the input matches
    };
    // Both forms get the same four cases: each input against the patch made for it, then the two
    // swapped. The MD5 text is upper-case hex; the CRC is lower-case and padded to eight digits,
    // so the empty input's CRC of zero reads 0x00000000.
    const Case cases[] = {
        {"chunked, matching", MakeChunked("COPY", {}, k_abc, k_abc), &k_abc, nullptr},
        {"chunked, empty input made for empty", MakeChunked("COPY", {}, k_empty, k_empty), &k_empty, nullptr},
        {"chunked, empty input made for abc", MakeChunked("COPY", {}, k_abc, k_abc), &k_empty,
         "(MD5 mismatch: expected 0x900150983CD24FB0D6963F7D28E17F72, actual "
         "0xD41D8CD98F00B204E9800998ECF8427E.)"},
        {"chunked, abc made for empty", MakeChunked("COPY", {}, k_empty, k_empty), &k_abc,
         "(MD5 mismatch: expected 0xD41D8CD98F00B204E9800998ECF8427E, actual "
         "0x900150983CD24FB0D6963F7D28E17F72.)"},
        {"legacy, matching", MakeLegacy(1, k_abc, k_abc, 3), &k_abc, nullptr},
        {"legacy, empty input made for empty", MakeLegacy(1, {}, k_empty, 0), &k_empty, nullptr},
        {"legacy, empty input made for abc", MakeLegacy(1, k_abc, k_abc, 3), &k_empty,
         "(CRC mismatch: expected 0x352441c2, actual 0x00000000.)"},
        {"legacy, abc made for empty", MakeLegacy(1, {}, k_empty, 0), &k_abc,
         "(CRC mismatch: expected 0x00000000, actual 0x352441c2.)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        const std::unique_ptr<P::Patch> patch = Recognise(c.m_patch);
        ASSERT_NE(patch, nullptr);
        // A marker rather than an empty string, so the check below can tell that a matching input
        // leaves the message alone.
        std::string message = "untouched";
        EXPECT_EQ(patch->VerifyInput(c.m_input->data(), c.m_input->size(), message), c.m_message == nullptr);
        EXPECT_EQ(message, c.m_message != nullptr ? c.m_message : "untouched");
    }
}

TEST(PatchVerifyInputTest, BsdiffPatchOfRealFilesIsCheckedBeforeAndAfter)
{
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::filesystem::path source = "/usr/share/common-licenses/GPL-2";
    const std::filesystem::path dest = "/usr/share/common-licenses/GPL-3";
    // The test needs two real texts from the machine it runs on, so a system without them skips it
    // instead of failing.
    if (!std::filesystem::is_regular_file(source) || !std::filesystem::is_regular_file(dest))
    {
        GTEST_SKIP() << "the licence texts are not installed";
    }
    ASSERT_TRUE(RunTool({"bsdiff", source.string(), dest.string(), (dir / "p").string()}));
    // The output of bspatch becomes the expected result, so the library is compared with the
    // reference tool.
    ASSERT_TRUE(RunTool({"bspatch", source.string(), (dir / "out").string(), (dir / "p").string()}));
    const std::optional<Bytes> old = ReadFile(source);
    const std::optional<Bytes> expected = ReadFile(dir / "out");
    const std::optional<Bytes> debian = ReadFile(dir / "p");
    ASSERT_TRUE(old && expected && debian);
    // The tool's patch file is not used directly: it is converted once, and each packing wraps the
    // converted bytes in its own form.
    const std::optional<Bytes> bsdiff = ConvertDebianPatch(*debian);
    ASSERT_TRUE(bsdiff);

    for (const Packing& packing : Packings())
    {
        SCOPED_TRACE(packing.m_name);
        const Bytes bytes = packing.m_make(*bsdiff, *old, *expected);
        const std::unique_ptr<P::Patch> patch = Recognise(bytes);
        ASSERT_NE(patch, nullptr);

        // Before: the old file is the one the patch was made for, and the
        // new file is not.
        std::string message;
        EXPECT_TRUE(patch->VerifyInput(old->data(), old->size(), message)) << message;
        EXPECT_FALSE(patch->VerifyInput(expected->data(), expected->size(), message));
        // This part of the text is common to the MD5 and the CRC message, so one check serves both
        // forms.
        EXPECT_NE(message.find("mismatch: expected 0x"), std::string::npos) << message;

        Bytes out(expected->size());
        ASSERT_TRUE(patch->ApplyPatch(old->data(), old->size(), out.data(), out.size()));
        // Compared inside EXPECT_TRUE so that a failure does not print two whole files.
        EXPECT_TRUE(out == *expected);
        // After: the chunked form's digest of the result matches.
        if (std::string(patch->GetPatchClass()) == "v2patch")
        {
            // The cast is valid only because the class name was checked just before.
            EXPECT_EQ(MD5Of(out), static_cast<P::V2Patch*>(patch.get())->GetMD5Chunk().m_destMD5);
        }
    }
}
} // namespace
