// The module registry: counted uses of named core modules, their dependencies
// and their shutdown procedures, run in dependency order when uses end.
#pragma once

namespace Quorvane::Using
{
using ShutdownProc = void (*)();

/// Adds one use of the module (created on first sight).
void StartUsing(const char* name);
/// Ends one use of the module and runs every shutdown procedure that became due.
void StopUsing(const char* name);
/// Sets (or re-arms) the module's shutdown procedure; the use count is unchanged.
void Register(const char* name, ShutdownProc proc);
/// Declares that `name` depends on `dependency`: the dependency keeps one use
/// until `name` has shut down. Declaring the same link twice does nothing.
void DependsOn(const char* name, const char* dependency);

/// Holds one use of a module and its shutdown procedure for as long as it lives.
class ScopedUse
{
public:
    ScopedUse(const char* name, ShutdownProc proc);
    ~ScopedUse();
    ScopedUse(const ScopedUse&) = delete;
    ScopedUse& operator=(const ScopedUse&) = delete;

private:
    const char* m_name;
};
} // namespace Quorvane::Using
