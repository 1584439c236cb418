// The folder listings behind case-ignoring look-ups. Finding a name ignoring
// case means reading the whole folder; a process that opens thousands of
// missing names in one folder would read it thousands of times. The listing
// of each folder looked into is therefore kept, indexed by the lower-cased
// names, and an inotify watch on the folder keeps it current: a creation,
// deletion or rename in the folder, by this process or any other, queues an
// event naming the entry before the system call that made it returns, and
// every look-up first reads the queued events and applies each to its
// folder's listing. A listing is never used after a change it does not show.
// A look-up asked before the exact path is tried answers from a listing
// only when no change reached it since before the folder's stat: the stat
// shows where the path led, and the listing shows that folder at that
// moment, so a missing name was missing there and then.
//
// Applying the events, rather than reading the folder again after each
// change, keeps a folder that is being filled (an installation renaming
// thousands of files into place) from being read once per file.
//
// The watch is placed before the folder is read, so a change made while it
// is being read is seen too: its event arrives after the read, and applying
// it leaves the name as the change left it whether or not the read saw it.
// Any other event on a folder (it was deleted, or its file system went)
// drops the listing. When the kernel's event queue overflows, or a watch
// cannot be placed, nothing is trusted: the cache starts afresh or the
// caller reads the folder itself. A forked child shares the parent's event
// queue, and reading it would take the parent's events: the child drops
// every listing and opens a queue of its own.

#include "System/File/FilePriv.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace System_File::Posix
{
namespace
{
class CaseCache;
CaseCache& Cache();

// A folder with more entries than this is read on each look-up instead.
constexpr std::size_t k_maxCachedEntries = 200000;
// Folders kept at once; the least recently used goes first.
constexpr std::size_t k_maxCachedFolders = 256;
constexpr uint32_t k_watchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_UNMOUNT | IN_ONLYDIR;

std::string Lower(std::string_view name)
{
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

struct FolderKey
{
    dev_t device;
    ino_t inode;
    bool operator==(const FolderKey& other) const { return device == other.device && inode == other.inode; }
};

struct FolderKeyHash
{
    std::size_t operator()(const FolderKey& key) const
    {
        return std::hash<uint64_t>()(static_cast<uint64_t>(key.inode) * 0x9E3779B97F4A7C15ULL ^
                                     static_cast<uint64_t>(key.device));
    }
};

struct FolderNames
{
    int watch = -1;
    uint64_t lastUse = 0;
    /// The number of the event read that last changed the listing, or that
    /// loaded it.
    uint64_t changedIn = 0;
    /// Lower-cased name to the entries that have it (usually one).
    std::unordered_map<std::string, std::vector<std::string>> byLower;
    std::size_t count = 0;

    /// Records that the entry is there; false when the folder has grown
    /// past what is kept.
    bool Add(const char* name)
    {
        std::vector<std::string>& spellings = byLower[Lower(name)];
        for (const std::string& spelling : spellings)
            if (spelling == name)
                return true;
        if (++count > k_maxCachedEntries)
            return false;
        spellings.emplace_back(name);
        return true;
    }

    /// Records that the entry is gone.
    void Remove(const char* name)
    {
        const auto found = byLower.find(Lower(name));
        if (found == byLower.end())
            return;
        std::vector<std::string>& spellings = found->second;
        for (auto it = spellings.begin(); it != spellings.end(); ++it)
        {
            if (*it == name)
            {
                spellings.erase(it);
                --count;
                break;
            }
        }
        if (spellings.empty())
            byLower.erase(found);
    }
};

class CaseCache
{
public:
    CaseCache()
    {
        // Held across fork, so the child's copy of the cache is consistent.
        ::pthread_atfork([] { Cache().m_mutex.lock(); }, [] { Cache().m_mutex.unlock(); },
                         []
                         {
                             CaseCache& cache = Cache();
                             cache.Reset();
                             cache.m_mutex.unlock();
                         });
    }

    /// The folder is open as folder, or (folder < 0) named by path, a name
    /// that was just found to lead to the folder with this key.
    CaseLookup Find(const FolderKey& key, int folder, const char* path, std::string_view name,
                    std::string& real)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (!Open())
            return CaseLookup::Unknown;
        ReadEvents();
        auto entry = m_folders.find(key);
        if (entry == m_folders.end())
        {
            if (folder >= 0)
                entry = Load(folder, key);
            else if (path != nullptr)
            {
                // The path may lead elsewhere by now: only the folder of the key
                // is read.
                const int opened = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
                struct stat info
                {
                };
                if (opened >= 0 && ::fstat(opened, &info) == 0 && FolderKey{info.st_dev, info.st_ino} == key)
                    entry = Load(opened, key);
                if (opened >= 0)
                    ::close(opened);
            }
            if (entry == m_folders.end())
                return CaseLookup::Unknown;
        }
        return Match(entry->second, name, real);
    }

    /// The number of the latest event read; taken before a folder's stat, a
    /// listing changed in no later read shows the folder as it was at the
    /// stat.
    uint64_t Reads() const { return m_reads.load(std::memory_order_acquire); }

    /// The kept listing of the folder with this key, only when it was loaded
    /// and last changed before the read numbered before; Unknown otherwise.
    CaseLookup FindUnchanged(const FolderKey& key, uint64_t before, std::string_view name, std::string& real)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (!Open())
            return CaseLookup::Unknown;
        ReadEvents();
        const auto entry = m_folders.find(key);
        if (entry == m_folders.end() || entry->second.changedIn >= before)
            return CaseLookup::Unknown;
        return Match(entry->second, name, real);
    }

    void Forget()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        Reset();
    }

private:
    CaseLookup Match(FolderNames& folder, std::string_view name, std::string& real)
    {
        folder.lastUse = ++m_clock;
        const auto names = folder.byLower.find(Lower(name));
        if (names == folder.byLower.end())
            return CaseLookup::Missing;
        // The exact spelling when it is there, else the byte-wise smallest.
        const std::string* best = nullptr;
        for (const std::string& candidate : names->second)
        {
            if (candidate == name)
            {
                best = &candidate;
                break;
            }
            if (best == nullptr || candidate < *best)
                best = &candidate;
        }
        real = *best;
        return CaseLookup::Found;
    }

    bool Open()
    {
        if (m_inotify < 0)
            m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        return m_inotify >= 0;
    }

    // Drops every listing and every watch.
    void Reset()
    {
        if (m_inotify >= 0)
            ::close(m_inotify);
        m_inotify = -1;
        m_folders.clear();
        m_byWatch.clear();
    }

    void DropWatch(int watch)
    {
        const auto owner = m_byWatch.find(watch);
        if (owner == m_byWatch.end())
            return;
        m_folders.erase(owner->second);
        m_byWatch.erase(owner);
    }

    void ReadEvents()
    {
        // Numbered under the lock: a read numbered below one taken before a
        // stat had ended before that stat began.
        const uint64_t read = m_reads.fetch_add(1, std::memory_order_acq_rel) + 1;
        alignas(inotify_event) char buffer[16384];
        for (;;)
        {
            const ssize_t got = ::read(m_inotify, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return; // EAGAIN: nothing more is queued
            for (ssize_t at = 0; at < got;)
            {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if ((event->mask & IN_Q_OVERFLOW) != 0)
                {
                    // Events were lost: no listing can be trusted.
                    Reset();
                    Open();
                    return;
                }
                if (Apply(*event, read))
                    continue;
                // Any other event on a watch drops its folder's listing; a
                // removed watch (IN_IGNORED) also loses its mapping, so a
                // listing is never kept without a watch that reports its
                // changes.
                DropWatch(event->wd);
            }
        }
    }

    /// Applies an entry's creation, deletion or rename to its folder's
    /// listing; false for every other event.
    bool Apply(const inotify_event& event, uint64_t read)
    {
        const uint32_t change = event.mask & ~static_cast<uint32_t>(IN_ISDIR);
        const bool added = change == IN_CREATE || change == IN_MOVED_TO;
        const bool removed = change == IN_DELETE || change == IN_MOVED_FROM;
        if ((!added && !removed) || event.len == 0 || event.name[0] == '\0')
            return false;
        const auto owner = m_byWatch.find(event.wd);
        if (owner == m_byWatch.end())
            return true; // a listing already dropped
        const auto folder = m_folders.find(owner->second);
        if (folder == m_folders.end())
            return false;
        folder->second.changedIn = read;
        if (removed)
        {
            folder->second.Remove(event.name);
            return true;
        }
        return folder->second.Add(event.name);
    }

    using Folders = std::unordered_map<FolderKey, FolderNames, FolderKeyHash>;

    Folders::iterator Load(int folder, const FolderKey& key)
    {
        if (m_folders.size() >= k_maxCachedFolders)
            Evict();
        char link[64];
        std::snprintf(link, sizeof(link), "/proc/self/fd/%d", folder);
        const int watch = ::inotify_add_watch(m_inotify, link, k_watchMask);
        if (watch < 0)
            return m_folders.end();
        // A folder found again under a watch that is still mapped (the same
        // folder, or a reused watch number) starts from its new listing.
        DropWatch(watch);
        FolderNames names;
        names.watch = watch;
        names.changedIn = m_reads.load(std::memory_order_relaxed);
        if (!List(folder, names))
        {
            ::inotify_rm_watch(m_inotify, watch);
            return m_folders.end();
        }
        m_byWatch[watch] = key;
        return m_folders.insert_or_assign(key, std::move(names)).first;
    }

    static bool List(int folder, FolderNames& names)
    {
        return ReadFolderNames(folder, [&](const char* entry) { return names.Add(entry); });
    }

    void Evict()
    {
        auto oldest = m_folders.begin();
        for (auto it = m_folders.begin(); it != m_folders.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse)
                oldest = it;
        if (oldest == m_folders.end())
            return;
        const int watch = oldest->second.watch;
        m_byWatch.erase(watch);
        m_folders.erase(oldest);
        ::inotify_rm_watch(m_inotify, watch);
    }

    std::mutex m_mutex;
    int m_inotify = -1;
    uint64_t m_clock = 0;
    std::atomic<uint64_t> m_reads{0};
    Folders m_folders;
    std::unordered_map<int, FolderKey> m_byWatch;
};

} // namespace

namespace
{
CaseCache& Cache()
{
    // Never destroyed: look-ups may run during the process's exit.
    static CaseCache* s_cache = new CaseCache;
    return *s_cache;
}
} // namespace

CaseLookup FindInFolderIgnoringCase(int folder, std::string_view name, std::string& real)
{
    struct stat info
    {
    };
    if (::fstat(folder, &info) != 0)
        return CaseLookup::Unknown;
    return Cache().Find(FolderKey{info.st_dev, info.st_ino}, folder, nullptr, name, real);
}

CaseLookup FindInFolderIgnoringCase(const char* folderPath, std::string_view name, std::string& real)
{
    struct stat info
    {
    };
    if (::stat(folderPath, &info) != 0 || !S_ISDIR(info.st_mode))
        return CaseLookup::Unknown;
    return Cache().Find(FolderKey{info.st_dev, info.st_ino}, -1, folderPath, name, real);
}

CaseLookup FindInUnchangedListing(const char* folderPath, std::string_view name, std::string& real)
{
    const uint64_t before = Cache().Reads();
    struct stat info
    {
    };
    // Only a folder that anyone may search: for any other, the call on the
    // path may fail for want of permission rather than find the name missing.
    constexpr mode_t k_searchable = S_IXUSR | S_IXGRP | S_IXOTH;
    if (::stat(folderPath, &info) != 0 || !S_ISDIR(info.st_mode) ||
        (info.st_mode & k_searchable) != k_searchable)
        return CaseLookup::Unknown;
    return Cache().FindUnchanged(FolderKey{info.st_dev, info.st_ino}, before, name, real);
}

void ForgetFolderListings()
{
    Cache().Forget();
}
} // namespace System_File::Posix
