/*
 * Maps uninstall type names to numbers, turns a type and its message into XML attribute text, and
 * checks which combinations a file or folder may have. Setting a type and validating it are
 * separate steps: the setter knows nothing of files or folders, so a recursive type set for a file
 * is refused only when ValidateForFile runs. GetAttributes does not validate.
 */
#include "Records/UninstallInfo.h"

#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"

#include <array>
#include <utility>

namespace
{
constexpr std::array<std::pair<const char*, int>, 4> k_typeNames = {{
    {"normal", UninstallInfo::k_normal},
    {"skip", UninstallInfo::k_skip},
    {"defer", UninstallInfo::k_defer},
    {"recursive", UninstallInfo::k_recursive},
}};

// The operation name becomes part of the format string, so it must not contain a percent sign. The
// message is passed as an argument and may contain one.
InstallerStatus MessageOnlyForRecursiveFolders(const std::string& message, const char* operation)
{
    const std::string format =
        std::string("You can only assign a message (such as \"%s\") to a recursively uninstalled "
                    "folder. {ContactTechSupport} (UninstallInfo::") +
        operation + ")";
    return InstallerStatus(InstallerStatus::k_error, FormatMessageAs("%s", format.c_str(), message.c_str()),
                           InstallerStatus::DefaultErrorAction());
}
} // namespace

const UninstallInfo& UninstallInfo::Default()
{
    static const UninstallInfo s_default;
    return s_default;
}

// The object is built once, on first use, and all callers share it by const reference.
const UninstallInfo& UninstallInfo::Deferred()
{
    static const UninstallInfo s_deferred = []
    {
        UninstallInfo info;
        info.type = k_defer;
        return info;
    }();
    return s_deferred;
}

InstallerStatus UninstallInfo::SetUninstallType(int& out, const std::string& text)
{
    for (const auto& [name, value] : k_typeNames)
    {
        if (text == name)
        {
            out = value;
            return InstallerStatus();
        }
    }
    // Out is set even on failure, so a caller that goes on after the error has a defined type.
    out = k_normal;
    return InstallerStatus(
        InstallerStatus::k_error,
        FormatMessage(
            "Unrecognized uninstall type \"%s\". {ContactTechSupport} (UninstallInfo::SetUninstallType)",
            text.c_str()),
        InstallerStatus::DefaultErrorAction());
}

std::string UninstallInfo::GetAttributes() const
{
    switch (type)
    {
    case k_skip:
        return "type=\"skip\"";
    case k_defer:
        return "type=\"defer\"";
    case k_recursive:
    {
        // An empty message leaves the attribute out instead of writing an empty one.
        if (option_message.empty())
            return "type=\"recursive\"";
        std::string escaped = option_message;
        XMLEscape(escaped);
        return "type=\"recursive\" option_message=\"" + escaped + "\"";
    }
    // Normal items carry no attribute; a number outside the four types is treated the same way.
    default:
        return std::string();
    }
}

InstallerStatus UninstallInfo::ValidateForFile() const
{
    // The type is tested first, so a recursive file that also has a message is reported for its
    // type. Past this test, a message is wrong whatever the type.
    if (type == k_recursive)
    {
        return InstallerStatus(InstallerStatus::k_error,
                               FormatMessage("You can only use recursive uninstallation on folders. "
                                             "{ContactTechSupport} (UninstallInfo::ValidateForFile)"),
                               InstallerStatus::DefaultErrorAction());
    }
    if (!option_message.empty())
        return MessageOnlyForRecursiveFolders(option_message, "ValidateForFile");
    return InstallerStatus();
}

InstallerStatus UninstallInfo::ValidateForFolder() const
{
    // A recursive folder without a message passes, since the message is optional.
    if (!option_message.empty() && type != k_recursive)
        return MessageOnlyForRecursiveFolders(option_message, "ValidateForFolder");
    return InstallerStatus();
}
