// Private header of the streaming file layer: what the layer shares between
// the two builds of the core, and the pieces each build supplies itself.
//
// The layer (System_File::Stacked::s_streamstack) answers existence, file
// information, folder listings, deletes and sequential reads of streamed
// files the same way in both builds. Its open, close, readp, writep and
// flush, the storage behind them and the download step are the build's:
// each build defines BuildStreaming::Get() once, in a translation unit of
// its own (the launcher's in Filestack_Streaming_Standard.cpp, the
// installer's under Installer/Core/), returning its BuildStreaming. Both
// forms run on the same command queues and download threads
// (StreamingQueues.h): a queued command holds a counted StreamedFile, the
// build's storage of one file, whose Fetch is that build's download step.
//
// A streamed record is a Quorvane::File::StreamRecord whose `streaming`
// points at a StreamingInfo with a StreamedFile; every other record is
// ordinary and each slot hands it to the layer below unchanged.
//
// Lock order: the layer holds no lock of its own across a call into the
// build; the build's open and close serialise on its own per-file lock, and
// the command mutex (StreamingQueues.h) is never taken while that lock or
// the storage lock is held.
#pragma once

#include "Packages/Streaming/StreamingQueues.h"
#include "Quorvane/File.h"
#include "Quorvane/Types.h"

#include <memory>
#include <string>
#include <vector>

namespace Quorvane::Streaming
{
class StreamedFile;
} // namespace Quorvane::Streaming

namespace Quorvane::File
{
/// What a streamed record carries.
struct StreamingInfo
{
    /// The build's storage of the file; counted, so a queued command that
    /// still names it keeps it alive after the last close.
    std::shared_ptr<Streaming::StreamedFile> file;
    /// System_File::GetInode of the streamed path; also the manifest key.
    std::string key;
    /// The part file's own information as the layer below gave it at open.
    FileInfo partInfo;
};
} // namespace Quorvane::File

namespace Quorvane::Streaming
{
/// Read flags of readp: 0, or any flags with k_readWait, wait for missing
/// bytes; other non-zero flags do not wait, and then k_readFailMissing makes
/// missing bytes fail the read (without it they read as zeros).
constexpr int k_readWait = 0x1;
constexpr int k_readFailMissing = 0x2;
/// Whether a readp with flags waits for missing bytes.
constexpr bool ReadWaits(int flags)
{
    return flags == 0 || (flags & k_readWait) != 0;
}
/// Write flag of writep: the bytes are downloaded data for storage.
constexpr int k_writeToStorage = 0x80;

/// Manifest item flags: fetch in linear order, fetch the entire file, do
/// not store.
constexpr uint32 k_itemLinear = 0x1;
constexpr uint32 k_itemEntireFile = 0x2;
constexpr uint32 k_itemNotStored = 0x4;

/// The manifest file item of a streamed path, as the build's open sees it.
struct StreamedItem
{
    /// System_File::GetInode of the path.
    std::string key;
    int64 size = 0;
    /// 1 linear order, 2 entire file, 4 not stored.
    uint32 flags = 0;
    std::string version;
};

/// The storage of one streamed file in one build.
class StreamedFile : public FetchTarget
{
public:
    /// The pieces of [position, position + length) clamped to the file, in
    /// file order, with the chunks that must be fetched for it; empty when
    /// the clamped span is. Takes the storage lock.
    virtual std::vector<Storage::Range> Ranges(int64 position, int64 length) = 0;
    /// Copies the stored bytes of one piece; waits while one of its chunks
    /// is being downloaded. False when a chunk of it is not local.
    virtual bool Read(File::StreamRecord* stream, void* destination, int64 position, uint32 length) = 0;
    /// Stores downloaded bytes of whole chunks starting at position; false
    /// when the span is not made of whole chunks or cannot be stored.
    virtual bool Write(File::StreamRecord* stream, const void* source, int64 position, uint32 length) = 0;
    /// Commits what has been stored; false when that failed.
    virtual bool FlushStorage(File::StreamRecord* stream) = 0;
    /// Marks the chunks the span touches as missing, local ones too; false
    /// when storage cannot (a completed file).
    virtual bool MakeRemote(int64 position, int64 length) = 0;
    /// The streamed file's size.
    virtual int64 Size() const = 0;
};

/// The pieces of streaming that each build supplies.
class BuildStreaming
{
public:
    virtual ~BuildStreaming() = default;

    /// The build's own form (defined once per build).
    static BuildStreaming& Get();

    // Storage, started and stopped by InitializeStreaming and ShutdownStreaming.

    /// Starts storage: without a storage file (null or empty) in part files
    /// only, preallocated or not; with one, from that file, and when that
    /// fails and strict is false without it (deleting the file). False when
    /// storage did not start; the reason is on the error stack.
    virtual bool StartStorage(const char* storageFile, bool strict, bool preallocated) = 0;
    /// Ends storage (also when it never started).
    virtual void ShutdownStorage() = 0;
    /// True when path names a file that storage keeps: it must not be deleted.
    virtual bool IsStreamedFile(const char* path) = 0;
    /// The storage of the streamed file at path (by its inode key), or null
    /// when storage does not know it. Make-local by path uses it.
    virtual std::shared_ptr<StreamedFile> FileForPath(const char* path) = 0;

    // The layer's replaceable slots. layer is the streaming layer's record
    // on the stack: Forward(layer, parms) hands the call to the layer below.

    /// The open of a path that the manifests name (item); forwards when the
    /// file cannot be streamed.
    virtual bool Open(File::Filesystem* layer, System_File::Stacked::FileParms* parms,
                      const StreamedItem& item) = 0;
    /// Close, readp, writep and flush of a streamed record (ordinary
    /// records never reach these).
    virtual bool Close(File::Filesystem* layer, System_File::Stacked::FileParms* parms) = 0;
    virtual bool ReadP(File::Filesystem* layer, System_File::Stacked::FileParms* parms);
    virtual bool WriteP(File::Filesystem* layer, System_File::Stacked::FileParms* parms);
    virtual bool Flush(File::Filesystem* layer, System_File::Stacked::FileParms* parms);
};

/// A form without storage: storage never starts (so InitializeStreaming
/// fails with "InitializeStreaming - Could not initialize storage") and every
/// open is forwarded. A build whose storage is not plugged in yet returns it
/// from BuildStreaming::Get().
BuildStreaming& NoStorageBuild();

/// The build's form, or the one a test put in its place.
BuildStreaming& CurrentBuild();
/// Puts build in place of the build's own form (null: back to it). Only
/// while streaming is stopped.
void SetBuildStreamingForTesting(BuildStreaming* build);

/// The StreamedFile of a streamed record, or null for an ordinary one.
std::shared_ptr<StreamedFile> StreamedFileOf(const File::StreamRecord* stream);

/// A new streamed record for path: a core-allocator block holding the
/// record and the path, with descriptor -1 and a StreamingInfo (key set,
/// no file yet). The layer below opens the part file into it.
File::StreamRecord* NewStreamedRecord(const char* path, const std::string& key);
/// Frees what NewStreamedRecord made when no part file was opened into it.
void FreeStreamedRecord(File::StreamRecord* stream);
/// Drops the record's StreamingInfo (before the layer below closes and
/// frees the record).
void DropStreamingInfo(File::StreamRecord* stream);
/// Gives an opened streamed record the streamed file's information (name,
/// size, attributes 0x20, times 0, regular file, valid), keeping the part
/// file's own in partInfo, and links file.
void PrepareStreamedRecord(File::StreamRecord* stream, std::shared_ptr<StreamedFile> file, int64 size);

/// The open mode of part files: mode with its low four bits replaced by 3.
int GetStreamingMode(int mode);

/// The standard forms of the slots that BuildStreaming's defaults use:
/// readp waits for missing ranges through MakeLocalAndWait and reads piece
/// by piece; writep hands whole downloaded chunks (flag 0x80) to storage and
/// every other write to the part file; flush commits storage and forwards.
/// A flush never cancels downloads: the build's close does that at the last
/// close only (CancelFetches), since other opens of the file still read.
bool StandardReadP(File::Filesystem* layer, System_File::Stacked::FileParms* parms);
bool StandardWriteP(File::Filesystem* layer, System_File::Stacked::FileParms* parms);
bool StandardFlush(File::Filesystem* layer, System_File::Stacked::FileParms* parms);

/// The remote half of a download step: reads count bytes at offset of the
/// file with manifest key into buffer from a server the manifests choose,
/// switching that server off when the read fails.
bool FetchRemote(const std::string& key, int64 fileSize, int64 offset, int32 count, void* buffer);
} // namespace Quorvane::Streaming

namespace System_File::Stacked
{
/// The streaming layer's table.
extern Quorvane::File::Filesystem s_streamstack;
/// Pushes the streaming layer on top of the stack.
void PushStreaming();
/// Pops it when it is the top layer and runs its shutdown (which ends
/// streaming); false when it is not the top layer.
bool PopStreaming();
/// Ends streaming.
void StreamingShutdown();
} // namespace System_File::Stacked
