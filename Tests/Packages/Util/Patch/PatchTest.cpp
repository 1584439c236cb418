/*
 * Takes whole patches through recognition, application and loading from a stream. A small patch
 * between two short texts is wrapped in the chunked or the legacy form, sometimes damaged on
 * purpose, and handed to GetPatch, CreatePatch or Apply. Recognition either yields a Patch or a
 * reason for refusing, and a Patch that was recognised can still fail when it is applied. The
 * stream tests use FailingStream, which counts the bytes asked for and can refuse reads, to show
 * what is loaded at which stage.
 */
#include "Quorvane/Util/Patch/Patch.h"

#include "Packages/Util/Patch/PatchTestSupport.h"
#include "Quorvane/ErrorStack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{
using namespace PatchTest;
namespace P = Quorvane::Patch;

// The new text is one byte longer and differs in its first three letters, so the patch holds real
// differences as well as a byte past the end of the source.
const Bytes k_source = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e', ' ', 'b', 'y', 't', 'e', 's'};
const Bytes k_dest = {'n', 'e', 'w', ' ', 'f', 'i', 'l', 'e', ' ', 'b', 'y', 't', 'e', 's', '!'};

/// A patch from k_source to k_dest: 15 difference bytes over the source
/// (which is one byte shorter, so the last one stays as stored).
Bytes SmallBSDiff()
{
    Bytes diff(k_dest.size());
    for (size_t i = 0; i < diff.size(); ++i)
    {
        // The first byte is 'n' - 'o' = -1, stored as 255; adding it to 'o' wraps back to 'n'. The
        // last byte, '!', has no source byte under it and is stored whole.
        diff[i] = static_cast<uint8>(k_dest[i] - (i < k_source.size() ? k_source[i] : 0));
    }
    return MakeBSDiff({{static_cast<int64>(diff.size()), 0, 0}}, diff, {},
                      static_cast<uint32>(k_dest.size()));
}

// Keeps a patch together with the reason for refusing it, copied into a string because the Error
// is gone once Recognise returns.
struct Recognised
{
    std::unique_ptr<P::Patch> m_patch;
    std::string m_reason;
};

Recognised Recognise(const Bytes& bytes)
{
    P::Error error;
    Recognised out;
    // GetPatch returns a raw pointer that the caller has to delete, which the unique_ptr takes
    // over.
    out.m_patch.reset(P::Patch::GetPatch(bytes.data(), bytes.size(), error));
    out.m_reason = error.Reason();
    return out;
}

/// Chunk header bytes.
Bytes ChunkHeader(const char (&tag)[5], uint32 size)
{
    // The size is that of the whole chunk including these 8 header bytes, so 8 means a chunk
    // without content.
    Bytes out;
    PutTag(out, tag);
    PutLE32(out, size);
    return out;
}

// ---------------------------------------------------------------- recognition

TEST(PatchRecognitionTest, ReasonsOfRefusedPatches)
{
    // The cuts below rely on fixed lengths: 16 bytes for PTCH, 40 for MD5_, and an XFRM chunk that
    // runs to the end.
    const Bytes good = MakeChunked("BSDP", SmallBSDiff(), k_source, k_dest);
    // Offsets inside good: PTCH at 0, MD5_ at 16, XFRM at 56.
    Bytes noMD5(good.begin(), good.begin() + 16);
    noMD5.insert(noMD5.end(), good.begin() + 56, good.end());
    const Bytes noTransform(good.begin(), good.begin() + 56);
    Bytes transformPastEnd = good;
    // Byte 60 is the lowest byte of the little-endian XFRM size, which follows the 4-byte tag at
    // 56.
    transformPastEnd[60] = static_cast<uint8>(transformPastEnd[60] + 1);
    Bytes transformTooSmall = good;
    // 11 is one less than the 12 bytes that the tag, size and transform type of the chunk take up.
    std::memcpy(transformTooSmall.data() + 60, "\x0B\x00\x00\x00", 4);
    Bytes md5Truncated(good.begin(), good.begin() + 40);

    Bytes notAPatch(64);
    for (size_t i = 0; i < notAPatch.size(); ++i)
    {
        notAPatch[i] = static_cast<uint8>(i * 37 + 11);
    }
    struct Case
    {
        const char* m_name;
        Bytes m_bytes;
        const char* m_reason;
    };
    // The reason shows how far recognition came. Once a PTCH chunk is there, the message stays a
    // new-style one. 23 bytes is one short of the legacy header, flags of 3 would be two
    // transforms at once, and 8 is none of the known ones.
    const Case cases[] = {
        {"chunked without MD5_ (the legacy form is not tried)", noMD5,
         "New style patch - couldn't find MD5 chunk"},
        {"chunked MD5_ cut short", md5Truncated, "New style patch - couldn't find MD5 chunk"},
        {"chunked without XFRM", noTransform, "New style patch - couldn't find transform chunk"},
        {"XFRM size one past the end", transformPastEnd,
         "New style patch - transform chunk runs past the end of the patch"},
        {"XFRM size below its fields", transformTooSmall,
         "New style patch - transform chunk runs past the end of the patch"},
        {"neither form", notAPatch, "Unknown patch type!"},
        {"empty", {}, "Failed to read old-style header - too short?"},
        {"23 bytes", Bytes(23, 0x18), "Failed to read old-style header - too short?"},
        {"legacy version 3", MakeLegacy(2, SmallBSDiff(), k_source, 15, 3),
         "Old style patch - version mismatch"},
        {"legacy flags 3", MakeLegacy(3, SmallBSDiff(), k_source, 15),
         "Old style patch - Invalid flag for transform type"},
        {"legacy flags 8", MakeLegacy(8, SmallBSDiff(), k_source, 15),
         "Old style patch - Invalid flag for transform type"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        const Recognised r = Recognise(c.m_bytes);
        EXPECT_EQ(r.m_patch, nullptr);
        EXPECT_EQ(r.m_reason, c.m_reason);
    }

    // LegacyPatch on its own names the header size it did not find.
    P::PatchBuffer* buffer = new P::PatchBuffer(notAPatch.data(), static_cast<uint32>(notAPatch.size()));
    P::Error error;
    EXPECT_EQ(P::LegacyPatch::Create(buffer, error), nullptr);
    EXPECT_STREQ(error.Reason(), "Old style patch - header size mismatch");
    // A failed Create leaves the buffer with its caller. CreatePatch in the stream tests is
    // different: it is given a buffer to which the caller keeps no pointer.
    delete buffer;
}

TEST(PatchRecognitionTest, WhatEachFormReports)
{
    const Bytes bsdiff = SmallBSDiff();
    const Bytes chunkedBytes = MakeChunked("BSDP", bsdiff, k_source, k_dest);
    const Recognised chunked = Recognise(chunkedBytes);
    ASSERT_NE(chunked.m_patch, nullptr);
    EXPECT_STREQ(chunked.m_patch->GetPatchClass(), "v2patch");
    EXPECT_EQ(chunked.m_patch->GetTransformType(), P::k_transformBSDP);
    EXPECT_EQ(chunked.m_patch->GetSourceSize(), k_source.size());
    EXPECT_EQ(chunked.m_patch->GetDestSize(), k_dest.size());
    // 16 bytes of PTCH, 40 of MD5_ and 12 of XFRM fields come before the transform data.
    EXPECT_EQ(chunked.m_patch->GetPatchDataOffset(), 68u);
    EXPECT_EQ(chunked.m_patch->GetChecksumType(), P::k_checksumMD5);
    // GetMD5 is the digest of the result, not of the source. The chunked form has no CRC and
    // reports 0 for it.
    EXPECT_EQ(chunked.m_patch->GetMD5(), MD5Of(k_dest));
    EXPECT_EQ(chunked.m_patch->GetCRC(), 0u);
    uint32 length = 0;
    const uint8* data = chunked.m_patch->GetPatchData(length);
    ASSERT_EQ(length, bsdiff.size());
    EXPECT_EQ(Bytes(data, data + length), bsdiff);

    const Bytes legacyBytes = MakeLegacy(4, PackRunLength(bsdiff, static_cast<uint32>(bsdiff.size() + 24)),
                                         k_source, static_cast<uint32>(k_dest.size()));
    const Recognised legacy = Recognise(legacyBytes);
    ASSERT_NE(legacy.m_patch, nullptr);
    EXPECT_STREQ(legacy.m_patch->GetPatchClass(), "legacy");
    EXPECT_EQ(legacy.m_patch->GetTransformType(), P::k_transformBSD0);
    EXPECT_EQ(legacy.m_patch->GetPatchDataOffset(), 24u);
    EXPECT_EQ(legacy.m_patch->GetChecksumType(), P::k_checksumCRC);
    EXPECT_EQ(legacy.m_patch->GetCRC(),
              Quorvane::Util::CRC32(k_source.data(), static_cast<unsigned int>(k_source.size())));
    EXPECT_FALSE(legacy.m_patch->GetMD5().IsValid());
    data = legacy.m_patch->GetPatchData(length);
    EXPECT_EQ(length, legacyBytes.size() - 24);
    // Equal pointers show that the patch uses the caller's bytes in place, so those bytes must
    // outlive it.
    EXPECT_EQ(data, legacyBytes.data() + 24);

    const struct
    {
        uint8 m_flags;
        uint32 m_type;
    } flags[] = {{1, P::k_transformCOPY},
                 {2, P::k_transformBSDP},
                 {4, P::k_transformBSD0},
                 {16, P::k_transformCPOG},
                 {32, P::k_transformCOUP}};
    for (const auto& f : flags)
    {
        // An empty payload and a destination size of 0 are enough, because recognition takes the
        // type from the flags and does not check the transform data.
        const Recognised r = Recognise(MakeLegacy(f.m_flags, {}, k_source, 0));
        ASSERT_NE(r.m_patch, nullptr);
        EXPECT_EQ(r.m_patch->GetTransformType(), f.m_type);
    }
}

TEST(PatchRecognitionTest, ChunkWalkSkipsUnknownChunksAndEndsOnDamagedSizes)
{
    const Bytes good = MakeChunked("BSDP", SmallBSDiff(), k_source, k_dest);
    const Bytes ptch(good.begin(), good.begin() + 16);
    const Bytes md5(good.begin() + 16, good.begin() + 56);
    const Bytes xfrm(good.begin() + 56, good.end());

    // Unknown chunks between the known ones are stepped over by their size.
    Bytes padded = ptch;
    // 8 header bytes and 5 bytes of content make 13, and the next chunk starts right there. PAD_
    // further down is a bare header, the smallest step the walk can take.
    Append(padded, ChunkHeader("NOTE", 13));
    Append(padded, Bytes(5, 'x'));
    Append(padded, md5);
    Append(padded, ChunkHeader("PAD_", 8));
    Append(padded, xfrm);
    Recognised r = Recognise(padded);
    ASSERT_NE(r.m_patch, nullptr) << r.m_reason;
    Bytes out(k_dest.size());
    EXPECT_TRUE(r.m_patch->ApplyPatch(k_source.data(), k_source.size(), out.data(), out.size()));
    EXPECT_EQ(out, k_dest);

    // Sizes that would wrap a 32-bit position back to an earlier chunk, or
    // never move it, end the walk instead of looping.
    struct Case
    {
        const char* m_name;
        uint32 m_size;
    };
    // The LOOP chunk lies at offset 16. In 32 bits 16 + 0xFFFFFFF0 is 0, 16 + 0xFFFFFFF8 is 8 and
    // 16 + 0xFFFFFFFF is 15, all of them before the current chunk. A size of 0 would stay in
    // place, and 7 is less than the chunk's own header.
    const Case cases[] = {
        {"size 0", 0},
        {"size below a header", 7},
        {"wraps to the start", 0xFFFFFFF0u},
        {"wraps into the PTCH chunk", 0xFFFFFFF8u},
        {"largest size", 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        Bytes looping = ptch;
        Append(looping, ChunkHeader("LOOP", c.m_size));
        Append(looping, md5);
        Append(looping, xfrm);
        // The MD5_ chunk behind LOOP is intact, so this reason shows that the walk gave up at LOOP
        // and did not search on past it.
        r = Recognise(looping);
        EXPECT_EQ(r.m_patch, nullptr);
        EXPECT_EQ(r.m_reason, "New style patch - couldn't find MD5 chunk");
    }
}

// ---------------------------------------------------------------- applying

TEST(PatchApplyTest, CopyTransformsCheckTheirLengths)
{
    // The 8 spare bytes allow a destination size one above the source size to be passed without
    // naming memory outside the vector.
    Bytes dest(k_source.size() + 8, 0xEE);
    // Chunked: the destination is the source and must be its size.
    const Bytes chunked = MakeChunked("COPY", {}, k_source, k_source);
    EXPECT_TRUE(P::Apply(chunked.data(), chunked.size(), dest.data(), k_source.size(), k_source.data(),
                         k_source.size(), 0));
    EXPECT_EQ(Bytes(dest.begin(), dest.begin() + static_cast<long>(k_source.size())), k_source);
    EXPECT_FALSE(P::Apply(chunked.data(), chunked.size(), dest.data(), k_source.size() - 1, k_source.data(),
                          k_source.size(), 0));
    EXPECT_FALSE(P::Apply(chunked.data(), chunked.size(), dest.data(), k_source.size() + 1, k_source.data(),
                          k_source.size(), 0));

    // Legacy: the payload is the destination; it must be exactly the size the
    // header gives, never copied beyond what it holds.
    for (uint8 flags : {uint8(1), uint8(16)})
    {
        SCOPED_TRACE(static_cast<int>(flags));
        const Bytes whole = MakeLegacy(flags, k_dest, k_source, static_cast<uint32>(k_dest.size()));
        Bytes out(k_dest.size() + 8, 0xEE);
        EXPECT_TRUE(P::Apply(whole.data(), whole.size(), out.data(), out.size(), k_source.data(),
                             k_source.size(), 0));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(k_dest.size())), k_dest);
        // The buffer has 23 bytes, but only the 15 that the header promises are written.
        EXPECT_EQ(out[k_dest.size()], 0xEE);

        // 14 bytes of payload for a promised 15 must be refused, or the copy would read one byte
        // past the patch. The opposite case, 15 bytes for a promised 14, is refused as well.
        const Bytes shortPayload = MakeLegacy(flags, Bytes(k_dest.begin(), k_dest.end() - 1), k_source,
                                              static_cast<uint32>(k_dest.size()));
        EXPECT_FALSE(P::Apply(shortPayload.data(), shortPayload.size(), out.data(), out.size(),
                              k_source.data(), k_source.size(), 0));
        const Bytes longPayload = MakeLegacy(flags, k_dest, k_source, static_cast<uint32>(k_dest.size() - 1));
        EXPECT_FALSE(P::Apply(longPayload.data(), longPayload.size(), out.data(), out.size(), k_source.data(),
                              k_source.size(), 0));
    }

    // The entry point on its own.
    EXPECT_TRUE(P::ApplyCopyPatch(k_dest.data(), k_dest.size(), dest.data(), k_dest.size(), nullptr, 0));
    // The null source above is enough because this copy takes its bytes from the patch alone. The
    // destination size must equal the patch size, so 16 for 15 bytes fails.
    EXPECT_FALSE(P::ApplyCopyPatch(k_dest.data(), k_dest.size(), dest.data(), k_dest.size() + 1, nullptr, 0));
}

TEST(PatchApplyTest, LegacyPatchesCheckTheirSource)
{
    const Bytes whole = MakeLegacy(2, SmallBSDiff(), k_source, static_cast<uint32>(k_dest.size()));
    Bytes changed = k_source;
    // The size stays the same, so only the CRC can tell this source from the right one. The other
    // wrong source, longer, has 15 bytes instead of 14.
    changed[3] ^= 1;
    const Bytes longer(k_source.size() + 1, 'o');
    struct Case
    {
        const char* m_name;
        const Bytes* m_source;
        size_t m_destSize;
        bool m_ok;
    };
    // A legacy patch produces the 15 bytes its header gives, so a buffer of 20 is accepted and one
    // of 14 is refused.
    const Case cases[] = {
        {"the source it was made for", &k_source, k_dest.size(), true},
        {"a larger destination buffer", &k_source, k_dest.size() + 5, true},
        {"a smaller destination buffer", &k_source, k_dest.size() - 1, false},
        {"a changed source", &changed, k_dest.size(), false},
        {"a source of another size", &longer, k_dest.size(), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        Bytes out(c.m_destSize);
        EXPECT_EQ(P::Apply(whole.data(), whole.size(), out.data(), out.size(), c.m_source->data(),
                           c.m_source->size(), 0),
                  c.m_ok);
        if (c.m_ok)
        {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(k_dest.size())), k_dest);
        }
    }
}

TEST(PatchApplyTest, CourgetteIsRefusedOnTheErrorStackNotTheAssertionHandler)
{
    AssertRecorder asserts;
    const Bytes patches[] = {
        MakeChunked("COUP", Bytes(20, 1), k_source, k_dest),
        MakeLegacy(32, Bytes(20, 1), k_source, static_cast<uint32>(k_dest.size())),
    };
    for (const Bytes& bytes : patches)
    {
        // The error stack outlives the call, so it is cleared before each patch. Otherwise the
        // second one could pass on the text left by the first.
        Quorvane::File::SetLastErrorStack(nullptr);
        Bytes out(k_dest.size());
        EXPECT_FALSE(P::Apply(bytes.data(), bytes.size(), out.data(), out.size(), k_source.data(),
                              k_source.size(), 0));
        const std::string stack = Quorvane::Debug::ErrorStackAsText(Quorvane::File::GetLastErrorStack());
        EXPECT_NE(
            stack.find("Courgette support isn't included in this build, please recompile with Courgette "
                       "support enabled."),
            std::string::npos)
            << stack;
        EXPECT_TRUE(Quorvane::Debug::FindCategory(Quorvane::File::GetLastErrorStack(), 4));
    }
    // Cleared once more so that later tests in the same process do not find these errors.
    Quorvane::File::SetLastErrorStack(nullptr);
    EXPECT_EQ(asserts.Count(), 0);
}

TEST(PatchApplyTest, UnknownTransformTypeFails)
{
    const Bytes bytes = MakeChunked("ZZZZ", SmallBSDiff(), k_source, k_dest);
    const Recognised r = Recognise(bytes);
    // The chunked form is recognised even with a transform tag nobody knows; the tag is turned
    // down only when the patch is applied.
    ASSERT_NE(r.m_patch, nullptr);
    Bytes out(k_dest.size());
    EXPECT_FALSE(r.m_patch->ApplyPatch(k_source.data(), k_source.size(), out.data(), out.size()));
}

// ---------------------------------------------------------------- buffers over streams

TEST(PatchBufferTest, PagesInOnDemandAndOnlyOnce)
{
    const Bytes bytes = MakeChunked("BSDP", SmallBSDiff(), k_source, k_dest);
    const P::MemoryStream stream(bytes.data(), bytes.size());
    P::PatchBuffer buffer(stream);
    EXPECT_EQ(buffer.GetSize(), bytes.size());
    // Starts three bytes before the end and asks for four, one too many.
    EXPECT_FALSE(buffer.PageIn(bytes.size() - 3, 4));
    // The sum wraps round to 5, which would look like a range inside the buffer.
    EXPECT_FALSE(buffer.PageIn(~0ul - 2, 8)); // offset + length overflows
    const uint8* at = buffer.GetData(10, 6);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(0, std::memcmp(at, bytes.data() + 10, 6));
    // Bytes 10 to 15 have been asked for already; the full request must fill in the rest around
    // them.
    const uint8* all = buffer.GetData();
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(Bytes(all, all + bytes.size()), bytes);
    unsigned char copy[4];
    EXPECT_TRUE(buffer.ReadP(bytes.size() - 4, copy, 4));
    EXPECT_FALSE(buffer.ReadP(bytes.size() - 3, copy, 4));
}

/// A stream that fails every read past a given offset.
class FailingStream final : public P::IStream
{
public:
    FailingStream(const Bytes& bytes, unsigned long failFrom) : m_bytes(bytes), m_failFrom(failFrom) {}
    unsigned long GetSize() const override { return m_bytes.size(); }
    bool ReadP(unsigned long offset, unsigned char* destination, unsigned long length) const override
    {
        // Both counters go up before the checks, so refused reads are counted too.
        ++m_reads;
        m_bytesRead += length;
        // Comparing length with the room left after offset cannot overflow. Once those two checks
        // have passed, offset + length is at most the size and can be compared with the limit. A
        // read that ends exactly at m_failFrom still succeeds.
        if (offset > m_bytes.size() || length > m_bytes.size() - offset || offset + length > m_failFrom)
        {
            return false;
        }
        std::memcpy(destination, m_bytes.data() + offset, length);
        return true;
    }
    // The counters are mutable because ReadP is const in the IStream interface.
    mutable int m_reads = 0;
    mutable unsigned long m_bytesRead = 0;

private:
    // Held by reference, so the bytes must outlive the stream.
    const Bytes& m_bytes;
    unsigned long m_failFrom;
};

TEST(PatchBufferTest, PatchOverAStreamReadsHeadersFirstAndTheRestWhenApplied)
{
    const Bytes bsdiff = SmallBSDiff();
    const Bytes bytes = MakeChunked("BSDP", bsdiff, k_source, k_dest);
    // With the largest possible limit no read inside the bytes fails, and only the counting
    // matters here.
    FailingStream stream(bytes, ~0ul);
    P::Error error;
    // The patch goes back to the stream when it is applied, so the stream is declared first and
    // destroyed after it.
    std::unique_ptr<P::Patch> patch(P::Patch::CreatePatch(new P::PatchBuffer(stream), error));
    ASSERT_NE(patch, nullptr) << error.Reason();
    // Recognition needs the chunk fields only, up to the transform data.
    EXPECT_EQ(stream.m_bytesRead, 68u);
    Bytes out(k_dest.size());
    EXPECT_TRUE(patch->ApplyPatch(k_source.data(), k_source.size(), out.data(), out.size()));
    EXPECT_EQ(out, k_dest);
    EXPECT_EQ(stream.m_bytesRead, bytes.size()) << "every byte is read exactly once";
}

TEST(PatchBufferTest, FailedStreamReadsAreNeverTakenForData)
{
    const Bytes bytes = MakeChunked("BSDP", SmallBSDiff(), k_source, k_dest);
    // Fails inside the MD5_ chunk: recognition stops there.
    {
        // The PTCH chunk ends at 16 and can be read, while the MD5_ chunk ends at 56, beyond the
        // limit of 30.
        FailingStream stream(bytes, 30);
        P::Error error;
        EXPECT_EQ(P::Patch::CreatePatch(new P::PatchBuffer(stream), error), nullptr);
        EXPECT_STREQ(error.Reason(), "New style patch - couldn't find MD5 chunk");
    }
    // Fails inside the transform data: the patch is recognised, the apply fails.
    {
        // Only the last byte is out of reach, so the chunk fields still load and the failure
        // appears when the transform data is needed.
        FailingStream stream(bytes, bytes.size() - 1);
        P::Error error;
        std::unique_ptr<P::Patch> patch(P::Patch::CreatePatch(new P::PatchBuffer(stream), error));
        ASSERT_NE(patch, nullptr) << error.Reason();
        Bytes out(k_dest.size());
        EXPECT_FALSE(patch->ApplyPatch(k_source.data(), k_source.size(), out.data(), out.size()));
        // Starts at 7 so that the 0 checked below must have been written by the failed call.
        uint32 length = 7;
        EXPECT_EQ(patch->GetPatchData(length), nullptr);
        EXPECT_EQ(length, 0u);
    }
    // The shared null stream has nothing.
    unsigned char byte;
    EXPECT_EQ(P::NullStream::Instance().GetSize(), 0u);
    EXPECT_FALSE(P::NullStream::Instance().ReadP(0, &byte, 1));
    // The same address twice means one shared object, not a new one for each call.
    EXPECT_EQ(&P::NullStream::Instance(), &P::NullStream::Instance());
}
} // namespace
