// The Timepix2 command manager on a simulated board: pins, OMR, frames, DACs and DAC-out,
// counters of every mask against a count matrix, pixel memories, shutter and acquisition
// registers, chip ID and e-fuses, and failing registers, pipes and chips.
#include "tpx2cmdmgr.h"
#include "tpx2sim.h"

#include <algorithm>
#include <cstring>

using HwVessa::Tpx2CmdMgr;
using HwVessa::Tpx2OMR;
using okfpsim::Fault;
using okfpsim::FaultKind;

namespace {

// The top byte of a register address is the peripheral (4 here) and the low bits are the register
// number, so kTpx2Reg | 4 is the register that takes the read command.
constexpr uint32_t kTpx2Reg = 0x04000000;

// Runs a manager on an opened simulated board and writes a real log file, because some tests check
// the log text as well as the model. The manager works through pointers to dev and log, so both
// are declared before it and outlive it.
class Tpx2CmdMgrTest : public tpx2test::Tpx2Sim {
protected:
    void SetUp() override
    {
        tpx2test::Tpx2Sim::SetUp();
        board = addBoard(tpx2test::tpx2Spec());
        // A fatal failure here skips the test body, but TearDown() still runs and then meets a
        // manager that was not created.
        ASSERT_EQ(dev.open("T2X0001", bitfile.c_str()), 0) << dev.mLastError;
        logPath = dir + "/tpx2.log";
        log = std::make_unique<FileLog>(logPath, true, false, false, true);
        log->logLevel = LL_DBG;
        mgr = std::make_unique<Tpx2CmdMgr>(&dev, log.get());
    }
    void TearDown() override
    {
        // The manager goes first because it holds a pointer to the device closed on the next line.
        mgr.reset();
        dev.close();
        tpx2test::Tpx2Sim::TearDown();
    }
    // Power on, out of reset: the chip takes commands.
    void powerUp()
    {
        ASSERT_EQ(mgr->setPower(true), 0);
        ASSERT_EQ(mgr->resetTpx2(), 0);
        // The records of the power-up are dropped so that a test can count its own commands and
        // register writes from zero.
        model().clearCommands();
        model().clearRegisterWrites();
    }
    // Looks for the exact pair anywhere in the record, whatever its place or number of repeats. A
    // write left from an earlier call matches too, so loops clear the record before the call they
    // check.
    bool wrote(uint32_t address, uint32_t value)
    {
        const auto& w = model().registerWrites();
        return std::find(w.begin(), w.end(), std::make_pair(address, value)) != w.end();
    }

    FPDev dev;
    std::unique_ptr<FileLog> log;
    std::string logPath;
    std::unique_ptr<Tpx2CmdMgr> mgr;
};

TEST_F(Tpx2CmdMgrTest, PinWordsAndReset)
{
    EXPECT_EQ(mgr->setPower(true), 0);
    // Bit 0 of the pin word is the power: 0x0F with it, 0x0E without. RST is bit 1, so the low
    // phase of the reset below shows as 0x0D.
    EXPECT_EQ(model().pinWord(), 0x0Fu);
    EXPECT_EQ(mgr->setPower(false), 0);
    EXPECT_EQ(model().pinWord(), 0x0Eu);
    mgr->setPower(true);
    model().clearRegisterWrites();
    EXPECT_EQ(mgr->resetTpx2(), 0);
    // ENOUT off, RST high, RST low, ..., RST high again.
    std::vector<uint32_t> pins;
    for (auto& [a, v] : model().registerWrites())
        if (a == (kTpx2Reg | 1))
            pins.push_back(v);
    EXPECT_EQ(pins, (std::vector<uint32_t>{0x0F, 0x0D, 0x0F}));
    EXPECT_NE(simtest::readFile(logPath).find("PINS  [RAW=000D, PWR=1, RST=0, ENIN=1, SHTR=1]"), std::string::npos);
}

TEST_F(Tpx2CmdMgrTest, OmrWireFormAndReadBack)
{
    powerUp();
    EXPECT_EQ(mgr->sendOMR(), 0);
    EXPECT_EQ(model().omr(), (std::array<uint8_t, 2>{0x03, 0x7C}));
    Tpx2OMR o;
    o.aMask = o.aGain = o.pixProbe = o.matrixOcc = o.digPix = o.sShut = o.shutTime = 0;
    o.opm = 11;
    // With the other fields at zero, opm 11 fills the high nibble of the first byte (0xB0) and
    // polar adds bit 2 (0x04), which gives 0xB4.
    o.polar = 1;
    EXPECT_EQ(mgr->setOMR(o), 0);
    EXPECT_EQ(model().omr(), (std::array<uint8_t, 2>{0xB4, 0x00}));
    // The kept OMR is not changed by setOMR.
    EXPECT_EQ(mgr->omr().opm, 0);

    // 0x9F splits into opm 9 in the high nibble and four set flags in the low one: pixClkGate,
    // polar, aMask and aGain.
    model().setOmr(0x9F, 0x41);
    Tpx2OMR r;
    ASSERT_EQ(mgr->getOMR(r), 0);
    EXPECT_EQ(r.opm, 9);
    EXPECT_EQ(r.pixClkGate, 1);
    EXPECT_EQ(r.polar, 1);
    EXPECT_EQ(r.aMask, 1);
    EXPECT_EQ(r.aGain, 1);
    EXPECT_EQ(r.pixProbe, 1);
    EXPECT_EQ(r.matrixOcc, 0);
    EXPECT_EQ(r.toaOvrflw, 1);
    // testChip writes back what the chip holds.
    model().clearCommands();
    mgr->testChip();
    ASSERT_EQ(model().commands().size(), 3u);
    EXPECT_EQ(model().omr(), (std::array<uint8_t, 2>{0x9F, 0x41}));
}

TEST_F(Tpx2CmdMgrTest, FrameSizesAndAnswerBlock)
{
    // These sizes agree with data length plus 10, rounded up to a multiple of 4: 5 gives 15 and
    // then 16, 32 gives 42 and then 44. 81920 bytes is a 10-bit counter of 65536 pixels.
    const std::pair<size_t, size_t> cases[] = {{1, 12}, {2, 12}, {5, 16}, {30, 40}, {32, 44}, {256, 268}, {81920, 81932}};
    for (auto [length, frame] : cases)
        EXPECT_EQ(Tpx2CmdMgr::frameSize(length), frame) << length;
    powerUp();
    EXPECT_EQ(mgr->setTestPulseCount(0x1234), 0);
    // 12-byte frame: 2 words less one to send back.
    EXPECT_TRUE(wrote(0x02000000, 2));
    ASSERT_EQ(model().commands().size(), 1u);
    EXPECT_EQ(model().commands()[0].second.size(), 9u);
    EXPECT_EQ(model().testPulseCount(), 0x1234);
    EXPECT_EQ(mgr->setTestPulseWidth(800), 0);
    EXPECT_EQ(model().testPulseWidth(), 800);
    // The fuse word arrives high byte first, so 0x7B lands in id[2] and 0x53 in id[3]. In the text
    // the low nibble 3 is the letter C, the next nibble 5 is "05", and 0x7B is 123.
    model().setEfuses(0x7B53);
    uint8_t id[5] = {};
    ASSERT_EQ(mgr->getChipID(id), 0);
    EXPECT_EQ(id[2], 0x7B);
    EXPECT_EQ(id[3], 0x53);
    EXPECT_EQ(mgr->readChipID(), "C05-W0123");
}

TEST_F(Tpx2CmdMgrTest, DacsAndSelections)
{
    powerUp();
    EXPECT_EQ(mgr->setDac(8, 950), 0);
    // The DAC index is not the chip's command code: 8 goes out as 0x97, 9 as 0x98 and 6 as 0xFF.
    // The value follows high byte first, so 950 = 0x03B6 becomes 0x03, 0xB6.
    EXPECT_EQ(model().commands().back().first, 0x97);
    EXPECT_EQ(model().commands().back().second[0], 0x03);
    EXPECT_EQ(model().commands().back().second[1], 0xB6);
    EXPECT_EQ(mgr->setDac(9, 5), 0);
    EXPECT_EQ(model().dac(0x98), 5);
    EXPECT_EQ(mgr->setDac(6, 2000), 0);
    EXPECT_EQ(model().dac(0xFF), 2000);
    model().clearCommands();
    // DAC indices run from 0 to 19 and DAC-out channels from 0 to 25. The first value past each
    // end is refused before a command goes out, which the empty command list proves.
    EXPECT_EQ(mgr->setDac(20, 1), -1005);
    EXPECT_EQ(mgr->setDac(-1, 1), -1005);
    EXPECT_EQ(mgr->setDacOut(26), -1005);
    EXPECT_TRUE(model().commands().empty());
    EXPECT_EQ(mgr->setDefaultDacs(), 0);
    // There are 20 DAC indices but 19 commands, since one DAC is left out. The model reports -1
    // for a DAC that has not been written.
    EXPECT_EQ(model().commands().size(), 19u);
    EXPECT_EQ(model().dac(0x89), 254);
    EXPECT_EQ(model().dac(0x8A), -1);   // VBIAS_RES is not written
    // DAC-out channels also pass through a table, and their codes do not follow the channel order.
    const std::pair<int, int> outs[] = {{0, 0}, {1, 21}, {3, 24}, {10, 22}, {19, 20}, {25, 14}};
    for (auto [channel, code] : outs) {
        EXPECT_EQ(mgr->setDacOut(channel), 0);
        EXPECT_EQ(model().dacOut(), code) << channel;
    }
    EXPECT_EQ(mgr->setColHitThreshold(300), 0);
    EXPECT_EQ(model().commands().back().second[0], 0x01);
    EXPECT_EQ(model().commands().back().second[1], 0x2C);
    EXPECT_EQ(mgr->setDigProbesel0(3), 0);
    EXPECT_EQ(mgr->setDigProbesel1(4), 0);
    EXPECT_EQ(model().probe(0), 3);
    EXPECT_EQ(model().probe(1), 4);
    EXPECT_EQ(mgr->setToaDivider(30), 0);
    EXPECT_EQ(model().toaDivider(), 30);
    uint8_t pre[32];
    for (int i = 0; i < 32; ++i)
        pre[i] = uint8_t(i * 7);
    EXPECT_EQ(mgr->setPreampOut(pre), 0);
    EXPECT_EQ(model().preamp(), std::vector<uint8_t>(pre, pre + 32));
    EXPECT_NE(simtest::readFile(logPath).find("Set DAC 8 (VTHFINE) value = 950"), std::string::npos);
}

TEST_F(Tpx2CmdMgrTest, SingleCounterReads)
{
    powerUp();
    // Counters 0 and 1 are 10 bits wide (counts 0 to 1023), counters 2 and 3 are 4 bits wide (0 to
    // 15).
    const int widths[4] = {10, 10, 4, 4};
    for (int c = 0; c < 4; ++c) {
        auto counts = tpx2test::countMatrix(unsigned(c + 1), c < 2 ? 1024 : 16);
        model().setCounts(c, counts);
        // 0xFFFF lies outside the range of both counter widths, so a pixel that the read leaves
        // out cannot pass for a count.
        std::vector<uint16_t> out(65536, 0xFFFF);
        model().clearRegisterWrites();
        ASSERT_EQ(mgr->readCounter(c, out.data(), out.size(), true), 0);
        EXPECT_EQ(out, counts) << c;
        // 65536 pixels of 10 bits take 81920 bytes and a frame of 81932; at 4 bits they take 32768
        // bytes and a frame of 32780. The register word carries the command 0xE0 + c in its top
        // byte and the frame length in bits less 2 below it, 655454 for counter 0.
        uint32_t block = c < 2 ? 81932 : 32780;
        EXPECT_TRUE(wrote(kTpx2Reg | 4, uint32_t(0xE0 + c) << 24 | (block * 8 - 2))) << c;
        // With the last argument false the raw counter states come back. countOf() turns such a
        // state into the count, which ties this read to the derandomized one above.
        ASSERT_EQ(mgr->readCounter(c, out.data(), out.size(), false), 0);
        EXPECT_EQ(out, model().counterStates(c));
        EXPECT_EQ(okfpsim::Tpx2Model::countOf(out[7], widths[c]), counts[7]);
    }
    // One element short of the matrix is refused. The second call passes the full size, so it must
    // be refused for its counter number alone.
    std::vector<uint16_t> small(65535);
    EXPECT_EQ(mgr->readCounter(0, small.data(), small.size(), true), -1005);
    EXPECT_EQ(mgr->readCounter(4, small.data(), 65536, true), -1005);
}

TEST_F(Tpx2CmdMgrTest, CombinedReadsOfEveryMask)
{
    powerUp();
    std::vector<uint16_t> counts[4];
    for (int c = 0; c < 4; ++c) {
        counts[c] = tpx2test::countMatrix(unsigned(10 + c), c < 2 ? 1024 : 16);
        model().setCounts(c, counts[c]);
    }
    // Bit c of the mask selects counter c, so 1 to 15 covers each non-empty selection. The fill
    // value 0xABCD is beyond a 10-bit count and shows whether an unselected output was touched.
    for (uint8_t mask = 1; mask < 16; ++mask) {
        std::vector<uint16_t> out[4];
        for (auto& o : out)
            o.assign(65536, 0xABCD);
        model().clearRegisterWrites();
        ASSERT_EQ(mgr->readCounters(mask, out[0].data(), out[1].data(), out[2].data(), out[3].data(), 65536, true, true), 0)
            << int(mask);
        size_t total = 0;
        for (int c = 0; c < 4; ++c) {
            if (mask >> c & 1) {
                EXPECT_EQ(out[c], counts[c]) << int(mask) << " counter " << c;
                total += c < 2 ? 81932 : 32780;
            } else {
                EXPECT_EQ(out[c][0], 0xABCD);
            }
        }
        EXPECT_TRUE(wrote(kTpx2Reg | 10, mask | 0x100u));
        // The read length is given in 32-bit words over all selected frames. Mask 15 makes 2 *
        // 81932 + 2 * 32780 = 229424 bytes, or 57356 words, without the "less one" of a single
        // command.
        EXPECT_TRUE(wrote(0x02000000, uint32_t(total / 4)));
        if (mask == 15) {
            EXPECT_EQ(total, 229424u);
        }
    }
    // A null output of a selected counter is refused before the board is touched.
    model().clearRegisterWrites();
    std::vector<uint16_t> a(65536);
    EXPECT_EQ(mgr->readCounters(3, a.data(), nullptr, nullptr, nullptr, 65536, true, true), -1005);
    EXPECT_TRUE(model().registerWrites().empty());
}

TEST_F(Tpx2CmdMgrTest, CounterWritesAndResets)
{
    powerUp();
    for (int c = 0; c < 4; ++c) {
        auto values = tpx2test::countMatrix(unsigned(20 + c), c < 2 ? 1024 : 16);
        // Values are written as raw states, with no conversion from counts, so the model must hold
        // exactly these numbers.
        ASSERT_EQ(mgr->writeCounter(c, values.data(), values.size()), 0);
        EXPECT_EQ(model().counterStates(c), values) << c;
    }
    EXPECT_EQ(mgr->resetCounters(), 0);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(*std::max_element(model().counterStates(c).begin(), model().counterStates(c).end()), 0);
}

TEST_F(Tpx2CmdMgrTest, PixelConfigurationRoundTrip)
{
    powerUp();
    std::vector<uint8_t> cfg(65536);
    // i * 37 alone repeats every 256 pixels in 8 bits. Adding i >> 8 makes successive blocks of
    // 256 differ, so a shifted block shows up.
    for (size_t i = 0; i < cfg.size(); ++i)
        cfg[i] = uint8_t(i * 37 + (i >> 8));
    ASSERT_EQ(mgr->setPixCfg(cfg.data(), cfg.size()), 0);
    // Bits 2 to 6 are the trim, and bits 0 and 1 change places on the chip. cfg[5] is 185 (0xB9),
    // which gives trim 14 and conf 2; its bit 7 is not stored, so it reads back as 0x39.
    EXPECT_EQ(model().trim()[5], (cfg[5] >> 2) & 0x1F);
    EXPECT_EQ(model().conf()[5], ((cfg[5] & 1) << 1) | ((cfg[5] >> 1) & 1));
    std::vector<uint8_t> back(65536, 0);
    ASSERT_EQ(mgr->readPixCfg(back.data(), back.size()), 0);
    for (size_t i = 0; i < cfg.size(); ++i)
        ASSERT_EQ(back[i], cfg[i] & 0x7F) << i;
    EXPECT_EQ(mgr->setPixCfg(cfg.data(), 100), -1005);
}

TEST_F(Tpx2CmdMgrTest, ShutterAcquisitionAndTestPulses)
{
    powerUp();
    EXPECT_EQ(mgr->setShutterTime(1.0), 0);
    // The shutter counts at 100.81 MHz, with the low 32 bits in register 6 and the upper 8 in
    // register 7. 1000 s is 100810000000 ticks, which puts 23 into register 7.
    EXPECT_EQ(model().reg(kTpx2Reg | 6), 100810000u);
    EXPECT_EQ(model().reg(kTpx2Reg | 7), 0u);
    EXPECT_EQ(mgr->setShutterTime(1000.0), 0);
    uint64_t ticks = uint64_t(1000.0 * 1.0081e8);
    EXPECT_EQ(model().reg(kTpx2Reg | 6), uint32_t(ticks));
    EXPECT_EQ(model().reg(kTpx2Reg | 7), uint32_t(ticks >> 32));
    // Longer than the 40-bit counter: saturated, never wrapped to a short shutter.
    EXPECT_EQ(mgr->setShutterTime(100000.0), 0);
    EXPECT_EQ(model().reg(kTpx2Reg | 6), 0xFFFFFFFFu);
    EXPECT_EQ(model().reg(kTpx2Reg | 7), 0xFFu);

    EXPECT_EQ(mgr->startAcquisition(0.05, 0x900), 0);
    // The start adds bit 16 to the trigger settings. With 0x900 the board reports running but
    // waits for the trigger, so the exposure ends only after trigger() is called.
    EXPECT_EQ(model().reg(kTpx2Reg | 8), 0x10900u);
    EXPECT_EQ(mgr->readAcqRunning(), 1);
    model().trigger();
    // Polls for about a second at most, so a board that stays running fails the next check instead
    // of hanging the test.
    for (int i = 0; i < 500 && mgr->readAcqRunning() == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(mgr->readAcqRunning(), 0);
    EXPECT_EQ(mgr->readReadReady(), 1);
    // Settings of 0 start without a trigger, and 10 s is far longer than the test, so it is the
    // abort that clears the running state.
    EXPECT_EQ(mgr->startAcquisition(10.0, 0), 0);
    EXPECT_EQ(mgr->readAcqRunning(), 1);
    EXPECT_EQ(mgr->abortAcquisition(), 0);
    EXPECT_EQ(mgr->readAcqRunning(), 0);

    EXPECT_EQ(mgr->doDigitalTestPulses(0.001), 0);
    EXPECT_EQ(model().lastTestPulseCode(), 0xF0);
    EXPECT_EQ(mgr->doAnalogTestPulses(0.001), 0);
    EXPECT_EQ(model().lastTestPulseCode(), 0xF1);
    EXPECT_EQ(model().testPulseRuns(), 2);
}

TEST_F(Tpx2CmdMgrTest, BurnChipIdTexts)
{
    powerUp();
    EXPECT_EQ(mgr->burnChipID("C05-W0123"), 0);
    EXPECT_EQ(model().efuses(), 0x7B53u);
    // The fuses burned are the set bits of 0x7B53 in rising order. Zero bits need no burning.
    EXPECT_EQ(model().burned(), (std::vector<int>{0, 1, 4, 6, 8, 9, 11, 12, 13, 14}));
    EXPECT_EQ(mgr->readChipID(), "C05-W0123");

    // Malformed or out-of-range texts burn nothing.
    const std::pair<const char*, int> bad[] = {
        {"C05-W012", -1},  {"C05W-0123", -1}, {"C5-W0123", -1},  {"", -1},          {"C05-W01234", -1},
        {"CAB-W0123", -2}, {"C16-W0123", -2}, {"C05-W4096", -2}, {"P05-W0123", -2}, {"@05-W0123", -2},
        {"c05-W0123", -2}, {"C-5-W0123", -2}, {"C05-W-123", -2}, {"C05-W+123", -2}, {"C 5-W0123", -2},
    };
    for (auto [text, code] : bad) {
        model().clearCommands();
        EXPECT_EQ(mgr->burnChipID(text), code) << text;
        EXPECT_TRUE(model().commands().empty()) << text;
    }
    // An address that does not read back stops before the first fuse.
    model().setEfuses(0);
    model().setBadFuseAddress(true);
    EXPECT_EQ(mgr->burnChipID("A01-W0001"), -3);
    EXPECT_EQ(model().efuses(), 0u);
}

TEST_F(Tpx2CmdMgrTest, FailuresArePassedOn)
{
    powerUp();
    std::vector<uint16_t> out(65536);
    board->addFault(Fault{FaultKind::ReadPipe});
    EXPECT_LT(mgr->readCounter(0, out.data(), out.size(), true), 0);
    // One buffer serves as all four outputs, which is enough because just the return code is
    // checked.
    EXPECT_LT(mgr->readCounters(15, out.data(), out.data(), out.data(), out.data(), 65536, true, false), 0);
    board->addFault(Fault{FaultKind::WriteRegister});
    EXPECT_EQ(mgr->setMeasClock(true, 1), -1);
    EXPECT_EQ(mgr->lastMessage(), "Cannot write register (rc = -1)");
    board->addFault(Fault{FaultKind::ReadRegister});
    EXPECT_LT(mgr->readAcqRunning(), 0);
    board->addFault(Fault{FaultKind::WritePipe});
    EXPECT_LT(mgr->setDac(0, 1), 0);
    EXPECT_NE(mgr->lastMessage().find("Cannot send data"), std::string::npos);
    // A short pipe read is a failure, not a frame.
    board->addFault(Fault{FaultKind::ReadPipe, -1, 100});
    EXPECT_LT(mgr->readCounter(0, out.data(), out.size(), true), 0);

    // A missing chip never answers: every read fails (a fresh board: failed reads left
    // their blocks in the output FIFO).
    model().reset();
    powerUp();
    // The chip is taken away after powerUp(), which asserts that its own steps succeed. Reading
    // the chip ID has no error code to return, so it reports failure as an empty text.
    model().setChipPresent(false);
    EXPECT_LT(mgr->readCounter(1, out.data(), out.size(), true), 0);
    Tpx2OMR o;
    EXPECT_LT(mgr->getOMR(o), 0);
    EXPECT_EQ(mgr->readChipID(), "");
    EXPECT_LT(mgr->burnChipID("C05-W0123"), 0);
}

TEST_F(Tpx2CmdMgrTest, FirmwareAndNames)
{
    EXPECT_EQ(mgr->getFirmwareVersion(), "Firmware v 1.2 (31.08.2025)");
    EXPECT_EQ(mgr->setDaskorVersion(1), 0);
    EXPECT_EQ(model().wireIn(1), 1u);
    EXPECT_STREQ(Tpx2CmdMgr::peripheralName(4), "TPX2");
    EXPECT_STREQ(Tpx2CmdMgr::peripheralName(9), "???");
    EXPECT_STREQ(Tpx2CmdMgr::registerName(4, 4), "READDATA");
    EXPECT_STREQ(Tpx2CmdMgr::registerName(4, 6), "");
    EXPECT_STREQ(Tpx2CmdMgr::registerName(5, 0), "???");
    mgr->writeRegister(6, 1, 5, true);
    EXPECT_NE(simtest::readFile(logPath).find("RGIN  [PRF=06, ADR=001, DATA=0005]  (|???|5)"), std::string::npos);
}

} // namespace

namespace {

TEST_F(Tpx2CmdMgrTest, ChunkedExchange)
{
    powerUp();
    std::vector<uint8_t> data(100, 0x55), out(112, 0xEE);
    // The output must hold the whole frame, not just the 100 data bytes: 100 + 10 rounded up to a
    // multiple of 4 is 112.
    EXPECT_EQ(mgr->sendTpx2CommandDataAndReceive(0xC2, data.data(), data.size(), out.data(), 100), -1);
    EXPECT_EQ(mgr->lastMessage(), "Sizeout buffer small (100 < 112)");
    ASSERT_EQ(mgr->sendTpx2CommandDataAndReceive(0xC2, data.data(), data.size(), out.data(), out.size()), 0);
    EXPECT_EQ(model().preamp(), std::vector<uint8_t>(32, 0x55));
    EXPECT_EQ(out[0], 0);   // the echo block of the frame
    // The exchange must leave register 2 at 0 and pin bit 2 (ENIN) high again for the commands
    // that follow.
    EXPECT_EQ(model().reg(kTpx2Reg | 2), 0u);
    EXPECT_EQ(model().pinWord() >> 2 & 1, 1u);
}

} // namespace
