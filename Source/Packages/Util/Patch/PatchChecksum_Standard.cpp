// The launcher build's checksum getters of a patch. The installer build has
// VerifyInput in their place (Installer/Core/Patch/PatchChecksum.cpp).

#include "Quorvane/Util/Patch/Patch.h"

namespace Quorvane::Patch
{
uint32 Patch::GetCRC() const
{
    return m_sourceCRC;
}

const Util::Digest<16>& Patch::GetMD5() const
{
    return m_destMD5;
}

uint32 Patch::GetChecksumType() const
{
    return m_checksumType;
}
} // namespace Quorvane::Patch
