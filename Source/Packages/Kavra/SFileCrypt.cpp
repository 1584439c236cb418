// The name hash and the table cipher.
#include "Packages/Kavra/SFileCrypt.h"

#include "Quorvane/Kavra.h"

#include <cstring>

namespace System_KVAEncrypt
{
using Quorvane::uint32;
using Quorvane::uint8;
using namespace Quorvane::Kavra;

namespace
{
// Goes through memcpy because the data may start at any address, where reading through a uint32
// pointer would need alignment.
inline uint32 LoadWord(const uint8* p)
{
    uint32 w;
    std::memcpy(&w, p, 4);
    return w;
}

inline void StoreWord(uint8* p, uint32 w)
{
    std::memcpy(p, &w, 4);
}

// Steps the cipher key once per word. Encrypt and Decrypt must both use it, or their key sequences
// part after the first word. The rotation has to lie between 1 and 31, since shifting a 32-bit
// value by 32 is undefined.
inline uint32 NextKey(uint32 key)
{
    return (((key << k_keyRotation) ^ k_keyMask) + k_keyAddend) | (key >> (32 - k_keyRotation));
}

// The two running values feed each other: second is updated from the new first, so swapping the
// two statements changes every hash. With length 0 the result is k_hashInit1.
inline uint32 HashBytes(const uint8* bytes, uint32 length, const uint32* row)
{
    uint32 first = k_hashInit1;
    uint32 second = k_hashInit2;
    for (uint32 i = 0; i < length; ++i)
    {
        const uint32 f = s_fixpath[bytes[i]];
        first = (first + second) ^ row[f];
        second = second + first + f + (second << k_hashShift) + k_hashAddend;
    }
    return first;
}
} // namespace

uint32 Hash(const char* path, HashType::HashKind kind)
{
    const uint32 length = path == nullptr ? 0 : static_cast<uint32>(std::strlen(path));
    return Hash(path, length, kind);
}

uint32 Hash(const char* path, uint32 length, HashType::HashKind kind)
{
    // The mask keeps the row within 0 to 3 whatever kind is passed, so a name hash cannot reach
    // the cipher's row.
    const int row = static_cast<int>(kind) & 3;
    return HashBytes(reinterpret_cast<const uint8*>(path), path == nullptr ? 0 : length,
                     k_format.m_hashSource[row]);
}

void Encrypt(void* data, uint32 byteLength, uint32 key)
{
    uint8* p = static_cast<uint8*>(data);
    const uint32* row = k_format.m_hashSource[k_cipherRow];
    uint32 state = k_cipherInit;
    // Only whole words are processed: with byteLength 10 the loop runs twice and the last 2 bytes
    // stay as they are.
    for (uint32 words = (byteLength / 4) & 0x3FFFFFFFu; words != 0; --words, p += 4)
    {
        const uint32 t = state + row[key & 0xFF];
        const uint32 plain = LoadWord(p);
        StoreWord(p, plain ^ (key + t));
        // The state takes in the plain word, not the stored one. Decrypt can follow the same
        // sequence because it has recovered that word by the time it updates its own state.
        state = plain + k_cipherMultiplier * t + k_cipherAddend;
        key = NextKey(key);
    }
}

void Decrypt(void* data, uint32 byteLength, uint32 key)
{
    uint8* p = static_cast<uint8*>(data);
    const uint32* row = k_format.m_hashSource[k_cipherRow];
    uint32 state = k_cipherInit;
    for (uint32 words = (byteLength / 4) & 0x3FFFFFFFu; words != 0; --words, p += 4)
    {
        const uint32 t = state + row[key & 0xFF];
        const uint32 plain = LoadWord(p) ^ (key + t);
        StoreWord(p, plain);
        state = plain + k_cipherMultiplier * t + k_cipherAddend;
        key = NextKey(key);
    }
}

// Returns a pointer into name, not a copy. "dir\sub/file.txt" gives "file.txt", and a name ending
// in a separator gives an empty string.
const char* BaseName(const char* name)
{
    if (name == nullptr)
        return "";
    const char* base = name;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

uint32 FileKey(const char* name, uint32 blockFlags, Quorvane::int64 offsetFromArchiveStart,
               Quorvane::int64 fileSize)
{
    uint32 key = Hash(BaseName(name), HashType::k_fileKey);
    // The order matters: the offset is added first and the size is XORed in afterwards, each cut
    // to its low 32 bits. With key 5, offset 3 and size 1 the result is (5 + 3) ^ 1 = 9.
    if ((blockFlags & k_blockFixKey) != 0)
        key = (key + static_cast<uint32>(offsetFromArchiveStart)) ^ static_cast<uint32>(fileSize);
    return key;
}
} // namespace System_KVAEncrypt

namespace System_SFile
{
Quorvane::uint64 ComputeHashCheck(const char* path)
{
    using System_KVAEncrypt::HashType;
    // Both halves are held as 64-bit values before the shift, since shifting a 32-bit value by 32
    // would be undefined.
    const Quorvane::uint64 low = System_KVAEncrypt::Hash(path, HashType::k_nameCheck1);
    const Quorvane::uint64 high = System_KVAEncrypt::Hash(path, HashType::k_nameCheck2);
    return (high << 32) | low;
}
} // namespace System_SFile
