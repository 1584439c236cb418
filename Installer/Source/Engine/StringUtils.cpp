/*
 * Formats, trims, escapes and splits text, mostly with plain byte scans. The in-place helpers edit
 * the caller's string and return it by value, so a call can be used inside an expression. Path
 * conversion and root lookup hand C strings to the core library, with ConvertPath supplying the
 * output buffer for both directions. Nothing is shared between calls except the constant table of
 * hexadecimal digits.
 */
#include "Engine/StringUtils.h"

#include "Quorvane/File.h"
#include "Quorvane/String.h"

#include <cstdarg>
#include <cstring>

std::string VFormatText(const char* format, va_list args)
{
    char buffer[k_formatLimit + 1];
    Quorvane::String::VFormat(buffer, sizeof buffer, format, args);
    // The result is built from a C string, so it ends at the first null byte.
    return buffer;
}

std::string FormatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = VFormatText(format, args);
    va_end(args);
    return text;
}

std::string StripTrailingSeparators(std::string& text)
{
    const size_t keep = text.find_last_not_of("\\/");
    // When only separators remain, find_last_not_of gives npos and the whole text is erased, so
    // "/" becomes empty.
    text.erase(keep == std::string::npos ? 0 : keep + 1);
    return text;
}

std::string TrimTrailing(std::string& text, char c)
{
    const size_t keep = text.find_last_not_of(c);
    text.erase(keep == std::string::npos ? 0 : keep + 1);
    return text;
}

std::string AppendIfMissing(std::string& text, char c)
{
    if (text.empty() || text.back() != c)
        text.push_back(c);
    return text;
}

// Escaping is not idempotent: "<" becomes "&lt;", and a second call would make it "&amp;lt;". Call
// it once per text.
std::string XMLEscape(std::string& text)
{
    // From the end, so that the entities inserted are never escaped again.
    for (size_t i = text.size(); i-- > 0;)
    {
        const char* entity = nullptr;
        switch (text[i])
        {
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '"':
            entity = "&quot;";
            break;
        default:
            break;
        }
        if (entity != nullptr)
            text.replace(i, 1, entity);
    }
    return text;
}

namespace
{
constexpr char k_hexDigits[] = "0123456789abcdef";

bool NeedsURLEscape(unsigned char byte)
{
    if (byte < 0x21 || byte > 0x7F)
        return true;
    switch (byte)
    {
    case '%':
    case '<':
    case '>':
    case '{':
    case '}':
    case '"':
        return true;
    default:
        return false;
    }
}

std::string ConvertPath(const std::string& path, char* (*convert)(const char*, char*, int))
{
    // The extra byte leaves room for the terminating null that the conversion writes. Swapping
    // separators keeps the length, so the later resize only drops that byte.
    std::string out(path.size() + 1, '\0');
    convert(path.c_str(), out.data(), static_cast<int>(out.size()));
    out.resize(path.size());
    return out;
}
} // namespace

std::string URLEscape(std::string& text)
{
    // Going backwards keeps the inserted '%' and digits out of the rest of the scan, and the
    // indexes still to be visited stay valid.
    for (size_t i = text.size(); i-- > 0;)
    {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (NeedsURLEscape(byte))
        {
            // Byte 0xE9 becomes "%e9". The array has no terminating null, which is why replace is
            // given the length 3.
            const char escaped[3] = {'%', k_hexDigits[byte >> 4], k_hexDigits[byte & 0x0F]};
            text.replace(i, 1, escaped, 3);
        }
    }
    return text;
}

std::string HexEncode(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes)
    {
        // Where char is signed, bytes from 0x80 up would be negative and index outside the digit
        // table without this cast.
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(k_hexDigits[byte >> 4]);
        out.push_back(k_hexDigits[byte & 0x0F]);
    }
    return out;
}

std::string ToNativePath(const std::string& path)
{
    return ConvertPath(path, Quorvane::String::MakeUnivPath);
}

std::string ToScriptPath(const std::string& path)
{
    return ConvertPath(path, Quorvane::String::MakeBackslashPath);
}

std::string GetPathRoot(const std::string& path)
{
    const std::string native = ToNativePath(path);
    const int length = Quorvane::File::GetRootChars(native.c_str());
    if (length <= 0)
        return "<unknown>";
    return native.substr(0, static_cast<size_t>(length));
}

std::string GetField(const char* text, char separator, int n)
{
    if (text == nullptr || n < 0)
        return std::string();
    const char* start = text;
    // Each turn moves start just past one separator. For "a;b;c" and n = 2, start ends at "c",
    // which has no separator after it and so runs to the end of the text.
    for (int i = 0; i < n; ++i)
    {
        start = std::strchr(start, separator);
        if (start == nullptr)
            return std::string();
        ++start;
    }
    const char* end = std::strchr(start, separator);
    return end == nullptr ? std::string(start) : std::string(start, end);
}

size_t Split(const std::string& text, char separator, std::vector<std::string>& pieces)
{
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        // Empty pieces are skipped here: "a;;b;" adds only "a" and "b".
        if (end > start)
            pieces.emplace_back(text, start, end - start);
        // After the last piece end equals the text size, so start becomes size + 1 and the loop
        // stops.
        start = end + 1;
    }
    return pieces.size();
}
