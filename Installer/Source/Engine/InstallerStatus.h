// The one result type of the installer: every install operation, phase step,
// attribute setter, parser handler and job returns an InstallerStatus by
// value; errors never travel between subsystems as exceptions.
//
// Conventions:
// - level: 0 OK, 1 message, 2 warning, 3 error, 4 cancelled. A failure is a
//   level above 2 everywhere in the installer.
// - message: the text for the user, brace keys already expanded and
//   formatted, usually ending with the class and operation in parentheses.
// - action: the usage-report error kind (k_actionNone when there is none)
//   and a detail text.
// - Assignment copies the action only into a status that has none, so the
//   first action that reaches a running status stays; copy construction
//   copies everything.
#pragma once

#include "Quorvane/Sys/Allocator_STL.h"

#include <string>

class InstallerStatus
{
public:
    /// Levels of a status.
    static constexpr int k_ok = 0;
    static constexpr int k_message = 1;
    static constexpr int k_warning = 2;
    static constexpr int k_error = 3;
    static constexpr int k_cancelled = 4;

    /// Usage-report error kinds.
    static constexpr int k_actionNone = 100;
    static constexpr int k_actionRead = 102;
    static constexpr int k_actionFolderHoldsReadOnly = 103;
    static constexpr int k_actionWrite = 104;
    static constexpr int k_actionResize = 105;
    static constexpr int k_actionOpen = 108;
    static constexpr int k_actionDefaultError = 109;
    static constexpr int k_actionNeverReported = -1;

    /// A usage-report error kind and the text that goes with it.
    struct Action
    {
        /// No action: kind 100, empty detail.
        Action();
        Action(int kind, const char* detail);
        Action(const Action&) = default;
        Action& operator=(const Action&) = default;

        int kind;
        Quorvane::STL::string detail;
    };

    /// The shared no-action value and default error action (kind 109).
    static const Action& NoAction();
    static const Action& DefaultErrorAction();

    /// OK, empty message, no action.
    InstallerStatus();
    /// The level with an empty message and no action.
    explicit InstallerStatus(int level);
    InstallerStatus(int level, const std::string& message, const Action& action);
    /// An error (level 3) with the default error action.
    explicit InstallerStatus(const char* message);
    explicit InstallerStatus(const std::string& message);
    InstallerStatus(const InstallerStatus&) = default;

    /// Copies level and message; the action only when this status has none.
    InstallerStatus& operator=(const InstallerStatus& other);

    /// Merges incoming into running: incoming is assigned when its level is
    /// greater than or equal to running's, so the worst level wins, the last
    /// status of that level gives the message and the first action stays.
    static void KeepWorst(InstallerStatus& running, const InstallerStatus& incoming);

    /// The same status at another level; the action stays (see operator=).
    void SetLevel(int level);

    bool Failed() const { return level > k_warning; }
    bool IsOK() const { return level == k_ok; }

    int level;
    std::string message;
    Action action;
};
