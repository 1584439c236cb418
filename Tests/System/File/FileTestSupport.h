// Helpers of the file module's tests: a private temporary folder per test and
// plain POSIX access that does not go through the layers under test.
#pragma once

#include "Quorvane/Debug.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace FileTest
{
/// A fresh folder (mkdtemp under $TMPDIR or /tmp), removed with its contents.
class TempDir
{
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qvn-file-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~TempDir()
    {
        if (m_path.empty())
            return;
        // Read-only folders would keep their contents.
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(m_path, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        {
            if (!it->is_symlink())
                ::chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    /// Path() + "/" + name.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

/// Writes the file with plain POSIX calls; false on failure.
inline bool WriteFile(const std::string& path, const std::string& content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && ok;
}

/// The whole file read with plain POSIX calls; "<missing>" when it cannot be opened.
inline std::string ReadFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    std::string content;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0)
        content.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return content;
}

inline bool PathExists(const std::string& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0;
}

/// The names in a folder, sorted.
inline std::vector<std::string> ListFolder(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/// Records failed assertions instead of ending the process, while it lives.
class AssertRecorder
{
public:
    AssertRecorder()
    {
        s_expressions().clear();
        Quorvane::Debug::SetAssertHandler(&Record);
    }
    ~AssertRecorder() { Quorvane::Debug::SetAssertHandler(&Quorvane::Debug::DefaultCallback); }
    AssertRecorder(const AssertRecorder&) = delete;
    AssertRecorder& operator=(const AssertRecorder&) = delete;

    const std::vector<std::string>& Expressions() const { return s_expressions(); }

private:
    static std::vector<std::string>& s_expressions()
    {
        static std::vector<std::string> expressions;
        return expressions;
    }
    static void Record(const char* expr, const char*, const char*, unsigned int)
    {
        s_expressions().push_back(expr != nullptr ? expr : "");
    }
};
} // namespace FileTest
