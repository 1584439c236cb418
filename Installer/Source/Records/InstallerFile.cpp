/*
 * Wraps two kinds of storage behind one interface: a data file reached through an archive-library
 * handle, and a resource fork reached through an AppleDouble object. An open call sets one of
 * m_handle and m_fork together with m_path, and the transfer, size and seek methods branch on
 * m_fork first. The handle keeps its own position, while the fork's is counted in m_forkPosition.
 * Failures become status values carrying a localized message and an action kind. Close resets all
 * of this state, and the destructor calls it.
 */
#include "Records/InstallerFile.h"

#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Platform/AppleDouble/AppleDouble.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"

#include <cstring>

namespace
{
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;

/// Disk-only opens of the archive library: for reading and writing, and for
/// reading only.
constexpr uint32 k_openReadWrite = Quorvane::Kavra::SFILE_OPEN_DISK_FIRST |
                                   Quorvane::Kavra::SFILE_OPEN_WRITE | Quorvane::Kavra::SFILE_OPEN_DISK_ONLY;
constexpr uint32 k_openRead = Quorvane::Kavra::SFILE_OPEN_DISK_FIRST | Quorvane::Kavra::SFILE_OPEN_DISK_ONLY;

// The first size that no longer fits in 32 bits; 4294967295 is the largest that does.
constexpr uint64 k_4GiB = 0x100000000ull;

// The kind and detail travel in the status's action, separately from the message text; Resize, for
// example, passes a byte count as the detail.
InstallerStatus Error(const std::string& message, int kind, const char* detail = "")
{
    return InstallerStatus(InstallerStatus::k_error, message, InstallerStatus::Action(kind, detail));
}

// The shared answer of operations called on a closed object. SetTypeAndCreator overrides the kind
// so that it is reported as a write problem.
InstallerStatus NotOpen(const char* operation, int kind = InstallerStatus::k_actionOpen)
{
    return Error(
        FormatMessageAs("%s", "{CouldntOpenFile} {ContactTechSupport} (InstallerFile::%s)", operation), kind);
}

// Callers must fetch this right after the failing call, before another file operation can replace
// the value.
int LastFileError()
{
    return Quorvane::File::GetLastError();
}
} // namespace

InstallerFile::InstallerFile() = default;

InstallerFile::~InstallerFile()
{
    Close();
}

std::string InstallerFile::GetPath() const
{
    return m_path.empty() ? std::string("<unknown>") : m_path;
}

// The members are assigned only after the handle is known to be good, so a failed creation leaves
// the object closed, with its previous file already released. An empty or null path fails without
// reaching the library.
InstallerStatus InstallerFile::CreateWith(const char* path, uint32 flags, const char* operation)
{
    // Whatever this object held is let go first, so no handle leaks.
    Close();
    const std::string native = ToNativePath(path != nullptr ? path : "");
    HSFILERecord* handle = nullptr;
    if (native.empty() || !System_Kavra::CreateDiskFile(native.c_str(), flags, nullptr, nullptr, handle) ||
        handle == nullptr)
    {
        return Error(FormatMessageAs("%s%s", "{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::%s)",
                                     native.c_str(), operation),
                     InstallerStatus::k_actionOpen);
    }
    m_handle = handle;
    m_path = native;
    return InstallerStatus();
}

InstallerStatus InstallerFile::Create(const char* path)
{
    return CreateWith(path, Quorvane::Kavra::k_diskCreateAlways, "Create");
}

InstallerStatus InstallerFile::CreateNew(const char* path)
{
    // Without k_diskCreateAlways the open is exclusive: an existing entry, a
    // link included, makes it fail instead of being followed or truncated.
    return CreateWith(path, 0, "CreateNew");
}

InstallerStatus InstallerFile::Open(const char* path)
{
    const std::string native = ToNativePath(path != nullptr ? path : "");
    // Unlike the create methods, opening does not close a file already held: it refuses and leaves
    // that file as it was.
    if (IsOpen())
    {
        return InstallerStatus(
            FormatMessage("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::Open)",
                          native.c_str(), m_path.c_str()));
    }
    HSFILERecord* handle = nullptr;
    if (!native.empty())
    {
        SFileOpenFileEx(nullptr, native.c_str(), k_openReadWrite, &handle);
        // The second attempt allows for files that may be read but not written. The handle, not
        // the return value, decides success, so it has to start out null. Callers are not told
        // which mode was obtained.
        if (handle == nullptr)
            SFileOpenFileEx(nullptr, native.c_str(), k_openRead, &handle);
    }
    if (handle == nullptr)
    {
        return Error(
            FormatMessage("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)", native.c_str()),
            InstallerStatus::k_actionOpen);
    }
    m_handle = handle;
    m_path = native;
    return InstallerStatus();
}

// Works like Open, with the same refusal while open and the same fallback to read-only, but leaves
// m_handle null, so GetHandle returns null for a fork. The error message names the sidecar, the
// file actually sought, whereas m_path keeps the data file's path.
InstallerStatus InstallerFile::OpenRF(const char* path)
{
    const char* given = path != nullptr ? path : "";
    if (IsOpen())
    {
        return InstallerStatus(FormatMessage(
            "{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::OpenRF)", given, m_path.c_str()));
    }
    const std::string native = ToNativePath(given);
    auto fork = std::make_unique<AppleDouble::Fork>();
    int error = 0;
    // The conditions are evaluated left to right: an empty path opens nothing, and the read-only
    // attempt runs only when the writable one has failed.
    if (native.empty() || (!fork->Open(native, true, error) && !fork->Open(native, false, error)))
    {
        return Error(FormatMessage("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::OpenRF)",
                                   AppleDouble::SidecarPath(native).c_str()),
                     InstallerStatus::k_actionOpen);
    }
    m_fork = std::move(fork);
    m_forkPosition = 0;
    m_path = native;
    return InstallerStatus();
}

// All or nothing: asking for 100 bytes where 60 remain is an error, so callers must size their
// request with GetFileSize. For a fork the position moves only on success.
InstallerStatus InstallerFile::Read(uint32 size, void* buffer)
{
    if (!IsOpen())
        return NotOpen("Read");
    int error = 0;
    bool ok;
    if (m_fork != nullptr)
    {
        ok = m_fork->Read(m_forkPosition, buffer, size, error);
        if (ok)
            m_forkPosition += size;
    }
    else
    {
        uint32 read = 0;
        // The byte count is compared as well, so a short read counts as a failure even if the
        // library reports success.
        ok = m_handle != nullptr && SFileReadFile(m_handle, buffer, size, &read) && read == size;
        error = LastFileError();
    }
    if (!ok)
    {
        return Error(
            FormatMessage("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (InstallerFile::Read)", error,
                          m_path.c_str(), GetPathRoot(m_path).c_str()),
            InstallerStatus::k_actionRead, m_path.c_str());
    }
    return InstallerStatus();
}

// Writes at the current position without truncating what lies beyond it. Appending to an existing
// file therefore needs SeekToEnd first.
InstallerStatus InstallerFile::Overwrite(uint32 size, const void* data)
{
    if (!IsOpen())
        return NotOpen("Overwrite");
    bool ok;
    std::string name;
    if (m_fork != nullptr)
    {
        int error = 0;
        ok = m_fork->Write(m_forkPosition, data, size, error);
        if (ok)
            m_forkPosition += size;
        name = m_path;
    }
    else
    {
        ok = m_handle != nullptr && SFileWriteFile(m_handle, data, size);
        if (!ok)
        {
            // The zero-filled buffer keeps the name a terminated string even when the library puts
            // nothing in it.
            char held[1025] = {};
            SFileGetFileName(m_handle, held, sizeof held);
            name = ToNativePath(held);
        }
    }
    if (!ok)
    {
        // The translation may also name the volume (the second argument).
        return Error(FormatMessageAs("%s%s",
                                     "{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)",
                                     name.c_str(), GetPathRoot(name).c_str()),
                     InstallerStatus::k_actionWrite);
    }
    return InstallerStatus();
}

// On an error, size is left as the caller set it; on the 4 GiB warning it is set.
InstallerStatus InstallerFile::GetFileSize(uint32& size)
{
    if (!IsOpen())
        return NotOpen("GetFileSize");
    // The -1 stands for an object whose handle was dropped by Abandon: it still counts as open but
    // has nothing to measure.
    const int64 n = m_fork != nullptr     ? static_cast<int64>(m_fork->Size())
                    : m_handle != nullptr ? SFileGetFileSize(m_handle)
                                          : -1;
    if (n < 0)
    {
        return Error(
            FormatMessage("{Error%dGettingSizeOf%s} {ContactTechSupport} (InstallerFile::GetFileSize)",
                          LastFileError(), m_path.c_str()),
            InstallerStatus::k_actionOpen);
    }
    // A file of 4294967295 bytes is reported normally with that same number, so only the warning
    // level tells an oversized file from one of exactly that length.
    if (static_cast<uint64>(n) >= k_4GiB)
    {
        size = 0xFFFFFFFFu;
        return InstallerStatus(
            InstallerStatus::k_warning,
            FormatMessage("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::GetFileSize)",
                          m_path.c_str()),
            InstallerStatus::NoAction());
    }
    size = static_cast<uint32>(n);
    return InstallerStatus();
}

// Sets the length, then checks the resulting length. The two ways of failing carry different
// actions: a refused resize gives the missing disk space, an unusable resulting size gives the
// open action without a number.
InstallerStatus InstallerFile::Resize(uint32 size)
{
    if (!IsOpen())
        return NotOpen("Resize");
    int error = 0;
    bool ok;
    int64 after = -1;
    if (m_fork != nullptr)
    {
        ok = m_fork->SetSize(size, error);
        after = static_cast<int64>(m_fork->Size());
    }
    else
    {
        ok = m_handle != nullptr && SFileSetFileSize(m_handle, static_cast<int64>(size));
        error = LastFileError();
        if (ok)
            after = SFileGetFileSize(m_handle);
    }
    // Built before the free-space query below, with the error code already captured, and shared by
    // both failure returns.
    const std::string message =
        FormatMessage("{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)", error,
                      m_path.c_str(), static_cast<int>(size));
    if (!ok)
    {
        // Signed 64-bit arithmetic lets the difference go below zero: 5000 bytes wanted with 2000
        // free gives 3000, while 8000 free gives -3000, which becomes 0. A shortfall of 0 thus
        // means that space was not the obstacle.
        int64 shortfall =
            static_cast<int64>(size) - static_cast<int64>(Quorvane::File::GetFreeSpace(m_path.c_str()));
        if (shortfall < 0)
            shortfall = 0;
        return Error(message, InstallerStatus::k_actionResize,
                     FormatText("%lld", static_cast<long long>(shortfall)).c_str());
    }
    // Catches two cases with one test: a length of 4 GiB or more, and the -1 of a size that could
    // not be read, whose upper 32 bits are all ones once unsigned.
    if ((static_cast<uint64>(after) >> 32) != 0)
        return Error(message, InstallerStatus::k_actionOpen);
    return InstallerStatus();
}

// The position counted here for a fork is where the next Read or Overwrite starts. The 2 passed
// for a data file makes the offset of 0 count from the end.
InstallerStatus InstallerFile::SeekToEnd()
{
    if (!IsOpen())
        return NotOpen("SeekToEnd");
    if (m_fork != nullptr)
        m_forkPosition = m_fork->Size();
    else if (m_handle != nullptr)
        SFileSetFilePointer(m_handle, 0, nullptr, 2);
    return InstallerStatus();
}

// A closed object answers with an empty status, so repeated calls are harmless; the destructor and
// CreateWith depend on this. After Abandon on a data file there is no handle left to close, and
// only the bookkeeping is reset.
InstallerStatus InstallerFile::Close()
{
    InstallerStatus result;
    if (!IsOpen())
        return result;
    int error = 0;
    bool ok = true;
    if (m_fork != nullptr)
        ok = m_fork->Close(error);
    else if (m_handle != nullptr)
    {
        // The archive library answers true whatever the close of the file
        // did; the file layer's last error tells whether it failed.
        Quorvane::File::SetLastError(0);
        ok = SFileCloseFile(m_handle);
        error = LastFileError();
        ok = ok && error == 0;
    }
    if (!ok)
    {
        InstallerStatus::KeepWorst(
            result,
            InstallerStatus(FormatMessage("{Error%dClosing%s} {ContactTechSupport} (InstallerFile::Close)",
                                          error, m_path.c_str())));
    }
    // The state is cleared even when closing failed: the close cannot be retried through this
    // object, but it can be opened again. The path goes after the message that quotes it.
    m_handle = nullptr;
    m_fork.reset();
    m_forkPosition = 0;
    m_path.clear();
    return result;
}

// Because m_path is kept, IsOpen stays true and Open still refuses until Close is called. On a
// data file, Read, Overwrite, GetFileSize and Resize then fail on the null handle with their own
// errors instead of the not-open one.
InstallerStatus InstallerFile::Abandon()
{
    if (m_handle != nullptr)
    {
        SFileAbandonOpenFile(m_handle);
        m_handle = nullptr;
    }
    if (m_fork != nullptr)
    {
        int ignored = 0;
        m_fork->Close(ignored);
    }
    return InstallerStatus();
}

// Reads the whole Finder info, replaces count bytes from offset and writes it back, so the
// neighbouring fields survive. It works through m_path, not through the open handle. The caller
// must keep offset plus count inside the record; the two callers use bytes 0 to 7 and 8 to 9.
InstallerStatus InstallerFile::ChangeFinderInfo(const char* operation, int offset,
                                                const Quorvane::uint8* bytes, int count, bool failureIsError,
                                                int readAction, int writeAction)
{
    const int level = failureIsError ? InstallerStatus::k_error : InstallerStatus::k_warning;
    auto fail = [&](const char* key, int error, const char* call, int kind)
    {
        // Formatting takes two passes. The key goes in as an argument, so its own %d and %s
        // survive the first pass and are filled by the second. The call name adds a suffix, as in
        // "(InstallerFile::SetFinderFlags/stat)", and an empty one adds no slash.
        const std::string format = FormatText("%s {ContactTechSupport} (InstallerFile::%s%s%s)", key,
                                              operation, call[0] ? "/" : "", call);
        return InstallerStatus(level, FormatMessageAs("%d%s", format.c_str(), error, m_path.c_str()),
                               failureIsError ? InstallerStatus::Action(kind, "")
                                              : InstallerStatus::NoAction());
    };
    // The data file must still be there: its sidecar is only ever beside it.
    if (!Quorvane::File::IsFile(m_path.c_str()))
        return fail("{Error%dReading%s}", Quorvane::File::Error::k_notFound, "stat", readAction);
    AppleDouble::FinderInfo info{};
    int error = 0;
    if (!AppleDouble::ReadFinderInfo(m_path, info, error))
        return fail("{Error%dReading%s}", error, "", readAction);
    std::memcpy(info.data() + offset, bytes, static_cast<size_t>(count));
    if (!AppleDouble::WriteFinderInfo(m_path, info, error))
        return fail("{Error%dWriting%s}", error, "", writeAction);
    return InstallerStatus();
}

InstallerStatus InstallerFile::SetFinderFlags(Quorvane::uint16 flags)
{
    if (!IsOpen())
        return NotOpen("SetFinderFlags");
    // Stored high byte first whatever the machine's byte order: 0x1234 becomes 0x12, 0x34.
    const Quorvane::uint8 bytes[2] = {static_cast<Quorvane::uint8>(flags >> 8),
                                      static_cast<Quorvane::uint8>(flags)};
    return ChangeFinderInfo("SetFinderFlags", 8, bytes, 2, true, InstallerStatus::k_actionOpen,
                            InstallerStatus::k_actionWrite);
}

// Being unable to change the codes of an open file is a warning, so an installation can carry on
// without them; calling this on a closed object is still an error.
InstallerStatus InstallerFile::SetTypeAndCreator(uint32 type, uint32 creator)
{
    if (!IsOpen())
        return NotOpen("SetTypeAndCreator", InstallerStatus::k_actionWrite);
    Quorvane::uint8 bytes[8];
    for (int i = 0; i < 4; ++i)
    {
        // The shift runs 24, 16, 8, 0, which puts the highest byte first: a type of 0x54455854 is
        // stored as 54 45 58 54. The type fills bytes 0 to 3 and the creator bytes 4 to 7.
        bytes[i] = static_cast<Quorvane::uint8>(type >> (24 - 8 * i));
        bytes[4 + i] = static_cast<Quorvane::uint8>(creator >> (24 - 8 * i));
    }
    return ChangeFinderInfo("SetTypeAndCreator", 0, bytes, 8, false, InstallerStatus::k_actionOpen,
                            InstallerStatus::k_actionWrite);
}

InstallerStatus ReadFileContents(const char* path, ByteBuffer& buffer)
{
    InstallerFile file;
    InstallerStatus result = file.Open(path);
    if (result.Failed())
        return result;
    uint32 size = 0;
    // The size status is kept on its own because its warning level, harmless to other callers, has
    // to be recognised and raised to an error here.
    const InstallerStatus sized = file.GetFileSize(size);
    InstallerStatus::KeepWorst(result, sized);
    if (!result.Failed() && sized.level == InstallerStatus::k_warning)
    {
        // A file of 4 GiB or more does not fit the buffer: reading it would
        // hand back a cut file as if it were whole.
        result = InstallerStatus(InstallerStatus::k_error, sized.message,
                                 InstallerStatus::Action(InstallerStatus::k_actionOpen, ""));
    }
    if (result.Failed())
    {
        file.Close();
        return result;
    }
    buffer.Resize(size);
    // An empty file is a success with an empty buffer, and no read is attempted for it.
    if (size > 0)
        InstallerStatus::KeepWorst(result, file.Read(size, buffer.data.get()));
    // Releasing the buffer keeps a partly filled one from being taken for the file's contents.
    if (result.Failed())
        buffer.Release();
    file.Close();
    return result;
}
