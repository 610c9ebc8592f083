// The Timepix3 packet transport and chip manager over the simulated Tammet Timepix3 board:
// exact bytes of each kind of command and their log lines, the bring-up, registers, DACs,
// timer, pixel configuration, CTPR, matrix readout and its conversion, ADC, temperature and
// bias, and answers that are wrong, short, missing or cut off.
#include "tpx3fixture.h"

#include <cstring>
#include <random>

#include "tpx3cmdmgr.h"
#include "tpx3mgr.h"
#include "tpx3packet.h"

using namespace tpx3test;
using HwTammet::Tpx3CmdMgr;
using HwTammet::Tpx3Mgr;

namespace {

// ---- the packet transport ---------------------------------------------------------------------

class Tpx3CmdMgrTest : public BoardFixture {
protected:
    void SetUp() override
    {
        BoardFixture::SetUp();
        // A chip without a board: what the host writes is only recorded.
        chip->setHandler(nullptr);
        // Only the device is opened, with no board behind it, so the bytes the chip records are
        // the manager's own and no bring-up traffic mixes in.
        dev.reset(new FtdiDev(kName, false));
        ASSERT_EQ(dev->openDevice(false, 0), 0);
        mgr.reset(new Tpx3CmdMgr(dev.get(), log.get(), nullptr, false));
    }
    void TearDown() override
    {
        // The manager holds a bare pointer to the device (dev.get()), so it is destroyed before
        // the device is closed and freed.
        mgr.reset();
        dev->closeDevice();
        dev.reset();
        BoardFixture::TearDown();
    }
    std::unique_ptr<FtdiDev> dev;
    std::unique_ptr<Tpx3CmdMgr> mgr;
};

TEST_F(Tpx3CmdMgrTest, Tpx3PacketIsOneBoardCommandWithItsTenByteBlock)
{
    // The four values after the flags word land in the block as header 0x20 and payload 01 1E. The
    // block is 00, AA, four zero bytes, 20, 01, 1E, 00: ten bytes, hence the 0x0A in the command's
    // length field.
    ASSERT_EQ(mgr->sendTpx3Packet(0, 0x20, 0, 0x01, 0x1E), 0);
    EXPECT_EQ(chip->written(), bytes({0x55, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0A, 0xAA, 0x00, 0xAA, 0x00, 0x00,
                                      0x00, 0x00, 0x20, 0x01, 0x1E, 0x00}));
    const std::string text = logText();
    // The log shows flags 02 while the wire carries 03: bit 0, which marks a command with a data
    // block, is set on the wire but left out of this line.
    EXPECT_NE(text.find("CMD [02|01|00|00_00_00_0A]    (_O_|TPX|TPX3|10)"), std::string::npos) << text;
    // The payload appears twice, as hex 01_1E and as decimal bytes 1_30.
    EXPECT_NE(text.find("    [AA|00_00_00_00|20|01_1E] (PLL SET_CFG | 1_30)"), std::string::npos) << text;
    // No generic command line besides the two packet lines.
    size_t lines = 0;
    // The search restarts one character after each match, so it counts every "CMD [" in the log.
    // The second packet line starts with spaces and "[AA" and is not counted.
    for (size_t at = text.find("CMD ["); at != std::string::npos; at = text.find("CMD [", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);
}

TEST_F(Tpx3CmdMgrTest, CommandsAndTheirLogLines)
{
    struct Case {
        uint8_t periphery, command, a0, a1, a2, a3, flags;
        const char* line;
    } cases[] = {
        {1, 1, 0, 0, 0x01, 0x02, 0, "CMD [00|01|01|00_00_01_02]    (___|TPX|SETPINS|ENIN PWRON )"},
        {1, 1, 0, 0x01, 0x00, 0x40, 0, "CMD [00|01|01|00_01_00_40]    (___|TPX|SETPINS|65600)"},
        {5, 1, 0, 0, 0, 0, 2, "CMD [02|05|01|00_00_00_00]    (_O_|INFO|INFO|0)"},
        {2, 3, 0, 0, 0, 7, 6, "CMD [06|02|03|00_00_00_07]    (_OC|ACQ|START|7)"},
        {2, 5, 0, 0, 0, 1, 0, "CMD [00|02|05|00_00_00_01]    (___|ACQ||1)"},
        {4, 12, 0, 0, 0, 0, 0, "CMD [00|04|0C|00_00_00_00]    (___|RST|???|0)"},
        {7, 1, 0, 0, 0, 0, 0, "CMD [00|07|01|00_00_00_00]    (___|???|???|0)"},
    };
    for (const Case& c : cases) {
        // The recorded bytes are dropped before each case, so the comparison below sees exactly
        // one command and also catches any extra write.
        chip->clearWritten();
        ASSERT_EQ(mgr->send(c.periphery, c.command, c.a0, c.a1, c.a2, c.a3, c.flags), 0);
        EXPECT_EQ(chip->written(), bytes({0x55, c.flags, c.periphery, c.command, c.a0, c.a1, c.a2, c.a3, 0xAA}));
        EXPECT_NE(logText().find(c.line), std::string::npos) << c.line;
    }
}

TEST_F(Tpx3CmdMgrTest, DataFramesRawBytesAndEmptyCases)
{
    // A data frame with an empty payload is 8 bytes inside its command.
    ASSERT_EQ(mgr->sendT3feed(0, 0xB5, nullptr, 0), 0);
    // Header 0xB5 goes out as 0xB0, with its low four bits cleared.
    EXPECT_EQ(chip->written(), bytes({0x55, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x08, 0xAA, 0x00, 0xAA, 0x00, 0x00,
                                      0x00, 0x00, 0xB0, 0x00}));
    // Here the log prints the D flag, and its last field is the payload length 0, not the block
    // length 8.
    EXPECT_NE(logText().find("(DO_|TPX|TPX3|0)"), std::string::npos);
    chip->clearWritten();
    const uint8_t payload[3] = {1, 2, 3};
    ASSERT_EQ(mgr->sendT3feed(0, 0x80, payload, 3), 0);
    // Three payload bytes make the block 8 + 3 = 11 bytes, hence 0x0B. The closing zero byte stays
    // last, after the payload.
    EXPECT_EQ(chip->written(), bytes({0x55, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0B, 0xAA, 0x00, 0xAA, 0x00, 0x00,
                                      0x00, 0x00, 0x80, 1, 2, 3, 0x00}));
    chip->clearWritten();
    // A raw send adds no frame, so a length of 0 must succeed without writing anything, even
    // though the pointer is valid.
    EXPECT_EQ(mgr->sendRaw("abc", 0), 0);
    EXPECT_TRUE(chip->written().empty());
    EXPECT_EQ(mgr->sendRaw("abc", 3), 0);
    EXPECT_EQ(chip->written(), bytes({'a', 'b', 'c'}));
}

TEST_F(Tpx3CmdMgrTest, ShortMissingAndFailedReplies)
{
    // Four of six bytes: no failure here; the caller sees the count.
    chip->reply(bytes({0x71, 0x40, 0, 0}));
    uint8_t buffer[16] = {};
    // Starts at a value no reply here can give, so a count that was never stored would show.
    size_t received = 99;
    EXPECT_EQ(mgr->receivePackets(buffer, 6, 0.2, &received), 0);
    EXPECT_EQ(received, 4u);
    // Nothing at all.
    EXPECT_EQ(mgr->receivePackets(buffer, 6, 0.1, &received), -1);
    EXPECT_NE(mgr->lastError().find("No response to command received"), std::string::npos);
    // The length goes in as the room in the buffer and comes out as the bytes received, so it has
    // to be set again before each call. Unlike receivePackets, a silent chip is no error here: the
    // result is 0 with length 0.
    size_t length = sizeof buffer;
    EXPECT_EQ(mgr->receiveAllPackets(buffer, &length, 0.1), 0);
    EXPECT_EQ(length, 0u);
    // A read error of the transport is returned, with the text.
    ftdisim::Faults faults;
    faults.readError = -7;
    // The fault has to outlast one read, because both receive functions below are expected to fail
    // on it.
    faults.readErrorCount = -1;
    chip->setFaults(faults);
    chip->reply(bytes({1, 2, 3}));
    // The reply bytes are already waiting, so this failure comes from the read error and not from
    // silence, and the message differs from the one for a missing answer.
    EXPECT_LT(mgr->receivePackets(buffer, 6, 0.1), 0);
    EXPECT_NE(mgr->lastError().find("Could not receive data"), std::string::npos);
    length = sizeof buffer;
    EXPECT_LT(mgr->receiveAllPackets(buffer, &length, 0.1), 0);
    EXPECT_EQ(length, 0u);
}

TEST_F(Tpx3CmdMgrTest, FailedWritesAreReportedNotReturnedAsSuccess)
{
    ftdisim::Faults faults;
    faults.writeError = -4;
    faults.writeErrorCount = 1;
    chip->setFaults(faults);
    // The transport's own code comes back unchanged, so a caller can tell -4 from -5.
    EXPECT_EQ(mgr->send(1, 1, 0, 0, 0, 0, 0), -4);
    EXPECT_NE(mgr->lastError().find("Sending of command failed"), std::string::npos);
    faults.writeError = -5;
    // One write is let through before the fault. A command with a block is sent as two writes,
    // header first, so the header passes and the data fails, which selects the other message.
    faults.writeErrorAfter = 1;
    faults.writeErrorCount = 1;
    chip->setFaults(faults);
    const uint8_t block[4] = {1, 2, 3, 4};
    EXPECT_EQ(mgr->send(1, 0, block, 4, 0), -5);
    EXPECT_NE(mgr->lastError().find("Sending of command data failed"), std::string::npos);
}

TEST(Tpx3CmdMgrNames, TransportLogBesideTheDeviceLog)
{
    char tmpl[] = "/tmp/zv_tpx3tlXXXXXX";
    const std::string dir = mkdtemp(tmpl);
    {
        // The inner scope ends the manager and then the log before the directory is deleted. The
        // manager gets no device: its constructor only has to create the transport log, whose name
        // is the device log's name with ".ftdi.log" added.
        FileLog log(dir + "/d.log", true, false, false, true);
        Tpx3CmdMgr mgr(nullptr, &log, nullptr, true);
        EXPECT_EQ(access((dir + "/d.log.ftdi.log").c_str(), F_OK), 0);
    }
    std::system(("rm -rf " + dir).c_str());
    EXPECT_EQ(Tpx3CmdMgr::tpx3CommandText(0x40, 10), "TIMER T0SYNC");
    EXPECT_EQ(Tpx3CmdMgr::tpx3CommandText(0xA0, 0), "??? ???");
    // 0x702 is 0x002 + 0x100 + 0x200 + 0x400. Names come in order from the lowest bit, each
    // followed by a space, the last one too.
    EXPECT_EQ(Tpx3CmdMgr::pinNames(0x702), "ENIN PWRON DSER_EN CLKOUT ");
}

// ---- the chip manager -------------------------------------------------------------------------

class Tpx3MgrTest : public BoardFixture {
protected:
    void SetUp() override
    {
        BoardFixture::SetUp();
        mgr.reset(new Tpx3Mgr(log.get(), kName));
    }
    void TearDown() override
    {
        // Runs for every test, including those that closed the device themselves or never opened
        // it, so closeDevice must accept being called in both states.
        mgr->closeDevice();
        mgr.reset();
        BoardFixture::TearDown();
    }
    // Returns void because ASSERT_EQ leaves the enclosing function with a plain return. The
    // channel count is set before initDevice, since bring-up turns it into pin bits.
    void init(uint8_t channels = 3)
    {
        mgr->dataChannelCount = channels;
        ASSERT_EQ(mgr->initDevice(), 0) << mgr->getLastError();
    }
    std::unique_ptr<Tpx3Mgr> mgr;
};

TEST_F(Tpx3MgrTest, BringUpOverTheBoard)
{
    init(2);
    EXPECT_EQ(mgr->firmwareVersion, "Firmware 3.1");
    EXPECT_EQ(mgr->chipId, "A02-W0005");
    EXPECT_EQ(board->pllWord, 0x011E);
    EXPECT_EQ(board->outputWord, 0x7C03);
    // The last pin word: channels 0 and 1, DSER_EN, CLKOUT, PWRON, PWRPLS and ENIN.
    EXPECT_EQ(board->pins, 0x00030000u | 0x700u | 0x10u | 0x02u);
    // The clock-out announcement went out once, with the command that raised CLKOUT.
    int announced = 0;
    // Looks at the SETPINS commands (periphery 1, command 1) that carry flag 4, the one logged as
    // C. Their pin word must already contain CLKOUT, 0x400.
    for (const auto& c : board->commands())
        if (c.peripheral == 1 && c.command == 1 && (c.flags & 4)) {
            ++announced;
            EXPECT_TRUE(c.value() & 0x400);
        }
    EXPECT_EQ(announced, 1);
    EXPECT_NE(logText().find("Firmware version: Firmware 3.1"), std::string::npos);
    EXPECT_EQ(mgr->closeDevice(), 0);
    EXPECT_FALSE(mgr->isOpen());
}

TEST_F(Tpx3MgrTest, OpenFailureAndSilentBoard)
{
    ftdisim::Faults faults;
    faults.openError = -3;
    chip->setFaults(faults);
    EXPECT_NE(mgr->initDevice(), 0);
    EXPECT_NE(mgr->getLastError().find("Cannot open device"), std::string::npos);
    // The same manager is used again, so a failed open must leave it in a state from which
    // initDevice can be called once more.
    faults.openError = 0;
    chip->setFaults(faults);
    // The device now opens, but the board has no firmware text to give. Bring-up must stop with -1
    // instead of going on without a version.
    board->firmware.clear();
    EXPECT_EQ(mgr->initDevice(), -1);
}

TEST_F(Tpx3MgrTest, RegistersDacsAndTimer)
{
    init();
    // 300 is 0x12C and needs more than one byte, so a lost or swapped high byte would show in both
    // the write and the read-back.
    ASSERT_EQ(mgr->setDac(5, 300), 0);
    EXPECT_EQ(board->dacs[5], 300);
    uint16_t value = 0;
    ASSERT_EQ(mgr->readDac(5, &value), 0);
    EXPECT_EQ(value, 300);
    HwTammet::Tpx3GenCfg gen;
    gen.opMode = 2;
    gen.grayCnt = 1;
    gen.seltoaclk = 1;
    ASSERT_EQ(mgr->setGenCfg(gen), 0);
    // Whole words are compared, so a field put in the wrong bit position fails here even if
    // reading and writing agree with each other.
    EXPECT_EQ(board->genWord, gen.word());
    HwTammet::Tpx3GenCfg back;
    ASSERT_EQ(mgr->readGenCfg(&back), 0);
    EXPECT_EQ(back.word(), gen.word());
    HwTammet::Tpx3PllCfg pll;
    ASSERT_EQ(mgr->readPllCfg(&pll), 0);
    // This is what bring-up leaves in the chip. The matrix readout test relies on it when it takes
    // its column shifts from row 4 of LUT_COLSHIFTS.
    EXPECT_EQ(pll.PhShiftNum, 4);
    HwTammet::Tpx3PwrPulsing pp;
    pp.v2 = 5;
    pp.flag = 1;
    ASSERT_EQ(mgr->setPwrPulsingCfg(pp), 0);
    HwTammet::Tpx3PwrPulsing ppBack;
    ASSERT_EQ(mgr->readPwrPulsingCfg(&ppBack), 0);
    EXPECT_EQ(ppBack.word(), pp.word());
    // Phase with period and the pulse number are written by two commands but read back by one
    // call, so neither write may disturb the other.
    ASSERT_EQ(mgr->setTpPhasePeriod(3, 200), 0);
    ASSERT_EQ(mgr->setTpNumber(1234), 0);
    uint8_t phase = 0, period = 0;
    uint16_t number = 0;
    ASSERT_EQ(mgr->readTpCfg(&phase, &period, &number), 0);
    EXPECT_EQ(phase, 3);
    EXPECT_EQ(period, 200);
    EXPECT_EQ(number, 1234);
    ASSERT_EQ(mgr->setTimer(1.0), 0);
    // The timer counts in steps of 25 ns: 1.0 s / 25 ns = 40000000.
    EXPECT_EQ(board->timer, 40000000u);
    double seconds = 0;
    ASSERT_EQ(mgr->getTimer(&seconds), 0);
    EXPECT_NEAR(seconds, 1.0, 1e-9);
    ASSERT_EQ(mgr->senseDac(28), 0);
    EXPECT_EQ(board->sensedDac, 28);
}

TEST_F(Tpx3MgrTest, ChipAnswersThatAreNotCommandEnds)
{
    init();
    // A good answer to resetTimer starts with 71 40: a command end, then the header it belongs to.
    // The cases spoil one thing each: another header (30), another upper half of the first byte (6
    // for 7), another lower half (2 for 1), and a length of 4 instead of 6. The message has to
    // name the reason and show the bytes.
    struct Case {
        std::vector<uint8_t> reply;
        const char* message;
    } cases[] = {
        {bytes({0x71, 0x30, 0, 0, 0, 0}), "command end to different perifery) (71 30 00 00 00 00)"},
        {bytes({0x61, 0x40, 0, 0, 0, 0}), "invalid perifery) (61 40 00 00 00 00)"},
        {bytes({0x72, 0x40, 0, 0, 0, 0}), "not command end) (72 40 00 00 00 00)"},
        {bytes({0x71, 0x40, 0, 0}), "4 of 6 bytes"},
    };
    // Answered wrongly twice: the command fails with what came the second time.
    for (const Case& c : cases) {
        // Two spoiled answers are needed because the manager sends the command a second time after
        // the first one. With one, the call would succeed, as the next loop shows.
        board->overrideAnswer(0x40, c.reply, 2);
        EXPECT_EQ(mgr->resetTimer(), -1) << c.message;
        EXPECT_NE(mgr->getLastError().find(c.message), std::string::npos) << mgr->getLastError();
        mgr->resetOutFifo();
    }
    // Answered wrongly once: the pipe is emptied, the command sent once more and answered.
    for (const Case& c : cases) {
        // Forgets the commands of earlier cases, so the count below covers this call alone: the
        // first send and its one repeat.
        board->clearCommands();
        board->overrideAnswer(0x40, c.reply, 1);
        EXPECT_EQ(mgr->resetTimer(), 0) << c.message << ": " << mgr->getLastError();
        size_t sent = 0;
        for (const auto& p : board->commands())
            sent += p.peripheral == 1 && p.command == 0;
        EXPECT_EQ(sent, 2u) << c.message;
        // Nothing may stay in the pipe, or the next command would read old bytes as its answer.
        EXPECT_EQ(chip->pending(), 0u);
    }
    // No answer at all.
    ftdisim::Faults faults;
    faults.dropReplies = 1;
    chip->setFaults(faults);
    EXPECT_EQ(mgr->setTimerT0Sync(), -1);
    EXPECT_NE(mgr->getLastError().find("No response to command received"), std::string::npos);
    // A read without its data reply is refused, and the value is left alone.
    board->overrideAnswer(0x00, bytes({0x71, 0x00, 0, 0, 0, 0}), 2);
    uint16_t value = 77;
    EXPECT_EQ(mgr->readDac(1, &value), -1);
    EXPECT_EQ(value, 77);
}

TEST_F(Tpx3MgrTest, ChipIdTexts)
{
    // Read as one 32-bit word, 0x00000521 gives column letter A from the lowest four bits (1), row
    // 02 from the next four (2) and wafer 5 from the bits above.
    EXPECT_EQ(Tpx3Mgr::chipIdText(0x00, 0x00, 0x05, 0x21), "A02-W0005");
    EXPECT_EQ(Tpx3Mgr::chipIdText(0x00, 0x10, 0x05, 0x21), "@02-W0005");
    EXPECT_EQ(Tpx3Mgr::chipIdText(0x01, 0x20, 0x05, 0x21), "A04-W0005");
    EXPECT_EQ(Tpx3Mgr::chipIdText(0x00, 0xF0, 0x05, 0x21), "A02-W0003");
    // Extension letters beyond one byte (192 and more) are no character and never cut the text.
    EXPECT_EQ(Tpx3Mgr::chipIdText(0x30, 0x10, 0x05, 0x21), "?02-W0005");
    EXPECT_EQ(Tpx3Mgr::chipIdText(0xFF, 0xD0, 0x05, 0x21), "?02-W0005");
}

TEST_F(Tpx3MgrTest, DecodingTables)
{
    // The index is the Gray code sent by the chip and the entry its plain number: code 3 (binary
    // 11) is 2, and code 4 (binary 100) is 7.
    const uint16_t toa[8] = {0, 1, 3, 2, 7, 6, 4, 5};
    // Indexed by counter state, not by count. State 0 holds 0 in the table itself, while a matrix
    // readout reports 1023 for it.
    const uint16_t tot[8] = {0, 77, 78, 154, 79, 231, 155, 10};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(tpx3::LUT_TOA[size_t(i)], toa[i]);
        EXPECT_EQ(tpx3::LUT_TOT[size_t(i)], tot[i]);
    }
    const uint16_t itot[4] = {0, 12869, 12870, 9355};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(HwTammet::tpx3tables::itot()[i], itot[i]);
    // Neighbouring columns 2n and 2n+1 share one shift. Columns 2 and 3 have 15, the value the
    // readout and decoder tests use.
    const uint8_t shifts[6] = {0, 0, 15, 15, 14, 14};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(tpx3::LUT_COLSHIFTS[4][size_t(i)], shifts[i]);
}

TEST_F(Tpx3MgrTest, PixelConfigurationStreamAndRoundTrip)
{
    std::vector<uint8_t> cfg(65536, 0), stream(Tpx3Mgr::kPixCfgStreamBytes);
    // Column 0, rows 252-255 come first: row 255 in the top six bits.
    cfg[255 * 256] = 0x3F;
    cfg[252 * 256] = 0x01;
    Tpx3Mgr::pixCfgToBuffer(cfg.data(), stream.data());
    EXPECT_EQ(stream[0], 0xFC);
    EXPECT_EQ(stream[1], 0x00);
    EXPECT_EQ(stream[2], 0x01);

    init();
    std::mt19937 random(5);
    for (auto& c : cfg)
        c = uint8_t(random() & 0x3F);
    ASSERT_EQ(mgr->setPixCfg(cfg.data(), cfg.size()), 0);
    EXPECT_EQ(board->pixCfg, cfg);
    // Filled with 0xC0 because the chip has only six bits per pixel. Bits 6 and 7 are expected to
    // be still set after the read, with the configuration below them.
    std::vector<uint8_t> back(65536, 0xC0);
    ASSERT_EQ(mgr->readPixCfg(back.data(), back.size()), 0);
    for (size_t i = 0; i < cfg.size(); ++i)
        ASSERT_EQ(back[i], uint8_t(cfg[i] | 0xC0)) << i;
    // Four commands with their column masks.
    int loads = 0;
    for (const auto& c : board->tpx3Commands)
        loads += c.header == 0x80;
    EXPECT_EQ(loads, 4);
    // A size below the 65536 pixels is refused with -1005; readMatrix uses the same code.
    EXPECT_EQ(mgr->setPixCfg(cfg.data(), 100), -1005);
    // A read-back cut short is not a configuration.
    board->matrixPacketLimit = 1000;
    EXPECT_EQ(mgr->readPixCfg(back.data(), back.size()), -1);
}

TEST_F(Tpx3MgrTest, MatrixReadoutAndConversion)
{
    init();
    using ftdisim::Tpx3Board;
    // Pixel (column 2, row 1): ToA 100, ToT 12, FToA 3; pixel (0, 0): ToT state 0.
    board->matrix[1 * 256 + 2] = Tpx3Board::grayCode(100) | uint64_t(Tpx3Board::totState(12)) << 14 | 3ull << 24;
    board->matrix[0] = Tpx3Board::grayCode(7) | 0ull << 14 | 1ull << 24;
    std::vector<uint64_t> frame(65536, 0xDEAD);
    ASSERT_EQ(mgr->readMatrix(frame.data(), frame.size(), nullptr, nullptr), 0);
    EXPECT_EQ(board->lastMatrixPayload.size(), 32u);
    EXPECT_EQ(board->lastMatrixPayload[17], 0x40);
    // The shift of column 2 is 15, so the expected FToA is (3 + 15) & 0x1F = 18.
    const uint32_t shift = tpx3::LUT_COLSHIFTS[4][2];
    EXPECT_EQ(frame[1 * 256 + 2], uint64_t(100) | uint64_t(12) << 14 | uint64_t((3 + shift) & 0x1F) << 24);
    EXPECT_EQ((frame[0] >> 14) & 0x3FF, 1023u);
    // Pixel 5 was never set on the board. Its ToT state is therefore 0, and it reads 1023 like
    // pixel 0.
    EXPECT_EQ(frame[5] >> 14 & 0x3FF, 1023u);

    // Event-counting mode: a raw ToA of 0 reads 0x3FFF, a raw FToA of 0 reads 15.
    HwTammet::Tpx3GenCfg gen = mgr->genCfg;
    gen.opMode = 2;
    ASSERT_EQ(mgr->setGenCfg(gen), 0);
    board->matrix[9] = 0;
    ASSERT_EQ(mgr->readMatrix(frame.data(), frame.size(), nullptr, nullptr), 0);
    EXPECT_EQ(frame[9] & 0x3FFF, 0x3FFFu);
    EXPECT_EQ((frame[9] >> 24) & 0x1F, 15u);

    // A readout without its end is no frame.
    board->matrixPacketLimit = 30000;
    EXPECT_EQ(mgr->readMatrix(frame.data(), frame.size(), nullptr, nullptr), -1);
    EXPECT_NE(mgr->getLastError().find("readout end"), std::string::npos);
    // -1 lifts the limit, and the reset follows so that the remains of the broken readout are not
    // left for later commands.
    board->matrixPacketLimit = -1;
    mgr->resetOutFifo();
    EXPECT_EQ(mgr->readMatrix(frame.data(), 10, nullptr, nullptr), -1005);
    // A send that fails is returned.
    ftdisim::unplug(chip);
    EXPECT_LT(mgr->readMatrix(frame.data(), frame.size(), nullptr, nullptr), 0);
}

TEST(Tpx3MgrConversion, VectorAndPortableFormsAgree)
{
    std::mt19937 random(11);
    // Whole packets with random fields, some with headers that are no pixel, and a length
    // that is not a whole number of vector rounds.
    std::vector<uint8_t> data(6 * 5003);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(random());
    // About nine packets in ten get a header of 0xA or 0xB; the others keep a random one. The low
    // five bits stay random, so the addresses still spread over the matrix.
    for (size_t i = 0; i < data.size(); i += 6)
        if (random() % 10)
            data[i] = uint8_t(0xA0 | (data[i] & 0x1F));
    // The same packets crowded: each round of eight packets onto four pixels of its own, so
    // that most rounds hold several packets for one pixel (the later one's value stays).
    std::vector<uint8_t> crowded = data;
    for (size_t i = 0; i < crowded.size(); i += 6) {
        // 48 bytes are eight packets of six bytes, one round of the vector form.
        const unsigned round = unsigned(i / 48);
        const unsigned pick = unsigned(random()) % 4;
        // Each round gets its own block of two columns by two rows, and pick chooses the pixel in
        // it. Round 130 has columns 4 and 5 (260 % 256) and rows 2 and 3 (260 / 256 * 2).
        const unsigned column = (round * 2) % 256 + (pick & 1);
        const unsigned row = (round * 2) / 256 * 2 + (pick >> 1);
        // The address in a packet is the double column (7 bits), the group of four rows (6 bits)
        // and the pixel among those eight (3 bits).
        const unsigned dc = column >> 1, sp = row >> 2, pix = (column & 1) << 2 | (row & 3);
        // Only the 16 address bits are replaced; the header nibble and the time fields keep their
        // random values. For column 10, row 20, both dc and sp are 5 and pix is 0, so the second
        // byte is 0xA2 and the third starts with 0x8.
        crowded[i] = uint8_t((crowded[i] & 0xF0) | dc >> 3);
        crowded[i + 1] = uint8_t((dc & 7) << 5 | sp >> 1);
        crowded[i + 2] = uint8_t((sp & 1) << 7 | pix << 4 | (crowded[i + 2] & 0x0F));
    }
    // The conversion works from the manager's public settings and the given bytes alone, so
    // neither a log nor an open device is needed.
    Tpx3Mgr mgr(nullptr, "x");
    for (const std::vector<uint8_t>* stream : {&data, &crowded})
    for (unsigned shiftNum = 0; shiftNum < 8; ++shiftNum)
        for (int correct = 0; correct < 2; ++correct)
            for (int div = 0; div < 2; ++div)
                for (int mode : {0, 2}) {
                    mgr.pllCfg.PhShiftNum = uint8_t(shiftNum);
                    mgr.pllCfg.PhShiftDiv = uint8_t(div);
                    mgr.correctColShift = correct != 0;
                    mgr.genCfg.opMode = uint8_t(mode);
                    mgr.rawShutterStart = uint32_t(random());
                    // Both frames start with the same filling, so a pixel that one form writes and
                    // the other leaves alone makes them differ.
                    std::vector<uint64_t> fast(65536, 7), portable(65536, 7);
                    HwTammet::forcePortableConversion(false);
                    mgr.convDataToFrame(stream->data(), stream->size(), fast.data());
                    HwTammet::forcePortableConversion(true);
                    mgr.convDataToFrame(stream->data(), stream->size(), portable.data());
                    // The switch belongs to the whole process, not to this manager. It is put back
                    // before the ASSERT, so a failure here does not leave later tests on the
                    // portable form.
                    HwTammet::forcePortableConversion(false);
                    ASSERT_EQ(fast, portable) << (stream == &crowded) << shiftNum << correct << div << mode;
                }
}

TEST(Tpx3MgrConversion, LaterPacketForOnePixelWinsInBothForms)
{
    // One round of eight packets (and the bytes the vector form reads beyond): packets 2 and
    // 4 both address pixel (10, 20), each other packet pixel (1, 1).
    auto packet = [](unsigned column, unsigned row, unsigned toaCode, unsigned totCode, unsigned ftoa) {
        const unsigned pix = (column & 1) << 2 | (row & 3);
        const uint64_t w = uint64_t(0xB) << 44 | uint64_t(column >> 1) << 37 | uint64_t(row >> 2) << 31 |
                           uint64_t(pix) << 28 | uint64_t(toaCode) << 14 | uint64_t(totCode) << 4 | ftoa;
        std::vector<uint8_t> b(6);
        for (int i = 0; i < 6; ++i)
            b[size_t(i)] = uint8_t(w >> (40 - 8 * i));
        return b;
    };
    std::vector<uint8_t> data;
    for (int k = 0; k < 8; ++k) {
        // Packets 2 and 4 differ in ToA, ToT and FToA, so a result mixed from both would also be
        // noticed.
        const std::vector<uint8_t> b = k == 2 ? packet(10, 20, 1, 7, 1) : k == 4 ? packet(10, 20, 3, 9, 2)
                                                                                 : packet(1, 1, 0, 5, 0);
        data.insert(data.end(), b.begin(), b.end());
    }
    // The conversion is given these zero bytes as data too: 56 bytes are nine whole packets and
    // two bytes. The ninth has header 0, which is no pixel.
    data.resize(data.size() + 8, 0);
    Tpx3Mgr mgr(nullptr, "x");
    // With column shift, clock division and shutter start out of play, the frame holds the
    // packet's own fields and can be written down by hand.
    mgr.pllCfg.PhShiftDiv = 0;
    mgr.correctColShift = false;
    mgr.genCfg.opMode = 0;
    mgr.rawShutterStart = 0;
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable" : "vector");
        std::vector<uint64_t> frame(65536, 0);
        HwTammet::forcePortableConversion(portable);
        mgr.convDataToFrame(data.data(), data.size(), frame.data());
        HwTammet::forcePortableConversion(false);
        // Packet 4: ToA Gray code 3 is 2, raw ToT 9, FToA 2.
        EXPECT_EQ(frame[20 * 256 + 10], uint64_t(2) | uint64_t(9) << 14 | uint64_t(2) << 24);
    }
}

TEST(Tpx3MgrConversion, PixelConfigurationPackingFormsAgree)
{
    std::mt19937 random(12);
    // Bits 6 and 7 are not the chip's and must not leak into the stream.
    std::vector<uint8_t> cfg(65536);
    for (auto& c : cfg)
        c = uint8_t(random());
    // The two fillings are each other's bitwise complement, so a byte that either form forgets to
    // write cannot compare equal by chance.
    std::vector<uint8_t> fast(Tpx3Mgr::kPixCfgStreamBytes, 0x55), portable(Tpx3Mgr::kPixCfgStreamBytes, 0xAA);
    HwTammet::forcePortableConversion(false);
    Tpx3Mgr::pixCfgToBuffer(cfg.data(), fast.data());
    HwTammet::forcePortableConversion(true);
    Tpx3Mgr::pixCfgToBuffer(cfg.data(), portable.data());
    HwTammet::forcePortableConversion(false);
    EXPECT_EQ(fast, portable);
}

TEST_F(Tpx3MgrTest, TestPulseColumnRegister)
{
    init();
    // 37 is odd, so the 32 bytes are all different and a swapped or shifted byte shows. None of
    // them is 0xFF, the filling of the read buffer below, so a byte left unread shows too.
    uint8_t ctpr[32];
    for (int i = 0; i < 32; ++i)
        ctpr[i] = uint8_t(i * 37 + 1);
    ASSERT_EQ(mgr->setCTPR(ctpr), 0);
    EXPECT_EQ(0, std::memcmp(board->ctpr, ctpr, 32));
    uint8_t back[32];
    std::memset(back, 0xFF, sizeof back);
    ASSERT_EQ(mgr->readCTPR(back), 0);
    EXPECT_EQ(0, std::memcmp(back, ctpr, 32));
}

TEST_F(Tpx3MgrTest, AnalogBiasAndTemperature)
{
    init();
    // The code falls as the voltage rises: 100 V gives 21 and 200 V gives 1. Near zero it stops at
    // 255, the largest a byte can hold, which is why 0 V and 1 V share a code.
    struct Case {
        double volts;
        uint8_t code;
    } cases[] = {{200, 1}, {0, 255}, {1, 255}, {100, 21}};
    for (const Case& c : cases) {
        board->biasCodes.clear();
        ASSERT_EQ(mgr->setBias(c.volts), 0);
        ASSERT_EQ(board->biasCodes.size(), 1u);
        EXPECT_EQ(board->biasCodes[0], c.code) << c.volts;
    }
    double degrees = 0;
    ASSERT_EQ(mgr->readTemperature(&degrees), 0);
    // With the board's default readings the voltage difference is zero, which leaves just the
    // constant 88.75.
    EXPECT_NEAR(degrees, 88.75, 1e-9);
    board->adcRaw29 = 2048 + 100;
    ASSERT_EQ(mgr->readTemperature(&degrees), 0);
    // A reading 100 counts above the reference is 100 / 4095 * 2.5 = 0.061 V. Times -607.3 that is
    // about -37.1, so the result is near 51.7 degrees.
    EXPECT_NEAR(degrees, 100 / 4095.0 * 2.5 * -607.3 + 88.75, 1e-9);
    double volts = 0;
    ASSERT_EQ(mgr->setupADC(5, false, false), 0);
    ASSERT_EQ(mgr->readADC(1, 3, &volts), 0);
    // The reading set above, 2148, is still in place: 2148 / 4095 * 2.5 is about 1.311 V.
    EXPECT_NEAR(volts, board->adcRaw29 / 4095.0 * 2.5, 1e-12);
    // The ADC's two bytes cut to one: no value built from the missing byte.
    board->adcReplyBytes = 1;
    volts = -5;
    EXPECT_NE(mgr->readADC(1, 3, &volts), 0);
    EXPECT_EQ(volts, -5);
}

TEST_F(Tpx3MgrTest, ShutterWithAndWithoutWaiting)
{
    init();
    // Without waiting the start is the last command and no time is known.
    board->clearCommands();
    ASSERT_EQ(mgr->openShutterForTime(0.01, false, true, false), 0);
    auto commands = board->commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().peripheral, 2);
    EXPECT_EQ(commands.back().command, 3);
    EXPECT_EQ(commands.back().d[3], 0x02);
    // The shutter counts in steps of 12.5 ns: 0.01 s is 800000 ticks.
    EXPECT_EQ(board->shutterTicks, 800000u);
    // The shutter was started without waiting, so it is stopped before the next start.
    mgr->abortAcq();
    // Waiting: the board's answer ends the wait; the shutter times are read.
    ASSERT_EQ(mgr->openShutterForTime(0.02, true, false, false), 0);
    EXPECT_EQ(board->acqStarts.back(), 0x01);
    EXPECT_NEAR(mgr->lastAcqTime(), 0.02, 1e-6);
    EXPECT_EQ(mgr->rawShutterStart, uint32_t(board->shutterStart));
    // A board that never answers: the wait ends after time + 1 s and the shutter is stopped.
    board->shutterAnswer = false;
    // Taken just before the call because earlier steps, such as the abort above, may already have
    // counted as stops.
    const int stops = board->acqStops;
    // Running out of time still returns 0; the extra stop is the visible sign that the wait ended
    // without the board's answer.
    ASSERT_EQ(mgr->openShutterForTime(0.01, true, false, false), 0);
    EXPECT_EQ(board->acqStops, stops + 1);
    // The trigger settings.
    ASSERT_EQ(mgr->setTriggerSettings(2, true), 0);
    // The trigger mode 2 sits in the low bits and the true flag adds 4, giving 6.
    EXPECT_EQ(board->triggerSettings, 6);
}

TEST_F(Tpx3MgrTest, RawDataAndListing)
{
    init();
    const uint8_t data[4] = {0x40, 0x00, 0x00, 0x00};
    board->clearCommands();
    ASSERT_EQ(mgr->sendTpx3RawData(data, 4, 1.0), 0);
    bool found = false;
    // Picks packet commands that carry a block (flag 1). The four raw bytes arrive with one zero
    // byte in front and one behind, six in all, and without the AA and address bytes of a normal
    // packet.
    for (const auto& c : board->commands())
        if (c.peripheral == 1 && c.command == 0 && (c.flags & 1))
            found = c.block == bytes({0, 0x40, 0, 0, 0, 0});
    EXPECT_TRUE(found);
    const auto names = Tpx3Mgr::listConnectedDevices();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], kName);
    EXPECT_EQ(Tpx3Mgr::getFirstConnectedDevice(), kName);
}

} // namespace
