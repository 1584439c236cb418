// Fuzz target of patch recognition and application. Input: one flags byte,
// the destination size and the source size as 16-bit little-endian, the
// source bytes, then the patch bytes (the rest).
//
// Flags bit 0: take the destination size from the recognised patch instead
// (up to 1 MiB), so that well-formed patches get deep into their transform.
//
// Every buffer has its exact size, so the sanitizers see any access past it.
// The patch is recognised twice, from memory and through a stream, and both
// must agree; the raw entry points run on the same bytes. Reaching the
// assertion handler is a finding: damaged patches must fail on their own.

#include "FuzzSupport.h"
#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/Util/Patch/Patch.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace
{
using Quorvane::uint32;
using Quorvane::uint8;
namespace P = Quorvane::Patch;

std::unique_ptr<uint8[]> Copy(const uint8* data, size_t size)
{
    auto copy = std::make_unique<uint8[]>(size == 0 ? 1 : size);
    if (size != 0)
    {
        std::memcpy(copy.get(), data, size);
    }
    return copy;
}

struct Outcome
{
    bool m_applied = false;
    std::unique_ptr<uint8[]> m_dest;
};

Outcome ApplyRecognised(P::Patch& patch, const uint8* source, size_t sourceSize, size_t destSize)
{
    // Getters must not touch anything outside the patch.
    (void)patch.GetSourceSize();
    (void)patch.GetDestSize();
    (void)patch.GetTransformType();
    (void)patch.GetPatchClass();
    (void)patch.GetPatchDataOffset();
    (void)patch.GetCRC();
    (void)patch.GetMD5();
    (void)patch.GetChecksumType();
    uint32 length = 0;
    const uint8* data = patch.GetPatchData(length);
    if (data != nullptr && length != 0)
    {
        volatile uint8 sink = data[0];
        sink = data[length - 1];
        (void)sink;
    }

    Outcome outcome;
    outcome.m_dest = std::make_unique<uint8[]>(destSize == 0 ? 1 : destSize);
    outcome.m_applied = patch.ApplyPatch(source, sourceSize, outcome.m_dest.get(), destSize);
    return outcome;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_handler = []
    {
        QuorvaneFuzz::TrapAssertions();
        return true;
    }();
    (void)s_handler;

    if (size < 5)
    {
        return 0;
    }
    const uint8 flags = data[0];
    size_t destSize = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    size_t sourceSize = static_cast<size_t>(data[3]) | (static_cast<size_t>(data[4]) << 8);
    data += 5;
    size -= 5;
    if (sourceSize > size)
    {
        sourceSize = size;
    }
    const std::unique_ptr<uint8[]> source = Copy(data, sourceSize);
    const size_t patchSize = size - sourceSize;
    const std::unique_ptr<uint8[]> patchBytes = Copy(data + sourceSize, patchSize);

    P::Error error;
    std::unique_ptr<P::Patch> fromMemory(P::Patch::GetPatch(patchBytes.get(), patchSize, error));
    const P::MemoryStream stream(patchBytes.get(), patchSize);
    P::Error streamError;
    std::unique_ptr<P::Patch> fromStream(P::Patch::CreatePatch(new P::PatchBuffer(stream), streamError));
    if ((fromMemory == nullptr) != (fromStream == nullptr) ||
        std::strcmp(error.Reason(), streamError.Reason()) != 0)
    {
        __builtin_trap();
    }

    if (fromMemory != nullptr)
    {
        if ((flags & 1) != 0 && fromMemory->GetDestSize() <= (1u << 20))
        {
            destSize = fromMemory->GetDestSize();
        }
        const Outcome a = ApplyRecognised(*fromMemory, source.get(), sourceSize, destSize);
        const Outcome b = ApplyRecognised(*fromStream, source.get(), sourceSize, destSize);
        if (a.m_applied != b.m_applied ||
            (a.m_applied && std::memcmp(a.m_dest.get(), b.m_dest.get(), destSize) != 0))
        {
            __builtin_trap();
        }
        // A chunked copy gives the source itself.
        if (a.m_applied && fromMemory->GetTransformType() == P::k_transformCOPY &&
            std::strcmp(fromMemory->GetPatchClass(), "v2patch") == 0 &&
            (destSize != sourceSize || std::memcmp(a.m_dest.get(), source.get(), destSize) != 0))
        {
            __builtin_trap();
        }
    }

    // The raw entry points on the same bytes.
    auto dest = std::make_unique<uint8[]>(destSize == 0 ? 1 : destSize);
    (void)P::ApplyBSDiffPatch(patchBytes.get(), patchSize, dest.get(), destSize, source.get(), sourceSize);
    (void)P::ApplyRLEBSDiffPatch(patchBytes.get(), patchSize, dest.get(), destSize, source.get(), sourceSize);
    (void)P::BSDiff::PTCApply_BSDiff(patchBytes.get(), patchSize, dest.get(), destSize, source.get(),
                                     sourceSize);
    Quorvane::File::SetLastErrorStack(nullptr);
    return 0;
}
