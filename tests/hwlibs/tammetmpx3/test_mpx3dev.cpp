// The Tammet Medipix3 device over the simulated Medipix3 readout: bring-up and close, the
// configuration and its OMR, counters read in every depth and selection and written back,
// DACs, CTPR and pixel configuration, acquisitions with their events (also timed out and
// stopped), the SPI ADC, bias and interface DAC, and the configuration flash.
#include "mpx3fixture.h"

#include "boardfaults.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "mpx3dev.h"
#include "zv/containers.h"

using namespace mpx3test;
using HwTammet::Mpx3Dev;

namespace {

// Lookup tables between counts and shift-register states for 6 and 12 bits. The simulated board
// stores states while the tests think in counts, so expected values pass through these.
struct Tables {
    unsigned short c2s6[64], s2c6[64], c2s12[4096], s2c12[4096];
    Tables()
    {
        generate6BitMpx3RxTable(c2s6, s2c6);
        generate12BitMpx3RxTable(c2s12, s2c12);
    }
};
const Tables& tables()
{
    // Built at the first call and shared from then on, so the tables are generated once per
    // process.
    static const Tables t;
    return t;
}

// Collects events from the acquisition thread under a lock. Unlike the campaign readers it does
// not call the device from the handler, so frames pass unread.
struct EventLog {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, long>> events;
    static void func(uint32_t event, long value, void* user)
    {
        auto* self = static_cast<EventLog*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back({event, value});
    }
    std::vector<std::pair<uint32_t, long>> get()
    {
        // Hands out a copy, so callers can loop over it without holding the lock and stalling the
        // acquisition thread.
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Needed before another series, because waitFor() scans the whole list and an old closing
    // event would satisfy it at once.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
    // An event that came before the call counts as well, so there is no race between starting a
    // series and waiting for it. False means that the time ran out.
    bool waitFor(uint32_t event, double seconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& e : get())
                if (e.first == event)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// Starts from polarity 1 and gain 3 and replaces the four fields the tests vary. Counter 0 is the
// low one, 1 the high one and 2 both together.
zv::_mpx3Config makeConfig(uint8_t depth, uint8_t columnBlock, uint8_t rowBlock, uint8_t counter)
{
    zv::_mpx3Config c{2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0};
    c.depth = depth;
    c.columnBlock = columnBlock;
    c.rowBlock = rowBlock;
    c.counter = counter;
    return c;
}

class Mpx3DevTest : public BoardFixture {
protected:
    void SetUp() override
    {
        BoardFixture::SetUp();
        // No core is given, so the device has to work alone here. The last argument is the bias
        // type; "A" has a maximum of 100.
        dev = new Mpx3Dev(kName, nullptr, dir.c_str(), "", "A");
        dev->setEventFunc(&EventLog::func, &events);
    }
    void TearDown() override
    {
        // The close comes first because it waits for a running acquisition thread, which uses both
        // the device and the event log.
        dev->closeDevice();
        dev->destroy();
        BoardFixture::TearDown();
    }
    void init()
    {
        ASSERT_EQ(dev->initDevice(), 0);
        ASSERT_TRUE(dev->isConnected());
        // Forgets the commands of the bring-up, so that tests count just their own. The pin
        // history is separate, and tests that compare it clear it themselves.
        board->clearCommands();
    }
    // The data blocks of the SPI DATA commands, in order.
    std::vector<std::vector<uint8_t>> spiBlocks()
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& p : commands(4, 0))
            out.push_back(p.block);
        return out;
    }

    Mpx3Dev* dev = nullptr;
    EventLog events;
};

// ---- life ----------------------------------------------------------------------------------------

TEST_F(Mpx3DevTest, InitPowersUpResetsTheChipAndReadsItsIdentity)
{
    ASSERT_EQ(dev->initDevice(), 0);
    EXPECT_TRUE(dev->isConnected());
    ASSERT_GE(board->pinHistory.size(), 5u);
    // Read as bits: 0x13C has PWR (bit 0) low, 0x13D raises it, 0x33F also has RST (bit 1) high,
    // and 0x03F drops bits 8 and 9. The chip is thus powered before it leaves reset.
    EXPECT_EQ(std::vector<uint32_t>(board->pinHistory.begin(), board->pinHistory.begin() + 5),
              (std::vector<uint32_t>{0x13C, 0x13D, 0x23D, 0x33F, 0x03F}));
    // The chip-ID reads enable the output around each read.
    EXPECT_EQ(board->pinHistory.back(), 0x03Fu);
    EXPECT_EQ(dev->firmware(), "M3 FW 1.7");
    EXPECT_EQ(commands(6, 1).size(), 1u); // RST RESET_ALL
    zv::_DevInfo info{};
    dev->devInfo(&info);
    EXPECT_STREQ(info.name, "Tammet");
    EXPECT_EQ(info.type, 5);
    EXPECT_EQ(info.serial, 123u);
    // The serial exists in two forms: the text keeps its leading zero, the number in the device
    // info is 123.
    EXPECT_EQ(dev->serial(), "0123");
    zv::_devMpxInfo mpx{};
    dev->devMpxInfo(&mpx);
    EXPECT_EQ(mpx.chipType, 3u);
    EXPECT_DOUBLE_EQ(mpx.biasMax, 100.0);
    // Both records are emptied so that what follows shows the close alone.
    board->clearCommands();
    board->pinHistory.clear();
    dev->closeDevice();
    EXPECT_FALSE(dev->isConnected());
    // Closing is a single pin write: 0x03F without PWR and RST is 0x03C.
    EXPECT_EQ(board->pinHistory, (std::vector<uint32_t>{0x03C}));
    EXPECT_FALSE(chip->isOpen());
}

TEST_F(Mpx3DevTest, ChipIdTextFromTheFuses)
{
    init();
    // The first byte, 0x23, gives the letter B and the number 3. The other two form the wafer
    // 0x0134, which is 308 in decimal, hence B03-W0308.
    board->fuses[0] = 0x23;
    board->fuses[1] = 0x34;
    board->fuses[2] = 0x01;
    ASSERT_EQ(dev->readChipIDs(), 0);
    EXPECT_NE(std::string(dev->lastError()).find("ChipID is: B03-W0308"), std::string::npos) << dev->lastError();
    // Four chip-ID reads, each after an OMR in mode 7.
    EXPECT_EQ(commands(1, 255).size(), 8u);
    int wafer = 0, number = 0;
    const uint8_t fuses[3] = {0x23, 0x34, 0x01};
    EXPECT_EQ(Mpx3Dev::getFuseText(fuses, &wafer, &number), "B03-W0308");
    EXPECT_EQ(wafer, 0x134);
    EXPECT_EQ(number, 3);
}

TEST_F(Mpx3DevTest, ShortChipIdReplyLeavesTheDeviceWithoutChip)
{
    // Has to be set before initDevice(), as the chip ID is read during bring-up. A chip that
    // cannot be identified does not fail the bring-up; the start of an acquisition is refused with
    // 1 instead.
    board->chipIdReplyLimit = 20;
    ASSERT_EQ(dev->initDevice(), 0);
    EXPECT_TRUE(dev->isConnected());
    EXPECT_EQ(dev->startAcquisition(1, 0.01), 1);
    EXPECT_STREQ(dev->lastError(), "Device not connected or no chip");
}

// A reconnect (close, then initialise the same device) that meets read errors, short or
// shifted chip-ID replies, or another chip's fuses fails with its reason and keeps the chip ID
// the device had, so the device is never renamed; once the board answers again, the next
// reconnect works under that ID.
TEST_F(Mpx3DevTest, AReconnectNeverTakesAnotherChipId)
{
    init();
    // Copies the list into strings, since the StrList itself lives no longer than one call.
    const auto ids = [&] {
        zv::StrList list;
        dev->chipIDList(&list);
        std::vector<std::string> out;
        for (uint32_t i = 0; i < list.size(); ++i)
            out.push_back(list.get(i));
        return out;
    };
    const std::vector<std::string> own = ids();
    ASSERT_EQ(own.size(), 1u);
    struct Case {
        const char* what;
        std::function<void()> fault;
    };
    ftdisim::Faults readErrors;
    readErrors.readError = -7;
    // The first three reads pass, so the connection gets under way before the errors begin. The
    // count of -1 sets no end to them, and the loop below has to lift them.
    readErrors.readErrorAfter = 3;
    readErrors.readErrorCount = -1;
    ftdisim::Faults doubled;
    // The doubled reply and the garbage are armed on the bytes 55 02 02 01, which is the INF INFO
    // command. The fault thus hits that reply and leaves the traffic before it alone.
    doubled.duplicateReplies = 1;
    ftdisim::Faults noise;
    noise.garbageBytes = 5;
    const Case cases[] = {
        {"USB read errors", [&] { chip->setFaults(readErrors); }},
        {"short chip-ID replies", [&] { board->chipIdReplyLimit = 20; }},
        {"a reply twice", [&] { chip->armFaults(bytes({0x55, 0x02, 0x02, 0x01}), doubled); }},
        {"garbage before a reply", [&] { chip->armFaults(bytes({0x55, 0x02, 0x02, 0x01}), noise); }},
        {"another chip's fuses", [&] {
             std::lock_guard<std::recursive_mutex> lock(board->mutex());
             board->fuses[0] = 0x00;
             board->fuses[1] = 0x00;
             board->fuses[2] = 0x00;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev->closeDevice();
        c.fault();
        // Result, reason and IDs are taken while the fault is still in place, because the next
        // close and initialisation can change all three.
        const int rc = dev->initDevice();
        const std::string why = dev->lastError();
        const std::vector<std::string> after = ids();
        chip->setFaults(ftdisim::Faults());
        // Faults can be set at once or armed on a command, and the cases use both ways, so both
        // are reset.
        chip->armFaults({}, ftdisim::Faults());
        {
            std::lock_guard<std::recursive_mutex> lock(board->mutex());
            // Everything a case may have changed on the board is put back, whichever case ran: -1
            // lifts the reply limit and the fuses get the device's own chip ID again.
            board->chipIdReplyLimit = -1;
            board->fuses[0] = 0x23;
            board->fuses[1] = 0x34;
            board->fuses[2] = 0x01;
        }
        // Both outcomes are accepted, as a device may get past a passing fault. A failure must
        // give its reason, and neither outcome may change the chip ID.
        if (rc != 0) {
            EXPECT_NE(why.find("Reconnect of"), std::string::npos) << why;
            EXPECT_EQ(after, own) << "the device was renamed";
        } else {
            EXPECT_EQ(after, own) << "a reconnect answered success under another chip ID";
        }
        // The reconnect above may have succeeded or failed, so the device is closed first to give
        // the next one the same starting point.
        dev->closeDevice();
        ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
        EXPECT_EQ(ids(), own);
    }
}

TEST_F(Mpx3DevTest, PinAndDataCommands)
{
    init();
    board->pinHistory.clear();
    ASSERT_EQ(dev->fastClearMatrix(), 0);
    // A low pulse on FCLR: bit 3 is cleared, giving 0x037, and set again, giving 0x03F.
    EXPECT_EQ(board->pinHistory, (std::vector<uint32_t>{0x037, 0x03F}));
    auto data = commands(1, 0);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].block, std::vector<uint8_t>(80, 0));
    // Flags 5 are the D and A letters of the command log, and the 80 zero bytes travel with the
    // same command.
    EXPECT_EQ(data[0].flags, 0x05);

    board->clearCommands();
    board->pinHistory.clear();
    ASSERT_EQ(dev->setEnableIn(1, true), 0);
    ASSERT_EQ(dev->setEnableIn(0, false), 0);
    // The first argument drives ENIN (bit 2) and the second OUTEN (bit 8): 0x13F has both high,
    // 0x03B both low. One of the two calls also sends a single zero byte, hence one data block for
    // two calls.
    EXPECT_EQ(board->pinHistory, (std::vector<uint32_t>{0x13F, 0x03B}));
    data = commands(1, 0);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].block, bytes({0}));

    board->clearCommands();
    ASSERT_EQ(dev->sendOpPresync(), 0);
    data = commands(1, 0);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].block, bytes({0xA0, 0x00}));

    board->pinHistory.clear();
    ASSERT_EQ(dev->setPower(false), 0);
    // setPins() replaces the whole pin word instead of changing single pins. The ENIN pin that was
    // low in 0x038 is high again in 0x17D, together with TP at bit 6.
    HwTammet::Mpx3Pins pins;
    pins.tp = 1;
    ASSERT_EQ(dev->setPins(pins), 0);
    EXPECT_EQ(board->pinHistory, (std::vector<uint32_t>{0x038, 0x17D}));
    EXPECT_EQ(dev->resetDevice(), 0);
    EXPECT_EQ(commands(6, 1).size(), 1u);
}

TEST(Mpx3DevSerial, SerialTextFromTheDescription)
{
    // The serial is the text after the colon and blank, without the closing letter. "12 AB" keeps
    // its blank, which fits a cut of the last two characters and not a cut at the blank. Without a
    // colon the serial is empty.
    struct Case {
        const char* description;
        const char* serial;
    } cases[] = {
        {"Brennor Tammet M3W: 0123 A", "0123"},
        {"Brennor Tammet M3W: 0123", "0123"},
        {"Brennor Tammet M3W", ""},
        {"X: AB", "AB"},
        {"X: 12 AB", "12 "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Mpx3Dev::getDevSerNum(c.description), c.serial) << c.description;
}

TEST_F(Mpx3DevTest, OpenFailureLeavesTheDeviceUnconnected)
{
    ftdisim::Faults f;
    // The open itself fails, so the board must not see a single command, neither from initDevice()
    // nor from the calls after it.
    f.openError = -5;
    chip->setFaults(f);
    EXPECT_LT(dev->initDevice(), 0);
    EXPECT_FALSE(dev->isConnected());
    EXPECT_NE(std::string(dev->lastError()).find("Cannot open device Brennor Tammet M3W: 0123 A"), std::string::npos)
        << dev->lastError();
    std::vector<uint32_t> values(65536);
    // On an unconnected device the operations return 1 and leave their reason in lastError(). That
    // text differs between calls which need the board and calls which need the chip.
    EXPECT_EQ(dev->readMatrix(values.data(), values.size(), false), 1);
    EXPECT_EQ(dev->setBias(10), 1);
    EXPECT_STREQ(dev->lastError(), "Device not connected");
    EXPECT_EQ(dev->setInterfaceDac(1, 1.0), 1);
    EXPECT_STREQ(dev->lastError(), "Device not connected or no chip");
    EXPECT_TRUE(board->commands().empty());
}

// ---- configuration -------------------------------------------------------------------------------

TEST_F(Mpx3DevTest, ConfigurationSetsTheOmrSelection)
{
    init();
    // The register counts column blocks in steps of 32 columns, whatever the width. Block 10 is
    // the second group of 64 columns, begins at column 64 and becomes 2; block 14 begins at column
    // 128 and becomes 4. Row blocks are stored one lower, and 0 clears the select bit.
    struct Case {
        uint8_t columnBlock, rowBlock;
        uint8_t width, omrColumnBlock, columnSelect, omrRowBlock, rowSelect;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0},  {1, 1, 3, 0, 1, 0, 1},  {8, 8, 3, 7, 1, 7, 1},
        {10, 0, 2, 2, 1, 0, 0}, {12, 3, 2, 6, 1, 2, 1}, {13, 0, 1, 0, 1, 0, 0},
        {14, 0, 1, 4, 1, 0, 0},
    };
    for (const Case& c : cases) {
        zv::_mpx3Config config = makeConfig(2, c.columnBlock, c.rowBlock, 0);
        config.chargeSumming = 3; // only bit 0 counts
        ASSERT_EQ(dev->setConfig(config), 0);
        const HwTammet::OMR omr = dev->omr();
        EXPECT_EQ(omr.readoutWidth, c.width) << int(c.columnBlock);
        EXPECT_EQ(omr.columnBlock, c.omrColumnBlock) << int(c.columnBlock);
        EXPECT_EQ(omr.columnBlockSelect, c.columnSelect) << int(c.columnBlock);
        EXPECT_EQ(omr.rowBlock, c.omrRowBlock) << int(c.rowBlock);
        EXPECT_EQ(omr.rowBlockSelect, c.rowSelect) << int(c.rowBlock);
        EXPECT_EQ(omr.chargeSumming, 1);
        // The checks above look at the device's own register; these look at what the board decoded
        // from the frame it was sent, so a packing error shows here.
        EXPECT_EQ(board->omr.readoutWidth, c.width);
        EXPECT_EQ(board->omr.columnBlock, c.omrColumnBlock);
        EXPECT_EQ(board->omr.rowBlock, c.omrRowBlock);
        EXPECT_EQ(board->omr.gainMode, 3u);
    }
    // The frame as bytes: polarity 1, depth 2, gain 3; the operation mode stays the chip-ID
    // read's 7 until an operation changes it.
    ASSERT_EQ(dev->setConfig(makeConfig(2, 0, 0, 0)), 0);
    // The third byte is 0xE8: operation mode 7 in the top three bits (0xE0) and the 0x08 of the
    // default frame.
    EXPECT_EQ(board->omrFrames.back(), bytes({0x30, 0x00, 0xE8, 0x20, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00}));
    std::vector<uint32_t> values(65536);
    // Reading the matrix switches the operation mode to 0, so the same configuration now goes out
    // with 0x08 as its third byte.
    ASSERT_EQ(dev->readMatrix(values.data(), values.size(), false), 0);
    ASSERT_EQ(dev->setConfig(makeConfig(2, 0, 0, 0)), 0);
    EXPECT_EQ(board->omrFrames.back(), bytes({0x30, 0x00, 0x08, 0x20, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00}));
}

// ---- counters ------------------------------------------------------------------------------------

struct Region {
    // The pixels a selection reads out. The rows start at 0, so their number is enough, while
    // columns need a start as well.
    unsigned firstColumn, columns, rows;
};
// Works out the region apart from the device code, as a second opinion on what a selection means.
// Column block 3 is columns 64 to 95, block 10 columns 64 to 127, and block 14 columns 128 to 255.
Region regionOf(uint8_t columnBlock, uint8_t rowBlock)
{
    Region r{0, 256, 256};
    if (columnBlock >= 1 && columnBlock <= 8)
        r = {32u * (columnBlock - 1u), 32, 256};
    else if (columnBlock >= 9 && columnBlock <= 12)
        r = {64u * (columnBlock - 9u), 64, 256};
    else if (columnBlock >= 13)
        r = {columnBlock == 14 ? 128u : 0u, 128, 256};
    // Each row block doubles the height: block 1 is one row, block 4 is 1 << 3 = 8 rows. Block 0
    // keeps all 256.
    if (rowBlock)
        r.rows = 1u << (rowBlock - 1);
    return r;
}

TEST_F(Mpx3DevTest, CountersReadInEveryDepthAndSelection)
{
    init();
    const Tables& t = tables();
    std::mt19937 rng(7);
    std::vector<uint32_t> low(65536), high(65536);
    const uint8_t depthCodes[] = {0, 1, 2, 3};
    // Depth code 3 delivers 24 bits from two counters of 12, so each counter is filled with 12-bit
    // values.
    const unsigned depthBits[] = {1, 6, 12, 12};
    const uint8_t columnBlocks[] = {0, 3, 10, 14};
    const uint8_t rowBlocks[] = {0, 4};
    std::vector<uint32_t> values(65536);
    for (size_t d = 0; d < 4; ++d) {
        const unsigned bits = depthBits[d];
        {
            // The board is driven through the device's traffic as well, so its state is changed
            // under its own lock.
            std::lock_guard<std::recursive_mutex> lock(board->mutex());
            for (size_t p = 0; p < 65536; ++p) {
                low[p] = rng() & ((1u << bits) - 1);
                high[p] = rng() & ((1u << bits) - 1);
                // One-bit counters have no table: the state is the count itself.
                const auto state = [&](uint32_t c) -> uint32_t {
                    return bits == 1 ? c : bits == 6 ? t.c2s6[c] : t.c2s12[c];
                };
                board->counters[0][p] = state(low[p]);
                board->counters[1][p] = state(high[p]);
            }
        }
        for (uint8_t cb : columnBlocks)
            for (uint8_t rb : rowBlocks)
                for (uint8_t counter = 0; counter < 3; ++counter) {
                    if (depthCodes[d] == 3 && counter != 2)
                        continue; // 24 bits read both counters whatever the counter
                    // The selection and the depth come from the configuration, so it has to be set
                    // before each read.
                    ASSERT_EQ(dev->setConfig(makeConfig(depthCodes[d], cb, rb, counter)), 0);
                    ASSERT_EQ(dev->readMatrix(values.data(), values.size(), counter, true), 0)
                        << dev->lastError() << " depth " << int(depthCodes[d]) << " cb " << int(cb);
                    const Region r = regionOf(cb, rb);
                    // Wrong pixels are counted and checked once, so a fault gives one message per
                    // combination and not up to 65536.
                    size_t wrong = 0;
                    for (unsigned row = 0; row < 256; ++row)
                        for (unsigned col = 0; col < 256; ++col) {
                            const size_t p = row * 256 + col;
                            const bool inside = row < r.rows && col >= r.firstColumn && col < r.firstColumn + r.columns;
                            // Pixels outside the region must read zero. The same buffer serves
                            // every combination, so values left from an earlier read would be
                            // counted as wrong here.
                            uint32_t expected = 0;
                            if (inside) {
                                // The halves join differently. With high 1 and low 2, the 24-bit
                                // depth gives 0x1002, while reading both counters at a smaller
                                // depth gives 0x10002, the high one in the upper 16 bits.
                                if (depthCodes[d] == 3)
                                    expected = high[p] << 12 | low[p];
                                else if (counter == 2)
                                    expected = high[p] << 16 | low[p];
                                else
                                    expected = counter == 1 ? high[p] : low[p];
                            }
                            if (values[p] != expected)
                                ++wrong;
                        }
                    EXPECT_EQ(wrong, 0u) << "depth " << int(depthCodes[d]) << " column block " << int(cb)
                                         << " row block " << int(rb) << " counter " << int(counter);
                }
    }
}

TEST_F(Mpx3DevTest, ReadCommandCarriesTheBitCount)
{
    init();
    std::vector<uint32_t> values(65536);
    ASSERT_EQ(dev->setConfig(makeConfig(2, 0, 0, 0)), 0);
    board->clearCommands();
    ASSERT_EQ(dev->readMatrix(values.data(), values.size(), false), 0);
    auto starts = commands(1, 2);
    ASSERT_EQ(starts.size(), 1u);
    // The last three bytes are the number of bits to clock out: 0x0C0020 = 786464, which is 65536
    // pixels * 12 bits plus 32.
    EXPECT_EQ(std::vector<uint8_t>(starts[0].d, starts[0].d + 4), bytes({0x01, 0x0C, 0x00, 0x20}));
    EXPECT_EQ(starts[0].flags, 0x02);
    // The whole reply in bytes: the 98304 of the pixels, 4 for the extra 32 bits and 9 more. The
    // short-stream test cuts its reply just below this length.
    EXPECT_EQ(98304u + 32u / 8 + 9, 98317u);

    ASSERT_EQ(dev->setConfig(makeConfig(0, 5, 4, 0)), 0);
    board->clearCommands();
    ASSERT_EQ(dev->readMatrix(values.data(), values.size(), false), 0);
    starts = commands(1, 2);
    ASSERT_EQ(starts.size(), 1u);
    // One bit deep, 32 columns and 8 rows make 256 bits, plus the same 32. The mask removes the
    // first byte, which is not part of the count.
    EXPECT_EQ(starts[0].value() & 0xFFFFFF, 288u);
    // The small reply has to be consumed to its last byte, or the rest would be taken for the
    // start of the next one.
    EXPECT_EQ(chip->pending(), 0u);
}

TEST_F(Mpx3DevTest, ShortStreamIsAFailure)
{
    init();
    std::vector<uint32_t> values(65536);
    // Far less than the 98317 bytes of a full reply at this depth, so the pixel data itself is
    // incomplete.
    board->streamReplyLimit = 5000;
    EXPECT_EQ(dev->readMatrix(values.data(), values.size(), true), -1);
    EXPECT_STREQ(dev->lastError(), "Can't deserialize the stream.");
    // The reply cut after its stream but before its closing bytes is short too.
    board->streamReplyLimit = 98310;
    EXPECT_EQ(dev->readMatrix(values.data(), values.size(), true), -1);
    EXPECT_STREQ(dev->lastError(), "Can't deserialize the stream.");
}

TEST_F(Mpx3DevTest, BoundedDeserialisationStopsAtTheStreamEnd)
{
    init();
    ASSERT_EQ(dev->setConfig(makeConfig(2, 0, 0, 0)), 0);
    // Four bytes more than the pixels need. The decoder reports success only if its read position
    // stays below the length, so a buffer of the exact size counts as short.
    std::vector<uint8_t> stream(98304 + 4, 0xFF);
    std::vector<uint32_t> values(65536, 0);
    EXPECT_EQ(dev->deserializeMpx3(stream.data(), stream.size(), values.data(), 12, true), 0);
    EXPECT_EQ(values[0], 0xFFFu);
    std::fill(values.begin(), values.end(), 0);
    // Exactly the selection's bytes: the read position reaches the length.
    EXPECT_EQ(dev->deserializeMpx3(stream.data(), 98304, values.data(), 12, true), -1);
    std::fill(values.begin(), values.end(), 0);
    // One row (12 planes of 32 bytes) came: that row is there, the next is not.
    EXPECT_EQ(dev->deserializeMpx3(stream.data(), 384, values.data(), 12, true), -1);
    // A failed call still leaves the rows decoded before the data ended, so the output is partly
    // filled and the result has to be checked first.
    EXPECT_EQ(values[0], 0xFFFu);
    EXPECT_EQ(values[255], 0xFFFu);
    EXPECT_EQ(values[256], 0u);
    // 7 is not a supported depth in bits and is refused as an argument, which differs from the -1
    // of a short stream.
    EXPECT_EQ(dev->deserializeMpx3(stream.data(), stream.size(), values.data(), 7, true), ZV_ERR_INVALID_ARG);
}

TEST_F(Mpx3DevTest, CountersWrittenAndReadBack)
{
    init();
    const Tables& t = tables();
    std::mt19937 rng(3);
    for (uint8_t counter = 0; counter < 2; ++counter) {
        std::vector<uint32_t> counts(65536);
        for (auto& c : counts)
            c = rng() % 4096;
        // The counter is named in the configuration and again in the calls below, and the two
        // agree throughout this test.
        ASSERT_EQ(dev->setConfig(makeConfig(2, 0, 0, counter)), 0);
        // writeMatrix() takes a pointer it could write through, so it gets a copy that can be
        // compared with the original afterwards.
        std::vector<uint32_t> copy = counts;
        ASSERT_EQ(dev->writeMatrix(copy.data(), copy.size(), counter, true), 0) << dev->lastError();
        EXPECT_EQ(copy, counts); // the caller's values stay
        {
            std::lock_guard<std::recursive_mutex> lock(board->mutex());
            size_t wrong = 0;
            // The board must now hold the states that belong to the counts, which shows that the
            // conversion is done before sending.
            for (size_t p = 0; p < 65536; ++p)
                if (board->counters[counter][p] != t.c2s12[counts[p]])
                    ++wrong;
            EXPECT_EQ(wrong, 0u) << int(counter);
        }
        std::vector<uint32_t> back(65536);
        ASSERT_EQ(dev->readMatrix(back.data(), back.size(), counter, true), 0);
        EXPECT_EQ(back, counts) << int(counter);
    }
    // Two matrix blocks for each of the two passes. The refused write further down must leave this
    // number as it is.
    EXPECT_EQ(board->matrixBlocks, 4);
    // Values the two counters together cannot hold: their number, nothing sent.
    std::vector<uint32_t> bad(65536, 1);
    // 0x1000000 is 2^24, the first value that does not fit into two counters of 12 bits. Two such
    // pixels make the return value 2, a count and not an error code.
    bad[5] = 0x1000000;
    bad[9] = 0x2000000;
    EXPECT_EQ(dev->writeMatrix(bad.data(), bad.size(), 2, true), 2);
    EXPECT_EQ(board->matrixBlocks, 4);
}

TEST_F(Mpx3DevTest, PixelConfigurationGoesToTheHighCounter)
{
    init();
    std::vector<uint8_t> cfg(2 * 65536, 0);
    const uint16_t v = 0x1F0A; // bits 1, 3, 8-12
    // Each pixel has a two-byte word, so pixel 300 starts at byte 600. memcpy writes the word
    // without any demand on alignment.
    std::memcpy(cfg.data() + 2 * 300, &v, 2);
    ASSERT_EQ(dev->setPixelCfgs(cfg.data(), cfg.size()), 0);
    std::lock_guard<std::recursive_mutex> lock(board->mutex());
    EXPECT_EQ(board->counters[1][300], AMpx3Dev::pixelWord(v) & 0xFFF);
    // A pixel with a zero configuration is compared with pixelWord(0), since the packed word and
    // not the raw configuration is what the counter receives.
    EXPECT_EQ(board->counters[1][0], AMpx3Dev::pixelWord(0) & 0xFFF);
    EXPECT_EQ(board->omr.operationMode, 6u);
}

TEST_F(Mpx3DevTest, SizesAreCheckedBeforeAnythingIsSent)
{
    init();
    std::vector<uint16_t> dacs(27, 1);
    std::vector<uint32_t> matrix(65536);
    std::vector<uint8_t> bytes8(2 * 65536);
    uint8_t ctpr[32] = {};
    // The buffers are large enough in each case, so what is wrong is the stated size or the null
    // pointer: 26 of 27 DACs, 31 of 32 CTPR bytes, 65535 of 65536 pixels.
    struct Case {
        const char* name;
        std::function<int()> call;
    } cases[] = {
        {"setDacs", [&] { return dev->setDacs(dacs.data(), 26, 0); }},
        {"setDacs null", [&] { return dev->setDacs(nullptr, 27, 0); }},
        {"readDacs", [&] { return dev->readDacs(dacs.data(), 26); }},
        {"setCTPR", [&] { return dev->setCTPR(ctpr, 31); }},
        {"readMatrix", [&] { return dev->readMatrix(matrix.data(), 65535, uint8_t(0), false); }},
        {"writeMatrix", [&] { return dev->writeMatrix(matrix.data(), 65535, uint8_t(0), false); }},
        {"setPixelCfgs", [&] { return dev->setPixelCfgs(bytes8.data(), bytes8.size() - 2); }},
        {"setPixelCfg", [&] { return dev->setPixelCfg(bytes8.data(), 100); }},
        {"sendTestPulses", [&] { return dev->sendTestPulses(1, 0.001, nullptr); }},
    };
    for (const Case& c : cases) {
        board->clearCommands();
        EXPECT_EQ(c.call(), ZV_ERR_INVALID_ARG) << c.name;
        // Refusing is not enough: a command sent before the check could leave the chip half set
        // up.
        EXPECT_TRUE(board->commands().empty()) << c.name;
    }
}

TEST_F(Mpx3DevTest, DacsCtprWrittenAndReadBack)
{
    init();
    std::vector<uint16_t> dacs(27);
    // DACs 0 to 7, 25 and 26 are nine bits wide, the others eight. DAC 7 gets 264 and keeps it,
    // while DAC 8 gets 301 cut to 45. A value packed at the wrong width would shift its
    // neighbours.
    for (size_t i = 0; i < dacs.size(); ++i)
        dacs[i] = uint16_t((i * 37 + 5) & (i < 8 || i > 24 ? 0x1FF : 0xFF));
    ASSERT_EQ(dev->setDacs(dacs.data(), 27, 0), 0);
    for (size_t i = 0; i < 27; ++i)
        EXPECT_EQ(board->dacs[i], dacs[i]) << i;
    const auto blocks = commands(1, 255);
    // At least two blocks are sent, and the last one is the DAC data: 36 bytes starting with 0xA0.
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks.back().block.size(), 36u);
    EXPECT_EQ(blocks.back().block[0], 0xA0);
    // Longer than the 27 DACs and filled with 0xFFFF, to show that the surplus entries are set to
    // zero and not left alone.
    std::vector<uint16_t> back(30, 0xFFFF);
    ASSERT_EQ(dev->readDacs(back.data(), back.size()), 0);
    EXPECT_EQ(std::vector<uint16_t>(back.begin(), back.begin() + 27), dacs);
    EXPECT_EQ(back[29], 0);

    uint8_t ctpr[32];
    // The 32 values all differ, so a swapped or shifted byte cannot go unnoticed.
    for (int i = 0; i < 32; ++i)
        ctpr[i] = uint8_t(i * 7);
    ASSERT_EQ(dev->setCTPR(ctpr, 32), 0);
    EXPECT_EQ(std::vector<uint8_t>(board->ctpr.begin(), board->ctpr.end()), std::vector<uint8_t>(ctpr, ctpr + 32));
    EXPECT_EQ(board->omr.operationMode, 5u);
}

// ---- acquisition ---------------------------------------------------------------------------------

TEST_F(Mpx3DevTest, FramesEndWithFinished)
{
    init();
    ASSERT_EQ(dev->setConfig(makeConfig(2, 0, 0, 0)), 0);
    ASSERT_EQ(dev->startAcquisition(3, 0.02), 0);
    ASSERT_TRUE(events.waitFor(ZV_HWEVT_ACQ_FINISHED, 10));
    std::vector<std::pair<uint32_t, long>> data;
    for (const auto& e : events.get())
        if (e.first != ZV_HWEVT_BUSY_CHANGED)
            data.push_back(e);
    // One data-ready event per frame, with indices 0 to 2, then a single end. The list would also
    // show a frame reported after the end.
    EXPECT_EQ(data, (std::vector<std::pair<uint32_t, long>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}));
    EXPECT_EQ(board->acqStarts, bytes({0, 0, 0}));
    // The timer counts at 50 MHz: 0.02 s * 5e7 = 1000000 ticks.
    EXPECT_EQ(board->timerTicks, 1000000u);
    EXPECT_DOUBLE_EQ(dev->lastAcqTime(), 0.02);
    EXPECT_FALSE(dev->isBusy());
}

TEST_F(Mpx3DevTest, MissingReplyFailsTheAcquisitionOnce)
{
    init();
    // The board accepts the start but does not answer, so the acquisition has to end by its own
    // timeout.
    board->acqReply = false;
    ASSERT_EQ(dev->startAcquisition(2, 0.01), 0);
    ASSERT_TRUE(events.waitFor(ZV_HWEVT_ACQ_FAILED, 10));
    // Leaves time for a second failure event, which the exact comparison below would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::pair<uint32_t, long>> data;
    for (const auto& e : events.get())
        if (e.first != ZV_HWEVT_BUSY_CHANGED)
            data.push_back(e);
    EXPECT_EQ(data, (std::vector<std::pair<uint32_t, long>>{{4, -1}}));
    EXPECT_NE(std::string(dev->lastError()).find("Acquisition timeout ("), std::string::npos) << dev->lastError();
    EXPECT_FALSE(dev->isBusy());
}

// A board fault at a series' first frame fails at most that series, with its reason; once
// the fault is over (late replies arriving) the next series gives every frame at once, each
// read in the data-ready event as the core reads it.
TEST_F(Mpx3DevTest, EveryBoardFaultAtTheFirstFrameFailsOnlyItsSeries)
{
    init();
    ASSERT_EQ(dev->setConfig(makeConfig(2, 0, 0, 0)), 0);
    {
        std::lock_guard<std::recursive_mutex> lock(board->mutex());
        // One marked pixel, row 5 and column 6, shows whether a frame was really read: its state
        // must come back as the count 321.
        board->counters[0][5 * 256 + 6] = tables().c2s12[321];
    }
    // Reads the matrix inside the handler, on the acquisition thread, and counts a frame only when
    // the marked pixel is right.
    struct Reader {
        Mpx3Dev* dev;
        std::mutex m;
        std::vector<uint32_t> ids;
        std::vector<uint32_t> values;
        int frames = 0;
        static void func(uint32_t event, long, void* user)
        {
            auto* self = static_cast<Reader*>(user);
            if (event == ZV_HWEVT_BUSY_CHANGED)
                return;
            std::vector<uint32_t> px(65536);
            // The conditions are tried from left to right, so the matrix is read for data-ready
            // events and for no others.
            const bool read = event == ZV_HWEVT_DATA_READY &&
                              self->dev->readMatrix(px.data(), px.size(), 0, true) == 0 && px[5 * 256 + 6] == 321;
            // Taken after the read, so the test can look at the record while a transfer is going
            // on.
            std::lock_guard<std::mutex> lock(self->m);
            self->ids.push_back(event);
            self->frames += read;
        }
        bool waitEnd()
        {
            // 4000 steps of 5 ms give a limit of about 20 s, ended early by finished (2), failed
            // (4) or aborted (6).
            for (int i = 0; i < 4000; ++i) {
                {
                    std::lock_guard<std::mutex> lock(m);
                    for (uint32_t id : ids)
                        if (id == 2 || id == 4 || id == 6)
                            return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;
        }
    } reader{dev};
    dev->setEventFunc(&Reader::func, &reader);
    // The start command of a frame, ACQ command 1. The armed fault waits until these bytes are
    // written, which ties it to the first frame.
    const std::vector<uint8_t> start = bytes({0x55, 0x02, 0x05, 0x01, 0, 0, 0, 1, 0xAA});
    for (const ftdisim::SeriesFault& c : ftdisim::seriesFaults()) {
        SCOPED_TRACE(c.what);
        chip->armFaults(start, c.faults);
        reader.ids.clear();
        reader.frames = 0;
        ASSERT_EQ(dev->startAcquisition(2, 0.01), 0) << dev->lastError();
        ASSERT_TRUE(reader.waitEnd());
        // Shows that the fault really struck; without this the rest could pass on an undisturbed
        // series.
        EXPECT_TRUE(chip->faultsFired());
        {
            std::lock_guard<std::mutex> lock(reader.m);
            int ends = 0;
            for (uint32_t id : reader.ids)
                ends += id == 2 || id == 4 || id == 6;
            EXPECT_EQ(ends, 1);
            // Some faults may be survived, so a failure is not demanded. If there is one, it has
            // to say why.
            if (reader.ids.back() == 4)
                EXPECT_NE(std::string(dev->lastError()), "") << "a failure without its reason";
        }
        chip->setFaults(ftdisim::Faults());
        std::vector<uint32_t> ids;
        for (int i = 0; i < 400; ++i) {
            {
                // Cleared before each try and not after the start, because the new series may
                // report its first frame before startAcquisition() returns.
                std::lock_guard<std::mutex> lock(reader.m);
                reader.ids.clear();
                reader.frames = 0;
            }
            const int rc = dev->startAcquisition(3, 0.01);
            if (rc == 0)
                break;
            // The last series' thread may still be leaving.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(reader.waitEnd());
        std::lock_guard<std::mutex> lock(reader.m);
        // Three frames and one end, with nothing left over from the faulted series. The frame
        // count below adds that each was read with the right pixel.
        EXPECT_EQ(reader.ids, (std::vector<uint32_t>{1, 1, 1, 2})) << dev->lastError();
        EXPECT_EQ(reader.frames, 3) << dev->lastError();
    }
}

// The fault campaign: every fault kind at a series' start, mid-run and at its stop, each
// followed by fault-free series of other lengths whose matrices carry their own mark. The
// faulted series ends once (failing with its reason, aborted only when stopped); every later
// series starts at once and answers exactly its frames, each read with its own mark.
class Mpx3CampaignTest : public Mpx3DevTest {
public:
    // Keeps the marked pixel of each frame next to the event numbers, so a frame can be traced to
    // the series it belongs to.
    struct Reader {
        Mpx3Dev* dev = nullptr;
        std::mutex m;
        std::vector<uint32_t> ids;
        std::vector<uint32_t> marks;
        static void func(uint32_t event, long, void* user)
        {
            auto* self = static_cast<Reader*>(user);
            if (event == ZV_HWEVT_BUSY_CHANGED)
                return;
            // Zero stands for a failed read. The marks start at 100, so it cannot be mistaken for
            // one.
            uint32_t mark = 0;
            if (event == ZV_HWEVT_DATA_READY) {
                std::vector<uint32_t> px(65536);
                mark = self->dev->readMatrix(px.data(), px.size(), 0, true) == 0 ? px[5 * 256 + 6] : 0;
            }
            std::lock_guard<std::mutex> lock(self->m);
            self->ids.push_back(event);
            if (event == ZV_HWEVT_DATA_READY)
                self->marks.push_back(mark);
        }
        // Counts closing events: 2 finished, 4 failed, 6 aborted.
        int ends()
        {
            std::lock_guard<std::mutex> lock(m);
            int n = 0;
            for (uint32_t id : ids)
                n += id == 2 || id == 4 || id == 6;
            return n;
        }
        void clear()
        {
            std::lock_guard<std::mutex> lock(m);
            ids.clear();
            marks.clear();
        }
    };
    // Tests the condition before each 2 ms sleep and once more at the end, so a change during the
    // last sleep still counts. The limit covers the sleeps, not the time spent in the condition.
    static bool waitUntil(const std::function<bool()>& cond, int ms = 20000)
    {
        for (int i = 0; i < ms / 2 && !cond(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return cond();
    }
    // One pass over the campaign's faults at the given point. Each fault hits a series of three
    // frames, followed by clean series of one and four, and the mark changes between series so
    // that a stale frame gives itself away.
    void run(ftdisim::FaultPoint point)
    {
        init();
        ASSERT_EQ(dev->setConfig(makeConfig(2, 0, 0, 0)), 0);
        Reader reader;
        reader.dev = dev;
        dev->setEventFunc(&Reader::func, &reader);
        uint32_t mark = 100;
        // Stores the mark as the state of pixel (5, 6), so the converting read in the handler
        // returns the plain number.
        const auto setMark = [&](uint32_t value) {
            std::lock_guard<std::recursive_mutex> lock(board->mutex());
            board->counters[0][5 * 256 + 6] = tables().c2s12[value];
        };
        const std::vector<uint8_t> start = bytes({0x55, 0x02, 0x05, 0x01, 0, 0, 0, 1, 0xAA});
        // Just the first four bytes of the stop command, so the match does not depend on its data
        // bytes.
        const std::vector<uint8_t> stop = bytes({0x55, 0x02, 0x05, 0x02});
        const bool stopped = point == ftdisim::FaultPoint::Stop;
        for (const ftdisim::SeriesFault& c : ftdisim::campaignFaults()) {
            SCOPED_TRACE(std::string(c.what) + " " + ftdisim::faultPointName(point));
            setMark(mark);
            reader.clear();
            // The board's list of starts grows over the whole test, so the wait below needs its
            // length from before this series.
            const size_t startsBefore = board->acqStarts.size();
            chip->armFaults(stopped ? stop : start, c.faults, point == ftdisim::FaultPoint::MidRun ? 1 : 0);
            // A series to be stopped gets 3 s per frame, so the stop falls into an exposure. The
            // others run through quickly.
            ASSERT_EQ(dev->startAcquisition(3, stopped ? 3.0 : 0.01), 0) << dev->lastError();
            if (stopped) {
                // The stop has to wait until the board has seen a start, otherwise it could come
                // before there is any exposure to end.
                ASSERT_TRUE(waitUntil([&] {
                    std::lock_guard<std::recursive_mutex> lock(board->mutex());
                    return board->acqStarts.size() > startsBefore;
                }));
                EXPECT_EQ(dev->stopAcquisition(), 0);
            }
            ASSERT_TRUE(waitUntil([&] { return reader.ends() >= 1; }));
            EXPECT_TRUE(chip->faultsFired());
            {
                std::lock_guard<std::mutex> lock(reader.m);
                const int last = int(reader.ids.back());
                if (last == ZV_HWEVT_ACQ_FAILED)
                    EXPECT_NE(std::string(dev->lastError()), "") << "a failure without its reason";
                if (!stopped)
                    EXPECT_NE(last, ZV_HWEVT_ACQ_ABORTED) << "an abort nobody asked for";
                // A frame from the faulted series may have failed to read, giving 0, but a number
                // from another series would mean that old data was delivered as new.
                for (uint32_t m : reader.marks)
                    EXPECT_TRUE(m == mark || m == 0) << "a frame of another series: " << m;
            }
            // A fault with chatter stays on during the series that follow, which have to succeed
            // in spite of it. Other faults are lifted here.
            if (c.faults.chatter.empty())
                chip->setFaults(ftdisim::Faults());
            // Lengths other than the faulted series' three, so a frame count carried over from it
            // would show.
            for (const uint32_t frames : {1u, 4u}) {
                SCOPED_TRACE("then " + std::to_string(frames) + " frames");
                ++mark;
                // The new mark has to be on the board before the start, as the first frame can be
                // read right after it.
                setMark(mark);
                reader.clear();
                // The stopped series' thread may still be on its way out (bounded).
                int rc = -1;
                // A refused start is tried again for up to 400 * 5 ms = 2 s; the loop stops at the
                // first success, so one series is begun.
                for (int i = 0; i < 400 && rc != 0; ++i)
                    if ((rc = dev->startAcquisition(frames, 0.01)) != 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ASSERT_EQ(rc, 0) << dev->lastError();
                ASSERT_TRUE(waitUntil([&] { return reader.ends() >= 1; }));
                // Waits a little past the end, so that surplus frames or a second end would be in
                // the lists when they are compared.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::lock_guard<std::mutex> lock(reader.m);
                std::vector<uint32_t> want(frames, 1);
                want.push_back(2);
                EXPECT_EQ(reader.ids, want) << dev->lastError();
                EXPECT_EQ(reader.marks, std::vector<uint32_t>(frames, mark)) << dev->lastError();
            }
            // The next fault also gets a fresh mark, different from that of the last clean series.
            ++mark;
        }
        // The reader is a local object, so the device must stop calling it before this function
        // returns. The close in TearDown could otherwise still send it events.
        dev->setEventFunc(&EventLog::func, &events);
    }
};

// A refresh's link check runs beside series on another thread and stops come at random
// moments of the exposures: one thread at a time on the link (the ThreadSanitizer tree
// reports any overlap), each stopped series ends once, the next has every frame.
TEST_F(Mpx3DevTest, RefreshesAndStopsBesideSeries)
{
    init();
    // Atomic because the refresher thread reads it while the test thread sets it.
    std::atomic<bool> done{false};
    std::thread refresher([&] {
        while (!done) {
            // The link check must answer "not lost" at any moment, also while a series is using
            // the link.
            EXPECT_FALSE(dev->linkLost());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto ends = [&] {
        int n = 0;
        for (const auto& e : events.get())
            n += e.first == 2 || e.first == 4 || e.first == 6;
        return n;
    };
    // A fixed seed gives the same stop delays in each run.
    std::mt19937 random(3);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // ends() counts over the whole log, so the end of the previous round has to be removed
        // first.
        events.clear();
        int rc = -1;
        for (int i = 0; i < 400 && rc != 0; ++i)
            if ((rc = dev->startAcquisition(5, 0.05)) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(rc, 0) << dev->lastError();
        // At most 119 ms, while five exposures of 50 ms take at least 250 ms, so the stop comes
        // before the series is through.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
        EXPECT_EQ(dev->stopAcquisition(), 0);
        ASSERT_TRUE(Mpx3CampaignTest::waitUntil([&] { return ends() >= 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ends(), 1);
    }
    events.clear();
    // A last series without a stop, still beside the refresher, shows that the stops left nothing
    // behind that costs a frame.
    int rc = -1;
    for (int i = 0; i < 400 && rc != 0; ++i)
        if ((rc = dev->startAcquisition(3, 0.01)) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(rc, 0) << dev->lastError();
    ASSERT_TRUE(Mpx3CampaignTest::waitUntil([&] { return ends() >= 1; }));
    done = true;
    refresher.join();
    std::vector<std::pair<uint32_t, long>> data;
    for (const auto& e : events.get())
        if (e.first != ZV_HWEVT_BUSY_CHANGED)
            data.push_back(e);
    EXPECT_EQ(data, (std::vector<std::pair<uint32_t, long>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}));
}

TEST_F(Mpx3CampaignTest, FaultsAtTheStart)
{
    run(ftdisim::FaultPoint::Start);
}

TEST_F(Mpx3CampaignTest, FaultsMidRun)
{
    run(ftdisim::FaultPoint::MidRun);
}

TEST_F(Mpx3CampaignTest, FaultsAtTheStop)
{
    run(ftdisim::FaultPoint::Stop);
}

TEST_F(Mpx3DevTest, StopEndsTheWaitingFrame)
{
    init();
    // An exposure of 20 s cannot end by itself within the test, so what ends it is the stop.
    ASSERT_EQ(dev->startAcquisition(5, 20.0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dev->stopAcquisition(), 0);
    ASSERT_TRUE(events.waitFor(ZV_HWEVT_ACQ_ABORTED, 5));
    // Far below the exposure time, which proves that the wait was cut short and not sat out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    std::vector<std::pair<uint32_t, long>> data;
    for (const auto& e : events.get())
        if (e.first != ZV_HWEVT_BUSY_CHANGED)
            data.push_back(e);
    // The stopped frame is still handed over with index 0, then the series closes as aborted (6).
    // The four frames after it are not begun.
    EXPECT_EQ(data, (std::vector<std::pair<uint32_t, long>>{{1, 0}, {6, 0}}));
    EXPECT_EQ(board->acqStops, 1);
    // The time comes from the ticks the board reports, not from the request: 128 ticks at 50 MHz
    // are 2.56 microseconds instead of 20 s.
    EXPECT_DOUBLE_EQ(dev->lastAcqTime(), 128 / 5e7);
}

// A start made as soon as a series' closing event is seen, from its handler on the
// acquisition thread or from another thread that the handler wakes (as the core's repeats
// do), begins the next series instead of being refused while the old thread leaves; a start
// during a series is still refused.
TEST_F(Mpx3DevTest, NextSeriesStartsAtOnceAfterTheClosingEvent)
{
    // Runs five series in a row and records each start's answer. In one mode the handler starts
    // the next series itself, in the other it wakes the test thread, which does so.
    struct Chain {
        Mpx3Dev* dev = nullptr;
        bool fromHandler = false;
        std::mutex m;
        std::condition_variable cv;
        int closed = 0, frames = 0;
        std::vector<int> starts;
        // Touches the record only under its lock: the test goes on (and drops it) as soon
        // as it has seen what it waits for.
        static void func(uint32_t event, long, void* user)
        {
            auto* self = static_cast<Chain*>(user);
            std::unique_lock<std::mutex> lock(self->m);
            if (event == ZV_HWEVT_DATA_READY)
                ++self->frames;
            if (event != ZV_HWEVT_ACQ_FINISHED)
                return;
            // The counter goes up in both modes because it stands first in the condition. After
            // the fifth end no further series is started, so there are four chained starts.
            if (++self->closed < 5 && self->fromHandler) {
                Mpx3Dev* dev = self->dev;
                // The lock is released during the start, since the new series calls this same
                // handler from its thread and would have to wait for it.
                lock.unlock();
                const int rc = dev->startAcquisition(2, 0.001);
                lock.lock();
                self->starts.push_back(rc);
            }
            self->cv.notify_all();
        }
        // Series closed, and the starts made from their handlers answered.
        bool waitClosed(int count)
        {
            std::unique_lock<std::mutex> lock(m);
            // In handler mode the end is counted before the next start has its answer. Waiting for
            // count - 1 answers as well makes sure that no handler is still inside a start the
            // test relies on.
            return cv.wait_for(lock, std::chrono::seconds(10), [&] {
                return closed >= count && (!fromHandler || starts.size() >= size_t(count - 1));
            });
        }
    };
    init();
    for (bool fromHandler : {true, false}) {
        SCOPED_TRACE(fromHandler ? "from the handler" : "from a woken thread");
        Chain chain;
        chain.dev = dev;
        chain.fromHandler = fromHandler;
        dev->setEventFunc(&Chain::func, &chain);
        // From the test thread, the first series takes 0.2 s per frame, so it is still running
        // when the start below is tried and must be refused.
        ASSERT_EQ(dev->startAcquisition(2, fromHandler ? 0.001 : 0.2), 0);
        if (!fromHandler) {
            EXPECT_NE(dev->startAcquisition(2, 0.001), 0);
            EXPECT_NE(std::string(dev->lastError()).find("An acquisition is already running"), std::string::npos)
                << dev->lastError();
            // Each start follows directly on the closing event, without the retries other tests
            // use: the first try has to succeed.
            for (int series = 1; series < 5; ++series) {
                ASSERT_TRUE(chain.waitClosed(series));
                const int rc = dev->startAcquisition(2, 0.001);
                std::lock_guard<std::mutex> lock(chain.m);
                chain.starts.push_back(rc);
            }
        }
        ASSERT_TRUE(chain.waitClosed(5));
        std::lock_guard<std::mutex> lock(chain.m);
        EXPECT_EQ(chain.starts, std::vector<int>(4, 0)) << dev->lastError();
        // Five series of two frames each. The refused start adds none.
        EXPECT_EQ(chain.frames, 10);
    }
    // The chain of the last pass is already gone, so the device is pointed back at the fixture's
    // log before it is closed.
    dev->setEventFunc(&EventLog::func, &events);
}

TEST_F(Mpx3DevTest, CloseDuringAnAcquisitionWaitsForItsThread)
{
    init();
    ASSERT_EQ(dev->startAcquisition(5, 20.0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The close has to end the 20 s exposure by itself. TearDown closes the device again, so
    // closing twice must do no harm.
    EXPECT_EQ(dev->closeDevice(), 0);
    EXPECT_FALSE(dev->isConnected());
}

TEST_F(Mpx3DevTest, TimerAndTestPulseCommands)
{
    init();
    ASSERT_EQ(dev->setTimer(1.0), 0);
    auto low = commands(5, 3), high = commands(5, 4);
    ASSERT_EQ(low.size(), 1u);
    ASSERT_EQ(high.size(), 1u);
    // One second is 50000000 ticks = 0x02FAF080. The 64-bit number is split over two commands, the
    // low half in command 3 and the high half, zero here, in command 4.
    EXPECT_EQ(std::vector<uint8_t>(low[0].d, low[0].d + 4), bytes({0x02, 0xFA, 0xF0, 0x80}));
    EXPECT_EQ(std::vector<uint8_t>(high[0].d, high[0].d + 4), bytes({0, 0, 0, 0}));

    board->clearCommands();
    uint8_t ctpr[32] = {0xFF};
    ASSERT_EQ(dev->sendTestPulses(100, 0.0001, ctpr), 0) << dev->lastError();
    auto cnt1 = commands(5, 6);
    low = commands(5, 3);
    ASSERT_EQ(cnt1.size(), 1u);
    ASSERT_EQ(low.size(), 1u);
    // Half a pulse period in ticks: 0.0001 s is 5000 ticks, so 2500 = 0x09C4.
    EXPECT_EQ(std::vector<uint8_t>(cnt1[0].d, cnt1[0].d + 4), bytes({0x00, 0x00, 0x09, 0xC4}));
    // The timer holds half periods here: 2 * 100 pulses + 1 = 201 = 0xC9.
    EXPECT_EQ(std::vector<uint8_t>(low[0].d, low[0].d + 4), bytes({0, 0, 0, 0xC9}));
    EXPECT_EQ(board->acqStarts, bytes({8}));
    // The test pulse bit is switched off on the board once the pulses are done, while the CTPR
    // stays as it was loaded.
    EXPECT_EQ(board->omr.testPulseEnable, 0u);
    EXPECT_EQ(board->ctpr[0], 0xFF);

    board->acqReply = false;
    // Without a reply the call gives -4, and the device's register is expected to keep the test
    // pulse bit set.
    EXPECT_EQ(dev->sendTestPulses(1, 0.0001, ctpr), -4);
    EXPECT_EQ(dev->omr().testPulseEnable, 1);
}

// ---- SPI devices ---------------------------------------------------------------------------------

TEST_F(Mpx3DevTest, AdcFramesAndValue)
{
    init();
    board->adc[14] = 0x7FF;
    uint16_t value = 0;
    ASSERT_EQ(dev->getADC(14, &value, true), 0);
    EXPECT_EQ(value, 0x7FF);
    // The channel sits at bit 7 and up: 14 << 7 is 0x700, which with 0x1840 gives 0x1F40. The two
    // frames after it have bit 11 clear, 0x1740.
    EXPECT_EQ(board->adcFrames,
              (std::vector<std::vector<uint8_t>>{bytes({0x1F, 0x40}), bytes({0x17, 0x40}), bytes({0x17, 0x40})}));
    board->adcFrames.clear();
    ASSERT_EQ(dev->getADC(15, &value, true), 0);
    // Channel 15 is 0x780 after the shift, so the first frame becomes 0x1FC0.
    EXPECT_EQ(board->adcFrames[0], bytes({0x1F, 0xC0}));
    // Twelve bits over a range of 5: 2047 * 5 / 4096 is about 2.4988.
    EXPECT_DOUBLE_EQ(dev->adcValue(14), 0x7FF * 5.0 / 4096);
    // A missing reply is reported, not read as a value.
    board->adcReply = false;
    EXPECT_LT(dev->getADC(14, &value, true), 0);
}

TEST_F(Mpx3DevTest, BiasCodes)
{
    init();
    // The code falls as the voltage rises, from 255 at zero. 500 lies above the maximum of 100 for
    // type A and must still give a valid code.
    for (double v : {50.0, 500.0, 0.0})
        ASSERT_EQ(dev->setBias(v), 0);
    EXPECT_EQ(board->biasCodes, bytes({145, 33, 255}));
}

TEST(Mpx3DevBias, MaxBiasByType)
{
    // The type text alone decides, and the device is not opened. C has a maximum of 0, while E
    // gets the same 100 as A.
    for (auto [type, max] : std::vector<std::pair<const char*, double>>{{"A", 100}, {"B", 200}, {"C", 0}, {"E", 100}}) {
        Mpx3Dev dev(kName, nullptr, "/tmp", "", type);
        EXPECT_DOUBLE_EQ(dev.getMaxBias(), max) << type;
    }
}

TEST_F(Mpx3DevTest, InterfaceDac)
{
    init();
    ASSERT_EQ(dev->setInterfaceDac(2, 1.0), 0);
    // The 12-bit code sits above four zero bits: 1.0 becomes 0x666 = 1638, which fits a full scale
    // of 2.5 over 4096 steps.
    EXPECT_EQ(board->ifDacFrames, (std::vector<std::vector<uint8_t>>{bytes({0x14, 0x66, 0x60})}));
    EXPECT_EQ(dev->setInterfaceDac(4, 1.0), 1);
    EXPECT_STREQ(dev->lastError(), "Invalid interface DAC (4). Range is only 0-3.");
    board->clearCommands();
    // A negative value is accepted without an error but sends nothing, so the output keeps its
    // last setting. A DAC number out of range is an error.
    EXPECT_EQ(dev->setInterfaceDac(1, -0.5), 0);
    EXPECT_TRUE(board->commands().empty());
}

TEST_F(Mpx3DevTest, TemperatureFromTwoSensedVoltages)
{
    init();
    // Two channels are read and their difference counts. Equal readings make it zero, leaving
    // 82.75 * 0.77 = 63.7175.
    board->senseAdc = {{27, 1000}, {26, 1000}};
    EXPECT_NEAR(dev->readTemperature(0), 63.7175, 1e-9);
    board->senseAdc = {{27, 1137}, {26, 1000}};
    // 137 steps of 3.0 / 4096 are about 0.1003, which gives a temperature near 16.8: a larger
    // difference means colder.
    const double difference = 137 * 3.0 / 4096;
    EXPECT_NEAR(dev->readTemperature(0), (difference * -607.3 + 82.75) * 0.77, 1e-9);
    board->adcReply = false;
    // A failed reading is reported as not-a-number, which compares unequal to everything, so
    // callers have to test for it with isnan.
    EXPECT_TRUE(std::isnan(dev->readTemperature(0)));
}

// ---- flash ---------------------------------------------------------------------------------------

TEST_F(Mpx3DevTest, SectorEraseAddressesWholeSectors)
{
    init();
    // Sectors are 64 KiB, so sector 2 starts at 0x20000. Sector 1 is filled too, to show that the
    // neighbour survives. Zeros are used because erased flash reads 0xFF.
    board->flash().load(0x20000, std::vector<uint8_t>(16, 0x00));
    board->flash().load(0x10000, std::vector<uint8_t>(16, 0x00));
    ASSERT_EQ(dev->flashEraseSector(2), 0);
    const auto blocks = spiBlocks();
    ASSERT_GE(blocks.size(), 3u);
    // The usual serial flash sequence: write enable (0x06), sector erase (0xD8) with a three-byte
    // address, and write disable (0x04) at the end. Without the write enable a flash ignores the
    // erase.
    EXPECT_EQ(blocks[0], bytes({0x06}));
    EXPECT_EQ(blocks[1], bytes({0xD8, 0x02, 0x00, 0x00}));
    EXPECT_EQ(blocks.back(), bytes({0x04}));
    EXPECT_EQ(board->flash().read(0x20000, 1)[0], 0xFF);
    EXPECT_EQ(board->flash().read(0x10000, 1)[0], 0x00);
}

TEST_F(Mpx3DevTest, FlashBusyForEverIsReported)
{
    init();
    // The flash stays busy for good, and the time limit is cut to 0.3 s so that the test does not
    // wait for the normal one.
    board->flash().busyPolls = -1;
    dev->flashSectorTimeoutSeconds = 0.3;
    EXPECT_EQ(dev->flashEraseSector(1), IBFLASH_ERR_BUSY);
    EXPECT_NE(std::string(dev->lastError()).find("Flash still busy"), std::string::npos);
}

TEST_F(Mpx3DevTest, FlashWrittenAndReadBack)
{
    init();
    // Programming flash can clear bits but not set them, so the erase has to come before the
    // write.
    ASSERT_EQ(dev->flashErase(), 0);
    // 300 bytes go past the usual 256-byte flash page, so the write has to be split. Without the
    // split a flash wraps round and overwrites the start of the page.
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13 + 1);
    ASSERT_EQ(dev->flashWriteData(data.data(), data.size()), 0);
    EXPECT_EQ(board->flash().read(0, 300), data);
    EXPECT_EQ(board->flash().read(300, 1)[0], 0xFF);
    // Reads well past what was written; the bytes after the first 300 must show the erased 0xFF.
    std::vector<uint8_t> back(1500, 0);
    ASSERT_EQ(dev->flashReadData(back.data(), back.size()), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 300), data);
    EXPECT_EQ(back[1499], 0xFF);
    uint8_t id[21] = {};
    EXPECT_EQ(dev->flashInfo(id), 0);
    // The identity is read in a single transfer of 21 bytes, the size of the caller's buffer.
    EXPECT_EQ(spiBlocks().back().size(), 21u);
    // A transfer whose reply does not come is a failure.
    ftdisim::Faults f;
    f.stalled = true;
    chip->setFaults(f);
    EXPECT_LT(dev->flashReadData(back.data(), 16), 0);
}

} // namespace
