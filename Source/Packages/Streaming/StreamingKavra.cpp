// Make-local calls for files inside archives whose container files are
// streamed: a file of an archive is the byte range its stored data takes in
// the container, requested under the file's name (or "<archive>:<name>").

#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Streaming/Filestack_StreamingPriv.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Streaming.h"
#include "Quorvane/String.h"

#include <string>

namespace
{
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::Streaming::MakeLocalOption;
using System_SFile::ARCHIVEREC;

/// Where a file's stored bytes lie in its archive's container file.
struct Located
{
    // A reference this struct has to give back once SFileGetFileDetails has filled it in; null
    // until then. The destructor releases it on every return path.
    ARCHIVEREC* archive = nullptr;
    int64 offset = 0;
    uint32 storedSize = 0;

    Located() = default;
    // A copy would release the same archive a second time, so Locate fills in the caller's object
    // instead of returning one.
    Located(const Located&) = delete;
    Located& operator=(const Located&) = delete;
    ~Located() { System_SFile::ReleaseArchivePtr(archive); }

    /// The open stream of the container; null for a folder archive.
    Quorvane::File::StreamRecord* Container() const
    {
        if (archive == nullptr || archive->m_file == nullptr || archive->m_file->Get() == nullptr)
            return nullptr;
        return archive->m_file->Get()->m_baseStream;
    }
};

bool Locate(HSARCHIVE archive, const char* name, Located& out)
{
    return name != nullptr && SFileGetFileDetails(archive, name, &out.archive, &out.offset, &out.storedSize);
}

bool MakeSpanLocal(Quorvane::File::StreamRecord* stream, int64 offset, int64 size, MakeLocalOption option,
                   bool blocking, const char* key)
{
    // An empty span needs no request and counts as done; the test also keeps a negative size from
    // turning into a huge unsigned length below.
    if (size <= 0)
        return true;
    const auto length = static_cast<uint32>(size);
    return blocking ? Quorvane::Streaming::MakeLocalBlocking(stream, offset, length, option, key)
                    : Quorvane::Streaming::MakeLocal(stream, offset, length, option, key);
}

// Requests and locality tests that name an archive must both build their key here, since the
// locality map finds an entry only by its text: "a.kva" and "b.txt" give "a.kva:b.txt". The
// name-only overloads use the bare name and so have entries of their own.
std::string ArchiveKey(const char* archivePath, const char* name)
{
    char key[1024];
    Quorvane::String::Format(key, sizeof key, "%s:%s", archivePath, name);
    return key;
}
} // namespace

bool SFileMakeFileLocal(HSFILERecord* file, MakeLocalOption option, bool blocking)
{
    if (file == nullptr || file->Get() == nullptr)
        return false;
    const Quorvane::Kavra::KvaHandleRecord* record = file->Get();
    const int64 offset = record->m_blockEntry.offset;
    const int64 size = record->m_blockEntry.storedSize;
    Quorvane::File::StreamRecord* stream = record->m_baseStream;
    if (stream == nullptr && record->m_archive != nullptr && record->m_archive->m_file != nullptr &&
        record->m_archive->m_file->Get() != nullptr)
        stream = record->m_archive->m_file->Get()->m_baseStream;
    // With no bytes or no stream there is nothing to fetch, which is success here; the overloads
    // that take a name return false when there is no container stream.
    if (size <= 0 || stream == nullptr)
        return true;
    return MakeSpanLocal(stream, offset, size, option, blocking, record->m_name);
}

bool SFileMakeFileLocal(const char* name, MakeLocalOption option, bool blocking)
{
    Located found;
    if (!Locate(nullptr, name, found))
        return false;
    Quorvane::File::StreamRecord* stream = found.Container();
    return stream != nullptr && MakeSpanLocal(stream, found.offset, found.storedSize, option, blocking, name);
}

bool SFileMakeFileLocal(const char* name, const char* archivePath, MakeLocalOption option, bool blocking)
{
    const HSARCHIVE archive = archivePath != nullptr ? SFileGetArchiveHandle(archivePath) : nullptr;
    Located found;
    // The handle is tested before Locate because a null one would start the search without an
    // archive and could find a file of the same name elsewhere.
    if (archive == nullptr || !Locate(archive, name, found))
        return false;
    Quorvane::File::StreamRecord* stream = found.Container();
    const std::string key = ArchiveKey(archivePath, name);
    return stream != nullptr &&
           MakeSpanLocal(stream, found.offset, found.storedSize, option, blocking, key.c_str());
}

int SFileFileIsLocal(HSFILERecord* file, MakeLocalOption option)
{
    if (file == nullptr)
        return 1;
    const Quorvane::Kavra::KvaHandleRecord* record = file->Get();
    const char* key = record != nullptr && record->m_name != nullptr ? record->m_name : "";
    // Asked without a path, IsLocal looks no further than streaming mode and the locality map, and
    // gives -1 when these do not settle it. A key known as local is thus answered before the
    // archive's name is fetched.
    if (Quorvane::Streaming::IsLocal(nullptr, 0, 0, key, option) == 1)
        return 1;
    if (record == nullptr || record->m_archive == nullptr)
        return 1;
    char archiveName[1024];
    if (!SFileGetArchiveName(record->m_archive->Handle(), archiveName, sizeof archiveName))
        return 1;
    // Gives 1 for local, 0 when a chunk is missing, 2 when the rest is queued or downloading, and
    // -1 when no streamed file or chunk matches.
    return Quorvane::Streaming::IsLocal(archiveName, record->m_blockEntry.offset,
                                        static_cast<uint32>(record->m_blockEntry.storedSize), key, option);
}

int SFileFileIsLocal(const char* name, const char* archivePath, MakeLocalOption option)
{
    if (name == nullptr || archivePath == nullptr)
        return 1;
    const std::string key = ArchiveKey(archivePath, name);
    if (Quorvane::Streaming::IsLocal(nullptr, 0, 0, key.c_str(), option) == 1)
        return 1;
    const HSARCHIVE archive = SFileGetArchiveHandle(archivePath);
    Located found;
    // A file that cannot be found counts as local, like the null names above, so 1 alone does not
    // prove that the file exists.
    if (archive == nullptr || !Locate(archive, name, found))
        return 1;
    return Quorvane::Streaming::IsLocal(found.archive->m_name, found.offset, found.storedSize, key.c_str(),
                                        option);
}

int SFileFileIsLocal(const char* name, MakeLocalOption option)
{
    if (name == nullptr)
        return 1;
    if (Quorvane::Streaming::IsLocal(nullptr, 0, 0, name, option) == 1)
        return 1;
    Located found;
    if (!Locate(nullptr, name, found))
        return 1;
    return Quorvane::Streaming::IsLocal(found.archive->m_name, found.offset, found.storedSize, name, option);
}

void SFileGetIsLocalAmount(const char* name, int64* local, int64* total)
{
    Located found;
    if (!Locate(nullptr, name, found))
        return;
    const char* archiveName = found.archive->m_name;
    const int64 localBytes =
        Quorvane::Streaming::CurrentBuild().IsStreamedFile(archiveName)
            ? Quorvane::Streaming::GetIsLocalAmount(archiveName, found.offset, found.storedSize, name)
            : found.storedSize;
    // The amounts are added, not set, so a caller can sum several files and has to start from zero
    // itself. With 1000 stored bytes of which 400 are local, they grow by 400 and 1000; a name
    // that is not found changes neither.
    if (local != nullptr)
        *local += localBytes;
    if (total != nullptr)
        *total += found.storedSize;
}

bool SFileMakeFileRemote(const char* name)
{
    Located found;
    if (!Locate(nullptr, name, found))
        return false;
    return Quorvane::Streaming::MakeRemote(found.archive->m_name, found.offset, found.storedSize);
}

bool SFileStartMakeFileLocal(bool enable)
{
    // The second argument counts only when enable is false: it then goes to StopTiming as
    // resetStatistics.
    Quorvane::Streaming::StartMakeLocal(enable, true);
    return true;
}

bool SFileResetMakeFileLocal(MakeLocalOption option)
{
    return Quorvane::Streaming::ResetMakeLocal(option);
}
