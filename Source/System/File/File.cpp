// The records and state that the file interface and the POSIX layer share:
// the calling thread's error record (last file error and last external
// error), the printed form and leak tracking of open-file records, the path
// keys of the inode map, and the module's place in the module registry.

#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "System/Debug/Leak.h"
#include "System/File/FilePriv.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace System_File
{
namespace
{
// The calling thread's error record, zeroed at the thread's first file call.
thread_local FileError s_error;

constexpr int k_fileCategory = Quorvane::Debug::k_categoryFile;
} // namespace

FileError* GetFileError()
{
    return &s_error;
}

void SetError(int code)
{
    s_error.lastError = code;
}

void SetErrorAndPush(int code, const char* text)
{
    s_error.lastError = code;
    Quorvane::File::AddToLastErrorStack(code, text, k_fileCategory);
}
} // namespace System_File

namespace Quorvane::File
{
int GetLastError()
{
    return System_File::s_error.lastError;
}

void SetLastError(int code)
{
    System_File::s_error.lastError = code;
}

int GetLastExternalError()
{
    return System_File::s_error.lastExternalError;
}

void SetLastExternalError(int code)
{
    System_File::s_error.lastExternalError = code;
}
} // namespace Quorvane::File

void Quorvane::File::StreamRecord::printOn(std::ostream& out) const
{
    out << "pathname=\"" << (path != nullptr ? path : "") << '"';
}

namespace Quorvane::Debug::Leak
{
bool AddImpl(Quorvane::File::StreamRecord** record)
{
    return System_Debug::Track<Quorvane::File::StreamRecord>::Insert(*record);
}

bool RemoveImpl(Quorvane::File::StreamRecord** record)
{
    return System_Debug::Track<Quorvane::File::StreamRecord>::Delete(*record);
}

bool ReportImpl(Quorvane::File::StreamRecord**)
{
    return System_Debug::Track<Quorvane::File::StreamRecord>::Report();
}

bool ShutdownImpl(Quorvane::File::StreamRecord**)
{
    return System_Debug::Track<Quorvane::File::StreamRecord>::Shutdown();
}
} // namespace Quorvane::Debug::Leak

// Path keys: one key for every way of writing one file's path. The key is
// the absolute native path with every component in lower case, except a
// component whose folder holds several entries that differ only in case:
// that one keeps the spelling on disk, so distinct files never share a key.

namespace System_File
{
namespace
{
std::mutex s_inodeMutex;
std::map<std::string, std::string>* s_Inode = nullptr;

std::string Lower(std::string text)
{
    for (char& c : text)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

struct Matches
{
    const char* name;
    std::vector<std::string> found;
};

bool CollectMatch(const Quorvane::File::ProcessDirParms& entry)
{
    auto* matches = static_cast<Matches*>(entry.param);
    if (Quorvane::String::EqualI(entry.name, matches->name))
        matches->found.emplace_back(entry.name);
    return true;
}

std::string BuildKey(const std::string& native)
{
    std::size_t i = 0;
    std::string real;
    while (i < native.size() && native[i] == '/')
        real += native[i++];
    std::string key = real;
    // While every folder so far exists its listing decides each component;
    // past a missing one the rest is only lower-cased.
    bool onDisk = true;
    while (i < native.size())
    {
        std::size_t end = native.find('/', i);
        const bool separator = end != std::string::npos;
        if (!separator)
            end = native.size();
        const std::string component = native.substr(i, end - i);
        i = separator ? end + 1 : end;
        if (component.empty())
            continue;

        std::string chosen = component;
        bool unique = true;
        if (onDisk && component != "." && component != "..")
        {
            Matches matches{component.c_str(), {}};
            if (!Quorvane::File::ProcessDirFast(real.empty() ? "." : real.c_str(), &matches, CollectMatch,
                                                true) ||
                matches.found.empty())
                onDisk = false;
            else
            {
                chosen = matches.found.front();
                for (const std::string& name : matches.found)
                {
                    if (name == component)
                    {
                        chosen = name;
                        break;
                    }
                    if (name < chosen)
                        chosen = name;
                }
                unique = matches.found.size() == 1;
            }
        }
        real += chosen;
        key += unique ? Lower(chosen) : chosen;
        if (separator)
        {
            real += '/';
            key += '/';
        }
    }
    return key;
}
} // namespace

std::string GetInode(const std::string& path)
{
    {
        std::lock_guard<std::mutex> hold(s_inodeMutex);
        if (s_Inode == nullptr)
            s_Inode = new std::map<std::string, std::string>;
        const auto found = s_Inode->find(path);
        if (found != s_Inode->end() && !found->second.empty())
            return found->second;
    }
    // Worked out without the lock: the walks go through the stack, whose
    // layers may ask for keys themselves.
    std::string key;
    char absolute[4096];
    if (Quorvane::File::MakeAbsolutePath(path.c_str(), absolute, sizeof(absolute), false))
    {
        char native[4096];
        Quorvane::String::MakeNativePath(absolute, native, sizeof(native));
        key = BuildKey(native);
    }
    std::lock_guard<std::mutex> hold(s_inodeMutex);
    if (s_Inode == nullptr)
        s_Inode = new std::map<std::string, std::string>;
    (*s_Inode)[path] = key;
    return key;
}

void FreeInodeMap()
{
    std::lock_guard<std::mutex> hold(s_inodeMutex);
    delete s_Inode;
    s_Inode = nullptr;
}
} // namespace System_File

// The module registry: the core's static initialiser defines one InodeUse
// and one FileUse; a program whose initialiser lacks them still gets both
// registered by its first file call.

namespace System_File
{
namespace
{
std::atomic<bool> s_registered{false};
std::once_flag s_lazyOnce;
InodeUse* s_lazyInode = nullptr;
FileUse* s_lazyFile = nullptr;

void ShutdownFileModule()
{
    Shutdown();
}

void ReleaseLazyUses()
{
    delete s_lazyFile;
    s_lazyFile = nullptr;
    delete s_lazyInode;
    s_lazyInode = nullptr;
}
} // namespace

InodeUse::InodeUse() : ScopedUse("Quorvane::Inode", &FreeInodeMap)
{
    Quorvane::Using::DependsOn("Quorvane::File", "Quorvane::Inode");
    Quorvane::Using::DependsOn("Quorvane::Inode", "Quorvane::Memory");
    s_registered.store(true);
}

FileUse::FileUse() : ScopedUse("Quorvane::File", &ShutdownFileModule)
{
    Quorvane::Using::DependsOn("Quorvane::File", "Quorvane::Memory");
    Quorvane::Using::DependsOn("Quorvane::File", "Quorvane::ThreadLocalStorage");
    s_registered.store(true);
}

void EnsureModulesRegistered()
{
    std::call_once(s_lazyOnce,
                   []
                   {
                       if (s_registered.load())
                           return;
                       s_lazyInode = new InodeUse;
                       s_lazyFile = new FileUse;
                       // Handlers registered now run before the static objects are
                       // destroyed, so these uses end first, as static ones would.
                       std::atexit(ReleaseLazyUses);
                   });
}
} // namespace System_File
