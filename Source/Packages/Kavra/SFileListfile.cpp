// The listfile parser, the archive's name map and the special files' offsets.
#include "Packages/Kavra/SFileListfile.h"

#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileCrypt.h"
#include "Packages/Kavra/SFileTables.h"
#include "Quorvane/Debug.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

using Quorvane::int32;
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;
using namespace Quorvane::Kavra;

namespace System_SFile
{
namespace
{
// Stored in the name map for a name without a known block: the special files of a plain table, and
// listed names that the bit-packed table does not find.
constexpr uint32 k_noBlock = 0xFFFFFFFFu;
constexpr uint32 k_readPiece = 4096;
/// Unknown names reported one by one before the rest are only counted, so a
/// hostile listfile cannot flood standard error.
constexpr uint32 k_maxUnknownReports = 32;

/// Reads the listfile in pieces and calls line for each line (without its
/// line end, cut to k_maxListfileName characters; possibly empty). Text after
/// the last line end is not a line. Returns false when the file cannot be
/// opened; *complete tells whether it was read to its end.
template <class Line> bool ForEachListfileLine(ARCHIVEREC* archive, bool* complete, Line&& line)
{
    *complete = false;
    HSFILERecord* file = nullptr;
    if (!OpenFileInArchive(archive, k_listfileName, SFILE_OPEN_ANY_ARCHIVE, &file) || file == nullptr)
        return false;
    // Owns the open record, so each return below releases it.
    std::unique_ptr<HSFILERecord> holder(file);
    const int64 size = System_Kavra::GetFileSize(*file);
    // The file was opened but its size is unknown: the result is true with *complete still false,
    // which callers report as a short listfile.
    if (size < 0)
        return true;
    std::string name;
    // Kept across pieces, so that a "\r\n" split between two reads still ends one line. One '\n'
    // straight after any line end is swallowed: "a\r\nb\n" and "a\n\nb\n" both give "a" and "b".
    bool afterLineEnd = false;
    char piece[k_readPiece];
    for (int64 position = 0; position < size;)
    {
        const uint32 want = static_cast<uint32>(std::min<int64>(k_readPiece, size - position));
        uint32 got = 0;
        const bool ok = System_Kavra::ReadFile(*file, piece, position, want, &got);
        // Bounded by want as well as got, so a larger reported count cannot lead past the piece.
        for (uint32 i = 0; i < got && i < want; ++i)
        {
            const char c = piece[i];
            if (afterLineEnd)
            {
                afterLineEnd = false;
                if (c == '\n')
                    continue;
            }
            if (c == '\r' || c == '\n')
            {
                line(name);
                name.clear();
                afterLineEnd = true;
            }
            else if (name.size() < k_maxListfileName)
                name.push_back(c);
        }
        // Lines already handed over stay with the caller; only *complete tells that the rest is
        // lacking.
        if (!ok || got != want)
            return true;
        position += got;
    }
    *complete = true;
    return true;
}

void ReportShortListfile(const ARCHIVEREC* archive)
{
    std::fprintf(stderr, "Archive \"%s\": its listfile could not be read to the end\n", archive->m_name);
}

/// The name map from the plain hash table: every listed name whose name check
/// matches an entry, and whether every entry was matched.
void AcquireListfileUncompressedBlockHash(ARCHIVEREC* archive)
{
    // One used hash slot, waiting for a listed name whose check equals its own.
    struct Unmatched
    {
        uint64 check;
        uint32 slot;
        bool matched;
    };
    std::vector<Unmatched> entries;
    for (size_t slot = 0; slot < archive->m_hashTable.size(); ++slot)
    {
        const HASHENTRY& entry = archive->m_hashTable[slot];
        // Block indexes from k_hashEntryDeleted upwards mark slots that hold no file, so no name
        // is expected for them.
        if (entry.blockIndex < k_hashEntryDeleted)
        {
            // Joins both halves into one key: nameCheck2 = 1 and nameCheck1 = 2 give
            // 0x0000000100000002. It must have the same layout as the result of ComputeHashCheck.
            const uint64 check = (static_cast<uint64>(entry.nameCheck2) << 32) | entry.nameCheck1;
            entries.push_back({check, static_cast<uint32>(slot), false});
        }
    }
    // Sorted by check for the binary search in match. The slot breaks ties, so the first entry of
    // a range is the one in the lowest slot, and its block index is the one reported.
    std::sort(entries.begin(), entries.end(),
              [](const Unmatched& a, const Unmatched& b)
              { return a.check != b.check ? a.check < b.check : a.slot < b.slot; });
    size_t unmatched = entries.size();

    // Marks every entry with the name's check; the block index of the first.
    auto match = [&](const char* name, uint32* blockIndex) -> bool
    {
        const uint64 check = ComputeHashCheck(name);
        // Compares the check alone, so the range covers every slot with that check, whatever its
        // slot number.
        auto range =
            std::equal_range(entries.begin(), entries.end(), Unmatched{check, 0, false},
                             [](const Unmatched& a, const Unmatched& b) { return a.check < b.check; });
        if (range.first == range.second)
            return false;
        *blockIndex = archive->m_hashTable[range.first->slot].blockIndex;
        for (auto it = range.first; it != range.second; ++it)
        {
            // An entry counts down only once. Without this test a name listed twice would lower
            // the count twice and could make an incomplete listfile look complete.
            if (!it->matched)
            {
                it->matched = true;
                --unmatched;
            }
        }
        return true;
    };

    uint32 index = 0;
    // The special files are matched before the listfile is read, so their entries count as named
    // even when no line lists them.
    for (const char* special : {k_listfileName, k_attributesName, k_signatureName, k_patchMetadataName})
    {
        if (match(special, &index))
            archive->m_listfile.emplace(special, k_noBlock);
    }

    uint32 unknown = 0;
    bool complete = false;
    const bool opened = ForEachListfileLine(
        archive, &complete,
        [&](const std::string& name)
        {
            if (name.empty())
                return;
            if (!match(name.c_str(), &index))
            {
                // The count goes on past the limit: 40 unknown names give 32 messages here and "8
                // more" in the summary.
                if (++unknown <= k_maxUnknownReports)
                    std::fprintf(stderr, "Listfile references unknown file \"%s\"!\n", name.c_str());
                return;
            }
            archive->m_listfile.emplace(name, index);
        });
    if (unknown > k_maxUnknownReports)
        std::fprintf(stderr, "Archive \"%s\": %u more unknown names in its listfile\n", archive->m_name,
                     unknown - k_maxUnknownReports);
    if (opened && !complete)
        ReportShortListfile(archive);

    // Validity depends on the table's entries, not on the reading. A table without used entries is
    // valid even when there is no listfile, and a short listfile is enough if it names every
    // entry.
    archive->m_listfileValid = unmatched == 0;
    if (!archive->m_listfileValid)
        std::fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", archive->m_name);
}

/// The name map from the bit-packed hash table, which confirms each name
/// itself.
void AcquireListfileCompressedBlockHash(ARCHIVEREC* archive)
{
    bool complete = false;
    const bool opened = ForEachListfileLine(
        archive, &complete,
        [&](const std::string& name)
        {
            if (name.empty())
                return;
            const int64 found = archive->m_newHashTable->GetEntry(name.c_str(), *archive->m_newBlockTable);
            // A name that is not found stays in the map with k_noBlock, whereas the plain table's
            // reader drops it.
            const uint32 index = found < 0 ? k_noBlock : static_cast<uint32>(found);
            archive->m_listfile.emplace(name, index);
        });
    if (opened && !complete)
        ReportShortListfile(archive);
    // Here validity means only that the listfile was read to its end; the table's entries are not
    // checked for missing names.
    archive->m_listfileValid = opened && complete;
    if (!opened)
        std::fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", archive->m_name);
}
} // namespace

// Returns true once the listfile could be opened, even if only part of it was read. A caller that
// needs the whole text must look at *complete, which may be null.
bool LoadListfileText(ARCHIVEREC* archive, std::vector<char>& text, bool* complete)
{
    text.clear();
    bool whole = false;
    // Read in pieces: the text grows only with what could be read, whatever
    // size the block claims.
    HSFILERecord* file = nullptr;
    if (complete != nullptr)
        *complete = false;
    if (!OpenFileInArchive(archive, k_listfileName, SFILE_OPEN_ANY_ARCHIVE, &file) || file == nullptr)
        return false;
    std::unique_ptr<HSFILERecord> holder(file);
    const int64 size = System_Kavra::GetFileSize(*file);
    char piece[k_readPiece];
    for (int64 position = 0; size > 0 && position < size;)
    {
        const uint32 want = static_cast<uint32>(std::min<int64>(k_readPiece, size - position));
        uint32 got = 0;
        const bool ok = System_Kavra::ReadFile(*file, piece, position, want, &got);
        // What a short read did deliver is kept before the loop stops.
        text.insert(text.end(), piece, piece + std::min(got, want));
        if (!ok || got != want)
            break;
        position += got;
        whole = position == size;
    }
    // The loop does not run for an empty file, which still counts as whole. A negative size leaves
    // whole false.
    if (size == 0)
        whole = true;
    if (complete != nullptr)
        *complete = whole;
    return true;
}

// ---------------------------------------------------------------------------
// ListFileParser

const char* const ListFileParser::k_specialFiles[3] = {"(signature)", "(listfile)", "(attributes)"};

// When the handle gives no record or the listfile cannot be opened, the text stays empty and the
// parser yields just the special names.
ListFileParser::ListFileParser(HSARCHIVE archive)
{
    ArchivePtr record(archive);
    if (record)
    {
        bool complete = false;
        if (LoadListfileText(record.Get(), m_text, &complete) && !complete)
            ReportShortListfile(record.Get());
    }
    // Positions and the length are 32-bit, so longer text is cut to what they can address.
    if (m_text.size() > std::numeric_limits<uint32>::max())
        m_text.resize(std::numeric_limits<uint32>::max());
    m_length = static_cast<uint32>(m_text.size());
}

ListFileParser::ListFileParser(std::vector<char> text) : m_text(std::move(text))
{
    if (m_text.size() > std::numeric_limits<uint32>::max())
        m_text.resize(std::numeric_limits<uint32>::max());
    m_length = static_cast<uint32>(m_text.size());
}

void ListFileParser::Reset()
{
    m_position = 0;
    m_specialIndex = 0;
    m_current = "";
    m_isSpecial = false;
}

// Moves to the next name: false means that m_current holds one, true that none is left. After
// Reset, the text "a\r\nb\n" gives "a", "b", "(listfile)", "(attributes)" and then true. An empty
// line is returned as an empty name.
bool ListFileParser::EndOfFile()
{
    // The text stays as loaded, so that Reset can start over; the current name
    // is a copy of its line.
    const uint32 start = m_position;
    while (m_position < m_length)
    {
        const char c = m_text[m_position];
        if (c == '\r' || c == '\n')
        {
            m_name.assign(m_text.data() + start, m_position - start);
            ++m_position;
            // Takes "\r\n" as one line end; the bound matters when the text ends with the '\r'.
            if (m_position < m_length && m_text[m_position] == '\n')
                ++m_position;
            // Points into m_name, so the pointer is good only until a later call assigns the next
            // line.
            m_current = m_name.c_str();
            m_isSpecial = false;
            return false;
        }
        ++m_position;
    }
    // Text after the last line end is dropped, as in ForEachListfileLine.
    m_position = m_length;
    if (m_specialIndex < 2)
    {
        // Raised before it is used, so from 0 the names at indexes 1 and 2 are given, and the test
        // above stops at 2.
        ++m_specialIndex;
        m_current = k_specialFiles[m_specialIndex];
        m_isSpecial = true;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Name map

bool AcquireListfile(ARCHIVEREC* archive)
{
    QVN_ASSERT(archive != nullptr);
    if (archive == nullptr)
        return false;
    // Only the first reference builds the map; later ones get the stored result. The count goes up
    // even when the result is false, so each call needs its ReleaseListfile.
    if (++archive->m_listfileRefcount == 1)
    {
        // Must come first, since the choice between the two readers depends on which tables are
        // loaded.
        archive->InitializeTables();
        archive->m_listfile.clear();
        if (archive->m_newHashTable != nullptr && archive->m_newBlockTable != nullptr)
            AcquireListfileCompressedBlockHash(archive);
        else
            AcquireListfileUncompressedBlockHash(archive);
    }
    return archive->m_listfileValid;
}

void ReleaseListfile(ARCHIVEREC* archive)
{
    QVN_ASSERT(archive != nullptr);
    if (archive == nullptr)
        return;
    // The last release empties the map. A release too many is set back to 0, so that the next
    // AcquireListfile still counts to 1 and rebuilds it.
    if (--archive->m_listfileRefcount < 1)
    {
        QVN_ASSERTM(archive->m_listfileRefcount == 0, "m_listfileRefcount == 0");
        archive->m_listfileRefcount = 0;
        // Swapping with a temporary also gives up storage that clear() might keep.
        ListfileNameMap().swap(archive->m_listfile);
        archive->m_listfileValid = false;
    }
}

// ---------------------------------------------------------------------------
// Offsets of special files

int64 GetOffset(ARCHIVEREC* archive, const char* name)
{
    // The largest value stands for "no offset", so a missing file never wins the minimum in
    // GetMetadataOffset.
    constexpr int64 k_none = std::numeric_limits<int64>::max();
    if (archive == nullptr || name == nullptr)
        return k_none;
    archive->InitializeTables();
    int64 index = -1;
    if (archive->m_newHashTable != nullptr && archive->m_newBlockTable != nullptr)
        index = archive->m_newHashTable->GetEntry(name, *archive->m_newBlockTable);
    else
    {
        const int32 slot = SearchHashTable(archive, name, true);
        // A failed search leaves index at -1, which the test below turns into k_none.
        if (slot >= 0 && static_cast<size_t>(slot) < archive->m_hashTable.size())
            index = archive->m_hashTable[static_cast<size_t>(slot)].blockIndex;
    }
    BLOCKENTRY entry;
    // The range is tested before the cast to 32 bits, so neither -1 nor a slot marker reaches
    // GetBlockEntry as an index.
    if (index < 0 || index >= k_hashEntryDeleted ||
        !archive->GetBlockEntry(static_cast<uint32>(index), entry))
        return k_none;
    return entry.offset;
}

int64 GetMetadataOffset(ARCHIVEREC* archive)
{
    // The lowest offset among the three files: attributes at 9000, a listfile at 8000 and no
    // signature give 8000. With none of them the result is the largest int64, which callers must
    // not take for a position.
    return std::min({GetOffset(archive, k_attributesName), GetOffset(archive, k_listfileName),
                     GetOffset(archive, k_signatureName)});
}
} // namespace System_SFile
