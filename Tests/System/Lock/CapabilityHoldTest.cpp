// The annotated scoped holder: what another thread can take while it holds,
// after Unlock and after Lock, and that the end of its scope leaves the
// lock once, only when held.

#include "Quorvane/Lock.h"
#include "Quorvane/Sys/ThreadSafety.h"
#include "System/Lock/LockTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using namespace Quorvane;
using Hold = Lock::CapabilityHold<Lock::RMutex>;

/// Whether another thread can enter the lock at once (it leaves it again).
bool FreeForOtherThread(Lock::Capability<Lock::RMutex>& lock)
{
    bool entered = false;
    std::thread other(
        [&]
        {
            if (System_Lock::MutexTryEnter(lock.Native().Get()) != nullptr)
            {
                entered = true;
                Lock::MutexLeave(lock.Native().Get());
            }
        });
    other.join();
    return entered;
}

TEST(CapabilityHoldTest, UnlockAndLockGiveTheLockUpAndTakeItBack)
{
    LockTest::AssertCatcher asserts;
    Lock::Capability<Lock::RMutex> lock;
    {
        Hold hold(lock);
        EXPECT_FALSE(FreeForOtherThread(lock));
        hold.Unlock();
        EXPECT_TRUE(FreeForOtherThread(lock));
        hold.Lock();
        EXPECT_FALSE(FreeForOtherThread(lock));
    }
    EXPECT_TRUE(FreeForOtherThread(lock));
    EXPECT_TRUE(asserts.Take().empty());
}

TEST(CapabilityHoldTest, ScopeEndedWhileUnlockedLeavesNothing)
{
    LockTest::AssertCatcher asserts;
    Lock::Capability<Lock::RMutex> lock;
    lock.lock();
    {
        // Inside an outer hold of the same (recursive) lock: a second leave
        // at the scope's end would give up the outer hold too.
        Hold hold(lock);
        hold.Unlock();
    }
    EXPECT_FALSE(FreeForOtherThread(lock));
    lock.unlock();
    EXPECT_TRUE(FreeForOtherThread(lock));
    EXPECT_TRUE(asserts.Take().empty());
}
} // namespace
