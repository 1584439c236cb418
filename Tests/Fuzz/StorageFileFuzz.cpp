// Fuzz target of the storage readers: the input is read as a whole storage
// file, and written to a scratch file that is then read as a chunk-table
// part file and as a preallocated part file. The entry that the part files
// are read for takes its size, chunk size and version text from the input's
// own header or trailer (when they are small enough to rebuild quickly), so
// that the readers get past the header checks. Nothing may crash, assert or
// leave a map that does not fit its file.

#include "FuzzSupport.h"
#include "Packages/Streaming/StoragePriv.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using namespace Quorvane::Streaming::Storage;

const std::string& PartPath()
{
    static const std::string s_path = QuorvaneFuzz::TempPath("storagefuzz", ".part");
    return s_path;
}

/// An entry described by header, or a small default when the header asks
/// for a file too large to rebuild on every run.
STORAGE_INFO EntryFor(const PartFileHeader& header)
{
    STORAGE_INFO entry;
    entry.version = "v1";
    entry.logicalFileSize = 5000;
    entry.chunksize = 1024;
    if (header.chunkSize >= 16 && header.chunkSize <= 65536 && header.logicalFileSize >= 0 &&
        header.logicalFileSize <= (1 << 20) && !header.versionText.empty())
    {
        entry.version = header.versionText;
        entry.logicalFileSize = header.logicalFileSize;
        entry.chunksize = header.chunkSize;
    }
    SizeChunkTable(entry);
    return entry;
}

void CheckChunkTable(const STORAGE_INFO& entry)
{
    Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> hold(StorageMutex());
    // A local chunk's bytes lie inside the file. The last chunk of a file
    // covers less than a chunk size, and the preallocated form keeps only
    // those bytes, directly before its bitmap.
    for (const CHUNK_INFO& chunk : entry.chunks)
        if (chunk.state == ChunkState::k_local &&
            (chunk.partOffset < 0 || chunk.size <= 0 || chunk.size > entry.chunksize ||
             chunk.partOffset + chunk.size > entry.storageSize))
            __builtin_trap();
}

template <class Parse> void ReadPart(STORAGE_INFO entry, Parse parse)
{
    Quorvane::File::StreamRecord* part = nullptr;
    if (!Quorvane::File::Open(PartPath().c_str(), Quorvane::File::Mode::read | Quorvane::File::Mode::write,
                              part))
        return;
    if (parse(entry, part))
        CheckChunkTable(entry);
    Quorvane::File::Close(part);
}

void WritePart(const uint8_t* data, size_t size)
{
    std::ofstream out(PartPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_ready = []
    {
        QuorvaneFuzz::TrapAssertions();
        return true;
    }();
    (void)s_ready;
    if (size > (1 << 20))
        return 0;

    std::vector<STORAGE_INFO> entries;
    if (ParseStorageFile(data, size, entries))
    {
        // Whatever was accepted writes back to the same bytes.
        std::vector<uint8_t> again;
        Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> hold(StorageMutex());
        AppendStorageFileHeader(again, static_cast<uint32_t>(entries.size()));
        for (const STORAGE_INFO& entry : entries)
            AppendStorageEntry(again, entry);
        if (again.size() != size)
            __builtin_trap();
    }

    PartFileHeader header;
    if (size >= k_partHeaderSize)
    {
        uint8_t bytes[k_partHeaderSize];
        std::copy(data, data + k_partHeaderSize, bytes);
        header = DecodePartHeader(bytes);
    }
    WritePart(data, size);
    Initialize(false);
    ReadPart(EntryFor(header),
             [size](STORAGE_INFO& entry, Quorvane::File::StreamRecord* part)
             {
                 // An open reads its part file holding the entry's lock.
                 Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> open(entry.entryLock);
                 return ParsePartFile(nullptr, entry, part, static_cast<Quorvane::int64>(size));
             });

    PartFileHeader trailer;
    if (size >= k_partTrailerSize)
    {
        uint8_t bytes[k_partTrailerSize];
        std::copy(data + size - k_partTrailerSize, data + size, bytes);
        DecodePartTrailer(bytes, trailer);
    }
    WritePart(data, size);
    Initialize(true);
    ReadPart(EntryFor(trailer),
             [size](STORAGE_INFO& entry, Quorvane::File::StreamRecord* part)
             {
                 Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> open(entry.entryLock);
                 return ParsePartFileV3(nullptr, entry, part, static_cast<Quorvane::int64>(size));
             });
    Quorvane::File::SetLastErrorStack(nullptr);
    return 0;
}
