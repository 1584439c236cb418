/*
 * Packs a file's absolute path, with its device and inode, into a byte record, and unpacks such a
 * record to a path that still exists. Numbers are stored byte by byte, so the format does not
 * depend on the machine's byte order. Both directions leave their output untouched on failure.
 */
#include "Platform/Alias/Alias.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace Alias
{
namespace
{
constexpr char k_magic[4] = {'Q', 'V', 'A', 'L'};
constexpr uint32_t k_version = 1;
constexpr size_t k_headerSize = 4 + 4 + 8 + 8 + 4;

// The lowest byte goes first: 0x0102 in two bytes is stored as 02 01.
void PutLittle(unsigned char* out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t GetLittle(const unsigned char* in, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}
} // namespace

bool MakeRecord(const char* path, std::vector<unsigned char>& record)
{
    if (path == nullptr || *path == '\0')
        return false;
    char absolute[PATH_MAX];
    // Links and relative parts are resolved now, so the record does not depend on the current
    // directory when it is read.
    if (::realpath(path, absolute) == nullptr)
        return false;
    struct stat info
    {
    };
    if (::stat(absolute, &info) != 0)
        return false;
    const size_t length = std::strlen(absolute);
    record.assign(k_headerSize + length, 0);
    std::memcpy(record.data(), k_magic, 4);
    PutLittle(record.data() + 4, k_version, 4);
    PutLittle(record.data() + 8, static_cast<uint64_t>(info.st_dev), 8);
    PutLittle(record.data() + 16, static_cast<uint64_t>(info.st_ino), 8);
    PutLittle(record.data() + 24, length, 4);
    std::memcpy(record.data() + k_headerSize, absolute, length);
    return true;
}

bool ResolveRecord(const void* record, size_t size, std::string& path)
{
    const auto* bytes = static_cast<const unsigned char*>(record);
    // The size is checked before any field is read, which also keeps the subtraction below from
    // wrapping.
    if (bytes == nullptr || size < k_headerSize || std::memcmp(bytes, k_magic, 4) != 0 ||
        GetLittle(bytes + 4, 4) != k_version)
        return false;
    const uint64_t length = GetLittle(bytes + 24, 4);
    // The length must account for the remaining bytes exactly: the path "/a/b" has length 4 and
    // makes a record of 32 bytes. Refusing 0 also makes named[0] valid below.
    if (length == 0 || length != size - k_headerSize)
        return false;
    std::string named(reinterpret_cast<const char*>(bytes + k_headerSize), static_cast<size_t>(length));
    // An embedded NUL would end the C string early, so stat would test a shorter path than the one
    // returned.
    if (named[0] != '/' || named.find('\0') != std::string::npos)
        return false;
    struct stat info
    {
    };
    // Existence is tested by path alone; the stored device and inode are not compared.
    if (::stat(named.c_str(), &info) != 0)
        return false;
    path = std::move(named);
    return true;
}
} // namespace Alias
