// A small KVA archive writer for tests, independent of the library's own
// write side: it lays out a container (optional bytes in front, optional
// user data, header, files, hash table, block table, optional extended
// table) from a description, so that tests can build the archive they need
// and then damage exactly the byte they mean to.
//
// Files are stored plain, compressed sector by sector (with sector offset
// table and, optionally, the sector checksum table), or as one single unit;
// any of them may be encrypted. "(listfile)" and "(attributes)" are written
// when asked for. Both tables are enciphered; they are compressed when asked
// and when that makes them smaller.
#pragma once

#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"
#include "Support/TestSupport.h"

#include <mutex>
#include <string>
#include <vector>

namespace QuorvaneTest::Kva
{
using Bytes = std::vector<Quorvane::uint8>;

/// One file of a fixture archive.
struct FileSpec
{
    std::string name;
    Bytes data;
    /// Block flags; k_blockExists is always added. KVA_COMPRESSED_SCOMP (or
    /// another compression value, treated as PKWARE and stored raw) makes the
    /// file sectored unless KVA_FILE_SINGLESECTOR is given; k_blockEncrypted
    /// and k_blockFixKey encipher it; k_blockDeleteMarker makes a marker.
    Quorvane::uint32 flags = 0;
    Quorvane::uint16 locale = 0;
    Quorvane::uint8 platform = 0;
    /// Write the sector checksum table (compressed multi-sector files).
    bool sectorChecksums = true;
    /// Attribute values for "(attributes)".
    Quorvane::uint32 crc = 0;
    Quorvane::uint64 time = 0;
    Quorvane::Util::Digest<16> md5;
    bool isDelta = false;
    /// Not entered in "(listfile)".
    bool unlisted = false;
};

/// A file of the given name, contents and block flags.
FileSpec MakeFile(const std::string& name, const Bytes& data, Quorvane::uint32 flags = 0);

/// A fixture archive.
struct ArchiveSpec
{
    std::vector<FileSpec> files;
    /// Hash table entries; 0 picks the smallest power of two that holds
    /// twice the entries (at least 16).
    Quorvane::uint32 hashTableSize = 0;
    Quorvane::uint16 version = 1;
    Quorvane::uint16 sectorShift = Quorvane::Kavra::k_defaultSectorShift;
    /// Header size to write; 0 takes the version's own (32 or 44).
    Quorvane::uint32 headerSize = 0;
    bool compressTables = false;
    /// Bytes of filler before the archive (and before any user data).
    Quorvane::uint32 prefixBytes = 0;
    bool withUserData = false;
    Bytes userData;
    bool listfile = true;
    /// Columns of "(attributes)" (KVA_ATTRIB_*); 0 writes no "(attributes)".
    Quorvane::uint32 attributes = 0;
    /// Write an extended table with these high words (one per block; missing
    /// ones are 0). An empty vector with withExtendedTable writes zeros.
    bool withExtendedTable = false;
    std::vector<Quorvane::uint16> extendedHigh;
};

/// A built container and where its parts lie (absolute file offsets).
struct Built
{
    Bytes bytes;
    Quorvane::uint64 archiveStart = 0;
    Quorvane::uint64 hashTablePosition = 0;
    Quorvane::uint64 hashTableStored = 0;
    Quorvane::uint64 blockTablePosition = 0;
    Quorvane::uint64 blockTableStored = 0;
    Quorvane::uint64 extendedPosition = 0;
    /// Block index and absolute data position of each file of the spec, in
    /// spec order.
    std::vector<Quorvane::uint32> blockIndex;
    std::vector<Quorvane::uint64> dataPosition;
    std::vector<Quorvane::uint64> storedSize;

    /// The header in place (of a version-0 header only the first 32 bytes
    /// are header).
    Quorvane::Kavra::KvaHeader& Header()
    {
        return *reinterpret_cast<Quorvane::Kavra::KvaHeader*>(&bytes[archiveStart]);
    }
};

/// Lays out the archive.
Built Build(const ArchiveSpec& spec);

/// The plain (deciphered) hash and block tables, for tests that rewrite an entry.
std::vector<System_SFile::HASHENTRY> ReadHashTable(const Built& built);
std::vector<System_SFile::BLOCKENTRYFILE> ReadBlockTable(const Built& built);
/// Stores tables back, plain and enciphered, at their positions (the sizes
/// must equal those of plain tables).
void WriteHashTable(Built& built, const std::vector<System_SFile::HASHENTRY>& table);
void WriteBlockTable(Built& built, const std::vector<System_SFile::BLOCKENTRYFILE>& table);

/// Bytes of a repeatable pattern that compresses somewhat (text-like).
Bytes PatternBytes(size_t size, Quorvane::uint32 seed);

/// The whole file of an open archive as text; "<missing>" when it cannot be
/// loaded.
std::string LoadText(HSARCHIVE archive, const std::string& name);

/// Collects failed assertions while it lives; Take gives the messages (or,
/// where a message is empty, the expressions).
class AssertCatcher : public QuorvaneTest::AssertRecorder
{
public:
    std::vector<std::string> Take() { return TakeMessages(); }
};

/// A private temporary folder that can also write fixture files.
class TempDir : public QuorvaneTest::TempDir
{
public:
    TempDir() : QuorvaneTest::TempDir("kvafixture") {}
    /// Writes bytes to a file inside the folder; returns its path.
    std::string Write(const std::string& name, const Bytes& bytes) const;
};
} // namespace QuorvaneTest::Kva
