// The Timepix USB 3 command manager on a simulated board: pin words, output size and time-out
// registers, the firmware text, the FIFO drain, failed and short transfers, and the log lines.
#include "flashimage.h"
#include "fpdev.h"
#include "mpx2cmdmgr.h"
#include "mpx2flash.h"
#include "okfrontpanel.h"
#include "params/parammgr.h"
#include "simboards.h"
#include "typedvalues.h"

#include <cmath>
#include <cstring>

using HwVessa::Mpx2CmdMgr;
using HwVessa::TpxPins;
using okfpsim::Fault;
using okfpsim::FaultKind;
using okfpsim::Registry;
using simtest::RecordingModel;

namespace {

// A board, an opened FPDev and a manager on top of it. The manager is given plain pointers to dev
// and log, so both must outlive it.
class CmdMgrTest : public simtest::SimBoards {
protected:
    // Called by each test itself, since the board differs. Without withLog the manager gets a null
    // log. A failed open ends just this helper, as ASSERT returns from the function it stands in,
    // and leaves mgr unset.
    void open(okfpsim::BoardSpec s = spec("B1"), bool withLog = false)
    {
        board = addBoard(s);
        ASSERT_EQ(dev.open(s.serial, bitfile.c_str()), 0) << dev.mLastError;
        if (withLog) {
            logPath = dir + "/vessatpx_0042.log";
            log = std::make_unique<FileLog>(logPath, true, false, false, true);
            log->logLevel = LL_DBG;
        }
        mgr = std::make_unique<Mpx2CmdMgr>(&dev, log.get());
    }
    void TearDown() override
    {
        // The manager goes first, while the device it points to is still open; the base class
        // cleans up last.
        mgr.reset();
        dev.close();
        simtest::SimBoards::TearDown();
    }
    RecordingModel& model() { return board->modelAs<RecordingModel>(); }
    std::string logText() { return simtest::readFile(logPath); }

    std::shared_ptr<okfpsim::Board> board;
    FPDev dev;
    std::unique_ptr<FileLog> log;
    std::string logPath;
    // Declared last and so destroyed first, before log and dev.
    std::unique_ptr<Mpx2CmdMgr> mgr;
};

TEST_F(CmdMgrTest, PinWords)
{
    open();
    // The first pin operation sends the word of the construction states.
    mgr->setTpxPower(false);
    // Bit 0, the power, is clear in 0xA4; switching it on makes 0xA5 and leaves the other bits
    // alone.
    EXPECT_EQ(model().pinWord(), 0x000100A4u);
    mgr->setTpxPower(true);
    EXPECT_EQ(model().pinWord(), 0x000100A5u);

    mgr->setTpxParallelMode(true);
    // Parallel mode sets bits 17 and 6 and clears bit 16, the serial enable.
    uint32_t w = model().pinWord();
    EXPECT_TRUE(w & (1u << 17));
    EXPECT_TRUE(w & (1u << 6));
    EXPECT_FALSE(w & (1u << 16));
    // pin() numbers the pins without the gap in the word: pin 9 is bit 16 and pin 10 is bit 17.
    EXPECT_TRUE(model().pin(10));
    EXPECT_FALSE(model().pin(9));
    mgr->setTpxParallelMode(false);
    EXPECT_EQ(model().pinWord(), 0x000100A5u);

    struct Case {
        const char* name;
        std::function<void()> op;
        uint32_t word;
    };
    // The rows build on each other, so their order matters. 0xA7 has bit 1 set because the reset
    // is released, 0xA3 clears bit 2 because enable-in is active low, and 0xAB adds bit 3, M0.
    // Measurement has bits 3 and 4 set, read matrix has both clear, and negative polarity clears
    // bit 7.
    const Case cases[] = {
        {"reset active", [&] { mgr->setTpxReset(true); }, 0x000100A5},
        {"reset released", [&] { mgr->setTpxReset(false); }, 0x000100A7},
        {"enable in", [&] { mgr->setTpxEnableIn(true); }, 0x000100A3},
        {"set DACs", [&] { mgr->setTpxModeSetDacs(); }, 0x000100AB},
        {"write matrix", [&] { mgr->setTpxModeWriteMatrix(); }, 0x000100B3},
        {"measurement", [&] { mgr->setTpxModeMeasurement(); }, 0x000100BB},
        {"read matrix", [&] { mgr->setTpxModeReadMatrix(); }, 0x000100A3},
        {"M0 M1", [&] { mgr->setTpxM0M1(false, true); }, 0x000100B3},
        {"negative", [&] { mgr->setTpxPolarityPositive(false); }, 0x00010033},
        {"test pulses", [&] { mgr->setTpxEnableTp(true); }, 0x00010133},
    };
    for (const Case& c : cases) {
        c.op();
        // The first check reads the word on the board, the second the record the manager keeps;
        // they must agree after each operation.
        EXPECT_EQ(model().pinWord(), c.word) << c.name;
        EXPECT_EQ(mgr->pins().word(), c.word) << c.name;
    }
    // sendPins sends another record without changing the kept one.
    TpxPins other;
    // A default record holds the construction states, so with the power off its word is again the
    // first one of this test.
    other.pwr = false;
    mgr->sendPins(&other);
    EXPECT_EQ(model().pinWord(), 0x000100A4u);
    EXPECT_EQ(mgr->pins().word(), 0x00010133u);
}

TEST_F(CmdMgrTest, OutputSizeAndTimeoutRegisters)
{
    open();
    mgr->setOutputDataSize(131088);
    // The register counts 32-bit words: 131088 / 4 = 32772.
    EXPECT_EQ(model().outputWords(), 32772u);
    mgr->setOutputDataSize(131091);
    EXPECT_EQ(model().outputWords(), 32772u) << "the remainder of a size that is not whole words is lost";

    // 32 bits of 100.8 MHz ticks last about 42.6 s: longer times saturate.
    struct Case {
        double seconds;
        uint32_t ticks;
    };
    // 42.6 s are 4294080000 ticks, just below the limit of 4294967295; 42.7 s would be 4304160000
    // and saturate. Converting an out-of-range double to an integer is undefined in C++, so huge,
    // infinite, negative and NAN inputs have rows of their own, the last two ending as 0.
    for (const Case& c : {Case{1.0, 100800000u}, Case{0.5, 50400000u}, Case{42.6, 4294080000u},
                          Case{42.7, 0xFFFFFFFFu}, Case{1000.0, 0xFFFFFFFFu}, Case{1e300, 0xFFFFFFFFu},
                          Case{INFINITY, 0xFFFFFFFFu}, Case{0.0, 0u}, Case{-1.0, 0u}, Case{NAN, 0u}}) {
        EXPECT_EQ(mgr->setOutputTimeout(c.seconds), 0) << c.seconds;
        EXPECT_EQ(model().outputTimeout(), c.ticks) << c.seconds;
        EXPECT_EQ(mgr->outputTimeout(), long(c.ticks)) << c.seconds;
    }
}

TEST_F(CmdMgrTest, FirmwareVersionText)
{
    okfpsim::BoardSpec s = spec("B1");
    s.firmwareWord = 0x12310825;
    open(s);
    // The hex digits are read as text: 12 becomes 1.2, then 31, 08 and 25 give the day, the month
    // and the year 2025.
    EXPECT_EQ(mgr->getFirmwareVersion(), "Firmware v 1.2 (31.08.2025)");
    // A read of 0 keeps the text.
    model().setWireOut(0x20, 0);
    EXPECT_EQ(mgr->getFirmwareVersion(), "Firmware v 1.2 (31.08.2025)");
    // The version digits may go beyond 9, so A1 prints as A.1.
    model().setWireOut(0x20, 0xA1010199);
    EXPECT_EQ(mgr->getFirmwareVersion(), "Firmware v A.1 (01.01.2099)");
    dev.close();
    EXPECT_EQ(mgr->getFirmwareVersion(), "Firmware v A.1 (01.01.2099)") << "no board keeps the text";
}

TEST_F(CmdMgrTest, FreshManagerHasNoFirmwareText)
{
    open();
    EXPECT_EQ(mgr->getFirmwareVersion(), "");
}

TEST_F(CmdMgrTest, DrainReadsWholeBlocks)
{
    open();
    struct Case {
        size_t words;
        std::vector<size_t> reads;
    };
    // A word is 4 bytes and a read is rounded up to blocks of 1024: 25 words are 100 bytes and one
    // block, 750 are 3000 bytes and a single read of 3072. 256 words fill one block exactly with
    // no second read, and an empty FIFO causes none.
    for (const Case& c : {Case{25, {1024}}, Case{750, {3072}}, Case{256, {1024}}, Case{0, {}}}) {
        model().outLengths.clear();
        model().pushOutputWords(c.words, 0x5A);
        EXPECT_EQ(mgr->readRemainingData(), 0) << c.words;
        EXPECT_EQ(model().outLengths, c.reads) << c.words;
        EXPECT_EQ(model().outputBytes(), 0u) << c.words;
        // For 0 words the register is compared with itself, which leaves open what a drain of an
        // empty FIFO does to it.
        EXPECT_EQ(model().outputWords(), c.words ? 0u : model().outputWords()) << "PIPEOUT SIZE = 0 while draining";
    }
}

// A FIFO count that never goes down: the drain gives up instead of reading for ever, and a
// huge count allocates no more than one chunk per read.
TEST_F(CmdMgrTest, DrainOfAFifoThatNeverEmptiesEnds)
{
    open();
    // 25 words round up to 1024 bytes per read, so the limit on the number of reads ends the
    // drain: 1024 reads of 1024 bytes are the 1048576 in the text.
    model().setStuckFifoWords(25);
    EXPECT_EQ(mgr->readRemainingData(), -1);
    EXPECT_EQ(model().outLengths.size(), size_t(Mpx2CmdMgr::kMaxDrainReads));
    EXPECT_EQ(mgr->lastError(), "Output FIFO does not empty (1048576 bytes read in 1024 reads)");

    model().outLengths.clear();
    // This many words are almost 16 GiB, a byte count that does not fit 32 bits. Each read is held
    // to kMaxDrainChunk, and together they come to exactly kMaxDrainTotal.
    model().setStuckFifoWords(0xFFFFFFFF);
    EXPECT_EQ(mgr->readRemainingData(), -1);
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(model().outLengths.empty());
    for (size_t n : model().outLengths)
        EXPECT_EQ(n, Mpx2CmdMgr::kMaxDrainChunk);
    EXPECT_EQ(model().outLengths.size() * Mpx2CmdMgr::kMaxDrainChunk, Mpx2CmdMgr::kMaxDrainTotal);
}

TEST_F(CmdMgrTest, DrainStopsOnAFailedReceive)
{
    okfpsim::BoardSpec s = spec("B1");
    s.faults.push_back({FaultKind::ReadPipe, OKFP_TIMEOUT});
    open(s);
    model().pushOutputWords(25, 1);
    // The code of the receive is returned as it is, not turned into the -1 of a FIFO that does not
    // empty.
    EXPECT_EQ(mgr->readRemainingData(), OKFP_TIMEOUT);
    EXPECT_EQ(mgr->lastError(), "Cannot receive data (rc = -2)");
}

TEST_F(CmdMgrTest, DrainAfterAFailedCountReadReturnsZero)
{
    okfpsim::BoardSpec s = spec("B1");
    s.faults.push_back({FaultKind::ReadRegister, -1});
    open(s);
    model().pushOutputWords(25, 1);
    // A failed count read is taken as 0 bytes waiting, so the drain returns success without
    // touching the pipe, and lastError is where the failure shows.
    EXPECT_EQ(mgr->readRemainingData(), 0);
    EXPECT_EQ(mgr->lastError(), "Could not receive register (rc = -1)");
    EXPECT_TRUE(model().outLengths.empty());
}

TEST_F(CmdMgrTest, FifoQueries)
{
    okfpsim::BoardSpec s = spec("B1");
    Fault f{FaultKind::ReadRegister, -1};
    // Two register reads pass, those of the first inOutputFifo and of outputDataSent, and the
    // third fails. The successful receive in between reads no register, or this count would be
    // off.
    f.after = 2;
    s.faults.push_back(f);
    open(s);
    model().pushOutputWords(10, 0);
    EXPECT_EQ(mgr->inOutputFifo(), 40);
    std::vector<uint8_t> buf(1024);
    // 40 bytes are announced, but the receive below takes a whole block of 1024.
    mgr->setOutputDataSize(40);
    ASSERT_EQ(mgr->receiveData(buf.data(), 1024, 1024), 0);
    // The board counts whole blocks as sent.
    EXPECT_EQ(mgr->outputDataSent(), 1024);
    // A failed read is 0 bytes, not a negative count.
    EXPECT_EQ(mgr->inOutputFifo(), 0);
    EXPECT_EQ(mgr->lastError(), "Could not receive register (rc = -1)");
    // The fault is used up by now and the FIFO is empty, so this 0 is a real value; a failed
    // readRegister gives -1.
    EXPECT_EQ(mgr->readRegister(2, 1), 0);
}

TEST_F(CmdMgrTest, SendDataWritesTheSizeThenWholeBlocks)
{
    open();
    std::vector<uint8_t> data(1500, 0x11);
    // The pipe moves 2048 bytes, yet the result is the 1500 asked for, unlike that of
    // FPDev::writePipe.
    EXPECT_EQ(mgr->sendData(data.data(), data.size()), 1500);
    EXPECT_EQ(model().inLengths, std::vector<size_t>{2048});
    EXPECT_EQ(model().lastPipeIn(), data) << "the board takes PIPEIN SIZE bytes of the blocks";
}

// Short, zero and failed transfers are failures with the pipe's count or code in the text.
TEST_F(CmdMgrTest, FailedAndShortTransfers)
{
    struct Case {
        const char* name;
        Fault fault;
        bool send;
        int result;
        const char* text;
    };
    // Builds a fault in which the kit reports n bytes moved instead of an error code.
    auto count = [](FaultKind k, long long n) {
        Fault f{k};
        f.count = n;
        return f;
    };
    // A wrong count becomes -1 while the text keeps the count itself; negative codes come back
    // unchanged, as the -2 of the size register shows. A send of 1500 bytes pipes 2048, so a count
    // of 1024 is short.
    const Case cases[] = {
        {"short send", count(FaultKind::WritePipe, 1024), true, -1, "Cannot send data (rc = 1024)"},
        {"zero send", count(FaultKind::WritePipe, 0), true, -1, "Cannot send data (rc = 0)"},
        {"failed send", {FaultKind::WritePipe, -1}, true, -1, "Cannot send data (rc = -1)"},
        {"size not written", {FaultKind::WriteRegister, -2}, true, -2, "Cannot send data (rc = -2)"},
        {"short receive", count(FaultKind::ReadPipe, 1024), false, -1, "Cannot receive data (rc = 1024)"},
        {"zero receive", count(FaultKind::ReadPipe, 0), false, -1, "Cannot receive data (rc = 0)"},
        {"time-out", {FaultKind::ReadPipe, OKFP_TIMEOUT}, false, OKFP_TIMEOUT, "Cannot receive data (rc = -2)"},
    };
    for (const Case& c : cases) {
        // open() runs again for each row, so the old manager and handle go before the registry
        // drops their board.
        mgr.reset();
        dev.close();
        Registry::instance().clear();
        okfpsim::BoardSpec s = spec("B1");
        s.faults.push_back(c.fault);
        open(s, true);
        // 4096 bytes wait for a receive of 2048, so a failure comes from the fault and not from an
        // empty FIFO.
        model().pushOutputWords(1024, 0);
        std::vector<uint8_t> buf(2048);
        int rc = c.send ? mgr->sendData(buf.data(), 1500) : mgr->receiveData(buf.data(), 2048, 1024);
        EXPECT_EQ(rc, c.result) << c.name;
        EXPECT_EQ(mgr->lastError(), c.text) << c.name;
        std::string text = logText();
        EXPECT_NE(text.find(std::string("[ERR]: ") + c.text), std::string::npos) << c.name;
        if (!c.send) {
            // A failed receive reads the FIFO and sent counts for the log.
            EXPECT_NE(text.find("RGOUT [02 | 01 |"), std::string::npos) << c.name;
            EXPECT_NE(text.find("RGOUT [02 | 00 |"), std::string::npos) << c.name;
        }
    }
}

TEST_F(CmdMgrTest, WithoutABoardCodesPassThrough)
{
    open();
    dev.close();
    std::vector<uint8_t> buf(1024);
    EXPECT_EQ(mgr->writeRegister(6, 1, 0), -105);
    // Unlike the write, the read does not pass on the -105 of the device but gives -1.
    EXPECT_EQ(mgr->readRegister(6, 0), -1);
    EXPECT_EQ(mgr->sendData(buf.data(), 10), -105);
    EXPECT_EQ(mgr->receiveData(buf.data(), 1024, 1024), -105);
    EXPECT_EQ(mgr->lastError(), "Cannot receive data (rc = -105)");
    // The count cannot be read, which again is taken as 0 bytes and so gives no error result.
    EXPECT_EQ(mgr->readRemainingData(), 0);
    EXPECT_EQ(mgr->resetDevice(), -105);
    EXPECT_EQ(mgr->setOutputTimeout(1.0), -105);
}

TEST_F(CmdMgrTest, LogLines)
{
    open(spec("B1"), true);
    // The log shows peripheral, register and value in hex, then the names and the value in
    // decimal: register 18 appears as 12 and the value 14 as 0000000E.
    mgr->writeRegister(6, 18, 14);
    // Peripheral 7 has an empty name and its register none at all, hence the question marks in the
    // expected line.
    mgr->writeRegister(7, 3, 1);
    // The address on the board has the peripheral in its top byte and the register below: 6 and 0
    // make 0x06000000.
    model().setReg(0x06000000, 12);
    EXPECT_EQ(mgr->readRegister(6, 0), 12);
    mgr->switchDataPerif(Mpx2CmdMgr::PERIF_TPXPAR, true);
    mgr->switchDataPerif(Mpx2CmdMgr::PERIF_TPXSER, false);
    mgr->setTpxPower(false);
    mgr->setTpxModeSetDacs();
    mgr->setTpxM0M1(true, true);
    // Prints the kept record pin by pin. 0x100BC is the 0x100AC of the DAC mode with bit 4, M1,
    // added by the call before.
    mgr->logPins(&mgr->pins());
    mgr->setOutputDataSize(131088);
    std::vector<uint8_t> data(4, 0x41);
    mgr->sendData(data.data(), data.size());
    // The level picks the prefix, here MSG, and the text becomes lastError even though it is not
    // logged as an error.
    mgr->logError(-7, LL_MSG, "Cannot %s (%d)", "work", 3);

    const char* lines[] = {
        "[DBG]: RGIN  [06 | 12 | 0000000E]  (ACQ     TPXCLK   14)\n",
        "[DBG]: RGIN  [07 | 03 | 00000001]  ( ??? 1)\n",
        "[DBG]: RGOUT [06 | 00 | 0000000C]  (ACQ      12)\n",
        "[DBG]: PERF  [                01]  (PERIF   TPXPAR  OUTPUT ENABLED)\n",
        "[DBG]: PERF  [                00]  (PERIF   TPXSER  OUTPUT DISABLED)\n",
        "[DBG]: PINS  [             100A4]  (TPX     POWER   OFF)\n",
        "[DBG]: PINS  [             100AC]  (TPX     MODE    SET DACS)\n",
        "[DBG]: PINS  [              100BC]  (PWR(0) RST(0) ENIN(1) M0(1) M1(1) SHTR(1) PS(0) POL(1) ENTP(0) "
        "SEREN(1) PAREN(0) )\n",
        "[DBG]: RGIN  [02 | 00 | 00008004]  (PIPEOUT SIZE    32772)\n",
        "[DBG]: RGIN  [01 | 00 | 00000004]  (PIPEIN  SIZE    4)\n",
        "[DBG]: Send data:\n   41 41 41 41",
        "[MSG]: Cannot work (3)\n",
    };
    std::string text = logText();
    size_t at = 0;
    for (const char* line : lines) {
        // Each search starts at the last match, so the lines must come in this order. A missing
        // line leaves the position alone, and the remaining ones are still checked.
        size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n--- log:\n" << text;
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_EQ(mgr->lastError(), "Cannot work (3)");
    // The formatted text must arrive whole, however long; the code given first is also the result.
    EXPECT_EQ(mgr->logError(-7, LL_ERR, "%s", std::string(3000, 'x').c_str()), -7);
    EXPECT_EQ(mgr->lastError().size(), 3000u);
}

// The parameter block in the board's serial flash, read with the SPI transfers of the flash
// object through this manager: register transfers and pipe transfers of 1024-byte chunks.
TEST_F(CmdMgrTest, FlashParameterBlockThroughTheSpiPeripheral)
{
    std::vector<flashimage::Record> records;
    // These 40 numbers, a float and a text make the 42 parameters counted below.
    for (int i = 0; i < 40; ++i)
        records.push_back({"P" + std::to_string(i), DT_U32, flashimage::bytesOf(uint32_t(1000 + i))});
    records.push_back({"BiasMax", DT_FLOAT, flashimage::bytesOf(120.5f)});
    records.push_back({"Label", DT_CHAR, std::vector<uint8_t>{'E', 'l', 'v', 'a', 's', 'k', ' ', 'T', 'P', 'W', ' ', '7'}});
    okfpsim::BoardSpec s = spec("B1");
    s.spiFlash = flashimage::block(records);
    // Guards the premise of the test: a block that fits one chunk would leave the joining of
    // chunks untried.
    ASSERT_GT(s.spiFlash.size(), 1020u) << "the block needs more than one chunk";
    open(s);

    zv::ParamMgr params;
    HwVessa::Mpx2Flash flash(mgr.get());
    ASSERT_EQ(flash.loadParameters(&params, true), 0) << mgr->lastError();
    ASSERT_EQ(params.count(), 42u);
    EXPECT_EQ(params.get("P0")->getU32(), 1000u);
    EXPECT_EQ(params.get("P39")->getU32(), 1039u);
    EXPECT_FLOAT_EQ(params.get("BiasMax")->getFloat(), 120.5f);
    // The text is one parameter whose 12 characters count as items.
    EXPECT_EQ(params.get("Label")->itemCount(), 12u);
    EXPECT_EQ(flash.statusText(), "Read");

    unsigned char send[4] = {0x03, 0x00, 0x00, 0x01};
    unsigned char receive[4] = {};
    uint32_t got = 0;
    EXPECT_EQ(flash.flashReadWrite(send, receive, 4, &got), 0);
    EXPECT_EQ(got, 4u);

    // A board whose pipe fails: the read fails and adds nothing.
    board->addFault({FaultKind::ReadPipe, OKFP_TIMEOUT});
    zv::ParamMgr other;
    HwVessa::Mpx2Flash again(mgr.get());
    // The flash object answers with its own code, while the manager keeps the pipe's code in
    // lastError.
    EXPECT_EQ(again.loadParameters(&other, true), IBFLASH_ERR_READ);
    EXPECT_EQ(other.count(), 0u);
    EXPECT_EQ(mgr->lastError(), "Cannot receive data (rc = -2)");
}

// A plain TEST, because the name functions are static and need neither a board nor a manager.
TEST(Mpx2CmdMgrNames, PeripheralAndRegisterNames)
{
    struct Case {
        unsigned peripheral, reg;
        const char* perifName;
        const char* regName;
    };
    const Case cases[] = {
        {0, 0, "???", "???"},          {1, 0, "PIPEIN ", "SIZE   "}, {1, 5, "PIPEIN ", ""},
        {2, 1, "PIPEOUT", "INFIFO "},  {2, 2, "PIPEOUT", ""},         {3, 1, "SPI    ", "SEND   "},
        {4, 1, "TPXSER ", "COUNTER"},  {5, 2, "TPXPAR ", "READOUT"},  {6, 0, "ACQ    ", ""},
        {6, 7, "ACQ    ", "TRGTMT "},  {6, 18, "ACQ    ", "TPXCLK  "}, {6, 19, "ACQ    ", "POSTCLK"},
        {6, 20, "ACQ    ", "???"},     {7, 0, "", "???"},             {16, 1, "", "???"},
        {17, 0, "???", "???"},         {18, 0, "???", "???"},         {255, 0, "???", "???"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(Mpx2CmdMgr::peripheralName(c.peripheral), c.perifName) << c.peripheral;
        EXPECT_STREQ(Mpx2CmdMgr::registerName(c.peripheral, c.reg), c.regName) << c.peripheral << "/" << c.reg;
    }
}

} // namespace
