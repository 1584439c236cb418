// Shared pieces of the conflict manager's tests: a small tree in a private
// folder, its snapshot, and a manager with a clock that only the retry
// pauses move.
#pragma once

#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Records/ConflictManager.h"
#include "Records/InstallLog.h"
#include "Support/FaultLayer.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace ConflictTest
{
/// Relative path → file contents, "<dir>" for a folder, "-> target" for a link.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot Snap(const std::string& root)
{
    namespace fs = std::filesystem;
    Snapshot snapshot;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    {
        // Lexical, so a link is named by its own path, never its target's.
        const std::string relative = it->path().lexically_relative(root).string();
        if (it->is_symlink())
            snapshot[relative] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            snapshot[relative] = "<dir>";
        else
        {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            snapshot[relative] = text.str();
        }
    }
    return snapshot;
}

/// Makes the entries of a snapshot (folders, files, links) below root.
inline void Make(const std::string& root, const Snapshot& tree)
{
    namespace fs = std::filesystem;
    for (const auto& [relative, contents] : tree)
    {
        const fs::path path = fs::path(root) / relative;
        fs::create_directories(path.parent_path());
        if (contents == "<dir>")
            fs::create_directories(path);
        else if (contents.rfind("-> ", 0) == 0)
            fs::create_symlink(contents.substr(3), path);
        else
            std::ofstream(path, std::ios::binary) << contents;
    }
}

class ConflictFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Ok());
        InstallerLocalization::Get().Clear();
        InstallLog::Get().Clear();
        Manager().Reset();
        ConflictManager::Environment environment;
        environment.milliseconds = [this] { return m_now; };
        environment.sleep = [this](Quorvane::uint32 ms) { m_now += ms; };
        Manager().SetEnvironment(environment);
    }

    void TearDown() override { Manager().Reset(); }

    static ConflictManager& Manager() { return ConflictManager::Get(); }
    /// The script-form path of an entry of the private folder.
    std::string Key(const std::string& relative) const { return ToScriptPath(m_dir.File(relative)); }
    std::string Native(const std::string& relative) const { return m_dir.File(relative); }

    QuorvaneTest::TempDir m_dir;
    Quorvane::uint32 m_now = 1000;
    UninstallInfo m_uninstall;
};
} // namespace ConflictTest
