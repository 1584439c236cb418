// Zero-run codec of the sector compressor.
//
// Format: the decoded size as 32-bit big-endian, then control bytes, each
// followed by its data. Control 0x80-0xFF: a literal of (control & 0x7F) + 1
// bytes that follow. Control 0x00-0x7F: control + 3 zero bytes, no data. Every
// run is cut to the bytes still missing from the decoded size, and a cut
// literal consumes only the bytes it copies; the encoder relies on that cut at
// the end of a block.

#include "Packages/Kavra/SCompCodecs.h"

#include "Quorvane/Debug.h"

#include <algorithm>
#include <cstring>

namespace System_SComp
{
namespace
{
constexpr uint32 k_sizeBytes = 4;
constexpr uint32 k_minimumZeroRun = 3;
constexpr uint32 k_longestZeroRun = 130;
constexpr uint32 k_longestLiteral = 128;
constexpr uint8 k_literalFlag = 0x80;

/// Output that must stay strictly below its capacity; a write that would not
/// fit is refused and the encoder gives up.
class Output
{
public:
    Output(uint8* out, uint32 capacity) : m_out(out), m_capacity(capacity) {}

    bool Put(uint8 byte) { return Put(&byte, 1); }
    bool Put(const uint8* bytes, uint32 count)
    {
        if (count >= m_capacity - m_size)
        {
            return false;
        }
        std::memcpy(m_out + m_size, bytes, count);
        m_size += count;
        return true;
    }
    uint32 Size() const { return m_size; }

private:
    uint8* m_out;
    uint32 m_capacity;
    uint32 m_size = 0;
};

bool PutLiteral(Output& output, const uint8* bytes, uint32 length)
{
    while (length > k_longestLiteral + 1)
    {
        if (!output.Put(0xFF) || !output.Put(bytes, k_longestLiteral))
        {
            return false;
        }
        bytes += k_longestLiteral;
        length -= k_longestLiteral;
    }
    if (length == k_longestLiteral + 1)
    {
        // 129 bytes do not fit in one literal: 1 + 128.
        if (!output.Put(k_literalFlag) || !output.Put(bytes, 1) || !output.Put(0xFF) ||
            !output.Put(bytes + 1, k_longestLiteral))
        {
            return false;
        }
        return true;
    }
    if (length != 0)
    {
        return output.Put(static_cast<uint8>((length - 1) | k_literalFlag)) && output.Put(bytes, length);
    }
    return true;
}

bool PutZeroRun(Output& output, uint32 zeros)
{
    while (zeros > k_longestZeroRun + k_minimumZeroRun)
    {
        if (!output.Put(static_cast<uint8>(k_longestZeroRun - k_minimumZeroRun)))
        {
            return false;
        }
        zeros -= k_longestZeroRun;
    }
    if (zeros > k_longestZeroRun)
    {
        // 131 to 133 zeros: a shortest run first leaves 128 to 130 for one run.
        if (!output.Put(0x00))
        {
            return false;
        }
        zeros -= k_minimumZeroRun;
    }
    if (zeros >= k_minimumZeroRun)
    {
        return output.Put(static_cast<uint8>(zeros - k_minimumZeroRun));
    }
    return true;
}
} // namespace

void RLEZeroCompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize, uint8)
{
    const uint32 capacity = *outSize;
    if (capacity <= k_sizeBytes)
    {
        return;
    }
    Output output(out, capacity);
    const uint8 header[k_sizeBytes] = {static_cast<uint8>(inSize >> 24), static_cast<uint8>(inSize >> 16),
                                       static_cast<uint8>(inSize >> 8), static_cast<uint8>(inSize)};
    if (!output.Put(header, k_sizeBytes))
    {
        return;
    }

    uint32 position = 0;
    while (inSize - position > k_minimumZeroRun)
    {
        // Collect a literal up to the next run of at least three zeros; shorter
        // runs of zeros inside it stay part of the literal.
        uint32 scan = position;
        uint32 zeros = 0;
        while (scan < inSize)
        {
            if (in[scan] == 0)
            {
                ++zeros;
            }
            else if (zeros >= k_minimumZeroRun)
            {
                break;
            }
            else
            {
                zeros = 0;
            }
            ++scan;
        }
        const uint32 literalEnd = scan - zeros;
        if (!PutLiteral(output, in + position, literalEnd - position))
        {
            return;
        }
        if (zeros >= k_minimumZeroRun)
        {
            if (!PutZeroRun(output, zeros))
            {
                return;
            }
            position = scan;
        }
        else
        {
            position = literalEnd; // fewer than three zeros at the end stay pending
        }
    }

    // One to three bytes left: a longest run of either kind, cut by the decoder.
    const uint32 left = inSize - position;
    if (left != 0)
    {
        const bool allZero = std::all_of(in + position, in + inSize, [](uint8 byte) { return byte == 0; });
        if (allZero)
        {
            if (!output.Put(static_cast<uint8>(k_longestZeroRun - k_minimumZeroRun)))
            {
                return;
            }
        }
        else if (!output.Put(0xFF) || !output.Put(in + position, left))
        {
            return;
        }
    }
    QVN_ASSERTM(output.Size() < capacity, "finalsize = %d", static_cast<int>(output.Size()));
    *outSize = output.Size();
}

bool RLEZeroDecompress(uint8* out, uint32* outSize, const uint8* in, uint32 inSize)
{
    if (inSize <= k_sizeBytes)
    {
        return false;
    }
    const uint32 size = (uint32{in[0]} << 24) | (uint32{in[1]} << 16) | (uint32{in[2]} << 8) | in[3];
    if (size > *outSize)
    {
        return false;
    }
    uint32 position = k_sizeBytes;
    uint32 produced = 0;
    // Once the block is complete, further controls would be cut to nothing.
    while (position < inSize && produced < size)
    {
        const uint8 control = in[position++];
        const uint32 missing = size - produced;
        if ((control & k_literalFlag) != 0)
        {
            const uint32 run = std::min<uint32>((control & 0x7F) + 1u, missing);
            if (run > inSize - position)
            {
                return false; // the literal's bytes are cut off
            }
            std::memcpy(out + produced, in + position, run);
            position += run;
            produced += run;
        }
        else
        {
            const uint32 run = std::min<uint32>(control + k_minimumZeroRun, missing);
            std::memset(out + produced, 0, run);
            produced += run;
        }
    }
    if (produced != size)
    {
        return false; // the stream ended before the block was complete
    }
    *outSize = size;
    return true;
}
} // namespace System_SComp
