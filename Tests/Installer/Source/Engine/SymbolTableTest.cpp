/*
 * Covers symbol tables from reading their text form to the messages built on them. A table maps
 * keys to values, and Expand replaces "{key}" in one pass; the table's type decides what a missing
 * key turns into. FormatMessage and its relatives look up a translation first and then put the
 * arguments in, so a translation has to read the arguments that its key promises. Localization and
 * product data are process-wide, so the tests using them clear them.
 */
#include "Engine/SymbolTable.h"
#include "Detection/ProductData.h"
#include "Engine/TextReader.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
InstallerStatus ReadText(SymbolTable& table, const std::string& text)
{
    TextReader reader;
    reader.Attach(text.data(), static_cast<Quorvane::uint32>(text.size()));
    return table.ReadTable(reader);
}

TEST(InstallerSymbolTable, ExpandMakesOnePassWithoutRescan)
{
    SymbolTable plain;
    LocalizationTable localized;
    // The cast gives both list entries the same pointer type, which the braced list needs to
    // deduce its own.
    for (SymbolTable* table : {&plain, static_cast<SymbolTable*>(&localized)})
    {
        table->DefineSymbol("Name", "World");
        table->DefineSymbol("A", "{Name}");
        table->DefineSymbol("Brace", "}");
        table->DefineSymbol("a{b", "inner");
    }
    struct ExpandCase
    {
        const char* text;
        const char* plain;
        const char* localized;
    };
    // A key runs from the first '{' to the next '}', so "{a{b}c}" looks up "a{b" and leaves "c}"
    // as text. Inserted values are not scanned again: "{A}" stays "{Name}", and the '}' from Brace
    // closes nothing. A missing key stays as it is in a plain table and becomes "<key>" in a
    // localized one. Keys are case-sensitive, and an unclosed '{' is plain text.
    const ExpandCase cases[] = {
        {"Hello {Name}!", "Hello World!", "Hello World!"},
        {"{Name}{Name}", "WorldWorld", "WorldWorld"},
        {"{A}", "{Name}", "{Name}"},
        {"x{Missing}y", "x{Missing}y", "x<Missing>y"},
        {"{Missing}{Name}", "{Missing}World", "<Missing>World"},
        {"{}", "{}", "<>"},
        {"abc {def", "abc {def", "abc {def"},
        {"abc } def", "abc } def", "abc } def"},
        {"{a{b}c}", "innerc}", "innerc}"},
        {"{a{x}c}", "{a{x}c}", "<a{x>c}"},
        {"{Brace}Name}", "}Name}", "}Name}"},
        {"{name}", "{name}", "<name>"},
        {"", "", ""},
    };
    for (const ExpandCase& c : cases)
    {
        EXPECT_EQ(plain.Expand(c.text), c.plain) << c.text;
        EXPECT_EQ(localized.Expand(c.text), c.localized) << c.text;
    }
}

TEST(InstallerSymbolTable, ProductDataMissingKeys)
{
    InstallerProductData& data = InstallerProductData::Get();
    data.Clear();
    // DisplayProductName falls back to "Installer" when it is undefined; another missing key
    // expands to nothing.
    EXPECT_EQ(data.Expand("[{DisplayProductName}|{Other}]"), "[Installer|]");
    data.DefineSymbol("DisplayProductName", "Game");
    EXPECT_EQ(data.Expand("{DisplayProductName}"), "Game");
    data.Clear();
}

TEST(InstallerSymbolTable, DefinedAndOverriddenValues)
{
    SymbolTable table;
    table.DefineSymbol("K", "1");
    // SetSymbol lays a value over the defined one. RestoreDefinedSymbols drops such values, so K
    // returns to "1" and "Only", which was never defined, disappears.
    table.SetSymbol("K", "2");
    table.SetSymbol("Only", "set");
    EXPECT_EQ(table.Expand("{K}{Only}"), "2set");
    table.RestoreDefinedSymbols();
    EXPECT_EQ(table.Expand("{K}{Only}"), "1{Only}");
    EXPECT_FALSE(table.Contains("Only"));
    table.DefineSymbol("K", "3");
    EXPECT_EQ(table.Expand("{K}"), "3");
    table.Clear();
    EXPECT_FALSE(table.Contains("K"));
    // Clear removed the defined value too, so there is nothing to bring back.
    table.RestoreDefinedSymbols();
    EXPECT_FALSE(table.Contains("K"));
}

TEST(InstallerSymbolTable, ReadTableWithEveryLineEnd)
{
    for (const char* end : {"\r\n", "\n", "\r", ""})
    {
        const std::string e = end;
        // Covers a comment after leading blanks, a value whose inner and trailing blanks are kept,
        // an empty line, a key without a value, a tab as separator, and a '#' inside a value,
        // which starts no comment. EMPTY must not take the next line as its value. That leaves
        // four entries: KEY, EMPTY, OTHER and X.
        const std::string text = "  # note" + e + "KEY   value with  two  spaces  " + e + e + "EMPTY" + e +
                                 "OTHER\tx" + e + "#KEY2 comment" + e + "\t X {y} # z";
        SymbolTable table;
        const InstallerStatus status = ReadText(table, text);
        const char* label = *end == '\r' ? (end[1] ? "CRLF" : "CR") : *end ? "LF" : "none";
        EXPECT_EQ(status.level, 0) << label;
        if (*end == '\0')
        {
            // Without line ends everything after the first key is its value.
            EXPECT_EQ(table.Size(), 0u) << "the first line is a comment";
            continue;
        }
        EXPECT_EQ(table.Size(), 4u) << label;
        EXPECT_EQ(table.Expand("[{KEY}]"), "[value with  two  spaces  ]") << label;
        EXPECT_EQ(table.Expand("[{EMPTY}]"), "[]") << label;
        EXPECT_EQ(table.Expand("[{OTHER}]"), "[x]") << label;
        EXPECT_EQ(table.Expand("[{X}]"), "[{y} # z]") << label;
        EXPECT_FALSE(table.Contains("#KEY2")) << label;
    }
}

TEST(InstallerSymbolTable, DuplicateKeysKeepTheFirstValueAndWarn)
{
    SymbolTable table;
    // Both keys are duplicated, but the status holds one message, the one for the last duplicate.
    InstallerStatus status = ReadText(table, "A 1\nA 2\nB 3\nB 4\n");
    EXPECT_EQ(status.level, 2);
    EXPECT_EQ(status.message,
              "A symbol table contains multiple entries with the key \"B\". (SymbolTable::ReadTable)");
    EXPECT_EQ(status.action.kind, InstallerStatus::k_actionNone);
    EXPECT_EQ(table.Expand("{A}{B}"), "13");

    // An override made with SetSymbol counts as well.
    table.SetSymbol("C", "set");
    status = ReadText(table, "C read\n");
    EXPECT_EQ(status.level, 2);
    EXPECT_EQ(table.Expand("{C}"), "set");
}

// Clears the shared localization table before and after each test, so translations neither leak in
// nor out.
class InstallerFormatMessage : public testing::Test
{
protected:
    void SetUp() override { InstallerLocalization::Get().Clear(); }
    void TearDown() override { InstallerLocalization::Get().Clear(); }
    static void Translate(const char* key, const char* text)
    {
        InstallerLocalization::Get().DefineSymbol(key, text);
    }
};

TEST_F(InstallerFormatMessage, TranslatesThenFormats)
{
    // The key carries the conversions itself, so an untranslated message still shows its
    // arguments: "<Error%dOpening%s>" is formatted to "<Error2Openingx>".
    EXPECT_EQ(FormatMessage("{Error%dOpening%s}", 2, "x"), "<Error2Openingx>");
    Translate("Error%dOpening%s", "Error %d opening \"%s\".");
    Translate("ContactTechSupport", "Please call.");
    EXPECT_EQ(FormatMessage("{Error%dOpening%s} {ContactTechSupport} (X::Y)", 2, "x"),
              "Error 2 opening \"x\". Please call. (X::Y)");
    // The arguments are not expanded.
    EXPECT_EQ(FormatMessage("{Error%dOpening%s}", 3, "{ContactTechSupport}"),
              "Error 3 opening \"{ContactTechSupport}\".");
}

TEST_F(InstallerFormatMessage, MismatchedTranslationGivesTheKeyForm)
{
    struct MismatchCase
    {
        const char* translation;
        const char* expected;
    };
    // The key reads an int, then a text.
    const MismatchCase cases[] = {
        {"%s failed on %s", "<Error7Openingname> (T)"},
        {"%d %s %s", "<Error7Openingname> (T)"},
        {"%d%n", "<Error7Openingname> (T)"},
        {"%ld %s", "<Error7Openingname> (T)"},
        {"%p %s", "<Error7Openingname> (T)"},
        {"%*d", "<Error7Openingname> (T)"},
        {"%1$d %s", "<Error7Openingname> (T)"},
        {"%", "<Error7Openingname> (T)"},
        // Translations that read the same arguments are used.
        {"%2$s: error %1$d", "name: error 7 (T)"},
        {"%i/%.20s%%", "7/name% (T)"},
        {"error %u", "error 7 (T)"},
        {"no arguments", "no arguments (T)"},
    };
    for (const MismatchCase& c : cases)
    {
        Translate("Error%dOpening%s", c.translation);
        EXPECT_EQ(FormatMessage("{Error%dOpening%s} (T)", 7, "name"), c.expected) << c.translation;
    }
}

TEST_F(InstallerFormatMessage, ByteSizesUseDecimalUnits)
{
    Translate("%.1fMB", "%.1f MB");
    Translate("%.1fGB", "%.1f GB");
    // The flag turns zero into "--"; it does not change the 5.0 GB case below.
    EXPECT_EQ(FormatByteSize(0, true), "--");
    EXPECT_EQ(FormatByteSize(0, false), "0.0 MB");
    // The unit is chosen before rounding: 999999999 is below 1000000000 and stays in MB, where
    // 999.999999 rounds to "1000.0".
    EXPECT_EQ(FormatByteSize(999999999, false), "1000.0 MB");
    EXPECT_EQ(FormatByteSize(1000000000, false), "1.0 GB");
    EXPECT_EQ(FormatByteSize(5000000000ull, true), "5.0 GB");
    InstallerLocalization::Get().Clear();
    EXPECT_EQ(FormatByteSize(1500000, false), "<1.5MB>");
}

TEST_F(InstallerFormatMessage, PrettyNamesMayInsertTheIdentifier)
{
    EXPECT_EQ(GetPrettyName("enUS"), "<Pretty_enUS>");
    Translate("Pretty_enUS", "English (%s)");
    EXPECT_EQ(GetPrettyName("enUS"), "English (enUS)");
    Translate("Pretty_deDE", "Deutsch");
    EXPECT_EQ(GetPrettyName("deDE"), "Deutsch");
    // "%d" does not fit the text argument, so the key form is used, as for other mismatches.
    Translate("Pretty_frFR", "%d");
    EXPECT_EQ(GetPrettyName("frFR"), "<Pretty_frFR>");
    // An identifier's own '%' never becomes a conversion.
    EXPECT_EQ(GetPrettyName("a%sb%n"), "<Pretty_a%sb%n>");
}
} // namespace
