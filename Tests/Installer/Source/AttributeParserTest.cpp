/*
 * Checks a parser that hands a null-ended list of name and value pairs to setter methods. Element
 * keeps the table from names to setters, Parse looks up each name and calls its setter on the
 * element, and the setters' statuses are folded into one result that keeps the worst level.
 * Setters expand {Name} symbols from a global table, so the fixture fills that table before a test
 * and clears it after.
 */
#include "AttributeParser.h"
#include "Engine/SymbolTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
struct Base
{
    virtual ~Base() = default;
    // The prefix records which override ran: the table names &Base::SetName, yet an Element must
    // end with "element:" because the call through the pointer is virtual.
    virtual InstallerStatus SetName(const char* value)
    {
        name = "base:" + ExpandedAttribute(value);
        return InstallerStatus();
    }
    std::string name;
};

struct Element : Base
{
    InstallerStatus SetName(const char* value) override
    {
        name = "element:" + ExpandedAttribute(value);
        return InstallerStatus();
    }
    InstallerStatus SetPath(const char* value)
    {
        path = ExpandedAttribute(value);
        return InstallerStatus();
    }
    InstallerStatus SetOptional(const char* value)
    {
        optional = BooleanAttribute(value);
        return InstallerStatus();
    }
    InstallerStatus SetChannel(const char* value)
    {
        // atoi gives 0 for text that is not a number, so such a value sets channel 0. A number
        // outside 0 to 7 returns a warning with an action and leaves channel as it was.
        const int number = std::atoi(value);
        if (number < 0 || number > 7)
            return InstallerStatus(InstallerStatus::k_warning, "channel " + std::string(value),
                                   InstallerStatus::Action(InstallerStatus::k_actionOpen, ""));
        channel = number;
        return InstallerStatus();
    }

    static const AttributeParser<Element>& Attributes()
    {
        // Built once, on first use. Entries after the null name are not taken in, so "after" is
        // unknown to Parse and Size() is 4.
        static const AttributeParser<Element> s_table{{"name", &Base::SetName},
                                                      {"path", &Element::SetPath},
                                                      {"optional", &Element::SetOptional},
                                                      {"channel", &Element::SetChannel},
                                                      {nullptr, nullptr},
                                                      {"after", &Element::SetPath}};
        return s_table;
    }

    std::string path = "default";
    bool optional = false;
    int channel = 0;
};

class AttributeParserTest : public testing::Test
{
protected:
    void SetUp() override
    {
        Symbols::Get().Clear();
        Symbols::Get().DefineSymbol("One", "1");
        Symbols::Get().DefineSymbol("Folder", "Games");
    }
    void TearDown() override { Symbols::Get().Clear(); }
};

TEST_F(AttributeParserTest, SettersGetTheirValues)
{
    struct ParseCase
    {
        std::vector<const char*> attributes;
        int level;
        std::string message;
        std::string name, path;
        bool optional;
        int channel;
    };
    // An unknown name does not stop the parse: with a, path and b, path is still set, and the
    // message names b, the later of two errors at level 3. A good value does not clear a warning
    // either: channel 9 then 3 gives level 2 and channel 3. The text "true" leaves optional false,
    // while "1" sets it.
    const ParseCase cases[] = {
        {{}, 0, "", "", "default", false, 0},
        {{"path", "{Folder}\\Data", "name", "n"}, 0, "", "element:n", "Games\\Data", false, 0},
        {{"optional", "true"}, 0, "", "", "default", false, 0},
        {{"optional", "1"}, 0, "", "", "default", true, 0},
        {{"optional", "{One}"}, 0, "", "", "default", true, 0},
        {{"path", "{Undefined}"}, 0, "", "", "{Undefined}", false, 0},
        {{"Path", "x"},
         3,
         "Unrecognized attribute \"Path\". (AttributeParser::Parse)",
         "",
         "default",
         false,
         0},
        {{"a", "1", "path", "p", "b", "2"},
         3,
         "Unrecognized attribute \"b\". (AttributeParser::Parse)",
         "",
         "p",
         false,
         0},
        {{"after", "x"},
         3,
         "Unrecognized attribute \"after\". (AttributeParser::Parse)",
         "",
         "default",
         false,
         0},
        {{"channel", "9", "channel", "3"}, 2, "channel 9", "", "default", false, 3},
    };
    for (const ParseCase& c : cases)
    {
        // The copy gets the null that ends the list, so the empty case is a list of just that
        // null.
        std::vector<const char*> list = c.attributes;
        list.push_back(nullptr);
        Element element;
        const InstallerStatus status = Element::Attributes().Parse(element, list.data());
        const std::string label = testing::PrintToString(c.attributes);
        EXPECT_EQ(status.level, c.level) << label;
        EXPECT_EQ(status.message, c.message) << label;
        EXPECT_EQ(element.name, c.name) << label;
        EXPECT_EQ(element.path, c.path) << label;
        EXPECT_EQ(element.optional, c.optional) << label;
        EXPECT_EQ(element.channel, c.channel) << label;
    }
    EXPECT_EQ(Element::Attributes().Size(), 4u) << "declaration stops at the null name";
}

TEST_F(AttributeParserTest, TheFirstActionStaysWithTheWorstLevel)
{
    // The channel warning carries an action; the later unknown name is worse
    // and gives the message, while the first action stays.
    const char* list[] = {"channel", "-1", "unknown", "x", nullptr};
    Element element;
    const InstallerStatus status = Element::Attributes().Parse(element, list);
    EXPECT_EQ(status.level, 3);
    EXPECT_EQ(status.message, "Unrecognized attribute \"unknown\". (AttributeParser::Parse)");
    EXPECT_EQ(status.action.kind, InstallerStatus::k_actionOpen);
    // A null list is accepted and gives the same level as an empty one.
    EXPECT_EQ(Element::Attributes().Parse(element, nullptr).level, 0);
}
} // namespace
