// Make-local, lookup and container calls for files of streamed archives.
#include "SFileMakeLocal.h"

#include "../Storage/StorageEntry.h"
#include "Packages/Kavra/Kvastack_Delta.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileFilesPriv.h"
#include "Quorvane/Kavra.h"

#include <set>
#include <string>
#include <utility>

namespace Quorvane::Kavra
{
namespace
{
using System_SFile::ARCHIVEREC;
using System_SFile::BLOCKENTRY;
namespace Storage = Streaming::Storage;

uint32 RawChunkSize(const ARCHIVEREC* archive)
{
    return archive != nullptr && archive->m_header.version >= 3 ? archive->m_headerExtension.rawChunkSize : 0;
}

/// One link of a file's chain: the archive that holds the file (with an
/// internal reference), its container and the file's block entry.
class MakeLocalRecord
{
public:
    MakeLocalRecord() = default;
    MakeLocalRecord(ARCHIVEREC* archive, const BLOCKENTRY& block) { Set(archive, block); }
    MakeLocalRecord(const MakeLocalRecord& other) { Set(other.m_archive, other.entry); }
    MakeLocalRecord& operator=(const MakeLocalRecord& other)
    {
        if (this != &other)
            Set(other.m_archive, other.entry);
        return *this;
    }
    ~MakeLocalRecord() { Set(nullptr, BLOCKENTRY{}); }

    void Set(ARCHIVEREC* archive, const BLOCKENTRY& newEntry)
    {
        if (archive != nullptr)
            archive->AddInternalArchiveRef();
        if (m_archive != nullptr)
            m_archive->RemoveInternalArchiveRef();
        m_archive = archive;
        entry = newEntry;
    }
    ARCHIVEREC* Archive() const { return m_archive; }
    /// The open file of the archive's container; null for a folder archive.
    File::StreamRecord* Container() const
    {
        return m_archive != nullptr && m_archive->m_file != nullptr ? m_archive->m_file->GetFileHandle()
                                                                    : nullptr;
    }
    int64 Span() const { return StoredSpan(entry.storedSize, RawChunkSize(m_archive)); }
    /// Identifies the link, to see a chain come round to it again.
    std::pair<const ARCHIVEREC*, int64> Key() const { return {m_archive, entry.offset}; }

    BLOCKENTRY entry;

private:
    ARCHIVEREC* m_archive = nullptr;
};

/// What a chain has been through, to stop it at its depth or at a cycle.
struct ChainState
{
    std::set<std::pair<const ARCHIVEREC*, int64>> seen;
    int steps = 0;
};

enum ChainStep
{
    k_chainDone = 0,
    k_chainContinue = 1,
    k_chainFailed = 2,
};

/// When the record names a delta file, moves it on to the file's base.
ChainStep DeltaChainStep(MakeLocalRecord& record, const std::string& name, ChainState& chain)
{
    if (!record.entry.isDelta)
        return k_chainDone;
    if (record.Archive() == nullptr || ++chain.steps > System_Kavra::k_maxDeltaChain)
        return k_chainFailed;
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(record.Archive()->Handle(), name.c_str(), record.entry.md5, 0, &file) ==
            k_openFailed ||
        file == nullptr)
        return k_chainFailed;
    // Reading the metadata finds the base file by the patch's source digest
    // (and refuses a patch whose source and result digests are equal).
    ChainStep step = k_chainFailed;
    KvaHandleRecord* delta = file->Get();
    if (delta != nullptr && System_Kavra::ReadAndInitializeMetadata(delta) && delta->m_deltaData != nullptr &&
        delta->m_deltaData->m_baseFile != nullptr && delta->m_deltaData->m_baseFile->Get() != nullptr)
    {
        const KvaHandleRecord* base = delta->m_deltaData->m_baseFile->Get();
        if (base->m_archive != nullptr)
        {
            record.Set(base->m_archive, base->m_blockEntry);
            step = chain.seen.insert(record.Key()).second ? k_chainContinue : k_chainFailed;
        }
    }
    SFileCloseFile(file);
    return step;
}

/// Continues a make-local that does not wait along the chain of base files.
class DeltaCompletionCallback final : public Storage::CompletionCallback
{
public:
    DeltaCompletionCallback(const MakeLocalRecord& record, Streaming::MakeLocalOption option,
                            std::string name, ChainState chain)
        : m_record(record), m_option(option), m_name(std::move(name)), m_chain(std::move(chain))
    {
    }

    /// Queues the record's stored span with this callback, which then owns itself.
    bool Start()
    {
        Storage::StorageEntry* entry = Storage::EntryOfFile(m_record.Container());
        if (entry == nullptr)
        {
            delete this;
            return true;
        }
        return Storage::MakeLocal(entry, m_record.entry.offset, m_record.Span(), m_option, this);
    }

protected:
    void OnComplete() override
    {
        if (success.load() && DeltaChainStep(m_record, m_name, m_chain) == k_chainContinue &&
            m_record.entry.storedSize > 0)
            (new DeltaCompletionCallback(m_record, m_option, m_name, m_chain))->Start();
        delete this;
    }

private:
    MakeLocalRecord m_record;
    Streaming::MakeLocalOption m_option;
    std::string m_name;
    ChainState m_chain;
};
} // namespace

int64 StoredSpan(int64 storedSize, uint32 chunkSize)
{
    if (storedSize <= 0)
        return 0;
    return chunkSize == 0 ? storedSize : storedSize + (storedSize + chunkSize - 1) / chunkSize * 16;
}

bool SFileMakeLocal(HSFILERecord* file, Streaming::MakeLocalOption option, bool wait)
{
    if (file == nullptr || file->Get() == nullptr)
        return false;
    KvaHandleRecord* opened = file->Get();
    BLOCKENTRY first = opened->m_blockEntry;
    first.md5 = Util::Digest<16>{};
    MakeLocalRecord record(opened->m_archive, first);
    if (record.entry.storedSize <= 0 || record.Container() == nullptr)
        return true;
    const std::string name = file->GetFileName();
    ChainState chain;
    chain.seen.insert(record.Key());
    if (!wait)
        return (new DeltaCompletionCallback(record, option, name, chain))->Start();
    for (;;)
    {
        Storage::StorageEntry* entry = Storage::EntryOfFile(record.Container());
        // A container that is not streamed is local as it is.
        if (entry != nullptr && record.entry.storedSize > 0 &&
            !Storage::MakeLocalBlocking(entry, record.entry.offset, record.Span(), option))
            return false;
        switch (DeltaChainStep(record, name, chain))
        {
        case k_chainContinue:
            continue;
        case k_chainDone:
            return true;
        default:
            return false;
        }
    }
}

int SFileLookupFile(HSARCHIVE archive, const char* name, const Util::Digest<16>& digest, uint32 flags,
                    HSARCHIVE* foundIn)
{
    HSARCHIVE found = nullptr;
    ARCHIVEREC* record = nullptr;
    uint32 index = 0;
    char diskPath[1024] = {};
    int status =
        System_SFile::GetFileBlockEntry(archive, name, digest, flags, &found, &record, &index, diskPath);
    if (record != nullptr)
        record->RemoveInternalArchiveRef();
    if (status == k_lookupDeleted)
    {
        status = k_lookupNotFound;
        found = nullptr;
    }
    if (foundIn != nullptr)
        *foundIn = found;
    return status;
}
} // namespace Quorvane::Kavra

namespace System_Kavra
{
bool OpenContainerFile(const char* path, Quorvane::uint32 openFlags, HSFILERecord** handle)
{
    if (handle == nullptr)
        return false;
    *handle = nullptr;
    if (path == nullptr)
        return false;
    Quorvane::uint32 flags = 0;
    if ((openFlags & Quorvane::File::Mode::nocache) != 0)
        flags |= Quorvane::Kavra::k_diskUncached;
    if ((openFlags & (Quorvane::File::Mode::write | Quorvane::File::Mode::writenolock)) != 0)
        flags |= Quorvane::Kavra::k_diskWrite;
    HSFILERecord* opened = nullptr;
    if (!OpenDiskFile(path, flags, path, nullptr, opened))
        return false;
    *handle = opened;
    return true;
}
} // namespace System_Kavra
