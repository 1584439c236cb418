// Test doubles of the engine's neighbours: a host that records what the
// engine asks of the front end, and operations that answer every phase as
// scripted and record the calls.
#pragma once

#include "Engine/EngineHost.h"
#include "Engine/EngineRecords.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerState.h"
#include "Quorvane/Util/Jobs.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace EngineTest
{
/// Records statuses logged, progress values and Stop-button disables;
/// answers options from a table.
class RecordingHost : public EngineHost
{
public:
    void SetProgressValue(float value) override
    {
        const std::lock_guard<std::mutex> hold(m_mutex);
        progress.push_back(value);
    }
    void DisableProgressStop() override { ++stopDisables; }
    std::string GetCommandLineOption(const char* name) override
    {
        const auto found = options.find(name);
        return found != options.end() ? found->second : std::string();
    }
    bool IsStreamingInitialized() override { return streaming; }
    void LogStatus(const InstallerStatus& status) override
    {
        const std::lock_guard<std::mutex> hold(m_mutex);
        logged.push_back(status);
    }

    std::map<std::string, std::string> options;
    bool streaming = false;
    std::atomic<int> stopDisables{0};
    std::vector<InstallerStatus> logged;
    std::vector<float> progress;

private:
    std::mutex m_mutex;
};

/// Records the commit, change-log and rollback calls into the call log and
/// answers the commit as scripted.
class RecordingRecords : public EngineRecords
{
public:
    explicit RecordingRecords(std::vector<std::string>& calls) : m_calls(calls) {}
    bool ResolveConflicts(std::vector<InstallerStatus>& statuses) override
    {
        m_calls.push_back("records.ResolveConflicts");
        if (!commitSucceeds)
            statuses.push_back(InstallerStatus("commit failed"));
        return commitSucceeds;
    }
    void LogChanges() override { m_calls.push_back("records.LogChanges"); }
    void Rollback(std::vector<InstallerStatus>& /*statuses*/) override
    {
        m_calls.push_back("records.Rollback");
    }
    std::vector<std::string> RecordedLeftovers() override { return leftovers; }

    bool commitSucceeds = true;
    std::vector<std::string> leftovers;

private:
    std::vector<std::string>& m_calls;
};

/// The calls the scripted operations saw, as "name.Phase", in order.
using CallLog = std::vector<std::string>;

/// An operation whose phases return the scripted statuses (OK by default)
/// and that may run a hook inside Execute.
class ScriptedOperation : public FileOperation
{
public:
    ScriptedOperation(std::string name, CallLog& calls) : m_name(std::move(name)), m_calls(calls) {}

    InstallerStatus Validate() override { return Record("Validate"); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return Record("DiskSpace"); }
    InstallerStatus ConflictCheck() override { return Record("ConflictCheck"); }
    InstallerStatus Preflight() override { return Record("Preflight"); }
    InstallerStatus Execute() override
    {
        if (onExecute)
            onExecute();
        return Record("Execute");
    }
    InstallerStatus Postflight() override { return Record("Postflight"); }
    unsigned GetJobSyncFlags() override { return syncFlags; }

    /// Status by phase name; missing phases answer OK.
    std::map<std::string, InstallerStatus> answers;
    std::function<void()> onExecute;
    unsigned syncFlags = k_syncBefore;

private:
    InstallerStatus Record(const char* phase)
    {
        m_calls.push_back(m_name + "." + phase);
        const auto found = answers.find(phase);
        return found != answers.end() ? found->second : InstallerStatus();
    }

    std::string m_name;
    CallLog& m_calls;
};
/// A job on the reading pool that waits for its cue, then pushes a status
/// into the install results as it ends.
class PushingJob : public Quorvane::Jobs::Job
{
public:
    PushingJob(const InstallerStatus& status, std::atomic<bool>* cue) : Job(0), m_status(status), m_cue(cue)
    {
    }
    bool Execute() override
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_cue != nullptr && !m_cue->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cued = m_cue == nullptr || m_cue->load();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        InstallerState::Get().Results().Push(m_status);
        return true;
    }
    Quorvane::int32 GetJobClass() const override { return Quorvane::Jobs::JobClass("read"); }

    std::atomic<bool> cued{false};

private:
    InstallerStatus m_status;
    std::atomic<bool>* m_cue;
};

} // namespace EngineTest
