// What the streaming tests share: remote copies laid out as the transport
// reads them (MD5 text after every block, pieces "name.N"), made from test
// data, and a scope that reads manifests in a folder of its own.
#pragma once

#include "Packages/Streaming/FileManifest.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Util/Crypto.h"

#include "Support/HttpServers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace StreamingTest
{
/// n bytes that differ from block to block (no two blocks alike).
inline std::string MakeData(size_t n, uint32_t seed = 1)
{
    std::string data(n, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i)
    {
        state = state * 1103515245u + 12345u;
        data[i] = static_cast<char>(state >> 24);
    }
    return data;
}

/// The data with the MD5 text of every block of m bytes after the block.
inline std::string WithMD5Blocks(const std::string& data, size_t m)
{
    std::string remote;
    for (size_t at = 0; at < data.size(); at += m)
    {
        const std::string block = data.substr(at, m);
        Quorvane::Util::Digest<16> md5;
        Quorvane::Util::MD5::Hash(md5, block.data(), static_cast<unsigned int>(block.size()));
        char text[33];
        md5.ToAscii(text, sizeof text);
        remote += block;
        remote += text;
    }
    return remote;
}

/// Writes the remote copy of data under folder/name: with MD5 blocks when
/// m > 0, as pieces name.0, name.1, ... of s data bytes when s > 0.
inline void WriteRemoteCopy(const std::string& folder, const std::string& name, const std::string& data,
                            size_t m, size_t s)
{
    auto remote = [m](const std::string& part) { return m > 0 ? WithMD5Blocks(part, m) : part; };
    if (s == 0)
    {
        QuorvaneTest::WriteFile(folder + "/" + name, remote(data));
        return;
    }
    for (size_t at = 0, n = 0; at < data.size(); at += s, ++n)
        QuorvaneTest::WriteFile(folder + "/" + name + "." + std::to_string(n), remote(data.substr(at, s)));
}

/// Reads manifests with folder as the working directory (the base folder
/// of streaming), starting from an empty ManifestInfo and error stack;
/// restores both at the end.
class ManifestScope
{
public:
    explicit ManifestScope(const std::string& folder)
    {
        char saved[1024];
        Quorvane::File::GetWorkingDirectory(saved, sizeof saved);
        m_saved = saved;
        Quorvane::File::SetWorkingDirectory(folder.c_str());
        Quorvane::Streaming::ManifestInfo::Shutdown();
        Quorvane::File::SetLastErrorStack(nullptr);
    }
    ~ManifestScope()
    {
        Quorvane::Streaming::ManifestInfo::Shutdown();
        Quorvane::File::SetLastErrorStack(nullptr);
        Quorvane::File::SetWorkingDirectory(m_saved.c_str());
    }
    ManifestScope(const ManifestScope&) = delete;
    ManifestScope& operator=(const ManifestScope&) = delete;

    Quorvane::Streaming::ManifestInfo& Info() { return *Quorvane::Streaming::ManifestInfo::Get(); }

    /// Parses text as a version-2 manifest held in memory.
    bool Parse(const std::string& text)
    {
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        return Info().ReadDirectFileFromBuffer(buffer.data(), static_cast<unsigned int>(text.size()));
    }

    /// The newest text on the error stack; empty when there is none.
    static std::string LastError()
    {
        const Quorvane::Debug::ErrorStackRecord* head = Quorvane::File::GetLastErrorStack();
        return head == nullptr || head->m_text == nullptr ? std::string() : std::string(head->m_text);
    }
    /// The whole error stack, newest first.
    static std::string StackText()
    {
        return Quorvane::Debug::ErrorStackAsText(Quorvane::File::GetLastErrorStack());
    }
    static int LastErrorCode()
    {
        const Quorvane::Debug::ErrorStackRecord* head = Quorvane::File::GetLastErrorStack();
        return head == nullptr ? -1 : head->m_code;
    }
    static int LastErrorCategory()
    {
        const Quorvane::Debug::ErrorStackRecord* head = Quorvane::File::GetLastErrorStack();
        return head == nullptr ? -1 : head->m_category;
    }

    /// The file map's key of a path.
    static std::string Key(const std::string& path)
    {
        return System_File::GetInode(System_File::GetLocalPath(path));
    }

    /// The file item of a path, or null.
    Quorvane::Streaming::Manifests::FileItem* Find(const std::string& path)
    {
        return Info().GetFileItem(Key(path));
    }
    /// The file item of a path, which must be there: a missing one is a
    /// failure of the test, which then reads an empty stand-in.
    Quorvane::Streaming::Manifests::FileItem* File(const std::string& path)
    {
        if (auto* item = Find(path))
            return item;
        ADD_FAILURE() << "no file item for " << path;
        static Quorvane::Streaming::Manifests::FileItem s_missing;
        s_missing = Quorvane::Streaming::Manifests::FileItem();
        return &s_missing;
    }

private:
    std::string m_saved;
};
} // namespace StreamingTest
