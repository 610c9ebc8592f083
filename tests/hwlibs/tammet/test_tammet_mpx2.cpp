// The Tammet Medipix2 devices of the Brennor-family firmware (serial and parallel readout) on
// the simulated board behind the FTDI simulator: initialisation, the words and codes they send,
// matrices, single, burst and compressed series with their exact events, and recovery from
// lost, short and stalled answers, garbage and a disconnect.
#include "tammetfixture.h"

#include "boardfaults.h"

#include "codecs/mpx2stream.h"
#include "data/tpxpixels.h"
#include "flashimage.h"
#include "mpx2dev.h"
#include "mpx2devpar.h"
#include "settings/SettingsMem.h"
#include "tammetboard.h"
#include "typedvalues.h"
#include "zverrors.h"

#include <cmath>
#include <cstring>
#include <random>

using HwTammet::Mpx2Dev;
using HwTammet::Mpx2DevPar;
using ftdisim::Chip;
using ftdisim::TammetMpx2Board;
using tammettest::Events;

namespace {

// The number after the colon comes back as the device's serial: the tests expect "12345" from this
// name, and the device's log is then dir/tammet_12345.log. A changed number has to be changed in
// those checks too.
constexpr const char* kSerialName = "Brennor Tammet TSW: 12345 A";
constexpr const char* kParallelName = "Brennor Trelmo TPW: 777 A";

// A matrix of counter codes whose value tells the frame: value = (pixel + frame) & 0x3FFF.
std::vector<uint16_t> pattern(int frame)
{
    // Each frame number shifts the ramp by 7, so pattern(0) begins 0, 1, 2 and pattern(2) begins
    // 14, 15, 16. The mask keeps the values in 14 bits, so the ramp wraps at 16384 and runs four
    // times over the 65536 pixels. A frame delivered late, twice or in the wrong place therefore
    // differs from the awaited one in its very first pixel.
    std::vector<uint16_t> v(65536);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = uint16_t((i + size_t(frame) * 7) & 0x3FFF);
    return v;
}

// Encodes the values with the library's own serializer into the bytes the serial board sends for
// one chip. The buffer has one byte more than a chip block because the serializer's output starts
// with an extra byte; it is cut off, so the result is exactly MPX2_CHIP_BLOCK_SIZE bytes long.
std::vector<uint8_t> serialMatrix(const std::vector<uint16_t>& values)
{
    std::vector<uint8_t> stream(1 + MPX2_CHIP_BLOCK_SIZE);
    serializeMpx2(values.data(), values.size(), stream.data(), stream.size(), true);
    return std::vector<uint8_t>(stream.begin() + 1, stream.end());
}

// The parallel board's matrix is the plain values, two bytes per pixel in the host's byte order:
// 65536 values give 131072 bytes, with no bit shuffling as in serialMatrix.
std::vector<uint8_t> parallelMatrix(const std::vector<uint16_t>& values)
{
    std::vector<uint8_t> out(values.size() * 2);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Holds one simulated chip, the board behind it and the device that opened it. A test normally
// calls init, sets hooks or faults on the board or chip, starts a series, waits with waitDone and
// then compares the recorder's events and frames. Settings, paths, the fake core and the recorder
// come from the base class.
class TammetMpx2Test : public tammettest::TammetTest {
protected:
    // The device is closed and destroyed before the base class takes its part down, because it
    // still uses the core and reports to the recorder. Clearing dev makes a second call harmless,
    // which matters as some tests call TearDown and SetUp themselves between cases.
    void TearDown() override
    {
        if (dev) {
            dev->closeDevice();
            dev->destroy();
            dev = nullptr;
        }
        tammettest::TammetTest::TearDown();
    }
    // Plugs a board; prepare may change it before the device opens it.
    void make(bool parallel, const std::function<void(TammetMpx2Board&)>& prepare = {},
              const std::string& name = "")
    {
        // The same text describes the plugged chip and names the device to open, so the two must
        // stay equal. An empty name picks the default for the readout.
        const std::string desc = name.empty() ? (parallel ? kParallelName : kSerialName) : name;
        chip = std::make_shared<Chip>(0x0403, 0x6010, desc);
        board = std::make_shared<TammetMpx2Board>(parallel);
        board->fuses = {{{0x86, 0x40, 0x19}}};
        chip->setHandler(board);
        ftdisim::plug(chip);
        // This runs before the device object exists, so flash contents, firmware texts and failing
        // probes set here are what initDevice finds. The same change made after init would come
        // too late for anything read only once.
        if (prepare)
            prepare(*board);
        if (parallel)
            dev = new Mpx2DevPar(desc.c_str(), &core, dir.c_str(), settings.c_str(), "A");
        else
            dev = new Mpx2Dev(desc.c_str(), &core, dir.c_str(), settings.c_str(), "A");
        // The recorder must know the device before its function is registered, since from inside
        // an event it reads frames and may start the next series through this pointer.
        rec.dev = dev;
        dev->setEventFunc(&tammettest::Recorder::func, &rec);
    }
    // Makes the device and expects initDevice to succeed, so tests of a wrong firmware or a
    // missing chip also state that these do not fail the initialisation. It returns void because
    // the fatal gtest assertions demand that.
    void init(bool parallel = false, const std::function<void(TammetMpx2Board&)>& prepare = {})
    {
        make(parallel, prepare);
        ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
    }
    // Picks the packets for one peripheral and command out of the board's record, oldest first.
    // The record goes back to the plugging of the board, so a test that counts packets calls
    // clearCommands just before the step it looks at.
    std::vector<ftdisim::Packet> sent(uint8_t peripheral, uint8_t command)
    {
        std::vector<ftdisim::Packet> out;
        for (const auto& p : board->commands())
            if (p.peripheral == peripheral && p.command == command)
                out.push_back(p);
        return out;
    }
    // Waits for the series thread to end rather than for the closing event. Once it returns true
    // no more events come from that series, so the record can be compared as a whole; false means
    // that the time ran out.
    bool waitDone(int ms = 20000)
    {
        return waitFor([&] { return !dev->threadActive(); }, ms);
    }
    // Builds the event list of a series: one data-ready event per frame with its index from 0,
    // then the closing event with 0. For example expected(2, ZV_HWEVT_ACQ_FINISHED) is ready 0,
    // ready 1, finished 0. Failed bursts close with -1 instead, so their tests write the list out.
    Events expected(uint32_t frames, int last)
    {
        Events e;
        for (uint32_t i = 0; i < frames; ++i)
            e.emplace_back(ZV_HWEVT_DATA_READY, long(i));
        e.emplace_back(last, 0);
        return e;
    }

    void runCampaign(bool parallel, ftdisim::FaultPoint point);

    std::shared_ptr<Chip> chip;
    std::shared_ptr<TammetMpx2Board> board;
    // Owned by the fixture, but released through destroy() and not delete. The parallel device is
    // also held through this base pointer, which lets both readouts share the same tests.
    Mpx2Dev* dev = nullptr;
};

TEST_F(TammetMpx2Test, InitialisesFirmwareChipsIdsAndFlashLimits)
{
    // The bias limits are put into the flash before the device opens, and devMpxInfo has to report
    // them below instead of built-in ones.
    init(false, [](TammetMpx2Board& b) {
        using namespace flashimage;
        b.flash().load(0, block({{"BiasMin", DT_FLOAT, bytesOf(5.0f)}, {"BiasMax", DT_FLOAT, bytesOf(80.0f)}}));
    });
    EXPECT_EQ(dev->firmware(), "Firmware 1.5 TSA (01.06.2016)");
    EXPECT_EQ(dev->serialTextValue(), "12345");
    zv::_DevInfo info{};
    dev->devInfo(&info);
    EXPECT_STREQ(info.name, "Tammet");
    EXPECT_EQ(info.type, 5u);
    EXPECT_EQ(info.vendor, 2u);
    EXPECT_EQ(info.serial, 12345u);
    EXPECT_TRUE(dev->hasChip());
    EXPECT_EQ(dev->chips(), 1u);
    zv::StrList chipIds;
    dev->chipIDList(&chipIds);
    ASSERT_EQ(chipIds.size(), 1u);
    EXPECT_STREQ(chipIds.get(0), "A06-W0002");
    EXPECT_TRUE(dev->isTimepix());
    // Timepix clock 10 MHz: divider 5; stream size per chip; flash bias limits.
    ASSERT_FALSE(sent(5, 19).empty());
    EXPECT_EQ(sent(5, 19).back().value(), 5u);
    EXPECT_DOUBLE_EQ(dev->clockMHz(), 10.0);
    ASSERT_FALSE(sent(3, 1).empty());
    EXPECT_EQ(sent(3, 1).back().value(), 917768u);
    zv::_devMpxInfo mi{};
    dev->devMpxInfo(&mi);
    EXPECT_EQ(mi.biasMin, 5.0);
    EXPECT_EQ(mi.biasMax, 80.0);
    EXPECT_EQ(mi.pixelCount, 65536u);
    EXPECT_EQ(mi.supportedAcqModes, 7u);
    EXPECT_NE(dev->parameters()->get("Firmware"), nullptr);
    EXPECT_STREQ(dev->parameters()->get("Firmware")->description(), "Fimware version");
    EXPECT_NE(tammettest::readFile(dir + "/tammet_12345.log").find("ChipID is: A06-W0002"), std::string::npos);
}

TEST_F(TammetMpx2Test, FirmwareTextsAreCheckedAndAMismatchIsShown)
{
    // The version is not a simple minimum: 1.4 and 1.5 are taken while 1.6 is refused. A missing
    // date does no harm, but the letters after the version must be complete and match the readout,
    // so TPA and TS are refused here.
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"Firmware 1.4 TSA (02.02.2015)", true},
        {"Firmware 1.5 TSA", true},
        {"Firmware 1.6 TSA (01.06.2016)", false},
        {"Firmware 1.5 TPA (01.06.2016)", false},
        {"Firmware 1.5 TS", false},
        {"\x01\x7fgarbage", false},
    };
    core.withGui = true;
    for (const auto& c : cases) {
        core.guiObj.boxes.clear();
        init(false, [&](TammetMpx2Board& b) { b.firmware = c.text; });
        // The text is kept as the board sent it even when it is refused, unprintable bytes
        // included, so the message can show what was found.
        EXPECT_EQ(dev->firmware(), c.text);
        if (c.accepted) {
            EXPECT_TRUE(core.guiObj.boxes.empty()) << c.text;
        } else {
            ASSERT_EQ(core.guiObj.boxes.size(), 1u) << c.text;
            // The fake GUI records a box as title, text and a number joined by "|". The whole
            // string is compared, so any change in the wording of the message has to be repeated
            // here.
            EXPECT_EQ(core.guiObj.boxes[0], std::string("Tammet Firmware|The Tammet device has incompatible "
                                                         "firmware: ") +
                                                 c.text + ".\nPlease use Firmware 1.5 TSA (01.06.2016).|3");
        }
        EXPECT_TRUE(dev->hasChip()) << "initialisation goes on after a mismatch";
        // Running the fixture's own steps by hand gives each case a fresh board and device. The
        // framework's last TearDown then meets a null dev and skips the closing.
        TearDown();
        SetUp();
    }
}

TEST_F(TammetMpx2Test, AFailingChipProbeLeavesTheDeviceWithoutChip)
{
    // A failed probe is not an initialisation error: init still expects 0. The missing chip shows
    // in hasChip and the log, and later as the answer 1 from reading a matrix or starting a
    // series.
    init(false, [](TammetMpx2Board& b) { b.chipProbeFails = true; });
    EXPECT_FALSE(dev->hasChip());
    EXPECT_NE(tammettest::readFile(dir + "/tammet_12345.log").find("Cannot read chip count"), std::string::npos);
    std::vector<uint16_t> m(65536);
    EXPECT_EQ(dev->readMatrix(m.data(), m.size(), false), 1);
    EXPECT_STREQ(dev->lastError(), "Device not connected or no chip");
    EXPECT_EQ(dev->startAcquisition(1, 0.2), 1);
}

TEST_F(TammetMpx2Test, ChipCountOfElevenOrMoreCountsAsNone)
{
    // The probe itself succeeds here with 13 chips. The count is not cut to a smaller one but
    // treated as no chip at all, and the initialisation still answers 0.
    init(false, [](TammetMpx2Board& b) { b.chips = 13; });
    EXPECT_FALSE(dev->hasChip());
}

TEST_F(TammetMpx2Test, TimerSplitsTheTickCountOverLowAndHighWords)
{
    init();
    // The timer counts at 50 MHz, so 0.2 s is 10000000 ticks and 4e-8 s is 2. A day needs more
    // than 32 bits: 4320000000000 is 1005 * 2^32 + 3557867520, so command 4 carries 1005 and
    // command 3 the rest. Without that case a lost high word would go unnoticed.
    const struct {
        double seconds;
        uint64_t ticks;
    } cases[] = {{1.0, 50000000ull}, {0.2, 10000000ull}, {86400.0, 4320000000000ull}, {4e-8, 2ull}};
    for (const auto& c : cases) {
        board->clearCommands();
        ASSERT_EQ(dev->setTimer(c.seconds), 0);
        EXPECT_EQ(board->timerTicks(), c.ticks) << c.seconds;
        ASSERT_EQ(sent(5, 3).size(), 1u);
        EXPECT_EQ(sent(5, 3)[0].value(), uint32_t(c.ticks));
        EXPECT_EQ(sent(5, 4)[0].value(), uint32_t(c.ticks >> 32));
    }
    EXPECT_EQ(dev->setTimer(-1.0), ZV_ERR_INVALID_ARG);
}

TEST_F(TammetMpx2Test, TimepixClockDividerIsAtLeastOneAndRefusesNonPositiveClocks)
{
    init();
    // The clock is 50 MHz over a whole divider. For 12 MHz, 50 / 12 = 4.17 gives divider 4 and so
    // 12.5 MHz; for 0.7 MHz, 71.4 gives 71. For 200 MHz the quotient 0.25 would give 0, so it is
    // raised to 1 and the clock is 50 MHz.
    const struct {
        double requested;
        int rc;
        uint32_t divider;
        double actual;
    } cases[] = {{12.0, 0, 4, 12.5}, {10.0, 0, 5, 10.0}, {200.0, 0, 1, 50.0}, {0.7, 0, 71, 50.0 / 71},
                 {0.0, ZV_ERR_INVALID_ARG, 0, 0}, {-3.0, ZV_ERR_INVALID_ARG, 0, 0}};
    for (const auto& c : cases) {
        board->clearCommands();
        // The argument goes both ways: the call takes the wanted clock and writes back the one the
        // divider really gives, so each case needs its own copy.
        double clock = c.requested;
        EXPECT_EQ(dev->setTimepixClock(&clock), c.rc) << c.requested;
        if (c.rc != 0) {
            // A refused clock must not reach the board at all, so the divider set before stays in
            // force.
            EXPECT_TRUE(sent(5, 19).empty());
            continue;
        }
        EXPECT_DOUBLE_EQ(clock, c.actual);
        ASSERT_EQ(sent(5, 19).size(), 1u);
        EXPECT_EQ(sent(5, 19)[0].value(), c.divider);
    }
}

TEST_F(TammetMpx2Test, TriggerBitsAndTriggerSettingsByte)
{
    init();
    // The hardware start and stop triggers are separate bits in the first byte of the start
    // command, 2 and 4, so both together give 6. Bit 0 stays clear because this is a single
    // acquisition and not a burst frame.
    const struct {
        uint32_t mode;
        uint8_t bits;
    } cases[] = {{0, 0}, {ZV_ACQMODE_TRG_HWSTART, 2}, {ZV_ACQMODE_TRG_HWSTOP, 4},
                 {ZV_ACQMODE_TRG_HWSTART | ZV_ACQMODE_TRG_HWSTOP, 6}};
    for (const auto& c : cases) {
        dev->setAcqMode(c.mode);
        board->clearCommands();
        ASSERT_EQ(dev->doSingleNormalAcq(), 0);
        ASSERT_FALSE(board->lastStart().empty());
        EXPECT_EQ(board->lastStart()[0], c.bits) << c.mode;
        EXPECT_EQ(board->lastStart()[3], 1);
    }
    zv::IParamMgr* p = dev->parameters();
    board->clearCommands();
    p->get("TriggerStg")->setByte(2);
    p->get("TriggerMaster")->setBOOL(true);
    p->get("TriggerOutLevel")->setByte(1);
    p->get("TriggerTwoDevs")->setBOOL(true);
    // Four settings share one byte, and each write sends the byte anew with what was set before.
    // The last packet thus holds all of them: 0x02 + 0x08 + 0x10 + 0x40 = 0x5A. A write that sent
    // only its own bit would switch the others off.
    const auto stg = sent(5, 5);
    ASSERT_EQ(stg.size(), 4u) << "every write sends the byte at once";
    EXPECT_EQ(stg.back().d[3], 0x02 | 0x08 | 0x10 | 0x40);
}

TEST_F(TammetMpx2Test, InterfaceDacWordsAreClampedAndIndexesChecked)
{
    init();
    board->clearCommands();
    // The DAC has 12 bits over 2.5 V, which is 1638.4 steps per volt. One volt gives 1638.4, cut
    // down to 1638 or 0x666, and goes out in a three-byte block.
    ASSERT_EQ(dev->setInterfaceDac(3, 1.0), 0);
    EXPECT_EQ(board->interfaceDacs()[3], 1638);
    const auto data = sent(4, 0);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].block, (std::vector<uint8_t>{0x16, 0x66, 0x60}));
    // Unclamped, 3.3 V would give 5406, which does not fit into 12 bits and would spill into the
    // other bits of the word.
    ASSERT_EQ(dev->setInterfaceDac(1, 3.3), 0);
    EXPECT_EQ(board->interfaceDacs()[1], 4095) << "2.5 V and more give the largest code";
    board->clearCommands();
    EXPECT_EQ(dev->setInterfaceDac(2, -0.5), 0);
    EXPECT_TRUE(board->commands().empty()) << "negative volts do nothing";
    // Unlike a negative voltage, which is ignored with 0, a wrong index is an error with its text.
    // Index 3 is the last one, as used above.
    EXPECT_EQ(dev->setInterfaceDac(4, 1.0), -1);
    EXPECT_STREQ(dev->lastError(), "Invalid interface DAC (4). Range is only 0-3.");
    // The external DAC value goes through interface DAC 2: 0.5 * 1638.4 = 819.2, cut to 819. The
    // negative write above left this channel alone.
    ASSERT_EQ(dev->setExtDacValue(0.5), 0);
    EXPECT_EQ(board->interfaceDacs()[2], 819);
}

TEST_F(TammetMpx2Test, AdcWordsChannelsAndParameters)
{
    // Each input gets a value that tells its channel, 100 * channel + 1, so a reading from the
    // wrong channel shows at once: channel 5 gives 501 and channel 20 gives 2001.
    init(false, [](TammetMpx2Board& b) {
        for (int i = 0; i < 32; ++i)
            b.adc[size_t(i)] = uint16_t(100 * i + 1);
    });
    board->clearCommands();
    uint16_t raw = 0;
    ASSERT_EQ(dev->getADC(5, &raw, 1, false), 0);
    EXPECT_EQ(raw, 501);
    // One reading takes three transfers on the bus, with the channel words in the first two. The
    // select is set to 1 before them and must be back at 0 afterwards.
    const auto words = sent(4, 0);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].block, (std::vector<uint8_t>{0x1A, 0xC0}));
    EXPECT_EQ(words[1].block, (std::vector<uint8_t>{0x12, 0xC0}));
    const auto cs = sent(4, 2);
    EXPECT_EQ(cs[0].d[3], 1);
    // getADCValue with false gives the raw code as a double, while adcValue below gives volts on a
    // 5 V scale of 4096 steps.
    EXPECT_DOUBLE_EQ(dev->getADCValue(20, false), 2001.0);
    EXPECT_EQ(sent(4, 2).back().d[3], 0) << "the select is released";
    EXPECT_DOUBLE_EQ(dev->adcValue(16), 1601 * 5.0 / 4096) << "channel 16 is the second ADC's first";
    double v = 0;
    ASSERT_EQ(dev->analogValue(0, &v), 0);
    EXPECT_DOUBLE_EQ(v, 1 * 5.0 / 4096);
    // The raw codes show which channel feeds each parameter: 101 is channel 1, 1 is channel 0, 701
    // is channel 7 and 1301 is channel 13. Each has its own scale; the temperature is 101 / 4096 *
    // 500 - 50, about -37.7.
    EXPECT_NEAR(dev->parameters()->get("Temperature")->getDouble(), 101 / 4096.0 * 500 - 50, 1e-9);
    EXPECT_NEAR(dev->parameters()->get("TPX DAC_OUT")->getDouble(), 1 / 4096.0 * 5.0, 1e-9);
    EXPECT_NEAR(dev->parameters()->get("IDDA")->getDouble(), 701 / 4096.0 * 1515.0, 1e-9);
    EXPECT_NEAR(dev->parameters()->get("5VI")->getDouble(), 1301 / 4096.0 * 2275.0, 1e-9);
}

TEST_F(TammetMpx2Test, BiasCodesFollowTheFlashCalibration)
{
    // Without calibration the code falls with the voltage: 50 V gives -112.2 + 258 = 145.8, cut to
    // 145. 150 V is first limited to 100 V and gives 33. BiasCoeff divides the slope, so 20 V at
    // 0.5 gives 168. BiasSetA changes to a straight line, 30 * 2 + 10 = 70, and its results are
    // kept from 1 to 255: 900 becomes 255 and -10 becomes 1.
    const struct {
        std::vector<flashimage::Record> records;
        double volts;
        int code;
    } cases[] = {
        {{}, 50.0, int(50 * -2.244 / 1.0 + 258)},
        {{}, 150.0, int(100 * -2.244 + 258)},
        {{{"BiasCoeff", DT_FLOAT, flashimage::bytesOf(0.5f)}}, 20.0, int(20 * -2.244 / 0.5 + 258)},
        {{{"BiasSetA", DT_FLOAT, flashimage::bytesOf(2.0f)}, {"BiasSetB", DT_FLOAT, flashimage::bytesOf(10.0f)}},
         30.0,
         70},
        {{{"BiasSetA", DT_FLOAT, flashimage::bytesOf(10.0f)}}, 90.0, 255},
        {{{"BiasSetA", DT_FLOAT, flashimage::bytesOf(-1.0f)}}, 10.0, 1},
    };
    for (const auto& c : cases) {
        // The calibration has to be in the flash before the device opens, so each case gets its
        // own device instead of a changed flash under a running one.
        init(false, [&](TammetMpx2Board& b) {
            if (!c.records.empty())
                b.flash().load(0, flashimage::block(c.records));
        });
        ASSERT_EQ(dev->setBias(c.volts), 0);
        EXPECT_EQ(board->biasCode(), c.code) << c.volts;
        TearDown();
        SetUp();
    }
}

TEST_F(TammetMpx2Test, MatrixWriteAndReadRoundTrip)
{
    init();
    // The counts end at 10999, below the 11810 that a Timepix counter can reach, so each value has
    // a counter code and can survive the conversion both ways.
    const std::vector<uint16_t> counts = [] {
        std::vector<uint16_t> v(65536);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = uint16_t(i % 11000);
        return v;
    }();
    ASSERT_EQ(dev->writeMatrix(counts.data(), counts.size(), true), 0);
    // 0xFFFF is not among the written counts, so a pixel that the read leaves untouched cannot
    // pass for a good one.
    std::vector<uint16_t> back(65536, 0xFFFF);
    ASSERT_EQ(dev->readMatrix(back.data(), back.size(), true), 0) << dev->lastError();
    EXPECT_EQ(back, counts);
    // The buffer has to hold the whole chip. Both a far too small size and one that is a single
    // pixel short are refused, and the reading error names the size it was given.
    EXPECT_EQ(dev->readMatrix(back.data(), 1000, true), ZV_ERR_INVALID_ARG);
    EXPECT_NE(std::string(dev->lastError()).find("1000"), std::string::npos);
    EXPECT_EQ(dev->writeMatrix(counts.data(), 65535, true), ZV_ERR_INVALID_ARG);
}

TEST_F(TammetMpx2Test, TruncatedAndStalledMatricesAreFailuresNotFrames)
{
    init();
    board->setMatrix(serialMatrix(pattern(3)));
    // The filler differs from zero and from most of the matrix. After the short answer the buffer
    // must be all zeros, which shows that the failed read clears it and leaves neither old content
    // nor half a frame.
    std::vector<uint16_t> back(65536, 0x1234);
    board->truncateMatrix = 60000;
    EXPECT_EQ(dev->readMatrix(back.data(), back.size(), false), 1);
    EXPECT_NE(std::string(dev->lastError()).find("Reading matrix failed"), std::string::npos);
    EXPECT_EQ(back, std::vector<uint16_t>(65536, 0)) << "nothing built from missing bytes";
    ftdisim::Faults f;
    // A stalled link delivers nothing, so this read fails by running out of time rather than on a
    // short answer.
    f.stalled = true;
    chip->setFaults(f);
    EXPECT_EQ(dev->readMatrix(back.data(), back.size(), false), 1);
    chip->setFaults(ftdisim::Faults());
    // The board still holds the matrix set at the start. Reading it unshifted shows that leftovers
    // of the two failed reads are not taken for the beginning of this answer.
    ASSERT_EQ(dev->readMatrix(back.data(), back.size(), false), 0);
    EXPECT_EQ(back, pattern(3));
}

TEST_F(TammetMpx2Test, DacsAreShiftedThroughTheChain)
{
    init();
    std::vector<uint16_t> dacs(14);
    for (size_t i = 0; i < dacs.size(); ++i)
        dacs[i] = uint16_t(10 * i);
    // The initialisation may already have sent DAC streams, so the new ones are counted from here
    // and not from zero.
    const size_t before = board->dacStreams().size();
    ASSERT_EQ(dev->setDacs(dacs.data(), uint32_t(dacs.size()), -1), 0);
    const auto streams = board->dacStreams();
    ASSERT_EQ(streams.size(), before + 2) << "a Timepix first gets a pass of ones";
    EXPECT_EQ(streams[before], std::vector<uint8_t>(33, 0xFF));
    std::vector<uint8_t> expected(33);
    // The awaited stream comes from the library's own encoder. This checks that the device sends
    // the encoder's result for these values, not that the encoder's bit order is right.
    dacsToStreamMPX2(dacs.data(), expected.data(), 1, true, -1, 0, 0, 0);
    EXPECT_EQ(streams[before + 1], expected);
    // One chip takes exactly 14 values; a shorter list is refused instead of being filled up.
    EXPECT_EQ(dev->setDacs(dacs.data(), 13, -1), ZV_ERR_INVALID_ARG);
}

TEST_F(TammetMpx2Test, SingleFramesCarryTheirMatricesAndEndWithFinished)
{
    init();
    // The hook runs at each exposure with the board's running number and loads that frame's
    // matrix. Exposures of 0.12 s run frame by frame, while the burst tests use a few
    // milliseconds.
    board->onExposure = [](int n, TammetMpx2Board& b) { b.setMatrix(serialMatrix(pattern(n))); };
    ASSERT_EQ(dev->startAcquisition(3, 0.12), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), expected(3, ZV_HWEVT_ACQ_FINISHED));
    ASSERT_EQ(rec.frames.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rec.frames[size_t(i)], pattern(i)) << i;
    EXPECT_NEAR(dev->lastAcqTime(), 0.12, 1e-6) << "the measured time of the reply";
    EXPECT_FALSE(dev->isBusy());
}

// A board fault at a series' first frame (set as its first start command reaches the board)
// fails at most that series, with its reason; once the fault is over, late replies and all,
// the next series gives every frame with its own matrix at once.
TEST_F(TammetMpx2Test, EveryBoardFaultAtTheFirstFrameFailsOnlyItsSeries)
{
    init();
    // This counter runs on over all faults and series, so a frame left over from a failed series
    // carries another pattern than the ones awaited next. It is atomic because the hook raises it
    // while the test reads it from its own thread.
    std::atomic<int> exposures{0};
    board->onExposure = [&](int, TammetMpx2Board& b) { b.setMatrix(serialMatrix(pattern(exposures++))); };
    // The fault waits for a packet beginning with these bytes. The last two are peripheral 5 and
    // command 1, the same pair as in sent(5, 1), so the fault strikes at the start of the first
    // frame and not during the set-up before it.
    const std::vector<uint8_t> start = {0x55, 0x02, 0x05, 0x01};
    for (const ftdisim::SeriesFault& c : ftdisim::seriesFaults()) {
        SCOPED_TRACE(c.what);
        chip->armFaults(start, c.faults);
        {
            // The recorder is filled from the device's thread, so its lists are changed under its
            // lock.
            std::lock_guard<std::mutex> l(rec.m);
            rec.events.clear();
            rec.frames.clear();
        }
        ASSERT_EQ(dev->startAcquisition(2, 0.12), 0) << dev->lastError();
        ASSERT_TRUE(waitDone());
        // Without this check a fault that never struck would let the case pass as a normal series.
        EXPECT_TRUE(chip->faultsFired());
        const Events got = rec.acqEvents();
        ASSERT_FALSE(got.empty());
        // Some faults can be overcome and others cannot, so the series may finish or fail. What
        // must hold for each is that exactly one closing event is reported.
        int ends = 0;
        for (const auto& e : got)
            ends += e.first == ZV_HWEVT_ACQ_FINISHED || e.first == ZV_HWEVT_ACQ_FAILED || e.first == ZV_HWEVT_ACQ_ABORTED;
        EXPECT_EQ(ends, 1);
        if (got.back().first == ZV_HWEVT_ACQ_FAILED)
            EXPECT_NE(std::string(dev->lastError()), "") << "a failure without its reason";
        chip->setFaults(ftdisim::Faults());
        {
            std::lock_guard<std::mutex> l(rec.m);
            rec.events.clear();
            rec.frames.clear();
            rec.readResults.clear();
        }
        // Taken after the faulty series has ended and before the next start, so it is the pattern
        // number of the next exposure, however many the faulty series used up.
        const int first = exposures;
        ASSERT_EQ(dev->startAcquisition(3, 0.12), 0) << dev->lastError();
        ASSERT_TRUE(waitDone());
        EXPECT_EQ(rec.acqEvents(), expected(3, ZV_HWEVT_ACQ_FINISHED)) << dev->lastError();
        ASSERT_EQ(rec.frames.size(), 3u);
        EXPECT_EQ(rec.readResults, (std::vector<int>{0, 0, 0})) << dev->lastError();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(rec.frames[size_t(i)], pattern(first + i)) << i;
    }
}

// Hands the shared fault campaign what it needs to know about this board: how to wait, how to
// count exposures and which matrix belongs to which exposure. The two readouts differ only in the
// encoding that the hook picks, as both return the same pattern values to the reader.
void TammetMpx2Test::runCampaign(bool parallel, ftdisim::FaultPoint point)
{
    init(parallel);
    std::atomic<int> exposures{0};
    board->onExposure = [&](int, TammetMpx2Board& b) {
        const int n = exposures++;
        b.setMatrix(parallel ? parallelMatrix(pattern(n)) : serialMatrix(pattern(n)));
    };
    tammettest::CampaignRig rig;
    rig.chip = chip.get();
    rig.dev = dev;
    rig.rec = &rec;
    // Start and stop differ only in the last byte, command 1 or 2 of peripheral 5. The campaign
    // arms its faults on these beginnings.
    rig.start = {0x55, 0x02, 0x05, 0x01};
    rig.stop = {0x55, 0x02, 0x05, 0x02};
    rig.waitIdle = [&](int ms) { return waitDone(ms); };
    rig.boardExposures = [&] { return board->exposures(); };
    rig.pattern = pattern;
    rig.exposures = &exposures;
    rig.waitFor = [](const std::function<bool()>& cond) { return waitFor(cond); };
    tammettest::runFaultCampaign(rig, point);
}

// Each readout and fault point is a test of its own, so every campaign starts on a newly
// initialised device and a failure names its combination.
TEST_F(TammetMpx2Test, FaultCampaignSerialAtTheStart)
{
    runCampaign(false, ftdisim::FaultPoint::Start);
}

TEST_F(TammetMpx2Test, FaultCampaignSerialMidRun)
{
    runCampaign(false, ftdisim::FaultPoint::MidRun);
}

TEST_F(TammetMpx2Test, FaultCampaignSerialAtTheStop)
{
    runCampaign(false, ftdisim::FaultPoint::Stop);
}

TEST_F(TammetMpx2Test, FaultCampaignParallelAtTheStart)
{
    runCampaign(true, ftdisim::FaultPoint::Start);
}

TEST_F(TammetMpx2Test, FaultCampaignParallelMidRun)
{
    runCampaign(true, ftdisim::FaultPoint::MidRun);
}

TEST_F(TammetMpx2Test, FaultCampaignParallelAtTheStop)
{
    runCampaign(true, ftdisim::FaultPoint::Stop);
}

// A board that keeps sending after a stop, longer than the link's drain waits: the next start
// fails at once with that reason, starts no series and keeps no frame; once the board is quiet
// the next series answers exactly its own frames.
TEST_F(TammetMpx2Test, AStartAfterAStopOnABoardThatKeepsSendingFailsWithTheReason)
{
    init();
    std::atomic<int> exposures{0};
    board->onExposure = [&](int, TammetMpx2Board& b) { b.setMatrix(serialMatrix(pattern(exposures++))); };
    ftdisim::Faults noise;
    // The length has to be given because the text holds a zero byte; built from the pointer alone,
    // the string would end after three bytes. The count is five escaped bytes plus the five
    // letters.
    noise.chatter = std::string("\x55\x13\xAA\x00\xF0noise", 10);
    noise.chatterMs = 7000;
    // The noise is tied to the stop command, so the start and the first exposure still run
    // undisturbed.
    chip->armFaults({0x55, 0x02, 0x05, 0x02}, noise);
    // The stopped frame is not read: the noise is met first by the next start.
    rec.readFrames = false;
    ASSERT_EQ(dev->startAcquisition(3, 0.5), 0);
    // Waiting for the first exposure makes sure that the stop meets a running series and is really
    // sent to the board.
    ASSERT_TRUE(waitFor([&] { return board->exposures() >= 1; }));
    EXPECT_EQ(dev->stopAcquisition(), 0);
    ASSERT_TRUE(waitDone());
    ASSERT_TRUE(chip->faultsFired());
    tammettest::clearRecord(rec);
    rec.readFrames = true;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_LT(dev->startAcquisition(2, 0.1), 0);
    // The noise lasts 7 s. Returning sooner shows that the start gave up by its own limit and did
    // not simply wait until the board fell silent.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(7)) << "the drain is bounded";
    EXPECT_NE(std::string(dev->lastError()).find("does not stop sending"), std::string::npos) << dev->lastError();
    // A series thread started by mistake gets 100 ms to show itself or to report an event before
    // both are ruled out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(dev->threadActive());
    EXPECT_TRUE(rec.acqEvents().empty()) << "a refused start reported events";
    // Clearing the faults ends the noise at once, so the next start meets a quiet board without
    // waiting for the rest of the 7 s.
    chip->setFaults(ftdisim::Faults());
    const int from = exposures;
    ASSERT_EQ(dev->startAcquisition(2, 0.1), 0) << dev->lastError();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), expected(2, ZV_HWEVT_ACQ_FINISHED)) << dev->lastError();
    ASSERT_EQ(rec.frames.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i)
        EXPECT_EQ(rec.frames[i], pattern(from + int(i)));
}

// A refresh's link check runs beside series on another thread, and stops come while a burst
// reads its frames (serial and parallel): the link is used by one thread at a time (the
// ThreadSanitizer tree reports any overlap), every stopped series ends once, and the series
// after the last stop answers exactly its own frames.
TEST_F(TammetMpx2Test, RefreshesAndStopsBesideSeries)
{
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "serial");
        // The second round replaces chip, board and device, so the first device has to be closed
        // and released before init overwrites the pointer.
        if (dev) {
            dev->closeDevice();
            dev->destroy();
            dev = nullptr;
        }
        tammettest::clearRecord(rec);
        init(parallel);
        std::atomic<int> exposures{0};
        board->onExposure = [&](int, TammetMpx2Board& b) {
            const int n = exposures++;
            b.setMatrix(parallel ? parallelMatrix(pattern(n)) : serialMatrix(pattern(n)));
        };
        std::atomic<bool> done{false};
        std::atomic<int> checks{0};
        // Asks for the link state about every millisecond for as long as the series below run.
        // Each answer must be that the link is there, even while the other thread is in the middle
        // of reading a frame.
        std::thread refresher([&] {
            while (!done) {
                EXPECT_FALSE(dev->linkLost());
                ++checks;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // The seeds are fixed, so the stop delays are the same in each run, and they differ
        // between serial and parallel.
        std::mt19937 random(parallel ? 7 : 11);
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(round);
            tammettest::clearRecord(rec);
            // Forty frames of 2 ms take at least 80 ms of exposure and the stop comes after a
            // delay of 0 to 39 ms, so it meets the burst at varying points, sometimes right after
            // the start.
            const uint32_t asked = 40;
            ASSERT_EQ(dev->startAcquisition(asked, 0.002), 0) << dev->lastError();
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
            EXPECT_EQ(dev->stopAcquisition(), 0) << dev->lastError();
            ASSERT_TRUE(waitDone());
            const Events got = rec.acqEvents();
            ASSERT_FALSE(got.empty());
            int ends = 0;
            for (const auto& e : got)
                ends += e.first == ZV_HWEVT_ACQ_FINISHED || e.first == ZV_HWEVT_ACQ_FAILED ||
                        e.first == ZV_HWEVT_ACQ_ABORTED;
            EXPECT_EQ(ends, 1);
            // A stopped series may close as aborted or finished, but the stop and the link checks
            // beside it must not turn it into a failure.
            EXPECT_NE(got.back().first, ZV_HWEVT_ACQ_FAILED) << dev->lastError();
        }
        tammettest::clearRecord(rec);
        const int from = exposures;
        ASSERT_EQ(dev->startAcquisition(5, 0.002), 0) << dev->lastError();
        ASSERT_TRUE(waitDone());
        // The link checks go on through the last whole series and end only now. The thread is
        // joined before the results are compared and before the next round destroys the device it
        // uses.
        done = true;
        refresher.join();
        EXPECT_GT(checks.load(), 0);
        EXPECT_EQ(rec.acqEvents(), expected(5, ZV_HWEVT_ACQ_FINISHED)) << dev->lastError();
        ASSERT_EQ(rec.frames.size(), 5u);
        for (uint32_t i = 0; i < 5; ++i)
            EXPECT_EQ(rec.frames[i], pattern(from + int(i))) << "frame " << i;
    }
}

// The next series started from the closing event's handler, on the ending series' own thread
// (which only returns after it), on the serial and the parallel board: the start goes ahead
// at once instead of waiting 10 s for that thread and being refused.
TEST_F(TammetMpx2Test, ASeriesStartedFromTheClosingEventRuns)
{
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "serial");
        if (dev) {
            dev->closeDevice();
            dev->destroy();
            dev = nullptr;
        }
        rec.events.clear();
        rec.frames.clear();
        rec.restarts.clear();
        init(parallel);
        // Only the events and the results of the restarts are compared here, not the pixels, so
        // one encoding serves both boards.
        board->onExposure = [](int n, TammetMpx2Board& b) { b.setMatrix(serialMatrix(pattern(n))); };
        // The recorder starts the next series itself when a closing event arrives, at most this
        // many times. With the series started below that makes three.
        rec.restartLimit = 2;
        ASSERT_EQ(dev->startAcquisition(1, 0.12), 0);
        // Both restarts must be on record before waitDone says anything about the last series; the
        // end of an earlier one would not be enough.
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> l(rec.m);
            return rec.restarts.size() == 2;
        }, 30000));
        ASSERT_TRUE(waitDone());
        // Frame indexes begin at 0 again in each series, so the record is ready 0, finished 0
        // three times over.
        Events three;
        for (int i = 0; i < 3; ++i)
            for (const auto& e : expected(1, ZV_HWEVT_ACQ_FINISHED))
                three.push_back(e);
        EXPECT_EQ(rec.acqEvents(), three);
        EXPECT_EQ(rec.restarts, (std::vector<int>{0, 0})) << dev->lastError();
        // No later event may start a series while this device is being closed.
        rec.restartLimit = 0;
    }
}

TEST_F(TammetMpx2Test, BurstDeliversOneEventPerFrameInOrder)
{
    init();
    board->onExposure = [](int n, TammetMpx2Board& b) { b.setMatrix(serialMatrix(pattern(n))); };
    // At 2 ms the device runs the frames as a burst. Twelve different matrices show a frame that
    // is skipped, doubled or swapped, which the count of events alone would not.
    ASSERT_EQ(dev->startAcquisition(12, 0.002), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), expected(12, ZV_HWEVT_ACQ_FINISHED));
    ASSERT_EQ(rec.frames.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(rec.readResults[size_t(i)], 0);
        EXPECT_EQ(rec.frames[size_t(i)], pattern(i)) << i;
    }
    for (const auto& p : sent(5, 1))
        EXPECT_EQ(p.d[0] & 1, 1) << "burst frames start with bit 0";
}

TEST_F(TammetMpx2Test, BurstDisableRunsShortExposuresFrameByFrame)
{
    writeSettings("");
    init();
    // With 10 ms the series would be short enough for a burst. The switch makes it run frame by
    // frame, seen from bit 0 being clear in each start command, while the events stay the same.
    dev->parameters()->get("BurstDisable")->setBOOL(true);
    ASSERT_EQ(dev->startAcquisition(2, 0.01), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), expected(2, ZV_HWEVT_ACQ_FINISHED));
    for (const auto& p : sent(5, 1))
        EXPECT_EQ(p.d[0] & 1, 0);
}

TEST_F(TammetMpx2Test, StopEndsWithAbortedOnly)
{
    init();
    // The three exposures of 5 s leave ample time to stop within the series, and waiting for the
    // first exposure below makes sure that it has begun.
    ASSERT_EQ(dev->startAcquisition(3, 5.0), 0);
    ASSERT_TRUE(waitFor([&] { return board->exposures() >= 1; }));
    ASSERT_EQ(dev->stopAcquisition(), 0);
    ASSERT_TRUE(waitDone());
    const Events e = rec.acqEvents();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back().first, ZV_HWEVT_ACQ_ABORTED);
    // Frames may or may not be reported before the stop, so their number is left open. What is
    // fixed is that only data-ready events come before the abort.
    for (size_t i = 0; i + 1 < e.size(); ++i)
        EXPECT_EQ(e[i].first, ZV_HWEVT_DATA_READY);
    EXPECT_FALSE(sent(5, 2).empty());
    // The frames reported before the abort are read like any other.
    std::lock_guard<std::mutex> l(rec.m);
    EXPECT_EQ(rec.readResults, std::vector<int>(rec.readResults.size(), 0)) << dev->lastError();
}

TEST_F(TammetMpx2Test, ALostReplyIsRecoveredAndTheFrameTakenAgain)
{
    init();
    // The board swallows one reply. The device recovers the link and takes the frame again, so the
    // events are those of an undisturbed series and only the log tells of the loss.
    board->loseAcqReplies = 1;
    ASSERT_EQ(dev->startAcquisition(2, 0.1), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), expected(2, ZV_HWEVT_ACQ_FINISHED));
    EXPECT_NE(tammettest::readFile(dir + "/tammet_12345.log").find("Device recovered"), std::string::npos);
}

TEST_F(TammetMpx2Test, AFrameFailingAfterItsRecoveryEndsTheRunWithFailedOnly)
{
    init();
    // The second loss hits the repeated frame. There is one recovery per frame, so the run ends
    // without any data-ready event and the remaining frames are not tried.
    board->loseAcqReplies = 2;
    ASSERT_EQ(dev->startAcquisition(3, 0.1), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), (Events{{ZV_HWEVT_ACQ_FAILED, 0}}));
}

TEST_F(TammetMpx2Test, BurstFrameLostOnceIsRetriedAndEveryFrameStillReported)
{
    init();
    board->onExposure = [](int n, TammetMpx2Board& b) { b.setMatrix(serialMatrix(pattern(n))); };
    // The first burst frame never arrives.
    board->loseAcqReplies = 1;
    ASSERT_EQ(dev->startAcquisition(5, 0.002), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), expected(5, ZV_HWEVT_ACQ_FINISHED));
    ASSERT_EQ(rec.frames.size(), 5u);
    // The patterns still begin at 0: the burst frame that was lost must not take an exposure
    // number away from the frames that follow.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rec.frames[size_t(i)], pattern(i)) << i;
}

TEST_F(TammetMpx2Test, BurstFrameLostTwiceEndsWithFailedOnly)
{
    init();
    board->loseAcqReplies = 2;
    ASSERT_EQ(dev->startAcquisition(5, 0.002), 0);
    ASSERT_TRUE(waitDone());
    // A burst that fails closes with -1, where the frame-by-frame run above closes with 0.
    EXPECT_EQ(rec.acqEvents(), (Events{{ZV_HWEVT_ACQ_FAILED, -1}}));
}

TEST_F(TammetMpx2Test, ADisconnectDuringARunEndsItWithFailed)
{
    init();
    ASSERT_EQ(dev->startAcquisition(3, 0.3), 0);
    // The chip is pulled during the first exposure of 0.3 s, when the device is waiting for a
    // reply that can no longer come. The longer wait below leaves time for its own timeouts and
    // recovery.
    ASSERT_TRUE(waitFor([&] { return board->exposures() >= 1; }));
    ftdisim::unplug(chip);
    ASSERT_TRUE(waitDone(30000));
    const Events e = rec.acqEvents();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back().first, ZV_HWEVT_ACQ_FAILED);
    for (size_t i = 0; i + 1 < e.size(); ++i)
        EXPECT_EQ(e[i].first, ZV_HWEVT_DATA_READY);
}

TEST_F(TammetMpx2Test, TestPulsesUseTheAcquisitionCounterForTheirPeriod)
{
    init();
    board->clearCommands();
    // At 50 MHz a period of 0.0002 s is 10000 ticks, and command 6 gets half of it, 5000. The
    // timer's low word takes 2 * 100 + 1 = 201 for the 100 pulses.
    ASSERT_EQ(dev->sendTestPulses(100, 0.0002, 0.5), 0) << dev->lastError();
    ASSERT_EQ(sent(5, 6).size(), 1u);
    EXPECT_EQ(sent(5, 6)[0].value(), 5000u);
    EXPECT_EQ(sent(5, 3).back().value(), 201u);
    EXPECT_EQ(board->lastStart()[0], 8);
    // The pulse height is the difference between two DACs: 1.0 V and 1.5 V for 0.5 V, which are
    // the codes 1638 and 2457.
    EXPECT_EQ(board->interfaceDacs()[0], int(std::floor(1.0 * 1638.4)));
    EXPECT_EQ(board->interfaceDacs()[1], int(std::floor(1.5 * 1638.4)));
    EXPECT_TRUE(sent(5, 16).empty()) << "the pre-shutter counter is not touched";
    // Even a single pulse is refused when its period is as long as 10 s, before anything else is
    // judged by the count.
    EXPECT_EQ(dev->sendTestPulses(1, 10.0, 0.5), ZV_ERR_INVALID_ARG);
}

TEST_F(TammetMpx2Test, PreShutterClocksGoToTheirCounterPair)
{
    init();
    dev->parameters()->get("PreShutterClockCount")->setI32(300);
    dev->parameters()->get("PreShutterClockDivider")->setI32(3);
    board->clearCommands();
    ASSERT_EQ(dev->setAcqClocks(), 0);
    ASSERT_EQ(sent(5, 16).size(), 1u);
    EXPECT_EQ(sent(5, 16)[0].value(), 300u);
    EXPECT_EQ(sent(5, 17)[0].value(), 3u);
    // The last three values were not set here; they are the defaults that go out together with the
    // two changed ones.
    EXPECT_EQ(sent(5, 7)[0].value(), 100u);
    EXPECT_EQ(sent(5, 20)[0].value(), 10u);
    EXPECT_EQ(sent(5, 21)[0].value(), 100u);

    // A device configuration edited beyond a counter's field (24 bits of the count, 16 of
    // the delay) is refused with the reason: the counter keeps its value rather than reaching
    // the board cut to its width. The configuration loads through the same writes.
    zv::SettingsMem store("");
    // The first two are one above the largest value of their fields: 0x1000000 would be 0 if cut
    // to 24 bits, and 0x10000 would be 0 in 16 bits. The third is below zero.
    store.setInt("Parameters", "PreShutterClockCount", 0x1000000);
    store.setInt("Parameters", "PreShutterDelayClockCount", 0x10000);
    store.setInt("Parameters", "PreShutterClockDivider", -1);
    dev->parameters()->loadFromSettings(&store, "Parameters");
    // Each parameter keeps its earlier value, 300 and 3 from above and the default 100, so one bad
    // entry neither clears nor limits the value.
    EXPECT_EQ(dev->parameters()->get("PreShutterClockCount")->getI32(), 300);
    EXPECT_EQ(dev->parameters()->get("PreShutterDelayClockCount")->getI32(), 100);
    EXPECT_EQ(dev->parameters()->get("PreShutterClockDivider")->getI32(), 3);
    EXPECT_EQ(dev->parameters()->get("PreShutterClockCount")->setI32(0x1000000), ZV_ERR_INVALID_ARG);
    EXPECT_STREQ(dev->lastError(), "PreShutterClockCount 16777216 is out of range (0 to 16777215); the value is not taken");
    // The largest values of the fields are taken.
    store.setInt("Parameters", "PreShutterClockCount", 0xFFFFFF);
    // These are the last values that fit, so together with the refused ones they pin the limit
    // exactly.
    store.setInt("Parameters", "PreShutterDelayClockCount", 0xFFFF);
    dev->parameters()->loadFromSettings(&store, "Parameters");
    EXPECT_EQ(dev->parameters()->get("PreShutterClockCount")->getI32(), 0xFFFFFF);
    EXPECT_EQ(dev->parameters()->get("PreShutterDelayClockCount")->getI32(), 0xFFFF);
}

// ---- parallel readout ----

TEST_F(TammetMpx2Test, ParallelReadsCountsAsTheBoardSendsThem)
{
    init(true);
    zv::_DevInfo info{};
    dev->devInfo(&info);
    EXPECT_EQ(info.type, 14u);
    zv::_devMpxInfo mi{};
    dev->devMpxInfo(&mi);
    EXPECT_EQ(mi.supportedAcqModes, 0x13u);
    EXPECT_EQ(mi.dataFormats[1], 4u);
    EXPECT_EQ(dev->chips(), 1u);
    EXPECT_FALSE(sent(1, 3).empty()) << "stream set-up";
    // The board sends plain counts here. With conversion asked for in the read below, the values
    // must still come back unchanged, while the serial board's codes would be translated.
    board->setMatrix(parallelMatrix(pattern(9)));
    std::vector<uint16_t> back(65536);
    ASSERT_EQ(dev->readMatrix(back.data(), back.size(), true), 0) << dev->lastError();
    EXPECT_EQ(back, pattern(9));
    EXPECT_TRUE(board->pins() >> 11 & 1) << "DESER stays set";
    double v = 0;
    // The parallel board's scale is 2.5 V and not the serial board's 5 V: 2048 / 4096 * 2.5 =
    // 1.25.
    board->adc[0] = 2048;
    ASSERT_EQ(dev->analogValue(0, &v), 0);
    EXPECT_DOUBLE_EQ(v, 1.25);
}

TEST_F(TammetMpx2Test, ParallelFirmwareTextsAreItsOwn)
{
    core.withGui = true;
    // This very text is the one the serial device asks for, and the parallel device must refuse it
    // and name its own.
    init(true, [](TammetMpx2Board& b) { b.firmware = "Firmware 1.5 TSA (01.06.2016)"; });
    ASSERT_EQ(core.guiObj.boxes.size(), 1u);
    EXPECT_NE(core.guiObj.boxes[0].find("Please use Firmware 1.5 TPA (01.06.2016)."), std::string::npos);
}

TEST_F(TammetMpx2Test, ParallelSingleAndBurstSeries)
{
    init(true);
    board->onExposure = [](int n, TammetMpx2Board& b) { b.setMatrix(parallelMatrix(pattern(n))); };
    ASSERT_EQ(dev->startAcquisition(2, 0.15), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), expected(2, ZV_HWEVT_ACQ_FINISHED));
    ASSERT_EQ(rec.frames.size(), 2u);
    EXPECT_EQ(rec.frames[0], pattern(0));
    EXPECT_EQ(rec.frames[1], pattern(1));

    // The series thread has ended, so the lists can be cleared here without the lock. The board's
    // exposure number is not reset, which is why the burst below begins with pattern(2).
    rec.events.clear();
    rec.frames.clear();
    ASSERT_EQ(dev->startAcquisition(8, 0.001), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), expected(8, ZV_HWEVT_ACQ_FINISHED));
    ASSERT_EQ(rec.frames.size(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(rec.frames[size_t(i)], pattern(i + 2)) << i;
}

TEST_F(TammetMpx2Test, CompressedSeriesSkipsGarbageAndFillsThePixelStore)
{
    init(true);
    // The bytes hold 0x55, 0x05, the beginning of a frame header, so the search has to drop a
    // false start and still find the first real frame.
    board->compressedPreamble = {0x01, 0x55, 0x05, 0xFF, 0x00, 0x13};
    // A matrix cannot be read while a compressed series runs, so the recorder must not try; the
    // frames are taken from lastData afterwards.
    rec.readFrames = false;
    dev->setAcqMode(ZV_ACQMODE_COMPRESSED);
    ASSERT_EQ(dev->startAcquisition(6, 0.002), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), expected(6, ZV_HWEVT_ACQ_FINISHED));
    // The device keeps its own reference to the data and the first hand-over adds one for the
    // caller, which the test gives back with decRefCount. Asking again returns the same object
    // without another reference, so it must not be released twice.
    zv::IData* data = dev->lastData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->dataFormat(), uint32_t(ZV_DATAFORMAT_TPX_PIXELS));
    EXPECT_EQ(data->frameCount(), 6u);
    EXPECT_EQ(data->refCount(), 2u) << "one reference for the first hand-over";
    EXPECT_EQ(dev->lastData(), data);
    EXPECT_EQ(data->refCount(), 2u);
    // The frame is an object of its own that the caller has to destroy, separately from the data
    // it was taken from.
    zv::IMpxFrame* f = data->asIMpxFrame(4);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dataI16()[4], 5);
    f->destroy();
    data->decRefCount();
    // The start command: compressed, the frame count as 24 bits.
    EXPECT_EQ(board->lastStart(), (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x06}));
}

TEST_F(TammetMpx2Test, CompressedSettingsAreRefusedWhileItRuns)
{
    init(true);
    rec.readFrames = false;
    dev->setAcqMode(ZV_ACQMODE_COMPRESSED);
    ASSERT_EQ(dev->startAcquisition(3, 0.5), 0);
    // The start returns before the series is under way, so the test waits for it. Three frames of
    // 0.5 s then leave enough time for the refused calls.
    ASSERT_TRUE(waitFor([&] { return dev->acquisitionRunning(); }));
    EXPECT_EQ(dev->setBias(10), -1);
    EXPECT_STREQ(dev->lastError(), "Cannot change bias during compressed data measurement.");
    double clock = 10;
    EXPECT_EQ(dev->setTimepixClock(&clock), -1);
    std::vector<uint16_t> m(65536);
    EXPECT_EQ(dev->readMatrix(m.data(), m.size(), false), -1);
    EXPECT_STREQ(dev->lastError(), "Cannot read matrix during acquisition");
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), expected(3, ZV_HWEVT_ACQ_FINISHED));
    // The refusal depends on the running series, not on the compressed mode, which is still set
    // here.
    EXPECT_EQ(dev->setBias(10), 0) << "allowed again between acquisitions";
}

TEST_F(TammetMpx2Test, ACompressedStreamOfGarbageEndsWithFailed)
{
    init(true);
    rec.readFrames = false;
    // The records are filled with 0x55, the first byte of each mark, so nearly every position
    // looks like a beginning. Two lost replies also use up the retry, and the 5000 bytes ahead
    // contain no header.
    board->compressedRecords = [](uint32_t) { return std::vector<uint8_t>(400, 0x55); };
    board->loseAcqReplies = 2;
    board->compressedPreamble.assign(5000, 0x37);
    dev->setAcqMode(ZV_ACQMODE_COMPRESSED);
    ASSERT_EQ(dev->startAcquisition(4, 0.01), 0);
    ASSERT_TRUE(waitDone(30000));
    EXPECT_EQ(rec.acqEvents(), (Events{{ZV_HWEVT_ACQ_FAILED, -1}}));
}

// ---- frame search ----

std::vector<uint8_t> frameBytes(uint64_t ticks, const std::vector<uint8_t>& records)
{
    std::vector<uint8_t> out{0x55, 0x05};
    // The time goes out as five bytes with the highest first: 50000000 ticks become 00 02 FA F0
    // 80.
    for (int i = 4; i >= 0; --i)
        out.push_back(uint8_t(ticks >> (8 * i)));
    out.push_back(0xAA);
    out.insert(out.end(), records.begin(), records.end());
    const uint8_t marker[8] = {0x55, 0x01, 0x00, 0x00, 0x01, 0x02, 0x03, 0xAA};
    out.insert(out.end(), marker, marker + 8);
    return out;
}

TEST(TammetFindFrames, FramesConsumedBytesAndCapacity)
{
    const std::vector<uint8_t> a = frameBytes(50000000, {1, 0, 2, 0, 3, 0, 4, 0});
    const std::vector<uint8_t> b = frameBytes(25000000, {9, 9, 9, 9});
    // The four bytes ahead contain 0x55, 0x05 without being a header. Frame a has 8 + 8 + 8 = 24
    // bytes and b has 20, so the first frame begins at 4 and the complete part ends at 48.
    std::vector<uint8_t> stream{0x00, 0x55, 0x05, 0x12};
    const size_t firstAt = stream.size();
    stream.insert(stream.end(), a.begin(), a.end());
    stream.insert(stream.end(), b.begin(), b.end());
    const size_t complete = stream.size();
    const std::vector<uint8_t> tail = frameBytes(1, {7, 7, 7, 7});
    // The last frame lacks three bytes of its end marker, as when a read ends in the middle of it.
    stream.insert(stream.end(), tail.begin(), tail.end() - 3);

    TpxPixelFrameInfo infos[4];
    // Both go in and out: the length is the bytes available and then the bytes used up, the count
    // is the room in infos and then the frames found.
    size_t length = stream.size(), count = 4;
    EXPECT_EQ(Mpx2DevPar::findFrames(stream.data(), &length, infos, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(length, complete) << "the unfinished frame stays";
    EXPECT_DOUBLE_EQ(infos[0].acqTime, 1.0);
    EXPECT_DOUBLE_EQ(infos[1].acqTime, 0.5);
    // begin and end enclose only the records: the header takes 8 bytes, so they run from 12 to 20,
    // with end being one past the last byte.
    EXPECT_EQ(infos[0].begin, firstAt + 8);
    EXPECT_EQ(infos[0].end, firstAt + 16);
    EXPECT_EQ(infos[1].end - infos[1].begin, 4u);

    // With room for one frame the search returns -1 but still reports that frame and the length up
    // to its end, 28. The caller can go on from there without losing the second frame.
    length = stream.size();
    count = 1;
    EXPECT_EQ(Mpx2DevPar::findFrames(stream.data(), &length, infos, &count), -1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(length, firstAt + a.size());

    // No frame at all: nothing consumed; the bytes before a header are not a frame's.
    const std::vector<uint8_t> garbage(100, 0x33);
    length = garbage.size();
    count = 4;
    EXPECT_EQ(Mpx2DevPar::findFrames(garbage.data(), &length, infos, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(length, 0u);
    // A header has 8 bytes, so the last 7 of the 100 could still be the beginning of one. The
    // search therefore gives 100 - 7 = 93 and not 100; only the bytes before that can be dropped.
    EXPECT_EQ(Mpx2DevPar::firstHeader(garbage.data(), garbage.size()), 93u);
    EXPECT_EQ(Mpx2DevPar::firstHeader(stream.data(), stream.size()), firstAt);
}

// findFrames tests many positions at once for the bytes of a mark where the processor can; over
// random streams of frames, garbage, broken and near marks (at every offset of the vector
// steps and at the ends) it must find what the byte-by-byte search finds.
TEST(TammetFindFrames, VectorSearchMatchesTheByteSearch)
{
    // A fixed seed makes each run test the same streams, so the round number in a failure message
    // is enough to find the case again.
    std::mt19937 gen(59);
    // Gives a number from 0 to n - 1; n must not be 0, because it is the divisor.
    auto pick = [&](uint32_t n) { return uint32_t(gen() % n); };
    const uint8_t header[8] = {0x55, 0x05, 0, 0, 0x01, 0x86, 0xA0, 0xAA};
    const uint8_t marker[8] = {0x55, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0xAA};
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> stream;
        const size_t pieces = 1 + pick(12);
        for (size_t k = 0; k < pieces; ++k) {
            // Four of the eight results fall to the default, so about half of the pieces are whole
            // frames and the rest disturb the search between them.
            switch (pick(8)) {
            case 0: // a header
                stream.insert(stream.end(), header, header + 8);
                break;
            case 1: // an end marker
                stream.insert(stream.end(), marker, marker + 8);
                break;
            case 2: { // a mark with one of its fixed bytes wrong
                uint8_t m[8];
                std::memcpy(m, pick(2) ? header : marker, 8);
                // Positions 4 to 6 are left out because they may hold any value in a mark. XOR
                // with 1 to 255 cannot leave the byte as it was.
                const int at[] = {0, 1, 2, 3, 7};
                m[at[pick(5)]] ^= uint8_t(1 + pick(255));
                stream.insert(stream.end(), m, m + 8);
                break;
            }
            case 3: // bytes that often start like a mark
                for (uint32_t n = pick(300); n; --n)
                    stream.push_back(pick(3) == 0 ? 0x55 : pick(2) ? 0xAA : uint8_t(pick(4)));
                break;
            default: { // a frame of records, its length in records or not
                stream.insert(stream.end(), header, header + 8);
                for (uint32_t n = pick(2) ? 4 * pick(200) : pick(600); n; --n)
                    stream.push_back(uint8_t(gen()));
                stream.insert(stream.end(), marker, marker + 8);
            }
            }
        }
        // Now and then cut, so that a mark ends with the stream or is cut short.
        if (pick(3) == 0 && !stream.empty())
            stream.resize(stream.size() - pick(uint32_t(std::min<size_t>(stream.size(), 9))));
        // In about a quarter of the rounds there is room for only 0 to 3 frames, so both searches
        // also have to agree on where they stop and what they return when the room runs out.
        const size_t capacity = pick(4) == 0 ? pick(4) : 64;
        // The extra element keeps the arrays from being empty when the capacity is 0.
        std::vector<TpxPixelFrameInfo> fast(capacity + 1), plain(capacity + 1);
        size_t fastLength = stream.size(), plainLength = stream.size();
        size_t fastCount = capacity, plainCount = capacity;
        const int fastRc = Mpx2DevPar::findFrames(stream.data(), &fastLength, fast.data(), &fastCount);
        const int plainRc = Mpx2DevPar::findFramesPlain(stream.data(), &plainLength, plain.data(), &plainCount);
        // These checks end the test at the first difference, so the loop below compares only
        // entries that both searches have filled in.
        ASSERT_EQ(fastRc, plainRc) << "round " << round;
        ASSERT_EQ(fastLength, plainLength) << "round " << round;
        ASSERT_EQ(fastCount, plainCount) << "round " << round;
        for (size_t f = 0; f < fastCount; ++f) {
            EXPECT_EQ(fast[f].begin, plain[f].begin) << "round " << round << " frame " << f;
            EXPECT_EQ(fast[f].end, plain[f].end) << "round " << round << " frame " << f;
            EXPECT_EQ(fast[f].acqTime, plain[f].acqTime) << "round " << round << " frame " << f;
        }
    }
}

} // namespace
