// The lock layer, always the top of its stack: one recursive mutex per open
// file around every operation except open and close, so one handle may be
// used from several threads.
#include "Packages/Kavra/KavraStacksPriv.h"

#include "Quorvane/Lock.h"

#include <new>

namespace System_Kavra
{
namespace
{
Quorvane::Lock::RMutex* LockOf(KvaHandleRecord* record)
{
    return static_cast<Quorvane::Lock::RMutex*>(record->m_lock);
}

/// Leaves the mutex however the operation below ends.
class Hold
{
public:
    explicit Hold(Quorvane::Lock::RMutex* mutex) : m_mutex(mutex)
    {
        if (m_mutex != nullptr)
            Quorvane::Lock::MutexEnter(*m_mutex);
    }
    ~Hold()
    {
        if (m_mutex != nullptr)
            Quorvane::Lock::MutexLeave(*m_mutex);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    Quorvane::Lock::RMutex* m_mutex;
};

bool lock_open(Kvasystem* layer, KvaParams* params)
{
    if (!PassDown(layer, params))
        return false;
    params->record->m_lock = new Quorvane::Lock::RMutex();
    return true;
}

bool lock_close(Kvasystem* layer, KvaParams* params)
{
    // Nobody else may use a file that is being closed, so close runs unlocked.
    const bool closed = PassDown(layer, params);
    delete LockOf(params->record);
    params->record->m_lock = nullptr;
    return closed;
}

bool lock_operation(Kvasystem* layer, KvaParams* params)
{
    Hold hold(LockOf(params->record));
    return PassDown(layer, params);
}
} // namespace

Kvasystem s_lockstack = {
    Quorvane::Kavra::STACK_LOCK,
    nullptr,
    lock_open,
    lock_close,
    lock_operation, // read
    lock_operation, // write
    lock_operation, // flush
    lock_operation, // getfilesize
    lock_operation, // setfilesize
    lock_operation, // setposition
    lock_operation, // reload
    lock_operation, // abandon
};
} // namespace System_Kavra
