// Fuzz target of the ELF symbol reader that names stack frames. Input: an
// image file as it lies on disk. Every visited name must end inside the
// input, and every visited value must lie in the range asked for.

#include "System/Debug/StackCrawlPriv.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
struct Bounds
{
    const unsigned char* begin;
    const unsigned char* end;
    uint64_t low;
    uint64_t high;
};

void Visit(void* context, uint64_t value, const char* name)
{
    const auto* bounds = static_cast<const Bounds*>(context);
    const auto* at = reinterpret_cast<const unsigned char*>(name);
    if (at < bounds->begin || at >= bounds->end || value < bounds->low || value >= bounds->high)
        std::abort();
    if (std::memchr(at, '\0', static_cast<std::size_t>(bounds->end - at)) == nullptr)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input, so that reads past its end are caught.
    std::vector<unsigned char> image(data, data + size);
    Bounds whole{image.data(), image.data() + image.size(), 0, ~uint64_t{0}};
    System_StackCrawl::ForEachElfFunction(image.data(), image.size(), 0, 0, ~uint64_t{0}, Visit, &whole);
    Bounds part{image.data(), image.data() + image.size(), 0x1000, 0x2000};
    System_StackCrawl::ForEachElfFunction(image.data(), image.size(), 62, 0x1000, 0x2000, Visit, &part);
    return 0;
}
