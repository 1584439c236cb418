// Fuzz target of opening an archive: the input is a container file. It is
// opened plain and with bit-packed tables (header search, table loading,
// listfile and attributes), and every block of its block table is opened and
// read through its sector handler. Then it is opened for writing: two files
// are added, one file is deleted, and the archive is closed (its changes
// written), opened again and read. Nothing may crash, assert or allocate
// beyond what the input can justify.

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
    ChangeArchive();
    std::remove((ContainerPath() + ".writeCacheBackup").c_str());
    Quorvane::File::SetLastErrorStack(nullptr);
    return 0;
}
