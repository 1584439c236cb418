/*
 * Runs small install scripts through LoadInstallScriptFromFile and compares the operations and the
 * status they give. Every operation class gets a recording factory that turns an element into a
 * text such as "Installer::Log n=1", so a test compares plain string lists. Parse writes the
 * script to a file, has xmllint check it, loads it into the emptied engine and collects these
 * texts. A second fixture builds on the first for reuse and patch archives, which are opened
 * during parsing and checked through InstallerState and InstallLog. Engine, symbols, conditions
 * and factories are shared by the whole process, so the fixtures reset them around each test.
 */
#include "Engine/FileListParser.h"
#include "AttributeParser.h"
#include "Detection/ProductData.h"
#include "Engine/Conditions.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Records/InstallLog.h"
#include "Support/KvaFixtureWriter.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace
{
/// An operation that remembers its class and attributes.
class RecordedOperation : public FileOperation
{
public:
    explicit RecordedOperation(std::string text) : description(std::move(text)) {}
    // Both phases just answer OK; the tests here look at the description alone.
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }
    std::string description;
};

/// What the recording factories do besides recording: build nothing, or
/// fail with a warning, for the class named in the element's "answer".
template <OperationClass K> InstallerStatus Record(FileOperation*& out, const char* const* attributes)
{
    // The text starts with the class name, then each attribute follows as " name=value" in script
    // order. Values are expanded here, at parse time, so a symbol replaced later in the script
    // does not change texts already recorded.
    std::string text = OperationClassName(K);
    std::string answer;
    // Names and values alternate up to a null name, hence the step of two; a null array means no
    // attributes. "answer" steers this factory and stays out of the text, so a log element with
    // only answer="error" is recorded as plain "Installer::Log".
    for (const char* const* a = attributes; a != nullptr && *a != nullptr; a += 2)
    {
        if (std::string(a[0]) == "answer")
            answer = a[1];
        else
            text += std::string(" ") + a[0] + "=" + ExpandedAttribute(a[1]);
    }
    // An OK status without an operation is a case the parser has to catch itself; it reports it as
    // an unknown XML parse error with the line number.
    if (answer == "nothing")
        return InstallerStatus();
    if (answer == "warning-nothing")
        return InstallerStatus(InstallerStatus::k_warning, "factory warning", InstallerStatus::NoAction());
    // The operation passes to the caller through out. It is assigned before the error is returned,
    // so that the "factory error keeps its operation" row can show that a failing factory's
    // operation still enters the list.
    out = new RecordedOperation(text);
    if (answer == "error")
        return InstallerStatus("factory error");
    return InstallerStatus();
}

// A factory is handed only the out pointer and the attributes, not its class, so each class needs
// its own instance of Record. The fold expression registers one for each index in the sequence,
// which relies on the enum values running from 0 up to count without gaps.
template <size_t... I> void RegisterAll(std::index_sequence<I...>)
{
    (RegisterOperationFactory(static_cast<OperationClass>(I), &Record<static_cast<OperationClass>(I)>), ...);
}

class FileListParserTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Ok());
        RegisterAll(std::make_index_sequence<static_cast<size_t>(OperationClass::count)>());
        InstallerEngine::Get().ClearOperations();
        // With no localized strings loaded, <ContactTechSupport> stands in the messages as
        // written, and the expected texts below count on that.
        InstallerLocalization::Get().Clear();
        InstallerProductData::Get().Clear();
        Symbols::Get().Clear();
        Conditions::Get().ClearAll();
    }
    void TearDown() override
    {
        // The factory table outlives this fixture, so the recording factories are taken out again;
        // a later test would otherwise get operations that do nothing.
        for (size_t i = 0; i < static_cast<size_t>(OperationClass::count); ++i)
            RegisterOperationFactory(static_cast<OperationClass>(i), nullptr);
        InstallerEngine::Get().ClearOperations();
        Symbols::Get().Clear();
        Conditions::Get().ClearAll();
    }

    /// Parses the script (written to a file and checked as XML) and returns
    /// the operations it gave.
    std::vector<std::string> Parse(const std::string& script, InstallerStatus& status)
    {
        const std::string path = m_dir.File("InstallerFileList.xml");
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(script.data(), 1, script.size(), f);
        std::fclose(f);
        // Keeps typing errors in a test script apart from parser errors: malformed XML is reported
        // here with its text. It needs xmllint on the path, and the file must be closed first so
        // that its content is on disk.
        EXPECT_TRUE(QuorvaneTest::RunShell("xmllint --noout '" + path + "'", nullptr)) << script;
        InstallerEngine& engine = InstallerEngine::Get();
        // Drops the operations of an earlier call, so the returned list belongs to this script
        // alone even when one test parses several.
        engine.ClearOperations();
        status = LoadInstallScriptFromFile(path.c_str(), engine);
        std::vector<std::string> operations;
        // The cast holds only while every operation comes from a Record factory. An operation the
        // engine built in another way would make it undefined behaviour, so SetUp registers a
        // factory for each class before any parse.
        for (const auto& operation : engine.Operations())
            operations.push_back(static_cast<RecordedOperation&>(*operation).description);
        return operations;
    }

    QuorvaneTest::TempDir m_dir{"filelist"};
};

// Wraps inner in depth if tags that all test "On", so the content is reached only when that
// condition is set. Nested(2, "x") gives two opening tags, x and two closing tags inside one
// install element.
std::string Nested(int depth, const std::string& inner)
{
    std::string script;
    for (int i = 0; i < depth; ++i)
        script += "<if true_condition=\"On\">";
    script += inner;
    for (int i = 0; i < depth; ++i)
        script += "</if>";
    return "<install>" + script + "</install>";
}

// Each row gives a script with its expected operations, level and message. An install element
// starts with BeginInstall and OpenPass and ends with FinishInstall, also when something inside it
// fails; block elements add an opening and a closing operation around their content. On is set for
// all rows and Off for none.
TEST_F(FileListParserTest, ScriptsGiveTheirOperations)
{
    Conditions::Get().Set("On", true);
    struct ScriptCase
    {
        const char* name;
        std::string script;
        // Sets the "Win32" condition, under which the parser adds the three uninstall data
        // operations before FinishInstall.
        bool win32;
        std::vector<std::string> operations;
        // 0 is success, 2 a warning and 3 an error.
        int level;
        std::string message;
    };
    const std::vector<std::string> install = {"BeginInstall", "OpenPass"};
    const ScriptCase cases[] = {
        {"install",
         "<install><log text=\"a\"/></install>",
         false,
         {"BeginInstall", "OpenPass", "Installer::Log text=a", "FinishInstall"},
         0,
         ""},
        {"install on Win32",
         "<install/>",
         true,
         {"BeginInstall", "OpenPass", "OpenTargetPath location=uninstall",
          "CreateUninstallData path=Uninstall.xml", "CloseTargetPath", "FinishInstall"},
         0,
         ""},
        {"blocks",
         "<multipass_install><pass/><target path=\"x\"><repack_into><repack/></repack_into></target>"
         "</multipass_install>",
         false,
         {"BeginInstall", "OpenPass", "OpenTargetPath path=x", "OpenRepackTarget", "Repack",
          "CloseRepackTarget", "CloseTargetPath", "FinishInstall"},
         0,
         ""},
        {"then and else",
         "<install><if true_condition=\"On\"><then><log n=\"1\"/></then><else><log n=\"2\"/></else><log "
         "n=\"3\"/>"
         "</if><if false_condition=\"On\"><log n=\"4\"/><else><log n=\"5\"/></else></if></install>",
         false,
         {"BeginInstall", "OpenPass", "Installer::Log n=1", "Installer::Log n=3", "Installer::Log n=5",
          "FinishInstall"},
         0,
         ""},
        {"if fold without precedence",
         "<install><if or_true_condition=\"Off\" and_false_condition=\"Off\" or_true_condition1=\"On\">"
         "<log n=\"yes\"/></if><if and_true_condition=\"On\"><log n=\"no\"/></if></install>",
         false,
         {"BeginInstall", "OpenPass", "Installer::Log n=yes", "FinishInstall"},
         0,
         ""},
        {"32 nested if",
         Nested(32, "<log n=\"deep\"/>"),
         false,
         {"BeginInstall", "OpenPass", "Installer::Log n=deep", "FinishInstall"},
         0,
         ""},
        {"33 nested if",
         Nested(33, "<log n=\"deep\"/>"),
         false,
         {"BeginInstall", "OpenPass", "FinishInstall"},
         3,
         "An if tag is nested more than 32 deep. (ComparisonParser::If)"},
        {"unknown element in a skipped branch",
         "<install><if true_condition=\"Off\"><uninstall_entire_folder/><log bogus=\"1\"/></if></install>",
         false,
         {"BeginInstall", "OpenPass", "FinishInstall"},
         3,
         "Unrecognized attribute \"uninstall_entire_folder\". (AttributeParser::Parse)"},
        {"factory giving nothing",
         "<install>\n\n<log answer=\"nothing\"/>\n</install>",
         false,
         {"BeginInstall", "OpenPass", "FinishInstall"},
         3,
         "Unknown XML parse error on line 3. <ContactTechSupport> (FileListParser::CreateOp)"},
        {"factory warning without operation",
         "<install><log answer=\"warning-nothing\"/></install>",
         false,
         {"BeginInstall", "OpenPass", "FinishInstall"},
         2,
         "factory warning"},
        {"factory error keeps its operation",
         "<install><log answer=\"error\"/><log n=\"after\"/></install>",
         false,
         {"BeginInstall", "OpenPass", "Installer::Log", "Installer::Log n=after", "FinishInstall"},
         3,
         "factory error"},
        {"nameless dataset",
         "<install><dataset><log n=\"1\"/></dataset><log n=\"2\"/></install>",
         false,
         {"BeginInstall", "OpenPass", "Installer::Log n=2", "FinishInstall"},
         3,
         "A dataset tag is missing its name. (DatasetParser::Dataset)"},
        {"datasets narrow",
         "<install><dataset name=\"On\"><log n=\"1\"/><dataset name=\"Off\"><log n=\"2\"/></dataset>"
         "<log n=\"3\"/></dataset><dataset name=\"{On}\"><log n=\"4\"/></dataset></install>",
         false,
         {"BeginInstall", "OpenPass", "Installer::Log n=1", "Installer::Log n=3", "FinishInstall"},
         0,
         ""},
        {"move with optional",
         "<install><move from=\"a\" to=\"b\" optional=\"1\"/></install>",
         false,
         {"BeginInstall", "OpenPass", "DeleteFile type=file path=a optional=1 __use_source_path__=1",
          "OpenRepackTarget type=file", "BeginNonfatal", "Repack input0=a to=b size=1?", "EndNonfatal",
          "CloseRepackTarget", "FinishInstall"},
         2,
         "The <move> tag is deprecated. (Used on line 1 of the installer file list.) <ContactTechSupport> "
         "(FileListParser::SynthesizeMoveOp)"},
        {"copy",
         "<install><copy from=\"a\" to=\"b\" type_and_creator=\"APPL\"/></install>",
         false,
         {"BeginInstall", "OpenPass", "OpenRepackTarget type=file options=type_and_creator/APPL",
          "Repack input0=a to=b", "CloseRepackTarget", "FinishInstall"},
         2,
         "The <copy> and <extract> tags are deprecated. (Used on line 1 of the installer file list.) "
         "<ContactTechSupport> (FileListParser::SynthesizeCopyOp)"},
        {"case-sensitive names",
         "<Install/>",
         false,
         {},
         3,
         "Unrecognized attribute \"Install\". (AttributeParser::Parse)"},
    };
    for (const ScriptCase& c : cases)
    {
        // Conditions persist from row to row, so Win32 is set or removed each time; otherwise the
        // second row's uninstall operations would turn up in all later ones.
        Conditions::Get().Set("Win32", c.win32);
        InstallerStatus status;
        // This call also fills status, so it has to come before the two checks below.
        EXPECT_EQ(Parse(c.script, status), c.operations) << c.name;
        EXPECT_EQ(status.level, c.level) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
    }
}

// A replace changes the symbol at its place in the script: the first target still reads Games, the
// second Elsewhere. The replace in the untaken if has no effect, so the third reads Elsewhere too.
// After the parse the symbols are back as they were, and the same script gives the same list
// again.
TEST_F(FileListParserTest, ReplaceActsWhileParsingAndLeavesNoTrace)
{
    Symbols::Get().DefineSymbol("Folder", "Games");
    Symbols::Get().DefineSymbol("Other", "Elsewhere");
    const std::string script =
        "<install><target path=\"{Folder}\"/><replace symbol=\"Folder\" with=\"{Other}\"/>"
        "<target path=\"{Folder}\"/><if true_condition=\"Off\"><replace symbol=\"Folder\" "
        "with=\"skipped\"/></if><target path=\"{Folder}\"/></install>";
    InstallerStatus status;
    const std::vector<std::string> first = Parse(script, status);
    EXPECT_EQ(status.level, 0) << status.message;
    EXPECT_EQ(first, (std::vector<std::string>{"BeginInstall", "OpenPass", "OpenTargetPath path=Games",
                                               "CloseTargetPath", "OpenTargetPath path=Elsewhere",
                                               "CloseTargetPath", "OpenTargetPath path=Elsewhere",
                                               "CloseTargetPath", "FinishInstall"}));
    EXPECT_EQ(Parse(script, status), first) << "a second parse starts from the loaded symbols";

    // Three operations means BeginInstall, OpenPass and FinishInstall only: the faulty replace
    // adds none and does not end the install block. Its message ends in a line break, which is
    // part of the comparison.
    EXPECT_TRUE(Parse("<install><replace with=\"x\"/></install>", status).size() == 3);
    EXPECT_EQ(status.message,
              "A replace tag is missing its symbol. <ContactTechSupport> (FileListParser::CreateSymbol)\n");
}

TEST_F(FileListParserTest, ConditionalBlocks)
{
    struct IfCase
    {
        const char* attributes;
        bool taken;
    };
    Conditions::Get().Set("A", true);
    Symbols::Get().DefineSymbol("Name", "A");
    // Attributes are folded from left to right, starting from false, with no precedence of "and"
    // over "or". That is why and_true_condition alone is never taken: false and true is false. In
    // the last row A gives true, "and not A" makes it false, and "or not B" makes it true again.
    // Condition names are case-sensitive, and "{Name}" expands to A.
    const IfCase cases[] = {
        {"", false},
        {"and_true_condition=\"A\"", false},
        {"true_condition=\"B\" or_true_condition=\"A\"", true},
        {"false_condition=\"B\"", true},
        {"false_condition=\"A\"", false},
        {"true_condition=\"{Name}\"", true},
        {"true_condition=\"a\"", false},
        {"true_condition=\"A\" and_false_condition=\"A\" or_false_condition9=\"B\"", true},
    };
    for (const IfCase& c : cases)
    {
        InstallerStatus status;
        const auto operations = Parse(std::string("<install><if ") + c.attributes +
                                          "><log n=\"then\"/><else><log n=\"else\"/></else></if></install>",
                                      status);
        // Two opening operations, one log and FinishInstall make four, so exactly one of the two
        // branches was taken. The assertion also guards the index 2 used next.
        ASSERT_EQ(operations.size(), 4u) << c.attributes;
        EXPECT_EQ(operations[2], c.taken ? "Installer::Log n=then" : "Installer::Log n=else") << c.attributes;
    }

    // An unknown condition attribute fails, and its level still closes with
    // its end tag: what follows the block is taken.
    InstallerStatus status;
    EXPECT_EQ(
        Parse("<install><if true_condition1=\"A\"><log n=\"in\"/></if><log n=\"out\"/></install>", status),
        (std::vector<std::string>{"BeginInstall", "OpenPass", "Installer::Log n=out", "FinishInstall"}));
    // A trailing digit is accepted on the prefixed forms, as in or_false_condition9 above, but not
    // on the plain true_condition.
    EXPECT_EQ(status.message, "Unrecognized attribute \"true_condition1\". (AttributeParser::Parse)");

    // An else outside any if skips its content.
    EXPECT_EQ(Parse("<install><else><log/></else></install>", status).size(), 3u);
}
} // namespace

namespace
{
using QuorvaneTest::Kva::Bytes;

Bytes TextBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Adds a folder of generated archives to the parser fixture. It is separate from m_dir, which
// holds the script file, so archive paths have to be resolved through the folder symbols and not
// relative to the script.
class ParseTimeArchivesTest : public FileListParserTest
{
protected:
    void SetUp() override
    {
        // The base fixture has to run first: it clears the symbols, and the two folder symbols
        // defined below would be lost if the order were reversed.
        FileListParserTest::SetUp();
        InstallerState::Get().Reset();
        InstallLog::Get().Clear();
        // Folders in script form, as the installer keeps them.
        Symbols::Get().DefineSymbol("OriginalInstallPath", ToScriptPath(m_archives.Path()));
        Symbols::Get().DefineSymbol("BootstrapPath", ToScriptPath(m_archives.Path()) + "\\");
    }
    void TearDown() override
    {
        // Reset runs while m_archives still exists, since members are destroyed only after
        // TearDown. The state thus lets go of its archives before their folder object does.
        InstallerState::Get().Reset();
        FileListParserTest::TearDown();
    }
    // Builds a complete archive from the files and appends the trailer bytes behind its end, so
    // that a test can alter how the archive is recognized without touching its content.
    void WriteArchive(const std::string& name, const std::vector<QuorvaneTest::Kva::FileSpec>& files,
                      const Bytes& trailer = {})
    {
        QuorvaneTest::Kva::ArchiveSpec spec;
        spec.files = files;
        Bytes bytes = QuorvaneTest::Kva::Build(spec).bytes;
        bytes.insert(bytes.end(), trailer.begin(), trailer.end());
        m_archives.Write(name, bytes);
    }
    static int Priority(HSARCHIVE archive)
    {
        // Starts at 0, which no test expects, so a query that sets nothing shows up as a wrong
        // priority.
        int priority = 0;
        SFileGetArchivePriority(archive, &priority);
        return priority;
    }
    QuorvaneTest::Kva::TempDir m_archives;
};

TEST_F(ParseTimeArchivesTest, ArchivesOpenInScriptOrderWithPrioritiesFromOneCounter)
{
    const std::string digest = "00112233445566778899AABBCCDDEEFF";
    WriteArchive("reuse1.kva", {QuorvaneTest::Kva::MakeFile("a.txt", TextBytes("a"))});
    WriteArchive("reuse2.kva", {QuorvaneTest::Kva::MakeFile("b.txt", TextBytes("b"))});
    // The digest is in upper case here and in lower case in the lookup below; both are read as the
    // same 16 bytes. The line ends in CR LF, and the CR must not end up in the second name. The
    // line "x" has no fields and must not fail the parse.
    WriteArchive("patch.kva", {QuorvaneTest::Kva::MakeFile("installerpatch.lst",
                                                           TextBytes(digest + ";;old.dat;;new.dat\r\nx\n"))});
    InstallerStatus status;
    Parse("<install><reuse_archive path=\"reuse1.kva\"/><patch_archive path=\"patch.kva\"/>"
          "<reuse_archive path=\"reuse2.kva\"/><reuse_archive path=\"missing.kva\"/></install>",
          status);
    EXPECT_EQ(status.level, 0) << status.message;
    const InstallerState& state = InstallerState::Get();
    ASSERT_EQ(state.ReuseArchives().size(), 2u);
    ASSERT_EQ(state.PatchArchives().size(), 1u);
    // Reuse archives count from 4000 and patch archives from 5000, but they share one running
    // number: 1 for reuse1, 2 for the patch, 3 for reuse2. The missing archive uses up 4, so the
    // counter ends at 6004 although only three archives are open.
    EXPECT_EQ(Priority(state.ReuseArchives()[0].archive), 4001);
    EXPECT_EQ(Priority(state.PatchArchives()[0].archive), 5002);
    EXPECT_EQ(Priority(state.ReuseArchives()[1].archive), 4003);
    EXPECT_EQ(state.ArchivePriority(), 6004u) << "the missing archive took its number too";

    InstallerPatchEntry entry;
    Quorvane::Util::Digest<16> key;
    key = "00112233445566778899aabbccddeeff";
    ASSERT_TRUE(InstallerState::Get().GetPatchList().Find(key, entry));
    EXPECT_EQ(entry.name1, "old.dat");
    EXPECT_EQ(entry.name2, "new.dat");
    // Four archive elements give three lines, in script order: the missing reuse archive is passed
    // over without a log line and without an error.
    EXPECT_EQ(InstallLog::Get().Lines(),
              (std::vector<std::string>{
                  "Loaded reuse archive " + ToScriptPath(m_archives.Path()) + "\\reuse1.kva.",
                  "Loaded patch archive " + ToScriptPath(m_archives.Path()) + "\\patch.kva.",
                  "Loaded reuse archive " + ToScriptPath(m_archives.Path()) + "\\reuse2.kva."}));
}

TEST_F(ParseTimeArchivesTest, ArchivesThatCannotServeAreSkipped)
{
    // Four bytes of mark and twenty zero bytes make a 24-byte trailer. Behind an otherwise
    // complete archive it marks the file as partial, so it is the trailer alone that keeps this
    // archive from being used.
    Bytes trailer = TextBytes("ptv3");
    trailer.resize(24, 0);
    WriteArchive("partial.kva", {QuorvaneTest::Kva::MakeFile("a.txt", TextBytes("a"))}, trailer);
    // A well-formed archive, but without the installerpatch.lst that a patch archive needs.
    WriteArchive("nolist.kva", {QuorvaneTest::Kva::MakeFile("a.txt", TextBytes("a"))});
    InstallerStatus status;
    Parse("<install><reuse_archive path=\"partial.kva\"/><patch_archive path=\"nolist.kva\"/></install>",
          status);
    EXPECT_EQ(status.level, 0) << status.message;
    EXPECT_TRUE(InstallerState::Get().ReuseArchives().empty()) << "a partial local file is no installed copy";
    EXPECT_TRUE(InstallerState::Get().PatchArchives().empty());
    const std::vector<std::string> lines = InstallLog::Get().Lines();
    // Only the patch archive is logged as skipped; the partial reuse archive leaves no line.
    // Neither one raises the status.
    ASSERT_EQ(lines.size(), 1u);
    // Finding the text at position 0 makes this a prefix check, so whatever the log adds after the
    // path is left open.
    EXPECT_EQ(lines[0].rfind("Skipped patch archive " + ToScriptPath(m_archives.Path()) + "\\nolist.kva", 0),
              0u)
        << lines[0];
}

TEST_F(ParseTimeArchivesTest, PathsThatLeaveTheirFolderAreRefused)
{
    WriteArchive("reuse.kva", {QuorvaneTest::Kva::MakeFile("a.txt", TextBytes("a"))});
    struct PathCase
    {
        const char* script;
        // An empty string stands for the real archive folder, whose path is known only at run
        // time.
        const char* originalInstallPath; // null: undefined
        int level;
    };
    // "sub\..\..\reuse.kva" goes one level down and two up, so it ends outside the folder although
    // it begins inside. The base folder is checked as well: with OriginalInstallPath relative or
    // undefined, even the plain name reuse.kva is refused. The same name with a proper base is the
    // one row that succeeds. The last two rows cover a missing path and an unknown attribute.
    const PathCase cases[] = {
        {"<reuse_archive path=\"..\\outside.kva\"/>", "", 3},
        {"<reuse_archive path=\"sub\\..\\..\\reuse.kva\"/>", "", 3},
        {"<reuse_archive path=\"\\abs.kva\"/>", "", 3},
        {"<reuse_archive path=\"reuse.kva\"/>", "relative\\folder", 3},
        {"<reuse_archive path=\"reuse.kva\"/>", nullptr, 3},
        {"<reuse_archive path=\"reuse.kva\"/>", "", 0},
        {"<reuse_archive/>", "", 3},
        {"<patch_archive path=\"reuse.kva\" other=\"1\"/>", "", 3},
    };
    for (const PathCase& c : cases)
    {
        // Each row starts without archives and symbols. An OriginalInstallPath left by the row
        // before would give the row with the undefined one a valid base.
        InstallerState::Get().Reset();
        Symbols::Get().Clear();
        Symbols::Get().DefineSymbol("BootstrapPath", ToScriptPath(m_archives.Path()));
        if (c.originalInstallPath != nullptr)
            Symbols::Get().DefineSymbol("OriginalInstallPath", *c.originalInstallPath != '\0'
                                                                   ? std::string(c.originalInstallPath)
                                                                   : ToScriptPath(m_archives.Path()));
        InstallerStatus status;
        Parse(std::string("<install>") + c.script + "</install>", status);
        EXPECT_EQ(status.level, c.level) << c.script << " " << status.message;
        // The reuse list holds one archive in the successful row and none in the others, so a
        // refused path is not opened in spite of the error.
        EXPECT_EQ(InstallerState::Get().ReuseArchives().size(), c.level == 0 ? 1u : 0u) << c.script;
    }

    // A joined patch path that does not fit is refused, not cut.
    InstallerStatus status;
    // The name alone has 1100 characters before the folder is put in front. Cutting it would name
    // a different file, so the parse has to fail and say why.
    Parse("<install><patch_archive path=\"" + std::string(1100, 'p') + "\"/></install>", status);
    EXPECT_EQ(status.level, 3);
    EXPECT_NE(status.message.find("too long"), std::string::npos) << status.message;
}
} // namespace
