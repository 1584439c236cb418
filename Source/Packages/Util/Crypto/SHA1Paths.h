// Private to SHA-1: which compression the digest uses. The processor's SHA
// instructions are used when it has them; the portable code serves the
// others and stays selectable, so that tests and benchmarks can hold both
// to the same results.
#pragma once

namespace System_Util
{
enum class SHA1Path
{
    /// The fastest the processor offers (the default).
    Best,
    /// The portable code, on any processor.
    Portable,
    /// The processor's SHA instructions.
    Instructions,
};

/// Makes every SHA-1 in the process use path from now on; false (nothing
/// changed) when the processor lacks it.
bool SelectSHA1Path(SHA1Path path);
} // namespace System_Util
