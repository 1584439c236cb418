// Sizes that an archive only claims (a table's entry count, a file's size)
// never become allocations larger than its stored bytes can
// fill: a child whose address space may grow by far less than the claims
// reads each damaged archive, is refused, and lives.
#include "Quorvane/Kavra.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;

constexpr uint64 k_mebibyte = 1ull << 20;
/// Well below every claim of the table below, well above what reading the
/// undamaged archive needs.
constexpr uint64 k_addressSpaceGrowth = 768 * k_mebibyte;

/// Opens the archive, loading its tables, and reads the first bytes of a
/// file (a read that needs an expanded copy of its first sector).
bool ReadsHead(const std::string& path, const std::string& name)
{
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_LOAD_TABLES, &archive))
        return false;
    bool ok = false;
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(archive, name.c_str(), 0, &file) != 0)
    {
        char head[10];
        uint32 read = 0;
        ok = SFileReadFile(file, head, sizeof head, &read) && read == sizeof head;
        SFileCloseFile(file);
    }
    SFileCloseArchive(archive);
    return ok;
}

void SetFileSize(Built& built, uint32 block, uint32 size)
{
    auto blocks = ReadBlockTable(built);
    blocks[block].fileSize = size;
    WriteBlockTable(built, blocks);
}

TEST(ClaimedSizesTest, ClaimsBeyondTheStoredBytesAreRefusedBeforeAllocating)
{
    if (!QuorvaneTest::AddressSpaceLimitWorks())
        GTEST_SKIP() << "address-space limits do not work with sanitizers";
    ArchiveSpec spec;
    spec.files = {
        MakeFile("single.bin", PatternBytes(1000, 1), KVA_COMPRESSED_SCOMP | KVA_FILE_SINGLESECTOR)};
    // A plain hash table of 1 MiB: the stored size a claim of 2^27 entries
    // (2 GiB) needs in order to look like a compressed table.
    spec.hashTableSize = 1u << 16;
    const Built undamaged = Build(spec);

    struct Case
    {
        const char* what;
        const char* file;
        std::function<void(Built&)> damage;
    };
    const std::vector<Case> cases = {
        {"a hash table claiming 2^27 entries", "single.bin",
         [](Built& built) { built.Header().hashTableCount = 1u << 27; }},
        {"a single-unit file claiming 700 MiB", "single.bin",
         [](Built& built) { SetFileSize(built, built.blockIndex[0], 700 * k_mebibyte); }},
    };
    TempDir dir;
    const std::string good = dir.Write("good.kva", undamaged.bytes);
    EXPECT_EQ(QuorvaneTest::RunWithAddressSpaceLimit(k_addressSpaceGrowth,
                                                     [&] { return ReadsHead(good, "single.bin"); }),
              "ok")
        << "the undamaged archive";
    for (size_t i = 0; i < cases.size(); ++i)
    {
        Built built = undamaged;
        cases[i].damage(built);
        const std::string path = dir.Write("damaged" + std::to_string(i) + ".kva", built.bytes);
        EXPECT_EQ(QuorvaneTest::RunWithAddressSpaceLimit(k_addressSpaceGrowth,
                                                         [&] { return !ReadsHead(path, cases[i].file); }),
                  "ok")
            << cases[i].what;
    }
}
} // namespace
