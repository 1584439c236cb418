// The if, then and else blocks of the install script: one skip level per
// open if. A level is set while its branch is skipped; an element takes
// effect only while no open level is set.
#pragma once

#include "Engine/InstallerStatus.h"
#include "Quorvane/Types.h"

class ComparisonParser
{
public:
    /// The deepest nesting of if blocks a script may use.
    static constexpr int k_maxDepth = 32;

    bool IsSkipping() const { return m_skip != 0 || m_overflow > 0; }
    int Depth() const { return m_depth; }

    /// Evaluates the condition attributes left to right from false (or-tests
    /// and and-tests without precedence) and opens a level; a level is opened
    /// also when an attribute failed, so that the end tag closes it.
    InstallerStatus If(const char* const* attributes);
    InstallerStatus EndIf(const char* const* attributes = nullptr);
    InstallerStatus Then(const char* const* attributes = nullptr);
    /// Else and its end tag each turn the innermost level over.
    InstallerStatus Else(const char* const* attributes = nullptr);
    InstallerStatus EndElse(const char* const* attributes = nullptr);

private:
    Quorvane::uint32 m_skip = 0;
    int m_depth = 0;
    /// Levels opened beyond k_maxDepth: their end tags close nothing.
    int m_overflow = 0;
};
