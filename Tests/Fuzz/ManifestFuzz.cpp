// Fuzz target of the streaming manifest readers: the input is one manifest
// text, read as version 2 (which hands "version=1" texts to the version-1
// reader) and once more directly as a version-1 file, source and transport
// manifest, in a scratch folder that is the base folder. The items are then
// finalised and queried, and every transport item maps a few reads onto
// blocks and pieces, whose requests must stay inside the remote copy; the
// input is also checked as MD5-blocked data. Nothing may crash, assert or
// reach outside the scratch folder.
//
// "http://" in the input is turned into "htxp://", so that no manifest
// named by the input is fetched from the network.

#include "FuzzSupport.h"
#include "Packages/Streaming/FileManifest.h"
#include "Packages/Streaming/SourceManifest.h"
#include "Packages/Streaming/Transport.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Streaming.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <strings.h>
#include <vector>

namespace
{
using namespace Quorvane::Streaming;

/// The scratch folder as the readers see it (links resolved by getcwd).
std::string s_base;

const std::string& Folder()
{
    // Never destroyed: the exit handler below still needs it.
    static const std::string* const s_path = []
    {
        auto* folder = new std::string(QuorvaneFuzz::TempPath("manifestfuzz"));
        std::filesystem::create_directories(*folder);
        std::atexit(
            []
            {
                std::error_code ignored;
                std::filesystem::remove_all(Folder(), ignored);
            });
        return folder;
    }();
    return *s_path;
}

template <class Parse> void ParseCopy(const std::string& text, Parse parse)
{
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    parse(buffer.data(), static_cast<unsigned int>(text.size()));
}

void CheckLayout(const Manifests::TransportItem& item)
{
    if (item.md5size < 0 || (item.md5size > 0 && item.splitsize > 0 && item.splitsize % item.md5size != 0))
        return;
    const Quorvane::int64 fileSize = 1000003;
    const struct
    {
        Quorvane::int64 offset;
        int count;
    } reads[] = {{0, 1}, {4095, 4097}, {fileSize - 17, 17}, {123457, 65536}};
    for (const auto& read : reads)
    {
        Quorvane::int64 first = read.offset;
        Quorvane::int64 last = read.offset + read.count - 1;
        const Quorvane::int64 skip = Transport::GetByteRanges(first, last, item.md5size, fileSize);
        if (skip < 0 || first > last)
            __builtin_trap();
        // Tiny pieces would make one request per few bytes: enough to show the
        // mapping, too slow to fuzz.
        if (item.splitsize > 0 && item.splitsize < 512)
            continue;
        std::vector<Transport::URL_INFO> requests;
        Transport::GetSplitFileURL("u", first, last, skip, item.splitsize, item.md5size, read.count,
                                   requests);
        Quorvane::int64 data = 0;
        for (const Transport::URL_INFO& request : requests)
        {
            if (request.first < 0 || request.last < request.first || request.count < 0)
                __builtin_trap();
            data += request.count;
        }
        if (item.splitsize > 0 && data > read.count)
            __builtin_trap();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_ready = []
    {
        QuorvaneFuzz::TrapAssertions();
        Quorvane::File::SetWorkingDirectory(Folder().c_str());
        char cwd[1024];
        Quorvane::File::GetWorkingDirectory(cwd, sizeof cwd);
        s_base = System_File::GetLocalPath(cwd);
        return true;
    }();
    (void)s_ready;
    if (size > 65536)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at + 7 <= text.size(); ++at)
        if (strncasecmp(text.c_str() + at, "http://", 7) == 0)
            text[at + 2] = 'x';

    ManifestInfo::Shutdown();
    ManifestInfo* info = ManifestInfo::Get();
    ParseCopy(text, [info](char* buffer, unsigned int length)
              { return info->ReadDirectFileFromBuffer(buffer, length); });
    ParseCopy(text, &FileManifest::ReadDirectFileFromBuffer);
    ParseCopy(text, &SourceManifest::ReadDirectFileFromBuffer);
    ParseCopy(text, &Transport::ReadDirectFileFromBuffer);
    info->FinalizeManifestItems();

    // Every file the readers accepted lies inside the base folder.
    for (const std::string& path : info->GetFileListWithPath())
        if (path.compare(0, s_base.size(), s_base) != 0)
            __builtin_trap();
    info->GetFileList(".");
    info->IterateAll([](const ManifestInfo::IterateItem&, void*) { return true; }, nullptr);
    for (const std::string& path : info->GetFileListWithPath())
    {
        const std::string key = System_File::GetInode(path);
        const std::string url = info->GetRemotePath(key);
        info->GetServerItemMaxRetry(url, key);
        info->IsServerHost(url);
        info->DeactivateServer(url, key);
        if (const Manifests::TransportItem* transport = info->GetTransportItem(key))
            CheckLayout(*transport);
    }
    info->GetBandwidthDataString();
    GetBGPreloadSleep();

    std::string verified;
    Transport::MD5_Data(verified, text, static_cast<int>(size % 97) + 1, 0, 0);
    ManifestInfo::Shutdown();
    Quorvane::File::SetLastErrorStack(nullptr);
    return 0;
}
