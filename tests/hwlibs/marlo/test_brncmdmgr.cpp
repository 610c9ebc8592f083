// The network readout's command manager against the simulated board: both packet kinds byte
// by byte, the SPI bridge, the ADC, the readout flash, the chip operations, and the replies
// a board gets wrong (lost, short, late, corrupt, closed).
#include "brncmdmgr.h"
#include "brnsim.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace HwMarlo;
using brnsim::Conn;
using brnsim::Fault;

namespace {

// Every test built on this fixture gets its own simulated board and a manager already connected to
// it over loopback, on whatever ports the board reports. Faults, records and register contents
// therefore never carry over from one test to the next.
class BrnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mgr.open("127.0.0.1", board.commandPort(), board.dataPort(), 1.0), 0);
        ASSERT_TRUE(mgr.isConnected());
    }

    // The register writes the board saw, as (periphery, register, value).
    std::vector<std::array<uint32_t, 3>> writesTo(uint8_t perif, int reg = -1)
    {
        // Board order is kept, so tests can check the sequence of writes as well as their values.
        // A negative reg matches every register of the periphery.
        std::vector<std::array<uint32_t, 3>> out;
        for (const auto& w : board.writes())
            if (w.perif == perif && (reg < 0 || w.reg == reg))
                out.push_back({w.perif, w.reg, w.value});
        return out;
    }

    // The board is declared before the manager, so it is built first and destroyed last. The
    // manager's sockets thus always have a living peer, during teardown as well.
    brnsim::Board board;
    BrnCmdMgr mgr{nullptr};
};

// Measures on the steady clock, so a change of the system time during a test cannot distort the
// bounds checked on it.
double secondsOf(const std::function<void()>& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST_F(BrnTest, RegisterWritesAndReadsByteByByte)
{
    ASSERT_EQ(mgr.writeRegister(1, 4, 0x0505), 0);
    auto w = board.writes();
    ASSERT_EQ(w.size(), 1u);
    // The board only takes packets framed 55 .. AA; the rest of the bytes as recorded.
    EXPECT_EQ(w[0].command, 0x03);
    EXPECT_EQ(w[0].perif, 1);
    EXPECT_EQ(w[0].reg, 4);
    EXPECT_EQ(w[0].value, 0x0505u);

    // Without acknowledgement: command 01 and nothing read, so the next read gets its own reply.
    ASSERT_EQ(mgr.writeRegister(1, 2, 0x11223344, NOACK), 0);
    {
        // The board's fields are shared with the code that serves its connections, so tests hold
        // board.mu while they change them.
        std::lock_guard<std::mutex> hold(board.mu);
        board.regs[1][3] = 0xFFFFFFFFu;
    }
    // The result is wider than 32 bits: a register holding all ones comes back as 4294967295 and
    // cannot be mistaken for a negative error code.
    EXPECT_EQ(mgr.readRegister(1, 3), 4294967295LL);
    // Two reads or more may pass between writes without showing up here, because the board's write
    // record leaves register reads out.
    w = board.writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].command, 0x01);
    EXPECT_EQ(mgr.readRegister(1, 2), 0x11223344);
    // The text is the hex digits of the version word 0x12150321 read one after another: 1 and 2
    // for the version, then 15, 03 and 21 for the date.
    EXPECT_EQ(mgr.readFirmware(), "Firmware v 1.2 (15.03.2021)");
    {
        std::lock_guard<std::mutex> hold(board.mu);
        board.gpioRead = 1;
    }
    EXPECT_TRUE(mgr.isTriggerMaster());
    EXPECT_EQ(mgr.setTopConfig(0x21), 0);
    EXPECT_EQ(mgr.setTopGpio(0x03), 0);
    EXPECT_EQ(mgr.switchDataPerif(PERF_SPI), 0);
    // Three setters, three registers of the same periphery: setTopConfig writes register 1,
    // setTopGpio register 2 and switchDataPerif register 0, where PERF_SPI is the value 3.
    const auto top = writesTo(PERF_TOP);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0], (std::array<uint32_t, 3>{0, 1, 0x21}));
    EXPECT_EQ(top[1], (std::array<uint32_t, 3>{0, 2, 0x03}));
    EXPECT_EQ(top[2], (std::array<uint32_t, 3>{0, 0, 3}));
}

TEST_F(BrnTest, DataPacketsCarryLengthAndCommandByte)
{
    std::vector<unsigned char> payload(24);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i + 1);
    struct Case {
        Fill fill;
        Ack ack;
        uint8_t command;
    };
    // The TOP periphery carries nothing back but acknowledgements.
    ASSERT_EQ(mgr.switchDataPerif(PERF_TOP), 0);
    // The command byte is two flags: bit 0 asks for an acknowledgement and bit 1 is set for
    // NOFILL. NOFILL with ACK is therefore 2 + 1 = 3, and FILL with NOACK is 0.
    for (const Case& c : {Case{FILL, ACK, 1}, Case{FILL, NOACK, 0}, Case{NOFILL, ACK, 3}, Case{NOFILL, NOACK, 2}}) {
        board.clearRecords();
        ASSERT_EQ(mgr.sendData(payload.data(), payload.size(), c.fill, c.ack), 0) << int(c.command);
        ASSERT_TRUE(board.waitCommands(1, 2000));
        // An unacknowledged sendData can return before the board has recorded the packet, so the
        // test polls for up to one second (200 times 5 ms) instead of looking once.
        for (int i = 0; i < 200 && board.packets().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto packets = board.packets();
        ASSERT_EQ(packets.size(), 1u);
        const auto& raw = packets[0].raw;
        // 56 bytes are a 16-byte header, the 24 payload bytes and 16 trailing zeros.
        ASSERT_EQ(raw.size(), 56u);
        const std::vector<uint8_t> header(raw.begin(), raw.begin() + 16);
        // The length field holds the payload size less one, most significant byte first: 24 bytes
        // give 0x17, which is 23. An empty payload could not be expressed, and sendData refuses it
        // below.
        EXPECT_EQ(header, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x55, c.command, 0, 0, 0, 0, 0x17, 0xAA}));
        EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 16, raw.begin() + 40), payload);
        EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 40, raw.end()), std::vector<uint8_t>(16, 0));
    }
    EXPECT_EQ(mgr.sendData(nullptr, 4, FILL, ACK), -1005);
    EXPECT_EQ(mgr.sendData(payload.data(), 0, FILL, ACK), -1005);
}

TEST_F(BrnTest, ReceiveReturnsWhatCameBeforeTheBoardClosed)
{
    ASSERT_EQ(mgr.switchChannel(0, DATAOUT_ENABLED, CHAN_BOARD), 0);
    // The first reply on the data connection stops after 10 bytes and the board then closes it.
    board.addFault({Conn::Data, 0, 10, true});
    unsigned char dummy[46] = {0xA0};
    ASSERT_EQ(mgr.sendData(dummy, sizeof(dummy), NOFILL, NOACK), 0);
    unsigned char buffer[48] = {};
    // A close in the middle of a reply is not an error here: the caller gets the count that
    // arrived, 10 of the 48 asked for, and must compare it with the size it wanted. The rest of
    // the buffer stays as it was.
    EXPECT_EQ(mgr.receiveData(buffer, sizeof(buffer)), 10);
    EXPECT_EQ(buffer[0], 0x10);
    EXPECT_EQ(buffer[10], 0);
}

TEST_F(BrnTest, CommandRepliesThatGoWrong)
{
    struct Case {
        const char* name;
        Fault fault;
        bool read;
        int64_t code;
        const char* text;
    };
    // A fault names the connection, how many replies to let through first, how many bytes to send
    // (-1 for the whole reply), whether to close afterwards, a delay in milliseconds, and a byte
    // position with a mask to XOR into it. Flipping byte 5 with 0xFF turns the end byte AA into
    // 55. The error texts show the receive buffer, so bytes that never came read as 00; rc=-10 is
    // a timeout and rc=0 a closed connection.
    const Case cases[] = {
        {"ack for another register", {Conn::Command, 0, -1, false, 0, 4, 0x01}, false, -105,
         "Received invalid ack for write packet (55 00 00 01 05 AA)"},
        {"ack without its end byte", {Conn::Command, 0, -1, false, 0, 5, 0xFF}, false, -105,
         "Received invalid ack for write packet (55 00 00 01 04 55)"},
        {"silent", {Conn::Command, 0, 0}, false, -104,
         "Cannot receive write register (00 00 00 00 00 00) acknowledgement (rc=-10)"},
        {"short", {Conn::Command, 0, 4}, false, -104,
         "Cannot receive write register (55 00 00 01 00 00) acknowledgement (rc=-10)"},
        {"late", {Conn::Command, 0, -1, false, 400}, false, -104,
         "Cannot receive write register (00 00 00 00 00 00) acknowledgement (rc=-10)"},
        {"read cut by a close", {Conn::Command, 0, 3, true}, true, -104,
         "Cannot receive read register (55 00 00 00 00 00) response (rc=0)"},
    };
    for (const Case& c : cases) {
        // A new board and manager per case: a late reply or a closed connection from one case
        // would otherwise be met by the next one.
        brnsim::Board fresh;
        BrnCmdMgr m(nullptr);
        ASSERT_EQ(m.open("127.0.0.1", fresh.commandPort(), fresh.dataPort(), 1.0), 0);
        fresh.addFault(c.fault);
        // The 0.2 second timeout has to stay below the 400 ms delay of the "late" case, or that
        // reply would arrive in time and the case would test nothing.
        const int64_t rc = c.read ? m.readRegister(1, 4, LOG, 0.2) : m.writeRegister(1, 4, 0x0505, ACK, LOG, 0.2);
        EXPECT_EQ(rc, c.code) << c.name;
        EXPECT_EQ(m.lastError(), c.text) << c.name;
    }
}

TEST(BrnOpen, UnreachableOrHalfOpenBoardKeepsNoConnection)
{
    // Nothing listens on the data port: the command connection made first is given up.
    brnsim::Board board(brnsim::Options{false});
    BrnCmdMgr mgr(nullptr);
    // open is all or nothing. When the second connection fails, the first is closed and both
    // socket pointers are null again, so isConnected and later calls see a plain unconnected
    // manager.
    EXPECT_EQ(mgr.open("127.0.0.1", board.commandPort(), board.dataPort(), 1.0), -100);
    EXPECT_FALSE(mgr.isConnected());
    EXPECT_EQ(mgr.cmdSocket, nullptr);
    EXPECT_EQ(mgr.dataSocket, nullptr);
    // The board notices the close in its own time, so wait up to a second for it before counting.
    for (int i = 0; i < 200 && board.commandCloses() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(board.commandAccepts(), 1);
    EXPECT_EQ(board.commandCloses(), 1);

    // Here the command connection itself is refused, as nothing listens on that port. The .invalid
    // name after it cannot resolve, which covers failure before any connection is tried.
    EXPECT_EQ(mgr.open("127.0.0.1", board.dataPort(), board.dataPort(), 1.0), -100);
    EXPECT_EQ(mgr.open("no-such-host.invalid", 1, 2, 0.5), -100);
    EXPECT_EQ(mgr.cmdSocket, nullptr);
    EXPECT_EQ(mgr.dataSocket, nullptr);
}

TEST(BrnOpen, NotConnectedFailsEveryTransferWithItsText)
{
    BrnCmdMgr mgr(nullptr);
    unsigned char b[16] = {};
    EXPECT_EQ(mgr.writeRegister(1, 4, 0), -102);
    EXPECT_EQ(mgr.lastError(), "Device is not connected.");
    // Emptied so that the next check proves readRegister sets the text itself and does not just
    // inherit it from the write.
    mgr.lastErrorText.clear();
    EXPECT_EQ(mgr.readRegister(1, 4), -102);
    EXPECT_EQ(mgr.lastError(), "Device is not connected.");
    EXPECT_EQ(mgr.sendData(b, 4, FILL, ACK), -102);
    EXPECT_EQ(mgr.receiveData(b, 4), -102);
    EXPECT_EQ(mgr.readFirmware(), "");
    EXPECT_FALSE(mgr.isTriggerMaster());
    uint16_t v = 7;
    // getADC reports a missing connection with its own code and wording, -1 instead of -102, and
    // leaves the caller's value alone.
    EXPECT_EQ(mgr.getADC(3, &v), -1);
    EXPECT_EQ(mgr.lastError(), "Device not connected");
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(mgr.isMarloFlashConnected());
}

TEST_F(BrnTest, TransfersAreLoggedAndErrorsKept)
{
    // Process id and port make the directory name distinct, so test processes running side by side
    // do not write into each other's log.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("brnlog_" + std::to_string(::getpid()) + "_" + std::to_string(board.commandPort()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "marlo.log").string();
    {
        FileLog log(path, true, false, false, true);
        log.logLevel = LL_DBG;
        // The manager is handed a plain pointer to a log that lives in this block, which is why
        // the pointer is cleared before the block ends. The file is read only after the log object
        // has been destroyed.
        mgr.logFile = &log;
        ASSERT_EQ(mgr.writeRegister(1, 4, 0x0505), 0);
        ASSERT_EQ(mgr.readRegister(0, 0), 0x12150321);
        ASSERT_EQ(mgr.sendOMR(), 0);
        board.addFault({Conn::Command, 0, 0});
        EXPECT_EQ(mgr.writeRegister(2, 3, 1, ACK, LOG, 0.1), -104);
        mgr.logFile = nullptr;
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    // The value appears twice, in hex and in decimal: 0x0505 is 1285, and 0x12150321 in the next
    // line is 303366945.
    EXPECT_NE(s.find("RGIN  [01 | 04 | 00000505]  (MPX3 CHANS 1285)"), std::string::npos) << s;
    EXPECT_NE(s.find("RGOUT [00 | 00 | 12150321]  (TOP MUX 303366945)"), std::string::npos) << s;
    EXPECT_NE(s.find("Send OMR\n" + std::string(117, '-')), std::string::npos) << s;
    EXPECT_NE(s.find("IN :"), std::string::npos) << s;
    EXPECT_NE(s.find("[ERR]: Cannot receive write register"), std::string::npos) << s;
    std::filesystem::remove_all(dir);
}

TEST_F(BrnTest, SpiRegisterModePlacesTheBytesAtTheEnd)
{
    const unsigned char tx[6] = {1, 2, 3, 4, 5, 6};
    unsigned char rx[6] = {};
    size_t got = 0;
    ASSERT_EQ(mgr.spiReadWrite(tx, rx, 6, &got, SPI_CS_CPU, 0x12345, true, 0.001), 0);
    EXPECT_EQ(got, 6u);
    // The simulated SPI slave answers with the complement of what it is sent, so a byte that is
    // misplaced or merely echoed is noticed.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(rx[i], uint8_t(~tx[i])) << i;
    const auto spi = board.spi();
    ASSERT_EQ(spi.size(), 1u);
    EXPECT_FALSE(spi[0].block);
    EXPECT_EQ(spi[0].tx, std::vector<uint8_t>(tx, tx + 6));
    const auto w = writesTo(PERF_SPI);
    ASSERT_EQ(w.size(), 4u);
    // The clock argument is cut to its low 16 bits, 0x12345 becoming 0x2345, so that it cannot
    // spill into the byte count at bit 20. The 8 in bits 24 and up selects the slave; the last of
    // the four writes repeats the word without it to release the slave.
    EXPECT_EQ(w[0][2], 8u << 24 | 6u << 20 | 0x2345);
    // The first four bytes go into register 1 and the rest into register 2, left-aligned: 5 and 6
    // fill its upper half and the lower half is zero. Register 2 is written before register 1.
    EXPECT_EQ(w[1], (std::array<uint32_t, 3>{3, 2, 0x05060000}));
    EXPECT_EQ(w[2], (std::array<uint32_t, 3>{3, 1, 0x01020304}));
    EXPECT_EQ(w[3][2], 6u << 20 | 0x2345);
    // The switch flag plays no part in register mode.
    EXPECT_TRUE(writesTo(PERF_TOP).empty());

    // A 3-byte transfer: the last received byte is r0's least significant.
    unsigned char rx3[3] = {};
    ASSERT_EQ(mgr.spiReadWrite(tx, rx3, 3, nullptr, SPI_CS_CPU, 80, false, 0), 0);
    EXPECT_EQ(rx3[0], 0xFE);
    EXPECT_EQ(rx3[2], 0xFC);
}

TEST_F(BrnTest, SpiBlockModeRoundsUpAndSwitchesThePeriphery)
{
    // Register mode has room for eight bytes in its two 32-bit registers, so 9 is the smallest
    // size that needs a block. 16 is an exact multiple of the 16-byte step, and 31 lies just below
    // the next one.
    for (size_t n : {9u, 16u, 31u}) {
        board.clearRecords();
        std::vector<unsigned char> tx(n), rx(n, 0x11);
        for (size_t i = 0; i < n; ++i)
            tx[i] = uint8_t(0x30 + i);
        size_t got = 0;
        ASSERT_EQ(mgr.spiReadWrite(tx.data(), rx.data(), n, &got, SPI_CS_CPU, 50, true, 0), 0) << n;
        // The caller is told the size it asked for, not the rounded-up size that travelled over
        // the data connection.
        EXPECT_EQ(got, n);
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(rx[i], uint8_t(~tx[i])) << n << " " << i;
        const auto packets = board.packets();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].payload.size(), n);
        EXPECT_EQ(packets[0].command, 2);
        EXPECT_EQ(packets[0].perif, PERF_SPI);
        // The data periphery goes to SPI (3) for the transfer and back to the matrix chips (1)
        // afterwards. Without the second write, later chip data would be routed to the SPI bridge.
        const auto top = writesTo(PERF_TOP);
        ASSERT_EQ(top.size(), 2u);
        EXPECT_EQ(top[0][2], 3u);
        EXPECT_EQ(top[1][2], 1u);
        const auto w = writesTo(PERF_SPI, SPI_STG);
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0][2], 8u << 24 | 0x240000u | 50);
        EXPECT_EQ(w[1][2], 0x240000u | 50);
    }
    // 16 bytes take a 32-byte reply; a null receive buffer discards it.
    unsigned char tx16[16] = {};
    EXPECT_EQ(mgr.spiReadWrite(tx16, nullptr, 16, nullptr, SPI_CS_CPU, 50, true, 0), 0);
    unsigned char after[4] = {};
    // This register is the one the transfer has just written to switch the periphery, yet reading
    // it still gives the version word. A read therefore cannot tell which periphery is selected.
    EXPECT_EQ(mgr.readRegister(0, 0), 0x12150321);
    (void)after;
}

TEST_F(BrnTest, SpiBlockReplyCutShortFails)
{
    // 20 bytes are more than the 16 requested but fewer than the 32 the reply takes, so having
    // enough bytes for the caller does not count as success.
    board.addFault({Conn::Data, 0, 20, true});
    unsigned char tx[16] = {1};
    unsigned char rx[16];
    std::fill(std::begin(rx), std::end(rx), 0x77);
    size_t got = 99;
    EXPECT_EQ(mgr.spiReadWrite(tx, rx, 16, &got, SPI_CS_CPU, 50, true, 0), -104);
    // On failure neither the count nor the receive buffer is touched; the values 99 and 0x77 were
    // put there to show it.
    EXPECT_EQ(got, 99u);
    EXPECT_EQ(rx[0], 0x77);
    EXPECT_NE(mgr.lastError().find("Cannot receive flash data"), std::string::npos) << mgr.lastError();
    // The slave is released and the periphery restored even so.
    const auto top = writesTo(PERF_TOP);
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.back()[2], 1u);
    EXPECT_EQ(mgr.spiReadWrite(nullptr, rx, 4, nullptr, SPI_CS_CPU, 50, true, 0), -1005);
}

TEST_F(BrnTest, AdcReadsFiveTimesWithTheFlagOnlyFirst)
{
    for (uint8_t index : {uint8_t(0), uint8_t(5), uint8_t(14), uint8_t(255)}) {
        board.clearRecords();
        uint16_t v = 0;
        ASSERT_EQ(mgr.getADC(index, &v), 0) << int(index);
        const unsigned channel = index & 0x0F;
        EXPECT_EQ(v, board.adc[channel] & 0xFFF) << int(index);
        const auto controls = board.adcControls();
        ASSERT_EQ(controls.size(), 5u);
        // The channel number is split over two bytes. Bits 3 to 1 go into the control byte and bit
        // 0 becomes the top bit of the byte after it. For index 5 the control byte is 0x10 | 2 |
        // 0x08 = 0x1A on the first pass and 0x12 on the other four, and the next byte is 0x40 |
        // 0x80 = 0xC0. Index 255 is cut to channel 15.
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(controls[i], uint8_t(0x10 | ((index >> 1) & 7) | (i == 0 ? 0x08 : 0))) << i;
        const auto spi = board.spi();
        ASSERT_EQ(spi.size(), 5u);
        EXPECT_EQ(spi[0].tx[1], uint8_t(0x40 | (index & 1) << 7));
        EXPECT_EQ(spi[0].clock, 80u);
    }
    board.addFault({Conn::Command, 3, 0}); // the first pass's read is lost
    uint16_t v = 0;
    EXPECT_EQ(mgr.getADC(2, &v), -104);
}

TEST_F(BrnTest, ReadoutFlashIdentifiesErasesProgramsAndReads)
{
    unsigned char info[21] = {};
    ASSERT_EQ(mgr.marloFlashInfo(info), 0);
    // The identifier starts at info[1]. SPI sends and receives at once, so the first byte comes in
    // while the command byte is still going out.
    EXPECT_EQ(info[1], 0x20);
    EXPECT_EQ(info[2], 0xBB);
    EXPECT_EQ(info[3], 0x17);
    EXPECT_TRUE(mgr.isMarloFlashConnected());
    EXPECT_EQ(mgr.marloFlashReset(), 0);
    EXPECT_EQ(board.resets, 1);

    {
        // The sector is zeroed beforehand, since 0xFF after the erase proves something only if the
        // bytes were different before.
        std::lock_guard<std::mutex> hold(board.mu);
        std::fill(board.flash.begin() + 0x10000, board.flash.begin() + 0x20000, 0x00);
    }
    // Any address inside a sector will do: 0x012345 is rounded down to the 64 KiB boundary
    // 0x010000, and the erase reaches to 0x1FFFF.
    ASSERT_EQ(mgr.marloFlashEraseSector(0x012345), 0);
    EXPECT_EQ(board.erasedSectors, std::vector<uint32_t>{0x010000});
    EXPECT_EQ(board.flash[0x10000], 0xFF);
    EXPECT_EQ(board.flash[0x1FFFF], 0xFF);

    std::vector<unsigned char> data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + 1);
    board.clearRecords();
    ASSERT_EQ(mgr.switchDataPerif(PERF_SPI), 0);
    ASSERT_EQ(mgr.marloFlashWritePage(0x010100, data.data(), data.size()), 0);
    const auto spi = board.spi();
    // A page write causes further SPI transfers, so the program command is picked out by its first
    // byte, 0x02. The pointer refers into the local copy spi, which has to outlive it.
    const brnsim::SpiTransfer* page = nullptr;
    for (const auto& t : spi)
        if (!t.tx.empty() && t.tx[0] == 0x02)
            page = &t;
    ASSERT_NE(page, nullptr);
    // The transfer is one command byte, three address bytes and a full 256-byte page, however
    // little data is given. The 100 bytes here are followed by 156 zeros.
    ASSERT_EQ(page->tx.size(), 260u);
    EXPECT_EQ(std::vector<uint8_t>(page->tx.begin(), page->tx.begin() + 4),
              (std::vector<uint8_t>{0x02, 0x01, 0x01, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(page->tx.begin() + 4, page->tx.begin() + 104), data);
    EXPECT_EQ(std::vector<uint8_t>(page->tx.begin() + 104, page->tx.end()), std::vector<uint8_t>(156, 0));
    EXPECT_EQ(page->clock, 10u);
    EXPECT_EQ(board.flash[0x010100 + 99], data[99]);
    // The zero padding is really programmed, so the rest of the page no longer reads 0xFF. Since
    // programming flash can only clear bits, a page cannot be filled by several short writes
    // without an erase in between.
    EXPECT_EQ(board.flash[0x010100 + 100], 0x00);
    ASSERT_EQ(mgr.switchDataPerif(PERF_MPX3), 0);

    std::vector<unsigned char> big(257, 1);
    EXPECT_EQ(mgr.marloFlashWritePage(0, big.data(), big.size()), -1005);
}

TEST_F(BrnTest, FlashReadsInBlocksAndRestoresThePeriphery)
{
    {
        std::lock_guard<std::mutex> hold(board.mu);
        // The i >> 8 term keeps the pattern from repeating every 256 bytes, so a block fetched
        // from the wrong page is unlikely to match.
        for (size_t i = 0; i < 300000; ++i)
            board.flash[0x200000 + i] = uint8_t(i * 31 + (i >> 8));
    }
    std::vector<unsigned char> out(250000, 0);
    ASSERT_EQ(mgr.marloFlashReadData(0x200000, out.data(), out.size()), 0);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], board.flash[0x200000 + i]) << i;
    std::vector<size_t> blocks;
    std::vector<uint32_t> addresses;
    for (const auto& t : board.spi())
        if (t.tx.size() > 4 && t.tx[0] == 0x03) {
            blocks.push_back(t.tx.size() - 4);
            addresses.push_back(uint32_t(t.tx[1]) << 16 | uint32_t(t.tx[2]) << 8 | t.tx[3]);
            EXPECT_EQ(t.clock, 8u);
        }
    // 250000 bytes are read as two blocks of 102400 and a remainder of 45200, each with its own
    // command and start address.
    EXPECT_EQ(blocks, (std::vector<size_t>{102400, 102400, 45200}));
    EXPECT_EQ(addresses, (std::vector<uint32_t>{0x200000, 0x200000 + 102400, 0x200000 + 204800}));
    const auto top = writesTo(PERF_TOP);
    // One switch to SPI and one back enclose the whole read; the periphery is not switched again
    // for each block.
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0][2], 3u);
    EXPECT_EQ(top[1][2], 1u);

    // A short read of three bytes runs in register mode.
    unsigned char small[3] = {};
    ASSERT_EQ(mgr.marloFlashReadData(0x200010, small, 3), 0);
    EXPECT_EQ(small[0], board.flash[0x200010]);
    EXPECT_EQ(small[2], board.flash[0x200012]);

    // The second block's reply is lost: the read stops there with its code.
    board.clearRecords();
    board.addFault({Conn::Data, 1, 100, true});
    EXPECT_EQ(mgr.marloFlashReadData(0x200000, out.data(), out.size()), -104);
    size_t reads = 0;
    for (const auto& t : board.spi())
        reads += t.tx.size() > 8 && t.tx[0] == 0x03;
    // Two read commands, not three: the third block is never asked for once the second has failed.
    EXPECT_EQ(reads, 2u);
    EXPECT_EQ(writesTo(PERF_TOP).back()[2], 1u);
}

TEST_F(BrnTest, FlashThatNeverFinishesIsBounded)
{
    {
        std::lock_guard<std::mutex> hold(board.mu);
        board.stuckBusy = true;
    }
    ASSERT_EQ(mgr.switchDataPerif(PERF_SPI), 0);
    unsigned char data[4] = {1, 2, 3, 4};
    double took = secondsOf([&] { EXPECT_EQ(mgr.marloFlashWritePage(0x012300, data, 4), -10); });
    EXPECT_LT(took, 2.0);
    // rfind with position 0 matches only at the start of the text. The number of milliseconds that
    // follows varies from run to run and is left unchecked.
    EXPECT_EQ(mgr.lastError().rfind("Flash busy after ", 0), 0u) << mgr.lastError();
    EXPECT_NE(mgr.lastError().find(" ms (address 0x012300)"), std::string::npos) << mgr.lastError();
    // A status read that fails ends the wait with its code.
    {
        std::lock_guard<std::mutex> hold(board.mu);
        board.stuckBusy = false;
        // The flash is no longer stuck, but it stays busy for so many polls that the wait is
        // certain to be still running when the lost reply hits it.
        board.pageBusyPolls = 1000000;
    }
    board.addFault({Conn::Command, 8, 0, true});
    EXPECT_LT(mgr.marloFlashWritePage(0x012300, data, 4), 0);
}

TEST_F(BrnTest, FlashEraseGivesUpAfterThreeSeconds)
{
    {
        std::lock_guard<std::mutex> hold(board.mu);
        board.stuckBusy = true;
    }
    int rc = 0;
    const double took = secondsOf([&] { rc = mgr.marloFlashEraseSector(0x030000); });
    EXPECT_EQ(rc, -10);
    // The lower bound sits a little under three seconds to allow for timer granularity, and the
    // upper one leaves room for a slow machine.
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 6.0);
}

TEST_F(BrnTest, MissingOrBlankFlashIsNotConnected)
{
    {
        std::lock_guard<std::mutex> hold(board.mu);
        // All ones is what a data line with no device driving it usually reads as, so this
        // identifier has to count as no flash.
        board.jedec = {0xFF, 0xFF, 0xFF};
    }
    EXPECT_FALSE(mgr.isMarloFlashConnected());
    board.addFault({Conn::Data, 0, 5, true});
    {
        std::lock_guard<std::mutex> hold(board.mu);
        // With a valid identifier back in place, the failure below can come only from the reply
        // that is cut after 5 bytes.
        board.jedec = {0x20, 0xBB, 0x17};
    }
    unsigned char info[21] = {};
    EXPECT_EQ(mgr.marloFlashInfo(info), -104);
}

TEST_F(BrnTest, ChannelWords)
{
    mgr.activeChannels = {0x01, 0x04};
    struct Case {
        int channel;
        DataOutEnabled out;
        ChanType type;
        int rc;
        int64_t word; // -1: nothing written
    };
    // The low byte of the word enables channels and the high byte repeats it when data output is
    // on. CHAN_BOARD takes a channel number, so 3 gives 1 << 3 = 0x08. CHAN_ACTIVE takes an index
    // into activeChannels, so 1 gives its second mask, 0x04, and 2 is out of range. -1 means all
    // of that kind (0x01 | 0x04 = 0x05, or 0x1F) and -2 means none.
    const Case cases[] = {
        {-1, DATAOUT_ENABLED, CHAN_ACTIVE, 0, 0x0505},   {-1, DATAOUT_DISABLED, CHAN_ACTIVE, 0, 0x05},
        {3, DATAOUT_DISABLED, CHAN_BOARD, 0, 0x08},      {3, DATAOUT_ENABLED, CHAN_BOARD, 0, 0x0808},
        {-1, DATAOUT_DISABLED, CHAN_BOARD, 0, 0x1F},     {-1, DATAOUT_ENABLED, CHAN_BOARD, 0, 0x1F1F},
        {-2, DATAOUT_ENABLED, CHAN_BOARD, 0, 0x00},      {1, DATAOUT_ENABLED, CHAN_ACTIVE, 0, 0x0404},
        {2, DATAOUT_ENABLED, CHAN_ACTIVE, -1005, -1},    {5, DATAOUT_ENABLED, CHAN_BOARD, -1005, -1},
        {-3, DATAOUT_ENABLED, CHAN_BOARD, -1005, -1},
    };
    for (const Case& c : cases) {
        board.clearRecords();
        EXPECT_EQ(mgr.switchChannel(c.channel, c.out, c.type), c.rc) << c.channel;
        const auto w = writesTo(PERF_MPX3, MPX3_CHANS);
        if (c.word < 0) {
            EXPECT_TRUE(w.empty()) << c.channel;
        } else {
            ASSERT_EQ(w.size(), 1u) << c.channel;
            EXPECT_EQ(w[0][2], uint32_t(c.word)) << c.channel;
        }
    }
    mgr.activeChannels.clear();
    board.clearRecords();
    // With no active channels, "all of them" is a valid request that writes zero and switches
    // everything off.
    EXPECT_EQ(mgr.switchChannel(-1, DATAOUT_ENABLED, CHAN_ACTIVE), 0);
    EXPECT_EQ(writesTo(PERF_MPX3, MPX3_CHANS).at(0)[2], 0u);
}

TEST_F(BrnTest, OmrPayloadAndReadoutOmrs)
{
    OMR o;
    o.counterDepth = 3;
    o.polarity = 0;
    ASSERT_EQ(mgr.sendOMR(o), 0);
    const auto packets = board.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].command, 1);
    unsigned char frame[10];
    o.bytes(frame);
    // The payload holds the 10-byte frame twice, each copy in a 12-byte slot behind two zero
    // bytes; hence the offsets 2 and 14.
    std::vector<uint8_t> expected(24, 0);
    std::copy(frame, frame + 10, expected.begin() + 2);
    std::copy(frame, frame + 10, expected.begin() + 14);
    EXPECT_EQ(packets[0].payload, expected);
    ASSERT_EQ(mgr.sendOMRMode(5), 0);
    EXPECT_EQ(mgr.omr.operationMode, 5);

    board.clearRecords();
    ASSERT_EQ(mgr.setReadoutOMRs(), 0);
    const auto w = writesTo(PERF_MPX3);
    ASSERT_EQ(w.size(), 5u);
    // The expected words are built from copies of the manager's OMR with the mode changed to 0 and
    // then 4. Each mode fills two registers: frame bytes 2 and 3 below a leading 0x30, and bytes 4
    // to 7. Mode 0 uses registers 6 and 5, mode 4 uses 8 and 7, and register 9 is cleared last.
    OMR m0 = mgr.omr;
    m0.operationMode = 0;
    m0.bytes(frame);
    EXPECT_EQ(w[0], (std::array<uint32_t, 3>{1, 6, 0x30u << 24 | uint32_t(frame[2]) << 8 | frame[3]}));
    EXPECT_EQ(w[1][1], 5u);
    EXPECT_EQ(w[1][2], uint32_t(frame[4]) << 24 | uint32_t(frame[5]) << 16 | uint32_t(frame[6]) << 8 | frame[7]);
    OMR m4 = mgr.omr;
    m4.operationMode = 4;
    m4.bytes(frame);
    EXPECT_EQ(w[2], (std::array<uint32_t, 3>{1, 8, 0x30u << 24 | uint32_t(frame[2]) << 8 | frame[3]}));
    EXPECT_EQ(w[3][1], 7u);
    EXPECT_EQ(w[4], (std::array<uint32_t, 3>{1, 9, 0}));
    EXPECT_EQ(mgr.omr.operationMode, 5); // the image itself is left alone
}

TEST_F(BrnTest, ChipIdentifiersFromTheReadBack)
{
    unsigned char stream[48] = {};
    // The identifier bytes arrive with their bits reversed. 0x22 becomes 0x44: the upper 4 is
    // added to '@' to give 'D', and the lower 4 is the number 04. 0x80 becomes 0x01 and, with
    // nothing from the third byte, gives W0001. In the next case the third byte 0xF0 becomes 0x0F
    // and supplies the upper bits: 0x0FFF is 4095.
    stream[22] = 0x22;
    stream[23] = 0x80;
    stream[24] = 0x00;
    EXPECT_EQ(BrnCmdMgr::chipIDFromOMRStream(stream), "D04-W0001");
    stream[22] = 0x80; // X = 1: 'A' is 0x10
    stream[23] = 0xFF;
    stream[24] = 0xF0; // Z = 0x0F
    EXPECT_EQ(BrnCmdMgr::chipIDFromOMRStream(stream), "@01-W4095");

    {
        std::lock_guard<std::mutex> hold(board.mu);
        board.channels[2].chips = 2;
        board.channels[2].id[1] = {0x82, 0x40, 0x00}; // rev: 0x41 -> 'D' 01, 0x02
    }
    mgr.activeChannels = {0x04};
    mgr.twoChipsPerChannel = true;
    std::string first, second;
    ASSERT_EQ(mgr.readChipID(0, &first, &second), 0);
    EXPECT_EQ(first, "D04-W0001");
    EXPECT_EQ(second, "D01-W0002");
    const auto packets = board.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].command, 1); // the OMR, acknowledged
    EXPECT_EQ(packets[1].command, 2); // the dummy stream
    // One stream serves both chips; the second chip's part starts at byte 48, the length of one
    // chip's read-back.
    EXPECT_EQ(packets[1].payload.size(), 92u);
    EXPECT_EQ(packets[1].payload[0], 0xA0);
    EXPECT_EQ(packets[1].payload[48], 0xA0);
    // Data output is on for channel 2 while the stream runs (0x0404) and is switched off again
    // afterwards, which is the 0x04 checked next.
    EXPECT_EQ(packets[1].channels, 0x0404u);
    EXPECT_EQ(writesTo(PERF_MPX3, MPX3_CHANS).back()[2], 0x04u);

    // A read-back cut short builds no identifier.
    board.addFault({Conn::Data, 1, 50, true});
    first = "kept";
    EXPECT_EQ(mgr.readChipID(0, &first, &second), -104);
    EXPECT_EQ(first, "kept");
    EXPECT_NE(mgr.lastError().find("Cannot read Chip ID"), std::string::npos) << mgr.lastError();
}

TEST(BrnDetect, ChannelsAndChipsPerChannel)
{
    struct Case {
        const char* name;
        std::array<int, 5> chips; // -1: answers all 0xFF
        std::vector<uint32_t> active;
        uint64_t perChannel;
    };
    // Two chips per channel is reported only if every active channel has two, so a single one-chip
    // channel among them brings the answer down to 1. A channel that answers all ones counts as
    // absent, and finding no channel at all still gives 1.
    const Case cases[] = {
        {"2, 2, 1", {2, 2, 0, 1, 0}, {0x01, 0x02, 0x08}, 1},
        {"2, 2", {0, 2, 2, 0, 0}, {0x02, 0x04}, 2},
        {"blank and silent", {1, -1, 0, 1, 1}, {0x01, 0x08, 0x10}, 1},
        {"none", {0, 0, 0, 0, 0}, {}, 1},
    };
    for (const Case& c : cases) {
        brnsim::Board board;
        {
            std::lock_guard<std::mutex> hold(board.mu);
            for (size_t i = 0; i < 5; ++i) {
                board.channels[i].chips = c.chips[i] < 0 ? 1 : c.chips[i];
                board.channels[i].answerOnes = c.chips[i] < 0;
            }
        }
        BrnCmdMgr mgr(nullptr);
        ASSERT_EQ(mgr.open("127.0.0.1", board.commandPort(), board.dataPort(), 1.0), 0);
        EXPECT_EQ(mgr.detectChannelsAndChipCount(31), 0) << c.name;
        EXPECT_EQ(mgr.activeChannels, c.active) << c.name;
        EXPECT_EQ(mgr.activeChannelCount, c.active.size()) << c.name;
        EXPECT_EQ(mgr.chipsPerChannel, c.perChannel) << c.name;
        EXPECT_EQ(mgr.twoChipsPerChannel, c.perChannel == 2) << c.name;
        bool chipCount = false;
        // Register 11 takes the chip count less one, so the value 1 means two chips. It is
        // expected only when two were detected.
        for (const auto& w : board.writes())
            chipCount |= w.perif == 1 && w.reg == 11 && w.value == 1;
        EXPECT_EQ(chipCount, c.perChannel == 2) << c.name;
    }
}

TEST_F(BrnTest, ChannelWhoseReadBackIsCutShortIsLeftOut)
{
    // Channel 0's first read-back is cut short: it is dropped, the others still count.
    board.addFault({Conn::Data, 1, 30, true});
    EXPECT_EQ(mgr.detectChannelsAndChipCount(31), 0);
    // The closed data connection fails every later channel too.
    EXPECT_TRUE(mgr.activeChannels.empty());
    // The summary of the detection ends up in lastError too, so a non-empty text does not by
    // itself mean failure. The empty channel list shows as nothing between the colon and the
    // comma.
    EXPECT_NE(mgr.lastError().find("Active Channels: , ChipCountPerChannel: 1"), std::string::npos)
        << mgr.lastError();
}

TEST_F(BrnTest, PinsTimerAndReadoutSettings)
{
    ASSERT_EQ(mgr.setPowerOn(false), 0);
    EXPECT_EQ(mgr.pins, 6u);
    ASSERT_EQ(mgr.resetMedipix(), 0);
    EXPECT_EQ(mgr.pins, 7u);
    ASSERT_EQ(mgr.doSyncClocks(), 0);
    std::vector<uint32_t> pins;
    for (const auto& w : writesTo(PERF_MPX3, MPX3_PINS))
        pins.push_back(w[2]);
    // The 6 is power off, with bit 0 cleared. The reset then writes 13, which has bit 1 low, and
    // 15 with it high again. Bit 3 appears in these writes but is not kept in mgr.pins, which
    // reads 7 after the reset.
    EXPECT_EQ(pins, (std::vector<uint32_t>{6, 13, 15, 15}));

    struct Case {
        double seconds;
        int rc;
        uint32_t low, high;
    };
    // The timer counts 125 million ticks a second in 64 bits split over two registers. 40 seconds
    // are 5000000000 ticks, which is 1 times 2^32 plus 705032704.
    for (const Case& c : {Case{1.0, 0, 125000000u, 0}, Case{40.0, 0, 705032704u, 1}, Case{0.0, 0, 0, 0}}) {
        board.clearRecords();
        ASSERT_EQ(mgr.setAcqTimer(c.seconds), c.rc) << c.seconds;
        const auto w = writesTo(PERF_ACQ);
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0], (std::array<uint32_t, 3>{2, 3, c.low}));
        EXPECT_EQ(w[1], (std::array<uint32_t, 3>{2, 4, c.high}));
    }
    board.clearRecords();
    EXPECT_EQ(mgr.setAcqTimer(-1.0), -1005);
    EXPECT_EQ(mgr.setAcqTimer(1e9), -1005);
    // Out-of-range times are refused before the first register is written, so the timer is never
    // left half set.
    EXPECT_TRUE(writesTo(PERF_ACQ).empty());
    board.addFault({Conn::Command, 0, 0, true});
    EXPECT_LT(mgr.setAcqTimer(1.0), 0);
    EXPECT_NE(mgr.lastError().find("Cannot set acquisition timer"), std::string::npos) << mgr.lastError();
}

TEST_F(BrnTest, MatrixDeserializerByteCountAndChipCount)
{
    ASSERT_EQ(mgr.setupMatrixDeserializer(true, 0x1234), 0);
    ASSERT_EQ(mgr.setupMatrixDeserializer(false, 0x1234), 0);
    ASSERT_EQ(mgr.setReadoutByteCount(786712), 0);
    ASSERT_EQ(mgr.setChipCount(2), 0);
    const auto w = writesTo(PERF_MPX3);
    ASSERT_EQ(w.size(), 4u);
    // Bit 24 is the enable flag above the value 0x1234; switching it off still writes the value.
    EXPECT_EQ(w[0], (std::array<uint32_t, 3>{1, 12, 0x1001234}));
    EXPECT_EQ(w[1], (std::array<uint32_t, 3>{1, 12, 0x1234}));
    // 786712 is also what getReadBitsSize returns by default, and it is written without scaling.
    // The chip count after it is stored less one.
    EXPECT_EQ(w[2], (std::array<uint32_t, 3>{1, 13, 786712}));
    EXPECT_EQ(w[3], (std::array<uint32_t, 3>{1, 11, 1}));
}

TEST(BrnBits, ReadBitsSize)
{
    BrnCmdMgr mgr(nullptr);
    // The default is a full matrix of 256 * 256 pixels at 12 bits, 786432, plus 280 bits around
    // it. Two chips per channel add another 128. The calculation needs no connection.
    EXPECT_EQ(mgr.getReadBitsSize(), 786712u);
    mgr.twoChipsPerChannel = true;
    EXPECT_EQ(mgr.getReadBitsSize(), 786712u + 128);
    mgr.twoChipsPerChannel = false;
    struct Case {
        uint8_t depth, width, rowSel, rowBlock;
        uint32_t bits;
    };
    // Depths 0, 1, 3 and 7 here give 1, 6, 12 and 12 bits per pixel. The width code halves the 256
    // columns once per step, so 3 gives 32. With row blocks selected the number of rows is 1 <<
    // rowBlock, 16 for 4 and a single row for 0; otherwise it is 256.
    for (const Case& c : {Case{0, 0, 0, 0, 65536 + 280}, Case{1, 1, 0, 0, 256 * 128 * 6 + 280},
                          Case{3, 3, 1, 4, 16 * 32 * 12 + 280}, Case{7, 0, 1, 0, 1 * 256 * 12 + 280}}) {
        mgr.omr.counterDepth = c.depth;
        mgr.omr.readoutWidth = c.width;
        mgr.omr.rowBlockSelect = c.rowSel;
        mgr.omr.rowBlock = c.rowBlock;
        EXPECT_EQ(mgr.getReadBitsSize(), c.bits) << int(c.depth);
    }
}

TEST_F(BrnTest, InitMedipixPowerCyclesAndSelectsTheChipData)
{
    ASSERT_EQ(mgr.initMedipix(false), 0);
    std::vector<uint32_t> pins;
    for (const auto& w : writesTo(PERF_MPX3, MPX3_PINS))
        pins.push_back(w[2]);
    EXPECT_EQ(pins, (std::vector<uint32_t>{13, 15}));
    const auto chans = writesTo(PERF_MPX3, MPX3_CHANS);
    // Every channel is switched off first and all five are enabled at the end without data output.
    // The data periphery finishes on the matrix chips, ready for chip data.
    ASSERT_EQ(chans.size(), 2u);
    EXPECT_EQ(chans[0][2], 0u);
    EXPECT_EQ(chans[1][2], 0x1Fu);
    EXPECT_EQ(writesTo(PERF_TOP).back()[2], 1u);
    EXPECT_EQ(mgr.pins, 7u);
}

TEST_F(BrnTest, ClosedConnections)
{
    board.closeData();
    // Gives the close time to reach the manager's side, so the calls below meet a connection that
    // is already closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unsigned char stream[96] = {};
    // Just the sign is checked, because the code depends on whether the send or the receive is
    // first to notice the closed connection.
    EXPECT_LT(mgr.getOMRStream(0, false, CHAN_BOARD, stream), 0);
    EXPECT_LT(mgr.sendOMR(), 0);
    board.closeCommand();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(mgr.writeRegister(1, 1, 7, ACK, LOG, 0.2), 0);
    EXPECT_LT(mgr.readRegister(1, 1, LOG, 0.2), 0);
    EXPECT_EQ(mgr.readFirmware(), "");
    // Closing after the board has gone still succeeds. From then on calls fail with the plain "not
    // connected" code, -102, instead of a socket error.
    EXPECT_EQ(mgr.close(), 0);
    EXPECT_EQ(mgr.writeRegister(1, 1, 7), -102);
}
