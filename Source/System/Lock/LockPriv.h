// Private to the Lock module: the named-semaphore and timed-wait helpers that
// events, semaphores and mutexes share.
#pragma once

#include "Quorvane/Lock.h"

#include <time.h>

namespace System_Lock
{
using Quorvane::uint32;
using Quorvane::uint64;

/// The longest single timed system wait. The system's timed waits take a
/// calendar-clock deadline; waiting in slices and checking the monotonic
/// clock after each keeps a change of the calendar clock from stretching a
/// wait by more than one slice (or ending it early).
constexpr uint64 k_waitSliceNs = 100ULL * 1000000ULL;

/// A calendar-clock deadline at most one slice from now, and never beyond
/// the monotonic deadline.
timespec SliceDeadline(uint64 monotonicDeadline, uint64 now);

/// Creates a named semaphore with count 0 from the pattern and a fresh id,
/// exclusively. The name stays until DestroyNamed, so other processes can
/// open it; a taken name whose creator has died is removed and made anew.
/// On failure (after an assertion) the handle is null and the result false.
bool CreateNamedSemaphore(sem_t*& handle, uint32& id, const char* pattern);
/// Closes the handle; when this process created it, also removes its name.
void DestroyNamed(sem_t*& handle);
/// Notes an open by name of a semaphore that this process may have created,
/// so that its name stays until the last of its handles is destroyed.
void NoteOpenedByName(const sem_t* handle);
/// Replaces the clock that new ids are drawn from (null: the nanosecond
/// clock again); for tests that need a given name.
void SetIdSourceForTesting(uint32 (*source)());
/// True when the pattern formats a 32-bit id safely: exactly one d, i, o, u,
/// x or X conversion with optional flags, width and precision ("%%" aside).
bool IsValidNamePattern(const char* pattern);
/// Takes one count, waiting at most the given milliseconds; true when taken.
bool TimedWait(sem_t* handle, uint32 milliseconds);
/// Takes one count, waiting as long as it takes.
void WaitForever(sem_t* handle);
/// Adds one count.
void Post(sem_t* handle);
/// Closes the handle and clears it.
void Close(sem_t*& handle);
/// Asserts that the object was made; false for a null handle.
bool CheckHandle(const sem_t* handle);
} // namespace System_Lock
