// UTF-8 and UTF-16 conversion.
//
// The converters are resumable: a bounded source that ends inside a sequence
// stops with a status telling how long the cut sequence is, so a caller can
// feed the rest later. A zero byte inside a UTF-8 sequence, on the other hand,
// always ends the text: the cut sequence becomes U+FFFD and nothing after the
// zero is read.
#include "Quorvane/String.h"

namespace System_String
{
namespace
{
using Quorvane::uint32;

/// Bytes in the sequence a lead byte starts. A stray continuation byte
/// (0x80-0xBF) counts as a one-byte sequence standing for its own value.
constexpr unsigned char k_SequenceLength[256] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x00
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x20
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x40
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x60
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x80
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0xA0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, // 0xC0
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, // 0xE0
};

/// Subtracted after accumulating a sequence of the index's length: removes
/// the lead and continuation marks in one step.
constexpr uint32 k_SequenceOffset[7] = {0, 0, 0x00003080, 0x000E2080, 0x03C82080, 0xFA082080, 0x82082080};

/// The lead-byte mark of a sequence of the index's length.
constexpr unsigned char k_FirstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

constexpr uint32 k_Replacement = 0xFFFD;

/// Decodes the UTF-8 sequence at src[at]. Returns false with the stop status
/// when the source ends (-1) or a bounded source cuts the sequence (-length).
/// consumed is 0 for the terminator, whose value is 0.
inline bool DecodeUTF8(const unsigned char* src, unsigned int at, bool bounded, unsigned int srcBytes,
                       uint32& value, unsigned int& consumed, int& status)
{
    if (bounded && at >= srcBytes)
    {
        status = -1;
        return false;
    }
    const unsigned int length = k_SequenceLength[src[at]];
    if (length <= 1)
    {
        value = src[at];
        consumed = length;
        return true;
    }
    const unsigned int available = bounded && srcBytes - at < length ? srcBytes - at : length;
    uint32 accumulated = src[at];
    for (unsigned int i = 1; i < available; ++i)
    {
        const unsigned char byte = src[at + i];
        if (byte == 0)
        {
            // The text ends inside the sequence: never read past the zero.
            value = k_Replacement;
            consumed = i;
            return true;
        }
        accumulated = (accumulated << 6) + byte;
    }
    if (available < length)
    {
        status = -static_cast<int>(length);
        return false;
    }
    value = accumulated - k_SequenceOffset[length];
    consumed = length;
    return true;
}

/// Decodes the UTF-16 character at src[at]. Returns false (status -1) when the
/// source ends, also between the two halves of a surrogate pair.
inline bool DecodeUTF16(const unsigned short* src, unsigned int at, bool bounded, unsigned int srcUnits,
                        uint32& value, unsigned int& consumed, int& status)
{
    if (bounded && at >= srcUnits)
    {
        status = -1;
        return false;
    }
    value = src[at];
    consumed = 1;
    if (value >= 0xD800 && value <= 0xDBFF)
    {
        if (bounded && at + 1 >= srcUnits)
        {
            status = -1;
            return false;
        }
        // Unbounded, the next unit is at worst the terminator.
        const uint32 next = src[at + 1];
        if (next >= 0xDC00 && next <= 0xDFFF)
        {
            value = ((value - 0xD800) << 10) + next + 0x2400;
            consumed = 2;
        }
    }
    return true;
}

inline unsigned int UTF8Length(uint32 value)
{
    return value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
}

inline unsigned int UTF16Length(uint32 value)
{
    return value >= 0x10000 && value <= 0x10FFFF ? 2 : 1;
}

inline void SetCount(unsigned int* out, unsigned int value)
{
    if (out != nullptr)
    {
        *out = value;
    }
}
} // namespace
} // namespace System_String

namespace Quorvane::Unicode
{
using namespace System_String;

int ConvertUTF16to8(char* dst, unsigned int dstSize, const unsigned short* src, unsigned int srcUnits,
                    unsigned int* bytesWritten, unsigned int* unitsRead)
{
    const bool bounded = srcUnits != k_UntilTerminator;
    if (dst == nullptr)
    {
        dstSize = 0;
    }
    unsigned int written = 0;
    unsigned int read = 0;
    int status = -1;
    auto* out = reinterpret_cast<unsigned char*>(dst);
    uint32 value;
    unsigned int consumed;
    while (src != nullptr && DecodeUTF16(src, read, bounded, srcUnits, value, consumed, status))
    {
        if (value == 0)
        {
            if (written < dstSize)
            {
                out[written++] = 0;
                status = 0;
            }
            else
            {
                status = 1;
            }
            break;
        }
        const unsigned int length = UTF8Length(value);
        if (dstSize - written < length)
        {
            status = static_cast<int>(length);
            break;
        }
        for (unsigned int i = length - 1; i > 0; --i)
        {
            out[written + i] = static_cast<unsigned char>(0x80 | (value & 0x3F));
            value >>= 6;
        }
        out[written] = static_cast<unsigned char>(k_FirstByteMark[length] | value);
        written += length;
        read += consumed;
    }
    SetCount(bytesWritten, written);
    SetCount(unitsRead, read);
    return status;
}

int ConvertUTF8to16(unsigned short* dst, unsigned int dstUnits, const char* src, unsigned int srcBytes,
                    unsigned int* unitsWritten, unsigned int* bytesRead)
{
    const bool bounded = srcBytes != k_UntilTerminator;
    if (dst == nullptr)
    {
        dstUnits = 0;
    }
    unsigned int written = 0;
    unsigned int read = 0;
    int status = -1;
    const auto* in = reinterpret_cast<const unsigned char*>(src);
    uint32 value;
    unsigned int consumed;
    while (in != nullptr && DecodeUTF8(in, read, bounded, srcBytes, value, consumed, status))
    {
        if (written == dstUnits)
        {
            status = 1;
            break;
        }
        if (value < 0x10000)
        {
            dst[written++] = static_cast<unsigned short>(value);
            if (value == 0)
            {
                status = 0;
                break;
            }
        }
        else if (value > 0x10FFFF)
        {
            dst[written++] = static_cast<unsigned short>(k_Replacement);
        }
        else
        {
            if (dstUnits - written < 2)
            {
                status = 1;
                break;
            }
            dst[written++] = static_cast<unsigned short>(0xD800 + ((value - 0x10000) >> 10));
            dst[written++] = static_cast<unsigned short>(0xDC00 + ((value - 0x10000) & 0x3FF));
        }
        read += consumed;
    }
    SetCount(unitsWritten, written);
    SetCount(bytesRead, read);
    return status;
}

int ConvertUTF16to8Len(const unsigned short* src, unsigned int srcUnits, unsigned int* unitsRead)
{
    SetCount(unitsRead, 0);
    if (src == nullptr || srcUnits == 0)
    {
        return -1;
    }
    const bool bounded = srcUnits != k_UntilTerminator;
    unsigned int read = 0;
    int total = 0;
    int status = -1;
    uint32 value;
    unsigned int consumed;
    while (DecodeUTF16(src, read, bounded, srcUnits, value, consumed, status))
    {
        if (value == 0)
        {
            status = total + 1;
            break;
        }
        total += static_cast<int>(UTF8Length(value));
        read += consumed;
    }
    SetCount(unitsRead, read);
    return status;
}

int ConvertUTF8to16Len(const char* src, unsigned int srcBytes, unsigned int* bytesRead)
{
    SetCount(bytesRead, 0);
    if (src == nullptr || srcBytes == 0)
    {
        return -1;
    }
    const bool bounded = srcBytes != k_UntilTerminator;
    const auto* in = reinterpret_cast<const unsigned char*>(src);
    unsigned int read = 0;
    int total = 0;
    int status = -1;
    uint32 value;
    unsigned int consumed;
    while (DecodeUTF8(in, read, bounded, srcBytes, value, consumed, status))
    {
        if (value == 0)
        {
            status = total + 1;
            break;
        }
        total += static_cast<int>(UTF16Length(value));
        read += consumed;
    }
    SetCount(bytesRead, read);
    return status;
}

unsigned int GetCodepointFromUTF8(const char** cursor)
{
    if (cursor == nullptr || *cursor == nullptr)
    {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(*cursor);
    const unsigned int length = k_SequenceLength[p[0]];
    if (length == 0)
    {
        return 0;
    }
    uint32 value = p[0];
    bool malformed = false;
    unsigned int advance = length;
    for (unsigned int i = 1; i < length; ++i)
    {
        const unsigned char byte = p[i];
        if (byte == 0)
        {
            // A truncated sequence: stop on the terminator, not past it.
            advance = i;
            malformed = true;
            break;
        }
        malformed |= (byte & 0xC0) != 0x80;
        value = (value << 6) + byte;
    }
    *cursor += advance;
    return malformed ? k_Replacement : value - k_SequenceOffset[length];
}

GetUTF8FromCodepoint::GetUTF8FromCodepoint(unsigned int codepoint)
{
    const unsigned int length = codepoint <= 0x7F        ? 1
                                : codepoint <= 0x7FF     ? 2
                                : codepoint <= 0xFFFF    ? 3
                                : codepoint <= 0x1FFFFF  ? 4
                                : codepoint <= 0x3FFFFFF ? 5
                                                         : 6;
    for (unsigned int i = length - 1; i > 0; --i)
    {
        m_bytes[i] = static_cast<char>(0x80 | (codepoint & 0x3F));
        codepoint >>= 6;
    }
    m_bytes[0] = static_cast<char>(k_FirstByteMark[length] | codepoint);
    m_bytes[length] = 0;
    m_length = length;
}
} // namespace Quorvane::Unicode
