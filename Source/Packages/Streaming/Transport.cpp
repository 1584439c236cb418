// The transport: byte ranges of streamed files from file:// paths and from
// HTTP servers, mapped onto the remote copy's MD5 blocks and pieces, each
// block checked before its bytes are handed on.

#include "Packages/Streaming/Transport.h"

#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Process.h"
#include "Quorvane/Streaming.h"
#include "Quorvane/String.h"
#include "Quorvane/Thread.h"
#include "Quorvane/Util/Crypto.h"

#include <algorithm>
#include <cstring>

namespace Quorvane::Streaming
{
namespace Transport
{
namespace
{
/// Each thread's receive buffer, kept for its next read.
Thread::LocalObject<std::string> s_buffer;

// In a checked remote copy each block is followed by its MD5 as 32 characters, so a full block
// takes md5size + 32 bytes there.
constexpr int64 k_md5TextSize = 32;

/// Why the last attempt of a request failed.
enum FailureKind
{
    k_noFailure = 0,
    k_notStarted = 1,
    k_short = 2,
    k_transferFailed = 3,
    k_md5Mismatch = 4,
    k_copiedShort = 5,
};

// k_noFailure falls to the default text; ReadHttp ends with it when no attempt was made at all, as
// with a retry limit of 0.
const char* Reason(int kind, int32 status)
{
    switch (kind)
    {
    case k_notStarted:
        return "DownloadURL failed with no error";
    case k_short:
        return "Downloaded smaller than expected";
    case k_transferFailed:
        return status == URL::DownloadCallback::NotFound ? "DownloadURL failed - File not found"
                                                         : "DownloadURL failed";
    case k_md5Mismatch:
        return "MD5 check failed";
    case k_copiedShort:
        return "Copied smaller than expected";
    default:
        return "Unknown error";
    }
}
} // namespace

// ---------------------------------------------------------------------------
// Settings

void TransportGlobals::SetCookie(const char* name, const char* value)
{
    // Name and value are stored and copied out under one mutex, so a reader cannot get half of an
    // update.
    std::lock_guard<std::mutex> hold(m_cookieMutex);
    if (name != nullptr)
        m_cookieName = name;
    if (value != nullptr)
        m_cookieValue = value;
}

void TransportGlobals::GetCookie(std::string& name, std::string& value)
{
    std::lock_guard<std::mutex> hold(m_cookieMutex);
    name = m_cookieName;
    value = m_cookieValue;
}

TransportGlobals& GetTransportGlobals()
{
    static TransportGlobals s_globals;
    return s_globals;
}

// Each callback copies the timeout when it is constructed, so a change applies from the next
// ReadHttp on. The blocking flag below is instead read whenever ShouldBlock is asked.
void SetFileTransportHTTPTimeOut(int32 milliseconds)
{
    GetTransportGlobals().m_timeout.store(milliseconds);
}

void SetBlockDownload(bool block)
{
    GetTransportGlobals().m_blockDownload.store(block);
}

void SetCookie(const char* name, const char* value)
{
    GetTransportGlobals().SetCookie(name, value);
}

// ---------------------------------------------------------------------------
// The callback

TransportHttpCallback::TransportHttpCallback(size_t capacity, std::string& buffer)
    : m_buffer(buffer), m_timeout(GetTransportGlobals().m_timeout.load())
{
    m_buffer.clear();
    m_buffer.reserve(capacity);
    Lock::EventCreate(m_event);
}

TransportHttpCallback::~TransportHttpCallback()
{
    Lock::EventDestroy(m_event);
}

bool TransportHttpCallback::ShouldBlock()
{
    return GetTransportGlobals().m_blockDownload.load();
}

// The pointers refer to the callback's own strings and hold only until the next SetCookie.
std::pair<const char*, const char*> TransportHttpCallback::GetCookie()
{
    if (m_cookieName.empty() || m_cookieValue.empty())
        return {nullptr, nullptr};
    return {m_cookieName.c_str(), m_cookieValue.c_str()};
}

// Stores at most the asked range and sets m_stop once more arrives than fits: for range 0 to 99, a
// delivery of 150 bytes stores 100. Returning false rejects the data.
bool TransportHttpCallback::ReceivedData(const void* data, int length)
{
    const int64 rangeLength = m_last - m_first + 1;
    if (m_received >= rangeLength)
        m_stop = true;
    if (length < 1)
        return true;
    // A server that ignores the range sends the file from its start: those
    // bytes are not the ones asked for.
    if (m_first > 0 && m_httpStatus == 200)
        return false;
    // A full answer (200) to a range starting at 0 passes the test above, since its first bytes
    // are the wanted ones; the surplus is cut off here.
    const int64 stored = std::min<int64>(length, rangeLength - m_received);
    if (stored > 0)
    {
        m_buffer.append(static_cast<const char*>(data), static_cast<size_t>(stored));
        m_received += stored;
    }
    if (stored < length)
        m_stop = true;
    return true;
}

// Records the outcome for ReadHttp, which sleeps on m_event. A status not listed leaves m_success
// as ResetForTransfer set it, which is false.
void TransportHttpCallback::Completed(Status status)
{
    m_status = status;
    switch (static_cast<int>(status))
    {
    case Success:
    // A stopped transfer may still hold the whole range. ReadHttp compares m_received with the
    // asked length, so one that stopped too early ends as k_short.
    case Stopped:
        m_success = true;
        break;
    // Not modified (4) was never asked for; from a server it is a failure.
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 10:
    case 11:
        m_success = false;
        break;
    default:
        break;
    }
    // Has to come last: ReadHttp reads the status, the flag and the buffer as soon as it wakes.
    Lock::EventSet(m_event);
}

// Both ends are inclusive, so the length is last - first + 1.
void TransportHttpCallback::SetByteRange(int64 first, int64 last)
{
    m_first = first;
    m_last = last;
}

void TransportHttpCallback::SetCookie(const std::string& name, const std::string& value)
{
    m_cookieName = name;
    m_cookieValue = value;
}

// Clears what one attempt gathered but keeps the range and the cookie for the retry. m_status
// stays too, because ReadHttp reports it after the last failed attempt was reset.
void TransportHttpCallback::ResetForTransfer()
{
    m_buffer.clear();
    m_received = 0;
    m_stop = false;
    m_success = false;
    m_httpStatus = 0;
}

// ---------------------------------------------------------------------------
// Layout of the remote copy

int64 GetByteRanges(int64& first, int64& last, int32 md5size, int64 fileSize)
{
    if (md5size <= 0)
    {
        // Without MD5 texts the offsets are the same in both copies, so only the end is cut to the
        // file.
        if (last >= fileSize)
            last = fileSize - 1;
        return 0;
    }
    const int64 m = md5size;
    const int64 firstBlock = first / m;
    const int64 alignedFirst = firstBlock * m;
    // The end of the last block touched, and no further than the file's
    // last block (whose MD5 text ends the remote copy).
    const int64 fileBlocks = (fileSize + m - 1) / m;
    const int64 blocks = std::min((last + m) / m, fileBlocks);
    const int64 lastByte = std::min(blocks * m, fileSize) - 1;
    const int64 skip = first - alignedFirst;
    first = alignedFirst + k_md5TextSize * firstBlock;
    last = lastByte + k_md5TextSize * blocks;
    return skip;
}

// Splits a remote range over numbered pieces and works out how many wanted bytes each gives. With
// splitSize 4000, md5size 1000 and count 1000, the range 3096 to 5159 with a skip of 500 becomes
// bytes 3096 to 4127 of piece 0 and 0 to 1031 of piece 1, 500 wanted bytes from each.
void GetSplitFileURL(const std::string& url, int64 first, int64 last, int64 skip, int32 splitSize,
                     int32 md5size, int32 count, std::vector<URL_INFO>& requests)
{
    if (splitSize <= 0 || first > last)
        return;
    const int64 blockBytes = md5size > 0 ? md5size + k_md5TextSize : 0;
    // A piece also holds the MD5 texts of its blocks, here 4000 + 4 * 32 = 4128 bytes. splitSize
    // has to be a multiple of md5size, as MD5_Data expects each piece to begin with a block.
    const int64 piece = md5size > 0 ? splitSize + k_md5TextSize * (splitSize / md5size) : splitSize;
    const int64 firstPiece = first / piece;
    const int64 lastPiece = last / piece;
    int64 remaining = count;
    for (int64 n = firstPiece; n <= lastPiece; ++n)
    {
        URL_INFO request;
        request.url = url + "." + std::to_string(n);
        request.first = n == firstPiece ? first % piece : 0;
        request.last = n == lastPiece ? last % piece : piece - 1;
        const int64 length = request.last - request.first + 1;
        int64 data = length;
        // Rounded up because the file's last block may be short: 532 bytes are one block with 500
        // bytes of data.
        if (blockBytes > 0)
            data -= k_md5TextSize * ((length + blockBytes - 1) / blockBytes);
        if (n == firstPiece)
            data -= skip;
        // The last block usually reaches past the wanted end, so the count is capped at what is
        // still to be delivered.
        data = std::clamp<int64>(data, 0, remaining);
        remaining -= data;
        request.count = static_cast<int32>(data);
        requests.push_back(std::move(request));
    }
}

// Checks each block against the MD5 text behind it and appends only its data to out. The received
// bytes have to start at a block. On false, out may already hold the blocks that matched, so the
// caller has to discard it.
bool MD5_Data(std::string& out, const std::string& received, int32 md5size, int64, int64)
{
    if (received.empty() || md5size <= 0)
        return false;
    const size_t m = static_cast<size_t>(md5size);
    const size_t length = received.size();
    for (size_t start = 0; start < length; start += m + k_md5TextSize)
    {
        size_t dataLength = m;
        // With md5size 1000, 1564 received bytes are a full block of 1032 and a last one of 532,
        // whose data length is 500.
        if (start + m + k_md5TextSize > length)
        {
            // The last block is shorter; a fragment with no room for data
            // before its MD5 text is damaged.
            if (length - start <= static_cast<size_t>(k_md5TextSize))
                return false;
            dataLength = length - start - k_md5TextSize;
        }
        const char* data = received.data() + start;
        char text[k_md5TextSize + 1];
        std::memcpy(text, data + dataLength, k_md5TextSize);
        text[k_md5TextSize] = '\0';
        Util::Digest<16> expected;
        expected = text;
        Util::Digest<16> actual;
        Util::MD5::Hash(actual, data, static_cast<unsigned int>(dataLength));
        if (actual != expected)
            return false;
        out.append(data, dataLength);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reads

bool Read(const Manifests::TransportInfo& info, void* buffer, int64 fileSize, int64 offset, int32 count)
{
    using Reader = bool (*)(const Manifests::TransportInfo&, void*, int64, int64, int32);
    // Picks the reader by the path's scheme; a path with neither scheme fails without an entry on
    // the error stack.
    static const struct
    {
        const char* scheme;
        Reader reader;
    } k_readers[] = {{k_UNC_FILE, &ReadFile}, {k_UNC_HTTP, &ReadHttp}};
    for (const auto& entry : k_readers)
        if (HasScheme(info.uncPath.c_str(), entry.scheme))
            return entry.reader(info, buffer, fileSize, offset, count);
    return false;
}

// Reads straight from the path behind the scheme, with no MD5 check and no retries. A read that
// returns fewer bytes than count is a failure.
bool ReadFile(const Manifests::TransportInfo& info, void* buffer, int64, int64 offset, int32 count)
{
    File::StreamRecord* file = nullptr;
    if (!File::Open(info.uncPath.c_str() + k_UNC_SchemeLength,
                    File::Mode::read | File::Mode::nolock | File::Mode::mustexist, file))
        return false;
    int read = count;
    const bool ok = File::Read(file, buffer, offset, &read, 0) && read == count;
    File::Close(file);
    return ok;
}

// Maps the range onto requests, fetches them in order and copies the wanted bytes one after
// another. All requests have to succeed; after false, buffer may already hold data from earlier
// pieces.
bool ReadHttp(const Manifests::TransportInfo& info, void* buffer, int64 fileSize, int64 offset, int32 count)
{
    if (count <= 0 || offset < 0)
        return false;
    const Manifests::TransportItem* item = info.transport;
    const int32 md5size = item != nullptr ? std::max<int32>(item->md5size, 0) : 0;
    const bool checked = md5size > 0;
    const size_t capacity =
        static_cast<size_t>(count) + (checked ? static_cast<size_t>(k_md5TextSize) * (count / md5size) : 0);
    TransportHttpCallback callback(capacity, *s_buffer);

    std::vector<URL_INFO> requests;
    int64 skip = 0;
    // Without a transport item there are no MD5 texts or pieces, so the file's own offsets are
    // requested.
    if (item == nullptr)
        requests.push_back({info.uncPath, offset, offset + count - 1, count});
    else
    {
        int64 first = offset;
        int64 last = offset + count - 1;
        skip = GetByteRanges(first, last, md5size, fileSize);
        // A split size of 0 or less is a remote copy in one piece.
        if (item->splitsize > 0)
            GetSplitFileURL(info.uncPath, first, last, skip, item->splitsize, md5size, count, requests);
        else
            requests.push_back({info.uncPath, first, last, count});
    }

    std::string cookieName;
    std::string cookieValue;
    GetTransportGlobals().GetCookie(cookieName, cookieValue);
    const bool haveCookie = !cookieName.empty() && !cookieValue.empty();

    std::string verified;
    int64 copied = 0;
    int kind = k_noFailure;
    bool lastSucceeded = false;
    for (size_t index = 0; index < requests.size(); ++index)
    {
        const URL_INFO& request = requests[index];
        callback.ResetForTransfer();
        callback.SetByteRange(request.first, request.last);
        // The cookie is for the manifests' servers only.
        if (haveCookie && ManifestInfo::Get()->IsServerHost(request.url))
            callback.SetCookie(cookieName, cookieValue);
        else
            callback.SetCookie(std::string(), std::string());

        bool succeeded = false;
        // Each request has its own retryLimit attempts. Failed starts and transfers wait 10 ms
        // before the next one; short or mismatching data is asked for again at once.
        for (int32 attempt = 0; attempt < info.retryLimit && !succeeded; ++attempt)
        {
            // MD5_Data appends, so blocks that matched in a failed attempt have to go first.
            verified.clear();
            if (!URL::DownloadURL(request.url.c_str(), &callback))
            {
                Process::Sleep(10);
                kind = k_notStarted;
            }
            else
            {
                // The callback lives on this stack, so the function cannot leave before Completed
                // has signalled.
                Lock::EventWaitForever(callback.m_event);
                if (!callback.m_success)
                {
                    Process::Sleep(10);
                    kind = k_transferFailed;
                }
                else if (callback.m_received != request.last - request.first + 1)
                    kind = k_short;
                else if (checked &&
                         !MD5_Data(verified, callback.m_buffer, md5size, request.first, request.last))
                    kind = k_md5Mismatch;
                else
                    succeeded = true;
            }
            if (!succeeded)
                callback.ResetForTransfer();
        }
        lastSucceeded = succeeded;
        // The pieces after a failed one would land in the wrong place.
        if (!succeeded)
            break;

        const std::string& data = checked ? verified : callback.m_buffer;
        // Only the first request starts at a block boundary ahead of the wanted offset; the later
        // ones begin with wanted data.
        const int64 from = index == 0 ? skip : 0;
        const int64 available = std::max<int64>(0, static_cast<int64>(data.size()) - from);
        // Never takes more than the request's share, the data present or the room left in buffer.
        const int64 take = std::min<int64>({request.count, available, count - copied});
        std::memcpy(static_cast<char*>(buffer) + copied, data.data() + from, static_cast<size_t>(take));
        copied += take;
    }
    if (lastSucceeded && copied == count)
        return true;
    // Replaces a kind left over from an attempt that a retry made good. It is reached, for
    // instance, when the range runs past the end of the file.
    if (lastSucceeded)
        kind = k_copiedShort;
    File::AddToLastErrorStack(
        callback.m_status,
        String::QuickFormat<2048>("%s - %s", Reason(kind, callback.m_status), info.uncPath.c_str()),
        k_httpErrorCategory);
    return false;
}
} // namespace Transport

void SetTransportHTTPTimeOut(int32 milliseconds)
{
    Transport::SetFileTransportHTTPTimeOut(milliseconds);
}

void SetTransportBlockDownload(bool block)
{
    Transport::SetBlockDownload(block);
}

// A null argument leaves that half of the cookie as it was. ReadHttp copies the pair once per
// call, so a read in progress keeps the old one.
void SetTransportCookie(const char* name, const char* value)
{
    Transport::SetCookie(name, value);
}
} // namespace Quorvane::Streaming
