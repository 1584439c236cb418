// Private header of streaming: what the four manifest readers (version 2,
// and the version-1 file, source and transport manifests) share: splitting
// lines, loading or downloading a whole text within the size cap, the
// nesting depth and trust of the read in progress, and the checks that keep
// a manifest's files and sources where it may name them.
#pragma once

#include "Packages/Streaming/FileManifest.h"
#include "Quorvane/Lock.h"
#include "Quorvane/URL.h"

#include <optional>
#include <string>
#include <vector>

namespace System_Streaming
{
using Quorvane::int64;

/// Downloads a whole manifest into memory, blocking, refusing texts above
/// k_maxManifestSize.
class HttpCallback : public Quorvane::URL::DownloadCallback
{
public:
    HttpCallback();
    ~HttpCallback() override;

    bool WantData() override { return true; }
    bool ShouldBlock() override { return true; }
    unsigned int GetTimeout() override { return m_timeout; }
    void SetTimeOutValue(unsigned int milliseconds) { m_timeout = milliseconds; }
    bool ReceivedData(const void* data, int length) override;
    void Completed(Status status) override;
    void ResetForTransfer();

    std::string m_text;
    int64 m_count = 0;
    Status m_status = Success;
    bool m_tooLarge = false;
    unsigned int m_timeout = 3000;
    Quorvane::Lock::Event m_event;
};

/// The line splitter of every reader. strictLastLine: a last line without a
/// line break fails when it holds "=" (the version-2 form). end bounds the
/// scan (the text's terminator).
bool SplitManifestLine(char* line, const char* end, char*& value, char*& tag, unsigned int& consumed,
                       bool strictLastLine);

/// The texts one reader pushes; parseFailed may be null.
struct ReaderTexts
{
    /// "ManifestInfo", "FileManifest", ...: the prefix of the texts below
    /// that have no fixed form.
    const char* reader;
    const char* loadFailed;
    const char* parseFailed;
    /// Formatted with the URL; pushed with the last status as code.
    const char* downloadFailedStatus;
    const char* downloadFailedNoStatus;
};

using ParseFunction = bool (*)(char* text, unsigned int length);

/// Loads path (at most k_maxManifestSize bytes) and parses it, one level
/// deeper than the read in progress.
bool ReadManifestFile(const char* path, const ReaderTexts& texts, ParseFunction parse);
/// Downloads url (5 attempts) and parses it, one level deeper; the read and
/// everything it names count as downloaded.
bool ReadManifestURL(const char* url, const ReaderTexts& texts, ParseFunction parse);

/// Reads url when it begins with "http://", else loads the file at path.
bool ReadManifest(const char* pathOrURL, const ReaderTexts& texts, ParseFunction parse);

/// The assertion of a reader handed a null buffer.
void AssertNullBuffer();
/// Pushes text with code 0 in the streaming category.
void PushManifestError(const char* text);

/// Walks a manifest text line by line (see SplitManifestLine) and hands
/// each line to handle(tag, value, rest, restLength), where rest is the text
/// after the line. The handler returns nothing to go on, or the result of
/// the whole read. A line that cannot be split pushes splitFailed and fails;
/// the end of the text succeeds. A null text is a caller's fault.
template <class Handler>
bool ForEachManifestLine(char* text, unsigned int length, bool strictLastLine, const char* splitFailed,
                         Handler handle);

/// Holds the outermost read's context while a buffer is parsed directly
/// (without ReadManifestFile or ReadManifestURL above it): the folder that
/// files must lie in is the working directory.
class OuterReadScope
{
public:
    OuterReadScope();
    ~OuterReadScope();
    OuterReadScope(const OuterReadScope&) = delete;
    OuterReadScope& operator=(const OuterReadScope&) = delete;

private:
    bool m_outermost;
};

template <class Handler>
bool ForEachManifestLine(char* text, unsigned int length, bool strictLastLine, const char* splitFailed,
                         Handler handle)
{
    if (text == nullptr)
    {
        AssertNullBuffer();
        return false;
    }
    OuterReadScope outer;
    const char* end = text + length;
    unsigned int position = 0;
    while (position < length && text[position] != '\0')
    {
        char* value = nullptr;
        char* tag = nullptr;
        unsigned int consumed = 0;
        if (!SplitManifestLine(text + position, end, value, tag, consumed, strictLastLine))
        {
            PushManifestError(splitFailed);
            return false;
        }
        position += consumed;
        if (const std::optional<bool> result = handle(tag, value, text + position, length - position))
            return *result;
    }
    return true;
}

/// Pushes "<reader>::<function> - <what>" (code 0, streaming category) and
/// marks the failure as one that fails every read above it.
void RefuseManifest(const char* reader, const char* function, const std::string& what);

/// True when localPath (absolute, native) lies inside the folder of the
/// outermost read; otherwise refuses it for reader.
bool CheckFilePath(const char* reader, const std::string& localPath);
/// True unless location is a file:// source in a downloaded manifest, which
/// is refused for reader.
bool CheckSourceLocation(const char* reader, const std::string& location);

/// One field of a version-1 line and whether a ";" followed it.
struct Field
{
    std::string text;
    bool separated;
};
/// Splits a version-1 line at runs of ";" (several in a row are one
/// separator).
std::vector<Field> SplitFields(const char* text);

/// Adds a version-1 "source" line: a server item named after its server
/// part and the server path "old-version1-base". A value that does not
/// split is passed over; false when the source is refused.
bool AddVersion1Source(const char* reader, const char* value);

/// Integer values of manifest lines, held to the type's range (no overflow
/// for hostile digits).
int32_t ToInt32(const char* text);
int64 ToInt64(const char* text);

/// Case-insensitive whole-text and prefix compares of tags; a null tag
/// matches nothing.
bool TagIs(const char* tag, const char* keyword);
bool TagBegins(const char* tag, const char* keyword);
} // namespace System_Streaming
