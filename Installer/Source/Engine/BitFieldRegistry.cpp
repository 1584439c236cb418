/*
 * Keeps named bit arrays as bytes, lowest bit first, in one process-wide registry. SetBit creates
 * a field on first use; IsBitSet never does.
 */
#include "Engine/BitFieldRegistry.h"

BitFieldRegistry& BitFieldRegistry::Get()
{
    static BitFieldRegistry s_registry;
    return s_registry;
}

void BitFieldRegistry::SetBit(const std::string& name, Quorvane::uint32 bit, Quorvane::uint32 size)
{
    auto found = m_fields.find(name);
    if (found == m_fields.end())
    {
        BitField field;
        field.bits = size;
        // Rounds up to whole bytes: size 10 takes 2. The 64-bit sum keeps a size near the uint32
        // limit from wrapping.
        field.bytes.assign((static_cast<Quorvane::uint64>(size) + 7) / 8, 0);
        found = m_fields.emplace(name, std::move(field)).first;
    }
    BitField& field = found->second;
    if (bit >= field.bits)
        return;
    // Bit 10 is bit 2 of byte 1.
    field.bytes[bit / 8] = static_cast<Quorvane::uint8>(field.bytes[bit / 8] | (1u << (bit % 8)));
}

bool BitFieldRegistry::IsBitSet(const std::string& name, Quorvane::uint32 bit) const
{
    const auto found = m_fields.find(name);
    if (found == m_fields.end() || bit >= found->second.bits)
        return false;
    return (found->second.bytes[bit / 8] >> (bit % 8) & 1u) != 0;
}
