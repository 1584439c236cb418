#include "Records/SRegCompat.h"

#include "Platform/Alias/Alias.h"
#include "Quorvane/File.h"
#include "Quorvane/Process.h"
#include "Quorvane/Util/STL_Hash.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace
{
constexpr char k_hexDigits[] = "0123456789ABCDEF";
/// Longest name a header line may give; longer names are cut.
constexpr size_t k_nameLimit = 16384 - 1;
/// Largest preference file that is read.
constexpr off_t k_fileLimit = 64 * 1024 * 1024;

bool IsPlain(unsigned char byte)
{
    return byte >= 0x20 && byte <= 0x7F && byte != '%';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

using CaseFoldLess = Quorvane::STL::CaseInsensitiveLessFn;

enum class Type
{
    none = 0,
    number = 1,
    string = 2,
    binary = 3,
};

struct Value
{
    Type type = Type::none;
    Quorvane::int32 number = 0;
    /// A string's bytes without its NUL, or the binary bytes.
    std::string bytes;
};

struct Root
{
    const char* name;
    Quorvane::Process::Folder folder;
    const char* subFolder;
};

const Root k_roots[] = {
    {"Halcyra", Quorvane::Process::Folder::SharedData, "/Halcyra"},
    {"Local Machine", Quorvane::Process::Folder::SharedData, "/Quorvane"},
    {"Current User", Quorvane::Process::Folder::Preferences, ""},
};

const Root& RootOfFlags(unsigned flags)
{
    if ((flags & SReg::k_halcyra) != 0)
        return k_roots[0];
    if ((flags & SReg::k_localMachine) != 0)
        return k_roots[1];
    return k_roots[2];
}

/// The root a saved key text begins with, by its first character.
const Root* RootOfKeyText(const std::string& keyText)
{
    switch (keyText.empty() ? '\0' : keyText[0])
    {
    case 'H':
        return &k_roots[0];
    case 'L':
        return &k_roots[1];
    case 'C':
        return &k_roots[2];
    default:
        return nullptr;
    }
}

/// The root's folder ("" when it cannot be found) followed by its sub-folder.
std::string FolderOf(const Root& root)
{
    char buffer[1024];
    if (!Quorvane::Process::FindFolder(root.folder, true, buffer, sizeof buffer))
        return std::string();
    return std::string(buffer) + root.subFolder;
}

/// The path of the file that stands at path when letter case is ignored,
/// so one file serves every spelling of its first component; path itself
/// when nothing stands there.
std::string ExistingSpelling(const std::string& path)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) == 0)
        return path;
    const size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr)
        return path;
    std::string found = path;
    while (const dirent* entry = ::readdir(listing))
        if (::strcasecmp(entry->d_name, name.c_str()) == 0)
        {
            found = folder + "/" + entry->d_name;
            break;
        }
    ::closedir(listing);
    return found;
}

std::string FilePath(const std::string& directory, const std::string& firstComponent)
{
    return ExistingSpelling(directory + "/com.quorvane." + firstComponent + ".prefs");
}

struct Registry
{
    std::mutex mutex;
    std::map<std::string, Value, CaseFoldLess> values;
    std::set<std::string, CaseFoldLess> filesRead;
};

Registry& TheRegistry()
{
    static Registry s_registry;
    return s_registry;
}

/// The whole file when it is a regular file of this user that nobody else
/// may write; otherwise false and the file counts as empty.
bool ReadOwnFile(const std::string& path, std::string& contents)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info
    {
    };
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
              (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_size <= k_fileLimit;
    if (ok)
    {
        contents.resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (done < contents.size())
        {
            const ssize_t got = ::read(fd, contents.data() + done, contents.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<size_t>(got);
        }
        contents.resize(done);
    }
    ::close(fd);
    return ok;
}

/// Adds every entry of the file whose key text is not in the table yet; the
/// first of repeated entries wins. Each header line is followed by one value
/// line, whatever its type character, so a damaged entry never shifts the
/// entries after it.
void ParseFile(const std::string& text, std::map<std::string, Value, CaseFoldLess>& values)
{
    size_t at = 0;
    while (at < text.size())
    {
        const char type = text[at++];
        const size_t nameEnd = text.find('\n', at);
        if (nameEnd == std::string::npos)
            return;
        std::string name = text.substr(at, std::min(nameEnd - at, k_nameLimit));
        at = nameEnd + 1;
        size_t consumed = 0;
        std::string bytes = SReg::UnescapeValue(text.data() + at, text.size() - at, &consumed);
        const size_t lineEnd = text.find('\n', at);
        const size_t next = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
        Value value;
        if (type == '$')
        {
            value.type = Type::string;
            // A string ends at its first NUL, as it did when it was stored.
            value.bytes = bytes.substr(0, bytes.find('\0'));
        }
        else if (type == '@')
        {
            value.type = Type::binary;
            value.bytes = std::move(bytes);
        }
        else if (type == '#')
        {
            const std::string line = text.substr(at, next - at);
            char* end = nullptr;
            errno = 0;
            const long number = std::strtol(line.c_str(), &end, 10);
            if (errno == 0 && end != line.c_str() && (*end == '\n' || *end == '\0') && number >= INT32_MIN &&
                number <= INT32_MAX)
            {
                value.type = Type::number;
                value.number = static_cast<Quorvane::int32>(number);
            }
        }
        at = next;
        if (value.type != Type::none && !name.empty())
            values.emplace(std::move(name), std::move(value));
    }
}

/// Where a value lives; empty key text when the names are refused.
struct Location
{
    std::string keyText;
    std::string filePath;
};

Location Locate(const char* keyPath, const char* valueName, unsigned flags)
{
    Location location;
    if (keyPath == nullptr || valueName == nullptr || *keyPath == '\0' || *valueName == '\0' ||
        std::strchr(keyPath, '\n') != nullptr || std::strchr(valueName, '\n') != nullptr)
        return location;
    const std::string path = keyPath;
    const std::string first = path.substr(0, path.find('\\'));
    // The first component becomes part of a file name: it must not be empty
    // or lead into another folder.
    if (first.empty() || first.find('/') != std::string::npos)
        return location;
    const Root& root = RootOfFlags(flags);
    const std::string folder = FolderOf(root);
    if (folder.empty())
        return location;
    location.keyText = std::string(root.name) + "\\" + path + "\\" + valueName;
    location.filePath = FilePath(folder, first);
    return location;
}

/// The value's record, reading its file first when it has not been read;
/// null when there is none. The registry lock is held.
Value* Lookup(Registry& registry, const Location& location)
{
    auto found = registry.values.find(location.keyText);
    if (found != registry.values.end())
        return &found->second;
    if (registry.filesRead.insert(location.filePath).second)
    {
        std::string contents;
        if (ReadOwnFile(location.filePath, contents))
            ParseFile(contents, registry.values);
    }
    found = registry.values.find(location.keyText);
    return found == registry.values.end() ? nullptr : &found->second;
}

bool Store(const char* keyPath, const char* valueName, unsigned flags, Value value)
{
    const Location location = Locate(keyPath, valueName, flags);
    if (location.keyText.empty())
        return false;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    Lookup(registry, location);
    registry.values[location.keyText] = std::move(value);
    return true;
}

/// A copy of the value when it exists and has the type.
bool Fetch(const char* keyPath, const char* valueName, unsigned flags, Type type, Value& out)
{
    const Location location = Locate(keyPath, valueName, flags);
    if (location.keyText.empty())
        return false;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const Value* value = Lookup(registry, location);
    if (value == nullptr || value->type != type)
        return false;
    out = *value;
    return true;
}

bool WriteAll(Quorvane::File::StreamRecord* file, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        const int chunk = static_cast<int>(std::min<size_t>(text.size() - done, 1 << 20));
        if (!Quorvane::File::Write(file, text.data() + done, chunk))
            return false;
        done += static_cast<size_t>(chunk);
    }
    return true;
}

/// Replaces the file by one holding text: written under a temporary name in
/// the same folder, committed to the device and renamed over the old file,
/// so the file holds either all old or all new values at every moment.
bool ReplaceFile(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".new";
    Quorvane::File::Delete(temporary.c_str());
    Quorvane::File::StreamRecord* file = nullptr;
    if (!Quorvane::File::Open(temporary.c_str(),
                              Quorvane::File::Mode::write | Quorvane::File::Mode::create |
                                  Quorvane::File::Mode::exclusive,
                              file))
        return false;
    bool ok = ::chmod(temporary.c_str(), 0600) == 0 && WriteAll(file, text) && Quorvane::File::Flush(file);
    ok = Quorvane::File::Close(file) && ok;
    // The core's move never replaces a file, and replacing is the point here.
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        Quorvane::File::Delete(temporary.c_str());
    return ok;
}

/// Copies the text into the buffer, cut to size - 1 characters and a NUL.
void CopyCut(const std::string& text, char* buffer, Quorvane::uint32 size)
{
    if (buffer == nullptr || size == 0)
        return;
    const size_t count = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
}

/// One preference file being saved.
struct PendingFile
{
    std::string path;
    std::string text;
    bool holdsValue = false;
    std::vector<std::string> keys;
};
} // namespace

namespace SReg
{
std::string EscapeValue(const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(size + 2);
    bool inRun = false;
    for (size_t i = 0; i < size; ++i)
    {
        const unsigned char byte = bytes[i];
        if (!inRun)
        {
            if (byte == '%')
                out += "%%";
            else if (IsPlain(byte))
                out += static_cast<char>(byte);
            else
            {
                out += '%';
                out += k_hexDigits[byte >> 4];
                out += k_hexDigits[byte & 15];
                inRun = true;
            }
        }
        else if (IsPlain(byte) && (i + 1 == size || IsPlain(bytes[i + 1])))
        {
            out += '%';
            out += static_cast<char>(byte);
            inRun = false;
        }
        else
        {
            out += k_hexDigits[byte >> 4];
            out += k_hexDigits[byte & 15];
        }
    }
    if (inRun)
        out += '%';
    out += '\n';
    return out;
}

std::string UnescapeValue(const char* text, size_t size, size_t* consumed)
{
    std::string out;
    bool inRun = false;
    size_t digits = 0;
    int high = 0;
    size_t i = 0;
    for (; i < size && text[i] != '\n'; ++i)
    {
        const char c = text[i];
        if (c == '%')
        {
            if (inRun && digits == 0)
                out += '%';
            inRun = !inRun;
            digits = 0;
        }
        else if (!inRun)
            out += c;
        else if (digits++ % 2 == 0)
            high = HexValue(c);
        else
            out += static_cast<char>((high << 4) | HexValue(c));
    }
    if (consumed != nullptr)
        *consumed = i < size ? i + 1 : i;
    return out;
}
} // namespace SReg

bool SRegSetValueNumber(const char* keyPath, const char* valueName, Quorvane::int32 number, unsigned flags)
{
    Value value;
    value.type = Type::number;
    value.number = number;
    return Store(keyPath, valueName, flags, std::move(value));
}

bool SRegSetValueString(const char* keyPath, const char* valueName, const char* text, unsigned flags)
{
    Value value;
    value.type = Type::string;
    value.bytes = text == nullptr ? "" : text;
    return Store(keyPath, valueName, flags, std::move(value));
}

bool SRegSaveData(const char* keyPath, const char* valueName, const void* data, Quorvane::uint32 size,
                  unsigned flags)
{
    if (data == nullptr && size != 0)
        return false;
    Value value;
    value.type = Type::binary;
    value.bytes.assign(static_cast<const char*>(data), size);
    return Store(keyPath, valueName, flags, std::move(value));
}

bool SRegSetValueAlias(const char* keyPath, const char* valueName, const char* path, unsigned flags)
{
    std::vector<unsigned char> record;
    if (!Alias::MakeRecord(path, record) || record.empty())
        return false;
    return SRegSaveData(keyPath, valueName, record.data(), static_cast<Quorvane::uint32>(record.size()),
                        flags);
}

bool SRegQueryValueNumber(const char* keyPath, const char* valueName, Quorvane::int32& number, unsigned flags)
{
    Value value;
    if (!Fetch(keyPath, valueName, flags, Type::number, value))
        return false;
    number = value.number;
    return true;
}

bool SRegQueryValueStringCopy(const char* keyPath, const char* valueName, char* buffer, Quorvane::uint32 size,
                              unsigned flags)
{
    Value value;
    if (!Fetch(keyPath, valueName, flags, Type::string, value))
        return false;
    CopyCut(value.bytes, buffer, size);
    return true;
}

bool SRegQueryValueBinary(const char* keyPath, const char* valueName, void* buffer, Quorvane::uint32 size,
                          Quorvane::uint32* outSize, unsigned flags)
{
    Value value;
    if (!Fetch(keyPath, valueName, flags, Type::binary, value))
        return false;
    const auto stored = static_cast<Quorvane::uint32>(value.bytes.size());
    if (buffer != nullptr && size > 0)
    {
        const Quorvane::uint32 count = std::min(size, stored);
        std::memcpy(buffer, value.bytes.data(), count);
        if (outSize != nullptr)
            *outSize = count;
    }
    else if (outSize != nullptr)
        *outSize = stored;
    return true;
}

bool SRegQueryValueAlias(const char* keyPath, const char* valueName, char* buffer, Quorvane::uint32 size,
                         unsigned flags)
{
    Value value;
    if (!Fetch(keyPath, valueName, flags, Type::binary, value))
        return false;
    std::string path;
    if (!Alias::ResolveRecord(value.bytes.data(), value.bytes.size(), path))
        return false;
    CopyCut(path, buffer, size);
    return true;
}

bool SRegDeleteValue(const char* keyPath, const char* valueName, unsigned flags)
{
    const Location location = Locate(keyPath, valueName, flags);
    if (location.keyText.empty())
        return false;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The file is read first: a value only on disk must be dropped from it by
    // the next save, which it can only be once the file counts as loaded.
    if (Value* value = Lookup(registry, location))
        *value = Value();
    else
        registry.values[location.keyText] = Value();
    return true;
}

bool SRegSaveAll()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::map<std::string, PendingFile, CaseFoldLess> files;
    for (const auto& [keyText, value] : registry.values)
    {
        const size_t first = keyText.find('\\');
        const size_t second = first == std::string::npos ? first : keyText.find('\\', first + 1);
        const Root* root = RootOfKeyText(keyText);
        if (second == std::string::npos || root == nullptr)
            continue;
        const std::string fileKey = keyText.substr(0, second);
        auto [pending, isNew] = files.try_emplace(fileKey);
        if (isNew)
        {
            const std::string folder = FolderOf(*root);
            if (!folder.empty())
            {
                pending->second.path = FilePath(folder, keyText.substr(first + 1, second - first - 1));
                // The shared folders hold values that later runs install into
                // and erase: they are the user's alone.
                if (*root->subFolder != '\0' && Quorvane::File::CreateDirectory(folder.c_str(), true))
                    ::chmod(folder.c_str(), 0700);
            }
        }
        PendingFile& file = pending->second;
        file.keys.push_back(keyText);
        if (file.path.empty())
            continue;
        if (value.type == Type::number)
        {
            file.text += "#" + keyText + "\n" + std::to_string(value.number) + "\n";
            file.holdsValue = true;
        }
        else if (value.type == Type::string || value.type == Type::binary)
        {
            file.text += (value.type == Type::string ? "$" : "@") + keyText + "\n";
            file.text += SReg::EscapeValue(value.bytes.data(), value.bytes.size());
            file.holdsValue = true;
        }
    }

    bool allSaved = true;
    std::set<std::string, CaseFoldLess> keep;
    std::set<std::string, CaseFoldLess> keepFiles;
    for (const auto& [fileKey, file] : files)
    {
        bool saved = !file.path.empty();
        if (saved && file.holdsValue)
            saved = ReplaceFile(file.path, file.text);
        else if (saved && Quorvane::File::Exists(file.path.c_str()) != Quorvane::File::k_kindNone)
            saved = Quorvane::File::Delete(file.path.c_str());
        if (!saved)
        {
            allSaved = false;
            keep.insert(file.keys.begin(), file.keys.end());
            keepFiles.insert(file.path);
        }
    }
    for (auto it = registry.values.begin(); it != registry.values.end();)
        it = keep.count(it->first) != 0 ? std::next(it) : registry.values.erase(it);
    for (auto it = registry.filesRead.begin(); it != registry.filesRead.end();)
        it = keepFiles.count(*it) != 0 ? std::next(it) : registry.filesRead.erase(it);
    return allSaved;
}
