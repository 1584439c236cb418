// Helpers of the digest tests: repeatable random input, and the openssl
// command line run over a byte buffer for its digest.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace QuorvaneTest
{
/// length bytes drawn from a generator seeded with seed.
inline std::vector<unsigned char> RandomBytes(std::size_t length, unsigned int seed)
{
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(length);
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(random());
    return bytes;
}

/// True when an openssl program is on the PATH.
inline bool HaveOpensslCommand()
{
    return std::system("command -v openssl >/dev/null 2>&1") == 0;
}

/// The lower-case hex digest that `openssl dgst -<algorithm>` prints for data;
/// empty when the command could not be run.
inline std::string OpensslDigest(const char* algorithm, const std::vector<unsigned char>& data)
{
    const char* folder = std::getenv("TMPDIR");
    std::string path =
        std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/qvn-dgst-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0)
        return {};
    std::size_t written = 0;
    while (written < data.size())
    {
        const ssize_t n = write(fd, data.data() + written, data.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    close(fd);
    std::string result;
    if (written == data.size())
    {
        // -r prints "<digest> *<file>".
        const std::string command =
            std::string("openssl dgst -") + algorithm + " -r '" + path + "' 2>/dev/null";
        if (FILE* pipe = popen(command.c_str(), "r"))
        {
            char line[512];
            if (std::fgets(line, sizeof(line), pipe) != nullptr)
            {
                result = line;
                result = result.substr(0, result.find(' '));
            }
            pclose(pipe);
        }
    }
    unlink(path.c_str());
    return result;
}

/// Lower-cases a digest text form for comparison with openssl's output.
inline std::string Lower(std::string text)
{
    for (char& ch : text)
    {
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch + 0x20);
    }
    return text;
}
} // namespace QuorvaneTest
