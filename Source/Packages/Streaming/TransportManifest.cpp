// The version-1 transport manifest: one "name;md5size;splitsize;..." line per
// file, giving the layout of its remote copy.

#include "Packages/Streaming/FileManifestRead.h"
#include "Packages/Streaming/Transport.h"
#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"

#include <cstring>

namespace Quorvane::Streaming::Transport
{
namespace
{
// Initialize, ReadDirectFile and ReadIndirectFile all pass these texts and the same parser,
// ReadDirectFileFromBuffer, to the shared manifest readers, so a path and a URL differ only in how
// the text is fetched.
constexpr System_Streaming::ReaderTexts k_texts{
    "Transport",
    "Transport::ReadDirectFile - failed to load file",
    nullptr,
    "Transport::ReadIndirectFile - DownloadURL failed - %s",
    "Transport::ReadIndirectFile - DownloadURL failed",
};
} // namespace

// A null or empty pathOrURL counts as success and registers nothing.
bool Initialize(const char* pathOrURL)
{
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

bool GetItemTag(char* line, char*& value, char*& tag, unsigned int& consumed)
{
    // The end pointer lies one past the terminating NUL, so the terminator is part of the range
    // being split.
    return line != nullptr &&
           System_Streaming::SplitManifestLine(line, line + strlen(line) + 1, value, tag, consumed, false);
}

bool ReadDirectFileFromBuffer(char* text, unsigned int length)
{
    return System_Streaming::ForEachManifestLine(
        text, length, false, "Transport::ReadDirectFile - GetItemTag failed",
        [](char* tag, char* value, char*, unsigned int) -> std::optional<bool>
        {
            if (System_Streaming::TagBegins(tag, "version"))
            {
                // Any version but 1 yields false; entries that earlier lines registered are not
                // taken back here.
                if (System_Streaming::ToInt32(value) != 1)
                    return false;
                return std::nullopt;
            }
            TRANSPORT_ITEM line;
            SplitItem(value, line);
            // SplitItem leaves the name empty when the first field is not marked separated; such a
            // line is skipped without failing the manifest.
            if (!line.name.empty())
            {
                Manifests::TransportItem item;
                item.md5size = line.md5size;
                item.splitsize = line.splitsize;
                ManifestInfo::Get()->SetTransportInfo(line.name, item);
            }
            return std::nullopt;
        });
}

void SplitItem(const char* text, TRANSPORT_ITEM& item)
{
    if (text == nullptr)
    {
        Quorvane::Debug::Assert("item != NULL", __FILE__, __LINE__);
        return;
    }
    const std::vector<System_Streaming::Field> fields = System_Streaming::SplitFields(text);
    // A missing or unseparated field leaves its member untouched, so the sizes of a fresh item
    // stay 0. For example, "a.bin;1024;4096;x;s1;s2" gives md5size 1024, splitsize 4096 and
    // servers s1 and s2.
    auto separated = [&](size_t index) { return index < fields.size() && fields[index].separated; };
    if (separated(0))
        item.name = fields[0].text;
    if (separated(1))
        item.md5size = System_Streaming::ToInt32(fields[1].text.c_str());
    if (separated(2))
        item.splitsize = System_Streaming::ToInt32(fields[2].text.c_str());
    // Servers need no separated mark, so the last may end the line. They are appended, so an item
    // used twice keeps its earlier ones.
    for (size_t index = 4; index < fields.size(); ++index)
        item.servers.push_back(fields[index].text);
}
} // namespace Quorvane::Streaming::Transport
