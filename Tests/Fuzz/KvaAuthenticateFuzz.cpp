// Fuzz target of the archive checks and the per-file MD5 check: the input is
// a container file. The strong and weak archive checks run over it, then
// every block of its block table is marked for the MD5 check and read (from
// its middle to its end, which hashes the skipped bytes first, and front to
// back), and read in place with CRC and MD5 recording. Nothing may crash,
// assert or allocate beyond what the input can justify.

#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SSignatureKeys.h"
#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Kavra/Kvasystem.h"

#include <algorithm>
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
        return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kvaauthfuzz-" +
               std::to_string(getpid()) + ".kva";
    }();
    return path;
}

void ReadFrom(HSFILERecord* file, int64 start, std::vector<uint8>& buffer)
{
    const int64 size = System_Kavra::GetFileSize(*file);
    for (int64 position = start; position < size && position < (1 << 20);)
    {
        const uint32 want = static_cast<uint32>(std::min<int64>(size - position, 7000));
        uint32 got = 0;
        if (!System_Kavra::ReadFile(*file, buffer.data(), position, want, &got) || got == 0)
            break;
        position += got;
    }
}

void CheckEveryBlock(HSARCHIVE archive)
{
    System_SFile::ArchivePtr record(archive);
    if (!record)
        return;
    record->InitializeTables();
    const uint32 count = record->GetBlockCount();
    std::vector<uint8> buffer(64 * 1024);
    for (uint32 i = 0; i < count && i < 32; ++i)
    {
        System_SFile::BLOCKENTRY entry;
        // Blocks claiming more than 16 MiB are skipped, as in the open target.
        if (!record->GetBlockEntry(i, entry) || (entry.flags & k_blockExists) == 0 ||
            (entry.flags & k_blockDeleteMarker) != 0 || entry.fileSize > (16 << 20))
            continue;
        for (uint32 flags : {0u, SFILE_OPEN_IN_PLACE})
        {
            for (int64 start : {entry.fileSize / 2, int64{0}})
            {
                record->SetMD5Check(i, flags == 0);
                if (!record->GetBlockEntry(i, entry))
                    continue;
                HSFILERecord* file = nullptr;
                if (System_Kavra::OpenArchiveFile("fuzz\\checked.bin", record.Get(), entry, i, flags, file) &&
                    file != nullptr)
                    ReadFrom(file, start, buffer);
                delete file;
            }
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = []
    {
        Quorvane::Debug::SetAssertHandler(&TrapOnAssert);
        SetSignatureCheckMode(k_md5CheckOn);
        Quorvane::Util::Digest<16> md5;
        System_SFile::GetSignatureHashTable().AddEntry("fuzz\\checked.bin", md5);
        return true;
    }();
    (void)ready;

    FILE* out = std::fopen(ContainerPath().c_str(), "wb");
    if (out == nullptr)
        return 0;
    std::fwrite(data, 1, size, out);
    std::fclose(out);

    HSARCHIVE archive = nullptr;
    if (SFileOpenArchive(ContainerPath().c_str(), 0, 0, &archive))
    {
        AuthResult result = k_authNotAuthenticated;
        SFileAuthenticateArchive(archive, &result);
        const char* tag = "tag";
        SFileAuthenticateArchiveEx(archive, &result, nullptr, 0, nullptr, 0, tag);
        SFileSetChecksumFlags(archive, KVA_ATTRIB_CRC | KVA_ATTRIB_MD5);
        CheckEveryBlock(archive);
        SFileCloseArchive(archive);
    }
    Quorvane::File::SetLastErrorStack(nullptr);
    return 0;
}
