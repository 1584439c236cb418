// The one process-wide engine: the operation list of the install script,
// the phase runners over it, the job pump, and the flags that tie the engine
// thread to the user interface.
//
// Conventions:
// - A phase runner takes the caller's list of collected statuses, appends
//   the warnings and errors it meets and returns true to go on.
// - The flags are read and written from the main thread, the install thread
//   and job threads: all are atomic. Stop requested is never cleared.
#pragma once

#include "Engine/FileOperation.h"
#include "Quorvane/Types.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class InstallerState;
class ProgressMeter;

class InstallerEngine
{
public:
    /// The process-wide engine, over the process-wide state and meter.
    static InstallerEngine& Get();

    /// An engine over the process-wide install state and progress meter,
    /// with every flag clear and no operation.
    InstallerEngine();
    ~InstallerEngine();
    InstallerEngine(const InstallerEngine&) = delete;
    InstallerEngine& operator=(const InstallerEngine&) = delete;

    /// Appends; the list owns the operation.
    void AddOperation(FileOperation* operation);
    void AddOperation(std::unique_ptr<FileOperation> operation);
    /// Destroys every operation in list order; the total becomes 0.
    void ClearOperations();
    bool HasNoOperations() const { return m_operations.empty(); }
    const std::vector<std::unique_ptr<FileOperation>>& Operations() const { return m_operations; }

    /// The total of the last disk-space pass.
    Quorvane::uint64 GetTotalDiskSpace() const { return m_totalDiskSpace; }
    void SetTotalDiskSpace(Quorvane::uint64 bytes) { m_totalDiskSpace = bytes; }

    /// Bytes the installation needs: the product data's "RequiredSpace" when
    /// it is a plain decimal number (blanks around it allowed), otherwise the
    /// computed total; a value that is not a number is logged.
    Quorvane::uint64 GetRequiredSpace() const;
    /// What the product demands of the install folder: 0 nothing, 1 it must
    /// exist, 2 it must be new, 3 not inside the game's folder, 4 not inside
    /// the game's folder and new.
    int GetFolderRequirement() const;

    /// Drops the operations and resets the install state; the flags stay.
    void Shutdown();

    /// Phase runners, each over every operation in list order.
    bool RunValidate(std::vector<InstallerStatus>& collected);
    /// Also totals the disk space and scales the weights to sum to 1.
    bool RunCalculateDiskSpace(std::vector<InstallerStatus>& collected);
    bool RunConflictCheck(std::vector<InstallerStatus>& collected);
    bool RunPreflight(std::vector<InstallerStatus>& collected);
    bool RunExecute(std::vector<InstallerStatus>& collected);
    bool RunPostflight(std::vector<InstallerStatus>& collected);

    /// Checks one status of a phase: a stop request turns the first status
    /// after it into a cancellation (haltReported records that), an error
    /// inside a non-fatal block becomes a message, warnings and errors are
    /// collected, and every status goes to the install log. True to go on.
    bool CheckPhaseStatus(InstallerStatus& status, std::vector<InstallerStatus>& collected,
                          bool& haltReported);

    /// Drives the install job controller and merges the job results with
    /// KeepWorst until no job is left (or, with untilLowLimit, until the
    /// pending jobs are at or below the low limit), or until the first
    /// failure or stop, at which every job is aborted.
    InstallerStatus PumpJobs(bool untilLowLimit);
    /// Aborts the install jobs, waiting for the running ones, then discards
    /// their queued results.
    void AbortInstallJobs();

    /// Runs Preflight, Execute, the commit and Postflight; appends every
    /// problem to statuses; true when the installation is complete and
    /// committed. Rolling back is the caller's work, and only when
    /// IsCommitted is false.
    bool Install(std::vector<InstallerStatus>& statuses);
    /// True once the last Install committed its changes: a later failure
    /// (in Postflight) must not roll back, since the replaced files are gone.
    bool IsCommitted() const { return m_committed.load(); }

    /// Sets stop requested and disables the Stop button, unless stopping is
    /// disabled.
    void RequestStop();
    bool IsStopRequested() const { return m_stopRequested.load(); }
    bool IsInstalling() const { return m_installing.load(); }
    void SetInstalling(bool value) { m_installing.store(value); }
    bool HasSucceeded() const { return m_succeeded.load(); }
    void SetSucceeded(bool value) { m_succeeded.store(value); }
    bool IsStopDisabled() const { return m_stopDisabled.load(); }
    void SetStopDisabled(bool value) { m_stopDisabled.store(value); }
    bool IsMessageSheetShown() const { return m_messageSheetShown.load(); }
    void SetMessageSheetShown(bool value) { m_messageSheetShown.store(value); }
    bool IsInPathSheet() const { return m_inPathSheet.load(); }
    void SetInPathSheet(bool value) { m_inPathSheet.store(value); }
    /// True when a status of the list is a failure (level above 2).
    static bool HasFailure(const std::vector<InstallerStatus>& statuses);

    InstallerState& State() { return m_state; }
    ProgressMeter& Meter() { return m_meter; }

private:
    enum class Phase
    {
        validate,
        diskSpace,
        conflictCheck,
        preflight,
        execute,
        postflight
    };

    bool RunPhase(Phase phase, std::vector<InstallerStatus>& collected);
    /// The Execute step of one operation: the pumps its sync flags ask for,
    /// its progress range and its Execute.
    InstallerStatus ExecuteOne(FileOperation& operation);
    /// BeginProgress, the phase operation, and the pop of a pushed range.
    InstallerStatus WithProgress(FileOperation& operation, InstallerStatus (FileOperation::*step)());
    /// The failure exit of a phase runner.
    bool StopPhase();

    InstallerState& m_state;
    ProgressMeter& m_meter;
    std::vector<std::unique_ptr<FileOperation>> m_operations;
    Quorvane::uint64 m_totalDiskSpace = 0;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_messageSheetShown{false};
    std::atomic<bool> m_installing{false};
    std::atomic<bool> m_succeeded{false};
    std::atomic<bool> m_stopDisabled{false};
    std::atomic<bool> m_inPathSheet{false};
    std::atomic<bool> m_committed{false};
};

/// Normalises the folder path in place (native form ending with '/') and
/// tells whether it is an existing game folder.
bool IsExistingGameFolder(std::string& path);
/// The path of the install script inside the installer data, fixed at first
/// use: "{InstallerFileListPath}" of Symbols when defined.
const std::string& GetInstallScriptPath();
