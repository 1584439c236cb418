// Small helpers shared by the Lock module's tests.
#pragma once

#include "Quorvane/Debug.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace LockTest
{
/// Collects the expressions of failed assertions while it lives, instead of
/// letting the default handler end the process. Single-threaded use only.
class AssertCatcher
{
public:
    AssertCatcher()
    {
        s_seen.clear();
        Quorvane::Debug::SetAssertHandler(&Record);
    }
    ~AssertCatcher() { Quorvane::Debug::SetAssertHandler(&Quorvane::Debug::DefaultCallback); }
    AssertCatcher(const AssertCatcher&) = delete;
    AssertCatcher& operator=(const AssertCatcher&) = delete;

    /// The expressions seen so far, oldest first; cleared by Take.
    std::vector<std::string> Take()
    {
        std::vector<std::string> seen;
        seen.swap(s_seen);
        return seen;
    }

private:
    static void Record(const char* expr, const char*, const char*, unsigned int)
    {
        s_seen.emplace_back(expr != nullptr ? expr : "");
    }
    static inline std::vector<std::string> s_seen;
};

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
