// Finding and opening files: priorities and open order across archives,
// delete markers, disk lookups, locales and platforms, wanted MD5s,
// disabled archives, views, folder archives and the errors of opening.
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileFilesPriv.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Util/Crypto.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;
using Quorvane::Util::Digest;

// Builds small archives, folders and disk files, then checks which copy of a name an open or a
// lookup ends up with. Text, Md5Of and File prepare the contents; the fixture's Open and OpenBuilt
// write them into a temporary folder, open them and keep the handles, and Content turns an open,
// read and close into one string. Each copy carries its own text, so comparing that string shows
// where the file came from. Failures become strings too, so results and errors are checked in the
// same way. Handles stay listed in the order of opening and are closed at the end of a test.
Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// File uses this for the MD5 stored with an entry, and the tests use it for the MD5 they ask for.
// Both sides hash the plain bytes, so equal text gives a match.
Digest<16> Md5Of(const Bytes& data)
{
    Digest<16> md5;
    Quorvane::Util::MD5::Hash(md5, data.data(), static_cast<unsigned int>(data.size()));
    return md5;
}

// The MD5 is taken from the data that MakeFile put into the spec. It reaches the archive only if
// the spec's attributes include KVA_ATTRIB_MD5, as they do in the fixture's Open.
FileSpec File(const std::string& name, const std::string& content, uint32 flags = 0)
{
    FileSpec file = MakeFile(name, Text(content), flags);
    file.md5 = Md5Of(file.data);
    return file;
}

// The entry has a name and a flag but no data. It is made with MakeFile directly, so no MD5 is
// computed for it here.
FileSpec DeleteMarker(const std::string& name)
{
    return MakeFile(name, {}, k_blockDeleteMarker);
}

class FindFileTest : public ::testing::Test
{
protected:
    // Closes whatever is still listed, so a test that closes an archive itself must also take it
    // out of m_archives, or it would be closed twice. The base path belongs to no archive and
    // would outlast the test, so a folder set by one test is dropped here before the next one
    // runs.
    void TearDown() override
    {
        for (HSARCHIVE archive : m_archives)
            SFileCloseArchive(archive);
        SFileSetBasePath("");
    }

    /// Writes and opens an archive of the files (MD5s in "(attributes)").
    HSARCHIVE Open(const std::string& name, std::vector<FileSpec> files, int priority, uint32 flags = 0)
    {
        ArchiveSpec spec;
        spec.files = std::move(files);
        spec.attributes = KVA_ATTRIB_MD5 | KVA_ATTRIB_CRC;
        return OpenBuilt(name, Build(spec), priority, flags);
    }

    // Takes finished bytes, so a test can change tables between Build and the open. A failed open
    // is reported but does not end the test, and the handle is still appended, which keeps the
    // indexes in m_archives equal to the order of the calls.
    HSARCHIVE OpenBuilt(const std::string& name, const Built& built, int priority, uint32 flags = 0)
    {
        const std::string path = m_dir.Write(name, built.bytes);
        HSARCHIVE archive = nullptr;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), priority, flags, &archive)) << name;
        m_archives.push_back(archive);
        return archive;
    }

    /// The content opened for name (null archive: all), or "<error N>".
    static std::string Content(HSARCHIVE archive, const char* name, uint32 flags = 0,
                               const Digest<16>& md5 = Digest<16>{}, int* result = nullptr)
    {
        HSFILERecord* file = nullptr;
        const int opened = SFileOpenFileEx(archive, name, md5, flags, &file);
        // Stored before the failure branch returns, so that callers also see k_openFailed and not
        // their own start value.
        if (result != nullptr)
            *result = opened;
        // The error number becomes part of the text. The tests expect 2 for a name that is not
        // found, 6 for a handle that is not open and 1006 for a block that cannot be used.
        if (opened == k_openFailed)
        {
            EXPECT_EQ(file, nullptr);
            return "<error " + std::to_string(SFileGetLastError()) + ">";
        }
        // The buffer has the size the file reports and is cut to the count really read, so a short
        // read shows up as a different string.
        const int64 size = SFileGetFileSize(file);
        std::string content(static_cast<size_t>(size), '\0');
        uint32 read = 0;
        EXPECT_TRUE(SFileReadFile(file, content.data(), static_cast<uint32>(size), &read));
        SFileCloseFile(file);
        return content.substr(0, read);
    }

    TempDir m_dir;
    // Handles in the order of opening, not of priority; tests address them by index.
    std::vector<HSARCHIVE> m_archives;
};

TEST_F(FindFileTest, PriorityThenOpenOrderDecidesWhichCopyAnswers)
{
    // The search order that follows is high (5), later (3), first (3), low (1): with equal
    // priority the archive opened last is asked first. The indexes differ from that order: 0 is
    // low, 1 is high, 2 is first and 3 is later.
    Open("low.kva", {File("a.txt", "low a"), File("b.txt", "low b"), File("c.txt", "low c")}, 1);
    Open("high.kva", {File("a.txt", "high a")}, 5);
    Open("first.kva", {File("b.txt", "first b")}, 3);
    Open("later.kva", {File("b.txt", "later b")}, 3);

    EXPECT_EQ(Content(nullptr, "a.txt"), "high a");
    EXPECT_EQ(Content(nullptr, "b.txt"), "later b");
    EXPECT_EQ(Content(nullptr, "c.txt"), "low c");
    EXPECT_EQ(Content(nullptr, "missing.txt"), "<error 2>");
    // One archive alone, and the archives after one.
    EXPECT_EQ(Content(m_archives[0], "a.txt"), "low a");
    EXPECT_EQ(Content(m_archives[1], "b.txt"), "<error 2>");
    // The search starts behind the given archive and leaves that one out. From high it reaches
    // later, from later it reaches first although both have priority 3, and from first it reaches
    // low.
    EXPECT_EQ(Content(m_archives[1], "b.txt", SFILE_OPEN_AFTER_ARCHIVE), "later b");
    EXPECT_EQ(Content(m_archives[3], "b.txt", SFILE_OPEN_AFTER_ARCHIVE), "first b");
    EXPECT_EQ(Content(m_archives[2], "b.txt", SFILE_OPEN_AFTER_ARCHIVE), "low b");

    HSARCHIVE found = nullptr;
    EXPECT_EQ(SFileFileExists(nullptr, "B.TXT", 0, &found), k_lookupInArchive);
    EXPECT_EQ(found, m_archives[3]);
    // Names are found in any case and with either separator.
    EXPECT_EQ(Content(nullptr, "A.TXT"), "high a");
}

TEST_F(FindFileTest, ADeleteMarkerHidesTheCopiesBelowIt)
{
    Open("base.kva", {File("Data\\gone.txt", "old"), File("Data\\kept.txt", "kept")}, 1);
    HSARCHIVE patch = Open("patch.kva", {DeleteMarker("Data\\gone.txt")}, 2);

    // Cleared first, so the error checked below can only come from this failed open.
    SFileSetLastError(SFILE_NO_ERROR);
    HSFILERecord* file = nullptr;
    EXPECT_EQ(SFileOpenFile("Data/gone.txt", &file), k_openFailed);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SFileFileExists(nullptr, "Data\\gone.txt", 0, nullptr), k_lookupNotFound);
    // The inner lookup tells a deleted name from an unknown one, while SFileFileExists reports
    // both as k_lookupNotFound.
    EXPECT_EQ(System_SFile::GetFileBlockEntry(nullptr, "Data\\gone.txt", Digest<16>{}, 0, nullptr, nullptr,
                                              nullptr, nullptr),
              k_lookupDeleted);
    EXPECT_EQ(Content(nullptr, "Data\\kept.txt"), "kept");
    // Searching past the marker's archive finds the old copy again.
    EXPECT_EQ(Content(patch, "Data\\gone.txt", SFILE_OPEN_AFTER_ARCHIVE), "old");
}

TEST_F(FindFileTest, DiskFilesComeFirstWhenAskedAndDiskOnlySkipsArchives)
{
    Open("main.kva", {File("Data\\file.txt", "archive"), File("only.txt", "only in archive")}, 1);
    // The same file name now exists three times with different text: in the archive, in base/Data
    // and directly in base. The folders must be there before the files are written.
    std::filesystem::create_directories(m_dir.Path() + "/base/Data");
    m_dir.Write("base/Data/file.txt", Text("disk"));
    m_dir.Write("base/file.txt", Text("flat"));
    ASSERT_TRUE(SFileSetBasePath((m_dir.Path() + "/base").c_str()));

    struct Case
    {
        const char* name;
        uint32 flags;
        std::string content;
        int result;
    };
    // The flattened lookup drops the folder part, so Data\file.txt is read from base/file.txt, and
    // that flag goes to the disk even without SFILE_OPEN_DISK_FIRST. With DISK_FIRST alone a name
    // missing on disk still falls back to the archives; adding DISK_ONLY turns the same miss into
    // error 2.
    const std::vector<Case> cases = {
        {"Data\\file.txt", 0, "archive", k_openedFromArchive},
        {"Data\\file.txt", SFILE_OPEN_DISK_FIRST, "disk", k_openedFromDisk},
        {"Data\\file.txt", SFILE_OPEN_DISK_FLATTENED, "flat", k_openedFromDisk},
        {"Data\\file.txt", SFILE_OPEN_DISK_FIRST | SFILE_OPEN_DISK_FLATTENED, "flat", k_openedFromDisk},
        {"only.txt", SFILE_OPEN_DISK_FIRST, "only in archive", k_openedFromArchive},
        {"only.txt", SFILE_OPEN_DISK_FIRST | SFILE_OPEN_DISK_ONLY, "<error 2>", k_openFailed},
        // A folder is never a file.
        {"Data", SFILE_OPEN_DISK_FIRST | SFILE_OPEN_DISK_ONLY, "<error 2>", k_openFailed},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(std::string(test.name) + " flags " + std::to_string(test.flags));
        int result = -1;
        EXPECT_EQ(Content(nullptr, test.name, test.flags, Digest<16>{}, &result), test.content);
        EXPECT_EQ(result, test.result);
    }
    // An absolute path is taken as it is.
    const std::string absolute = m_dir.Path() + "/base/Data/file.txt";
    EXPECT_EQ(Content(nullptr, absolute.c_str(), SFILE_OPEN_DISK_FIRST | SFILE_OPEN_DISK_ONLY), "disk");
}

TEST_F(FindFileTest, TheArchivesLocaleAndPlatformArePreferredThenNeutralEntries)
{
    // Every entry gets the same name, so within one archive only locale and platform can tell the
    // copies apart.
    auto localized = [](const std::string& content, uint16 locale, uint8 platform)
    {
        FileSpec file = File("text.txt", content);
        file.locale = locale;
        file.platform = platform;
        return file;
    };
    HSARCHIVE both = Open("both.kva", {localized("neutral", 0, 0), localized("english", 0x409, 0)}, 1);
    HSARCHIVE other = Open("other.kva", {localized("neutral", 0, 0), localized("german", 0x407, 0)}, 1);
    HSARCHIVE platforms = Open("platforms.kva", {localized("any", 0, 0), localized("two", 0, 2)}, 1);
    HSARCHIVE foreign = Open("foreign.kva", {localized("german only", 0x407, 0)}, 1);

    // The platforms archive is left out, since its entries differ only by platform. The lookups
    // below name their archive, so the equal priorities play no part.
    for (HSARCHIVE archive : {both, other, foreign})
        SFileSetArchiveLocale(archive, 0x409);
    EXPECT_EQ(Content(both, "text.txt"), "english");
    EXPECT_EQ(Content(other, "text.txt"), "neutral");
    // An entry of another locale is never chosen.
    EXPECT_EQ(Content(foreign, "text.txt"), "<error 2>");
    EXPECT_EQ(Content(platforms, "text.txt"), "any");
    SFileSetArchivePlatform(platforms, 2);
    EXPECT_EQ(Content(platforms, "text.txt"), "two");
    // No entry has platform 3, so the lookup falls back to the one with platform 0 and does not
    // take the entry for platform 2.
    SFileSetArchivePlatform(platforms, 3);
    EXPECT_EQ(Content(platforms, "text.txt"), "any");
}

TEST_F(FindFileTest, AWantedMd5PassesOverCopiesWithAnotherOne)
{
    // Without a wanted MD5 the copy in high.kva would answer, having the higher priority. Asking
    // for the MD5 of "version one" makes the search go on to low.kva, and an MD5 that no copy has
    // ends as not found. This relies on the MD5 attributes that Open writes.
    HSARCHIVE low = Open("low.kva", {File("f.bin", "version one")}, 1);
    Open("high.kva", {File("f.bin", "version two")}, 2);

    EXPECT_EQ(Content(nullptr, "f.bin", 0, Md5Of(Text("version one"))), "version one");
    EXPECT_EQ(Content(nullptr, "f.bin", 0, Md5Of(Text("version two"))), "version two");
    EXPECT_EQ(Content(nullptr, "f.bin", 0, Md5Of(Text("version three"))), "<error 2>");
    HSARCHIVE found = nullptr;
    EXPECT_EQ(SFileFileExists(nullptr, "f.bin", Md5Of(Text("version one")), 0, &found), k_lookupInArchive);
    EXPECT_EQ(found, low);
}

TEST_F(FindFileTest, DisabledAndClosedArchivesAreSkippedUnlessAskedFor)
{
    HSARCHIVE low = Open("low.kva", {File("f.txt", "low")}, 1);
    HSARCHIVE high = Open("high.kva", {File("f.txt", "high")}, 2);
    ASSERT_TRUE(SFileEnableArchive(high, false));
    EXPECT_EQ(Content(nullptr, "f.txt"), "low");
    EXPECT_EQ(Content(nullptr, "f.txt", SFILE_OPEN_ANY_ARCHIVE), "high");
    // Naming the disabled archive directly does not bring it back; the lookup fails like one for a
    // missing file.
    EXPECT_EQ(Content(high, "f.txt"), "<error 2>");
    ASSERT_TRUE(SFileEnableArchive(high, true));
    EXPECT_EQ(Content(nullptr, "f.txt"), "high");

    // A closed archive that a file still holds stays in the list but is
    // skipped: its caller let go of it.
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(high, "f.txt", 0, &file), k_openedFromArchive);
    ASSERT_TRUE(SFileCloseArchive(high));
    // Index 1 is high, the second archive opened. It has just been closed, so it must leave the
    // list before TearDown closes the rest.
    m_archives.erase(m_archives.begin() + 1);
    EXPECT_EQ(Content(nullptr, "f.txt"), "low");
    EXPECT_EQ(Content(nullptr, "f.txt", SFILE_OPEN_ANY_ARCHIVE), "high");
    // This was the last hold on the closed archive. Afterwards even SFILE_OPEN_ANY_ARCHIVE no
    // longer finds it and gets the copy in low.
    SFileCloseFile(file);
    EXPECT_EQ(Content(nullptr, "f.txt", SFILE_OPEN_ANY_ARCHIVE), "low");
    (void)low;
}

TEST_F(FindFileTest, ViewsLookNamesUpBelowTheirPrefixInTheParent)
{
    HSARCHIVE parent = Open("parent.kva", {File("Sub\\Dir\\a.txt", "inside"), File("a.txt", "top")}, 1);
    HSARCHIVE view = nullptr;
    // The view has priority 3 against the parent's 1, so a search over all archives asks it first:
    // a.txt becomes Sub\Dir\a.txt and gives "inside". The parent asked by itself still gives its
    // own a.txt.
    ASSERT_TRUE(SFileOpenArchiveView(parent, "Sub/Dir", 3, &view));
    m_archives.push_back(view);

    EXPECT_EQ(Content(view, "a.txt"), "inside");
    EXPECT_EQ(Content(nullptr, "a.txt"), "inside");
    EXPECT_EQ(Content(parent, "a.txt"), "top");
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(view, "a.txt", 0, &file), k_openedFromArchive);
    HSARCHIVE owner = nullptr;
    ASSERT_TRUE(SFileGetFileArchive(file, &owner));
    EXPECT_EQ(owner, view);
    // Callers are told the view, but the open file's record points to the parent, which holds the
    // data.
    EXPECT_EQ(file->Get()->m_archive, System_SFile::GetArchivePtr(parent, false));
    SFileCloseFile(file);
    // The parent's listfile through the view: the prefixed name is asked for.
    EXPECT_EQ(Content(view, "(listfile)"), "<error 2>");
}

TEST_F(FindFileTest, AFolderArchiveServesThePlainFilesBelowIt)
{
    std::filesystem::create_directories(m_dir.Path() + "/folder/Sub");
    m_dir.Write("folder/Sub/plain.txt", Text("plain file"));
    HSARCHIVE folder = nullptr;
    // The path names a directory, so there are no bytes to write and OpenBuilt is not used; the
    // handle is listed by hand for TearDown. Priority 4 puts the folder ahead of low.kva, which
    // has a file of the same name.
    ASSERT_TRUE(SFileOpenArchive((m_dir.Path() + "/folder").c_str(), 4, 0, &folder));
    m_archives.push_back(folder);
    Open("low.kva", {File("Sub\\plain.txt", "archive copy")}, 1);

    int result = 0;
    EXPECT_EQ(Content(nullptr, "Sub\\plain.txt", 0, Digest<16>{}, &result), "plain file");
    EXPECT_EQ(result, k_openedFromDisk);
    EXPECT_EQ(SFileFileExists(nullptr, "Sub/plain.txt", 0, nullptr), k_lookupInFolder);
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(folder, "Sub\\plain.txt", 0, &file), k_openedFromDisk);
    HSARCHIVE owner = nullptr;
    // A file read from disk still belongs to the folder archive it was found through.
    EXPECT_TRUE(SFileGetFileArchive(file, &owner));
    EXPECT_EQ(owner, folder);
    SFileCloseFile(file);
    EXPECT_EQ(Content(folder, "Sub\\missing.txt"), "<error 2>");
}

TEST_F(FindFileTest, BlocksThatCannotBeOpenedGiveTheirErrors)
{
    ArchiveSpec spec;
    spec.files = {File("no-exists-flag.txt", "a"), File("sizes-differ.txt", "bbbb"), File("fine.txt", "c")};
    Built built = Build(spec);
    // blockIndex leads from a file's position in the spec to its block. Only the blocks are
    // changed, so the names are still found and the opens fail with 1006, not with 2. The second
    // file has 4 stored bytes, uncompressed, but its block now claims a size of 3.
    std::vector<System_SFile::BLOCKENTRYFILE> blocks = ReadBlockTable(built);
    blocks[built.blockIndex[0]].flags &= ~k_blockExists;
    blocks[built.blockIndex[1]].fileSize = 3;
    WriteBlockTable(built, blocks);
    HSARCHIVE archive = OpenBuilt("damaged.kva", built, 1);

    EXPECT_EQ(Content(archive, "no-exists-flag.txt"), "<error 1006>");
    EXPECT_EQ(Content(archive, "sizes-differ.txt"), "<error 1006>");
    EXPECT_EQ(Content(archive, "fine.txt"), "c");
    EXPECT_EQ(Content(archive, "fine.txt", SFILE_OPEN_LOCKED), "c");
    // A handle that is not open.
    HSARCHIVE bogus = reinterpret_cast<HSARCHIVE>(&spec);
    EXPECT_EQ(Content(bogus, "fine.txt"), "<error 6>");
}

TEST_F(FindFileTest, FileDetailsComeWithAReference)
{
    ArchiveSpec spec;
    spec.files = {File("x.bin", "0123456789")};
    Built built = Build(spec);
    HSARCHIVE archive = OpenBuilt("details.kva", built, 1);
    System_SFile::ARCHIVEREC* record = nullptr;
    int64 offset = 0;
    uint32 stored = 0;
    ASSERT_TRUE(SFileGetFileDetails(nullptr, "x.bin", &record, &offset, &stored));
    EXPECT_EQ(record, System_SFile::GetArchivePtr(archive, false));
    EXPECT_EQ(offset, static_cast<int64>(built.dataPosition[0]));
    EXPECT_EQ(stored, 10u);
    // A successful call hands over one reference that the caller has to release. The count may
    // still be read after the release because the archive itself stays open until TearDown. The
    // failed call below sets the pointer to null, so there is nothing to release.
    const int32 held = record->m_internalRefcount.load();
    System_SFile::ReleaseArchivePtr(record);
    EXPECT_EQ(record->m_internalRefcount.load(), held - 1);
    EXPECT_FALSE(SFileGetFileDetails(nullptr, "y.bin", &record, &offset, &stored));
    EXPECT_EQ(record, nullptr);
}

TEST_F(FindFileTest, BitPackedTablesFindListedNamesOnly)
{
    ArchiveSpec spec;
    FileSpec hidden = File("hidden.txt", "not listed");
    // The file is stored like the other one and only missing from the list of names, so error 2
    // here comes from the lookup and not from absent data.
    hidden.unlisted = true;
    spec.files = {File("Listed\\one.txt", "one"), hidden};
    HSARCHIVE archive = OpenBuilt("packed.kva", Build(spec), 1, SFILE_ARCHIVE_BITPACKED);
    EXPECT_EQ(Content(archive, "listed/ONE.txt"), "one");
    EXPECT_EQ(Content(archive, "hidden.txt"), "<error 2>");
}

TEST(FindFileHelpers, FlagsAndPrefixes)
{
    // SeparateHandleFlags changes its argument: the three flags it returns are taken out, and all
    // other bits, 0x200 included, stay behind for the search.
    uint32 flags = SFILE_OPEN_WRITE | SFILE_OPEN_LOCKED | SFILE_OPEN_RAW | SFILE_OPEN_DISK_FIRST | 0x200;
    EXPECT_EQ(SeparateHandleFlags(flags), SFILE_OPEN_WRITE | SFILE_OPEN_LOCKED | SFILE_OPEN_RAW);
    EXPECT_EQ(flags, SFILE_OPEN_DISK_FIRST | 0x200u);

    char out[16];
    // The result tells whether a prefix was put in front, not whether the call worked: after
    // false, out still holds a usable name.
    EXPECT_TRUE(System_SFile::GetFilenameWithPrefix("View\\", "a.txt", out, sizeof(out)));
    EXPECT_STREQ(out, "View\\a.txt");
    EXPECT_FALSE(System_SFile::GetFilenameWithPrefix("", "a.txt", out, sizeof(out)));
    EXPECT_STREQ(out, "a.txt");
    // Too long for the buffer: cut, never overrun.
    AssertCatcher asserts;
    // The prefix has 7 characters and the name 15, together 22 for a buffer of 16. What remains is
    // 15 characters and the terminator. The catcher must exist before this call, and the check
    // below depends on the exact wording of the assertion.
    System_SFile::GetFilenameWithPrefix("Prefix\\", "a-long-name.txt", out, sizeof(out));
    EXPECT_EQ(std::string(out).size(), sizeof(out) - 1);
    EXPECT_TRUE(asserts.Saw("Quorvane::String::Length(filename) < static_cast<size_t>(maxlength - 1)"));
}
} // namespace

namespace
{
// Adds nothing to the fixture; it gives the threaded test a suite name of its own, which a test
// filter can select.
class ThreadedFindFileTest : public FindFileTest
{
};

TEST_F(ThreadedFindFileTest, ThreadsFindOpenAndReadAcrossArchivesAtOnce)
{
    std::vector<FileSpec> low;
    std::vector<FileSpec> high;
    for (int i = 0; i < 20; ++i)
    {
        const std::string name = "Data\\file" + std::to_string(i) + ".txt";
        low.push_back(File(name, "low " + std::to_string(i) + std::string(3000, 'x'), KVA_COMPRESSED_SCOMP));
        // Only the 10 even numbers get a copy in the archive with priority 2, so the threads must
        // get "high" for even and "low" for odd files.
        if (i % 2 == 0)
            high.push_back(
                File(name, "high " + std::to_string(i) + std::string(5000, 'y'), KVA_COMPRESSED_SCOMP));
    }
    Open("low.kva", low, 1);
    Open("high.kva", high, 2);

    constexpr int k_threads = 8;
    // One counter per thread, created before the threads start and never resized, so they need no
    // lock. The counters are read only after all threads have been joined.
    std::vector<int> wrong(k_threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < 40; ++round)
                {
                    // Each thread starts at another file, for example thread 3 at 21 % 20 = 1, and
                    // its 40 rounds pass over all 20 files twice. Threads therefore open different
                    // files and the same ones at overlapping times.
                    const int i = (t * 7 + round) % 20;
                    const std::string name = "data/FILE" + std::to_string(i) + ".txt";
                    const std::string content = Content(nullptr, name.c_str());
                    const std::string expected = i % 2 == 0
                                                     ? "high " + std::to_string(i) + std::string(5000, 'y')
                                                     : "low " + std::to_string(i) + std::string(3000, 'x');
                    if (content != expected)
                        ++wrong[t];
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < k_threads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}
} // namespace
