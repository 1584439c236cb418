// Signed test archives: RSA key pairs made at test time with the openssl
// command-line tool (no private key is kept anywhere), and the signature
// block put behind a fixture archive's end the way a signer would.
#pragma once

#include "Quorvane/Types.h"
#include "Support/KvaFixtureWriter.h"

#include <string>

namespace QuorvaneTest::Kva
{
/// An RSA key pair; every number least significant byte first, the modulus
/// and the private exponent padded to the modulus length.
struct TestKey
{
    Bytes modulus;
    Bytes publicExponent;
    Bytes privateExponent;
};

/// Two different 2,048-bit key pairs, each made once per process. A test
/// that cannot run openssl fails.
const TestKey& TestKeyA();
const TestKey& TestKeyB();

/// A new 2,048-bit key pair from `openssl genrsa`; empty fields on failure.
TestKey MakeTestKey();

/// The container of a built archive (nothing behind its end yet) followed by
/// its signature block: the SHA-1 digest of the archive's bytes followed by
/// the tag, signed with the key's private exponent.
Bytes SignArchive(const Built& built, const TestKey& key, const std::string& tag = "");
} // namespace QuorvaneTest::Kva
