// Archives that hold files stored as patches (delta files), for the tests of
// the metadata and delta layers: patches made with Debian's bsdiff and put in
// this system's patch forms, the 28-byte metadata header, and archives laid
// out by the fixture writer with delta files among their files.
#pragma once

#include "Support/KvaFixtureWriter.h"

#include <optional>

namespace QuorvaneTest::Kva
{
/// The forms a patch is stored in.
enum class PatchForm
{
    /// "PTCH", "MD5_", "XFRM" with a BSDIFF40 patch.
    chunkedBSDP,
    /// The same, the BSDIFF40 patch packed with the run-length code.
    chunkedBSD0,
    /// The legacy 24-byte header with a BSDIFF40 patch (no MD5 chunk).
    legacyBSDP,
};

/// A patch from source to target, made by Debian's bsdiff and converted to
/// this system's BSDIFF40 layout; empty when the tool fails.
Bytes MakePatch(const Bytes& source, const Bytes& target, PatchForm form);
/// A chunked patch around BSDIFF40 data, with the digests of source and target.
Bytes MakeChunkedPatch(const char (&type)[5], const Bytes& data, const Bytes& source, const Bytes& target);

Quorvane::Util::Digest<16> MD5Of(const Bytes& bytes);

/// The fields of a metadata header, as good ones by default.
struct MetadataFields
{
    Quorvane::uint8 headerSize = 28;
    Quorvane::uint8 version = 0;
    Quorvane::uint32 extendedFlags = 0x80000000u;
    Quorvane::uint32 dataSize = 0;
    Quorvane::Util::Digest<16> dataMD5;
};
Bytes MetadataHeader(const MetadataFields& fields);

/// A delta file of a fixture archive.
struct DeltaFile
{
    std::string name;
    Bytes patch;
    /// Size and MD5 of the file the patch rebuilds (the block entry's).
    Quorvane::uint32 targetSize = 0;
    Quorvane::Util::Digest<16> targetMD5;
    /// Storage of the patch: 0 plain, KVA_COMPRESSED_SCOMP sectored, with
    /// KVA_FILE_SINGLESECTOR one unit. k_blockDeltaMetadata is always added.
    Quorvane::uint32 flags = 0;
    /// A header to store instead of the good one.
    std::optional<Bytes> header;
};

/// The delta file that rebuilds target from source with a patch of the form.
DeltaFile MakeDelta(const std::string& name, const Bytes& source, const Bytes& target, PatchForm form,
                    Quorvane::uint32 flags);

/// A plain file with its MD5 for "(attributes)", as a base is looked up by
/// it (its archive needs the KVA_ATTRIB_MD5 column).
FileSpec BaseFile(const std::string& name, const Bytes& data, Quorvane::uint32 flags = 0);

/// Lays out spec with the delta files after its own files (spec.files first,
/// then the deltas, in order; Built's per-file vectors follow that order).
/// "(attributes)" gets the MD5 and delta columns.
Built BuildWithDeltas(ArchiveSpec spec, const std::vector<DeltaFile>& deltas);

/// The stored form the fixture writer gives data under flags (what follows
/// the header of a delta file).
Bytes StoredForm(const Bytes& data, Quorvane::uint32 flags, Quorvane::uint16 sectorShift);
} // namespace QuorvaneTest::Kva
