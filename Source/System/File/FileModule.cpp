// The file module's place in the module registry. The core's static
// initialiser defines one InodeUse and one FileUse; a program whose
// initialiser lacks them still gets both registered by its first file call.

#include "System/File/FilePriv.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace System_File
{
namespace
{
std::atomic<bool> s_registered{false};
std::once_flag s_lazyOnce;
InodeUse* s_lazyInode = nullptr;
FileUse* s_lazyFile = nullptr;

void ShutdownFileModule()
{
    Shutdown();
}

void ReleaseLazyUses()
{
    delete s_lazyFile;
    s_lazyFile = nullptr;
    delete s_lazyInode;
    s_lazyInode = nullptr;
}
} // namespace

InodeUse::InodeUse() : ScopedUse("Quorvane::Inode", &FreeInodeMap)
{
    Quorvane::Using::DependsOn("Quorvane::File", "Quorvane::Inode");
    Quorvane::Using::DependsOn("Quorvane::Inode", "Quorvane::Memory");
    s_registered.store(true);
}

FileUse::FileUse() : ScopedUse("Quorvane::File", &ShutdownFileModule)
{
    Quorvane::Using::DependsOn("Quorvane::File", "Quorvane::Memory");
    Quorvane::Using::DependsOn("Quorvane::File", "Quorvane::ThreadLocalStorage");
    s_registered.store(true);
}

void EnsureModulesRegistered()
{
    std::call_once(s_lazyOnce,
                   []
                   {
                       if (s_registered.load())
                           return;
                       s_lazyInode = new InodeUse;
                       s_lazyFile = new FileUse;
                       // Handlers registered now run before the static objects are
                       // destroyed, so these uses end first, as static ones would.
                       std::atexit(ReleaseLazyUses);
                   });
}
} // namespace System_File
