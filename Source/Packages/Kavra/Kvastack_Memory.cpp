// The memory layer: a bottom layer that keeps a file's bytes in a growable
// buffer, the caller's or its own. Memory files stay below 4 GiB.
#include "Packages/Kavra/KavraStacksPriv.h"

#include "Quorvane/Util/Buffer.h"

#include <algorithm>
#include <cstring>

namespace System_Kavra
{
namespace
{
using ByteBuffer = Quorvane::Util::Buffer<0, uint8>;

/// The size of the buffer a memory file gets when the open supplies none.
constexpr uint32 k_defaultMemoryBytes = 32768;
/// Memory files are limited to sizes below this.
constexpr int64 k_memoryLimit = int64{1} << 32;
} // namespace

struct MemoryData
{
    ByteBuffer* m_buffer = nullptr;
    bool m_owned = false;
};

namespace
{
MemoryData* DataOf(KvaParams* params)
{
    return static_cast<MemoryData*>(params->record->m_memoryData);
}

/// Grows the buffer to size bytes; the new bytes are zero (a hole written
/// past the end, or a size set larger, reads as zeros).
void Grow(ByteBuffer& buffer, int64 size)
{
    const uint32 old = buffer.Count();
    if (size <= old)
        return;
    buffer.Resize(static_cast<unsigned long>(size));
    std::memset(buffer.Data() + old, 0, static_cast<size_t>(size - old));
}

bool memory_open(Kvasystem*, KvaParams* params)
{
    auto* data = new MemoryData();
    if (params->buffer != nullptr)
        data->m_buffer = static_cast<ByteBuffer*>(params->buffer);
    else
    {
        // Cleared although nothing requires it: a reader of the fresh file
        // must not see old heap contents.
        data->m_buffer = new ByteBuffer(k_defaultMemoryBytes);
        std::memset(data->m_buffer->Data(), 0, k_defaultMemoryBytes);
        data->m_owned = true;
    }
    params->record->m_memoryData = data;
    params->record->m_position = 0;
    return true;
}

bool memory_close(Kvasystem*, KvaParams* params)
{
    MemoryData* data = DataOf(params);
    if (data == nullptr)
        return false;
    if (data->m_owned)
        delete data->m_buffer;
    delete data;
    params->record->m_memoryData = nullptr;
    return true;
}

bool memory_read(Kvasystem*, KvaParams* params)
{
    MemoryData* data = DataOf(params);
    const int32 requested = params->size;
    params->size = 0;
    if (data == nullptr || params->position < 0 || requested < 0)
        return false;
    const int64 size = data->m_buffer->Count();
    if (params->position > size)
        return false;
    const int64 count = std::min<int64>(requested, size - params->position);
    if (count > 0)
        std::memcpy(params->buffer, data->m_buffer->Data() + params->position, static_cast<size_t>(count));
    params->size = static_cast<int32>(count);
    return true;
}

bool memory_write(Kvasystem*, KvaParams* params)
{
    MemoryData* data = DataOf(params);
    if (data == nullptr || params->position < 0 || params->size < 0)
        return false;
    const int64 end = params->position + params->size;
    if (end >= k_memoryLimit)
    {
        params->size = 0;
        return false;
    }
    Grow(*data->m_buffer, end);
    if (params->size > 0)
        std::memcpy(data->m_buffer->Data() + params->position, params->buffer,
                    static_cast<size_t>(params->size));
    return true;
}

bool memory_getfilesize(Kvasystem*, KvaParams* params)
{
    MemoryData* data = DataOf(params);
    if (data == nullptr)
        return false;
    params->position = data->m_buffer->Count();
    return true;
}

bool memory_setfilesize(Kvasystem*, KvaParams* params)
{
    MemoryData* data = DataOf(params);
    if (data == nullptr || params->position < 0 || params->position >= k_memoryLimit)
        return false;
    if (params->position > data->m_buffer->Count())
        Grow(*data->m_buffer, params->position);
    else
        data->m_buffer->Resize(static_cast<unsigned long>(params->position));
    return true;
}
} // namespace

Kvasystem s_memorystack = {
    Quorvane::Kavra::STACK_MEMORY,
    nullptr,
    memory_open,
    memory_close,
    memory_read,
    memory_write,
    nullptr, // flush
    memory_getfilesize,
    memory_setfilesize,
    nullptr, // setposition
    nullptr, // reload
    nullptr, // abandon
};

bool CreateMemoryFile(HSFILERecord*& handle, Quorvane::Util::Buffer<0, uint8>* buffer)
{
    handle = nullptr;
    KvaHandleRecord* record = GetPrealloc();
    record->m_stack = FindIOStackManager(static_cast<int>(Quorvane::Kavra::STACK_MEMORY));
    KvaParams params;
    params.op = KvaOp::open;
    params.record = record;
    params.buffer = buffer;
    if (record->m_stack == nullptr || !Dispatch(&params))
    {
        FreePrealloc(record);
        return false;
    }
    handle = new HSFILERecord(record);
    return true;
}
} // namespace System_Kavra
