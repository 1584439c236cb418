#include "Platform/UI/MainThreadQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
TEST(ThreadedMainThreadQueueTest, WorkRunsOnTheMainThreadInOrder)
{
    MainThread::SetMainThread();
    std::mutex mutex;
    std::vector<std::string> ran;
    const auto note = [&](const std::string& what)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        ran.push_back(what + (MainThread::IsMainThread() ? "" : " elsewhere"));
    };
    std::atomic<bool> waited{false};
    std::thread worker(
        [&]
        {
            MainThread::Post([&] { note("first"); });
            MainThread::PostAndWait([&] { note("second"); });
            // The waiting post has run by the time it returns.
            waited.store(true);
            MainThread::Post([&] { note("third"); });
        });
    EXPECT_TRUE(MainThread::RunUntil([&] { return waited.load(); }, std::chrono::seconds(20)));
    worker.join();
    MainThread::Drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));

    // On the main thread a waiting post runs at once, ahead of what is
    // queued; a plain post waits its turn.
    ran.clear();
    MainThread::Post([&] { note("queued"); });
    MainThread::PostAndWait([&] { note("at once"); });
    EXPECT_EQ(ran, (std::vector<std::string>{"at once"}));
    EXPECT_EQ(MainThread::Drain(), 1);
    EXPECT_EQ(ran, (std::vector<std::string>{"at once", "queued"}));
    EXPECT_FALSE(MainThread::RunUntil([] { return false; }, std::chrono::milliseconds(20)));
}
} // namespace
