// The command manager as the Brennor boards use it (exact bytes and log lines) and the board
// CPU manager over the simulated board: version, values, parameters, status and set requests.
#include <gtest/gtest.h>

#include <cstring>

#include "brennorboard.h"
#include "brennortest.h"
#include "ftdidev.h"
#include "ftdisim.h"
#include "boardcpu.h"
#include "params/parammgr.h"

using namespace HwBrennor;
using brennortest::contains;

namespace {

// Runs the command manager and the CPU manager against a simulated board behind a simulated FTDI
// chip. A request goes down from the CPU manager through the command manager and the device to the
// chip and its board, and the reply comes back the same way. The tests prepare the board's answers
// or the chip's faults, call a manager, then check the result, the bytes written or the command
// log. The managers work through bare pointers to the layer below, so the fixture builds upwards
// from the chip and takes down in reverse. Board fields are read and changed only under the
// board's lock.
class CpuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ftdisim::reset();
        board = std::make_shared<ftdisim::BrennorBoard>();
        chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Brennor Brennor TLWA X: 7 A");
        chip->setHandler(board);
        // The chip must be on the simulated bus before the open below, which finds it by the same
        // description text.
        ftdisim::plug(chip);
        dev = std::make_unique<FtdiDev>("Brennor Brennor TLWA X: 7 A", false);
        ASSERT_EQ(dev->openDevice(true, 0), 0);
        log = std::make_unique<FileLog>(core.dir + "/cmd.log", true, false, false, true);
        log->logLevel = LL_DBG;
        mgr = std::make_unique<CmdMgr>(dev.get(), log.get(), CmdMgrDialect::Brennor);
        cpu = std::make_unique<IBCpuMgrTpx>(mgr.get());
    }
    void TearDown() override
    {
        // The CPU manager uses the command manager, which uses the device and the log, so they go
        // in that order. The log is left to the fixture's own destruction, when nothing points to
        // it any more.
        cpu.reset();
        mgr.reset();
        dev->closeDevice();
        dev.reset();
        ftdisim::reset();
    }
    std::vector<std::vector<uint8_t>> setRequests()
    {
        // The list is copied while the lock is held, so the caller compares a snapshot that later
        // requests cannot change.
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        return board->cpu.setRequests;
    }

    brennortest::Core core;
    std::shared_ptr<ftdisim::BrennorBoard> board;
    std::shared_ptr<ftdisim::Chip> chip;
    std::unique_ptr<FtdiDev> dev;
    std::unique_ptr<FileLog> log;
    std::unique_ptr<CmdMgr> mgr;
    std::unique_ptr<IBCpuMgrTpx> cpu;
};

} // namespace

TEST_F(CpuTest, CommandsGoOutAsExactBytesWithTheirLogLines)
{
    chip->clearWritten();
    ASSERT_EQ(mgr->send(1, 1, 0x00, 0x00, 0x01, 0x25, 0), 0);
    // On the wire the last argument of send comes second, right after the 0x55 start byte;
    // address, command and the four argument bytes follow, and 0xAA ends the frame.
    EXPECT_EQ(chip->written(), std::vector<uint8_t>({0x55, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x25, 0xAA}));
    std::vector<unsigned char> block(100000, 0x11);
    chip->clearWritten();
    ASSERT_EQ(mgr->send(7, 3, block.data(), block.size(), 0x06), 0);
    const std::vector<uint8_t> written = chip->written();
    ASSERT_EQ(written.size(), 100009u);
    // With a data block the four argument bytes carry its length, high byte first: 100000 is
    // 0x000186A0. The 0x06 passed in goes out as 0x07, with the lowest bit set, while the log line
    // below still shows 06.
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 9),
              std::vector<uint8_t>({0x55, 0x07, 0x07, 0x03, 0x00, 0x01, 0x86, 0xA0, 0xAA}));
    // The log prints the command in hex, so 21 appears as 15. Its text depends on the address too:
    // DIV3 for address 5, an empty field for address 1.
    ASSERT_EQ(mgr->send(5, 21, 0, 0, 0xAB, 0, 0), 0);
    ASSERT_EQ(mgr->send(1, 21, 0, 0, 0, 0, 0), 0);
    const std::string text = core.read("cmd.log");
    EXPECT_TRUE(contains(text, "CMD [00|01|01|00_00_01_25]    (___|TPX|PINS|PWR ENIN SHTR OUTEN )")) << text;
    EXPECT_TRUE(contains(text, "CMD [06|07|03|00_01_86_A0]    (_OA|???|???|100000)")) << text;
    EXPECT_TRUE(contains(text, "CMD [00|05|15|00_00_ab_00]    (___|ACQ|DIV3|)")) << text;
    EXPECT_TRUE(contains(text, "CMD [00|01|15|00_00_00_00]    (___|TPX||)")) << text;
}

TEST_F(CpuTest, ShortAndFailedWritesAndReadsCarryTheirMessages)
{
    ftdisim::Faults f;
    f.writeOverReport = 5;
    chip->setFaults(f);
    EXPECT_NE(mgr->send(1, 1, 0, 0, 0, 0, 0), 0);
    EXPECT_TRUE(contains(mgr->lastError(), "Sending of command failed. Error: ")) << mgr->lastError();
    f = ftdisim::Faults();
    f.writeError = -7;
    // One write is let through before the error, so the command frame succeeds and the data block
    // fails, which gives the message about command data and passes the code -7 on.
    f.writeErrorAfter = 1;
    f.writeErrorCount = 1;
    chip->setFaults(f);
    const unsigned char data[3] = {1, 2, 3};
    EXPECT_EQ(mgr->send(1, 0, data, 3, 0), -7);
    EXPECT_TRUE(contains(mgr->lastError(), "Sending of command data failed. Error: -7")) << mgr->lastError();
    f = ftdisim::Faults();
    f.readError = -9;
    f.readErrorCount = 1;
    chip->setFaults(f);
    chip->reply(data, 3);
    unsigned char in[3] = {};
    // The size goes in as the room in the buffer and comes out as the bytes received, so a failed
    // read has to set it to 0 even though three bytes were queued.
    size_t n = 3;
    EXPECT_EQ(mgr->receiveRaw(in, &n, 0.2, false), -9);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(contains(mgr->lastError(), "Could not receive data, error: -9")) << mgr->lastError();
    chip->setFaults(ftdisim::Faults());

    // A stalled board: the wait ends at its deadline, or at once when the device aborts.
    f.stalled = true;
    chip->setFaults(f);
    std::atomic<bool> abort{false};
    EXPECT_EQ(mgr->waitForPacket(0.3, &abort, in, 3, true, true), -1);
    EXPECT_EQ(mgr->lastError(), "Timeout. Not received packet");
    abort = true;
    // With the abort flag already set the wait must return -2 at once; if the flag were ignored,
    // this call would sit out its 60 seconds.
    EXPECT_EQ(mgr->waitForPacket(60.0, &abort, in, 3, false, true), -2);
}

TEST_F(CpuTest, VersionOnlyBelowTheMarkerByte)
{
    EXPECT_EQ(cpu->getVersion(), "CPU 2.1");
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        // The explicit length keeps all four bytes. Two bytes precede the text in a reply, so the
        // second character, 0x80, is reply byte 3 counted from 0.
        board->cpu.version = std::string("C\x80PU", 4);
    }
    EXPECT_EQ(cpu->getVersion(), "") << "reply byte 3 at 0x80 or above: no version";
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        board->cpu.present = false;
    }
    EXPECT_EQ(cpu->getVersion(), "");
    const std::string text = core.read("cmd.log");
    EXPECT_TRUE(contains(text, "\nCPU Get Version\n")) << text;
}

TEST_F(CpuTest, ValuesAreReadAgainUntilTheirCountMatchesTheNames)
{
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        // Empty fields are dropped, which leaves three names. The first reply has two values and
        // is rejected; the second, without its empty field, has 4, 5 and 6 and is accepted.
        board->cpu.names = "A;;B;C;";
        board->cpu.values = {"1;2", "4;;5;6"};
    }
    const auto pairs = cpu->getValues();
    const std::vector<std::pair<std::string, std::string>> expected = {{"A", "4"}, {"B", "5"}, {"C", "6"}};
    EXPECT_EQ(pairs, expected);
    EXPECT_EQ(cpu->dumpValuesToString(), "A = 4\nB = 5\nC = 6\n");
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        board->cpu.values = {"7"};
        // The counter restarts here so that the 5 checked below covers this one call. One value
        // never matches three names, so all the attempts are used up and only A gets a value.
        board->cpu.valueReplies = 0;
    }
    EXPECT_EQ(cpu->getValues(), (std::vector<std::pair<std::string, std::string>>{{"A", "7"}}))
        << "after five short replies the pairs of the last";
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        EXPECT_EQ(board->cpu.valueReplies, 5);
    }
}

TEST_F(CpuTest, UnterminatedTextsStopAtTheirBlock)
{
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        board->cpu.names = std::string(5000, 'N');
        board->cpu.statusText = std::string(300, 'S');
    }
    const auto pairs = cpu->getValues();
    ASSERT_EQ(cpu->valueNames.size(), 1u);
    // Two leading bytes of a block are not text: a 4096 byte block leaves 4094 characters, a 100
    // byte status block 98, and the 8 byte block below 6.
    EXPECT_EQ(cpu->valueNames[0].size(), 4094u);
    EXPECT_EQ(cpu->getStatusText(), std::string(98, 'S'));
    std::vector<unsigned char> block(8, 'x');
    EXPECT_EQ(IBCpuMgrTpx::replyText(block), "xxxxxx");
}

TEST_F(CpuTest, ParametersFromTheValueTable)
{
    zv::ParamMgr params;
    // The counter is static because the lambda must capture nothing to convert to a plain function
    // pointer.
    static int calls = 0;
    const auto change = [](zv::IParam*, bool, long) -> int {
        ++calls;
        return 0;
    };
    cpu->dumpValuesAndCreateParams(&params, change, 42);
    ASSERT_EQ(params.count(), 4u);
    EXPECT_EQ(params.get("BiasVolt")->flags(), ZV_PAR_READONLY);
    EXPECT_EQ(params.get("*BiasSet")->flags(), 0u);
    EXPECT_EQ(params.get("TempDet")->getString(), "31.0");
    EXPECT_EQ(cpu->valueIndex("*BiasSet"), 3);
    EXPECT_EQ(cpu->valueIndex("Missing"), -1);
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        board->cpu.values = {"11;0.5;32.5;10.0"};
    }
    // Reading a parameter calls the change function as well, so the calls made by the reads above
    // are cleared before the refresh is measured.
    calls = 0;
    cpu->dumpValuesToParams(&params);
    EXPECT_EQ(params.get("BiasVolt")->getString(), "11");
    EXPECT_EQ(calls, 1) << "the refresh writes with the change functions off; only the read above calls";

    zv::ParamMgr fresh;
    cpu->dumpValuesToParams(&fresh);
    EXPECT_EQ(fresh.get("*BiasSet")->flags(), ZV_PAR_READONLY) << "a refresh creates read-only parameters";
}

TEST_F(CpuTest, StatusLatchAndSetRequests)
{
    EXPECT_EQ(cpu->getStatus(), 0);
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        board->cpu.status = 4;
    }
    EXPECT_EQ(cpu->getStatus(), 4);
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        board->cpu.status = 0;
    }
    EXPECT_EQ(cpu->getStatus(), 0);
    EXPECT_TRUE(cpu->overTemperature) << "the latch stays";

    // A set request is 0x80, an index and four value bytes. Floats go high byte first, so 1.5
    // becomes 3F C0 00 00; power on, power off and temperature reset use indexes 3, 4 and 0 with a
    // zero value.
    cpu->setValue(2, 1.5f);
    cpu->setPower(true);
    cpu->setPower(false);
    cpu->resetTemperature();
    const std::vector<std::vector<uint8_t>> expected = {{0x80, 0x02, 0x3F, 0xC0, 0x00, 0x00},
                                                        {0x80, 3, 0, 0, 0, 0},
                                                        {0x80, 4, 0, 0, 0, 0},
                                                        {0x80, 0, 0, 0, 0, 0}};
    EXPECT_EQ(setRequests(), expected);
}

TEST_F(CpuTest, StalledOrShortRepliesGiveNothing)
{
    ftdisim::Faults f;
    f.stalled = true;
    chip->setFaults(f);
    EXPECT_EQ(cpu->getStatus(), -1) << "no status made of missing bytes";
    EXPECT_EQ(cpu->getVersion(), "");
    EXPECT_TRUE(cpu->getValues().empty());
    EXPECT_TRUE(cpu->valueNames.empty()) << "the names are read again next time";
    chip->setFaults(ftdisim::Faults());
    // Anything still queued from the stalled requests is dropped, so that the next read starts
    // with its own answer.
    chip->clearReplies();
    EXPECT_EQ(cpu->getValues().size(), 4u) << "once the board answers again";
}
