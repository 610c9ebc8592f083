/*
 * Checks the memory rules of the buffer classes and the element conversion of setMatrix. The
 * owning buffers are resized, copied and emptied while the tests compare pointers, sizes and
 * contents, which shows when memory is reused and when it is replaced. The view class is pointed
 * at memory that belongs to the test and must leave it intact. The conversion cases cover sign,
 * truncation, narrowing and type codes that are not handled.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "databuff.h"
#include "matrixmath.h"

TEST(DataBuff, ResizeKeepsContentsOnlyForTheSameCount)
{
    zv::DataBuff<double> buffer;
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);

    buffer.resize(3);
    EXPECT_EQ(buffer.size(), 3u);
    EXPECT_EQ(buffer.byteSize(), 24u);
    buffer.data()[0] = 1.5;
    double* before = buffer.data();
    buffer.resize(3);
    // An equal count keeps both the allocation and the value 1.5, so pointers taken earlier stay
    // usable.
    EXPECT_EQ(buffer.data(), before);
    EXPECT_EQ(buffer.data()[0], 1.5);

    buffer.resize(0);
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
    buffer.resize(5);
    EXPECT_NE(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), 5u);

    buffer.clear();
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
}

// A producer asks for the bytes it will write; rounding down would leave it too little room.
TEST(DataBuff, ResizeByteRoundsUpToWholeElements)
{
    struct Case {
        uint64_t bytes;
        uint64_t elements;
    };
    // For 20 bytes, 20 / 8 leaves a remainder, so three doubles (24 bytes) are allocated; 16 bytes
    // fit exactly two.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{8, 1}, Case{16, 2}, Case{20, 3}, Case{24, 3}}) {
        zv::DataBuff<double> buffer;
        // The call goes through the base interface, which counts in bytes and does not know the
        // element type.
        zv::IByteBuff* producerView = &buffer;
        producerView->resizeByte(c.bytes);
        EXPECT_EQ(buffer.size(), c.elements) << c.bytes;
        EXPECT_GE(buffer.byteSize(), c.bytes) << c.bytes;
    }
}

TEST(DataBuff, AssignDataCopiesAndCopiesAreIndependent)
{
    const unsigned char bytes[4] = {1, 2, 3, 4};
    zv::DataBuff<unsigned char> buffer;
    buffer.assignData(bytes, 4);
    ASSERT_EQ(buffer.size(), 4u);
    EXPECT_EQ(std::memcmp(buffer.data(), bytes, 4), 0);

    zv::DataBuff<unsigned char> copy(buffer);
    copy.data()[0] = 9;
    EXPECT_EQ(buffer.data()[0], 1);

    // A zero count empties the buffer even though the source pointer is valid.
    buffer.assignData(bytes, 0);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
}

TEST(RefDataBuff, SetByteDropsThePartialElementAndNeverOwns)
{
    std::vector<unsigned char> memory(10, 7);
    {
        zv::RefDataBuff<unsigned int> view;
        // Ten bytes hold two whole 4-byte elements; the last two bytes stay outside the view, so
        // byteSize() is 8.
        view.setByte(memory.data(), 10);
        EXPECT_EQ(view.size(), 2u);
        EXPECT_EQ(view.byteSize(), 8u);
        EXPECT_EQ(view.dataByte(), memory.data());
        unsigned int values[3] = {1, 2, 3};
        // The view now points at an array on the stack, which it must not free when it goes out of
        // scope.
        view.set(values, 3);
        EXPECT_EQ(view.size(), 3u);
        EXPECT_EQ(view.data(), values);
    }
    EXPECT_EQ(memory[9], 7); // the view's end left the memory alone
}

TEST(Buffer, KeepsItsAllocationWhenShrinkingAndGivesItBackAtZero)
{
    Buffer<unsigned char> buffer;
    EXPECT_EQ(buffer.data, nullptr);
    buffer.resize(10);
    for (int i = 0; i < 10; ++i)
        buffer.data[i] = static_cast<unsigned char>(i);
    unsigned char* allocation = buffer.data;

    // Shrinking changes only size; capacity stays 10, so the data pointer and the elements remain.
    buffer.resize(4);
    EXPECT_EQ(buffer.size, 4u);
    EXPECT_EQ(buffer.capacity, 10u);
    EXPECT_EQ(buffer.data, allocation);
    EXPECT_EQ(buffer.data[3], 3);

    buffer.resize(10);
    EXPECT_EQ(buffer.data, allocation);
    // One element beyond the capacity forces growth, and to exactly 11, with no spare room.
    buffer.resize(11);
    EXPECT_EQ(buffer.capacity, 11u);
    EXPECT_EQ(buffer.size, 11u);

    Buffer<unsigned char> exact;
    // With exactSize set, capacity follows size down as well: 10 becomes 4.
    exact.exactSize = true;
    exact.resize(10);
    exact.resize(4);
    EXPECT_EQ(exact.capacity, 4u);

    // Turned off: the memory is given back, and the buffer grows again when asked.
    buffer.resize(0);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.capacity, 0u);
    buffer.resize(3);
    EXPECT_NE(buffer.data, nullptr);
    EXPECT_EQ(buffer.capacity, 3u);
}

TEST(Buffer, AssignmentCopiesElements)
{
    Buffer<unsigned char> full;
    full.resize(3);
    full.data[0] = 5;
    full.data[1] = 6;
    full.data[2] = 7;

    // Self-assignment must keep the elements; freeing the old memory before copying would lose
    // them.
    Buffer<unsigned char>& self = full;
    full = self;
    EXPECT_EQ(full.size, 3u);
    EXPECT_EQ(full.data[2], 7);

    Buffer<unsigned char> copy;
    copy = full;
    ASSERT_EQ(copy.size, 3u);
    EXPECT_NE(copy.data, full.data);
    EXPECT_EQ(copy.data[1], 6);

    Buffer<unsigned char> empty;
    copy = empty;
    EXPECT_EQ(copy.size, 0u);

    Buffer<unsigned char> constructed(full);
    EXPECT_EQ(constructed.size, 3u);
    EXPECT_NE(constructed.data, full.data);
}

TEST(SetMatrix, ConvertsBetweenTheFrameTypes)
{
    int16_t i16[2] = {-1, 32767};
    uint64_t u64[2] = {};
    // Each pointer is followed by its type code: 7 goes with uint64_t, 2 with int16_t, 5 with
    // uint32_t and 9 with double. The -1 is sign-extended, giving the largest 64-bit value.
    setMatrix(u64, 7, i16, 2, 2);
    EXPECT_EQ(u64[0], 18446744073709551615ull);
    EXPECT_EQ(u64[1], 32767u);

    double d[3] = {3.99, -2.9, 70000.0};
    uint32_t u32[3] = {};
    // Fractions are cut towards zero: 3.99 gives 3, and -2.9 gives -2, which wraps to 4294967294
    // as unsigned.
    setMatrix(u32, 5, d, 9, 3);
    EXPECT_EQ(u32[0], 3u);
    EXPECT_EQ(u32[1], static_cast<uint32_t>(-2));
    EXPECT_EQ(u32[2], 70000u);

    // Narrowing keeps the low bits.
    int16_t narrow[3] = {};
    setMatrix(narrow, 2, u32, 5, 3);
    // 70000 - 65536 = 4464, which fits int16_t.
    EXPECT_EQ(narrow[2], static_cast<int16_t>(70000 - 65536));

    // Signed counts to doubles, over lengths that end inside and outside a vector's width.
    for (uint32_t count : {1u, 15u, 16u, 37u, 1000u}) {
        SCOPED_TRACE(count);
        std::vector<int16_t> counts(count);
        // The values cycle through near the minimum, near the maximum and zero: -32768, 32766, 0,
        // then -32765.
        for (uint32_t i = 0; i < count; ++i)
            counts[i] = static_cast<int16_t>(i % 3 == 0 ? -32768 + int(i) : i % 3 == 1 ? 32767 - int(i) : 0);
        // The extra last element is a sentinel: it must still be -0.5 afterwards, or the
        // conversion wrote past count.
        std::vector<double> doubles(count + 1, -0.5);
        setMatrix(doubles.data(), 9, counts.data(), 2, count);
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_EQ(doubles[i], static_cast<double>(counts[i])) << i;
        EXPECT_EQ(doubles[count], -0.5);
    }

    // Any other type on either side changes nothing.
    uint32_t untouched[2] = {11, 12};
    // Code 3 is tried as the destination type, then code 8 as the source type.
    setMatrix(untouched, 3, d, 9, 2);
    setMatrix(untouched, 5, d, 8, 2);
    EXPECT_EQ(untouched[0], 11u);
    EXPECT_EQ(untouched[1], 12u);
}
