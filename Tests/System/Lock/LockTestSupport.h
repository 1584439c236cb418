// Small helpers shared by the Lock module's tests.
#pragma once

#include "Quorvane/Debug.h"
#include "Support/TestSupport.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace LockTest
{
using AssertCatcher = QuorvaneTest::AssertRecorder;

/// Starts the threads of a test at once: each calls Wait, the test calls Open.
class StartGate
{
public:
    void Wait() const
    {
        while (!m_open.load(std::memory_order_acquire))
            std::this_thread::yield();
    }
    void Open() { m_open.store(true, std::memory_order_release); }

private:
    std::atomic<bool> m_open{false};
};
} // namespace LockTest
