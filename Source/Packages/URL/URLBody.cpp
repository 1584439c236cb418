// The body buffer of blocking transfers.

#include "Packages/URL/URLPrivate.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace System_URL
{
namespace
{
// Bodies from this size on get a mapping of their own.
constexpr size_t k_mapFrom = 4 * 1024 * 1024;
// The pages ahead of the bytes are made in pieces of this size.
constexpr size_t k_populateStep = 16 * 1024 * 1024;
constexpr size_t k_smallestCapacity = 64 * 1024;

size_t PageRound(size_t size)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size > SIZE_MAX - page ? 0 : (size + page - 1) / page * page;
}
} // namespace

BodyBuffer::~BodyBuffer()
{
    if (m_mapped)
        munmap(m_data, m_capacity);
    else
        std::free(m_data);
}

bool BodyBuffer::Reserve(size_t capacity)
{
    return capacity <= m_capacity || Grow(capacity);
}

bool BodyBuffer::Grow(size_t capacity)
{
    if (capacity < k_mapFrom)
    {
        char* data = static_cast<char*>(std::realloc(m_data, capacity));
        if (data == nullptr)
            return false;
        m_data = data;
        m_capacity = capacity;
        return true;
    }
    const size_t mapped = PageRound(capacity);
    if (mapped == 0)
        return false;
    // Address space only: nothing is committed until pages are made.
    void* region;
    if (m_mapped)
        region = mremap(m_data, m_capacity, mapped, MREMAP_MAYMOVE);
    else
    {
        region =
            mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (region != MAP_FAILED && m_size > 0)
            std::memcpy(region, m_data, m_size);
        if (region != MAP_FAILED)
        {
            std::free(m_data);
            m_populated = 0;
        }
    }
    if (region == MAP_FAILED)
        return false;
    m_data = static_cast<char*>(region);
    m_capacity = mapped;
    m_mapped = true;
    return true;
}

bool BodyBuffer::Append(const char* data, size_t length)
{
    if (length > SIZE_MAX - m_size)
        return false;
    const size_t needed = m_size + length;
    if (needed > m_capacity)
    {
        size_t capacity = m_capacity < k_smallestCapacity ? k_smallestCapacity : m_capacity;
        while (capacity < needed)
            capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
        if (!Grow(capacity))
            return false;
    }
    if (m_mapped)
    {
        while (m_populated < needed)
        {
            const size_t step = std::min(k_populateStep, m_capacity - m_populated);
            // Unknown to older kernels: the pages then come one by one.
            madvise(m_data + m_populated, step, MADV_POPULATE_WRITE);
            m_populated += step;
        }
    }
    std::memcpy(m_data + m_size, data, length);
    m_size = needed;
    return true;
}
} // namespace System_URL
