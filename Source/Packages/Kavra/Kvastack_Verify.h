// Private to the archive library: the state of the verify layer, one per
// file opened with read-back verification.
#pragma once

#include "Packages/Kavra/KavraStacksPriv.h"

#include <vector>

namespace System_Kavra
{
struct VerifyData
{
    /// The Adler-32 of every block written and not yet verified, in groups
    /// of 32 consecutive blocks: a validity mask (bit 31 for the group's
    /// first block, bit 0 for its last) and 32 checksums.
    class ChecksumTable
    {
    public:
        static constexpr uint32 k_groupBlocks = 32;

        /// Remembers a block's checksum; the table grows (doubling) as needed.
        void SetChecksum(uint64 block, uint32 value);
        /// A remembered checksum (asserts when the block has none; 0 then).
        uint32 GetChecksum(uint64 block) const;
        void ForgetChecksum(uint64 block);
        /// Drops every group after the block's own and, in it, the block and
        /// every later block.
        void ForgetAllChecksumsAtOrBeyond(uint64 block);
        /// From block upward, the first block with a remembered checksum.
        bool FindKnownChecksum(uint64& block) const;
        /// Number of groups held.
        size_t GroupCount() const { return m_groups.size(); }

    private:
        struct Group
        {
            uint32 valid = 0;
            uint32 checksums[k_groupBlocks] = {};
        };
        static uint32 Bit(uint64 block) { return 0x80000000u >> (block % k_groupBlocks); }

        std::vector<Group> m_groups;
    };

    ChecksumTable m_table;
    /// Always 0: block k covers [k x block size, (k + 1) x block size).
    int64 m_base = 0;
    uint32 m_blockSize = 0x100000;
    /// The file's size as written through the layer.
    int64 m_trackedSize = 0;
};
} // namespace System_Kavra
