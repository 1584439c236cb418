// The installer build's setting of the streaming layer.
#pragma once

namespace Quorvane::Streaming
{
/// Positional writes to streamed files fail until the opening of a repack
/// target that rewrites a streamed archive enables them; the bytes written
/// become present in the partial file. Off at the start.
void SetWritesToStreamedFilesEnabled(bool enabled);
} // namespace Quorvane::Streaming
