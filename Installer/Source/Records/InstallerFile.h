// The installer's handle on one file on disk or on the resource fork of a
// file. Every operation reports its outcome as an InstallerStatus whose
// message ends with the class and operation in parentheses, e.g.
// "(InstallerFile::Read)"; nothing throws.
//
// Conventions:
// - Paths may be given in script form; they are kept in native form.
// - The file counts as open exactly while its path is not empty.
// - Read and Overwrite work at the file's current position, which starts at
//   0 after Create and Open and advances with each transfer.
// - A resource fork lies in the file's AppleDouble sidecar (see
//   Platform/AppleDouble); Finder flags, type and creator too.
// - One object is used by one thread at a time.
#pragma once

#include "Engine/ByteBuffer.h"
#include "Engine/InstallerStatus.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"

#include <memory>
#include <string>

namespace AppleDouble
{
class Fork;
}

class InstallerFile
{
public:
    InstallerFile();
    /// Closes the file, dropping the result.
    ~InstallerFile();
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    bool IsOpen() const { return !m_path.empty(); }
    /// The native path, or "<unknown>" while closed.
    std::string GetPath() const;

    /// Creates the file, truncating what stands at the path, and opens it for
    /// reading and writing.
    InstallerStatus Create(const char* path);
    /// Creates a new file only: fails when anything, a link included, stands
    /// at the path. For names the installer picks itself.
    InstallerStatus CreateNew(const char* path);
    /// Opens an existing file, for reading and writing when possible, else
    /// for reading.
    InstallerStatus Open(const char* path);
    /// Opens the resource fork of an existing file, for reading and writing
    /// when possible, else for reading.
    InstallerStatus OpenRF(const char* path);
    InstallerStatus Read(Quorvane::uint32 size, void* buffer);
    InstallerStatus Overwrite(Quorvane::uint32 size, const void* data);
    /// The size; a file of 4 GiB or more gives a warning and 0xFFFFFFFF.
    InstallerStatus GetFileSize(Quorvane::uint32& size);
    InstallerStatus Resize(Quorvane::uint32 size);
    /// Moves the position to the end of the file.
    InstallerStatus SeekToEnd();
    InstallerStatus Close();
    /// Drops the handle without writing what is pending; the object stays
    /// counted as open until Close.
    InstallerStatus Abandon();
    /// Replaces the Finder flags.
    InstallerStatus SetFinderFlags(Quorvane::uint16 flags);
    /// Replaces the type and creator codes (each four characters, big-endian).
    InstallerStatus SetTypeAndCreator(Quorvane::uint32 type, Quorvane::uint32 creator);

    /// The archive-layer handle of an open data file (null for a fork).
    HSFILERecord* GetHandle() const { return m_handle; }

private:
    InstallerStatus CreateWith(const char* path, Quorvane::uint32 flags, const char* operation);
    InstallerStatus ChangeFinderInfo(const char* operation, int offset, const Quorvane::uint8* bytes,
                                     int count, bool failureIsError, int readAction, int writeAction);

    std::string m_path;
    HSFILERecord* m_handle = nullptr;
    std::unique_ptr<AppleDouble::Fork> m_fork;
    Quorvane::uint64 m_forkPosition = 0;
};

/// Reads the whole file into buffer; a failure leaves the buffer empty (a
/// failed open leaves it unchanged). Files of 4 GiB or more are refused.
InstallerStatus ReadFileContents(const char* path, ByteBuffer& buffer);
