// Finder information and resource forks on Linux: an AppleDouble sidecar
// "._<name>" beside the data file, the public format that stores both on
// file systems without forks. Entry 9 holds the 32 bytes of Finder
// information, entry 2 the resource fork; the fork is kept last so that it
// can grow without moving anything.
//
// The sidecar's name is predictable, so it is opened without following a
// link and refused unless it is a regular file; a new sidecar takes the data
// file's mode. A sidecar in another layout is read as it is and rewritten in
// this layout before it is changed. Every call reports failure with false
// and an errno value; damaged sidecars give EILSEQ.
#pragma once

#include "Quorvane/Types.h"

#include <array>
#include <string>
#include <vector>

namespace AppleDouble
{
/// Finder information: type (4), creator (4), flags (2), location (4),
/// folder (2), then 16 bytes of extended information.
using FinderInfo = std::array<Quorvane::uint8, 32>;

constexpr Quorvane::uint32 k_entryResourceFork = 2;
constexpr Quorvane::uint32 k_entryFinderInfo = 9;

/// The sidecar path of a data file (native form): "dir/._name".
std::string SidecarPath(const std::string& path);
/// Whether a file name (not a path) is a sidecar's: it begins with "._".
bool IsSidecarName(const char* name);

/// The Finder information of path; all zero when it has no sidecar.
bool ReadFinderInfo(const std::string& path, FinderInfo& info, int& error);
/// Replaces the Finder information of path, making the sidecar when needed.
bool WriteFinderInfo(const std::string& path, const FinderInfo& info, int& error);

/// The resource fork of one data file, open for reading (and writing).
class Fork
{
public:
    Fork() = default;
    ~Fork();
    Fork(const Fork&) = delete;
    Fork& operator=(const Fork&) = delete;

    /// Opens the fork of the existing data file at path; with write, the
    /// sidecar is made when missing, and opening fails when it cannot be
    /// written.
    bool Open(const std::string& path, bool write, int& error);
    bool IsOpen() const { return m_open; }
    bool Writable() const { return m_writable; }
    /// Reads count bytes at position of the fork; false when fewer are there.
    bool Read(Quorvane::uint64 position, void* buffer, Quorvane::uint32 count, int& error);
    /// Writes count bytes at position of the fork, growing it.
    bool Write(Quorvane::uint64 position, const void* data, Quorvane::uint32 count, int& error);
    Quorvane::uint64 Size() const { return m_length; }
    bool SetSize(Quorvane::uint64 size, int& error);
    /// Closes the sidecar; false when it could not be closed cleanly.
    bool Close(int& error);

private:
    bool StoreLength(Quorvane::uint64 length, int& error);

    int m_fd = -1;
    bool m_open = false;
    bool m_writable = false;
    Quorvane::uint64 m_offset = 0;
    Quorvane::uint64 m_length = 0;
};
} // namespace AppleDouble
