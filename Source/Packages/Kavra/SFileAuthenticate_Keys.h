// Private to the archive library: the signing key that can be attached to an
// archive record, and the process-wide table of expected file MD5s that the
// checksum layer checks files against.
#pragma once

#include "Packages/Kavra/SFileGlobals.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"
#include "Quorvane/Util/Buffer.h"
#include "Quorvane/Util/Crypto.h"
#include "Quorvane/Util/HashMap.h"

#include <mutex>
#include <string>

namespace System_SFile
{
/// Key material attached to an archive by SFileSignArchive (signing itself is
/// disabled). The destructor overwrites every byte of the material before the
/// buffers are released.
class DigitalSignatureKey
{
public:
    DigitalSignatureKey();
    ~DigitalSignatureKey();
    DigitalSignatureKey(const DigitalSignatureKey&) = delete;
    DigitalSignatureKey& operator=(const DigitalSignatureKey&) = delete;

    /// Copies the three byte strings (each buffer resized to its length; a
    /// null string with a non-zero length counts as empty) and the name (null:
    /// empty). Earlier material is wiped first.
    void Set(const Quorvane::uint8* material1, Quorvane::uint32 length1, const Quorvane::uint8* material2,
             Quorvane::uint32 length2, const Quorvane::uint8* material3, Quorvane::uint32 length3,
             const char* name);

    const Quorvane::Util::Buffer<4, Quorvane::uint8>& Material1() const { return m_material1; }
    const Quorvane::Util::Buffer<256, Quorvane::uint8>& Material2() const { return m_material2; }
    const Quorvane::Util::Buffer<256, Quorvane::uint8>& Material3() const { return m_material3; }
    const std::string& Name() const { return m_name; }

private:
    void Wipe();

    Quorvane::Util::Buffer<4, Quorvane::uint8> m_material1;
    Quorvane::Util::Buffer<256, Quorvane::uint8> m_material2;
    Quorvane::Util::Buffer<256, Quorvane::uint8> m_material3;
    std::string m_name;
};

/// File name -> the MD5 that the file's bytes must have. Keys are the first
/// 1,023 characters of a name, lower-cased with tolower (a null name counts as
/// empty), so names differing only in case, or only after 1,023 characters,
/// share an entry. Entries are only added, never replaced or removed, until
/// the table is emptied. The table has a lock of its own: archives on
/// different threads add and look up at the same time.
class SignatureHashTable
{
public:
    /// Longest prefix of a name that the key covers.
    static constexpr Quorvane::uint32 k_keyCharacters = k_maxNameChars;

    /// Adds the name's digest; false (the first digest kept) when the name is
    /// present already.
    bool AddEntry(const char* name, const Quorvane::Util::Digest<16>& md5);
    /// True with the digest copied to *out when the name is present; false
    /// when it is not or out is null.
    bool GetEntry(const char* name, Quorvane::Util::Digest<16>* out) const;
    /// Removes every entry.
    void Empty();
    int Count() const;

private:
    using Key = Quorvane::Util::MapString<unsigned long long>;
    static Key MakeKey(const char* name);

    mutable std::mutex m_lock;
    Quorvane::Util::Map<Key, Quorvane::Util::Digest<16>, 0, 8> m_map;
};

/// The process-wide table of expected file MD5s (constructed on first use,
/// emptied at exit).
SignatureHashTable& GetSignatureHashTable();

/// Destroys a key attached to an archive record (its m_digitalSignatureKey);
/// nothing for null. The archive frame calls it when it closes a record.
void DestroyDigitalSignatureKey(void* key);

/// The signature error callback stored by SetSignatureErrorCallback (null when
/// none).
using SignatureErrorCallback = void (*)(const char* name);
SignatureErrorCallback GetSignatureErrorCallback();
} // namespace System_SFile

namespace System_KVASignature
{
/// Signing is disabled: each reports "Signing is disabled" (when an assertion
/// handler is installed) and returns false. Nothing calls them.
bool SignFileRSA(HSFILERecord* file, Quorvane::int64 position, const System_SFile::DigitalSignatureKey* key);
bool SignFileCryptoAPI(HSFILERecord* file, Quorvane::int64 position,
                       const System_SFile::DigitalSignatureKey* key);
} // namespace System_KVASignature
