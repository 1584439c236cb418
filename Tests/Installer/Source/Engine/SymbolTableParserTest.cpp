/*
 * Loads symbol tables from XML, from files on disk or from memory, and checks the returned status
 * together with what the table then expands to. The parser gets a table, the name of the element
 * whose text holds the entries, and a flag that says whether to clear the table first. Entries are
 * added as matching elements end, so problems elsewhere in a document don't undo them.
 */
#include "Engine/SymbolTableParser.h"
#include "Engine/SymbolTable.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{
class SymbolTableParserTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Ok());
        // The localization table is shared by the whole process, so entries from other tests could
        // still be there.
        InstallerLocalization::Get().Clear();
    }
    /// Writes the file and checks that it is well-formed XML to a standard reader.
    std::string Write(const std::string& name, const std::string& text) const
    {
        std::string path = m_dir.File(name);
        // Binary mode keeps the "\r\n" of the test documents as written. The file is closed before
        // xmllint reads it, so buffered text has reached it.
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        // Needs xmllint on the path. The quotes matter because case names such as "wrong element"
        // put blanks in the file name.
        EXPECT_TRUE(QuorvaneTest::RunShell("xmllint --noout '" + path + "'", nullptr)) << name;
        return path;
    }
    QuorvaneTest::TempDir m_dir{"symbolxml"};
};

TEST_F(SymbolTableParserTest, FilesFillTheirTable)
{
    struct FileCase
    {
        const char* name;
        std::string document;
        const char* element;
        int level;
        std::string message;
        std::string expanded; // of "{One}|{Two}"
    };
    const std::string twoLines =
        "<localization>\nOne  first value\r\nTwo &lt;b&gt; &amp; more\n</localization>";
    // Level 3 is an error and 2 a warning. In "wrapper" the outer element is reported, yet the
    // inner one still fills the table and the text around it is ignored. In "text in pieces" the
    // value comes from a CDATA section, a character reference and plain text, which must be joined
    // before the line is split: "a<" + "A" + "b".
    const FileCase cases[] = {
        {"accepted", twoLines, "localization", 0, "", "first value|<b> & more"},
        {"wrong element", twoLines, "metrics", 3,
         "Unknown element \"localization\"! (SymbolTableParser::EndElement)", "{One}|{Two}"},
        {"wrapper", "<wrap>ignored\n<localization>One 1\nTwo 2</localization>\nignored</wrap>",
         "localization", 3, "Unknown element \"wrap\"! (SymbolTableParser::EndElement)", "1|2"},
        {"duplicate", "<metrics>One a\nOne b\nTwo c</metrics>", "metrics", 2,
         "A symbol table contains multiple entries with the key \"One\". (SymbolTable::ReadTable)", "a|c"},
        {"empty element", "<metrics/>", "metrics", 0, "", "{One}|{Two}"},
        {"text in pieces", "<m>One <![CDATA[a<]]>&#65;b\nTwo x</m>", "m", 0, "", "a<Ab|x"},
    };
    for (const FileCase& c : cases)
    {
        const std::string path = Write(std::string(c.name) + ".xml", c.document);
        SymbolTable table;
        table.DefineSymbol("Old", "gone");
        SymbolTableParser parser(table, c.element, true);
        const InstallerStatus status = parser.LoadXMLFromFile(path.c_str());
        EXPECT_EQ(status.level, c.level) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        EXPECT_EQ(table.Expand("{One}|{Two}"), c.expanded) << c.name;
        EXPECT_FALSE(table.Contains("Old")) << c.name << ": the table is cleared first";
    }
}

TEST_F(SymbolTableParserTest, AddingToATableKeepsTheFirstValue)
{
    const std::string variant =
        Write("ProductVariant.xml", "<product_data>Name Variant\nEdition 2</product_data>");
    const std::string data = Write("ProductData.xml", "<product_data>Name Data\nCode X</product_data>");
    SymbolTable table;
    SymbolTableParser first(table, "product_data", true);
    EXPECT_EQ(first.LoadXMLFromFile(variant.c_str()).level, 0);
    // With false the first load's entries stay. Name is then a duplicate, which gives the warning
    // and keeps "Variant", while Code is new and is added. Loading the files in the other order
    // would give "Data".
    SymbolTableParser second(table, "product_data", false);
    const InstallerStatus status = second.LoadXMLFromFile(data.c_str());
    EXPECT_EQ(status.level, 2);
    EXPECT_EQ(table.Expand("{Name} {Edition} {Code}"), "Variant 2 X");
}

TEST_F(SymbolTableParserTest, MalformedFileKeepsEntriesOfElementsThatEnded)
{
    // The text stops inside the third element, so C is never stored. A and B both survive, which
    // also shows that the table is cleared once per load and not per element. It is loaded from
    // memory because Write would fail its xmllint check on this text.
    const std::string doc = "<r><m>A 1</m><m>B 2</m><m>C 3";
    SymbolTable table;
    SymbolTableParser parser(table, "m", true);
    const InstallerStatus status = parser.LoadXMLFromMemory(doc.data(), doc.size());
    EXPECT_EQ(status.level, 3);
    EXPECT_EQ(table.Expand("{A}{B}{C}"), "12{C}");
}
} // namespace
