// The installer's one message box: a list of statuses under a heading with
// one or two buttons, answered 1 (first button) or 2 (second button, or the
// sheet cancelled).
//
// With option `errors` naming a file, nothing is shown: each call appends a
// block to that file, the message log, with the messages as stored and the
// answer given in the user's place (the caller's default), and returns that
// answer. Headless runs are driven this way.
//
// Everything the box needs of the application goes through a MessageHost:
// the sheet itself, the command-line option, the usage report and the clock.
// Until an application installs its own, a headless host answers every sheet
// with the first button, as an unattended run does.
#pragma once

#include "Engine/InstallerStatus.h"

#include <ctime>
#include <string>
#include <vector>

/// What the message box asks of the application.
class MessageHost
{
public:
    virtual ~MessageHost();
    /// Shows the sheet on the main thread and waits for the answer: 1 or 2.
    /// second is null when there is no second button.
    virtual int ShowErrorSheet(const std::vector<InstallerStatus>& statuses, const std::string& heading,
                               const std::string& first, const char* second) = 0;
    /// Cancels the sheet being shown; its caller receives 2.
    virtual void CancelErrorDialog() = 0;
    /// The value of command-line option `errors`; empty when absent.
    virtual std::string GetErrorsOption() = 0;
    /// Records a failure of the given usage-report kind ("sta" 3, "err" kind).
    virtual void ReportFailure(int kind) = 0;
    /// The current time for the message log's header.
    virtual std::time_t Now() = 0;
};

/// Installs the host (not owned); null restores the headless host.
void SetMessageHost(MessageHost* host);
MessageHost& GetMessageHost();

/// Shows the statuses (or logs them, see above) and returns the choice.
/// second is null for one button; defaultChoice is the answer logged and
/// returned in message-log mode (2 without a second button answers 1).
int ShowMessage(const std::vector<InstallerStatus>& statuses, const std::string& heading,
                const std::string& first, const char* second, int defaultChoice);
/// ShowMessage with a list of one copy of the status.
int ShowStatus(const InstallerStatus& status, const std::string& heading, const std::string& first,
               const char* second, int defaultChoice);
/// Cancels the sheet currently shown; its caller receives 2.
void CancelPendingErrorSheet();
/// Whether a message sheet is up.
bool IsMessageSheetShown();

/// The seven-character name of a status level in the message log.
const char* MessageLogLevelName(int level);
