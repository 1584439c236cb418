// Hexadecimal digits by table: one for the digit of a nibble, one indexed by
// the unsigned byte value of a character, so no byte reads outside it.

#include "Quorvane/Util/Conversion.h"

#include <array>

namespace System_Util
{
namespace
{
constexpr char k_hexDigits[] = "0123456789ABCDEF";

constexpr std::array<unsigned char, 256> MakeDigitValues()
{
    std::array<unsigned char, 256> values{};
    for (int c = '0'; c <= '9'; ++c)
        values[c] = static_cast<unsigned char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        values[c] = static_cast<unsigned char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c)
        values[c] = static_cast<unsigned char>(c - 'A' + 10);
    return values;
}

constexpr std::array<unsigned char, 256> k_digitValues = MakeDigitValues();
} // namespace
} // namespace System_Util

namespace Quorvane::Util
{
char itox(unsigned char value)
{
    return System_Util::k_hexDigits[value & 0x0F];
}

int xtoi(char digit)
{
    return System_Util::k_digitValues[static_cast<unsigned char>(digit)];
}
} // namespace Quorvane::Util
