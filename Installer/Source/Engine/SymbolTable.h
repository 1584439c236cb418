// Symbol tables: named key-to-text tables and brace-key expansion.
//
// Expand replaces every key written between '{' and '}' by its value in one
// pass from left to right; inserted text is never scanned again. A key that
// is missing is replaced by MissingKeyText: the key in its braces in a plain
// table, the key between '<' and '>' in a localization table, so untranslated
// or undefined keys stay visible.
//
// A table keeps two maps: the current values, which expansion reads, and the
// defined values (DefineSymbol, ReadTable). SetSymbol overrides the current
// map only, and RestoreDefinedSymbols drops every such override.
//
// The tables have no lock: one engine thread at a time writes them, while
// any thread may expand through them.
#pragma once

#include "Engine/InstallerStatus.h"
#include "Quorvane/Using.h"
#include "Quorvane/Util/STL_Hash.h"

#include <string>
#include <unordered_map>

class TextReader;
class LineWriter;

class SymbolTable : private Quorvane::Using::ScopedUse
{
public:
    SymbolTable();
    virtual ~SymbolTable();
    SymbolTable(const SymbolTable&) = delete;
    SymbolTable& operator=(const SymbolTable&) = delete;

    /// Whether the current map holds the key.
    bool Contains(const char* key) const;
    /// Stores key = value in the defined map and the current map.
    void DefineSymbol(const char* key, const std::string& value);
    /// Stores key = value in the current map only.
    void SetSymbol(const char* key, const std::string& value);
    /// The current map becomes a copy of the defined map.
    void RestoreDefinedSymbols();
    /// Empties both maps.
    void Clear();
    /// The text with its brace keys replaced (one pass, no rescan).
    std::string Expand(const std::string& text) const;
    std::string Expand(const char* text) const;
    /// What takes the place of a missing key: "{" + key + "}".
    virtual std::string MissingKeyText(const std::string& key) const;
    /// Defines every entry of a symbol-table text: one entry per line, a key,
    /// blanks, then the rest of the line as its value; '#' starts a comment.
    /// A key the table already holds keeps its first value and gives a
    /// warning (level 2) naming it; the rest of the text is still read.
    InstallerStatus ReadTable(TextReader& reader);
    /// Writes every current entry as one line "key value".
    InstallerStatus WriteEntries(LineWriter& writer) const;

    /// Number of current entries.
    size_t Size() const { return m_current.size(); }

private:
    using Key = Quorvane::STL::KeyString_<false>;
    using Map = std::unordered_map<Key, std::string, Key::HashFn>;

    static void Store(Map& map, const char* key, const std::string& value);

    Map m_current;
    Map m_defined;
};

/// A table of localized texts: a missing key shows as "<key>".
class LocalizationTable : public SymbolTable
{
public:
    std::string MissingKeyText(const std::string& key) const override;
};

/// The one process-wide instance of a table class, made on first use and
/// destroyed at process exit.
template <class Derived, class Base> class ProcessWideTable : public Base
{
public:
    static Derived& Get()
    {
        static Derived s_table;
        return s_table;
    }
};

/// The install symbols; install-script attribute values expand through them.
class Symbols : public ProcessWideTable<Symbols, SymbolTable>
{
};

/// The installer's localized messages and labels.
class InstallerLocalization : public ProcessWideTable<InstallerLocalization, LocalizationTable>
{
};

/// Texts of the pages of the user interface.
class PageLocalization : public ProcessWideTable<PageLocalization, LocalizationTable>
{
};

/// Layout metrics of the user interface.
class PageVisuals : public ProcessWideTable<PageVisuals, LocalizationTable>
{
};

/// The format, its brace keys first expanded through InstallerLocalization,
/// formatted with the arguments (at most 4,095 characters). A translation
/// whose conversions do not take the arguments that the format's own
/// conversions take is not used: the message is formatted from the "<key>"
/// form instead, and the mismatch is logged.
std::string FormatMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// As FormatMessage, for a format whose translation may read more arguments
/// than the format itself shows: signature is a printf format that reads the
/// arguments exactly (the compiler checks them against it), and the
/// translation may read any leading part of them.
std::string FormatMessageAs(const char* signature, const char* format, ...)
    __attribute__((format(printf, 1, 3)));

/// "--" for 0 with the flag; otherwise "{%.1fMB}" of count / 10^6 below
/// 10^9 bytes, else "{%.1fGB}" of count / 10^9, through FormatMessage.
std::string FormatByteSize(Quorvane::uint64 bytes, bool dashForZero);

/// The localized display name of an identifier: the key "Pretty_" + the
/// identifier, whose translation may insert the identifier with "%s".
std::string GetPrettyName(const char* identifier);
