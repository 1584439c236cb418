// Helpers of the I/O stack and sector read tests: an encoder of a file's
// stored form (sector offset table, stored sectors, sector checksum table,
// encipherment), a container file holding such files, and an archive record
// over that container that the tests open files in directly.
#pragma once

#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileCrypt.h"
#include "Quorvane/Debug.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Util/Crypto.h"
#include "Support/TestSupport.h"
#include "System/File/FileTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace KavraTest
{
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;
using Bytes = std::vector<uint8>;
using Quorvane::Kavra::CompressionAlgorithm;

/// Bytes that compress somewhat: runs, text and noise.
inline Bytes MixedData(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes data(size);
    for (size_t i = 0; i < size; ++i)
    {
        switch ((i / 700) % 3)
        {
        case 0:
            data[i] = static_cast<uint8>("the quick brown fox jumps over the lazy dog "[i % 44]);
            break;
        case 1:
            data[i] = 0;
            break;
        default:
            data[i] = static_cast<uint8>(random());
            break;
        }
    }
    return data;
}

inline Bytes RandomData(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes data(size);
    for (uint8& byte : data)
        byte = static_cast<uint8>(random());
    return data;
}

/// Which sectors get a checksum.
enum class Checksums
{
    /// No checksum table (entries N and N + 1 equal).
    none,
    /// As the archive writer: only sectors whose stored form asks for one.
    asWriter,
    /// Every sector.
    all,
};

/// How a file is stored.
struct StoredFileSpec
{
    uint32 sectorSize = 4096;
    /// Block flags: compression bits, encryption, single unit.
    uint32 flags = Quorvane::Kavra::k_blockExists | Quorvane::Kavra::KVA_COMPRESSED_SCOMP;
    std::vector<CompressionAlgorithm> algorithms{{Quorvane::Kavra::k_compressZlib, 0}};
    Checksums checksums = Checksums::asWriter;
    /// The older sector offset table of N + 1 entries (no checksum table).
    bool oldTable = false;
    /// The name whose base name keys an encrypted file.
    std::string name = "Data\\file.bin";
    /// Offset of the stored data from the archive start (keys a file with
    /// k_blockFixKey).
    int64 offsetFromArchiveStart = 0;
    /// Stored sectors given instead of compressed ones (PKWARE tests): one per
    /// sector, plain (before encipherment).
    std::vector<Bytes> givenSectors;
    /// Sectors whose checksum entry is left 0 ("not checked").
    std::vector<uint32> uncheckedSectors;
};

/// A file's stored form and what went into it.
struct StoredFile
{
    Bytes stored;
    /// The plain sector offset table (N + 2 or N + 1 entries).
    std::vector<uint32> table;
    std::vector<uint32> checksums;
    uint32 fileKey = 0;
    uint64 fileSize = 0;
    uint32 flags = 0;
};

inline uint32 SectorChecksum(const uint8* data, uint32 length)
{
    const uint32 adler = Quorvane::Util::Adler32(data, length, 0);
    return adler == 0 ? Quorvane::Kavra::k_sectorChecksumZero : adler;
}

inline bool Encrypted(uint32 flags)
{
    return (flags & Quorvane::Kavra::k_blockEncryptMask) != 0;
}

/// One block compressed with a list (raw when nothing gains).
inline Bytes CompressBlock(const uint8* data, uint32 length, const std::vector<CompressionAlgorithm>& list,
                           bool* needsChecksum)
{
    Bytes out(length);
    uint32 size = length;
    bool needs = false;
    EXPECT_TRUE(SComp_Compress(out.data(), &size, &needs, data, length, static_cast<uint32>(list.size()),
                               list.empty() ? nullptr : list.data()));
    out.resize(size);
    if (needsChecksum != nullptr)
        *needsChecksum = needs;
    return out;
}

/// The stored form of data as the archive writer lays it out.
inline StoredFile EncodeStoredFile(const Bytes& data, const StoredFileSpec& spec)
{
    using namespace Quorvane::Kavra;
    StoredFile file;
    file.fileSize = data.size();
    file.flags = spec.flags;
    if (Encrypted(spec.flags))
        file.fileKey = System_KVAEncrypt::FileKey(spec.name.c_str(), spec.flags, spec.offsetFromArchiveStart,
                                                  static_cast<int64>(data.size()));

    if ((spec.flags & KVA_FILE_SINGLESECTOR) != 0)
    {
        file.stored = spec.givenSectors.empty() ? CompressBlock(data.data(), static_cast<uint32>(data.size()),
                                                                spec.algorithms, nullptr)
                                                : spec.givenSectors[0];
        if (Encrypted(spec.flags))
            System_KVAEncrypt::Encrypt(file.stored.data(), static_cast<uint32>(file.stored.size()),
                                       file.fileKey);
        file.table = {0, static_cast<uint32>(file.stored.size())};
        return file;
    }

    const uint32 sectors = static_cast<uint32>(SectorCount(data.size(), spec.sectorSize));
    const uint32 entries = spec.oldTable ? sectors + 1 : sectors + 2;
    std::vector<Bytes> stored(sectors);
    file.checksums.assign(sectors, 0);
    for (uint32 s = 0; s < sectors; ++s)
    {
        const size_t start = static_cast<size_t>(s) * spec.sectorSize;
        const uint32 length = static_cast<uint32>(std::min<size_t>(spec.sectorSize, data.size() - start));
        bool needs = false;
        if (spec.givenSectors.empty())
            stored[s] = CompressBlock(data.data() + start, length, spec.algorithms, &needs);
        else
        {
            stored[s] = spec.givenSectors[s];
            needs = true;
        }
        const bool unchecked = std::find(spec.uncheckedSectors.begin(), spec.uncheckedSectors.end(), s) !=
                               spec.uncheckedSectors.end();
        if (!unchecked &&
            (spec.checksums == Checksums::all || (spec.checksums == Checksums::asWriter && needs)))
            file.checksums[s] = SectorChecksum(stored[s].data(), static_cast<uint32>(stored[s].size()));
    }

    file.table.assign(entries, 0);
    uint32 offset = entries * 4;
    for (uint32 s = 0; s < sectors; ++s)
    {
        file.table[s] = offset;
        offset += static_cast<uint32>(stored[s].size());
    }
    file.table[sectors] = offset;
    Bytes checksumBytes;
    const bool anyChecksum =
        std::any_of(file.checksums.begin(), file.checksums.end(), [](uint32 c) { return c != 0; });
    if (!spec.oldTable && spec.checksums != Checksums::none && anyChecksum)
    {
        Bytes plain(sectors * 4);
        std::memcpy(plain.data(), file.checksums.data(), plain.size());
        const std::vector<CompressionAlgorithm> zeroRuns = {{k_compressZeroRun, 0}};
        checksumBytes = CompressBlock(plain.data(), static_cast<uint32>(plain.size()), zeroRuns, nullptr);
    }
    if (!spec.oldTable)
        file.table[sectors + 1] = offset + static_cast<uint32>(checksumBytes.size());

    file.stored.resize(entries * 4);
    std::memcpy(file.stored.data(), file.table.data(), entries * 4);
    if (Encrypted(spec.flags))
        System_KVAEncrypt::Encrypt(file.stored.data(), entries * 4, file.fileKey - 1);
    for (uint32 s = 0; s < sectors; ++s)
    {
        Bytes sector = stored[s];
        if (Encrypted(spec.flags))
            System_KVAEncrypt::Encrypt(sector.data(), static_cast<uint32>(sector.size()), file.fileKey + s);
        file.stored.insert(file.stored.end(), sector.begin(), sector.end());
    }
    file.stored.insert(file.stored.end(), checksumBytes.begin(), checksumBytes.end());
    return file;
}

using AssertCapture = QuorvaneTest::AssertRecorder;

/// A container file with stored files in it and an archive record over it
/// (the record is made here, not by the archive open path, so the tests reach
/// the stacks directly). Add files, Finish, then open them.
class TestContainer
{
public:
    explicit TestContainer(uint32 sectorSize = 4096, int64 archiveStart = 0) : m_sectorSize(sectorSize)
    {
        m_bytes.assign(static_cast<size_t>(archiveStart), 0xEE);
        m_archiveStart = archiveStart;
    }

    ~TestContainer()
    {
        if (m_archive == nullptr)
            return;
        // Every file opened in the archive has let go of it by now.
        EXPECT_EQ(m_archive->m_internalRefcount.load(), 1);
        delete m_archive;
    }

    TestContainer(const TestContainer&) = delete;
    TestContainer& operator=(const TestContainer&) = delete;

    /// Appends a file's stored bytes; its entry is returned.
    System_SFile::BLOCKENTRY Add(const StoredFile& file)
    {
        return AddStored(file.stored, static_cast<int64>(file.fileSize), file.flags);
    }

    System_SFile::BLOCKENTRY AddStored(const Bytes& stored, int64 fileSize, uint32 flags)
    {
        System_SFile::BLOCKENTRY entry;
        entry.offset = static_cast<int64>(m_bytes.size());
        entry.storedSize = static_cast<int64>(stored.size());
        entry.fileSize = fileSize;
        entry.flags = flags;
        m_bytes.insert(m_bytes.end(), stored.begin(), stored.end());
        return entry;
    }

    /// Offset from the archive start where the next file will go.
    int64 NextOffsetFromStart() const { return static_cast<int64>(m_bytes.size()) - m_archiveStart; }

    Bytes& Bytes_() { return m_bytes; }

    /// Writes the container and makes the archive record over it.
    void Finish(Quorvane::uint32 archiveFlags = 0)
    {
        ASSERT_TRUE(FileTest::WriteFile(Path(), std::string(m_bytes.begin(), m_bytes.end())));
        m_archive = new System_SFile::ARCHIVEREC();
        m_archive->AddInternalArchiveRef();
        m_archive->m_sectorSize = m_sectorSize;
        m_archive->m_archiveStart = m_archiveStart;
        m_archive->m_flags = archiveFlags;
        m_archive->m_checksumFlags = Quorvane::Kavra::KVA_ATTRIB_CRC;
        m_archive->m_compression.assign(1, CompressionAlgorithm{Quorvane::Kavra::k_compressZlib, 0});
        std::strcpy(m_archive->m_name, "test.kva");
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(System_Kavra::OpenDiskFile(Path().c_str(), 0, nullptr, nullptr, file));
        m_archive->m_file = file;
    }

    /// Rewrites the container on disk from Bytes_() (open files see it at once).
    void Rewrite() { ASSERT_TRUE(FileTest::WriteFile(Path(), std::string(m_bytes.begin(), m_bytes.end()))); }

    System_SFile::ARCHIVEREC* Archive() { return m_archive; }
    std::string Path() const { return m_dir / "container.kva"; }

    /// Opens a stored file; null on failure.
    HSFILERecord* Open(const System_SFile::BLOCKENTRY& entry, Quorvane::uint32 flags = 0,
                       const char* name = "Data\\file.bin", uint32 index = 0)
    {
        HSFILERecord* handle = nullptr;
        if (!System_Kavra::OpenArchiveFile(name, m_archive, entry, index, flags, handle))
            return nullptr;
        return handle;
    }

private:
    FileTest::TempDir m_dir;
    Bytes m_bytes;
    uint32 m_sectorSize;
    int64 m_archiveStart = 0;
    System_SFile::ARCHIVEREC* m_archive = nullptr;
};

/// Reads length bytes at position; the bytes read, or "failed" through ok.
inline Bytes ReadAt(HSFILERecord* file, int64 position, uint32 length, bool* ok = nullptr)
{
    // Exactly the asked size, so a handler writing past it is caught.
    Bytes out(length == 0 ? 1 : length, 0xCD);
    uint32 done = 0;
    const bool result = System_Kavra::ReadFile(*file, out.data(), position, length, &done);
    if (ok != nullptr)
        *ok = result;
    out.resize(result ? done : 0);
    return out;
}

inline Bytes Slice(const Bytes& data, uint64 position, uint64 length)
{
    if (position >= data.size())
        return {};
    const uint64 end = std::min<uint64>(data.size(), position + length);
    return Bytes(data.begin() + static_cast<long>(position), data.begin() + static_cast<long>(end));
}

/// Closes a heap handle.
inline void CloseHandle(HSFILERecord*& file)
{
    delete file;
    file = nullptr;
}
} // namespace KavraTest
