// Whole-name matching of SimpleGlob.

#include "Quorvane/File.h"

#include <gtest/gtest.h>

namespace
{
// The doubled backslashes are C++ escapes, so "a\\*b" is the pattern a\*b, in which the star is
// literal: it matches "a*b" but not "axb". A backslash that ends the pattern stands for itself. In
// "tat" against "*t" the star has to reach past the first t.
TEST(SimpleGlob, MatchesWholeNamesIgnoringCase)
{
    const struct
    {
        const char* name;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"readme.TXT", "*.txt", true},
        {"readme.txt.bak", "*.txt", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"a*b", "a\\*b", true},
        {"axb", "a\\*b", false},
        {"filet", "*T", true},
        {"tat", "*t", true},
        {"data", "*", true},
        {"", "*", true},
        {"", "", true},
        {"x", "", false},
        {"", "?", false},
        {"Data\\x", "data\\", false},
        {"back\\", "back\\", true},
        {"MiXeD", "mixed", true},
        {"a.b.c", "*.*.*", true},
        {"ab", "*a*b*", true},
        {"ba", "*a*b*", false},
        {"x?y", "x\\?y", true},
        {"xzy", "x\\?y", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Quorvane::File::SimpleGlob(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
    // The null name fails even against "*", which accepts the empty name.
    EXPECT_FALSE(Quorvane::File::SimpleGlob(nullptr, "*"));
}
} // namespace
