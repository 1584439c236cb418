// Streaming: data files named in manifests are served on demand, their
// missing byte ranges fetched from HTTP or file:// sources.
//
// This header is what an embedding program calls: the transport's settings,
// the download statistics and the background-preload delay. The manifests,
// the transport and the statistics themselves live in private headers beside
// their sources (Source/Packages/Streaming/).
//
// Settings are process-wide and meant to be changed while no download runs;
// each takes effect for the reads that start after it.
#pragma once

#include "Quorvane/Types.h"

namespace Quorvane::Streaming
{
// ---------------------------------------------------------------------------
// Transport settings

/// The idle time-out of HTTP reads of streamed data, in milliseconds
/// (10000 unless changed).
void SetTransportHTTPTimeOut(int32 milliseconds);
/// True (the default) runs each HTTP read of streamed data on the calling
/// thread; false hands it to the main thread's run loop, which must then run.
void SetTransportBlockDownload(bool block);
/// The cookie sent with HTTP reads of streamed data to the servers that the
/// manifests name (never to another host). A null argument keeps that part
/// as it was; the cookie is sent only while both texts are non-empty.
void SetTransportCookie(const char* name, const char* value);

// ---------------------------------------------------------------------------
// Statistics

/// Receives the bytes asked to be made local, the bytes found local already,
/// the bytes downloaded and the download speed in bytes per second (in steps
/// of 1000). Called on whichever thread changed the figures, while timing
/// runs; it must not wait for a download thread.
using StatisticsCallback = void (*)(int64 makeLocalBytes, int64 isLocalBytes, int64 downloadedBytes,
                                    uint32 bytesPerSecond);
/// Installs the callback; null switches reporting off.
void SetStatisticsCallback(StatisticsCallback callback);
/// True (the default) holds reports back for the first 5 seconds of a timing
/// period, until a speed can be estimated.
void SetStatisticsNeedSpeed(bool needSpeed);

// ---------------------------------------------------------------------------
// Download threads

/// Holds both download threads before their next command (the command in
/// progress finishes); ResumeStreaming lets them go on.
void PauseStreaming();
void ResumeStreaming();

/// Switches background preloading (queues 4 to 6) on or off without waking
/// the threads.
void SetBackgroundPreloading(bool on);
bool IsBackgroundDownloadingRunning();

/// The pause after a background command when the pacing callback asks for
/// paced preloading: it grows by steps of maximum / divisor up to about the
/// maximum, and a foreground command sets it back to 0.
uint32 GetStreamingLowCmdIntervalTime();
void SetStreamingLowCmdIntervalTime(uint32 milliseconds);
/// divisor must not be 0.
void SetStreamingMaxLowCmdIntervalTime(uint32 maximum, uint32 divisor);

/// Told when a range of an open streamed file (an opaque record) has been
/// stored or queued.
using StreamingDataCallBack = void (*)(const void* stream, int64 chunkStart, int32 chunkLength);
/// True asks for paced background preloading.
using StreamingPacingCallBack = bool (*)();
/// Sets each callback that is still unset; one once set stays.
void SetStreamingDataCallBack(StreamingDataCallBack arrival, StreamingDataCallBack require,
                              StreamingPacingCallBack pacing);

// ---------------------------------------------------------------------------
// Background preloading

/// The pause between background downloads in milliseconds: the manifests'
/// "bgpreloadsleep" parameter, 0 when it is negative, 100 when it is not set.
uint32 GetBGPreloadSleep();
/// Replaces the "bgpreloadsleep" parameter.
void SetBGPreloadSleep(uint32 milliseconds);
} // namespace Quorvane::Streaming
