// The delta layer's read side: files stored as patches against a base in an
// archive of lower priority read back as the exact target, in every patch
// form and storage; chains of deltas rebuild level by level; partial reads
// rebuild once; damaged patches and missing bases fail with a text and no
// assertion; the sector table of a patch longer than its target is sized for
// the patch; and reservations cover every stored form of a patch.
#include "Packages/Kavra/IOHandler.h"
#include "Packages/Kavra/Kvastack_Delta.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/WriteTestSupport.h"
#include "Packages/Util/Patch/PatchTestSupport.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Util/Patch/Patch.h"
#include "Support/FaultLayer.h"
#include "Support/PatchArchiveFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;
using Quorvane::Util::Digest;
using System_Kavra::DeltaData;

std::string ErrorText()
{
    return Quorvane::Debug::ErrorStackAsText(Quorvane::File::GetLastErrorStack());
}

Bytes RandomBytes(size_t size, uint32 seed)
{
    std::mt19937 random(seed);
    Bytes out(size);
    for (uint8& b : out)
        b = static_cast<uint8>(random());
    return out;
}

/// A newer version of data: some bytes changed, some inserted, a tail cut.
Bytes Edit(const Bytes& data, uint32 seed)
{
    Bytes out = data;
    for (size_t i = seed % 97; i < out.size(); i += 613)
        out[i] = static_cast<uint8>(out[i] + seed);
    const Bytes insert = PatternBytes(300, seed);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.size() / 3), insert.begin(), insert.end());
    out.erase(out.end() - static_cast<std::ptrdiff_t>(out.size() / 10), out.end());
    return out;
}

/// Counts level applications while it lives.
class ApplyCounter
{
public:
    ApplyCounter()
    {
        s_count = 0;
        DeltaData::ApplyPatch = &Count;
    }
    ~ApplyCounter() { DeltaData::ApplyPatch = &Quorvane::Patch::Apply; }
    ApplyCounter(const ApplyCounter&) = delete;
    ApplyCounter& operator=(const ApplyCounter&) = delete;
    int Calls() const { return s_count; }

private:
    static bool Count(const void* patch, unsigned long patchSize, void* destination, unsigned long destSize,
                      const void* source, unsigned long sourceSize, uint32 crc)
    {
        ++s_count;
        return Quorvane::Patch::Apply(patch, patchSize, destination, destSize, source, sourceSize, crc);
    }
    static inline int s_count = 0;
};

class DeltaLayerTest : public ::testing::Test
{
protected:
    void TearDown() override { CloseArchives(); }

    void CloseArchives()
    {
        for (HSARCHIVE archive : m_archives)
            SFileCloseArchive(archive);
        m_archives.clear();
    }

    /// Writes and opens an archive at the given priority.
    void OpenArchive(const std::string& name, const Built& built, int priority, uint32 flags = 0)
    {
        const std::string path = m_dir.Write(name, built.bytes);
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), priority, flags, &archive));
        m_archives.push_back(archive);
    }

    void OpenBase(const Bytes& data, uint32 flags = KVA_COMPRESSED_SCOMP)
    {
        ArchiveSpec spec;
        spec.files = {BaseFile(k_name, data, flags), BaseFile("other.bin", PatternBytes(500, 3))};
        spec.attributes = KVA_ATTRIB_MD5;
        OpenArchive("base.kva", Build(spec), 1);
    }

    void OpenDeltas(const std::vector<DeltaFile>& deltas, int priority = 2, uint32 flags = 0)
    {
        ArchiveSpec spec;
        OpenArchive("delta" + std::to_string(priority) + ".kva", BuildWithDeltas(spec, deltas), priority,
                    flags);
    }

    /// Opens the name over every archive and reads it whole; nullopt when
    /// the open or the read fails.
    static std::optional<Bytes> ReadWhole(const char* name)
    {
        HSFILERecord* file = nullptr;
        if (SFileOpenFile(name, &file) == k_openFailed)
            return std::nullopt;
        const int64 size = SFileGetFileSize(file);
        Bytes got(size > 0 ? static_cast<size_t>(size) : 0);
        uint32 read = 0;
        const bool ok = size >= 0 &&
                        SFileReadFile(file, got.data(), static_cast<uint32>(got.size()), &read) &&
                        read == got.size();
        SFileCloseFile(file);
        if (!ok)
            return std::nullopt;
        return got;
    }

    static constexpr const char* k_name = "Data\\Game.bin";
    TempDir m_dir;
    std::vector<HSARCHIVE> m_archives;
};

TEST_F(DeltaLayerTest, ADeltaFileReadsBackAsTheExactTargetInEveryFormAndStorage)
{
    const Bytes source = PatternBytes(20000, 7);
    const Bytes target = Edit(source, 5);
    struct Storage
    {
        const char* label;
        uint32 flags;
    };
    const Storage storages[] = {
        {"plain", 0},
        {"sectored", KVA_COMPRESSED_SCOMP},
        {"one unit", KVA_COMPRESSED_SCOMP | KVA_FILE_SINGLESECTOR},
    };
    for (PatchForm form : {PatchForm::chunkedBSDP, PatchForm::chunkedBSD0})
    {
        for (const Storage& storage : storages)
        {
            SCOPED_TRACE(std::string(storage.label) + (form == PatchForm::chunkedBSDP ? " BSDP" : " BSD0"));
            OpenBase(source);
            const DeltaFile delta = MakeDelta(k_name, source, target, form, storage.flags);
            ASSERT_FALSE(delta.patch.empty());
            OpenDeltas({delta});
            Quorvane::File::SetLastErrorStack(nullptr);
            const std::optional<Bytes> got = ReadWhole(k_name);
            ASSERT_TRUE(got.has_value()) << ErrorText();
            EXPECT_TRUE(*got == target);
            // The base itself is still read as it is.
            HSFILERecord* base = nullptr;
            ASSERT_EQ(SFileOpenFileEx(m_archives[0], k_name, 0, &base), k_openedFromArchive);
            EXPECT_EQ(SFileGetFileSize(base), static_cast<int64>(source.size()));
            SFileCloseFile(base);
            CloseArchives();
        }
    }
}

TEST_F(DeltaLayerTest, PartialReadsRebuildOnceAndAWholeReadGoesStraightToTheCaller)
{
    const Bytes source = RandomBytes(30000, 1);
    const Bytes target = Edit(source, 9);
    OpenBase(source);
    OpenDeltas({MakeDelta(k_name, source, target, PatchForm::chunkedBSDP, KVA_COMPRESSED_SCOMP)});

    ApplyCounter counter;
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFile(k_name, &file), k_openedFromArchive) << ErrorText();
    const uint32 half = static_cast<uint32>(target.size() / 2);
    Bytes got(target.size());
    uint32 read = 0;
    ASSERT_TRUE(SFileReadFile(file, got.data(), half, &read));
    ASSERT_TRUE(SFileReadFile(file, got.data() + half, static_cast<uint32>(target.size()) - half, &read));
    EXPECT_TRUE(got == target);
    EXPECT_EQ(counter.Calls(), 1);
    // Past the end fails, from the kept copy, without another rebuild.
    SFileSetFilePointer(file, static_cast<int32>(target.size() - 10), nullptr, 0);
    EXPECT_FALSE(SFileReadFile(file, got.data(), 20, &read));
    EXPECT_EQ(counter.Calls(), 1);
    SFileCloseFile(file);

    // A read of the whole file at 0 keeps no copy: a second one rebuilds again.
    ASSERT_EQ(SFileOpenFile(k_name, &file), k_openedFromArchive);
    for (int i = 0; i < 2; ++i)
    {
        SFileSetFilePointer(file, 0, nullptr, 0);
        Bytes whole(target.size());
        ASSERT_TRUE(SFileReadFile(file, whole.data(), static_cast<uint32>(whole.size()), &read));
        EXPECT_TRUE(whole == target);
        EXPECT_EQ(static_cast<DeltaData*>(file->Get()->m_deltaData)->m_appliedBuffer, nullptr);
    }
    EXPECT_EQ(counter.Calls(), 3);
    SFileCloseFile(file);
}

TEST_F(DeltaLayerTest, AChainOfThreeLevelsRebuildsThroughTheIntermediateFile)
{
    const Bytes v0 = PatternBytes(15000, 21);
    const Bytes v1 = Edit(v0, 2);
    const Bytes v2 = Edit(v1, 3);
    OpenBase(v0);
    OpenDeltas({MakeDelta(k_name, v0, v1, PatchForm::chunkedBSD0, KVA_COMPRESSED_SCOMP)}, 2);
    OpenDeltas({MakeDelta(k_name, v1, v2, PatchForm::chunkedBSDP, 0)}, 3);

    DeltaData::m_onPatchCompletion = [](const void*, uint64 size, KvaHandleRecord* record)
    {
        // The record is held while the callback runs.
        EXPECT_GE(record->m_refCount.load(), 2);
        EXPECT_GT(size, 0u);
    };
    ApplyCounter counter;
    Quorvane::File::SetLastErrorStack(nullptr);
    const std::optional<Bytes> got = ReadWhole(k_name);
    DeltaData::m_onPatchCompletion = nullptr;
    ASSERT_TRUE(got.has_value()) << ErrorText();
    EXPECT_TRUE(*got == v2);
    EXPECT_EQ(counter.Calls(), 2);

    // The intermediate file, found by its MD5, rebuilds on its own.
    HSFILERecord* middle = nullptr;
    ASSERT_EQ(SFileOpenFile(k_name, MD5Of(v1), &middle), k_openedFromArchive);
    Bytes mid(v1.size());
    uint32 read = 0;
    ASSERT_TRUE(SFileReadFile(middle, mid.data(), static_cast<uint32>(mid.size()), &read));
    EXPECT_TRUE(mid == v1);
    SFileCloseFile(middle);
}

TEST_F(DeltaLayerTest, WithDeltasAsPatchesTheFileReadsAndSizesAsItsPatch)
{
    const Bytes source = PatternBytes(12000, 4);
    const Bytes target = Edit(source, 8);
    OpenBase(source);
    const DeltaFile delta = MakeDelta(k_name, source, target, PatchForm::chunkedBSDP, KVA_COMPRESSED_SCOMP);
    OpenDeltas({delta}, 2, SFILE_ARCHIVE_DELTA_AS_PATCH);
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(m_archives[1], k_name, 0, &file), k_openedFromArchive) << ErrorText();
    EXPECT_EQ(SFileGetFileSize(file), static_cast<int64>(delta.patch.size()));
    Bytes got(delta.patch.size());
    uint32 read = 0;
    ASSERT_TRUE(SFileReadFile(file, got.data(), static_cast<uint32>(got.size()), &read));
    EXPECT_TRUE(got == delta.patch);
    SFileCloseFile(file);
}

TEST_F(DeltaLayerTest, DamagedPatchesAndMissingBasesFailWithATextAndNoAssertion)
{
    const Bytes source = PatternBytes(10000, 31);
    const Bytes target = Edit(source, 6);
    const DeltaFile good = MakeDelta(k_name, source, target, PatchForm::chunkedBSDP, KVA_COMPRESSED_SCOMP);
    ASSERT_FALSE(good.patch.empty());
    const std::string bsdiffMagic = "BSDIFF40";
    const size_t magicAt =
        std::search(good.patch.begin(), good.patch.end(), bsdiffMagic.begin(), bsdiffMagic.end()) -
        good.patch.begin();
    ASSERT_LT(magicAt, good.patch.size());

    struct Case
    {
        const char* label;
        Bytes patch;
        bool withBase;
        /// The open fails (else the read does).
        bool openFails;
        const char* text;
    };
    Bytes noMagic = good.patch;
    noMagic[magicAt + 3] ^= 0x20;
    Bytes cut(good.patch.begin(), good.patch.end() - 40);
    // One byte more inside the transform chunk (its size at 60, the whole
    // patch's in "PTCH" at 4).
    Bytes tail = good.patch;
    tail.push_back(0);
    for (size_t at : {size_t{4}, size_t{60}})
        ++tail[at];
    Bytes sameMD5 = good.patch;
    std::copy(sameMD5.begin() + 24 + 16, sameMD5.begin() + 24 + 32, sameMD5.begin() + 24);
    Bytes zeroMD5 = good.patch;
    std::fill(zeroMD5.begin() + 24, zeroMD5.begin() + 40, 0);
    Bytes noMD5Chunk(good.patch.begin(), good.patch.begin() + 16);
    noMD5Chunk.insert(noMD5Chunk.end(), good.patch.begin() + 56, good.patch.end());
    const Case cases[] = {
        {"the BSDIFF40 magic is damaged", noMagic, true, false, "the patch does not apply to its base file"},
        {"the patch is cut short", cut, true, false, "the patch does not apply to its base file"},
        {"bytes are left over in the extra block", tail, true, false,
         "the patch does not apply to its base file"},
        {"no MD5 chunk", noMD5Chunk, true, true, "the patch has no MD5 chunk"},
        {"a legacy patch has no MD5 chunk", MakePatch(source, target, PatchForm::legacyBSDP), true, true,
         "the patch has no MD5 chunk"},
        {"source and result MD5 are equal", sameMD5, true, true, "the same MD5 for its source and result"},
        {"an all-zero source MD5", zeroMD5, true, true, "names no source MD5"},
        {"no archive holds the base", good.patch, false, true, "the base file of the patch was not found"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        AssertCatcher asserts;
        if (c.withBase)
            OpenBase(source);
        DeltaFile delta = good;
        delta.patch = c.patch;
        OpenDeltas({delta});
        Quorvane::File::SetLastErrorStack(nullptr);
        HSFILERecord* file = nullptr;
        ASSERT_EQ(SFileOpenFile(k_name, &file), k_openedFromArchive);
        Bytes got(target.size());
        uint32 read = 0;
        // The first read resolves the base (the open of a metadata file
        // leaves that to it) and rebuilds; neither leaves a copy behind, so
        // the next read tries again and fails again.
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            SFileSetFilePointer(file, 0, nullptr, 0);
            EXPECT_FALSE(SFileReadFile(file, got.data(), 100, &read));
            EXPECT_EQ(read, 0u);
        }
        const std::string text = ErrorText();
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        if (c.openFails)
        {
            EXPECT_EQ(file->Get()->m_stack->flag, 0u) << "a failed delta open leaves the empty stack";
        }
        SFileCloseFile(file);
        EXPECT_TRUE(asserts.Take().empty());
        CloseArchives();
    }
}

TEST_F(DeltaLayerTest, AChainThatLeadsBackToItselfIsRefused)
{
    // Two deltas, each the other's base by MD5.
    const Bytes a = PatternBytes(6000, 41);
    const Bytes b = Edit(a, 4);
    DeltaFile toA = MakeDelta(k_name, b, a, PatchForm::chunkedBSDP, 0);
    DeltaFile toB = MakeDelta(k_name, a, b, PatchForm::chunkedBSDP, 0);
    AssertCatcher asserts;
    OpenDeltas({toA}, 2);
    OpenDeltas({toB}, 3);
    Quorvane::File::SetLastErrorStack(nullptr);
    EXPECT_FALSE(ReadWhole(k_name).has_value());
    EXPECT_NE(ErrorText().find("too deep or leads back to itself"), std::string::npos) << ErrorText();
    EXPECT_TRUE(asserts.Take().empty());
}

TEST_F(DeltaLayerTest, APatchLongerThanItsTargetGetsASectorTableForThePatch)
{
    // A 4,096-byte file (one sector) whose patch is 5,000 bytes (two).
    ASSERT_EQ(k_defaultSectorSize, 4096u);
    const Bytes source = RandomBytes(4096, 2);
    const Bytes target = RandomBytes(4096, 3);
    auto put = [](Bytes& out, uint32 value)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8>(value >> (8 * i)));
    };
    // Empty steps first, then the whole target from the extra block.
    const size_t chunkedOverhead = 16 + 40 + 12 + 32;
    const size_t padding = (5000 - chunkedOverhead - 12 - target.size()) / 12;
    ASSERT_EQ(chunkedOverhead + 12 * (padding + 1) + target.size(), 5000u);
    Bytes control;
    for (size_t i = 0; i < padding; ++i)
        control.insert(control.end(), 12, 0);
    put(control, 0);
    put(control, static_cast<uint32>(target.size()));
    put(control, 0);
    Bytes bsdiff = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    for (uint32 field : {static_cast<uint32>(control.size()), 0u, static_cast<uint32>(target.size())})
    {
        put(bsdiff, field);
        put(bsdiff, 0);
    }
    bsdiff.insert(bsdiff.end(), control.begin(), control.end());
    bsdiff.insert(bsdiff.end(), target.begin(), target.end());

    DeltaFile delta;
    delta.name = k_name;
    delta.patch = MakeChunkedPatch("BSDP", bsdiff, source, target);
    ASSERT_EQ(delta.patch.size(), 5000u);
    delta.targetSize = 4096;
    delta.targetMD5 = MD5Of(target);
    delta.flags = KVA_COMPRESSED_SCOMP;
    OpenBase(source);
    OpenDeltas({delta});
    Quorvane::File::SetLastErrorStack(nullptr);
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFile(k_name, &file), k_openedFromArchive);
    Bytes got(target.size());
    uint32 read = 0;
    ASSERT_TRUE(SFileReadFile(file, got.data(), static_cast<uint32>(got.size()), &read)) << ErrorText();
    EXPECT_TRUE(got == target);
    // The record's block was sized for one sector; the patch's table of two
    // lives elsewhere.
    const auto* handler = static_cast<const System_Kavra::SectorReadHandler*>(file->Get()->m_handler);
    EXPECT_EQ(handler->SectorCount(), 2u);
    EXPECT_NE(static_cast<const void*>(handler->SectorTable()),
              System_Kavra::GetPreallocPart(file->Get(), System_Kavra::k_partSectorTable));
    SFileCloseFile(file);
}

TEST(DeltaSizingTest, OwnSectorTableWhenThePatchNeedsMoreSectorsRoundedUp)
{
    struct Case
    {
        uint64 patch;
        uint64 target;
        bool own;
    };
    const Case cases[] = {
        {5000, 4096, true},         // one sector for the file, two for the patch
        {4096, 4096, false},        // same size
        {4097, 4096, true},         // one byte into a second sector
        {8192, 4097, false},        // two sectors each
        {8193, 4097, true},         // three against two
        {3000, 5000, false},        // the patch is smaller
        {100, 50, false},           // both within one sector
        {0x100000000ull, 10, false} // beyond 32 bits: never rebuilt
    };
    for (const Case& c : cases)
        EXPECT_EQ(System_Kavra::DeltaNeedsOwnSectorTable(c.patch, c.target, 4096), c.own)
            << c.patch << " over " << c.target;
    EXPECT_FALSE(System_Kavra::DeltaNeedsOwnSectorTable(5000, 4096, 0));
}

TEST(DeltaSizingTest, TheReservationCoversEveryStoredFormOfThePatch)
{
    // Incompressible data is stored sector by sector at full length, plus
    // the offset and checksum tables; the reservation must hold all of it
    // behind the header.
    for (uint16 shift : {uint16{0}, uint16{3}})
    {
        const uint32 sectorSize = k_sectorSizeBase << shift;
        for (size_t size : {size_t{1}, size_t{511}, size_t{512}, size_t{4096}, size_t{5000}, size_t{20000}})
        {
            for (uint32 flags : {0u, KVA_COMPRESSED_SCOMP, KVA_COMPRESSED_SCOMP | KVA_FILE_SINGLESECTOR})
            {
                for (const Bytes& data :
                     {RandomBytes(size, static_cast<uint32>(size)), PatternBytes(size, 1)})
                {
                    const size_t stored = StoredForm(data, flags, shift).size();
                    EXPECT_GE(System_Kavra::DeltaReservationSize(size, flags, sectorSize), stored + 28)
                        << "size " << size << " flags " << flags << " sector " << sectorSize;
                }
            }
        }
    }
}
} // namespace

// ---------------------------------------------------------------------------
// Writing delta files

class DeltaWriteTest : public DeltaLayerTest
{
protected:
    /// Creates an archive at path holding one delta file written with the
    /// given pieces of the patch, and closes it (which writes its tables).
    /// False when a write fails.
    static bool WriteDeltaArchive(const std::string& path, const Bytes& patch, uint32 flags,
                                  const std::vector<size_t>& pieces, uint32 checksums = 0)
    {
        std::filesystem::remove(path);
        HSARCHIVE archive = nullptr;
        Quorvane::Kavra::ArchiveOptions options;
        if (!SFileCreateArchive(path.c_str(), 5, 0, &archive, &options) ||
            !SFileSetChecksumFlags(archive, checksums))
            return false;
        HSFILERecord* file = nullptr;
        bool ok = SFileCreateFile(archive, k_name, static_cast<uint32>(patch.size()),
                                  flags | k_blockDeltaMetadata, &file);
        size_t at = 0;
        for (size_t piece : pieces)
        {
            if (!ok)
                break;
            ok = SFileWriteFile(file, patch.data() + at, static_cast<uint32>(piece));
            at += piece;
        }
        // A file placed while the delta is still open must not land on the
        // delta's stored form: only the delta's reservation keeps it off.
        HSFILERecord* after = nullptr;
        const Bytes next = AfterBytes();
        ok = ok &&
             SFileCreateFile(archive, "after.bin", static_cast<uint32>(next.size()), KVA_COMPRESSED_SCOMP,
                             &after) &&
             SFileWriteFile(after, next.data(), static_cast<uint32>(next.size()));
        SFileCloseFile(after);
        SFileCloseFile(file);
        SFileCloseArchive(archive);
        return ok;
    }

    static Bytes AfterBytes() { return RandomBytes(9000, 77); }
};

TEST_F(DeltaWriteTest, AWrittenDeltaFileCarriesItsHeaderAndReadsBackThroughItsBase)
{
    struct Data
    {
        Bytes source;
        Bytes target;
        Bytes patch;
    };
    // A patch that compresses, and one that does not: stored sector by
    // sector with its tables, the latter takes more room than its own size.
    Data pattern{PatternBytes(25000, 12), {}, {}};
    pattern.target = Edit(pattern.source, 7);
    Data random{RandomBytes(12000, 5), RandomBytes(11000, 6), {}};
    for (Data* d : {&pattern, &random})
    {
        d->patch = MakePatch(d->source, d->target, PatchForm::chunkedBSDP);
        ASSERT_GT(d->patch.size(), 5200u);
    }
    ASSERT_GT(StoredForm(random.patch, KVA_COMPRESSED_SCOMP, k_defaultSectorShift).size(),
              random.patch.size());
    const size_t size = pattern.patch.size();
    struct Case
    {
        const char* label;
        const Data& data;
        uint32 flags;
        std::vector<size_t> pieces;
        /// Checksums the archive keeps while it is written.
        uint32 checksums = 0;
    };
    const Case cases[] = {
        {"plain, one write", pattern, 0, {size}},
        {"sectored, one write", pattern, KVA_COMPRESSED_SCOMP, {size}},
        {"sectored, in pieces", pattern, KVA_COMPRESSED_SCOMP, {100, 5000, size - 5100}},
        {"plain, in pieces", pattern, 0, {60, size - 60}},
        {"sectored, incompressible", random, KVA_COMPRESSED_SCOMP, {random.patch.size()}},
        // The checksum layer sums the patch bytes; the block keeps the MD5 of
        // the rebuilt file all the same.
        {"sectored, with CRC and MD5 kept",
         pattern,
         KVA_COMPRESSED_SCOMP,
         {size},
         KVA_ATTRIB_CRC | KVA_ATTRIB_MD5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const Bytes& source = c.data.source;
        const Bytes& target = c.data.target;
        const Bytes& patch = c.data.patch;
        const std::string path = m_dir.File("written.kva");
        Quorvane::File::SetLastErrorStack(nullptr);
        ASSERT_TRUE(WriteDeltaArchive(path, patch, c.flags, c.pieces, c.checksums)) << ErrorText();

        OpenBase(source);
        HSARCHIVE written = nullptr;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 2, 0, &written));
        m_archives.push_back(written);
        // The block is that of the rebuilt file, with the header in front
        // of the stored patch.
        System_SFile::ARCHIVEREC* record = nullptr;
        int64 offset = 0;
        uint32 stored = 0;
        ASSERT_TRUE(SFileGetFileDetails(written, k_name, &record, &offset, &stored));
        System_SFile::ReleaseArchivePtr(record);
        const Bytes container = *PatchTest::ReadFile(path);
        ASSERT_LE(static_cast<uint64>(offset) + stored, container.size());
        MetadataFields fields;
        fields.dataSize = static_cast<uint32>(patch.size());
        fields.dataMD5 = MD5Of(patch);
        const Bytes header(container.begin() + offset, container.begin() + offset + 28);
        EXPECT_TRUE(header == MetadataHeader(fields));
        if (c.flags == 0)
        {
            EXPECT_EQ(stored, patch.size() + 28);
        }

        HSFILERecord* file = nullptr;
        ASSERT_EQ(SFileOpenFileEx(written, k_name, 0, &file), k_openedFromArchive);
        Digest<16> md5;
        EXPECT_TRUE(SFileGetFileMD5(file, &md5));
        EXPECT_TRUE(md5 == MD5Of(target));
        EXPECT_EQ(SFileGetFileSize(file), static_cast<int64>(target.size()));
        SFileCloseFile(file);
        const std::optional<Bytes> got = ReadWhole(k_name);
        ASSERT_TRUE(got.has_value()) << ErrorText();
        EXPECT_TRUE(*got == target);
        const std::optional<Bytes> after = ReadWhole("after.bin");
        ASSERT_TRUE(after.has_value()) << ErrorText();
        EXPECT_TRUE(*after == AfterBytes());
        CloseArchives();
    }
}

TEST_F(DeltaWriteTest, AFirstWriteWithoutBothPatchChunksFailsAndWritesNothing)
{
    const Bytes source = PatternBytes(8000, 2);
    const Bytes target = Edit(source, 3);
    const Bytes patch = MakePatch(source, target, PatchForm::chunkedBSDP);
    ASSERT_GT(patch.size(), 56u);
    AssertCatcher asserts;
    const std::string path = m_dir.File("refused.kva");
    for (uint32 flags : {0u, KVA_COMPRESSED_SCOMP})
    {
        SCOPED_TRACE(flags);
        Quorvane::File::SetLastErrorStack(nullptr);
        // Only the "PTCH" chunk in the first write.
        EXPECT_FALSE(WriteDeltaArchive(path, patch, flags, {16, patch.size() - 16}));
        EXPECT_NE(ErrorText().find("must hold the PTCH and MD5_ chunks"), std::string::npos) << ErrorText();
        // A legacy patch has neither chunk.
        EXPECT_FALSE(WriteDeltaArchive(path, MakePatch(source, target, PatchForm::legacyBSDP), flags, {100}));
    }
    EXPECT_TRUE(asserts.Take().empty());
}

TEST_F(DeltaWriteTest, AFailedHeaderWriteFailsTheCloseAndLeavesNoFile)
{
    const KavraWriteTest::StraightContainerWrites straight;
    const Bytes source = PatternBytes(8000, 2);
    const Bytes patch = MakePatch(source, Edit(source, 3), PatchForm::chunkedBSDP);
    const std::string path = m_dir.File("headerless.kva");
    // The last write of the close is the header; the first round counts them.
    int closeWrites = 0;
    for (bool failHeader : {false, true})
    {
        SCOPED_TRACE(failHeader ? "header write fails" : "header written");
        std::filesystem::remove(path);
        Quorvane::File::SetLastErrorStack(nullptr);
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileCreateArchive(path.c_str(), 5, 0, &archive, nullptr));
        SFileSetChecksumFlags(archive, 0);
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(SFileCreateFile(archive, k_name, static_cast<uint32>(patch.size()),
                                    KVA_COMPRESSED_SCOMP | k_blockDeltaMetadata, &file));
        ASSERT_TRUE(SFileWriteFile(file, patch.data(), static_cast<uint32>(patch.size())));
        bool closed = false;
        {
            QuorvaneTest::FaultLayer faults;
            if (failHeader)
                faults.FailNth(QuorvaneTest::FaultLayer::k_write, closeWrites);
            closed = SFileCloseFile(file);
            if (!failHeader)
                closeWrites = faults.Calls(QuorvaneTest::FaultLayer::k_write);
        }
        ASSERT_GT(closeWrites, 0);
        EXPECT_EQ(closed, !failHeader);
        if (failHeader)
        {
            EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_INVALID);
            EXPECT_NE(ErrorText().find("writing the metadata header failed"), std::string::npos)
                << ErrorText();
        }
        EXPECT_EQ(SFileFileExists(archive, k_name, 0, nullptr) == k_lookupNotFound, failHeader);
        ASSERT_TRUE(SFileCloseArchive(archive));

        HSARCHIVE reopened = nullptr;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &reopened));
        EXPECT_TRUE(SFileCheckArchiveTables(reopened));
        EXPECT_EQ(SFileFileExists(reopened, k_name, 0, nullptr) == k_lookupNotFound, failHeader);
        SFileCloseArchive(reopened);
    }
}
