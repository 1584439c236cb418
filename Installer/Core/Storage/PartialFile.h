// The partial local file of a streamed file: what the installer needs to
// tell one from a complete file.
#pragma once

#include "Quorvane/File.h"

namespace Quorvane::Storage
{
class PartialFile
{
public:
    /// Whether the open file ends with a partial-file trailer: it is longer
    /// than 24 bytes and its last 24 bytes begin with "ptv3".
    static bool IsPartialFile(Quorvane::File::StreamRecord* file);
    /// The trailer's size.
    static constexpr int k_trailerSize = 24;
};
} // namespace Quorvane::Storage
