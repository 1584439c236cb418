/*
 * Gathers escaped text lines in one string under a mutex and turns them into an entry of an HTML
 * report. LoadReport reads the old page into m_report and checks it against the template
 * fragments; Write then puts the new entry between the header and whatever followed the header in
 * m_report. Calling LoadReport before Write is what carries earlier entries forward, since Write
 * on an empty m_report produces a page with this entry alone. Both load the fragments on first
 * use. The mutex covers the lines only, so m_report, the fragments and the finder rely on being
 * used by one thread.
 */
#include "Records/InstallLog.h"

#include "Detection/ProductData.h"
#include "Engine/ByteBuffer.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Quorvane/File.h"
#include "Quorvane/String.h"
#include "Records/ConflictManager.h"
#include "Records/InstallerFile.h"

#include <cstdio>
#include <initializer_list>

namespace
{
/// Paths longer than this do not fit the path buffers of the file layer.
constexpr size_t k_pathLimit = 1023;

// The single %s takes the page title, which must already be escaped. This is the only built-in
// fragment passed through FormatText; the others are copied as they stand.
const char* const k_builtInHeader =
    "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" "
    "content=\"text/html; charset=UTF-8\">\r\n  <title>%s</title>\r\n  <style "
    "type=\"text/css\">\r\n     pre { font-family: serif }\r\n  </style>\r\n"
    "</head>\r\n<body>\r\n";
const char* const k_builtInEntryStart = "<h2>";
const char* const k_builtInTitleToContent = "</h2>\r\n<pre>\r\n";
const char* const k_builtInContentToEnd = "</pre>\r\n";
const char* const k_builtInFooter = "</body>\r\n</html>\r\n";

std::string Escaped(std::string text)
{
    XMLEscape(text);
    return text;
}

bool StartsWith(const std::string& text, const std::string& start)
{
    return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

// The size test comes first because the subtraction would wrap around for a text shorter than its
// expected end.
bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

InstallerStatus WriteText(InstallerFile& file, const std::string& text)
{
    return file.Overwrite(static_cast<Quorvane::uint32>(text.size()), text.data());
}
} // namespace

// The order must match the fragments array in LoadTemplates, which pairs names and members by
// index.
const char* const InstallLog::k_templateNames[5] = {
    "InstallLogTemplate/BaseHeader.html", "InstallLogTemplate/EntryStartToTitle.html",
    "InstallLogTemplate/EntryTitleToContent.html", "InstallLogTemplate/EntryContentToEnd.html",
    "InstallLogTemplate/BaseFooter.html"};

InstallLog& InstallLog::Get()
{
    static InstallLog s_log;
    return s_log;
}

bool InstallLog::IsEmpty() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_lines.empty();
}

void InstallLog::AddLine(const std::string& text)
{
    // The line is built complete with its CR LF before the lock is taken. The lock is then held
    // for one append, and lines from different threads cannot mix.
    std::string line = Escaped(text);
    line += "\r\n";
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lines += line;
}

// All three forms go through AddLine, which does the escaping, so the message must arrive
// unescaped or it would be escaped twice.
void InstallLog::AddStatus(const InstallerStatus& status)
{
    if (status.message.empty())
        return;
    if (status.level == InstallerStatus::k_warning)
        AddLine(FormatMessage("{Warning}: %s", status.message.c_str()));
    else if (status.level == InstallerStatus::k_error)
        AddLine(FormatMessage("{Error}: %s", status.message.c_str()));
    else
        AddLine(status.message);
}

std::vector<std::string> InstallLog::Lines() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    std::vector<std::string> lines;
    size_t start = 0;
    // Cuts at each CR LF: "a\r\nb\r\n" yields "a" and "b", with start moving from 0 to 3 to 6. The
    // final CR LF adds no empty element.
    for (size_t end = m_lines.find("\r\n"); end != std::string::npos; end = m_lines.find("\r\n", start))
    {
        lines.push_back(m_lines.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string InstallLog::GetLogFilePath() const
{
    InstallerProductData& data = InstallerProductData::Get();
    if (!data.Contains("LogFileName"))
        return std::string();
    // The path is assembled in script form, hence the backslash, and converted only on return. The
    // length limit is therefore measured on the script form.
    std::string path = ToScriptPath(InstallerState::Get().GetLocation(InstallerState::k_installFolder));
    AppendIfMissing(path, '\\');
    path += data.Expand("{LogFileName}.html");
    // A cut path would name another file: no report rather than a wrong one.
    if (path.size() > k_pathLimit)
        return std::string();
    return ToNativePath(path);
}

void InstallLog::LoadTemplates()
{
    // Set before the outcome is known, so falling back to the built-in HTML also counts as loaded.
    // The look-up is repeated only after SetDataFileFinder clears the flag.
    m_templatesLoaded = true;
    std::string* const fragments[5] = {&m_header, &m_entryStart, &m_titleToContent, &m_contentToEnd,
                                       &m_footer};
    // One status for the five look-ups: a failed extraction stops the rest.
    InstallerStatus status;
    bool found = true;
    for (int i = 0; i < 5 && found; ++i)
    {
        const std::string name = k_templateNames[i];
        // Without a finder the path is empty, which ends the loop at the first name and selects
        // the built-in page.
        const std::string path = m_finder ? m_finder(name, status, true) : std::string();
        // The name coming back unchanged means nothing was found; it is never
        // read relative to whatever the working folder happens to be.
        found = !status.Failed() && !path.empty() && path != name;
        ByteBuffer contents;
        found = found && !ReadFileContents(path.c_str(), contents).Failed();
        if (found)
            fragments[i]->assign(reinterpret_cast<const char*>(contents.data.get()), contents.size);
    }
    if (found)
        return;
    // Reached when any fragment is missing. Fragments already assigned by the loop are overwritten
    // here, so template and built-in pieces do not mix in one page.
    const std::string title =
        Quorvane::String::FindFilename(InstallerProductData::Get().Expand("{LogFileName}").c_str());
    m_header = FormatText(k_builtInHeader, Escaped(title).c_str());
    m_entryStart = k_builtInEntryStart;
    m_titleToContent = k_builtInTitleToContent;
    m_contentToEnd = k_builtInContentToEnd;
    m_footer = k_builtInFooter;
}

InstallerStatus InstallLog::LoadReport(const std::string& path)
{
    if (!m_templatesLoaded)
        LoadTemplates();
    InstallerFile file;
    // A report that cannot be opened, as on a first installation, is not passed on as an error:
    // the fresh page's success is returned instead.
    InstallerStatus result = file.Open(path.c_str());
    if (result.Failed())
        return StartFreshReport();
    Quorvane::uint32 size = 0;
    result = file.GetFileSize(size);
    const size_t fragments = m_header.size() + m_entryStart.size() + m_titleToContent.size() +
                             m_contentToEnd.size() + m_footer.size();
    // A page with an entry holds all five fragments plus its own text, so it must be longer than
    // their sum. With fragments totalling 300 bytes, a 300-byte file is rejected and a 301-byte
    // one goes on. This also guarantees that the header and footer matched below do not overlap.
    // The warning level covers files too large for a 32-bit size.
    if (result.level >= InstallerStatus::k_warning || size <= fragments || size >= k_reportLimit)
        return StartFreshReport();
    std::string report(size, '\0');
    result = file.Read(size, report.data());
    // The comparison is byte for byte, so a page written with a different header or footer, for
    // example after a template change, is not continued.
    if (result.Failed() || !StartsWith(report, m_header) || !EndsWith(report, m_footer))
        return StartFreshReport();
    m_report = std::move(report);
    return result;
}

InstallerStatus InstallLog::StartFreshReport()
{
    m_report = m_header + m_footer;
    return InstallerStatus();
}

InstallerStatus InstallLog::Write(const std::string& path)
{
    if (!m_templatesLoaded)
        LoadTemplates();
    const std::string title = Escaped(InstallerProductData::Get().Expand("{DisplayProductName}"));
    // Written under a name of its own beside the report, then renamed over
    // it: until the rename the old report stays whole.
    const std::string native = ToNativePath(path);
    // The temporary file sits beside the report so that the rename stays within one folder.
    // CreateNew then refuses the name if something has appeared there meanwhile.
    const std::string temporary = ConflictManager::MakeUniquePath(native, "new");
    InstallerFile file;
    InstallerStatus result = file.CreateNew(temporary.c_str());
    if (result.Failed())
        return result;
    std::string lines;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Copying under the lock lets the slow file writing below run without blocking threads
        // that add lines.
        lines = m_lines;
    }
    // A report that was never loaded continues nothing.
    const std::string rest = StartsWith(m_report, m_header) ? m_report.substr(m_header.size()) : m_footer;
    for (const std::string* piece : std::initializer_list<const std::string*>{
             &m_header, &m_entryStart, &title, &m_titleToContent, &lines, &m_contentToEnd, &rest})
        InstallerStatus::KeepWorst(result, WriteText(file, *piece));
    // The close must come before the rename and its result counts, since a failure reported only
    // at closing would otherwise replace a good report with a damaged one.
    InstallerStatus::KeepWorst(result, file.Close());
    if (!result.Failed() && std::rename(temporary.c_str(), native.c_str()) != 0)
    {
        InstallerStatus::KeepWorst(
            result, InstallerStatus(FormatMessageAs(
                        "%s%s", "{CouldntRename%sTo%s} {ContactTechSupport} (InstallLog::Write)",
                        temporary.c_str(), native.c_str())));
    }
    // Covers failed writes, a failed close and a failed rename alike, so no temporary file is
    // meant to stay behind.
    if (result.Failed())
        Quorvane::File::Delete(temporary.c_str());
    return result;
}

// Shrinking asks for the memory back as well, because clear alone usually keeps the capacity of a
// large report.
void InstallLog::Clear()
{
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_lines.clear();
        m_lines.shrink_to_fit();
    }
    m_report.clear();
    m_report.shrink_to_fit();
}

// Fragments already loaded stay in place until the next LoadReport or Write, whichever comes
// first, looks them up again.
void InstallLog::SetDataFileFinder(DataFileFinder finder)
{
    m_finder = std::move(finder);
    m_templatesLoaded = false;
}
