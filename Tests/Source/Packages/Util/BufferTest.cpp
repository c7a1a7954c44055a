/*
 * Tests a buffer that keeps small counts inside the object and larger ones on the heap, and a bit
 * field over owned or borrowed bytes. Fixed cases pin exact counts, byte offsets and release
 * calls. Rounds with fixed seeds then compare both types with a simple model: a vector for the
 * buffer, the position of the first clear bit for the field.
 */
#include "Corvenal/Util/BitField.h"
#include "Corvenal/Util/Buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

using Corvenal::Util::BitField;
using Corvenal::Util::Buffer;

static_assert(!std::is_copy_constructible_v<Buffer<4>> && !std::is_copy_assignable_v<Buffer<4>>);
static_assert(!std::is_copy_constructible_v<Buffer<0>> && !std::is_copy_assignable_v<Buffer<0>>);
static_assert(!std::is_copy_constructible_v<BitField> && !std::is_copy_assignable_v<BitField>);

TEST(Buffer, InlineFirstAndBackAgain)
{
    Buffer<4> b;
    EXPECT_EQ(b.Count(), 4u);
    EXPECT_FALSE(b.OnHeap());
    std::memcpy(b.Ptr(), "abcd", 4);
    b.Resize(10);
    EXPECT_TRUE(b.OnHeap());
    EXPECT_EQ(std::memcmp(b.Ptr(), "abcd", 4), 0);
    std::memcpy(b.Ptr() + 4, "efghij", 6);
    b.Resize(20);
    EXPECT_EQ(std::memcmp(b.Ptr(), "abcdefghij", 10), 0);
    // Three elements fit the four inline ones again, so the contents must come back from the heap,
    // cut to the new count.
    b.Resize(3);
    EXPECT_FALSE(b.OnHeap());
    EXPECT_EQ(b.Count(), 3u);
    EXPECT_EQ(std::memcmp(b.Ptr(), "abc", 3), 0);

    Buffer<4, char> big(100);
    EXPECT_TRUE(big.OnHeap());
    EXPECT_EQ(big.Count(), 100u);
    big[99] = 'z';
    big.Resize(100); // unchanged count: nothing moves
    EXPECT_EQ(big[99], 'z');
    // The limit counts elements, not bytes: 300 shorts still stay inline.
    Buffer<300, unsigned short> small(7);
    EXPECT_FALSE(small.OnHeap());
    small.Resize(300);
    EXPECT_FALSE(small.OnHeap());
}

TEST(Buffer, HeapOnlyForm)
{
    Buffer<0> b;
    EXPECT_EQ(b.Count(), 0u);
    EXPECT_EQ(b.Ptr(), nullptr);
    b.Resize(5);
    std::memcpy(b.Ptr(), "hello", 5);
    b.Resize(3);
    EXPECT_EQ(std::memcmp(b.Ptr(), "hel", 3), 0);
    b.Resize(0);
    EXPECT_EQ(b.Ptr(), nullptr);
    Buffer<0, char> c(0);
    EXPECT_EQ(c.Ptr(), nullptr);
}

TEST(Buffer, RandomResizesKeepTheCommonPrefix)
{
    std::mt19937 rng(5);
    Buffer<16> b(0);
    std::vector<unsigned char> model;
    for (int i = 0; i < 500; ++i) {
        unsigned n = rng() % 3 ? rng() % 20 : rng() % 200;
        b.Resize(n);
        ASSERT_EQ(b.Count(), n);
        ASSERT_EQ(b.OnHeap(), n > 16);
        // After this cut the model holds min(old count, n) elements, just those that Resize must
        // have carried over.
        if (model.size() > n)
            model.resize(n);
        for (unsigned k = 0; k < model.size(); ++k)
            ASSERT_EQ(b[k], model[k]) << i << " " << k;
        // Elements past the carried ones are uninitialised: give them values.
        while (model.size() < n) {
            model.push_back(static_cast<unsigned char>(rng()));
            b[static_cast<unsigned>(model.size() - 1)] = model.back();
        }
    }
}

TEST(BitField, BitsAndQueries)
{
    BitField f(9);
    EXPECT_EQ(f.ByteCount(), 2);
    f.Set(8);
    EXPECT_TRUE(f.IsSet(8));
    // Bits count from the low end of each byte, so bit 8 is 0x01 of byte 1.
    EXPECT_EQ(f.Bits()[1], 0x01);
    EXPECT_FALSE(f.IsAllSet(9));
    for (int i = 0; i < 8; ++i)
        f.Set(i);
    EXPECT_TRUE(f.IsAllSet(9));
    EXPECT_TRUE(f.IsAllSet(0));
    EXPECT_EQ(f.GetCountOfBitsSet(), 9u);
    f.Clear(3);
    EXPECT_FALSE(f.IsSet(3));
    EXPECT_FALSE(f.IsAllSet(8));
    EXPECT_TRUE(f.IsAllSet(3));
    EXPECT_FALSE(f.IsAllSet(17)); // past the field's bytes
    f.ClearAll();
    EXPECT_EQ(f.GetCountOfBitsSet(), 0u);

    uint64_t offset = 99;
    unsigned count = 99;
    // The bit range comes back widened to whole bytes. The count of 3 exceeds the field's 2 bytes,
    // so the result is not clipped to the field.
    unsigned char* p = f.Ptr(3, 17, offset, count);
    EXPECT_EQ(p, f.Bits());
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(count, 3u);
    f.Ptr(8, 8, offset, count);
    EXPECT_EQ(offset, 1u);
    EXPECT_EQ(count, 1u);
}

TEST(BitField, IsAllSetMatchesABitByBitModel)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        int bits = 1 + static_cast<int>(rng() % 300);
        // Unaligned bytes, exactly the byte count long, borrowed.
        std::vector<unsigned char> storage((bits + 7) / 8 + 1, 0);
        BitField f(storage.data() + 1, bits, nullptr, nullptr);
        // The value of bits itself means that no bit is clear; about a third of the rounds keep
        // it.
        int firstClear = bits;
        if (rng() % 3)
            firstClear = static_cast<int>(rng() % bits);
        for (int i = 0; i < bits; ++i)
            if (i != firstClear)
                f.Set(i);
        uint64_t set = 0;
        for (int i = 0; i < bits; ++i)
            set += f.IsSet(i);
        EXPECT_EQ(f.GetCountOfBitsSet(), set);
        // IsAllSet(n) asks about bits 0 to n-1. With firstClear 9, n = 9 holds and n = 10 fails.
        for (int n = 0; n <= bits; ++n)
            ASSERT_EQ(f.IsAllSet(n), n <= firstClear) << bits << " " << n;
    }
}

TEST(BitField, OwnershipAndCopies)
{
    const unsigned char source[3] = {0xFF, 0x0F, 0x01};
    {
        BitField copy(source, 17);
        EXPECT_NE(copy.Bits(), source);
        EXPECT_EQ(std::memcmp(copy.Bits(), source, 3), 0);
        // 0xFF and 0x0F set bits 0 to 11, so 12 is the longest full run from bit 0.
        EXPECT_TRUE(copy.IsAllSet(12));
        EXPECT_TRUE(copy.IsSet(16));
    }
    // Static, because the lambda below captures nothing and could not use plain locals.
    static int released = 0;
    static void* seen = nullptr;
    unsigned char bytes[2] = {};
    int owner = 0;
    {
        BitField borrowed(bytes, 16, &owner, [](void* o) {
            ++released;
            seen = o;
        });
        // Bit 15 is the top bit of byte 1. The write lands in the caller's array, which still
        // shows it after the field is gone.
        borrowed.Set(15);
    }
    EXPECT_EQ(bytes[1], 0x80);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(seen, &owner);
    {
        BitField none(bytes, 16, &owner, nullptr);
    }
    EXPECT_EQ(released, 1);
    BitField empty(0);
    EXPECT_EQ(empty.ByteCount(), 0);
    EXPECT_TRUE(empty.IsAllSet(0));
    BitField negative(-5);
    EXPECT_EQ(negative.ByteCount(), 0);
}
