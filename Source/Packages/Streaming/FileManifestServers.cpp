// Servers and time slots: usage slots shaped by the manifest's time slots,
// the weighted draw of a server for every download, switching servers off
// after failures, and the retry limit of the server behind a URL.

#include "Packages/Streaming/FileManifest.h"

#include "Quorvane/String.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace Quorvane::Streaming
{
namespace Manifests
{
Time::Time TimeslotItem::ParseTimestamp(const char* text)
{
    int hours = 0;
    int minutes = 0;
    if (text != nullptr)
        std::sscanf(text, "%d:%d", &hours, &minutes);
    Time::TimeRec rec{};
    rec.m_year = 2000;
    rec.m_month = 1;
    rec.m_day = 1;
    rec.m_hour = hours < 0 ? 0 : hours > 24 ? 24 : hours;
    rec.m_minute = minutes < 0 ? 0 : minutes > 59 ? 59 : minutes;
    return Time::MakeTime(rec);
}

Time::Time TimeslotItem::GetAdjustedUtcTime()
{
    Time::TimeRec rec{};
    Time::BreakTime(Time::GetTimestamp(), rec);
    rec.m_year = 2000;
    rec.m_month = 1;
    rec.m_day = 1;
    rec.m_second = 0;
    rec.m_nanoseconds = 0;
    return Time::MakeTime(rec);
}

int32 ServerItem::GetUsage(Time::Time timeOfDay) const
{
    int32 usage = 0;
    for (const UsageSlot& slot : usageSlots)
    {
        if (!active.load())
            return 0;
        if (slot.start > timeOfDay)
            break;
        usage = slot.usage;
    }
    return usage;
}

void ServerItem::InsertTimeslot(const TimeslotItem& slot)
{
    if (slot.starttime == slot.endtime)
    {
        usageSlots.clear();
        InsertUsageSlot({0, slot.usage}, 0);
    }
    else if (slot.starttime > slot.endtime)
    {
        InsertUsageSlot({0, slot.usage}, slot.endtime);
        InsertUsageSlot({slot.starttime, slot.usage}, 0);
    }
    else
        InsertUsageSlot({slot.starttime, slot.usage}, slot.endtime);
}

void ServerItem::InsertUsageSlot(const UsageSlot& slot, Time::Time end)
{
    size_t first = 0;
    while (first < usageSlots.size() && usageSlots[first].start < slot.start)
        ++first;
    if (first == usageSlots.size())
    {
        usageSlots.push_back(slot);
        if (end != 0)
            usageSlots.push_back({end, 100});
        return;
    }
    // The new slot goes before the one it overlaps, which then begins where
    // the new slot ends and takes over the usage of every slot it now covers.
    usageSlots.insert(usageSlots.begin() + static_cast<std::ptrdiff_t>(first), slot);
    const size_t following = first + 1;
    usageSlots[following].start = end;
    while (following + 1 < usageSlots.size() && usageSlots[following + 1].start <= end)
    {
        usageSlots[following].usage = usageSlots[following + 1].usage;
        usageSlots.erase(usageSlots.begin() + static_cast<std::ptrdiff_t>(following + 1));
    }
}
} // namespace Manifests

namespace
{
/// True when url begins with the (non-empty) location, without regard to case.
bool BeginsWithLocation(const std::string& url, const std::string& location)
{
    return !location.empty() && strncasecmp(url.c_str(), location.c_str(), location.size()) == 0;
}

/// "scheme://host:port" of a URL, lower-cased, with the default port of
/// http and https filled in; empty for a text without "://" or a host.
std::string Origin(const std::string& url)
{
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0)
        return std::string();
    std::string scheme = url.substr(0, schemeEnd);
    size_t hostStart = schemeEnd + 3;
    size_t hostEnd = url.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos)
        hostEnd = url.size();
    const size_t at = url.rfind('@', hostEnd == 0 ? 0 : hostEnd - 1);
    if (at != std::string::npos && at >= hostStart)
        hostStart = at + 1;
    std::string authority = url.substr(hostStart, hostEnd - hostStart);
    if (authority.empty())
        return std::string();
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : authority)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t colon = authority.rfind(':');
    const bool hasPort = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
    if (!hasPort)
        authority += scheme == "https" ? ":443" : ":80";
    return scheme + "://" + authority;
}
} // namespace

std::string ManifestInfo::GetRandomServerLocation(const std::vector<std::string>& ids)
{
    const Time::Time now = Manifests::TimeslotItem::GetAdjustedUtcTime();
    struct Candidate
    {
        ServerItem* server;
        uint64 runningTotal;
    };
    std::vector<Candidate> candidates;
    uint64 total = 0;
    auto consider = [&](ServerItem& server)
    {
        const int32 weight = server.GetUsage(now);
        if (weight <= 0)
            return;
        total += static_cast<uint64>(weight);
        candidates.push_back({&server, total});
    };
    if (ids.empty())
        for (auto& [id, server] : m_servers)
            consider(server);
    else
        for (const std::string& id : ids)
            if (ServerItem* server = GetServerItem(id))
                consider(*server);
    // No server with a weight: nothing to draw from (and no division by 0).
    if (total == 0)
        return std::string();
    const uint64 draw = m_random.Next(total);
    for (const Candidate& candidate : candidates)
    {
        if (candidate.runningTotal > draw)
        {
            candidate.server->pickCount.fetch_add(1);
            return candidate.server->location;
        }
    }
    return std::string();
}

std::string ManifestInfo::GetRemotePath(const std::string& inodeKey)
{
    const FileItem* item = GetFileItem(inodeKey);
    if (item == nullptr)
        return std::string();
    const std::string location = GetRandomServerLocation(item->validserver);
    // Without a server the path alone would be read as a URL of its own,
    // which a manifest could point anywhere: there is then no remote path.
    if (location.empty())
        return std::string();
    return location + item->path + item->name;
}

void ManifestInfo::DeactivateServer(const std::string& url, const std::string& inodeKey)
{
    if (GetFileItem(inodeKey) == nullptr)
        return;
    for (auto& [id, server] : m_servers)
        if (server.candeactivate > 0 && BeginsWithLocation(url, server.location))
            server.active.store(false);
}

int32 ManifestInfo::GetServerItemMaxRetry(const std::string& url, const std::string& inodeKey)
{
    if (GetFileItem(inodeKey) == nullptr)
        return 5;
    for (const auto& [id, server] : m_servers)
        if (BeginsWithLocation(url, server.location))
            return server.maxretry;
    return 5;
}

bool ManifestInfo::IsServerHost(const std::string& url) const
{
    const std::string origin = Origin(url);
    if (origin.empty())
        return false;
    for (const auto& [id, server] : m_servers)
        if (Origin(server.location) == origin)
            return true;
    return false;
}
} // namespace Quorvane::Streaming
