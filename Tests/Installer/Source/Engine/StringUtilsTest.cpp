/*
 * Pins down the text helpers and the TextReader with tables of inputs and exact outputs. Helpers
 * that edit a string in place are called through small adapters, so one loop can check both the
 * changed argument and the returned text. The reader tests mix token and line reads on one text,
 * because where a token read stops decides what the following line read returns.
 */
#include "Engine/StringUtils.h"
#include "Engine/TextReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
struct InPlaceCase
{
    const char* name;
    // A plain function pointer needs one exact signature, so the adapters below fix the extra
    // arguments, such as the blank to trim or the backslash to append.
    std::string (*apply)(std::string&);
    std::string input;
    std::string expected;
};

std::string Strip(std::string& s)
{
    return StripTrailingSeparators(s);
}
std::string TrimBlanks(std::string& s)
{
    return TrimTrailing(s, ' ');
}
std::string AppendBackslash(std::string& s)
{
    return AppendIfMissing(s, '\\');
}
std::string Xml(std::string& s)
{
    return XMLEscape(s);
}
std::string Url(std::string& s)
{
    return URLEscape(s);
}

TEST(InstallerStrings, InPlaceHelpersChangeTheirArgumentAndReturnIt)
{
    // Edge cases to keep: a string made up of separators or blanks shrinks to empty, and an empty
    // one still gains its backslash. XMLEscape escapes an '&' that already begins an entity, so
    // "&lt;" becomes "&amp;lt;", but does not rescan the "&amp;" it inserted. URLEscape writes two
    // lower-case hex digits; byte E9 must give "%e9" even where char is signed and would otherwise
    // be sign-extended.
    const InPlaceCase cases[] = {
        {"strip mixed run", Strip, "C:\\Games\\\\/", "C:\\Games"},
        {"strip only separators", Strip, "/", ""},
        {"strip nothing", Strip, "a\\b", "a\\b"},
        {"trim run", TrimBlanks, "ab  ", "ab"},
        {"trim all", TrimBlanks, "   ", ""},
        {"append", AppendBackslash, "abc", "abc\\"},
        {"append present", AppendBackslash, "abc\\", "abc\\"},
        {"append empty", AppendBackslash, "", "\\"},
        {"xml", Xml, "a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
        {"xml apostrophe", Xml, "it's", "it's"},
        {"xml entity not escaped twice", Xml, "&lt;", "&amp;lt;"},
        {"url blank", Url, "a b", "a%20b"},
        {"url tab", Url, "\t", "%09"},
        {"url high byte", Url, "\xE9", "%e9"},
        {"url tilde and DEL stay", Url, "~\x7F", "~\x7F"},
        {"url braces", Url, "{x}", "%7bx%7d"},
        {"url percent, angle, quote", Url, "%<>\"", "%25%3c%3e%22"},
    };
    for (const InPlaceCase& c : cases)
    {
        std::string value = c.input;
        const std::string returned = c.apply(value);
        EXPECT_EQ(value, c.expected) << c.name;
        EXPECT_EQ(returned, c.expected) << c.name;
    }
}

TEST(InstallerStrings, PathFormsConvertBySubstitution)
{
    EXPECT_EQ(ToNativePath("InstallCD\\Data\\"), "InstallCD/Data/");
    EXPECT_EQ(ToScriptPath("/opt/Game/Data/"), "\\opt\\Game\\Data\\");
    // The round trip does not restore mixed separators: "a/b\c" becomes "a\b\c", then "a/b/c".
    EXPECT_EQ(ToNativePath(ToScriptPath("a/b\\c")), "a/b/c");
    EXPECT_EQ(ToNativePath(""), "");
    EXPECT_EQ(GetPathRoot("\\opt\\Game"), "/");
    EXPECT_EQ(GetPathRoot("relative/path"), "<unknown>");
}

TEST(InstallerStrings, HexEncodeIsLowerCaseHighNibbleFirst)
{
    // The length is passed because the first byte is zero; without it the string would end there
    // and be empty.
    EXPECT_EQ(HexEncode(std::string("\x00\x1f\xa0\xff", 4)), "001fa0ff");
    EXPECT_EQ(HexEncode(""), "");
}

TEST(InstallerStrings, FieldsAndSplits)
{
    struct FieldCase
    {
        const char* text;
        int n;
        const char* expected;
    };
    // Fields count from 0. An index past the last field and a field that is really empty both give
    // "", so a caller can't tell them apart.
    const FieldCase fields[] = {
        {"a,b,c", 0, "a"}, {"a,b,c", 1, "b"}, {"a,b,c", 2, "c"}, {"a,b,c", 3, ""},
        {"a,,c", 1, ""},   {"", 0, ""},       {"abc", 1, ""},
    };
    for (const FieldCase& c : fields)
        EXPECT_EQ(GetField(c.text, ',', c.n), c.expected) << c.text << " #" << c.n;

    std::vector<std::string> pieces{"kept"};
    // Empty pieces are dropped and the others appended. The result is the vector's whole size, not
    // the number added: "kept" plus "a" and "b" makes 3, and splitting "" still returns 3.
    EXPECT_EQ(Split(",a,,b,", ',', pieces), 3u);
    EXPECT_EQ(pieces, (std::vector<std::string>{"kept", "a", "b"}));
    EXPECT_EQ(Split("", ',', pieces), 3u);
}

TEST(InstallerStrings, FormatTextCutsAt4095Characters)
{
    const std::string longText(5000, 'x');
    const std::string formatted = FormatText("%s", longText.c_str());
    EXPECT_EQ(formatted, longText.substr(0, 4095));
    EXPECT_EQ(FormatText("%d-%s", 7, "a"), "7-a");
}

TEST(InstallerTextReader, TokensAndLines)
{
    struct Step
    {
        char kind; // 't' token, 'l' line
        std::string expected;
    };
    struct ReaderCase
    {
        std::string text;
        std::vector<Step> steps;
    };
    // "\r\n" is one line end, but "\n\r" is two, with an empty line between. Zero bytes after a
    // token are skipped like blanks. A form feed ends a token without being skipped, so the next
    // token is empty and the line read still returns it.
    const ReaderCase cases[] = {
        {"KEY\tvalue", {{'t', "KEY"}, {'l', "value"}}},
        {"a\r\nb", {{'l', "a"}, {'l', "b"}}},
        {"a\n\rb", {{'l', "a"}, {'l', ""}, {'l', "b"}}},
        {"a\rb\n", {{'l', "a"}, {'l', "b"}}},
        {std::string("K\0\0 v", 5), {{'t', "K"}, {'l', "v"}}},
        {"K\fV", {{'t', "K"}, {'t', ""}, {'l', "\fV"}}},
        {"", {{'t', ""}, {'l', ""}}},
    };
    for (const ReaderCase& c : cases)
    {
        TextReader reader;
        reader.Attach(c.text.data(), static_cast<Quorvane::uint32>(c.text.size()));
        for (const Step& step : c.steps)
            EXPECT_EQ(step.kind == 't' ? reader.ReadToken() : reader.ReadLine(), step.expected)
                << "text " << testing::PrintToString(c.text);
        EXPECT_TRUE(reader.AtEnd()) << testing::PrintToString(c.text);
    }
}

TEST(InstallerTextReader, ReadsNothingPastItsSize)
{
    // The bytes after the size are not part of the text.
    const char text[] = "KEY value\nNEXT";
    TextReader reader;
    // Six bytes cover "KEY va", so the line read stops inside "value". Further reads at the end
    // return "".
    reader.Attach(text, 6);
    EXPECT_EQ(reader.ReadToken(), "KEY");
    EXPECT_EQ(reader.ReadLine(), "va");
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(reader.ReadLine(), "");
}
} // namespace
