#include "PartialFile.h"

#include <cstring>

namespace Quorvane::Storage
{
bool PartialFile::IsPartialFile(Quorvane::File::StreamRecord* file)
{
    Quorvane::File::FileInfo info{};
    if (file == nullptr || !Quorvane::File::GetFileInfo(file, &info) || info.size <= k_trailerSize)
        return false;
    char magic[4] = {};
    int count = sizeof magic;
    if (!Quorvane::File::Read(file, magic, info.size - k_trailerSize, &count) || count != sizeof magic)
        return false;
    return std::memcmp(magic, "ptv3", sizeof magic) == 0;
}
} // namespace Quorvane::Storage
