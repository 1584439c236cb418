// Auto-reset events on named POSIX semaphores.

#include "Quorvane/Debug.h"
#include "Quorvane/Lock.h"
#include "System/Lock/LockPriv.h"

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace Quorvane::Lock
{
std::atomic<const char*> k_eventName{"com.quorvane.event-%08x"};
} // namespace Quorvane::Lock

namespace System_Lock
{
namespace
{
// A set drops the pending signal before it posts, so that at most one stays
// pending. Two sets running side by side could both find none and both
// post; setters of one event therefore take turns on one of these locks.
// Waiters take no lock: they only ever lower the count.
constexpr unsigned k_setLockCount = 64;
std::mutex s_setLocks[k_setLockCount];

std::mutex& SetLock(const sem_t* handle)
{
    const auto address = reinterpret_cast<std::uintptr_t>(handle);
    return s_setLocks[(address * 0x9E3779B97F4A7C15ULL) >> 58];
}
} // namespace
} // namespace System_Lock

namespace Quorvane::Lock
{
bool EventCreate(Event& event, const char* namePattern)
{
    return System_Lock::CreateNamedSemaphore(event.m_handle, event.m_id, namePattern);
}

bool EventCreate(Event& event)
{
    return EventCreate(event, k_eventName.load());
}

bool EventGet(Event& event, const char* name)
{
    if (name == nullptr)
        return false;
    sem_t* opened = sem_open(name, 0);
    if (opened == SEM_FAILED)
        return false;
    System_Lock::NoteOpenedByName(opened);
    event.m_handle = opened;
    return true;
}

void EventSet(Event& event)
{
    if (!System_Lock::CheckHandle(event.m_handle))
        return;
    std::lock_guard<std::mutex> turn(System_Lock::SetLock(event.m_handle));
    while (sem_trywait(event.m_handle) != 0 && errno == EINTR)
    {
    }
    System_Lock::Post(event.m_handle);
}

Event* EventWait(uint32 milliseconds, Event& event)
{
    if (!System_Lock::CheckHandle(event.m_handle))
        return nullptr;
    return System_Lock::TimedWait(event.m_handle, milliseconds) ? &event : nullptr;
}

void EventWaitForever(Event& event)
{
    if (System_Lock::CheckHandle(event.m_handle))
        System_Lock::WaitForever(event.m_handle);
}

void EventDestroy(Event& event)
{
    if (System_Lock::CheckHandle(event.m_handle))
        System_Lock::DestroyNamed(event.m_handle);
}
} // namespace Quorvane::Lock
