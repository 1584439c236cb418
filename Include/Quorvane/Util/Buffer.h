// Buffer<N, T>: an array of T with room for N elements inside the object. The
// elements stay inline while the count fits and move to a heap array only when
// more are asked for, so the usual small scratch buffer never touches the heap.
//
// Elements that a resize does not carry over are left as the allocation gives
// them (unset for plain types). No locking: the owner serialises access.
#pragma once

#include "Quorvane/Debug.h"
#include "Quorvane/Types.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace System_Util
{
/// The inline room of a Buffer; none for N = 0.
template <unsigned long N, class T> struct BufferInline
{
    T m_items[N];
    T* Get() { return m_items; }
    const T* Get() const { return m_items; }
};

template <class T> struct BufferInline<0, T>
{
    T* Get() { return nullptr; }
    const T* Get() const { return nullptr; }
};
} // namespace System_Util

namespace Quorvane::Util
{
template <unsigned long N, class T> class Buffer
{
public:
    /// The number of elements that fit inside the object.
    static constexpr unsigned long k_inlineCount = N;

    /// N elements, inline (N = 0: no elements and no array).
    Buffer() : m_count(static_cast<uint32>(N)) { m_data = m_inline.Get(); }

    /// count elements: inline when they fit, otherwise on the heap.
    explicit Buffer(unsigned long count) : m_count(CheckCount(count))
    {
        m_data = count > N ? NewArray(count) : m_inline.Get();
    }

    Buffer(const Buffer& other) : m_count(0)
    {
        m_data = m_inline.Get();
        Assign(other);
    }

    /// Takes over other's heap array, or copies its inline elements; other is
    /// left with no elements.
    Buffer(Buffer&& other) noexcept : m_count(0)
    {
        m_data = m_inline.Get();
        Take(other);
    }

    Buffer& operator=(const Buffer& other)
    {
        if (this != &other)
            Assign(other);
        return *this;
    }

    Buffer& operator=(Buffer&& other) noexcept
    {
        if (this != &other)
        {
            FreeHeap();
            m_data = m_inline.Get();
            m_count = 0;
            Take(other);
        }
        return *this;
    }

    ~Buffer() { FreeHeap(); }

    /// Sets the count to newCount, keeping the first min(count, newCount)
    /// elements. Inline storage is used whenever newCount fits; growing or
    /// shrinking copies only the elements that survive.
    void Resize(unsigned long newCount)
    {
        CheckCount(newCount);
        if (newCount <= N)
        {
            if constexpr (N == 0)
            {
                // newCount = 0: no elements, no array.
                FreeHeap();
                m_data = nullptr;
            }
            else if (IsOnHeap())
            {
                T* heap = m_data;
                std::move(heap, heap + std::min<unsigned long>(m_count, newCount), m_inline.Get());
                delete[] heap;
                m_data = m_inline.Get();
            }
        }
        else if (newCount != m_count)
        {
            T* array = NewArray(newCount);
            std::move(m_data, m_data + std::min<unsigned long>(m_count, newCount), array);
            FreeHeap();
            m_data = array;
        }
        m_count = static_cast<uint32>(newCount);
    }

    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    /// The number of elements in use.
    uint32 Count() const { return m_count; }
    /// Count() * sizeof(T).
    size_t Bytes() const { return static_cast<size_t>(m_count) * sizeof(T); }
    /// True when the elements live in a heap array.
    bool IsOnHeap() const { return m_data != nullptr && m_data != m_inline.Get(); }

    T& operator[](size_t index) { return m_data[index]; }
    const T& operator[](size_t index) const { return m_data[index]; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_count; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_count; }

private:
    /// The count is a 32-bit field: a larger request cannot be honoured and
    /// ends the process rather than silently shrinking the buffer.
    static uint32 CheckCount(unsigned long count)
    {
        if (count > 0xFFFFFFFFul)
            Quorvane::Debug::Fatal("Buffer: more than 4294967295 elements asked for\n");
        return static_cast<uint32>(count);
    }

    // A failed allocation ends the process in the core's out-of-memory path.
    static T* NewArray(unsigned long count) { return new T[count]; }

    void FreeHeap()
    {
        if (IsOnHeap())
            delete[] m_data;
    }

    void Assign(const Buffer& other)
    {
        if (other.m_count <= N)
        {
            FreeHeap();
            m_data = m_inline.Get();
        }
        else if (!IsOnHeap() || m_count != other.m_count)
        {
            T* array = NewArray(other.m_count);
            FreeHeap();
            m_data = array;
        }
        std::copy(other.m_data, other.m_data + other.m_count, m_data);
        m_count = other.m_count;
    }

    /// This buffer has no heap array and no elements on entry.
    void Take(Buffer& other) noexcept
    {
        if (other.IsOnHeap())
        {
            m_data = other.m_data;
        }
        else if (other.m_count > 0)
        {
            std::move(other.m_data, other.m_data + other.m_count, m_inline.Get());
            m_data = m_inline.Get();
        }
        m_count = other.m_count;
        other.m_data = other.m_inline.Get();
        other.m_count = 0;
    }

    uint32 m_count;
    T* m_data = nullptr; // set in each constructor's body, once the inline room exists
    [[no_unique_address]] System_Util::BufferInline<N, T> m_inline;
};
} // namespace Quorvane::Util
