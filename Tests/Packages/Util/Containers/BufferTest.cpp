/*
 * Checks a container that keeps up to a fixed number of elements inside the object and puts any
 * larger count in a heap array. The tests cross that limit in both directions by construction,
 * resize, move and copy, and then look at the count, the storage place and the surviving elements.
 * Two helpers carry the content checks: one writes a run of consecutive values, the other confirms
 * that a prefix of the run is still there. Comparing addresses shows whether an array was kept,
 * handed over or duplicated.
 */
#include "Quorvane/Util/Buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

using Quorvane::Util::Buffer;

namespace
{
// The cast to the element type lets narrow elements wrap: in an unsigned char buffer, index 256
// with start 0 holds 0 again.
template <class B> void FillSequence(B& buffer, int start = 0)
{
    for (Quorvane::uint32 i = 0; i < buffer.Count(); ++i)
        buffer[i] = static_cast<std::remove_cvref_t<decltype(buffer[0])>>(start + i);
}

// Casts the expected value just as FillSequence does, so wrapped values still match. The count is
// passed in because after growth only a prefix has known content. It must not exceed
// buffer.Count().
template <class B> bool HoldsSequence(const B& buffer, Quorvane::uint32 count, int start = 0)
{
    for (Quorvane::uint32 i = 0; i < count; ++i)
    {
        if (buffer[i] != static_cast<std::remove_cvref_t<decltype(buffer[0])>>(start + i))
            return false;
    }
    return true;
}
} // namespace

TEST(BufferTest, ConstructionChoosesInlineOrHeap)
{
    Buffer<16, int> byDefault;
    EXPECT_EQ(byDefault.Count(), 16u);
    EXPECT_FALSE(byDefault.IsOnHeap());
    EXPECT_NE(byDefault.Data(), nullptr);

    // With no inline room and no elements there is nothing to point at, so Data() must be null,
    // unlike the 16-element default above.
    Buffer<0, unsigned char> none;
    EXPECT_EQ(none.Count(), 0u);
    EXPECT_EQ(none.Data(), nullptr);
    Buffer<0, unsigned char> noneSized(0);
    EXPECT_EQ(noneSized.Data(), nullptr);

    Buffer<16, int> fits(16);
    EXPECT_FALSE(fits.IsOnHeap());
    // 17 is the first count past the 16 inline elements, so these two cases pin the limit from
    // both sides.
    Buffer<16, int> tooBig(17);
    EXPECT_TRUE(tooBig.IsOnHeap());
    EXPECT_EQ(tooBig.Count(), 17u);
    EXPECT_EQ(tooBig.Bytes(), 17 * sizeof(int));
}

TEST(BufferTest, ShrinkingBackInlineKeepsTheSurvivors)
{
    // 5000 exceeds the 4096 inline elements, while the later 100 fits, so the shrink has to carry
    // the survivors from the heap array into the object.
    Buffer<4096ul, unsigned char> buffer(5000);
    ASSERT_TRUE(buffer.IsOnHeap());
    FillSequence(buffer);

    buffer.Resize(100);
    EXPECT_FALSE(buffer.IsOnHeap());
    EXPECT_EQ(buffer.Count(), 100u);
    EXPECT_TRUE(HoldsSequence(buffer, 100));

    const unsigned char* inlineData = buffer.Data();
    buffer.Resize(100);
    EXPECT_TRUE(buffer.Data() == inlineData); // nothing moved
    EXPECT_TRUE(HoldsSequence(buffer, 100));
}

// Each step keeps the first min(old, new) elements, wherever they live.
TEST(BufferTest, GrowthAndShrinkSequenceKeepsContent)
{
    struct Step
    {
        unsigned long count;
        bool onHeap;
    };
    // The flag is simply count > 8. Shrinking from 30 to 10 stays on the heap because 10 is still
    // over the limit; the next step to 8 comes back inline.
    const Step steps[] = {{8, false}, {20, true}, {30, true}, {10, true},
                          {8, false}, {3, false}, {40, true}, {0, false}};
    Buffer<8, unsigned short> buffer;
    FillSequence(buffer, 1000);
    Quorvane::uint32 valid = buffer.Count(); // elements known to hold the sequence
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.count);
        buffer.Resize(step.count);
        // Only elements that existed before and after the resize are known. Going from 8 to 20
        // checks 8 of them; after the refill, going from 20 to 30 checks 20.
        valid = std::min<Quorvane::uint32>(valid, static_cast<Quorvane::uint32>(step.count));
        EXPECT_EQ(buffer.Count(), step.count);
        EXPECT_EQ(buffer.IsOnHeap(), step.onHeap);
        EXPECT_TRUE(HoldsSequence(buffer, valid, 1000));
        // Refill so that newly exposed elements take part in the next step.
        FillSequence(buffer, 1000);
        valid = buffer.Count();
    }
}

TEST(BufferTest, ResizeToTheSameHeapCountKeepsTheArray)
{
    Buffer<4, char> buffer(300);
    char* data = buffer.Data();
    buffer.Resize(300);
    EXPECT_EQ(buffer.Data(), data);
}

TEST(BufferTest, WithoutInlineRoomEveryElementIsOnTheHeap)
{
    Buffer<0ul, unsigned char> buffer(64);
    EXPECT_TRUE(buffer.IsOnHeap());
    FillSequence(buffer);
    buffer.Resize(10);
    EXPECT_TRUE(buffer.IsOnHeap());
    EXPECT_TRUE(HoldsSequence(buffer, 10));

    // Resizing to zero must give up the array and leave null, and a second resize to zero must
    // cope with the null pointer. The step to 5 shows that the buffer is still usable afterwards.
    buffer.Resize(0);
    EXPECT_EQ(buffer.Count(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);
    buffer.Resize(0);
    EXPECT_EQ(buffer.Data(), nullptr);

    buffer.Resize(5);
    EXPECT_TRUE(buffer.IsOnHeap());
    EXPECT_EQ(buffer.Count(), 5u);
}

TEST(BufferTest, MovesTakeTheHeapArrayAndCopyInlineElements)
{
    Buffer<8, int> heap(100);
    FillSequence(heap);
    // Remember the address before the move; finding it again in the new owner proves that the
    // array itself changed hands.
    const int* array = heap.Data();

    Buffer<8, int> moved(std::move(heap));
    EXPECT_EQ(moved.Data(), array); // no copy of a heap array
    EXPECT_EQ(moved.Count(), 100u);
    EXPECT_EQ(heap.Count(), 0u); // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
    EXPECT_FALSE(heap.IsOnHeap());

    Buffer<8, int> small(5);
    FillSequence(small, 50);
    Buffer<8, int> target(200); // its own heap array is released by the move
    target = std::move(small);
    EXPECT_FALSE(target.IsOnHeap());
    EXPECT_EQ(target.Count(), 5u);
    EXPECT_TRUE(HoldsSequence(target, 5, 50));

    // The same array now reaches its third owner, this time by assignment to a buffer whose
    // elements are inline.
    target = std::move(moved);
    EXPECT_EQ(target.Data(), array);
    EXPECT_TRUE(HoldsSequence(target, 100));

    Buffer<0, int> empty;
    Buffer<0, int> fromEmpty(std::move(empty));
    EXPECT_EQ(fromEmpty.Data(), nullptr);
}

TEST(BufferTest, CopiesAreDeep)
{
    Buffer<4, int> heap(10);
    FillSequence(heap, 7);
    Buffer<4, int> copy(heap);
    EXPECT_NE(copy.Data(), heap.Data());
    EXPECT_TRUE(HoldsSequence(copy, 10, 7));

    Buffer<4, int> small(2);
    FillSequence(small, 3);
    // The assignments take copy from ten heap elements to two inline ones and back to ten, so the
    // target has to change storage in both directions.
    copy = small;
    EXPECT_FALSE(copy.IsOnHeap());
    EXPECT_TRUE(HoldsSequence(copy, 2, 3));
    copy = heap;
    EXPECT_TRUE(copy.IsOnHeap());
    EXPECT_NE(copy.Data(), heap.Data());
    EXPECT_TRUE(HoldsSequence(copy, 10, 7));
}

// Elements with their own storage survive every move between inline room and heap.
TEST(BufferTest, ElementsWithOwnStorageMoveIntact)
{
    // A string of 100 characters keeps its text in its own allocation in the common standard
    // libraries. Moving such elements as raw bytes and then destroying the old ones would leave
    // the new ones pointing at freed memory.
    Buffer<2, std::string> names(2);
    names[0] = std::string(100, 'a');
    names[1] = std::string(100, 'b');
    names.Resize(5);
    ASSERT_TRUE(names.IsOnHeap());
    names[4] = std::string(100, 'e');
    names.Resize(2);
    EXPECT_FALSE(names.IsOnHeap());
    EXPECT_EQ(names[0], std::string(100, 'a'));
    EXPECT_EQ(names[1], std::string(100, 'b'));
    // Three elements exceed the inline room of two, so the copy below is made from a heap array.
    names.Resize(3);
    Buffer<2, std::string> copy = names;
    EXPECT_EQ(copy[1], std::string(100, 'b'));
}
