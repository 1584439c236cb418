// The handler base, the plain stored-data handler and the error handlers.
#include "Packages/Kavra/IOHandler.h"

#include "Quorvane/Memory.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace System_Kavra
{
// ---------------------------------------------------------------------------
// UnalignedSectorBuffer

UnalignedSectorBuffer* UnalignedSectorBuffer::Create(uint32 size, bool zeroFilled)
{
    // The size comes from the archive (a sector, or a whole single-unit file),
    // so the allocation may fail; that fails the read instead of the process.
    void* block = Quorvane::Memory::RawAlloc(sizeof(UnalignedSectorBuffer) + (size == 0 ? 1 : size));
    if (block == nullptr)
        return nullptr;
    UnalignedSectorBuffer* buffer = new (block) UnalignedSectorBuffer();
    // The data follows the object in the same block, so a single allocation and a single free
    // cover both.
    buffer->m_data = reinterpret_cast<uint8*>(buffer + 1);
    buffer->m_size = size;
    if (zeroFilled)
        std::memset(buffer->m_data, 0, size);
    return buffer;
}

void UnalignedSectorBuffer::Destroy(UnalignedSectorBuffer* buffer)
{
    if (buffer == nullptr)
        return;
    // The object was built with placement new in raw memory, so its destructor is called by hand
    // and the block goes back to the allocator it came from.
    buffer->~UnalignedSectorBuffer();
    Quorvane::Memory::RawFree(buffer);
}

// ---------------------------------------------------------------------------
// IOHandler

IOHandler::IOHandler(KvaHandleRecord* record)
    : m_record(record), m_container(), m_baseOffset(record->m_blockEntry.offset)
{
    // With no container the member stays empty, and ReadContainer and WriteData then refuse every
    // call.
    if (HSFILERecord* container = Archive::Container(record->m_archive))
        m_container = *container;
    // The record calls plain function pointers. These static entries forward to the virtual
    // methods, so a derived handler's override is still reached.
    record->m_readEntry = &IOHandler::ReadData;
    record->m_writeEntry = &IOHandler::WriteData;
}

IOHandler::~IOHandler() = default;

bool IOHandler::ReadData(IOHandler* handler, void* buffer, int64 position, int* size)
{
    return handler->ReadData(buffer, position, size);
}

bool IOHandler::InitializeAndRead(IOHandler* handler, void* buffer, int64 position, int* size)
{
    // Switched before the call, so a preparation that fails is not repeated either: the next read
    // through the record goes straight to ReadData.
    handler->m_record->m_readEntry = &IOHandler::ReadData;
    return handler->InitializeAndRead(buffer, position, size);
}

bool IOHandler::WriteData(IOHandler* handler, const unsigned char* data, int64 position, int size)
{
    return handler->WriteData(data, position, size);
}

bool IOHandler::ReadContainer(void* buffer, int64 position, int size)
{
    // A negative size must stop here, because the cast to uint32 below would turn it into a very
    // large length.
    if (size < 0 || position < 0 || !m_container)
        return false;
    if (size == 0)
        return true;
    // Tested by subtraction because the sum itself could overflow. With base offset 4096, a
    // position up to the int64 maximum minus 4096 passes and the next one is refused.
    if (m_baseOffset < 0 || position > std::numeric_limits<int64>::max() - m_baseOffset)
        return false;
    uint32 done = 0;
    // A short read is a failure: 1000 bytes delivered for 4096 asked returns false.
    return ReadFile(m_container, buffer, m_baseOffset + position, static_cast<uint32>(size), &done) &&
           done == static_cast<uint32>(size);
}

bool IOHandler::ReadData(void* buffer, int64 position, int* size)
{
    // All or nothing: on failure the size becomes 0, whatever part of the buffer may have been
    // filled.
    if (!ReadContainer(buffer, position, *size))
    {
        *size = 0;
        return false;
    }
    return true;
}

bool IOHandler::InitializeAndRead(void* buffer, int64 position, int* size)
{
    return ReadData(buffer, position, size);
}

bool IOHandler::WriteData(const unsigned char* data, int64 position, int size)
{
    if (size < 0 || position < 0 || !m_container || m_baseOffset < 0)
        return false;
    uint32 done = 0;
    // A short write also returns false, and the bytes that did reach the container are not taken
    // back here.
    return WriteFile(m_container, data, m_baseOffset + position, static_cast<uint32>(size), &done) &&
           done == static_cast<uint32>(size);
}

bool IOHandler::Flush()
{
    // WriteData passes its bytes straight to the container file, so the base holds nothing back to
    // finish.
    return true;
}

int64 IOHandler::ReadLimit(const System_SFile::BLOCKENTRY& entry) const
{
    return entry.fileSize;
}

int IOHandler::TrimRead(int size, const System_SFile::BLOCKENTRY& entry, int64 position)
{
    // The room is negative when the position lies past the limit, which also yields 0. With limit
    // 10000, position 9000 and size 4096 the result is 1000. The minimum is taken in 64 bits
    // because the room may exceed an int, while the result cannot exceed size.
    const int64 room = ReadLimit(entry) - position;
    if (size <= 0 || room <= 0)
        return 0;
    return static_cast<int>(std::min<int64>(size, room));
}

void IOHandler::UpdateBaseOffset()
{
    // The offset is a copy taken at construction. After the record's block entry moves, reads and
    // writes keep using the old place until this runs.
    m_baseOffset = m_record->m_blockEntry.offset;
}

bool IOHandler::AdjustSectorTable()
{
    return true;
}

// ---------------------------------------------------------------------------
// KavraReadHandler

KavraReadHandler::KavraReadHandler(KvaHandleRecord* record) : IOHandler(record) {}

bool KavraReadHandler::PerformRead(void* buffer, int64 position, int size)
{
    return ReadContainer(buffer, position, size);
}

bool KavraReadHandler::ReadData(void* buffer, int64 position, int* size)
{
    // Goes through the virtual PerformRead, so a derived class can change how the bytes are
    // fetched and keep this size handling.
    if (!PerformRead(buffer, position, *size))
    {
        *size = 0;
        return false;
    }
    return true;
}

bool KavraReadHandler::WriteData(const unsigned char*, int64, int)
{
    // Refuses without touching the container; a handler that writes has to override this.
    return false;
}

int64 KavraReadHandler::ReadLimit(const System_SFile::BLOCKENTRY& entry) const
{
    // Positions count stored bytes here. For a file of 10000 bytes stored in 3000, TrimRead gives
    // 0 from position 3000 on.
    return entry.storedSize;
}
} // namespace System_Kavra

// ---------------------------------------------------------------------------
// Error handlers

namespace Quorvane::Kavra
{
KvaErrorHandler::~KvaErrorHandler() = default;

// The defaults from here to GetBadSectorList all answer false, meaning the failure was not
// handled. A derived handler overrides just the failures it wants to let pass.
bool KvaErrorHandler::HandleInitSectorTableError(KvaHandleRecord*, void*, int64, int)
{
    return false;
}

bool KvaErrorHandler::HandleReadChecksumError(KvaHandleRecord*)
{
    return false;
}

bool KvaErrorHandler::HandleDecompressSectorError(uint32)
{
    return false;
}

bool KvaErrorHandler::HandleReadOSFileError(KvaHandleRecord*, void*, int64, int)
{
    return false;
}

bool KvaErrorHandler::HandleReadKVAFileError(KvaHandleRecord*, void*, int64, int)
{
    return false;
}

bool KvaErrorHandler::HandleWriteFileError(KvaHandleRecord*, const void*, int64)
{
    return false;
}

bool KvaErrorHandler::HandleMD5BlockError(KvaHandleRecord*, void*, int64, uint32, uint32, uint32, uint8*)
{
    return false;
}

bool KvaErrorHandler::GetBadSectorList(std::vector<uint32>&)
{
    // The caller's list is left as it was, so its contents mean something only after a true
    // result.
    return false;
}

bool KvaRepairErrorHandler::HandleDecompressSectorError(uint32 sector)
{
    // A sector can fail again when it is read again, so it is listed once, in order of first
    // failure: 5, 2, 5 is kept as 5, 2.
    if (std::find(m_badSectors.begin(), m_badSectors.end(), sector) == m_badSectors.end())
        m_badSectors.push_back(sector);
    // True for a repeated sector as well, so later reads over the same damage can also go on.
    return true;
}

bool KvaRepairErrorHandler::GetBadSectorList(std::vector<uint32>& sectors)
{
    // Replaces what the caller's vector held. The result is true even with no bad sectors, and the
    // list is then empty.
    sectors = m_badSectors;
    return true;
}
} // namespace Quorvane::Kavra
