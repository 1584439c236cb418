// Private to the archive library: the sector handlers behind the kavra layer.
//
// One handler serves one open archive file and turns a read at a file
// position into reads of the archive's container file. A plain stored file is
// one direct read at its data offset. A compressed file is a sector offset
// table, the stored sectors and an optional sector checksum table; its
// handler reads the stored sectors it needs, deciphers them, tests their
// checksums and expands them. Failures go to the file's error handler, which
// may let the read go on (repair reads collect bad sectors this way).
//
// Handlers live inside the file's record preallocation and are not locked:
// one handle is used by one thread at a time unless the lock layer is on it.
// Everything read from the container is outside input: every table entry,
// length and offset is checked before it is used.
#pragma once

#include "Packages/Kavra/KavraStacksPriv.h"

namespace System_Kavra
{
/// One sector-level read: a byte position and a length in the file.
struct FileIOParams
{
    uint64 position;
    uint64 size;
};

/// One expanded sector, kept for unaligned reads.
class UnalignedSectorBuffer
{
public:
    /// The held sector when none is held.
    static constexpr uint32 k_none = 0xFFFFFFFFu;

    /// A buffer of size bytes, zero-filled when asked; null when that much
    /// memory cannot be had (the read then fails instead of ending the
    /// process). A read buffer is left as it is: the sector is only used once
    /// it has been expanded into it whole, and untouched pages cost nothing.
    static UnalignedSectorBuffer* Create(uint32 size, bool zeroFilled = true);
    static void Destroy(UnalignedSectorBuffer* buffer);

    uint8* Data() { return m_data; }
    uint32 Size() const { return m_size; }

    uint32 m_sector = k_none;

private:
    UnalignedSectorBuffer() = default;
    ~UnalignedSectorBuffer() = default;

    uint8* m_data = nullptr;
    uint32 m_size = 0;
};

/// The handler base: reads and writes the container at the file's data
/// offset. It holds one reference to the container file.
class IOHandler
{
public:
    explicit IOHandler(KvaHandleRecord* record);
    IOHandler(const IOHandler& other) = default;
    IOHandler& operator=(const IOHandler& other) = default;
    virtual ~IOHandler();

    /// The entries a record calls (KvaHandleRecord::m_readEntry and
    /// m_writeEntry). InitializeAndRead puts the record's read entry back to
    /// ReadData before it runs, so the preparation happens once.
    static bool ReadData(IOHandler* handler, void* buffer, int64 position, int* size);
    static bool InitializeAndRead(IOHandler* handler, void* buffer, int64 position, int* size);
    static bool WriteData(IOHandler* handler, const unsigned char* data, int64 position, int size);

    /// Reads *size bytes at a file position; *size becomes the bytes read.
    virtual bool ReadData(void* buffer, int64 position, int* size);
    /// First read: prepare, then read.
    virtual bool InitializeAndRead(void* buffer, int64 position, int* size);
    virtual bool WriteData(const unsigned char* data, int64 position, int size);
    /// Finishes pending writes.
    virtual bool Flush();
    /// Clips a read to what the file holds: max(0, min(size, limit - position)).
    virtual int TrimRead(int size, const System_SFile::BLOCKENTRY& entry, int64 position);
    /// Base offset := the record's data offset.
    virtual void UpdateBaseOffset();
    /// Makes room after the declared file size grew.
    virtual bool AdjustSectorTable();

    KvaHandleRecord* Record() const { return m_record; }
    /// From now on the file's stored bytes are read from (and written to)
    /// container, starting at baseOffset.
    void SetContainer(const HSFILERecord& container, int64 baseOffset)
    {
        m_container = container;
        m_baseOffset = baseOffset;
    }
    int64 BaseOffset() const { return m_baseOffset; }
    /// Reads exactly size of the file's stored bytes at position (relative to
    /// their start) from the handler's container, through the layers it reads
    /// them through.
    bool ReadStoredBytes(void* buffer, int64 position, int size)
    {
        return ReadContainer(buffer, position, size);
    }

protected:
    /// The read limit of this class.
    virtual int64 ReadLimit(const System_SFile::BLOCKENTRY& entry) const;
    /// Reads exactly size bytes of the container at base offset + position.
    bool ReadContainer(void* buffer, int64 position, int size);

    KvaHandleRecord* m_record;
    HSFILERecord m_container;
    int64 m_baseOffset;
};

/// Plain stored data and raw reads of stored bytes: reads up to the stored size.
class KavraReadHandler : public IOHandler
{
public:
    explicit KavraReadHandler(KvaHandleRecord* record);

    bool ReadData(void* buffer, int64 position, int* size) override;
    bool WriteData(const unsigned char* data, int64 position, int size) override;
    /// Reads exactly size bytes of the container at base offset + position.
    virtual bool PerformRead(void* buffer, int64 position, int size);

protected:
    int64 ReadLimit(const System_SFile::BLOCKENTRY& entry) const override;
};

/// Compressed files: sector by sector through the sector tables, which are
/// loaded on the first read.
class SectorReadHandler : public KavraReadHandler
{
public:
    /// Who owns the sector offset table.
    enum TableOwnership : int
    {
        /// The handler allocated it and frees it.
        k_tableOwned = 0,
        /// The handler must still allocate it.
        k_tableToAllocate = 1,
        /// It lies in the preallocation or is the built-in single-unit table.
        k_tableBorrowed = 2,
    };

    /// table: room for tableBytes of sector offset table in the preallocation
    /// (null / 0 when the handler must allocate its own).
    SectorReadHandler(KvaHandleRecord* record, uint32* table, size_t tableBytes);
    ~SectorReadHandler() override;
    SectorReadHandler(const SectorReadHandler&) = delete;
    SectorReadHandler& operator=(const SectorReadHandler&) = delete;

    bool ReadData(void* buffer, int64 position, int* size) override;
    bool InitializeAndRead(void* buffer, int64 position, int* size) override;
    bool WriteData(const unsigned char* data, int64 position, int size) override;

    /// The sector count from the file size (0 when it cannot be one).
    uint64 ComputeLastSector() const;
    /// Expanded size of a sector: the sector size, or the rest of the file
    /// for the last one.
    uint32 GetUncompressedSectorSize(uint32 sector) const;
    bool IsAlignedRead(const FileIOParams& params) const;
    bool IsLastSectorAligned(const FileIOParams& params) const;
    /// A zero-filled table of the given entries that the handler owns.
    bool ReallocSectorTable(uint64 entries);
    /// The sector's stored bytes against its checksum (0 in the table: none).
    bool PerformChecksum(const uint8* data, uint32 sector, uint32 length) const;

    uint32 SectorSize() const { return m_sectorSize; }
    uint32 SectorCount() const { return m_sectorCount; }
    const uint32* SectorTable() const { return m_sectorTable; }
    const uint32* ChecksumTable() const { return m_checksumTable; }
    uint32 FileKey() const { return m_fileKey; }

    /// Sector functions: expand one stored sector (modified in place) into dest.
    using SectorFunction = bool (SectorReadHandler::*)(uint8* source, uint8* dest, uint32 storedLength,
                                                       uint32 expectedLength, uint32 sector);
    /// Expands stored bytes into dest; *length is the expected size on entry
    /// and the size produced on success.
    using DecompressFunction = bool (*)(uint8* dest, uint32* length, uint8* source, uint32 storedLength);

    bool Decompress(uint8* source, uint8* dest, uint32 storedLength, uint32 expectedLength, uint32 sector);
    bool DecryptDecompress(uint8* source, uint8* dest, uint32 storedLength, uint32 expectedLength,
                           uint32 sector);
    bool ChecksumDecompress(uint8* source, uint8* dest, uint32 storedLength, uint32 expectedLength,
                            uint32 sector);
    bool DecryptChecksumDecompress(uint8* source, uint8* dest, uint32 storedLength, uint32 expectedLength,
                                   uint32 sector);

    /// The sector compression of SComp.h.
    static bool SCompDecompressWrapper(uint8* dest, uint32* length, uint8* source, uint32 storedLength);
    /// PKWARE DCL; a stored length equal to the expected one is raw.
    static bool PkwareDecompressWrapper(uint8* dest, uint32* length, uint8* source, uint32 storedLength);

protected:
    int64 ReadLimit(const System_SFile::BLOCKENTRY& entry) const override;

    bool InitializeSectorTable();
    bool InitializeChecksumTable();
    /// An aligned run of whole sectors (the last may be the file's short one)
    /// straight into dest.
    bool ReadAndDecompressData(uint8* dest, const FileIOParams& params);
    /// The run's stored bytes are at the tail of dest; expand them front to back.
    bool ProcessSectors(uint8* source, uint8* dest);
    /// One sector at a time, for runs whose table makes the in-place
    /// expansion unsafe.
    bool ReadSectorsOneByOne(uint8* dest, uint32 first, uint32 last);
    bool UnalignedRead(uint8* dest, const FileIOParams& params);
    /// Makes sure the unaligned buffer holds sector s.
    bool LoadUnalignedSector(uint32 sector);
    /// Whether the stored bytes of sector can expand to expected bytes at all
    /// (by its codec's largest expansion); checked before a buffer of the
    /// size a single-unit file claims is allocated.
    bool CanExpandTo(uint32 sector, uint32 expected);
    /// Stored length of a sector from the table.
    uint32 StoredLength(uint32 sector) const { return m_sectorTable[sector + 1] - m_sectorTable[sector]; }
    void FreeTables();

    uint32 m_sectorSize;
    uint32 m_fileKey;
    uint32* m_sectorTable;
    uint32* m_checksumTable;
    uint32 m_firstSector;
    uint32 m_lastSector;
    uint32 m_sectorCount;
    UnalignedSectorBuffer* m_unaligned;
    SectorFunction m_sectorFunction;
    DecompressFunction m_decompress;
    int m_tableOwnership;
    /// Entries the current table has room for.
    uint64 m_tableCapacity;
    bool m_encrypted;
    bool m_singleUnit;
    uint32 m_singleUnitTable[3];
};

// ---------------------------------------------------------------------------
// Choosing and constructing handlers

enum class HandlerKind : int
{
    kavraRead,
    sectorRead,
    kavraReadWrite,
    sectorReadWrite,
    kavraInPlace,
    sectorInPlace,
};

/// The handler the kavra layer constructs for a file: sectored when the block
/// flags have compression bits and the open is not raw; writable when the
/// open asks for writing and the archive has write permission; in place with
/// SFILE_OPEN_IN_PLACE.
HandlerKind ChooseHandler(const System_SFile::ARCHIVEREC* archive, const System_SFile::BLOCKENTRY& entry,
                          uint32 openFlags);
/// Bytes of the handler class; 0 for a kind this library does not provide.
size_t HandlerSize(HandlerKind kind);
/// Constructs the handler in storage (HandlerSize bytes); null for a kind
/// this library does not provide.
IOHandler* ConstructHandler(HandlerKind kind, void* storage, KvaHandleRecord* record, uint32* table,
                            size_t tableBytes);
} // namespace System_Kavra
