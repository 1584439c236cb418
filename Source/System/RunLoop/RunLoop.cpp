// The core's run loop on Linux: a poll(2) loop with an eventfd for wake-ups.
//
// All shared state sits behind one mutex that is never held while a call,
// a timer or a watch runs. Each pass works on a snapshot taken under the
// mutex and looks every timer and watch up again just before calling it, so
// calls may add, change and remove anything (also themselves), and a nested
// RunOnce from inside a call sees a consistent loop.

#include "Quorvane/RunLoop.h"
#include "Quorvane/Sys/ThreadSafety.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Thread.h"
#include "Quorvane/Time.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Quorvane::RunLoop
{
namespace
{
// A caller of PostAndWait from another thread waits on one of these.
struct Waiter
{
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    bool m_ran = false;

    void Finish(bool ran)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finished = true;
        m_ran = ran;
        m_done.notify_all();
    }
};

struct Posted
{
    Call m_call;
    std::shared_ptr<Waiter> m_waiter;
};

struct Timer
{
    uint64 m_due;      // monotonic nanoseconds
    uint64 m_interval; // nanoseconds; 0 for a one-shot timer
    std::shared_ptr<Call> m_call;
};

struct Watch
{
    int m_fd;
    unsigned m_events;
    std::shared_ptr<WatchCall> m_call;
};

constexpr uint64 k_nanosecondsPerMillisecond = 1000000;

short PollEvents(unsigned events)
{
    short result = 0;
    if (events & k_Readable)
        result |= POLLIN;
    if (events & k_Writable)
        result |= POLLOUT;
    return result;
}

unsigned WatchEvents(short revents, unsigned asked)
{
    unsigned result = 0;
    if ((revents & POLLIN) && (asked & k_Readable))
        result |= k_Readable;
    if ((revents & POLLOUT) && (asked & k_Writable))
        result |= k_Writable;
    // A descriptor that was closed under its watch reports as an error, so
    // the owner learns of it instead of the loop spinning on it silently.
    if (revents & (POLLERR | POLLNVAL))
        result |= k_Error;
    if (revents & POLLHUP)
        result |= k_HangUp;
    return result;
}
} // namespace

struct Loop::State
{
    Quorvane::Lock::Capability<std::mutex> m_mutex;
    std::deque<Posted> m_posted QVN_GUARDED_BY(m_mutex);
    std::map<TimerID, Timer> m_timers QVN_GUARDED_BY(m_mutex);
    // (due, id): the timers in the order they come due.
    std::set<std::pair<uint64, TimerID>> m_timerOrder QVN_GUARDED_BY(m_mutex);
    std::map<WatchID, Watch> m_watches QVN_GUARDED_BY(m_mutex);
    uint64 m_nextID QVN_GUARDED_BY(m_mutex) = 1;
    bool m_quit QVN_GUARDED_BY(m_mutex) = false;

    int m_wakeFd = -1;
    bool m_mainThread = false;
    pthread_t m_owner{};

    void Wake()
    {
        const uint64_t one = 1;
        // A full counter (EAGAIN) still wakes the loop; nothing else can fail.
        [[maybe_unused]] ssize_t n = write(m_wakeFd, &one, sizeof(one));
    }

    void DrainWake()
    {
        uint64_t value;
        [[maybe_unused]] ssize_t n = read(m_wakeFd, &value, sizeof(value));
    }

    void Schedule(TimerID id, Timer& timer, uint64 due) QVN_REQUIRES(m_mutex)
    {
        m_timerOrder.erase({timer.m_due, id});
        timer.m_due = due;
        m_timerOrder.insert({due, id});
    }
};

Loop::Loop() : m_state(std::make_unique<State>())
{
    m_state->m_owner = pthread_self();
    m_state->m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    QVN_ASSERTM(m_state->m_wakeFd >= 0, "eventfd failed (errno %d)", errno);
}

Loop::Loop(MainThreadTag) : Loop()
{
    m_state->m_mainThread = true;
}

Loop::~Loop()
{
    std::deque<Posted> dropped;
    {
        Quorvane::Lock::CapabilityHold<std::mutex> lock(m_state->m_mutex);
        dropped.swap(m_state->m_posted);
    }
    for (Posted& posted : dropped)
    {
        if (posted.m_waiter)
            posted.m_waiter->Finish(false);
    }
    if (m_state->m_wakeFd >= 0)
        close(m_state->m_wakeFd);
}

bool Loop::IsLoopThread() const
{
    if (m_state->m_mainThread)
        return Thread::IsMainThread();
    return pthread_equal(m_state->m_owner, pthread_self()) != 0;
}

void Loop::WakeFromOutside()
{
    // The loop's own thread is not inside poll while it runs this: the next
    // wait takes the change into account without a wake-up.
    if (!IsLoopThread())
        m_state->Wake();
}

void Loop::Post(Call call)
{
    {
        Quorvane::Lock::CapabilityHold<std::mutex> lock(m_state->m_mutex);
        m_state->m_posted.push_back(Posted{std::move(call), nullptr});
    }
    WakeFromOutside();
}

bool Loop::PostAndWait(Call call)
{
    if (IsLoopThread())
    {
        call();
        return true;
    }
    auto waiter = std::make_shared<Waiter>();
    {
        Quorvane::Lock::CapabilityHold<std::mutex> lock(m_state->m_mutex);
        m_state->m_posted.push_back(Posted{std::move(call), waiter});
    }
    WakeFromOutside();
    std::unique_lock<std::mutex> lock(waiter->m_mutex);
    waiter->m_done.wait(lock, [&] { return waiter->m_finished; });
    return waiter->m_ran;
}

TimerID Loop::AddTimer(uint32 milliseconds, Call call, bool repeat)
{
    const uint64 delay = static_cast<uint64>(milliseconds) * k_nanosecondsPerMillisecond;
    Timer timer;
    timer.m_due = Time::Nanoseconds() + delay;
    timer.m_interval = repeat ? (delay > 0 ? delay : k_nanosecondsPerMillisecond) : 0;
    timer.m_call = std::make_shared<Call>(std::move(call));
    TimerID id;
    {
        Quorvane::Lock::CapabilityHold<std::mutex> lock(m_state->m_mutex);
        id = m_state->m_nextID++;
        m_state->m_timerOrder.insert({timer.m_due, id});
        m_state->m_timers.emplace(id, std::move(timer));
    }
    WakeFromOutside();
    return id;
}

bool Loop::CancelTimer(TimerID timer)
{
    std::shared_ptr<Call> call; // destroyed outside the lock
    Quorvane::Lock::CapabilityHold<std::mutex> lock(m_state->m_mutex);
    auto it = m_state->m_timers.find(timer);
    if (it == m_state->m_timers.end())
        return false;
    m_state->m_timerOrder.erase({it->second.m_due, timer});
    call = std::move(it->second.m_call);
    m_state->m_timers.erase(it);
    return true;
}

WatchID Loop::AddWatch(int fd, unsigned events, WatchCall call)
{
    WatchID id;
    {
        Quorvane::Lock::CapabilityHold<std::mutex> lock(m_state->m_mutex);
        id = m_state->m_nextID++;
        m_state->m_watches.emplace(id, Watch{fd, events, std::make_shared<WatchCall>(std::move(call))});
    }
    WakeFromOutside();
    return id;
}

bool Loop::ChangeWatch(WatchID watch, unsigned events)
{
    {
        Quorvane::Lock::CapabilityHold<std::mutex> lock(m_state->m_mutex);
        auto it = m_state->m_watches.find(watch);
        if (it == m_state->m_watches.end())
            return false;
        it->second.m_events = events;
    }
    WakeFromOutside();
    return true;
}

bool Loop::RemoveWatch(WatchID watch)
{
    std::shared_ptr<WatchCall> call; // destroyed outside the lock
    Quorvane::Lock::CapabilityHold<std::mutex> lock(m_state->m_mutex);
    auto it = m_state->m_watches.find(watch);
    if (it == m_state->m_watches.end())
        return false;
    call = std::move(it->second.m_call);
    m_state->m_watches.erase(it);
    return true;
}

bool Loop::RunOnce(int32 timeoutMilliseconds)
{
    QVN_ASSERTM(IsLoopThread(), "a run loop runs only on its own thread");
    // A wake-up, or a timer that was due early by the rounding of the wait,
    // may end a wait with nothing to run: wait again for the time left.
    const uint64 start = Time::Nanoseconds();
    for (;;)
    {
        int32 left = timeoutMilliseconds;
        if (timeoutMilliseconds > 0)
        {
            const uint64 spent = (Time::Nanoseconds() - start) / k_nanosecondsPerMillisecond;
            left = spent >= static_cast<uint64>(timeoutMilliseconds)
                       ? 0
                       : static_cast<int32>(static_cast<uint64>(timeoutMilliseconds) - spent);
        }
        if (Pass(left))
            return true;
        if (timeoutMilliseconds == 0 || (timeoutMilliseconds > 0 && left == 0))
            return false;
        Quorvane::Lock::CapabilityHold<std::mutex> lock(m_state->m_mutex);
        if (m_state->m_quit)
            return false; // Quit's wake-up ends the wait
    }
}

bool Loop::Pass(int32 timeoutMilliseconds)
{
    State& state = *m_state;

    // Snapshot of the watches and the time to wait.
    std::vector<pollfd> fds;
    std::vector<WatchID> ids;
    int timeout = timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds;
    {
        Quorvane::Lock::CapabilityHold<std::mutex> lock(state.m_mutex);
        fds.reserve(state.m_watches.size() + 1);
        ids.reserve(state.m_watches.size());
        fds.push_back(pollfd{state.m_wakeFd, POLLIN, 0});
        for (const auto& [id, watch] : state.m_watches)
        {
            fds.push_back(pollfd{watch.m_fd, PollEvents(watch.m_events), 0});
            ids.push_back(id);
        }
        if (!state.m_posted.empty())
            timeout = 0;
        else if (!state.m_timerOrder.empty() && timeout != 0)
        {
            const uint64 now = Time::Nanoseconds();
            const uint64 due = state.m_timerOrder.begin()->first;
            // Rounded up, so the loop does not wake just before the timer.
            const uint64 wait =
                due <= now ? 0 : (due - now + k_nanosecondsPerMillisecond - 1) / k_nanosecondsPerMillisecond;
            if (timeout < 0 || wait < static_cast<uint64>(timeout))
                timeout = static_cast<int>(wait);
        }
    }

    int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0)
    {
        // EINTR: the pass goes on with nothing ready.
        for (pollfd& entry : fds)
            entry.revents = 0;
    }
    if (fds[0].revents & POLLIN)
        state.DrainWake();

    bool ran = false;

    // Posted calls queued before this point, in order.
    std::deque<Posted> posted;
    {
        Quorvane::Lock::CapabilityHold<std::mutex> lock(state.m_mutex);
        posted.swap(state.m_posted);
    }
    for (Posted& entry : posted)
    {
        entry.m_call();
        entry.m_call = nullptr;
        if (entry.m_waiter)
            entry.m_waiter->Finish(true);
        ran = true;
    }

    // Timers that are due now, in the order of their due times.
    std::vector<TimerID> due;
    {
        Quorvane::Lock::CapabilityHold<std::mutex> lock(state.m_mutex);
        const uint64 now = Time::Nanoseconds();
        for (const auto& [when, id] : state.m_timerOrder)
        {
            if (when > now)
                break;
            due.push_back(id);
        }
    }
    for (TimerID id : due)
    {
        std::shared_ptr<Call> call;
        {
            Quorvane::Lock::CapabilityHold<std::mutex> lock(state.m_mutex);
            auto it = state.m_timers.find(id);
            if (it == state.m_timers.end())
                continue; // cancelled by an earlier call of this pass
            call = it->second.m_call;
            if (it->second.m_interval == 0)
            {
                state.m_timerOrder.erase({it->second.m_due, id});
                state.m_timers.erase(it);
            }
            else
            {
                const uint64 now = Time::Nanoseconds();
                uint64 next = it->second.m_due + it->second.m_interval;
                if (next <= now)
                    next = now + it->second.m_interval; // fell behind: no burst of catch-up calls
                state.Schedule(id, it->second, next);
            }
        }
        (*call)();
        ran = true;
    }

    // Watches that are ready.
    for (size_t i = 1; ready > 0 && i < fds.size(); ++i)
    {
        if (fds[i].revents == 0)
            continue;
        std::shared_ptr<WatchCall> call;
        unsigned events;
        {
            Quorvane::Lock::CapabilityHold<std::mutex> lock(state.m_mutex);
            auto it = state.m_watches.find(ids[i - 1]);
            if (it == state.m_watches.end() || it->second.m_fd != fds[i].fd)
                continue; // removed by an earlier call of this pass
            events = WatchEvents(fds[i].revents, it->second.m_events);
            call = it->second.m_call;
        }
        if (events == 0)
            continue;
        (*call)(fds[i].fd, events);
        ran = true;
    }
    return ran;
}

void Loop::Run()
{
    for (;;)
    {
        {
            Quorvane::Lock::CapabilityHold<std::mutex> lock(m_state->m_mutex);
            if (m_state->m_quit)
            {
                m_state->m_quit = false;
                return;
            }
        }
        RunOnce(-1);
    }
}

void Loop::Quit()
{
    {
        Quorvane::Lock::CapabilityHold<std::mutex> lock(m_state->m_mutex);
        m_state->m_quit = true;
    }
    WakeFromOutside();
}

Loop& MainLoop()
{
    // Never destroyed: other static objects may still post while the
    // process shuts down.
    static Loop* const s_main = new Loop(Loop::MainThreadTag{});
    return *s_main;
}
} // namespace Quorvane::RunLoop
