// The local storage of a streamed file in the installer's build: the partial
// file. It is the streamed file itself, holding the file's bytes at their own
// offsets, followed by a presence bitmap (one bit per block, least
// significant bit first) and a 24-byte trailer:
//
//   offset 0   "ptv3"
//   offset 4   format version, 3
//   offset 8   file version (the manifest's fileversion as a number)
//   offset 12  data size D, 64-bit
//   offset 20  block size S, non-zero
//
// All integers are little-endian. The file is D + (ceil(D / S) + 7) / 8 + 24
// bytes long. A file whose every block is present stays a partial file.
//
// Between processes a ".lock" file beside the storage file decides who may
// rewrite bitmap and trailer: whoever holds its exclusive lock; the others
// open the file read-only. Inside a process every operation of a store takes
// the store's own lock, so download threads and the streaming layer may call
// it at once.
#pragma once

#include "Quorvane/File.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Types.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Quorvane::Storage
{
/// The block size of partial files this build creates.
constexpr uint32 k_defaultBlockSize = 16384;

/// Where a storage entry reads and writes the local bytes of a streamed file.
/// Offsets are file offsets; lengths are byte counts.
class BackingStore
{
public:
    virtual ~BackingStore() = default;
    virtual uint32 GetBlockSize() = 0;
    /// Reads a span that lies within the data and is present.
    virtual bool Read(void* buffer, int64 offset, uint32 length) = 0;
    /// Writes whole blocks (the last block of the file may be short) and
    /// marks them present.
    virtual bool WriteBlocks(const void* buffer, int64 offset, uint32 length) = 0;
    /// Writes the changed part of the bitmap.
    virtual bool FlushBitmap() = 0;
    /// Writes any span within the data and counts it as received.
    virtual bool Write(const void* buffer, int64 offset, uint32 length) = 0;
    /// Counts a span as received: blocks become present once received bytes
    /// cover them.
    virtual void MarkPresent(int64 offset, uint32 length) = 0;
    virtual void Close() = 0;
    /// Every block the span touches is present; an empty span is.
    virtual bool IsPresent(int64 offset, uint32 length) = 0;
    /// Forgets every block the span touches.
    virtual bool MarkAbsent(int64 offset, uint32 length) = 0;
    /// Whether the store holds this file: same size, version and path.
    virtual bool Matches(const char* path, int64 size, uint32 version) = 0;
};

/// Which byte ranges of blocks that arrive in pieces have been received: a
/// block counts as complete only when the pieces cover it, so a piece that
/// arrives twice cannot complete a block with a hole in it. The ranges of a
/// closed file are kept in the process (by lock path) until it is reopened.
class PartialBlocks
{
public:
    PartialBlocks(int64 dataSize, uint32 blockSize, std::string lockPath);
    ~PartialBlocks();
    PartialBlocks(const PartialBlocks&) = delete;
    PartialBlocks& operator=(const PartialBlocks&) = delete;

    /// Adds [begin, end) of block (offsets within the block); true when the
    /// block is now complete (its ranges are then dropped).
    bool Add(int64 block, uint32 begin, uint32 end);
    /// Drops what was received of the block.
    void Forget(int64 block);
    /// The bytes of a block that arrive complete it.
    uint32 ExpectedSize(int64 block) const;
    bool Empty() const { return m_blocks.empty(); }

    /// Received ranges of one block: start to end, disjoint and not touching.
    using Ranges = std::map<uint32, uint32>;

private:
    uint32 m_lastBlockSize;
    uint32 m_blockSize;
    int64 m_blockCount;
    std::map<int64, Ranges> m_blocks;
    std::string m_lockPath;
};

class PartialFile;

/// Opens or creates the partial file of a streamed file at path through
/// layer (null: the whole stack), holding its lock when no other open does;
/// tries again for about a minute while the file cannot be initialised (a
/// holder of the lock may be finishing it). Null when every attempt failed.
std::unique_ptr<PartialFile> OpenPartialFile(File::Filesystem* layer, const char* path, int64 dataSize,
                                             uint32 fileVersion);

class PartialFile final : public BackingStore
{
public:
    static constexpr int k_trailerSize = 24;
    static constexpr uint32 k_formatVersion = 3;

    /// layer: the file system below the streaming layer that the files are
    /// opened through (null: the whole stack). data is the open storage file
    /// and lock the open lock file, when this process holds the lock; the
    /// store owns both.
    PartialFile(File::Filesystem* layer, File::StreamRecord* data, File::StreamRecord* lock,
                std::string lockPath, int64 dataSize, uint32 fileVersion);
    /// Closes the files, releases and deletes the lock file when held, and
    /// keeps the ranges of blocks received in part.
    ~PartialFile() override;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    /// Whether the open file ends with a partial-file trailer: it is longer
    /// than 24 bytes and its last 24 bytes begin with "ptv3".
    static bool IsPartialFile(File::StreamRecord* file);
    /// Reads and checks the trailer of an open file (magic, format version,
    /// non-zero block size) and, when bitmap is given, the bitmap, which must
    /// fill the file between the data and the trailer. Any out-argument may
    /// be null.
    static bool ReadTrailer(File::Filesystem* layer, File::StreamRecord* file, std::vector<uint8>* bitmap,
                            uint32* blockSize, int64* dataSize, uint32* fileVersion);
    /// The 24 trailer bytes.
    static void EncodeTrailer(uint8 (&out)[k_trailerSize], uint32 fileVersion, int64 dataSize,
                              uint32 blockSize);

    /// Adopts what the file holds: a plain complete copy (exactly D bytes)
    /// becomes a partial file with every block present; a trailer for this
    /// size and version is kept with its bitmap; anything else starts over
    /// with every block absent.
    bool Initialize();
    /// Writes bitmap and trailer and sets the file's size to fit them.
    bool RebuildHeader();

    uint32 GetBlockSize() override;
    bool Read(void* buffer, int64 offset, uint32 length) override;
    bool WriteBlocks(const void* buffer, int64 offset, uint32 length) override;
    bool FlushBitmap() override;
    bool Write(const void* buffer, int64 offset, uint32 length) override;
    void MarkPresent(int64 offset, uint32 length) override;
    void Close() override;
    bool IsPresent(int64 offset, uint32 length) override;
    bool MarkAbsent(int64 offset, uint32 length) override;
    bool Matches(const char* path, int64 size, uint32 version) override;

    /// True when another open held the lock: bitmap and trailer are never written.
    bool IsReadOnly() const { return m_readOnly; }
    bool IsOpen();
    int64 DataSize() const { return m_dataSize; }
    /// Gives up the lock file without closing it (a failed open keeps the
    /// lock for its next attempt).
    File::StreamRecord* DetachLockFile();

    /// How often a bitmap is flushed while blocks are written, in ms.
    static constexpr uint32 k_flushInterval = 28000;

private:
    friend std::unique_ptr<PartialFile> OpenPartialFile(File::Filesystem* layer, const char* path,
                                                        int64 dataSize, uint32 fileVersion);

    int64 BlockCount() const;
    void SetBlock(int64 block);
    bool HasBlock(int64 block) const;
    void Widen(int64 block);
    bool WriteAt(const void* buffer, int64 position, uint32 length);
    bool MarkPresentLocked(int64 offset, uint32 length);

    Lock::RMutex m_mutex;
    uint32 m_blockSize = k_defaultBlockSize;
    int64 m_dataSize;
    uint32 m_fileVersion;
    File::Filesystem* m_layer;
    File::StreamRecord* m_data;
    File::StreamRecord* m_lock;
    std::string m_lockPath;
    bool m_readOnly;
    int64 m_firstDirty = -1;
    int64 m_lastDirty = -1;
    uint32 m_lastFlush;
    std::vector<uint8> m_bitmap;
    std::unique_ptr<PartialBlocks> m_partial;
    bool m_open = false;
};

/// The pauses between the attempts of OpenPartialFile, in ms.
constexpr uint32 k_openRetryDelays[] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1};
} // namespace Quorvane::Storage
