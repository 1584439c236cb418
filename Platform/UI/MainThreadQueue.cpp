/*
 * Hands closures from any thread to one main thread through a single mutex-guarded queue. Post
 * appends and signals; Drain and RunUntil pull from the front through Take and run each closure
 * after the lock is released, so a closure may itself post. PostAndWait blocks its caller until a
 * Drain or RunUntil elsewhere has run the closure.
 */
#include "Platform/UI/MainThreadQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace MainThread
{
namespace
{
struct Queue
{
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> work;
    // Until SetMainThread is called, this is whichever thread first reached TheQueue, because the
    // queue is built on that first call.
    std::atomic<std::thread::id> mainThread{std::this_thread::get_id()};
};

Queue& TheQueue()
{
    static Queue s_queue;
    return s_queue;
}

/// Takes the next piece of work, waiting at most until deadline.
bool Take(std::function<void()>& work, std::chrono::steady_clock::time_point deadline)
{
    Queue& queue = TheQueue();
    std::unique_lock<std::mutex> hold(queue.mutex);
    // The predicate is tested before any waiting, so a deadline already reached still yields
    // queued work and fails only on an empty queue; Drain relies on this.
    if (!queue.posted.wait_until(hold, deadline, [&queue] { return !queue.work.empty(); }))
        return false;
    work = std::move(queue.work.front());
    queue.work.pop_front();
    return true;
}
} // namespace

void SetMainThread()
{
    TheQueue().mainThread.store(std::this_thread::get_id());
}

bool IsMainThread()
{
    return TheQueue().mainThread.load() == std::this_thread::get_id();
}

void Post(std::function<void()> work)
{
    Queue& queue = TheQueue();
    {
        const std::lock_guard<std::mutex> hold(queue.mutex);
        queue.work.push_back(std::move(work));
    }
    queue.posted.notify_all();
}

void PostAndWait(std::function<void()> work)
{
    if (IsMainThread())
    {
        work();
        return;
    }
    struct Done
    {
        std::mutex mutex;
        std::condition_variable ran;
        bool done = false;
    };
    // Shared with the closure because the waiter can see done and return before notify_all has
    // run.
    auto done = std::make_shared<Done>();
    Post(
        [work = std::move(work), done]
        {
            work();
            {
                const std::lock_guard<std::mutex> hold(done->mutex);
                done->done = true;
            }
            done->ran.notify_all();
        });
    std::unique_lock<std::mutex> hold(done->mutex);
    done->ran.wait(hold, [&done] { return done->done; });
}

int Drain()
{
    int ran = 0;
    std::function<void()> work;
    while (Take(work, std::chrono::steady_clock::now()))
    {
        work();
        ++ran;
    }
    return ran;
}

bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    // With a limit of 25 ms and nothing posted, the waits end at about 10, 20 and 25 ms, and
    // done() gets a last look.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        std::function<void()> work;
        // Wake now and then to look at done() even when nothing is posted.
        const auto next =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        if (Take(work, next))
            work();
        else if (std::chrono::steady_clock::now() >= deadline)
            return done();
    }
    return true;
}
} // namespace MainThread
