/*
 * Builds the installer's result values and merges them, with KeepWorst and SetLevel both relying
 * on the assignment operator to preserve an action already recorded.
 */
#include "Engine/InstallerStatus.h"

InstallerStatus::Action::Action() : kind(k_actionNone) {}

InstallerStatus::Action::Action(int kindValue, const char* detailText)
    : kind(kindValue), detail(detailText != nullptr ? detailText : "")
{
}

const InstallerStatus::Action& InstallerStatus::NoAction()
{
    static const Action s_none;
    return s_none;
}

const InstallerStatus::Action& InstallerStatus::DefaultErrorAction()
{
    // A function-local static exists from its first use, so even a status built during another
    // file's static initialisation can copy it.
    static const Action s_default(k_actionDefaultError, "");
    return s_default;
}

InstallerStatus::InstallerStatus() : level(k_ok) {}

InstallerStatus::InstallerStatus(int levelValue) : level(levelValue) {}

InstallerStatus::InstallerStatus(int levelValue, const std::string& messageText, const Action& actionValue)
    : level(levelValue), message(messageText), action(actionValue)
{
}

InstallerStatus::InstallerStatus(const char* messageText)
    : level(k_error), message(messageText != nullptr ? messageText : ""), action(DefaultErrorAction())
{
}

InstallerStatus::InstallerStatus(const std::string& messageText)
    : level(k_error), message(messageText), action(DefaultErrorAction())
{
}

InstallerStatus& InstallerStatus::operator=(const InstallerStatus& other)
{
    if (this == &other)
        return *this;
    level = other.level;
    message = other.message;
    // Assigning a cancelled status with kind 109 to an error with kind 104 gives level 4 and the
    // new message, but keeps kind 104 and its detail.
    if (action.kind == k_actionNone)
        action = other.action;
    return *this;
}

void InstallerStatus::KeepWorst(InstallerStatus& running, const InstallerStatus& incoming)
{
    if (incoming.level >= running.level)
        running = incoming;
}

// The temporary copies the message before the assignment overwrites it, and its empty action
// cannot displace an existing one.
void InstallerStatus::SetLevel(int newLevel)
{
    *this = InstallerStatus(newLevel, message, NoAction());
}
