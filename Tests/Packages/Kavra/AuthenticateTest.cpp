// Archive checks: archives signed at test time with keys made by openssl
// verify; a changed byte anywhere in the signed range or the block, a cut
// block, another key and another tag fail with SFILE_ERROR_NOT_AUTHENTICATED;
// the weak check always fails; archives that cannot be checked give result 0.
#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Support/KvaFixtureWriter.h"
#include "Support/KvaSigningFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;

// The text covers what the error stack holds at the time of the call, so a test that wants one
// call's entries must clear and enable the stack just before that call.
std::string ErrorText()
{
    return Quorvane::Debug::ErrorStackAsText(Quorvane::File::GetLastErrorStack());
}

// The key set here applies to later checks that are given no key of their own, such as
// SFileAuthenticateArchive. A failed ASSERT returns only from this helper, so the calling test
// goes on with its failure recorded.
void UseKey(const TestKey& key)
{
    ASSERT_TRUE(SetSignaturePublicKey(key.modulus.data(), static_cast<uint32>(key.modulus.size()),
                                      key.publicExponent.data(),
                                      static_cast<uint32>(key.publicExponent.size())));
}

class AuthenticateTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so the tests can use both keys
    // without testing them again. Key A is the current key at the start of each test.
    void SetUp() override
    {
        ASSERT_FALSE(TestKeyA().modulus.empty()) << "openssl did not make a key";
        ASSERT_FALSE(TestKeyB().modulus.empty()) << "openssl did not make a key";
        ArchiveSpec spec;
        spec.prefixBytes = 512;
        spec.files = {MakeFile("readme.txt", PatternBytes(3000, 1)),
                      MakeFile("Data\\packed.bin", PatternBytes(20000, 2), KVA_COMPRESSED_SCOMP)};
        m_built = Build(spec);
        // Signing appends its block to these bytes, so this size is also the offset of the block's
        // first byte, and m_end - 1 is the last byte of the archive itself.
        m_end = m_built.bytes.size();
        UseKey(TestKeyA());
    }

    void TearDown() override
    {
        // The key setting belongs to no archive and would outlive the fixture. TearDown also runs
        // after a fatal failure, so key B, which one test selects, cannot leak into the next test.
        ResetSignaturePublicKey();
        Close();
    }

    /// Writes the container and opens it (a new file name each time).
    HSARCHIVE Open(const Bytes& container)
    {
        // Only one archive is held at a time: a handle returned by an earlier Open is invalid
        // after this line.
        Close();
        const std::string path = m_dir.Write("archive" + std::to_string(m_count++) + ".kva", container);
        // An ASSERT cannot be used in a function that returns a value, so a failed open is
        // recorded and the test goes on with whatever m_archive holds, which Close has just set to
        // null.
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 1, 0, &m_archive)) << path;
        return m_archive;
    }

    void Close()
    {
        if (m_archive != nullptr)
            SFileCloseArchive(m_archive);
        // The null makes Close repeatable. Open and TearDown both call it, and a test that closes
        // the archive itself must null the member first to avoid a second close.
        m_archive = nullptr;
    }

    /// The strong check with key A and a tag, then the combined check.
    struct Outcome
    {
        bool strong;
        AuthResult strongResult;
        bool combined;
        AuthResult combinedResult;
        ErrorCode combinedError;
    };

    // The strong check gets key A explicitly, whereas the combined check uses the current key and
    // no tag. The archive stays open afterwards, so a caller can run more checks on it through
    // m_archive.
    Outcome Check(const Bytes& container, const char* tag = nullptr)
    {
        HSARCHIVE archive = Open(container);
        Outcome outcome{};
        const TestKey& key = TestKeyA();
        // 77 is none of the results the tests expect, so a check that returned without writing its
        // result would show up in the comparison.
        outcome.strongResult = static_cast<AuthResult>(77);
        outcome.strong = SFileAuthenticateArchiveEx(
            archive, &outcome.strongResult, key.modulus.data(), static_cast<uint32>(key.modulus.size()),
            key.publicExponent.data(), static_cast<uint32>(key.publicExponent.size()), tag);
        // Without this reset, an error left by the strong check could be taken for the one
        // reported by the combined check.
        SFileSetLastError(SFILE_NO_ERROR);
        outcome.combinedResult = static_cast<AuthResult>(77);
        outcome.combined = SFileAuthenticateArchive(archive, &outcome.combinedResult);
        outcome.combinedError = SFileGetLastError();
        return outcome;
    }

    TempDir m_dir;
    Built m_built;
    size_t m_end = 0;
    HSARCHIVE m_archive = nullptr;
    int m_count = 0;
};

TEST_F(AuthenticateTest, ArchiveSignedWithTheKeyVerifies)
{
    const Outcome outcome = Check(SignArchive(m_built, TestKeyA()));
    EXPECT_TRUE(outcome.strong);
    EXPECT_EQ(outcome.strongResult, k_authStrongSignature);
    EXPECT_TRUE(outcome.combined);
    EXPECT_EQ(outcome.combinedResult, k_authStrongSignature);
    // A null result pointer is allowed.
    EXPECT_TRUE(SFileAuthenticateArchive(m_archive, nullptr));
}

TEST_F(AuthenticateTest, OneChangedByteAnywhereFails)
{
    const Bytes good = SignArchive(m_built, TestKeyA());
    const size_t block = m_end;
    // The block is the marker followed by a signature value as long as the modulus. The value
    // therefore starts at block + k_signatureMarkerBytes, and the last byte of the block is at
    // block + W - 1.
    const size_t W = k_builtinModulusBytes + k_signatureMarkerBytes;
    const struct
    {
        const char* what;
        size_t position;
    } cases[] = {
        {"header (its size field, which reading ignores)", m_built.archiveStart + 8},
        {"first byte of a file", m_built.dataPosition[0]},
        {"a byte of a compressed file", m_built.dataPosition[1] + m_built.storedSize[1] / 2},
        {"hash table", m_built.hashTablePosition + 3},
        {"last byte of the archive", m_end - 1},
        {"marker", block},
        {"first byte of the signature value", block + k_signatureMarkerBytes},
        {"last byte of the signature value", block + W - 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case starts from the good container again, so exactly one byte differs. Flipping
        // the lowest bit changes any value, for example 0x00 to 0x01 or 0xFF to 0xFE.
        Bytes bad = good;
        bad[c.position] ^= 0x01;
        const Outcome outcome = Check(bad);
        EXPECT_FALSE(outcome.strong);
        EXPECT_EQ(outcome.strongResult, k_authBadSignature);
        EXPECT_FALSE(outcome.combined);
        // The weak check that follows overwrites the strong check's 1.
        EXPECT_EQ(outcome.combinedResult, k_authNotAuthenticated);
        EXPECT_EQ(outcome.combinedError, SFILE_ERROR_NOT_AUTHENTICATED);
    }
    // Bytes in front of the archive are not signed.
    Bytes prefixed = good;
    // Offset 10 lies within the 512 prefix bytes, and the signature still verifies.
    prefixed[10] ^= 0x01;
    EXPECT_TRUE(Check(prefixed).combined);
}

TEST_F(AuthenticateTest, SignatureMadeWithAnotherKeyFails)
{
    const Outcome outcome = Check(SignArchive(m_built, TestKeyB()));
    EXPECT_FALSE(outcome.strong);
    EXPECT_EQ(outcome.strongResult, k_authBadSignature);
    EXPECT_FALSE(outcome.combined);
    EXPECT_EQ(outcome.combinedError, SFILE_ERROR_NOT_AUTHENTICATED);
    // With the setting pointing at the other key it verifies.
    UseKey(TestKeyB());
    // This call runs on the archive that Check left open. The container is not written again, so
    // the changed key setting alone turns the failure into a success.
    AuthResult result = k_authNotAuthenticated;
    EXPECT_TRUE(SFileAuthenticateArchive(m_archive, &result));
    EXPECT_EQ(result, k_authStrongSignature);
}

TEST_F(AuthenticateTest, CutOrMissingBlockStopsTheStrongCheckEarly)
{
    const Bytes good = SignArchive(m_built, TestKeyA());
    // Dropping the last byte leaves the marker in place but makes the signature value one byte
    // short. The second container in the loop was never signed and ends where a block would begin.
    const Bytes cut(good.begin(), good.end() - 1);
    for (const Bytes* container : {&cut, static_cast<const Bytes*>(&m_built.bytes)})
    {
        HSARCHIVE archive = Open(*container);
        // The error must still be clear after the strong check. That, with the result 0, tells a
        // block that could not be checked from a bad signature, which gives k_authBadSignature.
        SFileSetLastError(SFILE_NO_ERROR);
        AuthResult result = static_cast<AuthResult>(77);
        EXPECT_FALSE(SFileAuthenticateArchiveEx(archive, &result, nullptr, 0, nullptr, 0, nullptr));
        EXPECT_EQ(result, k_authNotAuthenticated);
        EXPECT_EQ(SFileGetLastError(), SFILE_NO_ERROR);
        // Through the combined check the weak check sets the error.
        result = static_cast<AuthResult>(77);
        EXPECT_FALSE(SFileAuthenticateArchive(archive, &result));
        EXPECT_EQ(result, k_authNotAuthenticated);
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_AUTHENTICATED);
    }
}

TEST_F(AuthenticateTest, TagIsPartOfTheSignedData)
{
    const Outcome tagged = Check(SignArchive(m_built, TestKeyA(), "patch-7"), "patch-7");
    EXPECT_TRUE(tagged.strong);
    EXPECT_EQ(tagged.strongResult, k_authStrongSignature);
    // The combined check signs nothing after the archive: the tagged
    // signature does not verify without its tag.
    EXPECT_FALSE(tagged.combined);

    // The archive and key are the same as before and the tags differ only in their last character,
    // so the failure can only come from the tag.
    const Outcome wrongTag = Check(SignArchive(m_built, TestKeyA(), "patch-7"), "patch-8");
    EXPECT_FALSE(wrongTag.strong);
    EXPECT_EQ(wrongTag.strongResult, k_authBadSignature);

    // A null and an empty tag are the same.
    const Bytes untagged = SignArchive(m_built, TestKeyA());
    EXPECT_TRUE(Check(untagged, nullptr).strong);
    EXPECT_TRUE(Check(untagged, "").strong);
    EXPECT_FALSE(Check(untagged, "x").strong);
}

TEST_F(AuthenticateTest, FailedCheckLeavesBothEntriesStrongFirst)
{
    HSARCHIVE archive = Open(SignArchive(m_built, TestKeyB()));
    // Clearing comes after Open and right before the check, so entries from opening the archive
    // cannot be mistaken for entries of the check.
    Quorvane::File::SetLastErrorStack(nullptr);
    Quorvane::Debug::EnableErrorStack(true);
    EXPECT_FALSE(SFileAuthenticateArchive(archive, nullptr));
    const std::string text = ErrorText();
    const size_t strong = text.find("SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
    const size_t weak = text.find("SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");
    // Both searches must succeed before the offsets are compared: npos is the largest size_t, so a
    // missing strong entry would otherwise let the final comparison pass.
    ASSERT_NE(strong, std::string::npos) << text;
    ASSERT_NE(weak, std::string::npos) << text;
    // The stack text lists the newest entry first.
    EXPECT_LT(weak, strong);
}

TEST_F(AuthenticateTest, WeakCheckAlwaysFails)
{
    HSARCHIVE archive = Open(SignArchive(m_built, TestKeyA()));
    // The handles are a correctly signed archive, null, and the address of an int that was never
    // opened. All three must give the same answer, so the outcome does not depend on the handle.
    for (HSARCHIVE handle : {archive, static_cast<HSARCHIVE>(nullptr), reinterpret_cast<HSARCHIVE>(&m_count)})
    {
        SFileSetLastError(SFILE_NO_ERROR);
        AuthResult result = static_cast<AuthResult>(77);
        EXPECT_FALSE(SFileAuthenticateArchiveCrypto(handle, &result));
        EXPECT_EQ(result, k_authNotAuthenticated);
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_AUTHENTICATED);
    }
}

TEST_F(AuthenticateTest, ArchivesThatCannotBeCheckedGiveResultZero)
{
    // A folder opened as an archive has no container file.
    const std::string folder = m_dir.File("folder");
    std::filesystem::create_directory(folder);
    // This archive has its own handle because m_archive and TearDown know nothing of it, so the
    // test has to close it.
    HSARCHIVE folderArchive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(folder.c_str(), 1, 0, &folderArchive));
    AuthResult result = static_cast<AuthResult>(77);
    EXPECT_FALSE(SFileAuthenticateArchiveEx(folderArchive, &result, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(result, k_authNotAuthenticated);
    SFileCloseArchive(folderArchive);

    // An archive open for writing (its close procedure set).
    HSARCHIVE archive = Open(SignArchive(m_built, TestKeyA()));
    System_SFile::ARCHIVEREC* record = System_SFile::GetArchivePtr(archive, false);
    ASSERT_NE(record, nullptr);
    // The procedure only has to be non-null for the strong check to decline. The signature itself
    // stays valid, so the failure comes from this pointer alone.
    record->m_closeProc = [](System_SFile::ARCHIVEREC*) { return true; };
    SFileSetLastError(SFILE_NO_ERROR);
    result = static_cast<AuthResult>(77);
    EXPECT_FALSE(SFileAuthenticateArchiveEx(archive, &result, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(result, k_authNotAuthenticated);
    EXPECT_EQ(SFileGetLastError(), SFILE_NO_ERROR);
    record->m_closeProc = nullptr;
    EXPECT_TRUE(SFileAuthenticateArchive(archive, &result));

    // A handle that is not open.
    result = static_cast<AuthResult>(77);
    EXPECT_FALSE(SFileAuthenticateArchiveEx(reinterpret_cast<HSARCHIVE>(&m_count), &result, nullptr, 0,
                                            nullptr, 0, nullptr));
    EXPECT_EQ(result, k_authNotAuthenticated);
}

TEST_F(AuthenticateTest, UnusableCallerKeyIsAnInvalidParameter)
{
    // The archive is correctly signed with the key whose parts are passed below, so the refusals
    // come from the arguments and not from the signature.
    HSARCHIVE archive = Open(SignArchive(m_built, TestKeyA()));
    const TestKey& key = TestKeyA();
    AuthResult result = static_cast<AuthResult>(77);
    // A modulus without an exponent.
    EXPECT_FALSE(SFileAuthenticateArchiveEx(archive, &result, key.modulus.data(),
                                            static_cast<uint32>(key.modulus.size()), nullptr, 0, nullptr));
    EXPECT_EQ(result, k_authNotAuthenticated);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_PARAMETER);
    // A modulus too short to hold the digest.
    EXPECT_FALSE(SFileAuthenticateArchiveEx(archive, &result, key.modulus.data(), 20,
                                            key.publicExponent.data(), 4, nullptr));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_PARAMETER);
}

TEST_F(AuthenticateTest, SigningKeyAttachesButClosingSuchAnArchiveFails)
{
    HSARCHIVE archive = Open(m_built.bytes);
    EXPECT_FALSE(
        SFileSignArchive(reinterpret_cast<HSARCHIVE>(&m_count), nullptr, 0, nullptr, 0, nullptr, 0, "x"));
    const uint8 exponent[4] = {1, 0, 1, 0};
    const Bytes& modulus = TestKeyA().modulus;
    ASSERT_TRUE(SFileSignArchive(archive, exponent, 4, modulus.data(), static_cast<uint32>(modulus.size()),
                                 modulus.data(), 16, "first"));
    System_SFile::ARCHIVEREC* record = System_SFile::GetArchivePtr(archive, false);
    // The address is kept to show that the second call fills the same holder instead of attaching
    // a new one.
    void* holder = record->m_digitalSignatureKey;
    ASSERT_NE(holder, nullptr);
    // A second call reuses the holder and replaces its contents.
    ASSERT_TRUE(SFileSignArchive(archive, exponent, 3, nullptr, 0, nullptr, 0, "second"));
    EXPECT_EQ(record->m_digitalSignatureKey, holder);

    // The catcher has to exist before the close, because the message it looks for is raised while
    // the archive is closing.
    AssertCatcher catcher;
    // The test closes the handle itself, so the member is cleared first. Otherwise TearDown would
    // close the same handle again, even though this close reports failure.
    m_archive = nullptr;
    EXPECT_FALSE(SFileCloseArchive(archive));
    EXPECT_TRUE(catcher.Saw("Signing is disabled"));
}

TEST(SignatureCheckModeTest, ModeAndCallbackKeepTheirValues)
{
    // The mode is shared by the whole process, so it is saved here and put back at the end.
    // Setting both values makes at least one call a real change, whatever the mode was before.
    const MD5Mode before = GetSignatureCheckMode();
    SetSignatureCheckMode(k_md5CheckOn);
    EXPECT_EQ(GetSignatureCheckMode(), k_md5CheckOn);
    SetSignatureCheckMode(k_md5CheckOff);
    EXPECT_EQ(GetSignatureCheckMode(), k_md5CheckOff);
    SetSignatureCheckMode(before);
}
} // namespace
