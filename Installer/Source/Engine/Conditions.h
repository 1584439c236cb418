// The process-wide set of named conditions. A condition is set when its name
// is present, in the main set (system, edition and locale conditions) or in
// the session set (the conditions of one installation run). Names compare
// exactly. One mutex guards both sets; any thread may call.
#pragma once

#include "Quorvane/Types.h"
#include "Quorvane/Using.h"

#include <mutex>
#include <set>
#include <string>

class Conditions : private Quorvane::Using::ScopedUse
{
public:
    /// What the system conditions read of the machine; a seam for tests.
    struct Machine
    {
        Quorvane::int64 (*physicalMemory)();
        Quorvane::int64 (*cpuSpeed)();
    };

    static Conditions& Get();

    /// Set in the main set or the session set.
    bool IsSet(const std::string& name) const;
    /// Adds (true) or removes (false) the name in the main set.
    void Set(const std::string& name, bool on);
    /// The same on the session set.
    void SetSession(const std::string& name, bool on);
    /// Empties the session set.
    void Clear();
    /// Adds the system conditions to the main set: "MacOS", "IsAdmin",
    /// "SupportedOS" and "RecommendedOS", "EnoughRAM", "EnoughCPU", then the
    /// edition, locale and movie conditions of what is installed
    /// (DetectInstalledEditions).
    void SetSystemConditions();
    /// Empties the main set too (tests and a new start-up only).
    void ClearAll();

    /// Replaces what the system conditions read; returns the previous one.
    static Machine SetMachine(const Machine& machine);

private:
    Conditions();
    void SetLocked(std::set<std::string>& set, const std::string& name, bool on);

    mutable std::mutex m_mutex;
    std::set<std::string> m_main;
    std::set<std::string> m_session;
};
