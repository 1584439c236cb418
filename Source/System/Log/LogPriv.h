// Private to the log module: its static registrar and the hooks its tests use.
#pragma once

#include "Quorvane/Log.h"
#include "Quorvane/Time.h"
#include "Quorvane/Using.h"

namespace System_Log
{
/// The static registrar of "Quorvane::Log": one use with ShutdownProc,
/// depending on "Quorvane::Time".
class LogUse : public Quorvane::Using::ScopedUse
{
public:
    LogUse();
};

/// Replaces the millisecond clock of the keep-open rules and of the log
/// thread's period (null: the real one).
void SetClockForTesting(Quorvane::uint32 (*milliseconds)());
/// Replaces the wall clock of timestamps, headers and name expansion (null:
/// the real one).
void SetWallClockForTesting(Quorvane::Time::Time (*now)());
/// After ShutdownProc: lets the next call start the log afresh.
void RestartForTesting();
/// True while the log thread runs.
bool LogThreadRunning();
} // namespace System_Log
