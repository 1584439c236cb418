// The destination of repacked files (a folder, a file, an archive), as the
// engine and the install jobs see it.
#pragma once

#include "Engine/InstallerStatus.h"

class RepackTarget
{
public:
    RepackTarget() = default;
    RepackTarget(const RepackTarget&) = delete;
    RepackTarget& operator=(const RepackTarget&) = delete;

    /// Finishes the target and ends its life: the object deletes itself, so
    /// the caller must not use the pointer afterwards.
    virtual InstallerStatus ReleaseTarget() = 0;

protected:
    virtual ~RepackTarget() = default;
};
