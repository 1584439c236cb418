// Non-cryptographic hash functions: lookup3, the 1996 Jenkins hash, FNV-1 and
// FNV-1a, and the core's string hashes built on them. Pure functions: no state,
// no allocation, safe on any thread.
//
// Text forms hash the bytes up to the terminating zero; a null text hashes as
// zero bytes. A char* argument binds to the const char* form.
#pragma once

#include "Quorvane/Types.h"
#include "Quorvane/Util/Crypto.h"

namespace Quorvane::Util
{
// lookup3 (May 2006). Byte forms give the same result for every alignment of key.

/// lookup3 hashword over count 32-bit words.
uint32 hashword(const uint32* words, unsigned long count, uint32 initval);
/// lookup3 hashword2: *pc and *pb are the seeds in, c and b the results out.
void hashword2(const uint32* words, unsigned long count, uint32* pc, uint32* pb);
/// lookup3 hashlittle: bytes taken in little-endian order.
uint32 hashlittle(const void* key, unsigned long length, uint32 initval);
/// lookup3 hashlittle2: *pc and *pb are the seeds in, c and b the results out.
void hashlittle2(const void* key, unsigned long length, uint32* pc, uint32* pb);
/// lookup3 hashbig: bytes taken in big-endian order.
uint32 hashbig(const void* key, unsigned long length, uint32 initval);

// The 1996 Jenkins hash, with the count of leftover bytes (not the total
// length) added to c before the tail.

/// Jenkins 1996 hash of length bytes.
uint32 BurtleBob(const void* key, unsigned int length, unsigned int seed);
/// Jenkins 1996 hash of a text.
uint32 BurtleBob(const char* text, unsigned int seed);
/// As BurtleBob after folding A-Z to a-z (other bytes unchanged), without copying the key.
uint32 BurtleBobI(const void* key, unsigned int length, unsigned int seed);
/// As BurtleBobI over a text.
uint32 BurtleBobI(const char* text, unsigned int seed);

// FNV with the offset basis from the caller (0x811C9DC5 or
// 0xCBF29CE484222325 give the standard values).

/// FNV-1, 32 bits: h = seed; per byte h = (h * 16777619) ^ byte.
uint32 FNV1(const void* data, unsigned int length, unsigned int seed);
uint32 FNV1(const char* text, unsigned int seed);
/// FNV-1a, 32 bits: h = seed; per byte h = (h ^ byte) * 16777619.
uint32 FNV1a(const void* data, unsigned int length, unsigned int seed);
uint32 FNV1a(const char* text, unsigned int seed);
/// FNV-1a, 64 bits, prime 0x100000001B3.
uint64 FNV1a_64(const void* data, unsigned int length, unsigned long long seed);
uint64 FNV1a_64(const char* text, unsigned long long seed);

// The core's string hashes.

/// FNV-1a 32 with the standard offset basis 0x811C9DC5.
uint32 Hash32(const void* data, unsigned int length);
uint32 Hash32(const char* text);
/// As Hash32 after C-locale upper-case folding (only a-z change).
uint32 Hash32I(const void* data, unsigned int length);
uint32 Hash32I(const char* text);
/// FNV-1a 64 with the standard offset basis 0xCBF29CE484222325.
uint64 Hash64(const void* data, unsigned int length);
uint64 Hash64(const char* text);
/// As Hash64 after C-locale upper-case folding (only a-z change).
uint64 Hash64I(const void* data, unsigned int length);
uint64 Hash64I(const char* text);
/// The MD5 digest of the data.
Digest<16> Hash128(const void* data, unsigned int length);
Digest<16> Hash128(const char* text);
} // namespace Quorvane::Util
