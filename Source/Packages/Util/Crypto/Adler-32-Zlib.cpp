// Adler-32 (RFC 1950) through zlib.

#include "Quorvane/Util/Crypto.h"

#include <zlib.h>

namespace Quorvane::Util
{
uint32 Adler32(const void* data, unsigned long length, unsigned int adler)
{
    // zlib answers a null buffer with its initial value, which would silently
    // restart a running checksum; nothing to add keeps it instead.
    if (data == nullptr || length == 0)
        return adler;
    return static_cast<uint32>(::adler32_z(adler, static_cast<const Bytef*>(data), length));
}

uint32 Adler32Combine(unsigned int adler1, unsigned int adler2, unsigned int length2)
{
    return static_cast<uint32>(::adler32_combine(adler1, adler2, static_cast<z_off_t>(length2)));
}
} // namespace Quorvane::Util
