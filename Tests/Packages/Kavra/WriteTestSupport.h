// Helpers of the write-side tests: archives made through the public
// interface, files written in pieces, and files read back whole.
#pragma once

#include "Packages/Kavra/KavraStacksPriv.h"
#include "Quorvane/Kavra.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace KavraWriteTest
{
/// For its lifetime, archive containers opened for writing take every write
/// at once, so that a failure injected into one container write fails the
/// file's own write instead of a later write-back.
class StraightContainerWrites
{
public:
    StraightContainerWrites() { System_Kavra::SetContainerWriteBehind(false); }
    ~StraightContainerWrites() { System_Kavra::SetContainerWriteBehind(true); }
    StraightContainerWrites(const StraightContainerWrites&) = delete;
    StraightContainerWrites& operator=(const StraightContainerWrites&) = delete;
};

using Bytes = std::vector<Quorvane::uint8>;
using Quorvane::uint32;

/// Text, zero runs and noise in turns, so that every codec has something to do.
inline Bytes Mixed(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes data(size);
    for (size_t i = 0; i < size; ++i)
    {
        switch ((i / 900 + seed) % 3)
        {
        case 0:
            data[i] = static_cast<Quorvane::uint8>("archive writer sector test "[i % 27]);
            break;
        case 1:
            data[i] = 0;
            break;
        default:
            data[i] = static_cast<Quorvane::uint8>(random());
            break;
        }
    }
    return data;
}

inline HSARCHIVE CreateArchive(const std::string& path, uint32 sectorSize = 4096)
{
    Quorvane::Kavra::ArchiveOptions options;
    options.sectorsize = sectorSize;
    HSARCHIVE archive = nullptr;
    EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, &options)) << path;
    return archive;
}

inline HSARCHIVE OpenForWriting(const std::string& path, int priority = 0)
{
    HSARCHIVE archive = nullptr;
    EXPECT_TRUE(
        SFileOpenArchive(path.c_str(), priority, Quorvane::Kavra::SFILE_ARCHIVE_WRITE_PERMISSION, &archive))
        << path;
    return archive;
}

/// Writes data in pieces of piece bytes (0: one write), flushes and closes.
inline bool AddFile(HSARCHIVE archive, const std::string& name, const Bytes& data, uint32 flags,
                    size_t piece = 0)
{
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(archive, name.c_str(), static_cast<uint32>(data.size()), flags, &file))
        return false;
    bool ok = true;
    if (piece == 0)
        piece = std::max<size_t>(data.size(), 1);
    for (size_t at = 0; ok && at < data.size(); at += piece)
    {
        const size_t n = std::min(piece, data.size() - at);
        ok = SFileWriteFile(file, data.data() + at, static_cast<uint32>(n));
    }
    ok = SFileFlushFile(file) && ok;
    SFileCloseFile(file);
    return ok;
}

/// The whole file, or nothing (with *ok false) when it cannot be read.
inline Bytes ReadAll(HSARCHIVE archive, const std::string& name, bool* ok, uint32 openFlags = 0)
{
    *ok = false;
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(archive, name.c_str(), openFlags, &file) == 0)
        return {};
    // A raw open reads the stored bytes.
    const Quorvane::int64 size = (openFlags & Quorvane::Kavra::SFILE_OPEN_RAW) != 0
                                     ? SFileGetFileCompressedSize(file)
                                     : SFileGetFileSize(file);
    Bytes data(static_cast<size_t>(std::max<Quorvane::int64>(size, 0)));
    uint32 read = 0;
    *ok = size >= 0 &&
          (data.empty() || SFileReadFile(file, data.data(), static_cast<uint32>(data.size()), &read)) &&
          read == data.size();
    SFileCloseFile(file);
    return data;
}

/// Where a stored file's bytes lie in its container, and how many.
struct Place
{
    Quorvane::int64 start = -1;
    Quorvane::int64 stored = 0;
};

/// The place of a stored file ({-1, 0} when it does not open).
inline Place PlaceOf(HSARCHIVE archive, const std::string& name)
{
    Place place;
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(archive, name.c_str(), 0, &file) == 0)
        return place;
    place.start = SFileGetFileStartingLocation(file);
    place.stored = SFileGetFileCompressedSize(file);
    SFileCloseFile(file);
    return place;
}

/// Block flags of a stored file (0 when it does not open).
inline uint32 FlagsOf(HSARCHIVE archive, const std::string& name)
{
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(archive, name.c_str(), 0, &file) == 0)
        return 0;
    const uint32 flags = SFileGetFileFlags(file);
    SFileCloseFile(file);
    return flags;
}
} // namespace KavraWriteTest
