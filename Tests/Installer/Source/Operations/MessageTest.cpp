/*
 * Checks the log, warn and flunk script elements from parsing to validation. Load writes a script
 * to disk, parses it into the shared engine and picks out the Message operations, which the tests
 * validate one by one and then through RunValidate. With a message, the elements differ in the
 * level Validate returns: 1 for log, 2 for warn and 3 for flunk. Engine, symbols, install log and
 * operation factories are shared state, so the fixture prepares them before a test and clears them
 * after it.
 */
#include "Operations/Message.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallerEngine.h"
#include "Engine/OperationFactories.h"
#include "Engine/SymbolTable.h"
#include "Records/InstallLog.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
/// The operations of the script's frame (install, its pass, its end).
class Frame : public FileOperation
{
public:
    // The frame reports nothing of its own, so the outcome of RunValidate comes from the messages
    // alone.
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }
    static InstallerStatus Create(FileOperation*& out, const char* const*)
    {
        out = new Frame();
        return InstallerStatus();
    }
};

class MessageTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no script is written
        // without a folder for it.
        ASSERT_TRUE(m_dir.Ok());
        RegisterMessageOperations();
        RegisterOperationFactory(OperationClass::BeginInstall, Frame::Create);
        RegisterOperationFactory(OperationClass::OpenPass, Frame::Create);
        RegisterOperationFactory(OperationClass::FinishInstall, Frame::Create);
        InstallerEngine::Get().ClearOperations();
        Symbols::Get().Clear();
        InstallLog::Get().Clear();
    }
    void TearDown() override
    {
        // Covers the three message kinds as well as the three frame kinds, so no factory
        // registered by SetUp stays behind.
        for (OperationClass kind :
             {OperationClass::Flunk, OperationClass::Warn, OperationClass::Log, OperationClass::BeginInstall,
              OperationClass::OpenPass, OperationClass::FinishInstall})
            RegisterOperationFactory(kind, nullptr);
        InstallerEngine::Get().ClearOperations();
        Symbols::Get().Clear();
        InstallLog::Get().Clear();
    }

    InstallerStatus Load(const std::string& script)
    {
        const std::string path = m_dir.File("InstallerFileList.xml");
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(script.data(), 1, script.size(), f);
        std::fclose(f);
        InstallerEngine& engine = InstallerEngine::Get();
        engine.ClearOperations();
        // The operations are gathered whatever this status says, because one test looks at what is
        // left after a refused attribute.
        const InstallerStatus status = LoadInstallScriptFromFile(path.c_str(), engine);
        m_messages.clear();
        for (const auto& operation : engine.Operations())
        {
            // Frame operations are in the same list; the cast gives null for them and they are
            // left out.
            if (dynamic_cast<Message*>(operation.get()) != nullptr)
                m_messages.push_back(operation.get());
        }
        return status;
    }

    // Matches anywhere in a line, so whatever the log puts around a message does not matter.
    static bool Logged(const std::string& text)
    {
        for (const std::string& line : InstallLog::Get().Lines())
        {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    QuorvaneTest::TempDir m_dir{"message"};
    // Borrowed pointers: the engine holds the operations, so these are valid only until its next
    // ClearOperations. Load rebuilds the list each time.
    std::vector<FileOperation*> m_messages;
};

TEST_F(MessageTest, EachElementReportsItsLevelAtValidation)
{
    Symbols::Get().DefineSymbol("Edition", "Deluxe");
    const InstallerStatus loaded = Load(
        "<install><log message=\"Installing {Edition}\"/><warn message=\"{Undefined}\"/><flunk/></install>");
    ASSERT_EQ(loaded.level, 0) << loaded.message;
    InstallerEngine& engine = InstallerEngine::Get();
    ASSERT_EQ(m_messages.size(), 3u);
    EXPECT_TRUE(InstallLog::Get().Lines().empty()) << "nothing is reported while the script is read";

    const InstallerStatus log = m_messages[0]->Validate();
    EXPECT_EQ(log.level, 1);
    EXPECT_EQ(log.message, "Installing Deluxe");
    EXPECT_EQ(log.action.kind, InstallerStatus::k_actionNone);
    const InstallerStatus warn = m_messages[1]->Validate();
    EXPECT_EQ(warn.level, 2);
    EXPECT_EQ(warn.message, "{Undefined}") << "an undefined key keeps its braces";
    EXPECT_EQ(m_messages[2]->Validate().level, 0) << "a flunk without a message reports OK";

    std::vector<InstallerStatus> collected;
    // The log line goes to the install log, the warning is collected and the empty flunk has level
    // 0, so validation succeeds with one entry.
    EXPECT_TRUE(engine.RunValidate(collected));
    ASSERT_EQ(collected.size(), 1u) << "only the warning is collected";
    EXPECT_EQ(collected[0].message, "{Undefined}");
    EXPECT_TRUE(Logged("Installing Deluxe")) << "the log line reaches the install log at validation";
    EXPECT_EQ(m_messages[0]->Execute().level, 0);
}

TEST_F(MessageTest, AFlunkFailsTheValidation)
{
    Symbols::Get().DefineSymbol("Why", "no room");
    // The refused attribute comes after the message in one script and before it in the other. The
    // second shows that reading goes on past a refusal.
    for (const char* script : {"<install><flunk message=\"Stop: {Why}\" colour=\"red\"/></install>",
                               "<install><flunk colour=\"red\" message=\"Stop: {Why}\"/></install>"})
    {
        const InstallerStatus loaded = Load(script);
        // This level 3 is for the refused attribute; the flunk's own level 3 comes from Validate
        // below.
        EXPECT_EQ(loaded.level, 3) << script;
        EXPECT_NE(loaded.message.find("Unrecognized attribute \"colour\""), std::string::npos)
            << loaded.message;
        InstallerEngine& engine = InstallerEngine::Get();
        ASSERT_EQ(m_messages.size(), 1u) << "the operation is kept when an attribute is refused";
        const InstallerStatus flunk = m_messages[0]->Validate();
        EXPECT_EQ(flunk.level, 3) << script;
        EXPECT_EQ(flunk.message, "Stop: no room") << "the message is kept in either order";
        EXPECT_EQ(flunk.action.kind, InstallerStatus::k_actionDefaultError);
        std::vector<InstallerStatus> collected;
        EXPECT_FALSE(engine.RunValidate(collected));
    }
}
} // namespace
