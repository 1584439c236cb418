// The name hash and the table cipher of the KVA format (private to the
// archive library).
//
// Archives name files only through hashes of their paths. A path is folded
// first (ASCII letters to upper case, '/' to '\\'), so every spelling of one
// path hashes alike; bytes above 127 hash as they are. The in-memory tables
// key names by the same fold with letters in lower case instead. The same word cipher
// enciphers the hash table, the block table and the sectors of encrypted
// files; it is its own inverse given the same key. The constants come from
// KvaConstantsPriv.h.
#pragma once

#include "Packages/Kavra/KvaConstantsPriv.h"
#include "Quorvane/Types.h"

#include <array>

namespace System_KVAEncrypt
{
using FoldTable = std::array<Quorvane::uint8, 256>;

/// Builds a folding table: ASCII letters become upper case (or lower case),
/// '/' becomes '\\', every other byte stays itself.
constexpr FoldTable MakeFoldTable(bool upperCase)
{
    FoldTable table{};
    for (int c = 0; c < 256; ++c)
    {
        int folded = c;
        if (upperCase && c >= 'a' && c <= 'z')
            folded = c - 'a' + 'A';
        else if (!upperCase && c >= 'A' && c <= 'Z')
            folded = c - 'A' + 'a';
        else if (c == '/')
            folded = '\\';
        table[c] = static_cast<Quorvane::uint8>(folded);
    }
    return table;
}
/// The folding table applied to every byte of a path before it is hashed.
inline constexpr FoldTable s_fixpath = MakeFoldTable(true);
/// The fold of the in-memory tables' name keys: lower case.
inline constexpr FoldTable s_fixpathLower = MakeFoldTable(false);

/// Folds at most limit characters of path (null: none) through table into
/// out, which needs limit bytes; returns the count. No terminator is written.
inline Quorvane::uint32 FoldPath(const char* path, char* out, Quorvane::uint32 limit, const FoldTable& table)
{
    Quorvane::uint32 length = 0;
    if (path != nullptr)
    {
        for (; length < limit && path[length] != '\0'; ++length)
            out[length] = static_cast<char>(table[static_cast<Quorvane::uint8>(path[length])]);
    }
    return length;
}
/// The format's hash source table (row k for hash kind k, row 4 for the cipher).
inline constexpr const Quorvane::uint32 (
    &s_hashsource)[Quorvane::Kavra::k_hashSourceRows][Quorvane::Kavra::k_hashSourceColumns] =
    Quorvane::Kavra::k_format.m_hashSource;

struct HashType
{
    /// The kind argument of Hash: a row of the hash source table.
    enum HashKind : int
    {
        /// Start slot of a name in the hash table (masked with count - 1).
        k_tableOffset = 0,
        /// First name check of a hash entry.
        k_nameCheck1 = 1,
        /// Second name check of a hash entry.
        k_nameCheck2 = 2,
        /// Key of an encrypted file, from its base name.
        k_fileKey = 3,
    };
};

/// Hash of a NUL-terminated path under a kind. A null path hashes as empty.
Quorvane::uint32 Hash(const char* path, HashType::HashKind kind);
/// Hash of length bytes of a path (no terminator needed).
Quorvane::uint32 Hash(const char* path, Quorvane::uint32 length, HashType::HashKind kind);

/// Enciphers byteLength / 4 whole little-endian words of data in place; 1 to 3
/// trailing bytes stay as they are.
void Encrypt(void* data, Quorvane::uint32 byteLength, Quorvane::uint32 key);
/// Deciphers what Encrypt made with the same key.
void Decrypt(void* data, Quorvane::uint32 byteLength, Quorvane::uint32 key);

/// The part of a name after its last '/' or '\\' (the whole name without one).
const char* BaseName(const char* name);
/// The key of an encrypted file: the kind-3 hash of its base name; with
/// Quorvane::Kavra::k_blockFixKey in blockFlags, adjusted by the file's data
/// offset relative to the archive start and its size. Sector n is enciphered
/// with key + n, the sector offset table with key - 1.
Quorvane::uint32 FileKey(const char* name, Quorvane::uint32 blockFlags,
                         Quorvane::int64 offsetFromArchiveStart, Quorvane::int64 fileSize);
} // namespace System_KVAEncrypt

namespace System_SFile
{
/// The 64-bit name check of a path: the kind-2 hash in the high word, the
/// kind-1 hash in the low word (the two check fields of a hash entry).
Quorvane::uint64 ComputeHashCheck(const char* path);
} // namespace System_SFile
