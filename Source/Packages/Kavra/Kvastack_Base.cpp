// The base layer: the bottom of disk-file stacks. Every operation goes
// through the core file interface on the record's stream; reads and writes
// are positioned, so several threads may read one container file at once.
#include "Packages/Kavra/KavraStacksPriv.h"

#include "Quorvane/File.h"
#include "Quorvane/Memory.h"
#include "Quorvane/String.h"

namespace System_Kavra
{
namespace
{
// params->path wins over params->name, and a null or empty result fails before anything is opened.
// The record is touched only once a stream exists, so a failed open leaves it as it was.
bool base_open(Kvasystem*, KvaParams* params)
{
    KvaHandleRecord* record = params->record;
    const char* path = params->path != nullptr ? params->path : params->name;
    if (path == nullptr || path[0] == '\0')
        return false;
    Quorvane::File::StreamRecord* stream = nullptr;
    if (!Quorvane::File::Open(path, static_cast<int>(params->flags), stream) || stream == nullptr)
        return false;
    record->m_baseStream = stream;
    // A failed size query does not fail the open; the block entry then keeps the sizes it already
    // had.
    Quorvane::File::FileInfo info;
    if (Quorvane::File::GetFileInfo(stream, &info))
    {
        record->m_blockEntry.storedSize = info.size;
        record->m_blockEntry.fileSize = info.size;
    }
    // The record owns this copy of the path until base_close frees it.
    record->m_name = Quorvane::String::Duplicate(path, __FILE__, __LINE__);
    record->m_position = 0;
    return true;
}

bool base_close(Kvasystem*, KvaParams* params)
{
    KvaHandleRecord* record = params->record;
    Quorvane::Memory::Free(record->m_name);
    record->m_name = nullptr;
    // The pointer is cleared before Close runs, so the record drops the stream whether or not
    // closing succeeds. With no stream the result is false.
    Quorvane::File::StreamRecord* stream = record->m_baseStream;
    record->m_baseStream = nullptr;
    return stream != nullptr && Quorvane::File::Close(stream);
}

bool base_read(Kvasystem*, KvaParams* params)
{
    // The request goes in through count and the callee may change it; params->size takes the value
    // left there, or 0 on failure.
    int count = params->size;
    const bool ok =
        Quorvane::File::Read(params->record->m_baseStream, params->buffer, params->position, &count);
    params->size = ok ? count : 0;
    return ok;
}

bool base_write(Kvasystem*, KvaParams* params)
{
    int count = params->size;
    const bool ok =
        Quorvane::File::Write(params->record->m_baseStream, params->buffer, params->position, &count);
    params->size = ok ? count : 0;
    return ok;
}

bool base_flush(Kvasystem*, KvaParams* params)
{
    return Quorvane::File::Flush(params->record->m_baseStream);
}

bool base_getfilesize(Kvasystem*, KvaParams* params)
{
    // The size travels back in params->position. It is asked of the stream on each call, not taken
    // from the block entry that base_open filled once.
    params->position = Quorvane::File::GetFileInfo(params->record->m_baseStream)->size;
    return true;
}

bool base_setfilesize(Kvasystem*, KvaParams* params)
{
    // params->position carries the wanted file size here, not an offset.
    return Quorvane::File::SetEOF(params->record->m_baseStream, params->position, 0);
}

bool base_setposition(Kvasystem*, KvaParams* params)
{
    return Quorvane::File::SetPos(params->record->m_baseStream, params->position, 0);
}

bool base_reload(Kvasystem*, KvaParams* params)
{
    KvaHandleRecord* record = params->record;
    return record->m_baseStream != nullptr && Quorvane::File::Reopen(record->m_baseStream);
}
} // namespace

// The initialisers are positional, so their order must match the fields of Kvasystem.
Kvasystem s_basestack = {
    Quorvane::Kavra::STACK_BASE,
    nullptr,
    base_open,
    base_close,
    base_read,
    base_write,
    base_flush,
    base_getfilesize,
    base_setfilesize,
    base_setposition,
    base_reload,
    nullptr, // abandon
};
} // namespace System_Kavra
