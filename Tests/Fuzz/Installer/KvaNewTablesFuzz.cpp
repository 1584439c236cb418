// Fuzz target of the readers of the stored bit-packed tables (the installer's
// build). Input: one selector byte, then a table body. Bit 0 of the selector
// picks the hash table (1) or the block table (0); bits 1 to 4 pick the open
// flags the block table is read under (MD5 check, CRC, MD5, time). A body
// that loads is walked entry by entry and stored again: what it stores must
// be the body it came from. Nothing may crash, assert or allocate beyond what
// the body's size can justify.

#include "FuzzSupport.h"
#include "Packages/Kavra/SFileTables.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
using namespace System_SFile;
using Quorvane::uint32;
using Quorvane::uint8;

void CheckBlockTable(const uint8_t* body, uint32 size, uint32 options)
{
    std::unique_ptr<BlockEntryTable> table = BlockEntryTable::LoadFromBuffer(body, size, options);
    if (!table)
        return;
    const uint32 count = table->GetNumEntries();
    for (uint32 i = 0; i < count && i < 4096; ++i)
    {
        BLOCKENTRY entry;
        table->UnpackEntry(i, entry);
        table->GetHashCheck(i);
        table->SetMD5Check(i, !table->GetMD5Check(i));
        table->SetMD5Check(i, !table->GetMD5Check(i));
    }
    std::vector<uint8> stored(table->GetSaveBufferSize());
    if (!table->SaveToBuffer(stored.data(), static_cast<uint32>(stored.size())) || stored.size() > size ||
        std::memcmp(stored.data(), body, 8) != 0 ||
        std::memcmp(stored.data() + 12, body + 12, stored.size() - 12) != 0)
        std::abort();
}

void CheckHashTable(const uint8_t* body, uint32 size)
{
    std::unique_ptr<HashEntryTable> table = HashEntryTable::LoadFromBuffer(body, size);
    if (!table)
        return;
    BlockEntryTable blocks(table->GetEntryCount(), 0);
    blocks.InitializeHashCheckTable(table->GetKeyWidth());
    for (const char* name : {"(listfile)", "(attributes)", "data\\file.bin", ""})
        table->GetEntry(name, blocks);
    std::vector<uint8> stored(table->GetSaveBufferSize());
    if (!table->SaveToBuffer(stored.data(), static_cast<uint32>(stored.size())) || stored.size() > size ||
        std::memcmp(stored.data(), body, stored.size()) != 0)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool trapped = (QuorvaneFuzz::TrapAssertions(), true);
    (void)trapped;
    if (size < 1 || size - 1 > (1u << 24))
        return 0;
    const uint8 selector = data[0];
    const uint32 options = ((selector & 0x02) != 0 ? 0x200u : 0) | ((selector & 0x04) != 0 ? 0x80u : 0) |
                           ((selector & 0x08) != 0 ? 0x40u : 0) | ((selector & 0x10) != 0 ? 0x100u : 0);
    // A copy of exactly the body, so that a read past it is a finding.
    std::vector<uint8> body(data + 1, data + size);
    if ((selector & 1) != 0)
        CheckHashTable(body.data(), static_cast<uint32>(body.size()));
    else
        CheckBlockTable(body.data(), static_cast<uint32>(body.size()), options);
    return 0;
}
