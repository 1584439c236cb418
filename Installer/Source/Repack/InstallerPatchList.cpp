/*
 * Reads the patch list of an archive and stores its lines as entries that are looked up by digest.
 * The whole file is read into memory before the first line is parsed, so a failed open or read
 * leaves the list as it was. Loading several archives into one list merges them.
 */
#include "Repack/InstallerPatchList.h"

#include "Engine/StringUtils.h"
#include "Engine/TextReader.h"
#include "Quorvane/Kavra.h"
#include "Repack/KVAFile.h"

#include <vector>

// When the digest is not found, entry is left untouched, so callers must go by the return value.
bool InstallerPatchList::Find(const Quorvane::Util::Digest<16>& digest, InstallerPatchEntry& entry) const
{
    const auto found = m_entries.find(digest);
    if (found == m_entries.end())
        return false;
    entry = found->second;
    return true;
}

namespace
{
Quorvane::Util::Digest<16> ReadDigest(const std::string& field)
{
    Quorvane::Util::Digest<16> digest;
    digest = field.c_str(); // any length but 32 leaves it all zero
    return digest;
}
} // namespace

InstallerStatus LoadInstallerPatchList(InstallerPatchList& list, HSARCHIVE archive)
{
    KVAFile file;
    InstallerStatus result = file.Open("installerpatch.lst", archive);
    if (result.Failed())
        return result;
    const Quorvane::int64 size = SFileGetFileSize(file.GetHandle());
    // The read call takes a 32-bit count, so a size of 4 GiB or more is refused before the cast
    // could cut it short.
    if (size < 0 || size >= 0x100000000ll)
        return InstallerStatus(
            "{CouldntReadInstallerPatchList} {ContactTechSupport} (LoadInstallerPatchList)");
    std::vector<char> text(static_cast<size_t>(size));
    Quorvane::uint32 read = 0;
    // An empty file skips the read and yields no entries. A read that delivers fewer bytes than
    // the size counts as a failure.
    if (size > 0 &&
        (!SFileReadFile(file.GetHandle(), text.data(), static_cast<Quorvane::uint32>(size), &read) ||
         read != static_cast<Quorvane::uint32>(size)))
        return InstallerStatus(
            "{CouldntReadInstallerPatchList} {ContactTechSupport} (LoadInstallerPatchList)");
    TextReader reader;
    InstallerStatus::KeepWorst(result,
                               reader.Attach(text.data(), static_cast<Quorvane::uint32>(text.size())));
    while (!reader.AtEnd())
    {
        const std::string line = reader.ReadLine();
        if (line.size() < 2)
            continue;
        InstallerPatchEntry entry;
        // Fields are numbered from 0 in file order, which differs from the member order of the
        // struct: name1 is field 2 and digest3 is field 3.
        entry.key = ReadDigest(GetField(line.c_str(), ';', 0));
        entry.digest2 = ReadDigest(GetField(line.c_str(), ';', 1));
        entry.name1 = GetField(line.c_str(), ';', 2);
        entry.digest3 = ReadDigest(GetField(line.c_str(), ';', 3));
        entry.name2 = GetField(line.c_str(), ';', 4);
        list.Store(entry);
    }
    return result;
}
