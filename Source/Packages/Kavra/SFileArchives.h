// The record behind every open archive, the safe way from a handle to it, and
// the table accessors that hide the form (plain or bit-packed) of the
// archive's tables (private to the archive library).
//
// Reference counts. The external count counts the callers that opened the
// archive and have not closed it; the internal count counts every holder
// (each external reference is also an internal one). The record is freed when
// the internal count reaches zero, and that decision is taken under the
// archive lock: GetArchivePtr raises a count only under the same lock and only
// for a record it finds in the list, so no thread can revive a record whose
// last reference is being dropped.
#pragma once

#include "Packages/Kavra/SFileGlobals.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Sys/ThreadSafety.h"
#include "Quorvane/Types.h"
#include "Quorvane/Util/Crypto.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace System_SFile
{
class BlockEntryTable;
class HashEntryTable;

/// The names of an archive's listfile and the block index of each (in byte order).
using ListfileNameMap = std::map<std::string, Quorvane::uint32>;

struct ARCHIVEREC
{
    ARCHIVEREC() = default;
    ~ARCHIVEREC();
    ARCHIVEREC(const ARCHIVEREC&) = delete;
    ARCHIVEREC& operator=(const ARCHIVEREC&) = delete;

    /// Held (through ArchivePtrLocked) by every operation on the archive's state.
    Quorvane::Lock::Capability<Quorvane::Lock::RMutex> m_mutex;
    /// The container file (the record's own reference); null for a folder archive.
    HSFILERecord* m_file = nullptr;
    Quorvane::int32 m_priority = 0;
    Quorvane::int32 m_openSequence = 0;
    /// The archive a view was opened in; null for other archives.
    HSARCHIVE m_viewParent = nullptr;
    Quorvane::Kavra::KvaHeader m_header{};
    /// The rest of a version 2 or 3 header (zero for smaller ones); the
    /// positions in it are relative to the archive start, as on disk.
    Quorvane::Kavra::KvaHeaderExtension m_headerExtension{};
    /// After a write of changes the container is cut (or grown) to the
    /// archive's end, and to at least m_minContainerSize.
    bool m_setContainerSize = true;
    Quorvane::int64 m_minContainerSize = 0;
    /// Offset of the header in the container file.
    Quorvane::int64 m_archiveStart = 0;
    /// m_archiveStart plus the size that header validation gave.
    Quorvane::int64 m_archiveEnd = 0;
    /// Where the user data lies in the container file (0 when there is none).
    Quorvane::int64 m_userDataOffset = 0;
    Quorvane::uint32 m_userDataSize = 0;
    /// Archive open flags.
    Quorvane::uint32 m_flags = 0;
    Quorvane::uint32 m_sectorSize = 0;
    /// Creation options: a second option word and the compress-tables flag
    /// (also set when a table was found stored compressed).
    Quorvane::uint32 m_createOptions = 0;
    bool m_compressTables = false;
    /// The path given at open (at most k_maxNameChars characters), used in
    /// every message.
    char m_name[k_maxNameChars + 1] = {};
    /// A folder archive's absolute folder, or a view's sub-folder prefix, with a
    /// trailing '\\'; empty otherwise.
    std::string m_directPath;
    /// The bit-packed tables; null until converted.
    BlockEntryTable* m_newBlockTable = nullptr;
    HashEntryTable* m_newHashTable = nullptr;
    /// The plain tables.
    std::vector<BLOCKENTRY> m_blockTable;
    std::vector<HASHENTRY> m_hashTable;
    /// MD5 of a block -> its index (the first block with that MD5).
    std::map<Quorvane::Util::Digest<16>, Quorvane::uint32> m_md5Map;
    bool m_md5MapBuilt = false;
    /// Set (with release order) once the tables are loaded.
    std::atomic<bool> m_tablesInitialized{false};
    /// Set while this record's tables are being loaded (under m_mutex): the
    /// loading thread reads special files through the tables it is loading.
    bool m_tablesLoading QVN_GUARDED_BY(m_mutex) = false;
    /// The stored tables were refused (a count they cannot hold, damage, a
    /// failed read): the archive has empty tables, every lookup in it fails
    /// with SFILE_ERROR_NOT_ARCHIVE, and it is never written.
    std::atomic<bool> m_tablesRefused{false};
    /// Locale and platform preferred by lookups (set under m_mutex, read by
    /// lookups without it).
    std::atomic<Quorvane::uint16> m_locale{0};
    std::atomic<Quorvane::uint8> m_platform{0};
    /// KVA_ATTRIB_CRC / KVA_ATTRIB_MD5.
    Quorvane::uint32 m_checksumFlags = 0;
    /// The compression list of the sector writers.
    std::vector<Quorvane::Kavra::CompressionAlgorithm> m_compression;
    void* m_refCon = nullptr;
    /// An attached signing key (the signature module's); null unless attached.
    void* m_digitalSignatureKey = nullptr;
    /// Writes pending changes when the last reference goes; null for read-only archives.
    bool (*m_closeProc)(ARCHIVEREC* archive) = nullptr;
    /// 0 means enabled (changed under m_mutex, read by searches without it).
    std::atomic<Quorvane::int32> m_disableCount{0};
    /// The listfile's names, whether they covered every hash entry, and the
    /// number of holders of the map.
    ListfileNameMap m_listfile;
    bool m_listfileValid = false;
    Quorvane::int32 m_listfileRefcount = 0;
    /// "(patch_metadata)".
    Quorvane::Lock::Capability<Quorvane::Lock::RMutex> m_patchMetadataMutex;
    std::vector<Quorvane::uint8> m_patchMetadata QVN_GUARDED_BY(m_patchMetadataMutex);
    bool m_patchMetadataLoaded QVN_GUARDED_BY(m_patchMetadataMutex) = false;
    /// Serialises the placement of appended files (see m_placementOwner).
    Quorvane::Lock::Capability<std::mutex> m_placementMutex;
    /// Write reservations: the write cursor (-1 until set) and the sum of the
    /// sizes promised to files created and not yet placed.
    Quorvane::Lock::Capability<Quorvane::Lock::RMutex>
        m_reservationMutex QVN_ACQUIRED_AFTER(m_placementMutex);
    Quorvane::int64 m_writeCursor QVN_GUARDED_BY(m_reservationMutex) = -1;
    Quorvane::int64 m_reservationSpace QVN_GUARDED_BY(m_reservationMutex) = 0;
    /// The file whose data is being appended at the cursor (null: none). Set
    /// and cleared under m_placementMutex, which is held only briefly; other
    /// placements wait on m_placementDone meanwhile. Taken before
    /// m_reservationMutex when both are held.
    const void* m_placementOwner QVN_GUARDED_BY(m_placementMutex) = nullptr;
    std::thread::id m_placementThread QVN_GUARDED_BY(m_placementMutex);
    std::condition_variable_any m_placementDone;
    std::atomic<Quorvane::int32> m_internalRefcount{0};
    std::atomic<Quorvane::int32> m_externalRefcount{0};

    // Reference counts ------------------------------------------------------

    void AddInternalArchiveRef();
    /// Adds one external and one internal reference.
    void AddExternalArchiveRef();
    /// Drops one internal reference; the last one closes and frees the
    /// record. The result is that of the close procedure (true without one).
    bool RemoveInternalArchiveRef();
    bool RemoveExternalArchiveRef();

    // Kinds -------------------------------------------------------------------

    bool IsFolderArchive() const { return m_file == nullptr && m_viewParent == nullptr; }
    bool IsView() const { return m_viewParent != nullptr; }
    HSARCHIVE Handle() { return reinterpret_cast<HSARCHIVE>(this); }

    // Tables ------------------------------------------------------------------

    /// Loads the tables once (thread-safe; takes the archive mutex). A damaged
    /// table leaves the archive open with an empty one-entry hash table.
    void InitializeTables();
    /// Number of blocks of the loaded tables.
    Quorvane::uint32 GetBlockCount() const;
    /// The block's entry in either form; false (and a zero entry) for an index
    /// outside the table.
    bool GetBlockEntry(Quorvane::uint32 index, BLOCKENTRY& entry) const;
    BLOCKENTRY GetBlockEntry(Quorvane::uint32 index) const;
    /// Stores into the plain table (a programming error with a bit-packed one).
    void UpdateBlockEntry(Quorvane::uint32 index, const BLOCKENTRY& entry);
    void SetCrc(Quorvane::uint32 index, Quorvane::uint32 crc);
    void SetTimestamp(Quorvane::uint32 index, Quorvane::uint64 time);
    void SetMD5(Quorvane::uint32 index, const Quorvane::Util::Digest<16>& md5);
    void SetMD5Check(Quorvane::uint32 index, bool check);
    void SetIsDelta(Quorvane::uint32 index, bool isDelta);
    /// The plain lookup with fallback to neutral locale and platform; true
    /// when a slot was found.
    bool IsValidHashEntry(const char* path, Quorvane::int32* slot);

    /// Builds the map from MD5 to block index (once).
    void InitializeMD5Map();

    /// Reads "(attributes)" into the block entries. Returns true when the
    /// archive has none.
    bool ReadAdditionalAttributes();
    /// Fills the bit-packed hash table from the listfile; false when that
    /// cannot be done (the plain hash table then stays in use).
    bool FillNewHashTable();

    // Write reservations (SFileFiles_Write.cpp) -------------------------------------

    /// Sets the cursor once: after the header, then past every existing block
    /// (with its block MD5s).
    void InitializeWriteReservations();
    /// Promises size bytes to a new file; false when the archive has no room.
    bool PreRequestWriteReservation(Quorvane::int64 size);
    /// Gives back what a file promised and did not use.
    void ReleasePreReservation(Quorvane::int64 size);
    /// The cursor, advanced by size; -1 when it cannot be had (no cursor, or
    /// a placement of this thread is in progress). Waits while another
    /// thread places a file.
    /// In an archive with per-block MD5s (raw chunk size C > 0) a size n > 0
    /// counts n + ceil(n / C) x 16 bytes, unless leaveOutMD5.
    Quorvane::int64 RequestWriteReservation(Quorvane::int64 size, bool leaveOutMD5 = false);
    /// Moves the cursor back to offset + used when the reservation
    /// [offset, offset + reserved) was the last one handed out (both counted
    /// as RequestWriteReservation counts them).
    void AdjustWriteReservation(Quorvane::int64 offset, Quorvane::int64 reserved, Quorvane::int64 used,
                                bool leaveOutMD5 = false);
    /// Bytes that size bytes of stored data take with their per-block MD5s.
    Quorvane::int64 CountedSize(Quorvane::int64 size, bool leaveOutMD5 = false) const;
    /// Starts the placement of a file of unknown length at the cursor: the
    /// cursor is returned and no other placement or reservation is handed out
    /// until EndPlacement. -1 when a placement of the calling thread is in
    /// progress already (waiting would never end).
    Quorvane::int64 BeginPlacement(const void* owner);
    /// Ends the owner's placement: the cursor moves to end (an absolute
    /// container offset) when it lies before it.
    void EndPlacement(const void* owner, Quorvane::int64 end);

    // Writing changes and restore points (SFileArchives_WriteChanges.cpp,
    // ArchiveCheckpoint.cpp) ----------------------------------------------------

    /// The restore point this record made and still owns (its path; empty
    /// when none). It is deleted only after the changes were written.
    std::string m_restorePoint;
    /// The path of an archive created as a new disk file: until its first
    /// complete write the container has a temporary name beside it, so that
    /// the path holds no archive or a complete one (empty otherwise).
    std::string m_createdPath;
    /// The close procedure of writable archives: writes listfile, attributes,
    /// tables and header.
    static bool WriteArchiveChanges(ARCHIVEREC* archive);
    /// Writes the header at the archive start (offsets absolute; extended 0
    /// when there is no extended table).
    bool WriteArchiveHeader(Quorvane::int64 hashOffset, Quorvane::uint32 hashCount,
                            Quorvane::int64 blockOffset, Quorvane::uint32 blockCount,
                            Quorvane::int64 extendedOffset, Quorvane::int64 archiveEnd);
    /// Rewrites the block table (and extended table) in place.
    static bool WriteArchiveBlockTable(ARCHIVEREC* archive);
    /// Loads "(patch_metadata)" once.
    bool InitPatchMetadata();
    /// Records a restore point before the first change.
    bool CreateRestorePoint();
    /// Applies a restore point left for the container file (open by path).
    static bool ApplyRestorePoint(HSFILERecord* container);
    /// Writes exactly size bytes of the container file at an absolute position.
    /// With atOnce the bytes are in the container file when it returns
    /// (headers, which other openers read), not gathered for later.
    bool WriteContainer(Quorvane::int64 position, const void* buffer, Quorvane::uint32 size,
                        bool atOnce = false) const;

    // Container ---------------------------------------------------------------

    /// Reads exactly size bytes of the container file at an absolute position.
    bool ReadContainer(Quorvane::int64 position, void* buffer, Quorvane::uint32 size) const;
    /// The container file's size (-1 when unknown).
    Quorvane::int64 GetContainerSize() const;
    /// True when [position, position + size) lies inside the container
    /// (never when its size is unknown).
    bool ContainerHolds(Quorvane::uint64 position, Quorvane::uint64 size) const;

private:
    void LoadTablesLocked();
    void LoadTablesFromContainer();
    bool LoadHashTable();
    bool LoadBlockTable();
    bool LoadExtendedTable();
    void ConvertToBitPacked();
    /// "(attributes)" and the tables-loaded mark, after either form of tables.
    void FinishLoadingTables();
};

/// Empties the tables and replaces the hash table by count empty entries
/// (every lookup in it fails); marks the tables loaded.
void ClearTables(ARCHIVEREC* archive, Quorvane::uint32 hashEntryCount);
/// For every archive of the list that is not a view, under its mutex, loads
/// its tables and clears the MD5-check flag of every block.
void ClearBlockTableMD5Checks();

/// The plain hash-table lookup: the slot of the name, preferring the archive's
/// locale and platform and, when loose, falling back to neutral ones; -1 when
/// absent.
Quorvane::int32 SearchHashTable(ARCHIVEREC* archive, const char* name, bool loose);
/// The block index recorded for an MD5, or 0xFFFFFFFF.
Quorvane::uint32 SearchMD5MapTable(ARCHIVEREC* archive, const Quorvane::Util::Digest<16>& md5);

/// The record behind a handle, or null (error 6 for a handle that is not
/// open; none for null). With addReference the record comes with one internal
/// reference, taken under the archive lock.
ARCHIVEREC* GetArchivePtr(HSARCHIVE archive, bool addReference);
/// Drops one internal reference (nothing for null).
void ReleaseArchivePtr(ARCHIVEREC* archive);

/// Holds a record with one internal reference (and optionally its mutex).
class ArchivePtr
{
public:
    ArchivePtr() = default;
    explicit ArchivePtr(HSARCHIVE archive) { Set(archive); }
    ~ArchivePtr() { Reset(); }
    ArchivePtr(const ArchivePtr&) = delete;
    ArchivePtr& operator=(const ArchivePtr&) = delete;

    /// Releases what is held, then resolves archive with a reference (and its
    /// mutex, for a locked holder).
    void Set(HSARCHIVE archive);
    /// Releases the mutex (when held) and the reference.
    void Reset();

    ARCHIVEREC* Get() const { return m_record; }
    ARCHIVEREC* operator->() const { return m_record; }
    explicit operator bool() const { return m_record != nullptr; }

protected:
    ARCHIVEREC* m_record = nullptr;
    bool m_locked = false;
};

/// An ArchivePtr that also holds the archive's mutex.
class ArchivePtrLocked : public ArchivePtr
{
public:
    explicit ArchivePtrLocked(HSARCHIVE archive)
    {
        m_locked = true;
        Set(archive);
    }
};

/// Sets the last error and, when text is given, pushes it on the calling
/// thread's error stack (category 4).
void SetError(Quorvane::Kavra::ErrorCode code, const char* text);

/// The header search of an archive in a container, starting at offset 0.
/// On success archive start, end, header and user-data fields are set.
bool FindArchiveHeader(ARCHIVEREC* archive, Quorvane::int64 fileSize);
/// Header validation: the size of the archive when its tables fit the room
/// (container size - archive start), or -1 when the header is not valid.
Quorvane::int64 ValidateArchiveHeader(const Quorvane::Kavra::KvaHeader& header, Quorvane::int64 room);
/// Whether a header's version and header size go together.
bool IsHeaderVersionValid(const Quorvane::Kavra::KvaHeader& header);

/// Opens a file of one archive by name, without searching other archives or
/// the disk: a plain file below a folder archive, or a stored file of an
/// archive (of a view: of its parent, below the view's prefix). Sets
/// SFILE_ERROR_FILE_NOT_FOUND, SFILE_ERROR_FILE_INVALID or
/// SFILE_ERROR_FILE_IO_ERROR on failure (no error-stack text).
bool OpenSpecialFile(HSARCHIVE archive, const char* name, Quorvane::uint32 openFlags, HSFILERecord** file);
/// The same for a record the caller holds a reference on.
bool OpenFileInArchive(ARCHIVEREC* archive, const char* name, Quorvane::uint32 openFlags,
                       HSFILERecord** file);

/// The largest factor by which a stored table may expand: the table writers
/// use zlib, which cannot exceed about 1032. A header that claims more is
/// refused before anything of that size is allocated.
constexpr Quorvane::uint64 k_maxTableExpansion = 2048;

bool s_OpenArchive(ARCHIVEREC* archive, Quorvane::uint32 flags, HSARCHIVE* handle);
bool OpenDirectPathAsArchive(const char* path, int priority, Quorvane::uint32 flags, HSARCHIVE* handle);
/// The name joined below the base path, made absolute (1024 characters).
bool ConvertRelativePathName(const char* name, char* out);
/// As ConvertRelativePathName for the name's last component.
bool ConvertRelativePathNameFlattened(const char* name, char* out);
} // namespace System_SFile
