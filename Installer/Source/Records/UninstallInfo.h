// How an uninstaller is to remove one file or folder the installation makes:
// the uninstall type and, for a recursively removed folder, the message the
// uninstaller shows. Set from the elements' uninstall and option_message
// attributes; the conflict manager keeps a link to it in every pass record.
#pragma once

#include "Engine/InstallerStatus.h"

#include <string>

class UninstallInfo
{
public:
    /// Uninstall types.
    static constexpr int k_normal = 0;
    static constexpr int k_skip = 1;
    static constexpr int k_defer = 2;
    static constexpr int k_recursive = 3;

    /// The shared information of objects no operation describes (normal, no
    /// message).
    static const UninstallInfo& Default();
    /// The shared information of the uninstall data file itself, which an
    /// uninstaller removes last (defer, no message).
    static const UninstallInfo& Deferred();

    /// Stores the type named by text ("normal", "skip", "defer", "recursive",
    /// letter case significant); an unknown name stores normal and fails.
    static InstallerStatus SetUninstallType(int& out, const std::string& text);

    /// True unless the type is skip.
    bool ShouldUninstall() const { return type != k_skip; }
    /// The attribute text of an uninstall-file entry; the message is escaped
    /// for XML, so a quote or '&' cannot end the attribute early.
    std::string GetAttributes() const;
    /// Refuses recursive removal and a message: both belong to folders.
    InstallerStatus ValidateForFile() const;
    /// Refuses a message unless the type is recursive.
    InstallerStatus ValidateForFolder() const;

    int type = k_normal;
    std::string option_message;
};
