// SPI flash and FPGA configuration against the fake board's flash and handshake.
#include "bitstreamgen.h"
#include "fakeboard.h"
#include "marlotest.h"

#include <algorithm>
#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

// The three words of the spiSetGetGPIO request that starts a flash operation; the idle words below
// are sent when it ends, also after an abort or a timeout.
const Words GPIO_FLASH = {0xF, 0x16, 0x16};
const Words GPIO_IDLE = {0xF, 0x1F, 0x1F};

// Gives each test a fresh fake flash and an open connection, plus helpers that read the board's
// records. Those records run from the start of the test, so later operations add to the end of the
// lists.
class MarloFlash : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(dev.open("127.0.0.1", board.port(), 2.0), 0); }

    // Keeps the transfers on channel 2, in the order they were made. The last entry belongs to the
    // latest operation.
    std::vector<fake::SpiTransfer> flashTransfers()
    {
        std::vector<fake::SpiTransfer> out;
        for (const fake::SpiTransfer& t : board.spiCopy())
            if (t.channel == 2)
                out.push_back(t);
        return out;
    }
    std::vector<Words> gpio()
    {
        // The board may be writing its records at the same time, so a copy is made under its mutex
        // and compared afterwards.
        std::lock_guard<std::mutex> lock(board.mu);
        return board.spiGpio;
    }
    Bytes flashAt(uint32_t address, size_t n)
    {
        std::lock_guard<std::mutex> lock(board.mu);
        // The range must lie inside the flash: address + n is not checked against its size.
        return Bytes(board.flash.begin() + address, board.flash.begin() + address + n);
    }

    fake::Board board;
    TestableMarlo dev;
};

TEST_F(MarloFlash, EraseWritesAndReadsBack)
{
    // Zeros are written into the sector first, since a new flash could already read 0xFF and hide
    // an erase that did nothing.
    std::fill(board.flash.begin() + 0x10000, board.flash.begin() + 0x20000, 0x00);
    // The address lies in the middle of a sector. The request carries it unchanged as 01 23 45,
    // and the board erases the whole 64 KiB from 0x10000.
    ASSERT_EQ(dev.eraseFlashSector(0x12345, 5.0), 0);
    EXPECT_EQ(board.erasedSectors, Words{0x10000});
    EXPECT_EQ(flashAt(0x10000, 0x10000), Bytes(0x10000, 0xFF));
    // The erase must poll until a read shows the flash idle, so there is at least one status read
    // more than the busy ones.
    EXPECT_GE(board.statusReads, board.busyReads + 1);
    EXPECT_EQ(gpio().front(), GPIO_FLASH);
    EXPECT_EQ(gpio().back(), GPIO_IDLE);

    // Erase: write enable, sector erase with the address, status reads, write disable.
    const auto t = flashTransfers();
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t[0].tx, (Bytes{0x06, 0, 0, 0}));
    EXPECT_EQ(t[0].bits, 8);
    EXPECT_EQ(t[1].tx, (Bytes{0xD8, 0x01, 0x23, 0x45}));
    EXPECT_EQ(t[1].bits, 32);
    EXPECT_EQ(t[2].tx, (Bytes{0x05, 0, 0, 0}));
    EXPECT_EQ(t[2].bits, 16);
    EXPECT_EQ(t.back().tx, (Bytes{0x04, 0, 0, 0}));
    for (const auto& x : t)
        EXPECT_EQ(x.final, 1);

    // 1001 bytes are 250 words and one byte, so the last word is padded. The 0xFF padding leaves
    // the following flash bytes erased, as checked below.
    const Bytes data = bitgen::pattern(1001);
    ASSERT_EQ(dev.writeFlash(0x10000, data.data(), 1001, 5.0, nullptr, nullptr, 0, 1), 0);
    EXPECT_EQ(flashAt(0x10000, 1001), data);
    EXPECT_EQ(flashAt(0x10000 + 1001, 8), Bytes(8, 0xFF));

    Bytes back(1001, 0);
    ASSERT_EQ(dev.readFlash(0x10000, back.data(), 1001, 5.0, nullptr, nullptr, 0, 1), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(gpio().back(), GPIO_IDLE);
}

// Pieces of any address and length land exactly where they belong; bytes around them stay
// erased, and the reader never writes past the end of its buffer.
TEST_F(MarloFlash, AnyAddressAndLengthRoundTrips)
{
    struct Case
    {
        uint32_t address;
        uint32_t length;
    };
    // The pieces lie around 256-byte page ends. 0x405FB with 6 bytes splits into 5 and 1, 0x402FD
    // with 3 bytes ends exactly at a page end, and 0x50003 with 773 bytes splits into 253, 256,
    // 256 and 8.
    const Case cases[] = {
        {0x00100, 1001}, {0x201F0, 40},  {0x301F3, 37}, {0x400FF, 1},  {0x40200, 2},
        {0x402FD, 3},    {0x40401, 5},   {0x405FB, 6},  {0x40700, 7},  {0x50003, 256 * 3 + 5},
    };
    uint8_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Each piece gets its own seed, so data left from an earlier piece would not match.
        const Bytes data = bitgen::pattern(c.length, seed++);
        ASSERT_EQ(dev.writeFlash(c.address, data.data(), c.length, 5.0, nullptr, nullptr, 0, 1), 0);
        EXPECT_EQ(flashAt(c.address, c.length), data);
        // Looks 4 bytes before and after the piece, so cases must start at 4 or higher and stay at
        // least that far apart.
        EXPECT_EQ(flashAt(c.address - 4, 4), Bytes(4, 0xFF));
        EXPECT_EQ(flashAt(c.address + c.length, 4), Bytes(4, 0xFF));

        // Eight extra marker bytes catch a reader that rounds the length up to whole words and
        // stores the excess.
        Bytes back(c.length + 8, 0xCC);
        ASSERT_EQ(dev.readFlash(c.address, back.data(), c.length, 5.0, nullptr, nullptr, 0, 1), 0);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + c.length), data);
        EXPECT_EQ(Bytes(back.begin() + c.length, back.end()), Bytes(8, 0xCC));
    }
}

TEST_F(MarloFlash, PageProgramsStayInsideTheirPage)
{
    const Bytes data = bitgen::pattern(40);
    ASSERT_EQ(dev.writeFlash(0x201F0, data.data(), 40, 5.0, nullptr, nullptr, 0, 1), 0);
    std::vector<fake::SpiTransfer> programs;
    const auto t = flashTransfers();
    // A page program is two transfers: the command with its address, final flag 0, then the data
    // with final flag 1. They are collected as pairs, which is why the loop stops one short of the
    // end.
    for (size_t i = 0; i + 1 < t.size(); ++i)
        if (!t[i].tx.empty() && t[i].tx[0] == 0x02) {
            EXPECT_EQ(t[i].final, 0);
            EXPECT_EQ(t[i + 1].final, 1);
            programs.push_back(t[i]);
            programs.push_back(t[i + 1]);
        }
    // 40 bytes from 0x201F0 make two programs: 16 bytes, or 4 words, up to the page end at
    // 0x20200, and the remaining 24 bytes, or 6 words.
    ASSERT_EQ(programs.size(), 4u);
    EXPECT_EQ(programs[0].tx, (Bytes{0x02, 0x02, 0x01, 0xF0}));
    EXPECT_EQ(programs[1].txWords, 4u);
    EXPECT_EQ(programs[1].tx, Bytes(data.begin(), data.begin() + 16));
    EXPECT_EQ(programs[2].tx, (Bytes{0x02, 0x02, 0x02, 0x00}));
    EXPECT_EQ(programs[3].txWords, 6u);

    // A piece whose length is no multiple of 4 is padded with 0xFF.
    const Bytes odd = {1, 2, 3, 4, 5};
    ASSERT_EQ(dev.writeFlash(0x60000, odd.data(), 5, 5.0, nullptr, nullptr, 0, 1), 0);
    const auto t2 = flashTransfers();
    // Searches from the back because the list still holds the first write, and status reads and
    // the write disable come after the data. Five bytes need two words, and the command transfers
    // have one.
    const auto last = std::find_if(t2.rbegin(), t2.rend(), [](const fake::SpiTransfer& x) { return x.txWords == 2; });
    ASSERT_NE(last, t2.rend());
    EXPECT_EQ(last->tx, (Bytes{1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF}));
}

TEST_F(MarloFlash, ReadChunksFollowPagesAndReportProgress)
{
    std::vector<double> progress;
    Bytes buffer(512);
    ASSERT_EQ(dev.readFlash(0x80, buffer.data(), 512, 5.0, [&](double p) { progress.push_back(p); },
                            [] { return false; }, 10.0, 20.0),
              0);
    // Progress is reported before each chunk, scaled into the given range. The chunks are 128, 256
    // and 128 bytes, so the values are 10 + 10 * 0/512, 10 + 10 * 128/512 = 12.5 and 10 + 10 *
    // 384/512 = 17.5. The end value 20 is not reported.
    EXPECT_EQ(progress, (std::vector<double>{10.0, 12.5, 17.5}));

    const auto t = flashTransfers();
    ASSERT_EQ(t.size(), 12u);
    const uint32_t addresses[3] = {0x80, 0x100, 0x200};
    const uint32_t words[3] = {32, 64, 32};
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        // Each chunk takes four transfers: one of 8 zero bits, the 0x0B read command with a 24-bit
        // address, 8 more bits, and the data. The final flag stays 0 from the command on and is
        // set with the data, which keeps those three together as one flash command.
        const fake::SpiTransfer* x = &t[4 * c];
        EXPECT_EQ(x[0].tx, (Bytes{0, 0, 0, 0}));
        EXPECT_EQ(x[0].bits, 8);
        EXPECT_EQ(x[0].final, 1);
        EXPECT_EQ(x[1].tx, (Bytes{0x0B, 0x00, uint8_t(addresses[c] >> 8), uint8_t(addresses[c])}));
        EXPECT_EQ(x[1].bits, 32);
        EXPECT_EQ(x[1].final, 0);
        EXPECT_EQ(x[2].tx, (Bytes{0, 0, 0, 0}));
        EXPECT_EQ(x[2].bits, 8);
        EXPECT_EQ(x[2].final, 0);
        EXPECT_EQ(x[3].txWords, 0u);
        EXPECT_EQ(x[3].rxWords, words[c]);
        EXPECT_EQ(x[3].bits, 32);
        EXPECT_EQ(x[3].final, 1);
    }

    // A piece under 4 bytes is one short word.
    Bytes three(3);
    ASSERT_EQ(dev.readFlash(0x7FD, three.data(), 3, 5.0, nullptr, nullptr, 0, 1), 0);
    const auto t2 = flashTransfers();
    EXPECT_EQ(t2.back().rxWords, 1u);
    // Three bytes are 24 bits, so the word is shortened instead of reading a fourth byte past the
    // piece.
    EXPECT_EQ(t2.back().bits, 24);
}

TEST_F(MarloFlash, AbortStopsAndRestoresTheLines)
{
    const Bytes data = bitgen::pattern(1024);
    Bytes buffer(1024);
    // The abort function is asked before the first page, so not even a write enable goes out, yet
    // the lines are still set and put back.
    EXPECT_EQ(dev.writeFlash(0, data.data(), 1024, 5.0, nullptr, [] { return true; }, 0, 1), -1);
    EXPECT_TRUE(flashTransfers().empty());
    EXPECT_EQ(gpio(), (std::vector<Words>{GPIO_FLASH, GPIO_IDLE}));
    EXPECT_EQ(dev.readFlash(0, buffer.data(), 1024, 5.0, nullptr, [] { return true; }, 0, 1), -1);
    EXPECT_TRUE(flashTransfers().empty());

    // Stopping after the first page leaves exactly that page written.
    int asked = 0;
    // Answers false the first time and true the second, so exactly one 256-byte page is written
    // before the stop.
    EXPECT_EQ(dev.writeFlash(0, data.data(), 1024, 5.0, nullptr, [&] { return ++asked > 1; }, 0, 1), -1);
    EXPECT_EQ(flashAt(0, 256), Bytes(data.begin(), data.begin() + 256));
    EXPECT_EQ(flashAt(256, 4), Bytes(4, 0xFF));
    EXPECT_EQ(gpio().back(), GPIO_IDLE);
}

TEST_F(MarloFlash, BusyPastTheDeadlineIsATimeOut)
{
    board.alwaysBusy = true;
    // The flash never becomes idle, so polling runs into the 0.2 second limit and gives -106; the
    // lines are restored all the same.
    EXPECT_EQ(dev.eraseFlashSector(0, 0.2), -106);
    EXPECT_EQ(gpio().back(), GPIO_IDLE);

    const Bytes data = bitgen::pattern(600);
    EXPECT_EQ(dev.writeFlash(0, data.data(), 600, 0.2, nullptr, nullptr, 0, 1), -106);
    // Only the first page was tried; the flash is left write-disabled and the lines restored.
    const auto t = flashTransfers();
    // 600 bytes would need three page programs. The size test picks out the 4-byte commands and
    // leaves out the page data.
    EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const fake::SpiTransfer& x) { return x.tx.size() == 4 && x.tx[0] == 0x02; }), 1);
    EXPECT_EQ(t.back().tx, (Bytes{0x04, 0, 0, 0}));
    EXPECT_EQ(gpio().back(), GPIO_IDLE);
}

TEST_F(MarloFlash, BoardErrorsEndTheOperation)
{
    // The flash lines cannot be set: nothing else is tried.
    board.mode = fake::Mode::Status1;
    board.misbehaveCommand = 0xED;
    EXPECT_EQ(dev.eraseFlashSector(0, 1.0), -103);
    EXPECT_TRUE(flashTransfers().empty());
    // The refused GPIO request closed the connection, so the second erase fails with -102 before
    // it reaches the board.
    EXPECT_EQ(dev.eraseFlashSector(0, 1.0), -102);

    // A refused SPI transfer closes the connection.
    board.mode = fake::Mode::Status1;
    board.misbehaveCommand = 0xEE;
    // A new connection is needed after the failures above; without it the write would give -102
    // and not the SPI error.
    ASSERT_EQ(dev.open("127.0.0.1", board.port(), 2.0), 0);
    const Bytes data = bitgen::pattern(16);
    EXPECT_EQ(dev.writeFlash(0, data.data(), 16, 1.0, nullptr, nullptr, 0, 1), -103);
    EXPECT_EQ(dev.reboot(1.0), -102);

    // Null buffers are refused before the connection is used: it is closed at this point, yet the
    // code is -104 and not -102.
    EXPECT_EQ(dev.readFlash(0, nullptr, 16, 1.0, nullptr, nullptr, 0, 1), -104);
    EXPECT_EQ(dev.writeFlash(0, nullptr, 16, 1.0, nullptr, nullptr, 0, 1), -104);
}

// ---------------------------------------------------------------------------------------
// FPGA

class MarloFpga : public MarloFlash
{
protected:
    // Bitstream blocks go out on channel 15, which separates them from the flash transfers on
    // channel 2.
    std::vector<fake::SpiTransfer> fpgaBlocks()
    {
        std::vector<fake::SpiTransfer> out;
        for (const fake::SpiTransfer& t : board.spiCopy())
            if (t.channel == 15)
                out.push_back(t);
        return out;
    }
    std::string writeBitFile(const Bytes& payload)
    {
        const std::string path = dir.file("fpga.bit");
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns a string.
        EXPECT_TRUE(bitgen::writeFile(path, bitgen::standardFile(payload)));
        return path;
    }

    TempDir dir;
};

TEST_F(MarloFpga, SendsTheBitstreamInBlocksWithTheFinalFlagOnTheLast)
{
    struct Case
    {
        size_t size;
        std::vector<uint32_t> words;
        size_t padding;
    };
    // A block holds at most 15000 words, or 60000 bytes. 120004 bytes leave 4 for a third block of
    // one word, and 120006 leave 6, which become two words with 2 padding bytes. An exact multiple
    // gets no extra block, while an empty bitstream still sends one block of 0 words to carry the
    // final flag.
    const Case cases[] = {
        {120004, {15000, 15000, 1}, 0},
        {120000, {15000, 15000}, 0},
        {120006, {15000, 15000, 2}, 2},
        {10, {3}, 2},
        {0, {0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes payload = bitgen::pattern(c.size, 3);
        // The board's record grows over the cases, so the blocks of this run are those after the
        // earlier count.
        const size_t blocksBefore = fpgaBlocks().size();
        ASSERT_EQ(dev.configureFromFile(writeBitFile(payload), 2.0), 0);
        const auto all = fpgaBlocks();
        const std::vector<fake::SpiTransfer> blocks(all.begin() + long(blocksBefore), all.end());
        ASSERT_EQ(blocks.size(), c.words.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].txWords, c.words[i]);
            EXPECT_EQ(blocks[i].rxWords, 0u);
            EXPECT_EQ(blocks[i].bits, 32);
            EXPECT_EQ(blocks[i].final, i + 1 == blocks.size() ? 1 : 0);
        }
        Bytes expected = payload;
        // The padding here is zero, unlike the 0xFF used for flash pages.
        expected.resize(c.size + c.padding, 0);
        // Held until the end of this pass. The gpio() call after the loop locks the same mutex,
        // which cannot be taken twice by one thread.
        std::lock_guard<std::mutex> lock(board.mu);
        EXPECT_EQ(board.fpgaData, expected);
    }
    // The handshake: configuration mode, ready polls, then the two status reads.
    const auto g = gpio();
    // The first entries come from the first case and the last two from the last one, since the
    // list covers the five runs. Six is the least that the indexes below need.
    ASSERT_GE(g.size(), 6u);
    EXPECT_EQ(g[0], GPIO_FLASH);
    EXPECT_EQ(g[1], (Words{0xF, 0x16, 0x1E}));
    EXPECT_EQ(g[2], (Words{0xF, 0x16, 0x1F}));
    EXPECT_EQ(g[3], (Words{0xF, 0x16, 0x1F}));
    EXPECT_EQ(g[g.size() - 2], GPIO_IDLE);
    EXPECT_EQ(g.back(), GPIO_IDLE);
}

TEST_F(MarloFpga, Failures)
{
    const std::string path = writeBitFile(bitgen::pattern(64));
    // The file is checked before the board is touched.
    EXPECT_EQ(dev.configureFromFile(dir.file("missing.bit"), 1.0), -107);
    EXPECT_TRUE(gpio().empty());

    // More polls than fit into 0.3 seconds, so the board never reports ready and no block is sent.
    board.readyAfterPolls = 1 << 30;
    EXPECT_EQ(dev.configureFromFile(path, 0.3), -106);
    EXPECT_TRUE(fpgaBlocks().empty());

    board.readyAfterPolls = 1;
    board.refuseConfig = true;
    // The blocks are sent and the refusal shows only afterwards, in the status reads. This -103
    // leaves the connection open, as the next call still gets as far as the SPI transfer.
    EXPECT_EQ(dev.configureFromFile(path, 1.0), -103);
    EXPECT_EQ(fpgaBlocks().size(), 1u);

    board.mode = fake::Mode::Status1;
    board.misbehaveCommand = 0xEE;
    board.refuseConfig = false;
    // Here -103 comes from the refused SPI transfer, which closes the connection; the call after
    // it therefore gives -102.
    EXPECT_EQ(dev.configureFromFile(path, 1.0), -103);
    EXPECT_EQ(dev.configureFromFile(path, 1.0), -102);
}

} // namespace
