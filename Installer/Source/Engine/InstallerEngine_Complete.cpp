// The end of every installation attempt: undoing what a failure left,
// showing failures, saving the install log and the completion routine.

#include "Detection/InstalledEditions.h"
#include "Detection/ProductData.h"
#include "Engine/Conditions.h"
#include "Engine/EngineHost.h"
#include "Engine/EngineRecords.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTable.h"
#include "Records/MessageBox.h"

void InstallerEngine::RollBackAndReport()
{
    // Once the commit is made, the replaced files are gone and a rollback would delete the only
    // copy of the new ones, so a failure after that point is left as it stands.
    if (IsCommitted())
        return;
    std::vector<InstallerStatus> statuses;
    GetEngineRecords().Rollback(statuses);
    // The rollback adds entries only for what it has to report, so an undo that leaves the list
    // empty passes without a message.
    if (!statuses.empty())
        ShowMessage(statuses, FormatMessage("{InstallFailed}"), FormatMessage("{OK}"), nullptr, 1);
}

void InstallerEngine::ShowFailures(const std::vector<InstallerStatus>& statuses)
{
    std::vector<InstallerStatus> failures;
    for (const InstallerStatus& status : statuses)
    {
        if (status.Failed())
            failures.push_back(status);
    }
    if (failures.empty())
        return;
    static_cast<void>(GetEngineHost().PlaySound("Audio\\InstallFailed.wav", 0, 40));
    ShowMessage(failures, FormatMessage("{InstallFailed}"), FormatMessage("{OK}"), nullptr, 1);
}

void InstallerEngine::SaveInstallLog()
{
    EngineRecords& records = GetEngineRecords();
    if (records.IsLogEmpty())
        return;
    const std::string path = records.GetLogFilePath();
    if (path.empty())
        return;
    // The result of the write is dropped and the log is cleared either way, so these entries do
    // not run into the log of a later attempt. An empty path returns earlier and keeps them.
    static_cast<void>(records.WriteLog(path));
    records.ClearLog();
}

void InstallerEngine::CompleteInstall()
{
    EngineHost& host = GetEngineHost();
    m_installing.store(false);
    // Run sets this flag to false and only the install thread can set it to true, so a completion
    // reached before the thread starts takes the rollback branch.
    const bool succeeded = m_succeeded.load();
    if (!succeeded)
        RollBackAndReport();
    else
        static_cast<void>(
            host.SetFolderPermissionsRecursive(m_state.GetLocation(InstallerState::k_installFolder)));

    Conditions& conditions = Conditions::Get();
    // The order matters: the clear comes first, the detection then fills in the editions as they
    // are now on disk, and InstallComplete is set last so that the clear cannot remove it.
    conditions.Clear();
    DetectInstalledEditions(conditions);
    conditions.SetSession("InstallComplete", succeeded);

    if (IsMessageSheetShown() || ::IsMessageSheetShown())
        CancelPendingErrorSheet();
    if (conditions.IsSet("PromptForRestart"))
    {
        conditions.Set("PromptForRestart", false);
        const std::string text =
            succeeded ? FormatMessage("{Win32_SuccessfulInstall%sRestartMessage}",
                                      InstallerProductData::Get().Expand("{DisplayProductName}").c_str())
                      : FormatMessage("{Win32_GenericRestartMessage}");
        host.ShowRestartPrompt(text);
    }
    // The reset has to follow the permissions call above, which still reads the install folder
    // from the state.
    m_state.Reset();
    if (!host.GetAutopilotInstallPath().empty() || host.IsAutostartInstall())
        host.QuitInstaller();
}
