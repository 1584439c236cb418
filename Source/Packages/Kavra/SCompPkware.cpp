// PKWARE DCL stage of the sector compressor (mask 0x08): decoding only, with
// the memory callbacks that the sector read handlers use as well.

#include "Packages/Kavra/PkwareDcl.h"
#include "Packages/Kavra/SCompCodecs.h"

#include <cstring>

namespace System_SComp
{
unsigned int PkwareBufferRead(void* info, const unsigned char** piece)
{
    auto* record = static_cast<PkwareBufferInfo*>(info);
    // The data goes out once; asking again means the stream is cut short.
    if (record->m_sourceTaken)
    {
        *piece = nullptr;
        return 0;
    }
    record->m_sourceTaken = true;
    *piece = record->m_source;
    return record->m_sourcesize;
}

int PkwareBufferWrite(void* info, unsigned char* bytes, unsigned int count)
{
    auto* record = static_cast<PkwareBufferInfo*>(info);
    // Checked before the copy: output beyond the capacity is damaged data.
    if (record->m_destpos > record->m_destsize || count > record->m_destsize - record->m_destpos)
    {
        return 1;
    }
    std::memcpy(record->m_dest + record->m_destpos, bytes, count);
    record->m_destpos += count;
    return 0;
}

void PkwareCompress(uint8*, uint32*, const uint8*, uint32, uint8)
{
    // Never gains: the size stays at the capacity, so this mask is never chosen.
}

bool PkwareDecompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize)
{
    PkwareBufferInfo record = {out, 0, *outSize, in, inSize, false};
    if (blast(PkwareBufferRead, &record, PkwareBufferWrite, &record) != k_pkwareOk)
    {
        return false;
    }
    *outSize = record.m_destpos;
    return true;
}
} // namespace System_SComp
