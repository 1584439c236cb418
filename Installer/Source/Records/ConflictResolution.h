// What an action that creates a file or folder does when something already
// stands at its path: warn, refuse because the product is installed, replace
// it, or (folders only) merge into it. Parsed from the conflict attribute,
// "strategy" or "strategy/message".
#pragma once

#include "Engine/InstallerStatus.h"

#include <string>

class ConflictResolution
{
public:
    /// Strategies.
    static constexpr int k_warn = 0;
    static constexpr int k_alreadyInstalled = 1;
    static constexpr int k_replace = 2;
    static constexpr int k_overlayFolders = 3;

    /// The shared {replace, no message}, which marks a folder's contents for
    /// removal, and {warn, no message}.
    static const ConflictResolution& Replace();
    static const ConflictResolution& Warn();

    /// Fills out from an attribute value; an unknown keyword fails and leaves
    /// warn with the message field.
    static InstallerStatus Parse(ConflictResolution& out, const std::string& text);
    /// The decision when a file is written where a file stands; path is the
    /// file's key (script form), readOnly the existing file's flag.
    static InstallerStatus ReplaceFile(const ConflictResolution& resolution, const std::string& path,
                                       bool readOnly);

    /// "{%sAlreadyInstalled}" of the product's display name, or the custom
    /// message: refuses an installation over an installed product.
    InstallerStatus AlreadyInstalled() const;

    int strategy = k_warn;
    /// Replaces the built-in message text when not empty.
    std::string message;
};
