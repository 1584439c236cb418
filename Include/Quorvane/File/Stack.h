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
#pragma once

#include "Quorvane/File.h"
#include "Quorvane/Types.h"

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
