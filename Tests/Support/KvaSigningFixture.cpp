// Test key pairs and signed fixture archives.
#include "Support/KvaSigningFixture.h"
#include "Support/TestSupport.h"

#include "Quorvane/Kavra.h"
#include "Quorvane/Util/Crypto.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace QuorvaneTest::Kva
{
namespace
{
// 2,048 bits; MakeTestKey rejects a modulus of any other length.
constexpr size_t k_modulusBytes = 256;

/// The bytes of a hex-colon block ("00:c6:4b:...") in text order, without
/// leading zero bytes.
Bytes ParseHexBlock(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); ++i)
    {
        // After a pair, i moves past both digits and the loop step skips the colon; anything else,
        // such as indentation, moves on by one character.
        if (std::isxdigit(static_cast<unsigned char>(text[i])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])))
        {
            out.push_back(static_cast<Quorvane::uint8>(std::stoul(text.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    }
    // openssl puts a zero byte in front of a number whose top bit is set, which would make a
    // 256-byte modulus 257 bytes long.
    while (!out.empty() && out.front() == 0)
        out.erase(out.begin());
    return out;
}

/// Big-endian bytes to least significant first, padded with zeros to size.
Bytes LittleEndian(Bytes bigEndian, size_t size)
{
    // Works on its own copy. Shorter numbers get their zeros at the end, the most significant
    // side; longer ones are not cut.
    std::reverse(bigEndian.begin(), bigEndian.end());
    if (bigEndian.size() < size)
        bigEndian.resize(size, 0);
    return bigEndian;
}

/// The text of `openssl rsa -text` of a new key.
std::string GenerateKeyText()
{
    std::string text;
    // Error output is dropped and the result is not looked at: when openssl fails, the text lacks
    // the modulus, and MakeTestKey notices that.
    QuorvaneTest::RunShell("openssl genrsa 2048 2>/dev/null | openssl rsa -text -noout 2>/dev/null", &text);
    return text;
}

/// The indented lines after the line "name:".
std::string Section(const std::string& text, const std::string& name)
{
    std::istringstream lines(text);
    std::string line;
    std::string body;
    bool inside = false;
    while (std::getline(lines, line))
    {
        if (inside)
        {
            // The first line that is not indented starts the next field and ends this one. Lines
            // are joined without breaks, which ParseHexBlock does not need.
            if (line.empty() || !std::isspace(static_cast<unsigned char>(line[0])))
                break;
            body += line;
        }
        else if (line == name + ":")
            inside = true;
    }
    return body;
}
} // namespace

TestKey MakeTestKey()
{
    const std::string text = GenerateKeyText();
    TestKey key;
    const Bytes modulus = ParseHexBlock(Section(text, "modulus"));
    const Bytes privateExponent = ParseHexBlock(Section(text, "privateExponent"));
    const size_t at = text.find("publicExponent: ");
    if (modulus.size() != k_modulusBytes || privateExponent.empty() || at == std::string::npos)
        return key;
    // The public exponent stands on the same line as its label, so Section cannot find it. The
    // label is 16 characters long, and strtoul stops at the space behind the decimal number.
    unsigned long e = std::strtoul(text.c_str() + at + 16, nullptr, 10);
    key.modulus = LittleEndian(modulus, k_modulusBytes);
    key.privateExponent = LittleEndian(privateExponent, k_modulusBytes);
    // Least significant byte first, in four bytes: 65537 becomes 01 00 01 00.
    for (int i = 0; i < 4; ++i, e >>= 8)
        key.publicExponent.push_back(static_cast<Quorvane::uint8>(e & 0xFF));
    return key;
}

const TestKey& TestKeyA()
{
    // Made on the first call and kept for the process, because generating a key is slow; TestKeyB
    // has its own static and so a different key.
    static const TestKey key = MakeTestKey();
    return key;
}

const TestKey& TestKeyB()
{
    static const TestKey key = MakeTestKey();
    return key;
}

Bytes SignArchive(const Built& built, const TestKey& key, const std::string& tag)
{
    if (key.modulus.empty())
        throw std::runtime_error("no test key (is openssl installed?)");
    Quorvane::Util::SHA1 sha1;
    sha1.Prepare();
    // Hashing starts at the archive header, so filler and user data are not covered. Any change to
    // the archive has to be made before signing, or the signature will no longer match.
    sha1.Process(built.bytes.data() + built.archiveStart,
                 static_cast<unsigned int>(built.bytes.size() - built.archiveStart));
    if (!tag.empty())
        sha1.Process(tag.data(), static_cast<unsigned int>(tag.size()));
    Quorvane::Util::Digest<20> digest;
    sha1.Finish(digest);
    Quorvane::Util::Buffer<0, Quorvane::uint8> block;
    if (!SSignatureGenerate(
            digest, key.modulus.data(), static_cast<Quorvane::uint32>(key.modulus.size()),
            key.privateExponent.data(), static_cast<Quorvane::uint32>(key.privateExponent.size()),
            key.publicExponent.data(), static_cast<Quorvane::uint32>(key.publicExponent.size()), block))
        throw std::runtime_error("signing failed");
    Bytes signedBytes = built.bytes;
    // The block goes behind the end that the header's archiveSize gives; neither the header nor
    // the caller's Built is changed.
    signedBytes.insert(signedBytes.end(), block.begin(), block.end());
    return signedBytes;
}
} // namespace QuorvaneTest::Kva
