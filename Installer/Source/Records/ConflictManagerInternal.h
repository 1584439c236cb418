// Private helpers of the conflict manager's sources: key pieces, the disk
// probe that takes links as files, what each object state has at its path,
// and random numbers for unique names.
#pragma once

#include "Quorvane/Types.h"
#include "Records/ConflictManager.h"

#include <string>

namespace ConflictDetail
{
/// ASCII case-insensitive equality.
bool EqualNoCase(const std::string& a, const std::string& b);
/// The folder part of a key, its trailing '\' included; empty without one.
std::string FolderOf(const std::string& key);
/// The text after the last separator.
std::string LeafOf(const std::string& key);
/// Whether key lies below folder (folder followed by '\'), ignoring case.
bool IsBelow(const std::string& key, const std::string& folder);
/// 0 nothing, 1 a file, 2 a folder; a symbolic link is a file whatever it
/// points to, so nothing behind it is ever walked or deleted.
int Probe(const std::string& path);
/// What lies at an object's path before a pass in this state, and after it:
/// Quorvane::File::k_kindNone, k_kindFile or k_kindDirectory.
int KindBefore(ConflictManager::ObjectState state);
int KindAfter(ConflictManager::ObjectState state);
/// Whether a pass in this state changes the path (rather than finding it as
/// it is).
bool IsChange(ConflictManager::ObjectState state);
/// A random 32-bit number from the system's generator.
Quorvane::uint32 Random32();
} // namespace ConflictDetail
