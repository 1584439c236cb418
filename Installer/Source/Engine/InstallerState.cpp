/*
 * Keeps the archives, repack target and locations of an installation in one shared object.
 * Archives go into per-channel stacks, stamped with the priority counter, or into the separate
 * reuse and patch lists; pops compare the stamps to find the newest entry across channels.
 * Searches use a cached list of pointers into those same vectors, so a change that affects it sets
 * a dirty flag. UnwindPhase empties the stacks, and Reset runs it before closing the reuse and
 * patch lists.
 */
#include "Engine/InstallerState.h"

#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Repack/RepackTarget.h"

#include <algorithm>

InstallerState& InstallerState::Get()
{
    static InstallerState s_state;
    return s_state;
}

InstallerState::InstallerState() = default;

InstallerState::~InstallerState()
{
    Reset();
}

namespace
{
/// The archive's file name for messages.
std::string ArchiveName(HSARCHIVE archive)
{
    if (archive == nullptr)
        return "<any>";
    char name[1024];
    if (!SFileGetArchiveName(archive, name, sizeof name))
        return "<unknown>";
    return name;
}

/// Closes the archive; the close failure as an error whose message names
/// the archive and where.
InstallerStatus CloseArchive(HSARCHIVE archive, const char* where)
{
    // The name is read first because the handle can no longer be queried once SFileCloseArchive
    // has succeeded.
    const std::string name = ArchiveName(archive);
    if (SFileCloseArchive(archive))
        return InstallerStatus();
    const std::string text = FormatMessage("{Error%dClosing%s} {ContactTechSupport}",
                                           static_cast<int>(SFileGetLastError()), name.c_str());
    return InstallerStatus(InstallerStatus::k_error, text + " (" + where + ")",
                           InstallerStatus::DefaultErrorAction());
}
} // namespace

void InstallerState::PushArchive(int channel, HSARCHIVE archive)
{
    // The counter is read, not advanced, so two pushes without a TakePriority between them share a
    // sequence. Growing the vector can move its entries and leave cached pointers dangling; the
    // cache covers one channel's stack, so pushes to the others need no rebuild.
    m_channelStacks[static_cast<size_t>(channel)].push_back({archive, m_archivePriority});
    if (channel == m_searchListChannel)
        m_searchListDirty = true;
}

void InstallerState::AddReuseArchive(HSARCHIVE archive)
{
    m_reuseArchives.push_back({archive, k_reuseSequence});
    m_searchListDirty = true;
}

void InstallerState::AddPatchArchive(HSARCHIVE archive)
{
    m_patchArchives.push_back({archive, k_patchSequence});
    m_searchListDirty = true;
}

// Compares only the top entry of each non-empty stack. With tops 6001 on channel 0 and 6003 on
// channels 2 and 5, the choice moves from 0 to 2 and stays there, because an equal sequence does
// not replace it.
int InstallerState::TopChannel() const
{
    int chosen = -1;
    for (int channel = 0; channel < k_channelCount; ++channel)
    {
        const auto& stack = m_channelStacks[static_cast<size_t>(channel)];
        if (stack.empty())
            continue;
        if (chosen < 0 ||
            stack.back().sequence > m_channelStacks[static_cast<size_t>(chosen)].back().sequence)
            chosen = channel;
    }
    return chosen;
}

const InstallerState::ArchiveEntry* InstallerState::GetTopArchive() const
{
    const int channel = TopChannel();
    return channel < 0 ? nullptr : &m_channelStacks[static_cast<size_t>(channel)].back();
}

InstallerStatus InstallerState::PopArchive()
{
    const int channel = TopChannel();
    if (channel < 0)
        return InstallerStatus(InstallerStatus::k_error,
                               "Archive stack is unbalanced. (InstallerState::PopArchive)",
                               InstallerStatus::DefaultErrorAction());
    auto& stack = m_channelStacks[static_cast<size_t>(channel)];
    // The handle is copied out and the entry removed before the close, so a failed close still
    // shortens the stack.
    const HSARCHIVE archive = stack.back().archive;
    stack.pop_back();
    if (channel == m_searchListChannel)
        m_searchListDirty = true;
    if (archive == nullptr)
        return InstallerStatus();
    return CloseArchive(archive, "InstallerState::PopArchive");
}

// Each entry leaves the list before its archive is closed. After a failed close the older entries
// remain, and another call carries on with them.
InstallerStatus InstallerState::ClearArchives(std::vector<ArchiveEntry>& list, const char* where)
{
    while (!list.empty())
    {
        const HSARCHIVE archive = list.back().archive;
        list.pop_back();
        m_searchListDirty = true;
        if (archive == nullptr)
            continue;
        const InstallerStatus closed = CloseArchive(archive, where);
        if (closed.Failed())
            return closed;
    }
    return InstallerStatus();
}

InstallerStatus InstallerState::ClearReuseArchives()
{
    return ClearArchives(m_reuseArchives, "InstallerState::ClearReuseArchives");
}

InstallerStatus InstallerState::ClearPatchArchives()
{
    return ClearArchives(m_patchArchives, "InstallerState::ClearPatchArchives");
}

const std::vector<const InstallerState::ArchiveEntry*>& InstallerState::GetArchiveSearchList(int channel)
{
    if (!m_searchListDirty && channel == m_searchListChannel)
        return m_searchList;
    // Remembering the channel tells PushArchive and PopArchive which stack feeds the cache. After
    // a request for channel 2, a push on 3 leaves the cache valid, and a request for 3 rebuilds it
    // because the channel differs.
    m_searchListChannel = channel;
    m_searchList.clear();
    for (const auto* list :
         {&m_reuseArchives, &m_patchArchives, &m_channelStacks[static_cast<size_t>(channel)]})
    {
        for (const ArchiveEntry& entry : *list)
            m_searchList.push_back(&entry);
    }
    m_searchListDirty = false;
    return m_searchList;
}

InstallerStatus InstallerState::ReleaseRepackTarget()
{
    // Taking the pointer and storing null is one atomic step, so later readers get null and a
    // second call finds nothing to release.
    RepackTarget* target = m_repackTarget.exchange(nullptr);
    if (target == nullptr)
        return InstallerStatus();
    return target->ReleaseTarget();
}

void InstallerState::SetLaunchOnShutdown(const char* path)
{
    if (path == nullptr)
    {
        m_launchOnShutdownPath.clear();
        m_launchOnShutdownProcess.clear();
        return;
    }
    m_launchOnShutdownPath = ToNativePath(path);
    const std::string text(path);
    const size_t leaf = text.find_last_of("/\\");
    const size_t dot = text.find_last_of('.');
    // A dot counts only after the last separator. "C:/Games/App.exe" gives
    // "C:/Games/App.patch.exe", while in "/opt/v1.2/app" the dot at 7 lies before the slash at 9,
    // so the result is "/opt/v1.2/app.patch".
    const bool hasExtension = dot != std::string::npos && (leaf == std::string::npos || dot > leaf);
    const std::string stem = hasExtension ? text.substr(0, dot) : text;
    const std::string extension = hasExtension ? text.substr(dot) : std::string();
    m_launchOnShutdownProcess = ToNativePath(stem + ".patch" + extension);
}

bool InstallerState::IsLocaleAllowed(const std::string& code) const
{
    return localeCodes.empty() ||
           std::find(localeCodes.begin(), localeCodes.end(), code) != localeCodes.end();
}

void InstallerState::UnwindPhase()
{
    // The entries are counted up front and each PopArchive removes one even when its close fails,
    // so the loop ends with empty stacks and no old sequence outlives the counter's restart.
    size_t stacked = 0;
    for (const auto& stack : m_channelStacks)
        stacked += stack.size();
    for (size_t i = 0; i < stacked; ++i)
        static_cast<void>(PopArchive());
    static_cast<void>(ReleaseRepackTarget());
    for (const Location index : {k_sourceFolder, k_basePath, k_targetFolder})
        m_locations[index].clear();
    m_archivePriority = k_firstPriority;
    m_passNumber = 0;
}

void InstallerState::Reset()
{
    UnwindPhase();
    m_locations[k_installFolder].clear();
    m_locations[k_uninstallLocation].clear();
    uninstallLines.clear();
    m_nonfatalDepth = 0;
    consumedDiskSpace = 0;
    static_cast<void>(ClearReuseArchives());
    static_cast<void>(ClearPatchArchives());
}
