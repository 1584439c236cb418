// Courgette patches are recognised but not part of this build. A patch that
// asks for one is outside input, so the refusal goes to the caller's error
// stack instead of the assertion handler: a file must not be able to stop the
// process.

#include "Packages/Util/Patch/PatchChunk.h"
#include "Quorvane/ErrorStack.h"

namespace System_Patch
{
namespace
{
/// The archive library's error category and its "file invalid" code: the
/// patched file cannot be made.
constexpr int k_errorCategory = Quorvane::Debug::k_categoryKavra;
constexpr int k_errorFileInvalid = 1006;
} // namespace

void RefuseCourgette()
{
    Quorvane::File::AddToLastErrorStack(
        k_errorFileInvalid,
        "Courgette support isn't included in this build, please recompile with Courgette support enabled.",
        k_errorCategory);
}
} // namespace System_Patch

namespace Quorvane::Patch
{
bool ApplyCourgettePatch(const void*, unsigned long, void*, unsigned long, const void*, unsigned long)
{
    System_Patch::RefuseCourgette();
    return false;
}

namespace BSDiff
{
bool PTCApply_Courgette(const void*, unsigned long, void*, unsigned long, const void*, unsigned long)
{
    System_Patch::RefuseCourgette();
    return false;
}
} // namespace BSDiff
} // namespace Quorvane::Patch
