// Strong archive signatures: the signature block behind an archive's end, the
// streaming verifier that hashes an archive of any length in one pass while
// holding back its last bytes (the block), the block generator, and the
// public key that archive checks verify with.
//
// A signature block is W = K + 4 bytes: the four marker bytes, then the
// signature value s, an unsigned number of K bytes (K the modulus length),
// least significant byte first. The block verifies when s < n and
// s^e mod n, written least significant byte first into K bytes, equals the
// expected block: the SHA-1 digest of the signed bytes in bytes 0 to 19, the
// fill byte up to byte K - 2 and the end byte in byte K - 1. The end byte is
// below 0x80, so for any modulus of exactly K bytes the expected block is
// below the modulus and every digest can be signed.
//
// A verification state belongs to one thread; the public-key setting may be
// read and changed from any thread.
#pragma once

#include "Quorvane/Types.h"
#include "Quorvane/Util/Buffer.h"
#include "Quorvane/Util/Crypto.h"

namespace Quorvane::Kavra
{
/// The four bytes that open every signature block.
constexpr uint8 k_signatureMarker[4] = {'K', 'V', 'S', 'G'};
/// The bytes of the expected block between the digest and its last byte.
constexpr uint8 k_signatureFill = 0xBB;
/// The last (most significant) byte of the expected block.
constexpr uint8 k_signatureEnd = 0x6B;
static_assert(k_signatureEnd < 0x80 && k_signatureEnd != k_signatureFill,
              "the expected block must stay below every modulus of its length");

/// Bytes of the SHA-1 digest at the start of the expected block.
constexpr uint32 k_signatureDigestBytes = 20;
/// Bytes of the marker in front of the signature value.
constexpr uint32 k_signatureMarkerBytes = 4;
/// The smallest modulus that holds the digest and the end byte.
constexpr uint32 k_signatureMinModulusBytes = k_signatureDigestBytes + 1;
/// The largest modulus: a signature block must fit the 65,536-byte scratch
/// buffer of the archive check.
constexpr uint32 k_signatureMaxModulusBytes = 65536 - k_signatureMarkerBytes;

/// Lengths of the built-in public key.
constexpr uint32 k_builtinModulusBytes = 256;
constexpr uint32 k_builtinExponentBytes = 4;

/// The public key that archive checks use when the caller gives none: the
/// built-in key until SetSignaturePublicKey replaces it. modulus and exponent
/// are least significant byte first.
struct SignaturePublicKey
{
    Util::Buffer<k_builtinModulusBytes, uint8> m_modulus;
    Util::Buffer<k_builtinExponentBytes, uint8> m_exponent;
};

/// A copy of the current public key.
SignaturePublicKey GetSignaturePublicKey();
/// Replaces the public key. False, changing nothing, when a pointer is null
/// or the modulus length is outside [k_signatureMinModulusBytes,
/// k_signatureMaxModulusBytes] or the exponent length is 0.
bool SetSignaturePublicKey(const uint8* modulus, uint32 modulusSize, const uint8* exponent,
                           uint32 exponentSize);
/// Puts the built-in key back.
void ResetSignaturePublicKey();
} // namespace Quorvane::Kavra

/// The state of one streaming verification (defined inside the library).
struct SSignatureData;

/// Starts a verification for a key of K modulus bytes and E exponent bytes:
/// *out = a new state. False with *out = null when out is null (reported),
/// K is outside [k_signatureMinModulusBytes, k_signatureMaxModulusBytes] or
/// E is 0.
bool SSignatureVerifyStream_Begin(SSignatureData** out, Quorvane::uint32 K, Quorvane::uint32 E);
/// Feeds length bytes of the stream; the last W of everything fed are the
/// signature block. A null state is reported.
void SSignatureVerifyStream_ProvideData(SSignatureData* state, const Quorvane::uint8* data,
                                        Quorvane::uint32 length);
/// W = K + 4: the number of bytes that the caller must feed last.
Quorvane::uint32 SSignatureVerifyStream_GetSignatureLength(const SSignatureData* state);
/// Decides with the modulus (K bytes) and the exponent (E bytes), both least
/// significant byte first, and destroys the state in every case. False when
/// fewer than W bytes were fed, the marker differs, the signature value is
/// not below the modulus, or the decoded block differs from the expected one.
bool SSignatureVerifyStream_Finish(SSignatureData* state, const Quorvane::uint8* modulus,
                                   const Quorvane::uint8* exponent);
/// Destroys a state without deciding (a caller that stops before Finish).
/// Nothing for null.
void SSignatureVerifyStream_Abandon(SSignatureData* state);
/// Begin, one ProvideData with all length bytes (which end with their
/// signature block), Finish.
bool SSignatureVerify(const Quorvane::uint8* data, Quorvane::uint32 length, const Quorvane::uint8* modulus,
                      Quorvane::uint32 K, const Quorvane::uint8* exponent, Quorvane::uint32 E);
/// Builds the W-byte signature block of a digest into out with a private
/// exponent, then checks it with the public one. A failed check reports
/// "catastrophic signing failure!" (when an assertion handler is installed)
/// and returns false; so do unusable lengths or null pointers (out is then
/// left empty).
bool SSignatureGenerate(const Quorvane::Util::Digest<20>& digest, const Quorvane::uint8* modulus,
                        Quorvane::uint32 K, const Quorvane::uint8* privateExponent,
                        Quorvane::uint32 privateLength, const Quorvane::uint8* publicExponent,
                        Quorvane::uint32 publicLength, Quorvane::Util::Buffer<0, Quorvane::uint8>& out);
