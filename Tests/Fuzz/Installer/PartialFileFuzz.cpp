// Fuzz target of the partial-file reader: the input is the storage file of a
// streamed file as it may lie on disk. The data size and version that the
// store is opened for come from the input's own trailer when it describes a
// small file, so that the reader gets past the checks of size and version;
// otherwise from the input's length. Whatever the input, the open ends with
// a file of exactly data, bitmap and trailer, and reads of the data never
// go beyond it. Nothing may crash or assert.

#include "FuzzSupport.h"
#include "Installer/Core/Storage/PartialFile.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
using Quorvane::int64;
using Quorvane::uint32;

const std::string& StorePath()
{
    static const std::string s_path = QuorvaneFuzz::TempPath("partialfuzz", ".bin");
    return s_path;
}

uint64_t Little(const uint8_t* at, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    return value;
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
    {
        std::ofstream out(StorePath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // Without a trailer the input is read as a complete copy or as a file
    // of another size.
    int64 dataSize = size > 0 && data[0] % 2 == 0 ? static_cast<int64>(size) : static_cast<int64>(size / 2);
    uint32 version = 1;
    if (size >= 24 && std::memcmp(data + size - 24, "ptv3", 4) == 0)
    {
        const uint8_t* trailer = data + size - 24;
        const auto described = static_cast<int64>(Little(trailer + 12, 8));
        if (described >= 0 && described <= (1 << 20))
        {
            dataSize = described;
            version = static_cast<uint32>(Little(trailer + 8, 4));
        }
    }
    auto store = Quorvane::Storage::OpenPartialFile(nullptr, StorePath().c_str(), dataSize, version);
    if (store == nullptr)
        return 0;
    const uint32 block = store->GetBlockSize();
    if (block == 0)
        __builtin_trap();
    std::vector<uint8_t> buffer(4096);
    for (int64 at = 0; at < dataSize; at += 4096)
    {
        const auto length = static_cast<uint32>(std::min<int64>(4096, dataSize - at));
        if (store->IsPresent(at, length))
            (void)store->Read(buffer.data(), at, length);
    }
    (void)store->IsPresent(dataSize, 1);
    (void)store->Read(buffer.data(), dataSize - 1, 2);
    store.reset();
    struct stat info
    {
    };
    if (::stat(StorePath().c_str(), &info) != 0)
        __builtin_trap();
    // What the open kept or rebuilt: data, then the bitmap of its blocks,
    // then the trailer.
    const int64 blocks = (dataSize + block - 1) / block;
    if (info.st_size != dataSize + (blocks + 7) / 8 + 24)
        __builtin_trap();
    return 0;
}
