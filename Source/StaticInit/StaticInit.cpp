// The core's static initialiser. The objects below are constructed in the
// order they are defined here and destroyed in reverse at exit; their uses
// and dependencies give the core modules their start-up and shutdown order.
// This file is linked into every program directly (not through the static
// library), so none of these registrars can be dropped by the linker.

#include "Quorvane/Kavra.h"
#include "Quorvane/Memory.h"
#include "Quorvane/Thread.h"
#include "Quorvane/Using.h"
#include "System/File/FilePriv.h"
#include "System/Log/LogPriv.h"
#include "System/Process/ArgumentPassingPriv.h"

namespace System_KVAGlobals
{
/// The archive library: its globals shut down before the file-system stack,
/// and stopping this use last at exit starts the final shutdown cascade.
RegisterGlobalStorage UsingKavraGlobals;
} // namespace System_KVAGlobals

namespace System_File
{
/// The path-to-inode cache, then the file module and its layer stack.
InodeUse UsingInode;
FileUse UsingFile;
} // namespace System_File

namespace System_Log
{
/// The log: flushed and closed while files, threads and memory still work.
LogUse UsingLog;
} // namespace System_Log

namespace System_Memory
{
Quorvane::Using::ScopedUse UsingMemory("Quorvane::Memory", Quorvane::Memory::Shutdown);
} // namespace System_Memory

namespace System_ArgumentPassing
{
/// Looks up the application-open call; no registry entry.
ImportSymbols importSymbols;
} // namespace System_ArgumentPassing

namespace System_Thread
{
/// The thread module: its use and shutdown procedure, its dependencies, and
/// the thread system, started here so that the main thread is known first.
struct UsingThreadModule : Quorvane::Using::ScopedUse
{
    UsingThreadModule() : ScopedUse("Quorvane::Thread", ShutdownThreadSystem)
    {
        Quorvane::Using::DependsOn("Quorvane::Thread", "Quorvane::Memory");
        Quorvane::Using::DependsOn("Quorvane::ThreadLocalStorage", "Quorvane::Thread");
        InitThreadSystem();
    }
};
UsingThreadModule UsingThread;

/// Destroys the main thread's thread-local objects when thread-local storage
/// shuts down at exit, before the thread module does.
Quorvane::Using::ScopedUse RunTLSDestructorsOnMainThread("Quorvane::ThreadLocalStorage",
                                                         RunExternalTLSDestructors);
} // namespace System_Thread

namespace System_Using
{
/// Holds the program's global use: the file and memory modules outlive it.
struct GlobalUse
{
    GlobalUse()
    {
        Quorvane::Using::StartUsing("Quorvane::Using::GlobalUse");
        Quorvane::Using::DependsOn("Quorvane::Using::GlobalUse", "Quorvane::File");
        Quorvane::Using::DependsOn("Quorvane::Using::GlobalUse", "Quorvane::Memory");
    }
    ~GlobalUse() { Quorvane::Using::StopUsing("Quorvane::Using::GlobalUse"); }
};

GlobalUse GlobalUsing;
} // namespace System_Using
