// Range queries over chunk states in random, entire and linear order, the
// marking of chunk states, and fetch errors.

#include "Packages/Streaming/StoragePriv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using namespace Quorvane::Streaming::Storage;
using Quorvane::int64;

/// A 100 000-byte file of 7 chunks of 16 384 bytes; states from the text,
/// one digit per chunk.
STORAGE_INFO MakeEntry(const char* states, Quorvane::uint32 flags = 0, int64 storageSize = 0)
{
    STORAGE_INFO entry;
    entry.path = "D/x.kva";
    entry.flags = flags;
    entry.logicalFileSize = 100000;
    entry.storageSize = storageSize;
    // The chunk count comes from logicalFileSize, so that is set first. 100000 bytes make six full
    // chunks and a seventh of 1696, so states must hold seven digits for the loop below.
    SizeChunkTable(entry);
    for (size_t i = 0; i < entry.chunks.size(); ++i)
        entry.chunks[i].state = static_cast<ChunkState::State>(states[i] - '0');
    return entry;
}

/// The pieces as text: position+length:chunkStart+chunkLength/kind each.
std::string Describe(const std::vector<Range>& pieces)
{
    // Each piece ends in a space, so the expected texts do too; no pieces give an empty text.
    std::string text;
    for (const Range& piece : pieces)
        text += std::to_string(piece.position) + "+" + std::to_string(piece.length) + ":" +
                std::to_string(piece.chunkStart) + "+" + std::to_string(piece.chunkLength) + "/" +
                std::to_string(piece.kind) + " ";
    return text;
}

TEST(StorageRangesTest, PiecesFollowChunkStatesOrderAndFileSize)
{
    // The first row asks for 20000 to 50000: 12768 bytes up to 32768, all of chunk 2, then 848
    // bytes from 49152, each piece naming its whole chunk.
    const struct
    {
        const char* name;
        const char* states;
        Quorvane::uint32 flags;
        // Linear order resumes here. From 20000 to a request at 70000, pieces of kind 4 fill the
        // gap: the 12768 bytes left of chunk 1, then chunks 2 and 3. A request at 30000 shares
        // chunk 1 with 20000, so nothing precedes it.
        int64 storageSize;
        int64 position;
        int64 length;
        // Entire order adds a zero-length piece of kind 4 for each chunk outside the request while
        // chunk 0 is in state 0; with chunk 0 in state 2 or 3 only the request comes back.
        const char* pieces;
    } cases[] = {
        {"random, nothing local", "0000000", 0, 0, 20000, 30000,
         "20000+12768:16384+16384/2 32768+16384:32768+16384/2 49152+848:49152+16384/2 "},
        {"random, the last chunk", "0000000", 0, 0, 98304, 1696, "98304+1696:98304+1696/2 "},
        {"random, span cut at the file's end", "0000001", 0, 0, 99000, 5000, "99000+1000:98304+1696/3 "},
        {"random, every state", "0123400", 0, 0, 0, 81920,
         "0+16384:0+16384/2 16384+16384:16384+16384/3 32768+16384:0+0/0 49152+16384:0+0/0 "
         "65536+16384:0+0/1 "},
        {"random, beyond the file", "0000000", 0, 0, 100000, 10, ""},
        {"random, negative start", "3000000", 0, 0, -100, 200, "0+100:0+0/0 "},
        {"entire, nothing local", "0000000", k_flagEntire, 0, 49152, 16384,
         "0+0:0+16384/4 0+0:16384+16384/4 0+0:32768+16384/4 49152+16384:49152+16384/2 "
         "0+0:65536+16384/4 0+0:81920+16384/4 0+0:98304+1696/4 "},
        {"entire, chunk 0 local", "3000000", k_flagEntire, 0, 49152, 16384, "49152+16384:49152+16384/2 "},
        {"entire wins over linear", "2000000", k_flagEntire | k_flagLinear, 0, 49152, 100,
         "49152+100:49152+16384/2 "},
        {"linear, from the part file's end", "3300000", k_flagLinear, 20000, 70000, 100,
         "20000+12768:0+0/4 32768+16384:32768+16384/4 49152+16384:49152+16384/4 "
         "70000+100:65536+16384/2 "},
        {"linear, span in the end's chunk", "0000000", k_flagLinear, 20000, 30000, 100,
         "30000+100:16384+16384/2 "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const STORAGE_INFO entry = MakeEntry(c.states, c.flags, c.storageSize);
        EXPECT_EQ(Describe(GetRange(entry, c.position, c.length, true)), c.pieces);
    }
}

TEST(StorageRangesTest, SetRangeAsNeverTakesDownloadedOrLocalChunksBack)
{
    // With keep, queueing or downloading leaves states 2 and 3 alone, but k_missing clears even
    // those. Without keep, only the 3 survives.
    const struct
    {
        const char* name;
        ChunkState::State state;
        bool keep;
        const char* after;
    } cases[] = {
        {"queue, keep", ChunkState::k_queued, true, "1123111"},
        {"download, keep", ChunkState::k_downloading, true, "4423444"},
        {"forget, keep", ChunkState::k_missing, true, "0000000"},
        {"download, no keep", ChunkState::k_downloading, false, "4443444"},
        {"forget, no keep", ChunkState::k_missing, false, "0003000"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        STORAGE_INFO entry = MakeEntry("0123401");
        EXPECT_TRUE(SetRangeAs(entry, 0, 100000, c.state, c.keep));
        std::string after;
        for (const CHUNK_INFO& chunk : entry.chunks)
            after += static_cast<char>('0' + chunk.state);
        EXPECT_EQ(after, c.after);
    }

    STORAGE_INFO partial = MakeEntry("0000000");
    // The span ends at 32769, one byte into chunk 2, which is enough to mark that chunk too.
    EXPECT_TRUE(SetRangeAs(partial, 16384, 16385, ChunkState::k_queued, true));
    // 90000 lies in chunk 5 and the length runs far past the file; marking stops at the last
    // chunk.
    EXPECT_TRUE(SetRangeAs(partial, 90000, 1 << 30, ChunkState::k_queued, true));
    EXPECT_EQ(partial.chunks[0].state, ChunkState::k_missing);
    EXPECT_EQ(partial.chunks[2].state, ChunkState::k_queued);
    EXPECT_EQ(partial.chunks[3].state, ChunkState::k_missing);
    EXPECT_EQ(partial.chunks[6].state, ChunkState::k_queued);

    STORAGE_INFO completed = MakeEntry("0000000");
    completed.completed = true;
    // A completed entry refuses the change even without keep, and its chunks stay as they were.
    EXPECT_FALSE(SetRangeAs(completed, 0, 100000, ChunkState::k_queued, false));
    EXPECT_EQ(completed.chunks[0].state, ChunkState::k_missing);
}

TEST(StorageRangesTest, FetchErrorSetsEveryChunkOfItsSpan)
{
    STORAGE_INFO entry = MakeEntry("4434444");
    // Chunks 1 and 2 are set, the second although it was in state 3.
    FetchError(entry, 16384, 32768, ChunkState::k_missing);
    // A zero length still reaches the chunk that holds the position, here chunk 6.
    FetchError(entry, 98304, 0, ChunkState::k_queued);
    std::string after;
    for (const CHUNK_INFO& chunk : entry.chunks)
        after += static_cast<char>('0' + chunk.state);
    EXPECT_EQ(after, "4004441");
}
} // namespace
