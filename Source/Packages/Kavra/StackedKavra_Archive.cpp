// What the I/O stacks read of an archive record.
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileGlobals.h"

namespace System_Kavra::Archive
{
// Lets the stack layers read an archive record without testing it for null: a null archive gives
// zero, a null container, an empty list or an empty name, and the reference calls then do nothing.
// HasWritePermission builds on that through Flags, so a null archive is not writable.
HSFILERecord* Container(System_SFile::ARCHIVEREC* archive)
{
    return archive != nullptr ? archive->m_file : nullptr;
}

uint32 SectorSize(const System_SFile::ARCHIVEREC* archive)
{
    return archive != nullptr ? archive->m_sectorSize : 0;
}

int64 Start(const System_SFile::ARCHIVEREC* archive)
{
    return archive != nullptr ? archive->m_archiveStart : 0;
}

uint32 Flags(const System_SFile::ARCHIVEREC* archive)
{
    return archive != nullptr ? archive->m_flags : 0;
}

bool HasWritePermission(const System_SFile::ARCHIVEREC* archive)
{
    return (Flags(archive) & Quorvane::Kavra::SFILE_ARCHIVE_WRITE_PERMISSION) != 0;
}

uint32 ChecksumFlags(const System_SFile::ARCHIVEREC* archive)
{
    return archive != nullptr ? archive->m_checksumFlags : 0;
}

std::vector<Quorvane::Kavra::CompressionAlgorithm> CompressionList(const System_SFile::ARCHIVEREC* archive)
{
    if (archive == nullptr)
        return {};
    // A copy, so a writer keeps the list it started with even if the archive's own list changes
    // later.
    return archive->m_compression;
}

int64 UserDataOffset(const System_SFile::ARCHIVEREC* archive)
{
    return archive != nullptr ? archive->m_userDataOffset : 0;
}

uint32 UserDataSize(const System_SFile::ARCHIVEREC* archive)
{
    return archive != nullptr ? archive->m_userDataSize : 0;
}

const char* Name(const System_SFile::ARCHIVEREC* archive)
{
    return archive != nullptr ? archive->m_name : "";
}

// Has to be matched by one RemoveInternalRef; OpenDisk takes a reference for as long as its file
// is open.
void AddInternalRef(System_SFile::ARCHIVEREC* archive)
{
    if (archive != nullptr)
        archive->AddInternalArchiveRef();
}

void RemoveInternalRef(System_SFile::ARCHIVEREC* archive)
{
    if (archive != nullptr)
        archive->RemoveInternalArchiveRef();
}

uint32 SignatureCheckMode()
{
    return System_KVAGlobals::GetSignatureCheckMode();
}
} // namespace System_Kavra::Archive
