/*
 * Turns maps of installed paths into the XML entry lines of an uninstall data file, either as a
 * whole new file or by streaming an old one through parser callbacks that copy it to the writer.
 * For an update the maps and sets must be filled before parsing starts, because StartElement looks
 * paths up in them as the elements arrive. An old entry takes its path out of the new-item maps,
 * and what is left there is written when the outermost element ends. A start tag is held back
 * without its closing bracket until a later callback shows whether the element has content.
 */
#include "Records/UninstallData.h"

#include "Detection/ProductData.h"
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"

#include <cstring>

namespace
{
// Converts first and escapes second, so the escaping covers the exact text that goes between the
// quotes.
std::string EscapedNativePath(const std::string& scriptPath)
{
    std::string path = ToNativePath(scriptPath);
    XMLEscape(path);
    return path;
}

/// The value of the first attribute with one of the two names, or null.
const char* FindKeyAttribute(const char** attributes)
{
    // The array alternates names and values and ends with a null name, hence the step of two. A
    // null array counts as having no attributes.
    for (const char** at = attributes; at != nullptr && at[0] != nullptr; at += 2)
        if (std::strcmp(at[0], "path") == 0 || std::strcmp(at[0], "product") == 0)
            return at[1];
    return nullptr;
}

// The format function is the one difference between files and folders here. Unlisted items are
// passed over without a line, and a failed line does not stop the ones after it.
InstallerStatus WriteEntryGroup(LineWriter& writer, const UninstallPathMap& items,
                                std::string (*format)(const std::string&, const std::string&))
{
    InstallerStatus result;
    for (const auto& [path, attributes] : items)
        if (attributes.listed)
            InstallerStatus::KeepWorst(result, writer.WriteLine(format(path, attributes.text)));
    return result;
}
} // namespace

UninstallPathMap UninstallEntriesOf(const ConflictManager::UninstallMap& items)
{
    UninstallPathMap entries;
    // The attribute text is built now, so the result does not refer back to the info objects. Each
    // info pointer is dereferenced unchecked and must not be null.
    for (const auto& [key, info] : items)
        entries.emplace(key, UninstallAttributes{info->GetAttributes(), info->ShouldUninstall()});
    return entries;
}

// The attributes go in as they are, so a caller must pass text that is already escaped; only the
// path is escaped here. An optional attribute already present is left alone, because XML forbids
// the same attribute twice in one tag. For a shortcut, type="defer" comes out as type="defer"
// optional="1".
std::string FormatUninstallFileEntry(const std::string& scriptPath, const std::string& attributes)
{
    const std::string path = EscapedNativePath(scriptPath);
    // A shortcut may be gone by the time the game is removed.
    if (scriptPath.find(".lnk") != std::string::npos && attributes.find("optional=") == std::string::npos)
        return FormatText("<uninstall_file path=\"%s\" %s optional=\"1\" />", path.c_str(),
                          attributes.c_str());
    return FormatText("<uninstall_file path=\"%s\" %s />", path.c_str(), attributes.c_str());
}

std::string FormatUninstallFolderEntry(const std::string& scriptPath, const std::string& attributes)
{
    return FormatText("<uninstall_folder path=\"%s\" %s />", EscapedNativePath(scriptPath).c_str(),
                      attributes.c_str());
}

InstallerStatus WriteUninstallEntries(LineWriter& writer, const UninstallPathMap& files,
                                      const UninstallPathMap& folders)
{
    InstallerStatus result = WriteEntryGroup(writer, files, FormatUninstallFileEntry);
    InstallerStatus::KeepWorst(result, WriteEntryGroup(writer, folders, FormatUninstallFolderEntry));
    return result;
}

InstallerStatus WriteNewUninstallData(LineWriter& writer, const std::string& productKey,
                                      const SymbolTable& localization, const UninstallPathMap& files,
                                      const UninstallPathMap& folders,
                                      const std::vector<std::string>& extraLines)
{
    // The key comes from product data: a quote or '&' in it must not end the
    // attribute or break the file, or no later update could read it.
    std::string product = productKey;
    XMLEscape(product);
    InstallerStatus result = writer.WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    // Later lines are still written after a failure, and the result keeps the worst status.
    InstallerStatus::KeepWorst(result,
                               writer.WriteLine(FormatText("<uninstall product=\"%s\">", product.c_str())));
    InstallerStatus::KeepWorst(result, writer.WriteLine("<localization>"));
    InstallerStatus::KeepWorst(result, localization.WriteEntries(writer));
    InstallerStatus::KeepWorst(result, writer.WriteLine("</localization>"));
    InstallerStatus::KeepWorst(result, WriteUninstallEntries(writer, files, folders));
    // The extra lines are written unescaped, so each must already be well-formed XML that can
    // stand inside the uninstall element.
    for (const std::string& line : extraLines)
        InstallerStatus::KeepWorst(result, writer.WriteLine(line));
    InstallerStatus::KeepWorst(result, writer.WriteLine("</uninstall>"));
    return result;
}

// The parse runs the callbacks below, which use up newFiles and newFolders, so those maps no
// longer hold the full set of new items afterwards.
InstallerStatus UninstallXMLUpdater::Update(const char* oldPath, const char* newPath)
{
    InstallerStatus result = LoadXMLFromFile(oldPath);
    if (result.Failed())
        return result;
    // The new file is created after the whole old one has parsed, and closed only if creating it
    // worked.
    InstallerStatus::KeepWorst(result, Create(newPath));
    if (!result.Failed())
        InstallerStatus::KeepWorst(result, Close());
    return result;
}

void UninstallXMLUpdater::CollectNetChanges(const ConflictManager& manager)
{
    // In both map arrays, index 0 holds new items and index 1 replaced ones. In deleted, index 0
    // holds files and index 1 folders.
    ConflictManager::UninstallMap files[2];
    ConflictManager::UninstallMap folders[2];
    ConflictManager::KeySet deleted[2];
    manager.CollectNetChanges(files[0], files[1], deleted[0], folders[0], folders[1], deleted[1]);
    newFiles = UninstallEntriesOf(files[0]);
    replacedFiles = UninstallEntriesOf(files[1]);
    deletedFiles = UninstallPathSet(deleted[0].begin(), deleted[0].end());
    newFolders = UninstallEntriesOf(folders[0]);
    replacedFolders = UninstallEntriesOf(folders[1]);
    deletedFolders = UninstallPathSet(deleted[1].begin(), deleted[1].end());
}

// Does nothing when no start tag is waiting, so callers need not check first. The flag is what
// keeps one tag from being ended twice.
void UninstallXMLUpdater::CloseTag(const char* text)
{
    if (!m_tagOpen)
        return;
    m_tagOpen = false;
    Write(text);
}

InstallerStatus UninstallXMLUpdater::StartDocument()
{
    return WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

InstallerStatus UninstallXMLUpdater::StartElement(const char* name, const char** attributes)
{
    // A child has begun, so the parent's pending tag is ended as one with content. This happens
    // even if the child is then dropped.
    CloseTag(">");
    const bool skipping = m_depth >= m_skipDepth;
    const bool isFile = std::strcmp(name, "uninstall_file") == 0;
    const bool isFolder = std::strcmp(name, "uninstall_folder") == 0;
    // Inside a dropped element nothing is kept, so nothing there may start a
    // new drop or stand in for a new entry.
    if ((isFile || isFolder) && !skipping)
    {
        const char* value = FindKeyAttribute(attributes);
        // The path is brought to script form because the maps and sets are keyed that way. An
        // entry without a key attribute gives an empty key and is copied through unchanged.
        const std::string key = value == nullptr ? std::string() : ToScriptPath(value);
        if (!key.empty())
        {
            // Dropping is marked by the depth of the dropped element. For an entry directly under
            // the root, m_depth is 1 and m_skipDepth becomes 1; its content arrives at depth 2 or
            // more and is discarded, and its end brings m_depth back to 1, which lifts the mark.
            if ((isFile ? deletedFiles : deletedFolders).count(key) != 0)
                m_skipDepth = m_depth;
            (isFile ? newFiles : newFolders).erase(key);
        }
    }
    if (m_depth < m_skipDepth)
    {
        const bool isRoot = std::strcmp(name, "uninstall") == 0;
        // In an uninstall element, attribute values are replaced by the expanded product name; in
        // other elements they are copied.
        const std::string productName = isRoot ? InstallerProductData::Get().Expand("{ProductName}") : "";
        std::string text = FormatText("<%s", name);
        for (const char** at = attributes; at != nullptr && at[0] != nullptr; at += 2)
        {
            std::string value = isRoot ? productName : at[1];
            XMLEscape(value);
            text += FormatText(" %s=\"%s\"", at[0], value.c_str());
        }
        Write(text);
        m_tagOpen = true;
    }
    // The depth is counted for dropped elements too, or EndElement could not tell where the drop
    // ends.
    ++m_depth;
    return InstallerStatus();
}

InstallerStatus UninstallXMLUpdater::CharacterData(const char* text, int length)
{
    // Text directly inside a dropped element already sits one level below m_skipDepth, so it is
    // caught here. Text between entries is kept, including the white space around a dropped one.
    if (m_skipDepth <= m_depth)
        return InstallerStatus();
    CloseTag(">");
    std::string copy(text, static_cast<size_t>(length));
    XMLEscape(copy);
    Write(copy);
    return InstallerStatus();
}

InstallerStatus UninstallXMLUpdater::EndElement(const char* name)
{
    // Undoes the increment of StartElement first, so the tests below see the depth at which this
    // element began.
    --m_depth;
    if (m_depth < m_skipDepth)
    {
        if (m_depth == 0)
        {
            // The pending tag exists here only if the root had no content at all; its line is then
            // ended so that the new entries start on lines of their own.
            CloseTag(">\r\n");
            WriteUninstallEntries(*this, newFiles, newFolders);
            Write(FormatText("</%s>", name));
        }
        else if (m_tagOpen)
            CloseTag(" />");
        else
            Write(FormatText("</%s>", name));
    }
    // This must come after the test above, or the end tag of the dropped element would be written.
    if (m_depth == m_skipDepth)
        m_skipDepth = k_notSkipping;
    return InstallerStatus();
}

InstallerStatus UninstallXMLUpdater::EndDocument()
{
    return InstallerStatus();
}
