// The install sequence: Preflight, Execute, the commit and Postflight over
// the operation list, on the install thread.

#include "Engine/EngineHost.h"
#include "Engine/EngineRecords.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressMeter.h"
#include "Engine/SymbolTable.h"

#include <sys/stat.h>
#include <unistd.h>

namespace
{
/// Deletes the temporary files the records left behind. Only regular files
/// are deleted, and no link is followed: the install folder may hold links
/// into the user's own files.
void RemoveLeftovers(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
    {
        struct stat info
        {
        };
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            static_cast<void>(::unlink(path.c_str()));
    }
}
} // namespace

bool InstallerEngine::Install(std::vector<InstallerStatus>& statuses)
{
    EngineHost& host = GetEngineHost();
    EngineRecords& records = GetEngineRecords();
    m_committed.store(false);

    m_meter.PushRange(0.0f, 0.01f);
    const bool preflighted = RunPreflight(statuses);
    m_meter.PopRange();
    if (!preflighted)
        return false;

    m_meter.PushRange(0.02f, 0.96f);
    m_state.JobController().Start();
    m_state.JobController().SetPendingJobLimits(50, 200);
    const bool executed = RunExecute(statuses);
    m_meter.PopRange();
    if (!executed)
        return false;

    if (!host.GetCommandLineOption("nondestructive").empty())
    {
        // Reported as a stop: every change is undone on purpose.
        m_stoppedByUser.store(true);
        m_stopRequested.store(true);
        statuses.emplace_back(
            InstallerStatus::k_cancelled,
            "Installation completed successfully in non-destructive mode. All changes have been "
            "undone.",
            InstallerStatus::NoAction());
        return false;
    }

    // From the commit to the end of Postflight the installation cannot be
    // stopped: a half-made commit could not be undone.
    host.DisableProgressStop();
    m_stopDisabled.store(true);
    m_meter.PushRange(0.98f, 0.01f);
    if (!records.ResolveConflicts(statuses))
    {
        m_stopDisabled.store(false);
        m_meter.PopRange();
        return false;
    }
    m_committed.store(true);
    m_meter.SetFraction(0.5f);
    records.LogChanges();
    m_meter.SetFraction(1.0f);
    m_meter.PopRange();

    m_meter.PushRange(0.99f, 0.01f);
    if (!RunPostflight(statuses))
    {
        // The new files are in place and the old ones gone: the result is a
        // failure, but the committed changes stay.
        const InstallerStatus warning(InstallerStatus::k_warning,
                                      FormatMessage("{FilesMayBeLeftBehind} (InstallerEngine::Install)"),
                                      InstallerStatus::NoAction());
        host.LogStatus(warning);
        statuses.push_back(warning);
        m_stopDisabled.store(false);
        m_meter.PopRange();
        return false;
    }
    RemoveLeftovers(records.RecordedLeftovers());
    m_meter.PopRange();
    m_meter.SetFraction(1.0f);
    m_stopDisabled.store(false);
    return true;
}
