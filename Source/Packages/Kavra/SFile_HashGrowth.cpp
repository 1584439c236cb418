// Growth of an archive's plain hash table: every used entry moves to its
// slot in a larger table. The start slot of an entry comes from its name,
// which only the listfile knows; the entry's two name checks find it there.
#include "Packages/Kavra/SFileCrypt.h"
#include "Packages/Kavra/SFileFiles_WritePriv.h"
#include "Packages/Kavra/SFileListfile.h"

#include "Quorvane/Debug.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace System_SFile
{
using Quorvane::uint32;
using Quorvane::uint64;
using namespace Quorvane::Kavra;

bool RebuildHashTable(ARCHIVEREC* archive, uint32 newHashTableEntries)
{
    // NOLINTNEXTLINE(modernize-use-nullptr): the assertion's text names NULL
    QVN_ASSERTM(archive->m_newHashTable == NULL, "archive->m_newHashTable == NULL");
    QVN_ASSERTM(0 == (newHashTableEntries & (newHashTableEntries - 1)), "newHashTableEntries = %d",
                static_cast<int>(newHashTableEntries));
    if (archive->m_newHashTable != nullptr || newHashTableEntries == 0 ||
        (newHashTableEntries & (newHashTableEntries - 1)) != 0)
        return false;

    // The names by their 64-bit check. Whether the listfile named every
    // file is decided below, entry by entry.
    AcquireListfile(archive);
    std::vector<std::pair<uint64, const std::string*>> names;
    names.reserve(archive->m_listfile.size());
    for (const auto& item : archive->m_listfile)
        names.emplace_back(ComputeHashCheck(item.first.c_str()), &item.first);
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    HASHENTRY empty;
    std::memset(&empty, 0xFF, sizeof empty);
    std::vector<HASHENTRY> table(newHashTableEntries, empty);
    const uint32 mask = newHashTableEntries - 1;
    bool ok = true;
    for (const HASHENTRY& entry : archive->m_hashTable)
    {
        if (entry.blockIndex >= k_hashEntryDeleted)
            continue;
        const uint64 check =
            static_cast<uint64>(entry.nameCheck1) | (static_cast<uint64>(entry.nameCheck2) << 32);
        auto found = std::lower_bound(names.begin(), names.end(), check,
                                      [](const auto& item, uint64 value) { return item.first < value; });
        if (found == names.end() || found->first != check)
        {
            // Reported, not asserted: the archive stays as it is.
            std::fprintf(stderr,
                         "Archive hash table contains an unknown item; cannot grow hash table! (%s)\n",
                         archive->m_name);
            ok = false;
            break;
        }
        const uint32 start =
            System_KVAEncrypt::Hash(found->second->c_str(), System_KVAEncrypt::HashType::k_tableOffset) &
            mask;
        uint32 slot = start;
        while (table[slot].blockIndex != k_hashEntryEmpty)
        {
            slot = (slot + 1) & mask;
            if (slot == start)
                break;
        }
        if (table[slot].blockIndex != k_hashEntryEmpty)
        {
            std::fprintf(stderr, "New archive hash table is too small! (%s)\n", archive->m_name);
            ok = false;
            break;
        }
        table[slot] = entry;
    }
    ReleaseListfile(archive);
    if (!ok)
        return false;
    archive->m_hashTable.swap(table);
    archive->m_header.hashTableCount = newHashTableEntries;
    return true;
}
} // namespace System_SFile
