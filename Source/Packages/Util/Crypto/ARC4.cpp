// ARC4, the RC4 stream cipher: key schedule and keystream XOR.

#include "Quorvane/Util/Crypto.h"

#include "Quorvane/Debug.h"

namespace Quorvane::Util
{
ARC4::ARC4() : m_i(0), m_j(0)
{
    for (int k = 0; k < 256; ++k)
        m_s[k] = static_cast<unsigned char>(k);
}

void ARC4::Prepare(const void* key, unsigned int keyLength)
{
    QVN_ASSERT(key != nullptr && keyLength >= 1);
    const unsigned char* bytes = static_cast<const unsigned char*>(key);
    // With no key there is no key byte to add; the schedule still runs, so the
    // state is a defined permutation rather than a division by zero.
    const bool haveKey = bytes != nullptr && keyLength != 0;
    for (int k = 0; k < 256; ++k)
        m_s[k] = static_cast<unsigned char>(k);
    unsigned char j = 0;
    unsigned int keyIndex = 0;
    for (int k = 0; k < 256; ++k)
    {
        const unsigned char keyByte = haveKey ? bytes[keyIndex] : 0;
        j = static_cast<unsigned char>(j + m_s[k] + keyByte);
        const unsigned char t = m_s[k];
        m_s[k] = m_s[j];
        m_s[j] = t;
        if (haveKey && ++keyIndex == keyLength)
            keyIndex = 0;
    }
    m_i = 0;
    m_j = 0;
}

void ARC4::Process(void* data, unsigned int length)
{
    unsigned char* p = static_cast<unsigned char*>(data);
    unsigned char i = m_i;
    unsigned char j = m_j;
    for (unsigned int n = 0; n < length; ++n)
    {
        i = static_cast<unsigned char>(i + 1);
        const unsigned char si = m_s[i];
        j = static_cast<unsigned char>(j + si);
        const unsigned char sj = m_s[j];
        m_s[i] = sj;
        m_s[j] = si;
        p[n] ^= m_s[static_cast<unsigned char>(si + sj)];
    }
    m_i = i;
    m_j = j;
}
} // namespace Quorvane::Util
