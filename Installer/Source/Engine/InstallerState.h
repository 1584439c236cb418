// The one process-wide install state that the engine, the script's
// operations, the repack pipeline and the install records share during an
// installation: the install job controller and its result queue, the
// archives stacked by channel, the parse-time reuse and patch archives with
// the cached search list, the repack target, the location paths and the
// per-run counters.
//
// Conventions:
// - One engine thread at a time uses the state without a lock (the main
//   thread for validation and the conflict pass, the install thread for the
//   installation). Install jobs touch only the result queue (its own mutex)
//   and read the repack target (atomic); archive reads that run beside jobs
//   hold ArchiveLock.
// - UnwindPhase ends every phase run; Reset ends an installation.
#pragma once

#include "Engine/InstallerStatus.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Types.h"
#include "Quorvane/Util/ThreadSafeQueue.h"
#include "Repack/InstallerJobController.h"
#include "Repack/InstallerPatchList.h"

#include <array>
#include <atomic>
#include <string>
#include <vector>

class RepackTarget;

class InstallerState
{
public:
    /// The counter's value at start and after every phase run.
    static constexpr Quorvane::uint32 k_firstPriority = 6000;
    /// Sequences of the parse-time archives.
    static constexpr Quorvane::uint32 k_reuseSequence = 0xFFFFFFFFu;
    static constexpr Quorvane::uint32 k_patchSequence = 0xFFFFFFFEu;
    static constexpr int k_channelCount = 8;

    /// Location indexes.
    enum Location
    {
        k_installFolder = 0,
        k_uninstallLocation = 1,
        k_sourceFolder = 2,
        k_basePath = 3,
        k_targetFolder = 4,
        k_locationCount = 5
    };

    struct ArchiveEntry
    {
        /// Null when an optional archive could not be opened.
        HSARCHIVE archive;
        Quorvane::uint32 sequence;
    };

    static InstallerState& Get();

    InstallerState();
    /// Resets, which closes every archive still open.
    ~InstallerState();
    InstallerState(const InstallerState&) = delete;
    InstallerState& operator=(const InstallerState&) = delete;

    /// The counter's value, then one more.
    Quorvane::uint32 TakePriority() { return m_archivePriority++; }
    Quorvane::uint32 ArchivePriority() const { return m_archivePriority; }
    void SetArchivePriority(Quorvane::uint32 value) { m_archivePriority = value; }

    /// Appends {archive, the counter's value} to the channel's stack (0 to 7).
    void PushArchive(int channel, HSARCHIVE archive);
    void AddReuseArchive(HSARCHIVE archive);
    void AddPatchArchive(HSARCHIVE archive);
    bool HasReuseArchives() const { return !m_reuseArchives.empty(); }
    const std::vector<ArchiveEntry>& ReuseArchives() const { return m_reuseArchives; }
    const std::vector<ArchiveEntry>& PatchArchives() const { return m_patchArchives; }
    /// The entry PopArchive would remove: the top of the channel whose top
    /// was pushed last (the lower channel on equal sequences); null when
    /// every stack is empty.
    const ArchiveEntry* GetTopArchive() const;
    /// Removes and closes the top entry; an error when every stack is empty.
    InstallerStatus PopArchive();
    /// Close and remove the parse-time archives newest first, stopping at the
    /// first failed close.
    InstallerStatus ClearReuseArchives();
    InstallerStatus ClearPatchArchives();
    /// The archives to search for the channel: reuse archives, patch
    /// archives, then the channel's stack bottom to top (callers search from
    /// the end). Valid until the next call or the next change of archives.
    const std::vector<const ArchiveEntry*>& GetArchiveSearchList(int channel);
    /// Serialises search-list walks and the archive reads that follow while
    /// install jobs run.
    Quorvane::Lock::Mutex& ArchiveLock() { return m_archiveLock; }

    InstallerPatchList& GetPatchList() { return m_patchList; }

    void SetRepackTarget(RepackTarget* target) { m_repackTarget.store(target); }
    RepackTarget* GetRepackTarget() const { return m_repackTarget.load(); }
    /// Releases the target (which ends its life) and clears it; OK without
    /// one.
    InstallerStatus ReleaseRepackTarget();

    void BeginNonfatal() { ++m_nonfatalDepth; }
    void EndNonfatal() { --m_nonfatalDepth; }
    bool IsNonfatal() const { return m_nonfatalDepth != 0; }

    const std::string& GetLocation(Location index) const { return m_locations[index]; }
    void SetLocation(Location index, const std::string& path) { m_locations[index] = path; }

    Quorvane::uint32 GetPassNumber() const { return m_passNumber; }
    void NextPass() { ++m_passNumber; }

    /// Bytes the installation has added to the disk so far; file targets
    /// close on job threads, hence atomic.
    std::atomic<Quorvane::uint64> consumedDiskSpace{0};
    /// Extra lines for the uninstall data, in the order added.
    std::vector<std::string> uninstallLines;
    /// Checkpoint file of the open archive target; empty otherwise.
    std::string checkpointPath;
    std::string gamesExplorerExecutable;

    /// The program to start at quit: the native path, and the process whose
    /// end the quit path waits for (the path with ".patch" before its
    /// extension). Null clears both.
    void SetLaunchOnShutdown(const char* path);
    const std::string& GetLaunchOnShutdownPath() const { return m_launchOnShutdownPath; }
    const std::string& GetLaunchOnShutdownProcess() const { return m_launchOnShutdownProcess; }

    /// True when no codes are listed or the code is listed (exact match).
    bool IsLocaleAllowed(const std::string& code) const;
    std::vector<std::string> localeCodes;

    /// The controller of the install jobs and the queue their results go to.
    InstallerJobController& JobController() { return m_jobController; }
    Quorvane::Util::ThreadSafeQueue<InstallerStatus>& Results() { return m_results; }

    /// Ends a phase run: pops every stacked archive, releases the repack
    /// target, empties locations 2 to 4, resets the counter and the pass.
    void UnwindPhase();
    /// Ends an installation: UnwindPhase, empties locations 0 and 1 and the
    /// uninstall lines, zeroes the non-fatal depth and the consumed space,
    /// closes the parse-time archives. The patch list, the launch-on-shutdown
    /// values and the locale codes stay.
    void Reset();

private:
    /// The channel of the entry GetTopArchive chooses; -1 for none.
    int TopChannel() const;
    InstallerStatus ClearArchives(std::vector<ArchiveEntry>& list, const char* where);

    InstallerJobController m_jobController;
    Quorvane::Util::ThreadSafeQueue<InstallerStatus> m_results;
    std::array<std::vector<ArchiveEntry>, k_channelCount> m_channelStacks;
    std::vector<ArchiveEntry> m_reuseArchives;
    std::vector<ArchiveEntry> m_patchArchives;
    std::vector<const ArchiveEntry*> m_searchList;
    InstallerPatchList m_patchList;
    std::atomic<RepackTarget*> m_repackTarget{nullptr};
    std::array<std::string, k_locationCount> m_locations;
    Quorvane::uint32 m_archivePriority = k_firstPriority;
    int m_nonfatalDepth = 0;
    Quorvane::uint32 m_passNumber = 0;
    bool m_searchListDirty = true;
    int m_searchListChannel = 0;
    std::string m_launchOnShutdownPath;
    std::string m_launchOnShutdownProcess;
    Quorvane::Lock::RMutex m_archiveLock;
};
