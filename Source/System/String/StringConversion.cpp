// Conversion policies between the program's own strings (8-bit, UTF-8) and a
// platform's native strings: the same bytes, or UTF-16. The ToNative objects
// keep up to 300 elements inline, so converting a short path does not touch
// the heap.
#include "Quorvane/Memory.h"
#include "Quorvane/String.h"

#include <climits>
#include <cstring>

namespace System_String
{
void* AllocateHeap(size_t bytes)
{
    return Quorvane::Memory::Allocate(bytes, 0, __FILE__, __LINE__, "String::ToNative");
}

void FreeHeap(void* block)
{
    Quorvane::Memory::Free(block);
}

namespace
{
/// Counts passed to the converters are 32-bit; longer texts are cut.
inline unsigned int ClampCount(size_t count)
{
    return count < UINT_MAX ? static_cast<unsigned int>(count) : UINT_MAX - 1;
}
} // namespace
} // namespace System_String

namespace Quorvane::StringConversion_Passthrough
{
ToNative::ToNative(const char* text) : m_buffer(String::Length(text) + 1)
{
    String::Copy(m_buffer.Data(), text, m_buffer.Count());
}

void ConvertToApplication(char* dst, unsigned long size, const char* src)
{
    String::Copy(dst, src, size);
}

unsigned long Length(const char* src)
{
    return String::Length(src);
}
} // namespace Quorvane::StringConversion_Passthrough

namespace Quorvane::StringConversion_UTF16ToUTF8
{
// UTF-8 never takes fewer bytes than UTF-16 takes units, so strlen + 1 units
// always hold the converted text and its terminator.
ToNative::ToNative(const char* text) : m_buffer(String::Length(text) + 1)
{
    const unsigned int capacity = System_String::ClampCount(m_buffer.Count());
    unsigned short* out = m_buffer.Data();
    unsigned int written = 0;
    const int status =
        Unicode::ConvertUTF8to16(out, capacity, text, Unicode::k_UntilTerminator, &written, nullptr);
    if (status != 0)
    {
        // Only a null text (or one beyond 32-bit counts) gets here; the
        // result is still a terminated string.
        out[written < capacity ? written : capacity - 1] = 0;
    }
}

int ConvertToApplication(char* dst, unsigned long size, const unsigned short* src)
{
    const unsigned int dstSize = System_String::ClampCount(size);
    unsigned int written = 0;
    const int status =
        Unicode::ConvertUTF16to8(dst, dstSize, src, Unicode::k_UntilTerminator, &written, nullptr);
    if (status != 0 && dst != nullptr && dstSize != 0)
    {
        // Cut at a character boundary so the text stays terminated and whole.
        unsigned int cut = written < dstSize ? written : dstSize - 1;
        if (cut < written)
        {
            while (cut > 0 && (static_cast<unsigned char>(dst[cut]) & 0xC0) == 0x80)
            {
                --cut;
            }
        }
        dst[cut] = 0;
    }
    return status;
}

unsigned long Length(const unsigned short* src)
{
    if (src == nullptr)
    {
        return 0;
    }
    const unsigned short* end = src;
    while (*end != 0)
    {
        ++end;
    }
    return static_cast<unsigned long>(end - src);
}
} // namespace Quorvane::StringConversion_UTF16ToUTF8
