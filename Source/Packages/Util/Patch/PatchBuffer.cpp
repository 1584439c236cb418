// The streams patch bytes come from and the buffer that pages them in.

#include "Quorvane/Memory.h"
#include "Quorvane/Util/Patch/Patch.h"

#include <cstring>

namespace Quorvane::Patch
{
namespace
{
/// True when [offset, offset + length) lies within size bytes, without
/// overflowing on hostile values.
bool InRange(unsigned long offset, unsigned long length, unsigned long size)
{
    // The first test keeps the subtraction from wrapping. With size 10 and offset 8, a length of 2
    // passes and 3 fails; an empty range at offset 10 passes too.
    return offset <= size && length <= size - offset;
}
} // namespace

IStream::~IStream() = default;

// Null data forces the size to 0, so any read of one byte or more fails the range test before the
// pointer is used.
MemoryStream::MemoryStream(const void* data, unsigned long size)
    : m_data(static_cast<const unsigned char*>(data)), m_size(data != nullptr ? size : 0)
{
}

unsigned long MemoryStream::GetSize() const
{
    return m_size;
}

bool MemoryStream::ReadP(unsigned long offset, unsigned char* destination, unsigned long length) const
{
    if (!InRange(offset, length, m_size) || (length != 0 && destination == nullptr))
    {
        return false;
    }
    if (length != 0)
    {
        std::memcpy(destination, m_data + offset, length);
    }
    return true;
}

const NullStream& NullStream::Instance()
{
    static const NullStream s_instance;
    return s_instance;
}

unsigned long NullStream::GetSize() const
{
    return 0;
}

bool NullStream::ReadP(unsigned long, unsigned char*, unsigned long) const
{
    return false;
}

// Only the address of the stream is kept, so the stream must outlive the buffer. Nothing is read
// yet; PageIn fetches bytes when they are first asked for.
PatchBuffer::PatchBuffer(const IStream& stream)
    : m_present(0), m_data(nullptr), m_size(0), m_owned(true), m_stream(&stream)
{
    const unsigned long size = stream.GetSize();
    // A size that doesn't fit in 32 bits is treated as an empty stream rather than being cut to
    // its low bits.
    m_size = size <= 0xFFFFFFFFul ? static_cast<uint32>(size) : 0;
    m_data = static_cast<uint8*>(Memory::Allocate(m_size != 0 ? m_size : 1));
}

// Borrows the caller's memory. All bytes count as present from the start, so PageIn never writes
// through the pointer whose const was cast away.
PatchBuffer::PatchBuffer(const void* data, uint32 size)
    : m_present(data != nullptr ? size : 0), m_data(static_cast<uint8*>(const_cast<void*>(data))),
      m_size(data != nullptr ? size : 0), m_owned(false), m_stream(&NullStream::Instance())
{
}

PatchBuffer::~PatchBuffer()
{
    if (m_owned)
    {
        Memory::Free(m_data);
    }
}

// The bytes present are always one unbroken run from 0 to m_present. With 16 present, a request
// for 8 bytes at offset 40 reads the 32 bytes from 16 to 48, gap included.
bool PatchBuffer::PageIn(unsigned long offset, unsigned long length)
{
    if (!InRange(offset, length, m_size))
    {
        return false;
    }
    // The range test has bounded the sum by m_size, so the cast loses nothing.
    const uint32 end = static_cast<uint32>(offset + length);
    if (end <= m_present)
    {
        return true;
    }
    // A failed read leaves the mark where it was, so the bytes are never taken
    // for present.
    if (!m_stream->ReadP(m_present, m_data + m_present, end - m_present))
    {
        return false;
    }
    m_present = end;
    return true;
}

// The storage is never moved or resized, so a returned pointer stays good through later calls,
// until the buffer is destroyed.
const uint8* PatchBuffer::GetData(unsigned long offset, unsigned long length)
{
    return PageIn(offset, length) ? m_data + offset : nullptr;
}

const uint8* PatchBuffer::GetData()
{
    return GetData(0, m_size);
}

bool PatchBuffer::ReadP(unsigned long offset, unsigned char* destination, unsigned long length)
{
    const uint8* bytes = GetData(offset, length);
    if (bytes == nullptr || (length != 0 && destination == nullptr))
    {
        return false;
    }
    if (length != 0)
    {
        std::memcpy(destination, bytes, length);
    }
    return true;
}
} // namespace Quorvane::Patch
