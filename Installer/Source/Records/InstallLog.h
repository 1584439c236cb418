// The process-wide install log: the lines that explain what one installation
// did (retries, conflicts resolved, warnings and errors, job problems), and
// the HTML report in the install folder that they end up in. Each
// installation puts its entry at the top of the report, above the entries of
// earlier installations into the same folder.
//
// Conventions:
// - Lines are kept HTML-escaped, each ending with CR LF, in the order added.
//   Appends from several threads (main, install and job threads) are
//   serialised; LoadReport, Write and Clear run on the main thread while no
//   job runs.
// - The page's look comes from five template fragments found among the
//   installer's data files ("InstallLogTemplate/*.html"), used byte for byte;
//   when any of them cannot be had, built-in HTML stands in for all five.
// - Texts the report takes from product data are escaped as the lines are,
//   so no product name can break the page.
// - The report is written beside its old self and renamed over it: a failed
//   write leaves the old report as it was.
#pragma once

#include "Engine/InstallerStatus.h"
#include "Quorvane/Types.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class InstallLog
{
public:
    /// An existing report this large or larger is not carried forward.
    static constexpr Quorvane::uint32 k_reportLimit = 262144;
    /// The template files, in the order header, entry start, title to
    /// content, content to end, footer.
    static const char* const k_templateNames[5];

    /// Finds an installer data file by its relative name: the path found,
    /// the name unchanged when nothing was found, empty when status (read
    /// and written) ends above level 2. extractFirst lets it take the file
    /// out of the installer's data archives first.
    using DataFileFinder =
        std::function<std::string(const std::string& name, InstallerStatus& status, bool extractFirst)>;

    static InstallLog& Get();

    /// True while no line has been added.
    bool IsEmpty() const;
    /// Appends the text, HTML-escaped, and CR LF.
    void AddLine(const std::string& text);
    /// Nothing for an empty message; a warning as "{Warning}: message", an
    /// error as "{Error}: message" (the keys localized, the message as it
    /// is), any other level the message alone.
    void AddStatus(const InstallerStatus& status);
    /// The lines so far, escaped, without their CR LF.
    std::vector<std::string> Lines() const;

    /// The report's native path: the install folder and "{LogFileName}.html";
    /// empty when product data name no log file (no report is written) or
    /// the path would not fit a path buffer.
    std::string GetLogFilePath() const;
    /// Loads the template fragments (once), then takes the report at path as
    /// the one to continue when it is bounded by the current header and
    /// footer and smaller than k_reportLimit; otherwise starts a fresh page.
    InstallerStatus LoadReport(const std::string& path);
    /// The report to continue becomes header + footer.
    InstallerStatus StartFreshReport();
    /// Writes the report: header, the entry of this installation, the earlier
    /// entries, footer.
    InstallerStatus Write(const std::string& path);
    /// Empties the lines and the report to continue; the fragments stay.
    void Clear();

    /// Installs the data-file finder (null restores the default, which finds
    /// nothing); the fragments are looked up again at the next LoadReport.
    void SetDataFileFinder(DataFileFinder finder);

private:
    void LoadTemplates();

    mutable std::mutex m_mutex;
    std::string m_lines;
    bool m_templatesLoaded = false;
    std::string m_report;
    std::string m_header;
    std::string m_entryStart;
    std::string m_titleToContent;
    std::string m_contentToEnd;
    std::string m_footer;
    DataFileFinder m_finder;
};
