// Signature streams: the windowed SHA-1 feed, the decision with the RSA
// operation, the block generator, and the process-wide public key.

#include "Quorvane/Kavra.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

using Quorvane::uint32;
using Quorvane::uint8;
using Quorvane::Kavra::k_signatureMarkerBytes;

// Checks and makes signatures that sit at the very end of the data they cover. A stream starts
// with Begin, which allocates the state; ProvideData keeps the newest bytes in a window as long as
// a signature and hashes those pushed out in front; Finish takes the window as the signature and
// the hash as the digest. A successful Begin must be followed by one Finish or one Abandon, since
// both free the state. SSignatureGenerate builds the same block from a digest. The process-wide
// key lives behind a mutex; the stream functions take theirs as arguments.
struct SSignatureData
{
    uint32 m_modulusBytes;
    // Finish receives the exponent as a bare pointer, so its length has to be the one given to
    // Begin.
    uint32 m_exponentBytes;
    /// Bytes currently in the window: the last ones fed, not yet hashed.
    uint32 m_held;
    uint32 m_windowBytes;
    Quorvane::Util::Buffer<0, uint8> m_window;
    // Covers the bytes that have left the window, so at Finish it holds everything before the
    // signature and nothing of it.
    Quorvane::Util::SHA1 m_sha1;
};

namespace
{
/// The built-in public key (2,048 bits, exponent 65,537), least significant
/// byte first. Its private half was not kept: nothing signs with it.
constexpr uint8 k_builtinModulus[Quorvane::Kavra::k_builtinModulusBytes] = {
    0x31, 0x18, 0x47, 0x0B, 0xEC, 0xDD, 0x85, 0xB4, 0x5F, 0x21, 0x0D, 0x1F, 0xF3, 0xA4, 0xBC, 0xAF,
    0xDC, 0x2D, 0x34, 0x66, 0x0F, 0xFE, 0x14, 0x11, 0x6D, 0x28, 0xBE, 0x5C, 0xC5, 0x90, 0xBA, 0xA5,
    0x02, 0x9B, 0x47, 0x43, 0xA7, 0x2E, 0x79, 0x02, 0x9A, 0x29, 0xA6, 0xDA, 0x08, 0xA7, 0x40, 0xE8,
    0x25, 0x3A, 0x52, 0xE9, 0x2D, 0xE7, 0x73, 0x61, 0xD3, 0xE0, 0x5C, 0xDF, 0xEA, 0x78, 0x09, 0x03,
    0xB3, 0xE2, 0x97, 0xD1, 0x6C, 0x4E, 0x98, 0x4D, 0xDA, 0xD4, 0xBF, 0xCE, 0x72, 0xD5, 0x8D, 0xB5,
    0x07, 0x83, 0x78, 0x28, 0x36, 0x78, 0x19, 0x03, 0x95, 0x59, 0xDF, 0xA2, 0x02, 0x8D, 0xF7, 0xA1,
    0x2E, 0xF7, 0xD2, 0x53, 0x3A, 0xA7, 0x5D, 0xED, 0x89, 0xF5, 0x9B, 0xD0, 0xAD, 0x26, 0xAF, 0x3A,
    0x4C, 0xAE, 0x18, 0x67, 0xD4, 0xE3, 0x09, 0x80, 0x08, 0x29, 0x5B, 0x3F, 0xFB, 0x84, 0x94, 0x18,
    0xDF, 0xAC, 0xF1, 0xD1, 0x73, 0x45, 0x21, 0xEF, 0xF5, 0xEA, 0x28, 0x83, 0x26, 0xFF, 0x44, 0xBA,
    0xE9, 0x40, 0x33, 0x10, 0x5B, 0x2C, 0x5C, 0xBF, 0x33, 0x4A, 0xC2, 0xA2, 0x09, 0x45, 0x85, 0xDB,
    0x3E, 0xE5, 0x17, 0xAE, 0x4A, 0xEA, 0xE9, 0x62, 0x31, 0x22, 0xD6, 0x89, 0x97, 0xBD, 0xED, 0x6B,
    0x9F, 0x07, 0xEB, 0x34, 0x8A, 0x84, 0x13, 0xA6, 0x2E, 0x28, 0x6F, 0x94, 0x12, 0xF8, 0xBB, 0xEF,
    0xA1, 0xF3, 0x39, 0x6B, 0xFF, 0x7A, 0x80, 0x39, 0xD7, 0x19, 0xC9, 0xFC, 0xE7, 0x38, 0xBC, 0xE1,
    0x8F, 0xA4, 0x36, 0x65, 0x16, 0x15, 0x48, 0xDF, 0x08, 0x63, 0x6F, 0x8E, 0x6B, 0xD9, 0xF2, 0x15,
    0x65, 0xBC, 0x99, 0xCE, 0x62, 0x90, 0x86, 0xAE, 0xA0, 0xC2, 0x34, 0xBF, 0x33, 0xB3, 0x2A, 0x20,
    0xD1, 0xEA, 0x3A, 0xAE, 0x2C, 0x08, 0xE6, 0xA9, 0x50, 0xA9, 0x0A, 0x52, 0xC0, 0x71, 0x67, 0xC4,
};
// Least significant byte first: 0x01 + 0x01 * 65,536 = 65,537, with a zero byte on top.
constexpr uint8 k_builtinExponent[Quorvane::Kavra::k_builtinExponentBytes] = {0x01, 0x00, 0x01, 0x00};

// BuildExpectedBlock and the window size rely on this check, as they use the modulus length
// without testing it again.
bool UsableLengths(uint32 modulusBytes, uint32 exponentBytes)
{
    return modulusBytes >= Quorvane::Kavra::k_signatureMinModulusBytes &&
           modulusBytes <= Quorvane::Kavra::k_signatureMaxModulusBytes && exponentBytes != 0;
}

/// The K bytes that s^e mod n must equal for the digest.
void BuildExpectedBlock(uint8* block, uint32 modulusBytes, const Quorvane::Util::Digest<20>& digest)
{
    // The fill goes in first because the two writes below overwrite its ends. With a 256-byte
    // modulus and a 20-byte digest, bytes 0 to 19 hold the digest, 20 to 254 the fill, and 255,
    // the most significant, the end byte.
    std::memset(block, Quorvane::Kavra::k_signatureFill, modulusBytes);
    block[modulusBytes - 1] = Quorvane::Kavra::k_signatureEnd;
    std::memcpy(block, digest.Data(), Quorvane::Kavra::k_signatureDigestBytes);
}

/// True when the K-byte value is below the K-byte modulus (both least
/// significant byte first).
bool BelowModulus(const uint8* value, const uint8* modulus, uint32 modulusBytes)
{
    // Runs from the most significant byte down, and the first difference decides: {0xFF, 0x01} is
    // below {0x00, 0x02} because 0x01 < 0x02 at index 1. Testing before the decrement lets the
    // unsigned index stop at 0 without wrapping.
    for (uint32 i = modulusBytes; i-- > 0;)
    {
        if (value[i] != modulus[i])
            return value[i] < modulus[i];
    }
    return false;
}

// The counterpart of the placement new in Begin: the destructor runs by hand to release the
// window, then the memory goes back to the allocator it came from.
void Destroy(SSignatureData* state)
{
    state->~SSignatureData();
    Quorvane::Memory::Free(state);
}

struct KeySetting
{
    std::mutex m_lock;
    Quorvane::Kavra::SignaturePublicKey m_key;
    KeySetting() { Reset(); }
    // Takes no lock itself: the constructor runs before the object can be shared, and
    // ResetSignaturePublicKey already holds m_lock, which must not be locked twice.
    void Reset()
    {
        m_key.m_modulus.Resize(sizeof(k_builtinModulus));
        std::memcpy(m_key.m_modulus.Data(), k_builtinModulus, sizeof(k_builtinModulus));
        m_key.m_exponent.Resize(sizeof(k_builtinExponent));
        std::memcpy(m_key.m_exponent.Data(), k_builtinExponent, sizeof(k_builtinExponent));
    }
};

KeySetting& TheKey()
{
    static KeySetting setting;
    return setting;
}
} // namespace

namespace Quorvane::Kavra
{
// Returns the key by value, and the value is made before the lock is let go, so a concurrent
// change cannot mix two keys in the result.
SignaturePublicKey GetSignaturePublicKey()
{
    KeySetting& setting = TheKey();
    std::lock_guard<std::mutex> hold(setting.m_lock);
    return setting.m_key;
}

bool SetSignaturePublicKey(const uint8* modulus, uint32 modulusSize, const uint8* exponent,
                           uint32 exponentSize)
{
    // Refused before the lock is taken and before either buffer changes, so a bad key leaves the
    // current one in force.
    if (modulus == nullptr || exponent == nullptr || !UsableLengths(modulusSize, exponentSize))
        return false;
    KeySetting& setting = TheKey();
    std::lock_guard<std::mutex> hold(setting.m_lock);
    setting.m_key.m_modulus.Resize(modulusSize);
    std::memcpy(setting.m_key.m_modulus.Data(), modulus, modulusSize);
    setting.m_key.m_exponent.Resize(exponentSize);
    std::memcpy(setting.m_key.m_exponent.Data(), exponent, exponentSize);
    return true;
}

void ResetSignaturePublicKey()
{
    KeySetting& setting = TheKey();
    std::lock_guard<std::mutex> hold(setting.m_lock);
    setting.Reset();
}
} // namespace Quorvane::Kavra

bool SSignatureVerifyStream_Begin(SSignatureData** out, uint32 K, uint32 E)
{
    if (out == nullptr)
    {
        Quorvane::Debug::Assert("out != nullptr", __FILE__, __LINE__);
        return false;
    }
    *out = nullptr;
    if (!UsableLengths(K, E))
        return false;
    void* block = Quorvane::Memory::Allocate(sizeof(SSignatureData));
    SSignatureData* state = new (block) SSignatureData();
    state->m_modulusBytes = K;
    state->m_exponentBytes = E;
    state->m_held = 0;
    state->m_windowBytes = K + k_signatureMarkerBytes;
    state->m_window.Resize(state->m_windowBytes);
    std::memset(state->m_window.Data(), 0, state->m_windowBytes);
    state->m_sha1.Prepare();
    *out = state;
    return true;
}

void SSignatureVerifyStream_ProvideData(SSignatureData* state, const uint8* data, uint32 length)
{
    if (state == nullptr)
    {
        Quorvane::Debug::Assert("state != nullptr", __FILE__, __LINE__);
        return;
    }
    // Tested before the pointer, so an empty piece may come with a null one.
    if (length == 0)
        return;
    if (data == nullptr)
    {
        Quorvane::Debug::Assert("data != nullptr", __FILE__, __LINE__);
        return;
    }
    uint8* window = state->m_window.Data();
    const uint32 size = state->m_windowBytes;
    if (length < size)
    {
        // Hash just as many held bytes as the new ones push out of the window.
        const uint32 room = size - length;
        // With a 260-byte window, 250 bytes held and 30 new ones, room is 230: the oldest 20 bytes
        // are hashed, 230 move to the front, and the new 30 fill the window up to 260.
        if (state->m_held > room)
        {
            const uint32 out = state->m_held - room;
            state->m_sha1.Process(window, out);
            std::memmove(window, window + out, room);
            state->m_held = room;
        }
        std::memcpy(window + state->m_held, data, length);
        state->m_held += length;
        return;
    }
    // A piece as long as the window or longer replaces it whole. Hashing must follow stream order:
    // first what was held, then the front of the new data. A 300-byte piece and a 260-byte window
    // hash 40 bytes directly and keep 260.
    state->m_sha1.Process(window, state->m_held);
    state->m_sha1.Process(data, length - size);
    std::memcpy(window, data + (length - size), size);
    state->m_held = size;
}

uint32 SSignatureVerifyStream_GetSignatureLength(const SSignatureData* state)
{
    if (state == nullptr)
    {
        Quorvane::Debug::Assert("state != nullptr", __FILE__, __LINE__);
        return 0;
    }
    return state->m_windowBytes;
}

// Frees a non-null state whatever the outcome, so the pointer must not be used again. A stream
// shorter than one signature does not fill the window and is refused, as is a number not below the
// modulus: adding the modulus to a signature would otherwise give a second number with the same
// RSA result.
bool SSignatureVerifyStream_Finish(SSignatureData* state, const uint8* modulus, const uint8* exponent)
{
    if (state == nullptr)
        return false;
    const uint32 K = state->m_modulusBytes;
    const uint8* window = state->m_window.Data();
    bool verified = false;
    // Recorded as a failure rather than returned at once, so that control still reaches Destroy.
    if (modulus == nullptr || exponent == nullptr)
    {
        Quorvane::Debug::Assert("modulus != nullptr && exponent != nullptr", __FILE__, __LINE__);
    }
    else if (state->m_held == state->m_windowBytes &&
             std::memcmp(window, Quorvane::Kavra::k_signatureMarker, k_signatureMarkerBytes) == 0 &&
             BelowModulus(window + k_signatureMarkerBytes, modulus, K))
    {
        Quorvane::Util::Digest<20> digest;
        state->m_sha1.Finish(digest);
        Quorvane::Util::Buffer<0, uint8> expected(K);
        BuildExpectedBlock(expected.Data(), K, digest);
        Quorvane::Util::Buffer<0, uint8> work(K);
        std::memcpy(work.Data(), window + k_signatureMarkerBytes, K);
        Quorvane::Crypt::RSA rsa;
        rsa.Prepare(modulus, K, exponent, state->m_exponentBytes);
        verified = rsa.Process(work.Data(), K) && std::memcmp(work.Data(), expected.Data(), K) == 0;
    }
    Destroy(state);
    return verified;
}

void SSignatureVerifyStream_Abandon(SSignatureData* state)
{
    if (state != nullptr)
        Destroy(state);
}

bool SSignatureVerify(const uint8* data, uint32 length, const uint8* modulus, uint32 K, const uint8* exponent,
                      uint32 E)
{
    SSignatureData* state = nullptr;
    if (!SSignatureVerifyStream_Begin(&state, K, E))
        return false;
    SSignatureVerifyStream_ProvideData(state, data, length);
    return SSignatureVerifyStream_Finish(state, modulus, exponent);
}

bool SSignatureGenerate(const Quorvane::Util::Digest<20>& digest, const uint8* modulus, uint32 K,
                        const uint8* privateExponent, uint32 privateLength, const uint8* publicExponent,
                        uint32 publicLength, Quorvane::Util::Buffer<0, uint8>& out)
{
    // Emptied first, so after a failure the caller finds no old block in it.
    out.Resize(0);
    if (modulus == nullptr || privateExponent == nullptr || publicExponent == nullptr ||
        !UsableLengths(K, privateLength) || publicLength == 0)
    {
        if (Quorvane::Debug::AssertsEnabled())
            Quorvane::Debug::Assert("catastrophic signing failure!", __FILE__, __LINE__);
        return false;
    }
    Quorvane::Util::Buffer<0, uint8> expected(K);
    BuildExpectedBlock(expected.Data(), K, digest);
    Quorvane::Util::Buffer<0, uint8> block(K + k_signatureMarkerBytes);
    std::memcpy(block.Data(), Quorvane::Kavra::k_signatureMarker, k_signatureMarkerBytes);
    std::memcpy(block.Data() + k_signatureMarkerBytes, expected.Data(), K);
    Quorvane::Crypt::RSA rsa;
    rsa.Prepare(modulus, K, privateExponent, privateLength);
    bool ok = rsa.Process(block.Data() + k_signatureMarkerBytes, K);
    if (ok)
    {
        // The block must decode with the public exponent, or the key pair is
        // not one.
        Quorvane::Util::Buffer<0, uint8> check(K);
        std::memcpy(check.Data(), block.Data() + k_signatureMarkerBytes, K);
        rsa.Prepare(modulus, K, publicExponent, publicLength);
        ok = rsa.Process(check.Data(), K) && std::memcmp(check.Data(), expected.Data(), K) == 0;
    }
    if (!ok)
    {
        if (Quorvane::Debug::AssertsEnabled())
            Quorvane::Debug::Assert("catastrophic signing failure!", __FILE__, __LINE__);
        return false;
    }
    // Handed over after the check has passed, as the marker followed by the K-byte number: the
    // layout Finish expects at the end of the stream.
    out = std::move(block);
    return true;
}
