// The archive library's list of open archives, its handles, error codes and
// the library frame.
// Callers include Quorvane/Kavra.h, which includes this header.
#pragma once

#include "Quorvane/ErrorStack.h"
#include "Quorvane/Kavra_Compression.h"
#include "Quorvane/Types.h"
#include "Quorvane/Util/Crypto.h"

// ==========================================================================
// The archive list, handles and the library frame.

namespace System_SFile
{
struct ARCHIVEREC;
} // namespace System_SFile

namespace Quorvane::File
{
struct StreamRecord;
} // namespace Quorvane::File

namespace Quorvane::Kavra
{
struct KvaHandleRecord;

/// The library's error codes (SFileGetLastError).
enum ErrorCode : uint32
{
    SFILE_NO_ERROR = 0,
    /// Archive or file not found.
    SFILE_ERROR_FILE_NOT_FOUND = 2,
    /// The container file exists but could not be opened (no error-stack text).
    SFILE_ERROR_CANNOT_OPEN = 5,
    /// A handle that is not in the archive list, or a bad file handle in copying.
    SFILE_ERROR_INVALID_HANDLE = 6,
    /// A read returned fewer bytes than asked (no error-stack text).
    SFILE_ERROR_HANDLE_EOF = 38,
    SFILE_ERROR_INVALID_PARAMETER = 87,
    /// Reading or writing the container file failed.
    SFILE_ERROR_FILE_IO_ERROR = 104,
    /// No valid archive header.
    SFILE_ERROR_NOT_ARCHIVE = 108,
    /// Bad parameters for archive creation.
    SFILE_ERROR_INVALID_PARAMETERS = 110,
    /// The base path was refused.
    SFILE_ERROR_BAD_PATHNAME = 161,
    /// A file cannot be created, opened or copied in the requested form.
    SFILE_ERROR_FILE_INVALID = 1006,
    /// An archive signature check failed.
    SFILE_ERROR_NOT_AUTHENTICATED = 1244,
    SFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001,
    SFILE_ERROR_COPY_READ_FAILED = 2002,
    SFILE_ERROR_COPY_WRITE_FAILED = 2003,
    SFILE_ERROR_COPY_CLOSE_FAILED = 2004,
};

/// The symbolic name of a code ("SFILE_ERROR_FILE_NOT_FOUND"); "" for codes
/// without one.
const char* ErrorCodeName(ErrorCode code);

/// Error-stack category of the library's texts.
constexpr int k_errorCategory = Quorvane::Debug::k_categoryKavra;

/// Archive open flags.
constexpr uint32 SFILE_ARCHIVE_HEADER_AT_START = 0x08;
constexpr uint32 SFILE_ARCHIVE_WRITE_PERMISSION = 0x10;
constexpr uint32 SFILE_ARCHIVE_LAST_HEADER = 0x20;
constexpr uint32 SFILE_ARCHIVE_PACKED_MD5 = 0x40;
constexpr uint32 SFILE_ARCHIVE_PACKED_CRC = 0x80;
constexpr uint32 SFILE_ARCHIVE_PACKED_TIME = 0x100;
constexpr uint32 SFILE_ARCHIVE_PACKED_MD5CHECK = 0x200;
constexpr uint32 SFILE_ARCHIVE_BITPACKED = 0x400;
constexpr uint32 SFILE_ARCHIVE_LOAD_TABLES = 0x800;
constexpr uint32 SFILE_ARCHIVE_PACKED_DELTA = 0x1000;
/// Files stored as patches read and size as their patch bytes instead of the
/// file they rebuild.
constexpr uint32 SFILE_ARCHIVE_DELTA_AS_PATCH = 0x2000;
/// The installer's build: a write of changes leaves the container's size as it is.
constexpr uint32 SFILE_ARCHIVE_KEEP_CONTAINER_SIZE = 0x4000;

/// File open flags (lookups and opens of files).
constexpr uint32 SFILE_OPEN_DISK_FIRST = 0x1;
constexpr uint32 SFILE_OPEN_DISK_FLATTENED = 0x2;
constexpr uint32 SFILE_OPEN_WRITE = 0x4;
constexpr uint32 SFILE_OPEN_DISK_ONLY = 0x8;
constexpr uint32 SFILE_OPEN_ANY_ARCHIVE = 0x10;
constexpr uint32 SFILE_OPEN_LOCKED = 0x20;
constexpr uint32 SFILE_OPEN_IN_PLACE = 0x200;
constexpr uint32 SFILE_OPEN_RAW = 0x400;
constexpr uint32 SFILE_OPEN_REPAIR = 0x800;
constexpr uint32 SFILE_OPEN_AFTER_ARCHIVE = 0x1000;
constexpr uint32 SFILE_OPEN_RECORD_READY = 0x10000;
constexpr uint32 SFILE_OPEN_NO_PREALLOC_TABLE = 0x20000;

/// The values of the read-thread control level; the library only stores it.
enum ReadThreadControlLevel : uint32
{
    k_readThreadControlNone = 0,
};
} // namespace Quorvane::Kavra

/// The handle of an open archive: the address of its record, valid while the
/// archive is in the archive list.
using HSARCHIVE = struct HSARCHIVE__*;

/// The handle of an open file: a counted pointer to its open-file record.
/// Constructing or copying one adds a reference to the record; destroying or
/// releasing it drops one; the record is closed when the last one goes. The
/// record's counting is Quorvane::Kavra::KvaHandleRecord::Acquire and Release.
///
/// The counting members are the frame's (SFile.cpp); the file operations and
/// accessors go through the record and its I/O stack (StackedKavra_Handle.cpp).
class HSFILERecord
{
public:
    HSFILERecord() = default;
    /// Holds a new reference to record (null holds nothing).
    explicit HSFILERecord(Quorvane::Kavra::KvaHandleRecord* record);
    HSFILERecord(const HSFILERecord& other);
    /// Adds to the new record before it releases the old one.
    HSFILERecord& operator=(const HSFILERecord& other);
    ~HSFILERecord();

    /// Releases what is held and holds a new reference to record.
    void Acquire(Quorvane::Kavra::KvaHandleRecord* record);
    /// Releases the reference and forgets the record (the handle no longer
    /// holds one, whatever the count). Returns the record's remaining count
    /// (0 when none was held).
    Quorvane::int32 Release();
    /// Releases the reference and forgets the record. False when that was
    /// the last reference and closing the file failed (a file being written
    /// that could not be completed).
    bool Close();

    Quorvane::Kavra::KvaHandleRecord* Get() const { return m_record; }
    Quorvane::Kavra::KvaHandleRecord* operator->() const { return m_record; }
    explicit operator bool() const { return m_record != nullptr; }

    // File operations through the record's stack. Each fails (false, -1)
    // for a handle without record or stack.

    /// Reads count bytes at position; *read (when given) gets the bytes read.
    bool Read(void* buffer, Quorvane::int64 position, Quorvane::uint32 count, Quorvane::uint32* read) const;
    bool Write(const void* buffer, Quorvane::int64 position, Quorvane::uint32 count,
               Quorvane::uint32* written) const;
    Quorvane::int64 GetFileSize() const;
    bool SetFileSize(Quorvane::int64 size) const;
    bool Flush() const;
    /// Drops unwritten data of the layers that buffer it.
    bool Abandon() const;
    /// Stores the time in the file's block entry and the archive's table;
    /// false without an owning archive.
    bool SetFileTime(Quorvane::uint64 time) const;

    // Accessors (the value in brackets for a handle without record).

    /// The owning archive (null).
    System_SFile::ARCHIVEREC* GetOwnerArchive() const;
    /// The view the file was opened through, else the owner (null).
    HSARCHIVE GetLogicalArchive() const;
    void SetLogicalArchive(HSARCHIVE archive) const;
    /// The core file of a disk file (null).
    Quorvane::File::StreamRecord* GetFileHandle() const;
    /// The core file of the owner archive's container (null).
    Quorvane::File::StreamRecord* GetArchiveFileHandle() const;
    bool GetIsDelta() const;
    /// The name the file was opened with ("").
    const char* GetFileName() const;
    const char* GetActualName() const;
    /// Block flags (0), file time (0), stored size (-1), absolute offset in the
    /// container (0), CRC-32 (0), MD5 (all zero).
    Quorvane::uint32 GetFlags() const;
    Quorvane::uint64 GetFileTime() const;
    Quorvane::int64 GetFileCompressedSize() const;
    Quorvane::int64 GetFileStartingLocation() const;
    Quorvane::uint32 GetCrc() const;
    Quorvane::Util::Digest<16> GetMD5() const;
    /// The file position (-1) / sets it (nothing).
    Quorvane::int64 GetCursor() const;
    void SetCursor(Quorvane::int64 position) const;
    /// Reads a nested archive's data through container at base offset.
    bool SetKavraHSFile(const HSFILERecord& container, Quorvane::int64 baseOffset) const;

private:
    Quorvane::Kavra::KvaHandleRecord* m_record = nullptr;
};

// ---------------------------------------------------------------------------
// Last error (kept per thread)

void SFileSetLastError(Quorvane::Kavra::ErrorCode code);
Quorvane::Kavra::ErrorCode SFileGetLastError();

// ---------------------------------------------------------------------------
// Opening and closing archives

/// Opens the archive at path (a KVA file, or a folder standing in for an
/// archive). A relative path that does not exist is tried below the base path.
bool SFileOpenArchive(const char* path, int priority, Quorvane::uint32 flags, HSARCHIVE* archive);
/// Opens the archive inside an already open file; name is used in messages.
bool SFileOpenArchive(const HSFILERecord& container, const char* name, int priority, Quorvane::uint32 flags,
                      HSARCHIVE* archive);
/// Opens a view of a sub-folder of an open archive: every name looked up in
/// it is looked up in the parent as subpath\name.
bool SFileOpenArchiveView(HSARCHIVE parent, const char* subpath, int priority, HSARCHIVE* archive);
/// Opens the archive's user data as a file; the caller closes it.
bool SFileOpenArchiveUserData(HSARCHIVE archive, HSFILERecord** file);
/// Drops the caller's reference; the archive closes when its last holder lets go.
bool SFileCloseArchive(HSARCHIVE archive);
/// Closes without writing pending changes.
void SFileAbandonOpenArchive(HSARCHIVE archive);

/// The folder that relative archive and file names are resolved against;
/// initially the process directory. An empty path restores that; a path of
/// more than 258 characters is refused (SFILE_ERROR_BAD_PATHNAME).
bool SFileSetBasePath(const char* path);
bool SFileGetBasePath(char* buffer, Quorvane::uint32 size);

// ---------------------------------------------------------------------------
// The archive list

/// The first archive in list order whose name equals path ignoring case; no
/// reference is added, no error set.
HSARCHIVE SFileGetArchiveHandle(const char* path);
/// The first archive for null, else the one after previous (null at the end
/// or when previous is not open).
HSARCHIVE SFileEnumerateArchiveList(HSARCHIVE previous);
/// Freezes the list: handles then resolve without the archive lock, and
/// opening or closing an archive is a programming error until unlocked.
void SFileLockArchiveList();
void SFileUnlockArchiveList();

// ---------------------------------------------------------------------------
// Archive properties

bool SFileGetArchivePriority(HSARCHIVE archive, int* priority);
Quorvane::uint16 SFileGetArchiveLocale(HSARCHIVE archive);
void SFileSetArchiveLocale(HSARCHIVE archive, Quorvane::uint16 locale);
void SFileSetArchivePlatform(HSARCHIVE archive, Quorvane::uint8 platform);
void* SFileGetArchiveRefCon(HSARCHIVE archive);
void SFileSetArchiveRefCon(HSARCHIVE archive, void* refcon);
bool SFileGetChecksumFlags(HSARCHIVE archive, Quorvane::uint32* flags);
/// Only KVA_ATTRIB_CRC and KVA_ATTRIB_MD5 are meaningful; others assert and
/// are stored all the same.
bool SFileSetChecksumFlags(HSARCHIVE archive, Quorvane::uint32 flags);
void SFileSetArchiveCompressionAlgorithms(HSARCHIVE archive, Quorvane::uint32 count,
                                          const Quorvane::Kavra::CompressionAlgorithm* algorithms);
/// Enabling undoes one disabling; a disabled archive is skipped by searches.
bool SFileEnableArchive(HSARCHIVE archive, bool enable);
bool SFileGetArchiveName(HSARCHIVE archive, char* buffer, Quorvane::uint32 size);
/// Always true; *isKva tells whether the archive has a container file.
bool SFileIsArchiveKVA(HSARCHIVE archive, bool* isKva);
bool SFileIsArchiveView(HSARCHIVE archive, bool* isView);
/// A new handle with its own reference to the container file (holding null
/// for a folder archive); the caller closes it.
bool SFileGetArchiveFileHandle(HSARCHIVE archive, HSFILERecord** file);
bool SFileGetArchiveStartingLocation(HSARCHIVE archive, Quorvane::int64* start);
/// Reopens the container file's stream.
void SFileRefreshArchive(HSARCHIVE archive);

// ---------------------------------------------------------------------------
// Library switches

bool SFileEnableLoadAdditionalAttributes(bool enable);
bool SFileEnableRawRead(bool enable);
bool SFileEnableDirectAccess(Quorvane::uint32 flags);
/// Bits 0x1 and 0x2 of the direct-access flags: the open flags of a search over
/// all archives.
Quorvane::uint32 BuildDefaultOpenFlags();
void SetReadThreadControlLevel(Quorvane::Kavra::ReadThreadControlLevel level);
Quorvane::Kavra::ReadThreadControlLevel GetReadThreadControlLevel();
/// Sets the maximum of the library's distributed-task pool.
void SetMaximumDistributedTasks(int maximum);

/// Destroys the library's globals; every archive must be closed, and it must
/// be called on the main thread.
void SFileShutdown();

namespace System_KVAGlobals
{
/// The library's registrar for the core's static initialiser: uses
/// "Quorvane::Kavra" and declares its dependencies. Without one the library
/// registers itself on first use.
struct RegisterGlobalStorage
{
    RegisterGlobalStorage();
    ~RegisterGlobalStorage();
    RegisterGlobalStorage(const RegisterGlobalStorage&) = delete;
    RegisterGlobalStorage& operator=(const RegisterGlobalStorage&) = delete;
    /// The shutdown procedure of "Quorvane::Kavra": destroys the globals.
    static void Shutdown();
};
} // namespace System_KVAGlobals
