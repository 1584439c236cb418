// The streaming file layer: the part both builds share. Files that the
// manifests name are answered from the manifest (existence, information,
// folder listings), kept from deletion, and opened, read and written
// through the build's storage (Filestack_StreamingPriv.h); everything else
// goes to the layer below unchanged.

#include "Packages/Streaming/Filestack_StreamingPriv.h"

#include "Packages/Streaming/FileManifest.h"
#include "Packages/Streaming/Transport.h"
#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/Memory.h"
#include "Quorvane/String.h"
#include "System/File/FilePriv.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <optional>

namespace Quorvane::Streaming
{
// Puts a layer on the file stack that answers for files named by the manifests and forwards other
// requests to the layer below. A path is turned into an inode key and looked up in ManifestInfo;
// stream_open then hands the item to the current BuildStreaming. A record counts as streamed once
// its StreamingInfo holds a StreamedFile, and reads, writes, flushes and closes go by that
// pointer, not by the path. Reads ask the StreamedFile for ranges and can wait for missing ones,
// while FetchRemote gets bytes from a server drawn from the manifest. PopStreaming works only
// while the layer is on top of the stack.
void ShutdownStreaming();

namespace
{
using System_File::Stacked::FileParms;
using System_File::Stacked::Forward;
namespace Op = System_File::Stacked::Op;

// While set, this takes the place of BuildStreaming::Get() for every CurrentBuild call. The
// pointer is not owned here, so the object must outlive its use.
std::atomic<BuildStreaming*> s_testBuild{nullptr};

/// The manifest item of path, or none.
std::optional<StreamedItem> ItemOf(const char* path)
{
    if (path == nullptr || *path == '\0')
        return std::nullopt;
    const std::string key = System_File::GetInode(path);
    if (key.empty())
        return std::nullopt;
    const Manifests::FileItem* item = ManifestInfo::Get()->GetFileItem(key);
    if (item == nullptr)
        return std::nullopt;
    // The fields are copied out, so callers hold no pointer into the manifest.
    StreamedItem streamed;
    streamed.key = key;
    streamed.size = item->size;
    streamed.flags = item->flags;
    streamed.version = item->fileversion;
    return streamed;
}

// A record can have a StreamingInfo and still not be streamed: NewStreamedRecord leaves file empty
// until PrepareStreamedRecord links it.
bool IsStreamedRecord(const File::StreamRecord* stream)
{
    return stream != nullptr && stream->streaming != nullptr && stream->streaming->file != nullptr;
}

/// The size of a streamed record is the streamed file's, whatever the part
/// file's size is.
bool OwnsSize(const File::StreamingInfo* info)
{
    return info != nullptr && info->file != nullptr;
}
} // namespace

namespace
{
class NoStorage final : public BuildStreaming
{
public:
    bool StartStorage(const char*, bool, bool) override
    {
        File::AddToLastErrorStack(0, "Storage::Initialize - No storage in this build",
                                  Debug::k_categoryStreaming);
        return false;
    }
    void ShutdownStorage() override {}
    bool IsStreamedFile(const char*) override { return false; }
    std::shared_ptr<StreamedFile> FileForPath(const char*) override { return nullptr; }
    bool Open(File::Filesystem* layer, FileParms* parms, const StreamedItem&) override
    {
        return Forward(layer, parms);
    }
    bool Close(File::Filesystem* layer, FileParms* parms) override { return Forward(layer, parms); }
};
} // namespace

// The object is made on the first call, and every later call returns the same one.
BuildStreaming& NoStorageBuild()
{
    static NoStorage s_build;
    return s_build;
}

BuildStreaming& CurrentBuild()
{
    BuildStreaming* build = s_testBuild.load();
    return build != nullptr ? *build : BuildStreaming::Get();
}

// Null goes back to the real build. Records already open are not moved over, so switch only while
// no streamed file is open.
void SetBuildStreamingForTesting(BuildStreaming* build)
{
    s_testBuild.store(build);
}

// Returns a shared owner, so the file stays alive during a read or write even if the record's
// StreamingInfo is dropped meanwhile.
std::shared_ptr<StreamedFile> StreamedFileOf(const File::StreamRecord* stream)
{
    return IsStreamedRecord(stream) ? stream->streaming->file : nullptr;
}

// Clears the low four bits and sets read and write in their place, keeping the higher bits: 0x41
// becomes 0x40 with read and write added. A file asked for as read-only thus becomes writable too.
int GetStreamingMode(int mode)
{
    return (mode & ~0xF) | File::Mode::read | File::Mode::write;
}

// Record and path share one block, with the path right behind the record: "a.txt" adds 6 bytes,
// terminator included. Such a record must go through FreeStreamedRecord, never plain delete. path
// must not be null.
File::StreamRecord* NewStreamedRecord(const char* path, const std::string& key)
{
    const size_t length = std::strlen(path);
    void* block = Memory::Allocate(sizeof(File::StreamRecord) + length + 1, Memory::k_zeroFill);
    auto* stream = new (block) File::StreamRecord{};
    // No descriptor is open yet.
    stream->filefd = -1;
    stream->path = reinterpret_cast<char*>(stream + 1);
    std::memcpy(stream->path, path, length + 1);
    stream->streaming = new File::StreamingInfo();
    stream->streaming->key = key;
    return stream;
}

// Gives up the record's share of the StreamedFile. The pointer is cleared, so a second call does
// nothing and the record no longer counts as streamed.
void DropStreamingInfo(File::StreamRecord* stream)
{
    if (stream == nullptr)
        return;
    delete stream->streaming;
    stream->streaming = nullptr;
}

// Undoes NewStreamedRecord in reverse order. The destructor is called by hand because the record
// was built in place in a raw block; the path goes with that block.
void FreeStreamedRecord(File::StreamRecord* stream)
{
    if (stream == nullptr)
        return;
    DropStreamingInfo(stream);
    stream->~StreamRecord();
    Memory::Free(stream);
}

// Turns a record into a streamed one; its StreamingInfo must already exist. The information it
// held is saved as partInfo first, because the next lines overwrite it with what callers are to
// see: the full size given, not the size on disk.
void PrepareStreamedRecord(File::StreamRecord* stream, std::shared_ptr<StreamedFile> file, int64 size)
{
    stream->streaming->partInfo = stream->info;
    stream->info = File::FileInfo{};
    stream->info.name = stream->path;
    stream->info.size = size;
    stream->info.attributes = File::k_attrFile;
    stream->info.kind = File::k_kindFile;
    stream->info.regular = true;
    // From here on StreamedFileOf finds the file, so the layer sends this record's reads and
    // writes to the build.
    stream->streaming->file = std::move(file);
    stream->infovalid = true;
}

// ---------------------------------------------------------------------------
// The standard forms of the build's slots

bool StandardReadP(File::Filesystem* layer, FileParms* parms)
{
    File::StreamRecord* stream = parms->file;
    std::shared_ptr<StreamedFile> file = StreamedFileOf(stream);
    if (file == nullptr)
        return Forward(layer, parms);
    // There are three ways to treat missing data. With wait it is fetched first, and a piece that
    // still cannot be read fails the call. With failMissing nothing is fetched and such a piece
    // fails the call. With neither, the piece is filled with zeros and counted as delivered.
    const int flags = parms->flags;
    const bool wait = ReadWaits(flags);
    const bool failMissing = !wait && (flags & k_readFailMissing) != 0;
    const int wanted = parms->count;
    // Cleared before the first exit, so an early failure reports 0 bytes.
    parms->count = 0;
    // Asking for 0 bytes succeeds, even without a buffer; a negative count or a null buffer for a
    // real request fails.
    if (wanted <= 0 || parms->buffer == nullptr)
        return wanted == 0;
    const std::vector<Storage::Range> ranges = file->Ranges(parms->position, wanted);
    if (ranges.empty())
        return false;
    if (wait)
    {
        // Relies on the order of the kinds: k_missing and everything above it still has to be
        // fetched.
        const bool missing =
            std::any_of(ranges.begin(), ranges.end(),
                        [](const Storage::Range& range) { return range.kind >= Storage::Range::k_missing; });
        if (missing && !MakeLocalAndWait(file, ranges.data(), static_cast<int32>(ranges.size())))
            return false;
    }
    // Only the pieces of the asked span reach the buffer: the extra chunks
    // that linear or entire order adds to the fetch lie outside it.
    const int64 first = parms->position;
    // For position 100 and count 50 the span is 100 to 150. A range at 128 with length 22 lands at
    // buffer offset 28, and one starting at 150 is passed over.
    const int64 end = first + wanted;
    auto* destination = static_cast<uint8*>(parms->buffer);
    int delivered = 0;
    for (const Storage::Range& range : ranges)
    {
        // A range is taken whole or not at all, never clipped, which keeps the copy inside the
        // caller's buffer.
        if (range.length == 0 || range.position < first || range.position + range.length > end)
            continue;
        uint8* at = destination + (range.position - first);
        if (!file->Read(stream, at, range.position, range.length))
        {
            if (wait || failMissing)
            {
                // Reports the bytes before the piece that failed, so the caller can still use
                // them.
                parms->count = delivered;
                return false;
            }
            std::memset(at, 0, range.length);
        }
        // This is the end of the latest range, not a sum: 100 to 128 gives 28, then 128 to 150
        // gives 50. It is a true count only if the ranges come in rising order without gaps.
        delivered = static_cast<int>(range.position + range.length - first);
    }
    // Short only at the end of the file.
    parms->count = delivered;
    return true;
}

bool StandardWriteP(File::Filesystem* layer, FileParms* parms)
{
    File::StreamRecord* stream = parms->file;
    std::shared_ptr<StreamedFile> file = StreamedFileOf(stream);
    // Only writes flagged k_writeToStorage fill chunks; any other write to a streamed record goes
    // to the layer below.
    if (file == nullptr || (parms->flags & k_writeToStorage) == 0)
        return Forward(layer, parms);
    const int wanted = parms->count;
    const std::vector<Storage::Range> ranges = file->Ranges(parms->position, wanted);
    if (ranges.empty() || parms->buffer == nullptr)
    {
        parms->count = 0;
        return false;
    }
    const auto* source = static_cast<const uint8*>(parms->buffer);
    for (const Storage::Range& range : ranges)
    {
        // Chunks that are local or being downloaded keep what they have.
        if (range.kind < Storage::Range::k_missing || range.position < parms->position ||
            range.position + range.length > parms->position + wanted)
            continue;
        if (!file->Write(stream, source + (range.position - parms->position), range.position, range.length))
            return false;
    }
    // The count is left as asked, so chunks that were passed over count as written.
    return true;
}

bool StandardFlush(File::Filesystem* layer, FileParms* parms)
{
    std::shared_ptr<StreamedFile> file = StreamedFileOf(parms->file);
    if (file == nullptr)
        return Forward(layer, parms);
    // Storage is flushed before the layer below, and if that fails the layer below is not flushed
    // at all.
    if (!file->FlushStorage(parms->file))
        return false;
    return Forward(layer, parms);
}

bool BuildStreaming::ReadP(File::Filesystem* layer, FileParms* parms)
{
    return StandardReadP(layer, parms);
}

bool BuildStreaming::WriteP(File::Filesystem* layer, FileParms* parms)
{
    return StandardWriteP(layer, parms);
}

bool BuildStreaming::Flush(File::Filesystem* layer, FileParms* parms)
{
    return StandardFlush(layer, parms);
}

// ---------------------------------------------------------------------------
// The remote half of a download

bool FetchRemote(const std::string& key, int64 fileSize, int64 offset, int32 count, void* buffer)
{
    ManifestInfo* manifests = ManifestInfo::Get();
    Manifests::TransportInfo info;
    // The server is drawn at random by weight, so two calls for one key can use different servers.
    // The URL is kept in info because the retry limit and the switching off below must concern the
    // server drawn here.
    info.uncPath = manifests->GetRemotePath(key);
    // Empty when the key is not in the manifest or when no server has a weight at this time of
    // day.
    if (info.uncPath.empty())
    {
        File::AddToLastErrorStack(0, "FetchDeferData - No server for the file", Debug::k_categoryStreaming);
        return false;
    }
    info.transport = manifests->GetTransportItem(key);
    info.retryLimit = manifests->GetServerItemMaxRetry(info.uncPath, key);
    if (Transport::Read(info, buffer, fileSize, offset, count))
        return true;
    // Switches off the servers this URL begins with, if they may be switched off, so later draws
    // leave them out. This call does not try another server; that takes a new call.
    manifests->DeactivateServer(info.uncPath, key);
    return false;
}
} // namespace Quorvane::Streaming

namespace System_File::Stacked
{
namespace
{
using Quorvane::File::Filesystem;
using Quorvane::File::StreamRecord;
namespace Streaming = Quorvane::Streaming;

/// What the layer leaves to the layers below, as it is.
constexpr Filesystem::Func stream_pass = PassDown<&s_streamstack>;

bool Streamed(const StreamRecord* stream)
{
    return Streaming::StreamedFileOf(stream) != nullptr;
}

// Files the manifest does not name go straight down. For the others the layer below is asked
// first: with a manifest size of 5000, a local file of 5000 bytes is opened there, while one of
// 4096 bytes goes to the build.
bool stream_open(Filesystem* layer, FileParms* parms)
{
    const std::optional<Streaming::StreamedItem> item = Streaming::ItemOf(parms->path);
    if (!item.has_value())
        return Forward(layer, parms);
    // A complete local copy is used as it is.
    if (layer->next != nullptr)
    {
        Quorvane::File::FileInfo below;
        if (Quorvane::File::GetFileInfo(layer->next, parms->path, &below) &&
            below.kind != Quorvane::File::k_kindNone && below.size == item->size)
            return Forward(layer, parms);
    }
    return Streaming::CurrentBuild().Open(layer, parms, *item);
}

// Only a record linked to a StreamedFile is closed by the build. Others go down, after any
// StreamingInfo they carry is freed while the record is still at hand.
bool stream_close(Filesystem* layer, FileParms* parms)
{
    if (!Streamed(parms->file))
    {
        // A record the build made but never linked to storage.
        if (parms->file != nullptr && parms->file->streaming != nullptr)
            Streaming::DropStreamingInfo(parms->file);
        return Forward(layer, parms);
    }
    return Streaming::CurrentBuild().Close(layer, parms);
}

bool stream_read(Filesystem* layer, FileParms* parms)
{
    // Streamed files are read with positional reads only.
    if (Streamed(parms->file))
    {
        parms->count = 0;
        return false;
    }
    return Forward(layer, parms);
}

bool stream_readp(Filesystem* layer, FileParms* parms)
{
    if (!Streamed(parms->file))
        return Forward(layer, parms);
    return Streaming::CurrentBuild().ReadP(layer, parms);
}

bool stream_writep(Filesystem* layer, FileParms* parms)
{
    if (!Streamed(parms->file))
        return Forward(layer, parms);
    return Streaming::CurrentBuild().WriteP(layer, parms);
}

bool stream_flush(Filesystem* layer, FileParms* parms)
{
    if (!Streamed(parms->file))
        return Forward(layer, parms);
    return Streaming::CurrentBuild().Flush(layer, parms);
}

// The return value says that the question was answered; the answer itself is in info->kind. A file
// the manifest names exists even before any of it is on disk, and size 0 makes it a folder.
bool stream_exists(Filesystem* layer, FileParms* parms)
{
    if (parms->path == nullptr)
    {
        parms->info->kind = Quorvane::File::k_kindNone;
        return true;
    }
    const std::optional<Streaming::StreamedItem> item = Streaming::ItemOf(parms->path);
    if (!item.has_value())
        return Forward(layer, parms);
    parms->info->kind = item->size == 0 ? Quorvane::File::k_kindDirectory : Quorvane::File::k_kindFile;
    return true;
}

bool stream_getfileinfo(Filesystem* layer, FileParms* parms)
{
    // Without a record the answer comes from the manifest alone. With one, the layer below fills
    // in the information and only the size is replaced.
    if (parms->file == nullptr)
    {
        const std::optional<Streaming::StreamedItem> item = Streaming::ItemOf(parms->path);
        if (!item.has_value())
            return Forward(layer, parms);
        Quorvane::File::FileInfo& info = *parms->info;
        info = Quorvane::File::FileInfo{};
        info.name = parms->path;
        info.size = item->size;
        info.regular = true;
        info.kind = item->size <= 0 ? Quorvane::File::k_kindDirectory : Quorvane::File::k_kindFile;
        info.attributes = Quorvane::File::k_attrFile;
        return true;
    }
    if (!Forward(layer, parms))
        return false;
    if (Streamed(parms->file))
    {
        // Looked up by the key kept in the record, not by path. If the item is gone from the
        // manifest, the size from below stands.
        const Quorvane::Streaming::Manifests::FileItem* item =
            Quorvane::Streaming::ManifestInfo::Get()->GetFileItem(parms->file->streaming->key);
        if (item != nullptr)
            parms->info->size = item->size;
    }
    return true;
}

/// What the walk below reports, by name.
struct Walk
{
    // Maps each name to whether it is a folder. The map merges names found on disk with those of
    // the manifest, so each is reported once and in sorted order.
    std::map<std::string, bool> names;
};

// Always goes on, so the walk below gathers every name; the caller's wish to stop early is
// honoured later, in stream_dirwalk.
bool RecordName(const Quorvane::File::ProcessDirParms& entry)
{
    static_cast<Walk*>(entry.param)->names.emplace(entry.name, entry.isdir);
    return true;
}

// Walks in two steps: the layer below reports into a local Walk, then the manifest's names are
// added and the caller's function sees the merged list. If the walk below fails, no name is
// reported, not even those of the manifest.
bool stream_dirwalk(Filesystem* layer, FileParms* parms)
{
    Walk walk;
    void* const callerParam = parms->walkparam;
    const Quorvane::File::ProcessDirCallback callerFn = parms->walkfn;
    parms->walkparam = &walk;
    parms->walkfn = &RecordName;
    const bool ok = Forward(layer, parms);
    // Both fields are put back before the result is tested. Otherwise a failed walk would leave
    // parms pointing at the local Walk after it is gone.
    parms->walkparam = callerParam;
    parms->walkfn = callerFn;
    if (!ok)
        return false;
    // emplace does not replace an entry, so a name already found below as a folder stays one.
    for (const std::string& name : Quorvane::Streaming::ManifestInfo::Get()->GetFileList(parms->path))
        walk.names.emplace(name, false);
    if (callerFn == nullptr)
        return true;
    for (const auto& [name, isFolder] : walk.names)
    {
        char native[1024];
        Quorvane::String::Copy(native, name.c_str(), sizeof native);
        for (char* at = native; *at != '\0'; ++at)
            if (*at == '\\')
                *at = '/';
        Quorvane::File::ProcessDirParms entry{parms->path, native, callerParam, isFolder, false};
        // The first false from the caller ends the walk and makes it fail.
        if (!callerFn(entry))
            return false;
    }
    return true;
}

// Deleting a streamed file reports success although nothing is removed. The build decides what is
// streamed, so a file that is merely named in the manifest can still be deleted below.
bool stream_unlink(Filesystem* layer, FileParms* parms)
{
    // Storage keeps its files; deleting one would pull data from under readers.
    if (parms->path != nullptr && Streaming::CurrentBuild().IsStreamedFile(parms->path))
        return true;
    return Forward(layer, parms);
}

// Streaming ends first, while the layers below can still serve its files.
bool stream_shutdown(Filesystem* layer, FileParms* parms)
{
    Streaming::ShutdownStreaming();
    return Forward(layer, parms);
}
} // namespace

// Slots set to stream_pass hand the request down even for streamed files; this includes write,
// setpos, seteof and move.
Filesystem s_streamstack = {
    .self = &s_streamstack,
    .next = nullptr,
    .cd = stream_pass,
    .close = stream_close,
    .create = stream_pass,
    .cwd = stream_pass,
    .dirwalk = stream_dirwalk,
    .exists = stream_exists,
    .flush = stream_flush,
    .getfileinfo = stream_getfileinfo,
    .getfreespace = stream_pass,
    .getpos = stream_pass,
    .getrootchars = stream_pass,
    .isabspath = stream_pass,
    .isreadonly = stream_pass,
    .makeabspath = stream_pass,
    .mkdir = stream_pass,
    .move = stream_pass,
    .copy = stream_pass,
    .open = stream_open,
    .read = stream_read,
    .readp = stream_readp,
    .rmdir = stream_pass,
    .setcachemode = stream_pass,
    .seteof = stream_pass,
    .setfileinfo = stream_pass,
    .setpos = stream_pass,
    .unlink = stream_unlink,
    .write = stream_pass,
    .writep = stream_writep,
    .shutdown = stream_shutdown,
};

void PushStreaming()
{
    // The size rule is in place before the layer is pushed, so no streamed record can be opened
    // without it.
    s_streamingOwnsSize.store(&Streaming::OwnsSize, std::memory_order_release);
    Push(&s_streamstack);
}

bool PopStreaming()
{
    Filesystem* top = GetStack();
    // If another layer lies on top, nothing is changed and streaming goes on.
    if (top == nullptr || top->self != &s_streamstack)
        return false;
    // The layer leaves the stack before streaming ends, so new calls through the stack no longer
    // reach it during the shutdown.
    if (!Pop(&s_streamstack))
        return false;
    // The layer's own shutdown: it ends streaming; the layers below stay.
    Streaming::ShutdownStreaming();
    return true;
}

// Ends streaming but leaves the layer on the stack. A later pop or stack shutdown calls
// ShutdownStreaming again, so that function must bear repeated calls.
void StreamingShutdown()
{
    Streaming::ShutdownStreaming();
}
} // namespace System_File::Stacked
