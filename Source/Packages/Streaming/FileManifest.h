// Private header of streaming: the manifest items and the process-wide
// ManifestInfo that holds them, filled from manifests of both versions.
//
// Version 2 is the item format: lines of "tag=value"; a base tag ("file",
// "server", "serverpath", "timeslot", "transport", "parameter") opens an
// item and the lines after it set the item's fields. Version 1 is the direct
// format (FileManifest, SourceManifest and the transport manifest, see
// FileManifestVersion1.cpp): top-level tags and one ";"-separated line per
// file. A version-2 text whose "version" is 1 hands the rest of itself to the
// version-1 reader, so ManifestInfo::Initialize reads both.
//
// Manifests come from outside (a local file or an http:// download), so the
// readers refuse what would let one reach beyond its place: nesting deeper
// than k_maxManifestDepth, texts above k_maxManifestSize, files outside the
// folder the manifests are read in, and file:// sources in a manifest that
// was downloaded (or named by one that was).
//
// Reading happens on one thread before the download threads start; after
// that the maps are only read, except for the server pick counts and active
// flags (atomics) and the file remote paths written by IterateAll. Lookups
// return pointers into the maps, valid until Shutdown.
#pragma once

#include "Quorvane/Time.h"
#include "Quorvane/Types.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace Quorvane::Streaming
{
/// The schemes of remote paths (compared without regard to case).
constexpr char k_UNC_HTTP[] = "http://";
constexpr char k_UNC_FILE[] = "file://";
constexpr unsigned int k_UNC_SchemeLength = 7;
/// Deepest nesting of manifests naming manifests; the top-level read is 1.
constexpr int k_maxManifestDepth = 8;
/// Largest manifest text in bytes.
constexpr unsigned int k_maxManifestSize = 16u * 1024 * 1024;
/// The server-path id that version-1 "source" lines fill.
constexpr char k_version1BasePath[] = "old-version1-base";
/// Error-stack categories of streaming and of its HTTP reads.
constexpr int k_errorCategory = 20;
constexpr int k_httpErrorCategory = 21;

/// True when text begins with scheme, compared without regard to case.
bool HasScheme(const char* text, const char* scheme);

namespace Manifests
{
/// The base of every item: the id given on the line that opened it (file
/// and server items; empty for the others).
class ManifestItem
{
public:
    virtual ~ManifestItem() = default;
    /// Takes one tag line; false when the tag is not one of this item's.
    virtual bool HandleTag(const char* tag, const char* value);

    std::string m_id;
};

class TransportItem : public ManifestItem
{
public:
    bool HandleTag(const char* tag, const char* value) override;

    /// Data bytes per MD5 block of the remote copy; 0: no MD5 texts.
    int32 md5size = 0;
    /// Data bytes per piece of a split remote copy; 0 or less: not split.
    int32 splitsize = 0;
};

/// One streamed file (size above 0) or folder (size 0).
class FileItem : public ManifestItem
{
public:
    bool HandleTag(const char* tag, const char* value) override;

    /// The file's name on the server.
    std::string name;
    /// While reading the id of a server-path item; after finalising its path.
    std::string path;
    /// The absolute native path of the id.
    std::string localPath;
    /// path followed by name, filled by IterateAll.
    std::string remotePath;
    /// The id of a transport item.
    std::string transportitem;
    /// Bytes; 0 marks a folder; k_sizeNotGiven until a "size" line.
    int64 size = k_sizeNotGiven;
    /// Resolved when finalising; null without a transport item.
    const TransportItem* transport = nullptr;
    /// 1 fetch in linear order, 2 fetch the entire file, 4 do not store.
    uint32 flags = 0;
    std::string fileversion;
    /// Server ids allowed for this file, in manifest order; empty: all.
    std::vector<std::string> validserver;

    static constexpr int64 k_sizeNotGiven = -1;
};

class TimeslotItem : public ManifestItem
{
public:
    bool HandleTag(const char* tag, const char* value) override;

    /// "H:M" as a time of day on 2000-01-01; hours are held to 0 to 24 and
    /// minutes to 0 to 59, and a text without numbers is 0:00.
    static Time::Time ParseTimestamp(const char* text);
    /// The present UTC time of day, to the minute, on 2000-01-01.
    static Time::Time GetAdjustedUtcTime();

    Time::Time starttime = 0;
    Time::Time endtime = 0;
    int32 usage = 100;
};

class ServerItem : public ManifestItem
{
public:
    /// From start on (a time of day), the server's weight is usage.
    struct UsageSlot
    {
        Time::Time start;
        int32 usage;
    };

    ServerItem();
    ServerItem(const ServerItem& other);
    ServerItem& operator=(const ServerItem& other);

    bool HandleTag(const char* tag, const char* value) override;

    /// The weight at a time of day: the usage of the last slot, in list
    /// order, that starts at or before it; 0 for an inactive server.
    int32 GetUsage(Time::Time timeOfDay) const;
    /// Shapes the usage slots by a time slot (one running over midnight
    /// becomes two).
    void InsertTimeslot(const TimeslotItem& slot);
    /// Inserts {start, usage} before the first slot that starts at or after
    /// it, which then starts at end; appended last it returns to 100 at end.
    void InsertUsageSlot(const UsageSlot& slot, Time::Time end);

    /// URL prefix: scheme, host and a closing "/".
    std::string location;
    std::vector<std::string> timeslotid;
    std::vector<UsageSlot> usageSlots;
    std::atomic<int32> pickCount{0};
    /// Above 0: switched off after a failed download.
    int32 candeactivate = 0;
    /// Download attempts per range against this server.
    int32 maxretry = 5;
    /// Never set back to true once cleared.
    std::atomic<bool> active{true};
};

class ServerPathItem : public ManifestItem
{
public:
    bool HandleTag(const char* tag, const char* value) override;

    std::string path;
};

class ParameterItem : public ManifestItem
{
public:
    bool HandleTag(const char* tag, const char* text) override;

    std::string value;
};

/// What one remote read needs.
struct TransportInfo
{
    const TransportItem* transport = nullptr;
    /// The remote URL, or "file://" and a local path.
    std::string uncPath;
    /// Attempts per request.
    int32 retryLimit = 5;
};
} // namespace Manifests

/// Draws the random numbers of server choice. Constructing one seeds the C
/// library's generator with the calendar time.
class ManifestRandomNumberGenerator
{
public:
    ManifestRandomNumberGenerator();
    virtual ~ManifestRandomNumberGenerator() = default;
    /// rand() modulo n; n must be above 0.
    virtual uint64 Next(uint64 n);
};

class ManifestInfo
{
public:
    using FileItem = Manifests::FileItem;
    using ServerItem = Manifests::ServerItem;
    using TransportItem = Manifests::TransportItem;

    /// The instance, made on first use (by whichever thread comes first).
    static ManifestInfo* Get();
    /// Destroys the instance; the next Get makes a fresh one. No other
    /// thread may use the instance meanwhile.
    static void Shutdown();

    /// Reads the manifest at a path or http:// URL and finalises the items;
    /// null is success without reading.
    static bool Initialize(const char* pathOrURL);

    bool ReadDirectFile(const char* path);
    bool ReadIndirectFile(const char* url);
    /// Parses text[0..length), which must be writable and have a zero byte at
    /// text[length]; the parse writes zero bytes into it.
    bool ReadDirectFileFromBuffer(char* text, unsigned int length);

    /// Splits one line (see FileManifestRead.cpp): tag is the text before
    /// the first "=" (null without one), value the text after the last;
    /// consumed reaches past the line break and any empty lines after it.
    /// Fails at a zero byte, and for a last line without a break that holds
    /// "=".
    static bool GetItemTag(char* line, char*& value, char*& tag, unsigned int& consumed);
    /// Strips space, tab, CR and LF at both ends, in place.
    static char* StripWhitespace(char* text);

    /// Opens a fresh item for a base tag; null for any other tag.
    Manifests::ManifestItem* HandleBaseTag(const char* tag, const char* value);
    /// Resolves server-path, transport and time-slot references and checks
    /// the transports and sizes; true when everything resolved.
    bool FinalizeManifestItems();

    // Storing; an item under an existing key replaces it.
    void SetFileItem(const std::string& inodeKey, const FileItem& item);
    void SetServerItem(const std::string& id, const ServerItem& item);
    void SetServerPathItem(const std::string& id, const std::string& path);
    void SetTransportInfo(const std::string& id, const TransportItem& item);
    void SetParameter(const std::string& name, const std::string& text);
    void SetParameter(const std::string& name, int value);
    void UpdateFileTransport(const std::string& inodeKey, const std::string& text);
    void UpdateFilePath(const std::string& inodeKey, const std::string& text);
    /// Erases the file item of the key; nothing when there is none.
    void RemoveFileInfo(const std::string& inodeKey);

    // Queries.
    FileItem* GetFileItem(const std::string& inodeKey);
    /// The first file item in key order whose id equals text without regard to case.
    FileItem* GetFileItemById(const std::string& text);
    const TransportItem* GetTransportItem(const std::string& inodeKey);
    const TransportItem* GetTransportItemById(const std::string& id);
    ServerItem* GetServerItem(const std::string& id);
    /// A copy of the value; empty when there is none.
    std::string GetParameter(const std::string& name) const;
    int32 GetVersion() const { return m_version; }
    /// Names of the files (size above 0) directly in folder, in key order.
    std::vector<std::string> GetFileList(const char* folder);
    /// Local paths of all files (size above 0), in key order.
    std::vector<std::string> GetFileListWithPath();

    /// What IterateAll hands its callback.
    struct IterateItem
    {
        const char* localPath;
        const char* remotePath;
        uint32 flags;
        int64 size;
    };
    using IterateCallback = bool (*)(const IterateItem& item, void* param);
    /// Calls back for every file (size other than 0) in key order after
    /// setting its remote path; false when the callback stopped the walk.
    bool IterateAll(IterateCallback callback, void* param);
    /// "b,<speed>" and ",<id>,<picks>,<active>" for each server picked at least once.
    std::string GetBandwidthDataString();

    // Servers (FileManifestServers.cpp).
    /// A server drawn by weight from ids (all servers when empty); its pick
    /// count goes up. Empty when no server has a positive weight now.
    std::string GetRandomServerLocation(const std::vector<std::string>& ids);
    /// True when the manifests name at least one server.
    bool HasServers() const { return !m_servers.empty(); }
    /// location + path + name of a freshly drawn server; empty when the key
    /// has no file item or no server is available.
    std::string GetRemotePath(const std::string& inodeKey);
    /// Switches off every server that may be switched off and whose location
    /// begins url.
    void DeactivateServer(const std::string& url, const std::string& inodeKey);
    /// maxretry of the first server whose location begins url; 5 otherwise.
    int32 GetServerItemMaxRetry(const std::string& url, const std::string& inodeKey);
    /// True when url has the scheme, host and port of a server's location:
    /// the hosts that may receive the transport's cookie.
    bool IsServerHost(const std::string& url) const;

    ManifestRandomNumberGenerator& Random() { return m_random; }

    /// The read in progress (FileManifestRead.cpp): depth, whether any read
    /// on the way here was a download, the folder files must lie in, and
    /// whether a refusal must fail every read above it.
    struct ReadContext
    {
        int depth = 0;
        bool remote = false;
        bool hardFailure = false;
        std::string baseFolder;
    };
    ReadContext& Context() { return m_context; }

private:
    ManifestInfo() = default;

    int32 m_version = 0;
    std::map<std::string, ServerItem> m_servers;
    std::map<std::string, Manifests::TimeslotItem> m_timeslots;
    std::map<std::string, Manifests::ServerPathItem> m_serverPaths;
    std::map<std::string, Manifests::ParameterItem> m_parameters;
    std::map<std::string, TransportItem> m_transports;
    std::map<std::string, FileItem> m_files;
    ManifestRandomNumberGenerator m_random;
    ReadContext m_context;

    static std::atomic<ManifestInfo*> ms_ManifestInfo;
};

/// The version-1 file manifest.
namespace FileManifest
{
/// What IterateAll hands its callback.
using FileItem = ManifestInfo::IterateItem;

/// One file line.
struct MANIFEST_ITEM
{
    std::string name;
    std::string localPath;
    std::string version;
    int64 size = 0;
    uint32 flags = 0;
};

bool Initialize(const char* pathOrURL);
bool ReadDirectFile(const char* path);
bool ReadIndirectFile(const char* url);
bool ReadDirectFileFromBuffer(char* text, unsigned int length);
/// As ManifestInfo::GetItemTag, but a last line without a break always splits.
bool GetItemTag(char* line, char*& value, char*& tag, unsigned int& consumed);
/// name;size;version;flags (see FileManifestVersion1.cpp).
void SplitItem(const char* text, MANIFEST_ITEM& item);
/// "http://host/rest" into "http://host/" and "rest"; file:// likewise.
bool SplitServerItem(char* text, std::string& server, std::string& path);

std::vector<std::string> GetFileList(const char* folder);
std::vector<std::string> GetFileListWithPath();
bool IterateAll(ManifestInfo::IterateCallback callback, void* param);
std::string GetBandwidthDataString();
uint32 GetBGPreloadSleep();
/// 25000000 / x held to 1 to 1000; nothing for 0.
void SetDefaultBgPreloadSleep(uint32 x);

extern ManifestRandomNumberGenerator gManifestRandomNumberGenerator;
} // namespace FileManifest
} // namespace Quorvane::Streaming
