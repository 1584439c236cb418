// Fuzz target of the PKWARE DCL decoder. Input: the output capacity as 16-bit
// little-endian, then the stream. The bounded memory sink must never pass its
// capacity, and a stream handed over in small pieces must decode exactly as
// the whole stream does.

#include "Packages/Kavra/PkwareDcl.h"
#include "Packages/Kavra/SCompCodecs.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
/// Larger outputs are cut off: a hostile stream may expand a long way.
constexpr size_t k_outputLimit = size_t{1} << 20;

struct Pieces
{
    const unsigned char* m_data;
    size_t m_size;
    size_t m_position;
    size_t m_piece;
};

unsigned int ReadPieces(void* how, const unsigned char** piece)
{
    auto* source = static_cast<Pieces*>(how);
    size_t count = source->m_size - source->m_position;
    if (count > source->m_piece)
    {
        count = source->m_piece;
    }
    *piece = source->m_data + source->m_position;
    source->m_position += count;
    return static_cast<unsigned int>(count);
}

int Collect(void* how, unsigned char* bytes, unsigned int count)
{
    auto* out = static_cast<std::vector<unsigned char>*>(how);
    if (count > 4096 || out->size() + count > k_outputLimit)
    {
        return 1;
    }
    out->insert(out->end(), bytes, bytes + count);
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size - 2 > 0xFFFFFFFFu)
    {
        return 0;
    }
    const Quorvane::uint32 capacity =
        static_cast<Quorvane::uint32>(data[0]) | (static_cast<Quorvane::uint32>(data[1]) << 8);
    const unsigned char* stream = data + 2;
    const size_t streamSize = size - 2;

    auto out = std::make_unique<Quorvane::uint8[]>(capacity == 0 ? 1 : capacity);
    Quorvane::uint32 outSize = capacity;
    const bool ok = System_SComp::PkwareDecompress(out.get(), &outSize, stream,
                                                   static_cast<Quorvane::uint32>(streamSize));
    if (ok && outSize > capacity)
    {
        __builtin_trap();
    }

    std::vector<unsigned char> whole;
    Pieces all = {stream, streamSize, 0, streamSize};
    const int wholeResult = System_SComp::blast(ReadPieces, &all, Collect, &whole);
    std::vector<unsigned char> piecewise;
    Pieces small = {stream, streamSize, 0, size_t{1} + data[0] % 7u};
    const int piecewiseResult = System_SComp::blast(ReadPieces, &small, Collect, &piecewise);
    if (wholeResult != piecewiseResult || whole != piecewise || wholeResult < -3 || wholeResult > 2)
    {
        __builtin_trap();
    }
    if (ok && (wholeResult != 0 || whole.size() != outSize ||
               (outSize != 0 && std::memcmp(whole.data(), out.get(), outSize) != 0)))
    {
        __builtin_trap();
    }
    return 0;
}
