// The base of every install-script operation. The engine runs its list of
// operations through the phases, each phase one virtual operation called on
// every operation in script order.
#pragma once

#include "Engine/InstallerStatus.h"
#include "Quorvane/Types.h"

class FileOperation
{
public:
    /// GetJobSyncFlags bits: pump the install jobs until none is left before
    /// Execute, and after it.
    static constexpr unsigned k_syncBefore = 2;
    static constexpr unsigned k_syncAfter = 4;

    FileOperation() = default;
    virtual ~FileOperation() = default;
    FileOperation(const FileOperation&) = delete;
    FileOperation& operator=(const FileOperation&) = delete;

    virtual InstallerStatus Validate() = 0;
    virtual InstallerStatus CalculateDiskSpaceAndInstallDuration() { return InstallerStatus(); }
    virtual InstallerStatus ConflictCheck() { return InstallerStatus(); }
    virtual InstallerStatus Preflight() { return InstallerStatus(); }
    virtual InstallerStatus Preload() { return InstallerStatus(); }
    /// Pushes this operation's share of the progress, [position, position +
    /// weight) of the phase, and advances the running position past it;
    /// pushed tells whether a range was pushed (and must be popped).
    virtual InstallerStatus BeginProgress(bool& pushed);
    virtual void CountOperation() {}
    virtual InstallerStatus Execute() = 0;
    virtual InstallerStatus Postflight() { return InstallerStatus(); }
    virtual unsigned GetJobSyncFlags() { return k_syncBefore; }

    /// Share of the install duration (the weights of a list sum to 1).
    float weight = 0.0f;
    /// Bytes the operation occupies on disk (64-bit: one operation may write
    /// more than 4 GB).
    Quorvane::uint64 diskSpace = 0;
};
