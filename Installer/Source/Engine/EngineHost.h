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
};

/// The process-wide host; the headless default until SetEngineHost.
EngineHost& GetEngineHost();
/// Installs host (not owned; it must outlive its use). Null restores the
/// headless default.
void SetEngineHost(EngineHost* host);
