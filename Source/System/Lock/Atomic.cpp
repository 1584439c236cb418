// Run-once initialisation and the 32-bit atomic operations.

#include "Quorvane/Lock.h"

namespace Quorvane::Lock
{
void DoOnce(DoOnceData& data, DoOnceFunction function, void* param)
{
    std::atomic_ref<uint8> done(data.m_done);
    if (done.load(std::memory_order_acquire) != 0)
        return;
    // The first caller to count itself in runs the function; everyone else
    // sleeps on the done flag until it is raised.
    if (std::atomic_ref<uint32>(data.m_count).fetch_add(1, std::memory_order_acq_rel) == 0)
    {
        function(param);
        done.store(1, std::memory_order_release);
        done.notify_all();
        return;
    }
    while (done.load(std::memory_order_acquire) == 0)
        done.wait(0, std::memory_order_acquire);
}

namespace Atomic
{
bool CompareAndSwap(int32 oldValue, int32 newValue, volatile int32* address)
{
    return __atomic_compare_exchange_n(address, &oldValue, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

int32 Increment(volatile int32* address)
{
    return __atomic_add_fetch(address, 1, __ATOMIC_SEQ_CST);
}

int32 Decrement(volatile int32* address)
{
    return __atomic_sub_fetch(address, 1, __ATOMIC_SEQ_CST);
}
} // namespace Atomic
} // namespace Quorvane::Lock
