// Every fixed number of the KVA archive format's name hash and table cipher:
// the hash source table, the constants of the hash and of the cipher, and the
// keys of the hash and block tables.
//
// None of them is typed in by hand. They all come, at compile time, from one
// project constant (k_formatSeed) through the SplitMix64 sequence, drawn in a
// fixed order:
//   1. the 5 x 256 words of the hash source table, row by row, each word the
//      high 32 bits of one draw;
//   2. the hash's first and second initial state;
//   3. the hash's shift (3 to 7) and addend;
//   4. the cipher's initial state, multiplier (forced odd, so that it is
//      invertible modulo 2^32) and addend;
//   5. the key schedule's mask, addend and rotation split (7 to 24);
//   6. the hash-table key and the block-table key;
//   7. the keys of the bit-packed hash table and block table that large
//      archives also store.
// Scalars take the high 32 bits of their draw; ranged scalars take the high
// word modulo the width of their range. Changing the seed, the draw order or
// the generator changes the format: archives written before cannot be read
// any more. The golden values in Tests/Packages/Kavra/NameHashTest.cpp pin the
// result so that no such change goes unnoticed.
#pragma once

#include "Quorvane/Types.h"

namespace Quorvane::Kavra
{
/// The project constant: the ASCII bytes "Quorvane" read as a big-endian word.
constexpr uint64 k_formatSeed = 0x51756F7276616E65ull;

/// Rows of the hash source table: rows 0 to 3 belong to the hash kinds, row 4
/// to the cipher.
constexpr int k_hashSourceRows = 5;
constexpr int k_hashSourceColumns = 256;
constexpr int k_cipherRow = 4;

/// One step of SplitMix64 (Steele, Lea and Flood): advances state and returns
/// the next 64-bit output.
constexpr uint64 SplitMix64Next(uint64& state)
{
    state += 0x9E3779B97F4A7C15ull;
    uint64 z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/// All constants of the format in one record (see the file comment for the
/// order in which they are drawn).
struct FormatConstants
{
    uint32 m_hashSource[k_hashSourceRows][k_hashSourceColumns];
    uint32 m_hashInit1;
    uint32 m_hashInit2;
    uint32 m_hashShift;
    uint32 m_hashAddend;
    uint32 m_cipherInit;
    uint32 m_cipherMultiplier;
    uint32 m_cipherAddend;
    uint32 m_keyMask;
    uint32 m_keyAddend;
    uint32 m_keyRotation;
    uint32 m_hashTableKey;
    uint32 m_blockTableKey;
    uint32 m_newHashTableKey;
    uint32 m_newBlockTableKey;
};

/// Runs the generator.
constexpr FormatConstants MakeFormatConstants(uint64 seed)
{
    FormatConstants c{};
    uint64 state = seed;
    auto draw = [&state]() { return static_cast<uint32>(SplitMix64Next(state) >> 32); };
    for (int row = 0; row < k_hashSourceRows; ++row)
        for (int column = 0; column < k_hashSourceColumns; ++column)
            c.m_hashSource[row][column] = draw();
    c.m_hashInit1 = draw();
    c.m_hashInit2 = draw();
    c.m_hashShift = 3 + draw() % 5;
    c.m_hashAddend = draw();
    c.m_cipherInit = draw();
    c.m_cipherMultiplier = draw() | 1u;
    c.m_cipherAddend = draw();
    c.m_keyMask = draw();
    c.m_keyAddend = draw();
    c.m_keyRotation = 7 + draw() % 18;
    c.m_hashTableKey = draw();
    c.m_blockTableKey = draw();
    c.m_newHashTableKey = draw();
    c.m_newBlockTableKey = draw();
    return c;
}

/// The format's constants.
inline constexpr FormatConstants k_format = MakeFormatConstants(k_formatSeed);

constexpr uint32 k_hashInit1 = k_format.m_hashInit1;
constexpr uint32 k_hashInit2 = k_format.m_hashInit2;
constexpr uint32 k_hashShift = k_format.m_hashShift;
constexpr uint32 k_hashAddend = k_format.m_hashAddend;
constexpr uint32 k_cipherInit = k_format.m_cipherInit;
constexpr uint32 k_cipherMultiplier = k_format.m_cipherMultiplier;
constexpr uint32 k_cipherAddend = k_format.m_cipherAddend;
constexpr uint32 k_keyMask = k_format.m_keyMask;
constexpr uint32 k_keyAddend = k_format.m_keyAddend;
constexpr uint32 k_keyRotation = k_format.m_keyRotation;
/// Key of the hash table of every archive.
constexpr uint32 k_hashTableKey = k_format.m_hashTableKey;
/// Key of the block table of every archive.
constexpr uint32 k_blockTableKey = k_format.m_blockTableKey;
/// Keys of the stored bit-packed hash table ("HET\x1A") and block table ("BET\x1A").
constexpr uint32 k_newHashTableKey = k_format.m_newHashTableKey;
constexpr uint32 k_newBlockTableKey = k_format.m_newBlockTableKey;

static_assert(k_keyRotation > 0 && k_keyRotation < 32, "the key schedule needs both shifts");
static_assert((k_cipherMultiplier & 1u) != 0, "the cipher multiplier is odd");
static_assert(k_hashTableKey != k_blockTableKey, "the two tables have different keys");
} // namespace Quorvane::Kavra
