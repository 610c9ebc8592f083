// The contiguous-block ring buffer by its positions, and the data processor with a writer
// thread, its decoder and event threads and a reader: frames arrive once, in order, intact.
#include "brndataproc.h"
#include "brnmatrix.h"
#include "circlebuffer.h"
#include "zverrors.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace HwMarlo;

namespace {

// Holds the release, write and read positions and the wrap end, in the order pos() fills them. The
// two operators let EXPECT_EQ check a whole state at once and print it on failure.
struct Pos {
    size_t r, w, p, e;
    bool operator==(const Pos& o) const { return r == o.r && w == o.w && p == o.p && e == o.e; }
};
std::ostream& operator<<(std::ostream& os, const Pos& p)
{
    return os << "R " << p.r << " W " << p.w << " P " << p.p << " E " << p.e;
}
template <class T>
Pos pos(CircleBuffer<T>& b)
{
    return {b.releasePos(), b.writePos(), b.readPos(), b.wrapEnd()};
}
template <class T>
void write(CircleBuffer<T>& b, size_t n)
{
    ASSERT_NE(b.dataToWrite(n), nullptr);
    b.dataWritten(n);
}
template <class T>
void readRelease(CircleBuffer<T>& b, size_t n)
{
    // got goes in as the wanted size and comes back as what lies in one piece. The true passed to
    // dataRead() releases the block together with reading it.
    size_t got = n;
    ASSERT_NE(b.dataToRead(&got), nullptr);
    ASSERT_EQ(got, n);
    b.dataRead(n, true);
}

} // namespace

TEST(CircleBuffer, WriteReadReleaseBackToEmpty)
{
    CircleBuffer<unsigned char> b(10, true);
    write(b, 6);
    EXPECT_EQ(b.readAvailableSize(), 6u);
    readRelease(b, 6);
    // Once the buffer is empty its positions go back to 0, so the full length is free in one piece
    // again.
    EXPECT_EQ(pos(b), (Pos{0, 0, 0, 10}));
    size_t n = 5;
    EXPECT_EQ(b.dataToRead(&n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(b.dataToWrite(11), nullptr);
}

TEST(CircleBuffer, BlockThatFitsNeitherBehindNorBeforeFails)
{
    CircleBuffer<unsigned char> b(10, false);
    write(b, 8);
    readRelease(b, 2);
    EXPECT_EQ(pos(b), (Pos{2, 8, 2, 10}));
    // Free are 8 to 9 behind the data and 0 to 1 before it. Two elements fit behind; three fit in
    // neither gap, although four are free in total. Asking alone moves nothing, as the unchanged
    // positions below show.
    EXPECT_EQ(b.dataToWrite(2), b.data() + 8);
    EXPECT_EQ(b.dataToWrite(3), nullptr);
    EXPECT_EQ(pos(b), (Pos{2, 8, 2, 10}));
}

TEST(CircleBuffer, BlockGoesToTheStartAndTheReaderFollows)
{
    CircleBuffer<unsigned int> b(10, false);
    write(b, 8);
    readRelease(b, 4);
    EXPECT_EQ(pos(b), (Pos{4, 8, 4, 10}));
    // Behind position 8 there is room for two, so a block of three goes to the start, before the
    // release position 4. This call already marks the end of the old data at 8, before
    // dataWritten().
    unsigned int* block = b.dataToWrite(3);
    EXPECT_EQ(block, b.data());
    EXPECT_EQ(b.wrapEnd(), 8u);
    b.dataWritten(3);
    EXPECT_EQ(b.writePos(), 3u);
    // Four elements at 4 to 7 and three at 0 to 2 make seven, but one read cannot cross the marked
    // end: of ten asked for it gives 8 - 4 = 4.
    EXPECT_EQ(b.readAvailableSize(), 7u);
    size_t n = 10;
    EXPECT_EQ(b.dataToRead(&n), b.data() + 4);
    EXPECT_EQ(n, 4u);
    // Reaching the marked end sends the read and release positions to 0 and restores the end to
    // 10.
    b.dataRead(4, true);
    EXPECT_EQ(pos(b), (Pos{0, 3, 0, 10}));
    n = 10;
    EXPECT_EQ(b.dataToRead(&n), b.data());
    EXPECT_EQ(n, 3u);
    b.dataRead(3, true);
    EXPECT_EQ(pos(b), (Pos{0, 0, 0, 10}));
}

namespace {

// Raw frames of one channel with one-bit counters: header, preamble, 256 rows of 32 bytes.
constexpr uint32_t kChannels = 1;
constexpr size_t kImage = 256 * 32;
// 8 + 16 + 8192 = 8216 bytes; a row is 256 one-bit pixels in 32 bytes.
constexpr size_t kFrameBytes = 8 + 16 + kImage;
constexpr size_t kValues = MPX3_CHIP_PIXELS;

OMR oneBitOmr()
{
    OMR omr;
    omr.counterDepth = 0;
    return omr;
}

uint32_t readBits()
{
    return 256 * 256 * 1 + 280;
}

void fillFrame(unsigned char* frame, uint32_t k)
{
    std::memset(frame, 0, kFrameBytes);
    // Frame k's number in the first row, and a pattern of it over the rest.
    for (size_t i = 0; i < kImage; ++i)
        frame[24 + i] = uint8_t((k * 131 + i * 7) >> (i % 5));
    // Written after the pattern, which would otherwise cover it: k = 258 puts 2, 1, 0, 0 at
    // offsets 24 to 27. Two frames thus differ even where their patterns agree.
    for (int b = 0; b < 4; ++b)
        frame[24 + b] = uint8_t(k >> (8 * b));
}

// Decodes frame k directly with the converter, without ring buffers or threads. Comparing with it
// shows whether the processor carried the data through intact; it does not test the converter
// itself.
std::vector<uint32_t> expectedValues(uint32_t k)
{
    std::vector<unsigned char> frame(kFrameBytes);
    fillFrame(frame.data(), k);
    std::vector<uint32_t> v(kValues, 0);
    EXPECT_EQ(convertMatrixStream(frame.data(), frame.size(), v.data(), v.size(), kChannels, oneBitOmr(), readBits(),
                                  1, false, false, false, false, nullptr),
              0);
    return v;
}

// Polls done until it is true or the time is up. The condition runs at least once and possibly
// many times, so its side effects must bear repetition.
bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct TempLog {
    TempLog()
    {
        dir = std::filesystem::temp_directory_path() /
              ("brnproc_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(dir);
        log = std::make_unique<FileLog>((dir / "proc.log").string(), true, false, false, true);
        log->logLevel = LL_DBG;
    }
    ~TempLog()
    {
        // The log goes first, so that its file is closed before the folder is removed.
        log.reset();
        std::filesystem::remove_all(dir);
    }
    std::string text()
    {
        std::ifstream in(dir / "proc.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir;
    std::unique_ptr<FileLog> log;
};

} // namespace

TEST(BrnDataProc, FramesArriveOnceInOrderAndIntact)
{
    constexpr uint32_t kFrames = 1000;
    // Atomic because the callback runs on the event thread, and declared before proc so that it
    // outlives the callback that refers to it.
    std::atomic<uint64_t> announced{0};
    // Room for four decoded frames: the decoder has to wait for the reader again and again.
    BrnDataProc proc(4 * kValues, [&] { ++announced; }, nullptr);
    ASSERT_EQ(proc.startProcessing(kFrameBytes, readBits(), oneBitOmr(), kChannels, 1, 1, false, false, false), 0);
    std::atomic<bool> writerFailed{false};
    std::thread writer([&] {
        for (uint32_t k = 0; k < kFrames; ++k) {
            unsigned char* block = nullptr;
            // dataToWrite() gives null while there is no room; the condition stores the block for
            // use after the wait. On a timeout the flag also ends the reader's loop.
            if (!waitFor([&] { return (block = proc.dataToWrite(kFrameBytes)) != nullptr; }, 20000)) {
                writerFailed = true;
                return;
            }
            fillFrame(block, k);
            proc.dataWritten(kFrameBytes);
        }
    });
    std::vector<uint32_t> out(kValues);
    uint32_t got = 0;
    bool intact = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got < kFrames && std::chrono::steady_clock::now() < end && !writerFailed) {
        const int rc = proc.readMatrix(out.data(), out.size(), nullptr);
        if (rc == -1) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        ASSERT_EQ(rc, 0);
        // In order and intact: frame k decodes as frame k did on its own.
        intact = intact && out == expectedValues(got);
        ++got;
    }
    writer.join();
    EXPECT_FALSE(writerFailed);
    EXPECT_EQ(got, kFrames);
    EXPECT_TRUE(intact);
    EXPECT_EQ(proc.readMatrixCount(), kFrames);
    // Announcements come from a thread of their own and may lag behind the reads, so the count is
    // waited for.
    EXPECT_TRUE(waitFor([&] { return announced.load() == kFrames; }, 5000));
    proc.stopProcessing();
    // Sampled after the stop and compared again 50 ms later: no callback may run once
    // stopProcessing() has returned.
    const uint64_t atStop = announced.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(atStop, kFrames);
    EXPECT_EQ(announced.load(), atStop);
    EXPECT_EQ(proc.framesAnnounced(), kFrames);
}

TEST(BrnDataProc, FramesCountOnceWholeAndReadsTakeWholeFrames)
{
    TempLog log;
    std::atomic<int> announced{0};
    BrnDataProc proc(8 * kValues, [&] { ++announced; }, log.log.get());
    std::vector<uint32_t> out(kValues);
    ASSERT_EQ(proc.startProcessing(kFrameBytes, readBits(), oneBitOmr(), kChannels, 1, 1, false, false, false), 0);
    EXPECT_EQ(proc.readMatrix(out.data(), out.size(), nullptr), -1);

    // Frames 0 and 1 in three halves: one and a half frames make one to decode.
    std::vector<unsigned char> frames(2 * kFrameBytes);
    fillFrame(frames.data(), 0);
    fillFrame(frames.data() + kFrameBytes, 1);
    const size_t half = kFrameBytes / 2;
    for (int piece = 0; piece < 3; ++piece) {
        unsigned char* block = proc.dataToWrite(half);
        ASSERT_NE(block, nullptr);
        std::memcpy(block, frames.data() + piece * half, half);
        proc.dataWritten(half);
    }
    ASSERT_TRUE(waitFor([&] { return proc.framesReady() == 1; }, 5000));
    // Gives the leftover half frame time to be counted by mistake before the number is checked
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(proc.framesReady(), 1u);
    unsigned char* block = proc.dataToWrite(half);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, frames.data() + 3 * half, half);
    proc.dataWritten(half);
    ASSERT_TRUE(waitFor([&] { return proc.framesReady() == 2; }, 5000));
    EXPECT_TRUE(waitFor([&] { return announced.load() == 2; }, 5000));

    // More values than a frame holds: refused, nothing taken. Fewer: that much of the
    // frame, and the next read starts at the next frame.
    std::vector<uint32_t> big(kValues + 1, 7);
    EXPECT_EQ(proc.readMatrix(big.data(), big.size(), nullptr), -2);
    EXPECT_EQ(big[0], 7u);
    std::vector<uint32_t> part(100);
    // Preset to -1, so the 0.0 expected below must have been written by the call.
    std::vector<double> times(256, -1);
    ASSERT_EQ(proc.readMatrix(part.data(), part.size(), times.data()), 0);
    const std::vector<uint32_t> first = expectedValues(0);
    EXPECT_EQ(part, std::vector<uint32_t>(first.begin(), first.begin() + 100));
    EXPECT_EQ(times[0], 0.0); // raw non-TDI frames carry no row times
    ASSERT_EQ(proc.readMatrix(out.data(), out.size(), nullptr), 0);
    EXPECT_EQ(out, expectedValues(1));
    EXPECT_EQ(proc.readMatrix(out.data(), out.size(), nullptr), -1);
    // The read of 100 values counts as a frame; the refused and the empty reads do not.
    EXPECT_EQ(proc.readMatrixCount(), 2u);
    proc.stopProcessing();
    const std::string text = log.text();
    EXPECT_NE(text.find("Deser stopped."), std::string::npos);
    EXPECT_NE(text.find("Event stopped."), std::string::npos);
    EXPECT_EQ(announced.load(), 2);

    // Started again, everything begins anew.
    ASSERT_EQ(proc.startProcessing(kFrameBytes, readBits(), oneBitOmr(), kChannels, 1, 1, false, false, false), 0);
    EXPECT_EQ(proc.readMatrixCount(), 0u);
    EXPECT_EQ(proc.readMatrix(out.data(), out.size(), nullptr), -1);
    proc.stopProcessing();
}

TEST(BrnDataProc, FramesLargerThanTheBuffersAreRefused)
{
    BrnDataProc proc(kValues, [] {}, nullptr);
    EXPECT_EQ(proc.startProcessing(uint32_t(kValues + 1), readBits(), oneBitOmr(), 1, 1, 1, false, false, false),
              ZV_ERR_INVALID_ARG);
    // Two channels decode to 2 * kValues values, twice what this processor was given room for.
    EXPECT_EQ(proc.startProcessing(kFrameBytes, readBits(), oneBitOmr(), 2, 1, 1, false, false, false),
              ZV_ERR_INVALID_ARG);
    EXPECT_EQ(proc.startProcessing(0, readBits(), oneBitOmr(), 1, 1, 1, false, false, false), ZV_ERR_INVALID_ARG);
    proc.stopProcessing(); // harmless when idle
}

TEST(BrnDataProc, StopIsSeenQuicklyWithAFullDecodedBuffer)
{
    // Room for one decoded frame only and nobody reading: the decoder waits for space.
    BrnDataProc proc(kValues, [] {}, nullptr);
    ASSERT_EQ(proc.startProcessing(kFrameBytes, readBits(), oneBitOmr(), kChannels, 1, 1, false, false, false), 0);
    // One frame fills the decoded buffer and the rest stay raw, so the decoder has work but no
    // place to put it.
    for (uint32_t k = 0; k < 3; ++k) {
        unsigned char* block = proc.dataToWrite(kFrameBytes);
        ASSERT_NE(block, nullptr) << k;
        fillFrame(block, k);
        proc.dataWritten(kFrameBytes);
    }
    ASSERT_TRUE(waitFor([&] { return proc.framesReady() == 1; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(proc.framesReady(), 1u);
    const auto start = std::chrono::steady_clock::now();
    // The decoder still waits for space that no reader will free, so the stop itself has to end
    // that wait, and within a second.
    proc.stopProcessing();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}
