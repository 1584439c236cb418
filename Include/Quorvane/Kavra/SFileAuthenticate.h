// Archive checks and per-file MD5 checks.
//
// An archive proves that it is untouched by a signature block directly behind
// its end in its container file (see Quorvane/Kavra/SSignature.h for the
// block): an RSA signature over the SHA-1 digest of every byte from the
// archive's header to its end, optionally followed by a caller's tag text.
// The strong check verifies it; the weak check is kept for callers that try
// it after the strong one and always fails.
//
// Single files are checked against expected MD5s: SetFileSignature records
// the MD5 that a file must have and marks its block; while the signature
// check mode is not 0, a marked file is hashed as it is read front to back and
// the read that completes it fails when its MD5 differs. A file that failed
// stays marked, so it fails again on every later open.
#pragma once

#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"
#include "Quorvane/Util/Crypto.h"

namespace Quorvane::Kavra
{
/// What an archive check found.
enum AuthResult : uint32
{
    /// Not authenticated: the check stopped before its end (no signature block,
    /// an archive that cannot be checked), or the weak check ran.
    k_authNotAuthenticated = 0,
    /// The strong check ran to its end and the signature did not match.
    k_authBadSignature = 1,
    /// Authenticated by the strong signature.
    k_authStrongSignature = 5,
};

/// The signature check mode of single files: 0 turns the MD5 check off, any
/// other value turns it on for files marked by SetFileSignature.
enum MD5Mode : uint32
{
    k_md5CheckOff = 0,
    k_md5CheckOn = 1,
};
} // namespace Quorvane::Kavra

/// The strong check with the current public key (GetSignaturePublicKey) and
/// no tag; when it fails, the weak check follows and decides the result. True
/// only when the strong check succeeded (*result 5).
bool SFileAuthenticateArchive(HSARCHIVE archive, Quorvane::Kavra::AuthResult* result);
/// The strong check. When neither the modulus with a non-zero length nor the
/// exponent with a non-zero length is given, the current public key is used;
/// otherwise both are taken as given (least significant byte first). A null
/// tag is the same as an empty one. result may be null.
///
/// False with *result 0 and no error code when the handle does not resolve,
/// the archive has no container file or is open for writing, or nothing
/// follows its end; false with *result 0 and SFILE_ERROR_INVALID_PARAMETER for
/// an unusable key. False with *result 1, SFILE_ERROR_NOT_AUTHENTICATED and an
/// error-stack entry when the signature does not match; true with *result 5
/// when it does.
bool SFileAuthenticateArchiveEx(HSARCHIVE archive, Quorvane::Kavra::AuthResult* result,
                                const Quorvane::uint8* modulus, Quorvane::uint32 modulusLength,
                                const Quorvane::uint8* exponent, Quorvane::uint32 exponentLength,
                                const char* tag);
/// The weak check: it does not look at the archive, writes *result 0, sets
/// SFILE_ERROR_NOT_AUTHENTICATED with an error-stack entry and returns false.
bool SFileAuthenticateArchiveCrypto(HSARCHIVE archive, Quorvane::Kavra::AuthResult* result);

/// Attaches signing key material to an open archive (replacing earlier
/// material). Signing is disabled in this library: an archive closed with a
/// key attached reports "Signing is disabled" and its close fails. False
/// when the handle does not resolve.
bool SFileSignArchive(HSARCHIVE archive, const Quorvane::uint8* material1, Quorvane::uint32 length1,
                      const Quorvane::uint8* material2, Quorvane::uint32 length2,
                      const Quorvane::uint8* material3, Quorvane::uint32 length3, const char* keyName);

/// The signature check mode of single files (process-wide; set it before
/// archives are opened).
Quorvane::Kavra::MD5Mode GetSignatureCheckMode();
void SetSignatureCheckMode(Quorvane::Kavra::MD5Mode mode);
/// Called with the file's name when a file's MD5 differs from the expected
/// one; null for none.
void SetSignatureErrorCallback(void (*callback)(const char* name));

/// Records the MD5 that the file of this name must have and marks its block
/// in the archive (of all open ones, searched in priority order) that holds
/// it. A name recorded before keeps its first MD5. False when no open archive
/// holds the file.
bool SetFileSignature(const char* name, const Quorvane::Util::Digest<16>& md5);
