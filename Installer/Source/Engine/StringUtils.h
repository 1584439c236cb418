// Text helpers the whole installer shares: the message formatter, the two
// path forms, escaping for XML and URLs, hexadecimal text and field splits.
//
// Conventions:
// - The script form of a path uses '\' (install scripts and the installer's
//   own path strings); the native form uses '/' (system calls). Convert with
//   ToNativePath and ToScriptPath, which go through the core's path
//   functions; never swap separators by hand.
// - "In place" helpers change their argument and also return a copy of the
//   new value.
// - Formatted texts are cut to k_formatLimit characters.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

/// The most characters a formatted message keeps.
constexpr unsigned int k_formatLimit = 4095;

/// printf into a 4,096-byte buffer (the core's VFormat); longer results are
/// cut to 4,095 characters.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VFormatText(const char* format, va_list args);

/// Removes the run of '\' and '/' at the end.
std::string StripTrailingSeparators(std::string& text);
/// Removes the run of c at the end.
std::string TrimTrailing(std::string& text, char c);
/// Appends c unless the text already ends with it (an empty text gets it).
std::string AppendIfMissing(std::string& text, char c);
/// Replaces & < > and the double quote by their entities; the apostrophe stays.
std::string XMLEscape(std::string& text);
/// Replaces every byte outside 0x21..0x7F and every % < > { } and double
/// quote by '%' and two lower-case hexadecimal digits.
std::string URLEscape(std::string& text);
/// Lower-case hexadecimal text of the bytes, high nibble first.
std::string HexEncode(const std::string& bytes);
/// The path with every '\' turned into '/'.
std::string ToNativePath(const std::string& path);
/// The path with every '/' turned into '\'.
std::string ToScriptPath(const std::string& path);
/// The path's root (the core's GetRootChars of its native form), or
/// "<unknown>" when it has none.
std::string GetPathRoot(const std::string& path);
/// The n-th field (from 0) between separators; empty when there are fewer
/// than n separators.
std::string GetField(const char* text, char separator, int n);
/// Appends every non-empty piece between separators; returns pieces' new size.
size_t Split(const std::string& text, char separator, std::vector<std::string>& pieces);
