// Fuzz target of opening an archive: the input is a container file. It is
// opened plain and with bit-packed tables (header search, table loading,
// listfile and attributes), and every block of its block table is opened and
// read through its sector handler; then again with its header claiming table
// counts far larger than the file. Then it is opened for writing with
// enumerators open: two files are added, one file is deleted, the
// enumerators run between the changes, and the archive is closed (its
// changes written), opened again and read. Last, names taken from the input
// are looked up, enumerated and opened as views in a folder opened as an
// archive. Nothing may crash, assert or allocate beyond what the input can
// justify.

#include "FuzzSupport.h"
#include "KvaFuzzSupport.h"
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/Kavra.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;

const std::string& ContainerPath()
{
    static const std::string path = QuorvaneFuzz::TempPath("kvaopenfuzz", ".kva");
    return path;
}

void ReadEveryBlock(HSARCHIVE archive)
{
    std::vector<uint8> buffer(64 * 1024);
    QuorvaneFuzz::ForEachFileBlock(
        archive, 64,
        [&buffer](System_SFile::ARCHIVEREC* record, uint32 i, const System_SFile::BLOCKENTRY& entry)
        {
            HSFILERecord* file = nullptr;
            if (System_Kavra::OpenArchiveFile("fuzz.bin", record, entry, i, 0, file) && file != nullptr)
                QuorvaneFuzz::ReadFrom(file, 0, 5000, buffer);
            delete file;
        });
}

/// One step of each enumerator (null ones are skipped).
void StepEnumerators(Enumerator* const (&enumerators)[2])
{
    char name[64];
    for (Enumerator* enumerator : enumerators)
        if (enumerator != nullptr)
            SFileEnumerateArchive(enumerator, name, sizeof name);
}

/// The write mode: changes through the public interface with enumerators
/// open over the archive, then a read of what was written.
void ChangeArchive()
{
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(ContainerPath().c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &archive))
        return;
    SFileSetChecksumFlags(archive, 0);
    // Opened before the first create, which takes the special files out of
    // the name map under the name-order enumerator's cursor.
    Enumerator* enumerators[2] = {};
    SFileOpenArchiveEnumerator(archive, "", SFILE_ENUM_RECURSIVE | SFILE_ENUM_FILES | SFILE_ENUM_FOLDERS,
                               &enumerators[0]);
    SFileOpenArchiveEnumerator(archive, "", SFILE_ENUM_RECURSIVE | SFILE_ENUM_FILES | SFILE_ENUM_BLOCK_ORDER,
                               &enumerators[1]);
    static const std::string text(3000, 'w');
    for (const char* name : {"fuzz\\added.bin", "fuzz\\second.bin"})
    {
        StepEnumerators(enumerators);
        HSFILERecord* file = nullptr;
        if (SFileCreateFile(archive, name, static_cast<uint32>(text.size()), KVA_COMPRESSED_SCOMP, &file))
        {
            SFileWriteFile(file, text.data(), static_cast<uint32>(text.size()));
            SFileFlushFile(file);
            SFileCloseFile(file);
        }
    }
    StepEnumerators(enumerators);
    SFileDeleteFile(archive, "fuzz\\added.bin", 0);
    for (int step = 0; step < 64; ++step)
        StepEnumerators(enumerators);
    for (Enumerator* enumerator : enumerators)
        if (enumerator != nullptr)
            SFileCloseArchiveEnumerator(enumerator);
    SFileCloseArchive(archive);
    if (SFileOpenArchive(ContainerPath().c_str(), 0, 0, &archive))
    {
        ReadEveryBlock(archive);
        SFileCloseArchive(archive);
    }
}
/// The container with its first header (at a 512-byte boundary) claiming
/// table counts chosen by the input's last bytes: up to 2^31 entries, far
/// more than any input holds. Empty when no header is found.
std::vector<uint8> WithLargeCounts(const uint8_t* data, size_t size)
{
    std::vector<uint8> bytes(data, data + size);
    for (size_t at = 0; at + sizeof(KvaHeader) <= size && at < (1u << 20); at += k_headerAlignment)
    {
        uint32 magic;
        std::memcpy(&magic, data + at, 4);
        if (magic != k_headerMagic)
            continue;
        KvaHeader header;
        std::memcpy(&header, data + at, sizeof header);
        const uint8 shift = data[size - 1];
        header.hashTableCount = 1u << (shift % 32);
        if ((shift & 0x20) != 0)
            header.blockTableCount = 0x7FFFFFFFu >> (data[size - 2] % 31);
        std::memcpy(bytes.data() + at, &header, sizeof header);
        return bytes;
    }
    return {};
}

/// A folder with a file and a sub-folder, beside a file it must not reach.
const std::string& FolderPath()
{
    static const std::string folder = []
    {
        const std::string root = QuorvaneFuzz::TempPath("kvaopenfuzz-folder");
        std::filesystem::create_directories(root + "/tree/sub");
        for (const char* name : {"/tree/file.txt", "/tree/sub/deep.txt", "/outside.txt"})
            if (FILE* out = std::fopen((root + name).c_str(), "wb"))
                std::fclose(out);
        return root + "/tree";
    }();
    return folder;
}

/// Names from the input (its first bytes up to a zero, at most 200) looked
/// up, enumerated and opened as a view in a folder archive.
void UseFolder(const uint8_t* data, size_t size)
{
    const size_t length = std::min<size_t>(
        std::strlen(std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 200)).c_str()),
        200);
    const std::string name(reinterpret_cast<const char*>(data), length);
    if (name.empty())
        return;
    HSARCHIVE folder = nullptr;
    if (!SFileOpenArchive(FolderPath().c_str(), 0, 0, &folder))
        return;
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(folder, name.c_str(), 0, &file) != 0)
        SFileCloseFile(file);
    Enumerator* enumerator = nullptr;
    if (SFileOpenArchiveEnumerator(folder, name.c_str(), SFILE_ENUM_RECURSIVE | SFILE_ENUM_FILES,
                                   &enumerator))
    {
        char found[256];
        for (int step = 0; step < 16 && SFileEnumerateArchive(enumerator, found, sizeof found) >= k_enumFile;
             ++step)
        {
        }
        SFileCloseArchiveEnumerator(enumerator);
    }
    HSARCHIVE view = nullptr;
    if (SFileOpenArchiveView(folder, name.c_str(), 0, &view))
    {
        if (SFileOpenFileEx(view, "deep.txt", 0, &file) != 0)
            SFileCloseFile(file);
        SFileCloseArchive(view);
    }
    SFileCloseArchive(folder);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = []
    {
        QuorvaneFuzz::TrapAssertions();
        return true;
    }();
    (void)ready;

    // A restore point left by an earlier input belongs to another archive.
    std::remove((ContainerPath() + ".writeCacheBackup").c_str());
    FILE* out = std::fopen(ContainerPath().c_str(), "wb");
    if (out == nullptr)
        return 0;
    std::fwrite(data, 1, size, out);
    std::fclose(out);

    for (uint32 flags :
         {0u, SFILE_ARCHIVE_BITPACKED | SFILE_ARCHIVE_PACKED_CRC | SFILE_ARCHIVE_PACKED_MD5 |
                  SFILE_ARCHIVE_PACKED_MD5CHECK | SFILE_ARCHIVE_PACKED_DELTA | SFILE_ARCHIVE_LOAD_TABLES})
    {
        HSARCHIVE archive = nullptr;
        if (!SFileOpenArchive(ContainerPath().c_str(), 0, flags, &archive))
            continue;
        ReadEveryBlock(archive);
        SFileCloseArchive(archive);
    }
    const std::vector<uint8> large = WithLargeCounts(data, size);
    if (!large.empty())
    {
        if (FILE* claimed = std::fopen(ContainerPath().c_str(), "wb"))
        {
            std::fwrite(large.data(), 1, large.size(), claimed);
            std::fclose(claimed);
            HSARCHIVE archive = nullptr;
            if (SFileOpenArchive(ContainerPath().c_str(), 0, SFILE_ARCHIVE_LOAD_TABLES, &archive))
            {
                ReadEveryBlock(archive);
                SFileCloseArchive(archive);
            }
        }
        if (FILE* again = std::fopen(ContainerPath().c_str(), "wb"))
        {
            std::fwrite(data, 1, size, again);
            std::fclose(again);
        }
    }
    ChangeArchive();
    UseFolder(data, size);
    std::remove((ContainerPath() + ".writeCacheBackup").c_str());
    Quorvane::File::SetLastErrorStack(nullptr);
    return 0;
}
