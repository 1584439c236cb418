// The Kavra archive library: a flat interface of SFile functions on opaque
// handles over KVA archives.
//
// An archive is opened by path (a KVA file, or a folder that stands in for an
// archive), inside an already open file, or as a view of a sub-folder of
// another archive; every open archive sits in one process-wide list ordered by
// priority (highest first; within one priority the most recently opened first),
// and searches over all archives walk that list. An HSARCHIVE is valid exactly
// while its archive is in the list; every function resolves it first.
//
// Results are bools (or null, 0) with the reason in the calling thread's
// last-error code (SFileGetLastError) and, for most failures, a text on the
// thread's error stack (category 4). Damaged archive data is never a
// programming error: it gives an error or an archive that is usable with what
// could be read, with a note on standard error. Misuse of the interface (null
// out-pointers, broken reference counts) goes to the assertion handler.
//
// Any thread may call the library; it has no threads of its own.
#pragma once

#include "Quorvane/ErrorStack.h"
#include "Quorvane/Kavra_Compression.h"
#include "Quorvane/Kavra_Format.h"
#include "Quorvane/Kavra_Frame.h"
#include "Quorvane/Kavra_SBig.h"
#include "Quorvane/Kavra_Stacks.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Types.h"
#include "Quorvane/URL.h"
#include "Quorvane/Util/Buffer.h"
#include "Quorvane/Util/Crypto.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

// ==========================================================================
// Strong archive signatures: the signature block behind an archive's end, the
// streaming verifier that hashes an archive of any length in one pass while
// holding back its last bytes (the block), the block generator, and the
// public key that archive checks verify with.
//
// A signature block is W = K + 4 bytes: the four marker bytes, then the
// signature value s, an unsigned number of K bytes (K the modulus length),
// least significant byte first. The block verifies when s < n and
// s^e mod n, written least significant byte first into K bytes, equals the
// expected block: the SHA-1 digest of the signed bytes in bytes 0 to 19, the
// fill byte up to byte K - 2 and the end byte in byte K - 1. The end byte is
// below 0x80, so for any modulus of exactly K bytes the expected block is
// below the modulus and every digest can be signed.
//
// A verification state belongs to one thread; the public-key setting may be
// read and changed from any thread.

namespace Quorvane::Kavra
{
/// The four bytes that open every signature block.
constexpr uint8 k_signatureMarker[4] = {'K', 'V', 'S', 'G'};
/// The bytes of the expected block between the digest and its last byte.
constexpr uint8 k_signatureFill = 0xBB;
/// The last (most significant) byte of the expected block.
constexpr uint8 k_signatureEnd = 0x6B;
static_assert(k_signatureEnd < 0x80 && k_signatureEnd != k_signatureFill,
              "the expected block must stay below every modulus of its length");

/// Bytes of the SHA-1 digest at the start of the expected block.
constexpr uint32 k_signatureDigestBytes = 20;
/// Bytes of the marker in front of the signature value.
constexpr uint32 k_signatureMarkerBytes = 4;
/// The smallest modulus that holds the digest and the end byte.
constexpr uint32 k_signatureMinModulusBytes = k_signatureDigestBytes + 1;
/// The largest modulus: a signature block must fit the 65,536-byte scratch
/// buffer of the archive check.
constexpr uint32 k_signatureMaxModulusBytes = 65536 - k_signatureMarkerBytes;

/// Lengths of the built-in public key.
constexpr uint32 k_builtinModulusBytes = 256;
constexpr uint32 k_builtinExponentBytes = 4;

/// The public key that archive checks use when the caller gives none: the
/// built-in key until SetSignaturePublicKey replaces it. modulus and exponent
/// are least significant byte first.
struct SignaturePublicKey
{
    Util::Buffer<k_builtinModulusBytes, uint8> m_modulus;
    Util::Buffer<k_builtinExponentBytes, uint8> m_exponent;
};

/// A copy of the current public key.
SignaturePublicKey GetSignaturePublicKey();
/// Replaces the public key. False, changing nothing, when a pointer is null
/// or the modulus length is outside [k_signatureMinModulusBytes,
/// k_signatureMaxModulusBytes] or the exponent length is 0.
bool SetSignaturePublicKey(const uint8* modulus, uint32 modulusSize, const uint8* exponent,
                           uint32 exponentSize);
/// Puts the built-in key back.
void ResetSignaturePublicKey();
} // namespace Quorvane::Kavra

/// The state of one streaming verification (defined inside the library).
struct SSignatureData;

/// Starts a verification for a key of K modulus bytes and E exponent bytes:
/// *out = a new state. False with *out = null when out is null (reported),
/// K is outside [k_signatureMinModulusBytes, k_signatureMaxModulusBytes] or
/// E is 0.
bool SSignatureVerifyStream_Begin(SSignatureData** out, Quorvane::uint32 K, Quorvane::uint32 E);
/// Feeds length bytes of the stream; the last W of everything fed are the
/// signature block. A null state is reported.
void SSignatureVerifyStream_ProvideData(SSignatureData* state, const Quorvane::uint8* data,
                                        Quorvane::uint32 length);
/// W = K + 4: the number of bytes that the caller must feed last.
Quorvane::uint32 SSignatureVerifyStream_GetSignatureLength(const SSignatureData* state);
/// Decides with the modulus (K bytes) and the exponent (E bytes), both least
/// significant byte first, and destroys the state in every case. False when
/// fewer than W bytes were fed, the marker differs, the signature value is
/// not below the modulus, or the decoded block differs from the expected one.
bool SSignatureVerifyStream_Finish(SSignatureData* state, const Quorvane::uint8* modulus,
                                   const Quorvane::uint8* exponent);
/// Destroys a state without deciding (a caller that stops before Finish).
/// Nothing for null.
void SSignatureVerifyStream_Abandon(SSignatureData* state);
/// Begin, one ProvideData with all length bytes (which end with their
/// signature block), Finish.
bool SSignatureVerify(const Quorvane::uint8* data, Quorvane::uint32 length, const Quorvane::uint8* modulus,
                      Quorvane::uint32 K, const Quorvane::uint8* exponent, Quorvane::uint32 E);
/// Builds the W-byte signature block of a digest into out with a private
/// exponent, then checks it with the public one. A failed check reports
/// "catastrophic signing failure!" (when an assertion handler is installed)
/// and returns false; so do unusable lengths or null pointers (out is then
/// left empty).
bool SSignatureGenerate(const Quorvane::Util::Digest<20>& digest, const Quorvane::uint8* modulus,
                        Quorvane::uint32 K, const Quorvane::uint8* privateExponent,
                        Quorvane::uint32 privateLength, const Quorvane::uint8* publicExponent,
                        Quorvane::uint32 publicLength, Quorvane::Util::Buffer<0, Quorvane::uint8>& out);

// ==========================================================================
// Archive checks and per-file MD5 checks.
//
// An archive proves that it is untouched by a signature block directly behind
// its end in its container file (see the strong signatures below for the
// block): an RSA signature over the SHA-1 digest of every byte from the
// archive's header to its end, optionally followed by a caller's tag text.
// The strong check verifies it; the weak check is kept for callers that try
// it after the strong one and always fails.
//
// Single files are checked against expected MD5s: SetFileSignature records
// the MD5 that a file must have and marks its block; while the signature
// check mode is not 0, a marked file is hashed as it is read front to back and
// the read that completes it fails when its MD5 differs. A file that failed
// stays marked, so it fails again on every later open.

namespace Quorvane::Kavra
{
/// What an archive check found.
enum AuthResult : uint32
{
    /// Not authenticated: the check stopped before its end (no signature block,
    /// an archive that cannot be checked), or the weak check ran.
    k_authNotAuthenticated = 0,
    /// The strong check ran to its end and the signature did not match.
    k_authBadSignature = 1,
    /// Authenticated by the strong signature.
    k_authStrongSignature = 5,
};

/// The signature check mode of single files: 0 turns the MD5 check off, any
/// other value turns it on for files marked by SetFileSignature.
enum MD5Mode : uint32
{
    k_md5CheckOff = 0,
    k_md5CheckOn = 1,
};
} // namespace Quorvane::Kavra

/// The strong check with the current public key (GetSignaturePublicKey) and
/// no tag; when it fails, the weak check follows and decides the result. True
/// only when the strong check succeeded (*result 5).
bool SFileAuthenticateArchive(HSARCHIVE archive, Quorvane::Kavra::AuthResult* result);
/// The strong check. When neither the modulus with a non-zero length nor the
/// exponent with a non-zero length is given, the current public key is used;
/// otherwise both are taken as given (least significant byte first). A null
/// tag is the same as an empty one. result may be null.
///
/// False with *result 0 and no error code when the handle does not resolve,
/// the archive has no container file or is open for writing, or nothing
/// follows its end; false with *result 0 and SFILE_ERROR_INVALID_PARAMETER for
/// an unusable key. False with *result 1, SFILE_ERROR_NOT_AUTHENTICATED and an
/// error-stack entry when the signature does not match; true with *result 5
/// when it does.
bool SFileAuthenticateArchiveEx(HSARCHIVE archive, Quorvane::Kavra::AuthResult* result,
                                const Quorvane::uint8* modulus, Quorvane::uint32 modulusLength,
                                const Quorvane::uint8* exponent, Quorvane::uint32 exponentLength,
                                const char* tag);
/// The weak check: it does not look at the archive, writes *result 0, sets
/// SFILE_ERROR_NOT_AUTHENTICATED with an error-stack entry and returns false.
bool SFileAuthenticateArchiveCrypto(HSARCHIVE archive, Quorvane::Kavra::AuthResult* result);

/// Attaches signing key material to an open archive (replacing earlier
/// material). Signing is disabled in this library: an archive closed with a
/// key attached reports "Signing is disabled" and its close fails. False
/// when the handle does not resolve.
bool SFileSignArchive(HSARCHIVE archive, const Quorvane::uint8* material1, Quorvane::uint32 length1,
                      const Quorvane::uint8* material2, Quorvane::uint32 length2,
                      const Quorvane::uint8* material3, Quorvane::uint32 length3, const char* keyName);

/// The signature check mode of single files (process-wide; set it before
/// archives are opened).
Quorvane::Kavra::MD5Mode GetSignatureCheckMode();
void SetSignatureCheckMode(Quorvane::Kavra::MD5Mode mode);
/// Called with the file's name when a file's MD5 differs from the expected
/// one; null for none.
void SetSignatureErrorCallback(void (*callback)(const char* name));

/// Records the MD5 that the file of this name must have and marks its block
/// in the archive (of all open ones, searched in priority order) that holds
/// it. A name recorded before keeps its first MD5. False when no open archive
/// holds the file.
bool SetFileSignature(const char* name, const Quorvane::Util::Digest<16>& md5);

// ==========================================================================
// Creating archives, writing their changes back, and the archive-level calls
// of the write side.
//
// A created archive is writable at once; an archive opened with
// SFILE_ARCHIVE_WRITE_PERMISSION becomes writable with its first change. Its
// changes (files added, replaced, deleted) live in memory until the last
// reference to it goes: then "(listfile)", "(attributes)", the tables and the
// header are written and the container is cut after the tables. Before the
// first change a restore point (the container path with ".writeCacheBackup"
// appended) saves the header and the tail that a rewrite overwrites; a
// process that ends in between leaves it behind, and the next opening of the
// archive by path puts the archive back as it was.

namespace Quorvane::Kavra
{
/// Options of a new archive (null options: 4,096-byte sectors, plain tables).
struct ArchiveOptions
{
    /// Sector size of the archive's files: 512 shifted left by a whole number.
    uint32 sectorsize = k_defaultSectorSize;
    /// Kept with the options; no effect.
    uint32 reserved = 0;
    /// Store the hash and block tables compressed (when that makes them smaller).
    bool compressTables = false;
    /// The installer's build: create the archive with the 208-byte header.
    bool largeHeader = false;
    /// The installer's build: C, one MD5 per C-byte block of every stored
    /// file and bit-packed table; 1 or more also selects the 208-byte header.
    int32 rawChunkSize = 0;
    /// The installer's build: after a write of changes, set the container's
    /// size to the archive's end (never below minimumContainerSize).
    bool setContainerSize = true;
    uint64 minimumContainerSize = 0;
};
} // namespace Quorvane::Kavra

/// Creates a new archive inside an open container file (which keeps its own
/// reference). userDataSize > 0 reserves a user-data area in front of the
/// archive header. False (no error code) when the container cannot be written.
bool SFileCreateArchive(HSFILERecord* container, const char* name, int priority,
                        Quorvane::uint32 userDataSize, HSARCHIVE* archive,
                        const Quorvane::Kavra::ArchiveOptions* options);
/// Creates the container as a new disk file at path (it must not exist) and
/// the archive in it. SFILE_ERROR_INVALID_PARAMETERS on failure.
bool SFileCreateArchive(const char* path, int priority, Quorvane::uint32 userDataSize, HSARCHIVE* archive,
                        const Quorvane::Kavra::ArchiveOptions* options);
/// A writable handle on the archive's user-data area (of at most the size
/// reserved at creation; SFILE_ERROR_INVALID_PARAMETER for more).
bool SFileCreateArchiveUserData(HSARCHIVE archive, Quorvane::uint32 size, HSFILERecord** file);
/// Commits the container file to its device (true for an archive without a
/// container); the changes are written only when the archive closes.
bool SFileFlushArchive(HSARCHIVE archive);
/// The content of "(patch_metadata)" with a terminating 0; false when the
/// archive has none.
bool SFileGetPatchMetadata(HSARCHIVE archive, Quorvane::Util::Buffer<4096, char>* buffer);

// ==========================================================================
// Enumerators: the file names (and, on request, folder names) below a path of
// an open archive, one name per call, relative to that path.
//
// For a KVA archive the names come from the archive's name map, built from
// its "(listfile)", in name order (bytes) or in storage order (block index);
// folders are made up from the names. For a folder opened as an archive they
// come from a walk of the folder on disk. Names use '\\' and never end in a
// separator; the path itself is never returned.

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

// ==========================================================================
// Finding, opening and reading files of the open archives.
//
// A name is resolved against the disk (when the open flags ask for it), then
// against one archive or the whole archive list in priority order; inside an
// archive it is found through the hash table with the archive's locale and
// platform preferred, optionally constrained to a wanted MD5. A delete
// marker ends the search: the file is deleted for every archive below.
//
// File handles are heap HSFILERecord objects; SFileCloseFile deletes them.
// One handle keeps one cursor and is used by one thread at a time unless it
// was opened with SFILE_OPEN_LOCKED.

namespace Quorvane::Kavra
{
/// Results of a lookup (GetFileBlockEntry, SFileFileExists).
enum FileLookupResult : int
{
    k_lookupNotFound = 0,
    /// In an archive: the archive record and block index are known.
    k_lookupInArchive = 1,
    /// A plain file below a folder opened as an archive.
    k_lookupInFolder = 2,
    /// A plain file on disk (SFILE_OPEN_DISK_FIRST, SFILE_OPEN_DISK_FLATTENED).
    k_lookupOnDisk = 3,
    /// A delete marker: the file is deleted.
    k_lookupDeleted = 4,
};

/// SFileOpenFileEx results.
constexpr int k_openFailed = 0;
constexpr int k_openedFromArchive = 1;
constexpr int k_openedFromDisk = 2;

/// The handle flags of an open word (SFILE_OPEN_WRITE, SFILE_OPEN_LOCKED,
/// SFILE_OPEN_RAW), removed from it.
uint32 SeparateHandleFlags(uint32& flags);
} // namespace Quorvane::Kavra

// ---------------------------------------------------------------------------
// Opening and closing

/// Opens name in archive (null: every open archive, highest priority first).
/// A wanted MD5 that is not all zero passes over copies with another MD5.
/// Returns k_openedFromArchive, k_openedFromDisk, or k_openFailed with
/// SFILE_ERROR_FILE_NOT_FOUND (also for a deleted file),
/// SFILE_ERROR_FILE_INVALID or SFILE_ERROR_FILE_IO_ERROR.
int SFileOpenFileEx(HSARCHIVE archive, const char* name, const Quorvane::Util::Digest<16>& wantedMd5,
                    Quorvane::uint32 flags, HSFILERecord** file);
int SFileOpenFileEx(HSARCHIVE archive, const char* name, Quorvane::uint32 flags, HSFILERecord** file);
/// Searches every archive with BuildDefaultOpenFlags().
int SFileOpenFile(const char* name, const Quorvane::Util::Digest<16>& wantedMd5, HSFILERecord** file);
int SFileOpenFile(const char* name, HSFILERecord** file);
/// Releases the handle's reference and deletes it; true (also for null),
/// false when this was a written file's last handle and completing the file
/// failed (the last error and the error stack tell why).
bool SFileCloseFile(HSFILERecord* file);
/// Drops unwritten data, then closes.
void SFileAbandonOpenFile(HSFILERecord* file);

/// The lookup result (a deleted file counts as not found); *found (when
/// given) the archive it was found in, without a reference.
int SFileFileExists(HSARCHIVE archive, const char* name, const Quorvane::Util::Digest<16>& wantedMd5,
                    Quorvane::uint32 flags, HSARCHIVE* found);
int SFileFileExists(HSARCHIVE archive, const char* name, Quorvane::uint32 flags, HSARCHIVE* found);
/// Where a file lies in its archive's container; true only when it was found
/// in an archive. *record comes with an internal reference that the caller
/// drops (System_SFile::ReleaseArchivePtr).
bool SFileGetFileDetails(HSARCHIVE archive, const char* name, System_SFile::ARCHIVEREC** record,
                         Quorvane::int64* offset, Quorvane::uint32* storedSize);
/// The archive the file belongs to (the view it was opened through, else its
/// owner); false for a disk file.
bool SFileGetFileArchive(const HSFILERecord* file, HSARCHIVE* archive);

// ---------------------------------------------------------------------------
// Reading

/// Reads count bytes at the file's cursor and advances it by the bytes read
/// (also after a failure). Fewer bytes than asked set SFILE_ERROR_HANDLE_EOF,
/// also when the call succeeds at the end of the file.
bool SFileReadFile(HSFILERecord* file, void* buffer, Quorvane::uint32 count, Quorvane::uint32* read);
/// Opens and reads a whole file into a new block followed by extra zero
/// bytes; free it with SFileUnloadFile. Files of 4 GiB or more are refused
/// (SFILE_ERROR_FILE_INVALID), as is a block that cannot be had.
bool SFileLoadFile(HSARCHIVE archive, const char* name, void** buffer, Quorvane::uint32* size,
                   Quorvane::uint32 extra, Quorvane::uint32 flags);
bool SFileUnloadFile(void* buffer);
/// Moves the cursor: method 0 from the start, 1 from the cursor, 2 from the
/// end. A move before the start puts the cursor at 0. Returns the new
/// position's low 32 bits; pointer is accepted and left alone.
Quorvane::uint32 SFileSetFilePointer(HSFILERecord* file, Quorvane::int32 distance, Quorvane::int32* pointer,
                                     Quorvane::uint32 method);
/// The file's size; -1 for a handle without record or a failure.
Quorvane::int64 SFileGetFileSize(const HSFILERecord* file);
/// The size's low 32 bits (sizes above 0xEFFFFFFF assert); high is left alone.
Quorvane::uint32 SFileGetFileSize(const HSFILERecord* file, Quorvane::uint32* high);

// ---------------------------------------------------------------------------
// What the block entry and the open-file record know

/// The name the file was opened under, cut to size - 1 characters; true.
bool SFileGetFileName(const HSFILERecord* file, char* buffer, Quorvane::uint32 size);
bool SFileGetActualFileName(const HSFILERecord* file, char* buffer, Quorvane::uint32 size);
Quorvane::uint32 SFileGetFileFlags(const HSFILERecord* file);
/// Whether block flag KVA_COMPRESSED_SCOMP is set.
bool SFileFileIsCompressed(const HSFILERecord* file);
/// The time from "(attributes)"; true when it is not 0.
bool SFileGetFileTime(const HSFILERecord* file, Quorvane::uint64* time);
/// The stored size; -1 without a record.
Quorvane::int64 SFileGetFileCompressedSize(const HSFILERecord* file);
/// Its low 32 bits (0xFFFFFFFF without a record; above 0xEFFFFFFF asserts).
Quorvane::uint32 SFileGetFileCompressedSize(const HSFILERecord* file, Quorvane::uint32* high);
Quorvane::uint32 SFileGetMultiFileApproximateSize(const HSFILERecord* file);
/// The block's absolute offset in the container file; 0 without a record.
Quorvane::int64 SFileGetFileStartingLocation(const HSFILERecord* file);
Quorvane::uint32 SFileGetFileCrc(const HSFILERecord* file);
/// The MD5 from "(attributes)"; true when it is not all zero.
bool SFileGetFileMD5(const HSFILERecord* file, Quorvane::Util::Digest<16>* md5);
/// The owner archive's sector size (0 without one).
Quorvane::uint32 SFileGetSectorSize(const HSFILERecord* file);
/// The sectors the file's error handler recorded as bad (repair opens).
bool SFileGetBadSectorList(const HSFILERecord* file, std::vector<Quorvane::uint32>* sectors);

// ==========================================================================
// Archive repair: damaged bytes of an archive replaced by good copies fetched
// from a repair server over HTTP.
//
// A file opened with SFILE_OPEN_REPAIR gets the repair error handler, which
// collects the sectors that fail their checksum or their expansion instead of
// failing the read. A FileRepairer attached to the archive records such bad
// ranges (MarkDataBad, or MarkBadSectors straight from an open file), fetches
// good copies (RepairBadData: an index look-up keyed by the file's MD5, then a
// ranged download of the data with its MD5 blocks), checks every fetched
// sector against the archive's own sector checksum, and keeps it in the repair
// cache. A range that no sector checksum vouches for (a file without a
// checksum table, a sector whose checksum is 0, a range marked with
// MarkDataBad alone, the archive-level types) is repaired from a copy of the
// file's whole stored data, which must decode to the MD5 that the archive
// records for the file before any of it is cached or served. While the repairer lives, every read of the
// archive whose sector fails on disk is served from the repaired copy; later runs find the copies in the
// cache files without a download.
//
// Nothing is written into the archive itself.

namespace System_SFile
{
struct BLOCKENTRY;
} // namespace System_SFile

namespace Quorvane::Repair
{
class RepairMemoryCache;

// ---------------------------------------------------------------------------
// Settings (process-wide; set before use)

using RepairReportStartCallBack = void (*)(int build, const char* md5text, long long offset, unsigned length);
using RepairReportFailCallBack = void (*)(int build, const char* md5text, int status);
using RepairReportSuccessCallBack = void (*)(int build, const char* md5text, bool fromInternet);
using RepairReportEndStats = void (*)(int build, unsigned a, unsigned b, unsigned c);

/// Host (and port) of the repair server; the text is copied (null clears it).
void SetRepairURL(const char* host);
/// The host, or "" when none is set.
const char* GetRepairURL();
void SetBuildNum(int build);
int GetBuildNum();
/// Sets all four report callbacks at once (null for none).
void SetRepairReportCallbacks(RepairReportStartCallBack start, RepairReportFailCallBack fail,
                              RepairReportSuccessCallBack success, RepairReportEndStats endStats);
/// Switches repair off for the rest of the process.
void RepairDisable();
/// True while the switch is on and a host is set.
bool IsRepairEnabled();

/// What a bad range holds: 0 file data; 1 and 2 archive-level data that is
/// not part of a file (cached under the offsets -2 and -3).
using RepairDataType = uint32;
/// A status stored with a bad range: the failure reported when the bytes
/// fetched for it turn out to be the known-bad bytes again. 0 none.
using RepairStatus = uint32;

/// What RepairBadData reports, besides a range's own RepairStatus.
enum RepairOutcome : uint32
{
    k_repairSucceeded = 0,
    /// No good copy of file data could be fetched or checked; for data of
    /// type t the outcome is RepairFetchFailed(t).
    k_repairFetchFailed = 1,
    /// The repair cache refused the good copy.
    k_repairCacheRefused = 8,
};

/// The outcome of a range of the given type whose good copy could not be
/// fetched or checked: 1 for file data, 2 and 3 for the archive-level data.
constexpr uint32 RepairFetchFailed(RepairDataType type)
{
    return k_repairFetchFailed + type;
}

constexpr int k_HashIndexSize = 10000;
constexpr int k_HashIndexEntries = 5;
constexpr int k_HashEntrySize = 48;
constexpr int k_MaxRetryCount = 3;
/// Block index of "no file": offsets are raw container offsets.
constexpr uint32 k_noBlock = 0xFFFFFFFFu;
/// Largest stored file repaired as a whole (it is held in memory twice).
constexpr uint32 k_MaxWholeFileRepair = 256u * 1024 * 1024;

// ---------------------------------------------------------------------------
// Downloads

/// One 48-byte record of a repair index file.
struct HashEntry
{
    Quorvane::Util::Digest<16> m_md5;
    /// Where the file's repair data starts in its data file.
    uint32 m_dataOffset = 0;
    uint32 m_unused = 0;
    /// Data file name, always terminated here (the wire field need not be).
    char m_dataFile[21] = {};
    /// 0, or the size of the blocks each followed by its MD5 in the data file.
    uint32 m_blockSize = 0;

    /// Decodes a wire record (k_HashEntrySize bytes).
    static HashEntry FromWire(const uint8* bytes);
};

/// The callback of repair downloads: blocking, 5 s idle time-out, a byte
/// range, the body appended to a string. It refuses a body longer than the
/// range and remembers the HTTP status.
class RepairCallback : public Quorvane::URL::DownloadCallback
{
public:
    RepairCallback();
    ~RepairCallback() override;
    RepairCallback(const RepairCallback&) = delete;
    RepairCallback& operator=(const RepairCallback&) = delete;

    unsigned int GetTimeout() override { return 5000; }
    std::pair<int64, int64> GetByteRange() override { return {m_rangeStart, m_rangeEnd}; }
    bool ShouldBlock() override { return true; }
    void GetHTTPStatusCode(int code) override { m_httpCode = code; }
    bool ReceivedData(const void* data, int length) override;
    void Completed(Status status) override;
    void SetByteRange(int64 start, int64 end);

    Status m_status = Failed;
    Quorvane::Lock::REvent m_event;
    std::string m_received;
    int64 m_rangeStart = -1;
    int64 m_rangeEnd = -1;
    int m_httpCode = 0;
};

/// Fetches length bytes at start of url. True only for a complete reply of
/// exactly the range (206, or 200 for a range that starts at 0); a server
/// that ignores the range and sends more is refused.
bool DownloadRepairFileByteRange(const char* url, long long start, long long length, std::string& out);

// ---------------------------------------------------------------------------
// Bad ranges

/// One bad byte range; a node of a binary search tree by raw offset.
class BadDataEntry
{
public:
    BadDataEntry(int64 rawOffset, int64 repairOffset, uint32 length, RepairDataType type, RepairStatus status,
                 BadDataEntry* parent);
    ~BadDataEntry();
    BadDataEntry(const BadDataEntry&) = delete;
    BadDataEntry& operator=(const BadDataEntry&) = delete;

    /// Adds a range below this node; an equal raw offset updates type and
    /// status and makes the entry pending again. Returns the entry.
    BadDataEntry* AddEntry(int64 rawOffset, int64 repairOffset, uint32 length, RepairDataType type,
                           RepairStatus status);
    /// The first entry in raw-offset order in [start, end] that is pending
    /// (any entry when any is set); null when none.
    BadDataEntry* GetIter(int64 startOnDisk, int64 endOnDisk, bool any);
    /// The next such entry after this one with raw offset <= end.
    BadDataEntry* NextMatch(int64 endOnDisk, bool any);
    /// type 0: raw offset - fileStart; type 1: -2; type 2: -3; else -1.
    int64 GetRelativeOffset(int64 fileStart) const;
    /// The repair offset for type 0, else 0.
    int64 GetRepairOffset() const;
    /// Clears pending; the entry's status when md5 is its bad MD5, else 0.
    RepairStatus UpdateEntry(const Quorvane::Util::Digest<16>& md5);
    /// The archive's own check of the range (a stored sector): its sector
    /// checksum and, for an enciphered file, the sector's key.
    void SetSectorCheck(uint32 checksum, bool encrypted, uint32 key);

    int64 m_rawOffset;
    int64 m_repairOffset;
    uint32 m_length;
    Quorvane::Util::Digest<16> m_badMD5;
    RepairStatus m_status;
    RepairDataType m_type;
    BadDataEntry* m_left = nullptr;
    BadDataEntry* m_right = nullptr;
    BadDataEntry* m_parent;
    bool m_pending = true;
    /// Sector checksum (0: none), cipher and key of the check.
    uint32 m_checksum = 0;
    bool m_encrypted = false;
    uint32 m_cipherKey = 0;

private:
    BadDataEntry* Next();
};

// ---------------------------------------------------------------------------
// The repairer of one archive

/// Lock order: an archive's mutex, then the repairers' lock (the list of
/// repairers, taken by reads that fail on disk, often under the archive's
/// mutex), then a repairer's own lock, then the repair cache's. Nothing is
/// done under a repairer's lock that takes an archive mutex: what a repair
/// needs of the archive's tables is read before the lock is taken.
class FileRepairer
{
public:
    /// Attaches to an open archive (holding a reference on it) with the host
    /// of the repair settings. cache: the cache to use, the process-wide one
    /// when null. While the repairer lives, reads of the archive's sectors
    /// that fail on disk are served from its repaired copies.
    explicit FileRepairer(HSARCHIVE archive, RepairMemoryCache* cache = nullptr);
    ~FileRepairer();
    FileRepairer(const FileRepairer&) = delete;
    FileRepairer& operator=(const FileRepairer&) = delete;

    /// False when the archive was not open.
    bool IsValid() const { return m_archive != nullptr; }
    /// Replaces the host (copied).
    void SetHost(const char* host);

    void MarkDataBad(uint32 blockIndex, int64 fileOffset, int64 repairOffset, uint32 length,
                     RepairDataType type, RepairStatus status);
    void MarkBlockHashTableBad() {}
    /// Marks the sectors that the file's repair error handler collected (the
    /// file must have been opened with SFILE_OPEN_REPAIR and read), each with
    /// its sector checksum. Returns the number of sectors marked.
    uint32 MarkBadSectors(const HSFILERecord* file);
    /// The name an enciphered file's key is made from (MarkBadSectors sets
    /// it): without it, ranges of such a file that no sector checksum covers
    /// cannot be checked and are not repaired.
    void SetFileName(uint32 blockIndex, const char* name);

    bool HasDataToRepair(uint32 blockIndex);
    bool IsSectorRepaired(uint32 blockIndex, uint32 sectorOffset, uint32 sectorLength);
    /// Repairs every pending range of the file; k_repairSucceeded, else the
    /// outcome of the range that failed (a RepairOutcome, or the range's own
    /// RepairStatus when the fetched bytes are its known-bad bytes).
    uint32 RepairBadData(uint32 blockIndex);

    /// The cached copy of the range at fileOffset, as the cache holds it.
    bool HasRepairData(uint32 blockIndex, int64 fileOffset, unsigned char* buffer, uint32& length);
    /// The repaired stored bytes of every marked range in [fileOffset,
    /// fileOffset + length), one after the other. A range that no sector
    /// checksum re-checks as it is read is served only once RepairBadData
    /// has checked it in this run.
    bool ReadRepairData(uint32 blockIndex, int64 fileOffset, uint32 length, unsigned char* buffer,
                        uint32& outLength);

    void GetOffsetsAndMD5(uint32 blockIndex, int64& start, int64& end, Quorvane::Util::Digest<16>& md5);
    int64 GetRawDiskOffset(uint32 blockIndex, int64 offset);

    bool GetRepairHashEntry(const Quorvane::Util::Digest<16>& md5, HashEntry& entry);
    bool GetRepairURL(char* url, int capacity, uint32& dataOffset, uint32& blockSize,
                      const Quorvane::Util::Digest<16>& md5);
    /// Fetches one range of the file's repair data into buffer; length is
    /// the buffer's size on entry and the bytes delivered on success.
    /// storedSize: the file's stored size (bounds its last block), or -1.
    /// It is looked up by the caller before the repairer's lock is taken.
    bool PerformRepair(RepairDataType type, Quorvane::Util::Digest<16>& md5, int64 offset,
                       unsigned char* buffer, uint32& length, int64 storedSize);
    static bool ValidateDataWithMD5s(const unsigned char* data, uint32 length, uint32 blockSize);

    bool m_cacheRefused = false;

private:
    /// A copy of a file's whole stored data that decodes to the file's MD5.
    struct WholeFile
    {
        bool m_tried = false;
        bool m_valid = false;
        bool m_fromInternet = false;
        std::vector<uint8> m_stored;
    };

    bool CheckRepairedBytes(const BadDataEntry& entry, const unsigned char* bytes, uint32 length) const;
    /// Whether stored decodes, through the archive's own sector handler, to
    /// the file's recorded MD5.
    bool DecodesToFileMD5(uint32 blockIndex, const System_SFile::BLOCKENTRY& entry,
                          const std::vector<uint8>& stored);
    /// Fills whole: the file's stored bytes from disk with every cached range
    /// laid over them, else a download of the whole stored file; valid only
    /// when the result decodes to the file's MD5.
    void PrepareWholeFile(uint32 blockIndex, int64 start, int64 end, Quorvane::Util::Digest<16>& md5,
                          WholeFile& whole);
    /// Where an entry's bytes lie in its file's stored data.
    static int64 StoredPosition(const BadDataEntry& entry, int64 fileStart);

    System_SFile::ARCHIVEREC* m_archive = nullptr;
    BadDataEntry* m_root = nullptr;
    Quorvane::Lock::RMutex m_lock;
    std::string m_host;
    RepairMemoryCache* m_cache;
    std::map<uint32, std::string> m_fileNames;
};

// ---------------------------------------------------------------------------
// The repair log "Logs/Repair.log" in the log folder of class 0 (the process
// directory unless the application moves its logs)

namespace RepairLog
{
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogStart(const char* md5text, long long offset, uint32 length);
void LogFail(const char* md5text, int status);
void LogSuccess(const char* md5text, bool fromInternet, long long offset, uint32 length);
void LogEndReport(uint32 a, uint32 b, uint32 c);
/// The log's name, relative to class 0's log folder.
const char* LogPath();
} // namespace RepairLog
} // namespace Quorvane::Repair

// ==========================================================================
// Adding, replacing and deleting files of writable archives, the calls on
// open write handles, and copying files between archives.
//
// A new file gets its name in the hash table and a block in the block table
// at once; its data gets a place in the archive only when its first bytes
// are written. A compressed file is cut into sectors that are compressed with
// the archive's compression list as they arrive; one compressed file at a
// time is appended per archive (other writers wait until it is complete).
// Nothing reaches the tables on disk before the archive is closed.
//
// A write handle is closed with SFileCloseFile; flush it first
// (SFileFlushFile) to learn whether the file was completed.

namespace Quorvane::Kavra
{
/// SFileCreateFile flags (the stack flags 0x424 pass to the file's stack).
constexpr uint32 KVA_ADD_REPLACE = 0x00000001u;
/// Create a plain disk file instead of an archive file.
constexpr uint32 KVA_ADD_DIRECT_TO_DISK = 0x00000002u;
/// SFileDeleteFile: the path may be looked up without an archive.
constexpr uint32 k_deleteWithoutArchive = 0x00000008u;
/// The stack-flag bits of an SFileCreateFile flag word.
constexpr uint32 k_createStackFlags = 0x00000424u;
/// SFileDeleteFile results.
constexpr int k_deleteFailed = 0;
constexpr int k_deletedFromArchive = 1;
constexpr int k_deletedFromDisk = 2;
/// Most bytes one copy step moves.
constexpr uint32 k_copyPieceSize = 0x20000u;
} // namespace Quorvane::Kavra

/// Creates name in a writable archive (with KVA_ADD_REPLACE replacing an
/// entry of the same name, locale and platform) and returns a write handle
/// for size bytes. Flags: KVA_ADD_REPLACE, KVA_COMPRESSED_SCOMP,
/// KVA_FILE_SINGLESECTOR, the encryption bits (k_blockEncrypted,
/// k_blockFixKey; compressed files only), KVA_FILE_METADATA_MASK and
/// KVA_ADD_DIRECT_TO_DISK. In a folder opened as an archive the file is a
/// disk file below the folder; names that would leave the folder are refused.
bool SFileCreateFile(HSARCHIVE archive, const char* name, Quorvane::uint32 size, Quorvane::uint32 flags,
                     HSFILERecord** file);
/// Creates the folders of an absolute path and a new disk file there.
bool SFileCreateFileDirectToFileSystem(const char* path, Quorvane::uint32 flags, HSFILERecord** file);
/// Deletes path from the archive that holds it (null archive with
/// k_deleteWithoutArchive: any). Returns k_deletedFromArchive,
/// k_deletedFromDisk or k_deleteFailed with the reason in the last error.
int SFileDeleteFile(HSARCHIVE archive, const char* path, Quorvane::uint32 flags);
/// Writes a delete marker: the name is deleted for the archives below.
bool SFileCreateDeleteMarker(HSARCHIVE archive, const char* path);
/// Whether the lookup of path ends at a delete marker.
bool SFileFileIsDeleted(HSARCHIVE archive, const char* path, Quorvane::uint32 flags);
/// Whether the archive's tables agree with each other: hash entries point at
/// blocks, blocks lie in order inside the archive, the listfile is readable.
bool SFileCheckArchiveTables(HSARCHIVE archive);
/// A write-only stream that turns the bytes written to it into the stored
/// form of an archive file (not entered in the archive).
bool SFileOpenKavraCompressor(HSARCHIVE archive, Quorvane::uint32 size, Quorvane::uint32 flags,
                              HSFILERecord** file);

/// Writes count bytes at the handle's cursor and advances it.
bool SFileWriteFile(HSFILERecord* file, const void* data, Quorvane::uint32 count);
/// Completes the file; true for a null handle.
bool SFileFlushFile(HSFILERecord* file);
bool SFileSetFileSize(HSFILERecord* file, Quorvane::int64 size);
bool SFileSetFileTime(HSFILERecord* file, Quorvane::uint64 time);

/// Puts an open file into target under name: the stored bytes unchanged
/// when both archives store files alike, else decompressed and compressed
/// again by the target's rules. With start > 0 the target holds the source's
/// bytes from start on.
bool SFileCopyFile(HSFILERecord* source, HSARCHIVE target, const char* name, Quorvane::uint32 flags,
                   Quorvane::int64 start);
/// The raw copy alone; false when it does not apply or failed.
bool SFileCopyFileInternal(HSFILERecord* source, HSARCHIVE target, const char* name, Quorvane::uint32 flags,
                           Quorvane::int64 start);
/// Whether the stored bytes of source can be copied into target unchanged.
bool SFileCanCopyFast(HSFILERecord* source, HSARCHIVE target, Quorvane::uint32 flags, Quorvane::int64 start);
