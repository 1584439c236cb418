// The version-1 file manifest: top-level tags matched by their beginning,
// and one "name;size;version;flags" line per file, turned into the same
// items as version 2.

#include "Packages/Streaming/FileManifest.h"

#include "Packages/Streaming/FileManifestRead.h"
#include "Packages/Streaming/SourceManifest.h"
#include "Packages/Streaming/Transport.h"
#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/String.h"

#include <cstring>

namespace Quorvane::Streaming::FileManifest
{
using System_Streaming::TagBegins;

namespace
{
// Reads a version-1 manifest text line by line and fills the shared ManifestInfo with its files,
// sources and settings. ReadDirectFile and ReadIndirectFile get the text and hand it to
// ReadDirectFileFromBuffer, which picks an action by how each tag begins; a line with no known tag
// goes to AddFileLine, which splits it with SplitItem, checks its path and stores it. A "manifest"
// line leads back into the same two readers, so the code is recursive. Items stored before a
// failing line stay stored, as nothing here takes them back.
constexpr System_Streaming::ReaderTexts k_texts{
    "FileManifest",
    "FileManifest::ReadDirectFile - LoadFile failed",
    "FileManifest::ReadDirectFile - ReadDirectFileFromBuffer failed",
    "FileManifest::ReadIndirectFile - DownloadURL failed - %s",
    "FileManifest::ReadIndirectFile - DownloadURL failed with no error",
};

void Push(const char* text)
{
    System_Streaming::PushManifestError(text);
}

/// Stores the file (or folder) of one file line; false when it is refused.
bool AddFileLine(const char* value)
{
    MANIFEST_ITEM line;
    SplitItem(value, line);
    // A line without a name is passed over as a success, so it does not end the read of the whole
    // manifest.
    if (line.name.empty())
        return true;
    // The check must come before the folder is made, or a refused path would already have left a
    // folder on disk.
    if (!System_Streaming::CheckFilePath("FileManifest", line.localPath))
        return false;
    // Size 0 stands for a folder, which is made at once unless a folder is already there.
    if (line.size == 0 && Quorvane::File::Exists(line.localPath.c_str()) != Quorvane::File::k_kindDirectory)
        Quorvane::File::CreateDirectory(line.localPath.c_str(), true);
    Manifests::FileItem item;
    item.m_id = line.name;
    item.name = line.name;
    item.localPath = line.localPath;
    item.path = k_version1BasePath;
    item.transportitem = line.name;
    item.size = line.size;
    item.fileversion = line.version;
    item.flags = line.flags;
    // The key comes from the local path, not from the name, because the file layer looks items up
    // by the inode key of the path being opened.
    ManifestInfo::Get()->SetFileItem(System_File::GetInode(line.localPath), item);
    return true;
}
} // namespace

bool ReadDirectFile(const char* path)
{
    return System_Streaming::ReadManifestFile(path, k_texts, &ReadDirectFileFromBuffer);
}

bool ReadIndirectFile(const char* url)
{
    return System_Streaming::ReadManifestURL(url, k_texts, &ReadDirectFileFromBuffer);
}

bool GetItemTag(char* line, char*& value, char*& tag, unsigned int& consumed)
{
    return line != nullptr &&
           System_Streaming::SplitManifestLine(line, line + strlen(line) + 1, value, tag, consumed, false);
}

bool ReadDirectFileFromBuffer(char* text, unsigned int length)
{
    return System_Streaming::ForEachManifestLine(
        text, length, false, "FileManifest::ReadDirectFileFromBuffer - GetItemTag failed",
        [](char* tag, char* value, char*, unsigned int) -> std::optional<bool>
        {
            if (TagBegins(tag, "version"))
            {
                // Any version but 1 fails the read without a text pushed here. A manifest with no
                // version line is still read.
                if (System_Streaming::ToInt32(value) != 1)
                    return false;
            }
            else if (TagBegins(tag, "manifest"))
            {
                // The named manifest takes the place of the rest of this one.
                return HasScheme(value, k_UNC_HTTP) ? ReadIndirectFile(value) : ReadDirectFile(value);
            }
            else if (TagBegins(tag, "sourcemanifest"))
            {
                if (!SourceManifest::Initialize(value))
                {
                    Push("FileManifest::ReadDirectFileFromBuffer - SourceManifest::Initialize failed");
                    return false;
                }
            }
            else if (TagBegins(tag, "transportmanifest"))
            {
                if (!Transport::Initialize(value))
                {
                    Push("FileManifest::ReadDirectFileFromBuffer - Transport::Initialize failed");
                    return false;
                }
            }
            else if (TagBegins(tag, "source"))
            {
                // This test must stay below the one for "sourcemanifest": that tag also begins
                // with "source" and would otherwise be taken for a plain source.
                if (!System_Streaming::AddVersion1Source("FileManifest", value))
                    return false;
            }
            else if (TagBegins(tag, "bgpreloadsleep"))
                ManifestInfo::Get()->SetParameter("bgpreloadsleep", std::string(value));
            else if (!AddFileLine(value))
                return false;
            return std::nullopt;
        });
}

void SplitItem(const char* text, MANIFEST_ITEM& item)
{
    if (text == nullptr)
    {
        Quorvane::Debug::Assert("item != NULL", __FILE__, __LINE__);
        return;
    }
    // For "a.bin;120;7;1" the item gets size 120, version "7" and flags 1. For "a.bin;120" the
    // size is not taken, since no ";" follows it. Because a run of ";" is one separator, an empty
    // field shifts the later ones: "a.bin;;7;1" gives size 7.
    const std::vector<System_Streaming::Field> fields = System_Streaming::SplitFields(text);
    // A field counts when a separator follows it; the fourth also at the end
    // of the line.
    auto taken = [&](size_t index)
    { return index < fields.size() && (fields[index].separated || index == 3); };
    if (taken(0))
    {
        item.name = fields[0].text;
        char absolute[1024];
        // If no absolute path can be made, localPath keeps the value it had while the name is
        // already set.
        if (Quorvane::File::MakeAbsolutePath(item.name.c_str(), absolute, sizeof absolute, false))
        {
            String::MakeNativePath(absolute, absolute, sizeof absolute);
            item.localPath = absolute;
        }
    }
    if (taken(1))
        item.size = System_Streaming::ToInt64(fields[1].text.c_str());
    if (taken(2))
        item.version = fields[2].text;
    if (taken(3))
        item.flags = static_cast<uint32>(System_Streaming::ToInt32(fields[3].text.c_str()));
}

bool SplitServerItem(char* text, std::string& server, std::string& path)
{
    if (text == nullptr || (!HasScheme(text, k_UNC_HTTP) && !HasScheme(text, k_UNC_FILE)))
        return false;
    char* slash = strchr(text + k_UNC_SchemeLength, '/');
    if (slash == nullptr)
        return false;
    server.assign(text, slash);
    server += '/';
    // Overwrites the whole run of slashes, so the path begins without one; the server has already
    // been given its own closing slash.
    while (*slash == '/')
        *slash++ = '\0';
    path = slash;
    return true;
}
} // namespace Quorvane::Streaming::FileManifest
