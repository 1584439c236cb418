// Whole-name matching with '*', '?' and '\\'-escapes, ignoring ASCII case.

#include "Quorvane/File.h"

namespace Quorvane::File
{
namespace
{
char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only a star recurses; other pattern characters are consumed by the loop. For "foobar.txt"
// against "*.TXT" the star skips to ".txt", and the nested call matches the rest.
bool Match(const char* name, const char* pattern)
{
    for (;;)
    {
        const char p = *pattern;
        if (p == '\0')
            return *name == '\0';
        // A star may still match nothing, so "abc" goes on against "abc*".
        if (*name == '\0' && p != '*')
            return false;
        switch (p)
        {
        case '?':
            ++name;
            ++pattern;
            break;
        case '\\':
            // A backslash at the very end stands for itself.
            if (pattern[1] == '\0')
                return *name == '\\' && name[1] == '\0';
            if (*name != pattern[1])
                return false;
            ++name;
            pattern += 2;
            break;
        case '*':
        {
            while (*pattern == '*')
                ++pattern;
            if (*pattern == '\0')
                return true;
            const char next = *pattern;
            // A literal after the star lets the name jump to its first possible match. An escape
            // or '?' cannot be compared directly, so every position is tried.
            if (next != '\\' && next != '?')
            {
                while (*name != '\0' && Lower(*name) != Lower(next))
                    ++name;
            }
            // The empty rest needs no try, since the pattern left here takes at least one
            // character.
            for (; *name != '\0'; ++name)
            {
                if (Match(name, pattern))
                    return true;
            }
            return false;
        }
        default:
            if (Lower(*name) != Lower(p))
                return false;
            ++name;
            ++pattern;
            break;
        }
    }
}
} // namespace

bool SimpleGlob(const char* name, const char* pattern)
{
    if (name == nullptr || pattern == nullptr)
        return false;
    return Match(name, pattern);
}
} // namespace Quorvane::File
