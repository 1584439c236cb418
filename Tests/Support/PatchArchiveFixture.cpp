// Delta-file archives for tests.
#include "Support/PatchArchiveFixture.h"

#include "Packages/Util/Patch/PatchTestSupport.h"

#include <cstring>

namespace QuorvaneTest::Kva
{
using namespace Quorvane;
using namespace Quorvane::Kavra;

Util::Digest<16> MD5Of(const Bytes& bytes)
{
    Util::Digest<16> digest;
    Util::MD5::Hash(digest, bytes.data(), static_cast<unsigned int>(bytes.size()));
    return digest;
}

// The type is four letters and the closing zero, so a tag of another length does not compile.
Bytes MakeChunkedPatch(const char (&type)[5], const Bytes& data, const Bytes& source, const Bytes& target)
{
    return PatchTest::MakeChunked(type, data, source, target);
}

Bytes MakePatch(const Bytes& source, const Bytes& target, PatchForm form)
{
    PatchTest::TempDir dir;
    // The steps run in order and stop at the first that fails. That failure, like each later one,
    // gives an empty patch rather than an exception, so callers can tell by the empty result.
    if (dir.Path().empty() || !PatchTest::WriteFile(dir / "old", source) ||
        !PatchTest::WriteFile(dir / "new", target) ||
        !PatchTest::RunTool(
            {"bsdiff", (dir / "old").string(), (dir / "new").string(), (dir / "patch").string()}))
        return {};
    const std::optional<Bytes> debian = PatchTest::ReadFile(dir / "patch");
    if (!debian)
        return {};
    const std::optional<Bytes> bsdiff = PatchTest::ConvertDebianPatch(*debian);
    if (!bsdiff)
        return {};
    // All forms wrap the same converted patch. BSD0 packs it with run lengths first, and the
    // legacy form is given only the target's size, not its contents.
    switch (form)
    {
    case PatchForm::chunkedBSDP:
        return PatchTest::MakeChunked("BSDP", *bsdiff, source, target);
    case PatchForm::chunkedBSD0:
        return PatchTest::MakeChunked(
            "BSD0", PatchTest::PackRunLength(*bsdiff, static_cast<uint32>(bsdiff->size())), source, target);
    case PatchForm::legacyBSDP:
        return PatchTest::MakeLegacy(2, *bsdiff, source, static_cast<uint32>(target.size()));
    }
    return {};
}

// Always 28 bytes, 4 + 4 + 4 + 16, whatever headerSize says, so a test can state a wrong size
// without moving the fields.
Bytes MetadataHeader(const MetadataFields& fields)
{
    Bytes out;
    out.push_back(fields.headerSize);
    out.push_back(0);
    out.push_back(fields.version);
    out.push_back(0);
    PatchTest::PutLE32(out, fields.extendedFlags);
    PatchTest::PutLE32(out, fields.dataSize);
    out.insert(out.end(), fields.dataMD5.Data(), fields.dataMD5.Data() + 16);
    return out;
}

DeltaFile MakeDelta(const std::string& name, const Bytes& source, const Bytes& target, PatchForm form,
                    uint32 flags)
{
    DeltaFile delta;
    delta.name = name;
    delta.patch = MakePatch(source, target, form);
    // Size and digest describe the file after patching, not the patch. BuildWithDeltas puts them
    // in the block entry and the attributes.
    delta.targetSize = static_cast<uint32>(target.size());
    delta.targetMD5 = MD5Of(target);
    delta.flags = flags;
    return delta;
}

FileSpec BaseFile(const std::string& name, const Bytes& data, uint32 flags)
{
    FileSpec file = MakeFile(name, data, flags);
    // The digest reaches the archive only when the spec asks for the MD5 column, which
    // BuildWithDeltas always does.
    file.md5 = MD5Of(data);
    return file;
}

Bytes StoredForm(const Bytes& data, uint32 flags, uint16 sectorShift)
{
    // The writer's own stored form of the data as the only file of an archive.
    ArchiveSpec one;
    one.sectorShift = sectorShift;
    // Without a listfile the data is the only block, and its recorded position and stored size
    // mark the bytes to cut out.
    one.listfile = false;
    one.files = {MakeFile("stored", data, flags)};
    const Built built = Build(one);
    const auto begin = built.bytes.begin() + static_cast<std::ptrdiff_t>(built.dataPosition[0]);
    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(built.storedSize[0]));
}

// Each delta is first built as a plain file holding metadata and the stored patch, then its block
// entry is rewritten. That goes through ReadBlockTable, so the spec must not have its tables
// compressed.
Built BuildWithDeltas(ArchiveSpec spec, const std::vector<DeltaFile>& deltas)
{
    const size_t first = spec.files.size();
    for (const DeltaFile& delta : deltas)
    {
        MetadataFields fields;
        // Length and digest are those of the patch before it is compressed. A header given in the
        // delta replaces this one whole, which lets tests supply a damaged one.
        fields.dataSize = static_cast<uint32>(delta.patch.size());
        fields.dataMD5 = MD5Of(delta.patch);
        Bytes stored = delta.header ? *delta.header : MetadataHeader(fields);
        const Bytes patch = StoredForm(delta.patch, delta.flags, spec.sectorShift);
        stored.insert(stored.end(), patch.begin(), patch.end());
        // Stored plain here; the block entry gets the real flags below.
        FileSpec file = MakeFile(delta.name, stored, 0);
        file.md5 = delta.targetMD5;
        file.isDelta = true;
        spec.files.push_back(file);
    }
    spec.attributes |= KVA_ATTRIB_MD5 | KVA_ATTRIB_DELTA;
    Built built = Build(spec);
    std::vector<System_SFile::BLOCKENTRYFILE> blocks = ReadBlockTable(built);
    for (size_t i = 0; i < deltas.size(); ++i)
    {
        // The deltas were added behind the spec's own files, so delta i is file first + i. The
        // stored size stays as built, metadata included, while the file size becomes that of the
        // patched result.
        System_SFile::BLOCKENTRYFILE& block = blocks[built.blockIndex[first + i]];
        block.flags |= deltas[i].flags | k_blockDeltaMetadata;
        block.fileSize = deltas[i].targetSize;
    }
    WriteBlockTable(built, blocks);
    return built;
}
} // namespace QuorvaneTest::Kva
