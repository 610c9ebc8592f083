// The Brennor row readout device over the simulated row board: bring-up with the channel test
// (whole, short and missing replies, an empty firmware reply), the chip IDs per channel, the
// matrix round trip through the interleaved readout, ordinary series and TDI series (row
// counts 1, 3 and 1000, row timing metadata, refused row and step counts, an abort in the
// middle of a frame, a failed receive, a series of no frames), over-temperature and the
// parameters. Bring-up takes seconds, so the main board is brought up once and shared (the
// program runs as one test).
#include "boardfaults.h"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "brennorrowboard.h"
#include "brennortest.h"
#include "ftdisim.h"
#include "ladcampaign.h"
#include "mpx2devrow.h"
#include "zverrors.h"

using namespace HwBrennor;
using brennortest::contains;
using brennortest::differences;
using ftdisim::BrennorRowBoard;
using ftdisim::Packet;

namespace {

using Codes = std::vector<std::pair<uint32_t, long>>;

// Holds what one data-ready event delivered. The pixels stay empty when the device gave no frame
// or its data could not be fetched, and a time vector stays empty when its metadata is missing, so
// a failed fetch shows up in the test's comparison.
struct Frame {
    std::vector<uint16_t> pixels;
    std::vector<double> rowAcqTimes, rowStartTimes;
    bool hasMeta = false;
};

// The core's side: records the events and fetches every frame with its row metadata.
struct Recorder {
    Mpx2DevRow* dev = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    // Events, frames and endings change under the mutex, because they are filled from the device's
    // callback while a test waits. Tests that read the frames without the lock do so after
    // waitEnd() has reported an ending.
    Codes events;
    std::vector<Frame> frames;
    // An optional hook for acting at an exact point of a series, such as setting a fault at its
    // first busy event. reset() removes it, so it has to be installed after fresh() and before
    // startAcquisition().
    std::function<void(uint32_t, long)> onEvent;
    // Counts ending events instead of keeping a flag, so that a test can also catch a series that
    // reports two endings.
    int endings = 0;

    static void func(uint32_t code, long value, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        // The hook runs before the event is stored and with the mutex free. Inside it,
        // codes().empty() therefore means "this is the first event of the series", and calling
        // codes() there does not deadlock on the non-recursive mutex.
        if (r->onEvent)
            r->onEvent(code, value);
        {
            std::lock_guard<std::mutex> hold(r->mutex);
            // The event is stored before its frame is fetched, and the lock is released in
            // between, so the calls into the device below run without it.
            r->events.emplace_back(code, value);
        }
        if (code == ZV_HWEVT_DATA_READY) {
            Frame f;
            if (zv::IData* data = r->dev->lastData()) {
                auto* frame = dynamic_cast<zv::IMpxFrame*>(data);
                zv::RefDataBuff<uint8_t> view;
                if (frame && frame->data(&view) == 0) {
                    const auto* p = reinterpret_cast<const uint16_t*>(view.dataByte());
                    // The pixels are copied out because the view belongs to data that is destroyed
                    // below. The buffer size is in bytes and a pixel takes two, hence the
                    // division.
                    f.pixels.assign(p, p + view.byteSize() / 2);
                }
                // Copies one metadata block of doubles by name. A name the frame lacks leaves the
                // vector empty, and hasMeta becomes true if either of the two names is found.
                const auto meta = [&](const char* name, std::vector<double>* out) {
                    if (zv::IMetaData* m = data->metaData(name)) {
                        f.hasMeta = true;
                        const auto* d = static_cast<const double*>(m->data());
                        out->assign(d, d + m->size() / sizeof(double));
                    }
                };
                meta("RowAcqTimes", &f.rowAcqTimes);
                meta("RowStartTimes", &f.rowStartTimes);
                data->destroy();
            }
            std::lock_guard<std::mutex> hold(r->mutex);
            // A frame is stored even when lastData() returned null, so frames.size() equals the
            // number of data-ready events since reset().
            r->frames.push_back(std::move(f));
        }
        std::lock_guard<std::mutex> hold(r->mutex);
        if (code == ZV_HWEVT_ACQ_FINISHED || code == ZV_HWEVT_ACQ_FAILED || code == ZV_HWEVT_ACQ_ABORTED)
            ++r->endings;
        // Notifies on every event, after the event and its frame are stored. The waiter checks
        // endings itself, so wake-ups before the end do no harm.
        r->changed.notify_all();
    }
    void reset()
    {
        std::lock_guard<std::mutex> hold(mutex);
        events.clear();
        frames.clear();
        endings = 0;
        onEvent = nullptr;
    }
    // Waits until an ending is counted and returns the code of the first one in the list, or 0
    // when the time runs out. It consumes nothing, so a later call returns the same ending at once
    // until reset() is called.
    uint32_t waitEnd(double seconds = 20)
    {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait_for(hold, std::chrono::duration<double>(seconds), [&] { return endings > 0; });
        for (const auto& e : events)
            if (e.first == ZV_HWEVT_ACQ_FINISHED || e.first == ZV_HWEVT_ACQ_FAILED || e.first == ZV_HWEVT_ACQ_ABORTED)
                return e.first;
        return 0;
    }
    // Returns a copy, so that a test can go through the events while more may still arrive.
    Codes codes()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return events;
    }
};

// One complete simulated setup: the board model sits behind a simulated USB chip, the device under
// test opens that chip by its description, and the recorder receives the device's events.
struct Rig {
    // Declared before the device, which is given its address, so that it is destroyed after the
    // device.
    brennortest::Core core;
    std::shared_ptr<BrennorRowBoard> board = std::make_shared<BrennorRowBoard>();
    std::shared_ptr<ftdisim::Chip> chip;
    std::unique_ptr<Mpx2DevRow> dev;
    Recorder rec;
    std::string serial;

    // Channels with chips, each with its own wafer number so the IDs tell them apart.
    Rig(const std::string& serialText, std::vector<int> chipChannels,
        std::function<void(BrennorRowBoard&)> setup = nullptr)
        : serial(serialText)
    {
        core.withGui = true;
        const std::string desc = "Brennor Brennor TRWA X: " + serial + " A";
        // The wafer number is 300 plus the channel, so the chip on channel 5 must be reported as
        // D10-W0305. An ID found on the wrong channel is then visible.
        for (int c : chipChannels)
            board->setChannel(c, BrennorRowBoard::fusesFor('D', 10, 300 + c, true));
        // The setup changes the model before the chip is plugged in and the device is created, so
        // that bring-up already meets the changed board.
        if (setup) {
            std::lock_guard<std::recursive_mutex> hold(board->lock());
            setup(*board);
        }
        chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, desc);
        chip->setHandler(board);
        ftdisim::plug(chip);
        dev = std::make_unique<Mpx2DevRow>(desc.c_str(), &core, core.dir.c_str(), (core.dir + "/brennor.ini").c_str(),
                                           "A");
        rec.dev = dev.get();
        dev->setEventFunc(&Recorder::func, &rec);
    }
    // Reads the log file named after the serial, which is why the rigs use different serials. The
    // text covers everything logged for that serial so far, not just the current test's part.
    std::string log() const { return core.read("brennor_" + serial + ".log"); }
    // Picks the packets with this peripheral and command from those recorded since
    // clearCommands(), in their order. The pairs used here are (1, 2) channel selection, (1, 4)
    // matrix readout, (1, 5) readout size, (2, 1) version request, (5, 1) start, (5, 2) stop and
    // (5, 3) timer ticks.
    std::vector<Packet> commands(uint8_t peripheral, uint8_t command) const
    {
        std::vector<Packet> out;
        for (const Packet& p : board->commands())
            if (p.peripheral == peripheral && p.command == command)
                out.push_back(p);
        return out;
    }
    // Runs f on the board model with the model's lock held, since the device may be exchanging
    // data with the model at the same time. The mutex is recursive, so f may call model functions
    // that take it again.
    template <class F> void model(F f)
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        f(*board);
    }
    // Prepares the shared rig for a new series by dropping old events, the hook, recorded commands
    // and chip faults, then setting the mode and row count. Switches on the board model such as
    // tdiPieceShortBy are not set here, so a test that leaves one on has to turn it off itself.
    void fresh(uint32_t mode, int rows)
    {
        rec.reset();
        board->clearCommands();
        chip->setFaults(ftdisim::Faults());
        dev->setAcqMode(mode);
        dev->parameters()->get("TdiRowCount")->setI32(rows);
    }
};

Rig* theRig = nullptr;
// Stored chip after chip, 65536 values for each, in the order of channels 0, 2 and 5. Tests that
// overwrite the chips' counters write this matrix back or compare with a fresh readout.
std::vector<uint16_t> loaded; // what the main board's chips hold

// Three chips on channels 0, 2 and 5, a distinct matrix loaded into each.
Rig& rig()
{
    // Built on first use, so any test can be run alone and still finds a device that is up and
    // loaded. The checks are EXPECT and not ASSERT because ASSERT can be used only in functions
    // that return void.
    if (!theRig) {
        theRig = new Rig("0501", {0, 2, 5});
        EXPECT_EQ(theRig->dev->initDevice(), 0);
        loaded.resize(3 * 65536);
        // The chip index shifts the pattern, so exchanged chips are noticed: pixel 0 is 0 on the
        // first chip, (458752 + 1000) % 11000 = 8752 on the second and 6504 on the third.
        for (size_t i = 0; i < loaded.size(); ++i)
            loaded[i] = uint16_t((i * 7 + i / 65536 * 1000) % 11000);
        EXPECT_EQ(theRig->dev->writeMatrix(loaded.data(), loaded.size(), true), 0) << theRig->dev->lastError();
    }
    return *theRig;
}

// Takes the shared rig down after the last test and before static objects are destroyed. The rig
// goes first, because its device still uses the simulated chip that ftdisim::reset() clears away.
// Deleting is harmless if no test built the rig.
struct Cleanup : ::testing::Environment {
    void TearDown() override
    {
        delete theRig;
        theRig = nullptr;
        ftdisim::reset();
    }
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object, and nothing here may delete it.
const auto* cleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

} // namespace

TEST(BrennorRow, BringUpFindsTheChipsOnTheirChannels)
{
    Rig& r = rig();
    ASSERT_EQ(r.dev->chipCountValue(), 3);
    for (int c = 0; c < 7; ++c)
        EXPECT_EQ(r.dev->channelFlag(c), c == 0 || c == 2 || c == 5 ? 1 : 0) << c;
    EXPECT_EQ(r.dev->chipIDs(), (std::vector<std::string>{"D10-W0300", "D10-W0302", "D10-W0305"}));
    const std::string log = r.log();
    // The line feed belongs to the search text: it proves that no further channel follows 5.
    EXPECT_TRUE(contains(log, "Active channels: 0 2 5 \n")) << log;
    // Chips are numbered by their place among the occupied channels, so channel 5 carries chip 2.
    EXPECT_TRUE(contains(log, "Channel 5, ChipID 2 is: D10-W0305")) << log;
    EXPECT_TRUE(contains(log, "ChipCount is: 3"));
    EXPECT_FALSE(contains(log, "Incompatible firmware"));
    EXPECT_TRUE(r.core.guiObj.boxes.empty());
    zv::_devMpxInfo info{};
    r.dev->devMpxInfo(&info);
    EXPECT_EQ(info.chipCount, 3u);
    EXPECT_EQ(info.pixelCount, 3u * 65536);
    EXPECT_EQ(info.supportedAcqModes, 39u);
    EXPECT_EQ(r.dev->timepixClockMHz(), 10.0);
    zv::IParamMgr* params = r.dev->parameters();
    ASSERT_NE(params->get("TdiRowCount"), nullptr);
    EXPECT_EQ(params->get("TdiRowCount")->getI32(), 1);
    EXPECT_NE(params->get("BiasVolt"), nullptr) << "the board CPU's values";
    // The device log keeps its debug lines after the bring-up.
    EXPECT_EQ(r.dev->deviceLog()->logLevel, LL_DBG);

    // Channel selection masks.
    struct Case {
        // A channel from 0 to 6 selects the bit 1 << channel, so 6 gives 64. The value -1 selects
        // all channels with chips, here 1 | 4 | 32 = 37, while -2 and the out-of-range 7 select
        // none and still return 0.
        int channel;
        uint8_t mask;
    } cases[] = {{6, 64}, {-1, 1 | 4 | 32}, {-2, 0}, {7, 0}, {0, 1}};
    for (const Case& c : cases) {
        r.board->clearCommands();
        EXPECT_EQ(r.dev->switchChannel(c.channel), 0);
        const auto mux = r.commands(1, 2);
        ASSERT_EQ(mux.size(), 1u);
        EXPECT_EQ(mux[0].d[3], c.mask) << c.channel;
    }
}

TEST(BrennorRow, ChannelTestRepliesDecideTheChips)
{
    // A full reply has 35 bytes for the seven channels. With 34, the chip on channel 6 is no
    // longer found while the one on channel 0 still is. Firmware 1.1 TRA passes without a warning,
    // whereas the TLA text and the empty reply each raise one message box.
    struct Case {
        const char* what;
        std::vector<int> channels;
        size_t replyBytes;
        bool answer;
        int chips;
        const char* line;
        const char* firmware;
        bool warned;
    } cases[] = {
        {"channel 3 alone", {3}, 35, true, 1, "Channel 3, ChipID 0 is: D10-W0303", "Firmware 1.1 TRA (1.2.2015)", false},
        {"a short reply leaves the missing bytes 0", {0, 6}, 34, true, 1, "Active channels: 0 \n",
         "Firmware 1.7 TLA (18.10.2016)", true},
        {"no reply", {1}, 35, false, 0, "No chip connected", "", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a rig of its own with the serials 0610, 0611 and 0612, because the
        // replies are judged during bring-up and the shared rig has been through that already.
        Rig r("06" + std::to_string(10 + n++), c.channels, [&](BrennorRowBoard& b) {
            b.channelTestBytes = c.replyBytes;
            b.answerChannelTest = c.answer;
            b.answerInfo = c.answer; // a board that says nothing has no firmware text either
            b.firmware = c.firmware;
        });
        ASSERT_EQ(r.dev->initDevice(), 0);
        EXPECT_EQ(r.dev->chipCountValue(), c.chips);
        // Bring-up succeeds and the device stays connected even with no chip found. The missing
        // chip shows in lastError() and in the refusal of later operations.
        EXPECT_TRUE(r.dev->isConnected());
        const std::string log = r.log();
        EXPECT_TRUE(contains(log, c.line)) << log;
        EXPECT_EQ(r.core.guiObj.boxes.size(), c.warned ? 1u : 0u);
        EXPECT_EQ(contains(log, "Incompatible firmware"), c.warned);
        if (!c.answer) {
            EXPECT_STREQ(r.dev->lastError(), "No chip connected");
            EXPECT_TRUE(contains(log, "Incompatible firmware (). Correct firmware is: Firmware 1.2 TRA (11.10.2016)"));
            ASSERT_EQ(r.core.guiObj.boxes.size(), 1u);
            EXPECT_TRUE(contains(r.core.guiObj.boxes[0], "Please use Firmware 1.2 TRA (11.10.2016)."));
            EXPECT_EQ(r.commands(2, 1).size(), 1u) << "one version request, no retry";
            EXPECT_EQ(r.dev->stopAcquisition(), 1);
            EXPECT_STREQ(r.dev->lastError(), "Device not connected or no chip");
        }
        r.dev->closeDevice();
    }
}

TEST(BrennorRow, MatrixRoundTripsThroughTheInterleavedReadout)
{
    Rig& r = rig();
    r.board->clearCommands();
    // Filled with 1 and not 0, so that pixels the readout leaves untouched differ from the loaded
    // zeros.
    std::vector<uint16_t> out(3 * 65536, 1);
    ASSERT_EQ(r.dev->readMatrix(out.data(), out.size(), true), 0) << r.dev->lastError();
    EXPECT_EQ(out, loaded);
    const auto readouts = r.commands(1, 4);
    ASSERT_EQ(readouts.size(), 1u);
    EXPECT_EQ(readouts[0].value(), 917767u);
    EXPECT_TRUE(r.commands(1, 5).empty()) << "no readout size before a matrix read";

    // One value less than three chips need, which tests the exact limit of the size check.
    std::vector<uint16_t> small(3 * 65536 - 1);
    EXPECT_EQ(r.dev->readMatrix(small.data(), small.size(), true), 1);
    EXPECT_STREQ(r.dev->lastError(), "Invalid size for matrix (196607 < 196608)");
    // With a null pointer and a count of just 10, the null pointer is what gets reported.
    EXPECT_EQ(r.dev->getConvertedMatrix(nullptr, 10, true, false), 1);
    EXPECT_STREQ(r.dev->lastError(), "Read matrix: matrix cannot be NULL.");

    // A short readout is a failure with the counts.
    r.model([](BrennorRowBoard& b) { b.truncateReadouts = 1; });
    // The switch counts readouts, so this one call uses it up and later reads are whole again.
    EXPECT_EQ(r.dev->readMatrixFromDevice(false), 1);
    EXPECT_STREQ(r.dev->lastError(), "Reading matrix failed - not enough data received (100 < 344172)");

    EXPECT_EQ(r.dev->eraseMatrix(), 0);
    for (size_t i = 0; i < r.dev->streamBufferSize(); ++i)
        ASSERT_EQ(r.dev->streamBuffer()[i], 0xFF) << i;

    // DACs go channel by channel; too few values are refused before sending.
    std::vector<uint16_t> dacs(42, 50);
    // Each chip takes 14 of the 42 values, so index 14 is the first DAC of the second chip, which
    // sits on channel 2. Changing that value alone must make the DACs of channels 2 and 0 differ.
    dacs[14] = 77;
    EXPECT_EQ(r.dev->setMpx2Dacs(dacs.data(), 41, 0, 0, 0, 0, 0), ZV_ERR_INVALID_ARG);
    ASSERT_EQ(r.dev->setMpx2Dacs(dacs.data(), 42, 0, 0, 0, 0, 0), 0) << r.dev->lastError();
    r.model([&](BrennorRowBoard& b) { EXPECT_NE(b.channels[2].chip.dacs, b.channels[0].chip.dacs); });
}

TEST(BrennorRow, OrdinarySeriesHasNoRowMetadata)
{
    Rig& r = rig();
    r.fresh(0, 1);
    ASSERT_EQ(r.dev->startAcquisition(2, 0.01), 0) << r.dev->lastError();
    ASSERT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_FINISHED));
    ASSERT_EQ(r.rec.frames.size(), 2u);
    for (const Frame& f : r.rec.frames) {
        EXPECT_FALSE(f.hasMeta);
        EXPECT_EQ(f.pixels, loaded);
    }
    const auto starts = r.commands(5, 1);
    // An ordinary series sends a start for every frame, with the value 1. A TDI series sends a
    // single start that carries the step count.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].value(), 1u);
    const auto low = r.commands(5, 3);
    ASSERT_EQ(low.size(), 1u);
    // 0.01 s at 100 MHz is 1000000 ticks. The time is sent once for both frames.
    EXPECT_EQ(low[0].value(), 1000000u) << "100 MHz ticks";
    const auto bits = r.commands(1, 5);
    ASSERT_EQ(bits.size(), 1u);
    EXPECT_EQ(bits[0].value(), 3591u);
    EXPECT_EQ(r.rec.endings, 1);
}

TEST(BrennorRow, TdiSeriesPlacesRowsAndTimesThem)
{
    Rig& r = rig();
    r.fresh(ZV_ACQMODE_TDI, 1);
    // Divided by 256 rows this is 0.0001 s per row, or 10000 ticks at 100 MHz, the timer value
    // expected below.
    const double time = 0.0256; // 0.1 ms per row
    ASSERT_EQ(r.dev->startAcquisition(3, time), 0) << r.dev->lastError();
    ASSERT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_FINISHED));
    const auto low = r.commands(5, 3);
    ASSERT_EQ(low.size(), 1u);
    EXPECT_EQ(low[0].value(), 10000u) << "the timer runs per row";
    const auto starts = r.commands(5, 1);
    ASSERT_EQ(starts.size(), 1u) << "one start for the series";
    // Bit 24 is set for TDI and the low 24 bits hold the steps: 3 frames of 256 rows, one row per
    // step, make 768.
    EXPECT_EQ(starts[0].value(), (1u << 24) | 768u);
    ASSERT_EQ(r.rec.frames.size(), 3u);
    const double t = time / 256;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Frame& f = r.rec.frames[i];
        EXPECT_EQ(f.pixels, loaded);
        ASSERT_EQ(f.rowAcqTimes.size(), 256u);
        ASSERT_EQ(f.rowStartTimes.size(), 256u);
        EXPECT_NEAR(f.rowStartTimes[0], double(i) * time, 1e-12);
        EXPECT_NEAR(f.rowStartTimes[255], double(i) * time + 255 * t, 1e-12);
        // At the start of the series the first row has been exposed for one row time, 0.1 ms,
        // while the last row has had all 256, which is the full 25.6 ms. From the second frame on,
        // row 0 has the full time as well.
        EXPECT_NEAR(f.rowAcqTimes[0], i == 0 ? t : time, 1e-12);
        EXPECT_NEAR(f.rowAcqTimes[255], time, 1e-12);
    }
    // Frame announcements (code 1) are left out, and the last event that remains has to be the
    // finish with value 0.
    Codes closing;
    for (const auto& c : r.rec.codes())
        if (c.first != 1)
            closing.push_back(c);
    EXPECT_EQ(closing.back(), std::make_pair(uint32_t(2), 0L));
    EXPECT_EQ((r.board->pinWord >> 10) & 1, 0u) << "ACQOVER off after the series";
    EXPECT_EQ(r.chip->pending(), 0u);
}

TEST(BrennorRow, TdiRowCountsAndTheirLimits)
{
    Rig& r = rig();
    // Steps are rounded up to cover all rows: 2 frames are 512 rows, and at 3 rows per step that
    // takes 171 steps, or 513 rows. The readout size is 3592 bits per row less one, so 3 rows give
    // 10775. With 1000 rows a single step already covers the 256 rows of one frame.
    struct Case {
        int rows;
        uint32_t frames;
        uint32_t readoutBits;
        uint32_t steps;
    } cases[] = {{3, 2, 10775, 171}, {1000, 1, 3591999, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        r.fresh(ZV_ACQMODE_TDI, c.rows);
        ASSERT_EQ(r.dev->startAcquisition(c.frames, 0.0256), 0) << r.dev->lastError();
        ASSERT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_FINISHED));
        const auto bits = r.commands(1, 5);
        ASSERT_EQ(bits.size(), 1u);
        EXPECT_EQ(bits[0].value(), c.readoutBits);
        const auto starts = r.commands(5, 1);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].value() & 0xFFFFFF, c.steps);
        ASSERT_EQ(r.rec.frames.size(), size_t(c.frames));
        for (const Frame& f : r.rec.frames)
            EXPECT_EQ(f.pixels, loaded) << "rows past a frame begin the next";
    }
    // Refused before anything is sent.
    struct Refusal {
        // The upper limits follow from 24-bit values: 4671 rows would need 4671 * 3592 - 1 =
        // 16778231 bits, where 4670 still fit, and 65536 frames of 256 rows are 16777216 steps,
        // one too many. That case has to stay last, because lastError() is checked for its text
        // after the loop.
        int rows;
        uint32_t frames;
    } refusals[] = {{0, 1}, {-3, 1}, {4671, 1}, {1, 65536}};
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.rows);
        r.fresh(ZV_ACQMODE_TDI, c.rows);
        EXPECT_EQ(r.dev->startAcquisition(c.frames, 0.0256), ZV_ERR_INVALID_ARG);
        EXPECT_TRUE(r.board->commands().empty());
        EXPECT_FALSE(r.dev->isBusy());
    }
    EXPECT_TRUE(contains(r.dev->lastError(), "16777216 steps")) << r.dev->lastError();
}

TEST(BrennorRow, TdiAbortMidFrameHandsOverThePartialFrameAndDrains)
{
    Rig& r = rig();
    r.fresh(ZV_ACQMODE_TDI, 1);
    ASSERT_EQ(r.dev->startAcquisition(2, 2.56), 0); // 10 ms per row
    // At 10 ms per row this is about 40 of the first frame's 256 rows, so the stop falls well
    // inside a frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(r.dev->stopAcquisition(), 0);
    ASSERT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_ABORTED));
    ASSERT_EQ(r.rec.frames.size(), 1u) << "the partial frame is still announced";
    const Codes codes = r.rec.codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), std::make_pair(uint32_t(1), 0L)), codes.end());
    EXPECT_EQ(codes.back(), std::make_pair(uint32_t(6), 0L));
    EXPECT_EQ(r.rec.endings, 1);
    EXPECT_EQ(r.chip->pending(), 0u) << "the board's tail was drained";
    EXPECT_EQ(r.commands(5, 2).size(), 1u);
    EXPECT_FALSE(r.dev->isBusy());
}

TEST(BrennorRow, TdiReceiveErrorFailsTheSeries)
{
    Rig& r = rig();
    r.fresh(ZV_ACQMODE_TDI, 4);
    // Sets the read error at the first busy event, once the series has been accepted. The hook
    // runs before an event is stored, so the empty list marks the first one and the fault is set
    // just once.
    r.rec.onEvent = [&r](uint32_t code, long value) {
        if (code == ZV_HWEVT_BUSY_CHANGED && value == 1 && r.rec.codes().empty()) {
            ftdisim::Faults f;
            f.readError = -7;
            f.readErrorAfter = 5;
            f.readErrorCount = 1;
            r.chip->setFaults(f);
        }
    };
    ASSERT_EQ(r.dev->startAcquisition(2, 0.0256), 0);
    ASSERT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_FAILED));
    EXPECT_EQ(r.rec.codes().back(), std::make_pair(uint32_t(4), -1L));
    EXPECT_EQ(r.rec.endings, 1);
    EXPECT_TRUE(r.rec.frames.empty());
    EXPECT_TRUE(contains(r.dev->lastError(), "Reading matrix failed -7 (")) << r.dev->lastError();
    r.chip->setFaults(ftdisim::Faults());
    EXPECT_FALSE(r.dev->isBusy());
    EXPECT_EQ(r.commands(5, 2).size(), 1u) << "the board's series stopped";
    EXPECT_EQ(r.chip->pending(), 0u) << "and what it still sent was drained";

    // Short pieces are tolerated: the frame is handed over.
    r.fresh(ZV_ACQMODE_TDI, 64);
    // With 64 rows per step the frame arrives in 4 pieces, each shortened here. The pixels are not
    // compared, just the handover of the frame and the empty receive queue afterwards.
    r.model([](BrennorRowBoard& b) { b.tdiPieceShortBy = 100; });
    ASSERT_EQ(r.dev->startAcquisition(1, 0.0256), 0);
    ASSERT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_FINISHED));
    EXPECT_EQ(r.rec.frames.size(), 1u);
    EXPECT_EQ(r.chip->pending(), 0u);
    r.model([](BrennorRowBoard& b) { b.tdiPieceShortBy = 0; });

    // No frames: the start with 0 steps, the pins restored, finished.
    r.fresh(ZV_ACQMODE_TDI, 1);
    ASSERT_EQ(r.dev->startAcquisition(0, 0.0256), 0);
    ASSERT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_FINISHED));
    const auto starts = r.commands(5, 1);
    ASSERT_EQ(starts.size(), 1u);
    // The TDI bit is set and the step count in the low 24 bits is 0.
    EXPECT_EQ(starts[0].value(), 1u << 24);
    EXPECT_EQ((r.board->pinWord >> 10) & 1, 0u);
}

TEST(BrennorRow, TemperatureAndDebugLogParameters)
{
    Rig& r = rig();
    zv::IParam* temperature = r.dev->parameters()->get("Temperature");
    ASSERT_NE(temperature, nullptr);
    r.model([](BrennorRowBoard& b) { b.adc[1] = 0; });
    // The conversion is linear between the values tested: 0 gives -50 degrees, 2048 gives 200, and
    // 1024, used in a later test, gives 75.
    EXPECT_DOUBLE_EQ(temperature->getDouble(), -50.0);
    r.model([](BrennorRowBoard& b) { b.adc[1] = 2048; });
    EXPECT_DOUBLE_EQ(temperature->getDouble(), 200.0);
    zv::IParam* debugLog = r.dev->parameters()->get("DebugLog");
    debugLog->setBOOL(0);
    EXPECT_EQ(r.dev->deviceLog()->logLevel, LL_MSG);
    debugLog->setBOOL(1);
    EXPECT_EQ(r.dev->deviceLog()->logLevel, LL_DBG);
}

TEST(BrennorRow, OverTemperatureTurnsTheChipOperationsOff)
{
    Rig& r = rig();
    r.model([](BrennorRowBoard& b) { b.cpu.status = 4; });
    EXPECT_EQ(r.dev->deviceStatus(), ZV_DEVSTATUS_ERROR);
    EXPECT_TRUE(r.dev->overTemperature());
    const char* message = "Device allowed temperature exceeded, chips turned off.";
    // The buffers have the right sizes for three chips, so a refusal below comes from the
    // temperature and not from the size checks. The message is compared for each call to make sure
    // of that.
    std::vector<uint16_t> dacs(42, 50);
    std::vector<uint16_t> matrix(3 * 65536);
    std::vector<uint8_t> cfg(3 * 65536);
    r.board->clearCommands();
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"setMpx2Dacs", [&] { return r.dev->setMpx2Dacs(dacs.data(), 42, 0, 0, 0, 0, 0); }},
        {"writeMatrix", [&] { return r.dev->writeMatrix(matrix.data(), matrix.size(), false); }},
        {"setPixelCfg", [&] { return r.dev->setPixelCfg(cfg.data(), cfg.size()); }},
        {"eraseMatrix", [&] { return r.dev->eraseMatrix(); }},
        {"stopAcquisition", [&] { return r.dev->stopAcquisition(); }},
        {"startAcquisition", [&] { return r.dev->startAcquisition(1, 0.01); }},
        {"setInterfaceDac", [&] { return r.dev->setInterfaceDac(0, 1.0); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.first);
        EXPECT_NE(call.second(), 0);
        EXPECT_STREQ(r.dev->lastError(), message);
    }
    EXPECT_TRUE(r.commands(1, 0).empty()) << "nothing reached the chips";
    // The number of bias codes is taken first, because the shared board may hold codes from
    // earlier. The call must add exactly one.
    size_t codes = 0;
    r.model([&](BrennorRowBoard& b) { codes = b.biasCodes.size(); });
    EXPECT_EQ(r.dev->setBias(10.0), 0) << "the bias is still allowed";
    r.model([&](BrennorRowBoard& b) { EXPECT_EQ(b.biasCodes.size(), codes + 1); });
    r.model([](BrennorRowBoard& b) { b.cpu.statusText = "Too hot"; });
    EXPECT_STREQ(r.dev->deviceStatusText(), "Too hot");
    // A new bring-up clears it, and does not add the fixed parameters again.
    const uint32_t params = r.dev->parameters()->count();
    r.model([](BrennorRowBoard& b) { b.cpu.status = 0; });
    ASSERT_EQ(r.dev->initDevice(), 0);
    EXPECT_FALSE(r.dev->overTemperature());
    EXPECT_EQ(r.dev->eraseMatrix(), 0);
    EXPECT_EQ(r.dev->parameters()->count(), params);
}

TEST(BrennorRow, StatusAndParameterReadsDuringATdiSeriesAnswerAtOnce)
{
    Rig& r = rig();
    r.fresh(ZV_ACQMODE_TDI, 8);
    zv::IParam* temperature = r.dev->parameters()->get("Temperature");
    // 75 degrees is read while the board is idle and becomes the stored value. The board's reading
    // is then changed to 200 degrees before the start, so an answer of 75 during the series proves
    // that the board was not asked.
    r.model([](BrennorRowBoard& b) { b.adc[1] = 1024; });
    EXPECT_DOUBLE_EQ(temperature->getDouble(), 75.0);
    const int before = r.dev->deviceStatus();
    r.model([](BrennorRowBoard& b) { b.adc[1] = 2048; });
    ASSERT_EQ(r.dev->startAcquisition(2, 0.256), 0); // 1 ms per row
    // The two frames take 512 rows of 1 ms, so after 50 ms the series is still running when the
    // reads below are made.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The board streams rows without pause, so the status and the parameters answer with
    // their stored values at once, and the frames come whole.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.dev->deviceStatus(), before);
    EXPECT_DOUBLE_EQ(temperature->getDouble(), 75.0);
    EXPECT_EQ(r.dev->parameters()->get("BiasVolt")->getString(), "10.5");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.2);
    ASSERT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_FINISHED));
    ASSERT_EQ(r.rec.frames.size(), 2u);
    for (const Frame& f : r.rec.frames)
        EXPECT_EQ(f.pixels, loaded);
    EXPECT_DOUBLE_EQ(temperature->getDouble(), 200.0) << "read from the board again after the series";
}

TEST(BrennorRow, OrdinarySeriesRecoversOnceFromALostEndPacketAndAShortRead)
{
    Rig& r = rig();
    // The recovery writes the kept configuration again, which replaces the loaded counters.
    r.fresh(0, 1);
    // One lost end packet costs one timeout and one recovery, after which the repeated frame
    // succeeds. The pixels are not compared here because the recovery changes the counters.
    r.model([](BrennorRowBoard& b) { b.dropEndPackets = 1; });
    ASSERT_EQ(r.dev->startAcquisition(1, 0.01), 0);
    ASSERT_EQ(r.rec.waitEnd(30), uint32_t(ZV_HWEVT_ACQ_FINISHED)) << r.dev->lastError();
    EXPECT_TRUE(contains(r.log(), "Acquisition timeout ("));
    EXPECT_TRUE(contains(r.log(), "Recover device"));
    EXPECT_EQ(r.commands(5, 1).size(), 2u) << "the frame repeated after the recovery";
    EXPECT_EQ(r.rec.frames.size(), 1u);

    r.fresh(0, 1);
    r.rec.onEvent = [&r](uint32_t code, long value) {
        // Shortens the first readout of this series. Both frames are still expected, so the failed
        // one has to be repeated and not dropped.
        if (code == ZV_HWEVT_BUSY_CHANGED && value == 1 && r.rec.codes().empty())
            r.model([](BrennorRowBoard& b) { b.truncateReadouts = 1; });
    };
    ASSERT_EQ(r.dev->startAcquisition(2, 0.01), 0);
    ASSERT_EQ(r.rec.waitEnd(30), uint32_t(ZV_HWEVT_ACQ_FINISHED));
    EXPECT_TRUE(contains(r.log(), "Reading matrix from device failed, reattempting acq."));
    EXPECT_EQ(r.rec.frames.size(), 2u);

    r.fresh(0, 1);
    // The repeated frame loses its end packet too. Recovery is tried once, so the second loss
    // fails the series.
    r.model([](BrennorRowBoard& b) { b.dropEndPackets = 2; });
    ASSERT_EQ(r.dev->startAcquisition(1, 0.01), 0);
    ASSERT_EQ(r.rec.waitEnd(30), uint32_t(ZV_HWEVT_ACQ_FAILED));
    EXPECT_EQ(r.rec.codes().back(), std::make_pair(uint32_t(4), -1L));
    EXPECT_EQ(r.rec.endings, 1) << "no 'finished' after 'failed'";
}

// A board fault at a series' first frame (set as its first start command reaches the board)
// fails at most that series, with its reason; once the fault is over, late replies and all,
// the next series gives every frame with the chips' values at once, ordinary and TDI.
TEST(BrennorRow, EveryBoardFaultAtTheFirstFrameFailsOnlyItsSeries)
{
    Rig& r = rig();
    // The beginning of a start packet, whose last two bytes are peripheral 5 and command 1. The
    // fault takes effect when these bytes reach the chip, and not during the commands that prepare
    // the series.
    const std::vector<uint8_t> start = {0x55, 0x02, 0x05, 0x01};
    for (const uint32_t mode : {uint32_t(0), uint32_t(ZV_ACQMODE_TDI)}) {
        for (const ftdisim::SeriesFault& c : ftdisim::seriesFaults()) {
            SCOPED_TRACE(std::string(c.what) + (mode ? ", TDI" : ", ordinary"));
            r.fresh(mode, 1);
            r.chip->armFaults(start, c.faults);
            ASSERT_EQ(r.dev->startAcquisition(2, 0.0256), 0) << r.dev->lastError();
            const uint32_t end = r.rec.waitEnd(60);
            ASSERT_NE(end, 0u);
            EXPECT_TRUE(r.chip->faultsFired());
            // Leaves time for a second, late ending event, which the next check would count.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(r.rec.endings, 1);
            // Both outcomes are accepted, as a series may recover from its fault. A failure must
            // come with an error text.
            if (end == ZV_HWEVT_ACQ_FAILED) {
                EXPECT_NE(std::string(r.dev->lastError()), "") << "a failure without its reason";
            }
            // The fault is over; what the board held back arrives now.
            r.fresh(mode, 1);
            ASSERT_EQ(r.dev->startAcquisition(3, 0.0256), 0) << r.dev->lastError();
            ASSERT_EQ(r.rec.waitEnd(60), uint32_t(ZV_HWEVT_ACQ_FINISHED)) << r.dev->lastError();
            // A recovery in the failed series writes the kept configuration again, which
            // replaces the loaded counters: every frame holds what the chips hold now.
            std::vector<uint16_t> held(loaded.size());
            ASSERT_EQ(r.dev->readMatrix(held.data(), held.size(), true), 0) << r.dev->lastError();
            {
                std::lock_guard<std::mutex> hold(r.rec.mutex);
                ASSERT_EQ(r.rec.frames.size(), 3u);
                for (size_t k = 0; k < r.rec.frames.size(); ++k)
                    EXPECT_EQ(differences(r.rec.frames[k].pixels, held), "") << "frame " << k;
            }
            // Puts the known matrix back, so that the next fault starts from the same counters.
            ASSERT_EQ(r.dev->writeMatrix(loaded.data(), loaded.size(), true), 0) << r.dev->lastError();
        }
    }
}

// The fault campaign of the row board's ordinary series: every fault kind at the start,
// mid-run and the stop (see ladtest::runLadderCampaign, here over one board).
class RowCampaign : public ::testing::TestWithParam<ftdisim::FaultPoint> {};

TEST_P(RowCampaign, EveryFaultKind)
{
    Rig& r = rig();
    r.fresh(0, 1);
    std::atomic<int> forced{-1};
    // Restores the shared rig on every way out of the test, including the early return of a failed
    // ASSERT. It is declared after the tag that the exposure hook refers to, so the hook is
    // removed while that tag still exists.
    struct Quiet {
        Rig& r;
        ~Quiet()
        {
            r.model([](BrennorRowBoard& b) { b.onExposure = nullptr; });
            r.chip->setFaults(ftdisim::Faults());
            EXPECT_EQ(r.dev->writeMatrix(loaded.data(), loaded.size(), true), 0) << r.dev->lastError();
        }
    } quiet{r};
    r.model([&forced](BrennorRowBoard& b) {
        b.onExposure = [&forced](int n, ftdisim::BrennorBoard& board) {
            // A forced tag of 0 or more is used as it is. With -1 the tag follows the exposure
            // number in a cycle of 8, so exposure 10 gets tag 2.
            const int tag = forced >= 0 ? int(forced) : n % 8;
            uint8_t seed = 1;
            for (auto& channel : static_cast<BrennorRowBoard&>(board).channels)
                if (channel.present) {
                    // Gives each chip present a pattern made from its seed and the tag, so a frame
                    // shows which exposure it came from and which chip each part belongs to. The
                    // seeds are 1, 2 and 3 for channels 0, 2 and 5.
                    channel.chip.pixels.resize(BrennorRowBoard::kChipBlock);
                    for (size_t i = 0; i < channel.chip.pixels.size(); ++i)
                        channel.chip.pixels[i] = uint8_t(ladtest::tagPixel(i, seed, tag, 251));
                    ++seed;
                }
        };
    });
    ladtest::CampaignLadder l;
    l.chips = {r.chip};
    l.faulted = {0};
    ladtest::driveDevice(l, *r.dev);
    l.reset = [&] { r.rec.reset(); };
    // Any ending counts as done, a failure or an abort as well as a finish. False means that the
    // time ran out.
    l.waitDone = [&](double seconds) { return r.rec.waitEnd(seconds) != 0; };
    l.events = [&] {
        Codes out;
        // Busy changes are left out, so the campaign sees just the frame announcements, the
        // endings and whatever other events the device sends.
        for (const auto& e : r.rec.codes())
            if (e.first != ZV_HWEVT_BUSY_CHANGED)
                out.push_back(e);
        return out;
    };
    l.frames = [&] {
        std::lock_guard<std::mutex> hold(r.rec.mutex);
        std::vector<std::vector<uint16_t>> out;
        for (const Frame& f : r.rec.frames)
            out.push_back(f.pixels);
        return out;
    };
    // The index is ignored here and in the force function below, since this ladder consists of one
    // board.
    l.exposures = [&](size_t) { return r.board->exposures(); };
    l.force = [&](size_t, int tag) { forced = tag; };
    ladtest::runLadderCampaign(l, GetParam());
}

// Every fault point becomes a test of its own with a readable name. They all run on the shared
// rig, which is why each one has to leave it restored.
INSTANTIATE_TEST_SUITE_P(Points, RowCampaign, ladtest::campaignPoints(), ladtest::campaignPointName);
