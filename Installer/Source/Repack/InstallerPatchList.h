// The installer patch list: what the patch archives can change, keyed by
// the MD5 of the source file. Every patch archive adds the lines of its
// "installerpatch.lst"; an entry loaded later replaces one with its key.
#pragma once

#include "Engine/InstallerStatus.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Util/Crypto.h"

#include <map>
#include <string>

struct InstallerPatchEntry
{
    Quorvane::Util::Digest<16> key;
    Quorvane::Util::Digest<16> digest2;
    Quorvane::Util::Digest<16> digest3;
    std::string name1;
    std::string name2;
};

class InstallerPatchList
{
public:
    bool Find(const Quorvane::Util::Digest<16>& digest, InstallerPatchEntry& entry) const;
    void Store(const InstallerPatchEntry& entry) { m_entries[entry.key] = entry; }
    size_t Size() const { return m_entries.size(); }

private:
    std::map<Quorvane::Util::Digest<16>, InstallerPatchEntry> m_entries;
};

/// Reads "installerpatch.lst" of the archive into the list: lines of five
/// ';' fields (digest; digest; name; digest; name), shorter lines skipped, a
/// digest that is not 32 hexadecimal digits read as all zero.
InstallerStatus LoadInstallerPatchList(InstallerPatchList& list, HSARCHIVE archive);
