// Requests to make byte ranges of streamed files local: in the background,
// blocking, or as a read that waits for its data; locality tests, the
// locality map, and switching background preloading.

#include "Packages/Streaming/FileManifest.h"
#include "Packages/Streaming/Filestack_StreamingPriv.h"
#include "Packages/Streaming/StreamingMakeLocalPriv.h"
#include "Packages/Streaming/StreamingQueues.h"
#include "Packages/Streaming/StreamingStatistics.h"
#include "Quorvane/Debug.h"
#include "Quorvane/Process.h"
#include "Quorvane/Streaming.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace Quorvane::Streaming
{
namespace
{
/// A run of adjoining chunks to fetch.
struct Run
{
    int64 start = 0;
    int64 length = 0;
    int32 ranges = 0;
};

// The waiter is kept only when the command was accepted, because nobody would signal that of a
// refused one and WaitAll would hang. Without an option the fetch goes to queue 0, which fills
// three of the six places in the first rotation.
bool Queue(const std::shared_ptr<FetchTarget>& target, int64 start, int64 length,
           std::vector<std::shared_ptr<CmdQueueEvent>>& waiters, MakeLocalOption option = 0)
{
    Storage::Range range;
    range.position = start;
    range.chunkStart = start;
    range.chunkLength = static_cast<int32>(length);
    range.kind = Storage::Range::k_missing;
    auto waiter = std::make_shared<CmdQueueEvent>();
    if (!AddRangeToQueue(target, option, range, waiter))
        return false;
    waiters.push_back(std::move(waiter));
    return true;
}

/// Waits for every waiter in order; true when each was processed.
bool WaitAll(const std::vector<std::shared_ptr<CmdQueueEvent>>& waiters)
{
    bool processed = true;
    for (const std::shared_ptr<CmdQueueEvent>& waiter : waiters)
    {
        waiter->Wait();
        // Processed means that a thread carried the command out, not that the bytes came: a failed
        // fetch that has a waiter reports it as well. It is false for commands cancelled by a
        // reset or by shutdown. The loop goes on after a false one, so no command is left pending
        // on return.
        processed = processed && waiter->processed;
    }
    return processed;
}

// ---------------------------------------------------------------------------
// The locality map

constexpr int32 k_notLocal = 0;
// IsLocal stores its result as the state, so these values have to agree with its 0, 1 and 2.
constexpr int32 k_isLocal = 1;
constexpr int32 k_isQueued = 2;

struct Locality
{
    int32 state = k_notLocal;
    MakeLocalOption option = 0;
};

// Guards the pointer as well as the entries, since StopLocality deletes the map. Look returns a
// copy for the same reason: a reference could outlive the lock.
std::mutex s_localityMutex;
/// Null while streaming is stopped.
std::map<std::string, Locality>* s_StreamingLocality = nullptr;

/// The map's key of a request text: lower-cased, at most 1023 characters.
std::string RequestKey(const char* text)
{
    std::string key(text, std::min<size_t>(std::strlen(text), 1023));
    // The cast to unsigned is needed because tolower is undefined for negative char values.
    // "Data:A.TXT" becomes "data:a.txt".
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

/// The entry of key, or state 0 without one.
Locality Look(const char* key)
{
    if (key == nullptr)
        return {};
    std::lock_guard<std::mutex> hold(s_localityMutex);
    if (s_StreamingLocality == nullptr)
        return {};
    const auto found = s_StreamingLocality->find(RequestKey(key));
    return found != s_StreamingLocality->end() ? found->second : Locality{};
}

void Store(const char* key, int32 state, const MakeLocalOption* option)
{
    if (key == nullptr)
        return;
    std::lock_guard<std::mutex> hold(s_localityMutex);
    if (s_StreamingLocality == nullptr)
        return;
    Locality& entry = (*s_StreamingLocality)[RequestKey(key)];
    entry.state = state;
    if (option != nullptr)
        entry.option = *option;
}

bool Fetched(const Storage::Range& range)
{
    return range.kind >= Storage::Range::k_missing && range.kind <= Storage::Range::k_extra;
}

/// Waits until no chunk of the span is being downloaded, by whichever
/// command took it.
void WaitWhileDownloading(StreamedFile& file, int64 offset, uint32 length)
{
    const auto downloading = [](const Storage::Range& range)
    { return range.kind == Storage::Range::k_downloading; };
    // There is no time limit. The ranges are read anew in each round, and a chunk stops holding up
    // the wait by leaving k_downloading, whether its fetch succeeded or not.
    for (;;)
    {
        const std::vector<Storage::Range> ranges = file.Ranges(offset, length);
        if (std::none_of(ranges.begin(), ranges.end(), downloading))
            return;
        Process::Sleep(1);
    }
}
} // namespace

void StartLocality()
{
    std::lock_guard<std::mutex> hold(s_localityMutex);
    if (s_StreamingLocality == nullptr)
        s_StreamingLocality = new std::map<std::string, Locality>();
}

void StopLocality()
{
    std::lock_guard<std::mutex> hold(s_localityMutex);
    delete s_StreamingLocality;
    s_StreamingLocality = nullptr;
}

bool ClearStreamingLocalityData()
{
    std::lock_guard<std::mutex> hold(s_localityMutex);
    if (s_StreamingLocality != nullptr)
        s_StreamingLocality->clear();
    return true;
}

bool ResetMakeLocal(MakeLocalOption option)
{
    // Comes before the lock because ResetQueue takes the queues' locks and calls into storage, and
    // none of that should run with the map held.
    ResetQueue(option);
    std::lock_guard<std::mutex> hold(s_localityMutex);
    // Entries already found local go back too if their option matches, and the next request asks
    // storage again. Resetting queue 5 leaves an entry queued on 4 alone.
    if (s_StreamingLocality != nullptr)
        for (auto& [key, entry] : *s_StreamingLocality)
            if (entry.state != k_notLocal && entry.option == option)
                entry.state = k_notLocal;
    return true;
}

// ---------------------------------------------------------------------------
// Byte ranges of streamed files

bool MakeLocal(File::StreamRecord* stream, int64 offset, uint32 length, MakeLocalOption option,
               const char* key)
{
    const std::shared_ptr<StreamedFile> file = StreamedFileOf(stream);
    if (file == nullptr || option < 0 || option >= MAX_CMD_QUEUE)
        return false;
    const Locality known = Look(key);
    // Lower numbers are more urgent. A span queued on 5 needs nothing more for a request on 6, but
    // one on 3 goes on and queues it again there.
    if (known.state == k_isLocal || (known.state == k_isQueued && known.option <= option))
        return true;
    const std::vector<Storage::Range> ranges = file->Ranges(offset, length);
    if (ranges.empty())
        return false;
    bool queued = false;
    for (const Storage::Range& range : ranges)
    {
        if (!Fetched(range))
            continue;
        // No waiter, so a failed fetch goes back into its queue and is retried later; no wake
        // either, so the threads are signalled once below instead of for every chunk.
        if (AddRangeToQueue(file, option, range, nullptr, false))
            queued = true;
        if (range.kind != Storage::Range::k_queued)
            StreamingX::Statistics::ms_stats.AddMakeLocalStat(range.chunkLength);
    }
    if (queued)
    {
        Store(key, k_isQueued, &option);
        // Only a speed-up: an idle thread looks for due commands in the queues being served once
        // its waits of 100 and 5 ms run out.
        if (IsBackgroundDownloadingRunning())
            WakeDownloadThreads(false);
    }
    else
    {
        Store(key, k_isLocal, nullptr);
        // The statistic takes an int32, so a length of 3,000,000,000 is counted as 2,147,483,647.
        StreamingX::Statistics::ms_stats.AddIsLocalStat(
            static_cast<int32>(std::min<uint32>(length, INT32_MAX)));
    }
    return true;
}

bool MakeLocalBlocking(File::StreamRecord* stream, int64 offset, uint32 length, MakeLocalOption option,
                       const char* key)
{
    // Only a local entry ends the call early; a span that is merely queued still has to be waited
    // for.
    if (Look(key).state == k_isLocal)
        return true;
    std::shared_ptr<StreamedFile> file = StreamedFileOf(stream);
    if (file == nullptr && stream != nullptr && stream->path != nullptr)
        file = CurrentBuild().FileForPath(stream->path);
    if (file == nullptr || option < 0 || option >= MAX_CMD_QUEUE)
        return false;
    const std::vector<Storage::Range> ranges = file->Ranges(offset, length);
    if (ranges.empty())
        return false;
    std::vector<std::shared_ptr<CmdQueueEvent>> waiters;
    bool queued = true;
    for (const Storage::Range& range : ranges)
    {
        if (!Fetched(range))
            continue;
        // Commands queued so far are not withdrawn; they hold their waiters by shared pointer, so
        // these outlive this call.
        if (range.chunkLength < 1)
            return false;
        // Queue stands first so that one refusal does not keep the remaining chunks from being
        // requested.
        queued = Queue(file, range.chunkStart, range.chunkLength, waiters, option) && queued;
        // Waking at each chunk lets downloading start while the rest is being queued; true also
        // ends the pause a thread makes after a command of queue 3 or above.
        WakeDownloadThreads(true);
    }
    bool processed = true;
    if (!waiters.empty())
    {
        WakeDownloadThreads(true);
        processed = WaitAll(waiters);
    }
    // Chunks that another command was downloading were not queued here, and
    // a queued chunk that another command took first ends this one's command
    // at once: the call returns once those downloads have ended too.
    if (processed && queued)
        WaitWhileDownloading(*file, offset, length);
    return processed && queued;
}

int IsLocal(const char* path, int64 offset, uint32 length, const char* key, MakeLocalOption)
{
    if (!IsStreamingMode())
        return 1;
    const Locality known = Look(key);
    if (known.state == k_isLocal)
        return 1;
    if (path == nullptr)
        return -1;
    const std::shared_ptr<StreamedFile> file = CurrentBuild().FileForPath(path);
    if (file == nullptr)
        return -1;
    const std::vector<Storage::Range> ranges = file->Ranges(offset, length);
    if (ranges.empty())
        return -1;
    int result = 1;
    for (const Storage::Range& range : ranges)
    {
        // One missing chunk decides, so the search stops; a queued or downloading one gives 2 but
        // may still be overruled. Local, queued, local gives 2; local, queued, missing gives 0.
        if (range.kind == Storage::Range::k_missing || range.kind == Storage::Range::k_extra)
        {
            result = 0;
            break;
        }
        if (range.kind == Storage::Range::k_downloading || range.kind == Storage::Range::k_queued)
            result = 2;
    }
    if (result != known.state)
        Store(key, result, nullptr);
    return result;
}

uint32 GetIsLocalAmount(const char* path, int64 offset, uint32 length, const char* key)
{
    if (Look(key).state == k_isLocal)
        return length;
    QVN_ASSERTM(path != nullptr, "path != NULL");
    if (path == nullptr)
        return 0;
    const std::shared_ptr<StreamedFile> file = CurrentBuild().FileForPath(path);
    if (file == nullptr)
        return length;
    const std::vector<Storage::Range> ranges = file->Ranges(offset, length);
    if (ranges.empty())
        return length;
    uint32 local = 0;
    for (const Storage::Range& range : ranges)
        if (range.kind == Storage::Range::k_local)
            local += range.length;
    return local;
}

bool MakeRemote(File::StreamRecord* stream, int64 offset, uint32 length)
{
    const std::shared_ptr<StreamedFile> file = StreamedFileOf(stream);
    return file != nullptr && file->MakeRemote(offset, length);
}

bool MakeRemote(const char* path, int64 offset, uint32 length)
{
    if (path == nullptr)
        return true;
    const std::shared_ptr<StreamedFile> file = CurrentBuild().FileForPath(path);
    return file == nullptr || file->MakeRemote(offset, length);
}

// ---------------------------------------------------------------------------
// Whole files

namespace
{
/// The item of a file that the manifest fetches entire; null otherwise.
const Manifests::FileItem* EntireItem(const char* path)
{
    if (path == nullptr)
        return nullptr;
    const std::string key = System_File::GetInode(path);
    const Manifests::FileItem* item = key.empty() ? nullptr : ManifestInfo::Get()->GetFileItem(key);
    return item != nullptr && (item->flags & k_itemEntireFile) != 0 ? item : nullptr;
}

/// True when the layer below streaming holds the whole file.
bool CompleteBelow(const char* path, int64 size)
{
    File::Filesystem* streaming = System_File::Stacked::Find(&System_File::Stacked::s_streamstack);
    // The search starts under the streaming layer, or takes the whole stack when there is none; a
    // size equal to the manifest's then stands for a complete file.
    File::Filesystem* below = streaming != nullptr ? streaming->next : System_File::Stacked::GetStack();
    File::FileInfo info;
    return below != nullptr && File::GetFileInfo(below, path, &info) && info.size == size;
}
} // namespace

bool IsLocal(const char* path)
{
    const Manifests::FileItem* item = EntireItem(path);
    return item != nullptr && CompleteBelow(path, item->size);
}

bool MakeLocal(const char* path)
{
    const Manifests::FileItem* item = EntireItem(path);
    if (item == nullptr)
        return false;
    const int64 size = item->size;
    if (CompleteBelow(path, size))
        return true;
    File::StreamRecord* stream = nullptr;
    if (!File::Open(path, File::Mode::read, stream))
        return false;
    // Read through the stack in bounded blocks, whatever the file's size:
    // the reads fetch what is missing.
    constexpr int k_block = 1 << 20;
    std::vector<uint8> buffer(static_cast<size_t>(std::min<int64>(size, k_block)));
    bool ok = true;
    // A file of 2,621,440 bytes is read as two blocks of 1,048,576 and one of 524,288; an empty
    // one needs no read and succeeds.
    for (int64 at = 0; at < size && ok; at += k_block)
    {
        const int wanted = static_cast<int>(std::min<int64>(k_block, size - at));
        int count = wanted;
        // A short read counts as failure, since the rest of the block may still be missing.
        ok = File::Read(stream, buffer.data(), at, &count) && count == wanted;
    }
    File::Close(stream);
    return ok;
}

bool MakeLocalAndWait(const std::shared_ptr<FetchTarget>& target, const Storage::Range* ranges, int32 count)
{
    if (target == nullptr || ranges == nullptr || count < 0)
        return false;
    std::vector<std::shared_ptr<CmdQueueEvent>> waiters;
    bool queued = true;
    int commands = 0;
    Run run;
    bool open = false;
    for (int32 index = 0; index < count; ++index)
    {
        const Storage::Range& range = ranges[index];
        if (range.kind < Storage::Range::k_local || range.kind > Storage::Range::k_extra)
            continue;
        const bool fetch = range.kind >= Storage::Range::k_missing;
        // Only a missing chunk opens a run, but any adjoining one extends it. A gap closes it, and
        // the chunk after the gap is judged afresh.
        if (open && range.chunkStart == run.start + run.length)
        {
            // Local or downloading chunks between missing ones are fetched
            // again as part of the run rather than cutting it in two.
            run.length += range.chunkLength;
            ++run.ranges;
            continue;
        }
        if (open)
        {
            queued = Queue(target, run.start, run.length, waiters) && queued;
            ++commands;
            open = false;
        }
        if (fetch)
        {
            run = {range.chunkStart, range.chunkLength, 1};
            open = true;
        }
    }
    if (open)
    {
        // The file's own chunk size: the storage of another build may cut
        // its files differently.
        const int64 half = static_cast<int64>((run.ranges + 1) / 2) * target->ChunkSize();
        // A lone run of four chunks or more is cut in two so that both download threads can work
        // on it. Five chunks of 128 KiB give (5 + 1) / 2 = 3, so 384 KiB and 256 KiB. The last
        // test keeps the second part from being empty when ChunkSize is larger than the run's own
        // chunks.
        if (run.ranges >= 4 && commands == 0 && half < run.length)
        {
            queued = Queue(target, run.start, half, waiters) && queued;
            queued = Queue(target, run.start + half, run.length - half, waiters) && queued;
        }
        else
            queued = Queue(target, run.start, run.length, waiters) && queued;
    }
    WakeDownloadThreads(true);
    // WaitAll stands first, so accepted commands are waited for even when another was refused.
    // With nothing to fetch the result is true.
    return WaitAll(waiters) && queued;
}

void StartMakeLocal(bool enable, bool resetStatistics)
{
    // Set before anything else: a thread woken below must find queues 4 and up open, and when
    // switching off no thread should start on them while they are being reset.
    SetBackgroundPreloading(enable);
    if (enable)
    {
        WakeDownloadThreads(false);
        StreamingX::Statistics::ms_stats.StartTiming();
        return;
    }
    // Queues 0 to 2 keep their commands, so requests there go on with preloading off.
    for (MakeLocalOption option = 3; option < MAX_CMD_QUEUE; ++option)
        ResetMakeLocal(option);
    // (ResetMakeLocal also sets the locality entries of these queues back.)
    StreamingX::Statistics::ms_stats.StopTiming(resetStatistics);
}
} // namespace Quorvane::Streaming
