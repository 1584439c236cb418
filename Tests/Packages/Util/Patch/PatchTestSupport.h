// Patch writers for the patch tests of both builds: the three patch forms
// written by hand, the run-length coder, and the converter that turns a patch
// of Debian's bsdiff tool (bzip2-compressed blocks, 8-byte control values)
// into this system's BSDIFF40 layout (raw blocks, 4-byte control values).
#pragma once

#include "Quorvane/Debug.h"
#include "Quorvane/Util/Crypto.h"
#include "Quorvane/Util/Patch/Patch.h"
#include "Support/TestSupport.h"

#include <bzlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace PatchTest
{
using Bytes = std::vector<std::uint8_t>;
using Quorvane::int32;
using Quorvane::int64;
using Quorvane::uint16;
using Quorvane::uint32;
using Quorvane::uint8;

// ---------------------------------------------------------------- assertions

using AssertRecorder = QuorvaneTest::AssertRecorder;

// ---------------------------------------------------------------- files and tools

inline std::optional<Bytes> ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
    {
        return std::nullopt;
    }
    const std::streamoff size = in.tellg();
    if (size < 0)
    {
        return std::nullopt;
    }
    Bytes bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
    {
        return std::nullopt;
    }
    return bytes;
}

inline bool WriteFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

/// A private folder whose entries are named as paths.
class TempDir : public QuorvaneTest::TempDir
{
public:
    TempDir() : QuorvaneTest::TempDir("qvnpatch") {}
    std::filesystem::path operator/(const char* name) const { return std::filesystem::path(Path()) / name; }
};

/// Runs a program found on PATH with the given arguments (no shell); true
/// when it exits with status 0.
inline bool RunTool(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& arg : args)
    {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    {
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
    {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------- little-endian fields

inline void PutLE32(Bytes& out, uint32 value)
{
    for (int i = 0; i < 4; ++i)
    {
        out.push_back(static_cast<uint8>(value >> (8 * i)));
    }
}

inline void PutTag(Bytes& out, const char (&tag)[5])
{
    PutLE32(out, Quorvane::Patch::MakeTag(tag));
}

/// A 32-bit sign-and-magnitude value.
inline uint32 SignMagnitude(int64 value)
{
    return value < 0 ? 0x80000000u | static_cast<uint32>(-value) : static_cast<uint32>(value);
}

inline void Append(Bytes& out, const Bytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

inline Quorvane::Util::Digest<16> MD5Of(const Bytes& bytes)
{
    Quorvane::Util::Digest<16> digest;
    Quorvane::Util::MD5::Hash(digest, bytes.data(), static_cast<unsigned int>(bytes.size()));
    return digest;
}

// ---------------------------------------------------------------- BSDIFF40 in this system's layout

struct Triple
{
    int64 m_x;
    int64 m_y;
    int64 m_z;
};

/// Raw header fields, for patches that lie about their blocks.
struct BSDiffHeader
{
    uint32 m_controlLength;
    uint32 m_diffLength;
    uint32 m_destSize;
};

/// A patch from raw blocks: 32-byte header (each value in the low four bytes
/// of an 8-byte field), the control block, the difference and extra blocks.
inline Bytes MakeBSDiff(const BSDiffHeader& header, const Bytes& control, const Bytes& diff,
                        const Bytes& extra)
{
    Bytes out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    for (uint32 field : {header.m_controlLength, header.m_diffLength, header.m_destSize})
    {
        PutLE32(out, field);
        PutLE32(out, 0);
    }
    Append(out, control);
    Append(out, diff);
    Append(out, extra);
    return out;
}

inline Bytes ControlBlock(const std::vector<Triple>& triples)
{
    Bytes control;
    for (const Triple& t : triples)
    {
        PutLE32(control, SignMagnitude(t.m_x));
        PutLE32(control, SignMagnitude(t.m_y));
        PutLE32(control, SignMagnitude(t.m_z));
    }
    return control;
}

/// A well-formed patch: the header lengths match the blocks given.
inline Bytes MakeBSDiff(const std::vector<Triple>& triples, const Bytes& diff, const Bytes& extra,
                        uint32 destSize)
{
    const Bytes control = ControlBlock(triples);
    return MakeBSDiff({static_cast<uint32>(control.size()), static_cast<uint32>(diff.size()), destSize},
                      control, diff, extra);
}

// ---------------------------------------------------------------- Debian bsdiff patches

inline std::optional<Bytes> Bunzip(const uint8* data, size_t size)
{
    bz_stream stream;
    std::memset(&stream, 0, sizeof(stream));
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
    {
        return std::nullopt;
    }
    Bytes out;
    char chunk[65536];
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    stream.avail_in = static_cast<unsigned int>(size);
    int result = BZ_OK;
    while (result == BZ_OK)
    {
        stream.next_out = chunk;
        stream.avail_out = sizeof(chunk);
        result = BZ2_bzDecompress(&stream);
        out.insert(out.end(), chunk, chunk + (sizeof(chunk) - stream.avail_out));
        if (result == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0)
        {
            break; // input ended before the stream did
        }
    }
    BZ2_bzDecompressEnd(&stream);
    if (result != BZ_STREAM_END)
    {
        return std::nullopt;
    }
    return out;
}

/// bsdiff's 8-byte value: magnitude little-endian, sign in the top bit.
inline int64 DebianOfftin(const uint8* bytes)
{
    uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i)
    {
        magnitude = (magnitude << 8) | bytes[i];
    }
    const bool negative = (magnitude >> 63) != 0;
    magnitude &= ~(uint64_t(1) << 63);
    return negative ? -static_cast<int64>(magnitude) : static_cast<int64>(magnitude);
}

/// Turns a patch written by Debian's bsdiff (header, then the bzip2-compressed
/// control, difference and extra blocks, control values 8 bytes wide) into this
/// system's BSDIFF40 layout. Fails on anything that is not such a patch, or on
/// a control value that does not fit in 31 bits.
inline std::optional<Bytes> ConvertDebianPatch(const Bytes& patch)
{
    if (patch.size() < 32 || std::memcmp(patch.data(), "BSDIFF40", 8) != 0)
    {
        return std::nullopt;
    }
    const int64 controlLength = DebianOfftin(patch.data() + 8);
    const int64 diffLength = DebianOfftin(patch.data() + 16);
    const int64 newSize = DebianOfftin(patch.data() + 24);
    if (controlLength < 0 || diffLength < 0 || newSize < 0 || newSize > 0x7FFFFFFF ||
        static_cast<uint64_t>(controlLength) + static_cast<uint64_t>(diffLength) > patch.size() - 32)
    {
        return std::nullopt;
    }
    const uint8* start = patch.data() + 32;
    const std::optional<Bytes> control = Bunzip(start, static_cast<size_t>(controlLength));
    const std::optional<Bytes> diff = Bunzip(start + controlLength, static_cast<size_t>(diffLength));
    const size_t extraOffset = 32 + static_cast<size_t>(controlLength + diffLength);
    const std::optional<Bytes> extra = Bunzip(patch.data() + extraOffset, patch.size() - extraOffset);
    if (!control || !diff || !extra || control->size() % 24 != 0)
    {
        return std::nullopt;
    }
    Bytes narrow;
    for (size_t at = 0; at < control->size(); at += 8)
    {
        const int64 value = DebianOfftin(control->data() + at);
        if (value > 0x7FFFFFFF || value < -0x7FFFFFFF)
        {
            return std::nullopt;
        }
        PutLE32(narrow, SignMagnitude(value));
    }
    return MakeBSDiff(
        {static_cast<uint32>(narrow.size()), static_cast<uint32>(diff->size()), static_cast<uint32>(newSize)},
        narrow, *diff, *extra);
}

// ---------------------------------------------------------------- run-length code

/// The runs of the run-length code (without the raw length): zero runs and
/// literal runs of up to 128 bytes each.
inline Bytes EncodeRuns(const Bytes& data)
{
    Bytes out;
    size_t at = 0;
    while (at < data.size())
    {
        size_t zeros = 0;
        while (at + zeros < data.size() && data[at + zeros] == 0 && zeros < 128)
        {
            ++zeros;
        }
        if (zeros >= 2 || (zeros == 1 && at + 1 == data.size()))
        {
            out.push_back(static_cast<uint8>(zeros - 1));
            at += zeros;
            continue;
        }
        size_t literal = 0;
        while (at + literal < data.size() && literal < 128 &&
               !(data[at + literal] == 0 && at + literal + 1 < data.size() && data[at + literal + 1] == 0))
        {
            ++literal;
        }
        out.push_back(static_cast<uint8>(0x80 | (literal - 1)));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + literal));
        at += literal;
    }
    return out;
}

/// The "BSD0" transform data of the chunked form: raw length, then the runs.
inline Bytes PackRunLength(const Bytes& data, uint32 storedLength)
{
    Bytes out;
    PutLE32(out, storedLength);
    Append(out, EncodeRuns(data));
    return out;
}

// ---------------------------------------------------------------- whole patches

/// A chunked patch: "PTCH", "MD5_" with the digests of source and dest, and
/// "XFRM" of the given type with data.
inline Bytes MakeChunked(const char (&type)[5], const Bytes& data, const Bytes& source, const Bytes& dest)
{
    Bytes out;
    PutTag(out, "PTCH");
    PutLE32(out, static_cast<uint32>(16 + 40 + 12 + data.size()));
    PutLE32(out, static_cast<uint32>(source.size()));
    PutLE32(out, static_cast<uint32>(dest.size()));
    PutTag(out, "MD5_");
    PutLE32(out, 40);
    const Quorvane::Util::Digest<16> sourceMD5 = MD5Of(source);
    const Quorvane::Util::Digest<16> destMD5 = MD5Of(dest);
    out.insert(out.end(), sourceMD5.Data(), sourceMD5.Data() + 16);
    out.insert(out.end(), destMD5.Data(), destMD5.Data() + 16);
    PutTag(out, "XFRM");
    PutLE32(out, static_cast<uint32>(12 + data.size()));
    PutTag(out, type);
    Append(out, data);
    return out;
}

/// A legacy patch: 24-byte header with the source's CRC-32, then data.
inline Bytes MakeLegacy(uint8 flags, const Bytes& data, const Bytes& source, uint32 destSize,
                        uint8 version = 4, uint16 headerSize = 24)
{
    Bytes out;
    // Room for everything at once; growing from empty by single bytes also
    // trips a false out-of-bounds warning of g++ 12 in the sanitizer builds.
    out.reserve(24 + data.size());
    out.push_back(static_cast<uint8>(headerSize));
    out.push_back(static_cast<uint8>(headerSize >> 8));
    out.push_back(version);
    out.push_back(flags);
    PutLE32(out, Quorvane::Util::CRC32(source.data(), static_cast<unsigned int>(source.size())));
    PutLE32(out, static_cast<uint32>(source.size()));
    PutLE32(out, destSize);
    PutLE32(out, 0);
    PutLE32(out, 0);
    Append(out, data);
    return out;
}

/// Every way a BSDIFF40 patch travels in the two patch forms.
struct Packing
{
    const char* m_name;
    Bytes (*m_make)(const Bytes& bsdiff, const Bytes& source, const Bytes& dest);
};

inline const std::vector<Packing>& Packings()
{
    static const std::vector<Packing> packings = {
        {"chunked BSDP",
         [](const Bytes& b, const Bytes& s, const Bytes& d) { return MakeChunked("BSDP", b, s, d); }},
        {"chunked BSD0", [](const Bytes& b, const Bytes& s, const Bytes& d)
         { return MakeChunked("BSD0", PackRunLength(b, static_cast<uint32>(b.size())), s, d); }},
        {"legacy BSDP", [](const Bytes& b, const Bytes& s, const Bytes& d)
         { return MakeLegacy(2, b, s, static_cast<uint32>(d.size())); }},
        {"legacy BSD0",
         [](const Bytes& b, const Bytes& s, const Bytes& d)
         {
             return MakeLegacy(4, PackRunLength(b, static_cast<uint32>(b.size() + 24)), s,
                               static_cast<uint32>(d.size()));
         }},
    };
    return packings;
}
} // namespace PatchTest
