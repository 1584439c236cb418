/*
 * Tests an open-addressing hash map and the string hash used as its key. A key's low bits choose
 * its home slot, collisions move on to the following slots, and key 0 is reserved for free slots,
 * so keys are chosen here to share homes and form long probe runs. The tests follow capacity
 * through growth, resize, emptying and moves, and check that lookups still succeed after rehashing
 * and after erasures inside a run. A long random sequence is compared step by step with std::map.
 */
#include "Quorvane/Util/HashMap.h"

#include "Quorvane/Util/Crypto.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using Quorvane::uint64;
using Quorvane::Util::Digest;
using Quorvane::Util::Map;
using Quorvane::Util::MapString;

using Name = MapString<unsigned long long>;
using DigestMap = Map<Name, Digest<16>, 0, 8>;

namespace
{
// Gives neighbouring numbers different digests, so a lookup that lands on the wrong neighbour
// shows up. Bytes wrap at 256: n = 250 yields 250 to 255 and then 0 to 9.
Digest<16> DigestOf(int n)
{
    Digest<16> digest;
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<unsigned char>(n + i);
    return digest;
}

// Failed assertion texts in the order they were raised. The test that installs RecordAssert clears
// the list first.
std::vector<std::string> g_asserts;

void RecordAssert(const char* expr, const char*, const char*, unsigned int)
{
    g_asserts.push_back(expr);
}
} // namespace

TEST(MapStringTest, KeysAreNeverZeroAndNullIsEmpty)
{
    EXPECT_EQ(Name(nullptr), Name(""));
    EXPECT_FALSE(Name("Data\\A.kva") == Name("data\\a.kva")); // callers fold case themselves
    for (const char* text : {"", "a", "b", "(listfile)", "Sound\\Music\\Theme.wav", "0123456789abcdef"})
    {
        SCOPED_TRACE(text);
        const uint64 key = Name(text).Key();
        EXPECT_NE(key, 0u);
        // The low six bits are always set, which is what keeps a key from being 0, the map's mark
        // for a free slot.
        EXPECT_EQ(key & 0x3F, 0x3Fu);
    }
    EXPECT_NE(Name("a").Key(), Name("b").Key());
}

TEST(MapTest, FirstInsertMakesEightSlotsAndGrowthDoubles)
{
    DigestMap map;
    EXPECT_EQ(map.Capacity(), 0);
    // A failed lookup must leave the output argument alone; the odd starting value makes a stray
    // write visible.
    int untouched = 1234;
    EXPECT_FALSE(map.FindSlot(Name("x"), untouched));
    EXPECT_EQ(untouched, 1234);

    // Capacity after each insertion: 8 slots hold 6 entries, the 7th grows to 16.
    const int capacityAfter[] = {8, 8, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 32};
    for (int i = 0; i < static_cast<int>(std::size(capacityAfter)); ++i)
    {
        ASSERT_TRUE(map.Insert(Name(("file" + std::to_string(i)).c_str()), DigestOf(i)));
        EXPECT_EQ(map.Capacity(), capacityAfter[i]) << "after insertion " << i + 1;
        EXPECT_EQ(map.Count(), i + 1);
    }
    // Look up the names only after the last growth. By then the early entries have been through
    // the steps from 8 to 16 and from 16 to 32 slots, so a rehash that lost one would fail here.
    for (int i = 0; i < static_cast<int>(std::size(capacityAfter)); ++i)
    {
        Digest<16> found;
        ASSERT_TRUE(map.Find(Name(("file" + std::to_string(i)).c_str()), found));
        EXPECT_EQ(found, DigestOf(i));
    }
}

// String keys share their low six bits, so in small maps every key starts its
// probe at the same slot: lookups must walk the whole run.
TEST(MapTest, CollidingNamesAllStayReachable)
{
    DigestMap map;
    std::vector<std::string> names;
    for (int i = 0; i < 500; ++i)
        names.push_back("Interface\\Icons\\Icon" + std::to_string(i) + ".blp");
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_TRUE(map.Insert(Name(names[i].c_str()), DigestOf(static_cast<int>(i))));
    EXPECT_EQ(map.Count(), 500);
    // At most three quarters of the slots may be in use. For 500 entries, 512 slots would allow
    // only 384, while 1024 allow 768.
    EXPECT_LT(map.Count(), map.Capacity() * 3 / 4 + 1);

    for (size_t i = 0; i < names.size(); ++i)
    {
        Digest<16> found;
        ASSERT_TRUE(map.Find(Name(names[i].c_str()), found)) << names[i];
        EXPECT_EQ(found, DigestOf(static_cast<int>(i)));
    }
    Digest<16> untouched = DigestOf(99);
    EXPECT_FALSE(map.Find(Name("Interface\\Icons\\Missing.blp"), untouched));
    EXPECT_EQ(untouched, DigestOf(99));
}

TEST(MapTest, InsertOfAPresentKeyKeepsTheFirstValue)
{
    DigestMap map;
    EXPECT_TRUE(map.Insert(Name("Patch.kva"), DigestOf(1)));
    EXPECT_FALSE(map.Insert(Name("Patch.kva"), DigestOf(2)));
    Digest<16> found;
    ASSERT_TRUE(map.Find(Name("Patch.kva"), found));
    EXPECT_EQ(found, DigestOf(1));
    EXPECT_EQ(map.Count(), 1);
}

TEST(MapTest, EmptyReturnsToTheInitialState)
{
    DigestMap map;
    for (int i = 0; i < 20; ++i)
        map.Insert(Name(std::to_string(i).c_str()), DigestOf(i));
    map.Empty();
    EXPECT_EQ(map.Capacity(), 0);
    EXPECT_EQ(map.Count(), 0);
    Digest<16> found;
    EXPECT_FALSE(map.Find(Name("3"), found));
    // Store the same key with another value: reading back 30 rather than 3 shows that the old
    // entry is really gone.
    EXPECT_TRUE(map.Insert(Name("3"), DigestOf(30)));
    EXPECT_EQ(map.Capacity(), 8);
    ASSERT_TRUE(map.Find(Name("3"), found));
    EXPECT_EQ(found, DigestOf(30));
}

TEST(MapTest, ResizeKeepsEntriesAndRefusesTooFewSlots)
{
    // The handler is shared by the whole program, so it is put back at the end of the test;
    // otherwise later failures would only be recorded in g_asserts.
    Quorvane::Debug::SetAssertHandler(&RecordAssert);
    g_asserts.clear();

    Map<uint64, int> map;
    for (uint64 k = 1; k <= 10; ++k)
        map.Insert(k * 0x100000000ull + 3, static_cast<int>(k)); // one home slot for all
    map.Resize(100);                                             // not a power of two: rounded up
    EXPECT_EQ(map.Capacity(), 128);
    map.Resize(10);
    map.Resize(0);
    // With ten entries, Resize(10) fails because 10 > 10 is false: at least one slot must stay
    // free. Resize(0) breaks both conditions, and they are reported in this order.
    EXPECT_EQ(g_asserts, (std::vector<std::string>{"size > m_used", "size > 0", "size > m_used"}));
    EXPECT_EQ(map.Capacity(), 128);
    // 11 is the smallest size accepted for ten entries and is rounded up to 16. The entries then
    // have to be placed anew from 128 slots into 16.
    map.Resize(11);
    EXPECT_EQ(map.Capacity(), 16);
    for (uint64 k = 1; k <= 10; ++k)
    {
        int value = 0;
        ASSERT_TRUE(map.Find(k * 0x100000000ull + 3, value));
        EXPECT_EQ(value, static_cast<int>(k));
    }
    EXPECT_FALSE(map.Insert(0, 5)); // 0 marks free slots and is never stored
    EXPECT_EQ(map.Count(), 10);

    Quorvane::Debug::SetAssertHandler(&Quorvane::Debug::DefaultCallback);
}

// Random inserts, erases and look-ups against std::map, with keys drawn from
// a few home slots so that probe runs collide, wrap around the array end and
// are cut by erasures.
TEST(MapTest, MatchesAReferenceMapUnderCollidingChurn)
{
    Map<uint64, int> map;
    std::map<uint64, int> reference;
    // The fixed seed repeats the same sequence on each run, so the step number in a failure
    // message is enough to reproduce it.
    std::mt19937 random(20240611u);
    const uint64 homes[] = {0, 1, 7, 15, 31, 63, 0xFFFFFFFF};
    for (int step = 0; step < 20000; ++step)
    {
        // The upper half is 1 to 40, so the key is never 0 even when the home is 0. That makes 40
        // * 7 = 280 possible keys, few enough for 20000 steps to meet present keys often.
        const uint64 key =
            (static_cast<uint64>(random() % 40 + 1) << 32) | homes[random() % std::size(homes)];
        const int value = static_cast<int>(random());
        switch (random() % 3)
        {
        case 0:
            // emplace also refuses a present key and keeps its old value, so both the result and
            // the stored content must agree.
            ASSERT_EQ(map.Insert(key, value), reference.emplace(key, value).second) << step;
            break;
        case 1:
            ASSERT_EQ(map.Erase(key), reference.erase(key) == 1) << step;
            break;
        default:
        {
            int found = 0;
            const auto it = reference.find(key);
            ASSERT_EQ(map.Find(key, found), it != reference.end()) << step;
            if (it != reference.end())
            {
                ASSERT_EQ(found, it->second) << step;
            }
        }
        }
        ASSERT_EQ(map.Count(), static_cast<int>(reference.size()));
        if (step % 1000 == 999)
        {
            // Every entry is still reachable and nothing else is stored.
            int seen = 0;
            // An unknown key makes reference.at throw, and a wrong value fails the comparison. A
            // failing ASSERT in here leaves only the lambda, so the walk goes on to the next
            // entry.
            map.ForEach(
                [&](uint64 k, int v)
                {
                    ++seen;
                    ASSERT_EQ(reference.at(k), v);
                });
            ASSERT_EQ(seen, map.Count());
        }
    }
}

TEST(MapTest, EraseRepairsARunThatWrapsAroundTheEnd)
{
    Map<uint64, int> map; // 8 slots
    // Homes 6, 6, 7, 7, 6: the run fills slots 6, 7, 0, 1, 2.
    const uint64 keys[] = {0x100000006, 0x200000006, 0x300000007, 0x400000007, 0x500000006};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(map.Insert(keys[i], i));
    ASSERT_EQ(map.Capacity(), 8);

    // This opens a gap at slot 6, the home of keys[1] and keys[4]. Later entries must close it,
    // because a search that starts at a free slot stops at once.
    EXPECT_TRUE(map.Erase(keys[0]));
    EXPECT_FALSE(map.Erase(keys[0]));
    for (int i = 1; i < 5; ++i)
    {
        int value = -1;
        int index = -1;
        ASSERT_TRUE(map.Find(keys[i], value)) << i;
        EXPECT_EQ(value, i);
        // No entry sits before its home slot (the run is unbroken from home).
        ASSERT_TRUE(map.FindSlot(keys[i], index));
        const int home = static_cast<int>(keys[i] & 7);
        // Distance from home to slot, going round the end: slot 0 with home 7 gives (0 - 7 + 8) %
        // 8 = 1. Adding 8 keeps the remainder from going negative.
        EXPECT_LT((index - home + 8) % 8, 5) << i;
    }
    // Cut the run again, now at one entry of home 7 and one of home 6. One entry of each home is
    // left and must still be found.
    EXPECT_TRUE(map.Erase(keys[2]));
    EXPECT_TRUE(map.Erase(keys[4]));
    int value = -1;
    EXPECT_TRUE(map.Find(keys[1], value));
    EXPECT_TRUE(map.Find(keys[3], value));
    EXPECT_EQ(map.Count(), 2);
}

TEST(MapTest, MovedMapTakesTheSlots)
{
    DigestMap map;
    map.Insert(Name("a"), DigestOf(1));
    // The slots go to other and then back again, so both move construction and move assignment are
    // covered, each with a check that the source is left empty.
    DigestMap other(std::move(map));
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
    EXPECT_EQ(map.Capacity(), 0);
    Digest<16> found;
    EXPECT_TRUE(other.Find(Name("a"), found));
    map = std::move(other);
    EXPECT_TRUE(map.Find(Name("a"), found));
    EXPECT_EQ(other.Count(), 0); // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
}
