// The archive's listfile: a parser over "(listfile)", the name map built from
// it, and where the special files lie (private to the archive library).
//
// "(listfile)" is plain text, one name per line, a line ending at CR or LF
// (CR LF counts as one line end). The name map of an archive maps each name
// to its block index (0xFFFFFFFF for special names kept without a block) and
// exists from the first AcquireListfile to the last ReleaseListfile.
//
// A listfile is outside input: it is read in pieces, so memory follows what
// could actually be read; a listfile that cannot be read to its end leaves a
// map with the names read so far, marked incomplete, and a note on standard
// error.
#pragma once

#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"

#include <string>
#include <vector>

namespace System_SFile
{
/// Longest name taken from a listfile; the rest of a longer line is dropped.
constexpr Quorvane::uint32 k_maxListfileName = k_maxNameChars;

/// Reads up to limit bytes of "(listfile)" of one archive (no other archive,
/// not the disk) into text. False when the file cannot be opened; complete
/// (when given) tells whether the whole file was read.
bool LoadListfileText(ARCHIVEREC* archive, std::vector<char>& text, bool* complete);

/// A cursor over an archive's loaded "(listfile)": every name, then the
/// special names "(listfile)" and "(attributes)".
class ListFileParser
{
public:
    /// "(signature)", "(listfile)", "(attributes)".
    static const char* const k_specialFiles[3];

    /// Loads "(listfile)" of the archive; a missing or unreadable one leaves
    /// an empty text (and only the special names).
    explicit ListFileParser(HSARCHIVE archive);
    /// Parses the given text (tests, and callers holding the text already).
    explicit ListFileParser(std::vector<char> text);
    ~ListFileParser() = default;
    ListFileParser(const ListFileParser&) = delete;
    ListFileParser& operator=(const ListFileParser&) = delete;

    /// Back to the start of the text.
    void Reset();
    /// The current name (valid after EndOfFile returned false).
    const char* GetNextFile() const { return m_current; }
    bool IsSpecialFile() const { return m_isSpecial; }
    /// Advances to the next name; true when there is none. A name may be
    /// empty (two line ends in a row); text after the last line end is not a
    /// name.
    bool EndOfFile();

private:
    std::vector<char> m_text;
    Quorvane::uint32 m_position = 0;
    Quorvane::uint32 m_length = 0;
    Quorvane::int32 m_specialIndex = 0;
    std::string m_name;
    const char* m_current = "";
    bool m_isSpecial = false;
};

/// Adds a holder of the archive's name map, building the map on the first
/// acquisition (the caller holds the archive mutex). Returns whether the
/// listfile named every file of the archive.
bool AcquireListfile(ARCHIVEREC* archive);
/// Drops a holder; the last one empties the map.
void ReleaseListfile(ARCHIVEREC* archive);

/// The absolute offset of the named file's block in this archive, or the
/// largest int64 when the name is not present.
Quorvane::int64 GetOffset(ARCHIVEREC* archive, const char* name);
/// The smallest offset of "(attributes)", "(listfile)" and "(signature)"
/// (the largest int64 when none exists): where the archive's tail of special
/// files starts.
Quorvane::int64 GetMetadataOffset(ARCHIVEREC* archive);
} // namespace System_SFile
