// Stand-ins for the layers that this build of the library does not have yet
// (memory, checksum, lock, cache, verify, metadata and delta). Each carries
// its flag so stacks are keyed and built as usual, and every operation fails
// with a note on the error stack: a file that needs such a layer does not
// open, and nothing is left behind. A layer's own source replaces its
// stand-in here.
#include "Packages/Kavra/Kvastack_Private.h"

#include "Quorvane/String.h"

namespace System_Kavra
{
namespace
{
template <uint32 Flag> bool missing_layer(Kvasystem*, KvaParams*)
{
    char text[128];
    Quorvane::String::Format(text, sizeof(text), "I/O layer 0x%x not available", static_cast<unsigned>(Flag));
    PushError(static_cast<int>(Flag), "Kvasystem", text);
    return false;
}

template <uint32 Flag> constexpr Kvasystem MissingLayer()
{
    constexpr Kvasystem::Operation fail = &missing_layer<Flag>;
    return Kvasystem{Flag, nullptr, fail, fail, fail, fail, fail, fail, fail, fail, fail, fail};
}
} // namespace

Kvasystem s_memorystack = MissingLayer<Quorvane::Kavra::STACK_MEMORY>();
Kvasystem s_checksumstack = MissingLayer<Quorvane::Kavra::STACK_CHECKSUM>();
Kvasystem s_lockstack = MissingLayer<Quorvane::Kavra::STACK_LOCK>();
Kvasystem s_cachestack = MissingLayer<Quorvane::Kavra::STACK_CACHE>();
Kvasystem s_verifystack = MissingLayer<Quorvane::Kavra::STACK_VERIFY>();
Kvasystem s_metadatastack = MissingLayer<Quorvane::Kavra::STACK_METADATA>();
Kvasystem s_deltastack = MissingLayer<Quorvane::Kavra::STACK_DELTA>();
} // namespace System_Kavra
