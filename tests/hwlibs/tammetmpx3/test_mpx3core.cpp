// The Tammet Medipix3 device with a core behind it: the parameters it publishes, the bias
// calibration from the board's flash block, frames read inside the data-ready event as the
// core does, and a board that goes away during an acquisition.
#include "mpx3fixture.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "datamgr.h"
#include "flashimage.h"
#include "idlezarvo.h"
#include "mpx3dev.h"
#include "params/parammgr.h"
#include "typedvalues.h"
#include "zv/IMpxFrame.h"

using namespace mpx3test;
using HwTammet::Mpx3Dev;

namespace {

// The smallest host the device can work with: it supplies a data manager, a parameter manager and
// a folder, and IdleZarvo covers the rest of the interface.
struct Core : IdleZarvo {
    zv::IDataMgr* dataMgr() override { return &mgr; }
    zv::IParamMgr* createParamMgr() override { return new zv::ParamMgr(); }
    const char* appDataDir() override { return dir.c_str(); }
    zv::DataMgr mgr;
    std::string dir;
};

// Events in order; inside data ready the frame is taken as the core takes it.
struct Recorder {
    // The handler runs on the acquisition thread while the test reads the lists, so both lists are
    // touched under this lock.
    std::mutex m;
    std::vector<std::pair<uint32_t, long>> events;
    std::vector<std::vector<uint32_t>> frames;
    Mpx3Dev* dev = nullptr;
    static void func(uint32_t event, long value, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        if (event == ZV_HWEVT_DATA_READY) {
            // The frame is fetched before the lock is taken, since this reads the device and may
            // take long. It is stored before its event, so whoever sees the finished event also
            // finds the frames.
            zv::IData* data = r->dev->lastData();
            auto* frame = dynamic_cast<zv::IMpxFrame*>(data);
            std::lock_guard<std::mutex> l(r->m);
            if (frame) {
                // The 256 x 256 pixels are copied because the data object is destroyed a few lines
                // further down.
                r->frames.emplace_back(frame->dataU32(), frame->dataU32() + 65536);
            } else {
                // An empty entry keeps one frame per data-ready event, so missing data fails the
                // comparison of contents and not the count.
                r->frames.emplace_back();
            }
            if (data)
                data->destroy();
        }
        std::lock_guard<std::mutex> l(r->m);
        // Busy changes are left out, which lets the tests compare the whole event list exactly.
        if (event != ZV_HWEVT_BUSY_CHANGED)
            r->events.emplace_back(event, value);
    }
    std::vector<std::pair<uint32_t, long>> get()
    {
        std::lock_guard<std::mutex> l(m);
        return events;
    }
    // Any of the three closing events ends the wait, so a test expecting success does not sit out
    // the time limit after a failure. It must still check which event came.
    bool waitForEnd(double seconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& e : get())
                if (e.first == ZV_HWEVT_ACQ_FINISHED || e.first == ZV_HWEVT_ACQ_FAILED ||
                    e.first == ZV_HWEVT_ACQ_ABORTED)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

class Mpx3CoreTest : public BoardFixture {
protected:
    void SetUp() override
    {
        BoardFixture::SetUp();
        // The folder has to be set before the device is built, because the device receives the
        // core in its constructor.
        core.dir = dir;
        dev = new Mpx3Dev(kName, &core, dir.c_str(), "", "A");
        recorder.dev = dev;
        dev->setEventFunc(&Recorder::func, &recorder);
    }
    void TearDown() override
    {
        // Closing ends a running acquisition thread, so no event can reach the recorder once the
        // fixture's members are gone.
        dev->closeDevice();
        dev->destroy();
        BoardFixture::TearDown();
    }

    Core core;
    Mpx3Dev* dev = nullptr;
    Recorder recorder;
};

TEST_F(Mpx3CoreTest, ParametersAndBiasCalibrationFromTheFlash)
{
    using flashimage::block;
    using flashimage::bytesOf;
    // The block must be in the flash before initDevice(), which reads it. It names two values, so
    // the current sense channel keeps its default of 14.
    board->flash().load(0, block({{"BiasMax", DT_FLOAT, bytesOf(150.0f)}, {"BiasVoltChannel", DT_BYTE, {3}}}));
    ASSERT_EQ(dev->initDevice(), 0);
    EXPECT_DOUBLE_EQ(dev->biasParams().maxBias, 150.0);
    EXPECT_EQ(dev->biasParams().voltSenseChannel, 3);
    EXPECT_EQ(dev->biasParams().currSenseChannel, 14);
    zv::_devMpxInfo info{};
    dev->devMpxInfo(&info);
    EXPECT_DOUBLE_EQ(info.biasMax, 150.0);
    ASSERT_NE(dev->inDeviceConfigParameters(), nullptr);
    EXPECT_TRUE(dev->inDeviceConfigParameters()->hasParam("BiasMax"));

    zv::IParamMgr* params = dev->parameters();
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->get("HwLibVer")->getString(), "Version 2.3 (Aug 31 2025)");
    EXPECT_EQ(params->get("Firmware")->getString(), "M3 FW 1.7");
    EXPECT_TRUE(params->get("DebugLog") != nullptr);
    board->senseAdc = {{27, 1000}, {26, 1000}};
    // Two equal readings give a difference of zero, which leaves 82.75 * 0.77 = 63.7175.
    EXPECT_NEAR(params->get("Temperature")->getDouble(), 63.7175, 1e-9);
    // The flash block is read past the setting of the SPI path and its closing command; no
    // stray reply is left for the chip transfers that follow.
    EXPECT_EQ(chip->pending(), 0u);
}

TEST_F(Mpx3CoreTest, FramesAreReadInsideTheDataReadyEvent)
{
    ASSERT_EQ(dev->initDevice(), 0);
    std::vector<unsigned short> c2s(4096), s2c(4096);
    generate12BitMpx3RxTable(c2s.data(), s2c.data());
    std::vector<uint32_t> counts(65536);
    std::mt19937 rng(9);
    {
        std::lock_guard<std::recursive_mutex> lock(board->mutex());
        for (size_t p = 0; p < counts.size(); ++p) {
            counts[p] = rng() % 4096;
            // The simulated counters hold the chip's shift-register states, not counts. The table
            // turns a count into its state, and the device has to turn it back when reading.
            board->counters[0][p] = c2s[counts[p]];
        }
    }
    // Depth code 2 reads 12 bits, which matches the counts below 4096 stored above.
    ASSERT_EQ(dev->setConfig(zv::_mpx3Config{2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0}), 0);
    ASSERT_EQ(dev->startAcquisition(2, 0.01), 0);
    ASSERT_TRUE(recorder.waitForEnd(10));
    // Event 1 is data ready with the frame index, event 2 the end of the series: two frames, then
    // one end.
    EXPECT_EQ(recorder.get(), (std::vector<std::pair<uint32_t, long>>{{1, 0}, {1, 1}, {2, 0}}));
    std::lock_guard<std::mutex> l(recorder.m);
    ASSERT_EQ(recorder.frames.size(), 2u);
    EXPECT_EQ(recorder.frames[0], counts);
    EXPECT_EQ(recorder.frames[1], counts);
}

TEST_F(Mpx3CoreTest, BoardGoneDuringAnAcquisitionFailsItOnce)
{
    ASSERT_EQ(dev->initDevice(), 0);
    // With 30 s per frame, the unplugging 200 ms later is sure to fall into the first exposure.
    ASSERT_EQ(dev->startAcquisition(3, 30.0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    ftdisim::unplug(chip);
    ASSERT_TRUE(recorder.waitForEnd(10));
    // The read failure ends the wait at once, not at the end of the 32 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // Gives a wrongly repeated closing event time to arrive before the list is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A single failure (event 4) with value -1, and no data-ready event before it, since no frame
    // was completed.
    EXPECT_EQ(recorder.get(), (std::vector<std::pair<uint32_t, long>>{{4, -1}}));
    EXPECT_FALSE(dev->isBusy());
}

} // namespace
