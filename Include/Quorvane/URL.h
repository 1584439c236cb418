// HTTP download driven by a caller's callback object, opening a URL in the
// user's default application, and switching the URL cache off.
//
// DownloadURL fetches a URL over HTTP or HTTPS. The callback decides the
// request (method, body, content type, byte range, cookie, If-Modified-Since,
// idle time-out) and whether the call blocks, receives the response's status,
// its Last-Modified and Content-Length headers and the body, may refuse a
// block or stop the transfer, and is told once how the transfer ended.
//
// The calls into the callback come in this order for a transfer that
// succeeds: GetTimeout, GetPostData (and GetPostContentType when there is a
// body, WantData when there is none), WantIfModifiedSince, GetByteRange,
// GetCookie, KeepToOrigin, ShouldBlock; then GetHTTPStatusCode, ConnectedOK,
// GetLastModified and GetContentLength (for the headers that are present, in
// the order they come), ReceivedData (once with the whole body in blocking
// mode; once per block otherwise, each followed by Stop), and Completed.
//
// Redirects (301, 302, 303, 307, 308) are followed, up to 16 of them, only
// to http and https URLs; a redirect that cannot be followed is the final
// response and ends the transfer with Failed. A POST turns into a GET at a
// 301, 302 or 303, as browsers do. The cookie is not sent on to another
// scheme, host or port, and a callback can keep the whole transfer on its
// first one (KeepToOrigin). TLS certificates and host names are always verified.
// Nothing is ever cached.
#pragma once

#include "Quorvane/Types.h"

#include <utility>

namespace Quorvane::URL
{
/// Drives one transfer. The object must stay alive, and must not be used for
/// another transfer, until its Completed has been called; the system neither
/// copies nor frees it. Its operations are never called concurrently.
class DownloadCallback
{
public:
    /// How a transfer ended.
    enum Status
    {
        /// The whole body was delivered.
        Success = 0,
        /// No connection, a transport error or idle time-out (asynchronous
        /// mode), a response that is not HTTP, or an HTTP status not listed
        /// here (also a redirect that was not followed).
        Failed = 1,
        NotFound = 3,      ///< HTTP 404
        NotModified = 4,   ///< HTTP 304
        DataRefused = 5,   ///< ReceivedData returned false
        Forbidden = 6,     ///< HTTP 403
        RequestFailed = 8, ///< blocking mode: no connection, transport error or idle time-out
        Stopped = 9,       ///< asynchronous mode: Stop returned true
        BadRequest = 10,   ///< HTTP 400
    };

    virtual ~DownloadCallback();

    /// An HTTP date for the If-Modified-Since header; null for none.
    virtual const char* WantIfModifiedSince();
    /// Asked when there is no post data: false makes the request a HEAD.
    virtual bool WantData();
    /// The response's Last-Modified value (2xx responses that have one).
    virtual void GetLastModified(const char* value);
    /// The response's Content-Length (2xx responses that have a valid one).
    virtual void GetContentLength(int64 length);
    /// A 2xx response arrived.
    virtual void ConnectedOK();
    /// The response's status; -1 for a response that is not HTTP.
    virtual void GetHTTPStatusCode(int code);
    /// The idle time-out in milliseconds (60000; 0 also means 60000): the
    /// longest the transfer may wait for a connection or go without moving a
    /// byte. It does not limit the length of the whole transfer.
    virtual unsigned int GetTimeout();
    /// First and last byte of a Range request; (-1, -1) for none. Any other
    /// pair is sent as "bytes=first-last" with both numbers as they are.
    virtual std::pair<int64, int64> GetByteRange();
    /// Asked after each accepted block in asynchronous mode: true stops the
    /// transfer (Stopped).
    virtual bool Stop();
    /// True keeps the transfer on the request's scheme, host and port: a
    /// redirect anywhere else is not followed (the transfer ends as Failed).
    virtual bool KeepToOrigin();
    /// True makes DownloadURL run the whole transfer on the calling thread.
    virtual bool ShouldBlock();
    /// The body of a POST (sent followed by CR LF); null for no body.
    virtual const char* GetPostData();
    /// The Content-type of the body; null means "text/html".
    virtual const char* GetPostContentType();
    /// A cookie to send as "name=value"; sent only when both are given.
    virtual std::pair<const char*, const char*> GetCookie();
    /// One block of the body; false refuses it (it counts as not delivered)
    /// and ends the transfer with DataRefused.
    virtual bool ReceivedData(const void* data, int length) = 0;
    /// Called exactly once for every transfer that DownloadURL accepted.
    virtual void Completed(Status status) = 0;
};

/// Fetches url as the callback decides. Characters that may not stand in a
/// URL (spaces, control characters, bytes above 127 and the like) are
/// percent-escaped first. Blocking mode: true only when the transfer ended
/// with Success. Asynchronous mode: true when the transfer was handed to the
/// main thread's run loop (Quorvane/RunLoop.h), which runs every call into
/// the callback after ShouldBlock and must be kept running. False, with no
/// call of Completed, when the URL or the request cannot be formed: no
/// callback, a URL that does not parse, or a header text (cookie name or
/// value, If-Modified-Since, content type) holding CR or LF. A URL of another
/// scheme than http or https reports a response that is not HTTP.
bool DownloadURL(const char* url, DownloadCallback* callback);

/// Opens url in the user's default application (xdg-open, given the text
/// unchanged as its one argument, never through a shell). True when the
/// opener ran and reported success. False for a null or empty text, one that
/// starts with "-" (it would read as an option), or when no opener runs.
bool LaunchURL(const char* url);

/// Switches the process's URL cache off. Transfers here never cache, so this
/// only records the wish; later calls do nothing.
void DisableCache();
} // namespace Quorvane::URL
