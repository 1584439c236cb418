#include "Engine/InstallerState.h"

InstallerState& InstallerState::Get()
{
    static InstallerState s_state;
    return s_state;
}

void InstallerState::Reset()
{
    for (const auto& list : {&m_reuseArchives, &m_patchArchives})
    {
        for (const ArchiveEntry& entry : *list)
            SFileCloseArchive(entry.archive);
    }
    m_reuseArchives.clear();
    m_patchArchives.clear();
    m_patchList = InstallerPatchList();
    m_archivePriority = k_firstPriority;
}
