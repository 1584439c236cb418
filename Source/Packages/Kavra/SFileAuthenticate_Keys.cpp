// The attachable signing key and the table of expected file MD5s.

#include "Packages/Kavra/SFileAuthenticate_Keys.h"

#include <cctype>
#include <cstring>
#include <string.h>

namespace System_SFile
{
namespace
{
/// Overwrites count bytes in a way the compiler may not drop as a dead store.
void WipeBytes(void* bytes, size_t count)
{
    // A key that was never set has length 0 here, so the pointer is not passed on when there is
    // nothing to overwrite.
    if (count != 0)
        explicit_bzero(bytes, count);
}

// Sizes the buffer to the input and copies it. A null pointer forces the length to 0 first, so
// Load(buffer, nullptr, 16) leaves an empty buffer and memcpy never reads from null.
template <unsigned long N>
void Load(Quorvane::Util::Buffer<N, Quorvane::uint8>& buffer, const Quorvane::uint8* bytes,
          Quorvane::uint32 length)
{
    if (bytes == nullptr)
        length = 0;
    buffer.Resize(length);
    if (length != 0)
        std::memcpy(buffer.Data(), bytes, length);
}
} // namespace

DigitalSignatureKey::DigitalSignatureKey()
{
    m_material1.Resize(0);
    m_material2.Resize(0);
    m_material3.Resize(0);
}

DigitalSignatureKey::~DigitalSignatureKey()
{
    Wipe();
}

// Zeroes the contents but leaves every length as it was, so the key still reports its old sizes
// until Set loads new values.
void DigitalSignatureKey::Wipe()
{
    WipeBytes(m_material1.Data(), m_material1.Bytes());
    WipeBytes(m_material2.Data(), m_material2.Bytes());
    WipeBytes(m_material3.Data(), m_material3.Bytes());
    WipeBytes(m_name.data(), m_name.size());
}

// The arguments must not point into this key's own buffers or name: Wipe zeroes those before Load
// copies from the pointers.
void DigitalSignatureKey::Set(const Quorvane::uint8* material1, Quorvane::uint32 length1,
                              const Quorvane::uint8* material2, Quorvane::uint32 length2,
                              const Quorvane::uint8* material3, Quorvane::uint32 length3, const char* name)
{
    // Resizing may move the bytes to another array: the old copies are wiped
    // while they are still where they were.
    Wipe();
    Load(m_material1, material1, length1);
    Load(m_material2, material2, length2);
    Load(m_material3, material3, length3);
    m_name = name != nullptr ? name : "";
}

// Builds the key that AddEntry and GetEntry share, so both fold a name alike: "Data\A.TXT" and
// "data\a.txt" meet in one entry. Separators are not folded, so "data/a.txt" is a different key.
SignatureHashTable::Key SignatureHashTable::MakeKey(const char* name)
{
    char folded[k_keyCharacters + 1];
    Quorvane::uint32 length = 0;
    if (name != nullptr)
    {
        // tolower is undefined for negative values other than EOF, so a byte above 127 goes
        // through unsigned char first. The bound leaves the last array element for the terminator.
        for (; length < k_keyCharacters && name[length] != '\0'; ++length)
            folded[length] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[length])));
    }
    folded[length] = '\0';
    return Key(folded);
}

bool SignatureHashTable::AddEntry(const char* name, const Quorvane::Util::Digest<16>& md5)
{
    // The key depends only on the argument, so it is built before the lock is taken and the lock
    // covers just the map access.
    const Key key = MakeKey(name);
    std::lock_guard<std::mutex> hold(m_lock);
    return m_map.Insert(key, md5);
}

bool SignatureHashTable::GetEntry(const char* name, Quorvane::Util::Digest<16>* out) const
{
    if (out == nullptr)
        return false;
    const Key key = MakeKey(name);
    std::lock_guard<std::mutex> hold(m_lock);
    return m_map.Find(key, *out);
}

void SignatureHashTable::Empty()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_map.Empty();
}

int SignatureHashTable::Count() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_map.Count();
}
} // namespace System_SFile
