/*
 * Drives the XML parser base class through a subclass that logs its callbacks as strings, so a
 * test can compare the whole sequence with a list. Documents come from memory, files and an
 * archive, and the tests check the event log, the merged status or both. Callback results are
 * combined while parsing goes on, whereas malformed XML ends the parse without EndDocument. A
 * failed open is remembered by the parser object, so it matters whether a test reuses a parser or
 * makes a new one.
 */
#include "Engine/XMLParser.h"
#include "Detection/ProductData.h"
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Support/FaultLayer.h"
#include "Support/KvaFixtureWriter.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
using QuorvaneTest::FaultLayer;

/// Records the callbacks; elements named "warn" and "fail" answer with a
/// warning or an error naming their "n" attribute.
class RecordingParser : public XMLParser
{
public:
    std::vector<std::string> events;

protected:
    InstallerStatus StartDocument() override
    {
        events.push_back("start");
        return InstallerStatus();
    }
    InstallerStatus StartElement(const char* name, const char** attributes) override
    {
        std::string event = std::string("<") + name;
        std::string n;
        // Attributes arrive as name and value pointers in turn, ended by a null name.
        for (const char** a = attributes; *a != nullptr; a += 2)
        {
            event += std::string(" ") + a[0] + "=" + a[1];
            if (std::string(a[0]) == "n")
                n = a[1];
        }
        // The line number is read during the callback, while the parser stands at this element.
        events.push_back(event + "@" + std::to_string(GetLineNumber()));
        if (std::string(name) == "warn")
            return InstallerStatus(InstallerStatus::k_warning, "warn " + n, InstallerStatus::NoAction());
        if (std::string(name) == "fail")
            return InstallerStatus("fail " + n);
        return InstallerStatus();
    }
    InstallerStatus CharacterData(const char* text, int length) override
    {
        // One run of text can arrive in several calls. Later pieces go in before the closing quote
        // of the previous text event, so a run gives one event however it was cut. The text need
        // not end in a zero byte, so the length is used.
        if (!events.empty() && events.back()[0] == '"')
            events.back().insert(events.back().size() - 1, text, static_cast<size_t>(length));
        else
            events.push_back("\"" + std::string(text, static_cast<size_t>(length)) + "\"");
        return InstallerStatus();
    }
    InstallerStatus EndElement(const char* name) override
    {
        events.push_back(std::string("/") + name);
        return InstallerStatus();
    }
    InstallerStatus EndDocument() override
    {
        events.push_back("end");
        return InstallerStatus();
    }
};

class XMLParserTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Ok());
        // With no translations loaded, the error texts contain "<ContactTechSupport>", which the
        // expected messages below rely on.
        InstallerLocalization::Get().Clear();
        InstallerProductDefs::Get().Clear();
    }
    std::string Write(const std::string& name, const std::string& text) const
    {
        std::string path = m_dir.File(name);
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return path;
    }
    QuorvaneTest::TempDir m_dir{"xmlparser"};
};

TEST_F(XMLParserTest, MemoryDocumentReachesTheCallbacks)
{
    RecordingParser parser;
    const std::string doc = "<r a=\"1\">\n<x n=\"&lt;\"/>t&amp;u</r>";
    EXPECT_EQ(parser.LoadXMLFromMemory(doc.data(), doc.size()).level, 0);
    EXPECT_EQ(parser.events, (std::vector<std::string>{"start", "<r a=1@1", "\"\n\"", "<x n=<@2", "/x",
                                                       "\"t&u\"", "/r", "end"}));
}

TEST_F(XMLParserTest, FilesAreFedInBlocksOf131072Bytes)
{
    struct BlockCase
    {
        size_t size;
        int reads;
    };
    // A file that exactly fills a block needs no further read to find its end. One byte more costs
    // one more read: 262145 = 2 * 131072 + 1 gives three.
    for (const BlockCase c : {BlockCase{131072, 1}, BlockCase{131073, 2}, BlockCase{262145, 3}})
    {
        const std::string frame = "<r></r>";
        const std::string doc = "<r>" + std::string(c.size - frame.size(), 'x') + "</r>";
        ASSERT_EQ(doc.size(), c.size);
        const std::string path = Write("blocks.xml", doc);
        RecordingParser parser;
        // Created after the file is written and just before the load, so the expected counts are
        // those of the load.
        FaultLayer counter;
        EXPECT_EQ(parser.LoadXMLFromFile(path.c_str()).level, 0) << c.size;
        EXPECT_EQ(counter.Calls(FaultLayer::k_read), c.reads) << c.size;
        ASSERT_EQ(parser.events.size(), 5u);
        // Text cut at block borders must come back as one event; the 2 added are its quotes.
        EXPECT_EQ(parser.events[2].size(), c.size - frame.size() + 2);
    }
}

TEST_F(XMLParserTest, MalformedAndEmptyDocuments)
{
    const std::string bad = Write("bad.xml", "<r>\n\n\n\n\n\n<a></b>\n</r>");
    RecordingParser parser;
    // The path goes in with backslashes, but the message is expected to show the native form.
    const InstallerStatus status = parser.LoadXMLFromFile(ToScriptPath(bad).c_str());
    EXPECT_EQ(status.level, 3);
    EXPECT_EQ(status.message, "Expat: mismatched tag at line 7 of \"" + bad +
                                  "\". <ContactTechSupport> (XMLParser::InternalLoad)");
    EXPECT_EQ(status.action.kind, InstallerStatus::k_actionDefaultError);
    EXPECT_EQ(parser.events.back(), "<a@7") << "what came before stays done; no EndDocument";

    const std::string empty = Write("empty.xml", "");
    RecordingParser second;
    EXPECT_EQ(second.LoadXMLFromFile(empty.c_str()).message,
              "Expat: no element found at line 1 of \"" + empty +
                  "\". <ContactTechSupport> (XMLParser::InternalLoad)");

    RecordingParser memory;
    // The same error as for an empty file, since the element never closes. A document from memory
    // has no name to show.
    EXPECT_EQ(memory.LoadXMLFromMemory("<a>", 3).message,
              "Expat: no element found at line 1. <ContactTechSupport> (XMLParser::LoadXMLFromMemory)");
}

TEST_F(XMLParserTest, DocumentsCannotReachOtherFilesOrAmplifyEntities)
{
    const std::string secret = Write("secret.txt", "SECRET");
    // The entity points to a local file by its absolute path. The status is not checked, just that
    // the file's text reaches no callback.
    const std::string external = "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret + "\">]><r>&e;</r>";
    RecordingParser parser;
    parser.LoadXMLFromMemory(external.data(), external.size());
    for (const std::string& event : parser.events)
        EXPECT_EQ(event.find("SECRET"), std::string::npos);

    // Each of the eleven further entities refers ten times to the one before it, so a11 would
    // expand to 10^11 copies of 20 characters. Expat's amplification limit has to stop this with
    // an error; without it the test would run out of time or memory.
    std::string laughs = "<!DOCTYPE r [<!ENTITY a0 \"laughlaughlaughlaugh\">";
    for (int i = 1; i < 12; ++i)
        laughs += "<!ENTITY a" + std::to_string(i) + " \"" +
                  [&]
        {
            std::string refs;
            for (int k = 0; k < 10; ++k)
                refs += "&a" + std::to_string(i - 1) + ";";
            return refs;
        }() + "\">";
    laughs += "]><r>&a11;</r>";
    RecordingParser bomb;
    const InstallerStatus status = bomb.LoadXMLFromMemory(laughs.data(), laughs.size());
    EXPECT_EQ(status.level, 3);
    EXPECT_NE(status.message.find("amplification"), std::string::npos) << status.message;
}

TEST_F(XMLParserTest, CallbackResultsMergeToTheWorst)
{
    RecordingParser parser;
    const std::string doc =
        "<r><warn n=\"1\"/><fail n=\"2\"/><warn n=\"3\"/><fail n=\"4\"/><warn n=\"5\"/></r>";
    const InstallerStatus status = parser.LoadXMLFromMemory(doc.data(), doc.size());
    EXPECT_EQ(status.level, 3);
    // A later result replaces the stored one if it is at least as bad: "fail 4" takes over from
    // "fail 2", while the milder "warn 5" changes nothing.
    EXPECT_EQ(status.message, "fail 4");
    EXPECT_EQ(parser.events.back(), "end") << "a callback's error does not stop the parse";
}

TEST_F(XMLParserTest, AFailedOpenStaysInTheStatusExceptForInstallSources)
{
    QuorvaneTest::Kva::ArchiveSpec spec;
    spec.files.push_back(QuorvaneTest::Kva::MakeFile("InstallCD\\ALL\\Data.xml", {'<', 'd', '/', '>'}));
    QuorvaneTest::Kva::TempDir fixtures;
    const std::string archivePath = fixtures.Write("data.kva", QuorvaneTest::Kva::Build(spec).bytes);
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(archivePath.c_str(), 0, 0, &archive));

    const std::string good = Write("good.xml", "<g/>");
    RecordingParser parser;
    const InstallerStatus missing = parser.LoadXMLFromFile(m_dir.File("missing.xml").c_str());
    EXPECT_EQ(missing.level, 3);
    // The parser still holds the earlier error, so the good file is not parsed and no callback
    // runs.
    EXPECT_EQ(parser.LoadXMLFromFile(good.c_str()).message, missing.message)
        << "the stored error blocks the load";
    EXPECT_TRUE(parser.events.empty());

    // The same parser succeeds here in spite of the stored error. The short name is found in the
    // archive as "InstallCD\ALL\Data.xml".
    EXPECT_EQ(parser.LoadXMLFromInstallSources(archive, "Data.xml", false).level, 0);
    EXPECT_EQ(parser.events, (std::vector<std::string>{"start", "<d@1", "/d", "end"}));

    RecordingParser optional;
    EXPECT_EQ(optional.LoadXMLFromInstallSources(archive, "Absent.xml", true).level, 0);
    EXPECT_TRUE(optional.events.empty()) << "an absent optional file runs no callback";
    // With false the same absent file is an error, and its action is the one for failed opens.
    const InstallerStatus required = optional.LoadXMLFromInstallSources(archive, "Absent.xml", false);
    EXPECT_EQ(required.level, 3);
    EXPECT_EQ(required.action.kind, InstallerStatus::k_actionOpen);

    RecordingParser direct;
    // This call takes the full name inside the archive, with no search through install folders.
    EXPECT_EQ(direct.LoadXMLFromArchive(archive, "InstallCD\\ALL\\Data.xml").level, 0);
    EXPECT_EQ(direct.events.size(), 4u);
    SFileCloseArchive(archive);
}
} // namespace
