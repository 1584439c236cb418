// Counting of open-file records: the last reference closes the file through
// its stack and frees the record.
#include "Packages/Kavra/KavraStacksPriv.h"

#include "Quorvane/Debug.h"
#include "Quorvane/File.h"

namespace Quorvane::Kavra
{
int32 KvaHandleRecord::Acquire()
{
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32 KvaHandleRecord::Release(bool* closed)
{
    const int32 remaining = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    QVN_ASSERT(remaining >= 0);
    if (remaining != 0)
        return remaining;
    System_Kavra::KvaParams params;
    params.op = System_Kavra::KvaOp::close;
    params.record = this;
    const bool ok = System_Kavra::Dispatch(&params);
    if (closed != nullptr)
        *closed = ok;
    // Disk files hold their owner archive until here; archive files have
    // dropped it in their close already.
    System_Kavra::RemoveArchiveRef(this);
    System_Kavra::FreePrealloc(this);
    return 0;
}

bool KvaHandleRecord::Flush()
{
    return m_baseStream != nullptr && Quorvane::File::Flush(m_baseStream);
}
} // namespace Quorvane::Kavra
