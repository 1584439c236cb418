// The installer build's pieces of the streaming layer (see
// Source/Packages/Streaming/Filestack_StreamingPriv.h): its storage, its
// open, close, readp, writep and flush, and its download step.
//
// The installer's storage (StorageEntry.h, PartialFile.h) is not plugged
// into the layer yet: until it is, storage does not start through
// InitializeStreaming.

#include "Packages/Streaming/Filestack_StreamingPriv.h"

namespace Quorvane::Streaming
{
BuildStreaming& BuildStreaming::Get()
{
    return NoStorageBuild();
}
} // namespace Quorvane::Streaming
