// The public file functions: each fills one parameter record and hands it to
// the top of the stack (or to the one layer it is given). Results come from
// the layers; the interface sets no error code of its own.

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"
#include "Quorvane/String.h"
#include "System/File/FilePriv.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include <sys/stat.h>

namespace Quorvane::File
{
namespace
{
using System_File::Stacked::Dispatch;
using System_File::Stacked::Execute;
using System_File::Stacked::FileParms;
namespace Op = System_File::Stacked::Op;

// What GetFileInfo (record) hands back when the layers fail.
const FileInfo k_emptyInfo = {nullptr, -1, 0, 0, 0, 0, k_kindNone, false};

// Shared path of the positional reads. A null layer means the top of the stack, otherwise only
// that layer is asked. *count is the wanted length on entry and the delivered length after
// success. A failed call leaves it untouched, so a caller that must show zero then has to clear it
// itself.
bool ReadAt(Filesystem* layer, StreamRecord* file, void* buffer, int64 position, int* count, int flags)
{
    FileParms parms(Op::readp);
    parms.file = file;
    parms.buffer = buffer;
    parms.position = position;
    // Without a count pointer the request is for zero bytes.
    parms.count = count != nullptr ? *count : 0;
    parms.flags = flags;
    const bool ok = layer != nullptr ? Execute(layer, &parms) : Dispatch(&parms);
    if (ok && count != nullptr)
        *count = parms.count;
    return ok;
}

// The write counterpart of ReadAt, also used for sequential writes: op picks between the two, and
// those callers pass -1 because they have no position to give. After a failure *count still holds
// the requested length, so the result must be tested before the count is used.
bool WriteAt(Filesystem* layer, StreamRecord* file, const void* buffer, int64 position, int* count, int flags,
             int op)
{
    FileParms parms(op);
    parms.file = file;
    // The record has one buffer field for both directions, so const has to be cast away to store
    // the source of a write.
    parms.buffer = const_cast<void*>(buffer);
    parms.position = position;
    parms.count = count != nullptr ? *count : 0;
    parms.flags = flags;
    const bool ok = layer != nullptr ? Execute(layer, &parms) : Dispatch(&parms);
    if (ok && count != nullptr)
        *count = parms.count;
    return ok;
}

// Serves the operations whose only input is a path. The layers' true or false comes back as 1 or
// 0, so for a question such as IsReadOnly a failed call looks the same as "no".
int PathOp(int op, const char* path)
{
    FileParms parms(op);
    parms.path = path;
    return Dispatch(&parms);
}

/// The sidecar that holds a file's Finder information and resource fork
/// ("._name" beside it); empty for a sidecar itself and for a path without
/// a name.
std::string SidecarOf(const char* path)
{
    if (path == nullptr)
        return std::string();
    const char* name = Quorvane::String::FindFilename(path);
    if (*name == '\0' || IsSidecarName(name))
        return std::string();
    // name points into path, so the difference is the length of the folder part with its
    // separator. For "a/b.txt" that is 2, which gives "a/" + "._" + "b.txt" = "a/._b.txt".
    return std::string(path, static_cast<size_t>(name - path)) + "._" + name;
}
} // namespace

bool IsSidecarName(const char* name)
{
    // The tests run left to right and stop at the terminator, so an empty or one-character name is
    // never read past its end. The bare name "._" counts as a sidecar.
    return name != nullptr && name[0] == '.' && name[1] == '_';
}

// On failure the caller's file variable keeps its old value; it is assigned only once a layer has
// delivered a record.
bool Open(const char* path, int mode, StreamRecord*& file)
{
    FileParms parms(Op::open);
    parms.path = path;
    parms.mode = mode;
    parms.file = nullptr;
    if (!Dispatch(&parms))
        return false;
    file = parms.file;
    return true;
}

// Adds no mode bits of its own, so whether a missing file is created depends on the mode passed
// in. The result is that of the open; the outcome of the close is not reported.
bool Create(const char* path, int mode)
{
    StreamRecord* file = nullptr;
    if (!Open(path, mode, file))
        return false;
    Close(file);
    return true;
}

bool Close(StreamRecord* file)
{
    FileParms parms(Op::close);
    parms.file = file;
    return Dispatch(&parms);
}

// Closes the record and opens its path again with an adjusted mode. The caller's old record is
// gone whatever happens: file is the new record on success and null when the second open fails.
bool Reopen(StreamRecord*& file)
{
    if (file == nullptr)
        return false;
    // Copied before the close, because the path is reached through the record that Close gives up.
    const std::string path = file->path != nullptr ? file->path : "";
    // The file is there already: opening it again must neither create, empty
    // nor delete it, whatever the first open did.
    const int mode =
        (file->mode & ~(Mode::create | Mode::truncate | Mode::exclusive | Mode::temporary)) | Mode::mustexist;
    Close(file);
    file = nullptr;
    StreamRecord* reopened = nullptr;
    if (!Open(path.c_str(), mode, reopened))
        return false;
    file = reopened;
    return true;
}

bool Flush(StreamRecord* file)
{
    FileParms parms(Op::flush);
    parms.file = file;
    return Dispatch(&parms);
}

// Goes straight to Execute, so unlike in ReadAt and WriteAt a null layer is not turned into a call
// to the top of the stack.
bool Flush(Filesystem* layer, StreamRecord* file)
{
    FileParms parms(Op::flush);
    parms.file = file;
    return Execute(layer, &parms);
}

// The length travels in a local, so the caller's count is zero during the read and after a
// failure, and holds the delivered length only after success.
bool Read(StreamRecord* file, void* buffer, int64 position, int* count, int flags)
{
    int wanted = count != nullptr ? *count : 0;
    if (count != nullptr)
        *count = 0;
    const bool ok = ReadAt(nullptr, file, buffer, position, &wanted, flags);
    if (count != nullptr)
        *count = ok ? wanted : 0;
    return ok;
}

// The delivered length ends up in the local parameter and is lost. A caller that has to notice a
// short read needs the pointer form.
bool Read(StreamRecord* file, void* buffer, int64 position, int count, int flags)
{
    return Read(file, buffer, position, &count, flags);
}

// Reads without giving a position, through its own operation rather than ReadAt, and treats the
// count as the positional form does.
bool Read(StreamRecord* file, void* buffer, int* count)
{
    FileParms parms(Op::read);
    parms.file = file;
    parms.buffer = buffer;
    parms.count = count != nullptr ? *count : 0;
    if (count != nullptr)
        *count = 0;
    const bool ok = Dispatch(&parms);
    if (count != nullptr)
        *count = ok ? parms.count : 0;
    return ok;
}

bool Read(StreamRecord* file, void* buffer, int count)
{
    int got = count;
    // All or nothing: asking for 100 bytes and getting 60 returns false, although those 60 bytes
    // were delivered.
    return Read(file, buffer, &got) && got == count;
}

// Passes the caller's count directly to ReadAt, so after a failure it still holds the requested
// length instead of zero.
bool Read(Filesystem* layer, StreamRecord* file, void* buffer, int64 position, int* count)
{
    return ReadAt(layer, file, buffer, position, count, 0);
}

bool Read(Filesystem* layer, StreamRecord* file, void* buffer, int64 position, int count)
{
    return ReadAt(layer, file, buffer, position, &count, 0);
}

bool Write(StreamRecord* file, const void* buffer, int64 position, int* count, int flags)
{
    return WriteAt(nullptr, file, buffer, position, count, flags, Op::writep);
}

// Returns the layers' result alone; the number of bytes written stays in the local parameter.
bool Write(StreamRecord* file, const void* buffer, int64 position, int count, int flags)
{
    return WriteAt(nullptr, file, buffer, position, &count, flags, Op::writep);
}

bool Write(StreamRecord* file, const void* buffer, int* count)
{
    return WriteAt(nullptr, file, buffer, -1, count, 0, Op::write);
}

bool Write(StreamRecord* file, const void* buffer, int count)
{
    return WriteAt(nullptr, file, buffer, -1, &count, 0, Op::write);
}

bool Write(Filesystem* layer, StreamRecord* file, const void* buffer, int64 position, int* count)
{
    return WriteAt(layer, file, buffer, position, count, 0, Op::writep);
}

bool Write(Filesystem* layer, StreamRecord* file, const void* buffer, int64 position, int count)
{
    return WriteAt(layer, file, buffer, position, &count, 0, Op::writep);
}

bool SetPos(StreamRecord* file, int64 position, int whence)
{
    FileParms parms(Op::setpos);
    parms.file = file;
    parms.position = position;
    parms.whence = whence;
    return Dispatch(&parms);
}

// position is written only on success, so a caller may preset a fallback value.
bool GetPos(StreamRecord* file, int64& position)
{
    FileParms parms(Op::getpos);
    parms.file = file;
    if (!Dispatch(&parms))
        return false;
    position = parms.position;
    return true;
}

bool SetEOF(StreamRecord* file, int64 position, int whence)
{
    FileParms parms(Op::seteof);
    parms.file = file;
    parms.position = position;
    parms.whence = whence;
    return Dispatch(&parms);
}

bool SetCacheMode(StreamRecord* file, int mode)
{
    FileParms parms(Op::setcachemode);
    parms.file = file;
    parms.mode = mode;
    return Dispatch(&parms);
}

bool GetFileInfo(StreamRecord* file, FileInfo* out)
{
    FileParms parms(Op::getfileinfo);
    parms.file = file;
    parms.infolevel = -1;
    if (!Dispatch(&parms))
        return false;
    // parms.info may point into parms itself, so the data is copied out before this function
    // returns. A null out is allowed and leaves just the success result.
    if (out != nullptr)
        *out = *parms.info;
    return true;
}

// A failed call yields the shared empty record instead of null. Otherwise the pointer is either
// the layer's own record or this thread's copy, and the next call on the same thread that needs
// the copy overwrites it. Keep the contents, not the pointer, when comparing two files.
const FileInfo* GetFileInfo(StreamRecord* file)
{
    FileParms parms(Op::getfileinfo);
    parms.file = file;
    parms.infolevel = -1;
    if (!Dispatch(&parms))
        return &k_emptyInfo;
    if (parms.info == &parms.infobuf)
    {
        // A layer answered in the call's own record, which ends with this
        // call: keep a copy per thread.
        thread_local FileInfo s_copy;
        s_copy = parms.infobuf;
        return &s_copy;
    }
    return parms.info;
}

bool GetFileInfo(const char* path, FileInfo* out)
{
    FileParms parms(Op::getfileinfo);
    parms.path = path;
    parms.infolevel = -1;
    if (!Dispatch(&parms))
        return false;
    if (out != nullptr)
        *out = *parms.info;
    return true;
}

bool GetFileInfo(Filesystem* layer, const char* path, FileInfo* out)
{
    FileParms parms(Op::getfileinfo);
    parms.path = path;
    parms.infolevel = -1;
    if (!Execute(layer, &parms))
        return false;
    if (out != nullptr)
        *out = *parms.info;
    return true;
}

int Exists(const char* path)
{
    if (path == nullptr)
        return k_kindNone;
    const size_t length = std::strlen(path);
    const size_t suffix = std::strlen(k_resourceForkSuffix);
    // The length test is strict, so a path consisting of nothing but the suffix is looked up as an
    // ordinary name.
    if (length > suffix && std::strcmp(path + length - suffix, k_resourceForkSuffix) == 0)
    {
        // A resource fork lives in the file's sidecar. The sidecar's name is
        // predictable, so a link or anything but a regular file there is no
        // fork: opening it would refuse it too.
        const std::string data(path, length - suffix);
        // For "dir/name" followed by the suffix, data is "dir/name" and the sidecar "dir/._name".
        // The fork exists only if both are files, so a sidecar whose main file is gone does not
        // count.
        const std::string sidecar = SidecarOf(data.c_str());
        if (sidecar.empty() || Exists(data.c_str()) != k_kindFile || Exists(sidecar.c_str()) != k_kindFile)
            return k_kindNone;
        // lstat bypasses the stack and takes the path as it stands, so backslashes have to become
        // slashes first.
        std::string slashes = sidecar;
        std::replace(slashes.begin(), slashes.end(), '\\', '/');
        struct stat info
        {
        };
        if (::lstat(slashes.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return k_kindNone;
        return k_kindFile;
    }
    FileParms parms(Op::exists);
    parms.path = path;
    // Preset so that a layer which succeeds without filling in a kind in this record reads as
    // "nothing there".
    parms.infobuf.kind = k_kindNone;
    return Dispatch(&parms) ? parms.info->kind : k_kindNone;
}

bool IsFile(const char* path)
{
    return Exists(path) == k_kindFile;
}

bool IsDirectory(const char* path)
{
    return Exists(path) == k_kindDirectory;
}

bool IsReadOnly(const char* path)
{
    return PathOp(Op::isreadonly, path);
}

bool IsAbsolutePath(const char* path)
{
    return PathOp(Op::isabspath, path);
}

int GetRootChars(const char* path)
{
    FileParms parms(Op::getrootchars);
    parms.path = path;
    // The answer comes back in the 64-bit position field, of which the low 32 bits are used. Zero
    // stands for a path without a root and for a failed call alike.
    return Dispatch(&parms) ? static_cast<int>(parms.position & 0xFFFFFFFF) : 0;
}

uint64 GetFreeSpace(const char* path)
{
    FileParms parms(Op::getfreespace);
    parms.path = path;
    // Zero can mean a full volume or a failed query; the return value does not tell them apart.
    return Dispatch(&parms) ? static_cast<uint64>(parms.position) : 0;
}

bool SetAttributes(const char* path, int attributes)
{
    FileParms parms(Op::setfileinfo);
    parms.path = path;
    // The mask names the field of infobuf that carries a value. SetFileModTime uses the same
    // operation with another mask bit and time2.
    parms.setmask = System_File::Stacked::k_setAttributes;
    parms.infobuf.attributes = attributes;
    return Dispatch(&parms);
}

bool SetFileModTime(StreamRecord* file, Time::Time time)
{
    FileParms parms(Op::setfileinfo);
    parms.file = file;
    parms.setmask = System_File::Stacked::k_setModTime;
    parms.infobuf.time2 = time;
    return Dispatch(&parms);
}

bool MakeAbsolutePath(const char* path, char* out, int outSize, bool resolveLinks)
{
    FileParms parms(Op::makeabspath);
    parms.path = path;
    parms.outbuf = out;
    parms.outsize = outSize;
    parms.resolve = resolveLinks;
    return Dispatch(&parms);
}

bool CreateDirectory(const char* path, bool parents)
{
    return CreateDirectory(path, parents, false);
}

bool CreateDirectory(const char* path, bool parents, bool flag)
{
    FileParms parms(Op::mkdir);
    parms.path = path;
    parms.parents = parents;
    parms.mkdirflag = flag;
    return Dispatch(&parms);
}

bool RemoveDirectory(const char* path)
{
    FileParms parms(Op::rmdir);
    parms.path = path;
    parms.parents = false;
    return Dispatch(&parms);
}

// The result speaks for the file itself: the sidecar is touched only after the file is gone, and a
// failure to remove it is not reported. Deleting a sidecar directly removes just that one, since
// SidecarOf gives an empty name for it.
bool Delete(const char* path)
{
    if (!PathOp(Op::unlink, path))
        return false;
    // The sidecar goes with its file; a sidecar left alone would be taken
    // for the next file of that name.
    const std::string sidecar = SidecarOf(path);
    if (!sidecar.empty() && Exists(sidecar.c_str()) == k_kindFile)
        PathOp(Op::unlink, sidecar.c_str());
    return true;
}

bool Move(const char* from, const char* to)
{
    FileParms parms(Op::move);
    parms.path = from;
    parms.path2 = to;
    if (!Dispatch(&parms))
        return false;
    // The sidecar follows its file, and one left at the destination by an
    // earlier file of that name is not taken over.
    const std::string source = SidecarOf(from);
    const std::string target = SidecarOf(to);
    // Both names are needed: when either path is itself a sidecar or has no file name, no second
    // move takes place.
    if (!source.empty() && !target.empty())
    {
        if (Exists(target.c_str()) == k_kindFile)
            PathOp(Op::unlink, target.c_str());
        if (Exists(source.c_str()) == k_kindFile)
        {
            FileParms sidecar(Op::move);
            sidecar.path = source.c_str();
            sidecar.path2 = target.c_str();
            // The result is dropped because the main file has already moved, and true reports that
            // move.
            Dispatch(&sidecar);
        }
    }
    return true;
}

bool Copy(const char* from, const char* to, bool overwrite)
{
    FileParms parms(Op::copy);
    parms.path = from;
    parms.path2 = to;
    parms.overwrite = overwrite;
    return Dispatch(&parms);
}

bool GetWorkingDirectory(char* buffer, int size)
{
    // Cleared first, so a call that fails before anything is written leaves an empty string rather
    // than old contents. The size test keeps a zero-length buffer from being written to.
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    FileParms parms(Op::cwd);
    parms.outbuf = buffer;
    parms.outsize = size;
    return Dispatch(&parms);
}

bool SetWorkingDirectory(const char* path)
{
    return PathOp(Op::cd, path);
}
} // namespace Quorvane::File

namespace System_File
{
// Opens the file, lets the record form below do the loading, and closes the file whether or not
// that worked. Read and mustexist are added to any mode, so a missing file fails instead of being
// created by this call.
bool LoadFile(const char* path, void** data, unsigned int* size, int mode)
{
    // Cleared before the open, since a failed open returns without reaching the record form that
    // would clear it.
    if (data != nullptr)
        *data = nullptr;
    Quorvane::File::StreamRecord* file = nullptr;
    if (!Quorvane::File::Open(path, mode | Quorvane::File::Mode::read | Quorvane::File::Mode::mustexist,
                              file))
        return false;
    const bool ok = LoadFile(file, data, size);
    Quorvane::File::Close(file);
    return ok;
}

// Loads the whole file into one allocated block that the caller owns and releases with UnloadFile.
// An empty file counts as a failure, and this function sets no error code for it; a file that is
// too large sets k_badArgument.
bool LoadFile(Quorvane::File::StreamRecord* file, void** data, unsigned int* size)
{
    if (data == nullptr)
        return false;
    // A failed load hands back no pointer at all, never a freed one.
    *data = nullptr;
    Quorvane::File::FileInfo info;
    if (!Quorvane::File::GetFileInfo(file, &info))
        return false;
    // The size travels as 32 bits and one byte more holds the terminator.
    if (info.size <= 0 || info.size >= static_cast<Quorvane::int64>(UINT_MAX))
    {
        if (info.size > 0)
            SetError(Quorvane::File::Error::k_badArgument);
        return false;
    }
    // The largest size let through is 4294967294, so with the terminator the block is at most
    // 4294967295 bytes, which still fits in 32 bits.
    char* buffer = static_cast<char*>(Quorvane::Memory::Allocate(static_cast<std::size_t>(info.size) + 1));
    // Reads take an int count, so large files arrive in pieces; a layer may
    // also deliver less than asked for. Nothing more arriving ends the load.
    constexpr Quorvane::int64 k_piece = 1 << 30;
    Quorvane::int64 done = 0;
    while (done < info.size)
    {
        // A file of 2684354560 bytes is asked for as 1073741824, 1073741824 and 536870912 bytes
        // when each read delivers in full.
        int count = static_cast<int>(std::min(info.size - done, k_piece));
        if (!Quorvane::File::Read(file, buffer + done, done, &count, 0) || count <= 0)
            break;
        // Advances by what arrived, not by what was asked for, so after a short read the next one
        // continues at the first missing byte.
        done += count;
    }
    // Reached with a shortfall when a read failed or delivered nothing, for instance because the
    // file shrank after its size was taken. A partial load is discarded.
    if (done != info.size)
    {
        Quorvane::Memory::Free(buffer);
        return false;
    }
    // The terminator lets text files be used as C strings. It is not included in the size handed
    // back.
    buffer[info.size] = '\0';
    *data = buffer;
    if (size != nullptr)
        *size = static_cast<unsigned int>(info.size);
    return true;
}

// Releases a block from LoadFile. Null is reported through Assert but still returns true, so the
// result never signals a failure.
bool UnloadFile(void* data)
{
    if (data == nullptr)
    {
        Quorvane::Debug::Assert("buffer != NULL", __FILE__, __LINE__);
        return true;
    }
    Quorvane::Memory::Free(data);
    return true;
}

// Makes the path absolute without resolving links, then converts it to native form. An empty
// string means the first step failed, for example when the layers reject the path.
std::string GetLocalPath(const std::string& path)
{
    char absolute[4096];
    if (!Quorvane::File::MakeAbsolutePath(path.c_str(), absolute, sizeof(absolute), false))
        return std::string();
    char native[4096];
    Quorvane::String::MakeNativePath(absolute, native, sizeof(native));
    return native;
}
} // namespace System_File
