// Compressed Timepix streams decoded into frames: from the producer's buffer, from "zcts"
// files, and through the data manager.
#include "pixlogtest.h"

#include <cstring>

#include "comptpxstreams.h"
#include "mpx2stream.h"
#include "zverrors.h"

namespace {

using pixlogtest::PixLogTest;
using Bytes = std::vector<unsigned char>;
using Counts = std::vector<uint16_t>;

Bytes unitsFor(const unsigned char* serial, size_t size)
{
    // Runs of equal 32-bit words become one unit each: the repeat minus one, then the word.
    Bytes units;
    for (size_t at = 0; at + 4 <= size;) {
        size_t run = 1;
        while (at + 4 * (run + 1) <= size && run < 400000 && std::memcmp(serial + at, serial + at + 4 * run, 4) == 0)
            ++run;
        const uint32_t stored = uint32_t(run - 1);
        for (int i = 0; i < 4; ++i)
            units.push_back(uint8_t(stored >> (8 * i)));
        units.insert(units.end(), serial + at, serial + at + 4);
        at += 4 * run;
    }
    return units;
}

// The readout's frame of one chip's counts: counts to counter codes, the parallel chip stream,
// compressed into units, framed by six header bytes, six readout bytes and the marker.
Bytes readoutFrameOf(const std::vector<Counts>& chips)
{
    Bytes serial(chips.size() * COMPTPX_CHIP_SERIAL_SIZE + COMPTPX_SERIAL_EXTRA, 0);
    for (size_t c = 0; c < chips.size(); ++c) {
        Counts codes = chips[c];
        convertCountsMpx2(codes.data(), codes.size(), false);
        serializeSingleMpx2Parallel(codes.data(), serial.data() + c * MPX2_CHIP_BLOCK_SIZE);
    }
    // The decoder fills the serial buffer up to five bytes before its end.
    const Bytes units = unitsFor(serial.data(), serial.size() - 3);
    Bytes frame(6, 0xEE);
    frame.insert(frame.end(), units.begin(), units.end());
    frame.insert(frame.end(), 6, 0xEE);
    const Bytes marker = {0x55, 0x17, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0};
    frame.insert(frame.end(), marker.begin(), marker.end());
    return frame;
}

Counts pattern()
{
    Counts counts(MPX2_CHIP_PIXELS, 0);
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = (i / 256) % 3 == 0 ? 0 : uint16_t((i * 7 + i / 256) % 11811);
    return counts;
}

void feed(CompTpxStreams& streams, const Bytes& bytes)
{
    uint64_t free = 0;
    unsigned char* at = streams.dataToWrite(&free);
    ASSERT_GE(free, bytes.size());
    std::memcpy(at, bytes.data(), bytes.size());
    streams.processNewData(bytes.size());
}

// The frame's values, checked against the counts and released.
void expectFrame(zv::IMpxFrame* frame, const Counts& counts, uint32_t width = 256)
{
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width(), width);
    EXPECT_EQ(frame->height(), 256u);
    ASSERT_EQ(frame->frameType(), ZV_FRAMETYPE_I16);
    ASSERT_EQ(frame->size(), counts.size());
    const uint16_t* values = reinterpret_cast<const uint16_t*>(frame->dataI16());
    size_t wrong = 0;
    for (size_t i = 0; i < counts.size(); ++i)
        wrong += values[i] != counts[i];
    EXPECT_EQ(wrong, 0u);
    frame->destroy();
}

class CompTpxFrames : public PixLogTest {};

TEST_F(CompTpxFrames, DecodedFromBufferFileAndDataManager)
{
    const Counts counts = pattern();
    const Counts zeros(MPX2_CHIP_PIXELS, 0);
    CompTpxStreams streams(&mgr, 1);
    ASSERT_EQ(streams.reinit(1 << 20), 0);
    feed(streams, readoutFrameOf({counts}));
    feed(streams, readoutFrameOf({zeros}));
    ASSERT_EQ(streams.count(), 2u);
    expectFrame(streams.streamAsMpxFrame(0), counts);
    expectFrame(streams.asIMpxFrame(1), zeros);
    EXPECT_EQ(streams.streamAsMpxFrame(2), nullptr);

    const std::string file = path("s.zcts");
    ASSERT_EQ(streams.save(file.c_str(), ZV_FTYPE_COMPRESSED_STREAM, 0), 0);
    for (uint32_t index : {1u, 0u}) {
        CompTpxStreams loader(&mgr, 1);
        ASSERT_EQ(loader.load(file.c_str(), index), 0);
        expectFrame(loader.loadedMpxFrame(), index ? zeros : counts);
    }
    EXPECT_EQ(mgr.frameCountInFile(file.c_str()), 2u);
    expectFrame(mgr.loadFrame(file.c_str(), 0), counts);
    EXPECT_EQ(mgr.loadFrame(file.c_str(), 2), nullptr);
    EXPECT_EQ(mgr.getDataCount(), 0u);
}

TEST_F(CompTpxFrames, ShortStreamsAndChains)
{
    CompTpxStreams streams(&mgr, 1);
    ASSERT_EQ(streams.reinit(4096), 0);
    // A marker right at the frame's start leaves no payload; the smallest frame with room for
    // one (24 bytes) holds an empty payload, which leaves every counter code 0: not a count.
    Bytes tiny = {0x55, 0x17, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0};
    feed(streams, tiny);
    Bytes empty = tiny;
    empty.insert(empty.begin(), 12, 0xEE);
    feed(streams, empty);
    ASSERT_EQ(streams.count(), 2u);
    EXPECT_EQ(streams.streamAsMpxFrame(0), nullptr);
    zv::String text;
    streams.lastErrorString(&text);
    EXPECT_EQ(text.str(), "Stream 0 is too short (12 bytes)");
    expectFrame(streams.streamAsMpxFrame(1), Counts(MPX2_CHIP_PIXELS, MPX2_INVALID_COUNT));

    // Two chips decode into a frame twice as wide, chip after chip.
    CompTpxStreams chain(&mgr, 2);
    ASSERT_EQ(chain.reinit(1 << 20), 0);
    const Counts counts = pattern();
    feed(chain, readoutFrameOf({Counts(MPX2_CHIP_PIXELS, 5), counts}));
    Counts both(MPX2_CHIP_PIXELS, 5);
    both.insert(both.end(), counts.begin(), counts.end());
    expectFrame(chain.streamAsMpxFrame(0), both, 512);
}

} // namespace
