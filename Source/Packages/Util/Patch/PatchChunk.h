// Private to the patch library: little-endian field reads, the chunk walk of
// the chunked form and the pieces the apply files share.
#pragma once

#include "Quorvane/Util/Patch/Patch.h"

#include <cstring>

namespace System_Patch
{
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;
using namespace Quorvane::Patch;

inline uint32 ReadLE32(const uint8* bytes)
{
    return static_cast<uint32>(bytes[0]) | (static_cast<uint32>(bytes[1]) << 8) |
           (static_cast<uint32>(bytes[2]) << 16) | (static_cast<uint32>(bytes[3]) << 24);
}

inline void Parse(const uint8* bytes, Chunk& chunk)
{
    chunk.m_tag = ReadLE32(bytes);
    chunk.m_size = ReadLE32(bytes + 4);
}

inline void Parse(const uint8* bytes, PatchChunk& chunk)
{
    chunk.m_tag = ReadLE32(bytes);
    chunk.m_patchSize = ReadLE32(bytes + 4);
    chunk.m_sourceSize = ReadLE32(bytes + 8);
    chunk.m_destSize = ReadLE32(bytes + 12);
}

inline void Parse(const uint8* bytes, MD5Chunk& chunk)
{
    chunk.m_tag = ReadLE32(bytes);
    chunk.m_size = ReadLE32(bytes + 4);
    std::memcpy(chunk.m_sourceMD5.Data(), bytes + 8, 16);
    std::memcpy(chunk.m_destMD5.Data(), bytes + 24, 16);
}

inline void Parse(const uint8* bytes, TransformChunk& chunk)
{
    chunk.m_tag = ReadLE32(bytes);
    chunk.m_size = ReadLE32(bytes + 4);
    chunk.m_type = ReadLE32(bytes + 8);
    chunk.m_data = nullptr;
    chunk.m_dataSize = 0;
}

/// Walks the chunks of a stream (anything with ReadP (offset, destination,
/// length) that fails past its end). Positions are 64-bit and only grow, by at
/// least one chunk header per step, so a walk over damaged sizes always ends.
template <class Stream> class PatchStream
{
public:
    explicit PatchStream(Stream& stream) : m_stream(stream) {}

    /// From position, finds the chunk tagged tag and leaves position at it.
    /// A "PTCH" chunk is stepped over by its 16 bytes (its size field is the
    /// whole patch's); any other chunk by its size, which must cover at least
    /// its own header.
    bool Search(uint32 tag, uint64& position)
    {
        for (;;)
        {
            uint8 bytes[Chunk::k_bytes];
            if (!m_stream.ReadP(position, bytes, sizeof(bytes)))
            {
                return false;
            }
            Chunk header;
            Parse(bytes, header);
            if (header.m_tag == tag)
            {
                return true;
            }
            if (header.m_tag == k_tagPTCH)
            {
                position += PatchChunk::k_bytes;
            }
            else if (header.m_size < Chunk::k_bytes)
            {
                return false;
            }
            else
            {
                position += header.m_size;
            }
        }
    }

    /// Searches for the record's chunk from position and reads its fields.
    template <class Record> bool FindChunk(uint64& position, Record& record)
    {
        return Search(Record::k_tag, position) && ReadAt(position, record);
    }

    /// Searches for the record's chunk from the start and reads its fields.
    template <class Record> bool ReadChunk(Record& record, uint64* position = nullptr)
    {
        uint64 at = 0;
        if (!FindChunk(at, record))
        {
            return false;
        }
        if (position != nullptr)
        {
            *position = at;
        }
        return true;
    }

    /// Reads the record's fields at position; false when they lie past the end.
    template <class Record> bool ReadAt(uint64 position, Record& record)
    {
        uint8 bytes[Record::k_bytes];
        if (!m_stream.ReadP(position, bytes, sizeof(bytes)))
        {
            return false;
        }
        Parse(bytes, record);
        return true;
    }

private:
    Stream& m_stream;
};

/// Decodes a run-length packed BSDIFF40 patch whose runs start at runs and
/// applies it. Shared by the chunked and the legacy form, which differ only in
/// how the raw length is stored.
bool ApplyRunLengthPacked(const uint8* runs, unsigned long runsSize, unsigned long rawLength,
                          void* destination, unsigned long destSize, const void* source,
                          unsigned long sourceSize);

/// Pushes the Courgette refusal onto the calling thread's error stack.
void RefuseCourgette();
} // namespace System_Patch
