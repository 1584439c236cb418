// Alias records kept in preference values: a small record of our own that
// names a file by its absolute path, with the device and inode it had when
// the record was made.
//
// Layout (little-endian): "QVAL", version (u32, 1), device (u64), inode
// (u64), path length (u32), then the path bytes without a NUL.
//
// A record read back from a preference file is outside input: it resolves
// only to an existing absolute path, and any damage gives false.
#pragma once

#include <string>
#include <vector>

namespace Alias
{
/// The record of an existing file or folder (native path, made absolute);
/// false when the path cannot be found.
bool MakeRecord(const char* path, std::vector<unsigned char>& record);
/// The path the record names; false for a damaged record, a path that is not
/// absolute or holds a NUL, or one where nothing exists any more.
bool ResolveRecord(const void* record, size_t size, std::string& path);
} // namespace Alias
