// Bounded copy, append and formatting, search and replace, comparisons,
// searches, memory helpers and case conversion.
//
// These run on nearly every message, name and path the core builds, so the
// searches lean on the C library's vectorised scans (strchr, memchr, memrchr,
// strstr, memmem, strcspn, strspn) and walk a string once where they can.
// Limited searches never read beyond the n characters they were given.
#include "Quorvane/String.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <type_traits>

namespace System_String
{
namespace
{
inline unsigned char UpperAscii(unsigned char c)
{
    // The subtraction wraps for characters below 'a', so one comparison tests both ends of the
    // range. 'q' (113) gives 16, passes and becomes 81, 'Q'; 'A' (65) wraps to 224 and stays as it
    // is. Bytes from 0x80 up also fail the test, so UTF-8 sequences pass through unchanged.
    return static_cast<unsigned char>(c - 'a') < 26u ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

inline unsigned char LowerAscii(unsigned char c)
{
    return static_cast<unsigned char>(c - 'A') < 26u ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

/// True when the search runs over the whole string, so the unbounded C
/// library scans (which stop only at the terminator) may be used.
inline bool Unlimited(int n)
{
    return n == Quorvane::String::k_NoLimit;
}

/// min(strlen(s), n) without reading past n characters.
inline size_t BoundedLength(const char* s, int n)
{
    // The test on n comes first because a negative limit cast to size_t would become a huge one.
    return n <= 0 ? 0 : strnlen(s, static_cast<size_t>(n));
}

/// Equality of count bytes, ignoring ASCII case. Neither range holds a terminator.
inline bool SameFolded(const char* a, const char* b, size_t count)
{
    // A count of 0 yields true. The string searches rely on this for one-character patterns, whose
    // only character they have already compared themselves.
    for (size_t i = 0; i < count; ++i)
    {
        if (UpperAscii(static_cast<unsigned char>(a[i])) != UpperAscii(static_cast<unsigned char>(b[i])))
        {
            return false;
        }
    }
    return true;
}

/// A 256-bit membership table of the characters of set.
struct CharSet
{
    // The set must not be null. Its terminator is never added, so Has(0) is false, and a repeated
    // character just sets the same bit again.
    explicit CharSet(const char* set)
    {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(set); *p != 0; ++p)
        {
            // The top two bits pick the word and the low six the bit within it: 'a' (97) goes to
            // word 1, bit 33.
            m_bits[*p >> 6] |= uint64_t{1} << (*p & 63);
        }
    }
    bool Has(unsigned char c) const { return (m_bits[c >> 6] >> (c & 63)) & 1; }

    // The zero initialiser is needed because the constructor only ORs bits in.
    uint64_t m_bits[4] = {};
};
} // namespace

// The matchers the search templates are built with.
struct ExactMatch
{
};
struct MixedCaseMatch
{
};
// Only the character searches have a branch for this matcher. The string searches treat every
// matcher other than ExactMatch as case-insensitive.
struct SeparatorMatch
{
};

/// First occurrence of pattern wholly inside the first min(strlen(s), n) characters.
template <class Matcher> const char* FindStringForward(const char* s, const char* pattern, int n)
{
    QVN_ASSERT(s != nullptr && pattern != nullptr);
    const size_t patternLength = strlen(pattern);
    if constexpr (std::is_same_v<Matcher, ExactMatch>)
    {
        if (Unlimited(n))
        {
            const char* found = strstr(s, pattern);
            // The whole match has to lie within n, not just its start: a hit at offset 5 with a
            // 3-character pattern needs n to be at least 8.
            return found != nullptr &&
                           static_cast<size_t>(found - s) + patternLength <= static_cast<size_t>(n)
                       ? found
                       : nullptr;
        }
        const size_t length = BoundedLength(s, n);
        if (patternLength > length)
        {
            return nullptr;
        }
        if (patternLength == 0)
        {
            return s;
        }
        return static_cast<const char*>(memmem(s, length, pattern, patternLength));
    }
    else
    {
        const size_t length = BoundedLength(s, n);
        // This test also keeps length - patternLength below from wrapping around.
        if (patternLength > length)
        {
            return nullptr;
        }
        if (patternLength == 0)
        {
            return s;
        }
        const unsigned char first = UpperAscii(static_cast<unsigned char>(pattern[0]));
        // The last place where the pattern still fits. With length 10 and a pattern of 4 it is
        // offset 6, so SameFolded never reads past the range.
        const char* last = s + (length - patternLength);
        for (const char* p = s; p <= last; ++p)
        {
            // Comparing the folded first character here rejects most places without a call that
            // walks the pattern.
            if (UpperAscii(static_cast<unsigned char>(*p)) == first &&
                SameFolded(p + 1, pattern + 1, patternLength - 1))
            {
                return p;
            }
        }
        return nullptr;
    }
}

/// Last occurrence of pattern wholly inside the first min(strlen(s), n) characters.
template <class Matcher> const char* FindStringBackward(const char* s, const char* pattern, int n)
{
    QVN_ASSERT(s != nullptr && pattern != nullptr);
    const size_t patternLength = strlen(pattern);
    const size_t length = BoundedLength(s, n);
    if (patternLength > length)
    {
        return nullptr;
    }
    const char* last = s + (length - patternLength);
    if (patternLength == 0)
    {
        // An empty pattern matches at the end of the searched range, the mirror of the forward
        // search: "abc" with n = 2 gives s + 2.
        return last;
    }
    if constexpr (std::is_same_v<Matcher, ExactMatch>)
    {
        // Candidates are the places of the pattern's first character, taken
        // from the end; the range shrinks below each rejected candidate.
        size_t span = static_cast<size_t>(last - s) + 1;
        // span counts the starting places still open. For "abc" in "abcabd" it begins at 4; the
        // 'a' at offset 3 is rejected, span becomes 3, and the 'a' at offset 0 matches.
        while (span > 0)
        {
            const char* p = static_cast<const char*>(memrchr(s, pattern[0], span));
            if (p == nullptr)
            {
                return nullptr;
            }
            // p never lies beyond last, so the remaining patternLength - 1 characters are inside
            // the range.
            if (memcmp(p + 1, pattern + 1, patternLength - 1) == 0)
            {
                return p;
            }
            // The offset of the rejected candidate leaves exactly the places before it; a
            // candidate at offset 0 gives 0 and ends the loop.
            span = static_cast<size_t>(p - s);
        }
        return nullptr;
    }
    else
    {
        const unsigned char first = UpperAscii(static_cast<unsigned char>(pattern[0]));
        for (const char* p = last;; --p)
        {
            if (UpperAscii(static_cast<unsigned char>(*p)) == first &&
                SameFolded(p + 1, pattern + 1, patternLength - 1))
            {
                return p;
            }
            // The start is tested before the decrement, so p never moves below s.
            if (p == s)
            {
                return nullptr;
            }
        }
    }
}

/// First character within n accepted by the matcher (c is not the terminator).
template <class Matcher> const char* FindCharForward(const char* s, char c, int n)
{
    QVN_ASSERT(s != nullptr);
    if constexpr (std::is_same_v<Matcher, ExactMatch>)
    {
        if (Unlimited(n))
        {
            // strchr would find the terminator if c were 0, which is why the public functions turn
            // that value away first.
            const char* found = strchr(s, c);
            return found != nullptr && found - s < n ? found : nullptr;
        }
        return static_cast<const char*>(memchr(s, c, BoundedLength(s, n)));
    }
    else if constexpr (std::is_same_v<Matcher, SeparatorMatch>)
    {
        (void)c;
        if (Unlimited(n))
        {
            // strcspn stops at the first separator or at the terminator, whichever comes first, so
            // the character found there tells a hit from the end of the text.
            const size_t at = strcspn(s, "/\\");
            return s[at] != 0 && at < static_cast<size_t>(n) ? s + at : nullptr;
        }
        const size_t length = BoundedLength(s, n);
        const char* slash = static_cast<const char*>(memchr(s, '/', length));
        // Only the text before the slash is scanned, so a backslash found here is always the
        // earlier of the two. If the slash is at offset 4, offsets 0 to 3 are searched.
        const char* backslash = static_cast<const char*>(
            memchr(s, '\\', slash != nullptr ? static_cast<size_t>(slash - s) : length));
        return backslash != nullptr ? backslash : slash;
    }
    else
    {
        const unsigned char upper = UpperAscii(static_cast<unsigned char>(c));
        // A character without case, such as '7', folds to itself both ways, so the faster exact
        // scan gives the same answer.
        if (upper == LowerAscii(upper))
        {
            return FindCharForward<ExactMatch>(s, c, n);
        }
        // The limit is tested before s[i] is read, so a text without a terminator inside n is not
        // read beyond it.
        for (int i = 0; i < n && s[i] != 0; ++i)
        {
            if (UpperAscii(static_cast<unsigned char>(s[i])) == upper)
            {
                return s + i;
            }
        }
        return nullptr;
    }
}

/// Last character within n accepted by the matcher (c is not the terminator).
template <class Matcher> const char* FindCharBackward(const char* s, char c, int n)
{
    QVN_ASSERT(s != nullptr);
    const size_t span = BoundedLength(s, n);
    if constexpr (std::is_same_v<Matcher, ExactMatch>)
    {
        return static_cast<const char*>(memrchr(s, c, span));
    }
    else if constexpr (std::is_same_v<Matcher, SeparatorMatch>)
    {
        (void)c;
        const char* slash = static_cast<const char*>(memrchr(s, '/', span));
        // Only a backslash behind the last slash can be the later separator. With a slash at
        // offset 3 the second scan starts at 4; if the slash ends the range, that scan has length
        // 0 and the slash is returned.
        const size_t after = slash != nullptr ? static_cast<size_t>(slash + 1 - s) : 0;
        const char* backslash = static_cast<const char*>(memrchr(s + after, '\\', span - after));
        return backslash != nullptr ? backslash : slash;
    }
    else
    {
        const unsigned char upper = UpperAscii(static_cast<unsigned char>(c));
        // i stands one past the character examined, which lets the unsigned counter reach 0 and
        // stop without wrapping.
        for (size_t i = span; i > 0; --i)
        {
            if (UpperAscii(static_cast<unsigned char>(s[i - 1])) == upper)
            {
                return s + i - 1;
            }
        }
        return nullptr;
    }
}
} // namespace System_String

namespace Quorvane::String
{
using namespace System_String;

unsigned long Length(const char* s)
{
    return s != nullptr ? strlen(s) : 0;
}

// Returns the number of characters stored, not the length of src. A null src leaves an empty
// string.
unsigned long Copy(char* dst, const char* src, unsigned long dstSize)
{
    if (dst == nullptr || dstSize == 0)
    {
        return 0;
    }
    size_t count = 0;
    if (src != nullptr)
    {
        // One byte is held back for the terminator, and src is not read further than needed: with
        // dstSize 4, "abcdef" stores "abc" and the zero goes to dst[3].
        count = strnlen(src, dstSize - 1);
        // memmove: JoinPath and others copy a buffer onto itself.
        memmove(dst, src, count);
    }
    dst[count] = 0;
    return count;
}

// Returns the resulting length of dst, which must already hold a terminated string for anything to
// be added.
unsigned long Append(char* dst, const char* src, unsigned long dstSize)
{
    if (dst == nullptr)
    {
        return 0;
    }
    const size_t current = strnlen(dst, dstSize);
    // No terminator was found inside dstSize, or dstSize is 0. The buffer is left untouched, and
    // returning dstSize itself sets this case apart, since other results are smaller.
    if (current >= dstSize)
    {
        return dstSize;
    }
    if (src == nullptr || current + 1 == dstSize)
    {
        return current;
    }
    // With dstSize 8 and 5 characters present, at most 2 more fit, leaving dst[7] for the
    // terminator.
    const size_t count = strnlen(src, dstSize - 1 - current);
    memmove(dst + current, src, count);
    dst[current + count] = 0;
    return current + count;
}

// Returns what vsnprintf returns: the length the full text needs, even if it was cut, or a
// negative value on failure. A result of dstSize or more therefore means truncation. The caller
// still has to call va_end on args.
int VFormat(char* dst, unsigned int dstSize, const char* format, va_list args)
{
    // With a size of 0 vsnprintf writes nothing and only measures, so a null dst can be used to
    // ask for the length.
    if (dst == nullptr)
    {
        dstSize = 0;
    }
    if (format == nullptr)
    {
        if (dstSize != 0)
        {
            dst[0] = 0;
        }
        return 0;
    }
    // "%I64" is the 64-bit length prefix of formats written for other C
    // libraries; glibc reads 'I' as a flag, so it becomes "%ll". Formats
    // without it (nearly all) are used in place, without a copy.
    char scratch[2048];
    if (strstr(format, "%I64") != nullptr)
    {
        // The result may point into scratch, which is therefore declared outside this block and
        // lives until vsnprintf has run. "%I64u" becomes "%llu"; each replacement is one character
        // shorter than the text it replaces.
        format = Translate(format, scratch, sizeof scratch, "%I64", "%ll");
    }
    // The format is the caller's; the attribute on Format checks it there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int count = vsnprintf(dst, dstSize, format, args);
#pragma GCC diagnostic pop
    if (dstSize != 0)
    {
        if (count < 0)
        {
            // The buffer's contents cannot be relied on after a failure, so it becomes an empty
            // string.
            dst[0] = 0;
        }
        dst[dstSize - 1] = 0;
    }
    return count;
}

int Format(char* dst, unsigned int dstSize, const char* format, ...)
{
    // Unlike VFormat, a missing buffer gives 0 here and not the length needed.
    if (dst == nullptr || dstSize == 0)
    {
        return 0;
    }
    if (format == nullptr)
    {
        dst[0] = 0;
        return 0;
    }
    va_list args;
    va_start(args, format);
    const int count = VFormat(dst, dstSize, format, args);
    va_end(args);
    return count;
}

// Returns dst if at least one replacement was made and src otherwise, though dst then holds a copy
// too, cut to dstSize if need be. src and dst must not overlap, as the text is copied with memcpy
// while src is still being searched.
const char* Translate(const char* src, char* dst, unsigned int dstSize, const char* find, const char* replace)
{
    if (src == nullptr || dst == nullptr || dstSize == 0)
    {
        return src;
    }
    // An empty find text would match everywhere without advancing; it
    // replaces nothing.
    if (find == nullptr || find[0] == 0)
    {
        Copy(dst, src, dstSize);
        return src;
    }
    if (replace == nullptr)
    {
        // A null replacement deletes each match.
        replace = "";
    }
    const size_t findLength = strlen(find);
    const size_t replaceLength = strlen(replace);
    bool replaced = false;
    size_t room = dstSize;
    char* out = dst;
    const char* in = src;
    for (;;)
    {
        // The search goes on behind each hit in the source, so inserted text is never searched
        // again: replacing "aa" by "a" in "aaa" gives "aa", and a replacement that contains find
        // cannot loop forever.
        const char* hit = strstr(in, find);
        if (hit == nullptr)
        {
            Copy(out, in, room);
            break;
        }
        replaced = true;
        const size_t distance = static_cast<size_t>(hit - in);
        // Equality counts as full because the terminator needs a byte too. This keeps room at 1 or
        // more in every later round, which the final Copy depends on.
        if (room <= distance + replaceLength)
        {
            // Full: keep what fits of the text before the hit, then of the
            // replacement, and stop.
            size_t left = room - 1;
            // With room 5, distance 2 and a replacement of 3, left is 4: both characters before
            // the hit are kept, then two of the replacement, then the terminator.
            const size_t head = distance < left ? distance : left;
            memcpy(out, in, head);
            out += head;
            left -= head;
            const size_t tail = replaceLength < left ? replaceLength : left;
            memcpy(out, replace, tail);
            out[tail] = 0;
            break;
        }
        memcpy(out, in, distance);
        memcpy(out + distance, replace, replaceLength);
        out += distance + replaceLength;
        room -= distance + replaceLength;
        in = hit + findLength;
    }
    return replaced ? dst : src;
}

// The caller owns the copy, which comes from Quorvane::Memory and not from malloc, so it must be
// released through Quorvane::Memory too. file and line are passed on to the allocator.
char* Duplicate(const char* s, const char* file, unsigned int line)
{
    if (s == nullptr)
    {
        return nullptr;
    }
    const size_t size = strlen(s) + 1;
    char* copy = static_cast<char*>(
        Quorvane::Memory::Allocate(size, 0, file, static_cast<int>(line), "String::Duplicate"));
    memcpy(copy, s, size);
    return copy;
}

char* Duplicate(const char* s)
{
    // Allocations made through this overload carry this file and line, not the caller's; use the
    // other overload to record the call site.
    return Duplicate(s, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Comparisons

bool Equal(const char* a, const char* b)
{
    // Null equals nothing here, not even another null, whereas Compare returns 0 for two nulls.
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

bool Equal(const char* a, const char* b, unsigned long n)
{
    return a != nullptr && b != nullptr && strncmp(a, b, n) == 0;
}

bool EqualI(const char* a, const char* b)
{
    // strcasecmp folds case by the current locale, while the FindI family and TextCompare fold
    // ASCII letters only.
    return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

bool EqualI(const char* a, const char* b, unsigned long n)
{
    return a != nullptr && b != nullptr && strncasecmp(a, b, n) == 0;
}

namespace
{
/// The null ordering shared by the Compare family; true when it decided.
inline bool OrderNulls(const char* a, const char* b, int& result)
{
    // Covers two nulls as well as a string compared with itself. Past this test at most one of the
    // pointers is null.
    if (a == b)
    {
        result = 0;
        return true;
    }
    if (a == nullptr)
    {
        result = -1;
        return true;
    }
    if (b == nullptr)
    {
        result = 1;
        return true;
    }
    return false;
}
} // namespace

int Compare(const char* a, const char* b)
{
    int result;
    // result is set only when OrderNulls returns true, and only then is it read. Null sorts before
    // every string, the empty one included.
    return OrderNulls(a, b, result) ? result : strcmp(a, b);
}

int Compare(const char* a, const char* b, unsigned long n)
{
    int result;
    // The null ordering comes before the limit, so a null and a string differ even when n is 0.
    return OrderNulls(a, b, result) ? result : strncmp(a, b, n);
}

int CompareI(const char* a, const char* b)
{
    int result;
    return OrderNulls(a, b, result) ? result : strcasecmp(a, b);
}

int CompareI(const char* a, const char* b, unsigned long n)
{
    int result;
    return OrderNulls(a, b, result) ? result : strncasecmp(a, b, n);
}

// Orders by letters without regard to ASCII case and uses case only to separate texts that are
// otherwise the same. With "Apple" and "applf" the 'E' and 'F' decide and the result is -1,
// whatever the first letters say.
int TextCompare(const char* a, const char* b, int n)
{
    int result;
    if (OrderNulls(a, b, result))
    {
        return result;
    }
    int tieBreak = 0;
    for (int i = 0; i < n; ++i)
    {
        // Characters compare as signed values, so bytes from 0x80 up are negative and sort before
        // ASCII and even before the end of a text. strcmp compares unsigned and puts them last.
        const signed char ca = static_cast<signed char>(a[i]);
        const signed char cb = static_cast<signed char>(b[i]);
        if (ca == 0 && cb == 0)
        {
            break;
        }
        const signed char ua = static_cast<signed char>(UpperAscii(static_cast<unsigned char>(ca)));
        const signed char ub = static_cast<signed char>(UpperAscii(static_cast<unsigned char>(cb)));
        // If just one text has ended, its 0 differs from the other's character and the function
        // returns here, so neither is read past its terminator.
        if (ua != ub)
        {
            return ua < ub ? -1 : 1;
        }
        if (tieBreak == 0 && ca != cb)
        {
            // Only the first difference in case is kept, and the lower-case letter sorts first:
            // 'a' (97) against 'A' (65) gives -1, the reverse of strcmp.
            tieBreak = ca > cb ? -1 : 1;
        }
    }
    return tieBreak;
}

int MemCompare(const void* a, const void* b, unsigned long n)
{
    return memcmp(a, b, n);
}

// ---------------------------------------------------------------------------
// Memory and case

void* MemCopy(void* dst, const void* src, int n)
{
    if (n <= 0)
    {
        return dst;
    }
    const auto* d = static_cast<const unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    // The two ranges overlap exactly when each starts before the other ends. With n = 4, dst two
    // bytes after src overlaps and needs memmove; four bytes after, they only touch and memcpy is
    // allowed.
    if (d < s + n && s < d + n)
    {
        memmove(dst, src, static_cast<size_t>(n));
    }
    else
    {
        memcpy(dst, src, static_cast<size_t>(n));
    }
    return dst;
}

void MemFill(void* dst, unsigned int n, unsigned char byte)
{
    memset(dst, byte, n);
}

// Repeats the pattern from the start of dst and cuts the last repetition if n is not a multiple of
// patternLen. With an empty or null pattern dst stays unchanged.
void MemFill(void* dst, unsigned int n, const unsigned char* pattern, unsigned int patternLen)
{
    if (n == 0 || pattern == nullptr || patternLen == 0)
    {
        return;
    }
    auto* out = static_cast<unsigned char*>(dst);
    // Lay down the pattern once, then double the filled part until done: a
    // handful of memcpy calls instead of one store per byte.
    size_t filled = patternLen < n ? patternLen : n;
    memcpy(out, pattern, filled);
    while (filled < n)
    {
        // Before each copy the filled part is a whole number of patterns, so copying from the
        // start continues the sequence. The chunk is never larger than that part, so the ranges do
        // not overlap. For n = 10 and a 3-byte pattern, filled goes 3, 6, 10.
        const size_t chunk = filled < n - filled ? filled : n - filled;
        memcpy(out + filled, out, chunk);
        filled += chunk;
    }
}

// Works in place on ASCII letters only, so the length and any multi-byte UTF-8 characters are
// preserved.
void ToLower(char* s)
{
    if (s == nullptr)
    {
        return;
    }
    for (; *s != 0; ++s)
    {
        *s = static_cast<char>(LowerAscii(static_cast<unsigned char>(*s)));
    }
}

void ToUpper(char* s)
{
    if (s == nullptr)
    {
        return;
    }
    for (; *s != 0; ++s)
    {
        *s = static_cast<char>(UpperAscii(static_cast<unsigned char>(*s)));
    }
}

// ---------------------------------------------------------------------------
// Searches

const char* Find(const char* s, const char* pattern, int n)
{
    // A limit of 0 or less leaves an empty range, in which only an empty pattern matches.
    return s != nullptr && pattern != nullptr ? FindStringForward<ExactMatch>(s, pattern, n) : nullptr;
}

char* Find(char* s, const char* pattern, int n)
{
    // The cast to const selects the other overload; without it this function would call itself.
    // Removing const from the result is allowed because it points into the caller's own writable
    // text. The other writable overloads work the same way.
    return const_cast<char*>(Find(static_cast<const char*>(s), pattern, n));
}

const char* FindReverse(const char* s, const char* pattern, int n)
{
    return s != nullptr && pattern != nullptr ? FindStringBackward<ExactMatch>(s, pattern, n) : nullptr;
}

char* FindReverse(char* s, const char* pattern, int n)
{
    return const_cast<char*>(FindReverse(static_cast<const char*>(s), pattern, n));
}

const char* FindI(const char* s, const char* pattern, int n)
{
    return s != nullptr && pattern != nullptr ? FindStringForward<MixedCaseMatch>(s, pattern, n) : nullptr;
}

char* FindI(char* s, const char* pattern, int n)
{
    return const_cast<char*>(FindI(static_cast<const char*>(s), pattern, n));
}

const char* FindReverseI(const char* s, const char* pattern, int n)
{
    return s != nullptr && pattern != nullptr ? FindStringBackward<MixedCaseMatch>(s, pattern, n) : nullptr;
}

char* FindReverseI(char* s, const char* pattern, int n)
{
    return const_cast<char*>(FindReverseI(static_cast<const char*>(s), pattern, n));
}

const char* Find(const char* s, char c, int n)
{
    // The terminator is not a searchable character: asking for 0 gives null, not the end of the
    // text.
    return s != nullptr && c != 0 && n > 0 ? FindCharForward<ExactMatch>(s, c, n) : nullptr;
}

char* Find(char* s, char c, int n)
{
    return const_cast<char*>(Find(static_cast<const char*>(s), c, n));
}

const char* FindReverse(const char* s, char c, int n)
{
    return s != nullptr && c != 0 && n > 0 ? FindCharBackward<ExactMatch>(s, c, n) : nullptr;
}

char* FindReverse(char* s, char c, int n)
{
    return const_cast<char*>(FindReverse(static_cast<const char*>(s), c, n));
}

const char* FindI(const char* s, char c, int n)
{
    return s != nullptr && c != 0 && n > 0 ? FindCharForward<MixedCaseMatch>(s, c, n) : nullptr;
}

char* FindI(char* s, char c, int n)
{
    return const_cast<char*>(FindI(static_cast<const char*>(s), c, n));
}

const char* FindReverseI(const char* s, char c, int n)
{
    return s != nullptr && c != 0 && n > 0 ? FindCharBackward<MixedCaseMatch>(s, c, n) : nullptr;
}

char* FindReverseI(char* s, char c, int n)
{
    return const_cast<char*>(FindReverseI(static_cast<const char*>(s), c, n));
}

const char* FindPathSeparator(const char* s, int n)
{
    // The '/' only fills the parameter; the separator matcher ignores it and accepts both kinds of
    // slash.
    return s != nullptr && n > 0 ? FindCharForward<SeparatorMatch>(s, '/', n) : nullptr;
}

char* FindPathSeparator(char* s, int n)
{
    return const_cast<char*>(FindPathSeparator(static_cast<const char*>(s), n));
}

const char* FindPathSeparatorReverse(const char* s, int n)
{
    return s != nullptr && n > 0 ? FindCharBackward<SeparatorMatch>(s, '/', n) : nullptr;
}

char* FindPathSeparatorReverse(char* s, int n)
{
    return const_cast<char*>(FindPathSeparatorReverse(static_cast<const char*>(s), n));
}

const char* FindInSet(const char* s, const char* set, int n)
{
    if (s == nullptr || set == nullptr || set[0] == 0 || n < 1)
    {
        return nullptr;
    }
    if (Unlimited(n))
    {
        const size_t at = strcspn(s, set);
        return s[at] != 0 && at < static_cast<size_t>(n) ? s + at : nullptr;
    }
    // The limited search cannot use strcspn, which might run past n in a text without a
    // terminator. The table makes each test independent of the size of set.
    const CharSet members(set);
    for (int i = 0; i < n && s[i] != 0; ++i)
    {
        if (members.Has(static_cast<unsigned char>(s[i])))
        {
            return s + i;
        }
    }
    return nullptr;
}

char* FindInSet(char* s, const char* set, int n)
{
    return const_cast<char*>(FindInSet(static_cast<const char*>(s), set, n));
}

// Failure is reported as s, not as null. A result equal to s can thus mean that the first
// character is outside the set, that all the searched characters are in it, or that an argument
// was unusable. Skipping " " in "  x" gives the 'x'; in "   " it gives the start.
const char* FindNotInSet(const char* s, const char* set, int n)
{
    if (s == nullptr || s[0] == 0 || set == nullptr || set[0] == 0 || n < 1)
    {
        return s;
    }
    if (Unlimited(n))
    {
        // strspn stops at the first character outside set or at the terminator; the latter means
        // the whole text consists of members.
        const size_t at = strspn(s, set);
        return s[at] != 0 && at < static_cast<size_t>(n) ? s + at : s;
    }
    const CharSet members(set);
    for (int i = 0; i < n && s[i] != 0; ++i)
    {
        if (!members.Has(static_cast<unsigned char>(s[i])))
        {
            return s + i;
        }
    }
    return s;
}

char* FindNotInSet(char* s, const char* set, int n)
{
    return const_cast<char*>(FindNotInSet(static_cast<const char*>(s), set, n));
}
} // namespace Quorvane::String
