// Names of one program instance's storage and part files, and the request
// digest of make-local bookkeeping.

#include "Packages/Streaming/Filestack_StreamingNamesPriv.h"

#include "Quorvane/Lock.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

namespace Quorvane::Streaming
{
namespace
{
// Guards text alone; the instance number is a separate atomic that is read without this mutex.
struct UniqueId
{
    Lock::RMutex mutex;
    std::string text;
};

UniqueId& Id()
{
    // Never destroyed: part files may be named until the process ends.
    static auto* const s_id = new UniqueId;
    return *s_id;
}

std::atomic<int32> s_uniqueIdNumber{0};
} // namespace

void SetStreamingUniqueId(const char* id)
{
    UniqueId& unique = Id();
    Lock::MutexHold hold(unique.mutex);
    unique.text = id == nullptr ? std::string() : std::string(id, strnlen(id, k_uniqueIdChars));
    s_uniqueIdNumber = 0;
}

void GetPathWithStreamingUniqueId(char* out, int32 capacity, const char* path, const char* extension)
{
    // With no room even for the terminator nothing is written; past this check capacity - 1 cannot
    // be negative.
    if (out == nullptr || capacity <= 0)
        return;
    std::string name = path != nullptr ? path : "";
    {
        UniqueId& unique = Id();
        Lock::MutexHold hold(unique.mutex);
        if (!unique.text.empty())
            name += "." + unique.text;
    }
    // Path "a.dat", id "x", number 2 and extension "part" give "a.dat.x.2.part"; at number 0 the
    // result is "a.dat.x.part".
    if (const int32 number = s_uniqueIdNumber.load(); number > 0)
        name += "." + std::to_string(number);
    if (extension != nullptr && extension[0] != '\0')
        name += std::string(".") + extension;
    // An overlong name loses its end, so the extension goes first, then the number.
    const size_t kept = std::min(name.size(), static_cast<size_t>(capacity - 1));
    std::memcpy(out, name.data(), kept);
    out[kept] = '\0';
}

void NewUniqueId()
{
    // StandardStreaming::Open calls this after a failed try, so its next generated name differs.
    ++s_uniqueIdNumber;
}

int32 GetStreamingUniqueIdNumber()
{
    return s_uniqueIdNumber.load();
}

void GetHash(const char* name, Util::Digest<16>& out)
{
    char buffer[1024] = {};
    if (name != nullptr)
    {
        const size_t length = strnlen(name, sizeof buffer - 1);
        // The unsigned char cast matters: tolower is undefined for negative values other than EOF.
        for (size_t i = 0; i < length; ++i)
            buffer[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
    // The zero padding is hashed too, so this differs from the MD5 of the name alone; null and ""
    // give equal digests.
    Util::MD5::Hash(out, buffer, sizeof buffer);
}
} // namespace Quorvane::Streaming
