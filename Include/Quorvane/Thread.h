// Threads and thread-local storage.
//
// Threads: a ThreadRecord is the handle of a thread made by the core. It is
// reference counted: Create gives one reference to the creator and one to the
// thread itself, which drops its own when it ends; whoever drops the last
// reference frees the record. Every record is listed in a process-wide
// registry that EnumerateThreads walks.
//
// Thread-local storage: a TLSSlot is one thread-local variable with an
// optional destructor, run with each thread's value when that thread ends
// (for the main thread, when the thread-local storage module shuts down at
// process exit). LocalObject<T> builds one T per thread on first access.
#pragma once

#include "Quorvane/Types.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace Quorvane::Thread
{
struct ThreadRecord;

/// A thread's function: takes the parameter given at creation and returns
/// the thread's exit code.
using ThreadFunction = uint32 (*)(void* parameter);

/// Create flag: the thread waits until Resume before calling its function.
constexpr int k_CreateSuspended = 1;

/// Scheduling priorities. Recorded by the interface; this platform never
/// applies them.
enum class EThreadPriority
{
    Lowest,
    BelowNormal,
    Normal,
    AboveNormal,
    Highest,
};

/// A processor affinity mask (two 32-bit words). Recorded, never applied.
struct Affinity
{
    uint32 m_mask[2];
};

/// Starts a thread running function(parameter), named debugName (null: no
/// name), suspended when flags holds k_CreateSuspended. stackSize 0 takes the
/// default stack size (SetDefaultStackSize, else the system's); a positive
/// size is used (raised to the system's minimum); a negative one means the
/// system's default. On success *record holds the creator's reference (drop
/// it with Close). On failure *record is null and the result false.
bool Create(ThreadFunction function, void* parameter, ThreadRecord** record, const char* debugName, int flags,
            int stackSize);
/// Starts a thread as above (not suspended, default stack) and drops the
/// creator's reference at once: the record goes away when the thread ends.
bool Create(ThreadFunction function, void* parameter, const char* debugName);

/// Drops one reference; the last one frees the record (detaching the thread
/// unless it has been waited for). True.
bool Close(ThreadRecord* record);
/// True while the thread has not ended (suspended or running).
bool Exists(ThreadRecord* record);
/// Lets a suspended thread start. True.
bool Resume(ThreadRecord* record);
/// Waits until the thread has ended. True at once when it already has;
/// false when it cannot be waited for (the main thread, the calling thread).
bool WaitForever(ThreadRecord* record);
/// Cancels the thread. False when it cannot be cancelled (no thread, or one
/// that has been waited for already).
bool Kill(ThreadRecord* record);

/// The calling thread's own record; null for a thread the core did not make
/// (other than the main thread).
ThreadRecord* CurrentPhysicalThread();
/// The logical thread: for a pool worker the record of the function it runs
/// now, otherwise the physical record.
ThreadRecord* CurrentThread();
/// True on the thread that started the thread system (the main thread).
bool IsMainThread();
/// The record's name (whole, of any length); for null the calling thread's
/// name. "" when there is none.
const char* GetDebugName(ThreadRecord* record);
/// The exit code the thread's function returned (0 until it has).
uint32 GetExitCode(ThreadRecord* record);

/// Calls callback(record, context) for each thread in the registry, in
/// address order, on a snapshot taken under the registry lock. Each record
/// holds a reference for the duration of its callback, so it stays readable
/// even when its thread ends meanwhile. No lock is held during the callbacks.
using EnumerateCallback = void (*)(ThreadRecord* record, void* context);
void EnumerateThreads(EnumerateCallback callback, void* context);

/// The stack size in bytes of threads created with stack size 0 (0: the
/// system's default).
void SetDefaultStackSize(int bytes);

/// Priorities and affinities: false, nothing changed, on this platform.
bool SetPriority(ThreadRecord* record, EThreadPriority priority);
bool GetPriority(ThreadRecord* record, EThreadPriority* priority);
bool SetAffinity(ThreadRecord* record, const Affinity& affinity);
bool GetAffinity(ThreadRecord* record, Affinity* affinity);

/// Stack-trace entry points: not kept on this platform (Get answers 0).
void SetStackTraceEntryPoint();
std::uintptr_t GetStackTraceEntryPoint();

// ---------------------------------------------------------------------------
// Thread-local storage

using TLSDestructor = void (*)(void* value);

/// One thread-local variable. Zero-initialised it is ready to be allocated,
/// so slots can be static objects used before any constructor runs.
struct TLSSlot
{
    pthread_key_t m_key{};
    TLSDestructor m_destructor{};
    std::atomic<bool> m_allocated{false};
};

/// Allocates the slot without a destructor. False (after an assertion) when
/// the system has no key left.
bool AllocateLocalStorage(TLSSlot& slot);
/// Releases an allocated slot.
void FreeLocalStorage(TLSSlot& slot);
/// The calling thread's value of an allocated slot (null until set).
void* GetLocalStorage(TLSSlot& slot);
/// Sets the calling thread's value of an allocated slot.
void SetLocalStorage(TLSSlot& slot, void* value);
/// The calling thread's value; when it has none, allocates the slot if
/// needed (with destroy as its destructor), stores create(parameter) and
/// returns it. Null when the slot cannot be allocated.
void* RegisterLocalStorage(TLSSlot& slot, void* (*create)(void* parameter), void* parameter,
                           TLSDestructor destroy);
/// Destroys the calling thread's value now, if it has one. True.
bool UnregisterLocalStorage(TLSSlot& slot);
/// True once the slot is allocated.
bool TLSSlotIsAllocated(const TLSSlot& slot);

/// One T per thread, created with `new T()` on the thread's first access and
/// deleted when the thread ends (for the main thread, at process exit).
template <class T> class LocalObject
{
public:
    constexpr LocalObject() = default;
    LocalObject(const LocalObject&) = delete;
    LocalObject& operator=(const LocalObject&) = delete;

    /// The calling thread's object (made on first access).
    T* Get() { return static_cast<T*>(RegisterLocalStorage(m_slot, &New, nullptr, &Delete)); }
    T* operator->() { return Get(); }
    T& operator*() { return *Get(); }
    /// Deletes the calling thread's object now; the next access makes a new one.
    void DeleteOnThisThread() { UnregisterLocalStorage(m_slot); }

    static void* New(void*) { return new T(); }
    static void Delete(void* object) { delete static_cast<T*>(object); }

private:
    TLSSlot m_slot;
};
} // namespace Quorvane::Thread

namespace Quorvane::Debug::Leak
{
/// The thread-record leak tracker: Add and Remove tell whether the set
/// changed; Report and Shutdown whether it was empty (Shutdown also ends it).
bool AddImpl(Quorvane::Thread::ThreadRecord** record);
bool RemoveImpl(Quorvane::Thread::ThreadRecord** record);
bool ReportImpl(Quorvane::Thread::ThreadRecord** record);
bool ShutdownImpl(Quorvane::Thread::ThreadRecord** record);
} // namespace Quorvane::Debug::Leak

namespace System_Thread
{
/// Starts the thread system (once) and records the calling thread as the
/// main thread. The core's static initialiser calls it.
void InitThreadSystem();
/// The shutdown procedure of "Quorvane::Thread": frees the main thread's
/// record, ends the thread-record leak tracker and closes the system pool.
void ShutdownThreadSystem();
/// Runs every slot's destructor on the calling thread's value (and clears it).
void RunTLSDestructors();
/// The shutdown procedure of "Quorvane::ThreadLocalStorage": the main
/// thread's thread-local objects go here.
void RunExternalTLSDestructors();
/// Allocates the slot with the destructor; true also when another thread
/// allocated it first.
bool AllocateTLSSlot(Quorvane::Thread::TLSSlot& slot, Quorvane::Thread::TLSDestructor destructor);
bool TLSSlotIsAllocated(const Quorvane::Thread::TLSSlot& slot);
/// The calling thread's stack-trace value.
void SetStackTraceEntryPointTLS(std::uintptr_t value);
std::uintptr_t GetStackTraceEntryPointTLS();
} // namespace System_Thread
