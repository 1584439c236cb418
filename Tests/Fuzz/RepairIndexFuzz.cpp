// Fuzz target of the repair parsers: the repair cache's two files as a
// damaged (or hostile) run left them, the server's 48-byte index records and
// its data with MD5 blocks. Input: 2 bytes of header-file length, 4 bytes of
// MD5 block size, then the header file's bytes and the data file's bytes.
// The cache is built over them, every range its records name is looked up, a
// new range is stored and read back; every 48-byte window is decoded as an
// index record and the whole input is checked as MD5-blocked data. Nothing
// may crash, assert or allocate beyond what the input can justify.

#include "FuzzSupport.h"
#include "Packages/Kavra/SFileRepair_Cache.h"
#include "Quorvane/Debug.h"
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
using Quorvane::Repair::RepairMemoryCache;

const std::string& Folder()
{
    static const std::string s_path = []
    {
        std::string folder = QuorvaneFuzz::TempPath("repairindexfuzz");
        std::filesystem::create_directories(folder + "/Data");
        return folder;
    }();
    return s_path;
}

void WriteWhole(const std::string& path, const uint8_t* bytes, size_t length)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return;
    if (length != 0)
        std::fwrite(bytes, 1, length, file);
    std::fclose(file);
}

uint32 GetLE32(const uint8_t* in)
{
    return static_cast<uint32>(in[0]) | static_cast<uint32>(in[1]) << 8 | static_cast<uint32>(in[2]) << 16 |
           static_cast<uint32>(in[3]) << 24;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_ready = []
    {
        QuorvaneFuzz::TrapAssertions();
        return true;
    }();
    (void)s_ready;
    if (size < 6)
        return 0;
    const size_t headerLength = std::min<size_t>(size - 6, static_cast<size_t>(data[0]) | data[1] << 8);
    const uint32 blockSize = GetLE32(data + 2) % 70000;
    const uint8_t* header = data + 6;
    const uint8_t* dataBytes = header + headerLength;
    const size_t dataLength = size - 6 - headerLength;

    const std::string& folder = Folder();
    WriteWhole(folder + "/" + Quorvane::Repair::k_RepairFileHeader, header, headerLength);
    WriteWhole(folder + "/" + Quorvane::Repair::k_RepairFileData, dataBytes, dataLength);
    {
        RepairMemoryCache cache(folder.c_str());
        std::vector<uint8> buffer(64 * 1024);
        for (size_t at = 0; at + Quorvane::Repair::k_RepairHeaderRecordSize <= headerLength;
             at += Quorvane::Repair::k_RepairHeaderRecordSize)
        {
            Quorvane::Util::Digest<16> md5;
            std::memcpy(md5.Data(), header + at, 16);
            int64 offset = 0;
            std::memcpy(&offset, header + at + 16, 8);
            uint32 length = static_cast<uint32>(buffer.size());
            cache.GetSector(md5, offset, buffer.data(), length);
        }
        // A new range goes after everything the files claim, then reads back.
        Quorvane::Util::Digest<16> fresh;
        fresh[0] = 0xF0;
        fresh[15] = static_cast<uint8>(size);
        const uint32 freshLength = static_cast<uint32>(std::min<size_t>(size, 512));
        bool known = false;
        for (size_t at = 0; at + 16 <= headerLength; at += Quorvane::Repair::k_RepairHeaderRecordSize)
            known = known || std::memcmp(header + at, fresh.Data(), 16) == 0;
        if (cache.AddSector(fresh, 7, data, freshLength) && !known)
        {
            uint32 length = static_cast<uint32>(buffer.size());
            if (!cache.GetSector(fresh, 7, buffer.data(), length) || length != freshLength ||
                std::memcmp(buffer.data(), data, freshLength) != 0)
                __builtin_trap();
        }
    }

    for (size_t at = 0; at + Quorvane::Repair::k_HashEntrySize <= size && at < 48 * 64; ++at)
    {
        const Quorvane::Repair::HashEntry entry = Quorvane::Repair::HashEntry::FromWire(data + at);
        if (std::strlen(entry.m_dataFile) > 20)
            __builtin_trap();
    }
    Quorvane::Repair::FileRepairer::ValidateDataWithMD5s(data, static_cast<uint32>(size), blockSize);
    return 0;
}
