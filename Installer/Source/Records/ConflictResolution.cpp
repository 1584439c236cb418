/*
 * Turns a conflict setting, written as a keyword and a message separated by '/', into a strategy,
 * and turns that strategy into the status for a file about to be overwritten. Parse fills the
 * strategy and message, which ReplaceFile and AlreadyInstalled then read. A message given in the
 * setting takes precedence over the built-in texts for an installed product and for an overwrite
 * warning.
 */
#include "Records/ConflictResolution.h"

#include "Detection/ProductData.h"
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"

#include <array>
#include <utility>

namespace
{
// Keywords are compared exactly, so upper-case spellings are not recognised.
constexpr std::array<std::pair<const char*, int>, 4> k_keywords = {{
    {"warn", ConflictResolution::k_warn},
    {"already_installed", ConflictResolution::k_alreadyInstalled},
    {"replace", ConflictResolution::k_replace},
    {"overlay_folders", ConflictResolution::k_overlayFolders},
}};

ConflictResolution Make(int strategy)
{
    ConflictResolution resolution;
    resolution.strategy = strategy;
    return resolution;
}
} // namespace

// Built on the first call and shared from then on, so the reference stays valid for callers that
// keep it.
const ConflictResolution& ConflictResolution::Replace()
{
    static const ConflictResolution s_replace = Make(k_replace);
    return s_replace;
}

const ConflictResolution& ConflictResolution::Warn()
{
    static const ConflictResolution s_warn = Make(k_warn);
    return s_warn;
}

InstallerStatus ConflictResolution::Parse(ConflictResolution& out, const std::string& text)
{
    const std::string keyword = GetField(text.c_str(), '/', 0);
    // Set before the search, so an unrecognised keyword leaves the object usable as a warning
    // while the caller gets the error.
    out.strategy = k_warn;
    out.message = GetField(text.c_str(), '/', 1);
    for (const auto& [name, value] : k_keywords)
    {
        if (keyword == name)
        {
            out.strategy = value;
            return InstallerStatus();
        }
    }
    return InstallerStatus(InstallerStatus::k_error,
                           FormatMessage("Unrecognized conflict resolution \"%s\". {ContactTechSupport} "
                                         "(ConflictResolution::Parse)",
                                         text.c_str()),
                           InstallerStatus::Action(InstallerStatus::k_actionDefaultError, ""));
}

InstallerStatus ConflictResolution::AlreadyInstalled() const
{
    const InstallerStatus::Action open(InstallerStatus::k_actionOpen, "");
    if (!message.empty())
        return InstallerStatus(InstallerStatus::k_error, message, open);
    std::string product = InstallerProductData::Get().Expand("{DisplayProductName}");
    // The product name becomes part of the key; its '%' must not become
    // conversions of the format.
    for (size_t i = product.find('%'); i != std::string::npos; i = product.find('%', i + 2))
        product.insert(i, 1, '%');
    // A product called "50% Off" has become "50%% Off" by now; the loop steps two characters on,
    // past the pair it just made, or it would double the same sign forever. The key is then "{50%%
    // OffAlreadyInstalled}".
    const std::string format = FormatText("{%sAlreadyInstalled}", product.c_str());
    return InstallerStatus(InstallerStatus::k_error, FormatMessageAs("%s", format.c_str(), ""), open);
}

// Decides in a fixed order: strategies that rule out overwriting come first, then the read-only
// state, and only then whether to overwrite silently or with a warning. Nothing is written here;
// the caller acts on the status.
InstallerStatus ConflictResolution::ReplaceFile(const ConflictResolution& resolution, const std::string& path,
                                                bool readOnly)
{
    const std::string native = ToNativePath(path);
    switch (resolution.strategy)
    {
    case k_alreadyInstalled:
        return resolution.AlreadyInstalled();
    // Overlaying means merging folders, which has no meaning for a single file, so this is
    // reported as a mistake in the setting.
    case k_overlayFolders:
        return InstallerStatus(
            InstallerStatus::k_error,
            FormatMessage("Folder-overlay isn't a valid file conflict resolution strategy. "
                          "{ContactTechSupport} (ConflictResolution::ReplaceFile)"),
            InstallerStatus::Action(InstallerStatus::k_actionDefaultError, ""));
    default:
        break;
    }
    // Applies to the replace strategy as well: a read-only file gives an error even where
    // overwriting was asked for.
    if (readOnly)
    {
        return InstallerStatus(InstallerStatus::k_error, FormatMessage("{File%sIsReadOnly}", native.c_str()),
                               InstallerStatus::Action(InstallerStatus::k_actionOpen, ""));
    }
    if (resolution.strategy == k_replace)
        return InstallerStatus();
    // Reached by the warn strategy and by any value not handled above. A message of the setting's
    // own is used as it stands, without the path being added.
    return InstallerStatus(InstallerStatus::k_warning,
                           resolution.message.empty()
                               ? FormatMessage("{File%sWillBeOverwritten}", native.c_str())
                               : resolution.message,
                           InstallerStatus::NoAction());
}
