/*
 * Checks a frame's life from construction to release: pixel types and sizes, conversion, masks,
 * locking, reference counts and the chip-by-chip layout of device frames. Most tests build a small
 * frame through newFrame(), fill it, call one operation and compare raw bytes, so values of
 * different pixel types can share one table. Tests of registration create frames through a DataMgr
 * and release them by hand. Threaded tests use joins, a flag or a step counter to order the
 * threads. Device tests attach a stub device whose layout and mask the test controls; it must stay
 * alive for as long as the frame may ask it for something.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "data/mpxframe.h"
#include "databuff.h"
#include "datamgr.h"
#include "logcapture.h"
#include "stubdev.h"
#include "zverrors.h"

using zv::MpxFrame;

namespace {

// Ends the frame with destroy(), which gives back one reference, where delete would ignore
// references held elsewhere.
struct Destroyer {
    void operator()(zv::IMpxFrame* frame) const
    {
        if (frame)
            frame->destroy();
    }
};
using FramePtr = std::unique_ptr<zv::IMpxFrame, Destroyer>;

FramePtr newFrame(uint32_t width = 0, uint32_t height = 0, uint8_t type = ZV_FRAMETYPE_I16)
{
    FramePtr frame(new MpxFrame(77));
    // A new frame is already an empty i16 frame, so init() is skipped when the arguments ask for
    // just that. An empty frame of another type still goes through init().
    if (width || height || type != ZV_FRAMETYPE_I16) {
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(frame->init(width, height, type), 0);
    }
    return frame;
}

// Lays the values out as they are in memory, so results can be compared byte for byte. Callers
// name T explicitly, because a literal such as 5 would otherwise be taken as int and give four
// bytes where int16_t needs two.
template <typename T>
std::vector<uint8_t> bytesOf(std::initializer_list<T> values)
{
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values)
{
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Copies the pixels out, so the result stays valid when the frame is later converted or resized. A
// refused view, as on an empty frame, gives an empty vector.
std::vector<uint8_t> pixelBytes(zv::IMpxFrame* frame)
{
    zv::RefDataBuff<uint8_t> view;
    if (frame->data(&view) != 0)
        return {};
    return std::vector<uint8_t>(view.data(), view.data() + view.size());
}

// The names are also the ones used in the log messages of the typed accessors. Every value other
// than the first three reads as "double", so pass frame types only.
const char* typeName(uint8_t type)
{
    switch (type) {
    case ZV_FRAMETYPE_I16: return "i16";
    case ZV_FRAMETYPE_U32: return "u32";
    case ZV_FRAMETYPE_U64: return "u64";
    default: return "double";
    }
}

// The conversion tables below write these types as plain numbers: 2 for i16, 5 for u32, 7 for u64
// and 9 for double.
const uint8_t kFrameTypes[] = {ZV_FRAMETYPE_I16, ZV_FRAMETYPE_U32, ZV_FRAMETYPE_U64, ZV_FRAMETYPE_DOUBLE};

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override { logcapture::clear(); }
};

} // namespace

TEST_F(FrameTest, NewFrameIsAnEmptyI16FrameWithOneReference)
{
    FramePtr frame(new MpxFrame(5));
    EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_I16);
    EXPECT_EQ(frame->size(), 0u);
    EXPECT_EQ(frame->byteSize(), 0u);
    EXPECT_EQ(frame->refCount(), 1u);
    EXPECT_EQ(frame->dataID(), 5u);
    EXPECT_EQ(frame->dataFormat(), 1u);
    EXPECT_EQ(frame->dataFormatUID(), 1u);
    EXPECT_TRUE(frame->canCastToDataFormat(1));
    EXPECT_FALSE(frame->canCastToDataFormat(5));
    EXPECT_EQ(frame->frameCount(), 1u);
    // The frame count is 1, yet index 7 still returns the frame itself and not null.
    EXPECT_EQ(frame->asIMpxFrame(7), frame.get());
    EXPECT_FALSE(frame->isDeviceFrame());
    EXPECT_FALSE(frame->isSubFrame());
    EXPECT_FALSE(frame->isLocked());
    EXPECT_EQ(frame->maskData(), nullptr);
    EXPECT_EQ(frame->frameName(), "");
}

TEST_F(FrameTest, InitGivesZeroedPixelsOfEveryFrameType)
{
    for (uint8_t type : kFrameTypes) {
        SCOPED_TRACE(typeName(type));
        FramePtr frame = newFrame(3, 2, type);
        EXPECT_EQ(frame->frameType(), type);
        EXPECT_EQ(frame->width(), 3u);
        EXPECT_EQ(frame->height(), 2u);
        EXPECT_EQ(frame->size(), 6u);
        // Six pixels take 12 bytes as i16 and 48 bytes as double.
        EXPECT_EQ(frame->byteSize(), 6u * MpxFrame::frameTypeSize(type));
        std::vector<uint8_t> pixels = pixelBytes(frame.get());
        EXPECT_EQ(pixels, std::vector<uint8_t>(frame->byteSize(), 0));
        // The argument of rawData() makes no difference here: both calls give the same address.
        EXPECT_EQ(frame->rawData(), frame->rawData(0.5));

        // The typed accessor of the frame's own type hands out the pixels; the others refuse.
        struct Accessor {
            uint8_t type;
            const char* name;
            void* (*get)(zv::IMpxFrame*);
        };
        // Each lambda turns its typed pointer into void*, so four accessors with different return
        // types fit one table.
        const Accessor accessors[] = {
            {ZV_FRAMETYPE_I16, "i16", [](zv::IMpxFrame* f) -> void* { return f->dataI16(); }},
            {ZV_FRAMETYPE_U32, "u32", [](zv::IMpxFrame* f) -> void* { return f->dataU32(); }},
            {ZV_FRAMETYPE_U64, "u64", [](zv::IMpxFrame* f) -> void* { return f->dataU64(); }},
            {ZV_FRAMETYPE_DOUBLE, "double", [](zv::IMpxFrame* f) -> void* { return f->dataDouble(); }},
        };
        for (const Accessor& accessor : accessors) {
            // Cleared for each accessor, so that the message checked below comes from this call
            // and not from the previous refusal.
            logcapture::clear();
            void* pixelsOfType = accessor.get(frame.get());
            if (accessor.type == type) {
                EXPECT_EQ(pixelsOfType, frame->rawData());
            } else {
                EXPECT_EQ(pixelsOfType, nullptr);
                EXPECT_EQ(logcapture::last(), std::string("Cannot get data. Buffer is not of type ") + accessor.name);
            }
        }
    }
}

TEST_F(FrameTest, InitRefusesTypesThatAreNotFrameTypes)
{
    for (uint8_t type : {0, 1, 3, 4, 6, 8, 10, 11, 12, 200}) {
        SCOPED_TRACE(int(type));
        // Starts with valid pixels, so the checks below show that a refused init() empties the
        // frame and does not keep its old contents.
        FramePtr frame = newFrame(4, 4, ZV_FRAMETYPE_U32);
        ASSERT_EQ(frame->addMetaData("Gain", "", 4, "\1\0\0\0", 4), 0);
        logcapture::clear();
        EXPECT_EQ(frame->init(256, 256, type), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(logcapture::last(), "Invalid frame type (" + std::to_string(type) + ")");
        // 12 is what a cleared frame reports as its type. It is also in the list of refused types,
        // so this state cannot be asked for through init().
        EXPECT_EQ(frame->frameType(), 12);
        EXPECT_EQ(frame->size(), 0u);
        EXPECT_EQ(frame->byteSize(), 0u);
        // Only the pixels are cleared; the metadata survives a failed init().
        EXPECT_TRUE(frame->hasMetaData("Gain"));
        // A cleared frame has no element type, so it cannot be reshaped into pixels.
        EXPECT_EQ(frame->resize(2, 2), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(frame->size(), 0u);
        // It can be given a type again.
        EXPECT_EQ(frame->init(2, 2, ZV_FRAMETYPE_DOUBLE), 0);
        EXPECT_EQ(frame->size(), 4u);
    }
}

TEST_F(FrameTest, EmptyFramesRefuseDataAccess)
{
    FramePtr frame = newFrame(0, 0, ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(frame->byteSize(), 0u);
    EXPECT_EQ(frame->size(), 0u);

    zv::RefDataBuff<double> view;
    EXPECT_EQ(frame->data(&view), ZV_ERR_EMPTY);
    EXPECT_EQ(logcapture::last(), "Frame is empty.");
    EXPECT_EQ(view.data(), nullptr);
    EXPECT_EQ(frame->dataDouble(), nullptr);
    EXPECT_EQ(frame->rawData(), nullptr);
    uint8_t byte = 0;
    // Zero bytes would match the frame's byte size of 0, but an empty frame is refused before the
    // sizes can agree.
    EXPECT_EQ(frame->setData(&byte, 0), ZV_ERR_EMPTY);
    zv::DataBuff<uint8_t> copy;
    EXPECT_EQ(frame->dataCopy(&copy, ZV_FRAMETYPE_U32), ZV_ERR_EMPTY);

    FramePtr filled = newFrame(2, 2, ZV_FRAMETYPE_U32);
    EXPECT_EQ(filled->data(nullptr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "buff cannot be NULL");
}

// Byte sizes are computed in 64 bits: a 32-bit product would wrap and leave an undersized
// buffer behind a frame that claims millions of pixels.
TEST_F(FrameTest, FramesOf4GiBOrMoreAreRefused)
{
    struct Case {
        uint32_t width, height;
        uint8_t type;
        const char* message;
    };
    // The second case is the exact limit: 65536 * 32768 * 2 = 4294967296 bytes, which would be 0
    // in 32 bits. The third gives 4294967295 * 2 * 8 = 68719476720.
    const Case cases[] = {
        {65536, 65536, ZV_FRAMETYPE_I16,
         "Cannot allocate memory (8589934592 bytes) for frame (width=65536, height=65536, type=2)"},
        {65536, 32768, ZV_FRAMETYPE_I16,
         "Cannot allocate memory (4294967296 bytes) for frame (width=65536, height=32768, type=2)"},
        {4294967295u, 2, ZV_FRAMETYPE_DOUBLE,
         "Cannot allocate memory (68719476720 bytes) for frame (width=4294967295, height=2, type=9)"},
    };
    for (const Case& c : cases) {
        FramePtr frame = newFrame(2, 2, ZV_FRAMETYPE_U32);
        logcapture::clear();
        EXPECT_EQ(frame->init(c.width, c.height, c.type), ZV_ERR_NO_MEMORY);
        EXPECT_EQ(logcapture::last(), c.message);
        // A failed init() leaves a cleared frame, as it does for an invalid type.
        EXPECT_EQ(frame->frameType(), 12);
        EXPECT_EQ(frame->size(), 0u);
    }

    FramePtr frame = newFrame(2, 2, ZV_FRAMETYPE_U32);
    // 65536 * 16384 pixels of four bytes are again exactly 4 GiB. Unlike init(), a refused
    // resize() keeps the old frame whole: 2 x 2 x 4 = 16 bytes.
    EXPECT_EQ(frame->resize(65536, 16384), ZV_ERR_NO_MEMORY);
    EXPECT_EQ(frame->width(), 2u);
    EXPECT_EQ(frame->byteSize(), 16u);
}

TEST_F(FrameTest, LockBelongsToItsOwnerThread)
{
    FramePtr frame = newFrame(2, 2, ZV_FRAMETYPE_U32);
    ASSERT_EQ(frame->lock(0), 0);
    EXPECT_TRUE(frame->isLocked());

    // The thread is joined at once, so its checks run while this thread holds the lock and nothing
    // overlaps. A second thread is needed because the owner's own lock(0) would succeed.
    std::thread([&] {
        logcapture::clear();
        EXPECT_EQ(frame->lock(0), ZV_ERR_ALREADY_LOCKED);
        EXPECT_EQ(logcapture::last(), "Cannot lock the frame, it's allready locked.");
        // A nonzero argument does not help either, since the owner is waiting in join() and cannot
        // unlock.
        EXPECT_EQ(frame->lock(5), ZV_ERR_ALREADY_LOCKED);
        EXPECT_EQ(frame->unlock(), ZV_ERR_OPERATION_FAILED);
        EXPECT_EQ(logcapture::last(), "Cannot unlock frame, thread is not owner of the lock.");
        EXPECT_TRUE(frame->isLocked());
    }).join();

    // The owner nests: two locks need two unlocks.
    EXPECT_EQ(frame->lock(0), 0);
    EXPECT_EQ(frame->unlock(), 0);
    EXPECT_TRUE(frame->isLocked());
    EXPECT_EQ(frame->unlock(), 0);
    EXPECT_FALSE(frame->isLocked());
    logcapture::clear();
    // One unlock more than there were locks is an error, with a message different from the one a
    // foreign thread gets.
    EXPECT_EQ(frame->unlock(), ZV_ERR_OPERATION_FAILED);
    EXPECT_EQ(logcapture::last(), "Cannot unlock frame, it is not locked.");

    // After the last unlock no trace of the former owner remains, so another thread can take the
    // lock and give it back.
    std::thread([&] {
        EXPECT_EQ(frame->lock(0), 0);
        EXPECT_EQ(frame->unlock(), 0);
    }).join();
}

TEST_F(FrameTest, OperationsOfOtherThreadsWaitForTheUserLock)
{
    FramePtr frame = newFrame(2, 1, ZV_FRAMETYPE_U32);
    ASSERT_EQ(frame->lock(0), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const uint32_t values[2] = {7, 8};
        EXPECT_EQ(frame->setData(values, sizeof(values)), 0);
        // Set only after setData() has returned, so a true flag means the write got past the lock.
        done = true;
    });
    // Gives the writer time to reach the lock. On a slow machine it may not have started yet,
    // which weakens the next check but cannot make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(frame->dataU32()[0], 0u); // the owner still sees its own state
    EXPECT_EQ(frame->unlock(), 0);
    // The new pixel values are read only after the join, when the writer can no longer touch them.
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(frame->dataU32()[1], 8u);
}

// A thread that keeps a frame locked (a script holding the last frame of a device being
// removed) holds up its destroy for a bounded time only: the frame is let go, stays usable by
// the holder, and is freed by the holder's last unlock. The same when the last reference is
// given back (decRefCount), which must not wait for the lock either.
TEST_F(FrameTest, ADestroyWaitsForAForeignLockABoundedTimeAndTheUnlockFrees)
{
    // Both ways of giving up the last reference go through the same steps, each with a new manager
    // and frame.
    for (bool byDecRef : {false, true}) {
        SCOPED_TRACE(byDecRef);
        zv::DataMgr manager;
        zv::IMpxFrame* frame = manager.createFrame(2, 2, ZV_FRAMETYPE_U32);
        ASSERT_NE(frame, nullptr);
        std::mutex stepLock;
        std::condition_variable stepChanged;
        // Orders the two threads: 1 means the holder has its locks, 2 means the frame has been
        // released, and 99 means the first lock failed.
        int step = 0;
        auto advance = [&](int to) {
            std::lock_guard<std::mutex> hold(stepLock);
            step = to;
            stepChanged.notify_all();
        };
        // Returns false after 20 seconds, so a lost step becomes a failed check and not a hang.
        // Comparing with >= lets 99 end a wait for 1 as well.
        auto await = [&](int at) {
            std::unique_lock<std::mutex> hold(stepLock);
            return stepChanged.wait_for(hold, std::chrono::seconds(20), [&] { return step >= at; });
        };
        // The holder writes these two and the main thread reads them only after join(), so they
        // need no lock of their own.
        uint32_t seen = 0;
        int unlocked = -1;
        std::thread holder([&] {
            if (frame->lock(0) != 0)
                return advance(99);
            // A second level, as a script's own call inside its lock takes one.
            frame->lock(0);
            advance(1);
            if (!await(2))
                return;
            // Let go but not freed: the pixels are still the holder's to read.
            frame->dataU32()[3] = 42;
            seen = frame->dataU32()[3];
            unlocked = frame->unlock();
            // The second unlock runs only if the first succeeded, so 0 at the end means both did.
            // It frees the frame, and nothing may touch the pointer after it.
            unlocked = unlocked == 0 ? frame->unlock() : unlocked;
        });
        ASSERT_TRUE(await(1));
        // Tells a holder that has its locks from one that failed with 99. The step can be read
        // without stepLock, because the holder does not write it again.
        ASSERT_EQ(step, 1);
        const auto started = std::chrono::steady_clock::now();
        if (byDecRef)
            frame->decRefCount();
        else
            EXPECT_EQ(frame->destroy(), 0);
        const auto waited = std::chrono::steady_clock::now() - started;
        // The limit is below the holder's 20-second wait for step 2, so a release that passes this
        // check returns while the holder still has its locks.
        EXPECT_LT(waited, std::chrono::seconds(10));
        // Out of the manager at once: nothing hands the frame out any more.
        EXPECT_EQ(manager.getDataCount(), 0u);
        advance(2);
        holder.join();
        EXPECT_EQ(seen, 42u);
        // The last unlock freed the frame (ASan reports a leak or a second free otherwise).
        EXPECT_EQ(unlocked, 0);
    }
}

TEST_F(FrameTest, ReferencesDecideWhenTheFrameLeavesTheManager)
{
    zv::DataMgr manager;
    EXPECT_EQ(manager.createFrame(4, 4, 0), nullptr); // not a frame type: no identifier used
    zv::IMpxFrame* frame = manager.createFrame(4, 4, ZV_FRAMETYPE_U32);
    ASSERT_NE(frame, nullptr);
    // Identifiers from this manager start at 1000, so the refused creation before it did not use
    // one up.
    EXPECT_EQ(frame->dataID(), 1000u);
    EXPECT_EQ(manager.getDataCount(), 1u);

    frame->incRefCount();
    frame->incRefCount();
    EXPECT_EQ(frame->refCount(), 3u);
    // Three references become two. The result -1 says that the frame still exists, where 0 would
    // mean that it is gone.
    EXPECT_EQ(frame->destroy(), -1); // releases only the caller's reference
    EXPECT_EQ(frame->refCount(), 2u);
    EXPECT_EQ(manager.getDataCount(), 1u);
    frame->decRefCount();
    EXPECT_EQ(frame->refCount(), 1u);
    EXPECT_EQ(manager.getDataCount(), 1u);
    frame->decRefCount(); // the last reference deletes and unregisters
    EXPECT_EQ(manager.getDataCount(), 0u);

    // A frame its owner still holds locked is released and deleted cleanly.
    zv::IMpxFrame* locked = manager.createFrame(0, 0, ZV_FRAMETYPE_I16);
    ASSERT_NE(locked, nullptr);
    // The first frame is already deleted, but its identifier 1000 is not handed out again.
    EXPECT_EQ(locked->dataID(), 1001u);
    // Locked twice and never unlocked, so destroy() has to cope with a nested lock held by the
    // calling thread itself.
    ASSERT_EQ(locked->lock(0), 0);
    ASSERT_EQ(locked->lock(0), 0);
    EXPECT_EQ(locked->destroy(), 0);
    EXPECT_EQ(manager.getDataCount(), 0u);
}

TEST_F(FrameTest, DataCopyConvertsEveryPairOfTypesClampingAtTheTop)
{
    struct Case {
        uint8_t from;
        std::vector<uint8_t> source;
        uint8_t to;
        std::vector<uint8_t> expected;
    };
    // The largest u64 has no exact double: it rounds up to 18446744073709551616.0, the value the
    // u64 to double row expects.
    const uint64_t u64max = 18446744073709551615ull;
    // Values too large for the target stop at its maximum: 40000 becomes 32767 as i16. Negative
    // i16 values are not clamped but wrap, so -1 becomes 4294967295 as u32. Fractions are cut
    // towards zero, so 2.9 gives 2 and -5.5 gives -5.
    const std::vector<Case> cases = {
        {2, bytesOf<int16_t>({-1, 32767, 5}), 2, bytesOf<int16_t>({-1, 32767, 5})},
        {2, bytesOf<int16_t>({-1, 32767, 5}), 5, bytesOf<uint32_t>({4294967295u, 32767, 5})},
        {2, bytesOf<int16_t>({-1, 32767, 5}), 7, bytesOf<uint64_t>({u64max, 32767, 5})},
        {2, bytesOf<int16_t>({-1, 32767, 5}), 9, bytesOf<double>({-1, 32767, 5})},
        {5, bytesOf<uint32_t>({40000, 4294967295u, 32766}), 2, bytesOf<int16_t>({32767, 32767, 32766})},
        {5, bytesOf<uint32_t>({40000, 4294967295u, 32766}), 5, bytesOf<uint32_t>({40000, 4294967295u, 32766})},
        {5, bytesOf<uint32_t>({40000, 4294967295u, 32766}), 7, bytesOf<uint64_t>({40000, 4294967295u, 32766})},
        {5, bytesOf<uint32_t>({40000, 4294967295u, 32766}), 9, bytesOf<double>({40000, 4294967295.0, 32766})},
        {7, bytesOf<uint64_t>({1ull << 40, 70000, 3}), 2, bytesOf<int16_t>({32767, 32767, 3})},
        {7, bytesOf<uint64_t>({1ull << 40, 4294967295u, 3}), 5, bytesOf<uint32_t>({4294967295u, 4294967295u, 3})},
        {7, bytesOf<uint64_t>({1ull << 40, 70000, 3}), 7, bytesOf<uint64_t>({1ull << 40, 70000, 3})},
        {7, bytesOf<uint64_t>({1ull << 40, 70000, u64max}), 9, bytesOf<double>({1099511627776.0, 70000, 18446744073709551616.0})},
        {9, bytesOf<double>({40000.7, 2.9, -5.5}), 2, bytesOf<int16_t>({32767, 2, -5})},
        {9, bytesOf<double>({1e10, 2.9, 4294967295.0}), 5, bytesOf<uint32_t>({4294967295u, 2, 4294967295u})},
        {9, bytesOf<double>({1e10, 2.9, 1e30}), 7, bytesOf<uint64_t>({10000000000ull, 2, u64max})},
        {9, bytesOf<double>({1e10, 2.9, -5.5}), 9, bytesOf<double>({1e10, 2.9, -5.5})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(typeName(c.from)) + " -> " + typeName(c.to));
        FramePtr frame = newFrame(3, 1, c.from);
        // setData() accepts only the frame's exact byte size, so every source must hold three
        // elements of the frame's own type.
        ASSERT_EQ(frame->setData(c.source.data(), c.source.size()), 0);
        zv::DataBuff<uint8_t> copy;
        ASSERT_EQ(frame->dataCopy(&copy, c.to), 0);
        EXPECT_EQ(std::vector<uint8_t>(copy.data(), copy.data() + copy.size()), c.expected);
    }
}

TEST_F(FrameTest, DataCopyRefusesWhatItCannotConvert)
{
    FramePtr frame = newFrame(3, 1, ZV_FRAMETYPE_U32);
    zv::DataBuff<uint8_t> copy;
    for (uint8_t type : {0, 1, 3, 8, 11, 12, 13}) {
        logcapture::clear();
        EXPECT_EQ(frame->dataCopy(&copy, type), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(logcapture::last(), "Invalid data type (" + std::to_string(type) + ")");
        // A refused type must not size the destination either.
        EXPECT_EQ(copy.size(), 0u);
    }
    EXPECT_EQ(frame->dataCopy(nullptr, ZV_FRAMETYPE_U32), ZV_ERR_INVALID_ARG);

    // Three u32 pixels are 12 bytes: a buffer of doubles must still take all of them.
    const uint32_t values[3] = {1, 2, 3};
    ASSERT_EQ(frame->setData(values, sizeof(values)), 0);
    // 12 bytes are one and a half doubles, so the buffer must round up to two. Rounding down would
    // lose the third pixel.
    zv::DataBuff<double> wide;
    ASSERT_EQ(frame->dataCopy(&wide, ZV_FRAMETYPE_U32), 0);
    ASSERT_GE(wide.byteSize(), 12u);
    // Compares only the 12 pixel bytes, because the contents of the rounded-up tail are not
    // specified here.
    EXPECT_EQ(std::memcmp(wide.dataByte(), values, 12), 0);
}

TEST_F(FrameTest, SetDataNeedsExactlyTheFramesByteSize)
{
    FramePtr frame = newFrame(2, 1, ZV_FRAMETYPE_U32);
    const uint32_t values[2] = {3, 5};
    // The frame holds 2 * 4 = 8 bytes. One byte less and one byte more are refused with the same
    // code, so longer data is not silently cut.
    EXPECT_EQ(frame->setData(values, 7), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(logcapture::last(), "Frame buffer is smaller than data  (8 < 7)");
    // Still the zero from init(): a refused write changes no pixel.
    EXPECT_EQ(frame->dataU32()[0], 0u);
    EXPECT_EQ(frame->setData(values, 9), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(frame->setData(nullptr, 8), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(frame->setData(values, 8), 0);
    EXPECT_EQ(frame->dataU32()[1], 5u);

    zv::RefDataBuff<uint32_t> view;
    ASSERT_EQ(frame->data(&view), 0);
    // The view counts elements of its own type, 8 / 4 = 2, and the next check shows that it points
    // into the frame and is no copy.
    EXPECT_EQ(view.size(), 2u);
    EXPECT_EQ(view.data(), frame->dataU32());
}

TEST_F(FrameTest, ResizeKeepsValuesOnlyForTheSamePixelCount)
{
    FramePtr frame = newFrame(256, 256, ZV_FRAMETYPE_I16);
    int16_t* pixels = frame->dataI16();
    for (int i = 0; i < 65536; ++i)
        pixels[i] = static_cast<int16_t>(i);
    std::vector<uint8_t> mask(65536, 1);
    ASSERT_EQ(frame->setMask(mask.data(), mask.size()), 0);

    EXPECT_EQ(frame->resize(256, 256), 0);
    EXPECT_NE(frame->maskData(), nullptr); // nothing changed, nothing dropped

    // 512 * 128 is again 65536 pixels, so the values stay in their linear order. The mask goes
    // although its length would still fit, because it described the old shape.
    EXPECT_EQ(frame->resize(512, 128), 0);
    EXPECT_EQ(frame->width(), 512u);
    EXPECT_EQ(frame->height(), 128u);
    EXPECT_EQ(frame->size(), 65536u);
    EXPECT_EQ(frame->maskData(), nullptr);
    EXPECT_EQ(frame->dataI16()[1000], 1000);

    // The pixel count changes here, so only the new sizes are checked and nothing is said about
    // the values.
    EXPECT_EQ(frame->resize(512, 512), 0);
    EXPECT_EQ(frame->size(), 512u * 512u);
    EXPECT_EQ(frame->byteSize(), 512u * 512u * 2u);
}

TEST_F(FrameTest, SetFrameTypeConvertsEveryPixel)
{
    struct Case {
        uint8_t from;
        std::vector<uint8_t> source;
        uint8_t to;
        std::vector<uint8_t> expected;
    };
    // Converting in the frame wraps where dataCopy() clamps: 70000 becomes 70000 - 65536 = 4464 as
    // i16, not 32767. A double of -2.9 is cut to -2 and becomes 4294967294 as u32.
    const std::vector<Case> cases = {
        {5, bytesOf<uint32_t>({70000, 5}), 2, bytesOf<int16_t>({static_cast<int16_t>(70000 - 65536), 5})},
        {2, bytesOf<int16_t>({-1, 7}), 7, bytesOf<uint64_t>({18446744073709551615ull, 7})},
        {9, bytesOf<double>({2.9, -2.9}), 5, bytesOf<uint32_t>({2, static_cast<uint32_t>(-2)})},
        {7, bytesOf<uint64_t>({3, 9}), 9, bytesOf<double>({3, 9})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(typeName(c.from)) + " -> " + typeName(c.to));
        FramePtr frame = newFrame(2, 1, c.from);
        ASSERT_EQ(frame->setData(c.source.data(), c.source.size()), 0);
        EXPECT_EQ(frame->setFrameType(c.to), 0);
        EXPECT_EQ(frame->frameType(), c.to);
        EXPECT_EQ(pixelBytes(frame.get()), c.expected);
    }

    FramePtr frame = newFrame(2, 1, ZV_FRAMETYPE_U32);
    EXPECT_EQ(frame->setFrameType(3), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Invalid frame type (3)");
    // A refused type leaves frame type and pixels as they were, whereas a refused init() clears
    // them.
    EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_U32);
    EXPECT_EQ(frame->byteSize(), 8u);
}

TEST_F(FrameTest, WideningConversionsOverwriteAnArrayLeftByAReleasedFrame)
{
    // A frame widened to a type that needs a new array may get the array a released frame
    // left on the same thread: every pixel is still the converted value (0 as +0), and the
    // frame behaves as any other afterwards. On a thread of its own, so that the array it
    // keeps starts empty and is released when the thread ends.
    std::thread([] {
        constexpr uint32_t side = 512;
        constexpr uint64_t count = uint64_t(side) * side;
        // The rounds share one thread, so later ones can also meet arrays released by earlier
        // ones.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            {
                // The inner block releases this frame before the next is made. Its pixels hold
                // -7.25 and not zero, so any pixel the conversion fails to write would show up.
                FramePtr old = newFrame(side, side, ZV_FRAMETYPE_DOUBLE);
                std::fill_n(old->dataDouble(), count, -7.25);
            }
            FramePtr frame = newFrame(side, side, ZV_FRAMETYPE_I16);
            int16_t* pixels = frame->dataI16();
            // Sets the first and last pixel and two neighbours, 255 and 256; all others must come
            // out as zero.
            const std::pair<uint64_t, int16_t> set[] = {{0, 3}, {255, -2}, {256, 1}, {count - 1, 9}};
            std::vector<double> expected(count, 0.0);
            for (const auto& [i, v] : set) {
                pixels[i] = v;
                expected[i] = v;
            }
            ASSERT_EQ(frame->setFrameType(ZV_FRAMETYPE_DOUBLE), 0);
            ASSERT_EQ(frame->byteSize(), count * sizeof(double));
            // Comparing bytes is stricter than ==, which would accept -0.0 where +0.0 is expected.
            EXPECT_EQ(std::memcmp(frame->dataDouble(), expected.data(), count * sizeof(double)), 0);
            // Narrowed in place and widened again, it keeps its values.
            ASSERT_EQ(frame->setFrameType(ZV_FRAMETYPE_I16), 0);
            EXPECT_EQ(frame->byteSize(), count * sizeof(int16_t));
            // Checks a negative value after the way back from double to i16, where it must still
            // be -2.
            EXPECT_EQ(frame->dataI16()[255], -2);
            ASSERT_EQ(frame->setFrameType(ZV_FRAMETYPE_U64), 0);
            EXPECT_EQ(frame->dataU64()[count - 1], 9u);
            EXPECT_EQ(frame->dataU64()[1], 0u);
            // A small frame never gets a much larger array, and converts all the same.
            FramePtr small = newFrame(4, 2, ZV_FRAMETYPE_I16);
            // Index 7 is the last of the 4 * 2 pixels, so a conversion that stops early would miss
            // it.
            small->dataI16()[7] = -5;
            ASSERT_EQ(small->setFrameType(ZV_FRAMETYPE_DOUBLE), 0);
            // Eight pixels grow from 16 to 64 bytes.
            EXPECT_EQ(small->byteSize(), 8 * sizeof(double));
            EXPECT_EQ(small->dataDouble()[7], -5.0);
            EXPECT_EQ(small->dataDouble()[0], 0.0);
        }
    }).join();
}

TEST_F(FrameTest, MaskNeedsOneBytePerPixel)
{
    FramePtr frame = newFrame(4, 4, ZV_FRAMETYPE_U32);
    // One byte per pixel whatever the pixel type: 16 bytes here, although the u32 pixels take 64.
    std::vector<uint8_t> mask(16, 1);
    mask[3] = 0;
    EXPECT_EQ(frame->setMask(mask.data(), 15), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Size (15) does not correspond to frame dimensions (4 x 4)");
    EXPECT_EQ(frame->maskData(), nullptr);

    // Ignoring masked pixels needs a mask to go by, so switching it on fails without one, while
    // switching it off below succeeds.
    EXPECT_EQ(frame->ignoreMasked(true), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(logcapture::last(), "Cannot set ignore mask pixels - no mask set and not device frame.");
    EXPECT_FALSE(frame->isIgnoringMasked());
    EXPECT_EQ(frame->ignoreMasked(false), 0);

    EXPECT_EQ(frame->setMask(mask.data(), 16), 0);
    ASSERT_NE(frame->maskData(), nullptr);
    EXPECT_EQ(std::memcmp(frame->maskData(), mask.data(), 16), 0);
    EXPECT_FALSE(frame->isIgnoringMasked()); // setting a mask does not switch it on
    EXPECT_EQ(frame->ignoreMasked(true), 0);
    EXPECT_TRUE(frame->isIgnoringMasked());
    EXPECT_EQ(frame->ignoreMasked(false), 0);
    EXPECT_FALSE(frame->isIgnoringMasked());
}

TEST_F(FrameTest, DeviceFramesTakeTheirDevicesMask)
{
    StubDev device(1);
    // One chip is 256 x 256 = 65536 pixels, and the mask has to match the frame's pixel count
    // exactly.
    device.cfg.mask.assign(65536, 1);
    device.cfg.mask[10] = 0;
    FramePtr frame = newFrame(256, 256, ZV_FRAMETYPE_U32);
    frame->setDevice(&device);
    ASSERT_TRUE(frame->isDeviceFrame());
    EXPECT_EQ(frame->device(), static_cast<zv::IDev*>(&device));
    // No mask was set on this frame, so the call has to fetch the device's mask through its pixel
    // configuration.
    EXPECT_EQ(frame->ignoreMasked(true), 0);
    EXPECT_TRUE(frame->isIgnoringMasked());
    ASSERT_NE(frame->maskData(), nullptr);
    EXPECT_EQ(frame->maskData()[10], 0);
    EXPECT_EQ(frame->maskData()[11], 1);

    // A device mask that does not fit the frame is refused rather than read past its end.
    struct Case {
        size_t maskSize;
        int result;
        bool withCfg;
    };
    // In order: too short, right size but a failing call, empty, and right size but no
    // configuration. In the last, pixCfg() returns null.
    for (Case c : {Case{100, 0, true}, Case{65536, -1, true}, Case{0, 0, true}, Case{65536, 0, false}}) {
        SCOPED_TRACE(c.maskSize);
        device.cfg.mask.assign(c.maskSize, 1);
        device.cfg.result = c.result;
        device.withCfg = c.withCfg;
        // A new frame for each case, because the first one already holds a mask and would not need
        // the device.
        FramePtr other = newFrame(256, 256, ZV_FRAMETYPE_U32);
        other->setDevice(&device);
        logcapture::clear();
        EXPECT_EQ(other->ignoreMasked(true), ZV_ERR_NOT_SUPPORTED);
        EXPECT_EQ(logcapture::last(), "Cannot set ignore mask pixels - no mask set and not device frame.");
        EXPECT_FALSE(other->isIgnoringMasked());
        EXPECT_EQ(other->maskData(), nullptr);
    }
}

TEST_F(FrameTest, OnlyCorePixelDevicesMakeDeviceFrames)
{
    StubDev pixelDevice(1);
    PlainDev motor;
    FramePtr frame = newFrame(1, 1, ZV_FRAMETYPE_U32);
    frame->setDevice(&pixelDevice);
    EXPECT_TRUE(frame->isDeviceFrame());
    frame->setDevice(&motor);
    EXPECT_FALSE(frame->isDeviceFrame());
    // The device is remembered even when it does not make a device frame, so device() being
    // non-null does not imply isDeviceFrame().
    EXPECT_EQ(frame->device(), &motor);
    frame->setDevice(nullptr);
    // Null is allowed and detaches the device.
    EXPECT_FALSE(frame->isDeviceFrame());
    EXPECT_EQ(frame->device(), nullptr);
}

TEST_F(FrameTest, ChipByChipRoundTripRestoresTheImage)
{
    for (uint32_t chips : {1u, 2u, 4u, 5u, 10u}) {
        StubDev device(chips);
        for (uint8_t type : kFrameTypes) {
            SCOPED_TRACE(std::to_string(chips) + " chips, " + typeName(type));
            FramePtr frame = newFrame(device.imageWidth(), device.imageHeight(), type);
            frame->setDevice(&device);
            // Distinct bytes per pixel, so that any misplaced element shows.
            uint8_t* bytes = frame->rawData();
            // i * 7 alone repeats every 256 bytes, so whole rows could be swapped unnoticed; i /
            // 251 shifts the pattern every 251 bytes.
            for (uint64_t i = 0; i < frame->byteSize(); ++i)
                bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
            const std::vector<uint8_t> image = pixelBytes(frame.get());

            ASSERT_EQ(frame->convertToChipByChip(), 0);
            // The shape is reported as all chips in one row, but the data is stored chip after
            // chip: each chip's 65536 pixels are contiguous, as the index arithmetic in the next
            // test shows.
            EXPECT_EQ(frame->width(), chips * 256);
            EXPECT_EQ(frame->height(), 256u);
            ASSERT_EQ(frame->convertFromChipByChip(), 0);
            EXPECT_EQ(frame->width(), device.imageWidth());
            EXPECT_EQ(frame->height(), device.imageHeight());
            // The whole image is compared, so a chip turned on the way out has to be turned back
            // exactly.
            EXPECT_EQ(pixelBytes(frame.get()), image);
        }
    }
}

TEST_F(FrameTest, ChipByChipFollowsTheDevicesLayout)
{
    // Default ten-chip layout: chip 9 at position 0 upright, chip 8 at position 5 turned by
    // 180 degrees.
    StubDev device(10);
    FramePtr frame = newFrame(1280, 512, ZV_FRAMETYPE_U32);
    frame->setDevice(&device);
    uint32_t* image = frame->dataU32();
    // Every pixel holds its own index, so a value found after the conversion tells where in the
    // image it came from.
    for (uint32_t i = 0; i < 1280u * 512u; ++i)
        image[i] = i;
    std::vector<uint8_t> mask(1280 * 512, 1);
    ASSERT_EQ(frame->setMask(mask.data(), mask.size()), 0);

    ASSERT_EQ(frame->convertToChipByChip(), 0);
    // The pixel count is still 655360, but the old mask was ordered as the image and no longer
    // matches the data.
    EXPECT_EQ(frame->maskData(), nullptr); // the shape changed
    const uint32_t* chipData = frame->dataU32();
    auto imageIndex = [](uint32_t x, uint32_t y) { return y * 1280 + x; };
    // Chip 9 lies upright in the top left corner, so its pixel x = 4, y = 3 is the same image
    // pixel: 3 * 1280 + 4 = 3844.
    EXPECT_EQ(chipData[9 * 65536 + 3 * 256 + 4], imageIndex(4, 3));
    EXPECT_EQ(chipData[8 * 65536 + 0 * 256 + 0], imageIndex(255, 511));
    // Chip 8 covers x 0 to 255 and y 256 to 511. Turned by 180 degrees, its pixel x = 1, y = 2
    // comes from x = 255 - 1 = 254, y = 511 - 2 = 509.
    EXPECT_EQ(chipData[8 * 65536 + 2 * 256 + 1], imageIndex(254, 509));
    // Chip 0 starts at x = 512, the third place of the top row.
    EXPECT_EQ(chipData[0 * 65536], imageIndex(512, 0));
}

// A frame kept after its device object went converts and finds its chips from the layout it
// was given (the device's own layout is freed with it).
TEST_F(FrameTest, ChipLayoutOutlivesTheDevice)
{
    auto device = std::make_unique<StubDev>(10);
    FramePtr frame = newFrame(1280, 512, ZV_FRAMETYPE_U32);
    frame->setDevice(device.get());
    // Made after setDevice() and before the device goes, so the sub-frame has to take its chip
    // layout from the parent.
    zv::IMpxFrame* part = frame->addSubFrame("part");
    ASSERT_NE(part, nullptr);
    // From here the device pointer given to the frame dangles; everything below must work from the
    // frame's own layout.
    device.reset();
    uint32_t* image = frame->dataU32();
    for (uint32_t i = 0; i < 1280u * 512u; ++i)
        image[i] = i;
    ASSERT_EQ(frame->convertToChipByChip(), 0);
    // The same turned pixel of chip 8 as in the previous test, so the rotation is kept along with
    // the positions.
    EXPECT_EQ(frame->dataU32()[8 * 65536 + 2 * 256 + 1], 509u * 1280 + 254);
    ASSERT_EQ(frame->convertFromChipByChip(), 0);
    EXPECT_EQ(frame->dataU32()[1280 * 3 + 4], 1280u * 3 + 4);
    zv::Region region{};
    ASSERT_EQ(frame->chipRegion(5, &region), 0);
    // 1024 = 4 * 256 and y = 256 put chip 5 in the last place of the bottom row.
    EXPECT_EQ(region.x, 1024);
    EXPECT_EQ(region.y, 256);
    ASSERT_EQ(part->chipRegion(5, &region), 0);
    EXPECT_EQ(region.x, 1024);
    EXPECT_TRUE(part->isDeviceFrame());
}

TEST_F(FrameTest, ChipByChipRefusesFramesThatDoNotMatch)
{
    // Has the pixel count of a two-chip image, 131072, so what makes it fail is the missing device
    // and not its size.
    FramePtr plain = newFrame(512, 256, ZV_FRAMETYPE_U32);
    EXPECT_EQ(plain->convertToChipByChip(), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(logcapture::last(), "Cannot convert to chip by chip - it's not a device frame");
    EXPECT_EQ(plain->convertFromChipByChip(), ZV_ERR_NOT_SUPPORTED);

    StubDev device(2);
    // Two chips need 2 * 65536 = 131072 pixels. These frames have 65536, 130560 and none.
    for (auto [width, height] : {std::pair{256u, 256u}, std::pair{512u, 255u}, std::pair{0u, 0u}}) {
        FramePtr frame = newFrame(width, height, ZV_FRAMETYPE_U32);
        frame->setDevice(&device);
        // An empty frame has no pixel to mark, and its dataU32() returns null.
        if (frame->size())
            frame->dataU32()[0] = 42;
        EXPECT_EQ(frame->convertToChipByChip(), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(frame->convertFromChipByChip(), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(frame->width(), width);
        EXPECT_EQ(frame->height(), height);
        if (frame->size()) {
            // The mark is still there after both refusals, so neither call began to move pixels
            // before it checked the size.
            EXPECT_EQ(frame->dataU32()[0], 42u);
        }
    }
}

TEST_F(FrameTest, ChipRegionIsTheChipsPlaceInTheImage)
{
    StubDev quad(4);
    FramePtr frame = newFrame(512, 512, ZV_FRAMETYPE_U32);
    frame->setDevice(&quad);
    zv::Region region{};
    // Four chips form a 2 x 2 square, so chip 3 is at the lower right and chip 1 at the upper
    // right.
    ASSERT_EQ(frame->chipRegion(3, &region), 0);
    EXPECT_EQ(region.x, 256);
    EXPECT_EQ(region.y, 256);
    EXPECT_EQ(region.w, 256);
    EXPECT_EQ(region.h, 256);
    ASSERT_EQ(frame->chipRegion(1, &region), 0);
    EXPECT_EQ(region.x, 256);
    EXPECT_EQ(region.y, 0);
    // Valid indexes are 0 to 3, so the chip count itself is the first one refused.
    EXPECT_EQ(frame->chipRegion(4, &region), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Invalid chip index (4 >= 4)");

    StubDev ten(10);
    // Attaching another device replaces the layout. The frame is still 512 pixels wide, yet chip 5
    // is reported at x = 1024: chipRegion() does not compare the layout with the frame's size.
    frame->setDevice(&ten);
    ASSERT_EQ(frame->chipRegion(5, &region), 0);
    EXPECT_EQ(region.x, 1024);
    EXPECT_EQ(region.y, 256);

    FramePtr plain = newFrame(512, 512, ZV_FRAMETYPE_U32);
    EXPECT_EQ(plain->chipRegion(0, &region), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(logcapture::last(), "Cannot get chip region - it's not a device frame");
}
