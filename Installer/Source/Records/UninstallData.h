// The uninstall data file: an XML list of what an installation put on disk
// and how each item is to be removed, with the localized texts an uninstaller
// shows. WriteNewUninstallData writes a new file; UninstallXMLUpdater
// rewrites an existing one for an installation that adds to a game.
//
// Conventions:
// - Paths in the maps and sets are in script form ('\' separators); keys
//   are ordered and compared ignoring ASCII case, so "A\b" and "a\B" are one
//   entry. Entry lines carry the native form, XML-escaped.
// - Every line the writers produce ends with CR LF (LineWriter).
#pragma once

#include "Engine/XMLParser.h"
#include "Quorvane/Util/STL_Hash.h"
#include "Records/ConflictManager.h"
#include "Records/LineWriter.h"

#include <map>
#include <set>
#include <string>
#include <vector>

class SymbolTable;

/// Orders script-form paths ignoring ASCII letter case.
using UninstallPathLess = Quorvane::STL::CaseInsensitiveLessFn;

/// How an item is removed: the attribute text of its entry line ("" for a
/// normal item, e.g. "type=\"defer\""), and whether it is listed at all
/// (items of type skip are not).
struct UninstallAttributes
{
    std::string text;
    bool listed = true;
};

using UninstallPathMap = std::map<std::string, UninstallAttributes, UninstallPathLess>;
using UninstallPathSet = std::set<std::string, UninstallPathLess>;

/// The entries of items of the conflict manager's net changes: each item's
/// attribute text, and whether it is listed at all.
UninstallPathMap UninstallEntriesOf(const ConflictManager::UninstallMap& items);

/// The entry line of a file: "<uninstall_file path=\"%s\" %s />", with
/// optional="1" added for a shortcut (".lnk") whose attributes do not say.
std::string FormatUninstallFileEntry(const std::string& scriptPath, const std::string& attributes);
/// The entry line of a folder: "<uninstall_folder path=\"%s\" %s />".
std::string FormatUninstallFolderEntry(const std::string& scriptPath, const std::string& attributes);

/// One entry line per listed file, then per listed folder, in map order;
/// writing goes on after a failed line and the worst result is returned.
InstallerStatus WriteUninstallEntries(LineWriter& writer, const UninstallPathMap& files,
                                      const UninstallPathMap& folders);

/// Writes a whole new uninstall data file: the declaration, the uninstall
/// element for the product key (escaped), the localization block, the
/// entries and the extra lines operations added, in that order.
InstallerStatus WriteNewUninstallData(LineWriter& writer, const std::string& productKey,
                                      const SymbolTable& localization, const UninstallPathMap& files,
                                      const UninstallPathMap& folders,
                                      const std::vector<std::string>& extraLines);

/// Rewrites an old uninstall data file into its LineWriter: every element,
/// attribute and text is kept, except the file and folder entries this
/// installation removes; entries of new items that the old file already
/// lists are not repeated; the remaining new items go just before
/// "</uninstall>"; the uninstall element carries the current product name.
class UninstallXMLUpdater : public XMLParser, public LineWriter
{
public:
    /// No element being dropped.
    static constexpr Quorvane::uint32 k_notSkipping = 0xFFFFFFFF;

    UninstallXMLUpdater() = default;

    /// Parses the old file into the buffer, then creates the new file and
    /// writes it; a malformed old file leaves nothing created.
    InstallerStatus Update(const char* oldPath, const char* newPath);
    /// Fills the six maps and sets from the net changes of the whole
    /// installation.
    void CollectNetChanges(const ConflictManager& manager);

    UninstallPathMap newFiles;
    UninstallPathMap replacedFiles;
    UninstallPathSet deletedFiles;
    UninstallPathMap newFolders;
    UninstallPathMap replacedFolders;
    UninstallPathSet deletedFolders;

protected:
    InstallerStatus StartDocument() override;
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char* text, int length) override;
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndDocument() override;

private:
    /// Writes text after the pending start tag's end, when one is pending.
    void CloseTag(const char* text);

    bool m_tagOpen = false;
    Quorvane::uint32 m_skipDepth = k_notSkipping;
    Quorvane::uint32 m_depth = 0;
};
