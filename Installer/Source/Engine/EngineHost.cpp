#include "Engine/EngineHost.h"

#include "Records/InstallLog.h"

#include <atomic>

void EngineHost::SetProgressValue(float /*value*/) {}

void EngineHost::DisableProgressStop() {}

std::string EngineHost::GetCommandLineOption(const char* /*name*/)
{
    return std::string();
}

bool EngineHost::IsStreamingInitialized()
{
    return false;
}

void EngineHost::LogStatus(const InstallerStatus& status)
{
    if (status.message.empty())
        return;
    const char* prefix = "";
    if (status.level == InstallerStatus::k_warning)
        prefix = "Warning: ";
    else if (status.level == InstallerStatus::k_error)
        prefix = "Error: ";
    InstallLog::Get().AddLine(prefix + status.message);
}

namespace
{
EngineHost& HeadlessHost()
{
    static EngineHost s_headless;
    return s_headless;
}

// Installed from the main thread while job threads may read it.
std::atomic<EngineHost*> s_host{nullptr};
} // namespace

EngineHost& GetEngineHost()
{
    EngineHost* host = s_host.load(std::memory_order_acquire);
    return host != nullptr ? *host : HeadlessHost();
}

void SetEngineHost(EngineHost* host)
{
    s_host.store(host, std::memory_order_release);
}
