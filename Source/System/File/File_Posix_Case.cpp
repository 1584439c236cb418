// Case-insensitive name resolution for the POSIX layer. The system was
// designed for a file system that ignores case, while Linux names are
// case-sensitive. Every worker first uses the path exactly as given; only when
// that is missing does it come here, where each missing component is matched
// against the entries of its folder without regard to ASCII case. In a folder
// where the names looked up are mostly missing, the folder's kept listing is
// asked before the exact path is tried, which spares the failing call.

#include "System/File/FilePriv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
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
    bool any = false;
    ReadFolderNames(folder,
                    [&](const char* entry)
                    {
                        if (EqualIgnoringCase(entry, name) && (!any || std::strcmp(entry, found.c_str()) < 0))
                        {
                            found = entry;
                            any = true;
                        }
                        return true;
                    });
    return any;
}
} // namespace

bool ReadFolderNames(int folder, const std::function<bool(const char* name)>& each)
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
    bool complete = true;
    errno = 0;
    while (const dirent* entry = ::readdir(dir))
    {
        if (!each(entry->d_name))
        {
            complete = false;
            break;
        }
    }
    if (errno != 0)
        complete = false;
    ::closedir(dir);
    return complete;
}

namespace
{
// The exact name when it exists, else a listing of the folder: for a folder
// that cannot be cached.
bool FindUncached(int folder, const std::string& name, std::string& real)
{
    struct stat info
    {
    };
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
    {
        real = name;
        return true;
    }
    return HasLetter(name) && FindEntryIgnoringCase(folder, name, real);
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

    const std::size_t n = components.size();
    // Usually only the last component is missing: its folder, spelled
    // exactly, is looked into by name, without opening it.
    const std::string lastName(
        path.substr(components[n - 1].begin, components[n - 1].end - components[n - 1].begin));
    if (lastName != "." && lastName != "..")
    {
        const std::string parent =
            n == 1 ? std::string(absolute ? "/" : ".") : std::string(path.substr(0, components[n - 2].end));
        std::string real;
        const CaseLookup answer = FindInFolderIgnoringCase(parent.c_str(), lastName, real);
        if (answer != CaseLookup::Unknown)
        {
            const bool found = answer == CaseLookup::Found;
            if (!found && !allowMissingLast)
            {
                errno = ENOENT;
                return false;
            }
            std::string result = n == 1 ? std::string(absolute ? "/" : "") : parent;
            if (!result.empty() && result.back() != '/')
                result += '/';
            result += found ? real : lastName;
            if (trailingSeparator && result.back() != '/')
                result += '/';
            if (lastExists != nullptr)
                *lastExists = found;
            out = std::move(result);
            return true;
        }
    }

    // The deepest folder that exists with the exact spelling; usually the
    // parent of the last component.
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
        bool found = true;
        if (name == "." || name == "..")
            real = name;
        else
        {
            const CaseLookup answer = FindInFolderIgnoringCase(folder.Get(), name, real);
            found = answer == CaseLookup::Unknown ? FindUncached(folder.Get(), name, real)
                                                  : answer == CaseLookup::Found;
        }
        if (!found)
        {
            if (!last || !allowMissingLast)
            {
                errno = ENOENT;
                return false;
            }
            real = name;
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

namespace
{
// Which comes first, the exact path or the folder's kept listing, is chosen
// per folder from what the last look-ups there found: a counter of this
// thread's, raised by a missing name, lowered by one found as given, the
// listing first from k_listingFirst on. Either order gives the same answer;
// the listing saves the failing call where most names are missing, and costs
// two calls where the exact open alone would do.
constexpr unsigned char k_listingFirst = 2;
constexpr unsigned char k_mostMisses = 3;
// Folders remembered per thread; when more are seen, all are forgotten.
constexpr std::size_t k_maxFolderHabits = 64;

struct TextHash
{
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};
using FolderHabits = std::unordered_map<std::string, unsigned char, TextHash, std::equal_to<>>;
// Plain values, so that a look-up made while the thread (or the process)
// ends, after the map is gone, finds none and makes none.
thread_local FolderHabits* t_folderHabits = nullptr;
thread_local bool t_folderHabitsGone = false;

FolderHabits* HabitsToRecord()
{
    if (t_folderHabits == nullptr && !t_folderHabitsGone)
    {
        thread_local struct Holder
        {
            FolderHabits habits;
            Holder() { t_folderHabits = &habits; }
            ~Holder()
            {
                t_folderHabits = nullptr;
                t_folderHabitsGone = true;
            }
            Holder(const Holder&) = delete;
            Holder& operator=(const Holder&) = delete;
        } holder;
    }
    return t_folderHabits;
}

// A path cut before its last component: prefix keeps the separators as
// given, folder is the text that names the folder.
struct LastComponent
{
    std::string_view prefix;
    std::string_view folder;
    std::string_view name;
};

bool SplitLast(std::string_view path, LastComponent& out)
{
    if (path.empty() || path.back() == '/')
        return false;
    const std::size_t slash = path.rfind('/');
    out.name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (out.name == "." || out.name == "..")
        return false;
    if (slash == std::string_view::npos)
    {
        out.prefix = {};
        out.folder = ".";
        return true;
    }
    out.prefix = path.substr(0, slash + 1);
    std::size_t end = slash;
    while (end > 0 && path[end - 1] == '/')
        --end;
    out.folder = end == 0 ? std::string_view("/") : path.substr(0, end);
    return true;
}
} // namespace

CaseLookup LookUpBeforeTrying(const char* native, std::string& real)
{
    FolderHabits* habits = t_folderHabits;
    LastComponent last;
    if (habits == nullptr || habits->empty() || !SplitLast(native, last))
        return CaseLookup::Unknown;
    const auto habit = habits->find(last.folder);
    if (habit == habits->end() || habit->second < k_listingFirst)
        return CaseLookup::Unknown;
    std::string spelling;
    const CaseLookup answer = FindInUnchangedListing(std::string(last.folder).c_str(), last.name, spelling);
    unsigned char& misses = habit->second;
    if (answer == CaseLookup::Unknown)
        misses = 0;
    else if (answer == CaseLookup::Missing || spelling != last.name)
        misses = std::min<unsigned char>(misses + 1, k_mostMisses);
    else
        --misses;
    if (answer == CaseLookup::Found)
    {
        real.assign(last.prefix);
        real += spelling;
    }
    return answer;
}

void NoteMissing(const char* native)
{
    LastComponent last;
    FolderHabits* habits = HabitsToRecord();
    if (habits == nullptr || !SplitLast(native, last))
        return;
    auto habit = habits->find(last.folder);
    if (habit == habits->end())
    {
        if (habits->size() >= k_maxFolderHabits)
            habits->clear();
        habit = habits->emplace(std::string(last.folder), 0).first;
    }
    habit->second = std::min<unsigned char>(habit->second + 1, k_mostMisses);
}

int StatCase(const char* native, struct stat* info)
{
    return WithCase(native, [info](const char* p) { return ::stat(p, info); });
}
} // namespace System_File::Posix
