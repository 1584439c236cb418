// Private header of streaming: the transport, which reads one byte range of
// a streamed file from its remote copy ("file://" or "http://"), and the
// version-1 transport manifest.
//
// Remote layout of a file whose transport item has md5 size m > 0: the data
// in blocks of m bytes (the last may be shorter), each followed by the MD5
// of its bytes as 32 hexadecimal characters, so data byte p lies at remote
// offset p + 32 * (p / m). With split size s > 0 the remote copy is cut into
// pieces of s + 32 * (s / m) remote bytes, piece n at the URL followed by
// ".n"; s is a multiple of m (the manifests refuse other transports), so
// every piece starts at a block. With m = 0 the copy is the plain data (in
// pieces of s bytes when s > 0).
//
// Over HTTP every MD5 block is checked before a byte of it is handed on.
// Two download threads read at once, each with its own callback and its own
// thread-local receive buffer.
#pragma once

#include "Packages/Streaming/FileManifest.h"
#include "Quorvane/Lock.h"
#include "Quorvane/URL.h"

#include <mutex>
#include <string>
#include <vector>

namespace Quorvane::Streaming::Transport
{
/// One HTTP request: the URL, the first and last remote byte (inclusive)
/// and the data bytes it contributes to the caller's buffer.
struct URL_INFO
{
    std::string url;
    int64 first = 0;
    int64 last = 0;
    int32 count = 0;
};

/// The process-wide settings of HTTP reads.
class TransportGlobals
{
public:
    std::atomic<int32> m_timeout{10000};
    std::atomic<bool> m_blockDownload{true};

    void SetCookie(const char* name, const char* value);
    /// Copies of the cookie texts.
    void GetCookie(std::string& name, std::string& value);

private:
    std::mutex m_cookieMutex;
    std::string m_cookieName;
    std::string m_cookieValue;
};

TransportGlobals& GetTransportGlobals();
void SetFileTransportHTTPTimeOut(int32 milliseconds);
void SetBlockDownload(bool block);
void SetCookie(const char* name, const char* value);

/// Receives one request's byte range into the calling thread's buffer,
/// never more than the range, and stops the transfer once it is complete.
class TransportHttpCallback : public URL::DownloadCallback
{
public:
    TransportHttpCallback(size_t capacity, std::string& buffer);
    ~TransportHttpCallback() override;

    bool WantData() override { return true; }
    unsigned int GetTimeout() override { return static_cast<unsigned int>(m_timeout); }
    std::pair<int64, int64> GetByteRange() override { return {m_first, m_last}; }
    bool Stop() override { return m_stop; }
    bool ShouldBlock() override;
    std::pair<const char*, const char*> GetCookie() override;
    void GetHTTPStatusCode(int code) override { m_httpStatus = code; }
    bool KeepToOrigin() override { return true; }
    bool ReceivedData(const void* data, int length) override;
    void Completed(Status status) override;

    void SetByteRange(int64 first, int64 last);
    void SetCookie(const std::string& name, const std::string& value);
    void SetTimeOutValue(int32 milliseconds) { m_timeout = milliseconds; }
    void ResetForTransfer();

    std::string& m_buffer;
    std::string m_cookieName;
    std::string m_cookieValue;
    int64 m_received = 0;
    int64 m_first = 0;
    int64 m_last = 0;
    int32 m_timeout;
    Lock::Event m_event;
    bool m_stop = false;
    int32 m_status = 0;
    bool m_success = false;
    int m_httpStatus = 0;
};

/// Reads count bytes at offset of a file of fileSize bytes into buffer: the
/// reader is chosen by the scheme of info.uncPath ("file://" or "http://",
/// without regard to case); any other scheme fails.
bool Read(const Manifests::TransportInfo& info, void* buffer, int64 fileSize, int64 offset, int32 count);
bool ReadFile(const Manifests::TransportInfo& info, void* buffer, int64 fileSize, int64 offset, int32 count);
bool ReadHttp(const Manifests::TransportInfo& info, void* buffer, int64 fileSize, int64 offset, int32 count);

/// Widens the data range first..last (inclusive) to whole MD5 blocks of a
/// file of fileSize bytes and turns it into remote bytes (the last block's
/// MD5 text included). Returns the offset of the first wanted byte within
/// the data of its block. With md5size 0 only the end is held to the file.
int64 GetByteRanges(int64& first, int64& last, int32 md5size, int64 fileSize);
/// Appends one request per piece that the remote range first..last touches:
/// each piece but the last ends at its own end, and each contributes the
/// data of its own blocks (less the skip for the first), at most count in
/// all.
void GetSplitFileURL(const std::string& url, int64 first, int64 last, int64 skip, int32 splitSize,
                     int32 md5size, int32 count, std::vector<URL_INFO>& requests);
/// Checks the MD5 text after every block of received and appends the data
/// to out. Fails at the first mismatch, for an empty text, and for a last
/// block too short to hold any data after its MD5 text.
bool MD5_Data(std::string& out, const std::string& received, int32 md5size, int64 first, int64 last);

/// One line of a version-1 transport manifest.
struct TRANSPORT_ITEM
{
    std::string name;
    int32 md5size = 0;
    int32 splitsize = 0;
    std::vector<std::string> servers;
};

bool Initialize(const char* pathOrURL);
bool ReadDirectFile(const char* path);
bool ReadIndirectFile(const char* url);
bool ReadDirectFileFromBuffer(char* text, unsigned int length);
bool GetItemTag(char* line, char*& value, char*& tag, unsigned int& consumed);
/// name;md5size;splitsize;(ignored);server;server...
void SplitItem(const char* text, TRANSPORT_ITEM& item);
} // namespace Quorvane::Streaming::Transport
