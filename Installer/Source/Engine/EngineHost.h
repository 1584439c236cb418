// What the engine asks of the installer's front end and of its neighbours
// that are not built into the engine: progress display, the Stop button,
// command-line options, the install log and the streaming layer's state.
//
// The engine reaches them only through the process-wide host. The default
// host is headless: it shows nothing, answers as an unattended run does and
// writes statuses to the install log. A front end (or a test) installs its
// own host with SetEngineHost.
#pragma once

#include "Engine/InstallerStatus.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"

#include <functional>
#include <string>

class EngineHost
{
public:
    EngineHost() = default;
    virtual ~EngineHost() = default;
    EngineHost(const EngineHost&) = delete;
    EngineHost& operator=(const EngineHost&) = delete;

    /// Posts a progress-bar value to the front end without waiting.
    virtual void SetProgressValue(float value);
    /// Posts the disabling of the progress sheet's Stop button without
    /// waiting.
    virtual void DisableProgressStop();
    /// The text of a command-line option ("cancelAt", "nondestructive"),
    /// empty when it was not given.
    virtual std::string GetCommandLineOption(const char* name);
    /// True once the streaming layer is initialised: a stop then reads as a
    /// halted installation rather than a cancelled one.
    virtual bool IsStreamingInitialized();
    /// Hands a status to the install log, whatever its level.
    virtual void LogStatus(const InstallerStatus& status);

    // The progress sheet and the desktop ------------------------------------

    /// Shows the progress sheet with the text and waits until it is shown.
    virtual void ShowProgressSheet(const std::string& text);
    /// Hides the progress sheet and waits.
    virtual void HideProgressSheet();
    /// Posts a progress message without waiting.
    virtual void SetProgressMessage(const std::string& message);
    /// Plays a sound of the installer's data; nothing on this platform.
    virtual InstallerStatus PlaySound(const char* name, int flag, int value);
    /// A desktop notice when the installer is not the front application.
    virtual void PostCompletionNotification(const std::string& title, const std::string& text);
    /// Shows the restart text; nothing on this platform.
    virtual void ShowRestartPrompt(const std::string& text);
    /// Runs work on the main thread, waiting for it when wait is set (at once
    /// when called there). The default goes through Platform/UI's queue.
    virtual void PerformOnMainThread(std::function<void()> work, bool wait);
    /// Ends the application through its quit path.
    virtual void QuitInstaller();

    // How the run was started ----------------------------------------------

    /// The install folder given for an unattended run; empty otherwise.
    virtual std::string GetAutopilotInstallPath();
    /// True when the installation starts without asking.
    virtual bool IsAutostartInstall();

    // Folders ---------------------------------------------------------------

    /// Free bytes for the user on the volume of the path's nearest existing
    /// folder (statvfs); 0 when it cannot be read.
    virtual Quorvane::uint64 GetFreeSpace(const std::string& path);
    /// Whether the installer may install into the folder: OK for an empty
    /// text and a folder whose volume can be queried. Volumes are not refused
    /// for being case-sensitive: the file layer resolves names either way.
    virtual InstallerStatus InstallerCanInstallToPath(const std::string& folder);
    /// The uninstall location stored with the install folder.
    virtual std::string GetUninstallRegistryKey();
    /// Shows the install-path sheet; a folder the validator accepts becomes
    /// the install folder. Headless: nothing is asked.
    virtual void DoPathSheet(const std::string& current, const std::string& product,
                             const std::string& append, Quorvane::uint64 required, int requirement,
                             const std::function<bool(const std::string&)>& validator);
    /// Shows the sheet that points at the installed game; the chosen folder
    /// or empty. Headless: empty.
    virtual std::string DoFindGamePathSheet(const std::string& start, const std::string& product);
    /// Sets the permissions of the install folder's tree. The modes the
    /// installation gave stay as they are: the folder is never opened to
    /// everyone.
    virtual InstallerStatus SetFolderPermissionsRecursive(const std::string& folder);
    /// Starts a program of the install folder without waiting for it.
    virtual bool LaunchChildProcess(const std::string& path);

    // The installer's data --------------------------------------------------

    /// The path of an installer data file, with extractFirst taken out of the
    /// data archives first; the name unchanged when not found; a failure
    /// lands in status. The default finds nothing.
    virtual std::string FindInstallerDataFile(const std::string& name, InstallerStatus& status,
                                              bool extractFirst);
    /// Opens the installer data archive of the selector (2: the main UI
    /// data); its status. The default has none to open.
    virtual InstallerStatus OpenInstallerDataArchive(int selector, HSARCHIVE& archive);

    // Streaming -------------------------------------------------------------

    /// True when the installation streams its data.
    virtual bool IsStreamingMode();
    /// The statistics and background preloading around a streamed
    /// installation: before the Install sequence, and after it with its
    /// outcome.
    virtual void BeginStreamingInstall();
    virtual void EndStreamingInstall(bool succeeded, bool stopped);
};

/// The process-wide host; the headless default until SetEngineHost.
EngineHost& GetEngineHost();
/// Installs host (not owned; it must outlive its use). Null restores the
/// headless default.
void SetEngineHost(EngineHost* host);
