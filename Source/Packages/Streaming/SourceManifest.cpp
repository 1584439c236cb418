// The version-1 source manifest: "source" lines name the server, every other
// line an id and a location whose path part becomes a server path.

#include "Packages/Streaming/SourceManifest.h"

#include "Packages/Streaming/FileManifest.h"
#include "Packages/Streaming/FileManifestRead.h"
#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/String.h"

namespace Quorvane::Streaming::SourceManifest
{
using System_Streaming::TagBegins;

namespace
{
constexpr System_Streaming::ReaderTexts k_texts{
    "SourceManifest",
    "SourceManifest::ReadDirectfile - failed to load file",
    nullptr,
    "SourceManifest::ReadIndirectFile - DownloadURL failed - %s",
    "SourceManifest::ReadIndirectFile - DownloadURL failed",
};
} // namespace

bool Initialize(const char* pathOrURL)
{
    // The null test must come before the dereference; either test short-circuits to true, so
    // ReadManifest only sees a path with at least one character.
    return pathOrURL == nullptr || *pathOrURL == '\0' ||
           System_Streaming::ReadManifest(pathOrURL, k_texts, &ReadDirectFileFromBuffer);
}

bool ReadDirectFile(const char* path)
{
    return System_Streaming::ReadManifestFile(path, k_texts, &ReadDirectFileFromBuffer);
}

bool ReadIndirectFile(const char* url)
{
    return System_Streaming::ReadManifestURL(url, k_texts, &ReadDirectFileFromBuffer);
}

// Works line by line with no state kept between lines: a version line is checked only if one is
// present, and items stored before a line that yields false are not undone here.
bool ReadDirectFileFromBuffer(char* text, unsigned int length)
{
    return System_Streaming::ForEachManifestLine(
        text, length, false, "SourceManifest::ReadDirectfile - GetItemTag failed",
        [](char* tag, char* value, char*, unsigned int) -> std::optional<bool>
        {
            if (TagBegins(tag, "version"))
            {
                if (System_Streaming::ToInt32(value) != 1)
                    return false;
            }
            else if (TagBegins(tag, "source"))
            {
                if (!System_Streaming::AddVersion1Source("SourceManifest", value))
                    return false;
            }
            else
            {
                // A line without a usable id or location is skipped, not treated as a failure. The
                // server part split from the location is dropped; only the path is stored under
                // the id.
                MANIFEST_ITEM item;
                SplitItem(value, item);
                char location[1024];
                // The split works on this bounded copy, so item.location keeps its text.
                String::Copy(location, item.location.c_str(), sizeof location);
                std::string server;
                std::string path;
                if (!item.id.empty() && FileManifest::SplitServerItem(location, server, path))
                    ManifestInfo::Get()->SetServerPathItem(item.id, path);
            }
            return std::nullopt;
        });
}

void SplitItem(const char* text, MANIFEST_ITEM& item)
{
    // Null text leaves item as the caller passed it.
    if (text == nullptr)
    {
        Quorvane::Debug::Assert("item != NULL", __FILE__, __LINE__);
        return;
    }
    const std::vector<System_Streaming::Field> fields = System_Streaming::SplitFields(text);
    // The id counts only when a separator follows it: "a;b" gives id "a" and location "b", while a
    // lone "a" leaves the id empty, and ReadDirectFileFromBuffer then ignores the line.
    if (!fields.empty() && fields[0].separated)
        item.id = fields[0].text;
    if (fields.size() > 1)
        item.location = fields[1].text;
}
} // namespace Quorvane::Streaming::SourceManifest
