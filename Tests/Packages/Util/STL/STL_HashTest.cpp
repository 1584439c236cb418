#include "Quorvane/Util/STL_Hash.h"

#include "Quorvane/Util/Hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace Quorvane::STL;
using Quorvane::uint32;
using Key = KeyString_<false>;
using KeyI = KeyString_<true>;

TEST(KeyStringTest, BorrowedKeysPointAtTheCallersText)
{
    char text[] = "Data\\Sound.kva";
    const Key borrowed = Key::CreateNoCopy(text);
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): a copy of a borrowed key borrows too
    const Key copy = borrowed;
    EXPECT_EQ(borrowed.c_str(), text);
    EXPECT_EQ(copy.c_str(), text);
    EXPECT_EQ(borrowed.GetPersistent(), nullptr);
    EXPECT_EQ(copy.GetPersistent(), nullptr);
    EXPECT_EQ(copy.length(), std::strlen(text));

    text[0] = 'd'; // the key sees its owner's change: nothing was copied
    EXPECT_STREQ(copy.c_str(), "data\\Sound.kva");

    const std::string s = "Interface\\Cursor";
    EXPECT_EQ(Key::CreateNoCopy(s).c_str(), s.c_str());
    const string coreString = "Fonts";
    EXPECT_EQ(KeyI::CreateNoCopy(coreString).c_str(), coreString.c_str());
}

TEST(KeyStringTest, DefaultAndNullKeysReadAsEmpty)
{
    const Key keys[] = {Key(), Key(static_cast<const char*>(nullptr)),
                        Key(static_cast<PersistentString*>(nullptr)), Key::CreatePersistent(nullptr)};
    for (const Key& key : keys)
    {
        ASSERT_NE(key.c_str(), nullptr);
        EXPECT_STREQ(key.c_str(), "");
        EXPECT_EQ(key.length(), 0u);
        EXPECT_EQ(HashFn()(key), Quorvane::Util::Hash32(""));
    }
    // An empty key equals itself, so it can live in a hash map like any other.
    EXPECT_TRUE(keys[0] == keys[1]);
    EXPECT_TRUE(keys[1] == keys[3]);
}

TEST(KeyStringTest, PersistentKeysOwnASharedCopy)
{
    char text[] = "Sound\\Music\\Theme.wav";
    Key* original = new Key(Key::CreatePersistent(text));
    PersistentString* block = original->GetPersistent();
    ASSERT_NE(block, nullptr);
    EXPECT_NE(original->c_str(), text);
    EXPECT_EQ(block->RefCount(), 1u);

    text[0] = 'X'; // the key keeps its own copy
    EXPECT_STREQ(original->c_str(), "Sound\\Music\\Theme.wav");

    Key* first = new Key(*original);
    Key* second = new Key;
    *second = *first;
    EXPECT_EQ(first->GetPersistent(), block);
    EXPECT_EQ(second->c_str(), original->c_str()); // one block, one text
    EXPECT_EQ(block->RefCount(), 3u);

    // Copying between two keys of the same block must not free it in between.
    *first = *second;
    *first = *first;
    EXPECT_EQ(block->RefCount(), 3u);
    Key solo = Key::CreatePersistent("solo");
    solo.Copy(solo); // the only reference: dropped only after the new one is taken
    EXPECT_STREQ(solo.c_str(), "solo");
    EXPECT_EQ(solo.GetPersistent()->RefCount(), 1u);

    delete original;
    EXPECT_EQ(block->RefCount(), 2u);
    delete first;
    EXPECT_EQ(block->RefCount(), 1u);
    EXPECT_STREQ(second->c_str(), "Sound\\Music\\Theme.wav");
    delete second; // the last reference frees the block (a second free would trip ASan)
}

TEST(KeyStringTest, AssignmentAndMovesKeepCountsRight)
{
    Key owner = Key::CreatePersistent(std::string("Textures"));
    PersistentString* block = owner.GetPersistent();
    {
        Key other = owner;
        EXPECT_EQ(block->RefCount(), 2u);
        other = Key::CreateNoCopy("borrowed"); // drops its reference, borrows the new text
        EXPECT_EQ(block->RefCount(), 1u);
        EXPECT_EQ(other.GetPersistent(), nullptr);

        Key moved = std::move(owner); // moves hand the reference over
        EXPECT_EQ(block->RefCount(), 1u);
        EXPECT_EQ(moved.GetPersistent(), block);
        // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
        EXPECT_EQ(owner.GetPersistent(), nullptr);
        EXPECT_STREQ(owner.c_str(), "");

        owner = std::move(moved);
        EXPECT_EQ(block->RefCount(), 1u);
    }
    EXPECT_EQ(owner.GetPersistent(), block);

    // The block constructor takes over the caller's reference without adding one.
    PersistentString* raw = PersistentString::Create("Maps");
    raw->Acquire();
    {
        const KeyI adopted(raw);
        EXPECT_EQ(raw->RefCount(), 2u);
        EXPECT_STREQ(adopted.c_str(), "Maps");
    }
    EXPECT_EQ(raw->RefCount(), 1u);
    raw->Release();
}

// Texts that differ only in the case of letters are one key in the
// case-insensitive form and two in the case-sensitive one.
TEST(KeyStringTest, CaseModesDecideEqualityHashAndOrder)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool sameIgnoringCase;
    };
    const Case cases[] = {
        {"Interface\\Glues\\Login.kva", "INTERFACE\\glues\\LOGIN.KVA", true},
        {"abc", "ABC", true},
        {"a_z", "A_Z", true},
        {"[", "{", false}, // 0x5B and 0x7B are not letters
        {"abc", "abd", false},
        {"abc", "abcd", false},
        {"\xC4", "\xE4", false}, // bytes above ASCII are never folded
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const KeyI ia(c.a), ib(c.b);
        const Key sa(c.a), sb(c.b);
        EXPECT_EQ(ia == ib, c.sameIgnoringCase);
        EXPECT_EQ(!(ia < ib) && !(ib < ia), c.sameIgnoringCase);
        if (c.sameIgnoringCase)
        {
            EXPECT_EQ(KeyI::HashFn()(ia), KeyI::HashFn()(ib));
        }
        EXPECT_FALSE(sa == sb);
        EXPECT_NE(sa < sb, sb < sa);
        EXPECT_NE(Key::HashFn()(sa), Key::HashFn()(sb));
    }
}

TEST(KeyStringTest, HashMapsFindKeysByBorrowedLookups)
{
    std::unordered_map<Key, std::string, Key::HashFn> values;
    {
        std::string name = "InstallPath";
        values.emplace(Key::CreatePersistent(name), "/opt/ardentia");
        name = "overwritten"; // the map holds its own copy of the key's text
    }
    values.emplace(Key::CreatePersistent("Locale"), "enUS");
    EXPECT_EQ(values.at(Key::CreateNoCopy("InstallPath")), "/opt/ardentia");
    EXPECT_EQ(values.count(Key::CreateNoCopy("installpath")), 0u);

    std::unordered_map<KeyI, int, CaseInsensitiveHashFn, CaseInsensitiveEqualFn> folded;
    folded.emplace(KeyI::CreatePersistent("Data\\Common.KVA"), 1);
    EXPECT_FALSE(folded.emplace(KeyI::CreatePersistent("DATA\\common.kva"), 2).second);
    EXPECT_EQ(folded.at(KeyI::CreateNoCopy("data\\COMMON.kva")), 1);
}

TEST(StlFunctorTest, NullTextRules)
{
    const char* text = "a";
    EXPECT_FALSE(EqualFn()(static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)));
    EXPECT_FALSE(EqualFn()(text, nullptr));
    EXPECT_FALSE(
        CaseInsensitiveEqualFn()(static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)));
    EXPECT_FALSE(CaseInsensitiveEqualFn()(nullptr, text));

    EXPECT_TRUE(LessFn()(nullptr, text));
    EXPECT_FALSE(LessFn()(text, nullptr));
    EXPECT_FALSE(LessFn()(static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)));
    EXPECT_FALSE(LessFn()(text, text));
    EXPECT_TRUE(CaseInsensitiveLessFn()(nullptr, ""));
    EXPECT_FALSE(CaseInsensitiveLessFn()("", nullptr));
    EXPECT_EQ(HashFn()(static_cast<const char*>(nullptr)), Quorvane::Util::Hash32(""));
}

TEST(StlFunctorTest, ValuesAndPointersHashByRule)
{
    EXPECT_EQ(HashFn()((1LL << 32) | 5), 5u);
    EXPECT_EQ(HashFn()(-1LL), 0xFFFFFFFFu);
    EXPECT_EQ(HashFn()(reinterpret_cast<int*>(0x1000)), 0x779B1000u); // 0x1000 * 0x9E3779B1 mod 2^32
    EXPECT_EQ(HashFn()(reinterpret_cast<const double*>(0x100000001)), 0x9E3779B1u);

    // A mutable char buffer is a text, not an address.
    char buffer[] = "Hash me";
    EXPECT_EQ(HashFn()(buffer), Quorvane::Util::Hash32("Hash me"));
    EXPECT_EQ(CaseInsensitiveHashFn()(buffer), Quorvane::Util::Hash32I("HASH ME"));
    char other[] = "Hash me";
    EXPECT_TRUE(EqualFn()(buffer, other));
}

// Over a table of texts, every string kind agrees with every other, and any two
// texts the equality functor calls equal get the same hash.
TEST(StlFunctorTest, HashAgreesWithEqualityOverATable)
{
    const char* texts[] = {"",
                           "a",
                           "A",
                           "_",
                           "Data\\Patch.kva",
                           "DATA\\PATCH.KVA",
                           "data/x",
                           "DATA/X",
                           "\x80\xff",
                           "ab\x7f",
                           "Zz",
                           "zZ",
                           "zz",
                           "[]",
                           "{}",
                           "a\tb",
                           "enUS",
                           "ENus"};
    for (const char* a : texts)
    {
        const std::string sa = a;
        const string ca = a;
        const Key ka(a);
        const KeyI ia(a);
        const size_t h = HashFn()(a);
        EXPECT_EQ(HashFn()(sa), h);
        EXPECT_EQ(HashFn()(ca), h);
        EXPECT_EQ(HashFn()(ka), h);
        const size_t hi = CaseInsensitiveHashFn()(a);
        EXPECT_EQ(CaseInsensitiveHashFn()(sa), hi);
        EXPECT_EQ(CaseInsensitiveHashFn()(ca), hi);
        EXPECT_EQ(CaseInsensitiveHashFn()(ia), hi);

        for (const char* b : texts)
        {
            SCOPED_TRACE(std::string("'") + a + "' / '" + b + "'");
            const bool equal = EqualFn()(a, b);
            EXPECT_EQ(EqualFn()(sa, std::string(b)), equal);
            EXPECT_EQ(EqualFn()(ka, Key(b)), equal);
            if (equal)
            {
                EXPECT_EQ(HashFn()(b), h);
            }

            const bool equalI = CaseInsensitiveEqualFn()(a, b);
            EXPECT_EQ(CaseInsensitiveEqualFn()(ca, string(b)), equalI);
            EXPECT_EQ(CaseInsensitiveEqualFn()(ia, KeyI(b)), equalI);
            if (equalI)
            {
                EXPECT_EQ(CaseInsensitiveHashFn()(b), hi);
            }
            EXPECT_TRUE(!equal || equalI);

            // The orders are strict and agree with equality.
            EXPECT_EQ(!LessFn()(a, b) && !LessFn()(b, a), equal);
            EXPECT_EQ(!CaseInsensitiveLessFn()(a, b) && !CaseInsensitiveLessFn()(b, a), equalI);
            EXPECT_EQ(LessFn()(sa, std::string(b)), LessFn()(a, b));
            EXPECT_EQ(CaseInsensitiveLessFn()(ia, KeyI(b)), CaseInsensitiveLessFn()(a, b));
        }
    }
}

TEST(StlFunctorTest, CaseInsensitiveMapsMergeAndOrderNames)
{
    std::map<std::string, int, CaseInsensitive> names;
    for (const char* name : {"Sound\\B.wav", "sound\\a.wav", "SOUND\\b.WAV", "Sound\\_x.wav", "(listfile)"})
        names.emplace(name, static_cast<int>(names.size()));
    std::vector<std::string> order;
    for (const auto& entry : names)
        order.push_back(entry.first);
    // Letters compare as lower case, so '_' (0x5F) comes before 'a'.
    const std::vector<std::string> expected = {"(listfile)", "Sound\\_x.wav", "sound\\a.wav", "Sound\\B.wav"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(names.at("SOUND\\B.WAV"), 0); // the first spelling keeps its entry
}

namespace
{
struct Record
{
    int id;
};
} // namespace

TEST(HashSetTest, SetsOfPointersAndCoreStrings)
{
    HashSet<Record*> records;
    EXPECT_GE(records.bucket_count(), 8u);
    Record a{1}, b{2};
    EXPECT_TRUE(records.insert(&a).second);
    EXPECT_TRUE(records.insert(&b).second);
    EXPECT_FALSE(records.insert(&a).second);
    EXPECT_EQ(records.erase(&a), 1u);
    EXPECT_EQ(records.count(&b), 1u);

    HashSet<string> names;
    for (int i = 0; i < 100; ++i)
        names.insert(string("name") + std::to_string(i).c_str());
    EXPECT_EQ(names.size(), 100u);
    EXPECT_EQ(names.count("name42"), 1u);

    HashSet<KeyI, CaseInsensitiveHashFn, CaseInsensitiveEqualFn, CaseInsensitiveLessFn> folded;
    folded.insert(KeyI::CreatePersistent("Alpha"));
    EXPECT_EQ(folded.count(KeyI::CreateNoCopy("ALPHA")), 1u);
}

// Keys sharing one block are copied and dropped on several threads at once;
// the count must come back to exactly the owner's reference.
TEST(ThreadedKeyStringTest, CopiesOfOneBlockOnManyThreads)
{
    const Key owner = Key::CreatePersistent("Shared\\Key");
    PersistentString* block = owner.GetPersistent();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&owner]
            {
                std::vector<Key> copies;
                for (int round = 0; round < 200; ++round)
                {
                    for (int i = 0; i < 50; ++i)
                        copies.push_back(owner);
                    ASSERT_STREQ(copies.back().c_str(), "Shared\\Key");
                    copies.clear();
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(block->RefCount(), 1u);
}
