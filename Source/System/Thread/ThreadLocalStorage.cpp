// Thread-local storage slots on POSIX keys, and the destructor runs for the
// main thread (which never gets the system's own run at exit).

#include "Quorvane/Debug.h"
#include "Quorvane/Thread.h"
#include "System/Thread/ThreadPriv.h"

#include <pthread.h>

namespace System_Thread
{
namespace Thread = Quorvane::Thread;

namespace
{
// The allocated slots, in allocation order.
Thread::TLSSlot* s_slotList[k_maxSlots] QVN_GUARDED_BY(SlotMutex());
int s_slotListUsed QVN_GUARDED_BY(SlotMutex()) = 0;

// Rounds of destructor runs at a thread's end: a destructor may give a slot
// a new value, which the next round destroys (the system stops after as
// many rounds).
constexpr int k_destructorRounds = 4;

// Allocates under the slot mutex; the flag is tested again there, so of two
// threads racing for one slot only the first makes a key.
bool AllocateLocked(Thread::TLSSlot& slot, Thread::TLSDestructor destructor)
{
    SlotHold hold(SlotMutex());
    if (slot.m_allocated.load(std::memory_order_acquire))
        return true;
    if (s_slotListUsed >= k_maxSlots)
    {
        QVN_ASSERT(!"failed to allocate TLS");
        return false;
    }
    if (pthread_key_create(&slot.m_key, destructor) != 0)
    {
        QVN_ASSERT(!"failed to allocate TLS");
        return false;
    }
    slot.m_destructor = destructor;
    s_slotList[s_slotListUsed++] = &slot;
    slot.m_allocated.store(true, std::memory_order_release);
    return true;
}

struct SlotCopy
{
    pthread_key_t key;
    Thread::TLSDestructor destructor;
};
} // namespace

bool AllocateSlotUnstarted(Thread::TLSSlot& slot, Thread::TLSDestructor destructor)
{
    return AllocateLocked(slot, destructor);
}

bool AllocateTLSSlot(Thread::TLSSlot& slot, Thread::TLSDestructor destructor)
{
    EnsureThreadSystem();
    return AllocateLocked(slot, destructor);
}

bool TLSSlotIsAllocated(const Thread::TLSSlot& slot)
{
    return slot.m_allocated.load(std::memory_order_acquire);
}

ThreadRecord* RecordOfThisThread()
{
    Thread::TLSSlot& slot = RecordSlot();
    if (!System_Thread::TLSSlotIsAllocated(slot))
        return nullptr;
    return static_cast<ThreadRecord*>(pthread_getspecific(slot.m_key));
}

void SetRecordOfThisThread(ThreadRecord* record)
{
    Thread::TLSSlot& slot = RecordSlot();
    if (System_Thread::TLSSlotIsAllocated(slot))
        pthread_setspecific(slot.m_key, record);
}

void RunTLSDestructors()
{
    if (!ThreadSystemStarted())
        return;
    for (int round = 0; round < k_destructorRounds; ++round)
    {
        // The destructors run on a copy of the list, without the lock: they
        // may allocate slots themselves or take locks of their own.
        SlotCopy slots[k_maxSlots];
        int count = 0;
        {
            SlotHold hold(SlotMutex());
            for (int i = 0; i < s_slotListUsed; ++i)
                if (s_slotList[i]->m_destructor != nullptr)
                    slots[count++] = {s_slotList[i]->m_key, s_slotList[i]->m_destructor};
        }
        bool ranAny = false;
        for (int i = 0; i < count; ++i)
        {
            void* value = pthread_getspecific(slots[i].key);
            if (value == nullptr)
                continue;
            // Cleared first: the thread's later code (or the system's own
            // destructor pass) must not meet the destroyed value.
            pthread_setspecific(slots[i].key, nullptr);
            slots[i].destructor(value);
            ranAny = true;
        }
        if (!ranAny)
            return;
    }
}

void RunExternalTLSDestructors()
{
    RunTLSDestructors();
}
} // namespace System_Thread

namespace Quorvane::Thread
{
bool AllocateLocalStorage(TLSSlot& slot)
{
    System_Thread::EnsureThreadSystem();
    QVN_ASSERT(!System_Thread::TLSSlotIsAllocated(slot));
    return System_Thread::AllocateLocked(slot, nullptr);
}

void FreeLocalStorage(TLSSlot& slot)
{
    QVN_ASSERT(Quorvane::Thread::TLSSlotIsAllocated(slot));
    System_Thread::SlotHold hold(System_Thread::SlotMutex());
    if (!slot.m_allocated.load(std::memory_order_acquire))
        return;
    const int err = pthread_key_delete(slot.m_key);
    QVN_ASSERT(err == 0);
    slot.m_allocated.store(false, std::memory_order_release);
    slot.m_destructor = nullptr;
    for (int i = 0; i < System_Thread::s_slotListUsed; ++i)
    {
        if (System_Thread::s_slotList[i] == &slot)
        {
            System_Thread::s_slotList[i] = System_Thread::s_slotList[--System_Thread::s_slotListUsed];
            return;
        }
    }
    QVN_ASSERT(!"Thread-local storage slot wasn't in our slot list");
}

void* GetLocalStorage(TLSSlot& slot)
{
    QVN_ASSERT(Quorvane::Thread::TLSSlotIsAllocated(slot));
    if (!TLSSlotIsAllocated(slot))
        return nullptr;
    return pthread_getspecific(slot.m_key);
}

void SetLocalStorage(TLSSlot& slot, void* value)
{
    QVN_ASSERT(Quorvane::Thread::TLSSlotIsAllocated(slot));
    if (!TLSSlotIsAllocated(slot))
        return;
    const int err = pthread_setspecific(slot.m_key, value);
    QVN_ASSERT(err == 0);
}

void* RegisterLocalStorage(TLSSlot& slot, void* (*create)(void* parameter), void* parameter,
                           TLSDestructor destroy)
{
    if (TLSSlotIsAllocated(slot))
    {
        if (void* value = pthread_getspecific(slot.m_key))
            return value;
    }
    else if (!System_Thread::AllocateTLSSlot(slot, destroy))
    {
        QVN_ASSERT(!"Unable to allocate thread-local storage");
        return nullptr;
    }
    void* value = create != nullptr ? create(parameter) : nullptr;
    QVN_ASSERT(value != NULL); // NOLINT(modernize-use-nullptr): the assertion's text names NULL
    if (value != nullptr)
        SetLocalStorage(slot, value);
    return value;
}

bool UnregisterLocalStorage(TLSSlot& slot)
{
    if (!TLSSlotIsAllocated(slot))
        return true;
    void* value = pthread_getspecific(slot.m_key);
    if (value != nullptr)
    {
        pthread_setspecific(slot.m_key, nullptr);
        if (slot.m_destructor != nullptr)
            slot.m_destructor(value);
    }
    return true;
}

bool TLSSlotIsAllocated(const TLSSlot& slot)
{
    return System_Thread::TLSSlotIsAllocated(slot);
}
} // namespace Quorvane::Thread
