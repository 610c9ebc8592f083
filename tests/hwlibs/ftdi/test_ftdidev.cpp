// The FTDI transport over the chip simulator: listing and opening as the libraries use them,
// the chip settings each mode switch leaves, and every way a transfer can go wrong (zero
// counts, short and late replies, writes reporting more than asked, libftdi's negative codes,
// patterns split across reads).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "ftdidev.h"
#include "ftdisim.h"

using ftdisim::Chip;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

class FtdiDevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ftdisim::reset();
        FtdiDev::mVidPids.clear();
        FtdiDev::mNameToVidPid.clear();
    }
    void TearDown() override { ftdisim::reset(); }

    std::shared_ptr<Chip> plug(uint16_t vid, uint16_t pid, const std::string& description,
                               const std::string& serial = "S1")
    {
        auto chip = std::make_shared<Chip>(vid, pid, description, serial);
        ftdisim::plug(chip);
        return chip;
    }

    // An open device on a plugged chip.
    std::shared_ptr<Chip> openOne(FtdiDev& dev)
    {
        auto chip = plug(0x0403, 0x6010, dev.description());
        EXPECT_EQ(dev.openDevice(false, 0), 0) << dev.lastError();
        return chip;
    }
};

TEST_F(FtdiDevTest, ListingByNameFiltersSkipsSecondChannelsAndMapsVidPids)
{
    plug(0x0403, 0x6001, "Brennor Tammet TSW A", "SER1");
    plug(0x0403, 0x6010, "Brennor Tammet TSW B", "SER2"); // second channel
    plug(0x16D6, 0x000A, "TAMMET 3.0 Parallel", "SER3");
    plug(0x0403, 0x6014, "Other thing", "SER4");
    FtdiDev::addVidPid(0x16D6, 0x000A);

    struct Case {
        std::vector<const char*> names;
        bool skipB, withSerial;
        std::vector<std::string> descriptions;
        std::vector<std::string> serials;
    } cases[] = {
        {{"Brennor", "TAMMET"}, true, false, {"TAMMET 3.0 Parallel", "Brennor Tammet TSW A"}, {"", ""}},
        {{"Brennor"}, false, true, {"Brennor Tammet TSW B", "Brennor Tammet TSW A"}, {"SER2", "SER1"}},
        {{}, true, true, {"TAMMET 3.0 Parallel", "Brennor Tammet TSW A", "Other thing"}, {"SER3", "SER1", "SER4"}},
    };
    for (const Case& c : cases) {
        std::vector<FtdiDevInfo> out;
        ASSERT_EQ(FtdiDev::listDevicesByName(c.names.data(), c.names.size(), &out, c.skipB, c.withSerial), 0);
        ASSERT_EQ(out.size(), c.descriptions.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].description, c.descriptions[i]);
            EXPECT_EQ(out[i].serial, c.serials[i]);
        }
    }
    // The library's own VID:PID first, then the FTDI defaults, each once.
    EXPECT_EQ(FtdiDev::mVidPids,
              (std::vector<uint32_t>{0x16D6000Au, 0x04036010u, 0x04036001u, 0x04036014u, 0x04036015u}));
    EXPECT_EQ(FtdiDev::mNameToVidPid.at("TAMMET 3.0 Parallel"), 0x16D6000Au);
    EXPECT_EQ(FtdiDev::mNameToVidPid.at("Brennor Tammet TSW A"), 0x04036001u);

    // Opening a listed description uses the VID:PID it was found under.
    FtdiDev dev("Brennor Tammet TSW A", false);
    EXPECT_EQ(dev.openDevice(false, 0x12345678u), 0) << dev.lastError();
    EXPECT_TRUE(ftdisim::chips()[0]->isOpen());
    dev.closeDevice();
}

TEST_F(FtdiDevTest, ListingFailuresGiveTheirCodes)
{
    auto good = plug(0x0403, 0x6010, "First");
    auto bad = plug(0x0403, 0x6010, "Unreadable");
    ftdisim::Faults f;
    f.stringsError = -9;
    bad->setFaults(f);

    std::vector<FtdiDevInfo> out;
    // A device whose strings cannot be read is skipped by name, and fails the VID:PID listing.
    EXPECT_EQ(FtdiDev::listDevicesByName(nullptr, 0, &out, false, false), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].description, "First");
    const uint64_t vidPids[] = {0xFFFF00000403'6010ull};
    out.clear();
    EXPECT_EQ(FtdiDev::listDevicesByVidpid(vidPids, 1, &out, false), -3);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].serial, "S1");
    EXPECT_EQ(FtdiDev::mNameToVidPid.at("First"), 0x04036010u);

    ftdisim::BusFaults busFaults;
    busFaults.findAllError = -4;
    busFaults.findAllVidPid = 0x04036001u; // the second VID:PID searched
    ftdisim::setBusFaults(busFaults);
    out.clear();
    EXPECT_EQ(FtdiDev::listDevicesByName(nullptr, 0, &out, false, false), -2);
    EXPECT_EQ(out.size(), 1u); // what was listed before the failure stays

    busFaults = ftdisim::BusFaults();
    busFaults.initError = -3;
    ftdisim::setBusFaults(busFaults);
    EXPECT_EQ(FtdiDev::listDevicesByName(nullptr, 0, &out, false, false), -1);
    EXPECT_EQ(FtdiDev::listDevicesByVidpid(vidPids, 1, &out, false), -1);
    FtdiDev dev("First", false);
    EXPECT_EQ(dev.openDevice(false, 0), -1);
    EXPECT_EQ(dev.lastError(), "Cannot initialize ftdi.");
}

TEST_F(FtdiDevTest, OpeningConfiguresTheChipAndModeSwitchesReconfigureIt)
{
    auto chip = plug(0x0403, 0x6010, "Dev");
    FtdiDev dev("Dev", true);
    ASSERT_EQ(dev.openDevice(true, 0), 0);
    ftdisim::ChipSettings s = chip->settings();
    EXPECT_EQ(s.resets, 1);
    EXPECT_EQ(s.flushes, 1);
    EXPECT_EQ(s.bitModes, (std::vector<std::pair<uint8_t, uint8_t>>{{0xFF, 0x00}}));
    EXPECT_EQ(s.flowControl, 0x100);
    EXPECT_EQ(s.readChunk, 65536u);
    EXPECT_EQ(s.writeChunk, 65536u);
    EXPECT_EQ(s.latencyMs, 2);
    EXPECT_TRUE(dev.isConnected());

    EXPECT_EQ(dev.setBitMode(FtdiDev::FTDI_BITMODE_SYNCFIFO), 0);
    EXPECT_EQ(dev.setBitMode(FtdiDev::FTDI_BITMODE_BITBANG), 0);
    s = chip->settings();
    EXPECT_EQ(s.bitModes, (std::vector<std::pair<uint8_t, uint8_t>>{
                              {0xFF, 0x00}, {0xFF, 0x00}, {0xFF, 0x40}, {0xFF, 0x00}, {0xFF, 0x01}}));
    EXPECT_EQ(s.flowControl, 0x100);
    EXPECT_EQ(s.resets, 3);

    EXPECT_EQ(dev.setBaudRate(115200), 0);
    EXPECT_EQ(dev.setLatencyTimer(0x110), 0);
    s = chip->settings();
    EXPECT_EQ(s.bitModes.back(), (std::pair<uint8_t, uint8_t>{0x01, 0x00}));
    EXPECT_EQ(s.baudRate, 115200);
    EXPECT_EQ(s.lineBits, 8);
    EXPECT_EQ(s.latencyMs, 0x10);

    EXPECT_EQ(dev.closeDevice(), 0);
    EXPECT_FALSE(chip->isOpen());
    EXPECT_FALSE(dev.isConnected());
    EXPECT_EQ(dev.closeDevice(), 0);
    // Open again after a close, without flow control this time.
    ASSERT_EQ(dev.openDevice(false, 0), 0);
    EXPECT_EQ(chip->settings().flowControl, 0);
    dev.closeDevice();
}

TEST_F(FtdiDevTest, OpenAndCloseFailuresAreReported)
{
    FtdiDev never("Never opened", false);
    EXPECT_EQ(never.closeDevice(), 0);

    // Unlisted description with vidPid 0 is looked for under 0403:6010 only.
    plug(0x0403, 0x6001, "Elsewhere");
    FtdiDev elsewhere("Elsewhere", false);
    EXPECT_EQ(elsewhere.openDevice(false, 0), -1);
    EXPECT_EQ(elsewhere.lastError(), "device not found");
    EXPECT_EQ(elsewhere.openDevice(false, 0x04036001u), 0);
    elsewhere.closeDevice();

    auto chip = plug(0x0403, 0x6010, "Faulty");
    ftdisim::Faults f;
    f.openError = -4;
    chip->setFaults(f);
    FtdiDev dev("Faulty", false);
    EXPECT_EQ(dev.openDevice(false, 0), -1);
    EXPECT_EQ(dev.lastError(), "unable to open device");

    f = ftdisim::Faults();
    f.closeError = -1;
    chip->setFaults(f);
    ASSERT_EQ(dev.openDevice(false, 0), 0);
    EXPECT_EQ(dev.closeDevice(), -1);
    EXPECT_EQ(dev.lastError(), "usb_release failed");
    EXPECT_FALSE(chip->isOpen());

    // A chip whose latency read fails, and one that was pulled out, are not connected.
    chip->setFaults(ftdisim::Faults());
    ASSERT_EQ(dev.openDevice(false, 0), 0);
    f = ftdisim::Faults();
    f.latencyError = -1;
    chip->setFaults(f);
    EXPECT_FALSE(dev.isConnected());
    chip->setFaults(ftdisim::Faults());
    EXPECT_TRUE(dev.isConnected());
    ftdisim::unplug(chip);
    EXPECT_FALSE(dev.isConnected());
    dev.closeDevice();
}

TEST_F(FtdiDevTest, SendCasesOverTheSimulatedChip)
{
    struct Case {
        const char* name;
        ftdisim::Faults faults;
        int expected;
        const char* error;
    };
    ftdisim::Faults slow, stalled, over, failing;
    slow.writeLimit = 3;  // progresses three bytes at a time: never cut off
    stalled.writeLimit = 0;
    over.writeOverReport = 1;
    failing.writeError = -7;
    failing.writeErrorCount = -1;
    const Case cases[] = {
        {"whole", ftdisim::Faults(), 20, ""},
        {"progressing", slow, 20, ""},
        {"stalled", stalled, -1, "Timeout"},
        {"more than asked", over, -1, "Device disconnected"},
        {"libftdi error", failing, -7, "usb bulk write failed"},
    };
    FtdiDev dev("Sender", false);
    auto chip = openOne(dev);
    std::vector<uint8_t> data(20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chip->setFaults(c.faults);
        chip->clearWritten();
        EXPECT_EQ(dev.send(data.data(), data.size(), 0.05), c.expected);
        if (c.expected > 0)
            EXPECT_EQ(chip->written(), data);
        else
            EXPECT_EQ(dev.lastError(), c.error);
    }
    chip->setFaults(ftdisim::Faults());
    EXPECT_EQ(dev.send(data.data(), 0, 0.05), 0);
    dev.closeDevice();
}

TEST_F(FtdiDevTest, ReceiveCountsShortLateAndFailingReplies)
{
    FtdiDev dev("Receiver", false);
    auto chip = openOne(dev);
    unsigned char buffer[16];

    // Zero counts fail without a read.
    const int readsBefore = chip->settings().reads;
    EXPECT_EQ(dev.receive(buffer, sizeof buffer, 0, 1.0, false), -1);
    EXPECT_EQ(dev.lastError(), "Not supported in libFTDI");
    EXPECT_EQ(dev.receive(buffer, 0, 8, 1.0, false), -1);
    EXPECT_EQ(chip->settings().reads, readsBefore);

    // Whole, split into single bytes, and bounded by the buffer.
    chip->reply(bytes({1, 2, 3, 4}));
    EXPECT_EQ(dev.receive(buffer, sizeof buffer, 4, 0.5, false), 4);
    ftdisim::Faults trickle;
    trickle.readLimit = 1;
    chip->setFaults(trickle);
    chip->reply(bytes({5, 6, 7, 8, 9}));
    EXPECT_EQ(dev.receive(buffer, 3, 8, 0.5, false), 3);
    EXPECT_EQ(buffer[2], 7);
    chip->setFaults(ftdisim::Faults());
    chip->clearReplies();

    // Short: the partial count, "Timeout", and a terminator only when asked for and room.
    memset(buffer, 0xEE, sizeof buffer);
    chip->reply(bytes({0x11, 0x22}));
    EXPECT_EQ(dev.receive(buffer, 8, 8, 0.05, false), 2);
    EXPECT_EQ(dev.lastError(), "Timeout");
    EXPECT_EQ(buffer[2], 0);
    memset(buffer, 0xEE, sizeof buffer);
    chip->reply(bytes({0x11, 0x22}));
    EXPECT_EQ(dev.receive(buffer, 8, 8, 0.05, true), 2);
    EXPECT_EQ(buffer[2], 0xEE);

    // Late: each arriving part starts the inactivity limit again, so replies 50 ms apart
    // arrive whole within a 150 ms limit (200 ms in all), but one 200 ms late does not.
    for (int i = 0; i < 4; ++i)
        chip->reply(bytes({i}), 50.0 * (i + 1));
    EXPECT_EQ(dev.receive(buffer, 4, 4, 0.15, false), 4);
    chip->reply(bytes({1}), 200);
    EXPECT_EQ(dev.receive(buffer, 1, 1, 0.05, false), 0);
    chip->clearReplies();

    // libftdi's negative code with its text; a read reporting more than it was given.
    ftdisim::Faults failing;
    failing.readError = -4;
    failing.readErrorCount = 1;
    chip->setFaults(failing);
    EXPECT_EQ(dev.receive(buffer, 4, 4, 0.5, false), -4);
    EXPECT_EQ(dev.lastError(), "usb bulk read failed");
    ftdisim::Faults over;
    over.readOverReport = 2;
    chip->setFaults(over);
    chip->reply(bytes({1, 2, 3, 4}));
    EXPECT_EQ(dev.receive(buffer, 4, 4, 0.5, false), -1);
    EXPECT_EQ(dev.lastError(), "Device disconnected");

    // A chip pulled out mid-wait.
    chip->setFaults(ftdisim::Faults());
    std::thread unplugger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ftdisim::unplug(chip);
    });
    EXPECT_LT(dev.receive(buffer, 4, 4, 5.0, false), 0);
    unplugger.join();
    dev.closeDevice();
}

TEST_F(FtdiDevTest, ReceiveAllStopsAtMaxReadsAtSilenceAfterDataAndAtFullBuffer)
{
    FtdiDev dev("All", false);
    auto chip = openOne(dev);
    std::vector<unsigned char> buffer(100);
    ftdisim::Faults limit;
    limit.readLimit = 10;
    chip->setFaults(limit);
    chip->reply(std::vector<uint8_t>(50, 7));
    EXPECT_EQ(dev.receiveAll(buffer.data(), buffer.size(), 3, 0), 30);   // three reads
    EXPECT_EQ(dev.receiveAll(buffer.data(), buffer.size(), 10, 0), 20);  // silence after data
    EXPECT_EQ(dev.receiveAll(buffer.data(), buffer.size(), 2, 0), 0);    // nothing at all
    chip->reply(std::vector<uint8_t>(200, 7));
    EXPECT_EQ(dev.receiveAll(buffer.data(), 25, 10, 0), 25);             // full buffer
    chip->setFaults(ftdisim::Faults());
    ftdisim::Faults failing;
    failing.readError = -4;
    failing.readErrorCount = 1;
    chip->setFaults(failing);
    EXPECT_EQ(dev.receiveAll(buffer.data(), buffer.size(), 3, 0), -4);
    dev.closeDevice();
}

TEST_F(FtdiDevTest, ReceiveAllUntilPatternEndsAtThePatternOrTheFixedDeadline)
{
    FtdiDev dev("Pattern", false);
    auto chip = openOne(dev);
    const unsigned char end[3] = {0x55, 0x00, 0xAA};
    std::vector<unsigned char> buffer(64);
    chip->reply(bytes({1, 2, 3}));
    chip->reply(bytes({0x55, 0x00, 0xAA}), 20);
    chip->reply(bytes({9, 9}), 400); // after the pattern: left for the next read
    EXPECT_EQ(dev.receiveAllUntilPattern(buffer.data(), buffer.size(), end, 3, 1.0), 6);
    EXPECT_EQ(chip->pending(), 2u);
    chip->clearReplies();
    dev.mTraceFile.clear();
    chip->reply(bytes({1, 2}));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dev.receiveAllUntilPattern(buffer.data(), buffer.size(), end, 3, 0.1), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    chip->reply(bytes({1, 2, 3, 4}));
    EXPECT_EQ(dev.receiveAllUntilPattern(buffer.data(), 3, end, 3, 1.0), 3); // buffer full
    dev.closeDevice();
}

TEST_F(FtdiDevTest, SkipAllUntilPatternFindsSplitAndSelfOverlappingPatterns)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        std::vector<uint8_t> pattern;
        long readLimit;
        int expected;
    };
    // The pattern spans bytes 4094-4097, across the transport's 4096-byte reads.
    std::vector<uint8_t> split(4198, 0x22);
    std::fill(split.begin(), split.begin() + 4094, 0x11);
    split[4094] = 0xAA;
    split[4095] = 0xAA;
    split[4096] = 0xBB;
    split[4097] = 0xCC;
    const Case cases[] = {
        {"self-overlapping", bytes({1, 0xAA, 0xAA, 0xAA, 0xBB, 2}), bytes({0xAA, 0xAA, 0xBB}), -1, 5},
        {"self-overlapping across reads", bytes({0xAA, 0xAA, 0xAA, 0xAA, 0xBB}), bytes({0xAA, 0xAA, 0xBB}), 2, 5},
        {"split across 4096-byte chunks", split, bytes({0xAA, 0xAA, 0xBB, 0xCC}), -1, 4098},
        {"partial match then restart", bytes({0xAA, 0xBA, 0xAA, 0xAB, 0xAA, 0xAB, 0xAB}),
         bytes({0xAA, 0xAB, 0xAB}), -1, 7},
        {"absent", bytes({1, 2, 3, 4, 5}), bytes({0xAA, 0xBB}), -1, -5},
        {"nothing read", {}, bytes({0xAA}), -1, -1},
    };
    FtdiDev dev("Skipper", false);
    auto chip = openOne(dev);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ftdisim::Faults f;
        f.readLimit = c.readLimit;
        chip->setFaults(f);
        chip->clearReplies();
        if (!c.stream.empty())
            chip->reply(c.stream);
        EXPECT_EQ(dev.skipAllUntilPattern(c.pattern.data(), c.pattern.size(), 0.05), c.expected);
        if (c.expected < 0) {
            EXPECT_EQ(dev.lastError(), "Timeout");
        }
    }
    dev.closeDevice();
}

TEST_F(FtdiDevTest, GetLineKeepsTheRestForTheNextCall)
{
    FtdiDev dev("Lines", false);
    auto chip = openOne(dev);
    std::string line;
    chip->reply("first\nsecond\nthi", 16);
    EXPECT_EQ(dev.getLine(&line, '\n', 0.5), 0);
    EXPECT_EQ(line, "first");
    const int reads = chip->settings().reads;
    EXPECT_EQ(dev.getLine(&line, '\n', 0.5), 0);
    EXPECT_EQ(line, "second");
    EXPECT_EQ(chip->settings().reads, reads); // taken from what was kept
    chip->reply("rd\n", 3, 20);
    EXPECT_EQ(dev.getLine(&line, '\n', 0.5), 0);
    EXPECT_EQ(line, "third");
    chip->reply("no end", 6);
    EXPECT_EQ(dev.getLine(&line, '\n', 0.05), -1);
    EXPECT_EQ(line, "no end");
    EXPECT_EQ(dev.getLine(&line, '\n', 0), -1);
    ftdisim::Faults failing;
    failing.readError = -4;
    failing.readErrorCount = 1;
    chip->setFaults(failing);
    EXPECT_EQ(dev.getLine(&line, '\n', 0.5), -4);
    dev.closeDevice();
}

TEST_F(FtdiDevTest, TraceFileAndObserverSeeTheTraffic)
{
    FtdiDev dev("Traced", false);
    auto chip = openOne(dev);
    char path[] = "/tmp/zv_ftdi_traceXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    dev.mTraceFile = path;
    struct Seen {
        std::vector<std::pair<int, size_t>> calls;
    } seen;
    dev.mObserver = [](const unsigned char*, size_t count, int direction, void* user) {
        static_cast<Seen*>(user)->calls.emplace_back(direction, count);
    };
    dev.mObserverUser = &seen;
    const unsigned char out[3] = {0x55, 0x0A, 0xFF};
    EXPECT_EQ(dev.send(out, 3, 0.5), 3);
    chip->reply(bytes({0xAB}));
    unsigned char in[2];
    EXPECT_EQ(dev.receive(in, 2, 2, 0.02, false), 1);
    std::ifstream file(path);
    std::string l1, l2;
    std::getline(file, l1);
    std::getline(file, l2);
    EXPECT_EQ(l1, ">55 0A FF ");
    EXPECT_EQ(l2, "<AB ");
    EXPECT_EQ(seen.calls, (std::vector<std::pair<int, size_t>>{{1, 3}, {0, 1}}));
    unlink(path);
    dev.closeDevice();
}

TEST_F(FtdiDevTest, OperationsLibftdiCannotDo)
{
    FtdiDev dev("X", true);
    EXPECT_TRUE(dev.flag());
    EXPECT_EQ(dev.cyclePort(), 0);
    EXPECT_EQ(dev.lastError(), "cyclePort not supported on Linux/Mac");
    EXPECT_EQ(dev.inQueue(), -1);
    EXPECT_EQ(dev.lastError(), "Not supported in libFTDI");
    EXPECT_EQ(dev.rename("y"), -1);
    EXPECT_EQ(dev.readName(), "");
    const double t = getPreciseTime();
    EXPECT_NEAR(t, double(time(nullptr)), 2.0);
}

} // namespace
