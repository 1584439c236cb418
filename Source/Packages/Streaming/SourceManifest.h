// Private header of streaming: the version-1 source manifest, which names
// the server ("source" lines) and the server paths ("id;location" lines).
#pragma once

#include <string>

namespace Quorvane::Streaming::SourceManifest
{
/// One "id;location" line.
struct MANIFEST_ITEM
{
    std::string id;
    std::string location;
};

/// Null or empty is success without reading; "http://" is downloaded,
/// anything else loaded from a file.
bool Initialize(const char* pathOrURL);
bool ReadDirectFile(const char* path);
bool ReadIndirectFile(const char* url);
/// Parses text[0..length), writable, with a zero byte at text[length].
bool ReadDirectFileFromBuffer(char* text, unsigned int length);
/// id and location, separated by a run of ";"; the location is taken also
/// when the line ends after it.
void SplitItem(const char* text, MANIFEST_ITEM& item);
} // namespace Quorvane::Streaming::SourceManifest
