// Fuzz target of opening an archive: the input is a container file. It is
// opened plain and with bit-packed tables (header search, table loading,
// listfile and attributes), and every block of its block table is opened and
// read through its sector handler. Then it is opened for writing: two files
// are added, one file is deleted, and the archive is closed (its changes
// written), opened again and read. Nothing may crash, assert or allocate
// beyond what the input can justify.

#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Kavra/Kvasystem.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;

/// Damaged archives never assert; a failed assertion is a finding.
void TrapOnAssert(const char*, const char*, const char*, unsigned int)
{
    __builtin_trap();
}

const std::string& ContainerPath()
{
    static const std::string path = []
    {
        const char* base = std::getenv("TMPDIR");
        return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kvaopenfuzz-" +
               std::to_string(getpid()) + ".kva";
    }();
    return path;
}

void ReadEveryBlock(HSARCHIVE archive)
{
    System_SFile::ArchivePtr record(archive);
    if (!record)
        return;
    record->InitializeTables();
    const uint32 count = record->GetBlockCount();
    std::vector<uint8> buffer(64 * 1024);
    for (uint32 i = 0; i < count && i < 64; ++i)
    {
        System_SFile::BLOCKENTRY entry;
        // Blocks claiming more than 16 MiB are skipped: the sector handlers
        // size some buffers from the claimed file size (a single-unit file's
        // one sector is the whole file), which a fuzzed entry makes up at will.
        if (!record->GetBlockEntry(i, entry) || (entry.flags & k_blockExists) == 0 ||
            (entry.flags & k_blockDeleteMarker) != 0 || entry.fileSize > (16 << 20))
            continue;
        HSFILERecord* file = nullptr;
        if (!System_Kavra::OpenArchiveFile("fuzz.bin", record.Get(), entry, i, 0, file) || file == nullptr)
        {
            delete file;
            continue;
        }
        // Reads in pieces that are not sector-aligned, up to 1 MiB per file.
        const int64 size = System_Kavra::GetFileSize(*file);
        for (int64 position = 0; position < size && position < (1 << 20);)
        {
            const uint32 want = static_cast<uint32>(std::min<int64>(size - position, 5000));
            uint32 got = 0;
            if (!System_Kavra::ReadFile(*file, buffer.data(), position, want, &got) || got == 0)
                break;
            position += got;
        }
        delete file;
    }
}
/// The write mode: changes through the public interface, then a read of
/// what was written.
void ChangeArchive()
{
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(ContainerPath().c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &archive))
        return;
    SFileSetChecksumFlags(archive, 0);
    static const std::string text(3000, 'w');
    for (const char* name : {"fuzz\\added.bin", "fuzz\\second.bin"})
    {
        HSFILERecord* file = nullptr;
        if (SFileCreateFile(archive, name, static_cast<uint32>(text.size()), KVA_COMPRESSED_SCOMP, &file))
        {
            SFileWriteFile(file, text.data(), static_cast<uint32>(text.size()));
            SFileFlushFile(file);
            SFileCloseFile(file);
        }
    }
    SFileDeleteFile(archive, "fuzz\\added.bin", 0);
    SFileCloseArchive(archive);
    if (SFileOpenArchive(ContainerPath().c_str(), 0, 0, &archive))
    {
        ReadEveryBlock(archive);
        SFileCloseArchive(archive);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = []
    {
        Quorvane::Debug::SetAssertHandler(&TrapOnAssert);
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
    ChangeArchive();
    std::remove((ContainerPath() + ".writeCacheBackup").c_str());
    Quorvane::File::SetLastErrorStack(nullptr);
    return 0;
}
