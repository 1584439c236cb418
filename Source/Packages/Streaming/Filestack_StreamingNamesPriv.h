// Private header of streaming: the names of storage and part files of one
// program instance, and the digest that keys make-local requests.
//
// Several instances of a program may stream the same files at once. Each
// names its storage and part files after the unique id that streaming was
// started with and, once an open found a name locked by another instance,
// after an instance number that only ever grows.
#pragma once

#include "Quorvane/Types.h"
#include "Quorvane/Util/Crypto.h"

namespace Quorvane::Streaming
{
/// Longest unique id kept.
constexpr int32 k_uniqueIdChars = 1023;
/// How many names an opener tries before it gives up.
constexpr int32 k_uniqueNameTries = 25;

/// Sets the unique id (cut to k_uniqueIdChars; null clears it) and starts
/// the instance number at 0.
void SetStreamingUniqueId(const char* id);
/// path + "." + unique id (when set) + "." + instance number (when above 0)
/// + "." + extension (when not empty), cut to capacity - 1 characters.
void GetPathWithStreamingUniqueId(char* out, int32 capacity, const char* path, const char* extension);
/// Raises the instance number by one, for every later name of the process.
void NewUniqueId();
int32 GetStreamingUniqueIdNumber();

/// The MD5 of a zeroed 1024-byte buffer holding name in lower case (at most
/// 1023 characters): a key that ignores case.
void GetHash(const char* name, Util::Digest<16>& out);
} // namespace Quorvane::Streaming
