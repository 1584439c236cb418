// Creating archives (as a new disk file or inside an open container), making
// an opened archive writable before its first change, and the user-data
// file of a writable archive.
#include "Packages/Kavra/ArchiveCheckpoint.h"
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/NewZerofill.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileFiles_WritePriv.h"
#include "Packages/Kavra/SFileFormatPriv.h"
#include "Packages/Kavra/SFileGlobals.h"
#include "Packages/Kavra/SFileListfile.h"
#include "Packages/Kavra/SFileTables.h"
#include "Quorvane/Debug.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/String.h"

#include <cstdio>
#include <cstring>

namespace System_SFile
{
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;
using namespace Quorvane::Kavra;

namespace
{
/// A new archive starts with a hash table of this many empty entries.
constexpr uint32 k_createdHashEntries = 0x10000;

using Quorvane::Lock::CapabilityHold;
using Quorvane::Lock::RMutex;

/// True for 512 shifted left by a whole number that readers accept.
bool ValidSectorSize(uint32 size)
{
    for (uint32 shift = 0; shift <= k_maxSectorShift; ++shift)
        if ((k_sectorSizeBase << shift) == size)
            return true;
    return false;
}

ARCHIVEREC* NewWritableRecord(int priority)
{
    ARCHIVEREC* record = Quorvane::Memory::NewZerofill<ARCHIVEREC>();
    record->m_priority = priority;
    record->m_openSequence = System_KVAGlobals::NextOpenSequence();
    record->m_flags = SFILE_ARCHIVE_WRITE_PERMISSION;
    record->m_disableCount = 0;
    record->AddExternalArchiveRef();
    return record;
}

void InsertRecord(ARCHIVEREC* record)
{
    QVN_ASSERTM(s_archiveListMutable.load(std::memory_order_acquire),
                "Unable to open archives while the archive list is locked.");
    Quorvane::Lock::Mutex& lock = System_KVAGlobals::GetArchiveLock();
    Quorvane::Lock::MutexEnter(lock);
    System_KVAGlobals::GetArchiveList().insert(record);
    Quorvane::Lock::MutexLeave(lock);
}

void ReportInvalidParameters(const char* path)
{
    SetError(SFILE_ERROR_INVALID_PARAMETERS,
             Quorvane::String::QuickFormat<1200>("SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s",
                                                 path != nullptr ? path : ""));
}

/// A new archive is built under this name beside its path.
constexpr const char* k_creatingSuffix = ".creating";
} // namespace

bool PrepareArchiveForWriting(ARCHIVEREC* archive)
{
    if (archive == nullptr)
        return false;
    if (archive->IsView())
    {
        // A view's changes are its parent's.
        ArchivePtr parent(archive->m_viewParent);
        return parent && PrepareArchiveForWriting(parent.Get());
    }
    CapabilityHold<RMutex> hold(archive->m_mutex);
    if ((archive->m_flags & SFILE_ARCHIVE_WRITE_PERMISSION) == 0)
        return false;
    if (archive->m_file == nullptr || archive->m_closeProc != nullptr)
        return true;
    archive->InitializeTables();
    // Refused tables are empty: writing them would drop every file.
    if (archive->m_tablesRefused.load(std::memory_order_acquire))
    {
        SetError(SFILE_ERROR_NOT_ARCHIVE, nullptr);
        return false;
    }
    // Bit-packed tables are never written (writable archives are not packed).
    if (archive->m_newHashTable != nullptr || archive->m_newBlockTable != nullptr)
        return false;
    // New data goes after the last stored file: damaged tables whose blocks
    // lie outside the container would place it anywhere.
    const int64 containerSize = archive->GetContainerSize();
    const uint32 blocks = archive->GetBlockCount();
    for (uint32 i = 0; i < blocks; ++i)
    {
        BLOCKENTRY entry;
        if (archive->GetBlockEntry(i, entry) && (entry.flags & k_blockExists) != 0 &&
            (entry.offset < archive->m_archiveStart || entry.storedSize < 0 ||
             entry.offset + entry.storedSize > containerSize))
        {
            std::fprintf(stderr, "Archive \"%s\" cannot be changed: block %u lies outside the container\n",
                         archive->m_name, i);
            return false;
        }
    }
    // Nothing is changed unless the old state can be put back.
    if (!archive->CreateRestorePoint())
    {
        std::fprintf(stderr, "Archive \"%s\" cannot be changed: no restore point could be made\n",
                     archive->m_name);
        return false;
    }
    // Until the changes writer writes a new header the archive on disk has
    // none, so no reader takes its half-overwritten tables for valid ones.
    const Quorvane::uint8 zeros[4] = {};
    if (!archive->WriteContainer(archive->m_archiveStart, zeros, sizeof zeros, true))
    {
        ArchiveCheckpoint::DeleteRestorePoint(archive->m_restorePoint.c_str());
        archive->m_restorePoint.clear();
        return false;
    }
    archive->InitializeWriteReservations();
    AcquireListfile(archive);
    for (const char* name : {k_attributesName, k_signatureName, k_listfileName})
        InternalDeleteFile(archive, name, 0xFFFFFFFFu);
    archive->m_closeProc = &ARCHIVEREC::WriteArchiveChanges;
    return true;
}
} // namespace System_SFile

// ---------------------------------------------------------------------------
// The interface

using namespace Quorvane::Kavra;
using Quorvane::int64;
using Quorvane::uint32;
using System_SFile::ArchiveCheckpoint;
using System_SFile::ARCHIVEREC;

namespace
{
/// Creates the archive in the container. createdPath (or null): the path of a
/// new disk file whose container has a temporary name until the first
/// complete write; such an archive needs no restore point, as nothing
/// of it is at its path before then.
bool CreateArchiveIn(HSFILERecord* container, const char* name, int priority, Quorvane::uint32 userDataSize,
                     HSARCHIVE* archive, const ArchiveOptions* options, const char* createdPath)
{
    if (container == nullptr || !*container)
        return false;
    const ArchiveOptions chosen = options != nullptr ? *options : ArchiveOptions{};
    // A sector size the header cannot express, or that readers refuse, would
    // make an archive that never opens again.
    if (!System_SFile::ValidSectorSize(chosen.sectorsize))
    {
        System_SFile::ReportInvalidParameters(name);
        return false;
    }

    // Built completely before it enters the archive list, so that no other
    // thread sees a half-made record.
    ARCHIVEREC* record = System_SFile::NewWritableRecord(priority);
    Quorvane::String::Copy(record->m_name, name != nullptr ? name : "", sizeof record->m_name);
    record->m_file = new HSFILERecord(*container);
    record->m_header.version = 1;
    record->m_sectorSize = chosen.sectorsize;
    record->m_createOptions = chosen.reserved;
    record->m_compressTables = chosen.compressTables;
    record->m_compression.assign(1, CompressionAlgorithm{k_compressZlib, 0});
    record->m_checksumFlags = 0;
    if (!System_SFile::ApplyCreateOptions(record, chosen))
    {
        record->RemoveExternalArchiveRef();
        System_SFile::ReportInvalidParameters(name);
        return false;
    }

    if (userDataSize > 0)
    {
        uint32 recorded = 0;
        const int64 start = System_SFile::PlaceUserData(*record, userDataSize, recorded);
        record->m_userDataOffset = sizeof(KvaUserDataHeader);
        record->m_userDataSize = recorded;
        record->m_archiveStart = start;
        KvaUserDataHeader header{k_userDataMagic, recorded, static_cast<uint32>(start)};
        if (start < 0 || start > 0xFFFFFFFFll || !record->WriteContainer(0, &header, sizeof header, true))
        {
            record->RemoveExternalArchiveRef();
            return false;
        }
    }
    record->m_archiveEnd = record->m_archiveStart + System_SFile::WrittenHeaderSize(*record);
    const int64 end = record->m_archiveEnd;
    // A created archive whose first header did not reach the disk is no archive.
    if (!record->WriteArchiveHeader(end, 0, end, 0, 0, end))
    {
        record->RemoveExternalArchiveRef();
        return false;
    }
    record->m_listfile.clear();
    record->m_listfileRefcount = 1;
    record->m_listfileValid = true;
    System_SFile::ClearTables(record, System_SFile::k_createdHashEntries);
    if (createdPath != nullptr)
        record->m_createdPath = createdPath;
    else
    {
        // Without a restore point a crash leaves the empty archive and the
        // data written after it, which still opens; so creation goes on
        // without one.
        record->CreateRestorePoint();
    }
    record->m_closeProc = &ARCHIVEREC::WriteArchiveChanges;
    record->InitializeWriteReservations();
    System_SFile::InsertRecord(record);
    *archive = record->Handle();
    return true;
}
} // namespace

bool SFileCreateArchive(HSFILERecord* container, const char* name, int priority,
                        Quorvane::uint32 userDataSize, HSARCHIVE* archive, const ArchiveOptions* options)
{
    QVN_ASSERTM(archive != nullptr, "handle");
    if (archive == nullptr)
        return false;
    *archive = nullptr;
    return CreateArchiveIn(container, name, priority, userDataSize, archive, options, nullptr);
}

bool SFileCreateArchive(const char* path, int priority, Quorvane::uint32 userDataSize, HSARCHIVE* archive,
                        const ArchiveOptions* options)
{
    QVN_ASSERTM(archive != nullptr, "handle");
    if (archive == nullptr)
        return false;
    *archive = nullptr;
    if (path == nullptr || *path == '\0')
    {
        System_SFile::ReportInvalidParameters(path);
        return false;
    }
    // The archive is built under a temporary name and takes its path when
    // its first write completes: a creation ended at any moment leaves no
    // archive at the path, or a complete one. A temporary left by such an
    // ending is replaced.
    if (Quorvane::File::Exists(path) != Quorvane::File::k_kindNone)
    {
        System_SFile::ReportInvalidParameters(path);
        return false;
    }
    const std::string temporary = std::string(path) + System_SFile::k_creatingSuffix;
    if (Quorvane::File::Exists(temporary.c_str()) == Quorvane::File::k_kindFile)
        Quorvane::File::Delete(temporary.c_str());
    HSFILERecord* container = nullptr;
    if (!System_Kavra::CreateDiskFile(temporary.c_str(), Quorvane::Kavra::k_diskWriteBehind,
                                      temporary.c_str(), nullptr, container) ||
        container == nullptr)
    {
        delete container;
        System_SFile::ReportInvalidParameters(path);
        return false;
    }
    // The path is free, so a restore point under its name is left from some
    // earlier archive of that path (unless this process is writing one there).
    if (!ArchiveCheckpoint::IsRestorePointOwned(path))
        ArchiveCheckpoint::DeleteRestorePoint(path);
    const bool created = CreateArchiveIn(container, path, priority, userDataSize, archive, options, path);
    delete container;
    if (!created)
    {
        Quorvane::File::Delete(temporary.c_str());
        System_SFile::ReportInvalidParameters(path);
        return false;
    }
    return true;
}

bool SFileCreateArchiveUserData(HSARCHIVE archive, Quorvane::uint32 size, HSFILERecord** file)
{
    QVN_ASSERTM(file != nullptr, "filehandle");
    if (file == nullptr)
        return false;
    *file = nullptr;
    System_SFile::ArchivePtr record(archive);
    if (!record)
        return false;
    if (record->m_file == nullptr || record->IsView())
    {
        const uint32 stackFlags = (record->m_flags & SFILE_ARCHIVE_WRITE_PERMISSION) != 0 ? STACK_MEMORY : 0;
        return SFileCreateFile(archive, k_userDataName, size, stackFlags, file);
    }
    if (size > record->m_userDataSize)
    {
        System_SFile::SetError(SFILE_ERROR_INVALID_PARAMETER,
                               "SFileCreateArchiveUserData - SFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    HSFILERecord* opened = nullptr;
    if (!System_Kavra::OpenUserDataFile(record.Get(), opened) || opened == nullptr)
    {
        delete opened;
        return false;
    }
    *file = opened;
    return true;
}
