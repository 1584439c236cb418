// Fuzz target of the argument hand-over file reader (an XML property list,
// which anyone could leave in a shared temporary folder). Input: the file.
// Whatever is read must survive being written and read again unchanged.

#include "System/Process/ArgumentPassingPriv.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    System_ArgumentPassing::Dictionary dictionary;
    if (!System_ArgumentPassing::ParsePropertyList(reinterpret_cast<const char*>(data), size, dictionary))
        return 0;
    std::string text;
    if (!System_ArgumentPassing::WritePropertyList(dictionary, text))
        return 0;
    System_ArgumentPassing::Dictionary again;
    if (!System_ArgumentPassing::ParsePropertyList(text.data(), text.size(), again) || again != dictionary)
        std::abort();
    return 0;
}
