// CRC-32 (the CRC of gzip and PNG) through zlib.

#include "Quorvane/Util/Crypto.h"

#include <zlib.h>

namespace Quorvane::Util
{
uint32 CRC32(const void* data, unsigned int length, unsigned int crc)
{
    // zlib answers a null buffer with its initial value, which would silently
    // restart a running checksum; nothing to add keeps it instead.
    if (data == nullptr || length == 0)
        return crc;
    return static_cast<uint32>(::crc32_z(crc, static_cast<const Bytef*>(data), length));
}
} // namespace Quorvane::Util
