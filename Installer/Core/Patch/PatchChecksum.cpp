// The installer build's check of a patch's input: before a patch is applied,
// the old file must be the one the patch was made for. The launcher build has
// the checksum getters in its place (PatchChecksum_Standard.cpp).

#include "Quorvane/Util/Crypto.h"
#include "Quorvane/Util/Patch/Patch.h"

#include <cstdio>

namespace Quorvane::Patch
{
namespace
{
/// The core's digest and CRC calls take 32-bit lengths; inputs may be longer.
constexpr unsigned long k_piece = 0x40000000ul;

Util::Digest<16> MD5Of(const void* data, unsigned long size)
{
    Util::MD5 md5;
    const uint8* bytes = static_cast<const uint8*>(data);
    while (size != 0)
    {
        const unsigned long piece = size < k_piece ? size : k_piece;
        md5.Process(bytes, static_cast<unsigned int>(piece));
        bytes += piece;
        size -= piece;
    }
    Util::Digest<16> digest;
    md5.Finish(digest);
    return digest;
}

uint32 CRC32Of(const void* data, unsigned long size)
{
    const uint8* bytes = static_cast<const uint8*>(data);
    uint32 crc = 0;
    while (size != 0)
    {
        const unsigned long piece = size < k_piece ? size : k_piece;
        crc = Util::CRC32(bytes, static_cast<unsigned int>(piece), crc);
        bytes += piece;
        size -= piece;
    }
    return crc;
}
} // namespace

bool Patch::VerifyInput(const void* data, unsigned long size, std::string& message) const
{
    if (data == nullptr)
    {
        size = 0;
    }
    char text[128];
    if (m_checksumType == k_checksumMD5)
    {
        const Util::Digest<16> actual = MD5Of(data, size);
        if (actual == m_sourceMD5)
        {
            return true;
        }
        char expectedText[33];
        char actualText[33];
        m_sourceMD5.ToAscii(expectedText, sizeof(expectedText));
        actual.ToAscii(actualText, sizeof(actualText));
        std::snprintf(text, sizeof(text), "(MD5 mismatch: expected 0x%s, actual 0x%s.)", expectedText,
                      actualText);
    }
    else
    {
        const uint32 actual = CRC32Of(data, size);
        if (actual == m_sourceCRC)
        {
            return true;
        }
        std::snprintf(text, sizeof(text), "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", m_sourceCRC,
                      actual);
    }
    message = text;
    return false;
}
} // namespace Quorvane::Patch
