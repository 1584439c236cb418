// The launcher build's storage file forms: the shared storage file and the
// two part-file forms, read, written and checked.

#include "Packages/Streaming/FileManifest.h"
#include "Packages/Streaming/StoragePriv.h"

#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Log.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Quorvane::Streaming::Storage
{
namespace
{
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

template <class T> void Append(std::vector<uint8>& out, T value)
{
    uint8 bytes[sizeof(T)];
    Put(bytes, value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

/// A text field of width bytes: zero-terminated, cut to width - 1 characters.
void PutText(uint8* at, size_t width, const std::string& text)
{
    std::memset(at, 0, width);
    std::copy_n(text.begin(), std::min(text.size(), width - 1), at);
}

/// A text field read up to its terminator or its width, whichever comes first.
std::string GetText(const uint8* at, size_t width)
{
    const auto* chars = reinterpret_cast<const char*>(at);
    return std::string(chars, strnlen(chars, width));
}

void Warn(const char* what)
{
    Log::Printf(Log::k_classDefault, "Streaming", "Storage: bad storage file (%s), ignored\n", what);
}

void PushError(const char* text)
{
    File::AddToLastErrorStack(0, text, k_errorCategory);
}

const char k_headerFailed[] = "FileStack_Streaming::StreamingOpen - Failed to write .part header section";
const char k_tableFailed[] = "FileStack_Streaming::StreamingOpen - Failed to write .part storage section";
const char k_chunkFailed[] = "Failed to write storage information chunk";

} // namespace

bool ReadAt(File::Filesystem* layer, File::StreamRecord* file, void* buffer, int64 position, size_t count)
{
    if (count > static_cast<size_t>(std::numeric_limits<int>::max()))
        return false;
    int got = static_cast<int>(count);
    const bool read = layer != nullptr ? File::Read(layer, file, buffer, position, &got)
                                       : File::Read(file, buffer, position, &got);
    return read && got == static_cast<int>(count);
}

bool WriteAt(File::Filesystem* layer, File::StreamRecord* file, const void* buffer, int64 position,
             size_t count)
{
    if (count > static_cast<size_t>(std::numeric_limits<int>::max()))
        return false;
    int put = static_cast<int>(count);
    const bool written = layer != nullptr ? File::Write(layer, file, buffer, position, &put)
                                          : File::Write(file, buffer, position, &put);
    return written && put == static_cast<int>(count);
}

bool SetEndOf(File::Filesystem* layer, File::StreamRecord* file, int64 size)
{
    if (layer == nullptr)
        return File::SetEOF(file, size, 0);
    System_File::Stacked::FileParms parms(System_File::Stacked::Op::seteof);
    parms.file = file;
    parms.position = size;
    parms.whence = 0;
    return System_File::Stacked::Execute(layer, &parms);
}

bool ExtendPartFileSize(File::StreamRecord* file, int64 size)
{
    return SetEndOf(nullptr, file, size);
}

int64 ChunkCount(int64 size, int32 chunkSize)
{
    return size <= 0 ? 0 : (size - 1) / chunkSize + 1;
}

std::vector<CHUNK_INFO> NewChunkTable(int64 size, int32 chunkSize)
{
    std::vector<CHUNK_INFO> chunks(static_cast<size_t>(ChunkCount(size, chunkSize)));
    int64 start = 0;
    for (CHUNK_INFO& chunk : chunks)
    {
        chunk.size = static_cast<int32>(std::min<int64>(chunkSize, size - start));
        start += chunkSize;
    }
    return chunks;
}

void SizeChunkTable(STORAGE_INFO& entry)
{
    SetChunkTable(entry, NewChunkTable(entry.logicalFileSize, entry.chunksize));
}

void SetChunkTable(STORAGE_INFO& entry, std::vector<CHUNK_INFO> chunks)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    entry.chunks = std::move(chunks);
}

void SetChunkTable(STORAGE_INFO& entry, std::vector<CHUNK_INFO> chunks, int64 storageSize, uint32 flags)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    entry.chunks = std::move(chunks);
    entry.storageSize = storageSize;
    entry.flags = flags;
}

// ---------------------------------------------------------------------------
// Storage file

bool ParseStorageFile(const uint8* data, size_t size, std::vector<STORAGE_INFO>& entries)
{
    // The entries are built under the storage lock that guards their sizes
    // and chunk states (at start-up the caller holds it already).
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    entries.clear();
    if (size > static_cast<size_t>(std::numeric_limits<int32>::max()))
    {
        Warn("larger than 2 GB");
        return false;
    }
    if (size < k_storageFileHeaderSize)
    {
        Warn("shorter than its header");
        return false;
    }
    const uint32 count = Get<uint32>(data + 4);
    size_t at = k_storageFileHeaderSize;
    const char* damage = nullptr;
    while (at < size && entries.size() < count)
    {
        const uint8* header = data + at;
        if (size - at < k_storageEntryHeaderSize)
        {
            damage = "entry header cut short";
            break;
        }
        STORAGE_INFO entry;
        entry.path = GetText(header, 260);
        entry.version = GetText(header + 260, 32);
        entry.flags = Get<uint32>(header + 292);
        entry.completed = header[296] != 0;
        entry.logicalFileSize = Get<int64>(header + 297);
        entry.storageSize = Get<int64>(header + 305);
        entry.chunksize = Get<int32>(header + 313);
        const uint32 records = Get<uint32>(header + 317);
        if (entry.chunksize <= 0 || entry.logicalFileSize < 0 ||
            ChunkCount(entry.logicalFileSize, entry.chunksize) != static_cast<int64>(records))
        {
            damage = "chunk count does not fit the file's size";
            break;
        }
        const size_t left = size - at - k_storageEntryHeaderSize;
        if (left / k_storageChunkRecordSize < records)
        {
            damage = "chunk records cut short";
            break;
        }
        entry.recordOffset = static_cast<int64>(at);
        entry.chunks.resize(records);
        const uint8* record = header + k_storageEntryHeaderSize;
        for (CHUNK_INFO& chunk : entry.chunks)
        {
            // Only local survives a run: a chunk that was queued, being
            // downloaded or waiting for its write then is fetched again.
            chunk.state =
                Get<int32>(record) == ChunkState::k_local ? ChunkState::k_local : ChunkState::k_missing;
            chunk.fileOffset = Get<int64>(record + 4);
            chunk.partOffset = Get<int64>(record + 12);
            chunk.savedPartOffset = chunk.partOffset;
            chunk.size = Get<int32>(record + 20);
            record += k_storageChunkRecordSize;
        }
        at += k_storageEntryHeaderSize + k_storageChunkRecordSize * records;
        entries.push_back(std::move(entry));
    }
    if (damage == nullptr && entries.size() < count)
        damage = "fewer entries than its header counts";
    if (damage == nullptr && at != size)
        damage = "bytes after the last entry";
    if (damage != nullptr)
    {
        Warn(damage);
        entries.clear();
        return false;
    }
    return true;
}

void AppendStorageFileHeader(std::vector<uint8>& out, uint32 count)
{
    Append(out, k_storageFileVersion);
    Append(out, count);
}

void AppendStorageEntry(std::vector<uint8>& out, const STORAGE_INFO& entry)
{
    uint8 header[k_storageEntryHeaderSize];
    PutText(header, 260, entry.path);
    PutText(header + 260, 32, entry.version);
    Put(header + 292, entry.flags);
    header[296] = entry.completed ? 1 : 0;
    Put(header + 297, entry.logicalFileSize);
    Put(header + 305, entry.storageSize);
    Put(header + 313, entry.chunksize);
    Put(header + 317, static_cast<uint32>(entry.chunks.size()));
    out.insert(out.end(), header, header + sizeof header);
    for (const CHUNK_INFO& chunk : entry.chunks)
        AppendStorageChunkRecord(out, chunk);
}

void AppendStorageChunkRecord(std::vector<uint8>& out, const CHUNK_INFO& chunk)
{
    Append(out, static_cast<int32>(chunk.state));
    Append(out, chunk.fileOffset);
    Append(out, chunk.partOffset);
    Append(out, chunk.size);
}

// ---------------------------------------------------------------------------
// Part-file headers

void EncodePartHeader(const PartFileHeader& header, uint8 (&out)[k_partHeaderSize])
{
    Put(out, header.version);
    PutText(out + 4, 32, header.versionText);
    Put(out + 36, header.flags);
    Put(out + 40, header.logicalFileSize);
    Put(out + 48, header.chunkSize);
}

PartFileHeader DecodePartHeader(const uint8 (&in)[k_partHeaderSize])
{
    PartFileHeader header;
    header.version = Get<uint32>(in);
    header.versionText = GetText(in + 4, 32);
    header.flags = Get<uint32>(in + 36);
    header.logicalFileSize = Get<int64>(in + 40);
    header.chunkSize = Get<int32>(in + 48);
    return header;
}

void EncodePartTrailer(const PartFileHeader& trailer, uint8 (&out)[k_partTrailerSize])
{
    std::memcpy(out, "ptv3", 4);
    Put(out + 4, trailer.version);
    PutText(out + 8, 32, trailer.versionText);
    Put(out + 40, trailer.flags);
    Put(out + 44, trailer.logicalFileSize);
    Put(out + 52, trailer.chunkSize);
}

bool DecodePartTrailer(const uint8 (&in)[k_partTrailerSize], PartFileHeader& trailer)
{
    trailer.version = Get<uint32>(in + 4);
    trailer.versionText = GetText(in + 8, 32);
    trailer.flags = Get<uint32>(in + 40);
    trailer.logicalFileSize = Get<int64>(in + 44);
    trailer.chunkSize = Get<int32>(in + 52);
    return std::memcmp(in, "ptv3", 4) == 0;
}

PartFileHeader HeaderOf(const STORAGE_INFO& entry, uint32 version)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    return {version, entry.version, entry.flags, entry.logicalFileSize, entry.chunksize};
}

namespace
{
/// Whether a stored header describes the entry's file: same form, version
/// text, size and chunk size. A part file written with another chunk size
/// has its slots and records laid out for that size, so it is rebuilt too.
bool Describes(const PartFileHeader& stored, const STORAGE_INFO& entry, uint32 version)
{
    return stored.version == version && stored.chunkSize == entry.chunksize && !entry.version.empty() &&
           stored.versionText == entry.version && stored.logicalFileSize == entry.logicalFileSize;
}
} // namespace

// ---------------------------------------------------------------------------
// Chunk-table part file

namespace
{
/// Reads the chunk table of a part file whose header describes the entry,
/// into chunks, with the size the file keeps; false when the table is cut
/// short or a local chunk lies outside the file or shares a slot. A file
/// longer than its map says is cut back (false when that fails).
bool ReadChunkTable(File::Filesystem* layer, const STORAGE_INFO& entry, File::StreamRecord* part,
                    int64 fileSize, std::vector<CHUNK_INFO>& chunks, int64& storageSize)
{
    const size_t count = static_cast<size_t>(ChunkCount(entry.logicalFileSize, entry.chunksize));
    const int64 tableEnd = static_cast<int64>(k_partHeaderSize + k_partChunkRecordSize * count);
    if (fileSize < tableEnd)
        return false;
    std::vector<uint8> table(k_partChunkRecordSize * count);
    if (!table.empty() &&
        !ReadAt(layer, part, table.data(), static_cast<int64>(k_partHeaderSize), table.size()))
        return false;

    chunks = NewChunkTable(entry.logicalFileSize, entry.chunksize);
    int64 local = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const uint8* record = table.data() + k_partChunkRecordSize * i;
        CHUNK_INFO& chunk = chunks[i];
        chunk.partOffset = Get<int64>(record + 4);
        chunk.savedPartOffset = Get<int64>(record + 12);
        if (Get<int32>(record) == 0)
            continue;
        chunk.state = ChunkState::k_local;
        // A local chunk's whole slot lies in the data region, inside the file.
        if (chunk.partOffset < tableEnd || chunk.partOffset > fileSize - entry.chunksize)
            return false;
        ++local;
    }
    const int64 expected = tableEnd + local * entry.chunksize;
    if (fileSize < expected)
        return false;
    // Slots are appended one chunk size apart, so each local chunk has a slot
    // of its own inside what is kept: a slot past it, between two slots or
    // shared with another chunk would read some other chunk's bytes.
    std::vector<bool> taken(static_cast<size_t>(local), false);
    for (const CHUNK_INFO& chunk : chunks)
    {
        if (chunk.state != ChunkState::k_local)
            continue;
        const int64 offset = chunk.partOffset - tableEnd;
        if (offset % entry.chunksize != 0 || offset / entry.chunksize >= local)
            return false;
        const auto slot = static_cast<size_t>(offset / entry.chunksize);
        if (taken[slot])
            return false;
        taken[slot] = true;
    }
    // A slot written after the last recorded one (a write whose record never
    // came) is cut off.
    if (fileSize > expected && !SetEndOf(layer, part, expected))
        return false;
    storageSize = expected;
    return true;
}
} // namespace

bool ParsePartFile(File::Filesystem* layer, STORAGE_INFO& entry, File::StreamRecord* part, int64 partFileSize)
{
    if (IsPreallocatedPartFile())
        return ParsePartFileV3(layer, entry, part, partFileSize);
    if (entry.partFileParsed)
        return true;
    const int64 fileSize = partFileSize;
    uint8 bytes[k_partHeaderSize];
    if (fileSize < static_cast<int64>(k_partHeaderSize) || !ReadAt(layer, part, bytes, 0, sizeof bytes) ||
        !Describes(DecodePartHeader(bytes), entry, k_partFileVersion))
        return ReinitializePartFile(layer, entry, part);
    const uint32 flags = DecodePartHeader(bytes).flags;
    std::vector<CHUNK_INFO> chunks;
    int64 storageSize = 0;
    if (!ReadChunkTable(layer, entry, part, fileSize, chunks, storageSize))
    {
        // The entry takes the flags its part file was written with, also
        // when the rest of the file is rebuilt.
        {
            Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
            entry.flags = flags;
        }
        return ReinitializePartFile(layer, entry, part);
    }
    // The entry is in the storage map: a download or a range query of another
    // open may read its table, size and flags meanwhile.
    SetChunkTable(entry, std::move(chunks), storageSize, flags);
    entry.partFileParsed = true;
    return true;
}

bool ReinitializePartFile(File::Filesystem* layer, STORAGE_INFO& entry, File::StreamRecord* part)
{
    if (IsPreallocatedPartFile())
        return ReinitializePartFileV3(layer, entry, part);
    SizeChunkTable(entry);
    uint8 header[k_partHeaderSize];
    EncodePartHeader(HeaderOf(entry, k_partFileVersion), header);
    if (!WriteAt(layer, part, header, 0, sizeof header))
    {
        PushError(k_headerFailed);
        return false;
    }
    const std::vector<uint8> table(
        k_partChunkRecordSize * static_cast<size_t>(ChunkCount(entry.logicalFileSize, entry.chunksize)), 0);
    if (!table.empty() &&
        !WriteAt(layer, part, table.data(), static_cast<int64>(k_partHeaderSize), table.size()))
    {
        PushError(k_tableFailed);
        return false;
    }
    // The entry is in the storage map: writes and range queries of other
    // threads read its size and marks.
    const auto storageSize = static_cast<int64>(k_partHeaderSize + table.size());
    {
        Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
        entry.storageSize = storageSize;
    }
    if (!SetEndOf(layer, part, storageSize))
    {
        PushError(k_tableFailed);
        return false;
    }
    {
        Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
        entry.fresh = true;
        entry.completed = false;
    }
    entry.partFileParsed = true;
    return true;
}

bool SaveChunkInformation(File::Filesystem* layer, const STORAGE_INFO& entry, File::StreamRecord* part,
                          int64 index)
{
    if (IsPreallocatedPartFile())
        return SaveChunkInformationV3(layer, entry, part, index);
    if (!IsStorageReady())
        return false;
    if ((entry.flags & k_flagNotStored) != 0 || index < 0 || index >= static_cast<int64>(entry.chunks.size()))
        return true;
    const CHUNK_INFO& chunk = entry.chunks[static_cast<size_t>(index)];
    uint8 record[k_partChunkRecordSize];
    Put(record, static_cast<int32>(chunk.state));
    Put(record + 4, chunk.partOffset);
    Put(record + 12, chunk.savedPartOffset);
    if (!WriteAt(layer, part, record, static_cast<int64>(k_partHeaderSize + k_partChunkRecordSize * index),
                 sizeof record))
    {
        PushError(k_chunkFailed);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Preallocated part file

int64 PreallocatedPartFileSize(const STORAGE_INFO& entry)
{
    return BitmapByteOffset(entry, 0) + (ChunkCount(entry.logicalFileSize, entry.chunksize) + 7) / 8 +
           static_cast<int64>(k_partTrailerSize);
}

int64 BitmapByteOffset(const STORAGE_INFO& entry, int64 index)
{
    return entry.logicalFileSize + index / 8;
}

namespace
{
/// Whether the file ends in a trailer of this form (whatever it describes).
bool EndsInTrailer(File::Filesystem* layer, File::StreamRecord* part, int64 fileSize,
                   uint8 (&bytes)[k_partTrailerSize], PartFileHeader& trailer)
{
    return fileSize >= static_cast<int64>(k_partTrailerSize) &&
           ReadAt(layer, part, bytes, fileSize - static_cast<int64>(k_partTrailerSize), sizeof bytes) &&
           DecodePartTrailer(bytes, trailer);
}
} // namespace

bool ParsePartFileV3(File::Filesystem* layer, STORAGE_INFO& entry, File::StreamRecord* part,
                     int64 partFileSize)
{
    if (!IsPreallocatedPartFile())
        return false;
    if (entry.partFileParsed)
        return true;
    const int64 fileSize = partFileSize;
    if (fileSize == 0)
        return ReinitializePartFileV3(layer, entry, part);
    uint8 bytes[k_partTrailerSize];
    PartFileHeader trailer;
    // The part file is the streamed file itself: a file without a trailer of
    // this form was there before streaming and is nobody's part file to
    // rebuild.
    if (!EndsInTrailer(layer, part, fileSize, bytes, trailer))
    {
        Log::Printf(Log::k_classDefault, "Streaming",
                    "Storage: %s is no preallocated part file, left alone\n",
                    part != nullptr && part->path != nullptr ? part->path : entry.path.c_str());
        PushError("Storage::ParsePartFileV3 - Existing file is not a .part file");
        return false;
    }
    // Only a file of exactly the preallocated size is read; anything else
    // was not written by this form for this entry.
    if (fileSize != PreallocatedPartFileSize(entry) || !Describes(trailer, entry, k_partFileVersionV3))
        return ReinitializePartFileV3(layer, entry, part);
    const size_t count = static_cast<size_t>(ChunkCount(entry.logicalFileSize, entry.chunksize));
    std::vector<uint8> bitmap((count + 7) / 8);
    if (!bitmap.empty() && !ReadAt(layer, part, bitmap.data(), entry.logicalFileSize, bitmap.size()))
        return ReinitializePartFileV3(layer, entry, part);
    std::vector<CHUNK_INFO> chunks = NewChunkTable(entry.logicalFileSize, entry.chunksize);
    for (size_t i = 0; i < count; ++i)
        if ((bitmap[i / 8] & BitmapBit(static_cast<int64>(i))) != 0)
        {
            chunks[i].state = ChunkState::k_local;
            chunks[i].partOffset = static_cast<int64>(i) * entry.chunksize;
        }
    // The entry is in the storage map: see ParsePartFile.
    SetChunkTable(entry, std::move(chunks), fileSize, trailer.flags);
    entry.partFileParsed = true;
    return true;
}

bool ReinitializePartFileV3(File::Filesystem* layer, STORAGE_INFO& entry, File::StreamRecord* part)
{
    if (!IsPreallocatedPartFile())
        return false;
    {
        // The entry is in the storage map: writes and range queries of other
        // threads read its table, size and marks.
        Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
        SizeChunkTable(entry);
        entry.fresh = true;
        entry.completed = false;
        entry.storageSize = PreallocatedPartFileSize(entry);
    }
    entry.partFileParsed = true;
    const std::vector<uint8> bitmap(
        static_cast<size_t>((ChunkCount(entry.logicalFileSize, entry.chunksize) + 7) / 8), 0);
    const int64 trailerAt = entry.logicalFileSize + static_cast<int64>(bitmap.size());
    uint8 trailer[k_partTrailerSize];
    // At every step the file is one that the next open rebuilds again, never
    // one it refuses as not its own or reads chunks from: first empty (its
    // old bytes are abandoned anyway), then ending in a trailer that
    // describes no file, whose write also gives the file its length (the
    // bytes before it read as zeros), and last the trailer that makes the
    // cleared bitmap valid.
    if (!SetEndOf(layer, part, 0))
    {
        PushError("Storage::ReinitializePartFileV3 - Failed to write .part storage section");
        return false;
    }
    PartFileHeader placeholder = HeaderOf(entry, k_partFileVersionV3);
    placeholder.chunkSize = 0;
    EncodePartTrailer(placeholder, trailer);
    if (!WriteAt(layer, part, trailer, trailerAt, sizeof trailer))
    {
        PushError(k_headerFailed);
        return false;
    }
    if (!bitmap.empty() && !WriteAt(layer, part, bitmap.data(), entry.logicalFileSize, bitmap.size()))
    {
        PushError(k_tableFailed);
        return false;
    }
    EncodePartTrailer(HeaderOf(entry, k_partFileVersionV3), trailer);
    if (!WriteAt(layer, part, trailer, trailerAt, sizeof trailer))
    {
        PushError(k_headerFailed);
        return false;
    }
    if (layer != nullptr)
        File::Flush(layer, part);
    else
        File::Flush(part);
    return true;
}

bool SaveChunkInformationV3(File::Filesystem* layer, const STORAGE_INFO& entry, File::StreamRecord* part,
                            int64 index)
{
    if (!IsStorageReady() || !IsPreallocatedPartFile())
        return false;
    if ((entry.flags & k_flagNotStored) != 0 || index < 0 || index >= static_cast<int64>(entry.chunks.size()))
        return true;
    uint8 byte = 0;
    const int64 at = BitmapByteOffset(entry, index);
    if (!ReadAt(layer, part, &byte, at, 1))
    {
        PushError(k_chunkFailed);
        return false;
    }
    if (entry.chunks[static_cast<size_t>(index)].state == ChunkState::k_local)
        byte = static_cast<uint8>(byte | BitmapBit(index));
    else
        byte = static_cast<uint8>(byte & ~BitmapBit(index));
    if (!WriteAt(layer, part, &byte, at, 1))
    {
        PushError(k_chunkFailed);
        return false;
    }
    return true;
}
} // namespace Quorvane::Streaming::Storage
