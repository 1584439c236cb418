// The launcher's build of the stack points where the builds part: archive
// files get the library's error handlers, no layer under their sector
// handler, and nothing after their stored bytes.
#include "Packages/Kavra/KavraStacksPriv.h"

namespace System_Kavra
{
Quorvane::Kavra::KvaErrorHandler* ConstructOwnErrorHandler(void*, size_t, KvaHandleRecord*, uint32)
{
    return nullptr;
}

bool OpenFileStack(const HSFILERecord&, uint32)
{
    return true;
}

int64 WriteStoredFileTrailer(KvaHandleRecord*, int64, int64)
{
    return 0;
}
} // namespace System_Kavra
