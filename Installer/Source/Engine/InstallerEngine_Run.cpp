// The main-thread half of an installation: loading and validating the
// install script, settling the install folder, the conflict check and the
// start of the install thread.

#include "Detection/InstalledEditions.h"
#include "Detection/ProductData.h"
#include "Engine/Conditions.h"
#include "Engine/EngineHost.h"
#include "Engine/EngineRecords.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Operations/RegistryPath.h"
#include "Platform/UI/MainThreadQueue.h"
#include "Quorvane/File.h"
#include "Records/MessageBox.h"
#include "Records/SRegCompat.h"

#include <cinttypes>

namespace
{
constexpr const char* k_failureSound = "Audio\\InstallFailed.wav";

std::string ProductName()
{
    return InstallerProductData::Get().Expand("{DisplayProductName}");
}

/// The failure exit of the initialisation: the sound, the statuses under
/// "{InstallerCouldntInitialize}" and the completion routine.
void FailInitialize(InstallerEngine& engine, const std::vector<InstallerStatus>& statuses)
{
    static_cast<void>(GetEngineHost().PlaySound(k_failureSound, 0, 40));
    ShowMessage(statuses, FormatMessage("{InstallerCouldntInitialize}"), FormatMessage("{OK}"), nullptr, 1);
    // The completion has run when this function returns, so a caller only has to leave and must
    // not complete a second time.
    engine.CompleteInstall();
}

/// The worst failure of a list that stopped a pass.
InstallerStatus WorstFailure(const std::vector<InstallerStatus>& statuses)
{
    // The start value is already an error, so a list without any failed entry still yields one for
    // the caller.
    InstallerStatus worst(InstallerStatus::k_error, "", InstallerStatus::NoAction());
    for (const InstallerStatus& status : statuses)
    {
        if (status.Failed())
            InstallerStatus::KeepWorst(worst, status);
    }
    return worst;
}
} // namespace

InstallerStatus InstallerEngine::Initialize()
{
    EngineHost& host = GetEngineHost();
    // A reload replaces the script. Operations left from the previous load would otherwise run
    // together with the new ones.
    if (!HasNoOperations())
    {
        ClearOperations();
        static_cast<void>(m_state.ClearReuseArchives());
    }

    InstallerStatus result;
    const std::string path = host.FindInstallerDataFile("InstallerFileList.xml", result, true);
    // A cancelled search for the data file skips the loading, so the cancellation is not
    // overwritten by a load result.
    if (result.level != InstallerStatus::k_cancelled)
    {
        // A loose script file takes precedence; the installer data archive is opened only when the
        // path found is not a file.
        if (Quorvane::File::IsFile(path.c_str()))
            result = LoadInstallScriptFromFile(path.c_str(), *this);
        else
        {
            HSARCHIVE archive = nullptr;
            result = host.OpenInstallerDataArchive(2, archive);
            if (!result.Failed())
                result = LoadInstallScriptFromArchive(archive, GetInstallScriptPath().c_str(), *this);
            // Tested on the handle rather than on the result, so the archive is also closed after
            // a script that failed to load.
            if (archive != nullptr)
                SFileCloseArchive(archive);
        }
    }
    if (result.Failed())
    {
        FailInitialize(*this, {result});
        return result;
    }

    m_state.uninstallLines.clear();
    std::vector<InstallerStatus> collected;
    // The disk space pass is skipped when validation fails. When both succeed, the collected list
    // holds the warnings of both, and the operation weights are ready for the progress bar.
    if (!RunValidate(collected) || !RunCalculateDiskSpace(collected))
    {
        FailInitialize(*this, collected);
        // The caller must see that the installation ended here, whatever the
        // script's own loading gave.
        return WorstFailure(collected);
    }
    // A warning from loading the script joins those of the passes, so the user answers one message
    // for all of them.
    if (result.level == InstallerStatus::k_warning)
        collected.push_back(result);
    if (!collected.empty())
    {
        const std::string cancel = FormatMessage("{Cancel}");
        const int choice = ShowMessage(collected, FormatMessage("{ConflictWarning}"),
                                       FormatMessage("{Install}"), cancel.c_str(), 1);
        if (choice == 2)
        {
            static_cast<void>(host.PlaySound(k_failureSound, 0, 40));
            CompleteInstall();
            return InstallerStatus(InstallerStatus::k_cancelled, "", InstallerStatus::NoAction());
        }
    }
    return result;
}

void InstallerEngine::Run(const std::string& conditionList)
{
    // The exchange tests and sets the flag in one step, so a second call made while the first is
    // still preparing returns without touching anything.
    if (m_installing.exchange(true))
        return;
    // Run is called on the main thread: what the install thread hands back
    // (the failure sound, the completion routine) must run here.
    MainThread::SetMainThread();
    // Nothing of an earlier installation in this process counts for this one.
    m_succeeded.store(false);
    // A commit flag left over from an earlier installation would make RollBackAndReport skip the
    // undo if this attempt fails before the install thread starts.
    m_committed.store(false);
    EngineHost& host = GetEngineHost();
    EngineRecords& records = GetEngineRecords();
    Conditions& conditions = Conditions::Get();
    const auto end = [this] { m_installing.store(false); };

    for (int n = 0;; ++n)
    {
        // The list "A,B" sets A and B for the session. The first empty field ends the loop, so
        // "A,,B" sets only A.
        const std::string name = GetField(conditionList.c_str(), ',', n);
        if (name.empty())
            break;
        conditions.SetSession(name, true);
    }

    if (conditions.IsSet("OptionsChanged") || !conditions.IsSet("FileListFirstTimeLoaded"))
    {
        // A failure has been shown and completed inside: nothing more to do.
        if (Initialize().Failed())
            return end();
        // Both conditions change only after a successful load, so a failed one does not mark the
        // script as loaded.
        conditions.Set("OptionsChanged", false);
        conditions.Set("FileListFirstTimeLoaded", true);
    }

    const std::string autopilot = host.GetAutopilotInstallPath();
    if (!autopilot.empty())
    {
        // A rejected folder has been shown and completed by the check; the
        // installation must not go on into a folder nobody accepted.
        if (!CheckInstallFolder(*this, autopilot.c_str(), nullptr))
            return end();
    }
    else if (host.IsAutostartInstall())
    {
        m_inPathSheet.store(true);
        ShowInstallPathSheet(true);
        m_inPathSheet.store(false);
        // The sheet returns no answer of its own. A stored install folder is the sign that one was
        // accepted, since CheckInstallFolder stores it only on success.
        if (m_state.GetLocation(InstallerState::k_installFolder).empty())
        {
            CompleteInstall();
            return end();
        }
    }

    InstallerProductData& data = InstallerProductData::Get();
    if (conditions.IsSet("SetInstallPathToBaseReg") && data.Contains("BaseInstallRegistryKey"))
    {
        std::string path =
            ReadPathFromRegistry(data.Expand("{BaseInstallRegistryKey}").c_str(), SReg::k_localMachine);
        // CheckInstallFolder adds a closing backslash only together with a sub-path, and none is
        // given here, so the registry path needs it beforehand: "C:\Game" becomes "C:\Game\".
        AppendIfMissing(path, '\\');
        if (!CheckInstallFolder(*this, path.c_str(), nullptr))
            return end();
    }

    std::vector<InstallerStatus> statuses;
    static_cast<void>(RunConflictCheck(statuses));
    // The objects are created only after a conflict check without failures. Creating them can add
    // statuses to the same list, which is why the list is tested again below.
    if (!HasFailure(statuses))
        records.CreateAllObjects(statuses);
    if (HasFailure(statuses))
    {
        ShowFailures(statuses);
        CompleteInstall();
        return end();
    }
    if (!statuses.empty())
    {
        const std::string cancel = FormatMessage("{Cancel}");
        if (ShowMessage(statuses, FormatMessage("{ConflictWarning}"), FormatMessage("{Install}"),
                        cancel.c_str(), 1) != 1)
        {
            // Nothing is committed yet, so this completion also rolls back what the records hold
            // from creating the objects.
            CompleteInstall();
            return end();
        }
    }

    const std::string report = records.GetLogFilePath();
    // The report is loaded from the path that SaveInstallLog writes to at the end, so it has to be
    // read before the install thread starts.
    if (!report.empty())
        static_cast<void>(records.LoadReport(report));

    m_installing.store(false);
    // The previous thread may have finished but still be joinable, and assigning to a joinable
    // std::thread ends the process. The join must therefore come before the assignment.
    WaitForInstallThread();
    m_installThread = std::thread([this] { InstallThread(); });
}

// Asks until the user names a folder that holds the game or gives up. An empty answer means that
// no folder was chosen.
std::string InstallerEngine::AskForGameFolder()
{
    m_inPathSheet.store(true);
    std::string answer;
    for (;;)
    {
        // Cleared in each round, so a folder rejected in the last round is not returned when the
        // user then cancels.
        answer.clear();
        const std::string cancel = FormatMessage("{Cancel}");
        const int choice =
            ShowStatus(InstallerStatus(InstallerStatus::k_message, FormatMessage("{GameNotFoundBody}"),
                                       InstallerStatus::NoAction()),
                       FormatMessage("{GameNotFoundTitle}"), FormatMessage("{Browse}"), cancel.c_str(), 1);
        if (choice == 1)
            answer = GetEngineHost().DoFindGamePathSheet(m_state.GetLocation(InstallerState::k_installFolder),
                                                         ProductName());
        if (answer.empty() || IsExistingGameFolder(answer))
            break;
    }
    m_inPathSheet.store(false);
    return answer;
}

void InstallerEngine::ShowInstallPathSheet(bool validate)
{
    InstallerProductData& data = InstallerProductData::Get();
    // When an existing installation is being searched for, nothing is appended, because the user
    // points at the game's own folder. The condition is read before the sheet opens, since the
    // validator clears it.
    const std::string append =
        Conditions::Get().IsSet("FindInstall") ? std::string() : data.Expand("{AppendToInstallLocation}");
    std::function<bool(const std::string&)> validator;
    if (validate)
        validator = [this](const std::string& folder)
        { return CheckInstallFolder(*this, folder.c_str(), nullptr); };
    GetEngineHost().DoPathSheet(m_state.GetLocation(InstallerState::k_installFolder), ProductName(), append,
                                GetRequiredSpace(), GetFolderRequirement(), validator);
}

// Returns the default status when enough space is free, including exactly enough. Otherwise the
// error names the product, the free and the required size, and its resize action carries the
// shortfall in bytes: 30 free of 40 required gives "10". The early return keeps the unsigned
// subtraction from wrapping.
InstallerStatus CheckFreeSpace(const std::string& path, const std::string& product, const char* key,
                               Quorvane::uint64 required)
{
    const Quorvane::uint64 free = GetEngineHost().GetFreeSpace(path);
    if (free >= required)
        return InstallerStatus();
    const std::string shortfall = FormatText("%" PRIu64, required - free);
    return InstallerStatus(InstallerStatus::k_error,
                           FormatMessageAs("%s%s%s", key, product.c_str(),
                                           FormatByteSize(free, false).c_str(),
                                           FormatByteSize(required, false).c_str()),
                           InstallerStatus::Action(InstallerStatus::k_actionResize, shortfall.c_str()));
}

bool CheckInstallFolder(const char* installPath, const char* subPath)
{
    return CheckInstallFolder(InstallerEngine::Get(), installPath, subPath);
}

// Stores the folder and returns true only when neither check fails. Each false return has already
// called CompleteInstall, so the caller must stop there.
bool CheckInstallFolder(InstallerEngine& engine, const char* installPath, const char* subPath)
{
    EngineHost& host = GetEngineHost();
    Conditions& conditions = Conditions::Get();
    const bool find = conditions.IsSet("FindInstall");
    // The search request counts for one check only, so it is cleared before any return, even when
    // the folder is then rejected.
    conditions.Set("FindInstall", false);
    if (installPath == nullptr)
    {
        engine.CompleteInstall();
        return false;
    }

    std::vector<InstallerStatus> kept;
    // This result is kept rather than reported at once, so a folder that fails both checks is
    // shown with both reasons in one message. The space is measured on the install path, without
    // the sub-path.
    const InstallerStatus space = CheckFreeSpace(
        installPath, ProductName(), "{CertainDiskHas%sButNeeds%sToInstall%s}", engine.GetRequiredSpace());
    if (space.level >= InstallerStatus::k_warning)
        kept.push_back(space);

    std::string folder = installPath;
    if (subPath != nullptr)
    {
        // The sub-path follows the install path directly; one '\' ends it.
        folder += ToScriptPath(subPath);
        AppendIfMissing(folder, '\\');
    }
    const InstallerStatus usable = host.InstallerCanInstallToPath(folder);
    if (usable.level >= InstallerStatus::k_warning)
        kept.push_back(usable);
    // Warnings alone do not reject the folder, and they are not shown here.
    if (InstallerEngine::HasFailure(kept))
    {
        InstallerEngine::ShowFailures(kept);
        engine.CompleteInstall();
        return false;
    }

    if (find && IsExistingGameFolder(folder))
    {
        static_cast<void>(StoreGamePath(folder));
        conditions.Set("Find-Install", false);
        // This makes the next Run load the script again, now that the detected editions may have
        // changed.
        conditions.Set("OptionsChanged", true);
        Symbols::Get().DefineSymbol("OriginalInstallPath", folder);
        DetectInstalledEditions(conditions);
    }
    InstallerState& state = engine.State();
    // The locations are written last, so a rejected folder leaves the stored ones as they were.
    state.SetLocation(InstallerState::k_installFolder, folder);
    state.SetLocation(InstallerState::k_uninstallLocation, host.GetUninstallRegistryKey());
    return true;
}
