// The partial file: opening with its lock file and retries, recognising,
// validating and rebuilding the trailer, block writes, and the counting of
// blocks that arrive in pieces.
#include "PartialFile.h"

#include "Packages/Streaming/FileManifest.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/Process.h"
#include "Quorvane/String.h"
#include "Quorvane/Time.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace Quorvane::Storage
{
namespace
{
using File::Filesystem;
using File::StreamRecord;
using System_File::Stacked::FileParms;
namespace Op = System_File::Stacked::Op;

// Passed by RebuildHeader to the error stack when any step of writing bitmap and trailer fails.
const char k_rebuildFailed[] = "Storage::PartialFile::RebuildHeader - Failed to write to disk";

// Every file operation in this file ends here. With a layer the request goes to that file system,
// and with null it is dispatched through the whole stack.
bool Call(Filesystem* layer, FileParms& parms)
{
    return layer != nullptr ? System_File::Stacked::Execute(layer, &parms)
                            : System_File::Stacked::Dispatch(&parms);
}

// On a failed call file keeps its old value, so callers set it to null beforehand. A call that
// succeeds but yields no record also counts as a failure.
bool OpenThrough(Filesystem* layer, const char* path, int mode, StreamRecord*& file)
{
    FileParms parms(Op::open);
    parms.path = path;
    parms.mode = mode;
    if (!Call(layer, parms))
        return false;
    file = parms.file;
    return file != nullptr;
}

// Closing null does nothing, and the caller's pointer is cleared afterwards. That lets Close and
// the destructor both pass m_data without closing it twice.
void CloseThrough(Filesystem* layer, StreamRecord*& file)
{
    if (file == nullptr)
        return;
    FileParms parms(Op::close);
    parms.file = file;
    Call(layer, parms);
    file = nullptr;
}

bool SizeOf(Filesystem* layer, StreamRecord* file, int64& size)
{
    FileParms parms(Op::getfileinfo);
    parms.file = file;
    parms.infolevel = -1;
    if (file == nullptr || !Call(layer, parms))
        return false;
    size = parms.info->size;
    return true;
}

bool SetSize(Filesystem* layer, StreamRecord* file, int64 size)
{
    FileParms parms(Op::seteof);
    parms.file = file;
    parms.position = size;
    parms.whence = 0;
    return Call(layer, parms);
}

bool FlushThrough(Filesystem* layer, StreamRecord* file)
{
    FileParms parms(Op::flush);
    parms.file = file;
    return Call(layer, parms);
}

// A short read counts as a failure, so callers never use a buffer that was filled only in part.
// WriteExactly treats short writes the same way.
bool ReadExactly(Filesystem* layer, StreamRecord* file, void* buffer, int64 position, uint32 length)
{
    int count = static_cast<int>(length);
    return File::Read(layer, file, buffer, position, &count) && count == static_cast<int>(length);
}

bool WriteExactly(Filesystem* layer, StreamRecord* file, const void* buffer, int64 position, uint32 length)
{
    int count = static_cast<int>(length);
    return File::Write(layer, file, buffer, position, &count) && count == static_cast<int>(length);
}

bool RemoveThrough(Filesystem* layer, const char* path)
{
    FileParms parms(Op::unlink);
    parms.path = path;
    return Call(layer, parms);
}

// Shifts the value out byte by byte, lowest first, so the stored form does not depend on the byte
// order of the machine. Get is the inverse.
template <class T> void Put(uint8* at, T value)
{
    for (size_t i = 0; i < sizeof(T); ++i)
        at[i] = static_cast<uint8>(static_cast<uint64>(value) >> (8 * i));
}

template <class T> T Get(const uint8* at)
{
    uint64 value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<uint64>(at[i]) << (8 * i);
    return static_cast<T>(value);
}

// Rounds up, so a short last block counts as a block. With 40000 bytes and blocks of 16384 this
// gives (40000 + 16383) / 16384 = 3. Empty data or a zero block size gives 0 and avoids the
// division.
int64 BlocksOf(int64 dataSize, uint32 blockSize)
{
    return blockSize == 0 || dataSize <= 0 ? 0 : (dataSize + blockSize - 1) / blockSize;
}

// One bit per block, rounded up to whole bytes: 3 blocks need 1 byte, 9 blocks need 2.
int64 BitmapBytes(int64 dataSize, uint32 blockSize)
{
    return (BlocksOf(dataSize, blockSize) + 7) / 8;
}

/// Ranges of blocks received in part of files closed in this process, by
/// lock path. Stores of several files are made and destroyed on several
/// threads, so the map has its own lock.
struct SavedRanges
{
    std::mutex mutex;
    // Lock path to block number to that block's ranges. PartialBlocks puts an entry in when it is
    // destroyed and takes it out when one with the same path is constructed.
    std::map<std::string, std::map<int64, PartialBlocks::Ranges>> files;
};

SavedRanges& Saved()
{
    // Never destroyed: stores may be released until the process ends.
    static auto* const s_saved = new SavedRanges;
    return *s_saved;
}
} // namespace

// ---------------------------------------------------------------------------
// Blocks received in pieces

PartialBlocks::PartialBlocks(int64 dataSize, uint32 blockSize, std::string lockPath)
    : m_lastBlockSize(blockSize == 0 ? 0 : static_cast<uint32>(dataSize % blockSize)), m_blockSize(blockSize),
      m_blockCount(BlocksOf(dataSize, blockSize)), m_lockPath(std::move(lockPath))
{
    // Moves the ranges out and erases the entry, so the new object is their sole owner until its
    // destructor hands them back.
    SavedRanges& saved = Saved();
    std::lock_guard<std::mutex> hold(saved.mutex);
    const auto found = saved.files.find(m_lockPath);
    if (found != saved.files.end())
    {
        m_blocks = std::move(found->second);
        saved.files.erase(found);
        // Counts of another layout of the file mean nothing here.
        std::erase_if(m_blocks, [this](const auto& block) { return block.first >= m_blockCount; });
    }
}

PartialBlocks::~PartialBlocks()
{
    // With nothing received in part no entry is made. Otherwise the entry for this path is
    // replaced as a whole, not merged.
    if (m_blocks.empty())
        return;
    SavedRanges& saved = Saved();
    std::lock_guard<std::mutex> hold(saved.mutex);
    saved.files[m_lockPath] = std::move(m_blocks);
}

// The last block is short when the data size is not a multiple of the block size. With 40000 bytes
// and blocks of 16384, block 2 is complete at 40000 - 32768 = 7232 bytes. A remainder of 0 means
// that the last block is a full one.
uint32 PartialBlocks::ExpectedSize(int64 block) const
{
    return block == m_blockCount - 1 && m_lastBlockSize != 0 ? m_lastBlockSize : m_blockSize;
}

bool PartialBlocks::Add(int64 block, uint32 begin, uint32 end)
{
    const uint32 expected = ExpectedSize(block);
    // Clipping to the block's real size lets a piece that runs past a short last block still
    // complete it. A range left empty by this adds nothing.
    end = std::min(end, expected);
    if (begin >= end)
        return false;
    // One piece covers the whole block, so earlier pieces no longer matter and no merging is
    // needed.
    if (begin == 0 && end == expected)
    {
        m_blocks.erase(block);
        return true;
    }
    // The entry is created only after the early returns, so m_blocks holds no block without ranges
    // and Empty stays meaningful.
    Ranges& ranges = m_blocks[block];
    // Merge with every range the new one overlaps or touches.
    auto at = ranges.upper_bound(begin);
    // upper_bound finds the first range that starts after begin. The one before it may still reach
    // begin, and then merging has to start there.
    if (at != ranges.begin())
    {
        auto before = std::prev(at);
        if (before->second >= begin)
            at = before;
    }
    // Swallows ranges as long as they start at or before the growing end. With [0, 100) and [200,
    // 300) stored, adding [100, 200) takes in both and leaves the single range [0, 300). This
    // keeps the stored ranges disjoint and not touching, which the completeness test below relies
    // on.
    while (at != ranges.end() && at->first <= end)
    {
        begin = std::min(begin, at->first);
        end = std::max(end, at->second);
        at = ranges.erase(at);
    }
    ranges.emplace(begin, end);
    // Because touching ranges are merged, a complete block is exactly one range that starts at 0
    // and reaches the expected size.
    if (ranges.size() == 1 && ranges.begin()->first == 0 && ranges.begin()->second >= expected)
    {
        m_blocks.erase(block);
        return true;
    }
    return false;
}

void PartialBlocks::Forget(int64 block)
{
    m_blocks.erase(block);
}

// ---------------------------------------------------------------------------
// The store

PartialFile::PartialFile(Filesystem* layer, StreamRecord* data, StreamRecord* lock, std::string lockPath,
                         int64 dataSize, uint32 fileVersion)
    : m_dataSize(dataSize), m_fileVersion(fileVersion), m_layer(layer), m_data(data), m_lock(lock),
      m_lockPath(std::move(lockPath)), m_readOnly(lock == nullptr), m_lastFlush(Time::Milliseconds())
{
}

PartialFile::~PartialFile()
{
    // The order matters: Close writes the changed bitmap while the lock file is still held, and
    // only then is the lock closed and deleted. A store that was never opened skips the flush, so
    // its data file is closed separately here. Resetting m_partial last saves its ranges for the
    // next open of this path.
    Lock::MutexHold hold(m_mutex);
    Close();
    CloseThrough(m_layer, m_data);
    m_bitmap.clear();
    if (m_lock != nullptr)
    {
        CloseThrough(m_layer, m_lock);
        RemoveThrough(m_layer, m_lockPath.c_str());
    }
    m_partial.reset();
}

bool PartialFile::IsPartialFile(StreamRecord* file)
{
    int64 size = 0;
    if (file == nullptr || !SizeOf(nullptr, file, size) || size <= k_trailerSize)
        return false;
    char magic[4] = {};
    return ReadExactly(nullptr, file, magic, size - k_trailerSize, sizeof magic) &&
           std::memcmp(magic, "ptv3", sizeof magic) == 0;
}

// The fields take 4 + 4 + 4 + 8 + 4 = 24 bytes and so fill the whole buffer. ReadTrailer reads
// them at the same offsets, so the two must change together.
void PartialFile::EncodeTrailer(uint8 (&out)[k_trailerSize], uint32 fileVersion, int64 dataSize,
                                uint32 blockSize)
{
    std::memcpy(out, "ptv3", 4);
    Put<uint32>(out + 4, k_formatVersion);
    Put<uint32>(out + 8, fileVersion);
    Put<int64>(out + 12, dataSize);
    Put<uint32>(out + 20, blockSize);
}

bool PartialFile::ReadTrailer(Filesystem* layer, StreamRecord* file, std::vector<uint8>* bitmap,
                              uint32* blockSize, int64* dataSize, uint32* fileVersion)
{
    int64 size = 0;
    if (!SizeOf(layer, file, size) || size < k_trailerSize)
        return false;
    uint8 trailer[k_trailerSize];
    if (!ReadExactly(layer, file, trailer, size - k_trailerSize, k_trailerSize))
        return false;
    const uint32 format = Get<uint32>(trailer + 4);
    const uint32 version = Get<uint32>(trailer + 8);
    const auto data = Get<int64>(trailer + 12);
    const uint32 block = Get<uint32>(trailer + 20);
    if (std::memcmp(trailer, "ptv3", 4) != 0 || format != k_formatVersion || block == 0)
        return false;
    // Without a bitmap argument only magic, format and block size are checked, and the data size
    // is returned without being compared with the file.
    if (bitmap != nullptr)
    {
        // The trailer's sizes must describe this file exactly: they come from
        // disk and decide how much is read.
        if (data < 0 || data > size - k_trailerSize)
            return false;
        const int64 bytes = BitmapBytes(data, block);
        // For 40000 data bytes and blocks of 16384 the bitmap is 1 byte, so the file must be 40000
        // + 1 + 24 = 40025 bytes long. Any other length is refused.
        if (data + bytes != size - k_trailerSize)
            return false;
        bitmap->assign(static_cast<size_t>(bytes), 0);
        if (bytes > 0 && !ReadExactly(layer, file, bitmap->data(), data, static_cast<uint32>(bytes)))
            return false;
    }
    if (blockSize != nullptr)
        *blockSize = block;
    if (dataSize != nullptr)
        *dataSize = data;
    if (fileVersion != nullptr)
        *fileVersion = version;
    return true;
}

bool PartialFile::Initialize()
{
    Lock::MutexHold hold(m_mutex);
    int64 size = 0;
    if (m_open || m_dataSize < 0 || !SizeOf(m_layer, m_data, size))
        return false;
    // A partial file is at least 24 bytes longer than its data, so a length of exactly the data
    // size cannot be one with a trailer for this size.
    if (size == m_dataSize)
    {
        // A complete plain copy.
        m_bitmap.assign(static_cast<size_t>(BitmapBytes(m_dataSize, m_blockSize)), 0xFF);
        return RebuildHeader();
    }
    std::vector<uint8> bitmap;
    uint32 blockSize = 0;
    int64 dataSize = 0;
    uint32 version = 0;
    // A matching trailer is adopted without writing anything, which makes this the one path that
    // also works for a read-only store. The block size comes from the file and replaces the
    // default, since the bitmap was laid out with it.
    if (ReadTrailer(m_layer, m_data, &bitmap, &blockSize, &dataSize, &version) && dataSize == m_dataSize &&
        version == m_fileVersion)
    {
        m_bitmap = std::move(bitmap);
        m_blockSize = blockSize;
        return true;
    }
    m_bitmap.assign(static_cast<size_t>(BitmapBytes(m_dataSize, m_blockSize)), 0);
    return RebuildHeader();
}

bool PartialFile::RebuildHeader()
{
    Lock::MutexHold hold(m_mutex);
    // A read-only store fails here, and Initialize with it, if the file still needs a new trailer.
    // OpenPartialFile then waits and tries again, by which time the holder of the lock may have
    // written one.
    if (m_readOnly || m_data == nullptr)
        return false;
    uint8 trailer[k_trailerSize];
    EncodeTrailer(trailer, m_fileVersion, m_dataSize, m_blockSize);
    const auto bitmapBytes = static_cast<uint32>(m_bitmap.size());
    // Bitmap and trailer follow the data directly. The file is resized first, because readers find
    // the trailer by counting back from the end of the file.
    const int64 wanted = m_dataSize + bitmapBytes + k_trailerSize;
    int64 size = 0;
    bool ok = SizeOf(m_layer, m_data, size) && (size == wanted || SetSize(m_layer, m_data, wanted));
    ok = ok && (bitmapBytes == 0 || WriteExactly(m_layer, m_data, m_bitmap.data(), m_dataSize, bitmapBytes));
    ok = ok && WriteExactly(m_layer, m_data, trailer, m_dataSize + bitmapBytes, k_trailerSize);
    // The flush comes also after a failure: whatever was written reaches the disk.
    ok = FlushThrough(m_layer, m_data) && ok;
    if (!ok)
        File::AddToLastErrorStack(0, k_rebuildFailed, Streaming::k_errorCategory);
    else
    {
        // The whole bitmap has just been written, so no changed part is left for FlushBitmap.
        m_firstDirty = -1;
        m_lastDirty = -1;
    }
    return ok;
}

uint32 PartialFile::GetBlockSize()
{
    Lock::MutexHold hold(m_mutex);
    return m_blockSize;
}

int64 PartialFile::BlockCount() const
{
    return BlocksOf(m_dataSize, m_blockSize);
}

// Block 10 is bit 2 of byte 1. A block beyond the bitmap counts as absent.
bool PartialFile::HasBlock(int64 block) const
{
    const auto byte = static_cast<size_t>(block / 8);
    return byte < m_bitmap.size() && (m_bitmap[byte] & (1u << (block % 8))) != 0;
}

// Keeps the smallest span of blocks that covers every change since the last flush, with -1 meaning
// that there is none. Unchanged blocks in between are written along with it.
void PartialFile::Widen(int64 block)
{
    m_firstDirty = m_firstDirty < 0 ? block : std::min(m_firstDirty, block);
    m_lastDirty = std::max(m_lastDirty, block);
}

void PartialFile::SetBlock(int64 block)
{
    const auto byte = static_cast<size_t>(block / 8);
    if (byte >= m_bitmap.size())
        return;
    m_bitmap[byte] = static_cast<uint8>(m_bitmap[byte] | (1u << (block % 8)));
    Widen(block);
}

bool PartialFile::IsOpen()
{
    Lock::MutexHold hold(m_mutex);
    return m_open;
}

// Afterwards the destructor neither closes nor deletes the lock file, and the caller owns the
// record. m_readOnly keeps the value it got at construction.
StreamRecord* PartialFile::DetachLockFile()
{
    Lock::MutexHold hold(m_mutex);
    StreamRecord* lock = m_lock;
    m_lock = nullptr;
    return lock;
}

bool PartialFile::IsPresent(int64 offset, uint32 length)
{
    Lock::MutexHold hold(m_mutex);
    // Data with blocks but no bitmap means that Initialize has not set the store up, so not even
    // an empty span is reported as present.
    if (m_bitmap.empty() && BlockCount() > 0)
        return false;
    if (length == 0)
        return true;
    if (offset < 0 || offset + length > m_dataSize)
        return false;
    // The last byte of the span decides the last block. With blocks of 16384, a span of 16384
    // bytes at offset 0 ends in block 0 and does not ask for block 1.
    const int64 last = (offset + length - 1) / m_blockSize;
    for (int64 block = offset / m_blockSize; block <= last; ++block)
        if (!HasBlock(block))
            return false;
    return true;
}

bool PartialFile::Read(void* buffer, int64 offset, uint32 length)
{
    // IsPresent takes the same lock again while it is held here, so m_mutex has to be recursive.
    // Holding it throughout keeps the blocks from being marked absent between the check and the
    // read.
    Lock::MutexHold hold(m_mutex);
    if (!m_open || offset < 0 || offset + length > m_dataSize || !IsPresent(offset, length))
        return false;
    return length == 0 || ReadExactly(m_layer, m_data, buffer, offset, length);
}

bool PartialFile::WriteAt(const void* buffer, int64 position, uint32 length)
{
    return length == 0 || WriteExactly(m_layer, m_data, buffer, position, length);
}

bool PartialFile::WriteBlocks(const void* buffer, int64 offset, uint32 length)
{
    Lock::MutexHold hold(m_mutex);
    if (!m_open || buffer == nullptr || offset < 0 || offset % m_blockSize != 0 ||
        offset + length > m_dataSize)
        return false;
    // Only a write that ends exactly at the end of the data may finish with a short block. With
    // 40000 bytes and blocks of 16384, 7232 bytes at offset 32768 are accepted, but 7232 bytes at
    // offset 0 are not.
    if (length % m_blockSize != 0 && offset + length != m_dataSize)
        return false;
    if (!WriteAt(buffer, offset, length))
        return false;
    const int64 end = offset + length;
    // Bits are set only after the data was written, so a failed write leaves its blocks as they
    // were. Pieces received earlier are dropped, as the block is now whole.
    for (int64 block = offset / m_blockSize; block * m_blockSize < end; ++block)
    {
        if (m_partial != nullptr)
            m_partial->Forget(block);
        SetBlock(block);
    }
    // The result is not passed on: the data is already written, and a failed flush keeps its
    // changed span for a later one.
    if (Time::Milliseconds() - m_lastFlush >= k_flushInterval + static_cast<uint32>(offset % 4096))
        FlushBitmap();
    return true;
}

bool PartialFile::FlushBitmap()
{
    Lock::MutexHold hold(m_mutex);
    if (m_firstDirty < 0)
        return true;
    // Turns changed blocks into bitmap bytes. Blocks 5 to 17 lie in bytes 0 to 2, so 3 bytes are
    // written, starting at the data size. A failure returns before the span is cleared. A
    // read-only store skips the write but still clears the span, so its changes stay in memory.
    const int64 first = m_firstDirty / 8;
    const int64 last = std::min<int64>(m_lastDirty / 8, static_cast<int64>(m_bitmap.size()) - 1);
    if (!m_readOnly && last >= first &&
        !WriteExactly(m_layer, m_data, m_bitmap.data() + first, m_dataSize + first,
                      static_cast<uint32>(last - first + 1)))
        return false;
    m_firstDirty = -1;
    m_lastDirty = -1;
    m_lastFlush = Time::Milliseconds();
    return true;
}

bool PartialFile::Write(const void* buffer, int64 offset, uint32 length)
{
    Lock::MutexHold hold(m_mutex);
    if (!m_open || buffer == nullptr || offset < 0 || offset + length > m_dataSize)
        return false;
    if (!WriteAt(buffer, offset, length))
        return false;
    return MarkPresentLocked(offset, length);
}

void PartialFile::MarkPresent(int64 offset, uint32 length)
{
    Lock::MutexHold hold(m_mutex);
    MarkPresentLocked(offset, length);
}

// Expects the caller to hold the lock. Splits the span at block borders: with blocks of 16384,
// 1000 bytes at 16000 give [16000, 16384) of block 0 and [0, 616) of block 1. A bit is set only
// once the pieces cover the block.
bool PartialFile::MarkPresentLocked(int64 offset, uint32 length)
{
    // The end is computed before a negative offset is raised to 0, so the part of the span before
    // the file is cut off instead of being shifted into it.
    const int64 end = std::min<int64>(offset + length, m_dataSize);
    offset = std::max<int64>(offset, 0);
    for (int64 block = offset / m_blockSize; block * m_blockSize < end; ++block)
    {
        if (HasBlock(block))
            continue;
        const int64 start = block * m_blockSize;
        const auto begin = static_cast<uint32>(std::max(offset, start) - start);
        const auto stop = static_cast<uint32>(std::min(end, start + m_blockSize) - start);
        // Created on the first block that is not yet present. Its constructor also picks up ranges
        // saved by an earlier store with the same lock path.
        if (m_partial == nullptr)
            m_partial = std::make_unique<PartialBlocks>(m_dataSize, m_blockSize, m_lockPath);
        if (m_partial->Add(block, begin, stop))
            SetBlock(block);
    }
    return true;
}

bool PartialFile::MarkAbsent(int64 offset, uint32 length)
{
    Lock::MutexHold hold(m_mutex);
    if (m_bitmap.empty())
        return false;
    if (length == 0 || offset < 0)
        return true;
    const int64 end = std::min<int64>(offset + length, m_dataSize);
    // A block that is only touched is cleared whole, the opposite of MarkPresent. With blocks of
    // 16384, 1000 bytes at 16000 clear both block 0 and block 1.
    for (int64 block = offset / m_blockSize; block * m_blockSize < end; ++block)
    {
        const auto byte = static_cast<size_t>(block / 8);
        if (byte >= m_bitmap.size())
            break;
        m_bitmap[byte] = static_cast<uint8>(m_bitmap[byte] & ~(1u << (block % 8)));
        // Bytes received of a block that is to be fetched again are stale.
        if (m_partial != nullptr)
            m_partial->Forget(block);
        Widen(block);
    }
    return true;
}

void PartialFile::Close()
{
    Lock::MutexHold hold(m_mutex);
    if (!m_open)
        return;
    // The flush needs the data file, so it comes before the close. Afterwards m_data is null, and
    // Read, Write and Matches return false.
    FlushBitmap();
    CloseThrough(m_layer, m_data);
    m_open = false;
}

bool PartialFile::Matches(const char* path, int64 size, uint32 version)
{
    Lock::MutexHold hold(m_mutex);
    if (path == nullptr || size != m_dataSize || version != m_fileVersion || m_data == nullptr ||
        m_data->path == nullptr)
        return false;
    // Both paths are converted to local form before they are compared, without regard to case. An
    // empty local path of this store matches nothing.
    const std::string mine = System_File::GetLocalPath(m_data->path);
    const std::string theirs = System_File::GetLocalPath(path);
    return !mine.empty() && strcasecmp(mine.c_str(), theirs.c_str()) == 0;
}

// ---------------------------------------------------------------------------
// Opening

namespace
{
bool MakeFolderOf(Filesystem* layer, const char* path)
{
    char folder[1024];
    String::SplitPath(path, folder, sizeof folder, nullptr, 0);
    // A path without a folder part has nothing to create.
    if (folder[0] == '\0')
        return true;
    FileParms info(Op::getfileinfo);
    info.path = folder;
    info.infolevel = -1;
    if (Call(layer, info))
        return info.info->kind == File::k_kindDirectory;
    FileParms make(Op::mkdir);
    make.path = folder;
    make.parents = true;
    // The result is not looked at. The second query decides instead, so a folder that someone else
    // created in the meantime also counts.
    Call(layer, make);
    FileParms again(Op::getfileinfo);
    again.path = folder;
    again.infolevel = -1;
    return Call(layer, again) && again.info->kind == File::k_kindDirectory;
}
} // namespace

std::unique_ptr<PartialFile> OpenPartialFile(Filesystem* layer, const char* path, int64 dataSize,
                                             uint32 fileVersion)
{
    if (path == nullptr || *path == '\0' || dataSize < 0 || !MakeFolderOf(layer, path))
        return nullptr;
    const std::string lockPath = std::string(path) + ".lock";
    // The lock is asked for by this open alone: another thread's opens keep
    // whatever locking they asked for. Failing to get it is not an error: the
    // file is then used read-only.
    StreamRecord* lock = nullptr;
    if (!OpenThrough(layer, lockPath.c_str(),
                     File::Mode::read | File::Mode::write | File::Mode::create | File::Mode::lock, lock))
        lock = nullptr;
    // Makes up to 11 attempts with a pause after each failed one, 55.6 seconds in all. The lock is
    // asked for only once, before the loop, so an open that began read-only stays so through every
    // attempt.
    for (const uint32 delay : k_openRetryDelays)
    {
        StreamRecord* data = nullptr;
        if (OpenThrough(layer, path, File::Mode::read | File::Mode::write, data))
        {
            auto store = std::make_unique<PartialFile>(layer, data, lock, lockPath, dataSize, fileVersion);
            if (store->Initialize())
            {
                // m_open is set only after Initialize has succeeded, since Initialize refuses an
                // open store and the read and write methods refuse one that is not open.
                Lock::MutexHold hold(store->m_mutex);
                store->m_open = true;
                return store;
            }
            // Keep the lock for the next attempt.
            store->DetachLockFile();
        }
        Process::Sleep(delay);
    }
    // Every store gave the lock back before it was destroyed, so after the last attempt it still
    // belongs to this function, which has to close and delete it.
    if (lock != nullptr)
    {
        CloseThrough(layer, lock);
        RemoveThrough(layer, lockPath.c_str());
    }
    return nullptr;
}
} // namespace Quorvane::Storage
