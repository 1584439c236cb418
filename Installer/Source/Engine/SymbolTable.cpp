#include "Engine/SymbolTable.h"

#include "Engine/StringUtils.h"
#include "Engine/TextReader.h"
#include "Quorvane/Log.h"
#include "Records/LineWriter.h"

#include <cstdarg>
#include <string_view>
#include <vector>

namespace
{
constexpr const char* k_moduleName = "SymbolTable";

void NoShutdown() {}
} // namespace

SymbolTable::SymbolTable() : Quorvane::Using::ScopedUse(k_moduleName, NoShutdown)
{
    // The core's memory module must outlive the last table.
    Quorvane::Using::DependsOn(k_moduleName, "Quorvane::Memory");
}

SymbolTable::~SymbolTable() = default;

void SymbolTable::Store(Map& map, const char* key, const std::string& value)
{
    const auto found = map.find(Key::CreateNoCopy(key));
    if (found != map.end())
        found->second = value;
    else
        map.emplace(Key::CreatePersistent(key), value);
}

bool SymbolTable::Contains(const char* key) const
{
    return m_current.find(Key::CreateNoCopy(key)) != m_current.end();
}

void SymbolTable::DefineSymbol(const char* key, const std::string& value)
{
    Store(m_defined, key, value);
    Store(m_current, key, value);
}

void SymbolTable::SetSymbol(const char* key, const std::string& value)
{
    Store(m_current, key, value);
}

void SymbolTable::RestoreDefinedSymbols()
{
    m_current = m_defined;
}

void SymbolTable::Clear()
{
    m_current.clear();
    m_defined.clear();
}

std::string SymbolTable::MissingKeyText(const std::string& key) const
{
    return "{" + key + "}";
}

std::string SymbolTable::Expand(const char* text) const
{
    return Expand(std::string(text != nullptr ? text : ""));
}

std::string SymbolTable::Expand(const std::string& text) const
{
    std::string result = text;
    size_t position = 0;
    std::string key;
    for (;;)
    {
        const size_t open = result.find('{', position);
        if (open == std::string::npos)
            return result;
        const size_t close = result.find('}', open + 1);
        if (close == std::string::npos)
            return result;
        key.assign(result, open + 1, close - open - 1);
        const auto found = m_current.find(Key::CreateNoCopy(key));
        const std::string missing = found == m_current.end() ? MissingKeyText(key) : std::string();
        const std::string& value = found == m_current.end() ? missing : found->second;
        result.replace(open, close - open + 1, value);
        // Continue after the inserted text: it is never scanned again.
        position = open + value.size();
    }
}

InstallerStatus SymbolTable::ReadTable(TextReader& reader)
{
    InstallerStatus result;
    while (!reader.AtEnd())
    {
        reader.SkipBlanks();
        const std::string key = reader.ReadToken();
        const std::string value = reader.ReadLine();
        if (key.empty() || key[0] == '#')
            continue;
        if (Contains(key.c_str()))
        {
            InstallerStatus::KeepWorst(
                result, InstallerStatus(InstallerStatus::k_warning,
                                        FormatText("A symbol table contains multiple entries with the key "
                                                   "\"%1$s\". (SymbolTable::ReadTable)",
                                                   key.c_str()),
                                        InstallerStatus::NoAction()));
            continue;
        }
        DefineSymbol(key.c_str(), value);
    }
    return result;
}

InstallerStatus SymbolTable::WriteEntries(LineWriter& writer) const
{
    InstallerStatus result;
    for (const auto& [key, value] : m_current)
    {
        std::string escapedKey = key.c_str();
        std::string escapedValue = value;
        XMLEscape(escapedKey);
        XMLEscape(escapedValue);
        InstallerStatus::KeepWorst(
            result, writer.WriteLine(FormatText("%-49s %s", escapedKey.c_str(), escapedValue.c_str())));
    }
    return result;
}

std::string LocalizationTable::MissingKeyText(const std::string& key) const
{
    return "<" + key + ">";
}

// ---------------------------------------------------------------------------
// Checked message formatting. A translation is a format of its own: before it
// is handed to the formatter, its conversions must read the arguments as the
// caller's format reads them, or the formatter would read an int as a
// pointer.

namespace
{
/// What a conversion reads from the argument list.
enum class ArgKind : char
{
    integer,     // int and everything promoted to it
    wideInteger, // long, long long, size_t, intmax_t, ptrdiff_t
    floating,    // double
    longDouble,
    text,     // const char*
    wideText, // const wchar_t*
    wideChar, // wint_t
    pointer,
};

/// The arguments a format reads, by position (from 0); false when the format
/// cannot be used safely (%n, an unknown conversion, mixed positional forms).
bool ReadSignature(const std::string& format, std::vector<ArgKind>& kinds)
{
    kinds.clear();
    int positional = -1; // unknown, 0 sequential, 1 positional
    auto put = [&kinds](size_t index, ArgKind kind)
    {
        if (kinds.size() <= index)
            kinds.resize(index + 1, ArgKind::integer);
        kinds[index] = kind;
    };
    size_t next = 0;
    const size_t size = format.size();
    for (size_t i = 0; i < size; ++i)
    {
        if (format[i] != '%')
            continue;
        ++i;
        if (i >= size)
            return false;
        if (format[i] == '%')
            continue;
        // An argument position "n$".
        size_t digits = i;
        size_t number = 0;
        while (digits < size && format[digits] >= '0' && format[digits] <= '9' && number < 10000)
            number = number * 10 + static_cast<size_t>(format[digits++] - '0');
        const bool hasPosition = digits > i && digits < size && format[digits] == '$';
        if (positional == -1)
            positional = hasPosition ? 1 : 0;
        else if (positional != (hasPosition ? 1 : 0))
            return false;
        size_t index = 0;
        if (hasPosition)
        {
            if (number == 0)
                return false;
            index = number - 1;
            i = digits + 1;
        }
        // Flags, width and precision; '*' reads an int (sequential forms only).
        while (i < size && std::string_view("-+ #0'").find(format[i]) != std::string_view::npos)
            ++i;
        for (int part = 0; part < 2; ++part)
        {
            if (part == 1)
            {
                if (i >= size || format[i] != '.')
                    break;
                ++i;
            }
            if (i < size && format[i] == '*')
            {
                if (hasPosition)
                    return false;
                put(next++, ArgKind::integer);
                ++i;
            }
            while (i < size && format[i] >= '0' && format[i] <= '9')
                ++i;
        }
        // Length modifier.
        int length = 0; // 0 none, 1 long-sized, 2 long double, -1 wide char/text
        if (format.compare(i, 3, "I64") == 0)
        {
            length = 1;
            i += 3;
        }
        else
        {
            while (i < size && std::string_view("hlLqjzt").find(format[i]) != std::string_view::npos)
            {
                const char c = format[i++];
                if (c == 'L')
                    length = 2;
                else if (c != 'h')
                    length = c == 'l' && length == 0 ? -1 : 1;
            }
        }
        if (i >= size)
            return false;
        ArgKind kind;
        switch (format[i])
        {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            kind = length == 0 ? ArgKind::integer : ArgKind::wideInteger;
            if (length == 2)
                return false;
            break;
        case 'c':
            kind = length == -1 ? ArgKind::wideChar : ArgKind::integer;
            if (length > 0)
                return false;
            break;
        case 's':
            kind = length == -1 ? ArgKind::wideText : ArgKind::text;
            if (length > 0)
                return false;
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            kind = length == 2 ? ArgKind::longDouble : ArgKind::floating;
            if (length == 1)
                return false;
            break;
        case 'p':
            kind = ArgKind::pointer;
            break;
        default:
            return false; // %n and anything unknown
        }
        if (!hasPosition)
            index = next++;
        put(index, kind);
    }
    return true;
}

/// Whether the translation reads only arguments that the caller's format
/// provides, each as the same kind.
bool ReadsLike(const std::string& translated, const std::vector<ArgKind>& expected)
{
    std::vector<ArgKind> kinds;
    if (!ReadSignature(translated, kinds) || kinds.size() > expected.size())
        return false;
    for (size_t i = 0; i < kinds.size(); ++i)
    {
        if (kinds[i] != expected[i])
            return false;
    }
    return true;
}

/// The text with every brace key in the missing-key form of the localization
/// table, as if nothing were translated; it keeps the caller's conversions.
std::string UntranslatedForm(const std::string& format)
{
    static const LocalizationTable s_empty;
    return s_empty.Expand(format);
}

/// The translated format, or the untranslated form when the translation
/// would read the arguments otherwise than the caller's format.
std::string CheckedTranslation(const char* format, const std::vector<ArgKind>& expected)
{
    std::string translated = InstallerLocalization::Get().Expand(format);
    if (ReadsLike(translated, expected))
        return translated;
    Quorvane::Log::Printf(0, "Installer.log",
                          "Translation of \"%s\" does not match its arguments and is not used: \"%s\"\n",
                          format, translated.c_str());
    std::string untranslated = UntranslatedForm(format);
    if (ReadsLike(untranslated, expected))
        return untranslated;
    // Not even the caller's own conversions fit its arguments: show the text
    // as it stands, every '%' taken literally.
    for (size_t i = untranslated.find('%'); i != std::string::npos; i = untranslated.find('%', i + 2))
        untranslated.insert(i, 1, '%');
    return untranslated;
}

std::string VFormatChecked(const char* format, const std::vector<ArgKind>& expected, va_list args)
{
    const std::string translated = CheckedTranslation(format, expected);
    // The checked translation is a run-time format by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return VFormatText(translated.c_str(), args);
#pragma GCC diagnostic pop
}
} // namespace

std::string FormatMessage(const char* format, ...)
{
    if (format == nullptr)
        return std::string();
    std::vector<ArgKind> expected;
    std::string text;
    va_list args;
    va_start(args, format);
    if (ReadSignature(format, expected))
        text = VFormatChecked(format, expected, args);
    else
        text = UntranslatedForm(format);
    va_end(args);
    return text;
}

std::string FormatByteSize(Quorvane::uint64 bytes, bool dashForZero)
{
    if (dashForZero && bytes == 0)
        return "--";
    if (bytes < 1000000000ull)
        return FormatMessage("{%.1fMB}", static_cast<double>(bytes) * 0.000001);
    return FormatMessage("{%.1fGB}", static_cast<double>(bytes) * 0.000000001);
}

std::string FormatMessageAs(const char* signature, const char* format, ...)
{
    if (format == nullptr)
        return std::string();
    std::vector<ArgKind> expected;
    std::string text;
    va_list args;
    va_start(args, format);
    if (ReadSignature(signature != nullptr ? signature : "", expected))
        text = VFormatChecked(format, expected, args);
    else
        text = UntranslatedForm(format);
    va_end(args);
    return text;
}

std::string GetPrettyName(const char* identifier)
{
    // The identifier becomes part of a format: its '%' are doubled, so that
    // an identifier never adds a conversion of its own.
    std::string escaped = identifier != nullptr ? identifier : "";
    for (size_t i = escaped.find('%'); i != std::string::npos; i = escaped.find('%', i + 2))
        escaped.insert(i, 1, '%');
    const std::string format = FormatText("{Pretty_%s}", escaped.c_str());
    // The translation may insert the identifier once, with "%s".
    return FormatMessageAs("%s", format.c_str(), identifier != nullptr ? identifier : "");
}
