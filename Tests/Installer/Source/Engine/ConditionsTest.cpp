/*
 * Checks the installer's condition flags against a faked machine, then OS version lists, dataset
 * selection, bit fields and the space and folder demands of the product data. The fixture installs
 * plain functions that read s_memory, s_cpu and s_release, so a test sets these variables first
 * and then calls SetSystemConditions or the version parser. Conditions, product data and symbols
 * are process-wide singletons, which is why the fixture empties them before each test and why the
 * loops that define product data clear it per row. The last two tests use no fixture and reset
 * what they touch themselves.
 */
#include "Engine/Conditions.h"
#include "Detection/DatasetSelection.h"
#include "Detection/OSVersion.h"
#include "Detection/ProductData.h"
#include "Engine/BitFieldRegistry.h"
#include "Engine/InstallerEngine.h"
#include "Engine/OSVersionRequirement.h"
#include "Engine/SymbolTable.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// The machine the system conditions see.
Quorvane::int64 s_memory = 0;
Quorvane::int64 s_cpu = 0;
std::string s_release;

Quorvane::int64 Memory()
{
    return s_memory;
}
Quorvane::int64 Cpu()
{
    return s_cpu;
}
std::string Release()
{
    return s_release;
}

class ConditionsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Both setters hand back what was installed before. It is kept so that TearDown can
        // restore it; otherwise later tests in the process would still read the fake values.
        m_machine = Conditions::SetMachine({Memory, Cpu});
        m_reader = OSVersion::SetReleaseReader(Release);
        // A default for tests that set no release. s_memory and s_cpu are not reset here, so a
        // test that checks EnoughRAM or EnoughCPU has to set them itself.
        s_release = "10.5.2";
        Conditions::Get().ClearAll();
        InstallerProductData::Get().Clear();
        Symbols::Get().Clear();
    }
    void TearDown() override
    {
        Conditions::SetMachine(m_machine);
        OSVersion::SetReleaseReader(m_reader);
        Conditions::Get().ClearAll();
        InstallerProductData::Get().Clear();
    }
    static bool IsSet(const char* name) { return Conditions::Get().IsSet(name); }

    Conditions::Machine m_machine{};
    OSVersion::ReleaseReader m_reader = nullptr;
};

// A condition holds if either set contains it. Set with false removes it from the main set only,
// and Clear empties only the session set: MacOS survives it, Run does not. Names are
// case-sensitive.
TEST_F(ConditionsTest, MainAndSessionSets)
{
    Conditions& conditions = Conditions::Get();
    conditions.Set("Both", true);
    conditions.SetSession("Both", true);
    conditions.Set("Both", false);
    EXPECT_TRUE(IsSet("Both")) << "still in the session set";
    conditions.Clear();
    EXPECT_FALSE(IsSet("Both"));
    conditions.Set("MacOS", true);
    conditions.SetSession("Run", true);
    conditions.Clear();
    EXPECT_TRUE(IsSet("MacOS"));
    EXPECT_FALSE(IsSet("Run"));
    EXPECT_FALSE(IsSet("macos"));
}

TEST_F(ConditionsTest, MemoryAndProcessorThresholds)
{
    struct MachineCase
    {
        const char* name;
        const char* suggestedRam; // MacOS_SuggestedRAM, or null
        const char* fallbackRam;  // SuggestedRAM, or null
        const char* suggestedMhz; // Intel_SuggestedMHz, or null
        Quorvane::int64 memory;
        Quorvane::int64 hz;
        bool enoughRam;
        bool enoughCpu;
    };
    // RAM thresholds are in MiB and are met on equality: 1024 equals 1 << 30 bytes, and one byte
    // less fails. The clock gets a 20 MHz allowance: 1980 + 20 reaches the 2000 asked for, while
    // one hertz less misses it. A missing threshold is met by any machine, and a
    // MacOS_SuggestedRAM of 0 counts as missing, so SuggestedRAM decides.
    const MachineCase cases[] = {
        {"exactly 1 GiB", nullptr, "1024", "2000", 1ll << 30, 1980000000ll, true, true},
        {"just under", nullptr, "1024", "2000", (1ll << 30) - 1, 1979999999ll, false, false},
        {"own key first", "2048", "1024", nullptr, 1ll << 30, 0, false, true},
        {"own key 0 falls back", "0", "512", nullptr, 1ll << 30, 0, true, true},
        {"no thresholds", nullptr, nullptr, nullptr, 0, 0, true, true},
        // A failed clock query still reads as 20 MHz.
        {"queries fail", nullptr, "1", "100", 0, 0, false, false},
    };
    for (const MachineCase& c : cases)
    {
        // Flags and thresholds of the previous row must go, or an EnoughRAM set there could
        // satisfy this row and an old key could stand in for a null one.
        Conditions::Get().ClearAll();
        InstallerProductData& data = InstallerProductData::Get();
        data.Clear();
        if (c.suggestedRam != nullptr)
            data.DefineSymbol("MacOS_SuggestedRAM", c.suggestedRam);
        if (c.fallbackRam != nullptr)
            data.DefineSymbol("SuggestedRAM", c.fallbackRam);
        if (c.suggestedMhz != nullptr)
            data.DefineSymbol("Intel_SuggestedMHz", c.suggestedMhz);
        s_memory = c.memory;
        s_cpu = c.hz;
        Conditions::Get().SetSystemConditions();
        EXPECT_TRUE(IsSet("MacOS")) << c.name;
        EXPECT_TRUE(IsSet("IsAdmin")) << c.name;
        EXPECT_EQ(IsSet("EnoughRAM"), c.enoughRam) << c.name;
        EXPECT_EQ(IsSet("EnoughCPU"), c.enoughCpu) << c.name;
    }
}

std::string Text(const OSVersion& v)
{
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.bugfix) + "." +
           std::to_string(v.build) + "-SP" + std::to_string(v.servicePackMajor) + "." +
           std::to_string(v.servicePackMinor);
}

// The item with the running major and minor version is the requirement; if there is none, the
// lowest item is. On 10.4.9 the list "10,4,11:10,5" gives 10.4.11, and 9 < 11 means unsupported.
// On 10.6.0 no item fits, so 10.4.11 applies again and is met. A list without a readable item
// gives 99.99, which none of these systems reaches.
TEST_F(ConditionsTest, VersionListsPickTheRunningReleaseOrTheLowest)
{
    struct ListCase
    {
        const char* list;
        const char* system;
        const char* requirement;
        bool supported;
    };
    const ListCase cases[] = {
        {"10,4,11:10,5", "10.4.9", "10.4.11.0-SP0.0", false},
        // Each item stands alone: 10,5 does not inherit the bugfix 11.
        {"10,4,11:10,5", "10.5.2", "10.5.0.0-SP0.0", true},
        {"10,4,11:10,5", "10.6.0", "10.4.11.0-SP0.0", true},
        {"10,5:10,4,11", "10.5.2", "10.5.0.0-SP0.0", true},
        {"Leopard:Snow Leopard", "10.5.2", "99.99.0.0-SP0.0", false},
        {"{MacOS_SupportedOS}", "10.5.2", "99.99.0.0-SP0.0", false},
        // The running system has no service pack and build 0.
        {"10,4-SP2", "10.4.0", "10.4.0.0-SP2.0", false},
        {"10,4-sp2,1 any text", "10.4.0", "10.4.0.0-SP2.1", false},
        {"6,1,0,7", "6.1.0-13-amd64", "6.1.0.7-SP0.0", false},
        {"6,1", "6.1.0-13-amd64", "6.1.0.0-SP0.0", true},
        {"5,10:6,2,1", "6.1.55", "5.10.0.0-SP0.0", true},
        {"", "10.5.2", "99.99.0.0-SP0.0", false},
    };
    for (const ListCase& c : cases)
    {
        s_release = c.system;
        OSVersion requirement;
        ParseOSVersionRequirement(c.list, requirement);
        EXPECT_EQ(Text(requirement), c.requirement) << c.list << " on " << c.system;
        InstallerProductData::Get().Clear();
        // IsSupportedOS takes its list from this product symbol. The row whose list is the
        // symbol's own name in braces leaves it undefined and so covers a missing list, which
        // counts as unsupported.
        if (std::string(c.list) != "{MacOS_SupportedOS}")
            InstallerProductData::Get().DefineSymbol("MacOS_SupportedOS", c.list);
        EXPECT_EQ(IsSupportedOS(), c.supported) << c.list << " on " << c.system;
    }
}

TEST_F(ConditionsTest, VersionItemsMatchAsAStandardRegexEngineReadsThem)
{
    // The items of the lists above, and near misses, checked against
    // pcre2grep with the same pattern and no case distinction.
    const char* const items[] = {"10,4,11", "10,5",    "10,4-SP2",   "10,4-sp2,1 any text",
                                 "Leopard", "10,",     "10,4,1,2,3", "10 5",
                                 "-SP2",    "10,4-SP", "6,1,0,7",    ""};
    for (const char* item : items)
    {
        OSVersion version;
        ParseOSVersionRequirement(item, version);
        // A failed parse leaves major at 99, so that value serves as the "no match" mark and no
        // item here may ask for a real version 99.
        const bool ours = version.major != 99;
        // Items go through printf's %s, so their text is not read as a format, and an empty item
        // still sends one empty line to match against. Both item and pattern stand in single
        // quotes and therefore must not contain one. The test needs pcre2grep on the path.
        const std::string command =
            std::string("printf '%s\\n' '") + item + "' | pcre2grep -i -q '" + k_osVersionItemPattern + "'";
        const bool peer = QuorvaneTest::RunShell(command, nullptr);
        EXPECT_EQ(ours, peer) << item;
    }
}

TEST_F(ConditionsTest, RecommendedOnlyWhenSupported)
{
    s_release = "10.5.2";
    InstallerProductData& data = InstallerProductData::Get();
    data.DefineSymbol("MacOS_SupportedOS", "10,4");
    Conditions::Get().SetSystemConditions();
    EXPECT_TRUE(IsSet("SupportedOS"));
    EXPECT_TRUE(IsSet("RecommendedOS")) << "without a recommended list every supported system is recommended";

    Conditions::Get().ClearAll();
    data.DefineSymbol("MacOS_RecommendedOS", "10,6");
    Conditions::Get().SetSystemConditions();
    EXPECT_TRUE(IsSet("SupportedOS"));
    EXPECT_FALSE(IsSet("RecommendedOS"));

    Conditions::Get().ClearAll();
    // Defining a symbol again replaces its value. The running 10.5.2 now meets the recommended
    // 10,4 but not the supported 10,6, which shows that RecommendedOS depends on SupportedOS as
    // well as on its own list.
    data.DefineSymbol("MacOS_SupportedOS", "10,6");
    data.DefineSymbol("MacOS_RecommendedOS", "10,4");
    Conditions::Get().SetSystemConditions();
    EXPECT_FALSE(IsSet("SupportedOS"));
    EXPECT_FALSE(IsSet("RecommendedOS"));
}

TEST_F(ConditionsTest, DatasetSelection)
{
    Conditions& conditions = Conditions::Get();
    conditions.Set("Install-Orvale", true);
    conditions.Set("Install-enUS", true);
    conditions.Set("Cinematics", true);
    struct SelectionCase
    {
        std::vector<std::string> names;
        bool selected;
    };
    // All names must pass, so Orvale with Pyrreth fails. A name passes if it is set as it stands,
    // like Cinematics, or with "Install-" in front, like Orvale. "None" and an empty list ask for
    // nothing. "common" passes alone but not beside enUS, although enUS is installed, and a name
    // in braces is not expanded.
    const SelectionCase cases[] = {
        {{}, true},
        {{"Orvale"}, true},
        {{"Pyrreth"}, false},
        {{"Orvale", "Pyrreth"}, false},
        {{"Orvale", "None", "Orvale"}, true},
        {{"enUS", "Orvale", "Cinematics"}, true},
        {{"deDE"}, false},
        {{"common"}, true},
        {{"common", "enUS"}, false},
        {{"None"}, true},
        {{"Missing"}, false},
        {{"{Cinematics}"}, false},
    };
    for (const SelectionCase& c : cases)
        EXPECT_EQ(IsDatasetSelected(c.names), c.selected) << testing::PrintToString(c.names);
}

TEST(InstallerBitFields, BitsOfNamedFields)
{
    BitFieldRegistry& registry = BitFieldRegistry::Get();
    registry.Clear();
    EXPECT_FALSE(registry.IsBitSet("A", 0));
    registry.SetBit("A", 9, 16);
    EXPECT_TRUE(registry.IsBitSet("A", 9));
    EXPECT_FALSE(registry.IsBitSet("A", 8));
    // The size counts only when a field is first named: A keeps its 16 bits although this and
    // later calls pass 100, which is why bit 16 stays unset below.
    registry.SetBit("A", 3, 100);
    EXPECT_TRUE(registry.IsBitSet("A", 3));
    // Bit numbers come from archive tables: one beyond the field is ignored.
    registry.SetBit("A", 16, 100);
    registry.SetBit("A", 0xFFFFFFFFu, 100);
    EXPECT_FALSE(registry.IsBitSet("A", 16));
    // A field created with size 0 has no valid bit, not even bit 0.
    registry.SetBit("B", 0, 0);
    EXPECT_FALSE(registry.IsBitSet("B", 0));
    registry.Clear();
    EXPECT_FALSE(registry.IsBitSet("A", 9));
}

TEST(InstallerFolderDemands, RequiredSpaceAndFolderRequirement)
{
    InstallerProductData& data = InstallerProductData::Get();
    InstallerEngine& engine = InstallerEngine::Get();
    engine.SetTotalDiskSpace(12345);
    struct SpaceCase
    {
        const char* value; // null: no key
        Quorvane::uint64 bytes;
    };
    // The total disk space of 12345 answers whenever the key is missing or is no unsigned 64-bit
    // number, as with "12a", "-1" or twenty nines. An empty value is a real 0, and a trailing
    // space is accepted. 5000000000 does not fit 32 bits, so a narrower type on the way would show
    // here.
    const SpaceCase cases[] = {
        {nullptr, 12345},
        {"5000000000", 5000000000ull},
        {"5000000000 ", 5000000000ull},
        {"", 0},
        {"12a", 12345},
        {"-1", 12345},
        {"99999999999999999999", 12345},
    };
    for (const SpaceCase& c : cases)
    {
        data.Clear();
        if (c.value != nullptr)
            data.DefineSymbol("RequiredSpace", c.value);
        EXPECT_EQ(engine.GetRequiredSpace(), c.bytes) << (c.value != nullptr ? c.value : "(none)");
    }

    struct FolderCase
    {
        const char* notUnderGame;
        const char* mustExist;
        const char* mustBeNew;
        int requirement;
    };
    // An existing folder gives 1 and a new one 2; with the first flag set as well they give 3 and
    // 4. The first row sets both folder flags and shows that the existing folder wins.
    const FolderCase folders[] = {
        {"0", "1", "1", 1}, {"0", "0", "1", 2}, {"0", "0", "0", 0}, {"1", "1", "0", 3}, {"1", "0", "1", 4}};
    for (const FolderCase& c : folders)
    {
        data.Clear();
        data.DefineSymbol("CantInstallUnderArdFolder", c.notUnderGame);
        data.DefineSymbol("MustInstallInExistingFolder", c.mustExist);
        data.DefineSymbol("MustInstallInNewFolder", c.mustBeNew);
        EXPECT_EQ(engine.GetFolderRequirement(), c.requirement);
    }
    data.Clear();
    engine.SetTotalDiskSpace(0);

    QuorvaneTest::TempDir dir("gamefolder");
    // IsExistingGameFolder rewrites its argument: the backslashes made here come back as slashes,
    // with one added at the end. It therefore needs a writable string, also for the missing folder
    // below.
    std::string path = dir.Path();
    for (char& c : path)
        c = c == '/' ? '\\' : c;
    EXPECT_TRUE(IsExistingGameFolder(path));
    EXPECT_EQ(path, dir.Path() + "/");
    std::string missing = dir.File("missing");
    EXPECT_FALSE(IsExistingGameFolder(missing));
}
} // namespace
