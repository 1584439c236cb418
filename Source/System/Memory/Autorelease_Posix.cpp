// Autorelease pools. This platform's object frameworks keep no pools, so a
// ScopedPool only marks the scope; the type stays so that code written for
// frameworks that need one reads the same everywhere.

#include "Quorvane/Process.h"

namespace System_Autorelease
{
ScopedPool::ScopedPool() : m_pool(nullptr) {}

ScopedPool::~ScopedPool()
{
    m_pool = nullptr;
}
} // namespace System_Autorelease
