// ThreadSafeQueue<T>: a first-in, first-out queue whose operations each hold
// the queue's own recursive mutex for their whole duration, except the
// length and emptiness looks, which read a count kept beside the elements
// (exact under the mutex, a snapshot without it). The queue keeps copies of
// the values pushed (for counted pointers, one reference each).
//
// The NoLock forms are for callers that already hold the mutex (GetMutex) or
// own the queue alone. Front returns a reference that stays valid only while
// no other thread pops that element; callers test for emptiness first.
#pragma once

#include "Quorvane/Debug.h"
#include "Quorvane/Lock.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <utility>

namespace Quorvane::Util
{
template <class T> class ThreadSafeQueue
{
public:
    ThreadSafeQueue() { Lock::MutexCreate(m_mutex); }
    virtual ~ThreadSafeQueue() { Lock::MutexDestroy(m_mutex); }
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    /// Appends a copy of value at the back.
    virtual void Push(const T& value)
    {
        Hold hold(m_mutex);
        m_items.push_back(value);
        m_count.store(m_items.size(), std::memory_order_release);
    }

    /// The oldest element. The queue must not be empty.
    virtual T& Front()
    {
        Hold hold(m_mutex);
        QVN_ASSERT(!m_items.empty());
        if (m_items.empty())
            Quorvane::Debug::Fatal("ThreadSafeQueue: Front of an empty queue\n");
        return m_items.front();
    }

    /// Moves the oldest element into out and removes it; false (out
    /// unchanged) when the queue is empty.
    virtual bool Pop(T& out)
    {
        Hold hold(m_mutex);
        return PopNoLock(out);
    }

    /// Removes the oldest element; false when the queue is empty.
    virtual bool Pop()
    {
        Hold hold(m_mutex);
        return PopNoLock();
    }

    /// As Pop, without taking the mutex.
    bool PopNoLock(T& out)
    {
        if (m_items.empty())
            return false;
        out = std::move(m_items.front());
        m_items.pop_front();
        m_count.store(m_items.size(), std::memory_order_release);
        return true;
    }

    /// As Pop, without taking the mutex.
    bool PopNoLock()
    {
        if (m_items.empty())
            return false;
        m_items.pop_front();
        m_count.store(m_items.size(), std::memory_order_release);
        return true;
    }

    /// Removes every element.
    void Clear()
    {
        Hold hold(m_mutex);
        m_items.clear();
        m_count.store(0, std::memory_order_release);
    }

    /// True when no element is queued (a snapshot when other threads push or
    /// pop; exact under the mutex). Without the mutex, so that threads that
    /// watch a queue do not hold up those that fill it.
    bool IsEmpty() const { return m_count.load(std::memory_order_acquire) == 0; }

    /// The number of queued elements (a snapshot, as IsEmpty).
    size_t Size() const { return m_count.load(std::memory_order_acquire); }

    /// The queue's mutex, for callers that use the NoLock forms.
    Lock::Mutex& GetMutex() { return m_mutex; }

private:
    using Hold = Lock::MutexHold;

    Lock::Mutex m_mutex;
    std::deque<T> m_items;
    /// m_items.size(), stored under the mutex after every change.
    std::atomic<size_t> m_count{0};
};
} // namespace Quorvane::Util
