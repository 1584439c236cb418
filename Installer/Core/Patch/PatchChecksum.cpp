// The installer build's check of a patch's input: before a patch is applied,
// the old file must be the one the patch was made for. The launcher build has
// the checksum getters in its place (PatchChecksum_Standard.cpp).

#include "Quorvane/Util/Crypto.h"
#include "Quorvane/Util/Patch/Patch.h"

#include <cstdio>

namespace Quorvane::Patch
{
bool Patch::VerifyInput(const void* data, unsigned long size, std::string& message) const
{
    if (data == nullptr)
    {
        size = 0;
    }
    char text[128];
    if (m_checksumType == k_checksumMD5)
    {
        Util::Digest<16> actual;
        Util::MD5::Hash(actual, data, std::size_t{size});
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
        const uint32 actual = Util::CRC32(data, std::size_t{size});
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
