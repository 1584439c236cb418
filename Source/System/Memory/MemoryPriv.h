// Private to the Memory module and its tests: the test hook that makes the
// out-of-memory path (System_Memory::OutOfMemory) happen.
#pragma once

namespace System_Memory
{
/// Test hook: while set, every core allocation and reallocation fails.
void SetAllocationFailureForTesting(bool fail);
} // namespace System_Memory
