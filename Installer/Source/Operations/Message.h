// Operations through which an install script speaks for itself: `flunk`
// refuses the installation, `warn` reports a warning and `log` writes a line
// into the install log. Each stores one status, set from its `message`
// attribute while the script is read, and reports it when the script is
// validated, before any file is touched.
#pragma once

#include "AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerStatus.h"

#include <string>

class Message : public FileOperation
{
public:
    /// The stored status, unchanged on every call.
    InstallerStatus Validate() override { return m_status; }
    InstallerStatus Execute() override { return InstallerStatus(); }

    /// The `message` attribute: the value expanded through Symbols (not the
    /// localization table) becomes the stored message at the class's level.
    virtual InstallerStatus SetMessage(const char* value) = 0;

    static const AttributeParser<Message>& Attributes();

protected:
    /// Stores the expanded value at level, with the action when the stored
    /// status has none yet.
    InstallerStatus Store(int level, const InstallerStatus::Action& action, const char* value);

    InstallerStatus m_status;
};

/// `flunk`: an error that fails the validation.
class Flunk : public Message
{
public:
    InstallerStatus SetMessage(const char* value) override;
    static InstallerStatus Create(FileOperation*& out, const char* const* attributes);
};

/// `warn`: a warning collected with the run's warnings.
class Warn : public Message
{
public:
    InstallerStatus SetMessage(const char* value) override;
    static InstallerStatus Create(FileOperation*& out, const char* const* attributes);
};

namespace Installer
{
/// `log`: a plain line of the install log.
class Log : public Message
{
public:
    InstallerStatus SetMessage(const char* value) override;
    static InstallerStatus Create(FileOperation*& out, const char* const* attributes);
};
} // namespace Installer

/// Registers the factories of Flunk, Warn and Installer::Log with the
/// install-script parser's registry.
void RegisterMessageOperations();
