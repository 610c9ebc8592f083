// The Brennor Medipix3 device over the simulated board: the command manager's frames and log
// lines, bring-up (channels, chip count, chip IDs, all-0x00/0xFF identities, module states),
// DACs, sense DAC, DAC analog values and chip temperature, CTPR, fast clear, configuration,
// bias, ADC, timer, matrix writes and reads (parallel and channel by channel, both counters,
// two chips per channel), and the acquisitions (frames, TDI, continuous read-write, with one
// and with two chips per channel) with faults: missing or short end packets and streams, receive
// errors, stops. Bring-up takes about 3 s, so the boards are brought up once, in parallel, and
// shared by the tests of this program (it runs as one test).
#include "boardfaults.h"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <cstdio>

#include "bitplanes.h"
#include "brennormpx3board.h"
#include "brennortest.h"
#include "flashimage.h"
#include "ftdisim.h"
#include "ladcampaign.h"
#include "typedvalues.h"
#include "mpx3rdev.h"
#include <functional>
#include "zv/containers.h"
#include "mpx3stream.h"
#include "zv/IMpxFrame.h"
#include "zverrors.h"

using namespace HwBrennor;
using brennortest::contains;
using ftdisim::BrennorMpx3Board;
using ftdisim::Packet;

namespace {

// Events of one acquisition; frame events take the frame as the core does.
struct Events {
    // Guards list, frames and rowTimes, which func fills from the thread that raises the event
    // while the test's thread waits. frameCount is atomic so that a test can poll it without
    // taking the lock.
    std::mutex m;
    std::vector<std::pair<uint32_t, long>> list;
    // Must be set before func is registered with setEventFunc, because a data-ready event fetches
    // its frame through this pointer.
    Mpx3Dev* dev = nullptr;
    // One entry for each data-ready event, in order of arrival, and rowTimes grows in step with
    // it, so the same index means the same frame in both. An entry is empty when the data is no
    // IMpxFrame, or, in rowTimes, when the frame carries no row times.
    std::vector<std::vector<uint32_t>> frames;
    std::vector<std::vector<double>> rowTimes;
    std::atomic<int> frameCount{0};

    // Static so that it can be passed as a plain function pointer, with the Events object coming
    // back through user. A data-ready event is also entered in list after its frame is stored, so
    // list holds what was raised except the busy changes.
    static void func(uint32_t event, long value, void* user)
    {
        auto* self = static_cast<Events*>(user);
        if (event == ZV_HWEVT_DATA_READY) {
            // The data has to be given back with destroy() below, so pixels and row times are
            // copied out before that call. A null result still adds an empty frame, which a
            // comparison with the expected values then reports.
            zv::IData* data = self->dev->lastData();
            std::vector<uint32_t> pixels;
            std::vector<double> rows;
            if (auto* frame = dynamic_cast<zv::IMpxFrame*>(data)) {
                zv::RefDataBuff<uint8_t> view;
                frame->data(&view);
                // The view counts bytes and a pixel is 32 bits wide: five chips of 65536 pixels
                // are 1,310,720 bytes and give 327,680 values.
                pixels.resize(view.byteSize() / 4);
                std::memcpy(pixels.data(), view.dataByte(), view.byteSize());
                if (zv::IMetaData* md = frame->metaData("RowAcqTimes")) {
                    // One double for each of the 256 rows, hence the 2048 bytes copied next.
                    rows.resize(256);
                    std::memcpy(rows.data(), md->data(), 2048);
                }
            }
            if (data)
                data->destroy();
            // Taken only now, so that copying a large frame does not hold up a test that is
            // reading the lists. The count goes up after both vectors have grown, so a test that
            // has seen count n finds n entries.
            std::lock_guard<std::mutex> hold(self->m);
            self->frames.push_back(std::move(pixels));
            self->rowTimes.push_back(std::move(rows));
            ++self->frameCount;
        }
        if (event == ZV_HWEVT_BUSY_CHANGED)
            return;
        std::lock_guard<std::mutex> hold(self->m);
        self->list.emplace_back(event, value);
    }
    // The closing events once one came (or what came within the time).
    std::vector<uint32_t> closing(double seconds = 20)
    {
        // The deadline uses the steady clock, so a change of the system time neither shortens nor
        // stretches the wait. The list is polled every 5 ms until then.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> hold(m);
                // In these tests 2 closes a series that completes, 4 one that fails and 6 one that
                // is stopped. Frame events in the list are passed over, so the result can be
                // compared directly with the expected closing events.
                for (auto& e : list)
                    if (e.first == 2 || e.first == 4 || e.first == 6) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        std::vector<uint32_t> out;
                        for (auto& f : list)
                            if (f.first == 2 || f.first == 4 || f.first == 6)
                                out.push_back(f.first);
                        return out;
                    }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // An empty result means that no closing event came in time. It differs from every expected
        // list in this program, so a series that hangs shows up as a failed comparison and not as
        // a test that never ends.
        return {};
    }
    // The value of the first event of this kind. It is 0 as well when the event never came, so it
    // tells something only where a nonzero value is expected, such as the -1 of a failed series.
    long valueOf(uint32_t event)
    {
        std::lock_guard<std::mutex> hold(m);
        for (auto& e : list)
            if (e.first == event)
                return e.second;
        return 0;
    }
};

// A simulated board together with the device driving it. Members are destroyed in reverse order,
// so dev goes before the chip, board and core it was built on; keep dev declared after them.
struct Rig {
    brennortest::Core core;
    std::shared_ptr<BrennorMpx3Board> board = std::make_shared<BrennorMpx3Board>();
    std::shared_ptr<ftdisim::Chip> chip;
    std::unique_ptr<Mpx3Dev> dev;
    // The result of bringUp(). It is 0 before bringUp() has run too, so a 0 by itself does not
    // show that the device was initialised.
    int initResult = 0;
    std::string description;

    // Plugs the chip in and creates the device without initialising it. The caller can therefore
    // set up channels, fuses and flash on the board first and call bringUp() afterwards; what is
    // changed later is not part of that bring-up.
    explicit Rig(const std::string& desc, const std::string& ini = "[Settings]\n") : description(desc)
    {
        if (!ini.empty())
            core.writeIni(ini);
        chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, desc);
        chip->setHandler(board);
        ftdisim::plug(chip);
        // The device takes its serial number from the text after "X: " in this description, and
        // the log name is built from that number. Rigs that exist at the same time therefore need
        // different descriptions.
        dev = std::make_unique<Mpx3Dev>(desc.c_str(), &core, core.dir.c_str(), (core.dir + "/brennor.ini").c_str(), "A",
                                        false);
    }
    void bringUp() { initResult = dev->initDevice(); }
    std::string log() const { return core.read("brennor_" + dev->serialNum() + ".log"); }
    // Copies the matching commands in the order they were recorded, so the result stays usable
    // after clear() or further traffic. Four-byte commands have their data in d, commands with a
    // data block have it in block.
    std::vector<Packet> commands(uint8_t peripheral, uint8_t command) const
    {
        std::vector<Packet> out;
        for (const Packet& p : board->commands())
            if (p.peripheral == peripheral && p.command == command)
                out.push_back(p);
        return out;
    }
    // Called right before the action under test, so that commands() and busTrace() then show the
    // traffic of that action and not of earlier tests on the same board.
    void clear() { board->clearCommands(); }
};

Rig* fiveRig = nullptr;   // five channels, one chip each
Rig* twoRig = nullptr;    // two channels of two chips
Rig* noneRig = nullptr;   // every module state 0
Rig* badIdRig = nullptr;  // channels answering 0x00 / 0xFF with module states 1 and -1

// Creates the four shared rigs on the first call; later calls return at once because fiveRig is
// set. The rigs live until the program ends, so configuration, counters and faults left by one
// test are met by the next. Tests therefore set the configuration they need and take their faults
// back.
void bringUpAll()
{
    if (fiveRig)
        return;
    fiveRig = new Rig("Brennor Brennor M3WA X: 0707 A");
    {
        BrennorMpx3Board& b = *fiveRig->board;
        // The inner braces release the board's lock before the bring-up threads start to talk to
        // the board.
        std::lock_guard<std::recursive_mutex> hold(b.lock());
        // The position byte holds the letter in its high half, counted from 1 for A, and the
        // number in its low half. Channel 0 gets 0x10 with wafer 100, which reads as A00-W0100.
        for (int c = 0; c < 5; ++c)
            b.setChannel(c, 1, uint8_t(0x10 * (c + 1) + c), uint16_t(100 + c));
        b.channels[2].fuses[0] = {0x80, 0x40, 0xC0}; // H00-W0064
        // Raw 12-bit codes, read back as code x 5 / 4096 volts: 2048 becomes 2.5 V and 4095 about
        // 4.9988 V. BiasAdcTemperatureAndTimer depends on these three values.
        b.adc[0] = 2048;
        b.adc[1] = 1024;
        b.adc[5] = 4095;
        // This board and twoRig run without the board CPU. badIdRig keeps it, and
        // StatusFromTheBoardCpu needs it there.
        b.cpu.present = false;
    }
    // Module states 0 take channels 0, 2 and 4 out of use, which leaves channels 1 and 3. A
    // channel's mask is 1 shifted by its index, so the tests on this rig expect the masks 2 and 8.
    twoRig = new Rig("Brennor Brennor M3WA X: 0808 A", "[Settings]\nModule0=0\nModule2=0\nModule4=0\n");
    {
        BrennorMpx3Board& b = *twoRig->board;
        std::lock_guard<std::recursive_mutex> hold(b.lock());
        b.setChannel(0, 0);
        b.setChannel(1, 2, 0x21, 300);
        // Two chips behind one channel. The first has position byte 0x21, the second is logged as
        // B02 of the same wafer. Chips are numbered across the working channels, so channel 3
        // holds chips 2 and 3, and its 0x45 appears as D05-W0301.
        b.setChannel(3, 2, 0x45, 301);
        b.cpu.present = false;
    }
    noneRig = new Rig("Brennor Brennor M3WA X: 0909 A",
                      "[Settings]\nModule0=0\nModule1=0\nModule2=0\nModule3=0\nModule4=0\n");
    badIdRig = new Rig("Brennor Brennor M3WA X: 1010 A", "[Settings]\nModule0=-1\nModule1=1\nModule2=-1\n"
                                                         "Module3=0\nModule4=0\n");
    {
        BrennorMpx3Board& b = *badIdRig->board;
        std::lock_guard<std::recursive_mutex> hold(b.lock());
        b.setChannel(0, 1, 0x31, 7);
        b.setChannel(1, 1);
        b.channels[1].stuckHigh = true; // all 0xFF, module state 1: used
        b.setChannel(2, 1);
        b.channels[2].stuckHigh = true; // all 0xFF, module state -1: dropped
        // Bias limits and coefficient come from the flash, so they must be loaded before bring-up.
        // BiasCodeFromTheCoefficient calculates with them; fiveRig has no such block and its
        // setBias answers -1.
        b.flash().load(0, flashimage::block({{"BiasMin", DT_FLOAT, flashimage::bytesOf(-400.0f)},
                                             {"BiasMax", DT_FLOAT, flashimage::bytesOf(0.0f)},
                                             {"BiasCoeff", DT_FLOAT, flashimage::bytesOf(-4.0f)}}));
    }
    // Each thread works on its own rig and stores its result there. The joins come before any test
    // reads those results, so initResult needs no lock.
    std::vector<std::thread> threads;
    // The pointer is captured by value: r changes with every turn of the loop, while the started
    // thread may look at it later.
    for (Rig* r : {fiveRig, twoRig, noneRig, badIdRig})
        threads.emplace_back([r] { r->bringUp(); });
    for (auto& t : threads)
        t.join();
}

// The other rig pointers are null until bringUpAll() has run. A test that uses one of them has to
// call five() or bringUpAll() first, whatever tests ran before it.
Rig& five()
{
    bringUpAll();
    return *fiveRig;
}

// Repeatable pixel values from 0 to 4094; the remainder leaves out 4095. With both set, the second
// value sits in bits 16 to 27. Example for pixel 0 and seed 11: low is 11, high is 77, and the
// result is 0x004D000B.
std::vector<uint32_t> pattern(size_t chips, uint32_t seed, bool both)
{
    std::vector<uint32_t> v(chips * 65536);
    for (size_t i = 0; i < v.size(); ++i) {
        // The products wrap around at 32 bits, which is defined for unsigned types, so the same
        // seed gives the same values on any platform.
        const uint32_t low = (uint32_t(i) * 2654435761u + seed) % 4095;
        const uint32_t high = (uint32_t(i) * 40503u + seed * 7) % 4095;
        v[i] = both ? (high << 16 | low) : low;
    }
    return v;
}

// The commands on the bus, one line each: "p/c d0d1d2d3 fFL" for plain commands; data commands
// show their block ("p/c fFL [hex]"; OMR blocks as "OMR mode m sense s x n" for n chips, long
// blocks by size).
std::vector<std::string> busTrace(const Rig& r)
{
    std::vector<std::string> out;
    for (const Packet& p : r.board->commands()) {
        // Long enough for either form: the longer one, with three-digit numbers, four data bytes
        // and flags, takes 20 characters.
        char head[32];
        // Flag bit 0 marks a command that is followed by a data block: 0x05 has it, 0x00 and 0x02
        // do not.
        if (!(p.flags & 0x01)) {
            std::snprintf(head, sizeof head, "%u/%u %02X%02X%02X%02X f%02X", p.peripheral, p.command, p.d[0], p.d[1],
                          p.d[2], p.d[3], p.flags);
            out.emplace_back(head);
            continue;
        }
        std::snprintf(head, sizeof head, "%u/%u f%02X ", p.peripheral, p.command, p.flags);
        std::string line = head;
        // An OMR block is recognised by its size, 12 bytes per chip. Only the first chip's OMR is
        // decoded, so with two chips a difference in the second one would not show in the trace.
        if (p.peripheral == 1 && p.command == 255 && (p.block.size() == 12 || p.block.size() == 24)) {
            const ftdisim::Mpx3Omr o = ftdisim::Mpx3Omr::parse(p.block.data());
            line += "OMR mode " + std::to_string(o.operationMode) + " sense " + std::to_string(o.senseDac) + " x " +
                    std::to_string(p.block.size() / 12);
        } else if (p.block.size() > 40) {
            line += std::to_string(p.block.size()) + " bytes";
        } else {
            // Blocks of up to 40 bytes are written out in full. The 36-byte CTPR block is thus
            // compared byte by byte, while the 80 bytes of a fast clear appear as a size and need
            // a check of their own.
            for (uint8_t b : p.block) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02X", b);
                line += hex;
            }
        }
        out.push_back(line);
    }
    return out;
}

// The bus lines of one ADC read of the given ADC channel.
std::vector<std::string> adcTrace(unsigned channel)
{
    // The channel number is split over two bytes: its lowest bit goes to bit 7 of the second byte,
    // the next three bits to the bottom of the first. Channel 0 gives 1840 and then twice 1040;
    // channel 5 would give 1AC0 and 12C0.
    char w1[3];
    std::snprintf(w1, sizeof w1, "%02X", (channel & 1) << 7 | 0x40);
    std::vector<std::string> out = {"4/1 20000005 f00"};
    // Three exchanges of four lines, with one line before and one after them, make 14 lines for
    // one read. Only the first exchange has bit 3 set in its first byte.
    for (int exchange = 0; exchange < 3; ++exchange) {
        char w0[3];
        std::snprintf(w0, sizeof w0, "%02X", (exchange == 0 ? 0x18 : 0x10) | ((channel >> 1) & 7));
        out.insert(out.end(), {"4/2 00000001 f02", std::string("4/0 f01 ") + w0 + w1, "4/3 00000000 f00",
                               "4/2 00000000 f00"});
    }
    out.push_back("1/0 00000000 f02");
    return out;
}

// The bus lines of a sense-DAC routing over working channels with the given masks (code on the
// channel with index `routed`, n chips per channel).
std::vector<std::string> senseTrace(const std::vector<uint32_t>& masks, size_t routed, unsigned code, unsigned n)
{
    // Every working channel is selected and gets an OMR, the ones not routed with code 0, so a
    // code left by an earlier read is cleared on the way. Masks {2, 8}, routed 1, code 30 and n 2
    // give select 02, sense 0 x 2, select 08, sense 30 x 2.
    std::vector<std::string> out;
    for (size_t k = 0; k < masks.size(); ++k) {
        char chan[32];
        std::snprintf(chan, sizeof chan, "1/3 000000%02X f00", masks[k]);
        out.emplace_back(chan);
        out.push_back("1/255 f05 OMR mode 1 sense " + std::to_string(k == routed ? code : 0) + " x " +
                      std::to_string(n));
    }
    return out;
}

// Strings partial traces together in the order given. The result is compared with a whole bus
// trace, so an extra, missing or reordered command makes the comparison fail.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The expected temperature from two raw ADC codes. Example: 2100 and 2050 differ by 0.0610 V,
// which gives (-37.07 + 82.75) x 0.77, about 35.18. The comparison allows a difference of a few
// last digits only, so reordering the terms here can make it fail.
double temperatureOf(uint16_t at28, uint16_t at27)
{
    const double a = at28 * 5.0 / 4096, b = at27 * 5.0 / 4096;
    return ((a - b) * -607.3 + 88.75 - 6.0) * 0.77;
}

// ---- command manager --------------------------------------------------------------------------

TEST(BrennorMpx3, CommandFramesAndLogLines)
{
    // This test has its own core, board and chip and drives the command manager directly, so
    // nothing it does reaches the shared rigs.
    brennortest::Core core;
    auto board = std::make_shared<BrennorMpx3Board>();
    auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Brennor M3 cmd");
    chip->setHandler(board);
    ftdisim::plug(chip);
    FtdiDev ftdi("Brennor M3 cmd", false);
    ASSERT_EQ(ftdi.openDevice(true, 0), 0);
    FileLog log(core.dir + "/cmd.log", true, false, false, true);
    log.logLevel = LL_DBG;
    CmdMgrMpx3 cmd(&ftdi, &log);

    chip->clearWritten();
    ASSERT_EQ(cmd.send(1, 1, 0x00, 0x00, 0x00, 0x0F, 0), 0);
    // The frame is 0x55, flags, peripheral, command, four data bytes and 0xAA. The flags are the
    // last argument of send() but the second byte on the wire.
    const std::vector<uint8_t> frame = {0x55, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x0F, 0xAA};
    EXPECT_EQ(chip->written(), frame);
    EXPECT_EQ(cmd.commandLine(0, 1, 1, 0, 0, 0, 0x0F), "CMD [00|01|01|00_00_00_0F]    (___|MPX|PINS|PWR RST FCLR  )");

    chip->clearWritten();
    // For a command with a data block the four data bytes carry the block's size, highest byte
    // first: 98414 is 0x0001806E. A size above 65535 makes sure that more than the lower two bytes
    // are checked.
    std::vector<uint8_t> block(98414, 0x11);
    ASSERT_EQ(cmd.send(1, 255, block.data(), block.size(), 0x05), 0);
    const std::vector<uint8_t> written = chip->written();
    ASSERT_GE(written.size(), 9u);
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 9),
              (std::vector<uint8_t>{0x55, 0x05, 0x01, 0xFF, 0x00, 0x01, 0x80, 0x6E, 0xAA}));
    // The block follows the nine frame bytes directly, with no second end mark after it.
    EXPECT_EQ(written.size(), 9 + block.size());

    struct NameCase {
        unsigned p, c;
        const char* peripheral;
        const char* command;
    };
    for (const NameCase& n : {NameCase{3, 0, "", "???"}, NameCase{0, 1, "???", "???"}, NameCase{6, 1, "", "???"},
                              NameCase{7, 0, "???", "???"}, NameCase{1, 9, "MPX", ""}, NameCase{1, 255, "MPX", "???"},
                              NameCase{5, 5, "ACQ", "TRGSTG"}, NameCase{4, 3, "SPI", "SEND"}}) {
        EXPECT_STREQ(CmdMgrMpx3::peripheralName(n.p), n.peripheral) << n.p << "/" << n.c;
        EXPECT_STREQ(CmdMgrMpx3::commandName(n.p, n.c), n.command) << n.p << "/" << n.c;
    }

    // A short reply is a count, not an error; a transport error drains and keeps the size.
    chip->reply(std::vector<uint8_t>{1, 2, 3});
    uint8_t buf[16];
    // Goes in as the room in the buffer and comes back as the number of bytes received, so it has
    // to be set again before the next call.
    size_t size = sizeof buf;
    EXPECT_EQ(cmd.receiveRaw(buf, &size, 0.05), 0);
    EXPECT_EQ(size, 3u);
    ftdisim::Faults f;
    f.readError = -7;
    f.readErrorCount = 1;
    chip->setFaults(f);
    // 100 bytes are more than the 16-byte buffer takes. That nothing is pending afterwards shows
    // that the line was drained and not just read once.
    chip->reply(std::vector<uint8_t>(100, 9));
    size = sizeof buf;
    EXPECT_EQ(cmd.receiveRaw(buf, &size, 0.2), -7);
    EXPECT_EQ(size, sizeof buf);
    EXPECT_TRUE(contains(cmd.lastError(), "Could not receive command, error: -7"));
    EXPECT_EQ(chip->pending(), 0u);

    // A packet wait without data ends with -1 and, when asked, the timeout text.
    uint8_t packet[9];
    EXPECT_EQ(cmd.waitForPacket(0.3, nullptr, packet, 9, true, false), -1);
    EXPECT_EQ(cmd.lastError(), "Timeout. Not received packet");
    ftdi.closeDevice();
    // The simulated bus lies outside this test's objects, so the chip has to be taken off it
    // explicitly.
    ftdisim::unplug(chip);
}

// ---- bring-up --------------------------------------------------------------------------------

TEST(BrennorMpx3, SerialNumberIsTheWholeTextInDecimalDigitsOrNone)
{
    const struct {
        const char* serial;
        uint32_t number;
    } cases[] = {{"0707", 707u}, {"4294967295", 4294967295u}, {"-1", 0u}, {"+5", 0u},
                 {"4294967296", 0u}, {"12x", 0u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        // The number is read from the description alone; the device is never initialised here.
        // 4294967295 is the largest value of 32 bits and is kept, one more gives 0 and does not
        // wrap. The text from serialNum() stays as written in every case.
        Rig r(std::string("Brennor Brennor M3WA X: ") + c.serial + " A");
        zv::_DevInfo info{};
        r.dev->devInfo(&info);
        EXPECT_EQ(r.dev->serialNum(), c.serial);
        EXPECT_EQ(info.serial, c.number);
        ftdisim::unplug(r.chip);
    }
}

TEST(BrennorMpx3, BringUpFindsChannelsChipsAndIdentities)
{
    Rig& r = five();
    // The rest of the test reads what bring-up found, so a failed bring-up ends it here.
    ASSERT_EQ(r.initResult, 0);
    EXPECT_TRUE(r.dev->isConnected());
    EXPECT_EQ(r.dev->firmware(), "Firmware 1.7 TLA (18.10.2016)");
    EXPECT_EQ(r.dev->channelCount(), 5);
    EXPECT_FALSE(r.dev->twoChipsPerChannel());
    zv::_devMpxInfo info{};
    r.dev->devMpxInfo(&info);
    EXPECT_EQ(info.chipCount, 5u);
    EXPECT_EQ(info.pixelCount, 5u * 65536);
    EXPECT_EQ(info.chipType, uint32_t(ZV_CHIPTYPE_MPX3));
    EXPECT_TRUE(info.supportedAcqModes & ZV_ACQMODE_TDI);
    zv::_DevInfo dinfo{};
    r.dev->devInfo(&dinfo);
    EXPECT_EQ(dinfo.serial, 707u);
    EXPECT_EQ(r.dev->serialNum(), "0707");
    const std::string log = r.log();
    // Channels are logged by mask, one bit each, so five channels appear as powers of two.
    EXPECT_TRUE(contains(log, "Detected channels: 1 2 4 8 16 ")) << log.substr(0, 2000);
    EXPECT_TRUE(contains(log, "2 = H00-W0064"));
    EXPECT_TRUE(contains(log, "0 = A00-W0100"));
    EXPECT_TRUE(contains(log, "One chip per channel."));
    EXPECT_EQ(r.dev->parameters()->count(), 11u);

    Rig& two = *twoRig;
    ASSERT_EQ(two.initResult, 0);
    EXPECT_TRUE(two.dev->twoChipsPerChannel());
    EXPECT_EQ(two.dev->channels(), (std::vector<uint32_t>{2, 8}));
    two.dev->devMpxInfo(&info);
    // Two channels of two chips. The mode flags of this rig leave out TDI, which
    // TwoChipsPerChannelAcquisitions finds refused.
    EXPECT_EQ(info.chipCount, 4u);
    EXPECT_FALSE(info.supportedAcqModes & ZV_ACQMODE_TDI);
    EXPECT_TRUE(contains(two.log(), "Two chips per channel."));
    EXPECT_TRUE(contains(two.log(), "1 = B02-W0300"));
    EXPECT_TRUE(contains(two.log(), "2 = D05-W0301"));
    // Looks at the commands recorded since bring-up. Tests that call clear() on twoRig therefore
    // have to run after this one.
    EXPECT_FALSE(two.commands(1, 10).empty());

    // Every module state 0: no channel read, no chips, no division by zero.
    Rig& none = *noneRig;
    EXPECT_EQ(none.initResult, 0);
    EXPECT_EQ(none.dev->channelCount(), 0);
    none.dev->devMpxInfo(&info);
    EXPECT_EQ(info.chipCount, 0u);
    // The right number of values for one chip, so the refusal that follows comes from the missing
    // chips.
    uint16_t dacs[27] = {0};
    EXPECT_EQ(none.dev->setDacs(dacs, 27, -1), 1);
    EXPECT_STREQ(none.dev->lastError(), "Device not connected or no chip");

    // All-0xFF identities: used with module state 1 (O15-W4095), dropped with -1.
    Rig& bad = *badIdRig;
    // Channel 0 has proper fuses and gives mask 1, channel 1 is stuck high but forced into use and
    // gives mask 2, and channel 2, equally stuck, is left out.
    EXPECT_EQ(bad.dev->channels(), (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(contains(bad.log(), "Channel not working properly !"));
    // With every bit set the letter is the 15th, O, the number is 15 and the 12-bit wafer number
    // is 4095.
    EXPECT_TRUE(contains(bad.log(), "1 = O15-W4095"));
    EXPECT_TRUE(contains(bad.log(), "Detected channels: 1 2 \n") || contains(bad.log(), "Detected channels: 1 2 "));
}

TEST(BrennorMpx3, FuseText)
{
    const uint8_t f[3] = {0x80, 0x40, 0xC0};
    // Both start at values other than the expected 64 and 0, so a call that leaves them untouched
    // is noticed. In the fuses 0x80 gives the eighth letter H with number 00, and 0x40 gives wafer
    // 64.
    int wafer = 0, number = -1;
    EXPECT_EQ(Mpx3Dev::getFuseText(f, &wafer, &number), "H00-W0064");
    EXPECT_EQ(wafer, 64);
    EXPECT_EQ(number, 0);
}

TEST(BrennorMpx3, MissingBoardLeavesNoLog)
{
    brennortest::Core core;
    // No chip is plugged in under this description, so opening has nothing to find. The device
    // object must still answer the calls below with an error.
    Mpx3Dev dev("Brennor Brennor M3WA X: 4242 A", &core, core.dir.c_str(), (core.dir + "/brennor.ini").c_str(), "A",
                false);
    EXPECT_NE(dev.initDevice(), 0);
    EXPECT_FALSE(dev.isConnected());
    uint32_t v[4];
    // Four values are far fewer than one chip has. The expected 1 is the answer for a device that
    // is not connected, which comes before any look at the size.
    EXPECT_EQ(dev.readMatrix(v, 4, true), 1);
    EXPECT_EQ(dev.stopAcquisition(), 1);
    // Nothing is sent without a board, and nothing crashes.
    const uint8_t ctpr[32] = {0};
    EXPECT_EQ(dev.setCTPR(ctpr, sizeof ctpr), 1);
    EXPECT_STREQ(dev.lastError(), "Device not connected");
    EXPECT_EQ(dev.fastClearMatrix(), 1);
    double volts = 0;
    EXPECT_EQ(dev.getDacAnalogValue(0, 0, &volts), 1);
    // The temperature is returned directly, without an error code, so not-a-number is the sign
    // that there is none.
    EXPECT_TRUE(std::isnan(dev.readTemperature(0)));
}

// ---- DACs, configuration, bias, ADC, timer ---------------------------------------------------

TEST(BrennorMpx3, DacBlocksAndSenseCodes)
{
    Rig& r = five();
    std::vector<uint16_t> dacs(5 * 27, 0);
    // Each chip has 27 values and only the last is set. It leads the data in the block: 511 is
    // nine one-bits, which fill byte 3 with 0xFF and the top bit of byte 4, giving 0x80. The bytes
    // after that stay 0.
    for (int c = 0; c < 5; ++c)
        dacs[size_t(c) * 27 + 26] = 511;
    r.clear();
    ASSERT_EQ(r.dev->setDacs(dacs.data(), uint32_t(dacs.size()), -1), 0);
    std::vector<Packet> blocks;
    for (const Packet& p : r.commands(1, 255))
        if (p.block.size() == 37)
            blocks.push_back(p);
    // DAC blocks are told from the OMR blocks of the same command by their 37 bytes. One per chip
    // is expected.
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[0].block[0], 0x00);
    EXPECT_EQ(blocks[0].block[1], 0xA0);
    EXPECT_EQ(blocks[0].block[3], 0xFF);
    EXPECT_EQ(blocks[0].block[4], 0x80);
    for (size_t i = 5; i < 37; ++i)
        EXPECT_EQ(blocks[0].block[i], 0) << i;
    EXPECT_EQ(r.dev->omr().operationMode, 1);

    // One chip only; too few values and a chip beyond the board are refused before sending.
    r.clear();
    // Even for a single chip the array still holds the values of all five, and the chip's own part
    // is taken from it.
    ASSERT_EQ(r.dev->setDacs(dacs.data(), uint32_t(dacs.size()), 3), 0);
    EXPECT_EQ(r.commands(1, 255).size(), 2u); // OMR and DAC block of channel 3
    r.clear();
    // With -1 every chip is meant, so 5 x 27 = 135 values are needed and 27 are too few.
    EXPECT_EQ(r.dev->setDacs(dacs.data(), 27, -1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(r.dev->setDacs(dacs.data(), uint32_t(dacs.size()), 5), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(r.commands(1, 255).empty());

    r.clear();
    ASSERT_EQ(r.dev->senseDac(0, 15), 0);
    std::vector<unsigned> codes;
    for (const Packet& p : r.commands(1, 255))
        codes.push_back(ftdisim::Mpx3Omr::parse(p.block.data()).senseDac);
    // Index 15 is sent as sense code 30: the index goes through a table and is not the code
    // itself. The other four channels get 0 in the same pass.
    EXPECT_EQ(codes, (std::vector<unsigned>{30, 0, 0, 0, 0}));
    ASSERT_EQ(r.dev->senseDac(1, 28), 0);
    EXPECT_EQ(r.dev->omr().senseDac, 0); // the last channel is not chip 1
    EXPECT_EQ(r.dev->senseDac(0, 31), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(r.dev->senseDac(5, 0), ZV_ERR_INVALID_ARG);
    double volts = 0;
    EXPECT_EQ(r.dev->analogValue(5, &volts), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(r.dev->setExtDac(0, 0, 1.0), -1);
    EXPECT_STREQ(r.dev->lastError(), "External DAC not supported.");
}

TEST(BrennorMpx3, DacAnalogValueAndChipTemperature)
{
    Rig& r = five();
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        // Maps a sense code to the raw value that the ADC then sees. The codes differ in value, so
        // reading the wrong output gives a wrong voltage and not a chance match.
        r.board->channels[2].analog = {{30, 1000}, {27, 3000}, {26, 2000}, {29, 77}};
        r.board->channels[0].analog = {{27, 2100}, {26, 2050}};
    }
    const std::vector<uint32_t> masks = {1, 2, 4, 8, 16};

    // DAC 15 of chip 2: sense code 30 on the third channel only, then one ADC read.
    double v = -1;
    r.clear();
    ASSERT_EQ(r.dev->getDacAnalogValue(2, 15, &v), 0) << r.dev->lastError();
    EXPECT_DOUBLE_EQ(v, 1000 * 5.0 / 4096);
    // The whole trace is compared: five selects with their OMRs and then the 14 lines of the ADC
    // read, 24 in all and nothing else.
    EXPECT_EQ(busTrace(r), joined({senseTrace(masks, 2, 30, 1), adcTrace(0)}));
    EXPECT_EQ(r.dev->omr().senseDac, 0); // the last channel's OMR routes nothing
    // The last index of the table (30) is the code 29.
    ASSERT_EQ(r.dev->getDacAnalogValue(2, 30, &v), 0);
    EXPECT_DOUBLE_EQ(v, 77 * 5.0 / 4096);

    // The temperature: the analog outputs 28 (code 27) and 27 (code 26) of the chip.
    for (const auto& [chip, at28, at27] : {std::tuple<int, uint16_t, uint16_t>{2, 3000, 2000}, {0, 2100, 2050}}) {
        r.clear();
        EXPECT_DOUBLE_EQ(r.dev->readTemperature(chip), temperatureOf(at28, at27)) << chip;
        // Two complete rounds of routing and reading, code 27 first. With one chip per channel the
        // chip's index is also the index of the routed channel.
        EXPECT_EQ(busTrace(r), joined({senseTrace(masks, size_t(chip), 27, 1), adcTrace(0),
                                       senseTrace(masks, size_t(chip), 26, 1), adcTrace(0)}))
            << chip;
    }

    // Errors: nothing sent for a chip or DAC beyond the tables; a lost ADC reply or an OMR
    // that cannot be sent is a failure (no value, no temperature), never a stale reading.
    struct ErrorCase {
        const char* name;
        uint32_t chip, dac;
        // writeErrorAfter is the number of writes that still pass before one fails; -1 stands for
        // no write error in this case.
        int dropReplies, writeErrorAfter;
        int code;
        const char* message;
        bool anythingSent;
    };
    for (const ErrorCase& c : {ErrorCase{"chip beyond the board", 5, 0, 0, -1, ZV_ERR_INVALID_ARG,
                                         "Invalid chip index 5", false},
                               ErrorCase{"DAC beyond the table", 0, 31, 0, -1, ZV_ERR_INVALID_ARG,
                                         "Invalid sense DAC index 31", false},
                               ErrorCase{"lost ADC reply", 2, 15, 1, -1, -1, "Cannot read ADC channel 0", true},
                               ErrorCase{"OMR not sent", 2, 15, 0, 1, -9, "Cannot send OMR", true}}) {
        ftdisim::Faults f;
        f.dropReplies = c.dropReplies;
        if (c.writeErrorAfter >= 0) {
            f.writeError = -9;
            // With 1 the select of the first channel still goes out and the OMR after it fails,
            // which is what the expected message names.
            f.writeErrorAfter = c.writeErrorAfter;
            f.writeErrorCount = 1;
        }
        r.clear();
        r.chip->setFaults(f);
        // A value no reading can give. It must still be there after a failed call, which proves
        // that the output is left alone on errors.
        v = -1;
        EXPECT_EQ(r.dev->getDacAnalogValue(c.chip, c.dac, &v), c.code) << c.name;
        EXPECT_DOUBLE_EQ(v, -1) << c.name;
        EXPECT_TRUE(contains(r.dev->lastError(), c.message)) << c.name << ": " << r.dev->lastError();
        EXPECT_EQ(!r.board->commands().empty(), c.anythingSent) << c.name;
        // The first call has used the fault up, so it is set again for the temperature read.
        r.chip->setFaults(f);
        // readTemperature takes no DAC index, so a bad index would leave it with nothing to
        // refuse. Chip 5 is checked on its own after the loop.
        if (c.chip < 5 && c.dac < 31) {
            EXPECT_TRUE(std::isnan(r.dev->readTemperature(int(c.chip)))) << c.name;
        }
        r.chip->setFaults(ftdisim::Faults());
        // Replies still on their way get time to arrive before they are thrown away. Otherwise the
        // next case could take one of them for its own answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        r.chip->clearReplies();
    }
    // The chip index is signed here, and the message has to show -1 and not a large unsigned
    // number.
    EXPECT_TRUE(std::isnan(r.dev->readTemperature(-1)));
    EXPECT_TRUE(contains(r.dev->lastError(), "Invalid chip index -1")) << r.dev->lastError();
    EXPECT_TRUE(std::isnan(r.dev->readTemperature(5)));

    // Routing back off: DAC loading clears every channel's sense code.
    std::vector<uint16_t> dacs(5 * 27, 0);
    ASSERT_EQ(r.dev->setDacs(dacs.data(), uint32_t(dacs.size()), -1), 0);
    std::lock_guard<std::recursive_mutex> hold(r.board->lock());
    for (const auto& ch : r.board->channels)
        EXPECT_EQ(ch.senseCode, 0u);
}

TEST(BrennorMpx3, SenseDacRoutesTheChannelOfTheChip)
{
    bringUpAll();
    Rig& r = *twoRig; // working channels 1 and 3, chips 0-1 on the first, 2-3 on the second
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        r.board->channels[1].analog = {{30, 111}};
        r.board->channels[3].analog = {{30, 333}};
    }
    // Two chips share a channel, so the routed index is the chip number halved: chips 0 and 1 read
    // 111 from the first channel, chips 2 and 3 read 333 from the second.
    for (const auto& [chip, routed, raw] : {std::tuple<uint32_t, size_t, uint16_t>{0, 0, 111}, {1, 0, 111},
                                            {2, 1, 333}, {3, 1, 333}}) {
        double v = 0;
        r.clear();
        ASSERT_EQ(r.dev->getDacAnalogValue(chip, 15, &v), 0) << chip << ": " << r.dev->lastError();
        EXPECT_DOUBLE_EQ(v, raw * 5.0 / 4096) << chip;
        EXPECT_EQ(busTrace(r), joined({senseTrace({2, 8}, routed, 30, 2), adcTrace(0)})) << chip;
    }
    double v = 0;
    EXPECT_EQ(r.dev->getDacAnalogValue(4, 15, &v), ZV_ERR_INVALID_ARG);
    std::vector<uint16_t> dacs(4 * 27, 0);
    // Loading the DACs takes the last routing off again, since later tests use the same board.
    ASSERT_EQ(r.dev->setDacs(dacs.data(), uint32_t(dacs.size()), -1), 0);
}

TEST(BrennorMpx3, CtprReachesEveryWorkingChannel)
{
    Rig& r = five();
    // One byte more than the 32 that are used: the expected block below ends after 32, so a length
    // taken from the array would be noticed. The values run from 0x01 to 0xEF, and the remainder
    // by 15 keeps them within a byte.
    std::vector<uint8_t> ctpr(33);
    for (size_t i = 0; i < ctpr.size(); ++i)
        ctpr[i] = uint8_t(0x11 * (i % 15) + 1);
    // Whatever a sense-DAC read left selected, the CTPR goes to all channels.
    ASSERT_EQ(r.dev->senseDac(1, 0), 0);
    r.clear();
    ASSERT_EQ(r.dev->setCTPR(ctpr.data(), ctpr.size()), 0) << r.dev->lastError();
    // Two leading bytes, the 32 bytes of data and two zero bytes make 36, short enough for
    // busTrace to print them in full.
    std::vector<uint8_t> block = {0xA0, 0x00};
    block.insert(block.end(), ctpr.begin(), ctpr.begin() + 32);
    block.insert(block.end(), {0x00, 0x00});
    std::string hex;
    for (uint8_t b : block) {
        char h[4];
        std::snprintf(h, sizeof h, "%02X", b);
        hex += h;
    }
    // Mask 0x1F is 1 + 2 + 4 + 8 + 16, all five channels at once, so one OMR and one block serve
    // them together.
    EXPECT_EQ(busTrace(r), (std::vector<std::string>{"1/3 0000001F f00", "1/255 f05 OMR mode 5 sense 0 x 1",
                                                     "1/255 f05 " + hex}));
    EXPECT_EQ(r.dev->omr().operationMode, 5);
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        for (const auto& ch : r.board->channels)
            EXPECT_EQ(ch.ctpr, block);
    }

    // Too short or missing: refused before anything is sent.
    r.clear();
    EXPECT_EQ(r.dev->setCTPR(ctpr.data(), 31), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(contains(r.dev->lastError(), "Invalid CTPR of 31 bytes")) << r.dev->lastError();
    EXPECT_EQ(r.dev->setCTPR(nullptr, 32), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(r.board->commands().empty());

    // A failed send, of the OMR or of the CTPR itself, each with its message.
    struct SendCase {
        int after;
        const char* message;
    };
    // A failure after one write hits the OMR, after three writes the CTPR. The numbers depend on
    // the order select, OMR, CTPR and have to be changed along with it.
    for (const SendCase& c : {SendCase{1, "Cannot send OMR"}, SendCase{3, "Cannot set CTPR: Sending of command failed"}}) {
        ftdisim::Faults f;
        f.writeError = -9;
        f.writeErrorAfter = c.after;
        f.writeErrorCount = 1;
        r.chip->setFaults(f);
        EXPECT_EQ(r.dev->setCTPR(ctpr.data(), 32), -9) << c.message;
        EXPECT_TRUE(contains(r.dev->lastError(), c.message)) << r.dev->lastError();
        r.chip->setFaults(ftdisim::Faults());
    }
    std::vector<uint16_t> dacs(5 * 27, 0);
    ASSERT_EQ(r.dev->setDacs(dacs.data(), uint32_t(dacs.size()), -1), 0);
}

TEST(BrennorMpx3, FastClearEmptiesTheCounters)
{
    Rig& r = five();
    // The first field is the counter depth (2 for 12 bits), then come column block and row block;
    // the fourth is the counter, with 2 for both, and the sixth is continuous read-write. The
    // other tests fill this structure by position in the same way.
    zv::_mpx3Config cfg{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    ASSERT_EQ(r.dev->setConfig(cfg), 0);
    std::vector<uint32_t> values = pattern(5, 9, false);
    ASSERT_EQ(r.dev->writeMatrix(values.data(), values.size(), false), 0);
    r.clear();
    ASSERT_EQ(r.dev->fastClearMatrix(), 0) << r.dev->lastError();
    // The pins go from 7 to 3, which takes bit 2 away, 80 zero bytes are sent to all channels, and
    // the last command sets the bit again. The order matters: the data has to go out while the bit
    // is low.
    EXPECT_EQ(busTrace(r), (std::vector<std::string>{"1/1 00000003 f00", "1/3 0000001F f00", "1/0 f05 80 bytes",
                                                     "1/1 00000007 f00"}));
    const std::vector<Packet> data = r.commands(1, 0);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].block, std::vector<uint8_t>(80, 0));
    // Filled with a value other than 0, so that a read which stores nothing cannot pass for
    // cleared counters.
    std::vector<uint32_t> back(values.size(), 0xDEAD);
    ASSERT_EQ(r.dev->readMatrix(back.data(), back.size(), false), 0) << r.dev->lastError();
    EXPECT_EQ(back, std::vector<uint32_t>(values.size(), 0));

    // A failed command: the others are still sent (the pins end as they were), and the failure
    // is reported with the command's error.
    ftdisim::Faults f;
    f.writeError = -9;
    // The first pin command passes and the channel select fails, which is why the trace below
    // lacks just that line.
    f.writeErrorAfter = 1;
    f.writeErrorCount = 1;
    r.chip->setFaults(f);
    r.clear();
    EXPECT_EQ(r.dev->fastClearMatrix(), -9);
    r.chip->setFaults(ftdisim::Faults());
    EXPECT_TRUE(contains(r.dev->lastError(), "Cannot fast clear matrix: Sending of command failed"))
        << r.dev->lastError();
    EXPECT_EQ(busTrace(r), (std::vector<std::string>{"1/1 00000003 f00", "1/0 f05 80 bytes", "1/1 00000007 f00"}));
}

TEST(BrennorMpx3, ConfigurationComposesTheOmr)
{
    Rig& r = five();
    struct Case {
        uint8_t columnBlock, rowBlock;
        unsigned ps, field, colSelect, rowSelect, rowField;
    };
    // The column field is the first column divided by 32, and the width code sets how many follow.
    // Block 5 gives width 3 and field 4, 32 columns from column 128; block 10 gives width 2 and
    // field 2, 64 columns from column 64. Block 0 selects nothing and reads the full width.
    for (const Case& c : {Case{10, 3, 2, 2, 1, 1, 2}, Case{14, 0, 1, 4, 1, 0, 0}, Case{5, 0, 3, 4, 1, 0, 0},
                          Case{0, 0, 0, 0, 0, 0, 0}}) {
        zv::_mpx3Config cfg{2, c.columnBlock, c.rowBlock, 0, 1, 0, 0, 0, 1, 0, 0};
        ASSERT_EQ(r.dev->setConfig(cfg), 0);
        const OMR o = r.dev->omr();
        EXPECT_EQ(o.readoutWidth, c.ps) << int(c.columnBlock);
        EXPECT_EQ(o.columnBlock, c.field) << int(c.columnBlock);
        EXPECT_EQ(o.columnBlockSelect, c.colSelect) << int(c.columnBlock);
        EXPECT_EQ(o.rowBlockSelect, c.rowSelect);
        EXPECT_EQ(o.rowBlock, c.rowField);
    }
    // Depth 3 needs both 12-bit counters for one 24-bit value, even though the counter field is 0.
    // Going back to depth 2 has to take that back, as the second half checks.
    zv::_mpx3Config deep{3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    ASSERT_EQ(r.dev->setConfig(deep), 0);
    EXPECT_TRUE(r.dev->readout().bothCounters);
    zv::_mpx3Config normal{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    ASSERT_EQ(r.dev->setConfig(normal), 0);
    EXPECT_FALSE(r.dev->readout().bothCounters);
}

TEST(BrennorMpx3, ReadoutGeometry)
{
    OMR o;
    o.counterDepth = 2;
    Mpx3Readout r = Mpx3Readout::of(o, 0, false);
    // 12 bits for 65536 pixels and 34 more are 786,466 bits, or 98,308 whole bytes per channel.
    // Nine bytes for the end packet follow once for the stream, not once per channel.
    EXPECT_EQ(r.streamSize(5), 5u * 98308 + 9);
    EXPECT_EQ(r.streamSize(5), 491549u);
    EXPECT_EQ(Mpx3Readout::of(o, 2, false).streamSize(5), 2u * 491549);
    // With two chips per channel 47 extra bits replace the 34, giving 98,309 bytes. One factor 2
    // is for the counters, the other for the chips, and each of the four parts has its own nine
    // bytes.
    EXPECT_EQ(Mpx3Readout::of(o, 2, true).streamSize(5), 2u * 2 * (5 * ((786432 + 47) >> 3) + 9));
    o.counterDepth = 0;
    // Depth 0 is one bit per pixel: 65536 + 34 = 65570.
    EXPECT_EQ(Mpx3Readout::of(o, 0, false).readBits(), 65570u);
    o.counterDepth = 2;
    // Width code 3 is 32 columns. Row field 2 with the row selection on is 4 rows.
    o.readoutWidth = 3;
    o.columnBlock = 4;
    o.columnBlockSelect = 1;
    o.rowBlock = 2;
    o.rowBlockSelect = 1;
    r = Mpx3Readout::of(o, 0, false);
    EXPECT_EQ(r.rows, 4u);
    EXPECT_EQ(r.columns, 32u);
    OMR row;
    row.rowBlockSelect = 1;
    // One row of 256 pixels at 12 bits and 34 extra bits make 388 whole bytes per channel. The 18
    // bytes after them are two packets of nine, and with both counters there are three.
    EXPECT_EQ(Mpx3Readout::of(row, 0, false).tdiReadoutSize(5), 5u * 388 + 18);
    EXPECT_EQ(Mpx3Readout::of(row, 2, false).tdiReadoutSize(5), 2u * 5 * 388 + 27);
}

// The frame and TDI decodings against the board's own streams, with the values full of
// garbage before: the chips' values are set (zero outside the window) and nothing beyond the
// chips is touched, on the vector kernels and on the portable loops.
TEST(BrennorMpx3, StreamDecodingSetsTheChipsValues)
{
    BrennorMpx3Board board;
    for (int c = 0; c < 5; ++c) {
        board.setChannel(c, 2);
        // The offsets 7, 13 and 101 give every pairing of channel, chip and counter its own shift,
        // so data that lands at the wrong chip or counter does not match.
        for (size_t i = 0; i < 2; ++i)
            for (size_t n = 0; n < 2; ++n)
                for (size_t p = 0; p < 65536; ++p)
                    board.channels[size_t(c)].counters[i][n][p] =
                        uint16_t((uint32_t(p) * 2654435761u + uint32_t(c) * 7 + uint32_t(i) * 13 + uint32_t(n) * 101) %
                                 4095);
    }
    struct Case {
        const char* name;
        uint8_t depth, rowSel, rowBlock, colSel, colBlock, width, counter;
        bool two, tdi;
        // k is the number of working channels; rows, first and columns describe the window in
        // which values are expected, with the rest of the chip at zero.
        unsigned k, rows, first, columns;
    };
    const Case cases[] = {
        {"12 bits", 2, 0, 0, 0, 0, 0, 0, false, false, 5, 256, 0, 256},
        {"second counter", 2, 0, 0, 0, 0, 0, 1, false, false, 5, 256, 0, 256},
        {"both counters", 2, 0, 0, 0, 0, 0, 2, false, false, 5, 256, 0, 256},
        {"24 bits", 3, 0, 0, 0, 0, 0, 2, false, false, 4, 256, 0, 256},
        {"two chips", 2, 0, 0, 0, 0, 0, 0, true, false, 2, 256, 0, 256},
        {"two chips, both counters", 2, 0, 0, 0, 0, 0, 2, true, false, 3, 256, 0, 256},
        {"one channel", 2, 0, 0, 0, 0, 0, 0, false, false, 1, 256, 0, 256},
        {"6 bits, rows 0-3", 1, 1, 2, 0, 0, 0, 0, false, false, 5, 4, 0, 256},
        {"1 bit, columns 128-159", 0, 0, 0, 1, 4, 3, 0, false, false, 5, 256, 128, 32},
        {"TDI", 2, 1, 0, 0, 0, 0, 0, false, true, 5, 256, 0, 256},
        {"TDI, both counters, columns 64-127", 2, 1, 0, 1, 2, 2, 2, false, true, 5, 256, 64, 64},
    };
    // Bits per counter for each depth. Depth 3 also has 12 here because its 24 bits are spread
    // over two counters.
    const unsigned kBits[4] = {1, 6, 12, 12};
    for (bool portable : {false, true}) {
        // Every case runs twice, once with the vector kernels and once with the portable loops,
        // against the same expected values.
        bitplanes::forcePortable(portable);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (portable ? " (portable)" : ""));
            // The same window for the board's readout register and the device's OMR.
            const auto window = [&c](auto& o) {
                o.counterDepth = c.depth;
                o.rowBlockSelect = c.rowSel;
                o.rowBlock = c.rowBlock;
                o.columnBlockSelect = c.colSel;
                o.columnBlock = c.colBlock;
                o.readoutWidth = c.width;
            };
            board.twoChipsSet = c.two;
            window(board.readoutOmr);
            OMR omr;
            window(omr);
            const Mpx3Readout r = Mpx3Readout::of(omr, c.counter, c.two);
            // On the bus both counters together have the code 3, while the configuration calls
            // them 2. Counters 0 and 1 keep their numbers.
            const uint8_t code = c.counter == 2 ? 3 : c.counter;
            // The lowest k channels: k = 5 gives 0x1F, k = 1 gives 0x01.
            const uint32_t mask = (1u << c.k) - 1;
            std::vector<uint8_t> stream;
            if (c.tdi) {
                board.den = mask;
                board.readCode = code;
                // A TDI frame is 256 readouts of one row, each with its own packets. They are
                // joined in row order, the layout that the decoder expects.
                for (unsigned row = 0; row < 256; ++row) {
                    const std::vector<uint8_t> one = board.tdiRow(row);
                    ASSERT_EQ(one.size(), r.tdiReadoutSize(c.k));
                    stream.insert(stream.end(), one.begin(), one.end());
                }
            } else {
                stream = board.readoutStream(code, uint32_t(r.readBits()), mask);
                // The board may send more than the decoder needs, so only the lower limit is
                // checked.
                ASSERT_GE(stream.size(), r.streamSize(c.k));
            }
            const size_t perChannel = c.two ? 2 : 1;
            const size_t chips = c.k * perChannel;
            // The last seven values are a guard: the decoder is told the size without them and
            // must leave them as they are.
            std::vector<uint32_t> values(chips * 65536 + 7, 0xA5A5A5A5u);
            const int rc = c.tdi ? deserializeMpx3Tdi(stream.data(), stream.size(), values.data(), chips * 65536, omr,
                                                      r, c.k)
                                 : decodeMpx3FrameStream(stream.data(), stream.size(), values.data(), chips * 65536,
                                                         omr, r, c.k);
            ASSERT_EQ(rc, 0);
            const uint32_t m = (1u << kBits[c.depth]) - 1;
            // Where the first counter's value is placed above the second's. With 5 and 7 in the
            // counters, 24-bit depth gives 5 x 4096 + 7 = 20487, and two separate counters give 5
            // x 65536 + 7 = 327687.
            const unsigned shift = c.depth == 3 ? 12 : 16;
            std::vector<uint32_t> expected(values.size(), 0);
            std::fill(expected.end() - 7, expected.end(), 0xA5A5A5A5u);
            for (size_t ch = 0; ch < c.k; ++ch)
                for (size_t i = 0; i < perChannel; ++i) {
                    const auto& counters = board.channels[ch].counters[i];
                    // Chips are numbered channel by channel: with two per channel, the second chip
                    // of channel 2 is chip 5.
                    uint32_t* chip = expected.data() + (ch * perChannel + i) * 65536;
                    for (unsigned row = 0; row < c.rows; ++row)
                        for (unsigned col = c.first; col < c.first + c.columns; ++col) {
                            const size_t p = row * 256 + col;
                            chip[p] = c.counter == 2 ? (counters[0][p] & m) << shift | (counters[1][p] & m)
                                                     : counters[c.counter][p] & m;
                        }
                }
            ASSERT_EQ(values, expected);
        }
    }
    // Returns to the vector kernels for the tests that follow in this program.
    bitplanes::forcePortable(false);
}

TEST(BrennorMpx3, BiasAdcTemperatureAndTimer)
{
    Rig& r = five();
    // No bias limits in the flash: the board has no bias source and the request does nothing.
    EXPECT_EQ(r.dev->setBias(-100), -1);
    EXPECT_DOUBLE_EQ(r.dev->adcValue(5), 4095 * 5.0 / 4096);
    double v = 0;
    ASSERT_EQ(r.dev->analogValue(3, &v), 0);
    EXPECT_DOUBLE_EQ(v, 2048 * 5.0 / 4096);
    zv::IParam* t = r.dev->parameters()->get("Temperature");
    ASSERT_NE(t, nullptr);
    EXPECT_DOUBLE_EQ(t->getDouble(), 75.0);
    EXPECT_EQ(r.dev->adcCount(), 16u);

    // A short ADC reply is a failure, not a value made of missing bytes.
    ftdisim::Faults f;
    f.dropReplies = 1;
    r.chip->setFaults(f);
    EXPECT_NE(r.dev->analogValue(0, &v), 0);
    r.chip->setFaults(ftdisim::Faults());
    r.chip->clearReplies();

    r.clear();
    // The timer counts in steps of 10 ns, so one second is 100,000,000 or 0x05F5E100. The lower 32
    // bits go out as command 5/3, the upper ones, here 0, as 5/4.
    ASSERT_EQ(r.dev->setTimer(1.0), 0);
    auto low = r.commands(5, 3), high = r.commands(5, 4);
    ASSERT_EQ(low.size(), 1u);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(low[0].d, low[0].d + 4), (std::vector<uint8_t>{0x05, 0xF5, 0xE1, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(high[0].d, high[0].d + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(r.dev->sendTestPulses(3, 1.0, nullptr), 0);
}

TEST(BrennorMpx3, BiasCodeFromTheCoefficient)
{
    bringUpAll();
    Rig& r = *badIdRig;
    zv::_devMpxInfo info{};
    r.dev->devMpxInfo(&info);
    EXPECT_DOUBLE_EQ(info.biasMin, -400);
    EXPECT_DOUBLE_EQ(info.biasMax, 0);
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        // Forgets what was sent before, so that the list holds just the two codes of this test.
        r.board->biasCodes.clear();
    }
    // -500 is limited to -400: -400 x -2.2768 / -4 + 255 = 27.3, truncated.
    ASSERT_EQ(r.dev->setBias(-500), 0);
    // -10 x -2.2768 / -4 + 255 is 249.3, which gives 249. Rounding up would show in neither value,
    // but a wrong sign or limit would.
    ASSERT_EQ(r.dev->setBias(-10), 0);
    std::lock_guard<std::recursive_mutex> hold(r.board->lock());
    EXPECT_EQ(r.board->biasCodes, (std::vector<uint8_t>{27, 249}));
}

// ---- matrix transfers ------------------------------------------------------------------------

TEST(BrennorMpx3, MatrixWriteAndReadBack)
{
    Rig& r = five();
    zv::_mpx3Config cfg{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    ASSERT_EQ(r.dev->setConfig(cfg), 0);
    const std::vector<uint32_t> values = pattern(5, 3, false);
    // writeMatrix gets a buffer it may change, so the test passes a copy and compares with the
    // untouched original.
    std::vector<uint32_t> copy = values;
    r.clear();
    ASSERT_EQ(r.dev->writeMatrix(copy.data(), copy.size(), true), 0);
    size_t writes = 0;
    for (const Packet& p : r.commands(1, 255))
        writes += p.block.size() == 49207;
    // Half a chip is 32768 pixels of 12 bits, 49,152 bytes; the remaining 55 of the 49,207 bytes
    // are not pixel data.
    EXPECT_EQ(writes, 10u); // two halves per chip
    EXPECT_EQ(r.commands(1, 1).size(), 5u);

    for (bool parallel : {true, false}) {
        r.dev->setReadParallel(parallel);
        std::vector<uint32_t> back(values.size(), 0xDEAD);
        r.clear();
        ASSERT_EQ(r.dev->readMatrix(back.data(), back.size(), true), 0) << r.dev->lastError();
        EXPECT_EQ(back, values) << "parallel " << parallel;
        const auto starts = r.commands(1, 2);
        // A parallel read starts all five channels with one command, the other way needs a start
        // per channel. Both must give the same values.
        ASSERT_EQ(starts.size(), parallel ? 1u : 5u);
        // The first byte is the counter, the other three are the length in bits: 0x0C0022 is
        // 786,466, that is 12 x 65536 + 34.
        EXPECT_EQ(std::vector<uint8_t>(starts[0].d, starts[0].d + 4), (std::vector<uint8_t>{0, 0x0C, 0x00, 0x22}));
    }
    r.dev->setReadParallel(true);

    // Both counters: written with modes 2 (bits 16-27) and 6 (bits 0-11), read back whole.
    cfg.counter = 2;
    ASSERT_EQ(r.dev->setConfig(cfg), 0);
    const std::vector<uint32_t> both = pattern(5, 11, true);
    copy = both;
    ASSERT_EQ(r.dev->writeMatrix(copy.data(), copy.size(), false), 0);
    std::vector<uint32_t> back(both.size());
    ASSERT_EQ(r.dev->readMatrix(back.data(), back.size(), false), 0) << r.dev->lastError();
    EXPECT_EQ(back, both);
    // Counts of both 12-bit counters, and 24-bit counts, go through the chips' coding on the way
    // in and back out (each counter's states to its own write).
    for (uint8_t depth : {uint8_t(2), uint8_t(3)}) {
        const zv::_mpx3Config deep{depth, 0, 0, 2, 1, 0, 0, 0, 1, 0, 0};
        ASSERT_EQ(r.dev->setConfig(deep), 0);
        std::vector<uint32_t> counts = pattern(5, 17, true);
        if (depth == 3)
            for (uint32_t& v : counts)
                v = (v >> 16) << 12 | (v & 0xFFFu);
        copy = counts;
        ASSERT_EQ(r.dev->writeMatrix(copy.data(), copy.size(), true), 0) << r.dev->lastError();
        ASSERT_EQ(r.dev->readMatrix(back.data(), back.size(), true), 0) << r.dev->lastError();
        EXPECT_EQ(back, counts) << "depth " << int(depth);
    }
    cfg.counter = 0;
    // The loop above leaves depth 3 behind; the size checks and the error message below are for 12
    // bits and counter 0.
    ASSERT_EQ(r.dev->setConfig(cfg), 0);

    // Arrays shorter than the chips are refused before anything is sent.
    r.clear();
    // 65536 values are enough for one chip, but the board has five.
    EXPECT_EQ(r.dev->readMatrix(back.data(), 65536, true), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(r.dev->writeMatrix(back.data(), 65536, true), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(r.commands(1, 2).empty());

    // A short or missing stream is a failure, never a frame.
    for (size_t shortBy : {size_t(1), size_t(491549)}) {
        {
            // One byte short tests an almost complete stream. The second size is the complete
            // stream of five channels, so nothing arrives at all.
            std::lock_guard<std::recursive_mutex> hold(r.board->lock());
            r.board->streamShortBy = shortBy;
        }
        EXPECT_NE(r.dev->readMatrix(back.data(), back.size(), true), 0);
        EXPECT_TRUE(contains(r.dev->lastError(), "Cannot read matrix (counter=0).")) << r.dev->lastError();
    }
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        r.board->streamShortBy = 0;
    }
    // A receive error drains the line; the next read works again.
    ftdisim::Faults f;
    f.readError = -5;
    f.readErrorCount = 1;
    copy = values;
    // The counters still hold the 24-bit counts from above, so they are written anew for the
    // comparison at the end.
    ASSERT_EQ(r.dev->writeMatrix(copy.data(), copy.size(), true), 0);
    r.chip->setFaults(f);
    EXPECT_EQ(r.dev->readMatrix(back.data(), back.size(), true), -5);
    r.chip->setFaults(ftdisim::Faults());
    // The rest of the interrupted stream gets time to arrive and is then read away. Left in place,
    // its bytes would be taken for the start of the next stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r.dev->commandManager()->getAllRemainingData(false);
    ASSERT_EQ(r.dev->readMatrix(back.data(), back.size(), true), 0);
    EXPECT_EQ(back, values);
}

TEST(BrennorMpx3, TwoChipsPerChannelMatrix)
{
    bringUpAll();
    Rig& r = *twoRig;
    zv::_mpx3Config cfg{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    ASSERT_EQ(r.dev->setConfig(cfg), 0);
    const std::vector<uint32_t> values = pattern(4, 5, false);
    std::vector<uint32_t> copy = values;
    r.clear();
    ASSERT_EQ(r.dev->writeMatrix(copy.data(), copy.size(), true), 0);
    size_t writes = 0;
    for (const Packet& p : r.commands(1, 255))
        writes += p.block.size() == 2 * 49207;
    EXPECT_EQ(writes, 4u);
    for (bool parallel : {true, false}) {
        r.dev->setReadParallel(parallel);
        std::vector<uint32_t> back(values.size());
        ASSERT_EQ(r.dev->readMatrix(back.data(), back.size(), true), 0) << r.dev->lastError();
        EXPECT_EQ(back, values) << "parallel " << parallel;
    }
}

// ---- acquisitions ----------------------------------------------------------------------------

struct AcqCase {
    const char* name;
    uint32_t frames;
    double time;
    // dropEnd holds back the packet that ends the exposure, dropStream the pixel data after it,
    // and shortBy in the next field cuts that many bytes off the data.
    bool dropEnd, dropStream;
    size_t shortBy;
    std::vector<uint32_t> closing;
    int framesSeen;
};

TEST(BrennorMpx3, FrameAcquisitions)
{
    Rig& r = five();
    zv::_mpx3Config cfg{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    ASSERT_EQ(r.dev->setConfig(cfg), 0);
    const std::vector<uint32_t> values = pattern(5, 21, false);
    std::vector<uint32_t> copy = values;
    // Written once before the loop. The frames of all cases are compared with these counters, so a
    // case must not change them.
    ASSERT_EQ(r.dev->writeMatrix(copy.data(), copy.size(), true), 0);
    r.dev->setAcqMode(0);
    for (const AcqCase& c : {AcqCase{"two frames", 2, 0.15, false, false, 0, {2}, 2},
                             AcqCase{"burst", 3, 0.01, false, false, 0, {2}, 3},
                             AcqCase{"no frames", 0, 0.01, false, false, 0, {2}, 0},
                             AcqCase{"missing end packet", 1, 0.01, true, false, 0, {4}, 0},
                             AcqCase{"missing stream", 1, 0.01, false, true, 0, {4}, 0},
                             AcqCase{"short stream", 1, 0.01, false, false, 7, {4}, 0}}) {
        {
            std::lock_guard<std::recursive_mutex> hold(r.board->lock());
            r.board->dropEndPacket = c.dropEnd;
            r.board->dropStream = c.dropStream;
            r.board->streamShortBy = c.shortBy;
        }
        Events ev;
        ev.dev = r.dev.get();
        // The device gets the address of a local object, which is why the handler is removed again
        // at the end of each turn, before ev is destroyed.
        r.dev->setEventFunc(&Events::func, &ev);
        r.clear();
        ASSERT_EQ(r.dev->startAcquisition(c.frames, c.time), 0) << c.name;
        EXPECT_EQ(ev.closing(), c.closing) << c.name;
        EXPECT_EQ(ev.frameCount.load(), c.framesSeen) << c.name;
        for (const auto& frame : ev.frames)
            EXPECT_EQ(frame, values) << c.name;
        if (c.shortBy || c.dropStream) {
            // A stream fault is reported as a failed read. A missing end packet is a different
            // failure and is checked by its event value below.
            EXPECT_TRUE(contains(r.dev->lastError(), "Cannot read matrix")) << r.dev->lastError();
        }
        if (c.dropEnd) {
            // The same -1 with which a packet wait ends when nothing comes.
            EXPECT_EQ(ev.valueOf(4), -1);
        }
        if (c.frames == 0) {
            // A series of no frames finishes normally without starting an exposure.
            EXPECT_TRUE(r.commands(5, 1).empty());
        }
        if (c.framesSeen == 2) {
            EXPECT_NEAR(r.dev->lastAcqTime(), 0.15, 1e-9);
        }
        r.dev->setEventFunc(nullptr, nullptr);
        // Bytes left over from a faulty case must not become the beginning of the next case's
        // data.
        r.chip->clearReplies();
    }
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        r.board->dropEndPacket = r.board->dropStream = false;
        r.board->streamShortBy = 0;
    }
    // The measured time comes from the end packet (bits 32-39 in byte 3).
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        r.board->hugeEndTicks = true;
    }
    Events ev;
    ev.dev = r.dev.get();
    r.dev->setEventFunc(&Events::func, &ev);
    ASSERT_EQ(r.dev->startAcquisition(1, 0.01), 0);
    EXPECT_EQ(ev.closing(), std::vector<uint32_t>{2});
    // 2^32 steps of 10 ns are about 42.95 s. The exposure was set to 10 ms, so the result can only
    // come from the packet, and a count cut to 32 bits would give 0.
    EXPECT_DOUBLE_EQ(r.dev->lastAcqTime(), 4294967296.0 / 1e8);
    r.dev->setEventFunc(nullptr, nullptr);
    std::lock_guard<std::recursive_mutex> hold(r.board->lock());
    r.board->hugeEndTicks = false;
}

// A board fault at a series' first frame (set as its first start command reaches the board)
// fails at most that series, with its reason; once the fault is over, late replies and all,
// the next series gives every frame with the chips' values at once.
TEST(BrennorMpx3, EveryBoardFaultAtTheFirstFrameFailsOnlyItsSeries)
{
    Rig& r = five();
    zv::_mpx3Config cfg{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    ASSERT_EQ(r.dev->setConfig(cfg), 0);
    const std::vector<uint32_t> values = pattern(5, 23, false);
    std::vector<uint32_t> copy = values;
    ASSERT_EQ(r.dev->writeMatrix(copy.data(), copy.size(), true), 0);
    r.dev->setAcqMode(0);
    // The first four bytes of a start frame: 0x55, flags 2, peripheral 5, command 1. The fault
    // begins when the chip sees these bytes written, so the preparation before the start is not
    // disturbed.
    const std::vector<uint8_t> start = {0x55, 0x02, 0x05, 0x01};
    for (const ftdisim::SeriesFault& c : ftdisim::seriesFaults()) {
        SCOPED_TRACE(c.what);
        {
            Events ev;
            ev.dev = r.dev.get();
            r.dev->setEventFunc(&Events::func, &ev);
            r.chip->armFaults(start, c.faults);
            ASSERT_EQ(r.dev->startAcquisition(2, 0.01), 0) << r.dev->lastError();
            const std::vector<uint32_t> closing = ev.closing(30);
            EXPECT_EQ(closing.size(), 1u);
            // Makes sure that the fault was really met; otherwise a series that ran undisturbed
            // would count as a pass.
            EXPECT_TRUE(r.chip->faultsFired());
            // A fault may also be overcome, in which case the series closes normally. Only a
            // failure has to give a reason.
            if (!closing.empty() && closing[0] == ZV_HWEVT_ACQ_FAILED)
                EXPECT_NE(std::string(r.dev->lastError()), "") << "a failure without its reason";
            r.dev->setEventFunc(nullptr, nullptr);
        }
        // Ends the fault but does not throw replies away: the next series has to cope with what is
        // still on the line.
        r.chip->setFaults(ftdisim::Faults());
        Events ev;
        ev.dev = r.dev.get();
        r.dev->setEventFunc(&Events::func, &ev);
        ASSERT_EQ(r.dev->startAcquisition(3, 0.01), 0) << r.dev->lastError();
        EXPECT_EQ(ev.closing(30), std::vector<uint32_t>{2}) << r.dev->lastError();
        EXPECT_EQ(ev.frameCount.load(), 3) << r.dev->lastError();
        for (const auto& frame : ev.frames)
            EXPECT_EQ(frame, values);
        r.dev->setEventFunc(nullptr, nullptr);
    }
}

TEST(BrennorMpx3, StopDuringAHardwareTriggeredExposure)
{
    Rig& r = five();
    r.dev->setAcqMode(0x01); // hardware start: the simulator never triggers
    Events ev;
    ev.dev = r.dev.get();
    r.dev->setEventFunc(&Events::func, &ev);
    r.clear();
    ASSERT_EQ(r.dev->startAcquisition(3, 0.2), 0);
    // Longer than the 0.2 s exposure, so a series that ignored the trigger mode would already have
    // its first frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(r.dev->stopAcquisition(), 0);
    EXPECT_EQ(ev.closing(), std::vector<uint32_t>{6});
    ASSERT_EQ(r.commands(5, 1).size(), 1u);
    // Bit 1 is added to the usual 1 for the hardware start. A single stop command then ends the
    // exposure.
    EXPECT_EQ(r.commands(5, 1)[0].d[0], 0x03);
    EXPECT_EQ(r.commands(5, 2).size(), 1u);
    r.dev->setEventFunc(nullptr, nullptr);
    // The mode stays with the shared device, so it is set back for the tests that follow.
    r.dev->setAcqMode(0);
}

// The next series starts as soon as the closing event has reached its receiver, while the
// series' thread is still returning from that event: from the event's handler itself (on the
// series' own thread, which only returns after it) and from a thread the handler woke, as the
// core's repeats do. Each start is accepted and each series delivers its frame.
TEST(BrennorMpx3, NextSeriesStartsRightAfterTheClosingEvent)
{
    Rig& r = five();
    r.dev->setAcqMode(0);
    struct Closing {
        Mpx3Dev* dev = nullptr;
        bool startFromHandler = false;
        std::mutex m;
        std::condition_variable cv;
        std::vector<uint32_t> closings;
        int frames = 0;
        std::vector<int> fromHandler;
        static void func(uint32_t event, long, void* user)
        {
            auto* self = static_cast<Closing*>(user);
            if (event == ZV_HWEVT_DATA_READY) {
                // Frames are only counted here; their contents are compared in other tests.
                std::lock_guard<std::mutex> hold(self->m);
                ++self->frames;
                return;
            }
            if (event != ZV_HWEVT_ACQ_FINISHED && event != ZV_HWEVT_ACQ_FAILED && event != ZV_HWEVT_ACQ_ABORTED)
                return;
            bool start = false;
            {
                std::lock_guard<std::mutex> hold(self->m);
                // The test starts the first series and the handler at most two more, so three run
                // in all and the chain ends by itself.
                start = self->startFromHandler && self->fromHandler.size() < 2;
            }
            // Called without holding m. The new series raises its events on its own thread, and
            // its handler needs the same lock.
            const int rc = start ? self->dev->startAcquisition(1, 0.15) : 0;
            {
                std::lock_guard<std::mutex> hold(self->m);
                if (start)
                    self->fromHandler.push_back(rc);
                // Entered after the start has been tried, so a test that sees this closing event
                // also finds the result of that start.
                self->closings.push_back(event);
            }
            // Wakes the test before the pause below, so its next start arrives while this thread
            // is still inside the handler, the moment under test.
            self->cv.notify_all();
            // A handler that takes a moment: the thread returns only after it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        bool waitClosings(size_t n)
        {
            std::unique_lock<std::mutex> hold(m);
            // The count is checked under the lock, so an event that came before the wait began is
            // not missed. A false result after 10 s ends the test.
            return cv.wait_for(hold, std::chrono::seconds(10), [&] { return closings.size() >= n; });
        }
    };
    for (const bool fromHandler : {true, false}) {
        SCOPED_TRACE(fromHandler ? "started from the closing event's handler" : "started from a woken thread");
        Closing closing;
        closing.dev = r.dev.get();
        closing.startFromHandler = fromHandler;
        r.dev->setEventFunc(&Closing::func, &closing);
        ASSERT_EQ(r.dev->startAcquisition(1, 0.15), 0);
        for (size_t series = 1; series <= 3; ++series) {
            ASSERT_TRUE(closing.waitClosings(series)) << "series " << series;
            if (!fromHandler && series < 3) {
                EXPECT_EQ(r.dev->startAcquisition(1, 0.15), 0) << "series " << series << ": " << r.dev->lastError();
            }
        }
        // The last handler may still be in its pause and uses closing, which is local to this
        // turn. The thread therefore has to end before the handler is removed and the object goes
        // away.
        EXPECT_TRUE(r.dev->waitForAcqThreadEnd(5));
        r.dev->setEventFunc(nullptr, nullptr);
        // A vector of two zeros, two accepted starts, or an empty one when the handler started
        // nothing.
        EXPECT_EQ(closing.fromHandler, std::vector<int>(fromHandler ? 2 : 0, 0));
        EXPECT_EQ(closing.closings, std::vector<uint32_t>(3, ZV_HWEVT_ACQ_FINISHED));
        EXPECT_EQ(closing.frames, 3);
    }
}

TEST(BrennorMpx3, TdiAcquisitions)
{
    Rig& r = five();
    zv::_mpx3Config cfg{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    ASSERT_EQ(r.dev->setConfig(cfg), 0);
    const std::vector<uint32_t> values = pattern(5, 33, false);
    std::vector<uint32_t> copy = values;
    ASSERT_EQ(r.dev->writeMatrix(copy.data(), copy.size(), true), 0);
    r.dev->setAcqMode(ZV_ACQMODE_TDI);

    struct TdiCase {
        // The number of frames less one goes out in d1 and d2 of the start: 1 frame is 00 00, 2
        // frames are 00 01. 70000 does not fit 16 bits and is sent as FF FF. The last byte, FF, is
        // 256 rows less one.
        uint32_t frames;
        std::vector<uint8_t> start; // d0..d3 of the first ACQ START, empty: none
        std::vector<uint32_t> closing;
        int stopAfterFrames;
        double time;
    };
    // The long series is stopped after two frames, well before the simulator's four queued
    // frames (1 s) run out.
    for (const TdiCase& c :
         {TdiCase{1, {1, 0, 0, 0xFF}, {2}, 0, 0.0256}, TdiCase{2, {1, 0, 1, 0xFF}, {2}, 0, 0.0256},
          TdiCase{0, {}, {2}, 0, 0.0256}, TdiCase{70000, {1, 0xFF, 0xFF, 0xFF}, {6}, 2, 0.256}}) {
        Events ev;
        ev.dev = r.dev.get();
        r.dev->setEventFunc(&Events::func, &ev);
        r.clear();
        ASSERT_EQ(r.dev->startAcquisition(c.frames, c.time), 0);
        if (c.stopAfterFrames) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Waits at most 10 s for the frames, so a series that delivers none fails the checks
            // below and does not hang.
            while (ev.frameCount < c.stopAfterFrames && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(r.dev->stopAcquisition(), 0);
        }
        EXPECT_EQ(ev.closing(), c.closing) << c.frames;
        const auto starts = r.commands(5, 1);
        if (c.start.empty()) {
            EXPECT_TRUE(starts.empty());
        } else {
            ASSERT_FALSE(starts.empty());
            EXPECT_EQ(std::vector<uint8_t>(starts[0].d, starts[0].d + 4), c.start) << c.frames;
        }
        // How many frames arrive before a stop takes effect is not fixed, so the count is checked
        // for complete series only.
        if (!c.stopAfterFrames && c.frames) {
            EXPECT_EQ(ev.frameCount.load(), int(c.frames));
        }
        for (size_t i = 0; i < ev.frames.size(); ++i) {
            EXPECT_EQ(ev.frames[i], values) << "frame " << i;
            ASSERT_EQ(ev.rowTimes[i].size(), 256u);
            // Row 0 of the first frame has been exposed for one row step, in later frames for all
            // 256. With 0.0256 s that is 0.0001 s and then 0.0256 s.
            EXPECT_NEAR(ev.rowTimes[i][0], c.time / 256 * double(i == 0 ? 1 : 256), 1e-12);
        }
        // The readout OMR is restored afterwards.
        EXPECT_EQ(r.dev->omr().rowBlockSelect, 0);
        r.dev->setEventFunc(nullptr, nullptr);
        r.chip->clearReplies();
    }
    // Rows that do not come in time end the frame with event 4, not a frame of stale rows.
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        r.board->dropStream = true;
    }
    Events ev;
    ev.dev = r.dev.get();
    r.dev->setEventFunc(&Events::func, &ev);
    ASSERT_EQ(r.dev->startAcquisition(1, 0.0256), 0);
    EXPECT_EQ(ev.closing(), std::vector<uint32_t>{4});
    EXPECT_EQ(ev.frameCount.load(), 0);
    // The message names the row at which the wait ended, here the very first.
    EXPECT_TRUE(contains(r.dev->lastError(), "TDI row 0")) << r.dev->lastError();
    r.dev->setEventFunc(nullptr, nullptr);
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        r.board->dropStream = false;
    }
    r.dev->setAcqMode(0);
}

TEST(BrennorMpx3, ContinuousReadWrite)
{
    Rig& r = five();
    zv::_mpx3Config cfg{2, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0};
    ASSERT_EQ(r.dev->setConfig(cfg), 0);
    const std::vector<uint32_t> values = pattern(5, 44, false);
    std::vector<uint32_t> copy = values;
    ASSERT_EQ(r.dev->writeMatrix(copy.data(), copy.size(), true), 0);
    r.dev->setAcqMode(0);
    Events ev;
    ev.dev = r.dev.get();
    r.dev->setEventFunc(&Events::func, &ev);
    r.clear();
    ASSERT_EQ(r.dev->startAcquisition(3, 0.12), 0);
    EXPECT_EQ(ev.closing(), std::vector<uint32_t>{2});
    EXPECT_EQ(ev.frameCount.load(), 3);
    const auto starts = r.commands(5, 1);
    ASSERT_EQ(starts.size(), 1u);
    // The 9 is the usual 1 with bit 3 added, and the 2 at the end is three frames less one. One
    // start covers the whole series.
    EXPECT_EQ(std::vector<uint8_t>(starts[0].d, starts[0].d + 4), (std::vector<uint8_t>{9, 0, 0, 2}));
    const auto crw = r.commands(1, 9);
    // The mode is switched on with 1 before the frames and off with 0 after them. Without the
    // second command it would stay on for whatever runs next.
    ASSERT_EQ(crw.size(), 2u);
    EXPECT_EQ(crw[0].d[3], 1);
    EXPECT_EQ(crw[1].d[3], 0);
    for (const auto& frame : ev.frames)
        EXPECT_EQ(frame, values);
    r.dev->setEventFunc(nullptr, nullptr);
    cfg.continuousReadWrite = 0;
    r.dev->setConfig(cfg);
}

TEST(BrennorMpx3, TwoChipsPerChannelAcquisitions)
{
    bringUpAll();
    Rig& r = *twoRig; // two working channels of two chips
    struct Case {
        const char* name;
        uint8_t counter, crw;
        uint32_t frames;
        double time;
        size_t shortBy;
        std::vector<uint8_t> start;  // d0..d3 of ACQ START
        std::vector<uint32_t> closing;
        int framesSeen;
    };
    // 12 bits of 256 x 256 pixels + 34 + 13 = 786,479 bits (0C 00 2F) per channel.
    for (const Case& c : {Case{"two frames", 0, 0, 2, 0.15, 0, {1, 0, 0, 0}, {2}, 2},
                          Case{"burst", 0, 0, 3, 0.01, 0, {1, 0, 0, 0}, {2}, 3},
                          Case{"both counters", 2, 0, 2, 0.01, 0, {1, 0, 0, 0}, {2}, 2},
                          Case{"continuous read-write", 0, 1, 3, 0.12, 0, {9, 0, 0, 2}, {2}, 3},
                          Case{"short stream", 0, 0, 1, 0.01, 5, {1, 0, 0, 0}, {4}, 0}}) {
        zv::_mpx3Config cfg{2, 0, 0, c.counter, 1, c.crw, 0, 0, 1, 0, 0};
        ASSERT_EQ(r.dev->setConfig(cfg), 0) << c.name;
        // The seed follows the case, for example 2 x 7 + 2 = 16 for both counters. Neighbouring
        // cases have different seeds, so counters left from the case before do not match.
        const std::vector<uint32_t> values = pattern(4, uint32_t(c.frames * 7 + c.counter), c.counter == 2);
        std::vector<uint32_t> copy = values;
        ASSERT_EQ(r.dev->writeMatrix(copy.data(), copy.size(), true), 0) << c.name;
        r.dev->setAcqMode(0);
        {
            std::lock_guard<std::recursive_mutex> hold(r.board->lock());
            r.board->streamShortBy = c.shortBy;
        }
        Events ev;
        ev.dev = r.dev.get();
        r.dev->setEventFunc(&Events::func, &ev);
        r.clear();
        ASSERT_EQ(r.dev->startAcquisition(c.frames, c.time), 0) << c.name << ": " << r.dev->lastError();
        EXPECT_EQ(ev.closing(), c.closing) << c.name;
        EXPECT_EQ(ev.frameCount.load(), c.framesSeen) << c.name;
        // Has to hold before the loop below, which goes by the frames that really came.
        ASSERT_EQ(ev.frames.size(), size_t(c.framesSeen)) << c.name;
        for (size_t i = 0; i < ev.frames.size(); ++i)
            EXPECT_EQ(ev.frames[i], values) << c.name << " frame " << i;
        const auto readCfg = r.commands(1, 4);
        ASSERT_FALSE(readCfg.empty()) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(readCfg[0].d, readCfg[0].d + 4),
                  (std::vector<uint8_t>{uint8_t(c.counter == 2 ? 3 : c.counter), 0x0C, 0x00, 0x2F}))
            << c.name;
        const auto starts = r.commands(5, 1);
        ASSERT_FALSE(starts.empty()) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(starts[0].d, starts[0].d + 4), c.start) << c.name;
        // Continuous read-write needs one start for the series, the other cases one per frame. The
        // short stream delivers no frame but was started once, hence the lower limit of 1.
        EXPECT_EQ(starts.size(), c.crw ? 1u : size_t(std::max(c.framesSeen, 1))) << c.name;
        if (c.shortBy) {
            EXPECT_TRUE(contains(r.dev->lastError(), "Cannot read matrix")) << r.dev->lastError();
            // 2 channels x 98,309 bytes + 9, for each of the two chips.
            EXPECT_TRUE(contains(r.dev->commandManager()->lastError(), "of 393254 bytes"))
                << r.dev->commandManager()->lastError();
        }
        r.dev->setEventFunc(nullptr, nullptr);
        r.chip->clearReplies();
    }
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        r.board->streamShortBy = 0;
    }
    zv::_mpx3Config cfg{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    ASSERT_EQ(r.dev->setConfig(cfg), 0);

    // TDI reads one row of one chip per channel: refused with daisy-chained chips, nothing started.
    r.dev->setAcqMode(ZV_ACQMODE_TDI);
    r.clear();
    // The refusal comes from the call itself, so no closing event is to be waited for.
    EXPECT_EQ(r.dev->startAcquisition(1, 0.0256), ZV_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(contains(r.dev->lastError(), "TDI acquisition needs one chip per channel")) << r.dev->lastError();
    EXPECT_TRUE(r.commands(5, 1).empty());
    EXPECT_FALSE(r.dev->isRunning());
    r.dev->setAcqMode(0);
}

TEST(BrennorMpx3, StatusFromTheBoardCpu)
{
    bringUpAll();
    Rig& r = *badIdRig;
    ASSERT_TRUE(r.dev->hasCpu());
    EXPECT_EQ(r.dev->deviceStatus(), ZV_DEVSTATUS_OK);
    EXPECT_STREQ(r.dev->deviceStatusText(), "OK");
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        r.board->cpu.status = 1;
    }
    EXPECT_EQ(r.dev->deviceStatus(), ZV_DEVSTATUS_WARNING);
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        r.board->cpu.status = 4;
        r.board->cpu.statusText = "Too hot";
    }
    EXPECT_EQ(r.dev->deviceStatus(), ZV_DEVSTATUS_ERROR);
    // Asked a second time on purpose of the count below: the error status is repeated, but its
    // message must appear in the log once.
    EXPECT_EQ(r.dev->deviceStatus(), ZV_DEVSTATUS_ERROR);
    const std::string log = r.log();
    size_t count = 0;
    for (size_t at = log.find("Maximal allowed temperature exceeded"); at != std::string::npos;
         at = log.find("Maximal allowed temperature exceeded", at + 1))
        ++count;
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(r.dev->overTemperatureReported());
    // The right number of values for the two working channels of this rig, so the refusal comes
    // from the temperature. The state stays with badIdRig, and a later test that needs its chips
    // would meet it too.
    uint16_t dacs[27 * 2] = {0};
    EXPECT_EQ(r.dev->setDacs(dacs, 54, -1), 1);
    EXPECT_STREQ(r.dev->lastError(), "Device allowed temperature exceeded, chips turned off.");
}

// A reconnect (close, then initialise the same device) that meets USB read errors or a board
// whose chips answer other fuses fails with its reason and keeps the chip IDs the device had,
// so it is never renamed; once the board answers again the next reconnect works.
TEST(BrennorMpx3, AReconnectNeverTakesOtherChipIds)
{
    // A rig of its own, because closing and faulty bring-ups would disturb the shared ones. One
    // channel with one chip is enough and keeps each bring-up small.
    Rig r("Brennor Brennor M3WA X: 1111 A", "[Settings]\nModule1=0\nModule2=0\nModule3=0\nModule4=0\n");
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        r.board->setChannel(0, 1, 0x23, 308);
        r.board->cpu.present = false;
    }
    r.bringUp();
    ASSERT_EQ(r.initResult, 0) << r.dev->lastError();
    const auto ids = [&] {
        zv::StrList list;
        r.dev->chipIDList(&list);
        std::vector<std::string> out;
        for (uint32_t i = 0; i < list.size(); ++i)
            out.push_back(list.get(i));
        return out;
    };
    const std::vector<std::string> own = ids();
    // Position byte 0x23 gives B and 03.
    ASSERT_EQ(own, (std::vector<std::string>{"B03-W0308"}));
    struct Case {
        const char* what;
        std::function<void()> fault;
    };
    ftdisim::Faults readErrors;
    readErrors.readError = -7;
    readErrors.readErrorAfter = 2;
    readErrors.readErrorCount = -1;
    const Case cases[] = {
        {"USB read errors", [&] { r.chip->setFaults(readErrors); }},
        {"blank fuses", [&] {
             std::lock_guard<std::recursive_mutex> hold(r.board->lock());
             // These fuses would still decode to a well-formed ID, D00-W0000, so the change can be
             // noticed only by comparing with the IDs the device had before.
             r.board->channels[0].fuses[0] = {0x40, 0x00, 0x00};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Closed while the board still works, so that the fault meets the initialisation and not
        // the closing.
        r.dev->closeDevice();
        c.fault();
        const int rc = r.dev->initDevice();
        // Copied at once, before further calls on the device can replace the text.
        const std::string why = r.dev->lastError();
        EXPECT_NE(rc, 0) << "a reconnect answered success";
        EXPECT_TRUE(contains(why, "Reconnect of")) << why;
        EXPECT_EQ(ids(), own) << "the device was renamed";
        r.chip->setFaults(ftdisim::Faults());
        {
            std::lock_guard<std::recursive_mutex> hold(r.board->lock());
            // Both faults are taken back whichever case ran: the read errors above, the fuses
            // here. The device is then closed once more and initialised from the start.
            r.board->setChannel(0, 1, 0x23, 308);
        }
        r.dev->closeDevice();
        ASSERT_EQ(r.dev->initDevice(), 0) << r.dev->lastError();
        EXPECT_EQ(ids(), own);
    }
    r.dev->closeDevice();
}

TEST(BrennorMpx3, CloseReleasesTheBoard)
{
    bringUpAll();
    Rig& r = *noneRig;
    // noneRig stays closed from here on. BringUpFindsChannelsChipsAndIdentities also uses it and
    // has to run earlier.
    EXPECT_EQ(r.dev->closeDevice(), 0);
    EXPECT_FALSE(r.dev->isConnected());
    EXPECT_FALSE(r.chip->isOpen());
}

} // namespace

// The fault campaign of the stand-alone Medipix3 board's frame series: every fault kind at
// the start, mid-run and the stop (see ladtest::runLadderCampaign, here over one board).
class Mpx3Campaign : public ::testing::TestWithParam<ftdisim::FaultPoint> {};

TEST_P(Mpx3Campaign, EveryFaultKind)
{
    Rig& r = five();
    ASSERT_EQ(r.initResult, 0);
    zv::_mpx3Config cfg{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    ASSERT_EQ(r.dev->setConfig(cfg), 0);
    r.dev->setAcqMode(0);
    Events ev;
    ev.dev = r.dev.get();
    r.dev->setEventFunc(&Events::func, &ev);
    // The tag that the next exposures get. Below 0 the exposure's own number decides; from 0 on
    // the campaign sets it through l.force. It is atomic because the board's exposure callback
    // reads it while the test may write it.
    std::atomic<int> forced{-1};
    // Takes the handler and the callback off on every way out, a failed assertion included. It is
    // declared after ev and forced, so it runs before those two are destroyed.
    struct Quiet {
        Rig& r;
        ~Quiet()
        {
            r.dev->setEventFunc(nullptr, nullptr);
            std::lock_guard<std::recursive_mutex> hold(r.board->lock());
            r.board->onExposure = nullptr;
        }
    } quiet{r};
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        // Fills the counters anew at each exposure, so a frame shows by its contents which
        // exposure it came from. The tags repeat after eight exposures.
        r.board->onExposure = [&forced](int n, ftdisim::BrennorBoard& b) {
            const int tag = forced >= 0 ? int(forced) : n % 8;
            uint32_t seed = 1;
            for (auto& channel : static_cast<BrennorMpx3Board&>(b).channels)
                for (auto& chip : channel.counters)
                    for (auto& counter : chip) {
                        for (size_t i = 0; i < counter.size(); ++i)
                            counter[i] = uint16_t(ladtest::tagPixel(i, seed, tag, 4093));
                        // Every counter gets its own seed, so equal tags on different channels,
                        // chips or counters still give different pixels.
                        ++seed;
                    }
        };
    }
    ladtest::CampaignLadder l;
    l.chips = {r.chip};
    // An index into chips: the campaign runs over a single board, and that one gets the faults.
    l.faulted = {0};
    ladtest::driveDevice(l, *r.dev);
    l.reset = [&] {
        // Empties the record under the lock, since an event may still come in from the device's
        // thread.
        std::lock_guard<std::mutex> hold(ev.m);
        ev.list.clear();
        ev.frames.clear();
        ev.rowTimes.clear();
        ev.frameCount = 0;
    };
    l.waitDone = [&](double seconds) { return !ev.closing(seconds).empty(); };
    l.events = [&] {
        std::lock_guard<std::mutex> hold(ev.m);
        return ev.list;
    };
    l.frames = [&] {
        std::lock_guard<std::mutex> hold(ev.m);
        std::vector<std::vector<uint16_t>> out;
        // The frames are narrowed from 32 to 16 bits. With one 12-bit counter configured above,
        // the values fit.
        for (const auto& values : ev.frames)
            out.emplace_back(values.begin(), values.end());
        return out;
    };
    // The index names a board of the ladder; with a single board it is ignored here and in force.
    l.exposures = [&](size_t) { return r.board->exposures(); };
    l.force = [&](size_t, int tag) { forced = tag; };
    ladtest::runLadderCampaign(l, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Points, Mpx3Campaign, ladtest::campaignPoints(), ladtest::campaignPointName);
