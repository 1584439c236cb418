// The file module's registrars with the module registry. The core's static
// initialiser defines one InodeUse and then one FileUse; without them the
// first file call registers both modules itself.
#pragma once

#include "Quorvane/Using.h"

namespace System_File
{
/// Frees the path-to-key map (the shutdown procedure of "Quorvane::Inode").
void FreeInodeMap();

/// Registers "Quorvane::File" and "Quorvane::Inode" with the module registry
/// when the static registrars below have not; called once by the first file call.
void EnsureModulesRegistered();

/// The static registrar of "Quorvane::Inode": one use, the procedure that
/// frees the key map, File depending on Inode and Inode on Memory.
class InodeUse : public Quorvane::Using::ScopedUse
{
public:
    InodeUse();
};

/// The static registrar of "Quorvane::File": one use with the procedure
/// System_File::Shutdown, depending on Memory and ThreadLocalStorage.
class FileUse : public Quorvane::Using::ScopedUse
{
public:
    FileUse();
};
} // namespace System_File
