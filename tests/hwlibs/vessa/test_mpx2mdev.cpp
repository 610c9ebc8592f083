// The multi-board Timepix device on simulated Elvask MTP boards (one "mtp" board model per
// board, frame k of a board stamped with the board's stamp and k): modules and their
// failures, fanned-out settings and their checks, normal and fast acquisitions with their
// exact event sequences, recovery, stops, the trigger time-out, the "ekm" file written after
// the series, and closing during an acquisition.
#include "codecs/mpx2stream.h"
#include "datamgr.h"
#include "flashimage.h"
#include "fpdev.h"
#include "mpx2mdev.h"
#include "mpx2multiframe.h"
#include "okfrontpanel.h"
#include "params/parammgr.h"
#include "recordingcore.h"
#include "simboards.h"
#include "typedvalues.h"
#include "zv/zvcapi.h"
#include "zverrors.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using HwVessa::Module;
using HwVessa::Mpx2MDev;
using HwVessa::Mpx2MultiFrame;
using okfpsim::Fault;
using okfpsim::FaultKind;
using okfpsim::MtpModel;

namespace {

// Length in bytes of one chip's record of one frame; also the step between frames in a channel's
// raw buffer and between records in the saved file.
constexpr uint64_t R = Module::kRecordSize;
// Register addresses as the model keeps them; the tests read them back through reg() to see what
// the device really sent to a board.
constexpr uint32_t kAcqStg = 0x06000003;
constexpr uint32_t kAcqTrgTmt = 0x06000007;
constexpr uint32_t kAcqCount = 0x06000006;
constexpr uint32_t kAcqTpxClk = 0x06000012;

using Core = testsupport::RecordingCore;

using Events = std::vector<std::pair<int, long>>;

// Events in order; on data ready the handler may take the frame's stamps and save the data.
struct Recorder {
    // Guards events, messages and stamps, which the device's callbacks fill while the test's
    // thread polls them. The held reference is not covered, so tests release it after the
    // acquisition thread has ended.
    std::mutex m;
    Events events;
    std::vector<std::string> messages;
    Mpx2MDev* dev = nullptr;
    // With grab set, or with a savePath given, the data ready handler fetches the data. Otherwise
    // it leaves lastData() alone, so a test can fetch the result itself.
    bool grab = false;
    std::string savePath;
    // Frame index -> the (stamp, frame number) pixels of every chip, as lastData gave them.
    std::map<long, std::vector<std::pair<uint16_t, uint16_t>>> stamps;

    // The frame is taken before its event is stored, so a test that sees the event in get() also
    // finds the frame's stamps. take() runs outside the lock because it locks the same
    // non-recursive mutex itself.
    static void func(uint32_t event, long value, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        if (event == ZV_HWEVT_DATA_READY && r->dev && (r->grab || !r->savePath.empty()))
            r->take(value);
        std::lock_guard<std::mutex> l(r->m);
        r->events.emplace_back(int(event), value);
    }
    static void logFunc(uint32_t level, const char* text, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> l(r->m);
        r->messages.push_back(std::to_string(level) + ":" + text);
    }
    // Reads the first two pixels of every chip, the board's stamp and its frame number, from
    // either form of data: a multi-frame buffer indexed by the event's value, or a single frame of
    // a normal acquisition.
    void take(long index)
    {
        zv::IData* data = dev->lastData();
        if (!data)
            return;
        std::vector<std::pair<uint16_t, uint16_t>> chips;
        if (data->dataFormat() == HwVessa::MPX2_MULTIFRAME_FORMAT) {
            auto* multi = static_cast<Mpx2MultiFrame*>(data);
            // Like the core: the first hand-over of an acquisition passes one reference.
            if (held != data) {
                // A new object means a new acquisition, so the previous one's reference is given
                // back first. While held still equals data, no further reference is counted, and
                // release() destroys it just once.
                release();
                held = data;
            }
            // Saving runs on every data ready event, under the same path each time, so the file
            // checked after the series is the outcome of all these calls.
            if (!savePath.empty())
                multi->save(savePath.c_str(), Mpx2MultiFrame::FILE_TYPE.id(), 0);
            for (uint32_t c = 0; c < multi->channelCount(); ++c) {
                // Channels have separate buffers, so a frame is found by index * R within its
                // channel; 8 head bytes come before the pixels. Pixels are little endian: the
                // bytes 00 02 make the stamp 0x0200 of board 1.
                const uint8_t* rec = multi->rawData(c) + uint64_t(index) * R + 8;
                chips.emplace_back(uint16_t(rec[0] | rec[1] << 8), uint16_t(rec[2] | rec[3] << 8));
            }
        } else {
            // In a normal acquisition the chips follow each other in blocks of 65536 pixels of 2
            // bytes, so two chips give 262144 bytes and the loop runs twice.
            auto* frame = static_cast<zv::IMpxFrame*>(data);
            zv::RefDataBuff<uint8_t> view;
            if (frame->data(&view) == 0) {
                const auto* px = reinterpret_cast<const uint16_t*>(view.dataByte());
                for (uint64_t c = 0; c < view.byteSize() / 2 / 65536; ++c)
                    chips.emplace_back(px[c * 65536], px[c * 65536 + 1]);
            }
            // Each single frame comes with a reference of its own, given back here even when
            // data() failed.
            frame->destroy();
        }
        // Locked only for the store, so fetching and saving do not block a test that is polling
        // get().
        std::lock_guard<std::mutex> l(m);
        stamps[index] = chips;
    }
    void release()
    {
        if (held)
            held->destroy();
        // Cleared so that a second release(), for example the one in TearDown after a test's own,
        // does nothing.
        held = nullptr;
    }
    zv::IData* held = nullptr;

    // Returns a copy without the busy changes, so the tests can compare the exact sequence of data
    // and closing events while the acquisition still runs.
    Events get()
    {
        std::lock_guard<std::mutex> l(m);
        Events out;
        for (auto& e : events)
            if (e.first != ZV_HWEVT_BUSY_CHANGED)
                out.push_back(e);
        return out;
    }
};

// The sequence of an undisturbed series: expected(2, ZV_HWEVT_ACQ_FINISHED) is data ready 0, data
// ready 1, then finished with value 0.
Events expected(long frames, int last)
{
    Events out;
    for (long f = 0; f < frames; ++f)
        out.emplace_back(ZV_HWEVT_DATA_READY, f);
    out.emplace_back(last, 0);
    return out;
}

// Board 0 gets 0x0100, board 1 gets 0x0200, and so on. The values differ per board and are never
// 0, so swapped chips or an unfilled buffer show up in the first pixel.
uint16_t stampOf(size_t board)
{
    return uint16_t(0x100 * (board + 1));
}

class MtpTest : public simtest::SimBoards {
protected:
    void SetUp() override
    {
        simtest::SimBoards::SetUp();
        core.dir = dir;
        // FILE_TYPE is a static object shared by all tests, so it is pointed at this test's own
        // core before anything can be saved.
        Mpx2MultiFrame::FILE_TYPE.setCore(&core);
    }
    void TearDown() override
    {
        // The recorder's reference goes first, while the device still exists. A null dev means
        // that the test closed the device itself or never made one.
        rec.release();
        if (dev) {
            dev->closeDevice();
            dev->destroy();
            dev = nullptr;
        }
        simtest::SimBoards::TearDown();
    }
    // Adds `count` boards "MTP<k>" with IDs "Elvask MTP: 001<k>"; prepare may change a model
    // (or its spec, before it is added) per board.
    void make(size_t count, const std::function<void(size_t, okfpsim::BoardSpec&)>& spec0 = {},
              const std::function<void(size_t, MtpModel&)>& prepare = {})
    {
        std::vector<std::string> serials, ids;
        for (size_t k = 0; k < count; ++k) {
            okfpsim::BoardSpec s = spec("MTP" + std::to_string(k), "Elvask MTP: 001" + std::to_string(k), "mtp");
            // spec0 has to run before addBoard() because the board is built from the spec; prepare
            // needs the finished model and therefore runs after it. The stamp is set in between,
            // so prepare may still replace it.
            if (spec0)
                spec0(k, s);
            auto b = addBoard(s);
            boards.push_back(b);
            model(k).stamp = stampOf(k);
            if (prepare)
                prepare(k, model(k));
            // Boards that cannot be opened are listed too: the device is given all serials and has
            // to sort out the failures in initDevice().
            serials.push_back(s.serial);
            ids.push_back(s.deviceId);
        }
        // The device is only constructed here. Tests that change specs or models call initDevice()
        // themselves after make(), the others use init().
        dev = new Mpx2MDev(serials, ids, dir.c_str(), (dir + "/vessa.ini").c_str(), &core);
        rec.dev = dev;
        dev->setEventFunc(&Recorder::func, &rec);
        dev->setLogMsgFunc(&Recorder::logFunc, &rec);
    }
    // The ASSERT macros return from this helper only; after a failure the calling test goes on
    // with its next line.
    void init(size_t count)
    {
        make(count);
        ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
        ASSERT_EQ(dev->modules().size(), count);
    }
    MtpModel& model(size_t k) { return boards[k]->modelAs<MtpModel>(); }
    // Takes the board's lock because device threads may be working with the same model while a
    // test reads it.
    uint32_t reg(size_t k, uint32_t address)
    {
        auto l = boards[k]->lock();
        return model(k).reg(address);
    }
    void setU32(const char* name, uint32_t v) { ASSERT_EQ(dev->parameters()->get(name)->setU32(v), 0) << name; }
    void setByte(const char* name, uint8_t v) { ASSERT_EQ(dev->parameters()->get(name)->setByte(v), 0) << name; }
    // Polls about once a millisecond and gives up after ms rounds. False means that the thread is
    // still active, so a hanging acquisition fails the test instead of blocking it.
    bool waitDone(int ms = 20000)
    {
        for (int i = 0; i < ms && dev->threadActive(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !dev->threadActive();
    }
    // Looks in the device's common log. Each module also writes a log of its own, named after its
    // index and serial text, such as vessamtpx_1_0011.log.
    bool logHas(const std::string& text) { return simtest::readFile(dir + "/vessamtpx.log").find(text) != std::string::npos; }
    // Every frame's stamps: chip i carries board i's stamp; its frame numbers rise.
    void checkStamps(long frames, bool exactNumbers)
    {
        std::lock_guard<std::mutex> l(rec.m);
        ASSERT_EQ(long(rec.stamps.size()), frames);
        // Starts at -1 so that frame number 0 already counts as a rise.
        std::vector<long> last(dev->modules().size(), -1);
        // The map runs in order of the frame index, which is what makes the comparison with the
        // previous number meaningful.
        for (auto& [index, chips] : rec.stamps) {
            ASSERT_EQ(chips.size(), dev->modules().size());
            for (size_t c = 0; c < chips.size(); ++c) {
                EXPECT_EQ(chips[c].first, stampOf(c)) << "frame " << index << " chip " << c;
                // Without a recovery the board's own frame number equals the index. After one,
                // frames are taken anew and the board's counter may be ahead, so those tests ask
                // only for rising numbers.
                if (exactNumbers) {
                    EXPECT_EQ(chips[c].second, uint16_t(index)) << "frame " << index << " chip " << c;
                }
                EXPECT_GT(long(chips[c].second), last[c]) << "frame " << index << " chip " << c;
                last[c] = chips[c].second;
            }
        }
    }

    Core core;
    Recorder rec;
    Mpx2MDev* dev = nullptr;
    std::vector<std::shared_ptr<okfpsim::Board>> boards;
};

// A module's index is its place among the opened boards, not among the listed ones: with board 1
// failing, board 2 becomes module 1 and keeps its serial text "0012".
TEST_F(MtpTest, BoardThatFailsToOpenIsLeftOutAndTheOthersWork)
{
    make(3, [](size_t k, okfpsim::BoardSpec& s) { s.openable = k != 1; });
    model(2).stamp = stampOf(1);   // board 2 becomes chip 1
    ASSERT_EQ(dev->initDevice(), 0);
    ASSERT_EQ(dev->modules().size(), 2u);
    EXPECT_EQ(dev->modules()[0]->index(), 0u);
    EXPECT_EQ(dev->modules()[1]->index(), 1u);
    EXPECT_EQ(dev->modules()[1]->serialText(), "0012");
    EXPECT_TRUE(logHas("Could not initialize device (Cannot open device MTP1, error="));
    EXPECT_TRUE(simtest::readFile(dir + "/vessamtpx_1_0012.log").size() > 0);
    EXPECT_FALSE(simtest::readFile(dir + "/vessamtpx_0_0010.log").empty());

    zv::_DevInfo info{};
    dev->devInfo(&info);
    EXPECT_STREQ(info.name, "Elvask");
    EXPECT_EQ(info.type, 15u);
    // The number comes from the first module's serial text, "0010" read as decimal.
    EXPECT_EQ(info.serial, 10u);
    zv::_devMpxInfo mi{};
    dev->devMpxInfo(&mi);
    EXPECT_EQ(mi.chipCount, 2u);
    EXPECT_EQ(mi.pixelCount, 2u * 65536);
    EXPECT_EQ(mi.dataFormats[1], HwVessa::MPX2_MULTIFRAME_FORMAT);
    EXPECT_STREQ(dev->deviceName(), "Elvask MTPWD");
    // DeviceSerial names the opened modules only, while USB3Serial below keeps every serial the
    // device was given, including the board that failed.
    EXPECT_EQ(dev->parameters()->get("DeviceSerial")->getString(), " 0010 0012");
    EXPECT_EQ(dev->parameters()->get("USB3Serial")->getString(), "MTP0 MTP1 MTP2");
    EXPECT_EQ(dev->parameters()->get("FastAcqFrameCount")->getU32(), 10000u);

    setU32("FastAcqFrameCount", 8);
    // Eight frames in batches of three make 3 + 3 + 2, so the last batch is a partial one.
    setU32("FastAcqBatchCount", 3);
    rec.grab = true;
    ASSERT_EQ(dev->startAcquisition(8, 0.001), 0) << dev->lastError();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.get(), expected(8, ZV_HWEVT_ACQ_FINISHED));
    checkStamps(8, true);
}

// An empty list is no error for initDevice(). The calls that need a chip are the ones that refuse,
// with 1 and a message, even when their buffer would be large enough for one chip.
TEST_F(MtpTest, WithoutBoardsTheDeviceHasNoChip)
{
    make(0);
    ASSERT_EQ(dev->initDevice(), 0);
    EXPECT_TRUE(logHas("No devices found."));
    std::vector<uint16_t> px(65536);
    EXPECT_EQ(dev->readMatrix(px.data(), px.size(), true), 1);
    EXPECT_STREQ(dev->lastError(), "Device not connected or no chip");
    EXPECT_EQ(dev->startAcquisition(1, 0.1), 1);
    EXPECT_EQ(dev->setMpx2Dacs(px.data(), 14, -1, 0, 0, 0, 0), 1);
}

TEST_F(MtpTest, StartRequestsAreChecked)
{
    init(2);
    // The frame limit belongs to fast acquisitions. 20000 frames of 0.02 s are refused with
    // FastAcq 1 but accepted with 0, where this shutter time selects the normal mode. 0.00001 s is
    // 10 µs, below the minimum of 50 µs.
    struct Case {
        uint8_t fastAcq;
        uint32_t count;
        double time;
        int rc;
        const char* error;
    } cases[] = {
        {0, 5, 0.00001, 1, "Minimal allowed time is: 0.000050"},
        {0, 20000, 0.001, 1, "Number of frames cannot be larger than FastAcqFrameCount (20000 > 10000)"},
        {1, 20000, 0.02, 1, "Number of frames cannot be larger than FastAcqFrameCount (20000 > 10000)"},
        {0, 20000, 0.02, 0, nullptr},
    };
    for (const Case& c : cases) {
        setByte("FastAcq", c.fastAcq);
        EXPECT_EQ(dev->startAcquisition(c.count, c.time), c.rc) << c.count;
        if (c.error) {
            EXPECT_STREQ(dev->lastError(), c.error);
        }
        // The accepted run would need at least 20000 * 0.02 = 400 s, far beyond waitDone()'s
        // limit, so it is stopped at once and has to close as aborted.
        if (c.rc == 0) {
            dev->stopAcquisition();
            ASSERT_TRUE(waitDone());
            EXPECT_EQ(rec.get().back().first, ZV_HWEVT_ACQ_ABORTED);
        }
    }
}

TEST_F(MtpTest, FastOrNormalByShutterTimeCountAndSetting)
{
    init(2);
    setU32("FastAcqFrameCount", 4);
    // FastAcq 1 forces the fast mode even for one frame, and 2 forces the normal one. With 0 the
    // device chooses: two frames of 0.001 s run fast, while a single frame, or a shutter time of
    // 0.01 s, runs normally.
    struct Case {
        uint8_t fastAcq;
        uint32_t count;
        double time;
        bool fast;
    } cases[] = {
        {0, 1, 0.001, false}, {0, 2, 0.001, true}, {0, 2, 0.01, false},
        {1, 1, 0.02, true},   {2, 2, 0.001, false},
    };
    for (const Case& c : cases) {
        setByte("FastAcq", c.fastAcq);
        ASSERT_EQ(dev->startAcquisition(c.count, c.time), 0) << dev->lastError();
        ASSERT_TRUE(waitDone());
        // The recorder does not grab here, so the test fetches the data itself and has to give the
        // reference back before the next case. The format tells which mode ran.
        zv::IData* data = dev->lastData();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->dataFormat() == HwVessa::MPX2_MULTIFRAME_FORMAT, c.fast)
            << int(c.fastAcq) << " " << c.count << " " << c.time;
        data->destroy();
    }
}

TEST_F(MtpTest, TriggerMasterClockAndCountChecks)
{
    init(3);
    setByte("TriggerStg", 2);
    setByte("TriggerMaster", 1);
    setByte("TriggerOutLevel", 1);
    dev->setAcqMode(0);
    ASSERT_EQ(dev->setupTriggerSettings(), 0);
    // Builds the expected register value. For the master, 0x59 with the always, master and 0x200
    // bits is 0x379, shifted and marked 0x37901; the other boards get 0x255, hence 0x25501.
    auto stg = [](uint32_t s, bool always, bool master) {
        return ((s | uint32_t(always) << 8 | uint32_t(master) << 5 | 0x200) & 0xFFFF) << 8 | 1;
    };
    EXPECT_EQ(reg(1, kAcqStg), stg(0x59, true, true));
    EXPECT_EQ(reg(0, kAcqStg), stg(0x55, false, false));
    EXPECT_EQ(reg(2, kAcqStg), stg(0x55, false, false));
    EXPECT_EQ(reg(0, kAcqTrgTmt), 0x86021600u);

    // The clock is an in and out value: the request is replaced by the clock really set. 12.0
    // becomes 150 / 13, about 11.54, and the register on every board holds 12, one less than the
    // divisor.
    double clock = 12.0;
    EXPECT_EQ(dev->setTimepixClock(&clock), 0);
    EXPECT_NEAR(clock, 150.0 / 13, 1e-12);
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(reg(k, kAcqTpxClk), 12u);

    // One pixel more than three chips hold, so the "read long" case can pass a wrong size while
    // the memory behind it is real. The DACs are 14 values per chip.
    std::vector<uint16_t> px(3 * 65536 + 1), dacs(3 * 14);
    double v = 0;
    // The calls run while the table is being filled, so rc holds their results and the loop below
    // only compares. A DAC call for a single chip still needs the values of all chips: 14 values
    // for chip 0 of three are refused.
    struct Case {
        const char* what;
        int rc;
    } cases[] = {
        {"read short", dev->readMatrix(px.data(), 2 * 65536, true)},
        {"read long", dev->readMatrix(px.data(), px.size(), true)},
        {"write short", dev->writeMatrix(px.data(), 65536, false)},
        {"dacs short", dev->setMpx2Dacs(dacs.data(), 2 * 14, -1, 0, 0, 0, 0)},
        {"dacs one chip short", dev->setMpx2Dacs(dacs.data(), 14, 0, 0, 0, 0, 0)},
        {"dacs chip", dev->setMpx2Dacs(dacs.data(), 3 * 14, 3, 0, 0, 0, 0)},
        {"polarity chip", dev->setPolarity(3, true)},
        {"analog index", dev->analogValue(3, &v)},
        {"clock", [&] { double c = 0.0; return dev->setTimepixClock(&c); }()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rc, ZV_ERR_INVALID_ARG) << c.what;
    // The same calls with fitting arguments pass; chip -1 addresses all chips.
    EXPECT_EQ(dev->setMpx2Dacs(dacs.data(), 3 * 14, -1, 0, 0, 0, 0), 0) << dev->lastError();
    EXPECT_EQ(dev->setPolarity(-1, false), 0);
    EXPECT_EQ(dev->analogValue(2, &v), 0);
    EXPECT_EQ(dev->sendTestPulses(1, 1, 1), 1);
    EXPECT_STREQ(dev->lastError(), "Test pulses are not supported.");
    // Preset to odd values to show that the unsupported call leaves the caller's variable
    // untouched.
    double volts = 5, current = 7;
    EXPECT_EQ(dev->biasVoltageCurrentSense(&volts, &current), -1);
    EXPECT_EQ(volts, 5.0);
}

TEST_F(MtpTest, MatrixFansOutChipByChip)
{
    init(2);
    std::vector<uint16_t> px(2 * 65536);
    // The values of chip 1 are shifted by 5000: pixel 0 is 0 on chip 0 and 5536 on chip 1 (65536 %
    // 1000 + 5000). A swapped or repeated chip therefore cannot compare equal.
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = uint16_t(i % 1000 + (i >= 65536 ? 5000 : 0));
    ASSERT_EQ(dev->writeMatrix(px.data(), px.size(), false), 0) << dev->lastError();
    for (size_t k = 0; k < 2; ++k) {
        auto l = boards[k]->lock();
        std::vector<uint16_t> back(65536);
        ASSERT_EQ(model(k).lastMatrixStream.size(), Module::kMatrixStream);
        // The stream the board received is decoded back into pixels and compared with that chip's
        // part of the input, so both the split and the encoding are checked.
        deserializeMpx2(model(k).lastMatrixStream.data(), Module::kMatrixStream, back.data(), back.size(), true);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), px.begin() + long(k * 65536))) << k;
    }
    std::vector<uint16_t> read(2 * 65536);
    ASSERT_EQ(dev->readMatrix(read.data(), read.size(), true), 0);
    // Pixel 7 of a chip lies at x = 7, y = 0, which makes the count 7.
    EXPECT_EQ(read[65536 + 7], 7u);   // the model's x + y counts, chip 1 right after chip 0
}

TEST_F(MtpTest, NormalAcquisitionFramesAndRecovery)
{
    init(2);
    rec.grab = true;
    ASSERT_EQ(dev->startAcquisition(3, 0.02), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.get(), expected(3, ZV_HWEVT_ACQ_FINISHED));
    checkStamps(3, true);

    // One failed frame read: all boards come back and the frame is taken anew.
    rec.events.clear();
    // The recorder is emptied between runs, while no acquisition thread is active; otherwise the
    // first run's events and stamps would mix with the second's.
    rec.stamps.clear();
    // The fault lets two reads of board 1 pass, the matrix erase and the first frame, and then
    // fails one. The recovery thus falls into the middle of the series.
    boards[1]->addFault(Fault{FaultKind::ReadPipe, OKFP_FAILED, -1, 0, false, 2, 1});
    ASSERT_EQ(dev->startAcquisition(3, 0.02), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.get(), expected(3, ZV_HWEVT_ACQ_FINISHED));
    EXPECT_TRUE(logHas("Device recovered."));
    checkStamps(3, false);
}

TEST_F(MtpTest, NormalAcquisitionEndsWithOneFailureWhenABoardIsGone)
{
    init(2);
    ASSERT_EQ(dev->startAcquisition(1000, 0.02), 0);
    // Waits for two frames so that the board disappears from a series that is really running, not
    // from its start.
    while (rec.get().size() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    okfpsim::Registry::instance().removeBoard("MTP1");
    ASSERT_TRUE(waitDone());
    Events ev = rec.get();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.back().first, ZV_HWEVT_ACQ_FAILED);
    // The failure event carries the number of frames delivered before it: after five data ready
    // events it is the sixth entry and has the value 5.
    EXPECT_EQ(ev.back().second, long(ev.size() - 1));
    for (size_t i = 0; i + 1 < ev.size(); ++i)
        EXPECT_EQ(ev[i], std::make_pair(int(ZV_HWEVT_DATA_READY), long(i)));
    EXPECT_TRUE(logHas("Cannot recover."));
}

TEST_F(MtpTest, NormalAcquisitionWaitsForAFrameUntilStopped)
{
    // Board 1 holds its start and gives no frame. Board 0 alone must not lead to a data ready
    // event.
    make(2, {}, [](size_t k, MtpModel& m) { m.holdStart = k == 1; });
    ASSERT_EQ(dev->initDevice(), 0);
    ASSERT_EQ(dev->startAcquisition(5, 0.02), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(dev->threadActive());
    EXPECT_TRUE(rec.get().empty());
    dev->stopAcquisition();
    ASSERT_TRUE(waitDone());
    // The stop also ends the frame that was being waited for: it is handed over as frame 0, and
    // the abort follows it.
    EXPECT_EQ(rec.get(), expected(1, ZV_HWEVT_ACQ_ABORTED));
}

TEST_F(MtpTest, FastAcquisitionDeliversEveryCommonFrameOnce)
{
    init(2);
    setU32("FastAcqFrameCount", 12);
    setU32("FastAcqBatchCount", 3);
    rec.grab = true;
    ASSERT_EQ(dev->startAcquisition(10, 0.001), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.get(), expected(10, ZV_HWEVT_ACQ_FINISHED));
    checkStamps(10, true);
    for (size_t k = 0; k < 2; ++k) {
        // Ten frames in batches of three need four starts on each board, and the count register
        // still holds the size of the last batch.
        EXPECT_EQ(model(k).starts, 4u);
        EXPECT_EQ(reg(k, kAcqCount), 1u);   // 3 + 3 + 3 + 1
    }
    // The frame object places chip i at its layout position.
    Mpx2MultiFrame* multi = dev->multiFrame();
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->frameCount(), 10u);
    // Frame 9 is the last of the ten, so its second pixel must read 9 on both chips.
    zv::IMpxFrame* frame = multi->asIMpxFrame(9);
    ASSERT_NE(frame, nullptr);
    zv::RefDataBuff<uint8_t> view;
    ASSERT_EQ(frame->data(&view), 0);
    const auto* px = reinterpret_cast<const uint16_t*>(view.dataByte());
    for (unsigned c = 0; c < 2; ++c) {
        unsigned x = 0, y = 0;
        // Unlike the raw channel buffers, this frame is one image of 512 pixels per row with the
        // chips side by side. A chip's first pixel is therefore at y * 512 + x of its layout
        // position.
        multi->layout().getChipPos(c, &x, &y);
        EXPECT_EQ(px[y * 512 + x], stampOf(c));
        EXPECT_EQ(px[y * 512 + x + 1], 9u);
    }
    frame->destroy();
}

TEST_F(MtpTest, FastFramesStillHeldElsewhereAreNotReusedForTheNextRun)
{
    init(2);
    setU32("FastAcqFrameCount", 12);
    rec.grab = true;
    ASSERT_EQ(dev->startAcquisition(4, 0.001), 0);
    ASSERT_TRUE(waitDone());
    // Someone the core gave the first run's frames to keeps them; the core releases its own
    // reference before the next run, as it does.
    Mpx2MultiFrame* first = dev->multiFrame();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(rec.held, first);
    // Stands for a second owner. Without this extra reference the device would be the only holder
    // after the release below.
    first->incRefCount();
    rec.release();
    ASSERT_EQ(dev->startAcquisition(4, 0.001), 0);
    ASSERT_TRUE(waitDone());
    // The events of the first run are still in the list, so only the closing one is looked at.
    EXPECT_EQ(rec.get().back(), (std::pair<int, long>{ZV_HWEVT_ACQ_FINISHED, 0}));
    // The second run wrote into an object of its own and gave the core a reference of its own.
    Mpx2MultiFrame* second = dev->multiFrame();
    EXPECT_NE(second, first);
    EXPECT_EQ(rec.held, second);
    // One reference is the device's own, the other was handed to the recorder with the new run's
    // first frame.
    EXPECT_EQ(second->refCount(), 2u);
    // The first run's frames stay whole for the one who holds them.
    EXPECT_EQ(first->refCount(), 1u);
    EXPECT_EQ(first->frameCount(), 4u);
    // The test's reference is the last one to the first run's object, so this call ends its life;
    // first must not be used afterwards.
    first->destroy();
    rec.release();
    EXPECT_EQ(second->refCount(), 1u);
}

// A failed, timed-out, stalled, short or empty pipe read of one board at a series' first frame
// fails at most that series; the next series gives every frame with each board's own data at
// once, in the normal and the fast acquisition.
TEST_F(MtpTest, EveryPipeFaultAtTheFirstFrameOfABoardFailsOnlyItsSeries)
{
    init(2);
    // With one frame per batch, each frame of the fast mode is a start and a transfer of its own,
    // so the fault hits the first frame alone.
    setU32("FastAcqFrameCount", 3);
    setU32("FastAcqBatchCount", 1);
    struct Case {
        const char* what;
        Fault fault;
    };
    // After one read: the start's matrix erase.
    const Case cases[] = {
        {"failed transfer", Fault{FaultKind::ReadPipe, OKFP_FAILED, -1, 0, false, 1, 1}},
        {"time-out", Fault{FaultKind::ReadPipe, OKFP_TIMEOUT, -1, 0, false, 1, 1}},
        {"stall", Fault{FaultKind::ReadPipe, OKFP_TIMEOUT, -1, 300, false, 1, 1}},
        {"short reply", Fault{FaultKind::ReadPipe, OKFP_FAILED, 1000, 0, false, 1, 1}},
        {"nothing", Fault{FaultKind::ReadPipe, OKFP_FAILED, 0, 0, false, 1, 1}},
        {"three failures", Fault{FaultKind::ReadPipe, OKFP_FAILED, -1, 0, false, 1, 3}},
    };
    struct Mode {
        const char* what;
        uint8_t fastAcq;
        double time;
    };
    // The modes are forced through FastAcq, not left to the shutter time. Two modes, two boards
    // and six faults make 24 rounds on the same open device, so damage left by one round would
    // show in a later one.
    const Mode modes[] = {{"normal", 2, 0.02}, {"fast", 1, 0.001}};
    rec.grab = true;
    for (const Mode& mode : modes) {
        setByte("FastAcq", mode.fastAcq);
        for (size_t k = 0; k < boards.size(); ++k) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + ", " + mode.what + ", board " + std::to_string(k));
                rec.events.clear();
                rec.stamps.clear();
                boards[k]->addFault(c.fault);
                ASSERT_EQ(dev->startAcquisition(3, mode.time), 0) << dev->lastError();
                ASSERT_TRUE(waitDone());
                // The disturbed series may recover and finish or may fail, depending on the fault;
                // what is required is exactly one closing event.
                int closings = 0;
                for (const auto& e : rec.get())
                    if (e.first == ZV_HWEVT_ACQ_FINISHED || e.first == ZV_HWEVT_ACQ_FAILED ||
                        e.first == ZV_HWEVT_ACQ_ABORTED)
                        ++closings;
                EXPECT_EQ(closings, 1);
                // A fault set for several reads may not be used up when the series ends; what is
                // left of it would otherwise hit the following series.
                boards[k]->clearFaults();
                // The reference is given back before the next start, as the core does, so the next
                // run can have the buffer again.
                rec.release();
                rec.events.clear();
                rec.stamps.clear();
                ASSERT_EQ(dev->startAcquisition(3, mode.time), 0) << dev->lastError();
                ASSERT_TRUE(waitDone());
                EXPECT_EQ(rec.get(), expected(3, ZV_HWEVT_ACQ_FINISHED)) << dev->lastError();
                // A recovery in the earlier series can leave the board counters ahead of the
                // index, so only the stamps and the rising order are checked.
                checkStamps(3, false);
                rec.release();
            }
        }
    }
}

TEST_F(MtpTest, FastAcquisitionRecoversAFailedTransferAndResumes)
{
    init(2);
    setU32("FastAcqFrameCount", 6);
    setU32("FastAcqBatchCount", 1);
    // Pipe reads of board 1: the erase, two frames, then one failed batch.
    boards[1]->addFault(Fault{FaultKind::ReadPipe, OKFP_FAILED, -1, 0, false, 3, 1});
    rec.grab = true;
    ASSERT_EQ(dev->startAcquisition(6, 0.001), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.get(), expected(6, ZV_HWEVT_ACQ_FINISHED));
    // The failed frame is taken again, so board frame numbers may skip ahead of the index.
    checkStamps(6, false);
    EXPECT_TRUE(logHas("Recovering acquisition..."));
    EXPECT_TRUE(logHas("Recovered."));
    // The device logs the recovery of the whole acquisition, the affected module logs its own in
    // its separate file.
    EXPECT_NE(simtest::readFile(dir + "/vessamtpx_1_0011.log").find("Device time out! Recovering..."),
              std::string::npos);
}

TEST_F(MtpTest, FastAcquisitionWithSlowBoardFollowsTheSlowest)
{
    // Board 0 needs 15 ms more for every start, and 20 frames in batches of 2 mean ten starts, so
    // board 1 runs ahead again and again. A frame may be reported only once both boards have it,
    // and must not mix their frame numbers.
    make(2, {}, [](size_t k, MtpModel& m) { m.startDelayMs = k == 0 ? 15 : 0; });
    ASSERT_EQ(dev->initDevice(), 0);
    setU32("FastAcqFrameCount", 20);
    setU32("FastAcqBatchCount", 2);
    rec.grab = true;
    ASSERT_EQ(dev->startAcquisition(20, 0.001), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.get(), expected(20, ZV_HWEVT_ACQ_FINISHED));
    checkStamps(20, true);
}

TEST_F(MtpTest, TriggerTimeoutFailsOnceRecoveryGainsNothing)
{
    make(2, {}, [](size_t k, MtpModel& m) { m.triggerTimesOut = k == 1; });
    ASSERT_EQ(dev->initDevice(), 0);
    setU32("FastAcqFrameCount", 4);
    // The whole series is a single batch, so board 1's trigger time-out leaves no common frame at
    // all.
    setU32("FastAcqBatchCount", 4);
    ASSERT_EQ(dev->startAcquisition(4, 0.001), 0);
    ASSERT_TRUE(waitDone());
    // Frames of board 0 without their counterpart are not reported: the only event is the failure,
    // with 0 frames delivered.
    EXPECT_EQ(rec.get(), Events({{ZV_HWEVT_ACQ_FAILED, 0}}));
    EXPECT_TRUE(logHas("Trigger timeout."));
    EXPECT_TRUE(logHas("Cannot recover from devices errors."));
}

TEST_F(MtpTest, StopMidBatchEndsAfterTheCommonFrames)
{
    make(2, {}, [](size_t k, MtpModel& m) { m.holdStart = k == 1; });
    ASSERT_EQ(dev->initDevice(), 0);
    setU32("FastAcqFrameCount", 10);
    setU32("FastAcqBatchCount", 2);
    ASSERT_EQ(dev->startAcquisition(10, 0.001), 0);
    // Board 1 delivers its first batch only.
    for (int i = 0; i < 5000; ++i) {
        {
            // The lock covers the look at the model and the trigger, but not the sleep after it;
            // holding it there would keep the device's threads from reaching the board.
            auto l = boards[1]->lock();
            if (model(1).starts >= 1) {
                model(1).triggerHeld();
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Both frames of the first batch must have been reported before the stop, or the expected
    // sequence would depend on timing.
    for (int i = 0; i < 5000 && rec.get().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Leaves time for the second batch to begin; board 1 holds it, so board 0 may be ahead when
    // the stop comes, and its surplus frames must not be reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dev->stopAcquisition();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.get(), expected(2, ZV_HWEVT_ACQ_ABORTED));
}

TEST_F(MtpTest, RunsThatDoNotFitTheBufferAreRefused)
{
    init(2);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Far more than any memory: the allocation fails and the run ends with one failure. (The
    // sanitizers' operator new ends the process instead of throwing.)
    setU32("FastAcqFrameCount", 4000000000u);
    // The start itself succeeds because the buffer is allocated later, in the acquisition thread.
    // The failure therefore arrives as an event and through lastError().
    ASSERT_EQ(dev->startAcquisition(3, 0.001), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.get(), Events({{ZV_HWEVT_ACQ_FAILED, 0}}));
    EXPECT_STREQ(dev->lastError(), "Cannot allocate memory for data buffer. Please decrease the size of buffer in "
                                   "vessa.ini file (FrameBufferCount).");
#endif

    // A module never writes past its destination.
    std::vector<uint8_t> small(4 * R);
    Module* m = dev->modules()[0];
    ASSERT_EQ(m->initFastAcquisition(0.001, 2), 0);
    EXPECT_EQ(m->startFastAcquisition(0, 5, small.data(), small.size()), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(m->startFastAcquisition(0, 4, small.data(), small.size()), 0);
    // The module's thread writes into small, so it has to end before the vector goes out of scope.
    EXPECT_TRUE(m->waitThreadEnd(5000));
}

TEST_F(MtpTest, SaveAfterSeriesWritesOneEkmFile)
{
    init(2);
    setU32("FastAcqFrameCount", 6);
    // Six frames are 4 + 2, both for the batches and for the combined frames, so the file has to
    // be right with an incomplete last group.
    setU32("FastAcqBatchCount", 4);
    setU32("FastAcqCombineFrameCount", 4);
    ASSERT_EQ(dev->parameters()->get("FastAcqSaveAfter")->setBOOL(true), 0);
    rec.savePath = dir + "/series.ekm";
    ASSERT_EQ(dev->startAcquisition(6, 0.001), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.get(), expected(6, ZV_HWEVT_ACQ_FINISHED));
    const std::string bytes = simtest::readFile(rec.savePath);
    // 1000 bytes come before the records, then one record per frame and channel: 6 * 2 = 12
    // records.
    ASSERT_EQ(bytes.size(), 1000 + 6 * 2 * R);
    // The length is given explicitly so that the string compares exactly four bytes, whatever they
    // hold.
    EXPECT_EQ(bytes.substr(0, 4), std::string("EKM\x02", 4));
    EXPECT_EQ(Mpx2MultiFrame::FILE_TYPE.frameCountInFile(rec.savePath.c_str()), 6u);
    // Frame 5, channel 1: board 1's stamp and frame number after its 8 head bytes.
    const size_t at = 1000 + (5 * 2 + 1) * R + 8;
    EXPECT_EQ(uint8_t(bytes[at + 1]), stampOf(1) >> 8);
    EXPECT_EQ(uint8_t(bytes[at + 2]), 5u);
}

TEST_F(MtpTest, ClosingDuringAFastAcquisitionStopsEveryThread)
{
    // With board 1 held, the series cannot finish by itself, so it is the close that has to end
    // it.
    make(2, {}, [](size_t k, MtpModel& m) { m.holdStart = k == 1; });
    ASSERT_EQ(dev->initDevice(), 0);
    setU32("FastAcqFrameCount", 10);
    setU32("FastAcqBatchCount", 2);
    ASSERT_EQ(dev->startAcquisition(10, 0.001), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // closeDevice() returns only after the threads have ended and the abort event has been
    // delivered, so the checks below need no waiting.
    EXPECT_EQ(dev->closeDevice(), 0);
    EXPECT_FALSE(dev->threadActive());
    EXPECT_TRUE(dev->modules().empty());
    EXPECT_EQ(rec.get().back().first, ZV_HWEVT_ACQ_ABORTED);
    dev->destroy();
    // Set to null so that TearDown does not close and destroy the device a second time.
    dev = nullptr;
}

TEST_F(MtpTest, ModuleSerialBiasAndRecovery)
{
    std::vector<flashimage::Record> records = {
        {"BiasMin", DT_FLOAT, flashimage::bytesOf(0.0f)},
        {"BiasMax", DT_FLOAT, flashimage::bytesOf(200.0f)},
        {"BiasCoeff", DT_FLOAT, flashimage::bytesOf(2.0f)},
    };
    // make() calls this once per board before it returns, so records can be captured by reference
    // and its third entry rewritten for each board.
    make(2, {}, [&](size_t k, MtpModel& m) {
        if (k == 0)
            records[2] = {"BiasCoeff", DT_FLOAT, flashimage::bytesOf(0.0f)};
        else
            records[2] = {"BiasCoeff", DT_FLOAT, flashimage::bytesOf(2.0f)};
        m.spiFlash() = flashimage::block(records);
        // Filled up to 1 MiB with 0xFF, the value of erased flash.
        m.spiFlash().resize(1u << 20, 0xFF);
    });
    ASSERT_EQ(dev->initDevice(), 0);
    Module* m0 = dev->modules()[0];
    Module* m1 = dev->modules()[1];
    // Board 0's calibration has no coefficient: no code, the calibration is named and nothing
    // is sent; board 1 sends 201.
    const int board0Code = [&] {
        // Board 0's code is recorded after the initialisation, since the check below is that the
        // failed calls leave it unchanged, not that it has a certain value.
        auto l = boards[0]->lock();
        return model(0).biasDacCode();
    }();
    EXPECT_EQ(m0->setBias(50.0), -1030);
    EXPECT_EQ(m0->lastError(), "Cannot set bias 50 V: the bias calibration's BiasCoeff is 0");
    EXPECT_EQ(m1->setBias(50.0), 0);
    {
        auto l = boards[1]->lock();
        EXPECT_EQ(model(1).biasDacCode(), 201);
    }
    // The device call reports the failure of board 0 although board 1 could set this voltage.
    EXPECT_EQ(dev->setBias(50.0), -1030);
    // NaN is refused with a code of its own by the module and by the device, and neither board's
    // DAC code changes.
    EXPECT_EQ(m1->setBias(std::nan("")), -1005);
    EXPECT_EQ(dev->setBias(std::nan("")), -1005);
    {
        auto l0 = boards[0]->lock();
        EXPECT_EQ(model(0).biasDacCode(), board0Code);
    }
    {
        auto l1 = boards[1]->lock();
        EXPECT_EQ(model(1).biasDacCode(), 201);
    }

    // Without a matrix written, a recovery restores the DACs only.
    {
        // Emptied so that a matrix sent by the recovery would be noticed; what was sent before it
        // must not count.
        auto l = boards[1]->lock();
        model(1).lastMatrixStream.clear();
    }
    EXPECT_EQ(m1->recoverDevice(), 0);
    {
        auto l = boards[1]->lock();
        EXPECT_TRUE(model(1).lastMatrixStream.empty());
        EXPECT_FALSE(model(1).lastDacStream.empty());
    }
    // A recovery that cannot open the board leaves it disconnected; a start opens it anew
    // first, and is refused while it cannot; a later recovery works again.
    boards[1]->addFault(Fault{FaultKind::Open, OKFP_FAILED, -1, 0, false, 0, -1});
    // The fault has no limit (-1), so the attempt of the following start to open the board fails
    // as well and the start is refused.
    EXPECT_NE(m1->recoverDevice(), 0);
    EXPECT_FALSE(m1->isConnected());
    EXPECT_EQ(dev->startAcquisition(2, 0.02), 1);
    EXPECT_STREQ(dev->lastError(), "Cannot start acquisition, one or more device modules is disconnected.");
    boards[1]->clearFaults();
    EXPECT_EQ(m1->recoverDevice(), 0);
    EXPECT_TRUE(m1->isConnected());
    // Once the board opens again, the next start reopens a module left disconnected and runs.
    boards[1]->addFault(Fault{FaultKind::Open, OKFP_FAILED, -1, 0, false, 0, 1});
    // This fault is good for one open only and is used up here, which lets the next start open the
    // board.
    EXPECT_NE(m1->recoverDevice(), 0);
    EXPECT_FALSE(m1->isConnected());
    rec.events.clear();
    ASSERT_EQ(dev->startAcquisition(2, 0.02), 0) << dev->lastError();
    ASSERT_TRUE(waitDone());
    EXPECT_TRUE(m1->isConnected());
    EXPECT_EQ(rec.get(), expected(2, ZV_HWEVT_ACQ_FINISHED));
}

TEST(MtpModule, SerialTextFromTheDeviceId)
{
    // The serial text is what follows ": " in the device ID, whatever stands before it. An ID
    // without that separator gives "001".
    struct Case {
        const char* id;
        const char* text;
    } cases[] = {{"Elvask MTP: 0012", "0012"}, {"Elvask MTP", "001"}, {"X: abc", "abc"}};
    for (const Case& c : cases) {
        // The module is never opened, so it needs neither a board nor the objects passed as null
        // here.
        Module m(nullptr, "S", c.id, 0, "/tmp", "", nullptr, nullptr, nullptr);
        EXPECT_EQ(m.getDevSerNum(), c.text) << c.id;
    }
}

} // namespace
