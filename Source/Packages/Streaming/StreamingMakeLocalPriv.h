// Private header of the make-local calls: the locality map's life, which
// InitializeStreaming and ShutdownStreaming decide.
//
// The locality map remembers per request key (a text, compared without
// regard to case) whether a span was found local or was queued, and on
// which queue; a key found local is answered without asking storage until
// the map is cleared.
#pragma once

#include "Packages/Streaming/StreamingQueues.h"

namespace Quorvane::Streaming
{
/// Makes the map (empty); StopLocality frees it. Requests while it does not
/// exist are answered from storage alone.
void StartLocality();
void StopLocality();

/// The queue-level half of ResetMakeLocal (StreamingQueues.cpp): cancels
/// the queue's commands.
bool ResetQueue(MakeLocalOption option);
} // namespace Quorvane::Streaming
