// Path keys: every spelling of one file gives one key, and two files whose
// names differ only in case get two.

#include "Quorvane/File.h"
#include "System/File/FileTestSupport.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{
namespace File = Quorvane::File;
using FileTest::TempDir;
using FileTest::WriteFile;
using System_File::GetInode;

class InodeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char real[PATH_MAX];
        ASSERT_NE(::realpath(m_dir.Path().c_str(), real), nullptr);
        m_root = real;
        ASSERT_TRUE(File::CreateDirectory((m_root + "/Data").c_str(), false));
        ASSERT_TRUE(WriteFile(m_root + "/Data/X.kva", "x"));
    }

    TempDir m_dir;
    std::string m_root;
};

TEST_F(InodeTest, EverySpellingOfOneFileGivesOneKey)
{
    const std::string key = GetInode(m_root + "/Data/X.kva");
    ASSERT_FALSE(key.empty());
    for (const std::string& spelling :
         {m_root + "\\DATA\\x.KVA", m_root + "/data/./sub/../X.kva", m_root + "//Data//x.kva"})
        EXPECT_EQ(GetInode(spelling), key) << spelling;

    char saved[PATH_MAX];
    ASSERT_NE(::getcwd(saved, sizeof(saved)), nullptr);
    ASSERT_EQ(::chdir(m_root.c_str()), 0);
    EXPECT_EQ(GetInode("Data/X.kva"), key);
    EXPECT_EQ(GetInode("data\\x.kva"), key);
    ASSERT_EQ(::chdir(saved), 0);
    // The key is the absolute path in lower case.
    std::string lower = m_root + "/data/x.kva";
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(key, lower);
}

TEST_F(InodeTest, FilesThatDifferOnlyInCaseGetTheirOwnKeys)
{
    ASSERT_TRUE(WriteFile(m_root + "/Data/x.kva", "other"));
    const std::string upper = GetInode(m_root + "/Data/X.kva");
    const std::string lower = GetInode(m_root + "/Data/x.kva");
    EXPECT_NE(upper, lower);
    // A spelling that matches neither exactly names the file that opening it
    // would open ("X.kva" sorts first).
    EXPECT_EQ(GetInode(m_root + "/DATA/x.KVA"), upper);
}

TEST_F(InodeTest, MissingFilesStillGetOneKeyPerName)
{
    const std::string key = GetInode(m_root + "/Data/New/Later.bin");
    EXPECT_EQ(GetInode(m_root + "/data/NEW/later.BIN"), key);
    EXPECT_NE(GetInode(m_root + "/data/new/other.bin"), key);
}
} // namespace
