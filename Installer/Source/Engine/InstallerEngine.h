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
#include <thread>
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

    // The run of an installation ---------------------------------------------

    /// Loads the install script into the operation list (dropping an earlier
    /// list) and runs validation and the disk-space pass, on the main thread.
    /// Every failure is shown and the completion routine has run when the
    /// result is above level 2: a failed load, validation or disk-space pass
    /// gives level 3 (or the load's level 4), the user's Cancel of the
    /// warnings level 4. Otherwise the loading result (level 2 or less).
    InstallerStatus Initialize();
    /// The main-thread half: the command-line conditions (names separated by
    /// commas), the script, the install folder, the conflict check and the
    /// planned objects, then the install thread. Every early end runs the
    /// completion routine exactly once. Does nothing while installing.
    void Run(const std::string& conditionList);
    /// Asks for the installed game's folder until the user gives an
    /// existing game folder or gives up (empty).
    std::string AskForGameFolder();
    /// Shows the install-path sheet; with validate, CheckInstallFolder judges
    /// every folder picked.
    void ShowInstallPathSheet(bool validate);
    /// The install thread's body: the Install sequence, the rollback of a
    /// failure that came before the commit, the outcome, the report, and the
    /// completion routine posted to the main thread. Returns 0.
    int InstallThread();
    /// Waits until the install thread that Run started has ended.
    void WaitForInstallThread();

    /// The end of every installation attempt, on the main thread: undoes an
    /// uncommitted failure, sets the outcome conditions, resets the install
    /// state and quits an unattended run.
    void CompleteInstall();
    /// Undoes the recorded changes (unless they are committed) and shows what
    /// could not be undone.
    void RollBackAndReport();
    /// Writes and empties the install log when it holds anything and a
    /// report path is known.
    void SaveInstallLog();
    /// The failures of the list (level above 2) with the failure sound under
    /// "{InstallFailed}"; nothing when there are none.
    static void ShowFailures(const std::vector<InstallerStatus>& statuses);

    /// Sets stop requested and disables the Stop button, unless stopping is
    /// disabled.
    void RequestStop();
    bool IsStopRequested() const { return m_stopRequested.load(); }
    /// True when the stop came from the user (or a non-destructive run), not
    /// from a phase that failed.
    bool IsStoppedByUser() const { return m_stoppedByUser.load(); }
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
    /// Sets stop requested (unless stopping is disabled) without counting it
    /// as the user's.
    void Halt();

    InstallerState& m_state;
    ProgressMeter& m_meter;
    std::vector<std::unique_ptr<FileOperation>> m_operations;
    Quorvane::uint64 m_totalDiskSpace = 0;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_stoppedByUser{false};
    std::atomic<bool> m_messageSheetShown{false};
    std::atomic<bool> m_installing{false};
    std::atomic<bool> m_succeeded{false};
    std::atomic<bool> m_stopDisabled{false};
    std::atomic<bool> m_inPathSheet{false};
    std::atomic<bool> m_committed{false};
    std::thread m_installThread;
};

/// Checks the folder an installation is to go into (the sub-path, when
/// given, appended in script form): room on its volume for the required
/// space, and a folder the installer may use. A folder that passes becomes
/// the install folder, with the uninstall location; with "FindInstall" set
/// an existing game folder is recorded and the conditions worked out again.
/// False, after the failures were shown and the completion routine ran, for
/// a null path or a failed check.
bool CheckInstallFolder(const char* installPath, const char* subPath);
/// The same for the given engine (the process-wide one above).
bool CheckInstallFolder(InstallerEngine& engine, const char* installPath, const char* subPath);
/// Level 3 with the message key formatted with the product, the free and the
/// required size, and the action {105, shortfall}, when the volume of path
/// has fewer than required bytes free; OK otherwise.
InstallerStatus CheckFreeSpace(const std::string& path, const std::string& product, const char* key,
                               Quorvane::uint64 required);

/// Normalises the folder path in place (native form ending with '/') and
/// tells whether it is an existing game folder.
bool IsExistingGameFolder(std::string& path);
/// The path of the install script inside the installer data, fixed at first
/// use: "{InstallerFileListPath}" of Symbols when defined.
const std::string& GetInstallScriptPath();
