// The body buffer of blocking transfers.
//
// Where a large blocking download spends its time, besides the transfer: in
// making the pages that hold the body (the kernel clears each one, and in a
// virtual machine the host may have to provide it too), and in giving them
// back. Copying the bytes is cheap beside that. So large bodies get a mapping
// of their own, aligned for huge pages (far fewer faults, and a release that
// costs next to nothing), whose pages are made ahead of the bytes: by a
// helper thread while the bytes arrive when the length was announced, so
// that the work overlaps the transfer, else by Append in large pieces.

#include "Packages/URL/URLPriv.h"
#include "Quorvane/Debug.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace System_URL
{
namespace
{
// Bodies from this size on get a mapping of their own.
constexpr size_t k_mapFrom = 4 * 1024 * 1024;
// Mappings start and grow in whole huge pages.
constexpr size_t k_hugePage = 2 * 1024 * 1024;
// Append makes the pages ahead of the bytes in pieces of this size.
constexpr size_t k_populateStep = 16 * 1024 * 1024;
// Announced bodies from this size on get the helper thread.
constexpr size_t k_pageMakerFrom = 32 * 1024 * 1024;
// The helper makes pages in pieces of this size, at most the window ahead of
// the bytes that have arrived.
constexpr size_t k_pageMakerStep = 8 * 1024 * 1024;
constexpr size_t k_pageMakerWindow = 256 * 1024 * 1024;
constexpr size_t k_smallestCapacity = 64 * 1024;

// Pieces from this size on are copied into a mapped body with stores that
// bypass the cache: the body is written once and not read back soon, and
// ordinary stores would first read every fresh line from memory.
constexpr size_t k_streamFrom = 4 * 1024;

/// Copies length bytes; large pieces bypass the cache where the processor
/// has streaming stores.
void CopyIntoBody(char* destination, const char* source, size_t length)
{
#if defined(__SSE2__)
    if (length >= k_streamFrom)
    {
        const size_t head = (16 - (reinterpret_cast<uintptr_t>(destination) & 15)) & 15;
        std::memcpy(destination, source, head);
        destination += head;
        source += head;
        length -= head;
        auto* out = reinterpret_cast<__m128i*>(destination);
        const auto* in = reinterpret_cast<const __m128i*>(source);
        for (size_t blocks = length / 64; blocks != 0; --blocks, out += 4, in += 4)
        {
            const __m128i a = _mm_loadu_si128(in);
            const __m128i b = _mm_loadu_si128(in + 1);
            const __m128i c = _mm_loadu_si128(in + 2);
            const __m128i d = _mm_loadu_si128(in + 3);
            _mm_stream_si128(out, a);
            _mm_stream_si128(out + 1, b);
            _mm_stream_si128(out + 2, c);
            _mm_stream_si128(out + 3, d);
        }
        const size_t done = length / 64 * 64;
        std::memcpy(destination + done, source + done, length - done);
        // Streaming stores are weakly ordered: they are visible before the
        // body is handed on.
        _mm_sfence();
        return;
    }
#endif
    std::memcpy(destination, source, length);
}

size_t RoundUp(size_t size, size_t unit)
{
    return size > SIZE_MAX - unit ? 0 : (size + unit - 1) / unit * unit;
}

/// A fresh mapping of size bytes (a multiple of k_hugePage) that starts on a
/// huge-page boundary; null when none can be had.
char* MapAligned(size_t size)
{
    if (size > SIZE_MAX - k_hugePage)
        return nullptr;
    // Address space only: nothing is committed until pages are made.
    void* region = mmap(nullptr, size + k_hugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED)
        return nullptr;
    char* raw = static_cast<char*>(region);
    char* aligned = reinterpret_cast<char*>(RoundUp(reinterpret_cast<uintptr_t>(raw), k_hugePage));
    if (aligned != raw)
        munmap(raw, static_cast<size_t>(aligned - raw));
    const size_t tail = static_cast<size_t>(raw + size + k_hugePage - (aligned + size));
    if (tail != 0)
        munmap(aligned + size, tail);
    // Only a wish: systems without huge pages ignore it.
    madvise(aligned, size, MADV_HUGEPAGE);
    return aligned;
}
} // namespace

BodyBuffer::~BodyBuffer()
{
    StopPageMaker();
    if (m_mapped)
        munmap(m_data, m_capacity);
    else
        std::free(m_data);
}

bool BodyBuffer::Reserve(size_t capacity)
{
    if (capacity > m_capacity && !Grow(capacity))
        return false;
    if (m_mapped && capacity >= k_pageMakerFrom)
        StartPageMaker();
    return true;
}

bool BodyBuffer::Grow(size_t capacity)
{
    if (capacity < k_mapFrom && !m_mapped)
    {
        char* data = static_cast<char*>(std::realloc(m_data, capacity));
        if (data == nullptr)
            return false;
        m_data = data;
        m_capacity = capacity;
        return true;
    }
    const size_t mapped = RoundUp(capacity, k_hugePage);
    if (mapped == 0)
        return false;
    if (m_mapped)
    {
        // The helper works on the mapping as it is: it stops first.
        StopPageMaker();
        void* region = mremap(m_data, m_capacity, mapped, MREMAP_MAYMOVE);
        if (region == MAP_FAILED)
            return false;
        m_data = static_cast<char*>(region);
        madvise(m_data, mapped, MADV_HUGEPAGE);
    }
    else
    {
        char* region = MapAligned(mapped);
        if (region == nullptr)
            return false;
        if (m_size > 0)
            std::memcpy(region, m_data, m_size);
        std::free(m_data);
        m_data = region;
        m_populated = 0;
        m_mapped = true;
    }
    m_capacity = mapped;
    return true;
}

void BodyBuffer::StartPageMaker()
{
    if (m_pageMaker.joinable() || m_populated >= m_capacity)
        return;
    m_arrived.store(m_size, std::memory_order_relaxed);
    m_nextPage = m_populated;
    m_stopPages = false;
    // One helper: more of them contend for the same page-table locks and
    // make the pages no faster.
    try
    {
        m_pageMaker = std::thread(
            [this]
            {
                // Not a core thread: it asks for its alternate signal stack itself.
                Quorvane::Debug::EnsureAlternateSignalStack();
                MakePages();
            });
    }
    catch (const std::system_error&)
    {
        // No thread: Append's own writes make the pages.
    }
}

void BodyBuffer::StopPageMaker()
{
    if (!m_pageMaker.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(m_pageMutex);
        m_stopPages = true;
    }
    m_pageWake.notify_all();
    m_pageMaker.join();
    // Append makes whatever is left; pages already made cost it nothing.
}

void BodyBuffer::MakePages()
{
    // The mapping does not change while the helper runs (Grow stops it).
    char* const data = m_data;
    const size_t capacity = m_capacity;
    std::unique_lock<std::mutex> hold(m_pageMutex);
    while (!m_stopPages && m_nextPage < capacity)
    {
        const size_t arrived = m_arrived.load(std::memory_order_relaxed);
        const size_t limit = arrived >= capacity || capacity - arrived <= k_pageMakerWindow
                                 ? capacity
                                 : arrived + k_pageMakerWindow;
        if (m_nextPage >= limit)
        {
            // Far enough ahead: wait for bytes (or the end).
            m_pageWake.wait_for(hold, std::chrono::milliseconds(2));
            continue;
        }
        const size_t at = m_nextPage;
        const size_t step = std::min(k_pageMakerStep, capacity - at);
        m_nextPage = at + step;
        hold.unlock();
        // Makes the pages as a write would, without touching their bytes, so
        // it is safe beside Append writing into the same pages.
        const bool unsupported = madvise(data + at, step, MADV_POPULATE_WRITE) != 0 && errno == EINVAL;
        hold.lock();
        if (unsupported)
        {
            // An older kernel: Append's own writes make the pages.
            m_stopPages = true;
        }
    }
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
    if (m_mapped && !m_pageMaker.joinable())
    {
        while (m_populated < needed)
        {
            const size_t step = std::min(k_populateStep, m_capacity - m_populated);
            // Unknown to older kernels: the pages then come one by one.
            madvise(m_data + m_populated, step, MADV_POPULATE_WRITE);
            m_populated += step;
        }
    }
    if (m_mapped)
        CopyIntoBody(m_data + m_size, data, length);
    else
        std::memcpy(m_data + m_size, data, length);
    m_size = needed;
    if (m_pageMaker.joinable())
    {
        // The helper may go on; it polls as well, so a missed wake costs at
        // most a moment.
        m_arrived.store(needed, std::memory_order_relaxed);
        m_pageWake.notify_one();
    }
    return true;
}
} // namespace System_URL
