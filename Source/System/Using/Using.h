// Registry internals, visible to the core and to its tests.
#pragma once

#include "Quorvane/Types.h"
#include "Quorvane/Using.h"

namespace System_Using
{
constexpr int USING_MAX = 32;
constexpr int DEPENDS_MAX = 128;
constexpr int STRINGPOOL_SIZE = 1024;
constexpr int HASH_SIZE = 64;

struct Depends
{
    Quorvane::int16 id;
    Depends* next;
};

struct UseRecord
{
    const char* name;
    Quorvane::int16 id;
    Quorvane::int16 useCount;
    Quorvane::Using::ShutdownProc shutdown;
    Quorvane::uint16 dependsCount;
    Depends* depends;
};

/// Open-addressing table from the 32-bit name hash to the module id.
class Hash
{
public:
    static Quorvane::uint32 Hash32(const char* name);
    bool FindSlot(const char* name, int* slot) const;
    bool Insert(const char* name, Quorvane::int16 id);
    bool Find(const char* name, Quorvane::int16* id) const;
    /// Advances *slot (start at -1) to the next occupied entry; false at the end.
    bool Next(int* slot, Quorvane::int16* id) const;

private:
    struct Entry
    {
        Quorvane::uint32 hash;
        Quorvane::int16 id;
    };
    Entry m_entries[HASH_SIZE];
    int m_used;
};

/// The default shutdown procedure: does nothing.
void RegisterNull();
/// The record of a module, created on first sight.
UseRecord* Intern(const char* name);
/// Ends the process when a dependency cycle passes through the module.
void CheckCycle(Quorvane::int16 id);
/// Runs every shutdown procedure that has become due, pass after pass.
void ShutdownAny();

/// Read-only views for diagnostics and tests. -1000 when the module is unknown.
int GetUseCount(const char* name);
/// True when the module is known and its shutdown procedure has not run yet.
bool IsArmed(const char* name);
/// Number of dependency links of the module (0 when unknown).
int GetDependsCount(const char* name);
} // namespace System_Using
