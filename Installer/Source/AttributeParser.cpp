/*
 * Expands an attribute's text through Symbols before using it or reading a number.
 */
#include "AttributeParser.h"

#include "Engine/SymbolTable.h"

#include <cstdlib>

std::string ExpandedAttribute(const char* value)
{
    return Symbols::Get().Expand(value);
}

bool BooleanAttribute(const char* value)
{
    return std::atoi(ExpandedAttribute(value).c_str()) != 0;
}
