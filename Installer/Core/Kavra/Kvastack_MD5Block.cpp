// The MD5 block layer of the installer's build: in an archive whose header
// declares a raw chunk size C > 0, every stored file is followed by one MD5
// per C-byte block of its D stored bytes (the last block shorter), and every
// read of those bytes is checked block by block.
//
// The layer is the whole stack of a record of its own. The file's sector
// handler reads its stored bytes from that record at file-relative positions
// instead of from the container, so the decompression and deciphering above
// see only bytes that matched their digests. A block that does not match goes
// to the file's error handler, which may read it and its digest again (repair
// on demand); a block that stays wrong fails the read. Reads are bounded to
// the D stored bytes: no request reaches into the digests behind them.
//
// Files are digested when their writer has put the last stored byte: the
// digests are computed from the stored bytes and written right after them,
// inside the room the file's placement counted for them.
#include "KvaRepairOnDemand.h"
#include "Packages/Kavra/IOHandler.h"
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Util/Crypto.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace System_Kavra
{
using namespace Quorvane::Kavra;

/// The layer's state, owned by its record.
struct MD5BlockData
{
    /// The archive's container and the file's first stored byte in it (F).
    HSFILERecord container;
    int64 start = 0;
    /// C, D and N = ceil(D / C).
    uint32 blockSize = 0;
    int64 dataSize = 0;
    uint32 blockCount = 0;
    /// The N digests, read on first use and dropped after a rejected block.
    std::vector<uint8> table;
    bool tableLoaded = false;
    /// One block, for the partly requested blocks at either end of a read.
    std::vector<uint8> scratch;
    /// The block the scratch buffer holds already checked, or -1: small
    /// reads in a row within one block hash it once, not once per read.
    int64 scratchBlock = -1;
    /// The file the layer checks: its error handler repairs.
    KvaHandleRecord* file = nullptr;
};

namespace
{
/// A block is handed to the error handler at most this many times.
constexpr int k_repairAttempts = 3;

uint32 RawChunkSize(const System_SFile::ARCHIVEREC* archive)
{
    return archive != nullptr && archive->m_header.version >= 3 ? archive->m_headerExtension.rawChunkSize : 0;
}

bool ReadBelow(MD5BlockData& state, void* buffer, int64 position, uint32 size)
{
    uint32 done = 0;
    return size == 0 ||
           (ReadFile(state.container, buffer, state.start + position, size, &done) && done == size);
}

bool LoadTable(MD5BlockData& state)
{
    if (state.tableLoaded)
        return true;
    state.table.assign(16ull * state.blockCount, 0);
    if (!ReadBelow(state, state.table.data(), state.dataSize, static_cast<uint32>(state.table.size())))
        return false;
    state.tableLoaded = true;
    return true;
}

bool Matches(const uint8* bytes, uint32 count, const uint8* digest)
{
    Quorvane::Util::Digest<16> actual;
    Quorvane::Util::MD5::Hash(actual, bytes, count);
    return std::memcmp(actual.Data(), digest, 16) == 0;
}

/// Block index holds count bytes at bytes: checked against its digest, and
/// handed to the error handler while it does not match.
bool CheckBlock(MD5BlockData& state, uint32 index, uint8* bytes, uint32 count)
{
    uint8* digest = state.table.data() + 16ull * index;
    if (Matches(bytes, count, digest))
        return true;
    KvaErrorHandler* errors = state.file != nullptr ? state.file->m_errorHandler : nullptr;
    for (int attempt = 0; attempt < k_repairAttempts && errors != nullptr; ++attempt)
    {
        if (!errors->HandleMD5BlockError(state.file, bytes, state.dataSize, index, state.blockSize, count,
                                         digest))
            continue;
        if (Matches(bytes, count, digest))
            return true;
    }
    return false;
}

/// Reads the whole block index into the scratch buffer and checks it.
bool ReadBlockToScratch(MD5BlockData& state, uint32 index, uint32& count)
{
    const int64 first = static_cast<int64>(index) * state.blockSize;
    count = static_cast<uint32>(std::min<int64>(state.blockSize, state.dataSize - first));
    if (state.scratchBlock == index)
        return true;
    state.scratchBlock = -1;
    state.scratch.resize(state.blockSize);
    if (!ReadBelow(state, state.scratch.data(), first, count) ||
        !CheckBlock(state, index, state.scratch.data(), count))
        return false;
    state.scratchBlock = index;
    return true;
}

/// Reads size checked bytes at a file-relative position into buffer.
bool ReadChecked(MD5BlockData& state, uint8* buffer, int64 position, uint32 size)
{
    if (position < 0 || position > state.dataSize || size > state.dataSize - position)
        return false;
    if (size == 0)
        return true;
    if (!LoadTable(state))
        return false;
    const int64 c = state.blockSize;
    const int64 end = position + size;
    const uint32 firstBlock = static_cast<uint32>(position / c);
    const uint32 lastBlock = static_cast<uint32>((end - 1) / c);
    // Whole blocks of the request go straight into the caller's buffer; the
    // blocks it covers only in part are read whole into the scratch buffer.
    uint32 fullFirst = firstBlock;
    uint32 fullEnd = lastBlock + 1;
    auto blockEnd = [&](uint32 b) { return std::min<int64>((b + 1) * c, state.dataSize); };
    if (position % c != 0)
        ++fullFirst;
    if (blockEnd(lastBlock) != end && fullEnd > fullFirst)
        --fullEnd;
    bool ok = true;
    if (fullFirst != firstBlock || (fullEnd <= firstBlock))
    {
        uint32 count = 0;
        ok = ReadBlockToScratch(state, firstBlock, count);
        if (ok)
        {
            const int64 from = position - static_cast<int64>(firstBlock) * c;
            const int64 take = std::min<int64>(count - from, size);
            std::memcpy(buffer, state.scratch.data() + from, static_cast<size_t>(take));
        }
    }
    if (ok && fullEnd > fullFirst)
    {
        const int64 spanStart = static_cast<int64>(fullFirst) * c;
        const int64 spanEnd = blockEnd(fullEnd - 1);
        uint8* at = buffer + (spanStart - position);
        ok = ReadBelow(state, at, spanStart, static_cast<uint32>(spanEnd - spanStart));
        for (uint32 b = fullFirst; ok && b < fullEnd; ++b)
        {
            const int64 blockStart = static_cast<int64>(b) * c;
            ok = CheckBlock(state, b, buffer + (blockStart - position),
                            static_cast<uint32>(blockEnd(b) - blockStart));
        }
    }
    if (ok && lastBlock != firstBlock && fullEnd <= lastBlock)
    {
        uint32 count = 0;
        ok = ReadBlockToScratch(state, lastBlock, count);
        if (ok)
        {
            const int64 blockStart = static_cast<int64>(lastBlock) * c;
            std::memcpy(buffer + (blockStart - position), state.scratch.data(),
                        static_cast<size_t>(end - blockStart));
        }
    }
    if (!ok)
    {
        // Read again from the device next time: a repair may be under way.
        state.tableLoaded = false;
        state.table.clear();
        state.scratchBlock = -1;
    }
    return ok;
}

bool md5block_read(Kvasystem*, KvaParams* params)
{
    auto* state = params->record->m_md5BlockData;
    const int32 size = params->size;
    params->size = 0;
    if (state == nullptr || size < 0 || (params->buffer == nullptr && size > 0))
        return false;
    if (!ReadChecked(*state, static_cast<uint8*>(params->buffer), params->position,
                     static_cast<uint32>(size)))
        return false;
    params->size = size;
    return true;
}

bool md5block_close(Kvasystem*, KvaParams* params)
{
    delete params->record->m_md5BlockData;
    params->record->m_md5BlockData = nullptr;
    return true;
}

/// The layer's stack: it reads; every other operation fails (nothing of the
/// container's size, position or writing is this record's business).
Kvasystem s_md5blockstack = {KVA_STACK_MD5BLOCK,
                             nullptr,
                             nullptr,
                             md5block_close,
                             md5block_read,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr};

bool IsStoredFile(const KvaHandleRecord* record)
{
    return record->m_index < KvaHandleRecord::k_indexUserData;
}
} // namespace

KvaErrorHandler* ConstructOwnErrorHandler(void* storage, size_t size, KvaHandleRecord* record,
                                          uint32 openFlags)
{
    // The repair server's handler stays the library's.
    if (storage == nullptr || size < sizeof(KvaRepairOnDemandErrorHandler) || record == nullptr ||
        RawChunkSize(record->m_archive) == 0 || (openFlags & SFILE_OPEN_REPAIR) != 0)
        return nullptr;
    return new (storage) KvaRepairOnDemandErrorHandler();
}

bool OpenFileStack(const HSFILERecord& handle, uint32 openFlags)
{
    KvaHandleRecord* record = handle.Get();
    if (record == nullptr)
        return false;
    System_SFile::ARCHIVEREC* archive = record->m_archive;
    const uint32 chunk = RawChunkSize(archive);
    const System_SFile::BLOCKENTRY& entry = record->m_blockEntry;
    const int64 dataSize = entry.storedSize > 0 ? entry.storedSize : entry.fileSize;
    // Files with per-file metadata and files opened for writing are read
    // and written as they are; the digests of rewritten files are made anew.
    if (chunk == 0 || archive->m_file == nullptr || !*archive->m_file || record->m_handler == nullptr ||
        !IsStoredFile(record) || (entry.flags & KVA_FILE_METADATA_MASK) != 0 ||
        (openFlags & SFILE_OPEN_WRITE) != 0 || dataSize <= 0 || entry.offset < 0)
        return true;
    const uint64 blocks = (static_cast<uint64>(dataSize) + chunk - 1) / chunk;
    if (16 * blocks > std::numeric_limits<uint32>::max())
        return false;
    KvaHandleRecord* layer = GetPrealloc();
    if (layer == nullptr)
        return false;
    auto* state = new MD5BlockData;
    state->container = *archive->m_file;
    state->start = entry.offset;
    state->blockSize = chunk;
    state->dataSize = dataSize;
    state->blockCount = static_cast<uint32>(blocks);
    state->file = record;
    layer->m_stack = &s_md5blockstack;
    layer->m_md5BlockData = state;
    record->m_md5BlockData = state;
    // The handler holds the layer's record from now on; its last reference
    // closes the layer and frees the state.
    record->m_handler->SetContainer(HSFILERecord(layer), 0);
    return true;
}

int64 WriteStoredFileTrailer(KvaHandleRecord* record, int64 position, int64 storedSize)
{
    System_SFile::ARCHIVEREC* archive = record != nullptr ? record->m_archive : nullptr;
    const uint32 chunk = RawChunkSize(archive);
    if (chunk == 0 || storedSize <= 0 || !IsStoredFile(record) ||
        (record->m_blockEntry.flags & KVA_FILE_METADATA_MASK) != 0)
        return 0;
    if (position < 0)
        return -1;
    std::vector<uint8> block(chunk);
    std::vector<uint8> digests;
    digests.reserve(static_cast<size_t>((storedSize + chunk - 1) / chunk * 16));
    for (int64 at = 0; at < storedSize; at += chunk)
    {
        const uint32 count = static_cast<uint32>(std::min<int64>(chunk, storedSize - at));
        if (!archive->ReadContainer(position + at, block.data(), count))
            return -1;
        Quorvane::Util::Digest<16> digest;
        Quorvane::Util::MD5::Hash(digest, block.data(), count);
        digests.insert(digests.end(), digest.Data(), digest.Data() + 16);
    }
    if (digests.size() > std::numeric_limits<uint32>::max() ||
        !archive->WriteContainer(position + storedSize, digests.data(), static_cast<uint32>(digests.size())))
        return -1;
    return static_cast<int64>(digests.size());
}
} // namespace System_Kavra
