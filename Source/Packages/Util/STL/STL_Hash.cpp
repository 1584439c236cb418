// Key-string blocks and the text rules behind the hash, equality and order
// functors.
//
// Case folding here is ASCII-only and ignores the C locale on purpose: the
// case-insensitive hash (Hash32I) folds a-z only, and equality must never find
// two texts equal that hash apart.

#include "Quorvane/Util/STL_Hash.h"

#include "Quorvane/Memory.h"
#include "Quorvane/Util/Hash.h"

#include <cstring>
#include <new>

namespace System_STL
{
namespace
{
inline unsigned char Lower(unsigned char ch)
{
    return (ch >= 'A' && ch <= 'Z') ? static_cast<unsigned char>(ch + 0x20) : ch;
}

/// strcasecmp in the C locale; both texts non-null.
int CompareFolded(const char* a, const char* b)
{
    const auto* p = reinterpret_cast<const unsigned char*>(a);
    const auto* q = reinterpret_cast<const unsigned char*>(b);
    for (;; ++p, ++q)
    {
        const int difference = Lower(*p) - Lower(*q);
        if (difference != 0 || *p == 0)
            return difference;
    }
}
} // namespace

Quorvane::uint32 HashText(const char* text)
{
    return Quorvane::Util::Hash32(text);
}

Quorvane::uint32 HashTextI(const char* text)
{
    return Quorvane::Util::Hash32I(text);
}

bool EqualText(const char* a, const char* b)
{
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool EqualTextI(const char* a, const char* b)
{
    return a != nullptr && b != nullptr && CompareFolded(a, b) == 0;
}

bool LessText(const char* a, const char* b)
{
    if (a == b || b == nullptr)
        return false;
    if (a == nullptr)
        return true;
    return std::strcmp(a, b) < 0;
}

bool LessTextI(const char* a, const char* b)
{
    if (a == b || b == nullptr)
        return false;
    if (a == nullptr)
        return true;
    return CompareFolded(a, b) < 0;
}
} // namespace System_STL

namespace Quorvane::STL
{
PersistentString* PersistentString::Create(const char* text)
{
    if (text == nullptr)
        text = "";
    const size_t length = std::strlen(text);
    void* block = Quorvane::Memory::Allocate(sizeof(PersistentString) + length + 1);
    auto* persistent = new (block) PersistentString();
    std::memcpy(reinterpret_cast<char*>(persistent + 1), text, length + 1);
    return persistent;
}

void PersistentString::Release()
{
    // acq_rel: the thread that frees the block sees every other holder's use
    // of it as finished.
    if (m_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
    {
        this->~PersistentString();
        Quorvane::Memory::Free(this);
    }
}
} // namespace Quorvane::STL
