// The Medipix3 command manager and operation mode register: packet bytes, the firmware's
// names in the log, byte-count logging, the exact-length packet receive, the drain after a
// failed reply read, and the register's default frame.
#include "mpx3fixture.h"

#include "filelog.h"
#include "mpx3cmdmgr.h"

using namespace mpx3test;
using HwTammet::Mpx3CmdMgr;

namespace {

class Mpx3CmdMgrTest : public BoardFixture {
protected:
    void SetUp() override
    {
        BoardFixture::SetUp();
        // A chip without a board: what the host writes is only recorded.
        chip->setHandler(nullptr);
        logPath = dir + "/dev.log";
        log.reset(new FileLog(logPath, true, false, false, true));
        log->logLevel = LL_DBG;
        dev.reset(new FtdiDev(kName, false));
        // If the open fails, the test body is skipped but TearDown still runs, with dev set and
        // mgr still empty.
        ASSERT_EQ(dev->openDevice(false, 0), 0);
        mgr.reset(new Mpx3CmdMgr(dev.get(), log.get()));
    }
    void TearDown() override
    {
        // The manager holds raw pointers to the device and the log, so it has to go before both.
        // The log goes before the base class deletes the folder it writes to.
        mgr.reset();
        dev->closeDevice();
        dev.reset();
        log.reset();
        BoardFixture::TearDown();
    }
    std::string logText() { return readFile(logPath); }

    std::string logPath;
    std::unique_ptr<FileLog> log;
    std::unique_ptr<FtdiDev> dev;
    std::unique_ptr<Mpx3CmdMgr> mgr;
};

TEST_F(Mpx3CmdMgrTest, PinsCommandLogsTheNamesOfTheSetPins)
{
    ASSERT_EQ(mgr->send(1, 1, 0, 0, 0x01, 0x25, 0), 0);
    // A command is nine bytes: 0x55, flags, peripheral, command, four data bytes and 0xAA. The
    // last argument of send() is the flags byte, which travels second.
    EXPECT_EQ(chip->written(), bytes({0x55, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x25, 0xAA}));
    const std::string text = logText();
    // The pin word is 0x0125, bits 0, 2, 5 and 8, which the log names PWR, ENIN, SHTR and OUTEN.
    EXPECT_NE(text.find("CMD [00|01|01|00_00_01_25]    (___|MPX|PINS|PWR ENIN SHTR OUTEN )"), std::string::npos)
        << text;
}

TEST_F(Mpx3CmdMgrTest, OtherCommandsLogAnEmptyFourthText)
{
    ASSERT_EQ(mgr->send(4, 1, 0x20, 0, 0, 5, 0), 0);
    ASSERT_EQ(mgr->send(5, 6, 0, 0, 0x09, 0xC4, 2), 0);
    const std::string text = logText();
    EXPECT_NE(text.find("CMD [00|04|01|20_00_00_05]    (___|SPI|SET|)"), std::string::npos) << text;
    // The first log text shows flag bits 2, 1 and 0 as D, O and A. Flags 2 give _O_ here, and
    // flags 5 give D_A in the data block test.
    EXPECT_NE(text.find("CMD [02|05|06|00_00_09_C4]    (_O_|ACQ|CNT1|)"), std::string::npos) << text;
}

TEST(Mpx3CmdMgrNames, PeripheralAndCommandNames)
{
    struct Case {
        unsigned peripheral, command;
        const char* peripheralName;
        const char* commandName;
    } cases[] = {
        {0, 0, "???", "???"},     {1, 2, "MPX", "START"},  {1, 5, "MPX", ""},      {2, 0, "INF", "???"},
        {2, 1, "INF", "INFO"},    {3, 4, "CLK", "STOP"},   {4, 3, "SPI", "SEND"},  {5, 7, "ACQ", "DIV1"},
        {5, 11, "ACQ", "DIV3"},   {5, 0, "ACQ", "???"},    {6, 2, "RST", "RESET_FIFO"}, {6, 0, "RST", "???"},
        {7, 1, "???", "???"},     {9, 1, "???", "???"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(Mpx3CmdMgr::peripheralName(c.peripheral), c.peripheralName) << c.peripheral;
        EXPECT_STREQ(Mpx3CmdMgr::commandName(c.peripheral, c.command), c.commandName)
            << c.peripheral << "/" << c.command;
    }
    // The word has thirteen bits set but eight names come back: a bit without a name adds nothing.
    EXPECT_EQ(Mpx3CmdMgr::pinNames(0x1FFF), "PWR RST ENIN FCLR CRW SHTR TP OUTEN ");
}

TEST_F(Mpx3CmdMgrTest, DataBlockIsLoggedByItsByteCountOnly)
{
    // The leading 0xA0 followed by zeros is a pattern that would show as "a0 00 00" if the block
    // were dumped, and the last check looks for exactly that.
    const uint8_t block[40] = {0xA0};
    ASSERT_EQ(mgr->send(1, 255, block, sizeof block, 5), 0);
    const std::vector<uint8_t> w = chip->written();
    ASSERT_EQ(w.size(), 49u);
    // With a block, the four data bytes carry its length: 40 is 0x28. Nine command bytes and 40
    // block bytes make the 49 written.
    EXPECT_EQ(std::vector<uint8_t>(w.begin(), w.begin() + 9), bytes({0x55, 0x05, 0x01, 0xFF, 0, 0, 0, 40, 0xAA}));
    const std::string text = logText();
    EXPECT_NE(text.find("CMD [05|01|FF|00_00_00_28]    (D_A|MPX|???|40)"), std::string::npos) << text;
    EXPECT_NE(text.find("Sent data:"), std::string::npos) << text;
    EXPECT_NE(text.find("   Bytes: 40"), std::string::npos) << text;
    EXPECT_EQ(text.find("a0 00 00"), std::string::npos) << text;
}

TEST_F(Mpx3CmdMgrTest, ReceivePacketsTakesWhatCameAndDumpsIt)
{
    chip->reply(bytes({0x12, 0x34}));
    uint8_t buffer[6] = {};
    // Starts at a value the call cannot produce, so an untouched count would show.
    size_t received = 99;
    // Running out of time with 2 of 6 bytes is still success, so a caller has to look at the
    // received count.
    EXPECT_EQ(mgr->receivePackets(buffer, 6, 0.2, &received), 0);
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(buffer[0], 0x12);
    EXPECT_EQ(buffer[1], 0x34);
    const std::string text = logText();
    EXPECT_NE(text.find("Received Tpx3 packets:"), std::string::npos) << text;
    EXPECT_NE(text.find("12 34"), std::string::npos) << text;
}

TEST_F(Mpx3CmdMgrTest, FailedReplyReadIsReportedAndPendingInputDrained)
{
    ftdisim::Faults f;
    f.readError = -7;
    // One read fails and the following ones work, so the drain after the failure can take bytes.
    f.readErrorCount = 1;
    chip->setFaults(f);
    // More than the drain can take: five reads of 10000 leave at least 10000 of the 60000 bytes
    // pending.
    chip->reply(std::vector<uint8_t>(60000, 0x11));
    uint8_t buffer[16] = {};
    size_t length = sizeof buffer;
    EXPECT_EQ(mgr->receiveRaw(buffer, &length, 0.5), -7);
    // The length goes in as the room in the buffer and comes out as the bytes received, zero after
    // a failure.
    EXPECT_EQ(length, 0u);
    EXPECT_NE(mgr->lastError().find("Could not receive command, error: -7"), std::string::npos);
    // Five reads of at most 10000 bytes: a board that keeps sending cannot hold the caller.
    EXPECT_LT(chip->pending(), 60000u);
    EXPECT_GE(chip->pending(), 10000u);
}

TEST_F(Mpx3CmdMgrTest, SendRecvReceivesExactlyTheLengthAskedFor)
{
    chip->reply(bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    uint8_t buffer[8] = {};
    size_t received = 0;
    EXPECT_EQ(mgr->sendRecv(2, 1, 0, 0, 0, 0, buffer, 5, 2, 0.5, &received), 0);
    // Eight bytes wait and five are asked for. The sixth buffer byte stays zero and three bytes
    // remain pending for the next read.
    EXPECT_EQ(received, 5u);
    EXPECT_EQ(buffer[4], 5);
    EXPECT_EQ(buffer[5], 0);
    EXPECT_EQ(chip->pending(), 3u);
}

TEST_F(Mpx3CmdMgrTest, FailedSendIsReportedWithItsCode)
{
    ftdisim::Faults f;
    f.writeError = -4;
    f.writeErrorCount = 1;
    chip->setFaults(f);
    EXPECT_LT(mgr->send(1, 1, 0, 0, 0, 0, 0), 0);
    EXPECT_NE(mgr->lastError().find("Sending of command failed."), std::string::npos) << mgr->lastError();
}

// ---- the operation mode register ----------------------------------------------------------------

TEST(TammetOmr, DefaultFrame)
{
    HwTammet::OMR omr;
    uint8_t frame[10];
    omr.bytes(frame);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 10), bytes({0x30, 0x00, 0x08, 0x20, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}));
}

TEST(TammetOmr, ModeSevenPacksLikeTheSharedDefault)
{
    HwTammet::OMR omr;
    // The operation mode fills the top three bits of the third byte, so 7 turns the default 0x08
    // into 0xE8. The global register type starts in that mode, and both must then pack to the same
    // ten bytes.
    omr.operationMode = 7;
    ::OMR shared;
    uint8_t mine[10], theirs[10];
    omr.bytes(mine);
    shared.bytes(theirs);
    EXPECT_EQ(std::vector<uint8_t>(mine, mine + 10), std::vector<uint8_t>(theirs, theirs + 10));
}

} // namespace
