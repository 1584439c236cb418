// The dataset blocks of the install script: the names of the open blocks
// and whether an element inside them applies (IsDatasetSelected of all of
// them together).
#pragma once

#include "Engine/InstallerStatus.h"

#include <string>
#include <vector>

class DatasetParser
{
public:
    bool IsExcluded() const { return !m_included; }
    const std::vector<std::string>& Names() const { return m_names; }

    /// Opens a block. Every block gets its own entry, so its end tag closes
    /// it and no other; a block without a name is an error and excludes its
    /// content.
    InstallerStatus Dataset(const char* const* attributes);
    InstallerStatus EndDataset(const char* const* attributes = nullptr);

    /// The name attribute, stored as written.
    InstallerStatus AddName(const char* value);

private:
    void Recompute();

    struct Entry
    {
        std::string name;
        bool valid = false;
    };
    bool m_included = true;
    std::vector<Entry> m_open;
    std::vector<std::string> m_names;
    /// The entry being opened.
    Entry* m_pending = nullptr;
};
