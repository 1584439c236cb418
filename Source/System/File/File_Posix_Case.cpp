// Case-insensitive name resolution for the POSIX layer. The system was
// designed for a file system that ignores case, while Linux names are
// case-sensitive. Every worker first uses the path exactly as given; only when
// that is missing does it come here, where each missing component is matched
// against the entries of its folder without regard to ASCII case.

#include "System/File/FilePriv.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace System_File::Posix
{
namespace
{
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return m_fd; }
    void Reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

bool EqualIgnoringCase(const char* a, std::string_view b)
{
    for (char c : b)
    {
        char d = *a++;
        if (d == '\0')
            return false;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (d >= 'A' && d <= 'Z')
            d = static_cast<char>(d - 'A' + 'a');
        if (c != d)
            return false;
    }
    return *a == '\0';
}

bool HasLetter(std::string_view name)
{
    for (char c : name)
    {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            return true;
    }
    return false;
}

// The entry of the folder that equals name ignoring ASCII case; among several
// the byte-wise smallest, so that every call chooses the same one.
bool FindEntryIgnoringCase(int folder, std::string_view name, std::string& found)
{
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return false;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr)
    {
        ::close(listing);
        return false;
    }
    bool any = false;
    while (const dirent* entry = ::readdir(dir))
    {
        if (!EqualIgnoringCase(entry->d_name, name))
            continue;
        if (!any || std::strcmp(entry->d_name, found.c_str()) < 0)
        {
            found = entry->d_name;
            any = true;
        }
    }
    ::closedir(dir);
    return any;
}

struct Component
{
    std::size_t begin;
    std::size_t end;
};
} // namespace

bool ResolveCase(const char* native, std::string& out, bool allowMissingLast, bool* lastExists)
{
    if (lastExists != nullptr)
        *lastExists = false;
    const std::string_view path(native != nullptr ? native : "");
    if (path.empty())
    {
        errno = ENOENT;
        return false;
    }
    const bool absolute = path.front() == '/';
    const bool trailingSeparator = path.back() == '/';

    std::vector<Component> components;
    for (std::size_t i = 0; i < path.size();)
    {
        while (i < path.size() && path[i] == '/')
            ++i;
        const std::size_t begin = i;
        while (i < path.size() && path[i] != '/')
            ++i;
        if (i > begin)
            components.push_back({begin, i});
    }
    if (components.empty())
    {
        // Only separators: the root.
        out.assign(path);
        if (lastExists != nullptr)
            *lastExists = true;
        return true;
    }

    // The deepest folder that exists with the exact spelling; usually the
    // parent of the last component.
    const std::size_t n = components.size();
    std::size_t known = n - 1;
    Descriptor folder(-1);
    for (;;)
    {
        const std::string prefix = known == 0 ? std::string(absolute ? "/" : ".")
                                              : std::string(path.substr(0, components[known - 1].end));
        folder.Reset(::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.Get() >= 0)
            break;
        if ((errno != ENOENT && errno != ENOTDIR) || known == 0)
            return false;
        --known;
    }

    std::string result = known == 0 ? std::string(absolute ? "/" : "")
                                    : std::string(path.substr(0, components[known - 1].end));
    std::string real;
    for (std::size_t i = known; i < n; ++i)
    {
        const std::string name(path.substr(components[i].begin, components[i].end - components[i].begin));
        const bool last = i + 1 == n;
        struct stat info
        {
        };
        bool found = true;
        if (name == "." || name == ".." ||
            ::fstatat(folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            real = name;
        else if (!HasLetter(name) || !FindEntryIgnoringCase(folder.Get(), name, real))
        {
            if (!last || !allowMissingLast)
            {
                errno = ENOENT;
                return false;
            }
            real = name;
            found = false;
        }
        if (!result.empty() && result.back() != '/')
            result += '/';
        result += real;
        if (last)
        {
            if (lastExists != nullptr)
                *lastExists = found;
            break;
        }
        const int next = ::openat(folder.Get(), real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0)
            return false;
        folder.Reset(next);
    }
    if (trailingSeparator && result.back() != '/')
        result += '/';
    out = std::move(result);
    return true;
}

int StatCase(const char* native, struct stat* info)
{
    return WithCase(native, [info](const char* p) { return ::stat(p, info); });
}
} // namespace System_File::Posix
