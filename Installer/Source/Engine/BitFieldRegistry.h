// Named bit arrays, made on first use: one install run marks the numbered
// items of a named object it has handled. The install thread empties the
// registry at the start of every run. No lock: one thread uses it.
#pragma once

#include "Quorvane/Types.h"

#include <map>
#include <string>
#include <vector>

class BitFieldRegistry
{
public:
    static BitFieldRegistry& Get();

    /// Sets the bit, making a field of size bits under the name when there is
    /// none (a later size is ignored). A bit at or beyond the field's size
    /// comes from outside data and is ignored.
    void SetBit(const std::string& name, Quorvane::uint32 bit, Quorvane::uint32 size);
    /// False for an unknown name or a bit beyond the field.
    bool IsBitSet(const std::string& name, Quorvane::uint32 bit) const;
    /// Deletes every field.
    void Clear() { m_fields.clear(); }

private:
    struct BitField
    {
        Quorvane::uint32 bits = 0;
        std::vector<Quorvane::uint8> bytes;
    };
    std::map<std::string, BitField> m_fields;
};
