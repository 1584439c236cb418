// Hexadecimal digit conversion shared by the digest text forms and the text parsers.
#pragma once

namespace Quorvane::Util
{
/// The upper-case hexadecimal digit ("0123456789ABCDEF") of the low four bits of value.
char itox(unsigned char value);

/// The value 0 to 15 of a hexadecimal digit (0-9, a-f, A-F); 0 for every other character.
int xtoi(char digit);
} // namespace Quorvane::Util
