// Registry-style values in preference files: the value line escaping, the
// file format, loading and saving in a temporary XDG root, and what a failed
// save leaves behind.
#include "Records/SRegCompat.h"

#include "Quorvane/File.h"

#include "Support/FaultLayer.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace
{
using QuorvaneTest::FaultLayer;

// Exercises a store that holds values in memory until SRegSaveAll writes them to text files, one
// for each first key component and root, and then forgets them. Later queries therefore have to
// load from disk, which is how the tests prove what was really saved. The fixture points both XDG
// roots into a temporary folder before any value is touched, and the tests build the expected file
// paths from it. Since the store is shared by the whole process, TearDown empties it through a
// last save. The escape tests check the value line format alone and need no files.
class SRegCompatTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Ok());
        setenv("XDG_CONFIG_HOME", (m_dir.Path() + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str(), 1);
    }
    void TearDown() override
    {
        // Forget every value so the next test starts from its own files.
        SRegSaveAll();
        // Cleared after the save, so values still pending go to the temporary folder and not to
        // the real user's preferences.
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }
    std::string Contents(const std::string& path) const
    {
        const auto bytes = QuorvaneTest::ReadFileBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }
    void WriteText(const std::string& path, const std::string& text, mode_t mode = 0600) const
    {
        std::ofstream(path, std::ios::binary) << text;
        // The mode is set explicitly because the umask would strip bits from a newly created file,
        // and a 0666 request could end up as 0644.
        ASSERT_EQ(0, ::chmod(path.c_str(), mode));
    }
    std::string UserFile(const std::string& first) const
    {
        return m_dir.Path() + "/config/com.quorvane." + first + ".prefs";
    }
    std::string MachineFile(const std::string& first) const
    {
        return m_dir.Path() + "/data/Quorvane/com.quorvane." + first + ".prefs";
    }
    QuorvaneTest::TempDir m_dir{"sreg"};
};

// Checks both directions against fixed lines. Unprintable bytes are gathered into a run of hex
// digits between two percent signs, a percent sign outside a run is doubled, and a line feed ends
// the value.
TEST(SRegEscapeTest, GoldenValueLines)
{
    struct Case
    {
        std::string bytes;
        const char* line;
    };
    // In "\x01\x41\x02" the lone A stays inside the run as 41, giving "%014102%", while the two
    // letters of "\x01\x41\x42" close it first. A percent sign next to a run joins it as 25. The
    // second case passes its length because a NUL would end the literal early.
    const Case cases[] = {
        {"50%", "50%%\n"},
        {std::string("\x00\xFF", 2), "%00FF%\n"},
        {"\x01\x41\x42", "%01%AB\n"},
        {"\x01\x41\x02", "%014102%\n"},
        {"", "\n"},
        {"a\nb", "a%0A%b\n"},
        {"\x01%", "%0125%\n"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.line, SReg::EscapeValue(c.bytes.data(), c.bytes.size())) << c.line;
        const std::string line = c.line;
        size_t consumed = 0;
        EXPECT_EQ(c.bytes, SReg::UnescapeValue(line.data(), line.size(), &consumed)) << c.line;
        // The count includes the closing line feed, so a reader can continue at the next entry.
        EXPECT_EQ(line.size(), consumed);
    }
}

TEST(SRegEscapeTest, RandomBytesEscapeToOneLineAndBack)
{
    // A fixed seed makes a failing round repeatable, and taking the remainder directly avoids the
    // standard distributions, whose results differ between libraries.
    std::mt19937 random(20261219);
    for (int round = 0; round < 2000; ++round)
    {
        std::string bytes(random() % 24, '\0');
        // Mostly printable text with '%' and control bytes mixed in, where the
        // run rules have the most to get wrong.
        for (char& byte : bytes)
        {
            // Four picks in eight give 0x20 to 0x7F, one gives a percent sign and three give any
            // byte at all.
            const unsigned pick = random() % 8;
            byte = static_cast<char>(pick < 4 ? 0x20 + random() % 0x60 : pick == 4 ? '%' : random() % 256);
        }
        const std::string line = SReg::EscapeValue(bytes.data(), bytes.size());
        // The first line feed must also be the last character; a raw one inside the value would
        // split the entry.
        ASSERT_EQ(line.find('\n'), line.size() - 1) << round;
        // Followed by the next entry, the value still ends at its own line.
        const std::string followed = line + "#next\n";
        size_t consumed = 0;
        ASSERT_EQ(bytes, SReg::UnescapeValue(followed.data(), followed.size(), &consumed)) << line;
        ASSERT_EQ(line.size(), consumed);
    }
}

// Writes values of each type under three destinations, then reads them back through names in other
// letter cases and buffers of several sizes.
TEST_F(SRegCompatTest, ValuesAreSavedToTheirFileAndReadBack)
{
    ASSERT_TRUE(SRegSetValueNumber("Game\\Settings", "Volume", -7, 0));
    // The lower-case "game" has to land in the same file as "Game", although the entry keeps the
    // spelling it was set with.
    ASSERT_TRUE(SRegSetValueString("game\\Settings", "Name", "50%", 0));
    const unsigned char bytes[] = {0x00, 0xFF};
    ASSERT_TRUE(SRegSaveData("Game\\Other", "Blob", bytes, 2, 0));
    ASSERT_TRUE(SRegSetValueString("Game", "Empty", "", 0));
    ASSERT_TRUE(SRegSetValueNumber("Game", "Path", 1, 6));
    ASSERT_TRUE(SRegSaveAll());

    // The leading sign gives the type: $ for strings, @ for binary data and # for numbers. Entries
    // are sorted without regard to letter case, which puts "game\Settings\Name" before
    // "Game\Settings\Volume", and an empty string still takes its own blank line.
    EXPECT_EQ("$Current User\\Game\\Empty\n\n"
              "@Current User\\Game\\Other\\Blob\n%00FF%\n"
              "$Current User\\game\\Settings\\Name\n50%%\n"
              "#Current User\\Game\\Settings\\Volume\n-7\n",
              Contents(UserFile("Game")));
    EXPECT_EQ("#Halcyra\\Game\\Path\n1\n", Contents(m_dir.Path() + "/data/Halcyra/com.quorvane.Game.prefs"));

    // Everything was forgotten by the save: these come from the files.
    Quorvane::int32 number = 0;
    ASSERT_TRUE(SRegQueryValueNumber("GAME\\SETTINGS", "volume", number, 0));
    EXPECT_EQ(-7, number);
    // Exactly room for "50%" and its terminator, so nothing is cut here.
    char text[4] = {};
    ASSERT_TRUE(SRegQueryValueStringCopy("Game\\Settings", "Name", text, sizeof text, 0));
    EXPECT_STREQ("50%", text);
    unsigned char blob[8] = {};
    Quorvane::uint32 size = 0;
    // A null buffer asks for the stored size, 2. With a one-byte buffer the next query still
    // succeeds, but the size then tells how many bytes were copied.
    ASSERT_TRUE(SRegQueryValueBinary("Game\\Other", "Blob", nullptr, 0, &size, 0));
    EXPECT_EQ(2u, size);
    ASSERT_TRUE(SRegQueryValueBinary("Game\\Other", "Blob", blob, 1, &size, 0));
    EXPECT_EQ(1u, size);
    EXPECT_EQ(0x00, blob[0]);
    // A query of another type is no answer.
    EXPECT_FALSE(SRegQueryValueNumber("Game\\Settings", "Name", number, 0));
    // Saved with flags 6, the value lives in the Halcyra file: a query with 0 does not find it
    // there, one with 2 does.
    EXPECT_FALSE(SRegQueryValueNumber("Game", "Path", number, 0));
    ASSERT_TRUE(SRegQueryValueNumber("Game", "Path", number, 2));
    EXPECT_EQ(1, number);
}

TEST_F(SRegCompatTest, StringCopiesAreCutToTheBuffer)
{
    ASSERT_TRUE(SRegSetValueString("Game", "Word", "abcdef", 0));
    // Filled with letters so that the comparison depends on the copy writing its own terminator:
    // three characters of "abcdef" and a NUL fill the four bytes.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    ASSERT_TRUE(SRegQueryValueStringCopy("Game", "Word", buffer, sizeof buffer, 0));
    EXPECT_STREQ("abc", buffer);
    // A number over the string replaces it.
    ASSERT_TRUE(SRegSetValueNumber("Game", "Word", 3, 0));
    EXPECT_FALSE(SRegQueryValueStringCopy("Game", "Word", buffer, sizeof buffer, 0));
}

TEST_F(SRegCompatTest, RefusedNamesChangeNothing)
{
    struct Case
    {
        const char* keyPath;
        const char* valueName;
    };
    // The first key component becomes part of a file name, so empty ones, slashes and ".." are
    // refused. A line feed in a name would break the line-based file format.
    const Case cases[] = {
        {"", "Value"},       {"Game", ""},
        {"\\Game", "Value"}, {"../../etc\\x", "Value"},
        {"a/b", "Value"},    {"Game", "Line\nBreak"},
        {nullptr, "Value"},
    };
    for (const Case& c : cases)
    {
        EXPECT_FALSE(SRegSetValueNumber(c.keyPath, c.valueName, 1, 4)) << (c.keyPath ? c.keyPath : "null");
        EXPECT_FALSE(SRegDeleteValue(c.keyPath, c.valueName, 4));
    }
    EXPECT_TRUE(SRegSaveAll());
    // Refused values must not leave even the data folder behind, although the save itself reports
    // success.
    EXPECT_EQ(Quorvane::File::k_kindNone, Quorvane::File::Exists((m_dir.Path() + "/data").c_str()));
}

// The first save forgets both values, so the delete concerns one that is no longer in memory. It
// must still reach the file without losing Keep.
TEST_F(SRegCompatTest, DeletingAValueNeverLoadedRemovesItFromItsFile)
{
    ASSERT_TRUE(SRegSetValueNumber("Game", "Keep", 1, 4));
    ASSERT_TRUE(SRegSetValueNumber("Game", "Drop", 2, 4));
    ASSERT_TRUE(SRegSaveAll());
    ASSERT_TRUE(SRegDeleteValue("Game", "Drop", 4));
    ASSERT_TRUE(SRegSaveAll());
    EXPECT_EQ("#Local Machine\\Game\\Keep\n1\n", Contents(MachineFile("Game")));

    // Deleting the last value removes the file.
    ASSERT_TRUE(SRegDeleteValue("Game", "Keep", 4));
    ASSERT_TRUE(SRegSaveAll());
    EXPECT_EQ(Quorvane::File::k_kindNone, Quorvane::File::Exists(MachineFile("Game").c_str()));
}

TEST_F(SRegCompatTest, SharedFoldersAndFilesAreTheUsersAlone)
{
    ASSERT_TRUE(SRegSetValueNumber("Game", "Path", 1, 4));
    ASSERT_TRUE(SRegSaveAll());
    struct stat info
    {
    };
    ASSERT_EQ(0, ::stat((m_dir.Path() + "/data/Quorvane").c_str(), &info));
    // The mask keeps the permission and special bits and leaves out the file type, so a stray
    // setgid or sticky bit would fail the test too.
    EXPECT_EQ(0700u, info.st_mode & 07777);
    ASSERT_EQ(0, ::stat(MachineFile("Game").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);

    // A file that others may write is not trusted: its values are not read.
    const std::string planted = MachineFile("Planted");
    // Writing here relies on the save above, which created the Quorvane folder.
    WriteText(planted, "$Local Machine\\Planted\\Path\n/tmp/elsewhere\n", 0666);
    char text[64] = {};
    EXPECT_FALSE(SRegQueryValueStringCopy("Planted", "Path", text, sizeof text, 4));
    WriteText(MachineFile("Mine"), "$Local Machine\\Mine\\Path\n/opt/game\n", 0600);
    ASSERT_TRUE(SRegQueryValueStringCopy("Mine", "Path", text, sizeof text, 4));
    EXPECT_STREQ("/opt/game", text);
}

TEST_F(SRegCompatTest, DamagedFilesAreReadWithoutLosingLaterEntries)
{
    // Nothing has been saved yet, so the config folder has to be made by hand.
    ASSERT_EQ(0, ::mkdir((m_dir.Path() + "/config").c_str(), 0700));
    // Each entry is a pair of lines, and a bad one costs just its own pair. Of the two C entries
    // the first wins, giving 5. D exceeds the int32 range and is dropped, not clamped. E ends
    // without a closing percent sign or line feed, yet its complete hex pair 41 still yields "A".
    WriteText(UserFile("Game"), "#Current User\\Game\\A\nnot a number\n"
                                "!Current User\\Game\\B\nunknown type\n"
                                "#Current User\\Game\\C\n5\n"
                                "#Current User\\Game\\C\n6\n"
                                "#Current User\\Game\\D\n99999999999\n"
                                "$Current User\\Game\\E\n%41"); // cut off mid-run
    Quorvane::int32 number = 0;
    EXPECT_FALSE(SRegQueryValueNumber("Game", "A", number, 0));
    EXPECT_FALSE(SRegQueryValueNumber("Game", "B", number, 0));
    ASSERT_TRUE(SRegQueryValueNumber("Game", "C", number, 0));
    EXPECT_EQ(5, number);
    EXPECT_FALSE(SRegQueryValueNumber("Game", "D", number, 0));
    char text[8] = {};
    ASSERT_TRUE(SRegQueryValueStringCopy("Game", "E", text, sizeof text, 0));
    EXPECT_STREQ("A", text);
}

// The path is checked when an alias is set and again when it is queried, because the stored record
// may be damaged or its target removed in between.
TEST_F(SRegCompatTest, AliasValuesResolveOnlyToExistingAbsolutePaths)
{
    const std::string target = m_dir.File("game");
    ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
    ASSERT_TRUE(SRegSetValueAlias("Game", "Folder", target.c_str(), 4));
    EXPECT_FALSE(SRegSetValueAlias("Game", "Missing", m_dir.File("none").c_str(), 4));
    ASSERT_TRUE(SRegSaveAll());
    char path[512] = {};
    ASSERT_TRUE(SRegQueryValueAlias("Game", "Folder", path, sizeof path, 4));
    EXPECT_EQ(target, path);

    // Records planted in the file: a relative path, a damaged record, and a
    // path that no longer exists.
    std::vector<std::string> planted;
    auto record = [](const std::string& named)
    {
        // The layout is the tag, four bytes, sixteen zero bytes and the path length, 28 bytes in
        // all, followed by the path. The explicit length of 4 keeps the NULs of the literal.
        std::string bytes = "QVAL";
        bytes += std::string("\x01\0\0\0", 4) + std::string(16, '\0');
        const auto length = static_cast<unsigned>(named.size());
        // Lowest byte first, whatever the byte order of the machine.
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>(length >> (8 * i));
        return bytes + named;
    };
    planted.push_back(record("relative/path"));
    // Thirty bytes leave the header whole but just two bytes of path, fewer than the length field
    // claims.
    planted.push_back(record(target).substr(0, 30));
    planted.push_back(record(m_dir.File("gone")));
    planted.push_back(record(target)); // a well-formed one still resolves
    for (size_t i = 0; i < planted.size(); ++i)
    {
        const std::string name = "P" + std::to_string(i);
        // Stored as plain binary data, which bypasses the checks of SRegSetValueAlias and leaves
        // the query to reject the record.
        ASSERT_TRUE(SRegSaveData("Game", name.c_str(), planted[i].data(),
                                 static_cast<Quorvane::uint32>(planted[i].size()), 4));
        // True for the last record alone, which shows that the others fail for their content and
        // not because the layout built here is wrong.
        EXPECT_EQ(i + 1 == planted.size(), SRegQueryValueAlias("Game", name.c_str(), path, sizeof path, 4))
            << i;
    }
}

// Fails the save at opening, writing, syncing and finally renaming. After each failure the old
// file must be intact, and the pending value must stay available for another attempt.
TEST_F(SRegCompatTest, AFailedSaveKeepsTheOldFileAndTheValues)
{
    ASSERT_TRUE(SRegSetValueString("Game", "Value", "old", 4));
    ASSERT_TRUE(SRegSaveAll());
    const std::string oldText = Contents(MachineFile("Game"));
    const std::string newText = "$Local Machine\\Game\\Value\nnew\n";
    const FaultLayer::Ops faults[] = {FaultLayer::k_open, FaultLayer::k_write, FaultLayer::k_fsync};
    for (FaultLayer::Ops ops : faults)
    {
        ASSERT_TRUE(SRegSetValueString("Game", "Value", "new", 4));
        {
            FaultLayer layer;
            // Every call of this kind fails from the first one on. The inner block ends the faults
            // before the checks and the retry below.
            layer.FailFrom(ops, 1);
            EXPECT_FALSE(SRegSaveAll()) << ops;
            // Proves that the save really reached the failing call and did not fail for another
            // reason.
            EXPECT_GT(layer.Failures(), 0) << ops;
        }
        EXPECT_EQ(oldText, Contents(MachineFile("Game"))) << ops;
        // The replacement is built beside the file under the name ".new", and a failed save must
        // not leave it there.
        EXPECT_EQ(Quorvane::File::k_kindNone, Quorvane::File::Exists((MachineFile("Game") + ".new").c_str()));
        // The value survived in memory, and the next save writes it.
        char text[8] = {};
        ASSERT_TRUE(SRegQueryValueStringCopy("Game", "Value", text, sizeof text, 4));
        EXPECT_STREQ("new", text);
        ASSERT_TRUE(SRegSaveAll());
        EXPECT_EQ(newText, Contents(MachineFile("Game")));
        // Restores the starting state, so that oldText also holds for the next kind of fault.
        ASSERT_TRUE(SRegSetValueString("Game", "Value", "old", 4));
        ASSERT_TRUE(SRegSaveAll());
    }

    // The rename itself failing: the file's place is taken by a folder.
    ASSERT_TRUE(SRegSetValueString("Blocked", "Value", "new", 4));
    const std::string blocked = MachineFile("Blocked");
    ASSERT_EQ(0, ::mkdir(blocked.c_str(), 0700));
    // Makes the blocking folder non-empty, so it cannot be cleared away like an empty one.
    ASSERT_EQ(0, ::mkdir((blocked + "/inside").c_str(), 0700));
    EXPECT_FALSE(SRegSaveAll());
    // Innermost first, since rmdir refuses a folder that still has content. The retry then writes
    // the value kept from the failed save.
    ASSERT_EQ(0, ::rmdir((blocked + "/inside").c_str()));
    ASSERT_EQ(0, ::rmdir(blocked.c_str()));
    ASSERT_TRUE(SRegSaveAll());
    EXPECT_EQ("$Local Machine\\Blocked\\Value\nnew\n", Contents(blocked));
}
} // namespace
