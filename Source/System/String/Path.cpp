// Text operations on file paths. Both separators, '/' and '\\', are accepted
// everywhere; the native form uses '/', the script and archive form uses '\\'.
// Every conversion between the two goes through the functions here.
//
// Nothing here touches the file system or allocates; every writer is bounded
// by the size it is given and always terminates.
#include "Quorvane/Debug.h"
#include "Quorvane/String.h"

#include <cstring>

namespace
{
inline bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

/// Copies length characters of src turning every from into to. The loop runs
/// over a known length so the compiler can vectorise it; src may equal dst.
inline void ReplaceSeparators(const char* src, char* dst, size_t length, char from, char to)
{
    for (size_t i = 0; i < length; ++i)
    {
        const char c = src[i];
        dst[i] = c == from ? to : c;
    }
}

/// Copies at most dstSize - 1 characters of src turning every from into to,
/// and terminates; src may equal dst.
char* ConvertSeparators(const char* src, char* dst, int dstSize, char from, char to)
{
    if (dst == nullptr || dstSize < 1)
    {
        return dst;
    }
    const size_t length = src != nullptr ? strnlen(src, static_cast<size_t>(dstSize) - 1) : 0;
    ReplaceSeparators(src, dst, length, from, to);
    dst[length] = 0;
    return dst;
}

/// Makes every separator of the first length characters of path the given kind.
inline void UnifySeparators(char* path, size_t length, char kind)
{
    for (size_t i = 0; i < length; ++i)
    {
        const char c = path[i];
        path[i] = IsSeparator(c) ? kind : c;
    }
}
} // namespace

namespace System_String
{
const char* FindExtensionWithOffset(const char* path, int offset)
{
    if (path == nullptr)
    {
        return "";
    }
    const size_t length = strlen(path);
    const char* end = path + length;
    const char* dot = static_cast<const char*>(memrchr(path, '.', length));
    if (dot == nullptr)
    {
        return end;
    }
    // A separator after the last dot: the dot belongs to a folder name.
    const size_t rest = static_cast<size_t>(end - dot - 1);
    if (memchr(dot + 1, '/', rest) != nullptr || memchr(dot + 1, '\\', rest) != nullptr)
    {
        return end;
    }
    return dot + offset;
}
} // namespace System_String

namespace Quorvane::String
{
char* MakeConsistentPath(const char* src, char* dst, int dstSize)
{
    if (dst == nullptr || dstSize < 1)
    {
        return nullptr;
    }
    const size_t length = src != nullptr ? strnlen(src, static_cast<size_t>(dstSize) - 1) : 0;
    size_t i = 0;
    // Up to the first separator the text is copied as it is ...
    for (; i < length && !IsSeparator(src[i]); ++i)
    {
        dst[i] = src[i];
    }
    // ... and from there on every separator takes the first one's kind.
    if (i < length)
    {
        const char kind = src[i];
        for (; i < length; ++i)
        {
            const char c = src[i];
            dst[i] = IsSeparator(c) ? kind : c;
        }
    }
    dst[length] = 0;
    return dst;
}

char* MakeBackslashPath(const char* src, char* dst, int dstSize)
{
    return ConvertSeparators(src, dst, dstSize, '/', '\\');
}

char* MakeUnivPath(const char* src, char* dst, int dstSize)
{
    return ConvertSeparators(src, dst, dstSize, '\\', '/');
}

char* MakeNativePath(const char* src, char* dst, int dstSize)
{
    return ConvertSeparators(src, dst, dstSize, '\\', '/');
}

void MakeBackslashPath(std::string& path)
{
    ReplaceSeparators(path.data(), path.data(), path.size(), '/', '\\');
}

void MakeNativePath(std::string& path)
{
    ReplaceSeparators(path.data(), path.data(), path.size(), '\\', '/');
}

void SplitPath(const char* path, char* dir, int dirSize, char* name, int nameSize)
{
    const bool wantDir = dir != nullptr && dirSize > 0;
    const bool wantName = name != nullptr && nameSize > 0;
    if (path == nullptr)
    {
        if (wantDir)
        {
            dir[0] = 0;
        }
        if (wantName)
        {
            name[0] = 0;
        }
        return;
    }
    const char* nameStart = FindFilename(path);
    // The name first: a caller may cut the folder out of path in place (dir == path).
    if (wantName)
    {
        Copy(name, nameStart, static_cast<unsigned long>(nameSize));
    }
    if (wantDir)
    {
        const size_t folderLength = static_cast<size_t>(nameStart - path);
        const size_t room = static_cast<size_t>(dirSize) - 1;
        const size_t count = folderLength < room ? folderLength : room;
        memmove(dir, path, count);
        dir[count] = 0;
    }
}

const char* FindFilename(const char* path)
{
    if (path == nullptr)
    {
        return "";
    }
    const char* separator = FindPathSeparatorReverse(path);
    return separator != nullptr ? separator + 1 : path;
}

char* FindFilename(char* path)
{
    return const_cast<char*>(FindFilename(static_cast<const char*>(path)));
}

const char* FindExtension(const char* path)
{
    return System_String::FindExtensionWithOffset(path, 1);
}

char* FindExtension(char* path)
{
    return const_cast<char*>(System_String::FindExtensionWithOffset(path, 1));
}

const char* FindExtensionWithLeadingDot(const char* path)
{
    return System_String::FindExtensionWithOffset(path, 0);
}

char* FindExtensionWithLeadingDot(char* path)
{
    return const_cast<char*>(System_String::FindExtensionWithOffset(path, 0));
}

char SeparatorExemplar(const char* path)
{
    const char* separator = FindPathSeparator(path);
    return separator != nullptr ? *separator : '/';
}

void StripTrailingSeparator(char* path)
{
    if (path == nullptr || path[0] == 0)
    {
        return;
    }
    const size_t length = strlen(path);
    if (IsSeparator(path[length - 1]))
    {
        path[length - 1] = 0;
    }
}

void ForceTrailingSeparator(char* path, int bufSize, char separator)
{
    if (path == nullptr)
    {
        return;
    }
    if (separator == 0)
    {
        separator = SeparatorExemplar(path);
    }
    if (bufSize <= 1)
    {
        return;
    }
    const size_t length = strlen(path);
    if (length > 0 && path[length - 1] == separator)
    {
        return;
    }
    // A trailing separator of the other kind is replaced, not followed.
    long len = static_cast<long>(length > 0 && IsSeparator(path[length - 1]) ? length - 1 : length);
    const long bufMax = bufSize;
    if (len > bufMax - 2)
    {
        QVN_ASSERT(len <= bufMax - 2);
        len = bufMax - 2;
    }
    path[len] = separator;
    path[len + 1] = 0;
}

char* JoinPath(char* dst, int dstSize, const char* first, const char* second)
{
    if (dst == nullptr || dstSize < 1)
    {
        return dst;
    }
    const size_t size = static_cast<size_t>(dstSize);
    size_t length = Copy(dst, first, size);
    char kind = 0;
    if (length > 0)
    {
        // End the first part with the kind of separator it already uses. As in
        // ForceTrailingSeparator, a full buffer loses its last character to the
        // separator; here that is the documented cut, so nothing is asserted.
        const char* separator = FindPathSeparator(dst, static_cast<int>(length));
        kind = separator != nullptr ? *separator : '/';
        if (dst[length - 1] != kind)
        {
            size_t at = IsSeparator(dst[length - 1]) ? length - 1 : length;
            if (at > size - 2)
            {
                at = size - 2;
            }
            dst[at] = kind;
            dst[at + 1] = 0;
            length = at + 1;
        }
    }
    if (second != nullptr)
    {
        while (IsSeparator(*second))
        {
            ++second;
        }
        const size_t count = strnlen(second, size - 1 - length);
        memcpy(dst + length, second, count);
        length += count;
        dst[length] = 0;
    }
    if (kind == 0)
    {
        const char* separator = FindPathSeparator(dst, static_cast<int>(length));
        if (separator == nullptr)
        {
            return dst;
        }
        kind = *separator;
    }
    UnifySeparators(dst, length, kind);
    return dst;
}

bool ContainsInvalidPathCharacters(const char* name)
{
    return name != nullptr && strpbrk(name, "*/:><|?\"") != nullptr;
}
} // namespace Quorvane::String
