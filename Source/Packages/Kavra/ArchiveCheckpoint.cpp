// Restore points: saving an archive's header and tail before its first
// change, and putting them back after a write that did not complete.
#include "Packages/Kavra/ArchiveCheckpoint.h"

#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileFormatPriv.h"
#include "Packages/Kavra/SFileListfile.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Util/Crypto.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

namespace System_SFile
{
using Quorvane::int32;
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;
using Quorvane::File::StreamRecord;
using namespace Quorvane::Kavra;

namespace
{
constexpr const char* k_restorePointSuffix = ".writeCacheBackup";
constexpr const char* k_temporarySuffix = ".tmp";
constexpr char k_trailerMagic[8] = {'K', 'V', 'A', 'R', 'S', 'T', 'P', 'T'};
constexpr char k_intentMagic[8] = {'K', 'V', 'A', 'I', 'N', 'T', 'N', 'T'};
/// Bytes of the container before the tail that identify it.
constexpr uint32 k_sampleBytes = 64 * 1024;
/// Copies move at most this much at a time.
constexpr uint32 k_copyPiece = 1024 * 1024;
/// Core open modes: read + write + create + exclusive (a new file only), and
/// read + write without lock on an existing file.
constexpr int k_modeCreateNew = Quorvane::File::Mode::read | Quorvane::File::Mode::write |
                                Quorvane::File::Mode::create | Quorvane::File::Mode::exclusive;
constexpr int k_modeReadExisting = Quorvane::File::Mode::read | Quorvane::File::Mode::mustexist;
constexpr int k_modeWriteExisting = Quorvane::File::Mode::read | Quorvane::File::Mode::write |
                                    Quorvane::File::Mode::nolock | Quorvane::File::Mode::mustexist;

#pragma pack(push, 1)
struct RestoreRecord
{
    int64 archiveStart;
    uint32 headerSize;
    int64 tailOffset;
    uint32 tailLength;
};
struct RestoreTrailer
{
    char magic[8];
    uint64 containerSize;
    uint64 sampleStart;
    uint32 sampleLength;
    uint32 reserved;
    uint8 sampleDigest[16];
    uint8 contentDigest[16];
};
#pragma pack(pop)
/// Leads the header that a write is about to put in place; the header's
/// bytes and the MD5 of both follow.
struct IntentRecord
{
    char magic[8];
    uint32 headerSize;
    uint32 reserved;
};
static_assert(sizeof(IntentRecord) == 16, "the intent record is 16 bytes");
static_assert(sizeof(RestoreRecord) == 24, "the restore record is 24 bytes");
static_assert(sizeof(RestoreTrailer) == 64, "the restore trailer is 64 bytes");

/// The restore points that archives of this process own (absolute names).
std::mutex s_ownedMutex;
std::set<std::string>& OwnedPoints()
{
    static std::set<std::string>* points = new std::set<std::string>();
    return *points;
}

std::string AbsoluteName(const std::string& name)
{
    char absolute[1024];
    if (!Quorvane::File::MakeAbsolutePath(name.c_str(), absolute, sizeof absolute, false))
        return name;
    return absolute;
}

/// One end of a copy: an archive file handle or a core file stream.
class FileAdapter
{
public:
    explicit FileAdapter(const HSFILERecord* file) : m_file(file) {}
    explicit FileAdapter(StreamRecord* stream) : m_stream(stream) {}

    bool Read(void* buffer, int64 position, uint32 size) const
    {
        if (m_file != nullptr)
        {
            uint32 read = 0;
            return System_Kavra::ReadFile(*m_file, buffer, position, size, &read) && read == size;
        }
        int count = static_cast<int>(size);
        return Quorvane::File::Read(m_stream, buffer, position, &count) && count == static_cast<int>(size);
    }
    bool Write(const void* buffer, int64 position, uint32 size) const
    {
        if (m_file != nullptr)
        {
            uint32 written = 0;
            return System_Kavra::WriteFile(*m_file, buffer, position, size, &written) && written == size;
        }
        int count = static_cast<int>(size);
        return Quorvane::File::Write(m_stream, buffer, position, &count) && count == static_cast<int>(size);
    }

private:
    const HSFILERecord* m_file = nullptr;
    StreamRecord* m_stream = nullptr;
};

/// Copies regions between two adapters through one scratch buffer; every
/// read and write must move all its bytes.
class CopyHelper
{
public:
    CopyHelper(const FileAdapter& from, const FileAdapter& to, Quorvane::Util::MD5* digest = nullptr)
        : m_from(from), m_to(to), m_digest(digest)
    {
    }

    bool Copy(int64 fromPosition, int64 toPosition, uint64 length)
    {
        while (length > 0)
        {
            const uint32 piece = static_cast<uint32>(std::min<uint64>(length, k_copyPiece));
            if (m_buffer.size() < piece)
                m_buffer.resize(piece);
            if (!m_from.Read(m_buffer.data(), fromPosition, piece) ||
                !m_to.Write(m_buffer.data(), toPosition, piece))
                return false;
            if (m_digest != nullptr)
                m_digest->Process(m_buffer.data(), piece);
            fromPosition += piece;
            toPosition += piece;
            length -= piece;
        }
        return true;
    }

private:
    FileAdapter m_from;
    FileAdapter m_to;
    Quorvane::Util::MD5* m_digest;
    std::vector<uint8> m_buffer;
};

/// The MD5 of length bytes of an adapter at position.
bool DigestRegion(const FileAdapter& file, int64 position, uint32 length, uint8 (&out)[16])
{
    Quorvane::Util::MD5 md5;
    std::vector<uint8> buffer(length);
    if (length != 0 && !file.Read(buffer.data(), position, length))
        return false;
    md5.Process(buffer.data(), length);
    Quorvane::Util::Digest<16> digest;
    md5.Finish(digest);
    std::memcpy(out, digest.Data(), 16);
    return true;
}

int64 StreamSize(StreamRecord* stream)
{
    Quorvane::File::FileInfo info;
    if (!Quorvane::File::GetFileInfo(stream, &info))
        return -1;
    return info.size;
}

/// The lowest container offset that a rewrite of the archive can overwrite:
/// the special files, the first free byte after the stored files (where new
/// data goes), and the two tables; never inside the header.
int64 TailOffset(ARCHIVEREC* archive, uint32 headerSize)
{
    const int64 headerEnd = archive->m_archiveStart + headerSize;
    int64 cursor = archive->m_archiveStart + static_cast<int64>(k_headerSizeV1);
    const uint32 blocks = archive->GetBlockCount();
    for (uint32 i = 0; i < blocks; ++i)
    {
        BLOCKENTRY entry;
        if (archive->GetBlockEntry(i, entry) && (entry.flags & k_blockExists) != 0 && entry.offset >= 0)
            cursor = std::max(cursor, entry.offset + entry.storedSize);
    }
    int64 tail = std::min({GetMetadataOffset(archive), cursor, archive->m_archiveEnd});
    if (archive->m_header.hashTableCount != 0)
        tail =
            std::min(tail, archive->m_archiveStart + static_cast<int64>(HashTableOffset(archive->m_header)));
    if (archive->m_header.blockTableCount != 0)
        tail =
            std::min(tail, archive->m_archiveStart + static_cast<int64>(BlockTableOffset(archive->m_header)));
    return std::max(tail, headerEnd);
}

void DeleteFileQuietly(const std::string& path)
{
    if (Quorvane::File::Exists(path.c_str()) != Quorvane::File::k_kindNone)
        Quorvane::File::Delete(path.c_str());
}

/// Reads and checks a restore point file: its record and trailer agree with
/// its size and its content digest. False for anything else.
bool ReadRestorePoint(StreamRecord* stream, RestoreRecord& record, RestoreTrailer& trailer)
{
    const int64 size = StreamSize(stream);
    if (size < static_cast<int64>(sizeof record + sizeof trailer))
        return false;
    const FileAdapter file(stream);
    if (!file.Read(&record, 0, sizeof record))
        return false;
    if (!IsWrittenHeaderSize(record.headerSize) || record.archiveStart < 0 ||
        record.tailOffset < record.archiveStart + static_cast<int64>(record.headerSize))
        return false;
    const int64 trailerAt = static_cast<int64>(sizeof record) + record.headerSize + record.tailLength;
    // The intended header of a write may follow the trailer (whole or torn).
    if (trailerAt + static_cast<int64>(sizeof trailer) > size)
        return false;
    if (!file.Read(&trailer, trailerAt, sizeof trailer) ||
        std::memcmp(trailer.magic, k_trailerMagic, sizeof k_trailerMagic) != 0 ||
        trailer.containerSize != static_cast<uint64>(record.tailOffset) + record.tailLength ||
        trailer.sampleLength > k_sampleBytes ||
        trailer.sampleStart + trailer.sampleLength != static_cast<uint64>(record.tailOffset))
        return false;
    // The content digest covers everything before it.
    Quorvane::Util::MD5 md5;
    std::vector<uint8> buffer;
    for (int64 position = 0;
         position < trailerAt + static_cast<int64>(offsetof(RestoreTrailer, contentDigest));)
    {
        const int64 end = trailerAt + static_cast<int64>(offsetof(RestoreTrailer, contentDigest));
        const uint32 piece = static_cast<uint32>(std::min<int64>(end - position, k_copyPiece));
        buffer.resize(piece);
        if (!file.Read(buffer.data(), position, piece))
            return false;
        md5.Process(buffer.data(), piece);
        position += piece;
    }
    Quorvane::Util::Digest<16> digest;
    md5.Finish(digest);
    return std::memcmp(digest.Data(), trailer.contentDigest, 16) == 0;
}

/// Where the intended header goes: right after the trailer.
int64 IntentPosition(const RestoreRecord& record)
{
    return static_cast<int64>(sizeof(RestoreRecord)) + record.headerSize + record.tailLength +
           static_cast<int64>(sizeof(RestoreTrailer));
}

/// The header a write was about to put in place, when the point holds one
/// whole (a record torn by the crash it was made for counts as none).
bool ReadIntendedHeader(StreamRecord* stream, const RestoreRecord& record, std::vector<uint8>& header)
{
    header.clear();
    const int64 at = IntentPosition(record);
    const FileAdapter file(stream);
    IntentRecord intent{};
    if (!file.Read(&intent, at, sizeof intent) ||
        std::memcmp(intent.magic, k_intentMagic, sizeof k_intentMagic) != 0 ||
        !IsWrittenHeaderSize(intent.headerSize) ||
        StreamSize(stream) != at + static_cast<int64>(sizeof intent) + intent.headerSize + 16)
        return false;
    std::vector<uint8> bytes(sizeof intent + intent.headerSize + 16);
    if (!file.Read(bytes.data(), at, static_cast<uint32>(bytes.size())))
        return false;
    Quorvane::Util::Digest<16> digest;
    Quorvane::Util::MD5::Hash(digest, bytes.data(), static_cast<unsigned int>(bytes.size() - 16));
    if (std::memcmp(digest.Data(), bytes.data() + bytes.size() - 16, 16) != 0)
        return false;
    header.assign(bytes.begin() + sizeof intent, bytes.end() - 16);
    return true;
}

enum class Verdict
{
    apply,
    completed,
    foreign
};

/// Whether every byte of the container's header is one that this session
/// left there: the saved header's, the magic cleared before the first change,
/// or the intended header's (a header write torn part way mixes the last two).
bool IsHeaderOfSession(const uint8* current, const uint8* saved, uint32 size,
                       const std::vector<uint8>& intended)
{
    for (uint32 i = 0; i < size; ++i)
    {
        const bool ours = current[i] == saved[i] || (i < 4 && current[i] == 0) ||
                          (i < intended.size() && current[i] == intended[i]);
        if (!ours)
            return false;
    }
    return true;
}

/// Whether the container is the one the point was made for, and in which state.
///
/// Every write records the header it is about to write in the point before
/// writing it, so the write completed exactly when the container holds that
/// header. A header made only of the bytes the session put there (the old
/// one, its magic cleared, or one torn half way into the intended one) means
/// the write did not complete: the point is applied.
///
/// Any other header was not written by this session. The point still belongs
/// to the container when the sample before the tail is as saved (the
/// archive was copied or moved with its point, or only its header was
/// damaged). Otherwise it belongs to a file that had the path before: it is
/// foreign (also when it was written into the same file).
Verdict Judge(const FileAdapter& container, int64 containerSize, StreamRecord* point,
              const RestoreRecord& record, const RestoreTrailer& trailer, const std::vector<uint8>& intended,
              bool undoWrite)
{
    uint8 saved[k_headerSizeV3];
    uint8 current[k_headerSizeV3];
    const bool readable = containerSize >= record.archiveStart + static_cast<int64>(record.headerSize) &&
                          container.Read(current, record.archiveStart, record.headerSize);
    if (!FileAdapter(point).Read(saved, sizeof record, record.headerSize))
        return Verdict::foreign;
    const std::vector<uint8> sameSize =
        intended.size() == record.headerSize ? intended : std::vector<uint8>();
    if (readable && !sameSize.empty() && std::memcmp(current, sameSize.data(), record.headerSize) == 0)
    {
        // Undoing a write that reported a failure after its header went out.
        return undoWrite ? Verdict::apply : Verdict::completed;
    }
    if (readable && IsHeaderOfSession(current, saved, record.headerSize, sameSize))
        return Verdict::apply;
    uint8 sample[16];
    if (containerSize < record.tailOffset ||
        !DigestRegion(container, static_cast<int64>(trailer.sampleStart), trailer.sampleLength, sample) ||
        std::memcmp(sample, trailer.sampleDigest, 16) != 0)
        return Verdict::foreign;
    return Verdict::apply;
}
} // namespace

void ArchiveCheckpoint::GetRestorePointName(std::string& out, const char* containerPath)
{
    out = containerPath != nullptr ? containerPath : "";
    out += k_restorePointSuffix;
}

std::string ArchiveCheckpoint::ContainerPath(const HSFILERecord* container)
{
    if (container == nullptr || container->Get() == nullptr || container->Get()->m_baseStream == nullptr ||
        container->Get()->m_name == nullptr || container->Get()->m_name[0] == '\0')
        return std::string();
    return container->Get()->m_name;
}

bool ArchiveCheckpoint::CanCreateRestorePoint(const ARCHIVEREC* archive)
{
    return archive != nullptr && archive->m_file != nullptr && archive->m_closeProc == nullptr &&
           !archive->IsView() && !ContainerPath(archive->m_file).empty() &&
           (archive->m_flags & SFILE_ARCHIVE_WRITE_PERMISSION) != 0;
}

bool ArchiveCheckpoint::IsRestorePointOwned(const char* containerPath)
{
    std::string name;
    GetRestorePointName(name, containerPath);
    const std::string absolute = AbsoluteName(name);
    std::lock_guard<std::mutex> hold(s_ownedMutex);
    return OwnedPoints().count(absolute) != 0;
}

bool ArchiveCheckpoint::CreateRestorePoint(ARCHIVEREC* archive)
{
    if (!CanCreateRestorePoint(archive) || !archive->m_restorePoint.empty())
        return false;
    const std::string containerPath = ContainerPath(archive->m_file);
    std::string name;
    GetRestorePointName(name, containerPath.c_str());
    if (Quorvane::File::Exists(name.c_str()) != Quorvane::File::k_kindNone)
        return false;

    // The whole header as this build writes it: a larger header restored only
    // in part would keep stale bytes and fail its own digest.
    const uint32 headerSize = WrittenHeaderSize(*archive);
    const int64 containerSize = archive->GetContainerSize();
    RestoreRecord record{};
    record.archiveStart = archive->m_archiveStart;
    record.headerSize = headerSize;
    record.tailOffset = TailOffset(archive, headerSize);
    if (containerSize < record.tailOffset || containerSize < archive->m_archiveStart + headerSize ||
        static_cast<uint64>(containerSize - record.tailOffset) > std::numeric_limits<uint32>::max())
        return false;
    record.tailLength = static_cast<uint32>(containerSize - record.tailOffset);

    RestoreTrailer trailer{};
    std::memcpy(trailer.magic, k_trailerMagic, sizeof trailer.magic);
    trailer.containerSize = static_cast<uint64>(containerSize);
    const int64 headerEnd = record.archiveStart + headerSize;
    trailer.sampleStart = static_cast<uint64>(std::max(headerEnd, record.tailOffset - int64{k_sampleBytes}));
    trailer.sampleLength = static_cast<uint32>(static_cast<uint64>(record.tailOffset) - trailer.sampleStart);
    const FileAdapter container(archive->m_file);
    if (!DigestRegion(container, static_cast<int64>(trailer.sampleStart), trailer.sampleLength,
                      trailer.sampleDigest))
        return false;

    // Written under a temporary name and renamed when complete, so a point
    // that exists is always whole. A temporary left by an earlier crash is
    // never applied; it is replaced.
    const std::string temporary = name + k_temporarySuffix;
    DeleteFileQuietly(temporary);
    StreamRecord* stream = nullptr;
    if (!Quorvane::File::Open(temporary.c_str(), k_modeCreateNew, stream))
        return false;
    const FileAdapter point(stream);
    Quorvane::Util::MD5 md5;
    md5.Process(&record, sizeof record);
    CopyHelper copy(container, point, &md5);
    bool ok = point.Write(&record, 0, sizeof record) &&
              copy.Copy(record.archiveStart, sizeof record, headerSize) &&
              copy.Copy(record.tailOffset, static_cast<int64>(sizeof record) + headerSize, record.tailLength);
    if (ok)
    {
        md5.Process(&trailer, offsetof(RestoreTrailer, contentDigest));
        Quorvane::Util::Digest<16> digest;
        md5.Finish(digest);
        std::memcpy(trailer.contentDigest, digest.Data(), 16);
        ok = point.Write(&trailer, static_cast<int64>(sizeof record) + headerSize + record.tailLength,
                         sizeof trailer) &&
             Quorvane::File::Flush(stream);
    }
    ok = Quorvane::File::Close(stream) && ok;
    if (ok)
        ok = Quorvane::File::Move(temporary.c_str(), name.c_str());
    if (!ok)
    {
        DeleteFileQuietly(temporary);
        return false;
    }
    archive->m_restorePoint = containerPath;
    std::lock_guard<std::mutex> hold(s_ownedMutex);
    OwnedPoints().insert(AbsoluteName(name));
    return true;
}

bool ArchiveCheckpoint::ApplyRestorePoint(HSFILERecord* container)
{
    return ApplyRestorePoint(container, false);
}

bool ArchiveCheckpoint::ApplyRestorePoint(HSFILERecord* container, bool undoWrite)
{
    const std::string containerPath = ContainerPath(container);
    if (containerPath.empty())
        return false;
    std::string name;
    GetRestorePointName(name, containerPath.c_str());
    if (Quorvane::File::Exists(name.c_str()) != Quorvane::File::k_kindFile)
        return false;
    // The point of an archive this process is changing is in use, not left over.
    if (IsRestorePointOwned(containerPath.c_str()))
        return false;

    StreamRecord* stream = nullptr;
    if (!Quorvane::File::Open(name.c_str(), k_modeReadExisting, stream))
        return false;
    RestoreRecord record{};
    RestoreTrailer trailer{};
    if (!ReadRestorePoint(stream, record, trailer))
    {
        Quorvane::File::Close(stream);
        std::fprintf(stderr, "Discarding damaged restore point \"%s\"\n", name.c_str());
        Quorvane::File::Delete(name.c_str());
        return false;
    }

    // The container's own stream is used when it was opened for writing;
    // otherwise a writing stream of its own, after which the container's
    // stream is reopened so it sees the new length.
    StreamRecord* own = nullptr;
    StreamRecord* base = container->Get()->m_baseStream;
    const bool writable =
        (base->mode & (Quorvane::File::Mode::write | Quorvane::File::Mode::writenolock)) != 0;
    if (!writable && !Quorvane::File::Open(containerPath.c_str(), k_modeWriteExisting, own))
    {
        Quorvane::File::Close(stream);
        return false;
    }
    StreamRecord* target = writable ? base : own;
    const FileAdapter to(target);
    const int64 containerSize = StreamSize(target);
    std::vector<uint8> intended;
    ReadIntendedHeader(stream, record, intended);
    const Verdict verdict = Judge(to, containerSize, stream, record, trailer, intended, undoWrite);
    bool ok = false;
    if (verdict == Verdict::apply)
    {
        CopyHelper copy(FileAdapter(stream), to);
        ok = copy.Copy(static_cast<int64>(sizeof record) + record.headerSize, record.tailOffset,
                       record.tailLength) &&
             copy.Copy(sizeof record, record.archiveStart, record.headerSize) &&
             Quorvane::File::SetEOF(target, static_cast<int64>(trailer.containerSize), 0) &&
             Quorvane::File::Flush(target);
    }
    if (own != nullptr)
    {
        Quorvane::File::Close(own);
        System_Kavra::RefreshFile(container->Get());
    }
    Quorvane::File::Close(stream);
    if (verdict == Verdict::foreign)
        std::fprintf(stderr, "Discarding restore point \"%s\": it does not belong to the archive\n",
                     name.c_str());
    // Kept when applying failed, for the next attempt.
    if (verdict != Verdict::apply || ok)
        Quorvane::File::Delete(name.c_str());
    return ok;
}

bool ArchiveCheckpoint::RecordIntendedHeader(const ARCHIVEREC* archive, const void* header, uint32 size)
{
    if (archive == nullptr || archive->m_restorePoint.empty())
        return true;
    if (header == nullptr || !IsWrittenHeaderSize(size))
        return false;
    std::string name;
    GetRestorePointName(name, archive->m_restorePoint.c_str());
    StreamRecord* stream = nullptr;
    if (!Quorvane::File::Open(name.c_str(), k_modeWriteExisting, stream))
        return false;
    const FileAdapter point(stream);
    RestoreRecord record{};
    bool ok = point.Read(&record, 0, sizeof record);
    if (ok)
    {
        IntentRecord intent{};
        std::memcpy(intent.magic, k_intentMagic, sizeof intent.magic);
        intent.headerSize = size;
        std::vector<uint8> bytes(sizeof intent + size + 16);
        std::memcpy(bytes.data(), &intent, sizeof intent);
        std::memcpy(bytes.data() + sizeof intent, header, size);
        Quorvane::Util::Digest<16> digest;
        Quorvane::Util::MD5::Hash(digest, bytes.data(), static_cast<unsigned int>(sizeof intent + size));
        std::memcpy(bytes.data() + sizeof intent + size, digest.Data(), 16);
        const int64 at = IntentPosition(record);
        // On the device before the header it names: a header write torn by a
        // crash is then told from a completed one.
        ok = point.Write(bytes.data(), at, static_cast<uint32>(bytes.size())) &&
             Quorvane::File::SetEOF(stream, at + static_cast<int64>(bytes.size()), 0) &&
             Quorvane::File::Flush(stream);
    }
    return Quorvane::File::Close(stream) && ok;
}

void ArchiveCheckpoint::DeleteRestorePoint(const char* containerPath)
{
    std::string name;
    GetRestorePointName(name, containerPath);
    if (!Quorvane::File::Delete(name.c_str()) &&
        Quorvane::File::Exists(name.c_str()) != Quorvane::File::k_kindNone)
    {
        // A point that cannot be deleted must not be applied over the written
        // archive: emptied, it is discarded as damaged.
        StreamRecord* stream = nullptr;
        if (Quorvane::File::Open(name.c_str(), k_modeWriteExisting, stream))
        {
            Quorvane::File::SetEOF(stream, 0, 0);
            Quorvane::File::Close(stream);
        }
    }
    const std::string absolute = AbsoluteName(name);
    std::lock_guard<std::mutex> hold(s_ownedMutex);
    OwnedPoints().erase(absolute);
}

void ArchiveCheckpoint::ReleaseRestorePoint(ARCHIVEREC* archive)
{
    if (archive == nullptr || archive->m_restorePoint.empty())
        return;
    std::string name;
    GetRestorePointName(name, archive->m_restorePoint.c_str());
    archive->m_restorePoint.clear();
    const std::string absolute = AbsoluteName(name);
    std::lock_guard<std::mutex> hold(s_ownedMutex);
    OwnedPoints().erase(absolute);
}

// ---------------------------------------------------------------------------
// The record's forwarders

bool ARCHIVEREC::CreateRestorePoint()
{
    return ArchiveCheckpoint::CreateRestorePoint(this);
}

bool ARCHIVEREC::ApplyRestorePoint(HSFILERecord* container)
{
    return ArchiveCheckpoint::ApplyRestorePoint(container);
}
} // namespace System_SFile
