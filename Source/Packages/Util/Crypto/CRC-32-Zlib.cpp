// CRC-32 (the CRC of gzip and PNG) through zlib.

#include "Quorvane/Util/Crypto.h"

#include <zlib.h>

namespace Quorvane::Util
{
template <std::same_as<std::size_t> Size> uint32 CRC32(const void* data, Size length, unsigned int crc)
{
    // zlib answers a null buffer with its initial value, which would silently
    // restart a running checksum; nothing to add keeps it instead.
    if (data == nullptr || length == 0)
        return crc;
    return static_cast<uint32>(::crc32_z(crc, static_cast<const Bytef*>(data), length));
}
template uint32 CRC32<std::size_t>(const void* data, std::size_t length, unsigned int crc);

uint32 CRC32(const void* data, unsigned int length, unsigned int crc)
{
    return CRC32(data, std::size_t{length}, crc);
}
} // namespace Quorvane::Util
