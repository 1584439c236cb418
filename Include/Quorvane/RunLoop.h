// The core's run loop: one thread's queue of posted calls, timers and
// descriptor watches, run by that thread.
//
// A loop belongs to one thread (the main loop to the main thread, any other
// loop to the thread that made it); only that thread runs it, with Run or
// RunOnce. Every other operation may be called from any thread and wakes the
// loop when it waits. Calls, timers and watches run on the loop's thread,
// one at a time, with no lock of the loop held, so they may post, add and
// remove freely (also their own timer or watch).
//
// Posted calls run in the order they were posted (two threads' posts in the
// order the loop received them). A pass of RunOnce runs the calls that were
// queued when it began; calls posted meanwhile wait for the next pass, so a
// call that posts itself again cannot starve timers and watches.
#pragma once

#include "Quorvane/Types.h"

#include <functional>
#include <memory>

namespace Quorvane::RunLoop
{
/// A posted call or a timer's call.
using Call = std::function<void()>;

/// Watch events: asked for in AddWatch, reported to the watch's call. Error
/// and HangUp are only reported, whatever was asked for.
enum WatchEvent : unsigned
{
    k_Readable = 1,
    k_Writable = 2,
    k_Error = 4,
    k_HangUp = 8,
};

/// A watch's call: the descriptor and the events that are ready.
using WatchCall = std::function<void(int fd, unsigned events)>;

/// Handles of timers and watches; 0 is never a valid handle.
using TimerID = uint64;
using WatchID = uint64;

class Loop
{
public:
    /// A loop that belongs to the calling thread.
    Loop();
    /// Drops what is still queued without running it; waiters of PostAndWait
    /// return false. No thread may be running or using the loop meanwhile.
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    /// Queues call to run on the loop's thread.
    void Post(Call call);
    /// Runs call on the loop's thread and returns when it has run: at once
    /// (without queueing) when called on the loop's thread, otherwise queued
    /// in order with the posted calls while the caller waits. True when the
    /// call ran; false when the loop was destroyed before it could.
    bool PostAndWait(Call call);

    /// Runs call once after the given milliseconds, or every so many
    /// milliseconds when repeat is set (0 with repeat counts as 1). Timers
    /// that come due in the same pass run in the order of their due times.
    TimerID AddTimer(uint32 milliseconds, Call call, bool repeat = false);
    /// Stops the timer; false when it is unknown (or a one-shot timer that
    /// has fired). Cancelled on the loop's thread, the timer never runs again.
    bool CancelTimer(TimerID timer);

    /// Watches the descriptor for the events (k_Readable, k_Writable or both;
    /// none watches only for errors). The call runs in every pass in which an
    /// event is ready: watches are level-triggered. The loop never closes fd.
    WatchID AddWatch(int fd, unsigned events, WatchCall call);
    /// Changes the events a watch asks for; false for an unknown watch.
    bool ChangeWatch(WatchID watch, unsigned events);
    /// Ends the watch; false when it is unknown. Removed on the loop's thread,
    /// its call never runs again, also not later in the same pass.
    bool RemoveWatch(WatchID watch);

    /// One pass: waits until something is due (a posted call, a timer or a
    /// ready watch), at most timeoutMilliseconds (-1: without limit, 0: no
    /// wait), then runs the posted calls queued so far, the timers that are
    /// due and the calls of the ready watches. True when it ran anything;
    /// false when the time ran out first, or Quit ended the wait. Only on the
    /// loop's thread.
    bool RunOnce(int32 timeoutMilliseconds);
    /// Runs passes until Quit. Only on the loop's thread.
    void Run();
    /// Makes the running (or the next) Run return after its current pass.
    void Quit();

    /// True on the thread the loop belongs to.
    bool IsLoopThread() const;

private:
    friend Loop& MainLoop();
    /// A loop of the main thread, whichever thread makes it.
    struct MainThreadTag
    {
    };
    explicit Loop(MainThreadTag);
    /// One wait and what is due after it; true when it ran anything.
    bool Pass(int32 timeoutMilliseconds);
    /// Ends a wait of the loop's thread; nothing on that thread itself.
    void WakeFromOutside();

    struct State;
    std::unique_ptr<State> m_state;
};

/// The main thread's loop, made on first use from any thread. It lives until
/// the process ends. A program that uses the core's asynchronous services
/// keeps it running on the main thread (or pumps it with RunOnce).
Loop& MainLoop();
} // namespace Quorvane::RunLoop
