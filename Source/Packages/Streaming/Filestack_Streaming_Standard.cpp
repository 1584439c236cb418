// The launcher build's pieces of the streaming layer: its storage, its open
// and close, and its download step.
//
// The launcher's storage (part files and the storage thread) is not plugged
// in yet: until it is, storage does not start.

#include "Packages/Streaming/Filestack_StreamingPriv.h"

namespace Quorvane::Streaming
{
BuildStreaming& BuildStreaming::Get()
{
    return NoStorageBuild();
}
} // namespace Quorvane::Streaming
