// Private to the core and its tests: a view of the canonical-path pool.
#pragma once

#include <cstddef>

namespace System_Debug
{
/// Size of the pool that holds the registered prefixes.
constexpr std::size_t k_canonPoolSize = 1024;
/// Bytes of the pool still free for prefixes (each takes its length plus 1).
std::size_t CanonPoolFree();
} // namespace System_Debug
