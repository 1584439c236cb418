// The metadata layer: a file with metadata opens without its header being
// read, its first read checks the header and switches the file onto the
// delta stack; a damaged or unreadable header fails that read (or the open,
// when the archive presents delta files as patches) with a text naming the
// archive, and never reaches the assertion handler.
#include "Packages/Kavra/Kvastack_Delta.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Support/PatchArchiveFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;

// Builds a base archive with the old bytes of one file and a second archive with a patch to the
// new bytes, then opens that file by name and watches how its layers change. SetUp makes both byte
// strings, the base archive on disk and the patch; each test wraps the patch in an archive of its
// own and passes it to OpenArchives. The state is read from the flags of m_stack and from
// m_deltaData, before and after the first read. The failure test runs a table of damaged headers
// and block entries through both ways of opening, and looks for the expected words in the error
// stack.
std::string ErrorText()
{
    return Quorvane::Debug::ErrorStackAsText(Quorvane::File::GetLastErrorStack());
}

class MetadataLayerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_source = PatternBytes(9000, 11);
        m_target = m_source;
        // Changes 13 single bytes, at 100, 800 and so on up to 8500; the XOR with a value other
        // than zero makes sure that each one differs.
        for (size_t i = 100; i < m_target.size(); i += 700)
            m_target[i] = static_cast<uint8>(m_target[i] ^ 0x5A);
        // The insertion shifts all that follows and makes the target 9004 bytes long against 9000
        // in the source, so a size check can tell the two apart.
        m_target.insert(m_target.begin() + 4000, {'n', 'e', 'w', ' '});
        ArchiveSpec base;
        base.files = {BaseFile("Data\\file.bin", m_source, KVA_COMPRESSED_SCOMP)};
        base.attributes = KVA_ATTRIB_MD5;
        m_basePath = m_dir.Write("base.kva", Build(base).bytes);
        m_delta =
            MakeDelta("Data\\file.bin", m_source, m_target, PatchForm::chunkedBSDP, KVA_COMPRESSED_SCOMP);
        // A fatal failure here skips the test body, so no test runs with an empty patch; TearDown
        // is still called.
        ASSERT_FALSE(m_delta.patch.empty()) << "bsdiff did not make a patch";
    }

    void TearDown() override
    {
        for (HSARCHIVE archive : m_archives)
            SFileCloseArchive(archive);
    }

    /// Opens the base archive (priority 1) and the delta archive (priority 2).
    void OpenArchives(const Built& deltas, uint32 flags = 0)
    {
        // The name is the same on each call, so the archives of an earlier call must be closed
        // before the next one.
        const std::string path = m_dir.Write("delta.kva", deltas.bytes);
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(m_basePath.c_str(), 1, 0, &archive));
        m_archives.push_back(archive);
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 2, flags, &archive));
        m_archives.push_back(archive);
        m_deltaPath = path;
    }

    TempDir m_dir;
    Bytes m_source;
    Bytes m_target;
    DeltaFile m_delta;
    std::string m_basePath;
    std::string m_deltaPath;
    std::vector<HSARCHIVE> m_archives;
};

TEST_F(MetadataLayerTest, TheFirstReadSwitchesTheStackAndReadsTheRebuiltFile)
{
    ArchiveSpec spec;
    OpenArchives(BuildWithDeltas(spec, {m_delta}));
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFile("Data\\file.bin", &file), k_openedFromArchive);
    // Opened, not yet read: the stack still has the metadata layer and no
    // delta data exists.
    EXPECT_NE(file->Get()->m_stack->flag & STACK_METADATA, 0u);
    EXPECT_EQ(file->Get()->m_deltaData, nullptr);
    // The size of the rebuilt file, 9004, is known before the header has been read.
    EXPECT_EQ(SFileGetFileSize(file), static_cast<int64>(m_target.size()));

    Bytes got(m_target.size());
    uint32 read = 0;
    ASSERT_TRUE(SFileReadFile(file, got.data(), static_cast<uint32>(got.size()), &read)) << ErrorText();
    EXPECT_EQ(read, m_target.size());
    EXPECT_EQ(got, m_target);
    // m_stack is fetched again through the file, because the read has put another stack in place
    // of the one seen above.
    EXPECT_EQ(file->Get()->m_stack->flag & STACK_METADATA, 0u);
    EXPECT_NE(file->Get()->m_stack->flag & STACK_DELTA, 0u);
    EXPECT_EQ(SFileGetFileSize(file), static_cast<int64>(m_target.size()));
    SFileCloseFile(file);
}

TEST_F(MetadataLayerTest, DamagedOrUnreadableHeadersFailWithATextAndNoAssertion)
{
    // The variants below are copies with one field changed, so a failure can be traced to that
    // field. The copies must be taken after the size and the MD5 are filled in.
    MetadataFields good;
    good.dataSize = static_cast<uint32>(m_delta.patch.size());
    good.dataMD5 = MD5Of(m_delta.patch);
    struct Case
    {
        const char* label;
        // Empty in the cases that damage the block table instead of the header.
        std::optional<Bytes> header;
        /// Moves the block's data offset to this many bytes before the container's end (0: stays).
        uint32 offsetFromEnd;
        /// Sets the block's stored size (0: stays).
        uint32 storedSize;
        const char* text;
    };
    MetadataFields version = good;
    version.version = 1;
    MetadataFields flags = good;
    flags.extendedFlags = 0;
    MetadataFields otherFlag = good;
    otherFlag.extendedFlags = 0x80000001u;
    MetadataFields size = good;
    size.headerSize = 24;
    MetadataFields empty = good;
    empty.dataSize = 0;
    MetadataFields huge = good;
    // Claims about 1.75 GiB for a patch of a file of 9004 bytes.
    huge.dataSize = 0x70000000u;
    const Case cases[] = {
        {"version 1", MetadataHeader(version), 0, 0, "Unsupported Metadata version in file "},
        {"extended flags 0", MetadataHeader(flags), 0, 0, "Unknown flag in metadata for file "},
        {"an unknown extended flag beside the delta flag", MetadataHeader(otherFlag), 0, 0,
         "Unknown flag in metadata for file "},
        {"a header size other than 28", MetadataHeader(size), 0, 0, "damaged header size"},
        {"no patch data", MetadataHeader(empty), 0, 0, "the metadata names no patch data"},
        {"fewer than 8 bytes before the container's end", std::nullopt, 6, 0, "could not be read"},
        {"a whole header does not fit before the container's end", std::nullopt, 20, 0, "could not be read"},
        {"a block smaller than the header", std::nullopt, 0, 20, "does not fit its block"},
        {"a block that runs past the container's end", std::nullopt, 0, 0x7FFFFFF0u,
         "lies past the end of the archive"},
        {"a patch size that the stored sectors cannot hold", MetadataHeader(huge), 0, 0,
         "does not fit the stored size"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        DeltaFile delta = m_delta;
        delta.header = c.header;
        ArchiveSpec spec;
        Built built = BuildWithDeltas(spec, {delta});
        if (c.offsetFromEnd != 0 || c.storedSize != 0)
        {
            std::vector<System_SFile::BLOCKENTRYFILE> blocks = ReadBlockTable(built);
            // The delta is the first file of its archive, so index 0 leads to its block.
            System_SFile::BLOCKENTRYFILE& block = blocks[built.blockIndex[0]];
            // Block offsets count from the start of the archive, not of the container. With 5000
            // bytes, an archive start of 512 and 20 bytes from the end, the offset is 4468, which
            // is position 4980 in the container.
            if (c.offsetFromEnd != 0)
                block.offset = static_cast<uint32>(built.bytes.size() - built.archiveStart - c.offsetFromEnd);
            if (c.storedSize != 0)
                block.storedSize = c.storedSize;
            WriteBlockTable(built, blocks);
        }
        for (uint32 archiveFlags : {0u, SFILE_ARCHIVE_DELTA_AS_PATCH})
        {
            SCOPED_TRACE(archiveFlags);
            AssertCatcher asserts;
            OpenArchives(built, archiveFlags);
            // Clears what earlier passes left behind, so the text found below must come from this
            // one.
            Quorvane::File::SetLastErrorStack(nullptr);
            HSFILERecord* file = nullptr;
            const int opened = SFileOpenFile("Data\\file.bin", &file);
            if (archiveFlags == 0)
            {
                // The header is left to the first read, which fails, as does
                // the next one: nothing below the metadata layer opened.
                ASSERT_EQ(opened, k_openedFromArchive);
                Bytes got(m_target.size());
                uint32 read = 0;
                for (int attempt = 0; attempt < 2; ++attempt)
                {
                    EXPECT_FALSE(SFileReadFile(file, got.data(), static_cast<uint32>(got.size()), &read));
                    EXPECT_EQ(read, 0u);
                }
                SFileCloseFile(file);
            }
            else
            {
                // With this flag the header is read during the open, so the damage shows there. No
                // handle is given out, and there is nothing to close.
                EXPECT_EQ(opened, k_openFailed);
                EXPECT_EQ(file, nullptr);
                EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_IO_ERROR);
            }
            // Taken after the file was closed in the first branch, so closing must leave the error
            // stack as it is.
            const std::string text = ErrorText();
            EXPECT_NE(text.find(c.text), std::string::npos) << text;
            if (std::string(c.text).find("in file ") != std::string::npos)
            {
                EXPECT_NE(text.find(m_deltaPath + ", please check the archive"), std::string::npos) << text;
            }
            EXPECT_TRUE(asserts.Take().empty());
            // SFileOpenFile is given no archive, so those of this pass must be closed before the
            // next pass opens its own. The list is then cleared, or the handles would be closed a
            // second time by the next TearDown.
            TearDown();
            m_archives.clear();
        }
    }
}

TEST_F(MetadataLayerTest, WithDeltasAsPatchesTheHeaderIsReadAtOpen)
{
    ArchiveSpec spec;
    OpenArchives(BuildWithDeltas(spec, {m_delta}), SFILE_ARCHIVE_DELTA_AS_PATCH);
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFile("Data\\file.bin", &file), k_openedFromArchive) << ErrorText();
    // No read has happened yet, unlike in the first test, where the metadata layer is still there
    // at this point and the delta data is not.
    EXPECT_EQ(file->Get()->m_stack->flag & STACK_METADATA, 0u);
    EXPECT_NE(file->Get()->m_deltaData, nullptr);
    SFileCloseFile(file);
}
} // namespace
