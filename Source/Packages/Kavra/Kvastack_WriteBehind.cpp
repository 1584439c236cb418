// The write-behind layer, directly above the base layer of an archive's
// container file opened for writing.
//
// An archive writes each file's stored bytes, its sector tables and at the
// end its own tables as positioned writes of a few KiB each. The system's
// cost of a buffered write grows with the number of calls far more than with
// their size, and small writes also leave the page cache in small pieces that
// cost again when they go to the device. Writes below k_directWrite bytes are
// therefore gathered in memory, in aligned regions of k_regionSize bytes, and
// reach the file as one write per run of gathered bytes when their region is
// written back:
// - when every byte of a region has been written, or when a region is
//   needed and k_regions are in use (the least recently written one), the
//   region is let go to the container's writer thread, which writes it back
//   (and starts the device write) while writers go on gathering;
// - before a read, a size change, a reload or a large write that meets it,
//   by the calling thread;
// - at every flush and at close.
// Only bytes that were written are written back and nothing is read from
// below, so bytes written around the layer's gaps are never overwritten.
// Larger writes go straight down. Several threads may write at once: the
// layer's mutex guards its state, writers claim their bytes under it and copy
// them without it, and writes of the same bytes reach the file in the order
// they were made.
//
// A write-back that fails loses bytes whose writes were already reported
// done. The layer then refuses every later read, write, size change and
// flush, and its close fails: the archive that owns the container fails its
// flush and close before it writes the header that would make the lost bytes
// part of it, and so puts itself back from its restore point (or, when new,
// never takes its path). Abandoning the file drops what is gathered.
#include "Packages/Kavra/KavraStacksPriv.h"

#include "Quorvane/File.h"
#include "Quorvane/Sys/ThreadSafety.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace System_Kavra
{
namespace
{
constexpr int64 k_regionSize = int64{1} << 20;
constexpr int32 k_directWrite = 128 * 1024;
constexpr size_t k_regions = 8;

/// Written bytes of a region: [begin, end) relative to its start.
struct Run
{
    int64 begin;
    int64 end;
};

struct Region
{
    int64 start = 0;
    uint64 lastUse = 0;
    std::unique_ptr<uint8[]> bytes;
    /// Ascending, disjoint and never touching.
    std::vector<Run> runs;
    /// Let go, waiting for the writer thread.
    bool queued = false;
    /// Writers copying into the bytes outside the mutex; the region is
    /// written back or reused only when none is left.
    int pins = 0;
    /// Names the region to a writer that let the mutex go while it copied.
    uint64 id = 0;

    int64 End() const { return runs.empty() ? start : start + runs.back().end; }

    bool Meets(int64 begin, int64 end) const
    {
        return std::any_of(runs.begin(), runs.end(),
                           [&](const Run& run)
                           { return start + run.begin < end && start + run.end > begin; });
    }
};

/// Adds [begin, end) to the runs, joining every run it meets or touches.
void AddRun(std::vector<Run>& runs, int64 begin, int64 end)
{
    // Writes mostly follow one another.
    if (runs.empty() || begin > runs.back().end)
    {
        runs.push_back({begin, end});
        return;
    }
    if (begin >= runs.back().begin)
    {
        runs.back().end = std::max(runs.back().end, end);
        return;
    }
    auto first = std::lower_bound(runs.begin(), runs.end(), begin,
                                  [](const Run& run, int64 at) { return run.end < at; });
    auto last = first;
    while (last != runs.end() && last->begin <= end)
        ++last;
    if (first == last)
    {
        runs.insert(first, {begin, end});
        return;
    }
    first->begin = std::min(first->begin, begin);
    first->end = std::max((last - 1)->end, end);
    runs.erase(first + 1, last);
}

/// The layer and file a write-back goes down from.
struct Below
{
    Kvasystem* layer = nullptr;
    KvaHandleRecord* record = nullptr;

    bool Write(const Region& region) const
    {
        for (const Run& run : region.runs)
        {
            KvaParams params;
            params.op = KvaOp::write;
            params.record = record;
            params.buffer = region.bytes.get() + run.begin;
            params.position = region.start + run.begin;
            params.size = static_cast<int32>(run.end - run.begin);
            const int32 wanted = params.size;
            if (!PassDown(layer, &params) || params.size != wanted)
                return false;
            StartDeviceWrite(params.position, wanted);
        }
        return true;
    }

    /// Starts writing the bytes just written to the device, without waiting
    /// for it: the archive's flush at close then finds them there, instead of
    /// writing the whole container at that moment. Only a hint; its failures
    /// show (if at all) in that flush. Plain files only: a streamed file's
    /// bytes live elsewhere.
    void StartDeviceWrite(int64 position, int64 size) const
    {
        const Quorvane::File::StreamRecord* stream = record->m_baseStream;
        if (stream != nullptr && stream->streaming == nullptr && stream->filefd >= 0)
            ::sync_file_range(stream->filefd, position, size, SYNC_FILE_RANGE_WRITE);
    }
};
} // namespace

struct WriteBehindData
{
    Quorvane::Lock::AnnotatedMutex mutex;
    /// Signalled when a write-back ends, when one is queued and at close.
    std::condition_variable_any changed;
    /// Signalled when the writer thread takes a queued region, for writers
    /// that wait for room in the queue. Apart from the above, so that the
    /// many events of write-backs do not wake every writer each time.
    std::condition_variable_any room;
    Below below;
    std::vector<Region> regions QVN_GUARDED_BY(mutex);
    /// Regions written back or waiting for the writer thread, oldest first;
    /// each is written back after every older one of its bytes.
    std::list<Region> writing QVN_GUARDED_BY(mutex);
    /// How many of them wait for the writer thread.
    size_t queued QVN_GUARDED_BY(mutex) = 0;
    /// Regions dropped while writers still copied into them.
    std::list<Region> dropped QVN_GUARDED_BY(mutex);
    /// Buffers of regions written back, for the next ones.
    std::vector<std::unique_ptr<uint8[]>> spare QVN_GUARDED_BY(mutex);
    uint64 clock QVN_GUARDED_BY(mutex) = 0;
    /// A write-back failed: the core file error it left, refused from then on.
    bool lost QVN_GUARDED_BY(mutex) = false;
    int lostError QVN_GUARDED_BY(mutex) = 0;
    /// Writes back the regions that writers let go, so that they go on
    /// gathering meanwhile; started with the first such region.
    std::thread writer;
    bool closing QVN_GUARDED_BY(mutex) = false;
};

namespace
{
using Hold = Quorvane::Lock::CapabilityHold<std::mutex>;
/// Regions let go that may wait for the writer thread before writers wait.
constexpr size_t k_queued = 4;

WriteBehindData* DataOf(const KvaParams* params)
{
    return params->record->m_writeBehindData;
}

void Recycle(WriteBehindData& data, std::unique_ptr<uint8[]> bytes) QVN_REQUIRES(data.mutex)
{
    if (bytes != nullptr && data.spare.size() < k_regions + k_queued)
        data.spare.push_back(std::move(bytes));
}

/// Drops a region; its buffer is reused once no writer copies into it.
void Drop(WriteBehindData& data, Region&& region) QVN_REQUIRES(data.mutex)
{
    if (region.pins > 0)
        data.dropped.push_back(std::move(region));
    else
        Recycle(data, std::move(region.bytes));
}

/// Drops every gathered byte that is not being written already.
void DropAll(WriteBehindData& data) QVN_REQUIRES(data.mutex)
{
    for (Region& region : data.regions)
        Drop(data, std::move(region));
    data.regions.clear();
    for (auto it = data.writing.begin(); it != data.writing.end();)
    {
        if (it->queued)
        {
            Drop(data, std::move(*it));
            it = data.writing.erase(it);
        }
        else
            ++it;
    }
    data.queued = 0;
    data.changed.notify_all();
    data.room.notify_all();
}

/// False, with the error of the failed write-back as the last error, once
/// bytes were lost.
bool Usable(WriteBehindData& data) QVN_REQUIRES(data.mutex)
{
    if (!data.lost)
        return true;
    Quorvane::File::SetLastError(data.lostError);
    return false;
}

/// Marks the layer failed with the last error of the failed write-back.
void Lose(WriteBehindData& data) QVN_REQUIRES(data.mutex)
{
    data.lost = true;
    data.lostError = Quorvane::File::GetLastError();
    DropAll(data);
}

/// Waits until no write-back before until (or, for the end, none at all)
/// meets [begin, end). Writes of the same bytes thus reach the file in the
/// order they were made.
void WaitForWriting(WriteBehindData& data, int64 begin, int64 end, std::list<Region>::iterator until)
    QVN_REQUIRES(data.mutex)
{
    for (;;)
    {
        bool meets = false;
        for (auto it = data.writing.begin(); it != until && !meets; ++it)
            meets = it->Meets(begin, end);
        if (!meets)
            return;
        data.changed.wait(data.mutex);
    }
}

void WaitForWriting(WriteBehindData& data, int64 begin, int64 end) QVN_REQUIRES(data.mutex)
{
    WaitForWriting(data, begin, end, data.writing.end());
}

/// Writes back one region of the writing list, without the mutex while the
/// bytes go down, and removes it.
bool WriteOut(WriteBehindData& data, std::list<Region>::iterator it) QVN_REQUIRES(data.mutex)
{
    WaitForWriting(data, it->start, it->start + k_regionSize, it);
    while (it->pins > 0)
        data.changed.wait(data.mutex);
    data.mutex.unlock();
    const bool ok = data.below.Write(*it);
    data.mutex.lock();
    Recycle(data, std::move(it->bytes));
    data.writing.erase(it);
    data.changed.notify_all();
    if (!ok)
    {
        Lose(data);
        return false;
    }
    return Usable(data);
}

void WriterThread(WriteBehindData* data)
{
    Hold hold(data->mutex);
    for (;;)
    {
        auto next = std::find_if(data->writing.begin(), data->writing.end(),
                                 [](const Region& region) { return region.queued; });
        if (next == data->writing.end())
        {
            if (data->closing)
                return;
            data->changed.wait(data->mutex);
            continue;
        }
        next->queued = false;
        // Writers wait while more than k_queued are queued: once no more
        // are, every one of them may go on.
        if (--data->queued <= k_queued)
            data->room.notify_all();
        WriteOut(*data, next);
    }
}

/// Hands the region at index to the writer thread. Waits while too many
/// are queued, so that memory stays bounded.
void LetGo(WriteBehindData& data, size_t index) QVN_REQUIRES(data.mutex)
{
    auto it = data.writing.insert(data.writing.end(), std::move(data.regions[index]));
    data.regions.erase(data.regions.begin() + static_cast<std::ptrdiff_t>(index));
    if (!data.writer.joinable())
    {
        try
        {
            data.writer = std::thread(WriterThread, &data);
        }
        catch (const std::system_error&)
        {
            // No thread to be had: this writer writes the region back itself.
            WriteOut(data, it);
            return;
        }
    }
    it->queued = true;
    ++data.queued;
    data.changed.notify_all();
    while (data.queued > k_queued && !data.lost)
        data.room.wait(data.mutex);
}

/// Writes back, in ascending order, every region that holds bytes of
/// [begin, end), and waits for those being written back.
bool WriteBackMeeting(WriteBehindData& data, int64 begin, int64 end) QVN_REQUIRES(data.mutex)
{
    for (;;)
    {
        if (!Usable(data))
            return false;
        size_t found = data.regions.size();
        for (size_t i = 0; i < data.regions.size(); ++i)
        {
            const Region& region = data.regions[i];
            if (region.Meets(begin, end) &&
                (found == data.regions.size() || region.start < data.regions[found].start))
                found = i;
        }
        if (found == data.regions.size())
            break;
        auto it = data.writing.insert(data.writing.end(), std::move(data.regions[found]));
        data.regions.erase(data.regions.begin() + static_cast<std::ptrdiff_t>(found));
        if (!WriteOut(data, it))
            return false;
    }
    WaitForWriting(data, begin, end);
    return Usable(data);
}

bool WriteBackAll(WriteBehindData& data) QVN_REQUIRES(data.mutex)
{
    return WriteBackMeeting(data, 0, std::numeric_limits<int64>::max());
}

/// The region that starts at start; made when there is none, after the
/// least recently written one is let go when all are in use. Null once
/// bytes were lost.
Region* RegionAt(WriteBehindData& data, int64 start) QVN_REQUIRES(data.mutex)
{
    for (;;)
    {
        if (!Usable(data))
            return nullptr;
        for (Region& region : data.regions)
        {
            if (region.start == start)
                return &region;
        }
        if (data.regions.size() < k_regions)
            break;
        size_t oldest = 0;
        for (size_t i = 1; i < data.regions.size(); ++i)
        {
            if (data.regions[i].lastUse < data.regions[oldest].lastUse)
                oldest = i;
        }
        // The mutex may be let go meanwhile: look again.
        LetGo(data, oldest);
    }
    Region region;
    region.start = start;
    region.id = ++data.clock;
    if (!data.spare.empty())
    {
        region.bytes = std::move(data.spare.back());
        data.spare.pop_back();
    }
    else
        region.bytes.reset(new uint8[static_cast<size_t>(k_regionSize)]);
    data.regions.push_back(std::move(region));
    return &data.regions.back();
}

/// A writer is done copying into the region with this id, wherever it is now.
void Unpin(WriteBehindData& data, uint64 id) QVN_REQUIRES(data.mutex)
{
    for (Region& region : data.regions)
    {
        if (region.id == id)
        {
            --region.pins;
            return;
        }
    }
    for (Region& region : data.writing)
    {
        if (region.id == id)
        {
            if (--region.pins == 0)
                data.changed.notify_all();
            return;
        }
    }
    for (auto it = data.dropped.begin(); it != data.dropped.end(); ++it)
    {
        if (it->id == id)
        {
            if (--it->pins == 0)
            {
                Recycle(data, std::move(it->bytes));
                data.dropped.erase(it);
            }
            return;
        }
    }
}

/// Lets the region with this id go at once when every byte of it has been
/// written and no writer copies into it: writers seldom come back to bytes
/// they have written (and one that does gets a region of its own, written
/// back after this one), so it need not wait for its turn among the regions
/// in use, which are then free for writers that are still filling theirs.
void LetGoIfWhole(WriteBehindData& data, uint64 id) QVN_REQUIRES(data.mutex)
{
    for (size_t i = 0; i < data.regions.size(); ++i)
    {
        const Region& region = data.regions[i];
        if (region.id != id)
            continue;
        if (region.pins == 0 && region.runs.size() == 1 && region.runs[0].begin == 0 &&
            region.runs[0].end == k_regionSize)
            LetGo(data, i);
        return;
    }
}

/// Copies [position, position + size) into the regions it falls in. The
/// bytes are claimed under the mutex and copied without it, so that writers
/// copy side by side.
bool Gather(WriteBehindData& data, int64 position, const uint8* bytes, int64 size) QVN_REQUIRES(data.mutex)
{
    const int64 end = position + size;
    for (int64 at = position; at < end;)
    {
        const int64 start = at - at % k_regionSize;
        const int64 stop = std::min(end, start + k_regionSize);
        Region* region = RegionAt(data, start);
        if (region == nullptr)
            return false;
        AddRun(region->runs, at - start, stop - start);
        region->lastUse = ++data.clock;
        ++region->pins;
        const uint64 id = region->id;
        uint8* target = region->bytes.get() + (at - start);
        data.mutex.unlock();
        std::memcpy(target, bytes + (at - position), static_cast<size_t>(stop - at));
        data.mutex.lock();
        Unpin(data, id);
        LetGoIfWhole(data, id);
        at = stop;
    }
    return true;
}

/// Fails the read or write with nothing moved.
bool Refuse(KvaParams* params)
{
    params->size = 0;
    return false;
}

bool writebehind_open(Kvasystem* layer, KvaParams* params)
{
    if (!PassDown(layer, params))
        return false;
    auto* data = new WriteBehindData();
    data->below = {layer, params->record};
    params->record->m_writeBehindData = data;
    return true;
}

bool writebehind_close(Kvasystem* layer, KvaParams* params)
{
    WriteBehindData* data = DataOf(params);
    bool written = true;
    if (data != nullptr)
    {
        {
            Hold hold(data->mutex);
            written = WriteBackAll(*data);
            data->closing = true;
            data->changed.notify_all();
        }
        if (data->writer.joinable())
            data->writer.join();
        delete data;
        params->record->m_writeBehindData = nullptr;
    }
    // The file below closes also after a failed write-back: the record is
    // freed after close.
    const bool closed = PassDown(layer, params);
    return written && closed;
}

bool writebehind_read(Kvasystem* layer, KvaParams* params)
{
    WriteBehindData* data = DataOf(params);
    if (data == nullptr || params->size < 0 || params->position < 0 ||
        params->position > std::numeric_limits<int64>::max() - params->size)
        return Refuse(params);
    {
        Hold hold(data->mutex);
        if (!WriteBackMeeting(*data, params->position, params->position + params->size))
            return Refuse(params);
    }
    return PassDown(layer, params);
}

bool writebehind_write(Kvasystem* layer, KvaParams* params)
{
    WriteBehindData* data = DataOf(params);
    const int32 size = params->size;
    const int64 position = params->position;
    if (data == nullptr || size < 0 || position < 0 || position > std::numeric_limits<int64>::max() - size)
        return Refuse(params);
    Hold hold(data->mutex);
    if (!Usable(*data))
        return Refuse(params);
    if (size < k_directWrite && (params->flags & k_writeThrough) == 0)
        return Gather(*data, position, static_cast<const uint8*>(params->buffer), size) || Refuse(params);
    // A large write, or one that must be in the file on return, goes down at
    // once, after whatever was gathered of its bytes, which it replaces.
    if (!WriteBackMeeting(*data, position, position + size))
        return Refuse(params);
    hold.Unlock();
    if (!PassDown(layer, params))
        return false;
    data->below.StartDeviceWrite(position, params->size);
    return true;
}

/// Writes back everything, then hands the operation down.
bool writebehind_writeback_first(Kvasystem* layer, KvaParams* params)
{
    WriteBehindData* data = DataOf(params);
    if (data == nullptr)
        return false;
    {
        Hold hold(data->mutex);
        if (!WriteBackAll(*data))
            return false;
    }
    return PassDown(layer, params);
}

bool writebehind_flush(Kvasystem* layer, KvaParams* params)
{
    WriteBehindData* data = DataOf(params);
    if (data == nullptr)
        return false;
    bool written = false;
    {
        Hold hold(data->mutex);
        written = WriteBackAll(*data);
    }
    // What did reach the file goes to the device all the same.
    const bool flushed = PassDown(layer, params);
    return written && flushed;
}

bool writebehind_getfilesize(Kvasystem* layer, KvaParams* params)
{
    WriteBehindData* data = DataOf(params);
    if (data == nullptr || !PassDown(layer, params))
        return false;
    Hold hold(data->mutex);
    for (const Region& region : data->regions)
        params->position = std::max(params->position, region.End());
    for (const Region& region : data->writing)
        params->position = std::max(params->position, region.End());
    return true;
}

bool writebehind_abandon(Kvasystem* layer, KvaParams* params)
{
    WriteBehindData* data = DataOf(params);
    if (data != nullptr)
    {
        Hold hold(data->mutex);
        DropAll(*data);
    }
    return PassDown(layer, params);
}
} // namespace

Kvasystem s_writebehindstack = {
    k_stackWriteBehind,
    nullptr,
    writebehind_open,
    writebehind_close,
    writebehind_read,
    writebehind_write,
    writebehind_flush,
    writebehind_getfilesize,
    writebehind_writeback_first, // setfilesize
    nullptr,                     // setposition
    writebehind_writeback_first, // reload
    writebehind_abandon,
};
} // namespace System_Kavra
