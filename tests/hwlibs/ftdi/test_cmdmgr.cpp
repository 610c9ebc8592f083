// The Brennor-family command manager over the packet board of the chip simulator: exact bytes
// on the bus and their log lines, the receive forms with short, late and failed replies,
// aborts during waits, the SPI transfer to the flash, and header and block kept together
// when several threads send.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "brennorcmdmgr.h"
#include "ftdisim.h"

using ftdisim::Chip;
using ftdisim::PacketBoard;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

class CmdMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ftdisim::reset();
        FtdiDev::mNameToVidPid.clear();
        char tmpl[] = "/tmp/zv_cmdmgrXXXXXX";
        dir = mkdtemp(tmpl);
        logPath = dir + "/dev.log";
        log.reset(new FileLog(logPath, true, false, false, true));
        log->logLevel = LL_DBG;
        chip = std::make_shared<Chip>(0x0403, 0x6010, "Brennor Tammet TSW");
        board = std::make_shared<PacketBoard>();
        chip->setHandler(board);
        ftdisim::plug(chip);
        dev.reset(new FtdiDev("Brennor Tammet TSW", false));
        ASSERT_EQ(dev->openDevice(false, 0), 0);
        mgr.reset(new BrennorCmdMgr(dev.get(), log.get()));
    }
    void TearDown() override
    {
        mgr.reset();
        dev->closeDevice();
        dev.reset();
        log.reset();
        ftdisim::reset();
        unlink(logPath.c_str());
        rmdir(dir.c_str());
    }
    std::string logText()
    {
        std::ifstream file(logPath);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string dir, logPath;
    std::unique_ptr<FileLog> log;
    std::shared_ptr<Chip> chip;
    std::shared_ptr<PacketBoard> board;
    std::unique_ptr<FtdiDev> dev;
    std::unique_ptr<BrennorCmdMgr> mgr;
};

TEST_F(CmdMgrTest, CommandsGoOutAsExactBytesAndLogLines)
{
    ASSERT_EQ(mgr->send(1, 1, 0x00, 0x00, 0x01, 0x25, 0), 0);
    EXPECT_EQ(chip->written(), bytes({0x55, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x25, 0xAA}));
    EXPECT_NE(logText().find("CMD [00|01|01|00_00_01_25]    (___|TPX|PINS|PWR ENIN SHTR OUTEN )"), std::string::npos)
        << logText();

    chip->clearWritten();
    std::vector<unsigned char> block(100000);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(i * 7);
    ASSERT_EQ(mgr->send(4, 0, block.data(), block.size(), 0x06), 0);
    const auto written = chip->written();
    ASSERT_EQ(written.size(), 9 + block.size());
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 9),
              bytes({0x55, 0x07, 0x04, 0x00, 0x00, 0x01, 0x86, 0xA0, 0xAA}));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), written.begin() + 9));
    EXPECT_NE(logText().find("CMD [06|04|00|00_01_86_A0]    (_OA|SPI|DATA|100000)"), std::string::npos);
    EXPECT_NE(logText().find("Sent data:"), std::string::npos);
    ASSERT_EQ(board->commands().size(), 2u);
    EXPECT_EQ(board->commands()[1].block.size(), block.size());

    // An empty block: the header alone, with D and length 0.
    chip->clearWritten();
    ASSERT_EQ(mgr->send(5, 1, nullptr, 0, 0), 0);
    EXPECT_EQ(chip->written(), bytes({0x55, 0x01, 0x05, 0x01, 0, 0, 0, 0, 0xAA}));

    // Raw bytes; nothing at all for an empty block.
    chip->clearWritten();
    const unsigned char raw[2] = {0xDE, 0xAD};
    EXPECT_EQ(mgr->sendRaw(raw, 0), 0);
    EXPECT_TRUE(chip->written().empty());
    EXPECT_EQ(mgr->sendRaw(raw, 2), 0);
    EXPECT_EQ(chip->written(), bytes({0xDE, 0xAD}));
    EXPECT_EQ(board->garbageBytes(), 2u);
}

TEST_F(CmdMgrTest, EchoingBoardSendsEachCommandBackAndSkipsStrayBytes)
{
    board->setEcho(true);
    const unsigned char stray[3] = {0x00, 0x55, 0x12}; // a start byte without its packet
    ASSERT_EQ(mgr->sendRaw(stray, 3), 0);
    unsigned char reply[9];
    ASSERT_EQ(mgr->sendRecv(3, 2, 0xDE, 0xAD, 0xBE, 0xEF, reply, 9, 0x04, 0.5, false), 0);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 9), bytes({0x55, 0x04, 3, 2, 0xDE, 0xAD, 0xBE, 0xEF, 0xAA}));
    EXPECT_EQ(board->garbageBytes(), 3u);
    ASSERT_EQ(board->commands().size(), 1u);
    EXPECT_EQ(board->commands()[0].value(), 0xDEADBEEFu);
}

TEST_F(CmdMgrTest, NamesOfPeripheralsAndCommandsInBothDialects)
{
    struct Case {
        unsigned peripheral, command;
        const char* peripheralName;
        const char* tammet;
        const char* brennor;
    } cases[] = {
        {1, 1, "TPX", "PINS", "PINS"},     {5, 21, "ACQ", "DIV3", "DIV3"}, {5, 6, "ACQ", "CNT1", "CNT1"},
        {5, 16, "ACQ", "CNT1", "CNT1"},    {1, 21, "TPX", "???", ""},      {5, 10, "ACQ", "???", ""},
        {2, 0, "INF", "???", "???"},       {9, 1, "???", "???", "???"},    {0, 0, "???", "???", "???"},
        {7, 1, "???", "???", "???"},       {4, 22, "SPI", "???", "???"},   {6, 2, "RST", "RESET_FIFO", "RESET_FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.peripheral << "/" << c.command);
        EXPECT_STREQ(BrennorCmdMgr::peripheralName(c.peripheral), c.peripheralName);
        EXPECT_STREQ(BrennorCmdMgr::commandName(c.peripheral, c.command, CmdMgrDialect::Tammet), c.tammet);
        EXPECT_STREQ(BrennorCmdMgr::commandName(c.peripheral, c.command, CmdMgrDialect::Brennor), c.brennor);
    }
    EXPECT_EQ(BrennorCmdMgr::pinNames(0x2D), "PWR ENIN M0 SHTR ");
    EXPECT_EQ(BrennorCmdMgr::pinNames(0x3000), "DERAN ");
    EXPECT_EQ(BrennorCmdMgr::flagLetters(7), "DOA");
}

TEST_F(CmdMgrTest, SendFailuresCarryTheTransportsCodeAndText)
{
    ftdisim::Faults failing;
    failing.writeError = -7;
    failing.writeErrorCount = 1;
    chip->setFaults(failing);
    EXPECT_EQ(mgr->send(1, 0, 0, 0, 0, 0, 0), -7);
    EXPECT_EQ(mgr->lastError(), "Sending of command failed. Error: -7 (usb bulk write failed).");
    EXPECT_NE(logText().find("[ERR]: Sending of command failed. Error: -7"), std::string::npos);

    // The block fails after its header went out.
    failing.writeErrorAfter = 1;
    chip->setFaults(failing);
    const unsigned char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(mgr->send(4, 0, data, 4, 0), -7);
    EXPECT_EQ(mgr->lastError(), "Sending of command data failed. Error: -7 (usb bulk write failed).");

    ftdisim::Faults over;
    over.writeOverReport = 5;
    chip->setFaults(over);
    EXPECT_EQ(mgr->sendRaw(data, 4), -1);
    EXPECT_EQ(mgr->lastError(), "Sending data failed. Error: -1 (Device disconnected).");
}

TEST_F(CmdMgrTest, ReceiveRawHandsBackShortCountsAndDrainsAfterAnError)
{
    unsigned char buffer[9];
    size_t length = sizeof buffer;
    board->script(2, 1, bytes({0x55, 1, 2, 3}), 1);
    EXPECT_EQ(mgr->sendRecv(2, 1, 0, 0, 0, 0, buffer, sizeof buffer, 0, 0.05, false, &length), 0);
    EXPECT_EQ(length, 4u); // a short reply is not an error here: the caller sees the count
    EXPECT_EQ(buffer[4], 0);

    board->script(2, 1, bytes({0x55, 1, 2, 3, 4, 5, 6, 7, 0xAA}), 1, 30);
    EXPECT_EQ(mgr->sendRecv(2, 1, 0, 0, 0, 0, buffer, sizeof buffer, 0, 0.5, true, &length), 0);
    EXPECT_EQ(length, 9u);

    // A failed read: its message, the rest of the input discarded.
    ftdisim::Faults failing;
    failing.readError = -4;
    failing.readErrorCount = 1;
    chip->setFaults(failing);
    chip->reply(std::vector<uint8_t>(1000, 0x33));
    length = sizeof buffer;
    EXPECT_EQ(mgr->receiveRaw(buffer, &length, 0.5, false), -4);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(mgr->lastError(), "Could not receive command, error: -4 (usb bulk read failed)");
    EXPECT_EQ(chip->pending(), 0u);

    // The other dialect keeps its own text and leaves the input alone.
    BrennorCmdMgr other(dev.get(), log.get(), CmdMgrDialect::Brennor);
    chip->setFaults(failing);
    chip->reply(std::vector<uint8_t>(10, 0x33));
    length = sizeof buffer;
    EXPECT_EQ(other.receiveRaw(buffer, &length, 0.5, false), -4);
    EXPECT_EQ(other.lastError(), "Could not receive data, error: -4 (usb bulk read failed)");
    EXPECT_EQ(chip->pending(), 10u);

    // receiveRawAll: whatever is there.
    length = sizeof buffer;
    EXPECT_EQ(mgr->receiveRawAll(buffer, &length), 0);
    EXPECT_EQ(length, 9u);
    chip->setFaults(failing);
    length = sizeof buffer;
    EXPECT_EQ(mgr->receiveAllPackets(buffer, &length), -4);
    EXPECT_EQ(length, 0u);
}

TEST_F(CmdMgrTest, WaitForPacketEndsWithThePacketTheDeadlineAnAbortOrAFailedRead)
{
    unsigned char packet[9];
    chip->reply(bytes({0x55, 0, 5, 1, 0, 0, 0, 0, 0xAA}), 50);
    EXPECT_EQ(mgr->waitForPacket(2.0, nullptr, packet, 9, true, true), 0);
    EXPECT_EQ(packet[8], 0xAA);

    // Nothing comes: -1, with the message only when asked.
    EXPECT_EQ(mgr->waitForPacket(0.05, nullptr, packet, 9, false, false), -1);
    EXPECT_EQ(mgr->lastError(), "");
    EXPECT_EQ(mgr->waitForPacket(0.05, nullptr, packet, 9, true, false), -1);
    EXPECT_EQ(mgr->lastError(), "Timeout. Not received packet");

    // Aborted from another thread during a wait without limit.
    std::atomic<bool> abort{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        abort = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mgr->waitForPacket(1e100, &abort, packet, 9, true, true), -2);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Already set: the first short read ends it.
    EXPECT_EQ(mgr->waitForPacket(1e100, &abort, packet, 9, true, false), -2);

    // A board that is gone ends the wait at once, not at the deadline.
    ftdisim::unplug(chip);
    const auto gone = std::chrono::steady_clock::now();
    EXPECT_EQ(mgr->waitForPacket(1e100, nullptr, packet, 9, false, false), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(2));
    EXPECT_EQ(mgr->lastError(), "Error receiving packet: -4 (usb bulk read failed)");
}

TEST_F(CmdMgrTest, ReceiveAllDataUntilTheEndPacket)
{
    const unsigned char end[9] = {0x55, 0, 5, 2, 0, 0, 0, 0, 0xAA};
    std::vector<uint8_t> frame(5009, 0x42);
    std::copy(end, end + 9, frame.begin() + 5000);
    chip->reply(frame, 10);
    std::vector<unsigned char> buffer(10000);
    EXPECT_EQ(mgr->receiveAllDataUntil(buffer.data(), buffer.size(), end, 1.0), int(frame.size()));
    EXPECT_EQ(mgr->receiveAllDataUntil(buffer.data(), buffer.size(), end, 0.02), 0);
    ftdisim::Faults failing;
    failing.readError = -4;
    failing.readErrorCount = 1;
    chip->setFaults(failing);
    EXPECT_EQ(mgr->receiveAllDataUntil(buffer.data(), buffer.size(), end, 1.0), -1);
    EXPECT_EQ(mgr->lastError(), "Timeout. Not received data & frame");
    chip->reply(std::vector<uint8_t>(700000, 1));
    EXPECT_EQ(mgr->getAllRemainingData(false), 0);
    EXPECT_EQ(chip->pending(), 0u);
}

TEST_F(CmdMgrTest, HeaderAndBlockStayTogetherWhenThreadsSendAtOnce)
{
    chip->setRecordWrites(false);
    // Slow writes make a split between header and block likely if it could happen.
    ftdisim::Faults slow;
    slow.writeLimit = 64;
    chip->setFaults(slow);
    constexpr int kThreads = 4, kCommands = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<unsigned char> block(300 + t, uint8_t(t + 1));
            for (int i = 0; i < kCommands; ++i) {
                EXPECT_EQ(mgr->send(4, 0, block.data(), block.size(), 0), 0);
                EXPECT_EQ(mgr->send(1, 2, 0, 0, 0, uint8_t(t), 0), 0);
            }
        });
    for (auto& thread : threads)
        thread.join();
    const auto commands = board->commands();
    EXPECT_EQ(board->garbageBytes(), 0u);
    ASSERT_EQ(commands.size(), size_t(2 * kThreads * kCommands));
    for (const auto& c : commands) {
        if (c.peripheral != 4)
            continue;
        ASSERT_FALSE(c.block.empty());
        const uint8_t t = c.block[0];
        EXPECT_EQ(c.block.size(), size_t(300 + t - 1));
        EXPECT_EQ(std::count(c.block.begin(), c.block.end(), t), long(c.block.size()));
    }
}

// The flash transfer sequence, with the board's flash behind chip select 3.
TEST_F(CmdMgrTest, SpiTransferReadsTheFlashAndAlwaysReleasesIt)
{
    board->flash().load(0x100, bytes({'I', 'B', 'M', 'D', 0, 0, 0, 1}));
    const unsigned char out[12] = {0x03, 0x00, 0x01, 0x00};
    unsigned char in[12] = {};
    size_t received = 0;
    ASSERT_EQ(spiTransfer(mgr.get(), 0x02, 0x03, out, in, sizeof out, &received, 1.0), 0);
    EXPECT_EQ(received, 12u);
    EXPECT_EQ(std::vector<uint8_t>(in + 4, in + 12), bytes({'I', 'B', 'M', 'D', 0, 0, 0, 1}));
    const auto commands = board->commands();
    ASSERT_EQ(commands.size(), 5u);
    const struct {
        uint8_t flags, peripheral, command, d3;
    } expected[] = {{0, 4, 1, 0x02}, {2, 4, 2, 0x03}, {7, 4, 0, 12}, {0, 4, 2, 0x00}, {2, 1, 0, 0x00}};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(commands[i].flags, expected[i].flags);
        EXPECT_EQ(commands[i].peripheral, expected[i].peripheral);
        EXPECT_EQ(commands[i].command, expected[i].command);
        EXPECT_EQ(commands[i].d[3], expected[i].d3);
    }
    EXPECT_EQ(commands[0].d[0], 0x04);
    EXPECT_EQ(board->chipSelect(), 0);

    // A select that fails: its error comes back, no data goes out, the release still does.
    board->clearCommands();
    ftdisim::Faults failing;
    failing.writeError = -7;
    failing.writeErrorAfter = 1;
    failing.writeErrorCount = 1;
    chip->setFaults(failing);
    EXPECT_EQ(spiTransfer(mgr.get(), 0x02, 0x03, out, in, sizeof out, &received, 1.0), -7);
    EXPECT_EQ(received, 0u);
    const auto afterFailure = board->commands();
    ASSERT_EQ(afterFailure.size(), 3u);
    EXPECT_EQ(afterFailure[1].peripheral, 4);
    EXPECT_EQ(afterFailure[1].command, 2);
    EXPECT_EQ(afterFailure[1].d[3], 0);
    EXPECT_EQ(afterFailure[2].peripheral, 1);

    // A short reply: the count to a caller that asks for it, a failure to one that does not.
    chip->setFaults(ftdisim::Faults());
    chip->setHandler(nullptr);
    chip->reply(bytes({0xFF, 0xFF, 0xFF}), 5);
    EXPECT_EQ(spiTransfer(mgr.get(), 0x02, 0x03, out, in, sizeof out, &received, 0.05), 0);
    EXPECT_EQ(received, 3u);
    chip->reply(bytes({0xFF, 0xFF, 0xFF}), 5);
    EXPECT_EQ(spiTransfer(mgr.get(), 0x02, 0x03, out, in, sizeof out, nullptr, 0.05), -1);
    EXPECT_EQ(mgr->lastError(), "SPI reply too short: 3 of 12 bytes");
}

TEST_F(CmdMgrTest, CpuExchangeUsesItsOwnSelect)
{
    const unsigned char request[4] = {1, 2, 3, 4};
    unsigned char reply[4];
    size_t received = 0;
    ASSERT_EQ(mgr->sendReceiveSpiCpu(request, reply, 4, &received), 0);
    EXPECT_EQ(received, 4u);
    const auto commands = board->commands();
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[0].d[3], 0x32);
    EXPECT_EQ(commands[1].d[3], 0x07);
}

} // namespace
