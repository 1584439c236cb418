// The phase runners over the operation list and the job pump that merges
// the install jobs' results into them.

#include "Engine/EngineHost.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressMeter.h"
#include "Engine/SymbolTable.h"
#include "Quorvane/Process.h"

#include <cstdlib>

// Runs the queued jobs and folds their results into one status, the worst seen. With untilLowLimit
// false it returns when the controller has nothing left to pump or when the merged status fails;
// with true it may also return while jobs remain, once the backlog is down to the low limit.
InstallerStatus InstallerEngine::PumpJobs(bool untilLowLimit)
{
    InstallerJobController& controller = m_state.JobController();
    Quorvane::Util::ThreadSafeQueue<InstallerStatus>& results = m_state.Results();
    InstallerStatus result;
    // Jobs hand over results and progress steps instead of touching the status or the meter
    // themselves; both are applied here, on the thread that pumps.
    const auto drain = [&]
    {
        InstallerStatus queued;
        while (results.Pop(queued))
            InstallerStatus::KeepWorst(result, queued);
        m_meter.ApplyPostedSteps();
    };
    for (;;)
    {
        if (!controller.Pump())
        {
            // The last jobs may have pushed their results as they ended:
            // those are merged before the pump reports that all is done.
            drain();
            if (result.Failed())
                controller.Abort();
            return result;
        }
        // This return comes before the drain, so results queued since the last round stay in the
        // queue for the next PumpJobs call.
        if (untilLowLimit && controller.IsAtOrBelowLowLimit())
            return result;
        drain();
        // The stop flag is looked at once per round, after the drain, so a worse result from a job
        // is still kept over the plain cancellation.
        if (m_stopRequested.load())
            InstallerStatus::KeepWorst(result, InstallerStatus(InstallerStatus::k_cancelled));
        if (result.Failed())
        {
            controller.Abort();
            return result;
        }
        Quorvane::Process::Sleep(0);
    }
}

void InstallerEngine::AbortInstallJobs()
{
    // The abort waits for the running jobs, so none can push after the
    // queue is emptied.
    m_state.JobController().Abort();
    m_state.Results().Clear();
    m_meter.ApplyPostedSteps();
}

// Decides whether the phase goes on after a status, and logs that status in its final form. The
// status is changed in place: a pending stop turns it into a cancellation, and a nonfatal error
// becomes a message. Warnings, errors and levels above k_cancelled are collected for the user; a
// cancellation is only logged.
bool InstallerEngine::CheckPhaseStatus(InstallerStatus& status, std::vector<InstallerStatus>& collected,
                                       bool& haltReported)
{
    bool goOn = !haltReported;
    if (!haltReported && m_stopRequested.load() && status.level != InstallerStatus::k_cancelled)
    {
        haltReported = true;
        status.SetLevel(InstallerStatus::k_cancelled);
        status.message = GetEngineHost().IsStreamingInitialized() ? FormatMessage("{InstallationHalted}")
                                                                  : FormatMessage("{InstallCanceled}");
    }
    if (status.level > InstallerStatus::k_warning)
    {
        // Only a plain k_error can be softened. With IsNonfatal set it drops to k_message, so the
        // phase continues and the entry goes to the log but not to the collected list. Levels
        // above k_error end the phase regardless.
        if (status.level == InstallerStatus::k_error && m_state.IsNonfatal())
            status.SetLevel(InstallerStatus::k_message);
        else
            goOn = false;
    }
    if (status.level == InstallerStatus::k_warning || status.level == InstallerStatus::k_error ||
        status.level > InstallerStatus::k_cancelled)
        collected.push_back(status);
    GetEngineHost().LogStatus(status);
    return goOn;
}

bool InstallerEngine::StopPhase()
{
    // Jobs, operations and later phases see the stop; the outcome is still a
    // failure, not a stop the user asked for.
    Halt();
    // The halt comes first so that running jobs can see the stop while the abort waits for them.
    // The constant false lets RunPhase return this call directly.
    AbortInstallJobs();
    m_state.UnwindPhase();
    return false;
}

InstallerStatus InstallerEngine::WithProgress(FileOperation& operation,
                                              InstallerStatus (FileOperation::*step)())
{
    bool pushed = false;
    InstallerStatus status = operation.BeginProgress(pushed);
    if (!status.Failed())
        status = (operation.*step)();
    // The pop depends on what BeginProgress reported, not on the outcome of the step: a failed
    // step must still give back its range, or the ranges of later operations would nest inside it.
    if (pushed)
        m_meter.PopRange();
    return status;
}

// Jobs started by earlier operations may still be running when this one begins. k_syncBefore waits
// for them first, k_syncAfter waits for the queue after Execute, and without either flag the jobs
// run on beside the next operations.
InstallerStatus InstallerEngine::ExecuteOne(FileOperation& operation)
{
    InstallerStatus status;
    if ((operation.GetJobSyncFlags() & FileOperation::k_syncBefore) != 0)
        status = PumpJobs(false);
    if (status.level > InstallerStatus::k_warning)
        return status;
    bool pushed = false;
    InstallerStatus::KeepWorst(status, operation.BeginProgress(pushed));
    if (!status.Failed())
        InstallerStatus::KeepWorst(status, operation.Execute());
    // This wait lies inside the operation's progress range, so steps posted by its jobs are
    // applied before the range is popped.
    if (!status.Failed() && (operation.GetJobSyncFlags() & FileOperation::k_syncAfter) != 0)
        InstallerStatus::KeepWorst(status, PumpJobs(false));
    if (pushed)
        m_meter.PopRange();
    return status;
}

// Runs one phase over the operations in list order and stops at the first status that
// CheckPhaseStatus does not let pass. Each way out unwinds the phase state exactly once, here or
// in StopPhase.
bool InstallerEngine::RunPhase(Phase phase, std::vector<InstallerStatus>& collected)
{
    bool haltReported = false;
    m_meter.SetPosition(0.0f);
    // cancelAt stops the Execute phase once the progress reaches the given
    // percentage of it; a text without leading digits stops at once.
    const std::string cancelAt =
        phase == Phase::execute ? GetEngineHost().GetCommandLineOption("cancelAt") : "";
    // The text "25" gives 0.25, compared below with the meter's position after each operation. In
    // the other phases the text is empty, and the comparison is skipped.
    const float cancelPosition = static_cast<float>(std::atoi(cancelAt.c_str())) * 0.01f;
    for (const std::unique_ptr<FileOperation>& owned : m_operations)
    {
        FileOperation& operation = *owned;
        InstallerStatus status;
        switch (phase)
        {
        case Phase::validate:
            status = operation.Validate();
            break;
        case Phase::diskSpace:
            status = operation.CalculateDiskSpaceAndInstallDuration();
            break;
        case Phase::conflictCheck:
            status = operation.ConflictCheck();
            break;
        case Phase::preflight:
            status = WithProgress(operation, &FileOperation::Preflight);
            break;
        case Phase::execute:
            status = ExecuteOne(operation);
            break;
        case Phase::postflight:
            status = WithProgress(operation, &FileOperation::Postflight);
            break;
        }
        const bool goOn = CheckPhaseStatus(status, collected, haltReported);
        // Tested after CheckPhaseStatus, so the status of the operation that reached the mark is
        // already logged and, where it qualifies, collected.
        if (!cancelAt.empty() && m_meter.GetPosition() >= cancelPosition)
            return StopPhase();
        if (!goOn)
            return StopPhase();
    }
    // Jobs can outlive the operation that queued them. This last pump waits for them, so a phase
    // does not succeed before its jobs have ended, and their merged status passes the same check
    // as an operation's.
    InstallerStatus status = PumpJobs(false);
    const bool goOn = CheckPhaseStatus(status, collected, haltReported);
    m_state.UnwindPhase();
    return goOn;
}

bool InstallerEngine::RunValidate(std::vector<InstallerStatus>& collected)
{
    return RunPhase(Phase::validate, collected);
}

bool InstallerEngine::RunCalculateDiskSpace(std::vector<InstallerStatus>& collected)
{
    if (!RunPhase(Phase::diskSpace, collected))
        return false;
    // The total starts from zero because the script can be loaded and measured again in the same
    // process.
    m_totalDiskSpace = 0;
    double weights = 0.0;
    for (const std::unique_ptr<FileOperation>& operation : m_operations)
    {
        m_totalDiskSpace += operation->diskSpace;
        weights += static_cast<double>(operation->weight);
    }
    if (m_operations.empty())
        return true;
    // Operations that claim no duration at all share the bar equally rather
    // than dividing by zero.
    const bool equalShares = !(weights > 0.0);
    // Scales the weights to a sum of 1. Weights 1 and 3 give a scale of 0.25 and shares of 0.25
    // and 0.75; four operations without any weight get 0.25 each. The empty list has returned
    // above, so the size is not zero here.
    const double scale = equalShares ? 1.0 / static_cast<double>(m_operations.size()) : 1.0 / weights;
    for (const std::unique_ptr<FileOperation>& operation : m_operations)
    {
        const double weight = equalShares ? 1.0 : static_cast<double>(operation->weight);
        operation->weight = static_cast<float>(weight * scale);
    }
    return true;
}

bool InstallerEngine::RunConflictCheck(std::vector<InstallerStatus>& collected)
{
    return RunPhase(Phase::conflictCheck, collected);
}

bool InstallerEngine::RunPreflight(std::vector<InstallerStatus>& collected)
{
    return RunPhase(Phase::preflight, collected);
}

bool InstallerEngine::RunExecute(std::vector<InstallerStatus>& collected)
{
    return RunPhase(Phase::execute, collected);
}

bool InstallerEngine::RunPostflight(std::vector<InstallerStatus>& collected)
{
    return RunPhase(Phase::postflight, collected);
}
