// Fuzz target of the archive checks and the per-file MD5 check: the input is
// a container file. The strong and weak archive checks run over it, then
// every block of its block table is marked for the MD5 check and read (from
// its middle to its end, which hashes the skipped bytes first, and front to
// back), and read in place with CRC and MD5 recording. Nothing may crash,
// assert or allocate beyond what the input can justify.

#include "FuzzSupport.h"
#include "KvaFuzzSupport.h"
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileAuthenticate_Keys.h"
#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/Kavra.h"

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

const std::string& ContainerPath()
{
    static const std::string path = QuorvaneFuzz::TempPath("kvaauthfuzz", ".kva");
    return path;
}

void CheckEveryBlock(HSARCHIVE archive)
{
    std::vector<uint8> buffer(64 * 1024);
    QuorvaneFuzz::ForEachFileBlock(
        archive, 32,
        [&buffer](System_SFile::ARCHIVEREC* record, uint32 i, System_SFile::BLOCKENTRY entry)
        {
            for (uint32 flags : {0u, SFILE_OPEN_IN_PLACE})
            {
                for (int64 start : {entry.fileSize / 2, int64{0}})
                {
                    record->SetMD5Check(i, flags == 0);
                    if (!record->GetBlockEntry(i, entry))
                        continue;
                    HSFILERecord* file = nullptr;
                    if (System_Kavra::OpenArchiveFile("fuzz\\checked.bin", record, entry, i, flags, file) &&
                        file != nullptr)
                        QuorvaneFuzz::ReadFrom(file, start, 7000, buffer);
                    delete file;
                }
            }
        });
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = []
    {
        QuorvaneFuzz::TrapAssertions();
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
