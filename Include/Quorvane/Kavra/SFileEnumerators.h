// Enumerators: the file names (and, on request, folder names) below a path of
// an open archive, one name per call, relative to that path.
//
// For a KVA archive the names come from the archive's name map, built from
// its "(listfile)", in name order (bytes) or in storage order (block index);
// folders are made up from the names. For a folder opened as an archive they
// come from a walk of the folder on disk. Names use '\\' and never end in a
// separator; the path itself is never returned.
#pragma once

#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Quorvane::Kavra
{
/// Enumeration flags.
/// Include entries in sub-folders of the path (otherwise direct children only).
constexpr uint32 SFILE_ENUM_RECURSIVE = 0x1;
constexpr uint32 SFILE_ENUM_FILES = 0x2;
/// Folders (made up from the file names in archives).
constexpr uint32 SFILE_ENUM_FOLDERS = 0x4;
/// Also files deleted by a delete marker (archives only).
constexpr uint32 SFILE_ENUM_DELETED = 0x8;
/// An archive's files in storage order.
constexpr uint32 SFILE_ENUM_BLOCK_ORDER = 0x10;

/// SFileEnumerateArchive results.
enum EnumerateResult : int
{
    /// The end; for an archive, its listfile was complete.
    k_enumEnd = 0,
    /// The end of an archive whose listfile was incomplete (files may be missing).
    k_enumEndIncomplete = 1,
    k_enumFile = 2,
    k_enumFolder = 3,
    /// The name of a deleted file (SFILE_ENUM_DELETED).
    k_enumDeletedFile = 4,
    /// The buffer was too small for the next name; the enumeration is over.
    k_enumBufferTooSmall = 6,
};

/// Case-insensitive (ASCII) ordering of folder names.
struct FolderNameLess
{
    bool operator()(const std::string& a, const std::string& b) const;
};

class Enumerator
{
public:
    /// Holds one internal reference on archive (taken by the caller, dropped
    /// by the destructor). path may use '/' or '\\'.
    Enumerator(System_SFile::ARCHIVEREC* archive, const char* path, uint32 flags);
    virtual ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    virtual bool Initialize() = 0;
    /// Stores the next name in buffer (size including the terminator).
    virtual int Enumerate(char* buffer, uint32 size) = 0;

    const std::string& GetBaseDir() const { return m_baseDir; }

protected:
    System_SFile::ARCHIVEREC* m_archive;
    uint32 m_flags;
    /// The path with '\\' separators, at most 1023 characters, with a
    /// trailing '\\' when not empty.
    std::string m_baseDir;
};

/// Names of a KVA archive in name order.
class KVAEnumerator : public Enumerator
{
public:
    KVAEnumerator(System_SFile::ARCHIVEREC* archive, const char* path, uint32 flags);
    ~KVAEnumerator() override;

    bool Initialize() override;
    int Enumerate(char* buffer, uint32 size) override;

protected:
    /// The next name (and its block index) of the list; false at its end.
    virtual bool Peek(std::string& name, uint32& blockIndex);
    virtual void Advance();
    /// The open flags of the delete-marker check.
    virtual uint32 DeletedCheckFlags() const;
    /// The shallowest folder of name below the base not yet returned (it is
    /// recorded as returned), or empty.
    std::string SynthesizeDirectories(const std::string& name);

    bool m_listfileComplete = false;
    bool m_acquired = false;
    /// Result of every call after the end.
    int m_finished = -1;
    /// The cursor is a name, not an iterator into the archive's name map, so
    /// that it survives erasures from the map (deletes, the first create of a
    /// writable archive): the next name is the first one not before it, or
    /// after it once it has been passed.
    std::string m_cursorName;
    bool m_cursorPassed = false;
    std::set<std::string, FolderNameLess> m_folders;
};

/// Names of a KVA archive in ascending block index.
class KVAEnumeratorBlockOrder : public KVAEnumerator
{
public:
    KVAEnumeratorBlockOrder(System_SFile::ARCHIVEREC* archive, const char* path, uint32 flags);

    bool Initialize() override;

    struct BlockToList
    {
        uint32 blockIndex;
        std::string name;
    };

protected:
    bool Peek(std::string& name, uint32& blockIndex) override;
    void Advance() override;
    uint32 DeletedCheckFlags() const override;

    std::vector<BlockToList> m_blocks;
    size_t m_blockCursor = 0;
};

/// Files and folders below a folder opened as an archive.
class OnDiskEnumerator : public Enumerator
{
public:
    OnDiskEnumerator(System_SFile::ARCHIVEREC* archive, const char* path, uint32 flags);

    bool Initialize() override;
    int Enumerate(char* buffer, uint32 size) override;

private:
    /// Walks folder ('/' separators, trailing '/'); *added tells whether
    /// folders were queued.
    bool DoGlob(const std::string& folder, bool* added);
    /// Ends the enumeration: empties both queues.
    void CancelParse();
    /// Copies path's part after the base into buffer with '\\' separators;
    /// false (and the enumeration cancelled) when it does not fit.
    bool StoreRelative(const std::string& path, char* buffer, uint32 size);

    /// The base with '/' separators and a trailing '/'.
    std::string m_diskBase;
    /// Set when a name did not fit: every later call returns that result.
    bool m_cancelled = false;
    std::deque<std::string> m_files;
    std::deque<std::string> m_folders;
};
} // namespace Quorvane::Kavra

/// Opens an enumerator over the names below path (null or "" for the whole
/// archive) of an archive; at least one of SFILE_ENUM_FILES and
/// SFILE_ENUM_FOLDERS must be given (else SFILE_ERROR_INVALID_PARAMETER).
/// *enumerator is null on failure.
bool SFileOpenArchiveEnumerator(HSARCHIVE archive, const char* path, Quorvane::uint32 flags,
                                Quorvane::Kavra::Enumerator** enumerator);
/// The next name: an EnumerateResult.
int SFileEnumerateArchive(Quorvane::Kavra::Enumerator* enumerator, char* buffer, Quorvane::uint32 size);
/// Destroys the enumerator; true.
bool SFileCloseArchiveEnumerator(Quorvane::Kavra::Enumerator* enumerator);
