// The core's byte-string and path toolbox: bounded copy, append and
// formatting, search and replace, comparisons, searches, memory helpers, case
// conversion, UTF-8/UTF-16 conversion and text operations on file paths.
//
// Conventions for every function here:
// - Strings are zero-terminated 8-bit texts; characters compare as bytes
//   unless a function says otherwise.
// - A destination size counts the terminating zero. A bounded writer stores
//   at most size - 1 characters and then a terminator; size 0 or a null
//   destination writes nothing.
// - A null source string reads as the empty string; it never faults.
// - Case-insensitive operations fold ASCII letters only.
// - Paths accept both separators, '/' and '\\'. The native form uses '/', the
//   script and archive form uses '\\'; convert with MakeNativePath and
//   MakeBackslashPath rather than by hand.
// - Nothing allocates except Duplicate and the ToNative conversion objects.
#pragma once

#include "Quorvane/Types.h"

#include <cstdarg>
#include <cstddef>
#include <string>
#include <type_traits>

namespace Quorvane::String
{
/// The search count that means "the whole string".
constexpr int k_NoLimit = 0x7FFFFFFF;

// ---------------------------------------------------------------------------
// Copy, append, format

/// strlen; 0 for null.
unsigned long Length(const char* s);

/// Copies at most dstSize - 1 characters of src and terminates; returns the
/// number of characters copied. src may equal dst.
unsigned long Copy(char* dst, const char* src, unsigned long dstSize);

/// Appends src to dst's text within dstSize; returns the resulting length.
/// Writes nothing when dst is already full or src is null; returns dstSize
/// when dst holds no terminator within dstSize.
unsigned long Append(char* dst, const char* src, unsigned long dstSize);

/// printf into dst (see VFormat). Returns 0 for a null dst, size 0 or a null
/// format (dst then becomes empty).
int Format(char* dst, unsigned int dstSize, const char* format, ...) __attribute__((format(printf, 3, 4)));

/// vsnprintf into dst, cut to dstSize - 1 characters and always terminated.
/// "%I64" in the format is read as "%ll". Returns the length the whole text
/// would have (0 for a null format); a null dst or size 0 only measures.
int VFormat(char* dst, unsigned int dstSize, const char* format, va_list args);

/// Copies src into dst (bounded, terminated) replacing every occurrence of
/// find by replace. Returns dst when find occurred, otherwise src (dst still
/// receives the copy). A null or empty find replaces nothing; a null replace
/// counts as empty. Null src or dst returns src and writes nothing. src and
/// dst must not overlap.
const char* Translate(const char* src, char* dst, unsigned int dstSize, const char* find,
                      const char* replace);

/// A copy of s on the core heap (free with Quorvane::Memory::Free); null for null.
char* Duplicate(const char* s);
char* Duplicate(const char* s, const char* file, unsigned int line);

/// A formatting buffer of N characters on the caller's stack: the constructor
/// formats into it with VFormat; the object then reads as the text.
template <unsigned int N> class QuickFormat
{
public:
    QuickFormat(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        VFormat(m_text, N, format, args);
        va_end(args);
    }
    operator const char*() const { return m_text; }
    const char* c_str() const { return m_text; }

private:
    char m_text[N];
};

// ---------------------------------------------------------------------------
// Comparisons. The forms with n compare at most n characters.

/// True when byte-equal; false when either side is null (also both).
bool Equal(const char* a, const char* b);
bool Equal(const char* a, const char* b, unsigned long n);
/// As Equal, ignoring ASCII case.
bool EqualI(const char* a, const char* b);
bool EqualI(const char* a, const char* b, unsigned long n);
/// strcmp order; the same pointer (also two nulls) is 0, a null a orders
/// first (-1), a null b last (+1).
int Compare(const char* a, const char* b);
int Compare(const char* a, const char* b, unsigned long n);
/// As Compare, ignoring ASCII case.
int CompareI(const char* a, const char* b);
int CompareI(const char* a, const char* b, unsigned long n);
/// Natural text order over at most n characters: case-insensitive first; texts
/// equal but for case order by their first case difference, lower case first.
/// Returns -1, 0 or +1.
int TextCompare(const char* a, const char* b, int n);
/// memcmp.
int MemCompare(const void* a, const void* b, unsigned long n);

// ---------------------------------------------------------------------------
// Memory and case

/// Copies n bytes (overlap-safe); nothing for n <= 0. Returns dst.
void* MemCopy(void* dst, const void* src, int n);
/// Fills n bytes with one byte.
void MemFill(void* dst, unsigned int n, unsigned char byte);
/// Fills n bytes by repeating the pattern; nothing for an empty pattern.
void MemFill(void* dst, unsigned int n, const unsigned char* pattern, unsigned int patternLen);
/// Converts ASCII letters in place; null is ignored.
void ToLower(char* s);
void ToUpper(char* s);

// ---------------------------------------------------------------------------
// Searches. Each returns a pointer into s or null. n limits how many
// characters of s take part: a match lies wholly inside the first
// min(strlen(s), n) characters, and nothing beyond them is read. A negative n
// counts as 0.

/// First / last occurrence of pattern (an empty pattern matches at s).
const char* Find(const char* s, const char* pattern, int n = k_NoLimit);
char* Find(char* s, const char* pattern, int n = k_NoLimit);
const char* FindReverse(const char* s, const char* pattern, int n = k_NoLimit);
char* FindReverse(char* s, const char* pattern, int n = k_NoLimit);
/// The same, ignoring ASCII case.
const char* FindI(const char* s, const char* pattern, int n = k_NoLimit);
char* FindI(char* s, const char* pattern, int n = k_NoLimit);
const char* FindReverseI(const char* s, const char* pattern, int n = k_NoLimit);
char* FindReverseI(char* s, const char* pattern, int n = k_NoLimit);

/// First / last character c; null for c = 0.
const char* Find(const char* s, char c, int n = k_NoLimit);
char* Find(char* s, char c, int n = k_NoLimit);
const char* FindReverse(const char* s, char c, int n = k_NoLimit);
char* FindReverse(char* s, char c, int n = k_NoLimit);
/// The same, ignoring ASCII case.
const char* FindI(const char* s, char c, int n = k_NoLimit);
char* FindI(char* s, char c, int n = k_NoLimit);
const char* FindReverseI(const char* s, char c, int n = k_NoLimit);
char* FindReverseI(char* s, char c, int n = k_NoLimit);

/// First / last '/' or '\\'.
const char* FindPathSeparator(const char* s, int n = k_NoLimit);
char* FindPathSeparator(char* s, int n = k_NoLimit);
const char* FindPathSeparatorReverse(const char* s, int n = k_NoLimit);
char* FindPathSeparatorReverse(char* s, int n = k_NoLimit);

/// First character of s that occurs in set; null when s or set is null or
/// empty, n < 1, or there is none.
const char* FindInSet(const char* s, const char* set, int n = k_NoLimit);
char* FindInSet(char* s, const char* set, int n = k_NoLimit);
/// First character of s that does not occur in set. Returns s itself (not
/// null) when s or set is null or empty, n < 1, or every character is in set.
const char* FindNotInSet(const char* s, const char* set, int n = k_NoLimit);
char* FindNotInSet(char* s, const char* set, int n = k_NoLimit);

// ---------------------------------------------------------------------------
// Paths

/// Copies src; every separator after the first takes the first one's kind.
/// Returns dst; null for a null dst or dstSize < 1. src may equal dst.
char* MakeConsistentPath(const char* src, char* dst, int dstSize);
/// Copies src with every '/' turned into '\\' (the script and archive form).
/// Returns dst. src may equal dst.
char* MakeBackslashPath(const char* src, char* dst, int dstSize);
/// Copies src with every '\\' turned into '/'. Returns dst. src may equal dst.
char* MakeUnivPath(const char* src, char* dst, int dstSize);
/// The form the system calls take: '/' separators. Returns dst.
char* MakeNativePath(const char* src, char* dst, int dstSize);
/// MakeBackslashPath and MakeNativePath of a whole string, in place.
void MakeBackslashPath(std::string& path);
void MakeNativePath(std::string& path);

/// dir receives the text up to and including the last separator, name the text
/// after it, each cut to its size; a null output or size < 1 is skipped. dir
/// may be path itself.
void SplitPath(const char* path, char* dir, int dirSize, char* name, int nameSize);

/// The character after the last separator, or path itself; "" for null.
const char* FindFilename(const char* path);
char* FindFilename(char* path);
/// The character after the last '.' of the name part, or the terminator when
/// the name has none; "" for null.
const char* FindExtension(const char* path);
char* FindExtension(char* path);
/// The last '.' of the name part itself; otherwise as FindExtension.
const char* FindExtensionWithLeadingDot(const char* path);
char* FindExtensionWithLeadingDot(char* path);

/// The first separator in path; '/' when there is none or path is null.
char SeparatorExemplar(const char* path);
/// Removes one trailing separator, if there is one.
void StripTrailingSeparator(char* path);
/// Makes path end in separator (0: the path's own kind, see SeparatorExemplar),
/// replacing a trailing separator of the other kind. When the buffer has no
/// room, asserts and overwrites the last character that fits.
void ForceTrailingSeparator(char* path, int bufSize, char separator);

/// Joins first and second with exactly one separator (leading separators of
/// second are dropped; an empty first gives second alone), then makes the
/// separators consistent with the result's first one. Cut silently to
/// dstSize - 1 characters. first may be dst itself; second must not overlap
/// dst. Returns dst.
char* JoinPath(char* dst, int dstSize, const char* first, const char* second);

/// The string form: joins in a 1025-byte buffer and assigns it to result.
template <class A>
std::basic_string<char, std::char_traits<char>, A>&
JoinPath(std::basic_string<char, std::char_traits<char>, A>& result,
         const std::basic_string<char, std::char_traits<char>, A>& first,
         const std::basic_string<char, std::char_traits<char>, A>& second)
{
    char buffer[1025];
    JoinPath(buffer, sizeof buffer, first.c_str(), second.c_str());
    result = buffer;
    return result;
}

/// True when name holds any of * / : > < | ? " (the backslash is allowed);
/// false for null.
bool ContainsInvalidPathCharacters(const char* name);
} // namespace Quorvane::String

namespace Quorvane::Unicode
{
/// The source count that means "up to the terminator".
constexpr unsigned int k_UntilTerminator = 0xFFFFFFFFu;

/// Converts UTF-16 to UTF-8. Status: 0 the terminator was written; -1 the
/// source ended first (or ends inside a surrogate pair); 1 no room for the
/// terminator; 1 to 4 no room for a character of that many bytes. The
/// destination is not terminated unless the status is 0. Out-counts (when not
/// null): bytes written including the terminator, units read without it.
int ConvertUTF16to8(char* dst, unsigned int dstSize, const unsigned short* src, unsigned int srcUnits,
                    unsigned int* bytesWritten, unsigned int* unitsRead);
/// Converts UTF-8 to UTF-16. Status: 0 the terminator was stored; -1 the source
/// ended first; -k a k-byte sequence is cut off by the end of a bounded source;
/// 1 the destination is full. A sequence cut off by a zero byte becomes
/// U+FFFD and the zero ends the text. Out-counts (when not null): units written
/// including the terminator, bytes read without it.
int ConvertUTF8to16(unsigned short* dst, unsigned int dstUnits, const char* src, unsigned int srcBytes,
                    unsigned int* unitsWritten, unsigned int* bytesRead);
/// UTF-8 bytes that ConvertUTF16to8 needs, terminator included; -1 when the
/// source ends first or is null.
int ConvertUTF16to8Len(const unsigned short* src, unsigned int srcUnits, unsigned int* unitsRead);
/// UTF-16 units that ConvertUTF8to16 needs, terminator included; -1 when the
/// source ends first or is null, -k for a k-byte sequence cut off by the end.
int ConvertUTF8to16Len(const char* src, unsigned int srcBytes, unsigned int* bytesRead);

/// Decodes the sequence at *cursor and moves the cursor past it. Returns
/// U+FFFD for a malformed sequence; never moves the cursor past a zero byte
/// (a zero at the cursor returns 0 and stays put).
unsigned int GetCodepointFromUTF8(const char** cursor);

/// The UTF-8 form (one to six bytes) of one code point, terminated.
class GetUTF8FromCodepoint
{
public:
    explicit GetUTF8FromCodepoint(unsigned int codepoint);
    operator const char*() const { return m_bytes; }
    const char* c_str() const { return m_bytes; }
    /// The number of bytes, without the terminator.
    unsigned int Length() const { return m_length; }

private:
    char m_bytes[7];
    unsigned int m_length;
};
} // namespace Quorvane::Unicode

namespace System_String
{
/// The shared rule of FindExtension and FindExtensionWithLeadingDot: the last
/// '.' after the last separator plus offset, or the terminator when none.
const char* FindExtensionWithOffset(const char* path, int offset);

void* AllocateHeap(size_t bytes);
void FreeHeap(void* block);

/// An array with inline room for N elements that moves to the core heap only
/// when more are needed. Its contents start undefined.
template <class T, size_t N> class InlineBuffer
{
    static_assert(std::is_trivial_v<T>, "elements are neither constructed nor destroyed");

public:
    explicit InlineBuffer(size_t count)
        : m_data(count <= N ? m_inline : static_cast<T*>(AllocateHeap(count * sizeof(T)))), m_count(count)
    {
    }
    ~InlineBuffer()
    {
        if (m_data != m_inline)
        {
            FreeHeap(m_data);
        }
    }
    InlineBuffer(const InlineBuffer&) = delete;
    InlineBuffer& operator=(const InlineBuffer&) = delete;

    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    /// The element count the buffer was made for.
    size_t Count() const { return m_count; }

private:
    T* m_data;
    size_t m_count;
    T m_inline[N];
};
} // namespace System_String

namespace Quorvane::StringConversion_Passthrough
{
/// The native form of an application string: the same bytes.
class ToNative
{
public:
    explicit ToNative(const char* text);
    operator const char*() const { return m_buffer.Data(); }
    const char* c_str() const { return m_buffer.Data(); }

private:
    System_String::InlineBuffer<char, 300> m_buffer;
};

/// A bounded copy of a native string into an application buffer.
void ConvertToApplication(char* dst, unsigned long size, const char* src);
/// strlen; 0 for null.
unsigned long Length(const char* src);
} // namespace Quorvane::StringConversion_Passthrough

namespace Quorvane::StringConversion_UTF16ToUTF8
{
/// The UTF-16 form of a UTF-8 application string, terminated.
class ToNative
{
public:
    explicit ToNative(const char* text);
    operator const unsigned short*() const { return m_buffer.Data(); }
    const unsigned short* c_str() const { return m_buffer.Data(); }

private:
    System_String::InlineBuffer<unsigned short, 300> m_buffer;
};

/// Converts a terminated UTF-16 string into a UTF-8 buffer. Returns the status
/// of ConvertUTF16to8; the buffer is always terminated (cut at a character
/// boundary) when size is at least 1.
int ConvertToApplication(char* dst, unsigned long size, const unsigned short* src);
/// 16-bit units before the terminator; 0 for null.
unsigned long Length(const unsigned short* src);
} // namespace Quorvane::StringConversion_UTF16ToUTF8
