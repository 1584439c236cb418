/*
 * Turns nested if, then and else tags into a stack of bits that says whether script elements take
 * effect. If folds the tag's condition attributes into one result held by a temporary Condition,
 * then pushes a skip bit as the lowest bit of m_skip; Else flips that bit and EndIf shifts it out.
 * Since an open level keeps its own bit, an outer skipped branch stays skipped whatever the inner
 * tags do. The tags must be passed in even while skipping, or the levels go out of step.
 */
#include "Engine/ComparisonParser.h"

#include "AttributeParser.h"
#include "Engine/Conditions.h"

#include <string>

namespace
{
/// The running result of one if's condition attributes.
struct Condition
{
    // Polymorphic like every other attribute target, so that calls through
    // member pointers need no special case.
    virtual ~Condition() = default;

    // Starts false, so a tag without conditions skips, and a tag that begins with an and-test
    // stays false until a later or-test.
    bool result = false;

    // The expanded attribute text is the condition name that is looked up.
    bool Test(const char* value) const { return Conditions::Get().IsSet(ExpandedAttribute(value)); }
    InstallerStatus OrTrue(const char* value)
    {
        // Once the result is true, the value is neither expanded nor looked up.
        result = result || Test(value);
        return InstallerStatus();
    }
    InstallerStatus OrFalse(const char* value)
    {
        result = result || !Test(value);
        return InstallerStatus();
    }
    InstallerStatus AndTrue(const char* value)
    {
        result = result && Test(value);
        return InstallerStatus();
    }
    InstallerStatus AndFalse(const char* value)
    {
        result = result && !Test(value);
        return InstallerStatus();
    }
};

const AttributeParser<Condition>& ConditionAttributes()
{
    using C = Condition;
    // XML forbids repeating an attribute name in one tag, so the numbered names let a tag hold
    // several tests of a kind. With A set and B not set, true_condition=A and_true_condition=B
    // or_false_condition=B gives true, then false, then true.
    static const AttributeParser<C> s_table{
        {"true_condition", &C::OrTrue},         {"or_true_condition", &C::OrTrue},
        {"or_true_condition1", &C::OrTrue},     {"or_true_condition2", &C::OrTrue},
        {"or_true_condition3", &C::OrTrue},     {"or_true_condition4", &C::OrTrue},
        {"or_true_condition5", &C::OrTrue},     {"or_true_condition6", &C::OrTrue},
        {"or_true_condition7", &C::OrTrue},     {"or_true_condition8", &C::OrTrue},
        {"or_true_condition9", &C::OrTrue},     {"false_condition", &C::OrFalse},
        {"or_false_condition", &C::OrFalse},    {"or_false_condition1", &C::OrFalse},
        {"or_false_condition2", &C::OrFalse},   {"or_false_condition3", &C::OrFalse},
        {"or_false_condition4", &C::OrFalse},   {"or_false_condition5", &C::OrFalse},
        {"or_false_condition6", &C::OrFalse},   {"or_false_condition7", &C::OrFalse},
        {"or_false_condition8", &C::OrFalse},   {"or_false_condition9", &C::OrFalse},
        {"and_true_condition", &C::AndTrue},    {"and_true_condition1", &C::AndTrue},
        {"and_true_condition2", &C::AndTrue},   {"and_true_condition3", &C::AndTrue},
        {"and_true_condition4", &C::AndTrue},   {"and_true_condition5", &C::AndTrue},
        {"and_true_condition6", &C::AndTrue},   {"and_true_condition7", &C::AndTrue},
        {"and_true_condition8", &C::AndTrue},   {"and_true_condition9", &C::AndTrue},
        {"and_false_condition", &C::AndFalse},  {"and_false_condition1", &C::AndFalse},
        {"and_false_condition2", &C::AndFalse}, {"and_false_condition3", &C::AndFalse},
        {"and_false_condition4", &C::AndFalse}, {"and_false_condition5", &C::AndFalse},
        {"and_false_condition6", &C::AndFalse}, {"and_false_condition7", &C::AndFalse},
        {"and_false_condition8", &C::AndFalse}, {"and_false_condition9", &C::AndFalse},
    };
    return s_table;
}
} // namespace

InstallerStatus ComparisonParser::If(const char* const* attributes)
{
    Condition condition;
    InstallerStatus status = ConditionAttributes().Parse(condition, attributes);
    if (m_depth == k_maxDepth)
    {
        // A 33rd level would shift the outermost one out of the word and
        // install what that level skips: refuse it, and skip its content.
        ++m_overflow;
        InstallerStatus::KeepWorst(
            status, InstallerStatus(FormatText(
                        "An if tag is nested more than %d deep. (ComparisonParser::If)", k_maxDepth)));
        return status;
    }
    // A level is opened even for a failed condition, so that its end tag
    // closes this level and not an outer one. A failed condition skips.
    const bool skip = status.Failed() || !condition.result;
    // While an outer branch is skipped m_skip is 1; a true inner if makes it binary 10, its else
    // 11, the end of the else 10 again and the inner end tag 1.
    m_skip = (m_skip << 1) | (skip ? 1u : 0u);
    ++m_depth;
    return status;
}

InstallerStatus ComparisonParser::EndIf(const char* const*)
{
    // Levels past the limit are the innermost ones, so they close first and leave m_skip alone.
    if (m_overflow > 0)
        --m_overflow;
    else if (m_depth > 0)
    {
        m_skip >>= 1;
        --m_depth;
    }
    return InstallerStatus();
}

InstallerStatus ComparisonParser::Then(const char* const*)
{
    return InstallerStatus();
}

InstallerStatus ComparisonParser::Else(const char* const*)
{
    // Beyond the limit the lowest bit belongs to level 32, not to the refused if, so it must not
    // flip.
    if (m_overflow == 0)
        m_skip ^= 1u;
    return InstallerStatus();
}

InstallerStatus ComparisonParser::EndElse(const char* const*)
{
    // A second flip brings back the bit that the if pushed.
    return Else(nullptr);
}
