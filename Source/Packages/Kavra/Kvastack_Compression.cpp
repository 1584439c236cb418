// The kavra layer, the bottom of the stacks of files stored in an archive,
// and the record preallocation that keeps an archive file's record, name,
// sector offset table, sector handler and error handler in one block.
#include "Packages/Kavra/IOHandler.h"
#include "Packages/Kavra/KavraStacksPriv.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"
#include "Quorvane/String.h"

#include <new>

namespace System_Kavra
{
using namespace Quorvane::Kavra;

// ---------------------------------------------------------------------------
// Preallocation

namespace
{
/// Every part starts on a boundary that suits any of them.
constexpr size_t k_partAlignment = alignof(std::max_align_t);

// Rounds up to a multiple of the alignment; with 16, 13 becomes 16 and 16 stays 16. The mask works
// because alignments are powers of two.
constexpr size_t AlignUp(size_t value)
{
    return (value + k_partAlignment - 1) & ~(k_partAlignment - 1);
}

/// Largest sector count whose table the record block may carry.
constexpr uint64 k_maxPreallocSectors = 0x3FFFFFFFull;

// Sizes are indexed by part number, while k_order decides the layout. The record part must be at
// least sizeof(KvaHandleRecordPrealloc), since that object is constructed at the start of the
// block.
KvaHandleRecord* MakeBlock(const size_t (&sizes)[5])
{
    // Parts in memory order: record, name, sector table, handler, error handler.
    static constexpr int k_order[5] = {k_partRecord, k_partName, k_partSectorTable, k_partHandler,
                                       k_partErrorHandler};
    size_t offsets[5] = {};
    size_t total = 0;
    for (int part : k_order)
    {
        // With an alignment of 16, a 13-byte name at 0x200 puts the next part at 0x210. An empty
        // part shares its offset with its successor, so only m_size tells that it is absent.
        offsets[part] = total;
        total = AlignUp(total + sizes[part]);
    }
    void* block = Quorvane::Memory::Allocate(total, Quorvane::Memory::k_zeroFill, __FILE__, __LINE__,
                                             "KvaHandleRecordPrealloc");
    KvaHandleRecordPrealloc* prealloc = new (block) KvaHandleRecordPrealloc();
    for (int part = 0; part < 5; ++part)
    {
        prealloc->m_offset[part] = static_cast<uint32>(offsets[part]);
        prealloc->m_size[part] = static_cast<uint32>(sizes[part]);
    }
    return &prealloc->m_record;
}

// Valid only for records that came from MakeBlock; for others the offsets and sizes would be read
// from foreign memory.
KvaHandleRecordPrealloc* PreallocOf(KvaHandleRecord* record)
{
    // The record is the first member of its preallocation.
    return reinterpret_cast<KvaHandleRecordPrealloc*>(record);
}
} // namespace

// A single-sector file counts as 1 whatever its size, and needs no archive. For the rest, 0 means
// an empty file or an unknown sector size.
uint64 SectorCountOf(const System_SFile::ARCHIVEREC* archive, const System_SFile::BLOCKENTRY& entry)
{
    if ((entry.flags & KVA_FILE_SINGLESECTOR) != 0)
        return 1;
    const uint32 sectorSize = archive != nullptr ? Archive::SectorSize(archive) : 0;
    if (sectorSize == 0 || entry.fileSize <= 0)
        return 0;
    return SectorCount(static_cast<uint64>(entry.fileSize), sectorSize);
}

size_t GetKvaHandleRecordSize_()
{
    return sizeof(KvaHandleRecordPrealloc);
}

size_t GetFilenameSize_(const char* name)
{
    // A null name still gets one byte, so InitializeHandle has room to store an empty string.
    return name != nullptr ? Quorvane::String::Length(name) + 1 : 1;
}

size_t GetSectorTableSize_(const System_SFile::ARCHIVEREC* archive, const System_SFile::BLOCKENTRY& entry,
                           uint32 openFlags)
{
    // A result of 0 anywhere in this function means the block carries no table; kavra_open then
    // hands ConstructHandler a null table of 0 bytes.
    if ((entry.flags & k_blockCompressMask) == 0)
        return 0;
    const uint64 sectors = SectorCountOf(archive, entry);
    if (sectors == 0 || sectors > k_maxPreallocSectors)
        return 0;
    const uint64 bytes = SectorTableEntries(sectors) * 4;
    // The flag suppresses only larger tables: up to three 4-byte entries are still placed in the
    // block.
    if ((openFlags & SFILE_OPEN_NO_PREALLOC_TABLE) != 0 && bytes > 12)
        return 0;
    // A table that cannot lie inside the stored data is damage; the handler
    // finds that out on the first read without this block growing for it.
    const bool singleUnit = (entry.flags & KVA_FILE_SINGLESECTOR) != 0;
    // Ten sectors need (10 + 1) * 4 = 44 bytes of offsets, so a stored size of 40 gets no table.
    // Single-unit files and opens for writing skip this test.
    if (!singleUnit && (openFlags & SFILE_OPEN_WRITE) == 0 &&
        (entry.storedSize < 0 || (sectors + 1) * 4 > static_cast<uint64>(entry.storedSize)))
        return 0;
    return static_cast<size_t>(bytes);
}

size_t GetIOHandlerSize_(const System_SFile::ARCHIVEREC* archive, const System_SFile::BLOCKENTRY& entry,
                         uint32 openFlags)
{
    // kavra_open repeats this choice from the record's archive, block entry and flags. The inputs
    // must match, or it may find the handler part too small and refuse the open.
    return HandlerSize(ChooseHandler(archive, entry, openFlags));
}

size_t GetErrHandlerSize_(uint32 openFlags)
{
    // Must select the same type as errorSize in kavra_open, which constructs the handler in this
    // space.
    return (openFlags & SFILE_OPEN_REPAIR) != 0 ? sizeof(KvaRepairErrorHandler) : sizeof(KvaErrorHandler);
}

KvaHandleRecord* GetPrealloc(const char* name, const System_SFile::ARCHIVEREC* archive,
                             const System_SFile::BLOCKENTRY& entry, uint32 openFlags)
{
    size_t sizes[5] = {};
    sizes[k_partRecord] = GetKvaHandleRecordSize_();
    sizes[k_partName] = GetFilenameSize_(name);
    sizes[k_partSectorTable] = GetSectorTableSize_(archive, entry, openFlags);
    sizes[k_partHandler] = GetIOHandlerSize_(archive, entry, openFlags);
    sizes[k_partErrorHandler] = GetErrHandlerSize_(openFlags);
    return MakeBlock(sizes);
}

// Makes a record without any extra part. InitializeHandle then leaves m_name alone, and kavra_open
// refuses the record for want of a handler part.
KvaHandleRecord* GetPrealloc()
{
    size_t sizes[5] = {};
    sizes[k_partRecord] = GetKvaHandleRecordSize_();
    return MakeBlock(sizes);
}

void* GetPreallocPart(KvaHandleRecord* record, int part)
{
    if (part < k_partRecord || part > k_partErrorHandler)
    {
        QVN_ASSERT(!"Wrong PreallocPos for GetKvaHandleRecordPreallocPart");
        return nullptr;
    }
    if (record == nullptr)
        return nullptr;
    KvaHandleRecordPrealloc* prealloc = PreallocOf(record);
    // A size of 0 marks an absent part, whose offset would point into the next part or past the
    // block. The record itself is exempt.
    if (part != k_partRecord && prealloc->m_size[part] == 0)
        return nullptr;
    return reinterpret_cast<char*>(prealloc) + prealloc->m_offset[part];
}

size_t GetPreallocPartSize(KvaHandleRecord* record, int part)
{
    if (record == nullptr || part < k_partRecord || part > k_partErrorHandler)
        return 0;
    return PreallocOf(record)->m_size[part];
}

// One free releases the record with its name, table and handler storage. Handlers built inside
// must already be destroyed, as kavra_close does, because no destructor is run for them here.
void FreePrealloc(KvaHandleRecord* record)
{
    if (record == nullptr)
        return;
    KvaHandleRecordPrealloc* prealloc = PreallocOf(record);
    prealloc->~KvaHandleRecordPrealloc();
    Quorvane::Memory::Free(prealloc);
}

// ---------------------------------------------------------------------------
// Record set-up shared with the layers above

void InitializeHandle(KvaHandleRecord* record, const KvaParams* params)
{
    // Such a record was filled in before the open, so its entry, index, position and name must not
    // be overwritten.
    if ((params->flags & SFILE_OPEN_RECORD_READY) != 0)
        return;
    if (params->blockEntry != nullptr)
        record->m_blockEntry = *params->blockEntry;
    record->m_index = params->index;
    record->m_position = 0;
    char* name = static_cast<char*>(GetPreallocPart(record, k_partName));
    if (name != nullptr)
    {
        // Points into the record's own block, so this name must not be freed separately. The part
        // size bounds the copy.
        Quorvane::String::Copy(name, params->name != nullptr ? params->name : "",
                               static_cast<unsigned long>(GetPreallocPartSize(record, k_partName)));
        record->m_name = name;
    }
}

void AddArchiveRef(KvaHandleRecord* record, const KvaParams* params)
{
    // A ready record takes no new reference here. RemoveArchiveRef does not look at the flag, so
    // such a record must already hold one if its archive is set.
    if ((params->flags & SFILE_OPEN_RECORD_READY) != 0 || record->m_archive == nullptr)
        return;
    Archive::AddInternalRef(record->m_archive);
}

void RemoveArchiveRef(KvaHandleRecord* record)
{
    System_SFile::ARCHIVEREC* archive = record->m_archive;
    // Cleared before the release, so a second call does nothing and the record never points to an
    // archive it no longer references.
    record->m_archive = nullptr;
    if (archive != nullptr)
        Archive::RemoveInternalRef(archive);
}

// ---------------------------------------------------------------------------
// The kavra layer

namespace
{
bool kavra_open(Kvasystem*, KvaParams* params)
{
    KvaHandleRecord* record = params->record;
    // Comes first because ChooseHandler reads the block entry that this call copies into the
    // record.
    InitializeHandle(record, params);

    const HandlerKind kind = ChooseHandler(record->m_archive, record->m_blockEntry, params->flags);
    const size_t handlerSize = HandlerSize(kind);
    void* handlerPart = GetPreallocPart(record, k_partHandler);
    void* errorPart = GetPreallocPart(record, k_partErrorHandler);
    const bool repair = (params->flags & SFILE_OPEN_REPAIR) != 0;
    const size_t errorSize = repair ? sizeof(KvaRepairErrorHandler) : sizeof(KvaErrorHandler);
    // Both parts are checked before anything is constructed or referenced, so a refused open has
    // nothing to undo. A part can be too small when the block was sized for a different handler
    // choice.
    if (handlerSize == 0 || handlerPart == nullptr ||
        GetPreallocPartSize(record, k_partHandler) < handlerSize)
    {
        PushError(0, "kavra_open", "no sector handler for this kind of open");
        return false;
    }
    if (errorPart == nullptr || GetPreallocPartSize(record, k_partErrorHandler) < errorSize)
        return false;

    uint32* table = static_cast<uint32*>(GetPreallocPart(record, k_partSectorTable));
    const size_t tableBytes = GetPreallocPartSize(record, k_partSectorTable);
    record->m_handler = ConstructHandler(kind, handlerPart, record, table, tableBytes);
    record->m_errorHandler = ConstructOwnErrorHandler(
        errorPart, GetPreallocPartSize(record, k_partErrorHandler), record, params->flags);
    // When ConstructOwnErrorHandler yields nothing, a standard handler is built in the same
    // storage, so an opened record always has one.
    if (record->m_errorHandler == nullptr && repair)
        record->m_errorHandler = new (errorPart) KvaRepairErrorHandler();
    else if (record->m_errorHandler == nullptr)
        record->m_errorHandler = new (errorPart) KvaErrorHandler();
    // Taken last, after the steps that can refuse the open, and given back by kavra_close.
    AddArchiveRef(record, params);
    return true;
}

bool kavra_close(Kvasystem*, KvaParams* params)
{
    KvaHandleRecord* record = params->record;
    bool ok = true;
    if (record->m_handler != nullptr)
    {
        // Flushing must precede the destructor. A failure is only remembered: the teardown still
        // runs to the end and the result reports it.
        ok = record->m_handler->Flush();
        // The handler lives in the preallocation: destroyed here, freed with it.
        record->m_handler->~IOHandler();
        record->m_handler = nullptr;
    }
    if (record->m_errorHandler != nullptr)
    {
        record->m_errorHandler->~KvaErrorHandler();
        record->m_errorHandler = nullptr;
    }
    // These entry points are called with the handler as argument, so they must go when it does;
    // kavra_read and kavra_write test them before each call.
    record->m_readEntry = nullptr;
    record->m_writeEntry = nullptr;
    // The archive stays referenced while the handler flushes and both handlers are destroyed.
    RemoveArchiveRef(record);
    return ok;
}

bool kavra_read(Kvasystem*, KvaParams* params)
{
    KvaHandleRecord* record = params->record;
    IOHandler* handler = record->m_handler;
    const int64 position = params->position;
    const int requested = params->size;
    params->size = 0;
    if (handler == nullptr || record->m_readEntry == nullptr || position < 0 || requested < 0)
        return false;
    // Set before the read and advanced only on success, so after a failed read the record still
    // stands at the requested position.
    record->m_position = position;
    // TrimRead may shorten the request; 0 is a successful read of no bytes, and params->size
    // already says so.
    int size = handler->TrimRead(requested, record->m_blockEntry, position);
    if (size == 0)
        return true;
    if (record->m_readEntry(handler, params->buffer, position, &size))
    {
        params->size = size;
        record->m_position += size;
        return true;
    }
    // The error handler is told of the failure but does not change the result: the read still
    // returns false with size 0.
    if (record->m_errorHandler != nullptr)
        record->m_errorHandler->HandleReadKVAFileError(record, params->buffer, position, size);
    return false;
}

bool kavra_write(Kvasystem*, KvaParams* params)
{
    KvaHandleRecord* record = params->record;
    IOHandler* handler = record->m_handler;
    if (handler == nullptr || record->m_writeEntry == nullptr || params->size < 0)
        return false;
    // Writes go to the record's running position, not params->position, so consecutive writes
    // follow one another. A preceding read moves that position as well.
    const int64 position = record->m_position;
    if (record->m_writeEntry(handler, static_cast<const unsigned char*>(params->buffer), position,
                             params->size))
    {
        record->m_position += params->size;
        return true;
    }
    if (record->m_errorHandler != nullptr)
        record->m_errorHandler->HandleWriteFileError(record, params->buffer, position);
    return false;
}

bool kavra_flush(Kvasystem*, KvaParams* params)
{
    IOHandler* handler = params->record->m_handler;
    return handler != nullptr && handler->Flush();
}

bool kavra_getfilesize(Kvasystem*, KvaParams* params)
{
    params->position = params->record->m_blockEntry.fileSize;
    return true;
}

bool kavra_setfilesize(Kvasystem*, KvaParams* params)
{
    KvaHandleRecord* record = params->record;
    const int64 old = record->m_blockEntry.fileSize;
    // Stored before the handler is called, which receives no size argument. Only growth calls
    // AdjustSectorTable; shrinking or keeping the size leaves the table alone.
    record->m_blockEntry.fileSize = params->position;
    if (params->position > old)
        return record->m_handler != nullptr && record->m_handler->AdjustSectorTable();
    return true;
}
} // namespace

Kvasystem s_kavrastack = {
    STACK_KVA,   nullptr,     kavra_open,        kavra_close,       kavra_read,
    kavra_write, kavra_flush, kavra_getfilesize, kavra_setfilesize,
    nullptr, // setposition
    nullptr, // reload
    nullptr, // abandon
};
} // namespace System_Kavra
