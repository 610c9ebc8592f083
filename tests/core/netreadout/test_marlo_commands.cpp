// The command protocol against the fake board: request bytes, replies, and what a
// misbehaving board does to the connection.
#include "fakeboard.h"
#include "marlotest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an expected request from its head bytes and 32-bit words. The words go through
// fake::put32, so they share the fake board's word order; head is taken by value and extended in
// place.
Bytes withWords(Bytes head, std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        uint8_t b[4];
        fake::put32(b, w);
        head.insert(head.end(), b, b + 4);
    }
    return head;
}

// A local port with nobody listening on it.
unsigned short closedPort()
{
    // The port stays zero in the cleared address, so bind lets the kernel pick a free one. The
    // socket never listens and is closed again, which leaves a port number where a connection is
    // refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    // bind does not write the chosen port back into addr; without this call the function would
    // return 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Each test gets its own board and an open connection to it, so the list of recorded requests
// starts empty and can be compared as a whole.
class MarloCommands : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(dev.open("127.0.0.1", board.port(), 2.0), 0); }

    // The board is declared before the device, so it is built first and destroyed last: the
    // device's connection goes away while its peer still exists.
    fake::Board board;
    TestableMarlo dev;
};

// Calls each command once or more and then compares the full request log. The expected list
// follows the order of the calls, so a call added in between needs its entry at the same place.
TEST_F(MarloCommands, EachCommandSendsItsRequestAndReadsItsReply)
{
    const uint8_t boardGuid[16] = {'B', 'O', 'A', 'R', 'D', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    std::memcpy(board.guid, boardGuid, 16);
    // The fourth GPIO word is set on the board because setGPIO supplies only three; reading it
    // back later shows that it comes from the board.
    board.gpio[3] = 0x00C0FFEE;
    board.registers[5] = 0xBEEF;

    uint8_t guid[16] = {};
    ASSERT_EQ(dev.getGUID(guid, 1.0), 0);
    EXPECT_EQ(std::memcmp(guid, boardGuid, 16), 0);

    const uint8_t newGuid[16] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
    ASSERT_EQ(dev.setGUID(newGuid, 1.0), 0);
    EXPECT_EQ(std::memcmp(board.guid, newGuid, 16), 0);

    // The flag is sent as 0 or 1: the 5 given here arrives as 1, both in the request's second byte
    // and on the board.
    ASSERT_EQ(dev.setGPIO(0x11223344, 0x55667788, 0x99AABBCC, 5, 1.0), 0);
    EXPECT_EQ(board.gpioFlag, 1);
    ASSERT_EQ(dev.setGPIO(1, 2, 3, 0, 1.0), 0);
    EXPECT_EQ(board.gpioFlag, 0);

    uint32_t w[4] = {};
    ASSERT_EQ(dev.getGPIO(&w[0], &w[1], &w[2], &w[3], 1.0), 0);
    EXPECT_EQ(w[0], 1u);
    EXPECT_EQ(w[1], 2u);
    EXPECT_EQ(w[2], 3u);
    EXPECT_EQ(w[3], 0x00C0FFEEu);
    // Null outputs are accepted, but the exchange still takes place, which is why the expected
    // list holds a read request for this call too.
    EXPECT_EQ(dev.getGPIO(nullptr, nullptr, nullptr, nullptr, 1.0), 0);
    // Returns the fourth word of the same GPIO read as an int, so its request is identical to that
    // of getGPIO.
    EXPECT_EQ(dev.getGPIOValue(1.0), 0x00C0FFEE);

    uint32_t readBack = 0;
    // The value read back is the board's answer and differs from the three words sent, so an echo
    // of the request would fail the next check.
    ASSERT_EQ(dev.spiSetGetGPIO(0xF, 0x1F, 0x1F, &readBack, 1.0), 0);
    EXPECT_EQ(readBack, 0x2u);

    // 127 is the highest register number accepted. The value follows it high byte first: 0xA55A
    // travels as 0xA5, 0x5A.
    ASSERT_EQ(dev.writeRegister(127, 0xA55A, 1.0), 0);
    EXPECT_EQ(board.registers[127], 0xA55A);
    uint16_t value = 0;
    ASSERT_EQ(dev.readRegister(5, &value, 1.0), 0);
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_EQ(dev.readRegister(5, nullptr, 1.0), 0);

    // The fake keeps the connection across a reboot request, so the interrupt command can follow
    // on it.
    ASSERT_EQ(dev.reboot(1.0), 0);
    ASSERT_EQ(dev.setInterrupt(1.0), 0);
    EXPECT_EQ(board.reboots, 1);
    EXPECT_EQ(board.interrupts, 1);

    Bytes setGuidRequest = {0xEB, 0, 0, 0};
    setGuidRequest.insert(setGuidRequest.end(), newGuid, newGuid + 16);
    // A GPIO read has the same 16 bytes as a write, but its third byte is 0 where a write has 1.
    // It appears three times: for getGPIO with outputs, getGPIO with nulls, and getGPIOValue.
    Bytes gpioRead(16, 0);
    gpioRead[0] = 0xEC;
    const std::vector<Bytes> expected = {
        {0xEA, 0, 0, 0},
        setGuidRequest,
        withWords({0xEC, 1, 1, 0}, {0x11223344, 0x55667788, 0x99AABBCC}),
        withWords({0xEC, 0, 1, 0}, {1, 2, 3}),
        gpioRead,
        gpioRead,
        gpioRead,
        withWords({0xED, 0, 0, 0}, {0xF, 0x1F, 0x1F}),
        {0xF6, 127, 0xA5, 0x5A},
        {0xF7, 5, 0, 0},
        {0xF7, 5, 0, 0},
        {0xF1, 0, 0, 0},
        {0xF8, 0, 0, 0},
    };
    EXPECT_EQ(board.requestsCopy(), expected);
}

// The number is checked before anything is sent, with different codes for the two directions: -1
// for a write, -104 for a read. The largest unsigned value is refused too, so the check covers the
// full 32 bits and not just a low byte.
TEST_F(MarloCommands, RegisterNumbersAbove127AreRefusedBeforeSending)
{
    EXPECT_EQ(dev.writeRegister(128, 1, 1.0), -1);
    uint16_t value = 0x1234;
    EXPECT_EQ(dev.readRegister(128, &value, 1.0), -104);
    EXPECT_EQ(dev.readRegister(0xFFFFFFFFu, &value, 1.0), -104);
    // A refused read leaves the caller's variable as it was.
    EXPECT_EQ(value, 0x1234);
    EXPECT_TRUE(board.requestsCopy().empty());
    EXPECT_EQ(dev.reboot(1.0), 0); // the connection was left alone
}

TEST(MarloNoConnection, EveryExchangeFailsWithoutSending)
{
    TestableMarlo dev;
    uint8_t buffer[64] = {};
    uint32_t words[4] = {};
    uint16_t value = 0;
    // Each call is wrapped in a function so that one loop can run them on a device that was never
    // opened. These report -102; the raw send and SPI calls after the loop report -101, because
    // there it is the sending step that fails.
    const std::pair<const char*, std::function<int()>> calls[] = {
        {"getGUID", [&] { return dev.getGUID(buffer, 0.1); }},
        {"setGUID", [&] { return dev.setGUID(buffer, 0.1); }},
        {"getGPIO", [&] { return dev.getGPIO(&words[0], &words[1], &words[2], &words[3], 0.1); }},
        {"getGPIOValue", [&] { return dev.getGPIOValue(0.1); }},
        {"setGPIO", [&] { return dev.setGPIO(1, 2, 3, 1, 0.1); }},
        {"spiSetGetGPIO", [&] { return dev.spiSetGetGPIO(1, 2, 3, &words[0], 0.1); }},
        {"writeRegister", [&] { return dev.writeRegister(1, 2, 0.1); }},
        {"readRegister", [&] { return dev.readRegister(1, &value, 0.1); }},
        {"reboot", [&] { return dev.reboot(0.1); }},
        {"setInterrupt", [&] { return dev.setInterrupt(0.1); }},
        {"eraseFlashSector", [&] { return dev.eraseFlashSector(0, 0.1); }},
        {"readFlash", [&] { return dev.readFlash(0, buffer, 16, 0.1, nullptr, nullptr, 0, 1); }},
        {"writeFlash", [&] { return dev.writeFlash(0, buffer, 16, 0.1, nullptr, nullptr, 0, 1); }},
        {"receive", [&] { return dev.receive(buffer, 4, 0.1); }},
    };
    for (const auto& [name, call] : calls)
        EXPECT_EQ(call(), -102) << name;
    EXPECT_EQ(dev.send(buffer, 4, 0.1), -101);
    EXPECT_EQ(dev.sendReceive(buffer, 4, buffer, 4, true, 0.1), -101);
    EXPECT_EQ(dev.spiReadWrite(2, buffer, buffer, 8, 1, true, true, 0.1), -101);
    EXPECT_EQ(dev.spiReadWriteOrig(2, 8, words, words, 1, 1, true, 0.1), -101);
    // Closing is allowed without a connection and may be repeated.
    EXPECT_EQ(dev.close(), 0);
    EXPECT_EQ(dev.close(), 0);
}

// A bad reply to a command closes the connection: the next command is refused at once.
TEST(MarloBadReplies, CommandExchangesCloseTheConnection)
{
    struct Case
    {
        const char* name;
        fake::Mode mode;
        int rc;
    };
    const Case cases[] = {
        {"status 1", fake::Mode::Status1, -103},
        {"wrong echo", fake::Mode::BadEcho, -103},
        {"short reply", fake::Mode::ShortReply, -102},
        {"no reply", fake::Mode::Silent, -102},
    };
    // One board serves the four cases, so its request log grows from case to case and counts are
    // compared with the value taken just before.
    fake::Board board;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board.mode = c.mode;
        TestableMarlo dev;
        ASSERT_EQ(dev.open("127.0.0.1", board.port(), 2.0), 0);
        const size_t before = board.requestsCopy().size();
        // The bad reply comes after the request was delivered, so the log grows by one. The short
        // timeout keeps the silent case brief.
        EXPECT_EQ(dev.reboot(0.3), c.rc);
        EXPECT_EQ(board.requestsCopy().size(), before + 1);
        // -102 with an unchanged log shows that the request was not sent on the closed connection,
        // whatever code the first failure gave.
        EXPECT_EQ(dev.reboot(0.3), -102);
        EXPECT_EQ(dev.getGUID(std::array<uint8_t, 16>().data(), 0.3), -102);
        EXPECT_EQ(board.requestsCopy().size(), before + 1);
    }
    // The board itself is fine: a new connection works.
    board.mode = fake::Mode::Normal;
    TestableMarlo dev;
    ASSERT_EQ(dev.open("127.0.0.1", board.port(), 2.0), 0);
    EXPECT_EQ(dev.reboot(1.0), 0);
}

// Compares how the two SPI calls treat a bad reply. The byte form closes the connection when the
// reply arrives but is wrong (-103), and keeps it when the reply is missing or short (-102); the
// word form keeps it in these four cases.
TEST(MarloBadReplies, SpiTransfers)
{
    struct Case
    {
        const char* name;
        fake::Mode mode;
        int rc;            // spiReadWrite
        bool closes;       // spiReadWrite drops the connection
    };
    const Case cases[] = {
        {"status 1", fake::Mode::Status1, -103, true},
        {"wrong echo", fake::Mode::BadEcho, -103, true},
        {"short reply", fake::Mode::ShortReply, -102, false},
        {"no reply", fake::Mode::Silent, -102, false},
    };
    fake::Board board;
    const uint8_t tx[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board.mode = c.mode;
        {
            TestableMarlo dev;
            ASSERT_EQ(dev.open("127.0.0.1", board.port(), 2.0), 0);
            uint8_t rx[8];
            // The fill value stands in for the caller's old data, so a partly copied failed reply
            // would show.
            std::memset(rx, 0x77, sizeof(rx));
            EXPECT_EQ(dev.spiReadWrite(5, tx, rx, 32, 2, true, true, 0.3), c.rc);
            EXPECT_EQ(rx[0], 0x77); // nothing copied from a failed reply
            const size_t before = board.requestsCopy().size();
            // The result of this second call does not matter. Whether its request reaches the
            // board tells if the first call closed the connection.
            dev.spiReadWrite(5, tx, rx, 32, 2, true, true, 0.3);
            EXPECT_EQ(board.requestsCopy().size(), c.closes ? before : before + 1);
        }
        {
            // The word form answers -1 for every bad or missing reply and keeps the
            // connection: its next request still reaches the board.
            TestableMarlo dev;
            ASSERT_EQ(dev.open("127.0.0.1", board.port(), 2.0), 0);
            const uint32_t words[2] = {0x01020304, 0x05060708};
            // Marker words again, as the word form must not store a failed reply either.
            uint32_t rx[2] = {0xDEADBEEF, 0xDEADBEEF};
            EXPECT_EQ(dev.spiReadWriteOrig(5, 32, words, rx, 2, 1, true, 0.3), -1);
            EXPECT_EQ(rx[0], 0xDEADBEEFu);
            const size_t before = board.requestsCopy().size();
            dev.spiReadWriteOrig(5, 32, words, rx, 2, 1, true, 0.3);
            EXPECT_EQ(board.requestsCopy().size(), before + 1);
        }
    }
}

TEST_F(MarloCommands, SpiRequestLayoutAndByteOrder)
{
    // Channel, bits and final flag travel as their low byte; bytes go out unchanged. The
    // fake loops the words back on this channel.
    const uint8_t tx[8] = {0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0};
    uint8_t rx[8] = {};
    // Only low bytes travel: channel 0x105 goes out as 0x05 and 0x120 bits as 0x20.
    ASSERT_EQ(dev.spiReadWrite(0x105, tx, rx, 0x120, 2, true, true, 1.0), 0);
    EXPECT_EQ(Bytes(rx, rx + 8), Bytes(tx, tx + 8));
    // Without a receive buffer the request asks for 0 words back. Without a transmit buffer, in
    // the next call, the send count is 0 and the request ends after its 12-byte head, although the
    // word count given is 2 both times.
    ASSERT_EQ(dev.spiReadWrite(7, tx, nullptr, 8, 2, false, true, 1.0), 0);
    ASSERT_EQ(dev.spiReadWrite(7, nullptr, rx, 8, 2, true, true, 1.0), 0);

    // Host-order words go out big-endian and come back to host order.
    const uint32_t words[2] = {0x01020304, 0xA0B0C0D0};
    uint32_t back[2] = {};
    // The final flag 0x101 has the low byte 1, so it goes out as 1. An exact multiple of 256 would
    // go out as 0, which ends no transfer.
    ASSERT_EQ(dev.spiReadWriteOrig(0x209, 16, words, back, 2, 0x101, true, 1.0), 0);
    EXPECT_EQ(back[0], 0x01020304u);
    EXPECT_EQ(back[1], 0xA0B0C0D0u);

    // A request is the command, channel, bits and final flag, then two big-endian counts, words
    // sent and words wanted, then the data.
    const std::vector<Bytes> expected = {
        {0xEE, 0x05, 0x20, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0},
        {0xEE, 0x07, 0x08, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0},
        {0xEE, 0x07, 0x08, 1, 0, 0, 0, 0, 0, 0, 0, 2},
        {0xEE, 0x09, 0x10, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0},
    };
    EXPECT_EQ(board.requestsCopy(), expected);
}

// With waiting switched off the reply stays in the stream. The caller has to receive it before the
// next exchange, which would otherwise read these bytes as its own reply.
TEST_F(MarloCommands, SpiWithoutWaitingLeavesTheReplyForReceive)
{
    const uint32_t words[3] = {1, 2, 3};
    uint32_t back[3] = {};
    // The word form returns the bytes sent, a 12-byte head plus three words of 4 bytes, and not
    // the 0 it gives after a checked reply.
    EXPECT_EQ(dev.spiReadWriteOrig(4, 32, words, back, 3, 1, false, 1.0), 12 + 12);
    uint8_t reply[16] = {};
    // The reply is a 4-byte head and the three looped-back words, 16 bytes in all, so the last
    // word starts at offset 12.
    ASSERT_EQ(dev.receive(reply, 16, 1.0), 16);
    EXPECT_EQ(reply[0], 0xEE);
    EXPECT_EQ(fake::get32(reply + 12), 3u);

    const uint8_t tx[4] = {9, 9, 9, 9};
    // The byte form returns 0 where the word form returns a count. No receive buffer was given, so
    // the reply is its 4-byte head alone.
    EXPECT_EQ(dev.spiReadWrite(4, tx, nullptr, 32, 1, true, false, 1.0), 0);
    ASSERT_EQ(dev.receive(reply, 4, 1.0), 4);
    EXPECT_EQ(reply[0], 0xEE);
}

TEST_F(MarloCommands, SpiWordLimitOfTheWordForm)
{
    // 16,381 words make a request of exactly 65,536 bytes; one more does not fit.
    std::vector<uint32_t> words(16382, 0x5A5A5A5A);
    EXPECT_EQ(dev.spiReadWriteOrig(4, 32, words.data(), nullptr, 16382, 1, true, 1.0), -101);
    // A negative count is refused like an oversized one, by both forms, before anything is sent.
    EXPECT_EQ(dev.spiReadWriteOrig(4, 32, words.data(), nullptr, -1, 1, true, 1.0), -101);
    EXPECT_EQ(dev.spiReadWrite(4, nullptr, nullptr, 32, -1, true, true, 1.0), -101);
    EXPECT_TRUE(board.requestsCopy().empty());
    // The largest request that fits: 12 + 4 * 16381 = 65536 bytes.
    EXPECT_EQ(dev.spiReadWriteOrig(4, 32, words.data(), nullptr, 16381, 1, true, 2.0), 0);
    ASSERT_EQ(board.requestsCopy().size(), 1u);
    EXPECT_EQ(board.requestsCopy()[0].size(), 65536u);
}

// The raw calls return byte counts and leave the content of the reply to the caller.
TEST_F(MarloCommands, RawSendReceiveAndSendReceive)
{
    const uint8_t reboot[4] = {0xF1, 0, 0, 0};
    EXPECT_EQ(dev.send(reboot, 4, 1.0), 4);
    uint8_t reply[4] = {};
    EXPECT_EQ(dev.receive(reply, 4, 1.0), 4);
    EXPECT_EQ(reply[0], 0xF1);

    const uint8_t irq[4] = {0xF8, 0, 0, 0};
    std::memset(reply, 0x55, sizeof(reply));
    EXPECT_EQ(dev.sendReceive(irq, 4, reply, 4, true, 1.0), 4);
    EXPECT_EQ(Bytes(reply, reply + 4), (Bytes{0xF8, 0, 0, 0}));

    // Not waiting: bytes sent, the reply's first byte cleared, the reply still to come.
    std::memset(reply, 0x55, sizeof(reply));
    // When not waiting, the returned 4 counts the bytes sent; none of the reply has been read yet.
    EXPECT_EQ(dev.sendReceive(irq, 4, reply, 4, false, 1.0), 4);
    EXPECT_EQ(reply[0], 0);
    EXPECT_EQ(reply[1], 0x55);
    // Takes the pending reply off the stream, so that the timeout below really tests an empty one.
    EXPECT_EQ(dev.receive(reply, 4, 1.0), 4);
    EXPECT_EQ(reply[0], 0xF8);

    // Nothing more comes: a receive times out.
    EXPECT_EQ(dev.receive(reply, 4, 0.2), -102);
    EXPECT_EQ(board.interrupts, 2);
}

TEST_F(MarloCommands, APeerThatNeverStopsSending)
{
    board.mode = fake::Mode::Endless;
    const uint8_t reboot[4] = {0xF1, 0, 0, 0};
    ASSERT_EQ(dev.send(reboot, 4, 1.0), 4);
    std::vector<uint8_t> buffer(100000, 0);
    // The full length has to be gathered even if TCP delivers it in many pieces; the 0xAA in the
    // last byte shows that the buffer was filled to its end.
    EXPECT_EQ(dev.receive(buffer.data(), 100000, 5.0), 100000);
    EXPECT_EQ(buffer.back(), 0xAA);
    // The flood is no valid reply: the exchange ends at once with the echo check.
    EXPECT_EQ(dev.reboot(1.0), -103);
    EXPECT_EQ(dev.reboot(1.0), -102);
}

TEST(MarloOpen, FailedOpenAndReopen)
{
    fake::Board board;
    TestableMarlo dev;
    EXPECT_EQ(dev.open("127.0.0.1", closedPort(), 1.0), -100);
    // The unconnected socket stays until close; exchanges fail on it.
    EXPECT_EQ(dev.reboot(0.3), -102);
    // 70000 does not fit a 16-bit port and is refused; cut to 16 bits it would become port 4464.
    EXPECT_EQ(dev.open("127.0.0.1", 70000, 1.0), -100);
    EXPECT_EQ(dev.close(), 0);
    // A host name is accepted as well as a dotted address, and the device can be opened after a
    // failed attempt and a close.
    ASSERT_EQ(dev.open("localhost", board.port(), 2.0), 0);
    EXPECT_EQ(dev.reboot(1.0), 0);
    // Opening again without closing replaces the connection.
    ASSERT_EQ(dev.open("127.0.0.1", board.port(), 2.0), 0);
    EXPECT_EQ(dev.reboot(1.0), 0);
    // Just the two reboots on open connections arrived; the one tried after the failed open did
    // not.
    EXPECT_EQ(board.reboots, 2);
}

// ---------------------------------------------------------------------------------------
// Board query

void fillInfo(fake::Board& board, uint16_t presence, char id)
{
    // Offset i holds 0x40 + i, so an expected value shows where it was read: the word at offsets
    // 20 to 23 is 0x54555657.
    for (int i = 0; i < 36; ++i)
        board.info[i] = uint8_t(0x40 + i);
    // Presence is stored high byte first, where the record parser expects it.
    board.info[24] = uint8_t(presence >> 8);
    board.info[25] = uint8_t(presence);
    std::memset(board.guid, 0, 16);
    // A single character followed by zeros makes the text form just that letter. The same letter
    // ends the serial number, so both tell boards apart.
    board.guid[0] = uint8_t(id);
    board.guid[13] = 0x01;
    board.guid[14] = 0x02;
    board.guid[15] = uint8_t(id);
}

TEST(MarloDeviceInfo, ReadsInformationGuidAndGpio)
{
    fake::Board board;
    fillInfo(board, 0x0102, 'Q');
    board.gpio[3] = 0xCAFEBABE;
    MarloCtrlDev dev("");
    // The query makes its own connection: the device was not opened before the call.
    const MarloDevInfo info = dev.getDeviceInfo("127.0.0.1", board.port());
    EXPECT_EQ(info.address, "127.0.0.1");
    EXPECT_EQ(info.infoByte1, 0x41);
    EXPECT_EQ(info.infoWords8[3], 0x54555657u);
    EXPECT_EQ(info.presence, 0x0102);
    EXPECT_EQ(info.guidStr, "Q");
    // The serial joins GUID bytes 13 to 15: 0x01, 0x02 and the letter give 0x010200 + 'Q'.
    EXPECT_EQ(info.serial, 0x010200u + 'Q');
    EXPECT_EQ(info.gpioWord, 0xCAFEBABEu);

    Bytes gpioRead(16, 0);
    gpioRead[0] = 0xEC;
    // One connection carries three requests in this order: information, GUID, GPIO read.
    EXPECT_EQ(board.requestsCopy(), (std::vector<Bytes>{{0xF0, 0, 0, 0}, {0xEA, 0, 0, 0}, gpioRead}));
}

TEST(MarloDeviceInfo, BoardsThatDoNotAnswerInFullGiveAnEmptyRecord)
{
    {
        fake::Board board;
        fillInfo(board, 1, 'S');
        // 36 bytes of information and 4 of the identifier: 40 of 56.
        board.mode = fake::Mode::ShortReply;
        // Limits the misbehaviour to the GUID command, so the information reply before it still
        // arrives complete.
        board.misbehaveCommand = 0xEA;
        board.shortLength = 4;
        const MarloDevInfo info = MarloCtrlDev("").getDeviceInfo("127.0.0.1", board.port());
        EXPECT_TRUE(info.address.empty());
        EXPECT_EQ(info.presence, 0);
        EXPECT_TRUE(info.guidHex.empty());
    }
    {
        const MarloDevInfo info = MarloCtrlDev("").getDeviceInfo("127.0.0.1", closedPort());
        EXPECT_TRUE(info.address.empty());
        // An impossible port gives an empty record, like a port where nobody listens.
        EXPECT_EQ(MarloCtrlDev("").getDeviceInfo("127.0.0.1", -5).address, "");
    }
    {
        // Information complete, GPIO reply missing: the record stands without the word.
        fake::Board board;
        fillInfo(board, 1, 'G');
        board.gpio[3] = 0x1234;
        board.mode = fake::Mode::Silent;
        board.misbehaveCommand = 0xEC;
        const MarloDevInfo info = MarloCtrlDev("").getDeviceInfo("127.0.0.1", board.port());
        EXPECT_EQ(info.address, "127.0.0.1");
        EXPECT_EQ(info.guidStr, "G");
        // The board holds 0x1234 but its reply never came, so the word keeps its zero. A caller
        // cannot tell this from a board that reports 0.
        EXPECT_EQ(info.gpioWord, 0u);
    }
}

TEST(MarloDeviceList, QueriesEachAddressOnceInOrderAndKeepsPresentBoards)
{
    // One board reachable on every loopback address, answering differently on each.
    fake::Board board("0.0.0.0");
    // Runs for each accepted connection and picks the board's answers by the local address that
    // was dialled. Mode and misbehaving command are reset first, because the last branch changes
    // them and they belong to the one shared board.
    board.onAccept = [&board](const std::string& local) {
        board.mode = fake::Mode::Normal;
        board.misbehaveCommand = 0;
        if (local == "127.0.0.1")
            fillInfo(board, 1, 'A');
        else if (local == "127.0.0.2")
            fillInfo(board, 0x8000, 'B');
        else if (local == "127.0.0.3")
            fillInfo(board, 0, 'C');
        else {
            fillInfo(board, 1, 'D');
            board.mode = fake::Mode::ShortReply;
            board.misbehaveCommand = 0xEA;
            board.shortLength = 4;
        }
    };
    TestableMarlo dev;
    const std::vector<MarloDevInfo> found =
        dev.queryDevices({"127.0.0.2", "127.0.0.4", "127.0.0.1", "127.0.0.3", "127.0.0.2"}, board.port());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].address, "127.0.0.1");
    EXPECT_EQ(found[0].guidStr, "A");
    EXPECT_EQ(found[1].address, "127.0.0.2");
    EXPECT_EQ(found[1].guidStr, "B");
    // The board appends to this list while it serves connections, so the test reads it under the
    // board's mutex. Boards left out of the result were still contacted once.
    std::lock_guard<std::mutex> lock(board.mu);
    EXPECT_EQ(board.acceptedOn, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}));
}

} // namespace
