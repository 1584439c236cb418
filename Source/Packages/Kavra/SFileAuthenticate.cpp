// Archive checks (the strong signature check behind the archive end and the
// weak check that always fails), attaching a signing key, the signature check
// mode with its error callback, the table of expected file MD5s, and marking
// a file for the MD5 check.
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileAuthenticate_Keys.h"
#include "Packages/Kavra/SFileFilesPriv.h"
#include "Packages/Kavra/SFileGlobals.h"
#include "Quorvane/Debug.h"
#include "Quorvane/Kavra.h"

#include <algorithm>
#include <cstring>

using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint8;
using Quorvane::Lock::CapabilityHold;
using Quorvane::Lock::RMutex;
using namespace Quorvane::Kavra;

namespace
{
/// The archive is read in pieces of this size; the signature block is read
/// into the same buffer, which bounds the modulus length.
constexpr uint32 k_pieceBytes = 65536;
// SFileAuthenticateArchiveEx reads the signature block into the buffer of k_pieceBytes without a
// further check of its length. Raising the modulus limit past this bound must break the build, not
// overrun the buffer.
static_assert(k_signatureMaxModulusBytes + k_signatureMarkerBytes <= k_pieceBytes,
              "a signature block must fit the read buffer");

// Callers may pass null when they care only about the return value.
void Report(AuthResult* result, AuthResult value)
{
    if (result != nullptr)
        *result = value;
}

/// The archive's bytes from its start to its end, then the tag. A failed read
/// ends the feed early: the digest then differs and the signature fails.
void FeedArchive(SSignatureData* state, const System_SFile::ARCHIVEREC* archive, uint8* piece,
                 const char* tag)
{
    for (int64 position = archive->m_archiveStart; position < archive->m_archiveEnd;)
    {
        // The last piece is shorter: an archive of 150000 bytes is fed as 65536, 65536 and 18928.
        // The minimum is taken in 64 bits, so the cast cannot lose anything.
        const uint32 count =
            static_cast<uint32>(std::min<int64>(k_pieceBytes, archive->m_archiveEnd - position));
        if (!archive->ReadContainer(position, piece, count))
            break;
        SSignatureVerifyStream_ProvideData(state, piece, count);
        position += count;
    }
    // The tag goes in without its closing zero. Null and an empty tag both add nothing and give
    // the same digest.
    if (tag != nullptr && tag[0] != '\0')
        SSignatureVerifyStream_ProvideData(state, reinterpret_cast<const uint8*>(tag),
                                           static_cast<uint32>(std::strlen(tag)));
}

} // namespace

// Feeds one stream in a fixed order: the archive bytes, the tag, then the signature block, and
// lets Finish judge it with the key. The result separates "could not be checked"
// (k_authNotAuthenticated) from "checked and wrong" (k_authBadSignature).
bool SFileAuthenticateArchiveEx(HSARCHIVE archive, AuthResult* result, const uint8* modulus,
                                uint32 modulusLength, const uint8* exponent, uint32 exponentLength,
                                const char* tag)
{
    // The key: the caller's when either half of it is given, else the setting.
    SignaturePublicKey setting;
    // One half is enough to count as the caller's key, and the other is then not filled in from
    // the setting. A modulus with a null exponent therefore ends in SFILE_ERROR_INVALID_PARAMETER
    // below.
    const bool callerKey =
        (modulus != nullptr && modulusLength != 0) || (exponent != nullptr && exponentLength != 0);
    if (!callerKey)
    {
        setting = GetSignaturePublicKey();
        // These pointers reach into setting, which is declared outside this block because it must
        // live until Finish has used them.
        modulus = setting.m_modulus.Data();
        modulusLength = static_cast<uint32>(setting.m_modulus.Count());
        exponent = setting.m_exponent.Data();
        exponentLength = static_cast<uint32>(setting.m_exponent.Count());
    }
    // Set before the first check, so each early return leaves a defined result.
    Report(result, k_authNotAuthenticated);

    System_SFile::ArchivePtrLocked record(archive);
    // Archives with a close procedure are not checked. This return sets no error code, unlike the
    // parameter checks that follow.
    if (!record || record->m_file == nullptr || record->m_closeProc != nullptr)
        return false;
    if (modulus == nullptr || exponent == nullptr)
    {
        System_SFile::SetError(SFILE_ERROR_INVALID_PARAMETER,
                               "SFileAuthenticateArchiveEx - SFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    SSignatureData* state = nullptr;
    if (!SSignatureVerifyStream_Begin(&state, modulusLength, exponentLength))
    {
        System_SFile::SetError(SFILE_ERROR_INVALID_PARAMETER,
                               "SFileAuthenticateArchiveEx - SFILE_ERROR_INVALID_PARAMETER");
        return false;
    }

    Quorvane::Util::Buffer<0, uint8> piece(k_pieceBytes);
    FeedArchive(state, record.Get(), piece.Data(), tag);

    const uint32 blockBytes = SSignatureVerifyStream_GetSignatureLength(state);
    // The block lies directly behind the archive end, and its length follows from the modulus
    // length given to Begin. If it cannot be read, nothing was compared, so the result stays
    // k_authNotAuthenticated. The stream must be abandoned here because Finish is not reached.
    if (!record->ReadContainer(record->m_archiveEnd, piece.Data(), blockBytes))
    {
        SSignatureVerifyStream_Abandon(state);
        return false;
    }
    SSignatureVerifyStream_ProvideData(state, piece.Data(), blockBytes);
    if (SSignatureVerifyStream_Finish(state, modulus, exponent))
    {
        Report(result, k_authStrongSignature);
        return true;
    }
    Report(result, k_authBadSignature);
    System_SFile::SetError(SFILE_ERROR_NOT_AUTHENTICATED,
                           "SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}

// Does not look at the archive at all; the handle has no name for that reason.
bool SFileAuthenticateArchiveCrypto(HSARCHIVE, AuthResult* result)
{
    Report(result, k_authNotAuthenticated);
    System_SFile::SetError(SFILE_ERROR_NOT_AUTHENTICATED,
                           "SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}

// When the strong check fails, the second call overwrites result and error code. A caller that has
// to tell k_authBadSignature from k_authNotAuthenticated must call SFileAuthenticateArchiveEx
// itself.
bool SFileAuthenticateArchive(HSARCHIVE archive, AuthResult* result)
{
    if (SFileAuthenticateArchiveEx(archive, result, nullptr, 0, nullptr, 0, nullptr))
        return true;
    return SFileAuthenticateArchiveCrypto(archive, result);
}

// Only attaches key material to the archive; no signature is made here. The first call creates the
// key object, and later calls set the same object anew.
bool SFileSignArchive(HSARCHIVE archive, const uint8* material1, uint32 length1, const uint8* material2,
                      uint32 length2, const uint8* material3, uint32 length3, const char* keyName)
{
    System_SFile::ArchivePtrLocked record(archive);
    if (!record)
        return false;
    auto* key = static_cast<System_SFile::DigitalSignatureKey*>(record->m_digitalSignatureKey);
    if (key == nullptr)
    {
        key = new System_SFile::DigitalSignatureKey();
        // The record holds the key as an untyped pointer, so it has to be freed through
        // DestroyDigitalSignatureKey, which knows the type.
        record->m_digitalSignatureKey = key;
    }
    key->Set(material1, length1, material2, length2, material3, length3, keyName);
    return true;
}

// ---------------------------------------------------------------------------
// Mode and callback

MD5Mode GetSignatureCheckMode()
{
    return static_cast<MD5Mode>(System_KVAGlobals::GetSignatureCheckMode());
}

void SetSignatureCheckMode(MD5Mode mode)
{
    System_KVAGlobals::GetGlobals();
    Quorvane::Lock::Mutex& lock = System_KVAGlobals::GetKavraGlobalsLock();
    MutexEnter(lock);
    System_KVAGlobals::GetKavraGlobals().signatureCheckMode = mode;
    MutexLeave(lock);
}

// One callback for the whole process: a new one replaces the last. The lock covers only the
// assignment.
void SetSignatureErrorCallback(void (*callback)(const char* name))
{
    System_KVAGlobals::GetGlobals();
    Quorvane::Lock::Mutex& lock = System_KVAGlobals::GetKavraGlobalsLock();
    MutexEnter(lock);
    System_KVAGlobals::GetKavraGlobals().signatureErrorCallback = callback;
    MutexLeave(lock);
}

// Works only for a file found in an archive. A file found in a folder has no block to mark, but
// its look-up can still hand back a record, whose reference must be released before the call
// fails.
bool SetFileSignature(const char* name, const Quorvane::Util::Digest<16>& md5)
{
    HSARCHIVE found = nullptr;
    System_SFile::ARCHIVEREC* record = nullptr;
    uint32 blockIndex = 0xFFFFFFFFu;
    char diskPath[1024] = {};
    const int lookup = System_SFile::GetFileBlockEntry(nullptr, name, Quorvane::Util::Digest<16>(), 0, &found,
                                                       &record, &blockIndex, diskPath);
    if (lookup == k_lookupInFolder)
        System_SFile::ReleaseArchivePtr(record);
    if (lookup != k_lookupInArchive)
        return false;
    QVN_ASSERTM(record != nullptr, "archive != NULL");
    if (record == nullptr)
        return false;
    {
        // The expected MD5 and the mark on the block are set under one hold of the archive mutex.
        // The inner scope ends before ReleaseArchivePtr, since the mutex belongs to the record and
        // must not be held when the reference goes.
        CapabilityHold<RMutex> hold(record->m_mutex);
        System_SFile::GetSignatureHashTable().AddEntry(name, md5);
        record->SetMD5Check(blockIndex, true);
    }
    System_SFile::ReleaseArchivePtr(record);
    return true;
}

namespace System_SFile
{
SignatureHashTable& GetSignatureHashTable()
{
    // Emptied, not destroyed, at exit: a late look-up from another static's
    // destructor finds an empty table.
    static SignatureHashTable* s_table = new SignatureHashTable();
    // Built on the first call, so its destructor runs at exit. It can name s_table without a
    // capture because that is a static, and the pointer stays valid after the emptying.
    static struct Emptier
    {
        ~Emptier() { s_table->Empty(); }
    } s_emptier;
    return *s_table;
}

// The cast is needed for the destructor to run: deleting through a void pointer is undefined. Null
// is allowed and does nothing.
void DestroyDigitalSignatureKey(void* key)
{
    delete static_cast<DigitalSignatureKey*>(key);
}

// Hands out a copy taken under the lock. The lock is free again before the caller can invoke the
// callback.
SignatureErrorCallback GetSignatureErrorCallback()
{
    System_KVAGlobals::GetGlobals();
    Quorvane::Lock::Mutex& lock = System_KVAGlobals::GetKavraGlobalsLock();
    MutexEnter(lock);
    const SignatureErrorCallback callback = System_KVAGlobals::GetKavraGlobals().signatureErrorCallback;
    MutexLeave(lock);
    return callback;
}
} // namespace System_SFile

namespace System_KVASignature
{
namespace
{
// The answer is false with or without asserts; they only decide whether the call is announced.
bool SigningDisabled()
{
    if (Quorvane::Debug::AssertsEnabled())
        Quorvane::Debug::Assert("!\"Signing is disabled\"", __FILE__, __LINE__);
    return false;
}
} // namespace

// Both signing functions ignore their arguments and fail, so a key attached with SFileSignArchive
// leads to no signature through them.
bool SignFileRSA(HSFILERecord*, int64, const System_SFile::DigitalSignatureKey*)
{
    return SigningDisabled();
}

bool SignFileCryptoAPI(HSFILERecord*, int64, const System_SFile::DigitalSignatureKey*)
{
    return SigningDisabled();
}
} // namespace System_KVASignature
