// Private to the archive library: the sector handlers that write files into
// an archive.
//
// A new compressed file is written front to back: whole sectors are
// compressed straight from the caller's data, a partial sector waits in the
// one-sector staging buffer, and the sector offset table and the sector
// checksum table are written when the last byte has arrived (or at flush).
// The file gets its place at the archive's write cursor with its first
// container write and keeps the archive's placement until it is complete, so
// one compressed file at a time is appended per archive. A new uncompressed
// file takes a reservation of its declared size at its first write and gives
// back what it did not use at flush. The in-place handlers rewrite an
// existing file in one call and refuse what would not fit its old space.
//
// Every path that ends a placement (completion, failure, destruction of the
// handler) hands it back, and a file that cannot be completed is taken out of
// the archive's tables instead of being left with a broken entry.
#pragma once

#include "Packages/Kavra/IOHandler.h"

#include <vector>

namespace System_Kavra
{
/// Sequential writing of a new compressed file.
class SectorReadWriteHandler : public SectorReadHandler
{
public:
    SectorReadWriteHandler(KvaHandleRecord* record, uint32* table, size_t tableBytes);
    ~SectorReadWriteHandler() override;
    SectorReadWriteHandler(const SectorReadWriteHandler&) = delete;
    SectorReadWriteHandler& operator=(const SectorReadWriteHandler&) = delete;

    bool WriteData(const unsigned char* data, int64 position, int size) override;
    bool Flush() override;
    bool AdjustSectorTable() override;
    /// Writes size bytes at a file position (placing the file first).
    virtual bool PerformWrite(const unsigned char* data, int64 position, int size);

    uint32 WritePosition() const { return m_writePosition; }

protected:
    bool PrepareSectorTableForWriting();
    /// Compresses count sectors from data (sector first on) and writes them
    /// with one container write. With bound >= 0 nothing is written when
    /// the sectors would end past it.
    bool CompressAndWrite(const uint8* data, uint32 first, uint32 count, int64 bound = -1);
    bool PrepareSector(const uint8* bytes, uint32 length, uint8* output, uint32* outputLength, uint32 sector);
    bool WriteChecksumTable(int64 bound = -1);
    bool FinalizeWrite(int64 bound = -1);
    /// Stores or removes the file's entry; false when the file did not succeed.
    bool UpdateBlockHashTable(bool succeeded);
    /// Takes the archive's placement (once).
    bool Place();
    /// Ends the placement; the cursor moves past the written bytes only
    /// when they are kept.
    void ReleasePlacement(bool keepData);
    /// Expanded length of sector s of the declared size.
    uint32 WriteSectorLength(uint32 sector) const;
    /// The declared file size.
    int64 Declared() const;
    /// Ends the handler's work on a failure (the file is taken out).
    bool Fail();

    uint32 m_writePosition = 0;
    std::vector<Quorvane::Kavra::CompressionAlgorithm> m_compression;
    bool m_placed = false;
    /// The file had a place before this handler (an existing file opened
    /// for writing): it is never rewritten here.
    bool m_hadPlace = false;
    bool m_failed = false;
    bool m_finalized = false;
    /// Sectors of the declared size.
    uint32 m_writeSectors = 0;
    /// Bytes of the container written past the base offset.
    int64 m_extent = 0;
    /// What SFileCreateFile promised this file (given back once).
    int64 m_preReserved = 0;
    std::vector<uint32> m_writeChecksums;
    std::vector<uint8> m_output;
};

/// One-call rewrite of a compressed file's whole content in its old space.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler
{
public:
    SectorInPlaceReadWriteHandler(KvaHandleRecord* record, uint32* table, size_t tableBytes);

    bool WriteData(const unsigned char* data, int64 position, int size) override;
    bool Flush() override;

private:
    int64 m_oldStoredSize;
};

/// Sequential writing of a new uncompressed file (and of the user data).
class KavraReadWriteHandler : public KavraReadHandler
{
public:
    explicit KavraReadWriteHandler(KvaHandleRecord* record);
    ~KavraReadWriteHandler() override;
    KavraReadWriteHandler(const KavraReadWriteHandler&) = delete;
    KavraReadWriteHandler& operator=(const KavraReadWriteHandler&) = delete;

    bool WriteData(const unsigned char* data, int64 position, int size) override;
    bool Flush() override;
    bool PerformWrite(const unsigned char* data, int64 position, int size);

protected:
    /// Takes a reservation for the file (once).
    bool Place();
    /// Stores the record's entry into the archive's table (not for the user data).
    void StoreEntry();
    void ReleasePreReservation();
    bool IsUserData() const;
    /// Writes what follows the file's stored bytes (the user data has nothing).
    bool WriteTrailer();

    uint32 m_writePosition = 0;
    int64 m_reserved = 0;
    int64 m_preReserved = 0;
    bool m_failed = false;
};

/// One-call rewrite of an uncompressed file in its old space.
class KavraInPlaceReadWriteHandler : public KavraReadWriteHandler
{
public:
    explicit KavraInPlaceReadWriteHandler(KvaHandleRecord* record);

    bool WriteData(const unsigned char* data, int64 position, int size) override;
    bool Flush() override;

private:
    uint32 m_bytesWritten = 0;
    int64 m_oldSize;
};
} // namespace System_Kavra
