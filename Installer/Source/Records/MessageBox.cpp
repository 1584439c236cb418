/*
 * Puts a list of statuses before the user, or into a log file, and returns the button chosen.
 * ShowMessage first asks the current host for a log path: if there is one, LogMessage appends the
 * statuses and answers from the caller's default; otherwise the host shows a sheet, and the first
 * status may then lead to a failure report. The current host and the flag for a sheet being up are
 * shared atomics, read and set without a lock.
 */
#include "Records/MessageBox.h"

#include "Engine/StringUtils.h"
#include "Records/LineWriter.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace
{
/// Answers as an unattended run does: the first button, after printing the
/// messages to the terminal.
class HeadlessHost final : public MessageHost
{
public:
    int ShowErrorSheet(const std::vector<InstallerStatus>& statuses, const std::string& heading,
                       const std::string& first, const char* /*second*/) override
    {
        std::fprintf(stderr, "%s\n", heading.c_str());
        for (const InstallerStatus& status : statuses)
            std::fprintf(stderr, "%s: %s\n", MessageLogLevelName(status.level), status.message.c_str());
        std::fprintf(stderr, "-> %s\n", first.c_str());
        return 1;
    }
    void CancelErrorDialog() override {}
    std::string GetErrorsOption() override { return std::string(); }
    void ReportFailure(int /*kind*/) override {}
    std::time_t Now() override { return std::time(nullptr); }
};

HeadlessHost s_headless;
// Never null, because SetMessageHost swaps null for the headless host; GetMessageHost therefore
// dereferences it without a check.
std::atomic<MessageHost*> s_host{&s_headless};
/// Set while a message sheet is up.
std::atomic<bool> s_sheetShown{false};

/// "Thu Mar 12 14:05:09 2009": the local time as ctime gives it, without
/// its line feed.
std::string FormatLogTime(std::time_t now)
{
    char buffer[256] = {};
    if (::ctime_r(&now, buffer) == nullptr)
        return std::string();
    // strcspn gives the index of the line feed, or the text's length when there is none, so the
    // write stays in bounds either way.
    buffer[std::strcspn(buffer, "\n")] = '\0';
    return buffer;
}

int LogMessage(MessageHost& host, const std::string& path, const std::vector<InstallerStatus>& statuses,
               const std::string& first, const char* second, int defaultChoice)
{
    // With no second button the only answer is the first.
    const int choice = (defaultChoice == 1 || second == nullptr) ? 1 : 2;
    // The destructor flushes the buffered lines and closes the file on return.
    LineWriter writer;
    // An existing log is tried first so that earlier blocks are kept; Create runs only when that
    // fails.
    InstallerStatus running = writer.OpenForAppend(path.c_str());
    if (running.Failed())
        running = writer.Create(path.c_str());
    if (!running.Failed())
    {
        writer.WriteLine(std::string());
        writer.WriteLine(FormatText("====  Message Log %s  ====", FormatLogTime(host.Now()).c_str()));
        for (const InstallerStatus& status : statuses)
            writer.WriteLine(FormatText("%s: %s", MessageLogLevelName(status.level), status.message.c_str()));
        writer.WriteLine(FormatText("CLICKED: %s", choice == 1 ? first.c_str() : second));
    }
    // The answer is the same when the log could be neither opened nor created.
    return choice;
}
} // namespace

MessageHost::~MessageHost() = default;

void SetMessageHost(MessageHost* host)
{
    s_host.store(host == nullptr ? &s_headless : host);
}

MessageHost& GetMessageHost()
{
    return *s_host.load();
}

const char* MessageLogLevelName(int level)
{
    static const char* const k_names[] = {"SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"};
    // Levels outside 0 to 4 read as errors, so 7 gets the same name as 3 and the table is not
    // indexed past its end.
    if (level < 0 || level > 4)
        return "  ERROR";
    return k_names[level];
}

int ShowMessage(const std::vector<InstallerStatus>& statuses, const std::string& heading,
                const std::string& first, const char* second, int defaultChoice)
{
    MessageHost& host = GetMessageHost();
    const std::string logPath = host.GetErrorsOption();
    // Log mode returns ahead of the stop-status check and the failure report, so even an empty
    // cancelled status is logged and ReportFailure is not called.
    if (!logPath.empty())
        return LogMessage(host, logPath, statuses, first, second, defaultChoice);

    // The job pump's stop status needs no answer.
    if (statuses.size() == 1 && statuses[0].level == InstallerStatus::k_cancelled &&
        statuses[0].message.empty() && second == nullptr)
        return 1;
    if (s_sheetShown.load())
        host.CancelErrorDialog();
    s_sheetShown.store(true);
    const int choice = host.ShowErrorSheet(statuses, heading, first, second);
    s_sheetShown.store(false);
    // Kind 100 means no action: a plain question is no failure to report.
    if (!statuses.empty())
    {
        // Only the first status is looked at, so the order of the list decides what is reported.
        const int kind = statuses[0].action.kind;
        if (kind != InstallerStatus::k_actionNeverReported && kind != InstallerStatus::k_actionNone)
            host.ReportFailure(kind);
    }
    return choice;
}

int ShowStatus(const InstallerStatus& status, const std::string& heading, const std::string& first,
               const char* second, int defaultChoice)
{
    return ShowMessage(std::vector<InstallerStatus>{status}, heading, first, second, defaultChoice);
}

void CancelPendingErrorSheet()
{
    GetMessageHost().CancelErrorDialog();
}

bool IsMessageSheetShown()
{
    return s_sheetShown.load();
}
