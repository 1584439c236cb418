/*
 * Checks two containers for key material: a table that maps file names to 16-byte digests, and a
 * record that holds three byte blocks and a name. Digests built from a single repeated byte stand
 * for table entries, so a lookup result tells at once which add it came from. The table tests go
 * from adding to looking up to counting, on a fresh table in each test. One of them shares its
 * table between threads, and the last test fills the key record twice.
 */
#include "Packages/Kavra/SFileAuthenticate_Keys.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{
using Quorvane::uint8;
using Quorvane::Util::Digest;
using System_SFile::SignatureHashTable;

Digest<16> DigestOf(uint8 fill)
{
    Digest<16> digest;
    for (uint8& b : digest.m_bytes)
        b = fill;
    return digest;
}

TEST(SignatureHashTableTest, NamesMatchWithoutRegardToCase)
{
    SignatureHashTable table;
    ASSERT_TRUE(table.AddEntry("Data\\Maps\\Harbor.MAP", DigestOf(1)));
    for (const char* name : {"data\\maps\\harbor.map", "DATA\\MAPS\\HARBOR.MAP", "Data\\Maps\\Harbor.MAP"})
    {
        Digest<16> out;
        ASSERT_TRUE(table.GetEntry(name, &out)) << name;
        EXPECT_EQ(out, DigestOf(1));
    }
    // The 9 is a value that was not stored, so a miss that wrote to the output would show.
    Digest<16> out = DigestOf(9);
    EXPECT_FALSE(table.GetEntry("Data\\Maps\\Harbor.MAX", &out));
    EXPECT_EQ(out, DigestOf(9)) << "a miss leaves the output alone";
    // This name is in the table, so only the null output can make the call fail.
    EXPECT_FALSE(table.GetEntry("Data\\Maps\\Harbor.MAP", nullptr));
}

TEST(SignatureHashTableTest, FirstDigestStays)
{
    SignatureHashTable table;
    EXPECT_TRUE(table.AddEntry("a.txt", DigestOf(1)));
    // The name differs from the first only in case, so it is the same key and the add is refused
    // instead of replacing digest 1.
    EXPECT_FALSE(table.AddEntry("A.TXT", DigestOf(2)));
    Digest<16> out;
    ASSERT_TRUE(table.GetEntry("a.txt", &out));
    EXPECT_EQ(out, DigestOf(1));
    // A null name is the empty one.
    EXPECT_TRUE(table.AddEntry(nullptr, DigestOf(3)));
    // The output still holds digest 1 from the lookup above, so reading 3 proves that this call
    // wrote it.
    ASSERT_TRUE(table.GetEntry("", &out));
    EXPECT_EQ(out, DigestOf(3));
    // The two entries are "a.txt" and the empty name; the refused add must not count.
    EXPECT_EQ(table.Count(), 2);
    table.Empty();
    EXPECT_EQ(table.Count(), 0);
    EXPECT_FALSE(table.GetEntry("a.txt", &out));
}

TEST(SignatureHashTableTest, KeyCoversTheFirst1023Characters)
{
    SignatureHashTable table;
    // Both long names agree in their first 1023 characters and differ only after them. The second
    // add is therefore a duplicate, and the bare prefix finds digest 1.
    const std::string prefix(1023, 'x');
    ASSERT_TRUE(table.AddEntry((prefix + "first").c_str(), DigestOf(1)));
    EXPECT_FALSE(table.AddEntry((prefix + "second").c_str(), DigestOf(2)));
    Digest<16> out;
    ASSERT_TRUE(table.GetEntry(prefix.c_str(), &out));
    EXPECT_EQ(out, DigestOf(1));
    // One character shorter is another key.
    EXPECT_FALSE(table.GetEntry(prefix.substr(1).c_str(), &out));
}

TEST(ThreadedSignatureHashTableTest, AddAndFindFromSeveralThreads)
{
    SignatureHashTable table;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&table, t]
            {
                for (int i = 0; i < 300; ++i)
                {
                    // The thread number is part of the name, as in "file2_17", so no two adds
                    // share a key and every one must succeed.
                    const std::string name = "file" + std::to_string(t) + "_" + std::to_string(i);
                    EXPECT_TRUE(table.AddEntry(name.c_str(), DigestOf(static_cast<uint8>(t + 1))));
                    Digest<16> out;
                    EXPECT_TRUE(table.GetEntry(name.c_str(), &out));
                    EXPECT_EQ(out, DigestOf(static_cast<uint8>(t + 1)));
                }
            });
    }
    // The threads hold the table by reference, so they must end before it is counted or destroyed.
    // Four threads with 300 names each give 1200.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(table.Count(), 1200);
}

TEST(DigitalSignatureKeyTest, SetCopiesAndReplaces)
{
    System_SFile::DigitalSignatureKey key;
    EXPECT_EQ(key.Material1().Count(), 0u);
    const std::vector<uint8> small = {1, 2, 3};
    const std::vector<uint8> large(300, 7); // beyond the inline room
    // The third block passes 2 of the 3 bytes, which shows that the given length decides what is
    // kept.
    key.Set(small.data(), 3, large.data(), 300, small.data(), 2, "release key");
    EXPECT_EQ(std::vector<uint8>(key.Material1().begin(), key.Material1().end()), small);
    EXPECT_EQ(std::vector<uint8>(key.Material2().begin(), key.Material2().end()), large);
    EXPECT_EQ(std::vector<uint8>(key.Material3().begin(), key.Material3().end()), (std::vector<uint8>{1, 2}));
    EXPECT_EQ(key.Name(), "release key");
    // A null block counts as empty even with length 5, the 300-byte block shrinks to one byte, and
    // a null name becomes "".
    key.Set(nullptr, 5, small.data(), 1, nullptr, 0, nullptr);
    EXPECT_EQ(key.Material1().Count(), 0u);
    EXPECT_EQ(key.Material2().Count(), 1u);
    EXPECT_EQ(key.Material2()[0], 1);
    EXPECT_EQ(key.Material3().Count(), 0u);
    EXPECT_EQ(key.Name(), "");
}
} // namespace
