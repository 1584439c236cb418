// What the manifest readers share: line splitting, loading and downloading
// whole texts, and the limits every manifest is read within.

#include "Packages/Streaming/FileManifestRead.h"

#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Process.h"
#include "Quorvane/String.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace Quorvane::Streaming
{
bool HasScheme(const char* text, const char* scheme)
{
    return text != nullptr && strncasecmp(text, scheme, strlen(scheme)) == 0;
}
} // namespace Quorvane::Streaming

namespace System_Streaming
{
using Quorvane::Streaming::k_errorCategory;
using Quorvane::Streaming::k_maxManifestDepth;
using Quorvane::Streaming::k_maxManifestSize;
using Quorvane::Streaming::ManifestInfo;

namespace
{
ManifestInfo::ReadContext& Context()
{
    return ManifestInfo::Get()->Context();
}

// Empty when the folder can't be read; CheckFilePath then refuses every file, because an empty
// base contains nothing.
std::string WorkingDirectory()
{
    char buffer[1024];
    if (!Quorvane::File::GetWorkingDirectory(buffer, sizeof buffer))
        return std::string();
    return System_File::GetLocalPath(buffer);
}

/// One manifest read: a level deeper, downloaded when it or a read above it
/// was. The outermost one fixes the folder that files must lie in and
/// clears the refusal left by an earlier read.
class ReadScope
{
public:
    // The remote mark is only ever added to, so a local manifest named by a downloaded one stays
    // under the download rules until its scope ends.
    explicit ReadScope(bool remote)
    {
        ManifestInfo::ReadContext& context = Context();
        m_savedRemote = context.remote;
        // Nested reads keep the outermost folder and any refusal already raised, so a refusal deep
        // down is still visible to the reads above it.
        if (context.depth == 0)
        {
            context.baseFolder = WorkingDirectory();
            context.hardFailure = false;
        }
        ++context.depth;
        context.remote = context.remote || remote;
    }
    ~ReadScope()
    {
        ManifestInfo::ReadContext& context = Context();
        --context.depth;
        context.remote = m_savedRemote;
    }
    // A copy would run the destructor twice for one increment and leave the depth too low.
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

    // The constructor has already counted this read, so depth 8 still passes and the ninth level
    // is refused.
    bool TooDeep() const { return Context().depth > k_maxManifestDepth; }

private:
    bool m_savedRemote;
};

void Push(int code, const char* text)
{
    Quorvane::File::AddToLastErrorStack(code, text, k_errorCategory);
}
} // namespace

void AssertNullBuffer()
{
    Quorvane::Debug::Assert("buffer != NULL", __FILE__, __LINE__);
}

void PushManifestError(const char* text)
{
    Push(0, text);
}

bool ReadManifest(const char* pathOrURL, const ReaderTexts& texts, ParseFunction parse)
{
    return Quorvane::Streaming::HasScheme(pathOrURL, Quorvane::Streaming::k_UNC_HTTP)
               ? ReadManifestURL(pathOrURL, texts, parse)
               : ReadManifestFile(pathOrURL, texts, parse);
}

// ---------------------------------------------------------------------------
// HttpCallback

HttpCallback::HttpCallback()
{
    m_text.reserve(1024);
    Quorvane::Lock::EventCreate(m_event);
}

HttpCallback::~HttpCallback()
{
    Quorvane::Lock::EventDestroy(m_event);
}

bool HttpCallback::ReceivedData(const void* data, int length)
{
    if (length < 1)
        return true;
    // The sum is tested before appending, so a text of exactly 16 MiB is kept and one byte more is
    // turned down. m_tooLarge stays set through ResetForTransfer, which ends the retries in
    // ReadManifestURL.
    if (m_text.size() + static_cast<size_t>(length) > k_maxManifestSize)
    {
        m_tooLarge = true;
        return false;
    }
    m_text.append(static_cast<const char*>(data), static_cast<size_t>(length));
    m_count += length;
    return true;
}

void HttpCallback::Completed(Status status)
{
    // The status must be stored before the event is set, since the thread waiting in
    // ReadManifestURL reads it as soon as it wakes.
    m_status = status;
    Quorvane::Lock::EventSet(m_event);
}

// Drops the bytes of a failed attempt so that the next one doesn't append to them. The status is
// kept, so the last failure can still be reported.
void HttpCallback::ResetForTransfer()
{
    m_text.clear();
    m_count = 0;
}

// ---------------------------------------------------------------------------
// Lines and values

bool SplitManifestLine(char* line, const char* end, char*& value, char*& tag, unsigned int& consumed,
                       bool strictLastLine)
{
    if (line == nullptr || line >= end || *line == '\0')
        return false;
    // Without "=" these defaults stand: no tag, and the whole line as value. A line that begins
    // with a break gives an empty value once the break is zeroed.
    tag = nullptr;
    value = line;
    char* at = line;
    bool sawEquals = false;
    while (at < end && *at != '\0' && *at != '\r' && *at != '\n')
    {
        // Every "=" becomes a zero byte, and value moves on each time while tag stays at the line
        // start. "a=b=c" thus gives tag "a" and value "c"; the middle part is dropped.
        if (*at == '=')
        {
            *at = '\0';
            tag = line;
            value = at + 1;
            sawEquals = true;
        }
        ++at;
    }
    if (at < end && (*at == '\r' || *at == '\n'))
    {
        // The whole run of break characters is zeroed, which ends the value and skips empty lines:
        // for "x=1\r\n\r\ny=2" consumed is 7, the offset of "y".
        while (at < end && (*at == '\r' || *at == '\n'))
            *at++ = '\0';
        consumed = static_cast<unsigned int>(at - line);
        return true;
    }
    // Reached at the end of the text or at a zero byte. The zero isn't counted, so a further call
    // starting there returns false and ends the parse.
    consumed = static_cast<unsigned int>(at - line);
    return !(strictLastLine && sawEquals);
}

// Values outside 32 bits are held to the nearest limit instead of wrapping: "3000000000" gives
// 2147483647.
int32_t ToInt32(const char* text)
{
    const int64 value = ToInt64(text);
    return static_cast<int32_t>(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value);
}

int64 ToInt64(const char* text)
{
    if (text == nullptr)
        return 0;
    // strtoll holds out-of-range digits to its range, where atoll would not.
    return std::strtoll(text, nullptr, 10);
}

bool TagIs(const char* tag, const char* keyword)
{
    return tag != nullptr && strcasecmp(tag, keyword) == 0;
}

// A prefix test, unlike TagIs: the tag "files" begins with the keyword "file" but does not equal
// it.
bool TagBegins(const char* tag, const char* keyword)
{
    return tag != nullptr && strncasecmp(tag, keyword, strlen(keyword)) == 0;
}

// Each field records whether a ";" followed it. Runs of ";" count as one separator, so "a;;b"
// gives "a" (true) and "b" (false), with no empty field between; a leading ";" does give one empty
// field.
std::vector<Field> SplitFields(const char* text)
{
    std::vector<Field> fields;
    const char* at = text == nullptr ? "" : text;
    while (*at != '\0')
    {
        const char* start = at;
        while (*at != '\0' && *at != ';')
            ++at;
        fields.push_back({std::string(start, at), *at == ';'});
        while (*at == ';')
            ++at;
    }
    return fields;
}

// False means only that the source was refused; a value that can't be split is skipped and counts
// as success. Each distinct server gets its own item, but all share one path entry, so the path of
// the last source line applies to every one.
bool AddVersion1Source(const char* reader, const char* value)
{
    std::string copy = value == nullptr ? "" : value;
    std::string server;
    std::string path;
    if (!Quorvane::Streaming::FileManifest::SplitServerItem(copy.data(), server, path))
        return true;
    if (!CheckSourceLocation(reader, server))
        return false;
    Quorvane::Streaming::Manifests::ServerItem item;
    item.m_id = server;
    item.location = server;
    ManifestInfo* info = ManifestInfo::Get();
    info->SetServerItem(server, item);
    info->SetServerPathItem(Quorvane::Streaming::k_version1BasePath, path);
    return true;
}

// ---------------------------------------------------------------------------
// Reading whole manifests

bool ReadManifestFile(const char* path, const ReaderTexts& texts, ParseFunction parse)
{
    ReadScope scope(false);
    if (scope.TooDeep())
    {
        RefuseManifest(texts.reader, "ReadDirectFile",
                       "Manifests nested deeper than " + std::to_string(k_maxManifestDepth));
        return false;
    }
    Quorvane::File::StreamRecord* file = nullptr;
    if (path == nullptr ||
        !Quorvane::File::Open(path, 4 | Quorvane::File::Mode::read | Quorvane::File::Mode::mustexist, file))
    {
        Push(0, texts.loadFailed);
        return false;
    }
    Quorvane::File::FileInfo info;
    if (Quorvane::File::GetFileInfo(file, &info) && info.size > static_cast<int64>(k_maxManifestSize))
    {
        Quorvane::File::Close(file);
        RefuseManifest(texts.reader, "ReadDirectFile", std::string("Manifest larger than 16 MiB - ") + path);
        return false;
    }
    void* data = nullptr;
    unsigned int size = 0;
    // The text is in memory from here on, so the file is closed before parsing and isn't held open
    // while nested manifests are read.
    const bool loaded = System_File::LoadFile(file, &data, &size);
    Quorvane::File::Close(file);
    if (!loaded)
    {
        Push(0, texts.loadFailed);
        return false;
    }
    const bool parsed = parse(static_cast<char*>(data), size);
    // The buffer goes away here, so the parse must have copied whatever it keeps.
    System_File::UnloadFile(data);
    if (!parsed && texts.parseFailed != nullptr)
        Push(0, texts.parseFailed);
    return parsed;
}

bool ReadManifestURL(const char* url, const ReaderTexts& texts, ParseFunction parse)
{
    ReadScope scope(true);
    if (scope.TooDeep())
    {
        RefuseManifest(texts.reader, "ReadIndirectFile",
                       "Manifests nested deeper than " + std::to_string(k_maxManifestDepth));
        return false;
    }
    HttpCallback callback;
    bool downloaded = false;
    // Up to five attempts, ended early by success or by an oversized text, which another attempt
    // would not cure.
    for (int attempt = 0; attempt < 5 && !downloaded && !callback.m_tooLarge; ++attempt)
    {
        if (Quorvane::URL::DownloadURL(url, &callback))
        {
            // Waits only when the download was started; otherwise the attempt simply counts as
            // failed.
            Quorvane::Lock::EventWaitForever(callback.m_event);
            downloaded = callback.m_status == Quorvane::URL::DownloadCallback::Success;
        }
        if (!downloaded)
            callback.ResetForTransfer();
    }
    // Tested before the general failure, because only RefuseManifest sets the hard failure that
    // must also fail the reads above.
    if (callback.m_tooLarge)
    {
        RefuseManifest(texts.reader, "ReadIndirectFile", std::string("Manifest larger than 16 MiB - ") + url);
        return false;
    }
    if (!downloaded)
    {
        if (callback.m_status != 0)
        {
            // Each reader's text is one of its own fixed formats, with one "%s" for the URL.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            Push(callback.m_status, Quorvane::String::QuickFormat<2048>(texts.downloadFailedStatus, url));
#pragma GCC diagnostic pop
        }
        else
            Push(0, texts.downloadFailedNoStatus);
        return false;
    }
    // The parse writes into the text, which ends with the string's own zero.
    return parse(callback.m_text.data(), static_cast<unsigned int>(callback.m_text.size()));
}

// Does nothing inside a running read. At the outside it sets depth to 1, so a ReadScope opened
// within it counts as nested and leaves the folder and the refusal mark alone.
OuterReadScope::OuterReadScope() : m_outermost(Context().depth == 0)
{
    if (!m_outermost)
        return;
    ManifestInfo::ReadContext& context = Context();
    context.baseFolder = WorkingDirectory();
    context.hardFailure = false;
    context.remote = false;
    context.depth = 1;
}

OuterReadScope::~OuterReadScope()
{
    // Only depth is reset; hardFailure stays readable until the next outermost read clears it.
    if (m_outermost)
        Context().depth = 0;
}

// ---------------------------------------------------------------------------
// Limits

void RefuseManifest(const char* reader, const char* function, const std::string& what)
{
    Push(0, (std::string(reader) + "::" + function + " - " + what).c_str());
    Context().hardFailure = true;
}

// The character after the base must be a "/", or a mere name prefix would pass: with base "/data",
// "/data/a" is inside and "/database/a" is refused. A base that already ends in "/" needs no such
// test.
bool CheckFilePath(const char* reader, const std::string& localPath)
{
    const std::string& base = Context().baseFolder;
    const bool inside =
        !base.empty() && !localPath.empty() &&
        (localPath == base ||
         (localPath.compare(0, base.size(), base) == 0 &&
          (base.back() == '/' || (localPath.size() > base.size() && localPath[base.size()] == '/'))));
    if (!inside)
        RefuseManifest(reader, "ReadDirectFileFromBuffer",
                       "File outside the data folder - " +
                           (localPath.empty() ? std::string("?") : localPath));
    return inside;
}

bool CheckSourceLocation(const char* reader, const std::string& location)
{
    if (!Context().remote ||
        !Quorvane::Streaming::HasScheme(location.c_str(), Quorvane::Streaming::k_UNC_FILE))
        return true;
    RefuseManifest(reader, "ReadDirectFileFromBuffer",
                   "file:// source in a downloaded manifest - " + location);
    return false;
}
} // namespace System_Streaming
