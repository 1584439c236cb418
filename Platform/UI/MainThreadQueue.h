// The main-thread queue: work that other threads hand to the main thread,
// run there in the order posted by whatever loop the front end runs (the
// GLib main context, or the headless loop). A waiting post runs at once
// when it is made on the main thread, so the main thread never waits for
// itself.
#pragma once

#include <chrono>
#include <functional>

namespace MainThread
{
/// Makes the calling thread the main thread (the application's start-up,
/// and tests).
void SetMainThread();
bool IsMainThread();

/// Queues work for the main thread and returns at once; on the main thread
/// it is queued too, behind what is already there.
void Post(std::function<void()> work);
/// Runs work on the main thread and returns when it has run: at once when
/// called there.
void PostAndWait(std::function<void()> work);

/// Runs the queued work on the main thread, in order, including work that
/// is posted meanwhile, until the queue is empty; returns how much ran.
int Drain();
/// Runs queued work as it comes until done() is true or the time is up;
/// true when done() became true. Main thread only.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
} // namespace MainThread
