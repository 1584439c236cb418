// The core file interface: opening, reading, writing and closing files, file
// information, folders, names, the working directory, whole-file loading and
// the per-thread last error of file operations.
//
// Every function fills one parameter record and hands it to the top layer of
// the file-system stack (the layer interface at the end of this header); the POSIX layer at its bottom
// talks to the system. The functions that take a `Filesystem*` call that one
// layer instead of the top. Paths may use '/' or '\\'; the POSIX layer turns
// them into the native form. The system was designed for a file system that
// ignores case: when a path is missing with its exact spelling, each missing
// component is looked up ignoring ASCII case (new names are created as given).
//
// Results are bools (or 0, null) with the reason in the calling thread's last
// error (GetLastError) and, for opens, reads and writes, on its error stack
// (Quorvane/ErrorStack.h). No function clears the last error on success.
// After the module has shut down every function fails without effect.
#pragma once

#include "Quorvane/ErrorStack.h"
#include "Quorvane/Time.h"
#include "Quorvane/Types.h"

#include <atomic>
#include <iosfwd>
#include <string>

namespace System_File::Stacked
{
struct FileParms;
} // namespace System_File::Stacked

namespace Quorvane::File
{
/// Open-mode bits of Open and Create.
namespace Mode
{
constexpr int read = 0x0001;
/// Write; a write open takes the file lock (see System_File::EnableFileLocking) unless nolock is set.
constexpr int write = 0x0002;
/// Read, and take no lock even when writing.
constexpr int nolock = 0x0004;
/// Write without a lock.
constexpr int writenolock = 0x0008;
/// Keep the file's data out of the system's cache where the system allows.
constexpr int nocache = 0x0040;
/// Delete the name right after opening; the open file stays usable.
constexpr int temporary = 0x0080;
/// Truncate to zero length.
constexpr int truncate = 0x0100;
/// Position at the end after opening.
constexpr int append = 0x0200;
/// Create, and truncate when the file exists.
constexpr int create = 0x0400;
/// Fail when the file exists.
constexpr int exclusive = 0x0800;
/// The file must exist; without this bit a missing file is created.
constexpr int mustexist = 0x1000;
/// Every sequential write goes to the end of the file, even when another
/// process appended meanwhile (log files).
constexpr int appendwrites = 0x2000;
/// Take the exclusive file lock for this open, whatever EnableFileLocking
/// says; the open fails when another open holds the lock. A request of one
/// open, so opens on other threads are not affected.
constexpr int lock = 0x4000;
} // namespace Mode

/// Error codes of the POSIX layer (other layers add their own).
namespace Error
{
constexpr int k_notFound = 2;
constexpr int k_cannotOpen = 4;
constexpr int k_nothingWritten = 6;
constexpr int k_endOfFile = 7;
constexpr int k_badArgument = 8;
constexpr int k_notSupported = 9;
/// A failed read or write: this plus the system's error number.
constexpr int k_systemBase = 100;
} // namespace Error

/// FileInfo::attributes bits.
constexpr int k_attrReadOnly = 0x01;
constexpr int k_attrFile = 0x20;
constexpr int k_attrDirectory = 0x40;

/// FileInfo::kind values.
constexpr int k_kindNone = 0;
constexpr int k_kindFile = 1;
constexpr int k_kindDirectory = 2;

/// What the streaming layer attaches to the files it serves.
struct StreamingInfo;

/// File information. Times are nanoseconds since 2000-01-01 00:00:00 UTC.
struct FileInfo
{
    /// The record's path for open files; null for queries by path.
    const char* name = nullptr;
    int64 size = 0;
    /// k_attrReadOnly (only when setting), k_attrFile or k_attrDirectory.
    int attributes = 0;
    Time::Time time1 = 0;
    /// Last modification.
    Time::Time time2 = 0;
    /// Not filled by the POSIX layer.
    Time::Time time3 = 0;
    /// k_kindNone, k_kindFile or k_kindDirectory.
    int kind = 0;
    /// A regular file (set by queries by path).
    bool regular = false;
};

/// An open file: one block from the core allocator holding the record and,
/// right after it, the native path. Made by an open and freed by its close.
struct StreamRecord
{
    int filefd;
    int mode;
    /// info is current; cleared by writes and end-of-file changes, which
    /// several threads may make on one stream at once.
    std::atomic<bool> infovalid{false};
    FileInfo info;
    /// Null for plain files.
    StreamingInfo* streaming;
    char* path;

    /// Writes pathname="<path>" (leak reports use it).
    void printOn(std::ostream& out) const;
};

/// What a folder walk hands its callback for each entry.
struct ProcessDirParms
{
    /// The folder walked.
    const char* folder;
    /// The entry's name.
    const char* name;
    /// The caller's value.
    void* param;
    /// The entry is a folder. A symbolic link to a folder is never reported
    /// as one, so a walker that descends into folders cannot loop.
    bool isdir;
    /// The entry is a symbolic link.
    bool islink;
};

using ProcessDirCallback = bool (*)(const ProcessDirParms& parms);

/// One layer of the file-system stack: its identity, the layer below and one
/// function per operation (see the layer interface below). A null slot is filled
/// from below when the layer is pushed.
struct Filesystem
{
    using Func = bool (*)(Filesystem* layer, System_File::Stacked::FileParms* parms);

    /// The address of the layer's static table; copies carry the same value.
    Filesystem* self;
    /// The layer below; null for the bottom layer.
    Filesystem* next;
    Func cd;
    Func close;
    Func create;
    Func cwd;
    Func dirwalk;
    Func exists;
    Func flush;
    Func getfileinfo;
    Func getfreespace;
    Func getpos;
    Func getrootchars;
    Func isabspath;
    Func isreadonly;
    Func makeabspath;
    Func mkdir;
    Func move;
    Func copy;
    Func open;
    Func read;
    Func readp;
    Func rmdir;
    Func setcachemode;
    Func seteof;
    Func setfileinfo;
    Func setpos;
    Func unlink;
    Func write;
    Func writep;
    Func shutdown;
};

// ---------------------------------------------------------------------------
// Opening and closing

/// Opens path; on success file is the new record, on failure it is untouched.
bool Open(const char* path, int mode, StreamRecord*& file);
/// Opens with mode and closes again; true when the open succeeded.
bool Create(const char* path, int mode);
bool Close(StreamRecord* file);
/// Closes the file and opens its path again with its mode, never creating,
/// truncating or deleting it. On failure file becomes null (the old record is gone).
bool Reopen(StreamRecord*& file);
/// Commits the file's data to the device.
bool Flush(StreamRecord* file);
bool Flush(Filesystem* layer, StreamRecord* file);

// ---------------------------------------------------------------------------
// Reading and writing. Counts are bytes; flags go to the layers.

/// Reads *count bytes at position. *count becomes the bytes read (0 on
/// failure); reaching the end of the file is success with a smaller count.
bool Read(StreamRecord* file, void* buffer, int64 position, int* count, int flags = 0);
bool Read(StreamRecord* file, void* buffer, int64 position, int count, int flags = 0);
/// Reads at the current position; *count as above.
bool Read(StreamRecord* file, void* buffer, int* count);
/// True only when exactly count bytes were read at the current position.
bool Read(StreamRecord* file, void* buffer, int count);
/// Reads at position through one layer; *count is left as it was on failure.
bool Read(Filesystem* layer, StreamRecord* file, void* buffer, int64 position, int* count);
bool Read(Filesystem* layer, StreamRecord* file, void* buffer, int64 position, int count);

/// Writes *count bytes at position; true only when everything was written.
/// On success *count is the bytes written, on failure it is unchanged.
bool Write(StreamRecord* file, const void* buffer, int64 position, int* count, int flags = 0);
bool Write(StreamRecord* file, const void* buffer, int64 position, int count, int flags = 0);
/// Writes at the current position.
bool Write(StreamRecord* file, const void* buffer, int* count);
bool Write(StreamRecord* file, const void* buffer, int count);
bool Write(Filesystem* layer, StreamRecord* file, const void* buffer, int64 position, int* count);
bool Write(Filesystem* layer, StreamRecord* file, const void* buffer, int64 position, int count);

// ---------------------------------------------------------------------------
// Positions and size

/// whence: 0 from the start, 1 from the current position, 2 from the end.
bool SetPos(StreamRecord* file, int64 position, int whence);
/// position is set on success only.
bool GetPos(StreamRecord* file, int64& position);
/// The file ends at the position (truncated or extended).
bool SetEOF(StreamRecord* file, int64 position, int whence);
/// mode: Mode::nocache or 0.
bool SetCacheMode(StreamRecord* file, int mode);

// ---------------------------------------------------------------------------
// Information

/// Copies the open file's information into out on success.
bool GetFileInfo(StreamRecord* file, FileInfo* out);
/// The open file's information; never null: on failure a constant record of
/// kind 0 and size -1.
const FileInfo* GetFileInfo(StreamRecord* file);
/// Information by path, copied into out on success.
bool GetFileInfo(const char* path, FileInfo* out);
bool GetFileInfo(Filesystem* layer, const char* path, FileInfo* out);
/// Appended to a file's path, names its resource fork.
constexpr const char* k_resourceForkSuffix = "/..namedfork/rsrc";
/// k_kindNone, k_kindFile or k_kindDirectory; 0 for a null path. A file's
/// path followed by k_resourceForkSuffix is a file when the file stands and
/// its sidecar "._name" beside it is a regular file (not a link).
int Exists(const char* path);
bool IsFile(const char* path);
bool IsDirectory(const char* path);
/// True when path is a file that cannot be opened for writing.
bool IsReadOnly(const char* path);
bool IsAbsolutePath(const char* path);
/// Length of the path's root prefix; 0 on failure.
int GetRootChars(const char* path);
/// Free bytes for an ordinary user on the path's volume (the nearest existing
/// folder's when the path does not exist); 0 on failure.
uint64 GetFreeSpace(const char* path);
/// k_attrReadOnly set: no write permission for anyone; clear: writable by the owner.
bool SetAttributes(const char* path, int attributes);
bool SetFileModTime(StreamRecord* file, Time::Time time);
/// Absolute, cleaned form of path ("." and ".." removed, '/' separators),
/// optionally with symbolic links resolved. False when it does not fit.
bool MakeAbsolutePath(const char* path, char* out, int outSize, bool resolveLinks);

// ---------------------------------------------------------------------------
// Folders, names and the working directory

bool CreateDirectory(const char* path, bool parents);
bool CreateDirectory(const char* path, bool parents, bool flag);
bool RemoveDirectory(const char* path);
/// Deletes a file, and its sidecar "._name" (Finder information and
/// resource fork) with it.
bool Delete(const char* path);
/// Renames; never replaces an existing destination. A file's sidecar moves
/// with it, and a sidecar at the destination is dropped.
bool Move(const char* from, const char* to);
/// Whether a file name is a sidecar's ("._name"). Folder walks leave out a
/// sidecar whose file stands beside it.
bool IsSidecarName(const char* name);
/// Copies a file. With overwrite an existing destination is replaced only when
/// the whole copy succeeded (the copy is made under a temporary name first).
bool Copy(const char* from, const char* to, bool overwrite);
/// Empties buffer, then fills it with the working directory.
bool GetWorkingDirectory(char* buffer, int size);
bool SetWorkingDirectory(const char* path);
/// One folder level, entries in the system's order. linksAsFiles: report a
/// symbolic link as a file without resolving it; otherwise a link to a file
/// is a file, a link to a folder is a file entry with islink set, and a
/// dangling link is skipped. False when the callback returns false.
bool ProcessDirFast(const char* path, void* param, ProcessDirCallback callback, bool linksAsFiles);
/// As ProcessDirFast, but every file entry comes before the first folder entry.
bool ProcessDir(const char* path, void* param, ProcessDirCallback callback, bool linksAsFiles);
/// True for a readable folder without entries.
bool IsDirectoryEmpty(const char* path);
/// Removes the folder and everything in it (links are removed, never
/// followed); force makes read-only files writable first. An entry that cannot
/// be removed makes the call false while the rest is still removed.
bool RemoveDirectoryAndContents(const char* path, bool force);
/// Matches a whole name against a pattern of '*', '?' and '\\'-escapes,
/// ignoring ASCII case.
bool SimpleGlob(const char* name, const char* pattern);

// ---------------------------------------------------------------------------
// Errors of the calling thread (the error stack is in Quorvane/ErrorStack.h)

int GetLastError();
void SetLastError(int code);
/// A second code for errors reported by outside components; the core never sets it.
int GetLastExternalError();
void SetLastExternalError(int code);
} // namespace Quorvane::File

namespace Quorvane::Debug::Leak
{
/// The open-file leak tracker: the POSIX layer adds every record its open
/// creates and removes it at close; the file module's shutdown reports what
/// is left. Add and Remove tell whether the set changed; Report and Shutdown
/// whether it was empty (Shutdown also ends it).
bool AddImpl(Quorvane::File::StreamRecord** record);
bool RemoveImpl(Quorvane::File::StreamRecord** record);
bool ReportImpl(Quorvane::File::StreamRecord** record);
bool ShutdownImpl(Quorvane::File::StreamRecord** record);
} // namespace Quorvane::Debug::Leak

namespace System_File
{
/// The per-thread error record, created zeroed on the thread's first use. The
/// thread's error stack is kept beside it (Quorvane::File::GetLastErrorStack).
struct FileError
{
    int lastError = 0;
    int lastExternalError = 0;
};

FileError* GetFileError();

/// Opens path with mode | read | mustexist and loads it (see below).
bool LoadFile(const char* path, void** data, unsigned int* size, int mode);
/// Loads the whole file into a block from the core allocator with a NUL after
/// the data. On failure *data is null. Empty files and files of 4 GiB or more
/// are refused.
bool LoadFile(Quorvane::File::StreamRecord* file, void** data, unsigned int* size);
/// Frees what LoadFile returned.
bool UnloadFile(void* data);
/// The absolute native form of path; empty on failure.
std::string GetLocalPath(const std::string& path);
/// A key that is the same for every way of writing one file's path (case,
/// separators, "." and "..", relative form) and different for two files that
/// differ only in case. Empty when the path cannot be made absolute.
std::string GetInode(const std::string& path);

/// Switches the write lock of opens on or off; returns the previous setting.
bool EnableFileLocking(bool enable);

/// Ends the file-system stack: every later file call fails without effect.
void Shutdown();
} // namespace System_File

// ==========================================================================
// The file-system layer stack. Every file call builds one FileParms record and
// enters the top layer, which either does the work or hands the same record
// to the layer below. The bottom of the stack is the null layer, which fails
// everything; above it the POSIX layer talks to the system; further layers
// (streaming, latency, test layers) are pushed on top.
//
// Writing a layer: a static Filesystem table whose self is its own address,
// whose next is null and whose slots hold its functions. A function either
// performs its operation, writing the results into the record, or forwards
// with Forward(layer, parms). A layer that needs a sub-operation (a move that
// copies, say) dispatches it at the top again with Dispatch, so every layer
// above sees it too.
//
// The stack is changed (Push, Pop, Switch, Reset, ...) only while no other
// thread is inside a file call; calls themselves may run on any thread.

namespace System_File::Stacked
{
/// Operation numbers: the slot index of FileParms::op.
namespace Op
{
enum : int
{
    cd,
    close,
    create,
    cwd,
    dirwalk,
    exists,
    flush,
    getfileinfo,
    getfreespace,
    getpos,
    getrootchars,
    isabspath,
    isreadonly,
    makeabspath,
    mkdir,
    move,
    copy,
    open,
    read,
    readp,
    rmdir,
    setcachemode,
    seteof,
    setfileinfo,
    setpos,
    unlink,
    write,
    writep,
    shutdown,
    count
};
} // namespace Op

/// FileParms::setmask bits of setfileinfo.
constexpr int k_setAttributes = 4;
constexpr int k_setModTime = 16;

/// The parameter record of one file call, built on the caller's stack and
/// handed unchanged down the layers; layers write their results into it.
struct FileParms
{
    int op = 0;
    /// The path operated on (the source of move and copy).
    const char* path = nullptr;
    /// The destination of move and copy.
    const char* path2 = nullptr;
    /// The open file; for open: in, a record to reuse or null; out, the record opened.
    Quorvane::File::StreamRecord* file = nullptr;
    /// Where file information is read from or written to.
    Quorvane::File::FileInfo* info = nullptr;
    Quorvane::File::FileInfo infobuf;
    /// setfileinfo: k_setAttributes and/or k_setModTime.
    int setmask = 0;
    int infolevel = 0;
    /// Open mode; cache mode of setcachemode; dirwalk: nonzero reports links as files.
    int mode = 0;
    void* buffer = nullptr;
    /// Bytes to transfer; on return the bytes transferred.
    int count = 0;
    /// Position of readp, writep, setpos, seteof; result of getpos,
    /// getfreespace (free bytes) and getrootchars (root length).
    Quorvane::int64 position = 0;
    /// 0 from the start, 1 from the current position, 2 from the end.
    int whence = 0;
    /// Result buffer of cwd and makeabspath, and its size.
    char* outbuf = nullptr;
    int outsize = 0;
    /// mkdir: create missing parents.
    bool parents = false;
    /// makeabspath: resolve symbolic links.
    bool resolve = false;
    void* walkparam = nullptr;
    Quorvane::File::ProcessDirCallback walkfn = nullptr;
    Quorvane::uint8 walkflag = 0;
    /// copy: replace an existing destination.
    bool overwrite = false;
    /// Second flag of CreateDirectory; no layer of the core reads it.
    bool mkdirflag = false;
    /// Read and write flags for the layers (0 from the plain interface).
    int flags = 0;

    FileParms() = default;
    explicit FileParms(int operation) : op(operation), info(&infobuf) {}
    FileParms(const FileParms&) = delete;
    FileParms& operator=(const FileParms&) = delete;
};

using Quorvane::File::Filesystem;

/// The slot of a layer record for an operation number (null for a bad number).
Filesystem::Func* Slot(Filesystem* layer, int op);

/// Calls the top layer's slot for parms->op. False at once (nothing touched)
/// once the stack has been shut down, or when the slot is empty.
bool Dispatch(FileParms* parms);
/// What a layer does to hand an operation down: the result of the layer
/// below for the same record, or false at the bottom.
bool Forward(Filesystem* layer, FileParms* parms);
/// Calls the given layer's slot; asserts on a null layer or an empty slot.
bool Execute(Filesystem* layer, FileParms* parms);

/// Puts a heap copy of the table on top and hoists its empty slots; returns the new top.
Filesystem* Push(Filesystem* table);
/// Removes the top record when it is a copy of the table (same self), undoing
/// the hoists of its push; false (nothing changed) otherwise.
bool Pop(Filesystem* table);
/// Fills an empty slot of record from the records below it.
void Hoist(Filesystem* record, int op);
/// Hoist of the top record for every slot.
void HoistAll();
/// Puts a heap copy of the table directly above the first record whose self
/// is identity (no hoisting); false when there is none.
bool InsertBefore(Filesystem* identity, Filesystem* table);
/// The first record of the current stack whose self is identity, or null.
Filesystem* Find(Filesystem* identity);
/// Every record whose self is from's self gets to's self.
void Switch(Filesystem* from, Filesystem* to);
/// Every record whose entry for op equals from's gets to's.
void SwitchOne(Filesystem* from, Filesystem* to, int op);
void SwitchAll(Filesystem* from, Filesystem* to);
/// The current top.
Filesystem* GetStack();
/// Makes chain the current stack without copying; returns the previous top.
Filesystem* SetStack(Filesystem* chain);
/// Heap copies of every record of chain, linked in the same order.
Filesystem* CopyStack(Filesystem* chain);
/// Frees every record of chain (static tables are left alone).
void FreeStack(Filesystem* chain);
/// Frees the stack's records and makes the lazy initialiser the top again.
void Reset();
} // namespace System_File::Stacked
