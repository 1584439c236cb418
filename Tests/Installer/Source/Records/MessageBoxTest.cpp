// The message box: golden message-log blocks with a fixed clock, and what
// interactive mode shows and reports.
#include "Records/MessageBox.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace
{
/// Records every call; answers sheets with a fixed choice.
class RecordingHost : public MessageHost
{
public:
    int ShowErrorSheet(const std::vector<InstallerStatus>& statuses, const std::string& heading,
                       const std::string& first, const char* second) override
    {
        // A null second button is recorded as "-", so no null pointer is added to the string, and
        // the status list is kept as its size alone.
        shown.push_back(heading + "|" + first + "|" + (second ? second : "-") + "|" +
                        std::to_string(statuses.size()));
        // Sampled inside the call because the flag has to be up while the host shows the sheet and
        // down again after ShowMessage returns.
        sheetUpDuringShow = IsMessageSheetShown();
        return answer;
    }
    void CancelErrorDialog() override { ++cancels; }
    std::string GetErrorsOption() override { return errorsOption; }
    void ReportFailure(int kind) override { reported.push_back(kind); }
    std::time_t Now() override { return 1236866709; } // Thu Mar 12 14:05:09 2009 UTC

    // Left empty, messages go to ShowErrorSheet; set to a path, they are appended to that log file
    // and no sheet is shown.
    std::string errorsOption;
    int answer = 1;
    std::vector<std::string> shown;
    std::vector<int> reported;
    int cancels = 0;
    bool sheetUpDuringShow = false;
};

// Installs the recording host and pins the time zone around each test, since both are process-wide
// and would otherwise leak into later tests.
class MessageBoxTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Ok());
        const char* tz = std::getenv("TZ");
        // Copied before setenv, which may invalidate the pointer getenv returned. m_hadTZ keeps an
        // unset variable apart from an empty one, so TearDown can restore either.
        m_oldTZ = tz ? tz : "";
        m_hadTZ = tz != nullptr;
        // The log header prints a calendar time, so the fixed clock gives a fixed text only in a
        // fixed zone. tzset makes the C library pick up the change.
        setenv("TZ", "UTC0", 1);
        tzset();
        SetMessageHost(&m_host);
    }
    void TearDown() override
    {
        // The host is a member of this fixture, so the global pointer has to be dropped before the
        // fixture is destroyed.
        SetMessageHost(nullptr);
        if (m_hadTZ)
            setenv("TZ", m_oldTZ.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string Contents(const std::string& path) const
    {
        const auto bytes = QuorvaneTest::ReadFileBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }
    static InstallerStatus Status(int level, const char* message, int kind = InstallerStatus::k_actionNone)
    {
        return InstallerStatus(level, message, InstallerStatus::Action(kind, ""));
    }

    QuorvaneTest::TempDir m_dir{"msgbox"};
    RecordingHost m_host;
    std::string m_oldTZ;
    bool m_hadTZ = false;
};

// Each block opens with a line break of its own, which leaves a blank line between it and whatever
// the log already holds.
constexpr const char* k_header = "\r\n====  Message Log Thu Mar 12 14:05:09 2009  ====\r\n";

// With a log path set, ShowMessage returns the default choice unasked and logs the label of that
// button. Level names are right-aligned to seven characters, as in "  ERROR" and " CANCEL", and
// "{Space}" in a message is written unchanged.
TEST_F(MessageBoxTest, MessageLogBlocksRecordTheAnswerGiven)
{
    struct Case
    {
        std::vector<InstallerStatus> statuses;
        const char* second;
        int defaultChoice;
        int answer;
        const char* lines;
    };
    const Case cases[] = {
        {{Status(2, "Low {Space}"), Status(3, "Failed")},
         "Quit",
         1,
         1,
         "WARNING: Low {Space}\r\n  ERROR: Failed\r\nCLICKED: Retry\r\n"},
        {{Status(0, "done"), Status(1, "note")},
         "Quit",
         2,
         2,
         "SUCCESS: done\r\nMESSAGE: note\r\nCLICKED: Quit\r\n"},
        {{Status(4, "")}, nullptr, 1, 1, " CANCEL: \r\nCLICKED: Retry\r\n"},
        // No second button: the only answer there is.
        {{Status(3, "x")}, nullptr, 2, 1, "  ERROR: x\r\nCLICKED: Retry\r\n"},
        {{}, "Quit", 1, 1, "CLICKED: Retry\r\n"},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        // A file for each case, so that the comparison sees one block and not the appended blocks
        // of earlier cases.
        const std::string path = m_dir.File("log" + std::to_string(i) + ".txt");
        m_host.errorsOption = path;
        EXPECT_EQ(c.answer, ShowMessage(c.statuses, "Heading", "Retry", c.second, c.defaultChoice)) << i;
        EXPECT_EQ(std::string(k_header) + c.lines, Contents(path)) << i;
    }
    // Even the cases holding errors neither open a sheet nor report a failure in log mode.
    EXPECT_TRUE(m_host.shown.empty());
    EXPECT_TRUE(m_host.reported.empty());
}

TEST_F(MessageBoxTest, MessageLogAppendsToAnExistingFile)
{
    const std::string path = m_dir.File("errors.log");
    std::ofstream(path, std::ios::binary) << "earlier\r\n";
    m_host.errorsOption = path;
    EXPECT_EQ(1, ShowStatus(Status(3, "one"), "H", "OK", nullptr, 1));
    EXPECT_EQ(1, ShowStatus(Status(2, "two"), "H", "OK", nullptr, 1));
    EXPECT_EQ(std::string("earlier\r\n") + k_header + "  ERROR: one\r\nCLICKED: OK\r\n" + k_header +
                  "WARNING: two\r\nCLICKED: OK\r\n",
              Contents(path));

    // A log that cannot be made loses the message, not the answer.
    m_host.errorsOption = m_dir.File("no/such/folder/log");
    EXPECT_EQ(2, ShowStatus(Status(3, "lost"), "H", "OK", "Cancel", 2));
}

TEST_F(MessageBoxTest, InteractiveSheetsReportRealFailuresOnly)
{
    struct Case
    {
        std::vector<InstallerStatus> statuses;
        const char* second;
        bool shown;
        std::vector<int> reported;
    };
    // The first case holds two failures but expects the single report 108; the 104 of the later
    // status is not passed on.
    const Case cases[] = {
        {{Status(3, "open failed", InstallerStatus::k_actionOpen), Status(3, "later", 104)},
         nullptr,
         true,
         {108}},
        {{Status(1, "Continue?")}, "No", true, {}},
        {{Status(3, "never", InstallerStatus::k_actionNeverReported)}, nullptr, true, {}},
        {{}, nullptr, true, {}},
        // The job pump's stop status needs no answer and shows nothing.
        {{Status(4, "")}, nullptr, false, {}},
        {{Status(4, "")}, "Quit", true, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        m_host.shown.clear();
        m_host.reported.clear();
        // The host answers 2 while the default is 1, so the returned number tells whether the
        // sheet or the default decided.
        m_host.answer = 2;
        const int choice = ShowMessage(c.statuses, "Heading", "OK", c.second, 1);
        EXPECT_EQ(c.shown ? 2 : 1, choice) << i;
        EXPECT_EQ(c.shown ? 1u : 0u, m_host.shown.size()) << i;
        EXPECT_EQ(c.reported, m_host.reported) << i;
    }
    EXPECT_TRUE(m_host.sheetUpDuringShow);
    EXPECT_FALSE(IsMessageSheetShown());
    EXPECT_EQ(0, m_host.cancels);
    // The cancel is passed to the host even though no sheet is up at this point.
    CancelPendingErrorSheet();
    EXPECT_EQ(1, m_host.cancels);
}
} // namespace
