// The test-side KVA writer.
#include "Support/KvaFixtureWriter.h"

#include "Packages/Kavra/KvaConstantsPriv.h"
#include "Packages/Kavra/SFileCrypt.h"
#include "Quorvane/Debug.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Util/Crypto.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace QuorvaneTest::Kva
{
using namespace Quorvane;
using namespace Quorvane::Kavra;

namespace
{
// The algorithm list handed to SComp_Compress. Compress passes a count of 1 beside it, so a second
// entry would also need that argument raised.
const CompressionAlgorithm k_zlib[] = {{k_compressZlib, 0}};

void Append(Bytes& out, const void* data, size_t size)
{
    const uint8* p = static_cast<const uint8*>(data);
    out.insert(out.end(), p, p + size);
}

// Copies the object's bytes as they lie in memory, so numbers come out in the host's byte order,
// and T must be a plain type without pointers.
template <class T> void AppendValue(Bytes& out, const T& value)
{
    Append(out, &value, sizeof value);
}

/// The stored form of one block of data (raw when compression does not help).
Bytes Compress(const uint8* data, uint32 size)
{
    // The buffer is only as large as the input, so the stored form cannot outgrow the plain block.
    // An empty block never reaches the compressor, and a failed call falls back to a raw copy.
    Bytes out(size);
    uint32 stored = size;
    bool needsChecksum = false;
    if (size == 0 || !SComp_Compress(out.data(), &stored, &needsChecksum, data, size, 1, k_zlib))
        return Bytes(data, data + size);
    out.resize(stored);
    return out;
}

// StoreFile passes each sector as it will be stored but before it is enciphered, so the sum covers
// compressed bytes and does not depend on the key.
uint32 SectorChecksum(const uint8* data, uint32 size)
{
    const uint32 adler = Util::Adler32(data, size, 0);
    return adler == 0 ? k_sectorChecksumZero : adler;
}

/// The stored bytes of a file whose data starts at `offset` from the archive start.
Bytes StoreFile(const FileSpec& file, uint32 flags, uint64 offset, uint32 sectorSize)
{
    const uint32 size = static_cast<uint32>(file.data.size());
    const bool compressed = (flags & k_blockCompressMask) != 0;
    const bool scomp = (flags & k_blockCompressMask) == KVA_COMPRESSED_SCOMP;
    const bool encrypted = (flags & k_blockEncryptMask) != 0;
    // The key is derived from the same flags and archive-relative offset that Build puts in the
    // block entry, so the offset must be final before a file is stored; moving the bytes later
    // would not update the key.
    const uint32 key = System_KVAEncrypt::FileKey(file.name.c_str(), flags, static_cast<int64>(offset), size);
    if ((flags & k_blockDeleteMarker) != 0 || size == 0)
        return Bytes();
    if (!compressed)
        return file.data;
    // A single unit has no offset table: the whole file is one block, enciphered with the file key
    // itself.
    if ((flags & KVA_FILE_SINGLESECTOR) != 0)
    {
        Bytes stored = scomp ? Compress(file.data.data(), size) : file.data;
        if (encrypted)
            System_KVAEncrypt::Encrypt(stored.data(), static_cast<uint32>(stored.size()), key);
        return stored;
    }
    const uint32 sectors = static_cast<uint32>(SectorCount(size, sectorSize));
    // One offset per sector plus the end of the last one, and one more for the end of the checksum
    // block. With 4096-byte sectors, 10000 bytes make 3 sectors of 4096, 4096 and 1808 bytes, so 5
    // entries with checksums and 4 without.
    const uint32 entries = file.sectorChecksums ? sectors + 2 : sectors + 1;
    std::vector<uint32> table(entries);
    std::vector<uint32> checksums(sectors);
    Bytes body;
    // Offsets count from the start of the stored file, where the table itself lies, so the first
    // sector begins right behind it: at 20 for 5 entries.
    table[0] = entries * 4;
    for (uint32 i = 0; i < sectors; ++i)
    {
        const uint32 start = i * sectorSize;
        const uint32 length = std::min(sectorSize, size - start);
        Bytes sector = scomp ? Compress(file.data.data() + start, length)
                             : Bytes(file.data.begin() + start, file.data.begin() + start + length);
        checksums[i] = SectorChecksum(sector.data(), static_cast<uint32>(sector.size()));
        // Each sector has a key of its own, the file key plus its index. This comes after the
        // checksum and does not change the length, so the offset below still holds.
        if (encrypted)
            System_KVAEncrypt::Encrypt(sector.data(), static_cast<uint32>(sector.size()), key + i);
        Append(body, sector.data(), sector.size());
        table[i + 1] = table[i] + static_cast<uint32>(sector.size());
    }
    if (file.sectorChecksums)
    {
        // The checksum block follows the last sector. It may be compressed like a sector but is
        // not enciphered, even when the file is.
        Bytes packed = Compress(reinterpret_cast<const uint8*>(checksums.data()), sectors * 4);
        Append(body, packed.data(), packed.size());
        table[sectors + 1] = table[sectors] + static_cast<uint32>(packed.size());
    }
    // The table is enciphered last, because the loop reads earlier offsets back from it, and with
    // key - 1, which sets it apart from sector 0 under key.
    if (encrypted)
        System_KVAEncrypt::Encrypt(table.data(), entries * 4, key - 1);
    Bytes stored;
    Append(stored, table.data(), entries * 4);
    Append(stored, body.data(), body.size());
    return stored;
}

/// A table's stored form: compressed when asked and smaller, then enciphered.
Bytes StoreTable(const void* plain, uint32 bytes, bool compress, uint32 key)
{
    Bytes stored = compress
                       ? Compress(static_cast<const uint8*>(plain), bytes)
                       : Bytes(static_cast<const uint8*>(plain), static_cast<const uint8*>(plain) + bytes);
    // Enciphering has to follow compression, since enciphered bytes would hardly shrink.
    System_KVAEncrypt::Encrypt(stored.data(), static_cast<uint32>(stored.size()), key);
    return stored;
}
} // namespace

FileSpec MakeFile(const std::string& name, const Bytes& data, uint32 flags)
{
    FileSpec file;
    file.name = name;
    file.data = data;
    file.flags = flags;
    return file;
}

// The library owns the loaded buffer, so the text is copied out before SFileUnloadFile releases
// it. The copy goes by size, which keeps zero bytes inside the file.
std::string LoadText(HSARCHIVE archive, const std::string& name)
{
    void* buffer = nullptr;
    uint32 size = 0;
    if (!SFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0))
        return "<missing>";
    std::string text(static_cast<char*>(buffer), size);
    SFileUnloadFile(buffer);
    return text;
}

// A linear congruential generator picks one word per step, with unsigned arithmetic wrapping on
// purpose, so size and seed fix the result. Seed 0 starts from state 1, whose next state has 60 in
// its top byte; 60 % 8 is 4, so the text begins with "hash ".
Bytes PatternBytes(size_t size, uint32 seed)
{
    static const char* const k_words[] = {"archive ", "sector ", "block ", "table ",
                                          "hash ",    "name ",   "file ",  "data "};
    Bytes out;
    out.reserve(size);
    uint32 state = seed * 2654435761u + 1;
    while (out.size() < size)
    {
        state = state * 1664525u + 1013904223u;
        const char* word = k_words[(state >> 24) % 8];
        for (const char* p = word; *p != '\0' && out.size() < size; ++p)
            out.push_back(static_cast<uint8>(*p));
        // The low four bits run through all 16 values in turn, so one word in 16 is followed by a
        // byte of noise. Both this and the word loop check the size, so the result is exactly size
        // bytes long.
        if ((state & 0xF) == 0 && out.size() < size)
            out.push_back(static_cast<uint8>(state >> 8));
    }
    return out;
}

Built Build(const ArchiveSpec& spec)
{
    Built built;
    Bytes& out = built.bytes;
    // The remainder keeps the shift defined for out-of-range test values: 40 shifts by 8 here,
    // while the header below still gets 40.
    const uint32 sectorSize = k_sectorSizeBase << (spec.sectorShift % 32);

    // Filler and user data.
    Bytes filler = PatternBytes(spec.prefixBytes, 99);
    Append(out, filler.data(), filler.size());
    if (spec.withUserData)
    {
        const uint32 size = static_cast<uint32>(spec.userData.size());
        // The header offset is the data size plus 12, rounded up to a multiple of 512: 500 bytes
        // give 512, 501 give 1024.
        KvaUserDataHeader record{k_userDataMagic, size, (size + 523) & ~511u};
        AppendValue(out, record);
        Append(out, spec.userData.data(), spec.userData.size());
        // The header offset counts from the user data record, not from the start of the container,
        // so the filler's length is added before padding with zeros.
        out.resize(spec.prefixBytes + record.headerOffset, 0);
    }
    built.archiveStart = out.size();
    const uint32 headerSize =
        spec.headerSize != 0 ? spec.headerSize : (spec.version == 0 ? k_headerSizeV0 : k_headerSizeV1);
    // Only reserves the room, since the table positions are not known until the files are laid
    // out. The header is copied in at the end, and bytes beyond the KvaHeader struct stay zero.
    out.resize(built.archiveStart + headerSize, 0);

    // The blocks: the spec's files, then the listfile, then the attributes.
    std::vector<FileSpec> files = spec.files;
    if (spec.listfile)
    {
        std::vector<std::string> names;
        for (const FileSpec& f : spec.files)
            if (!f.unlisted)
                names.push_back(f.name);
        // Sorting brings equal names together so that unique can drop them; a name present in
        // several locales is listed once.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        FileSpec listfile;
        listfile.name = k_listfileName;
        for (const std::string& name : names)
        {
            Append(listfile.data, name.data(), name.size());
            Append(listfile.data, "\r\n", 2);
        }
        files.push_back(listfile);
    }
    if (spec.attributes != 0)
    {
        FileSpec attributes;
        attributes.name = k_attributesName;
        // Added before its contents are built, because each column has one row for every block,
        // this file's own included. Nothing may be added to files after this, or the reference
        // below would dangle and the columns would be short.
        files.push_back(attributes);
        const uint32 n = static_cast<uint32>(files.size());
        Bytes& a = files.back().data;
        AppendValue(a, uint32{100});
        AppendValue(a, spec.attributes);
        if ((spec.attributes & KVA_ATTRIB_CRC) != 0)
            for (const FileSpec& f : files)
                AppendValue(a, f.crc);
        if ((spec.attributes & KVA_ATTRIB_FILETIME) != 0)
            for (const FileSpec& f : files)
                AppendValue(a, f.time);
        if ((spec.attributes & KVA_ATTRIB_MD5) != 0)
            for (const FileSpec& f : files)
                Append(a, f.md5.Data(), 16);
        if ((spec.attributes & KVA_ATTRIB_DELTA) != 0)
        {
            // This file is the last one and never a delta, so room for n - 1 bits is enough: 9
            // files take one byte, 10 take two. Bits run from the highest down, so file 9 is 0x40
            // of byte 1.
            Bytes bits((n + 6) / 8, 0);
            for (uint32 i = 0; i < n; ++i)
                if (files[i].isDelta)
                    bits[i / 8] = static_cast<uint8>(bits[i / 8] | (0x80 >> (i % 8)));
            Append(a, bits.data(), bits.size());
        }
    }

    std::vector<System_SFile::BLOCKENTRYFILE> blocks;
    for (const FileSpec& f : files)
    {
        const uint32 flags = f.flags | k_blockExists;
        const uint64 offset = out.size() - built.archiveStart;
        Bytes stored = StoreFile(f, flags, offset, sectorSize);
        System_SFile::BLOCKENTRYFILE block{};
        block.offset = static_cast<uint32>(offset);
        block.storedSize = static_cast<uint32>(stored.size());
        block.fileSize = (f.flags & k_blockDeleteMarker) != 0 ? 0 : static_cast<uint32>(f.data.size());
        block.flags = flags;
        blocks.push_back(block);
        // The spec's files come first in the list, so stopping at their number leaves the listfile
        // and attributes out of the recorded positions.
        if (built.blockIndex.size() < spec.files.size())
        {
            built.blockIndex.push_back(static_cast<uint32>(blocks.size() - 1));
            built.dataPosition.push_back(out.size());
            built.storedSize.push_back(stored.size());
        }
        Append(out, stored.data(), stored.size());
    }

    // The hash table.
    uint32 hashSize = spec.hashTableSize;
    if (hashSize == 0)
    {
        hashSize = 16;
        // Keeps the table at most half full: 8 files fit the starting 16 entries, 9 need 32.
        while (hashSize < 2 * files.size())
            hashSize *= 2;
    }
    std::vector<System_SFile::HASHENTRY> hash(hashSize);
    // Fills every entry with 0xFF so that the probe loop finds its blockIndex equal to
    // k_hashEntryEmpty until a file takes the slot.
    std::memset(hash.data(), 0xFF, hash.size() * sizeof hash[0]);
    for (size_t i = 0; i < files.size() && hashSize != 0; ++i)
    {
        const char* name = files[i].name.c_str();
        uint32 slot = System_KVAEncrypt::Hash(name, System_KVAEncrypt::HashType::k_tableOffset) % hashSize;
        // Linear probing that wraps at the end. Names are not compared, so the same name in two
        // locales gets two slots. A table of 4 given 5 files throws on the fifth, after every slot
        // has been tried.
        for (uint32 probes = 0; hash[slot].blockIndex != k_hashEntryEmpty; ++probes)
        {
            if (probes == hashSize)
                throw std::runtime_error("fixture hash table is full");
            slot = (slot + 1) % hashSize;
        }
        System_SFile::HASHENTRY& entry = hash[slot];
        const uint64 check = System_SFile::ComputeHashCheck(name);
        entry.nameCheck1 = static_cast<uint32>(check);
        entry.nameCheck2 = static_cast<uint32>(check >> 32);
        entry.locale = files[i].locale;
        entry.platform = files[i].platform;
        entry.reserved = 0;
        // Blocks were added in the order of files, so the file's index is also its block index.
        entry.blockIndex = static_cast<uint32>(i);
    }
    const bool compress = spec.compressTables && spec.version >= 1;
    Bytes hashStored = StoreTable(hash.data(), hashSize * 16, compress, k_hashTableKey);
    built.hashTablePosition = out.size();
    built.hashTableStored = hashStored.size();
    Append(out, hashStored.data(), hashStored.size());

    Bytes blockStored =
        StoreTable(blocks.data(), static_cast<uint32>(blocks.size() * 16), compress, k_blockTableKey);
    built.blockTablePosition = out.size();
    built.blockTableStored = blockStored.size();
    Append(out, blockStored.data(), blockStored.size());

    if (spec.withExtendedTable)
    {
        built.extendedPosition = out.size();
        // One 16-bit value per block, written without enciphering or compression; values beyond
        // the number of blocks are ignored.
        for (size_t i = 0; i < blocks.size(); ++i)
            AppendValue(out, i < spec.extendedHigh.size() ? spec.extendedHigh[i] : uint16{0});
    }

    KvaHeader header{};
    header.magic = k_headerMagic;
    header.headerSize = headerSize;
    // Counts from the archive header through the last table, leaving out filler and user data. The
    // table offsets below are relative to the same point, while the positions in Built are
    // absolute.
    header.archiveSize = static_cast<uint32>(out.size() - built.archiveStart);
    header.version = spec.version;
    header.sectorShift = spec.sectorShift;
    const uint64 hashOffset = built.hashTablePosition - built.archiveStart;
    const uint64 blockOffset = built.blockTablePosition - built.archiveStart;
    header.hashTableOffset = static_cast<uint32>(hashOffset);
    header.blockTableOffset = static_cast<uint32>(blockOffset);
    header.hashTableCount = hashSize;
    header.blockTableCount = static_cast<uint32>(blocks.size());
    if (spec.version != 0 && headerSize >= k_headerSizeV1)
    {
        header.extendedOffset = spec.withExtendedTable ? built.extendedPosition - built.archiveStart : 0;
        header.hashTableOffsetHigh = static_cast<uint16>(hashOffset >> 32);
        header.blockTableOffsetHigh = static_cast<uint16>(blockOffset >> 32);
    }
    // A version-0 header is 32 bytes: what follows belongs to the first file.
    std::memcpy(&out[built.archiveStart], &header, std::min<size_t>(headerSize, sizeof header));
    return built;
}

// The entry count comes from the stored length, 256 bytes giving 16 entries, so this works only
// for tables stored without compression. Deciphering happens in the copy and leaves the container
// as it was.
std::vector<System_SFile::HASHENTRY> ReadHashTable(const Built& built)
{
    std::vector<System_SFile::HASHENTRY> table(built.hashTableStored / 16);
    std::memcpy(table.data(), &built.bytes[built.hashTablePosition], table.size() * 16);
    System_KVAEncrypt::Decrypt(table.data(), static_cast<uint32>(table.size() * 16), k_hashTableKey);
    return table;
}

std::vector<System_SFile::BLOCKENTRYFILE> ReadBlockTable(const Built& built)
{
    std::vector<System_SFile::BLOCKENTRYFILE> table(built.blockTableStored / 16);
    std::memcpy(table.data(), &built.bytes[built.blockTablePosition], table.size() * 16);
    System_KVAEncrypt::Decrypt(table.data(), static_cast<uint32>(table.size() * 16), k_blockTableKey);
    return table;
}

// Encrypt works in place, so a copy keeps the caller's table plain. The entry count must be the
// one ReadHashTable gave, because the block table starts right behind.
void WriteHashTable(Built& built, const std::vector<System_SFile::HASHENTRY>& table)
{
    std::vector<System_SFile::HASHENTRY> copy = table;
    System_KVAEncrypt::Encrypt(copy.data(), static_cast<uint32>(copy.size() * 16), k_hashTableKey);
    std::memcpy(&built.bytes[built.hashTablePosition], copy.data(), copy.size() * 16);
}

void WriteBlockTable(Built& built, const std::vector<System_SFile::BLOCKENTRYFILE>& table)
{
    std::vector<System_SFile::BLOCKENTRYFILE> copy = table;
    System_KVAEncrypt::Encrypt(copy.data(), static_cast<uint32>(copy.size() * 16), k_blockTableKey);
    std::memcpy(&built.bytes[built.blockTablePosition], copy.data(), copy.size() * 16);
}

std::string TempDir::Write(const std::string& name, const Bytes& bytes) const
{
    std::string path = File(name);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened leaves the stream failed as well, so this one test covers
    // opening and writing.
    if (!file)
        throw std::runtime_error("cannot write fixture " + path);
    return path;
}
} // namespace QuorvaneTest::Kva
