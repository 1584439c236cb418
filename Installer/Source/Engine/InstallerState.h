// The install state the script parser reaches: the archive priority
// counter, and the reuse and patch archives opened while the script is read
// with the installer patch list they carry.
#pragma once

#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"
#include "Repack/InstallerPatchList.h"

#include <vector>

class InstallerState
{
public:
    /// The counter's value at start and after every phase run.
    static constexpr Quorvane::uint32 k_firstPriority = 6000;

    struct ArchiveEntry
    {
        HSARCHIVE archive;
        Quorvane::uint32 sequence;
    };

    static InstallerState& Get();

    /// The counter's value, then one more.
    Quorvane::uint32 TakePriority() { return m_archivePriority++; }
    Quorvane::uint32 ArchivePriority() const { return m_archivePriority; }
    void AddReuseArchive(HSARCHIVE archive) { m_reuseArchives.push_back({archive, 0xFFFFFFFFu}); }
    void AddPatchArchive(HSARCHIVE archive) { m_patchArchives.push_back({archive, 0xFFFFFFFEu}); }
    const std::vector<ArchiveEntry>& ReuseArchives() const { return m_reuseArchives; }
    const std::vector<ArchiveEntry>& PatchArchives() const { return m_patchArchives; }
    InstallerPatchList& GetPatchList() { return m_patchList; }
    /// Closes the parse-time archives and starts over.
    void Reset();

private:
    InstallerState() = default;

    Quorvane::uint32 m_archivePriority = k_firstPriority;
    std::vector<ArchiveEntry> m_reuseArchives;
    std::vector<ArchiveEntry> m_patchArchives;
    InstallerPatchList m_patchList;
};
