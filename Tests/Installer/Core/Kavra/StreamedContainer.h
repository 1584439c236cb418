// A stand-in for the streaming storage in the tests of repair on demand: the
// hook that marks container ranges not local records every range and, for a
// container that counts as streamed, fetches the range again into the local
// copy, from a good copy in memory or from a URL (with an HTTP range
// request), as a download of the range would.
#pragma once

#include "Installer/Core/Kavra/KvaRepairOnDemand.h"
#include "Quorvane/Types.h"

#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace QuorvaneTest
{
class StreamedContainer
{
public:
    using Range = std::pair<Quorvane::int64, Quorvane::int64>;

    /// Installs the hook with nothing streamed; the destructor puts back the previous one.
    StreamedContainer() : m_previous(Quorvane::Kavra::SetMarkRangeRemoteHook(&Mark)) { Reset(); }
    ~StreamedContainer() { Quorvane::Kavra::SetMarkRangeRemoteHook(m_previous); }
    StreamedContainer(const StreamedContainer&) = delete;
    StreamedContainer& operator=(const StreamedContainer&) = delete;

    /// The marked ranges (offset, length), in order.
    static inline std::vector<Range> s_marks;
    /// The local copy of a streamed container; empty: nothing is streamed.
    static inline std::string s_local;
    /// Where a marked range comes from again: these bytes, or else the URL;
    /// with neither, the range comes back as it was.
    static inline std::vector<Quorvane::uint8> s_good;
    static inline std::string s_url;
    /// The next this many marks are refused (a storage that cannot take them).
    static inline int s_refusals = 0;

    static void Reset()
    {
        s_marks.clear();
        s_local.clear();
        s_good.clear();
        s_url.clear();
        s_refusals = 0;
    }

private:
    static bool Mark(const HSFILERecord&, Quorvane::int64 offset, Quorvane::int64 length)
    {
        s_marks.emplace_back(offset, length);
        if (s_refusals > 0)
        {
            --s_refusals;
            return false;
        }
        if (s_local.empty() || offset < 0 || length < 0)
            return false;
        std::string bytes;
        if (!s_good.empty())
        {
            if (offset + length > static_cast<Quorvane::int64>(s_good.size()))
                return false;
            bytes.assign(reinterpret_cast<const char*>(s_good.data()) + offset, static_cast<size_t>(length));
        }
        else if (!s_url.empty())
        {
            if (!Fetch(offset, length, bytes))
                return false;
        }
        else
            return true;
        std::FILE* file = std::fopen(s_local.c_str(), "r+b");
        if (file == nullptr)
            return false;
        std::fseek(file, static_cast<long>(offset), SEEK_SET);
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        std::fclose(file);
        return ok;
    }

    static size_t Collect(char* data, size_t size, size_t count, void* out)
    {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }

    static bool Fetch(Quorvane::int64 offset, Quorvane::int64 length, std::string& body)
    {
        CURL* curl = curl_easy_init();
        if (curl == nullptr)
            return false;
        const std::string range = std::to_string(offset) + "-" + std::to_string(offset + length - 1);
        curl_easy_setopt(curl, CURLOPT_URL, s_url.c_str());
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        long status = 0;
        const bool fetched = curl_easy_perform(curl) == CURLE_OK &&
                             curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                             status == 206 && body.size() == static_cast<size_t>(length);
        curl_easy_cleanup(curl);
        return fetched;
    }

    Quorvane::Kavra::MarkRangeRemoteHook m_previous;
};
} // namespace QuorvaneTest
