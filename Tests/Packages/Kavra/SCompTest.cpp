/*
 * Checks a block compressor and its matching decompressor by round trips, exact stored bytes,
 * damaged input and streams produced by other encoders. Seeded generators make the input,
 * CompressIn turns it into the stored form, and Decompressed or DecodeDamaged reads that form
 * back. A stored block of full size is the raw data, while a shorter one starts with a mask byte
 * naming the codec that made it. Tests that need a single codec's own size or its bare stream call
 * System_SComp directly and so bypass the mask byte. Several tests pick a codec by its position in
 * Lists(), so the order of that table matters.
 */
#include "Quorvane/Kavra.h"
#include "Support/TestSupport.h"

#include "Packages/Kavra/SCompCodecs.h"
#include "Packages/Kavra/SCompPriv.h"
#include "Quorvane/ErrorStack.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Quorvane::uint32;
using Quorvane::uint8;
using Quorvane::Kavra::CompressionAlgorithm;
using Bytes = std::vector<uint8>;

namespace K = Quorvane::Kavra;

// ---------------------------------------------------------------- inputs

Bytes Text(size_t size)
{
    static const char* const k_words[] = {"archive ", "sector ",  "install ", "the ",    "of ",
                                          "data\n",   "file ",    "patch ",   "KVA ",    "table, ",
                                          "stream ",  "version ", "1.0.2 ",   "player ", "(listfile) "};
    // The seed is fixed and std::mt19937 is defined exactly by the standard, so each run sees the
    // same text. A shorter result is also a prefix of a longer one: Text(4095) is Text(4096)
    // without its last byte.
    std::mt19937 random(11);
    Bytes out;
    while (out.size() < size)
    {
        const char* word = k_words[random() % std::size(k_words)];
        out.insert(out.end(), word, word + std::strlen(word));
    }
    // The loop stops at the first word that reaches or passes the size, so the tail of that word
    // is cut here.
    out.resize(size);
    return out;
}

Bytes Random(size_t size, unsigned seed = 5)
{
    // Callers pass different seeds when they need unrelated noise. The same seed and size give the
    // same bytes again.
    std::mt19937 random(seed);
    Bytes out(size);
    for (uint8& byte : out)
    {
        byte = static_cast<uint8>(random());
    }
    return out;
}

/// Mostly zeros with short bursts of bytes: what the zero-run codec is for.
Bytes Sparse(size_t size)
{
    std::mt19937 random(3);
    Bytes out(size, 0);
    // Burst starts lie 40 to 239 bytes apart.
    for (size_t i = 0; i < size; i += 40 + random() % 200)
    {
        // The bound calls random() again on each pass, so the burst length is not fixed in
        // advance. The first byte is always written because j equals i, and the draw adds at most
        // 11, so a burst has 1 to 12 bytes and at least 28 zeros part it from the next.
        for (size_t j = i; j < std::min(size, i + 1 + random() % 12); ++j)
        {
            // Adding 1 to a value from 0 to 254 gives 1 to 255, so a burst never contains a zero
            // that would lengthen a neighbouring run.
            out[j] = static_cast<uint8>(1 + random() % 255);
        }
    }
    return out;
}

/// Short text records padded with zeros: zero runs leave repeated literals
/// behind, so the chains gain too.
Bytes PaddedRecords(size_t size)
{
    const Bytes text = Text(400);
    Bytes out;
    for (size_t i = 0; out.size() < size; ++i)
    {
        // The start is a multiple of 24 and at most 336, so the 40 bytes end at 376 or earlier,
        // inside the 400 bytes of text. After 15 records the starts repeat, which gives the second
        // codec of a chain something to match.
        out.insert(out.end(), text.begin() + (i * 24) % 360, text.begin() + (i * 24) % 360 + 40);
        // The padding runs from 60 to 66 zeros, so neighbouring records differ in length and do
        // not line up on one fixed period.
        out.insert(out.end(), 60 + i % 7, 0);
    }
    out.resize(size);
    return out;
}

/// Little-endian records with slowly changing fields, like an archive table.
Bytes Structured(size_t size)
{
    Bytes out;
    for (uint32 i = 0; out.size() < size; ++i)
    {
        // A record is 16 bytes. The first field climbs by 4096, the second stays within 4000 to
        // 4095, the third is constant, and the fourth wraps modulo 2^32 and looks like noise.
        // Unsigned arithmetic makes the wrap well defined.
        const uint32 fields[4] = {i * 4096u, 4000u + (i * 37u) % 96u, 0x80000200u, i * 2654435761u};
        for (uint32 field : fields)
        {
            for (int b = 0; b < 4; ++b)
            {
                // Shifting puts the low byte first whatever the byte order of the machine, so the
                // input is the same on each platform.
                out.push_back(static_cast<uint8>(field >> (8 * b)));
            }
        }
    }
    out.resize(size);
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
    {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// States which codecs must shrink an input, for ListGains to read. It is a lower bound: a list
// without a promised gain may still shrink the block, except for Incompressible, where the
// round-trip test also demands that nothing shrinks.
enum class Kind
{
    Incompressible, // every codec fails: stored raw
    Repetitive,     // the dictionary codecs gain, zero runs do not
    Zeros,          // every single codec gains
    PaddedRecords,  // every codec and chain gains
};

// One block with the promise about it. A wrong m_kind makes the round-trip test fail even when the
// codecs work.
struct Input
{
    const char* m_name;
    Bytes m_data;
    Kind m_kind;
};

const std::vector<Input>& Inputs()
{
    // Sizes one below, at and one above 4096 cover the edges of that length. The tiny blocks
    // cannot gain: even a zero-run block needs the mask, four size bytes and one control byte, six
    // in all, against three bytes of data.
    static const std::vector<Input> inputs = {
        {"empty", {}, Kind::Incompressible},
        {"one byte", {0x02}, Kind::Incompressible},
        {"two zeros", {0, 0}, Kind::Incompressible},
        {"three zeros", {0, 0, 0}, Kind::Incompressible},
        {"zeros 4096", Bytes(4096, 0), Kind::Zeros},
        {"random 4096", Random(4096), Kind::Incompressible},
        {"text 4096", Text(4096), Kind::Repetitive},
        {"text 4095", Text(4095), Kind::Repetitive},
        {"text 4097", Text(4097), Kind::Repetitive},
        {"sparse 4095", Sparse(4095), Kind::Zeros},
        {"sparse 4096", Sparse(4096), Kind::Zeros},
        {"sparse 4097", Sparse(4097), Kind::Zeros},
        {"padded records 4096", PaddedRecords(4096), Kind::PaddedRecords},
        {"padded records 4097", PaddedRecords(4097), Kind::PaddedRecords},
        {"structured 200", Structured(200), Kind::Repetitive},
        {"structured 512", Structured(512), Kind::Repetitive},
        {"text 70000", Text(70000), Kind::Repetitive},
        {"mixed 20000", Concat({Text(6000), Random(3000, 9), Bytes(5000, 0), Sparse(6000)}), Kind::Zeros},
    };
    return inputs;
}

// A named set of codecs offered to one compress call. The order of m_entries counts, because a
// later entry wins a tie in stored size.
struct List
{
    const char* m_name;
    std::vector<CompressionAlgorithm> m_entries;
};

const std::vector<List>& Lists()
{
    // Tests take index 0 for plain zlib, 4 for lzma and 5 for plain zero runs, so new lists belong
    // at the end. The table ends with mixed lists, where the compressor has to choose between
    // candidates.
    static const std::vector<List> lists = {
        {"zlib", {{K::k_compressZlib, 0}}},
        {"zlib best", {{K::k_compressZlib, K::k_zlibLevelBest}}},
        {"zlib fast", {{K::k_compressZlib, K::k_zlibLevelFast}}},
        {"bzip2", {{K::k_compressBzip2, 0}}},
        {"lzma", {{K::k_compressLzma, 0}}},
        {"zero runs", {{K::k_compressZeroRun, 0}}},
        {"zero runs + zlib", {{K::k_compressZeroRunZlib, 0}}},
        {"zero runs + bzip2", {{K::k_compressZeroRunBzip2, 0}}},
        {"zero runs, zlib", {{K::k_compressZeroRun, 0}, {K::k_compressZlib, 0}}},
        {"all",
         {{K::k_compressZlib, 0},
          {K::k_compressBzip2, 0},
          {K::k_compressLzma, 0},
          {K::k_compressZeroRun, 0},
          {K::k_compressZeroRunZlib, 0},
          {K::k_compressZeroRunBzip2, 0}}},
        {"chains first",
         {{K::k_compressZeroRunBzip2, 0}, {K::k_compressZeroRunZlib, 0}, {K::k_compressLzma, 0}}},
    };
    return lists;
}

bool ExpectsChecksum(uint8 mask)
{
    // Gives the flag expected for a compressed block; raw blocks are checked apart and want a
    // checksum too. The chains are included although their second codec carries a check of its
    // own, and plain zlib, bzip2 and lzma give false.
    return mask == K::k_compressPkware || mask == K::k_compressZeroRun || mask == K::k_compressZeroRunZlib ||
           mask == K::k_compressZeroRunBzip2;
}

bool StartsWithZeroRuns(uint8 mask)
{
    // Covers the plain codec and both chains. On text these have no zeros to remove, so ListGains
    // does not count on them for Repetitive input.
    return mask == K::k_compressZeroRun || mask == K::k_compressZeroRunZlib ||
           mask == K::k_compressZeroRunBzip2;
}

bool IsChain(uint8 mask)
{
    // A chain feeds the zero-run output to a second codec. When that output is already tiny, as
    // for 4096 zeros, the second codec may find nothing to save.
    return mask == K::k_compressZeroRunZlib || mask == K::k_compressZeroRunBzip2;
}

/// Whether some entry of the list must shrink the input. A chain gains only
/// when the zero-run output can itself be shrunk by two bytes.
bool ListGains(const List& list, Kind kind)
{
    // One entry that must gain is enough for the list, since the compressor keeps the smallest
    // result. An empty list therefore gives false, except for PaddedRecords, where the answer does
    // not look at the list.
    auto any = [&list](auto predicate)
    { return std::any_of(list.m_entries.begin(), list.m_entries.end(), predicate); };
    switch (kind)
    {
    case Kind::Incompressible:
        return false;
    case Kind::Repetitive:
        return any([](const CompressionAlgorithm& e) { return !StartsWithZeroRuns(e.m_mask); });
    case Kind::Zeros:
        return any([](const CompressionAlgorithm& e) { return !IsChain(e.m_mask); });
    case Kind::PaddedRecords:
        return true;
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return false;
}

Bytes Decompressed(const uint8* stored, uint32 storedSize, uint32 fullSize, bool* ok)
{
    // Exactly the capacity, so that the sanitizer build sees any write past it.
    auto out = std::make_unique<uint8[]>(std::max<uint32>(fullSize, 1));
    // On entry this is the capacity, and after a successful call it is the number of bytes
    // produced. A failed call gives back an empty vector, so callers must look at ok to tell
    // failure from an empty result.
    uint32 size = fullSize;
    *ok = SComp_Decompress(out.get(), &size, stored, storedSize);
    return *ok ? Bytes(out.get(), out.get() + size) : Bytes();
}

// Says where the output lies relative to the input. In the last three layouts the two ranges share
// memory for blocks longer than the shift, so a compressor that wrote too early would destroy
// input it still has to read.
enum class Layout
{
    Separate,
    SameBuffer,
    DestBeforeSource,
    DestAfterSource,
};

// Tests loop over this array and not over the enum, so a new layout has to be added here as well
// as to LayoutName and CompressIn.
constexpr Layout k_layouts[] = {Layout::Separate, Layout::SameBuffer, Layout::DestBeforeSource,
                                Layout::DestAfterSource};

// Used for trace text, so that a failure in a nested loop names its layout.
const char* LayoutName(Layout layout)
{
    switch (layout)
    {
    case Layout::Separate:
        return "separate";
    case Layout::SameBuffer:
        return "same buffer";
    case Layout::DestBeforeSource:
        return "dest before source";
    case Layout::DestAfterSource:
        return "dest after source";
    }
    return "";
}

/// Compresses data with the buffers laid out as asked; returns the stored form.
Bytes CompressIn(Layout layout, const Bytes& data, const List& list, bool* needsChecksum, bool* ok)
{
    const uint32 size = static_cast<uint32>(data.size());
    constexpr size_t k_shift = 7;
    // The source starts at offset 7, which leaves room for an output starting 7 bytes earlier at
    // offset 0 or 7 bytes later at offset 14. The latest output ends at size + 14, one byte short
    // of the end. The extra bytes also keep the buffer non-empty for an empty block.
    Bytes buffer(size + 2 * k_shift + 1, 0xEE);
    uint8* source = buffer.data() + k_shift;
    uint8* dest = source;
    if (layout == Layout::DestBeforeSource)
    {
        dest = source - k_shift;
    }
    else if (layout == Layout::DestAfterSource)
    {
        dest = source + k_shift;
    }
    // At least one element is allocated, so an empty block still has a real destination pointer.
    Bytes separate(std::max<size_t>(size, 1));
    if (layout == Layout::Separate)
    {
        dest = separate.data();
    }
    // The overlapping layouts may overwrite this copy, which is why tests compare results with
    // their own data and never with the source buffer.
    std::copy(data.begin(), data.end(), source);
    // The capacity equals the input size, so the compressor can return the raw block but nothing
    // longer. The call replaces it with the stored size, which sets how much is copied out below.
    uint32 destSize = size;
    *ok = SComp_Compress(dest, &destSize, needsChecksum, source, size,
                         static_cast<uint32>(list.m_entries.size()), list.m_entries.data());
    return Bytes(dest, dest + destSize);
}

// ---------------------------------------------------------------- round trips

TEST(SCompTest, RoundTripsEveryListOverEveryInputAndLayout)
{
    for (const Input& input : Inputs())
    {
        const uint32 size = static_cast<uint32>(input.m_data.size());
        for (const List& list : Lists())
        {
            for (Layout layout : k_layouts)
            {
                // The trace names input, list and layout, because the same assertions run for each
                // combination of the three.
                SCOPED_TRACE(std::string(input.m_name) + " / " + list.m_name + " / " + LayoutName(layout));
                bool needsChecksum = false;
                bool ok = false;
                const Bytes stored = CompressIn(layout, input.m_data, list, &needsChecksum, &ok);
                ASSERT_TRUE(ok);
                ASSERT_LE(stored.size(), size);
                // Full size is the only sign of a raw block, since such a block has no mask byte.
                // The decoder relies on the same rule.
                if (stored.size() == size)
                {
                    EXPECT_EQ(stored, input.m_data);
                    EXPECT_TRUE(needsChecksum);
                    // The input must not be one that some entry was bound to shrink; otherwise a
                    // gain was lost.
                    EXPECT_FALSE(ListGains(list, input.m_kind));
                }
                else
                {
                    // A shorter block is never empty here: an empty input gives a stored size of
                    // 0, which equals its own size and takes the raw branch.
                    const uint8 mask = stored[0];
                    // The mask must belong to an entry the caller offered, not to a codec chosen
                    // by the compressor itself.
                    EXPECT_TRUE(std::any_of(list.m_entries.begin(), list.m_entries.end(),
                                            [&](const CompressionAlgorithm& e) { return e.m_mask == mask; }));
                    EXPECT_EQ(needsChecksum, ExpectsChecksum(mask));
                    EXPECT_NE(input.m_kind, Kind::Incompressible);
                }
                if (ListGains(list, input.m_kind))
                {
                    EXPECT_LT(stored.size(), size);
                }
                if (size == 0)
                {
                    continue; // nothing is ever read back from an empty block
                }

                bool decoded = false;
                EXPECT_EQ(Decompressed(stored.data(), static_cast<uint32>(stored.size()), size, &decoded),
                          input.m_data);
                EXPECT_TRUE(decoded);

                // In place: the stored form at the start of the block's buffer.
                Bytes inPlace(size, 0xCC);
                // The copy fits because the stored size was asserted to be at most the block size.
                // The filler behind it would show up in the comparison if the decoder left part of
                // the block unwritten.
                std::copy(stored.begin(), stored.end(), inPlace.begin());
                uint32 inPlaceSize = size;
                // Source and destination are the same pointer, so the decoder must not overwrite
                // stored bytes before it has used them.
                EXPECT_TRUE(SComp_Decompress(inPlace.data(), &inPlaceSize, inPlace.data(),
                                             static_cast<uint32>(stored.size())));
                EXPECT_EQ(inPlaceSize, size);
                EXPECT_EQ(inPlace, input.m_data);
            }
        }
    }
}

TEST(SCompTest, SmallBlocksOfEverySizeRoundTripWithEveryCodec)
{
    // Small blocks give dictionaries below liblzma's minimum and windows below
    // zlib's; none of them may stop the process.
    const Bytes text = Text(700);
    const Bytes sparse = Sparse(700);
    // Sizes go up by one as far as 80, then by 37: 117, 154 and so on to 672. The dense part
    // covers the lengths where headers and minimum windows matter most.
    for (uint32 size = 1; size <= 700; size += size < 80 ? 1 : 37)
    {
        for (const Bytes* source : {&text, &sparse})
        {
            // Each block is a prefix of one 700-byte source, so neighbouring sizes differ only by
            // what was added at the end.
            const Bytes data(source->begin(), source->begin() + size);
            for (const List& list : Lists())
            {
                SCOPED_TRACE(std::to_string(size) + " / " + list.m_name);
                bool needsChecksum = false;
                bool ok = false;
                const Bytes stored = CompressIn(Layout::Separate, data, list, &needsChecksum, &ok);
                ASSERT_TRUE(ok);
                bool decoded = false;
                // Whether a tiny block shrinks is left open; it may come back raw, and only the
                // round trip is required.
                EXPECT_EQ(Decompressed(stored.data(), static_cast<uint32>(stored.size()), size, &decoded),
                          data);
                EXPECT_TRUE(decoded);
            }
        }
    }
}

TEST(SCompTest, ConcurrentThreadsKeepTheirOwnCoderState)
{
    const std::vector<List>& lists = Lists();
    std::vector<std::thread> threads;
    // Each thread adds to its own element and the vector never grows while they run, so no lock is
    // needed.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [t, &lists, &failures]
            {
                for (int round = 0; round < 6; ++round)
                {
                    // The text length and the noise seed depend on the thread and the zero run on
                    // the round, so coder state leaking between threads would meet data of another
                    // shape.
                    const Bytes data =
                        Concat({Text(1000 + 300 * t), Bytes(500 + round * 10, 0), Random(200, t)});
                    for (const List& list : lists)
                    {
                        bool needsChecksum = false;
                        bool ok = false;
                        const Bytes stored = CompressIn(Layout::Separate, data, list, &needsChecksum, &ok);
                        bool decoded = false;
                        const Bytes back = Decompressed(stored.data(), static_cast<uint32>(stored.size()),
                                                        static_cast<uint32>(data.size()), &decoded);
                        // The terms make one bool, so a bad round trip adds exactly 1. A block
                        // that did not shrink counts as a failure too, because each list is
                        // expected to gain on this mix of text, zeros and noise.
                        failures[t] += !ok || !decoded || back != data || stored.size() >= data.size();
                    }
                    // Three rounds run on the thread's first buffer and three after it is deleted.
                    // The deletion comes between calls, when no stream of this thread is still
                    // using the memory.
                    if (round == 2)
                    {
                        System_SComp::DeleteZlibAllocBuffer(); // the next call makes a new one
                    }
                }
            });
    }
    for (std::thread& thread : threads)
    {
        // Joining comes before failures is read, so the counts are final, and before the vector of
        // threads is destroyed, because destroying a joinable std::thread ends the process.
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---------------------------------------------------------------- dispatcher rules

TEST(SCompTest, EmptyListStoresRawAndWantsChecksum)
{
    // With no entries the call gets a count of zero and a pointer that may be null, so the
    // compressor must not look at the list.
    const Bytes data = Text(300);
    for (Layout layout : k_layouts)
    {
        SCOPED_TRACE(LayoutName(layout));
        bool needsChecksum = false;
        bool ok = false;
        const Bytes stored = CompressIn(layout, data, List{"empty", {}}, &needsChecksum, &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(needsChecksum);
        // The raw block must arrive at the destination in each layout, including those where it
        // has to move by 7 bytes over itself.
        EXPECT_EQ(stored, data);
    }
}

TEST(SCompTest, FullSizeBlockIsRawWhateverItsFirstByte)
{
    // Three values are real masks and 0x40 is one that decoding rejects in a shorter block. At
    // full size none of them may be read as a mask.
    for (uint8 first : {K::k_compressZlib, K::k_compressLzma, K::k_compressZeroRun, uint8{0x40}})
    {
        Bytes block = Random(64);
        block[0] = first;
        bool ok = false;
        EXPECT_EQ(Decompressed(block.data(), 64, 64, &ok), block);
        EXPECT_TRUE(ok);
    }
    bool ok = true;
    Bytes tooLong(65, 0);
    // A stored form longer than the block cannot occur, as raw storage is the upper limit, so 65
    // bytes for a 64-byte block must fail.
    Decompressed(tooLong.data(), 65, 64, &ok);
    EXPECT_FALSE(ok);
    // Zero stored bytes for a block that is not empty leave no mask to read and must fail as well.
    Decompressed(tooLong.data(), 0, 64, &ok);
    EXPECT_FALSE(ok);
}

uint32 ZlibSize(const Bytes& data)
{
    // The 64 spare bytes let zlib finish even when the data grows, so the true size is known for
    // blocks that the compressor would store raw.
    Bytes out(data.size() + 64);
    uint32 size = static_cast<uint32>(out.size());
    // This size has no mask byte in it; the stored block is one byte longer. The last argument is
    // 0, as in the first entry of Lists(), so both give the same stream.
    System_SComp::ZlibCompress(out.data(), &size, data.data(), static_cast<uint32>(data.size()), 0);
    return size;
}

// zlib's one-call inflate, the outcome the sector decoder must give.
bool ReferenceInflate(const Bytes& in, Bytes& out)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return false;
    // Unless built with ZLIB_CONST, zlib declares next_in as a pointer to non-const data, though
    // inflate does not write through it.
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH asks for the whole stream in one call. Z_STREAM_END comes only when the data ended,
    // fitted the output and matched the Adler-32; bytes after the trailer stay unread and do no
    // harm.
    const int result = inflate(&stream, Z_FINISH);
    // The buffer is cut to what was written even on failure, so its size means something only when
    // the result is true.
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return result == Z_STREAM_END;
}

// The sector decoder against zlib itself on intact, damaged and oddly
// framed streams and on output buffers that fit exactly, barely not, or
// loosely: success, failure and the output size must agree every time.
TEST(SCompTest, ZlibSectorDecodingGivesZlibsOwnOutcome)
{
    const Bytes plain = Text(5000);
    Bytes packed(plain.size() + 64);
    uLongf packedSize = static_cast<uLongf>(packed.size());
    ASSERT_EQ(compress2(packed.data(), &packedSize, plain.data(), static_cast<uLong>(plain.size()), 6), Z_OK);
    packed.resize(packedSize);
    // Each change works on a fresh copy, so the damage of one case never reaches the next.
    const auto with = [&](auto change)
    {
        Bytes copy = packed;
        change(copy);
        return copy;
    };
    const struct
    {
        const char* name;
        Bytes in;
    } streams[] = {
        {"intact", packed},
        {"trailing bytes", with(
                               [](Bytes& b) {
                                   b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7});
                               })},
        {"wrong Adler-32", with([](Bytes& b) { b.back() ^= 0x01; })},
        {"Adler-32 cut short", with([](Bytes& b) { b.resize(b.size() - 2); })},
        {"cut in the data", with([](Bytes& b) { b.resize(b.size() / 2); })},
        {"bad header check", with([](Bytes& b) { b[1] ^= 0x01; })},
        // 0x78 0xBB: a valid header check with the preset-dictionary flag,
        // followed by the dictionary's identifier.
        {"preset dictionary", with(
                                  [](Bytes& b)
                                  {
                                      // The two header bytes, read as one big-endian number, must
                                      // be a multiple of 31: 0x78BB is 30907, which is 31 times
                                      // 997. Bit 0x20 of the second byte makes inflate ask for a
                                      // dictionary, so it never reaches the end of the stream.
                                      b[0] = 0x78;
                                      b[1] = 0xBB;
                                      b.insert(b.begin() + 2, {0, 0, 0, 1});
                                  })},
        {"damaged data", with([](Bytes& b) { b[b.size() / 3] ^= 0x5A; })},
        {"empty", Bytes{}},
        {"header only", Bytes(packed.begin(), packed.begin() + 2)},
    };
    for (const auto& stream : streams)
    {
        // The rooms are 4999, 5000, 5001 and 10000 bytes. At 5000 the output is full before the
        // trailer is read, and the decoder must still go on to check the trailer.
        for (size_t room : {plain.size() - 1, plain.size(), plain.size() + 1, plain.size() * 2})
        {
            SCOPED_TRACE(std::string(stream.name) + ", room " + std::to_string(room));
            Bytes expected(room);
            const bool expectedOk = ReferenceInflate(stream.in, expected);
            Bytes out(room);
            uint32 size = static_cast<uint32>(room);
            const bool ok = System_SComp::ZlibDecompress(out.data(), &size, stream.in.data(),
                                                         static_cast<uint32>(stream.in.size()));
            // The outcome is compared with zlib itself and not with a written expectation, so the
            // table needs no column for it.
            ASSERT_EQ(ok, expectedOk);
            if (ok)
            {
                out.resize(size);
                EXPECT_EQ(out, expected);
                // A stream that decodes must also give the original text; agreeing with zlib on
                // other content would not be enough.
                EXPECT_EQ(out, plain);
            }
        }
    }
}

TEST(SCompTest, EveryStageMustSaveTwoBytes)
{
    // Blocks that zlib shrinks by exactly one and by exactly two bytes.
    bool foundOne = false;
    bool foundTwo = false;
    // The mask byte takes one byte of any saving. For a 150-byte block, zlib output of 149 plus
    // the mask makes 150 and the block stays raw, while 148 plus the mask makes 149 and is stored.
    for (uint32 size = 120; size < 200 && !(foundOne && foundTwo); ++size)
    {
        for (uint32 repeated = 0; repeated < size && !(foundOne && foundTwo); ++repeated)
        {
            Bytes data = Random(size, size);
            // A longer run of one letter in front of the noise lets zlib save more. Stepping its
            // length by one moves the saving slowly enough to meet both wanted values.
            std::fill(data.begin(), data.begin() + repeated, uint8{'a'});
            const uint32 zlibSize = ZlibSize(data);
            // Goes on only for a saving of exactly one or exactly two bytes that has not been seen
            // yet.
            if ((zlibSize != size - 1 || foundOne) && (zlibSize != size - 2 || foundTwo))
            {
                continue;
            }
            SCOPED_TRACE("size " + std::to_string(size) + ", zlib " + std::to_string(zlibSize));
            bool needsChecksum = false;
            bool ok = false;
            // The first list must use the same zlib setting as ZlibSize, or the size measured
            // above would not predict this result.
            const Bytes stored = CompressIn(Layout::Separate, data, Lists()[0], &needsChecksum, &ok);
            ASSERT_TRUE(ok);
            if (zlibSize == size - 1)
            {
                foundOne = true;
                EXPECT_EQ(stored, data);
                EXPECT_TRUE(needsChecksum);
            }
            else
            {
                foundTwo = true;
                EXPECT_EQ(stored.size(), size - 1);
                EXPECT_EQ(stored[0], K::k_compressZlib);
                EXPECT_FALSE(needsChecksum);
            }
        }
    }
    // Without this check the test would pass silently if the search met neither case.
    EXPECT_TRUE(foundOne && foundTwo);
}

TEST(SCompTest, EqualStoredSizesGoToTheLaterEntry)
{
    // Find a block that zero runs and zlib store in the same size.
    for (uint32 repeats = 1; repeats < 12; ++repeats)
    {
        // Repeated letters favour zlib and long zero stretches favour the zero-run codec, so
        // varying both counts brings the two sizes together.
        for (uint32 zeros = 3; zeros < 60; ++zeros)
        {
            Bytes data;
            for (uint32 i = 0; i < repeats; ++i)
            {
                data.insert(data.end(), {'k', 'v', 'a'});
            }
            data.insert(data.end(), zeros, 0);
            data.push_back('!');

            Bytes zeroRun(data.size());
            uint32 zeroRunSize = static_cast<uint32>(data.size()) - 1;
            System_SComp::RLEZeroCompress(zeroRun.data(), &zeroRunSize, data.data(),
                                          static_cast<uint32>(data.size()), 0);
            const uint32 zlibSize = ZlibSize(data);
            // Equal sizes alone are not enough: both results must also save two bytes, or the
            // block would be stored raw and no tie would have to be settled.
            if (zeroRunSize != zlibSize || zlibSize + 2 > data.size())
            {
                continue;
            }
            // Both orders are tried on the same block, which shows that position decides the tie
            // and not a preference for one codec.
            for (bool zlibLast : {true, false})
            {
                const List list{"tie", zlibLast ? std::vector<CompressionAlgorithm>{{K::k_compressZeroRun, 0},
                                                                                    {K::k_compressZlib, 0}}
                                                : std::vector<CompressionAlgorithm>{
                                                      {K::k_compressZlib, 0}, {K::k_compressZeroRun, 0}}};
                for (Layout layout : k_layouts)
                {
                    bool needsChecksum = false;
                    bool ok = false;
                    const Bytes stored = CompressIn(layout, data, list, &needsChecksum, &ok);
                    ASSERT_TRUE(ok);
                    ASSERT_EQ(stored.size(), zlibSize + 1);
                    EXPECT_EQ(stored[0], zlibLast ? K::k_compressZlib : K::k_compressZeroRun);
                    // The flag must follow the winner: false when zlib wins, true when zero runs
                    // win.
                    EXPECT_EQ(needsChecksum, !zlibLast);
                    bool decoded = false;
                    EXPECT_EQ(Decompressed(stored.data(), static_cast<uint32>(stored.size()),
                                           static_cast<uint32>(data.size()), &decoded),
                              data);
                }
            }
            // One tie is enough. Leaving the loops without finding one reaches the failure below.
            return;
        }
    }
    FAIL() << "no block with equal sizes found";
}

TEST(SCompTest, TheSmallestEntryWins)
{
    // Zero runs beat zlib on a block of zeros with a few stray bytes; zlib
    // beats zero runs on text.
    const Bytes sparse = Sparse(4096);
    const Bytes text = Text(4096);
    const List list{"both", {{K::k_compressZlib, 0}, {K::k_compressZeroRun, 0}, {K::k_compressBzip2, 0}}};
    for (const Bytes* data : {&sparse, &text})
    {
        // Holds what each entry stores when offered alone. An entry that cannot gain counts with
        // the full 4096 bytes.
        uint32 sizes[3];
        for (int i = 0; i < 3; ++i)
        {
            bool needsChecksum = false;
            bool ok = false;
            sizes[i] = static_cast<uint32>(
                CompressIn(Layout::Separate, *data, List{"one", {list.m_entries[i]}}, &needsChecksum, &ok)
                    .size());
        }
        bool needsChecksum = false;
        bool ok = false;
        const Bytes stored = CompressIn(Layout::Separate, *data, list, &needsChecksum, &ok);
        // Offering the entries together must give exactly the best single size, so trying one
        // codec may not spoil the source or the best result so far for the next.
        EXPECT_EQ(stored.size(), *std::min_element(sizes, sizes + 3));
    }
}

// Clears the error stack on entry, so the record found later comes from this block, and again on
// exit. The destructor also runs when a fatal assertion leaves the test early.
struct ErrorStackReset
{
    ErrorStackReset() { Quorvane::File::SetLastErrorStack(nullptr); }
    ~ErrorStackReset() { Quorvane::File::SetLastErrorStack(nullptr); }
};

TEST(SCompTest, UnrecognisedMasksFailWithTheMaskOnTheErrorStack)
{
    const Bytes data = Text(500);
    // Several values contain the bits of a valid mask, such as 0x03 and 0x82 with 0x02 inside, so
    // a mask has to match as a whole and not bit by bit. The two chain masks 0x22 and 0x30 are
    // left out because they are valid.
    for (uint8 mask : {0x00, 0x01, 0x03, 0x04, 0x28, 0x32, 0x40, 0x42, 0x80, 0x82, 0xFF})
    {
        SCOPED_TRACE(static_cast<int>(mask));
        {
            ErrorStackReset reset;
            // A good entry first: the bad one still fails the call.
            const List list{"bad", {{K::k_compressZlib, 0}, {mask, 0}}};
            bool needsChecksum = false;
            bool ok = true;
            CompressIn(Layout::Separate, data, list, &needsChecksum, &ok);
            EXPECT_FALSE(ok);
            const Quorvane::Debug::ErrorStackRecord* head = Quorvane::File::GetLastErrorStack();
            ASSERT_NE(head, nullptr);
            EXPECT_EQ(head->m_code, mask);
            EXPECT_EQ(head->m_category, 4);
            EXPECT_STREQ(head->m_text, "System_SComp::Compress - Unrecognized Compression Type");
        }
        {
            ErrorStackReset reset;
            Bytes stored = data;
            stored[0] = mask;
            bool ok = true;
            // The stored size of 100 is below the block size of 500, so the first byte is read as
            // a mask. With all 500 bytes the block would pass as raw.
            Decompressed(stored.data(), 100, static_cast<uint32>(data.size()), &ok);
            EXPECT_FALSE(ok);
            const Quorvane::Debug::ErrorStackRecord* head = Quorvane::File::GetLastErrorStack();
            ASSERT_NE(head, nullptr);
            EXPECT_EQ(head->m_code, mask);
            EXPECT_EQ(head->m_category, 4);
            EXPECT_STREQ(head->m_text, "System_SComp::Decompress - Unrecognized Compression Type");
        }
    }
}

TEST(SCompTest, ArenaServesSmallBlocksAndPassesLargeOnesToTheHeap)
{
    System_SComp::ZlibAllocBuffer* arena = System_SComp::GetThreadSafeZlibAllocBuffer();
    // Starts from an empty arena, whatever earlier calls on this thread left in use. Moving the
    // cursor back gives up all earlier blocks, so no zlib stream may be alive here.
    arena->m_cursor = arena->m_storage;
    auto inArena = [arena](void* p)
    {
        auto* b = static_cast<uint8*>(p);
        // The end is exclusive: a pointer just past the storage belongs to no block in it.
        return b >= arena->m_storage && b < arena->m_storage + System_SComp::k_zlibArenaBytes;
    };
    // The arguments follow zlib's allocator form, item count and item size, so this asks for 21
    // bytes.
    void* first = System_SComp::ZlibAlloc(arena, 3, 7);
    void* second = System_SComp::ZlibAlloc(arena, 1, 100);
    void* large = System_SComp::ZlibAlloc(arena, 1, 400000);
    EXPECT_TRUE(inArena(first));
    EXPECT_TRUE(inArena(second));
    EXPECT_FALSE(inArena(large));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % 16, 0u);
    // The second block must start beyond the 21 bytes of the first, so the two cannot overlap. Its
    // alignment to 16 has to come from rounding, as 21 is not a multiple of 16.
    EXPECT_GE(static_cast<uint8*>(second) - static_cast<uint8*>(first), 21);
    // Writes the whole block, so that a heap block smaller than requested would be noticed under a
    // memory checker.
    std::memset(large, 0x5A, 400000);
    // The same function gets an arena block, a heap block and null, and has to tell them apart
    // from the pointer.
    System_SComp::ZlibFree(arena, first);
    System_SComp::ZlibFree(arena, large);
    System_SComp::ZlibFree(arena, nullptr);
}

// ---------------------------------------------------------------- zero runs

TEST(SCompTest, ZeroRunStoredFormsAreExact)
{
    struct Case
    {
        const char* m_name;
        Bytes m_data;
        Bytes m_stored;
    };
    // The stored form is the mask, the full size as four big-endian bytes, then control bytes. A
    // control from 0x80 up copies its low seven bits plus 1 literal bytes; a lower one writes its
    // value plus 3 zeros. Here 0x82 copies three letters and 0x07 writes ten zeros.
    Bytes abc = {'a', 'b', 'c'};
    abc.insert(abc.end(), 10, 0);
    Bytes zeros4096 = {K::k_compressZeroRun, 0x00, 0x00, 0x10, 0x00};
    // 31 controls of 0x7F give 31 times 130, or 4030 zeros. The final 0x3F is 63 and adds 66,
    // which makes 4096.
    zeros4096.insert(zeros4096.end(), 31, 0x7F);
    zeros4096.push_back(0x3F);
    // A literal of 129 bytes is split 1 + 128; three trailing bytes go out as
    // one longest literal that the decoder cuts.
    Bytes literal129 = Random(129, 1);
    // Removes zeros from the noise so that the 129 bytes form one literal and no zero run can
    // split it.
    std::replace(literal129.begin(), literal129.end(), uint8{0}, uint8{1});
    Bytes literalData = Concat({literal129, Bytes(40, 0), {9, 0, 8}});
    // The size byte 172 is 129 + 40 + 3. Control 0x80 takes the first literal byte and 0xFF the
    // other 128; the 37 added below stands for the 40 zeros.
    Bytes literalStored = {K::k_compressZeroRun, 0, 0, 0, 172, 0x80, literal129[0], 0xFF};
    literalStored.insert(literalStored.end(), literal129.begin() + 1, literal129.end());
    literalStored.insert(literalStored.end(), {37, 0xFF, 9, 0, 8});
    // 131 zeros: 3 + 128; two trailing zeros: one longest zero run.
    Bytes zeros131 = Concat({{7}, Bytes(131, 0), {7, 7, 7, 7}, Bytes(2, 0)});
    // The size 138 is 1 + 131 + 4 + 2. Splitting the run as 130 + 1 would leave a rest below the
    // shortest zero run of 3, so it goes out as 0x00 for 3 zeros and 125 for 128.
    const Bytes zeros131Stored = {
        K::k_compressZeroRun, 0, 0, 0, 138, 0x80, 7, 0x00, 125, 0x83, 7, 7, 7, 7, 0x7F};

    const Case cases[] = {
        {"abc and ten zeros",
         abc,
         {K::k_compressZeroRun, 0x00, 0x00, 0x00, 0x0D, 0x82, 0x61, 0x62, 0x63, 0x07}},
        {"4096 zeros", Bytes(4096, 0), zeros4096},
        {"129-byte literal", literalData, literalStored},
        {"131 zeros", zeros131, zeros131Stored},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        bool needsChecksum = false;
        bool ok = false;
        const Bytes stored = CompressIn(Layout::Separate, c.m_data, Lists()[5], &needsChecksum, &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(needsChecksum);
        EXPECT_EQ(stored, c.m_stored);
        bool decoded = false;
        // Decodes the expected bytes and not the encoder's output, so the decoder is tested even
        // when the encoder differs.
        EXPECT_EQ(Decompressed(c.m_stored.data(), static_cast<uint32>(c.m_stored.size()),
                               static_cast<uint32>(c.m_data.size()), &decoded),
                  c.m_data);
    }
}

TEST(SCompTest, ZeroRunEncoderRoundTripsAtEveryRunBoundary)
{
    // The lengths lie around the limits of one control, 128 literal bytes and 130 zeros, and
    // around twice those limits, where a split leaves a short rest.
    for (uint32 literal : {0u, 1u, 2u, 3u, 4u, 127u, 128u, 129u, 130u, 257u, 258u})
    {
        for (uint32 zeros : {0u, 1u, 2u, 3u, 4u, 129u, 130u, 131u, 132u, 133u, 134u, 260u, 263u, 264u})
        {
            for (uint32 tail : {0u, 1u, 2u, 3u, 4u})
            {
                if (literal + zeros + tail == 0)
                {
                    continue; // an empty block never reaches the codecs
                }
                Bytes data = Concat({Random(literal, literal), Bytes(zeros, 0), Random(tail, tail + 100)});
                // Only the leading literal is cleared of zeros, so its length is exact. The tail
                // may hold zeros and may even extend the run before it.
                std::replace(data.begin(), data.begin() + literal, uint8{0}, uint8{0x33});
                const uint32 size = static_cast<uint32>(data.size());
                // Room enough that the encoder never gives up.
                Bytes encoded(size + size / 64 + 16);
                uint32 encodedSize = static_cast<uint32>(encoded.size());
                System_SComp::RLEZeroCompress(encoded.data(), &encodedSize, data.data(), size, 0);
                // A result strictly below the room shows that the encoder finished and was not
                // stopped by the limit.
                ASSERT_LT(encodedSize, encoded.size());
                Bytes decoded(std::max<uint32>(size, 1));
                uint32 decodedSize = size;
                ASSERT_TRUE(System_SComp::RLEZeroDecompress(decoded.data(), &decodedSize, encoded.data(),
                                                            encodedSize))
                    << literal << " " << zeros << " " << tail;
                // Cutting to the reported size makes a wrong size fail the comparison too.
                decoded.resize(decodedSize);
                EXPECT_EQ(decoded, data) << literal << " " << zeros << " " << tail;
            }
        }
    }
}

TEST(SCompTest, ZeroRunDecoderCutsRunsAndRejectsShortStreams)
{
    struct Case
    {
        const char* m_name;
        Bytes m_stream;
        uint32 m_capacity;
        bool m_ok;
        Bytes m_out;
    };
    // The streams begin at the size field, without a mask. A control is cut to what the size still
    // allows before the input is checked: with size 3, 0xFF and three bytes pass, but with size 5,
    // 0x84 needs five bytes, finds two and fails.
    const Case cases[] = {
        {"longest literal cut to 3", {0, 0, 0, 3, 0xFF, 'x', 'y', 'z'}, 16, true, {'x', 'y', 'z'}},
        {"longest zero run cut to 2", {0, 0, 0, 2, 0x7F}, 16, true, {0, 0}},
        {"shortest zero run then literal",
         {0, 0, 0, 6, 0x00, 0x82, 'x', 'y', 'z'},
         6,
         true,
         {0, 0, 0, 'x', 'y', 'z'}},
        {"controls after the end are cut to nothing", {0, 0, 0, 3, 0x00, 0xFF, 0x7F}, 3, true, {0, 0, 0}},
        {"empty block", {0, 0, 0, 0, 0x7F}, 4, true, {}},
        {"stream ends before the size", {0, 0, 0, 10, 0x82, 'a', 'b', 'c'}, 16, false, {}},
        {"only the size", {0, 0, 0, 4}, 16, false, {}},
        {"literal bytes cut off", {0, 0, 0, 5, 0x84, 'a', 'b'}, 16, false, {}},
        {"size above the capacity", {0, 0, 0, 5, 0x01}, 4, false, {}},
        {"huge size", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 64, false, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        // The buffer has exactly the stated capacity, at least one byte, so a run that is not cut
        // would write outside it.
        auto out = std::make_unique<uint8[]>(std::max<uint32>(c.m_capacity, 1));
        uint32 size = c.m_capacity;
        const bool ok = System_SComp::RLEZeroDecompress(out.get(), &size, c.m_stream.data(),
                                                        static_cast<uint32>(c.m_stream.size()));
        EXPECT_EQ(ok, c.m_ok);
        if (ok)
        {
            EXPECT_EQ(Bytes(out.get(), out.get() + size), c.m_out);
        }

        // The same through the dispatcher, as mask 0x20.
        Bytes stored = Concat({{K::k_compressZeroRun}, c.m_stream});
        // The dispatcher reads a mask only in a block shorter than the capacity; at equal size it
        // would return the bytes raw. Cases such as the empty block, six stored bytes for a
        // capacity of 4, therefore run only directly.
        if (stored.size() < c.m_capacity)
        {
            bool decoded = false;
            const Bytes back =
                Decompressed(stored.data(), static_cast<uint32>(stored.size()), c.m_capacity, &decoded);
            EXPECT_EQ(decoded, c.m_ok);
            EXPECT_EQ(back, c.m_ok ? c.m_out : Bytes());
        }
    }
}

// ---------------------------------------------------------------- LZMA container

TEST(SCompTest, LzmaContainerHeaderIsPinned)
{
    const Bytes data = Text(4096);
    // Starts as true so that the false expected below has to be written by the call.
    bool needsChecksum = true;
    bool ok = false;
    const Bytes stored = CompressIn(Layout::Separate, data, Lists()[4], &needsChecksum, &ok);
    ASSERT_TRUE(ok);
    ASSERT_GT(stored.size(), 15u);
    EXPECT_FALSE(needsChecksum);
    const Bytes header(stored.begin(), stored.begin() + 15);
    // After the mask and a zero byte comes the property byte 0x5D, 93, which is lc 3 + 9 times lp
    // 0 + 45 times pb 2. Then follow the dictionary size 0x2000, 8192, in four bytes and the data
    // size 0x1000, 4096, in eight, both little-endian.
    EXPECT_EQ(header, (Bytes{0x12, 0x00, 0x5D, 0x00, 0x20, 0x00, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0}));

    struct Rule
    {
        Quorvane::uint64 m_size;
        uint32 m_dictionary;
    };
    // The dictionary is the smallest power of two strictly above the size, capped at 2^26. So 4095
    // gives 4096, but 4096 gives 8192. The last size does not fit 32 bits and would show a
    // truncated argument.
    for (const Rule& rule :
         {Rule{0, 1}, Rule{1, 2}, Rule{100, 128}, Rule{4095, 4096}, Rule{4096, 8192},
          Rule{(1u << 25) + 1, 1u << 26}, Rule{1u << 26, 1u << 26}, Rule{1ull << 40, 1u << 26}})
    {
        EXPECT_EQ(System_SComp::LzmaDictionarySize(rule.m_size), rule.m_dictionary) << rule.m_size;
    }
}

TEST(SCompTest, LzmaContainerRejectsBadHeaders)
{
    const Bytes data = Text(3000);
    bool needsChecksum = false;
    bool ok = false;
    const Bytes good = CompressIn(Layout::Separate, data, Lists()[4], &needsChecksum, &ok);
    ASSERT_EQ(good[0], K::k_compressLzma);
    struct Case
    {
        const char* m_name;
        size_t m_offset;
        uint8 m_value;
    };
    // Offsets count from the mask byte, so the size field covers 7 to 14. The size 3000 is 0x0BB8,
    // and changing byte 8 makes it 0x0CB8, 3256, or 0x0AB8, 2744. The largest property byte is 8 +
    // 36 + 180, or 224, and 13 means lc 4 with lp 1, a sum of 5.
    const Case cases[] = {
        {"first header byte not zero", 1, 0x01},
        {"properties above 224", 2, 225},
        {"properties 255", 2, 255},
        {"lc + lp above 4", 2, 4 + 9 * 1},
        {"size above the capacity", 8, 0x0C},
        {"size below the data", 8, 0x0A},
        {"size huge", 14, 0x7F},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        Bytes bad = good;
        bad[c.m_offset] = c.m_value;
        bool decoded = true;
        Decompressed(bad.data(), static_cast<uint32>(bad.size()), static_cast<uint32>(data.size()), &decoded);
        EXPECT_FALSE(decoded);
    }
    // Leaves out the last byte of the 15-byte header, so the size field is incomplete and no data
    // follows.
    Bytes shortHeader(good.begin(), good.begin() + 14);
    bool decoded = true;
    Decompressed(shortHeader.data(), 14, static_cast<uint32>(data.size()), &decoded);
    EXPECT_FALSE(decoded);
}

// ---------------------------------------------------------------- damaged input

struct Damage
{
    const char* m_name;
    uint8 m_mask;
    Bytes m_data;
    // True where zlib's Adler-32 or bzip2's CRC guards the content. A chain inherits the check of
    // its second codec, while lzma and plain zero runs have none here.
    bool m_detectsChange; // an integrity check covers the data
};

std::vector<Damage> Damages()
{
    // Zero-run masks get the padded records because text would not shrink with them; the block
    // would then be raw and carry no mask to damage.
    const Bytes text = Text(1500);
    const Bytes padded = PaddedRecords(1500);
    return {
        {"zlib", K::k_compressZlib, text, true},
        {"bzip2", K::k_compressBzip2, text, true},
        {"lzma", K::k_compressLzma, text, false},
        {"zero runs", K::k_compressZeroRun, padded, false},
        {"zero runs + zlib", K::k_compressZeroRunZlib, padded, true},
        {"zero runs + bzip2", K::k_compressZeroRunBzip2, padded, true},
    };
}

/// Decodes a damaged block into a buffer of exactly the capacity plus a guard
/// zone; returns false when the guard was touched.
bool DecodeDamaged(const Bytes& stored, uint32 capacity, bool* ok, Bytes* out)
{
    constexpr size_t k_guard = 32;
    auto buffer = std::make_unique<uint8[]>(capacity + k_guard);
    // The pattern fills the output area and the 32 guard bytes behind it. The decoder is told only
    // the capacity, so a guard byte that changed means a write past the end.
    std::memset(buffer.get(), 0xCD, capacity + k_guard);
    uint32 size = capacity;
    *ok = SComp_Decompress(buffer.get(), &size, stored.data(), static_cast<uint32>(stored.size()));
    *out = *ok ? Bytes(buffer.get(), buffer.get() + size) : Bytes();
    // The result speaks only of memory bounds, and whether decoding succeeded is reported through
    // ok. A success must also report a size within the capacity.
    return std::all_of(buffer.get() + capacity, buffer.get() + capacity + k_guard,
                       [](uint8 byte) { return byte == 0xCD; }) &&
           (!*ok || size <= capacity);
}

TEST(SCompTest, TruncatedBlocksFailInEveryDecoder)
{
    for (const Damage& damage : Damages())
    {
        SCOPED_TRACE(damage.m_name);
        bool needsChecksum = false;
        bool ok = false;
        const Bytes stored = CompressIn(Layout::Separate, damage.m_data, List{"one", {{damage.m_mask, 0}}},
                                        &needsChecksum, &ok);
        // Makes sure that the block was really compressed by this codec; a raw block would test
        // nothing below.
        ASSERT_EQ(stored[0], damage.m_mask);
        // Cuts range from the mask alone to one byte missing. Each is shorter than the block, so
        // none can pass as raw.
        for (size_t cut = 1; cut < stored.size(); ++cut)
        {
            const Bytes truncated(stored.begin(), stored.begin() + cut);
            bool decoded = false;
            Bytes out;
            ASSERT_TRUE(DecodeDamaged(truncated, static_cast<uint32>(damage.m_data.size()), &decoded, &out))
                << cut;
            // A cut that leaves every needed byte may decode, but only to the block.
            EXPECT_TRUE(!decoded || out == damage.m_data) << cut;
        }
    }
}

TEST(SCompTest, ChangedBytesNeverCrashOrOverrun)
{
    for (const Damage& damage : Damages())
    {
        SCOPED_TRACE(damage.m_name);
        bool needsChecksum = false;
        bool ok = false;
        const Bytes stored = CompressIn(Layout::Separate, damage.m_data, List{"one", {{damage.m_mask, 0}}},
                                        &needsChecksum, &ok);
        ASSERT_EQ(stored[0], damage.m_mask);
        const uint32 size = static_cast<uint32>(damage.m_data.size());
        // Position 0 is left alone, because another mask would hand the data to a different
        // decoder.
        for (size_t position = 1; position < stored.size(); ++position)
        {
            // Flips the lowest bit, the highest bit and the whole byte. None of the values is
            // zero, so the byte really changes each time.
            for (uint8 flip : {uint8{0x01}, uint8{0x80}, uint8{0xFF}})
            {
                Bytes changed = stored;
                changed[position] ^= flip;
                bool decoded = false;
                Bytes out;
                ASSERT_TRUE(DecodeDamaged(changed, size, &decoded, &out)) << position;
                // Without an integrity check a changed byte may decode to other content, and then
                // only the memory bounds are tested. With one, a change may go unnoticed only if
                // the output is still right.
                if (damage.m_detectsChange)
                {
                    EXPECT_TRUE(!decoded || out == damage.m_data) << position;
                }
            }
        }
    }
}

TEST(SCompTest, OutputLargerThanTheCapacityFails)
{
    for (const Damage& damage : Damages())
    {
        SCOPED_TRACE(damage.m_name);
        bool needsChecksum = false;
        bool ok = false;
        const Bytes stored = CompressIn(Layout::Separate, damage.m_data, List{"one", {{damage.m_mask, 0}}},
                                        &needsChecksum, &ok);
        // One more than the stored size is the smallest capacity at which the block still reaches
        // its codec, since an equal size means raw. The last value is a single byte too small.
        for (uint32 capacity :
             {static_cast<uint32>(stored.size()) + 1, static_cast<uint32>(damage.m_data.size()) / 2,
              static_cast<uint32>(damage.m_data.size()) - 1})
        {
            bool decoded = true;
            Bytes out;
            EXPECT_TRUE(DecodeDamaged(stored, capacity, &decoded, &out)) << capacity;
            EXPECT_FALSE(decoded) << capacity;
        }
    }
}

// ---------------------------------------------------------------- streams made by Python

Bytes FromHex(const std::string& hex)
{
    Bytes out;
    // Reads two digits at a time and leaves out a last digit without a partner. A pair that does
    // not start with a hex digit makes std::stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        out.push_back(static_cast<uint8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Prints one line per stream: a name, the data in hex and the stored block in hex, mask included.
// The streams use window sizes and lzma properties that the encoder here may never choose. The
// FORMAT_ALONE header has the layout of the container after its zero byte but marks the size as
// unknown, while lzma_block writes the real one. Zero-run blocks that would not shrink are left
// out.
constexpr const char* k_pythonFixtures = R"PY(
import bz2, lzma, random, struct, sys, zlib

def zero_runs(data):
    # A plain encoder of the zero-run form: literals of at most 128 bytes,
    # zero runs of 3 to 130, no cut runs at the end.
    out = bytearray(struct.pack(">I", len(data)))
    i = 0
    literal = bytearray()
    def flush():
        while literal:
            part = literal[:128]
            del literal[:128]
            out.append(0x80 | (len(part) - 1))
            out.extend(part)
    while i < len(data):
        j = i
        while j < len(data) and data[j] == 0 and j - i < 130:
            j += 1
        if j - i >= 3:
            flush()
            out.append(j - i - 3)
            i = j
        else:
            literal.append(data[i])
            i += 1
    flush()
    return bytes(out)

def lzma_block(data, filters, size):
    raw = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
    f = filters[0]
    props = f["lc"] + 9 * f["lp"] + 45 * f["pb"]
    return bytes([0x12, 0, props]) + struct.pack("<IQ", f["dict_size"], size) + raw

r = random.Random(7)
words = [b"install ", b"sector ", b"the ", b"archive ", b"data\n", b"0042 "]
text = b"".join(r.choice(words) for _ in range(900))[:4000]
sparse = bytearray(3000)
for k in range(0, 3000, 97):
    sparse[k:k + 5] = r.randbytes(5)
sparse = bytes(sparse)
mixed = text[:1200] + r.randbytes(300) + bytes(900) + sparse[:800]

for name, data in (("text", text), ("sparse", sparse), ("mixed", mixed)):
    for level in (1, 6, 9):
        for wbits in (9, 12, 15):
            c = zlib.compressobj(level, zlib.DEFLATED, wbits)
            print("zlib-%s-%d-%d" % (name, level, wbits), data.hex(), (b"\x02" + c.compress(data) + c.flush()).hex())
    for level in (1, 9):
        print("bzip2-%s-%d" % (name, level), data.hex(), (b"\x10" + bz2.compress(data, level)).hex())
    alone = lzma.compress(data, format=lzma.FORMAT_ALONE)
    print("lzma-alone-%s" % name, data.hex(), (b"\x12\x00" + alone).hex())
    for lc, lp, pb in ((3, 0, 2), (0, 2, 0), (4, 0, 4), (1, 3, 1)):
        filters = [{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": 1 << 16}]
        print("lzma-raw-%s-%d%d%d" % (name, lc, lp, pb), data.hex(), lzma_block(data, filters, len(data)).hex())
    z = zero_runs(data)
    if len(z) + 1 >= len(data):
        continue
    print("zero-runs-%s" % name, data.hex(), (b"\x20" + z).hex())
    print("zero-runs-zlib-%s" % name, data.hex(), (b"\x22" + zlib.compress(z)).hex())
    print("zero-runs-bzip2-%s" % name, data.hex(), (b"\x30" + bz2.compress(z)).hex())
)PY";

TEST(SCompTest, DecodesStreamsMadeByPythonsModules)
{
    QuorvaneTest::TempDir dir("scomp");
    ASSERT_TRUE(dir.Ok());
    const std::string script = dir / "fixtures.py";
    {
        // The inner scope closes the file, so the script is written out in full before Python
        // opens it.
        std::ofstream file(script);
        file << k_pythonFixtures;
    }
    std::string output;
    // Needs a working python3 on the machine; without it the test fails and is not skipped.
    ASSERT_TRUE(QuorvaneTest::RunShell("python3 " + script, &output));

    std::istringstream lines(output);
    std::string name;
    std::string dataHex;
    std::string storedHex;
    int streams = 0;
    // Splitting on white space works because the names have no blanks and no hex field is empty.
    // The loop ends at the first incomplete triple.
    while (lines >> name >> dataHex >> storedHex)
    {
        SCOPED_TRACE(name);
        const Bytes data = FromHex(dataHex);
        const Bytes stored = FromHex(storedHex);
        // A block as long as its data would be taken as raw, so the codec under test would never
        // run.
        ASSERT_LT(stored.size(), data.size());
        bool decoded = false;
        EXPECT_EQ(Decompressed(stored.data(), static_cast<uint32>(stored.size()),
                               static_cast<uint32>(data.size()), &decoded),
                  data);
        EXPECT_TRUE(decoded);
        ++streams;
    }
    // If the script printed nothing, the loop would check nothing, and this turns that into a
    // failure.
    EXPECT_GT(streams, 0);
}
} // namespace
