// The canonical-path table: path prefixes (such as the folder that holds the
// source tree) that diagnostic reports strip from the paths they print.

#include "Quorvane/ErrorStack.h"
#include "System/Debug/AssertLogSink.h"
#include "System/Debug/CanonPool.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace System_Debug
{
namespace
{
// Prefixes are appended one after the other, each with its terminating zero,
// and never removed. A writer fills the bytes first and then publishes them
// by moving the tail, so readers (the assertion handler among them) need no
// lock; writers are serialised among themselves.
char s_CanonInterned[k_canonPoolSize];
char* const s_CanonHead = s_CanonInterned;
std::atomic<char*> s_CanonTail{s_CanonInterned};
std::mutex s_CanonWriters;

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(const char* a, const char* b, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
    {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

// Copies text into out (size bytes, always terminated) with backslashes
// turned into "/". Returns false when the text was cut.
bool CopySlashed(const char* text, char* out, std::size_t size)
{
    std::size_t i = 0;
    for (; text[i] != '\0' && i + 1 < size; ++i)
        out[i] = text[i] == '\\' ? '/' : text[i];
    out[i] = '\0';
    return text[i] == '\0';
}

void CopyBounded(const char* text, char* out, unsigned int outSize)
{
    std::size_t length = std::strlen(text);
    if (length > outSize - 1)
        length = outSize - 1;
    std::memmove(out, text, length);
    out[length] = '\0';
}
} // namespace

std::size_t CanonPoolFree()
{
    return k_canonPoolSize -
           static_cast<std::size_t>(s_CanonTail.load(std::memory_order_acquire) - s_CanonHead);
}
} // namespace System_Debug

namespace Quorvane::Debug
{
void AddCanonicalBase(const char* suffix, const char* path)
{
    if (suffix == nullptr || path == nullptr)
        return;

    // A suffix or path that had to be cut would compare against the wrong
    // text, so either one too long for its buffer registers nothing.
    char tail[256];
    if (!System_Debug::CopySlashed(suffix, tail, sizeof(tail)))
        return;
    char absolute[256];
    if (!System_Debug::AssertLogSink::MakeAbsolutePath(path, absolute, sizeof(absolute)))
        return;
    char full[256];
    if (!System_Debug::CopySlashed(absolute, full, sizeof(full)))
        return;

    const std::size_t tailLength = std::strlen(tail);
    const std::size_t fullLength = std::strlen(full);
    if (fullLength < tailLength ||
        !System_Debug::EqualNoCase(full + fullLength - tailLength, tail, tailLength))
        return;
    // An empty prefix would match every path and hide the prefixes behind it.
    const std::size_t prefixLength = fullLength - tailLength;
    if (prefixLength == 0)
        return;

    // The room needed is that of the prefix actually stored: the absolute
    // form, which may be much longer than the path that was passed in.
    std::lock_guard<std::mutex> writer(System_Debug::s_CanonWriters);
    char* end = System_Debug::s_CanonTail.load(std::memory_order_relaxed);
    const std::size_t used = static_cast<std::size_t>(end - System_Debug::s_CanonHead);
    if (used + prefixLength + 1 > System_Debug::k_canonPoolSize)
        return;
    std::memcpy(end, full, prefixLength);
    end[prefixLength] = '\0';
    System_Debug::s_CanonTail.store(end + prefixLength + 1, std::memory_order_release);
}

char* CanonicalStr(const char* path, char* out, unsigned int outSize)
{
    char slashed[512];
    System_Debug::CopySlashed(path != nullptr ? path : "", slashed, sizeof(slashed));
    const bool writable = out != nullptr && outSize != 0;
    if (writable)
        System_Debug::CopyBounded(slashed, out, outSize);

    const char* end = System_Debug::s_CanonTail.load(std::memory_order_acquire);
    for (const char* prefix = System_Debug::s_CanonHead; prefix < end; prefix += std::strlen(prefix) + 1)
    {
        const std::size_t length = std::strlen(prefix);
        if (std::strlen(slashed) >= length && System_Debug::EqualNoCase(slashed, prefix, length))
        {
            if (writable)
                System_Debug::CopyBounded(slashed + length, out, outSize);
            break;
        }
    }
    return out;
}
} // namespace Quorvane::Debug
