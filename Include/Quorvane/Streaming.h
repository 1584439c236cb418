// Streaming: data files named in manifests are served on demand, their
// missing byte ranges fetched from HTTP or file:// sources.
//
// This header is what an embedding program calls: starting and stopping
// streaming, making data local, the transport's settings, the download
// statistics and the background-preload delay. The manifests,
// the transport and the statistics themselves live in private headers beside
// their sources (Source/Packages/Streaming/).
//
// Settings are process-wide and meant to be changed while no download runs;
// each takes effect for the reads that start after it.
#pragma once

#include "Quorvane/Types.h"

namespace Quorvane::File
{
struct StreamRecord;
} // namespace Quorvane::File

class HSFILERecord;

namespace Quorvane::Streaming
{
// ---------------------------------------------------------------------------
// Starting and stopping

/// Reads the manifest (a path or an http:// URL; null reads none), starts
/// storage (from storageFile when given: strict refuses to go on without
/// it), starts the two download threads and pushes the streaming layer on
/// top of the file-system stack. Relative paths in the manifest are taken
/// from the manifest's folder (the working directory for a URL), or from
/// dataPath when it names a folder. uniqueID (at most 1023 characters)
/// tells storage files of several instances apart. A second call after
/// success does nothing. False with a text on the error stack (category 20).
bool InitializeStreaming(const char* manifest, const char* storageFile, const char* uniqueID,
                         const char* dataPath, bool strictStorageFile, bool preallocated);
/// Stops the threads (every waiting reader returns, its request cancelled),
/// storage and the manifests. The layer stays on the stack and forwards
/// everything from then on. Safe when streaming never started.
void ShutdownStreaming();
bool IsStreamingMode();

// ---------------------------------------------------------------------------
// Making data local. option is the queue a request goes to: 0 to 2
// foreground (3 : 2 : 1), 3 low priority, 4 to 6 background (only while
// background preloading runs). key names the request in the locality map
// (case is ignored); null keeps it out of the map.

using MakeLocalOption = int32;

/// Queues what is missing of the span and returns at once.
bool MakeLocal(File::StreamRecord* stream, int64 offset, uint32 length, MakeLocalOption option,
               const char* key);
/// Queues what is missing and waits until it has been processed and no chunk
/// of the span is still being downloaded by an earlier request (true also
/// when a download failed; false when it was cancelled).
bool MakeLocalBlocking(File::StreamRecord* stream, int64 offset, uint32 length, MakeLocalOption option,
                       const char* key);
/// 1 local, 2 queued or being downloaded, 0 not local, -1 when storage
/// cannot tell; 1 while streaming is stopped.
int IsLocal(const char* path, int64 offset, uint32 length, const char* key, MakeLocalOption option);
/// The local bytes of the span.
uint32 GetIsLocalAmount(const char* path, int64 offset, uint32 length, const char* key);
/// Marks the span missing again (the locality map keeps what it knew).
bool MakeRemote(File::StreamRecord* stream, int64 offset, uint32 length);
bool MakeRemote(const char* path, int64 offset, uint32 length);
/// Whole-file forms for files that the manifest fetches entire: true when
/// the local copy is complete; MakeLocal reads the whole file through the
/// stack, which fetches what is missing.
bool IsLocal(const char* path);
bool MakeLocal(const char* path);
/// Cancels the queued requests of one queue (always true).
bool ResetMakeLocal(MakeLocalOption option);
/// Switches background preloading on or off (off cancels queues 3 to 6).
void StartMakeLocal(bool enable, bool resetStatistics);
/// Empties the locality map.
bool ClearStreamingLocalityData();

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

// ---------------------------------------------------------------------------
// Files inside archives whose container files are streamed

/// Makes the stored bytes of an open archive file local (blocking: waits).
bool SFileMakeFileLocal(HSFILERecord* file, Quorvane::Streaming::MakeLocalOption option, bool blocking);
/// The file as found in the open archives (key: the name), or in the open
/// archive at archivePath (key: "<archive>:<name>").
bool SFileMakeFileLocal(const char* name, Quorvane::Streaming::MakeLocalOption option, bool blocking);
bool SFileMakeFileLocal(const char* name, const char* archivePath,
                        Quorvane::Streaming::MakeLocalOption option, bool blocking);
/// As IsLocal; 1 when the file cannot be found.
int SFileFileIsLocal(HSFILERecord* file, Quorvane::Streaming::MakeLocalOption option);
int SFileFileIsLocal(const char* name, Quorvane::Streaming::MakeLocalOption option);
int SFileFileIsLocal(const char* name, const char* archivePath, Quorvane::Streaming::MakeLocalOption option);
/// Adds the file's local stored bytes to local and its stored size to total.
void SFileGetIsLocalAmount(const char* name, Quorvane::int64* local, Quorvane::int64* total);
bool SFileMakeFileRemote(const char* name);
bool SFileStartMakeFileLocal(bool enable);
bool SFileResetMakeFileLocal(Quorvane::Streaming::MakeLocalOption option);
