/*
 * Opens one archive or disk file at a time and holds its handle until Close, another Open or
 * destruction. When opening fails, it builds an error that names the file and, where it can be
 * found, the archive.
 */
#include "Repack/KVAFile.h"

#include "Engine/SymbolTable.h"
#include "Quorvane/Kavra.h"

#include <cstdio>
#include <string>

KVAFile::~KVAFile()
{
    Close();
}

void KVAFile::Close()
{
    if (m_file != nullptr)
        SFileCloseFile(m_file);
    // Clearing the handle lets Close run again, as the destructor does, without closing it twice.
    m_file = nullptr;
}

InstallerStatus KVAFile::Open(const char* name, HSARCHIVE archive)
{
    // The earlier file is closed even if the new one then fails to open, so after a failure
    // GetHandle returns null.
    Close();
    const Quorvane::uint32 flags = archive == nullptr ? Quorvane::Kavra::SFILE_OPEN_DISK_FIRST : 0;
    HSFILERecord* file = nullptr;
    if (name == nullptr || SFileOpenFileEx(archive, name, flags, &file) == Quorvane::Kavra::k_openFailed ||
        file == nullptr)
    {
        char archiveName[1025] = "<any>";
        if (archive != nullptr)
        {
            HSFILERecord* container = nullptr;
            if (SFileGetArchiveFileHandle(archive, &container) && container != nullptr)
            {
                SFileGetFileName(container, archiveName, sizeof archiveName);
                // The container's handle was obtained for its name alone and is closed here; the
                // archive itself stays with the caller.
                SFileCloseFile(container);
            }
            else
                std::snprintf(archiveName, sizeof archiveName, "<unknown>");
        }
        return InstallerStatus(
            InstallerStatus::k_error,
            FormatMessage("{Error%dOpening%sInArchive%s} {ContactTechSupport} (KVAFile::OpenFromArchive)",
                          static_cast<int>(SFileGetLastError()), name != nullptr ? name : "", archiveName),
            InstallerStatus::Action(InstallerStatus::k_actionOpen, ""));
    }
    m_file = file;
    return InstallerStatus();
}
