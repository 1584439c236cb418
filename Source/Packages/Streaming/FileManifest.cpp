// The manifest items, the version-2 reader, finalising and the queries of
// ManifestInfo.

#include "Packages/Streaming/FileManifest.h"

#include "Packages/Streaming/FileManifestRead.h"
#include "Packages/Streaming/StreamingStatistics.h"
#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Streaming.h"
#include "Quorvane/String.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace Quorvane::Streaming
{
using System_Streaming::TagIs;
using System_Streaming::ToInt32;
using System_Streaming::ToInt64;

// ---------------------------------------------------------------------------
// Items

namespace Manifests
{
// An item with no tags of its own takes none: false makes the reader loop try the tag as the start
// of a new item instead.
bool ManifestItem::HandleTag(const char*, const char*)
{
    return false;
}

// Returns true once the tag is stored and false to hand it back to the reader loop. Repeated tags
// overwrite the earlier value, except validserver, which collects. path and transportitem hold ids
// at this stage; FinalizeManifestItems resolves them, so the items they name may stand further
// down in the manifest.
bool FileItem::HandleTag(const char* tag, const char* value)
{
    if (TagIs(tag, "name"))
        name = value;
    else if (TagIs(tag, "size"))
        size = ToInt64(value);
    else if (TagIs(tag, "fileversion"))
        fileversion = value;
    else if (TagIs(tag, "flags"))
        flags = static_cast<uint32>(ToInt32(value));
    else if (TagIs(tag, "path"))
        path = value;
    else if (TagIs(tag, "transportitem"))
        transportitem = value;
    else if (TagIs(tag, "validserver"))
        validserver.push_back(value);
    else
        return false;
    return true;
}

ServerItem::ServerItem() : usageSlots{{0, 100}} {}

// The atomic members have no copy constructor, so copying goes through the assignment operator,
// which moves their values over by load and store. A new field must be added there or copies lose
// it.
ServerItem::ServerItem(const ServerItem& other) : ManifestItem(other)
{
    *this = other;
}

// The two atomics are each read and written on their own and the other fields are plain copies, so
// the whole is no single snapshot: nobody may change either item meanwhile.
ServerItem& ServerItem::operator=(const ServerItem& other)
{
    m_id = other.m_id;
    location = other.location;
    timeslotid = other.timeslotid;
    usageSlots = other.usageSlots;
    pickCount.store(other.pickCount.load());
    candeactivate = other.candeactivate;
    maxretry = other.maxretry;
    active.store(other.active.load());
    return *this;
}

// timeslotid collects one id per line; the slots themselves are merged in by FinalizeManifestItems
// once all of them are known.
bool ServerItem::HandleTag(const char* tag, const char* value)
{
    if (TagIs(tag, "location"))
    {
        location = value;
        // A refused source fails the read at this line (see the reader loop).
        System_Streaming::CheckSourceLocation("ManifestInfo", location);
    }
    else if (TagIs(tag, "timeslotid"))
        timeslotid.push_back(value);
    else if (TagIs(tag, "maxretry"))
        maxretry = ToInt32(value);
    else if (TagIs(tag, "candeactivate"))
        candeactivate = ToInt32(value);
    else
        return false;
    return true;
}

bool ServerPathItem::HandleTag(const char* tag, const char* value)
{
    if (!TagIs(tag, "path"))
        return false;
    path = value;
    return true;
}

bool TimeslotItem::HandleTag(const char* tag, const char* value)
{
    if (TagIs(tag, "starttime"))
        starttime = ParseTimestamp(value);
    else if (TagIs(tag, "endtime"))
        endtime = ParseTimestamp(value);
    else if (TagIs(tag, "usage"))
        usage = ToInt32(value);
    else
        return false;
    return true;
}

// The sizes are stored unchecked, since either tag may come first; FinalizeManifestItems compares
// them when both are known.
bool TransportItem::HandleTag(const char* tag, const char* value)
{
    if (TagIs(tag, "md5size"))
        md5size = ToInt32(value);
    else if (TagIs(tag, "splitsize"))
        splitsize = ToInt32(value);
    else
        return false;
    return true;
}

// The parameter is called text here because value is the field it fills.
bool ParameterItem::HandleTag(const char* tag, const char* text)
{
    if (!TagIs(tag, "value"))
        return false;
    value = text;
    return true;
}
} // namespace Manifests

ManifestRandomNumberGenerator::ManifestRandomNumberGenerator()
{
    // Seeds the C library's generator, which the whole process shares, so constructing another
    // object restarts the sequence for every user of rand.
    std::srand(static_cast<unsigned int>(std::time(nullptr)));
}

uint64 ManifestRandomNumberGenerator::Next(uint64 n)
{
    // The result lies in 0 to n - 1: a rand of 17 with n = 5 gives 2. For n = 0 it is 0 rather
    // than a division by zero, so a caller must check for an empty list before using it as an
    // index.
    return n == 0 ? 0 : static_cast<uint64>(std::rand()) % n;
}

// ---------------------------------------------------------------------------
// The instance

std::atomic<ManifestInfo*> ManifestInfo::ms_ManifestInfo{nullptr};

namespace
{
/// Guards the creation of the instance: two download threads may be first.
std::mutex s_createMutex;
} // namespace

// Creates the instance on first use. The usual call costs one atomic load; the mutex is taken only
// while no instance is seen.
ManifestInfo* ManifestInfo::Get()
{
    ManifestInfo* info = ms_ManifestInfo.load(std::memory_order_acquire);
    if (info != nullptr)
        return info;
    std::lock_guard<std::mutex> hold(s_createMutex);
    // Looks again under the lock, because another thread may have created the instance between the
    // first load and getting the mutex.
    info = ms_ManifestInfo.load(std::memory_order_acquire);
    if (info == nullptr)
    {
        info = new ManifestInfo();
        // The release store pairs with the acquire load above: a thread that sees the pointer also
        // sees the finished constructor's writes.
        ms_ManifestInfo.store(info, std::memory_order_release);
    }
    return info;
}

// The pointer is cleared as the instance is taken out, so a second call deletes null, which does
// nothing, and a later Get builds a new, empty instance. Item pointers handed out before are dead
// afterwards, so readers and download threads must be done.
void ManifestInfo::Shutdown()
{
    std::lock_guard<std::mutex> hold(s_createMutex);
    delete ms_ManifestInfo.exchange(nullptr);
}

namespace
{
constexpr System_Streaming::ReaderTexts k_texts{
    "ManifestInfo",
    "Manifests::ReadDirectFile - LoadFile failed",
    "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed",
    "FileManifest::ReadIndirectFile - DownloadURL failed - %s",
    "FileManifest::ReadIndirectFile - DownloadURL failed with no error",
};

// A free function, because the shared readers take a plain callback without an object; the text
// therefore lands in the instance Get returns.
bool Parse(char* text, unsigned int length)
{
    return ManifestInfo::Get()->ReadDirectFileFromBuffer(text, length);
}

void Push(int code, const char* text)
{
    Quorvane::File::AddToLastErrorStack(code, text, k_errorCategory);
}

/// Reads a manifest that another names: downloaded for http://, loaded
/// otherwise (file:// is a local path too).
bool ReadNamed(ManifestInfo& info, const std::string& name)
{
    if (HasScheme(name.c_str(), k_UNC_HTTP))
        return info.ReadIndirectFile(name.c_str());
    // The direct reader gets a bare path, so the scheme's characters are stepped over.
    if (HasScheme(name.c_str(), k_UNC_FILE))
        return info.ReadDirectFile(name.c_str() + k_UNC_SchemeLength);
    return info.ReadDirectFile(name.c_str());
}
} // namespace

// Reads the top manifest and, only if that worked, resolves the ids. Manifests named inside it go
// through the Read methods and not through here, so finalising runs once, after all of them are
// in. A null path counts as success and reads nothing.
bool ManifestInfo::Initialize(const char* pathOrURL)
{
    if (pathOrURL == nullptr)
        return true;
    ManifestInfo* info = Get();
    const bool read = HasScheme(pathOrURL, k_UNC_HTTP) ? info->ReadIndirectFile(pathOrURL)
                                                       : info->ReadDirectFile(pathOrURL);
    return read && info->FinalizeManifestItems();
}

bool ManifestInfo::ReadDirectFile(const char* path)
{
    return System_Streaming::ReadManifestFile(path, k_texts, &Parse);
}

bool ManifestInfo::ReadIndirectFile(const char* url)
{
    return System_Streaming::ReadManifestURL(url, k_texts, &Parse);
}

// The end passed on is one past the terminating zero, so the splitter sees the terminator as part
// of the range: "name" gives line + 5. A null line gives false.
bool ManifestInfo::GetItemTag(char* line, char*& value, char*& tag, unsigned int& consumed)
{
    return line != nullptr &&
           System_Streaming::SplitManifestLine(line, line + strlen(line) + 1, value, tag, consumed, true);
}

// Trims in place and returns a pointer into the same buffer: "  a b\r\n" becomes "a b", with inner
// blanks kept. The text must be writable and not null, and the returned pointer is not one to
// free. For text of blanks only, the first loop stops at the terminator and the result is empty.
char* ManifestInfo::StripWhitespace(char* text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (blank(*text))
        ++text;
    size_t length = strlen(text);
    while (length > 0 && blank(text[length - 1]))
        text[--length] = '\0';
    return text;
}

// For each line the lambda returns no value to go on with the next line, or a bool that ends the
// read with that result. Tags are tried in a fixed order: version and the manifest inclusions,
// then the item opened last, then the tags that open an item.
bool ManifestInfo::ReadDirectFileFromBuffer(char* text, unsigned int length)
{
    // The item that following lines fill. It points into one of the maps, and a nested manifest
    // may add entries while it is held, so the maps must be of a kind that does not move elements
    // on insertion. Being local, it survives an inclusion: lines after a manifest line still go to
    // the item opened before it.
    Manifests::ManifestItem* current = nullptr;
    return System_Streaming::ForEachManifestLine(
        text, length, true, "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed",
        [this, &current](char* tag, char* value, char* rest, unsigned int restLength) -> std::optional<bool>
        {
            value = StripWhitespace(value);
            // The tag can be null, so it is trimmed only when there is one; HandleBaseTag turns a
            // null tag into a failed read.
            if (tag != nullptr)
                tag = StripWhitespace(tag);
            if (TagIs(tag, "version"))
            {
                m_version = ToInt32(value);
                // Version 1 has its own reader: it gets everything after this line, and its result
                // ends the read here.
                if (m_version == 1)
                    return FileManifest::ReadDirectFileFromBuffer(rest, restLength);
                return std::nullopt;
            }
            if (TagIs(tag, "manifest"))
            {
                // A named manifest that cannot be read is passed over, unless
                // it was refused: a refusal fails every read above it.
                if (!ReadNamed(*this, value) && m_context.hardFailure)
                    return false;
                return std::nullopt;
            }
            if (TagIs(tag, "manifest_partial"))
            {
                // The rest of the manifest lies on a server chosen now; with
                // no server to take it from the read fails.
                const std::string location = GetRandomServerLocation({});
                // Location and value are joined as they stand, without adding a separator, so one
                // of the two has to bring it.
                if (location.empty() || !ReadNamed(*this, location + value))
                {
                    Push(20, "ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
                    return false;
                }
                return std::nullopt;
            }
            // The open item is asked first; only a tag it does not know can close it and open
            // another.
            if (current != nullptr && current->HandleTag(tag, value))
            {
                // An item reports a tag as handled even when its content was refused, so the flag
                // is what stops the read.
                if (m_context.hardFailure)
                    return false;
                return std::nullopt;
            }
            current = HandleBaseTag(tag, value);
            if (current == nullptr)
            {
                // After a refusal the general parse message is left out, so it does not cover the
                // more exact reason.
                if (!m_context.hardFailure)
                    Push(0, "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
                return false;
            }
            return std::nullopt;
        });
}

// Opens the item a line names and returns it for the lines below. An id that already exists is
// reset, so the later entry replaces the earlier one whole. Null means an unknown tag, an empty
// file name or a refused path.
Manifests::ManifestItem* ManifestInfo::HandleBaseTag(const char* tag, const char* value)
{
    if (tag == nullptr)
        return nullptr;
    if (TagIs(tag, "file"))
    {
        if (*value == '\0')
            return nullptr;
        const std::string localPath = System_File::GetLocalPath(value);
        if (!System_Streaming::CheckFilePath("ManifestInfo", localPath))
            return nullptr;
        // Files are keyed by the inode of their local path, not by the name in the manifest, so
        // the lookups that take an inodeKey need a key made by the same conversion. The name as
        // written is kept in m_id.
        FileItem& item = m_files[System_File::GetInode(localPath)];
        // Without the reset a repeated file would keep old fields, and its validserver list would
        // grow with each entry.
        item = FileItem();
        item.m_id = value;
        item.localPath = localPath;
        return &item;
    }
    // One generic lambda serves the maps of different item types; they share the base class, which
    // is all the reader loop needs. Unlike a file, these items accept an empty id.
    auto fresh = [value](auto& map) -> Manifests::ManifestItem*
    {
        auto& item = map[value];
        item = std::remove_reference_t<decltype(item)>();
        item.m_id = value;
        return &item;
    };
    if (TagIs(tag, "server"))
        return fresh(m_servers);
    if (TagIs(tag, "serverpath"))
        return fresh(m_serverPaths);
    if (TagIs(tag, "timeslot"))
        return fresh(m_timeslots);
    if (TagIs(tag, "transport"))
        return fresh(m_transports);
    if (TagIs(tag, "parameter"))
        return fresh(m_parameters);
    return nullptr;
}

// Turns the ids collected while reading into paths, pointers and slots. It goes on after a
// problem, so one run reports as much as it can, and returns false at the end. File paths must
// still be ids when it runs, since it overwrites them with the resolved text.
bool ManifestInfo::FinalizeManifestItems()
{
    bool result = true;
    // A transport that cannot be mapped onto MD5 blocks and pieces would
    // make reads that copy unverified bytes: it is refused here.
    for (const auto& [id, transport] : m_transports)
    {
        // With both sizes above zero, a piece must hold whole MD5 blocks: split 900 with md5 300
        // passes, split 1000 leaves a remainder of 100 and is refused. A size of zero skips the
        // comparison.
        if (transport.md5size < 0)
        {
            Push(0, String::QuickFormat<1024>(
                        "ManifestInfo::FinalizeManifestItems - Transport %s: md5 size %d is "
                        "negative",
                        id.c_str(), static_cast<int>(transport.md5size)));
            result = false;
        }
        else if (transport.splitsize > 0 && transport.md5size > 0 &&
                 transport.splitsize % transport.md5size != 0)
        {
            Push(0,
                 String::QuickFormat<1024>(
                     "ManifestInfo::FinalizeManifestItems - Transport %s: split size %d "
                     "is not a multiple of md5 size %d",
                     id.c_str(), static_cast<int>(transport.splitsize), static_cast<int>(transport.md5size)));
            result = false;
        }
    }
    for (auto& [key, file] : m_files)
    {
        if (file.size < 0)
        {
            Push(0, String::QuickFormat<1024>("ManifestInfo::FinalizeManifestItems - File %s has no size",
                                              file.m_id.c_str()));
            result = false;
            continue;
        }
        // Size zero stands for a folder: it is created on disk and needs neither path nor
        // transport. The listing queries leave such entries out.
        if (file.size == 0)
        {
            Quorvane::File::CreateDirectory(file.localPath.c_str(), false);
            continue;
        }
        // Replaces the server path id with the text of that item. An id nobody defined fails the
        // result but leaves the field as it was; an empty one is fine.
        if (!file.path.empty())
        {
            const auto found = m_serverPaths.find(file.path);
            if (found != m_serverPaths.end())
                file.path = found->second.path;
            else
                result = false;
        }
        // Cleared first, so a file whose transport id is now empty or unknown does not keep an
        // earlier pointer. The pointer refers into m_transports and lives only as long as that
        // entry.
        file.transport = nullptr;
        if (!file.transportitem.empty())
        {
            // An unknown transport is an error only above version 1; in a version 1 manifest the
            // file simply stays without one.
            const auto found = m_transports.find(file.transportitem);
            if (found != m_transports.end())
                file.transport = &found->second;
            else if (m_version > 1)
                result = false;
        }
    }
    for (auto& [id, server] : m_servers)
    {
        // Done after reading, so a server may name a slot that is defined below it. An unknown
        // slot fails the result, but the server's other slots are still inserted.
        for (const std::string& slotId : server.timeslotid)
        {
            const auto found = m_timeslots.find(slotId);
            if (found != m_timeslots.end())
                server.InsertTimeslot(found->second);
            else
                result = false;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Storing

void ManifestInfo::SetFileItem(const std::string& inodeKey, const FileItem& item)
{
    // Stores a copy, then links it to a transport and a server path of the same id as the file, if
    // they exist. Those must therefore be stored before the file. The links are ids, which
    // FinalizeManifestItems has yet to resolve.
    FileItem& stored = m_files[inodeKey];
    stored = item;
    if (m_transports.count(stored.m_id) != 0)
        stored.transportitem = stored.m_id;
    if (m_serverPaths.count(stored.m_id) != 0)
        stored.path = stored.m_id;
}

void ManifestInfo::SetServerItem(const std::string& id, const ServerItem& item)
{
    // Overwrites the whole entry, pick count and active flag included. The item brings its own
    // m_id, which is not taken from the key.
    m_servers[id] = item;
}

void ManifestInfo::SetServerPathItem(const std::string& id, const std::string& path)
{
    Manifests::ServerPathItem& stored = m_serverPaths[id];
    stored.m_id = id;
    stored.path = path;
}

void ManifestInfo::SetTransportInfo(const std::string& id, const TransportItem& item)
{
    // Updates the entry in place, so file items that already point to this transport see the new
    // sizes.
    TransportItem& stored = m_transports[id];
    stored.m_id = id;
    stored.md5size = item.md5size;
    stored.splitsize = item.splitsize;
}

void ManifestInfo::SetParameter(const std::string& name, const std::string& text)
{
    Manifests::ParameterItem& stored = m_parameters[name];
    stored.m_id = name;
    stored.value = text;
}

void ManifestInfo::SetParameter(const std::string& name, int value)
{
    // Numbers are kept as text, so GetParameter gives "250" for 250.
    SetParameter(name, std::to_string(value));
}

// Changes only the id. The resolved transport pointer stays what it was until
// FinalizeManifestItems runs again. An unknown key is ignored.
void ManifestInfo::UpdateFileTransport(const std::string& inodeKey, const std::string& text)
{
    if (FileItem* item = GetFileItem(inodeKey))
        item->transportitem = text;
}

void ManifestInfo::UpdateFilePath(const std::string& inodeKey, const std::string& text)
{
    if (FileItem* item = GetFileItem(inodeKey))
        item->path = text;
}

// Pointers from GetFileItem to this entry are dead afterwards. A key that is not there does
// nothing.
void ManifestInfo::RemoveFileInfo(const std::string& inodeKey)
{
    m_files.erase(inodeKey);
}

// ---------------------------------------------------------------------------
// Queries

ManifestInfo::FileItem* ManifestInfo::GetFileItem(const std::string& inodeKey)
{
    const auto found = m_files.find(inodeKey);
    return found == m_files.end() ? nullptr : &found->second;
}

// Walks all files, since they are not keyed by id, and returns the first match in map order,
// ignoring case. GetFileItem is the direct lookup when the inode key is known.
ManifestInfo::FileItem* ManifestInfo::GetFileItemById(const std::string& text)
{
    for (auto& [key, item] : m_files)
        if (String::EqualI(item.m_id.c_str(), text.c_str()))
            return &item;
    return nullptr;
}

// Null both for an unknown file and for a file without a transport; a caller that must tell them
// apart needs GetFileItem.
const ManifestInfo::TransportItem* ManifestInfo::GetTransportItem(const std::string& inodeKey)
{
    const FileItem* item = GetFileItem(inodeKey);
    return item == nullptr ? nullptr : item->transport;
}

const ManifestInfo::TransportItem* ManifestInfo::GetTransportItemById(const std::string& id)
{
    const auto found = m_transports.find(id);
    return found == m_transports.end() ? nullptr : &found->second;
}

ManifestInfo::ServerItem* ManifestInfo::GetServerItem(const std::string& id)
{
    const auto found = m_servers.find(id);
    return found == m_servers.end() ? nullptr : &found->second;
}

// An absent parameter and one with empty text look the same to the caller.
std::string ManifestInfo::GetParameter(const std::string& name) const
{
    const auto found = m_parameters.find(name);
    return found == m_parameters.end() ? std::string() : found->second.value;
}

// Lists the names of files directly in the folder. A path that cannot be made absolute gives an
// empty list.
std::vector<std::string> ManifestInfo::GetFileList(const char* folder)
{
    std::vector<std::string> names;
    char absolute[1024];
    if (!Quorvane::File::MakeAbsolutePath(folder, absolute, sizeof absolute, false))
        return names;
    // The comparison below is on whole folder text, so the folder gets the same form as the split
    // paths: a closing separator and native separators. With folder "/x/Data/", "/x/Data/a.bin"
    // yields "a.bin", while "/x/Data/sub/b.bin" has another folder part and is left out.
    String::ForceTrailingSeparator(absolute, sizeof absolute, '/');
    String::MakeNativePath(absolute, absolute, sizeof absolute);
    for (const auto& [key, item] : m_files)
    {
        if (item.size <= 0)
            continue;
        char dir[1024];
        char name[1024];
        String::SplitPath(item.localPath.c_str(), dir, sizeof dir, name, sizeof name);
        if (String::EqualI(dir, absolute))
            names.push_back(name);
    }
    return names;
}

std::vector<std::string> ManifestInfo::GetFileListWithPath()
{
    std::vector<std::string> paths;
    for (const auto& [key, item] : m_files)
        if (item.size > 0)
            paths.push_back(item.localPath);
    return paths;
}

// Hands each entry that is not a folder to the callback; the first false from it ends the walk and
// is returned.
bool ManifestInfo::IterateAll(IterateCallback callback, void* param)
{
    for (auto& [key, item] : m_files)
    {
        if (item.size == 0)
            continue;
        // Kept in the item because the callback gets raw character pointers, which a temporary
        // string would not outlive. This writes to the stored items, so the walk is not read-only.
        // Path and name are joined without a separator.
        item.remotePath = item.path + item.name;
        const IterateItem handed{item.localPath.c_str(), item.remotePath.c_str(), item.flags, item.size};
        if (!callback(handed, param))
            return false;
    }
    return true;
}

// Appends id, pick count and active flag for each server picked at least once: an active "eu1"
// with three picks adds ",eu1,3,1".
std::string ManifestInfo::GetBandwidthDataString()
{
    std::string text = StreamingX::Statistics::ms_stats.GetDownloadSpeedString();
    for (const auto& [id, server] : m_servers)
    {
        const int32 picks = server.pickCount.load();
        if (picks > 0)
            text += String::QuickFormat<1100>(",%s,%d,%d", id.c_str(), static_cast<int>(picks),
                                              server.active.load() ? 1 : 0)
                        .c_str();
    }
    return text;
}

// ---------------------------------------------------------------------------
// The version-1 forwarders and the preload delay

namespace FileManifest
{
// Its construction seeds rand before main uses it.
ManifestRandomNumberGenerator gManifestRandomNumberGenerator;

// The forwarders in this namespace work on the same instance, so both interfaces see the same
// items.
bool Initialize(const char* pathOrURL)
{
    return ManifestInfo::Initialize(pathOrURL);
}

std::vector<std::string> GetFileList(const char* folder)
{
    return ManifestInfo::Get()->GetFileList(folder);
}

std::vector<std::string> GetFileListWithPath()
{
    return ManifestInfo::Get()->GetFileListWithPath();
}

bool IterateAll(ManifestInfo::IterateCallback callback, void* param)
{
    return ManifestInfo::Get()->IterateAll(callback, param);
}

std::string GetBandwidthDataString()
{
    return ManifestInfo::Get()->GetBandwidthDataString();
}

uint32 GetBGPreloadSleep()
{
    return Quorvane::Streaming::GetBGPreloadSleep();
}

// Derives the delay from x, falling as x grows, and keeps it within 1 to 1000: 100000 gives 250,
// 10 gives 2500000 and is cut to 1000, 30000000 gives 0 and is raised to 1. Zero is ignored, which
// also avoids the division by it.
void SetDefaultBgPreloadSleep(uint32 x)
{
    if (x == 0)
        return;
    uint32 sleep = 25000000u / x;
    sleep = sleep < 1 ? 1 : sleep > 1000 ? 1000 : sleep;
    Quorvane::Streaming::SetBGPreloadSleep(sleep);
}
} // namespace FileManifest

// Reads the setting anew on each call, so a change takes effect at once. An absent or empty
// parameter gives 100, a negative one 0, which keeps the unsigned result from becoming huge.
uint32 GetBGPreloadSleep()
{
    const std::string value = ManifestInfo::Get()->GetParameter("bgpreloadsleep");
    if (value.empty())
        return 100;
    const int32 sleep = ToInt32(value.c_str());
    return sleep < 0 ? 0 : static_cast<uint32>(sleep);
}

// Stored as an ordinary parameter, the same one a manifest can set, so whichever is written last
// counts.
void SetBGPreloadSleep(uint32 milliseconds)
{
    ManifestInfo::Get()->SetParameter("bgpreloadsleep", std::to_string(milliseconds));
}
} // namespace Quorvane::Streaming
