// The frame double buffer between a writer thread and a reader: slot choice and flags in
// each state, the writer held while both slots are unread and released by a read or an
// abort, and the order in which blocks come out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "doublebuffer.h"

namespace {

using Buffer = DoubleBuffer<unsigned char>;

// Writes one block whose bytes all hold value, as a device's acquisition thread does.
bool writeBlock(Buffer& buffer, unsigned char value, const std::atomic<bool>* abort = nullptr)
{
    if (!buffer.waitForReadyToWrite(abort, true))
        return false;
    SyncHold hold(buffer.sync);
    Buffer::Slot* slot = buffer.writeSlot();
    if (!slot)
        return false;
    memset(slot->data, value, slot->capacity);
    slot->count = slot->capacity;
    buffer.setDataWritten();
    return true;
}

// Takes the head block as the reader does and returns its first byte.
unsigned char readBlock(Buffer& buffer)
{
    unsigned char first;
    {
        SyncHold hold(buffer.sync);
        first = buffer.head().data[0];
    }
    buffer.setDataRead();
    return first;
}

TEST(DoubleBuffer, StatesFromEmptyToFullAndBack)
{
    Buffer buffer(16, true);
    EXPECT_EQ(buffer.head().data[15], 0);
    EXPECT_FALSE(buffer.pending());
    // Nothing pending: a read changes no slot.
    unsigned char* head = buffer.head().data;
    buffer.setDataRead();
    EXPECT_EQ(buffer.head().data, head);
    EXPECT_FALSE(buffer.pending());

    ASSERT_TRUE(writeBlock(buffer, 1));
    EXPECT_TRUE(buffer.pending());
    EXPECT_FALSE(buffer.full());
    ASSERT_TRUE(writeBlock(buffer, 2));
    EXPECT_TRUE(buffer.full());
    {
        SyncHold hold(buffer.sync);
        EXPECT_EQ(buffer.writeSlot(), nullptr);
    }
    EXPECT_EQ(readBlock(buffer), 1);
    EXPECT_TRUE(buffer.pending());
    EXPECT_FALSE(buffer.full());
    EXPECT_EQ(readBlock(buffer), 2); // the second block written comes next
    EXPECT_FALSE(buffer.pending());
}

TEST(DoubleBuffer, ReinitResizesOnlyOnANewSizeAndKeepsTheFlags)
{
    Buffer buffer(8, false);
    ASSERT_TRUE(writeBlock(buffer, 5));
    unsigned char* head = buffer.head().data;
    buffer.reinit(8, true);
    EXPECT_EQ(buffer.head().data, head);
    EXPECT_EQ(buffer.head().data[0], 0);
    EXPECT_TRUE(buffer.pending());
    buffer.reinit(32, false);
    EXPECT_EQ(buffer.head().capacity, 32u);
    EXPECT_EQ(buffer.tail().capacity, 32u);
    EXPECT_TRUE(buffer.pending());
}

TEST(DoubleBuffer, AThirdWriteWaitsForARead)
{
    Buffer buffer(4, false);
    ASSERT_TRUE(writeBlock(buffer, 1));
    ASSERT_TRUE(writeBlock(buffer, 2));
    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_TRUE(writeBlock(buffer, 3));
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(written.load());
    EXPECT_EQ(readBlock(buffer), 1);
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(readBlock(buffer), 2);
    EXPECT_EQ(readBlock(buffer), 3);
}

TEST(DoubleBuffer, AnAbortReleasesAWaitingWriter)
{
    Buffer buffer(4, false);
    ASSERT_TRUE(writeBlock(buffer, 1));
    ASSERT_TRUE(writeBlock(buffer, 2));
    std::atomic<bool> abort{false};
    std::atomic<int> result{-1};
    std::thread writer([&] { result = buffer.waitForReadyToWrite(&abort, true) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    abort = true;
    writer.join(); // within one 500 ms step
    EXPECT_EQ(result.load(), 0);
}

TEST(DoubleBuffer, WriterAndReaderThreadsPassEveryBlockInOrder)
{
    Buffer buffer(256, false);
    constexpr int kBlocks = 200;
    std::thread writer([&] {
        for (int i = 0; i < kBlocks; ++i)
            ASSERT_TRUE(writeBlock(buffer, uint8_t(i)));
    });
    for (int i = 0; i < kBlocks; ++i) {
        while (true) {
            {
                SyncHold hold(buffer.sync);
                if (buffer.pending())
                    break;
            }
            std::this_thread::yield();
        }
        ASSERT_EQ(readBlock(buffer), uint8_t(i));
    }
    writer.join();
}

TEST(DoubleBuffer, ABlockFilledWhileTheReaderSwapsStillBecomesTheNextHead)
{
    Buffer buffer(16, true);
    ASSERT_TRUE(writeBlock(buffer, 1));
    // The writer takes the tail slot's array, then the reader takes block 1 before the writer
    // has finished: the array moves to the head position under the writer's hands.
    unsigned char* target = nullptr;
    {
        SyncHold hold(buffer.sync);
        target = buffer.writeSlot()->data;
    }
    EXPECT_EQ(readBlock(buffer), 1);
    std::memset(target, 2, 16);
    buffer.setDataWritten(target, 16);
    SyncHold hold(buffer.sync);
    ASSERT_TRUE(buffer.pending());
    EXPECT_EQ(buffer.head().data, target);
    EXPECT_EQ(buffer.head().count, 16u);
    EXPECT_EQ(buffer.head().data[0], 2);
}

} // namespace
