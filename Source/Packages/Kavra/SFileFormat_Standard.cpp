// The launcher's build of the archive formats: 32- and 44-byte headers and
// plain tables only. A header of a later version is read as far as its first
// 44 bytes go; the larger creation options have no effect.
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileFormatPriv.h"

namespace System_SFile
{
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint8;
using namespace Quorvane::Kavra;

bool AcceptArchiveHeader(ARCHIVEREC*, int64, KvaHeader& header, KvaHeaderExtension&)
{
    return IsHeaderVersionValid(header);
}

bool ReadStoredTable(const ARCHIVEREC& archive, StoredTable, int64 position, void* buffer, uint32 size)
{
    return archive.ReadContainer(position, buffer, size);
}

Quorvane::uint64 StoredTableSize(const ARCHIVEREC&, StoredTable, Quorvane::uint64 derived)
{
    return derived;
}

bool LoadStoredBitPackedTables(ARCHIVEREC*)
{
    return false;
}

bool ApplyCreateOptions(ARCHIVEREC*, const ArchiveOptions&)
{
    return true;
}

int64 PlaceUserData(const ARCHIVEREC&, uint32 size, uint32& recorded)
{
    recorded = size;
    return (static_cast<int64>(size) + static_cast<int64>(sizeof(KvaUserDataHeader)) + k_headerAlignment -
            1) &
           ~static_cast<int64>(k_headerAlignment - 1);
}

uint32 WrittenHeaderSize(const ARCHIVEREC& archive)
{
    return archive.m_header.version == 0 ? k_headerSizeV0 : k_headerSizeV1;
}

bool IsWrittenHeaderSize(uint32 size)
{
    return size == k_headerSizeV0 || size == k_headerSizeV1;
}

void CompleteArchiveHeader(ARCHIVEREC&, uint8*, uint32) {}

bool WriteLeadingTables(ARCHIVEREC*)
{
    return true;
}

void NoteStoredTable(ARCHIVEREC*, StoredTable, const void*, uint32) {}

int64 ContainerSizeAfterWrite(const ARCHIVEREC&, int64 archiveEnd)
{
    return archiveEnd;
}
} // namespace System_SFile
