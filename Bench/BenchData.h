// Inputs of the archive benchmarks: real data taken from files every Debian
// machine has (under /usr/share and /usr/lib), and generated mixed contents
// (runs of text, of fixed-size records and of already compressed bytes), the
// same every run.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace BenchData
{
using Bytes = std::vector<std::uint8_t>;
using uint8 = std::uint8_t;
using uint16 = std::uint16_t;
using uint32 = std::uint32_t;
using uint64 = std::uint64_t;

/// Seconds since start.
inline double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// A small fast generator (xorshift64*), so the data is the same every run.
struct Rng
{
    uint64 m_state;
    explicit Rng(uint64 seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 0x1234567ull) {}
    uint64 Next()
    {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 0x2545F4914F6CDD1Dull;
    }
    uint32 Below(uint32 n) { return static_cast<uint32>((Next() >> 32) % n); }
};

/// A vocabulary of made-up words of 2 to 10 letters, weighted towards the
/// first ones, the way words of a text are.
inline const std::vector<std::string>& Vocabulary()
{
    static const std::vector<std::string> s_words = []
    {
        std::vector<std::string> words;
        Rng rng(77);
        for (int i = 0; i < 600; ++i)
        {
            std::string word;
            const uint32 length = 2 + rng.Below(9);
            for (uint32 c = 0; c < length; ++c)
                word.push_back(static_cast<char>(
                    (c % 2 == 0 ? "bcdfghklmnprstvz" : "aeiouy")[rng.Below(c % 2 == 0 ? 16 : 6)]));
            words.push_back(word);
        }
        return words;
    }();
    return s_words;
}

inline void AppendText(Bytes& out, size_t size, Rng& rng)
{
    const std::vector<std::string>& words = Vocabulary();
    size_t sentence = 0;
    while (out.size() < size)
    {
        // Squaring the draw favours the common words.
        const uint32 draw = rng.Below(1000);
        const std::string& word = words[(draw * draw / 1000) * words.size() / 1000];
        for (size_t i = 0; i < word.size(); ++i)
            out.push_back(static_cast<uint8>(sentence == 0 && i == 0 ? word[i] - 32 : word[i]));
        ++sentence;
        const uint32 mark = rng.Below(16);
        if (mark == 0 || sentence > 18)
        {
            out.push_back('.');
            out.push_back(rng.Below(4) == 0 ? '\n' : ' ');
            sentence = 0;
        }
        else if (mark == 1)
        {
            out.push_back(',');
            out.push_back(' ');
        }
        else
            out.push_back(' ');
    }
    out.resize(size);
}

/// Fixed-size records: a rising id, small counters, a slowly drifting float,
/// a short name and a few noisy bytes.
inline void AppendRecords(Bytes& out, size_t size, Rng& rng)
{
    const std::vector<std::string>& words = Vocabulary();
    uint32 id = rng.Below(100000);
    float value = static_cast<float>(rng.Below(1000));
    while (out.size() < size)
    {
        uint8 record[32] = {};
        id += 1 + rng.Below(3);
        value += static_cast<float>(rng.Below(100)) * 0.01f;
        const uint16 kind = static_cast<uint16>(rng.Below(12));
        const uint16 count = static_cast<uint16>(rng.Below(500));
        const uint32 noise = static_cast<uint32>(rng.Next());
        std::memcpy(record, &id, 4);
        std::memcpy(record + 4, &kind, 2);
        std::memcpy(record + 6, &count, 2);
        std::memcpy(record + 8, &value, 4);
        std::memcpy(record + 12, &noise, rng.Below(4) == 0 ? 4 : 1);
        const std::string& word = words[rng.Below(40)];
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a fixed 16-byte field, not a C string
        std::memcpy(record + 16, word.data(), std::min<size_t>(word.size(), 16));
        out.insert(out.end(), record, record + 32);
    }
    out.resize(size);
}

/// Mixed contents: runs of text and of records, with an occasional short run
/// of random bytes (already compressed data inside a file).
inline Bytes MakeContents(size_t size, uint32 seed)
{
    Rng rng(seed);
    Bytes out;
    out.reserve(size);
    while (out.size() < size)
    {
        const size_t run = std::min<size_t>(size, out.size() + 2048 + rng.Below(14 * 1024));
        const uint32 kind = rng.Below(10);
        if (kind < 5)
            AppendText(out, run, rng);
        else if (kind < 9)
            AppendRecords(out, run, rng);
        else
        {
            const size_t noisy = std::min<size_t>(run, out.size() + 256 + rng.Below(1024));
            while (out.size() < noisy)
                out.push_back(static_cast<uint8>(rng.Next() >> 56));
        }
    }
    return out;
}

/// The kind of a real file, for the mix printed beside the figures.
inline const char* KindOf(const Bytes& head, const std::string& path)
{
    if (head.size() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return "ELF binaries";
    if (head.size() >= 2 && head[0] == 0x1F && head[1] == 0x8B)
        return "gzip (already compressed)";
    if (path.size() > 3 && (path.ends_with(".mo") || path.ends_with(".png") || path.ends_with(".svgz")))
        return "other binary";
    size_t printable = 0;
    for (uint8 c : head)
        printable += (c >= 32 && c < 127) || c == '\n' || c == '\r' || c == '\t' || c >= 0xC0;
    return printable * 10 >= head.size() * 9 ? "text" : "other binary";
}

/// Real data: the regular files under the folders below, in sorted order,
/// read one after another until total bytes are gathered (files above
/// 8 MiB are skipped, so that no one file dominates). Prints the mix by kind.
inline Bytes RealCorpus(uint64 total)
{
    static const char* const k_roots[] = {"/usr/share/doc",
                                          "/usr/share/man",
                                          "/usr/share/perl",
                                          "/usr/share/locale",
                                          "/usr/lib/x86_64-linux-gnu",
                                          "/usr/lib/python3",
                                          "/usr/share"};
    std::vector<std::string> paths;
    for (const char* root : k_roots)
    {
        std::error_code error;
        std::filesystem::recursive_directory_iterator it(
            root, std::filesystem::directory_options::skip_permission_denied, error);
        for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        {
            std::error_code ignored;
            if (it->is_regular_file(ignored) && !it->is_symlink(ignored))
            {
                const uint64 size = it->file_size(ignored);
                if (size > 0 && size <= (8u << 20))
                    paths.push_back(it->path().string());
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    Bytes out;
    out.reserve(total);
    std::map<std::string, uint64> mix;
    size_t files = 0;
    for (const std::string& path : paths)
    {
        if (out.size() >= total)
            break;
        std::ifstream file(path, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (bytes.empty())
            continue;
        bytes.resize(std::min<uint64>(bytes.size(), total - out.size()));
        mix[KindOf(Bytes(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 512)), path)] +=
            bytes.size();
        out.insert(out.end(), bytes.begin(), bytes.end());
        ++files;
    }
    // Too few files on this machine: the gathered data again.
    for (size_t at = 0; out.size() < total && at < out.size(); ++at)
        out.push_back(out[at]);
    std::printf("real data: %zu files from /usr/share and /usr/lib, %.1f MiB:", files,
                out.size() / 1048576.0);
    for (const auto& [kind, bytes] : mix)
        std::printf(" %s %.0f %%;", kind.c_str(),
                    100.0 * static_cast<double>(bytes) / static_cast<double>(out.size()));
    std::printf("\n");
    return out;
}
} // namespace BenchData
