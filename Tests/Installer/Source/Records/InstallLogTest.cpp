// The install log and its HTML report: the lines and statuses it keeps, the
// report's exact bytes with the built-in fragments and with templates, the
// new entry above the earlier ones, reports that are not carried forward,
// hostile texts that must not break the page, and failed writes that must
// leave the old report whole.
#include "Records/InstallLog.h"

#include "Detection/ProductData.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTable.h"
#include "Quorvane/File.h"
#include "Support/FaultLayer.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using QuorvaneTest::FaultLayer;

namespace
{
// Reads the raw bytes, so comparisons also cover the line endings of the report.
std::string Contents(const std::string& path)
{
    const auto bytes = QuorvaneTest::ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void Put(const std::string& path, const std::string& text)
{
    // Lets a test name a file in a folder that does not exist yet. The stream below is a temporary
    // that closes at the end of its statement, so the file is complete on return.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

/// The built-in page around entries, for a log file named "Install".
const std::string k_header = "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" content=\"text/html; "
                             "charset=UTF-8\">\r\n  <title>Install</title>\r\n  <style type=\"text/css\">\r\n"
                             "     pre { font-family: serif }\r\n  </style>\r\n</head>\r\n<body>\r\n";
const std::string k_footer = "</body>\r\n</html>\r\n";

// The caller passes text that is already escaped, with "\r\n" after each line; nothing is
// converted here, so expected pages spell out the escapes themselves.
std::string Entry(const std::string& title, const std::string& lines)
{
    return "<h2>" + title + "</h2>\r\n<pre>\r\n" + lines + "</pre>\r\n";
}

// The log, the symbols and the installer state are shared by the process, so they are cleared both
// before and after a test. Only the temporary folder belongs to the test alone.
class InstallLogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Ok());
        Log().Clear();
        // No templates: the built-in fragments, looked up afresh.
        Log().SetDataFileFinder(nullptr);
        InstallerLocalization::Get().Clear();
        InstallerProductData::Get().Clear();
        // Written as a script path without an extension; its last part becomes the page title, and
        // the report path adds ".html". The symbols have to be defined after the Clear calls
        // above, which would wipe them.
        InstallerProductData::Get().DefineSymbol("LogFileName", "Logs\\Install");
        InstallerProductData::Get().DefineSymbol("DisplayProductName", "Ardentia");
        InstallerState::Get().SetLocation(InstallerState::k_installFolder, m_dir.Path());
        std::filesystem::create_directories(m_dir.File("Logs"));
    }

    void TearDown() override
    {
        Log().Clear();
        Log().SetDataFileFinder(nullptr);
        InstallerProductData::Get().Clear();
        InstallerLocalization::Get().Clear();
        InstallerState::Get().Reset();
    }

    static InstallLog& Log() { return InstallLog::Get(); }
    std::string ReportPath() const { return m_dir.File("Logs/Install.html"); }

    /// One installation's report: load, the lines, write, clear.
    InstallerStatus Install(const std::vector<std::string>& lines)
    {
        // Loading comes first because it brings in the earlier entries that Write puts below the
        // new one. The final Clear drops the lines and the loaded report, so the next installation
        // must get its history from the disk.
        Log().LoadReport(ReportPath());
        for (const std::string& line : lines)
            Log().AddLine(line);
        InstallerStatus result = Log().Write(ReportPath());
        Log().Clear();
        return result;
    }

    // Passes only if the parser exits with 0 and prints nothing. Its complaints go to standard
    // error, so that is merged into the output read here. The path stands between single quotes
    // and must not contain one itself.
    static bool HtmlClean(const std::string& path)
    {
        const std::string command = "xmllint --html --noout '" + path + "' 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return false;
        std::string output;
        char buffer[256];
        // Reads to the end before closing the pipe, so the parser can finish writing and its exit
        // status is its own.
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
            output += buffer;
        const int status = ::pclose(pipe);
        EXPECT_EQ(output, "") << path;
        return status == 0 && output.empty();
    }

    /// The folder's entries, to see that no temporary file stays behind.
    std::vector<std::string> LogFolderEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.File("Logs")))
            names.push_back(entry.path().filename().string());
        return names;
    }

    QuorvaneTest::TempDir m_dir{"installlog"};
};

// Only warnings and errors get a prefix; message, ok and cancelled statuses go in bare. The last
// case, an error with an empty message, adds no line, so six statuses and one plain line give six
// lines.
TEST_F(InstallLogTest, LinesAreEscapedAndStatusesTakeTheirLocalizedPrefix)
{
    InstallerLocalization::Get().DefineSymbol("Warning", "Attention");
    InstallerLocalization::Get().DefineSymbol("Error", "Failure");
    EXPECT_TRUE(Log().IsEmpty());
    Log().AddLine("a<b & \"c\" >");
    struct Case
    {
        int level;
        const char* message;
    };
    // The message goes in as it is: its own braces are not expanded.
    const Case cases[] = {{InstallerStatus::k_warning, "m {Error}"}, {InstallerStatus::k_error, "e<"},
                          {InstallerStatus::k_message, "note"},      {InstallerStatus::k_ok, "done"},
                          {InstallerStatus::k_cancelled, "stopped"}, {InstallerStatus::k_error, ""}};
    for (const Case& c : cases)
        Log().AddStatus(InstallerStatus(c.level, c.message, InstallerStatus::NoAction()));
    EXPECT_FALSE(Log().IsEmpty());
    EXPECT_EQ(Log().Lines(),
              (std::vector<std::string>{"a&lt;b &amp; &quot;c&quot; &gt;", "Attention: m {Error}",
                                        "Failure: e&lt;", "note", "done", "stopped"}));
    Log().Clear();
    EXPECT_TRUE(Log().IsEmpty());
}

TEST_F(InstallLogTest, AFreshReportHasTheBuiltInPageAndOneEntry)
{
    ASSERT_FALSE(Install({"a<b", "second line"}).Failed());
    EXPECT_EQ(Contents(ReportPath()), k_header + Entry("Ardentia", "a&lt;b\r\nsecond line\r\n") + k_footer);
    EXPECT_TRUE(HtmlClean(ReportPath()));
    EXPECT_EQ(LogFolderEntries(), std::vector<std::string>{"Install.html"});
}

// An entry keeps the title it was written with: the product name changes after the first
// installation, and "first" still stands under the old one.
TEST_F(InstallLogTest, EachInstallationPutsItsEntryAboveTheEarlierOnes)
{
    ASSERT_FALSE(Install({"first"}).Failed());
    InstallerProductData::Get().DefineSymbol("DisplayProductName", "Ardentia Addon");
    ASSERT_FALSE(Install({"second"}).Failed());
    ASSERT_FALSE(Install({"third"}).Failed());
    EXPECT_EQ(Contents(ReportPath()), k_header + Entry("Ardentia Addon", "third\r\n") +
                                          Entry("Ardentia Addon", "second\r\n") +
                                          Entry("Ardentia", "first\r\n") + k_footer);
    EXPECT_TRUE(HtmlClean(ReportPath()));
}

// An old report is continued only if it starts with the exact header, ends with the exact footer,
// is larger than the fragments together and smaller than the limit. Otherwise its contents are
// dropped and the new page holds a single entry.
TEST_F(InstallLogTest, ReportsThatCannotBeContinuedStartAFreshPage)
{
    const std::string old = k_header + Entry("Old", "old\r\n") + k_footer;
    struct Case
    {
        const char* name;
        std::string text;
        bool carried;
    };
    const std::string padding(InstallLog::k_reportLimit, 'x');
    // Builds a well-formed page of exactly the given size by filling one paragraph with what the
    // header, footer and tags leave over. This way the two rows around the limit differ by a
    // single byte.
    const auto padded = [&](size_t size)
    {
        const std::string start = k_header + "<p>";
        const std::string end = "</p>" + k_footer;
        return start + padding.substr(0, size - start.size() - end.size()) + end;
    };
    std::string edited = old;
    edited[0] = 'H';
    const Case cases[] = {
        {"a report of this page", old, true},
        {"first byte edited", edited, false},
        {"last byte edited", old.substr(0, old.size() - 1) + "X", false},
        {"just below the limit", padded(InstallLog::k_reportLimit - 1), true},
        {"at the limit", padded(InstallLog::k_reportLimit), false},
        {"no larger than the fragments", k_header + Entry("", "") + k_footer, false},
        {"empty", "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Put(ReportPath(), c.text);
        ASSERT_FALSE(Install({"new"}).Failed());
        // A continued page gets the new entry right after the header, followed by everything that
        // came after the old header, footer included. A fresh page has only the footer there.
        const std::string rest = c.carried ? c.text.substr(k_header.size()) : k_footer;
        EXPECT_EQ(Contents(ReportPath()), k_header + Entry("Ardentia", "new\r\n") + rest);
    }
    // Nothing there: a fresh page.
    std::filesystem::remove(ReportPath());
    ASSERT_FALSE(Install({"new"}).Failed());
    EXPECT_EQ(Contents(ReportPath()), k_header + Entry("Ardentia", "new\r\n") + k_footer);
}

// Lines, product name and log file name all reach the page, so each must be escaped. An entity
// already in a line is escaped again, "&amp;" to "&amp;amp;", so that the reader sees the original
// characters.
TEST_F(InstallLogTest, HostileTextsCannotBreakThePage)
{
    InstallerProductData::Get().DefineSymbol("DisplayProductName", "A & B </h2><script>x</script>");
    // Affects the title alone in this test, since the report is still written to the path that
    // Install passes.
    InstallerProductData::Get().DefineSymbol("LogFileName", "Logs\\Install <&>");
    ASSERT_FALSE(Install({"</pre><b>bold", "&amp; \"quoted\"", "<!-- open comment"}).Failed());
    const std::string path = ReportPath();
    const std::string text = Contents(path);
    EXPECT_NE(text.find("<title>Install &lt;&amp;&gt;</title>"), std::string::npos) << text;
    EXPECT_NE(text.find("<h2>A &amp; B &lt;/h2&gt;&lt;script&gt;x&lt;/script&gt;</h2>"), std::string::npos)
        << text;
    EXPECT_NE(
        text.find("&lt;/pre&gt;&lt;b&gt;bold\r\n&amp;amp; &quot;quoted&quot;\r\n&lt;!-- open comment\r\n"),
        std::string::npos)
        << text;
    EXPECT_TRUE(HtmlClean(path));
}

// The file part "/Logs/Install.html" adds 18 characters. A folder of 1011 thus gives 1029, which
// is refused with an empty path, and one of 1001 gives 1019, which is returned whole.
TEST_F(InstallLogTest, TheReportPathComesFromProductDataAndTheInstallFolder)
{
    EXPECT_EQ(Log().GetLogFilePath(), m_dir.File("Logs/Install.html"));
    // A path too long for the path buffers would be cut to another file's.
    InstallerState::Get().SetLocation(InstallerState::k_installFolder, "/" + std::string(1010, 'd'));
    EXPECT_EQ(Log().GetLogFilePath(), "");
    InstallerState::Get().SetLocation(InstallerState::k_installFolder, "/" + std::string(1000, 'd'));
    EXPECT_EQ(Log().GetLogFilePath(), "/" + std::string(1000, 'd') + "/Logs/Install.html");
    InstallerProductData::Get().Clear();
    EXPECT_EQ(Log().GetLogFilePath(), "") << "no LogFileName, no report";
}

TEST_F(InstallLogTest, WithoutADisplayNameTheTitleIsInstaller)
{
    // Clear removes both symbols, so the log file name is defined again for the page title and
    // only the display name stays missing.
    InstallerProductData::Get().Clear();
    InstallerProductData::Get().DefineSymbol("LogFileName", "Logs\\Install");
    ASSERT_FALSE(Install({"x"}).Failed());
    EXPECT_EQ(Contents(ReportPath()), k_header + Entry("Installer", "x\r\n") + k_footer);
}

TEST_F(InstallLogTest, TemplatesAreUsedByteForByteOrNotAtAll)
{
    QuorvaneTest::TempDir data{"installlogdata"};
    // In order: page start, entry start, the part between title and lines, entry end, page end.
    // The "%s" in the first must appear in the report unchanged, since fragments are copied and
    // not used as format strings.
    const std::string fragments[5] = {"<html><head><title>T %s</title></head><body>\n", "<div><h2>",
                                      "</h2><pre>", "</pre></div>\n", "</body></html>\n"};
    for (int i = 0; i < 5; ++i)
        Put(data.File(InstallLog::k_templateNames[i]), fragments[i]);
    std::vector<std::string> asked;
    // Captured by reference, so a later assignment changes what the finder reports without
    // building a new one.
    InstallerStatus extraction;
    const auto finder = [&](const std::string& name, InstallerStatus& status, bool extractFirst)
    {
        asked.push_back(name);
        EXPECT_TRUE(extractFirst);
        status = extraction;
        if (status.Failed())
            return std::string();
        const std::string path = data.File(name);
        // A file that is not there is answered with its bare name and a status that has not
        // failed, so the log has to notice the absence by itself.
        return std::filesystem::exists(path) ? path : name;
    };

    Log().SetDataFileFinder(finder);
    ASSERT_FALSE(Install({"a"}).Failed());
    ASSERT_FALSE(Install({"b"}).Failed());
    EXPECT_EQ(Contents(ReportPath()), fragments[0] + fragments[1] + "Ardentia" + fragments[2] + "b\r\n" +
                                          fragments[3] + fragments[1] + "Ardentia" + fragments[2] + "a\r\n" +
                                          fragments[3] + fragments[4]);
    EXPECT_EQ(asked.size(), 5u) << "the fragments are looked up once";

    // One fragment missing, or an extraction that fails: built-in HTML for all
    // five, so no page mixes the two.
    struct Case
    {
        const char* name;
        const char* removed;
        InstallerStatus extraction;
    };
    const Case cases[] = {
        {"a fragment missing", InstallLog::k_templateNames[3], InstallerStatus()},
        {"extraction failed", nullptr, InstallerStatus("{CouldntOpenFile}")},
        {"extraction cancelled", nullptr, InstallerStatus(InstallerStatus::k_cancelled)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Restores the whole set, because an earlier case may have deleted one of the fragments.
        for (int i = 0; i < 5; ++i)
            Put(data.File(InstallLog::k_templateNames[i]), fragments[i]);
        if (c.removed != nullptr)
            std::filesystem::remove(data.File(c.removed));
        extraction = c.extraction;
        // A page from the previous case would be a valid built-in report and would be continued,
        // leaving two entries where one is expected.
        std::filesystem::remove(ReportPath());
        // Setting the finder again also discards the fragments remembered so far; without it the
        // new condition would never be met.
        Log().SetDataFileFinder(finder);
        ASSERT_FALSE(Install({"c"}).Failed());
        EXPECT_EQ(Contents(ReportPath()), k_header + Entry("Ardentia", "c\r\n") + k_footer);
    }
}

TEST_F(InstallLogTest, TheShippedTemplatesMakeACleanPage)
{
    // Points the log at the data folder named by the build, so the real templates are checked with
    // the parser after two installations.
    Log().SetDataFileFinder([](const std::string& name, InstallerStatus&, bool)
                            { return std::string(QUORVANE_INSTALLER_DATA_DIR) + "/" + name; });
    InstallerProductData::Get().DefineSymbol("DisplayProductName", "Ardentia & <Friends>");
    ASSERT_FALSE(Install({"first <line>"}).Failed());
    ASSERT_FALSE(Install({"second & line"}).Failed());
    const std::string text = Contents(ReportPath());
    EXPECT_LT(text.find("second &amp; line"), text.find("first &lt;line&gt;"));
    EXPECT_TRUE(HtmlClean(ReportPath()));
}

// First counts how many writes one report takes, then fails each of them in its own run, plus the
// close and the open. After every failure the old report must be unchanged and no temporary file
// may remain.
TEST_F(InstallLogTest, AFailedWriteLeavesTheOldReportByteForByte)
{
    ASSERT_FALSE(Install({"old entry"}).Failed());
    const std::string old = Contents(ReportPath());
    Log().LoadReport(ReportPath());
    Log().AddLine("new entry");
    // Only the report under its temporary name is opened and written while
    // Write runs: each of its writes, its close and its open fail in turn.
    int writes = 0;
    {
        // Counts during a successful run to another file, with the same lines and loaded report,
        // so the number also holds for the failing runs. The block ends the counting before faults
        // are set up.
        FaultLayer counter;
        ASSERT_FALSE(Log().Write(m_dir.File("Logs/Counted.html")).Failed());
        writes = counter.Calls(FaultLayer::k_write);
    }
    ASSERT_GT(writes, 0);
    struct Case
    {
        FaultLayer::Ops ops;
        int n;
    };
    std::vector<Case> cases;
    for (int n = 1; n <= writes; ++n)
        cases.push_back({FaultLayer::k_write, n});
    cases.push_back({FaultLayer::Only(System_File::Stacked::Op::close), 1});
    cases.push_back({FaultLayer::k_open, 1});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "operation set " << c.ops << ", call " << c.n);
        InstallerStatus result;
        {
            // The layer is gone before the files are read back, so the injected failure can only
            // touch Write.
            FaultLayer faults;
            faults.FailNth(c.ops, c.n);
            result = Log().Write(ReportPath());
            // Proves that the chosen call was really reached; a case that injected nothing would
            // otherwise test nothing.
            EXPECT_EQ(faults.Failures(), 1);
        }
        EXPECT_TRUE(result.Failed());
        EXPECT_EQ(Contents(ReportPath()), old);
        EXPECT_EQ(LogFolderEntries().size(), 2u) << "the report and the counted one, no temporary file";
    }
    // The failed attempts must not use up the lines or the loaded report, so the same log can be
    // written again and matches the counted report byte for byte.
    ASSERT_FALSE(Log().Write(ReportPath()).Failed());
    EXPECT_EQ(Contents(ReportPath()), Contents(m_dir.File("Logs/Counted.html")));
    EXPECT_NE(Contents(ReportPath()), old);
}

TEST_F(InstallLogTest, ATemporaryNameAlreadyTakenIsNotWrittenThrough)
{
    ASSERT_FALSE(Install({"old"}).Failed());
    // A link planted at the name the report would be written under.
    const std::string outside = m_dir.File("outside.txt");
    Put(outside, "outside");
    // Opening this name for writing would follow the link and overwrite the outside file. The
    // report must be written under another name, leaving the link in place and its target
    // untouched.
    std::filesystem::create_symlink(outside, ReportPath() + ".new");
    ASSERT_FALSE(Install({"new"}).Failed());
    EXPECT_EQ(Contents(outside), "outside");
    EXPECT_NE(Contents(ReportPath()).find("new\r\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_symlink(ReportPath() + ".new"));
}

TEST(ThreadedInstallLog, LinesFromManyThreadsNeverInterleave)
{
    InstallLog& log = InstallLog::Get();
    // This test has no fixture, so it empties the shared log itself, before the threads start and
    // again at the end.
    log.Clear();
    constexpr int k_threads = 8;
    constexpr int k_lines = 500;
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop goes on changing it; the log can be
    // taken by reference since all threads are joined before the test ends.
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back(
            [&log, t]
            {
                for (int i = 0; i < k_lines; ++i)
                    log.AddLine("thread " + std::to_string(t) + " line " + std::to_string(i) + " <" +
                                std::string(40, static_cast<char>('a' + t)) + ">");
            });
    for (std::thread& thread : threads)
        thread.join();
    // Taken after the joins, when no thread can still be adding lines; 8 threads with 500 lines
    // each must give exactly 4000.
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(k_threads * k_lines));
    // Holds the line number expected next from each thread. Lines of different threads may mix in
    // any order, but those of one thread must come in sequence without gaps or repeats.
    std::vector<int> next(k_threads, 0);
    for (const std::string& line : lines)
    {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < k_threads) << line;
        EXPECT_EQ(i, next[t]++) << "each thread's lines in its order";
        // Each thread fills its lines with its own letter 40 times, so a line pieced together from
        // two threads would differ from the one rebuilt here.
        EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " &lt;" +
                            std::string(40, static_cast<char>('a' + t)) + "&gt;");
    }
    log.Clear();
}
} // namespace
