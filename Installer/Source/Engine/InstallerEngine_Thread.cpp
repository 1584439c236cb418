// The install thread: the Install sequence, the undo of a failure, the
// outcome shown with every collected status, the repair offer and the hand
// back to the main thread.

#include "Detection/ProductData.h"
#include "Engine/BitFieldRegistry.h"
#include "Engine/EngineHost.h"
#include "Engine/EngineRecords.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Quorvane/ErrorStack.h"
#include "Records/MessageBox.h"

#include <sys/stat.h>

namespace
{
/// Size the volume must keep free after a failure before it is named.
constexpr Quorvane::uint64 k_cleanUpSpace = 41943040;

/// The repair program is run from the install folder, which other users may
/// be able to write to: only a regular file (no link) that neither its group
/// nor others can change is offered.
bool IsTrustedProgram(const std::string& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string GetInstallerTitle()
{
    InstallerProductData& data = InstallerProductData::Get();
    return data.Contains("OverrideTitle") ? data.Expand("{OverrideTitle}")
                                          : data.Expand("{DisplayProductName}");
}
} // namespace

void InstallerEngine::WaitForInstallThread()
{
    if (m_installThread.joinable() && m_installThread.get_id() != std::this_thread::get_id())
        m_installThread.join();
}

int InstallerEngine::InstallThread()
{
    EngineHost& host = GetEngineHost();
    EngineRecords& records = GetEngineRecords();
    m_installing.store(true);
    host.ShowProgressSheet(std::string());
    host.SetProgressMessage(FormatMessage("{PreparingToInstall}"));
    BitFieldRegistry::Get().Clear();

    const bool streaming = host.IsStreamingMode();
    if (streaming)
        host.BeginStreamingInstall();
    std::vector<InstallerStatus> statuses;
    m_succeeded.store(Install(statuses));
    const bool succeeded = m_succeeded.load();
    if (streaming)
        host.EndStreamingInstall(succeeded, m_stoppedByUser.load());

    const std::string folder = m_state.GetLocation(InstallerState::k_installFolder);
    const std::string repair = ToNativePath(FormatText("%s\\Repair.exe", folder.c_str()));
    const bool errorsOption = !host.GetCommandLineOption("errors").empty();
    std::string heading;
    bool offerRepair = false;
    if (succeeded)
    {
        heading = FormatMessage("{InstalledWithWarnings}");
        host.PostCompletionNotification(GetInstallerTitle(), FormatMessage("{InstallSuccessful}"));
        SaveInstallLog();
        host.SetProgressMessage(FormatMessage("{InstallSuccessful}"));
    }
    else
    {
        const InstallerStatus space =
            CheckFreeSpace(folder, InstallerProductData::Get().Expand("{DisplayProductName}"),
                           "{DiskIsTooFullFor%s}", k_cleanUpSpace);
        if (space.level > InstallerStatus::k_message)
        {
            statuses.push_back(space);
            host.LogStatus(space);
        }
        host.SetProgressMessage(FormatMessage(streaming ? "{StoppingInstallation}" : "{CleaningUp}"));
        // After the commit the old files are gone: undoing would delete the
        // only copy of the new ones.
        if (!IsCommitted())
            records.Rollback(statuses);
        // A phase that fails halts the jobs through the stop flag too; only a
        // stop the user asked for reads as one.
        const bool stopped = m_stoppedByUser.load();
        if (!stopped)
            host.PerformOnMainThread(
                [&host] { static_cast<void>(host.PlaySound("Audio\\InstallFailed.wav", 1, 40)); }, true);
        heading = FormatMessage(streaming || stopped ? "{InstallStopped}" : "{InstallFailed}");
        offerRepair = !stopped && !errorsOption && IsTrustedProgram(repair);
        if (offerRepair)
            statuses.emplace_back(InstallerStatus::k_message, FormatMessage("{ClickRepairButton}"),
                                  InstallerStatus::NoAction());
        SaveInstallLog();
    }
    host.HideProgressSheet();

    if (statuses.empty())
    {
        if (errorsOption)
            ShowStatus(InstallerStatus(InstallerStatus::k_message, FormatMessage("{InstallSuccessful}"),
                                       InstallerStatus::NoAction()),
                       FormatMessage("{Installer}"), FormatMessage("{OK}"), nullptr, 1);
    }
    else
    {
        std::vector<Quorvane::Debug::ErrorStackRecord*> found;
        Quorvane::Debug::FindCategory(Quorvane::File::GetLastErrorStack(), Quorvane::Debug::k_categoryHttp,
                                      found);
        for (const Quorvane::Debug::ErrorStackRecord* record : found)
            statuses.emplace_back(InstallerStatus::k_error, record->m_text != nullptr ? record->m_text : "",
                                  InstallerStatus::NoAction());
        const std::string repairButton = FormatMessage("{RepairButton}");
        const int choice = ShowMessage(statuses, heading, FormatMessage("{OK}"),
                                       offerRepair ? repairButton.c_str() : nullptr, 1);
        if (choice == 2 && offerRepair)
            static_cast<void>(host.LaunchChildProcess(repair));
    }

    m_installing.store(false);
    host.PerformOnMainThread([this] { CompleteInstall(); }, false);
    return 0;
}
