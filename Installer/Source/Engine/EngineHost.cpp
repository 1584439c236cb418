/*
 * Supplies the engine's answers for a run without a front end, and hands out the host in use.
 * Progress, sheets, sounds and streaming calls do nothing or report none, while logging, folder
 * queries, main-thread work and child processes are really carried out. GetEngineHost reads one
 * atomic pointer on every call and falls back to a headless instance when it is null, so a host
 * set later takes effect at the next call.
 */
#include "Engine/EngineHost.h"

#include "Detection/ProductData.h"
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Platform/UI/MainThreadQueue.h"
#include "Quorvane/File.h"
#include "Quorvane/Process.h"
#include "Records/InstallLog.h"

#include <atomic>
#include <cerrno>

#include <sys/statvfs.h>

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
    InstallLog::Get().AddStatus(status);
}

namespace
{
EngineHost& HeadlessHost()
{
    // Built on first use, so a call made during static initialisation still finds a constructed
    // host.
    static EngineHost s_headless;
    return s_headless;
}

// Installed from the main thread while job threads may read it.
std::atomic<EngineHost*> s_host{nullptr};
} // namespace

EngineHost& GetEngineHost()
{
    // Acquire pairs with the release store in SetEngineHost, so a job thread that sees the pointer
    // also sees the host's finished construction.
    EngineHost* host = s_host.load(std::memory_order_acquire);
    return host != nullptr ? *host : HeadlessHost();
}

// Does not wait for threads that already fetched the previous host, so that one must outlive their
// calls too.
void SetEngineHost(EngineHost* host)
{
    s_host.store(host, std::memory_order_release);
}

void EngineHost::ShowProgressSheet(const std::string& /*text*/) {}

void EngineHost::HideProgressSheet() {}

void EngineHost::SetProgressMessage(const std::string& /*message*/) {}

InstallerStatus EngineHost::PlaySound(const char* /*name*/, int /*flag*/, int /*value*/)
{
    return InstallerStatus();
}

void EngineHost::PostCompletionNotification(const std::string& /*title*/, const std::string& /*text*/) {}

void EngineHost::ShowRestartPrompt(const std::string& /*text*/) {}

// Without wait the work may run after this call has returned, so whatever it captures must still
// be alive then.
void EngineHost::PerformOnMainThread(std::function<void()> work, bool wait)
{
    if (wait)
        MainThread::PostAndWait(std::move(work));
    else
        MainThread::Post(std::move(work));
}

void EngineHost::QuitInstaller() {}

std::string EngineHost::GetAutopilotInstallPath()
{
    return std::string();
}

bool EngineHost::IsAutostartInstall()
{
    return false;
}

Quorvane::uint64 EngineHost::GetFreeSpace(const std::string& path)
{
    return Quorvane::File::GetFreeSpace(ToNativePath(path).c_str());
}

namespace
{
/// The longest leading part of a native path that is an existing folder;
/// "." for a relative path none of whose folders exists.
std::string NearestExistingFolder(std::string path)
{
    while (!path.empty() && !Quorvane::File::IsDirectory(path.c_str()))
    {
        // Each round drops the last part and keeps the slash before it, so an absolute path ends
        // at "/" and not at an empty text. With only /Applications present,
        // /Applications/Game/Data becomes /Applications/Game/ and then /Applications/.
        const size_t end = path.find_last_not_of('/');
        // The search starts before any trailing slashes; otherwise the same slash would be found
        // again and the path would stop getting shorter.
        const size_t slash = end == std::string::npos ? 0 : path.find_last_of('/', end);
        path.resize(slash == std::string::npos ? 0 : slash + 1);
    }
    return path.empty() ? std::string(".") : path;
}
} // namespace

// Asks about the nearest existing folder, because the install folder itself need not exist yet and
// a query on a missing path fails.
InstallerStatus EngineHost::InstallerCanInstallToPath(const std::string& folder)
{
    if (folder.empty())
        return InstallerStatus();
    const std::string nearest = NearestExistingFolder(ToNativePath(folder));
    struct statvfs volume
    {
    };
    if (::statvfs(nearest.c_str(), &volume) != 0)
    {
        // Read at once, since the formatting calls below may change errno.
        const int error = errno;
        return InstallerStatus(
            InstallerStatus::k_error,
            FormatMessage("{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/statvfs)",
                          error, nearest.c_str()),
            InstallerStatus::DefaultErrorAction());
    }
    return InstallerStatus();
}

std::string EngineHost::GetUninstallRegistryKey()
{
    InstallerProductData& data = InstallerProductData::Get();
    return data.Contains("BaseUninstallRegistryKey") ? data.Expand("{BaseUninstallRegistryKey}")
                                                     : std::string();
}

void EngineHost::DoPathSheet(const std::string& /*current*/, const std::string& /*product*/,
                             const std::string& /*append*/, Quorvane::uint64 /*required*/,
                             int /*requirement*/,
                             const std::function<bool(const std::string&)>& /*validator*/)
{
}

std::string EngineHost::DoFindGamePathSheet(const std::string& /*start*/, const std::string& /*product*/)
{
    return std::string();
}

InstallerStatus EngineHost::SetFolderPermissionsRecursive(const std::string& /*folder*/)
{
    return InstallerStatus();
}

bool EngineHost::LaunchChildProcess(const std::string& path)
{
    return Quorvane::Process::LaunchChildProcess(path.c_str(), nullptr, nullptr, true);
}

std::string EngineHost::FindInstallerDataFile(const std::string& name, InstallerStatus& /*status*/,
                                              bool /*extractFirst*/)
{
    return name;
}

InstallerStatus EngineHost::OpenInstallerDataArchive(int /*selector*/, HSARCHIVE& archive)
{
    // Cleared so that the caller is not left with a stale handle.
    archive = nullptr;
    return InstallerStatus("Missing ProductData value: MacOS_MainUIData");
}

bool EngineHost::IsStreamingMode()
{
    return false;
}

void EngineHost::BeginStreamingInstall() {}

void EngineHost::EndStreamingInstall(bool /*succeeded*/, bool /*stopped*/) {}
