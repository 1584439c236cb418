/*
 * Keeps the named conditions that script tests look up, and fills in those that describe the
 * machine. Changes to either set and the lookup in IsSet go through the same mutex. The tests in
 * SetSystemConditions add names but do not remove them, so a condition that no longer holds stays
 * set until Set or ClearAll takes it out.
 */
#include "Engine/Conditions.h"

#include "Detection/InstalledEditions.h"
#include "Detection/ProductData.h"
#include "Engine/OSVersionRequirement.h"
#include "Quorvane/Hardware.h"
#include "Quorvane/Memory.h"

#include <atomic>
#include <cstdlib>

namespace
{
constexpr const char* k_moduleName = "Conditions";

void NoShutdown() {}

std::atomic<Quorvane::int64 (*)()> s_physicalMemory{Quorvane::Memory::GetPhysicalMemory};
std::atomic<Quorvane::int64 (*)()> s_cpuSpeed{Quorvane::Hardware::CpuSpeed};

int ProductNumber(const char* key)
{
    // atoi gives 0 for text that does not begin with a number, and a requirement of 0 is met on
    // any machine.
    return std::atoi(InstallerProductData::Get().Expand(key).c_str());
}
} // namespace

Conditions::Conditions() : Quorvane::Using::ScopedUse(k_moduleName, NoShutdown)
{
    Quorvane::Using::DependsOn(k_moduleName, "Quorvane::Memory");
}

Conditions& Conditions::Get()
{
    static Conditions s_conditions;
    return s_conditions;
}

Conditions::Machine Conditions::SetMachine(const Machine& machine)
{
    // The two pointers are swapped one after the other, and neither may be null:
    // SetSystemConditions calls them unchecked.
    return Machine{s_physicalMemory.exchange(machine.physicalMemory), s_cpuSpeed.exchange(machine.cpuSpeed)};
}

bool Conditions::IsSet(const std::string& name) const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_main.count(name) != 0 || m_session.count(name) != 0;
}

void Conditions::SetLocked(std::set<std::string>& set, const std::string& name, bool on)
{
    // The mutex is not recursive, so no caller may hold it already.
    std::lock_guard<std::mutex> hold(m_mutex);
    if (on)
        set.insert(name);
    else
        set.erase(name);
}

void Conditions::Set(const std::string& name, bool on)
{
    SetLocked(m_main, name, on);
}

void Conditions::SetSession(const std::string& name, bool on)
{
    SetLocked(m_session, name, on);
}

void Conditions::Clear()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_session.clear();
}

void Conditions::ClearAll()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_session.clear();
    m_main.clear();
}

void Conditions::SetSystemConditions()
{
    Set("MacOS", true);
    // Every user may install into the folders this platform offers.
    Set("IsAdmin", true);
    if (IsSupportedOS())
    {
        Set("SupportedOS", true);
        if (IsRecommendedOS())
            Set("RecommendedOS", true);
    }

    int ram = ProductNumber("{MacOS_SuggestedRAM}");
    if (ram == 0)
        ram = ProductNumber("{SuggestedRAM}");
    const Quorvane::int64 memory = s_physicalMemory.load()();
    // 8589934592 bytes shift down to 8192 MiB; a reading of 0 or less counts as no memory.
    const Quorvane::int64 mebibytes = memory > 0 ? memory >> 20 : 0;
    if (mebibytes >= ram)
        Set("EnoughRAM", true);

    const int mhz = ProductNumber("{Intel_SuggestedMHz}");
    // A reading of 2380000000 Hz gives (2380000000 + 20000000) / 1000000 = 2400.
    const Quorvane::int64 hz = s_cpuSpeed.load()();
    // A clock up to 20 MHz below a round value counts as that value.
    const Quorvane::int64 speed = ((hz > 0 ? hz : 0) + 20000000) / 1000000;
    if (speed >= mhz)
        Set("EnoughCPU", true);

    // Called without the mutex held, since it receives this object and a call of Set would lock
    // again.
    DetectInstalledEditions(*this);
}
