// The metadata layer: files that carry a per-file metadata header in front
// of their stored data. The header is read and checked at the first read (or
// at open, when the archive presents delta files as their patch bytes); the
// file then moves onto the stack with the delta layer, which opens the layers
// below. Until then nothing below this layer is open.
#include "Packages/Kavra/Kvastack_Delta.h"

#include "Quorvane/Debug.h"
#include "Quorvane/String.h"

#include <cstdarg>
#include <cstring>

namespace System_Kavra
{
using namespace Quorvane::Kavra;

namespace
{
bool MetadataFail(const char* text)
{
    PushError(SFILE_ERROR_FILE_INVALID, "ReadAndInitializeMetadata", text);
    SFileSetLastError(SFILE_ERROR_FILE_INVALID);
    return false;
}

__attribute__((format(printf, 1, 2))) bool MetadataFailFormat(const char* format, ...)
{
    char text[1200];
    va_list args;
    va_start(args, format);
    Quorvane::String::VFormat(text, sizeof(text), format, args);
    va_end(args);
    return MetadataFail(text);
}
} // namespace

bool ReadAndInitializeMetadata(KvaHandleRecord* record)
{
    QVN_ASSERTM(record != nullptr && record->m_archive != nullptr &&
                    Archive::Container(record->m_archive) != nullptr,
                "handle->archivePtr && handle->archivePtr->m_hsfile");
    if (record == nullptr || record->m_archive == nullptr || Archive::Container(record->m_archive) == nullptr)
        return false;
    if (record->m_stack == nullptr || (record->m_stack->flag & STACK_METADATA) == 0)
        return true;

    // The header is stored raw at the data offset; the block's sizes are
    // archive data and are checked before they are believed.
    const System_SFile::BLOCKENTRY& entry = record->m_blockEntry;
    if (entry.offset < 0 || entry.storedSize < static_cast<int64>(k_metadataHeaderSize))
        return MetadataFailFormat("The metadata of a file in %s does not fit its block.",
                                  Archive::Name(record->m_archive));
    uint8 bytes[k_metadataReadSize] = {};
    uint32 read = 0;
    if (!ReadFile(*Archive::Container(record->m_archive), bytes, entry.offset, k_metadataReadSize, &read) ||
        read < k_metadataHeaderSize)
        return MetadataFailFormat("The metadata of a file in %s could not be read.",
                                  Archive::Name(record->m_archive));
    KvaFileMetadata header;
    std::memcpy(&header, bytes, sizeof(header));
    if (header.version != 0)
        return MetadataFailFormat(
            "Unsupported Metadata version in file %s, please check the archive and try again.",
            Archive::Name(record->m_archive));
    if (header.extendedFlags != IS_DELTA_FILE)
        return MetadataFailFormat(
            "Unknown flag in metadata for file %s, please check the archive and try again.",
            Archive::Name(record->m_archive));
    if (header.headerSize != k_metadataHeaderSize)
        return MetadataFailFormat("The metadata of a file in %s has a damaged header size.",
                                  Archive::Name(record->m_archive));

    Kvasystem* stack =
        FindIOStackManager(static_cast<int>((record->m_stack->flag & ~STACK_METADATA) | STACK_DELTA));
    if (stack == nullptr)
        return MetadataFail("no I/O stack for a delta file");
    record->m_stack = stack;
    KvaParams params;
    params.op = KvaOp::open;
    params.record = record;
    params.name = record->m_name;
    params.index = record->m_index;
    // The record is initialised and holds its archive reference already.
    params.flags = SFILE_OPEN_RECORD_READY;
    params.buffer = &header;
    return Dispatch(&params);
}

namespace
{
bool metadata_open(Kvasystem*, KvaParams* params)
{
    KvaHandleRecord* record = params->record;
    InitializeHandle(record, params);
    AddArchiveRef(record, params);
    if ((Archive::Flags(record->m_archive) & SFILE_ARCHIVE_DELTA_AS_PATCH) == 0)
        return true;
    if (ReadAndInitializeMetadata(record))
        return true;
    // A failed open leaves nothing behind: the reference taken above goes
    // unless the switched stack's close has dropped it already.
    if ((params->flags & SFILE_OPEN_RECORD_READY) == 0)
        RemoveArchiveRef(record);
    return false;
}

bool metadata_read(Kvasystem*, KvaParams* params)
{
    KvaHandleRecord* record = params->record;
    if (!ReadAndInitializeMetadata(record) || record->m_stack == nullptr ||
        (record->m_stack->flag & STACK_METADATA) != 0)
    {
        params->size = 0;
        return false;
    }
    return Dispatch(params);
}

bool metadata_getfilesize(Kvasystem*, KvaParams* params)
{
    params->position = params->record->m_blockEntry.fileSize;
    return true;
}
} // namespace

Kvasystem s_metadatastack = {
    STACK_METADATA,
    nullptr,
    metadata_open,
    nullptr, // close
    metadata_read,
    nullptr, // write
    nullptr, // flush
    metadata_getfilesize,
    nullptr, // setfilesize
    nullptr, // setposition
    nullptr, // reload
    nullptr, // abandon
};
} // namespace System_Kavra
