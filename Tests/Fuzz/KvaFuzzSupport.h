// What the archive fuzz targets share: walking the files of a mutated block
// table and reading a file in pieces.
#pragma once

#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/Kavra.h"

#include <algorithm>
#include <vector>

namespace QuorvaneFuzz
{
/// Calls visit(record, index, entry) for each of the first `limit` blocks
/// that hold a file. Sectored blocks claiming more than 16 MiB are skipped
/// (a read of the whole file would take that much), and single-unit ones
/// claiming more than 256 MiB: their one sector is bounded only by what the
/// stored bytes could expand to, which for some codecs is far above what a
/// fuzzer lets one allocation take.
template <class Visit> void ForEachFileBlock(HSARCHIVE archive, Quorvane::uint32 limit, Visit visit)
{
    System_SFile::ArchivePtr record(archive);
    if (!record)
        return;
    record->InitializeTables();
    const Quorvane::uint32 count = record->GetBlockCount();
    for (Quorvane::uint32 i = 0; i < count && i < limit; ++i)
    {
        System_SFile::BLOCKENTRY entry;
        if (!record->GetBlockEntry(i, entry) || (entry.flags & Quorvane::Kavra::k_blockExists) == 0 ||
            (entry.flags & Quorvane::Kavra::k_blockDeleteMarker) != 0 ||
            entry.fileSize >
                ((entry.flags & Quorvane::Kavra::KVA_FILE_SINGLESECTOR) != 0 ? (256 << 20) : (16 << 20)))
            continue;
        visit(record.Get(), i, entry);
    }
}

/// Reads the file from start in pieces of `piece` bytes (not sector-aligned),
/// up to 1 MiB, stopping at the first failure.
inline void ReadFrom(HSFILERecord* file, Quorvane::int64 start, Quorvane::uint32 piece,
                     std::vector<Quorvane::uint8>& buffer)
{
    buffer.resize(std::max<size_t>(buffer.size(), piece));
    const Quorvane::int64 size = System_Kavra::GetFileSize(*file);
    for (Quorvane::int64 position = start; position < size && position < (1 << 20);)
    {
        const auto want = static_cast<Quorvane::uint32>(std::min<Quorvane::int64>(size - position, piece));
        Quorvane::uint32 got = 0;
        if (!System_Kavra::ReadFile(*file, buffer.data(), position, want, &got) || got == 0)
            break;
        position += got;
    }
}
} // namespace QuorvaneFuzz
