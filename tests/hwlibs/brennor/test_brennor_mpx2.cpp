// The Brennor Medipix2 device over the simulated board: bring-up (modules, chip counts, chip
// IDs from the fuses, firmware, flash and CPU), identity and parameters, status from the CPU,
// recovery, DACs, bias, ADC, clocks, timer, pixel configuration and matrix transfer in both
// readouts, with faults on the link. Bring-up takes more than 2 s, so the boards are brought
// up once and shared by the tests of this program (it runs as one test).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "brennorboard.h"
#include "brennortest.h"
#include "codecs/mpx2stream.h"
#include "flashimage.h"
#include "ftdisim.h"
#include "mpx2dev.h"
#include "typedvalues.h"
#include "zverrors.h"

using namespace HwBrennor;
using brennortest::contains;
using ftdisim::BrennorBoard;
using ftdisim::Packet;

namespace {

// One board, its chip on the simulated bus and the device over it.
struct Rig {
    // The order of the members matters: they are destroyed from last to first, so the device goes
    // before the chip, the board and the core it was given pointers to.
    brennortest::Core core;
    std::shared_ptr<BrennorBoard> board = std::make_shared<BrennorBoard>();
    std::shared_ptr<ftdisim::Chip> chip;
    std::unique_ptr<Mpx2Dev> dev;
    int initResult = 0;
    std::string description;

    // Plugs the chip with its board handler before the device is made, but does not bring the
    // device up. Callers can therefore still change the board or write settings before bringUp.
    // The settings file need not exist, and most rigs leave it out.
    explicit Rig(const std::string& desc, const char* bias = "A") : description(desc)
    {
        chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, desc);
        chip->setHandler(board);
        ftdisim::plug(chip);
        dev = std::make_unique<Mpx2Dev>(desc.c_str(), &core, core.dir.c_str(), (core.dir + "/brennor.ini").c_str(),
                                        bias, false);
    }
    // The result is kept because bring-up runs once per board while several tests may look at it
    // later.
    void bringUp() { initResult = dev->initDevice(); }
    // The device names its log after its serial, so "Brennor Brennor TLWB X: 0101 A" is read from
    // brennor_0101.log.
    std::string log() const { return core.read("brennor_" + Mpx2Dev::getDevSerNum(description) + ".log"); }
    std::vector<Packet> commands() const { return board->commands(); }
    // The commands of one peripheral and command number, in order.
    std::vector<Packet> commands(uint8_t peripheral, uint8_t command) const
    {
        std::vector<Packet> out;
        for (const Packet& p : board->commands())
            if (p.peripheral == peripheral && p.command == command)
                out.push_back(p);
        return out;
    }
    // Replaces the whole set of faults, so passing a default Faults object ends whatever was set
    // before.
    void faults(const ftdisim::Faults& f) { chip->setFaults(f); }
};

// Null until a test first asks for the board, then kept for the rest of the program. Tests on one
// rig thus see what earlier ones left behind, such as the readout mode, the Timepix clock or the
// matrix backup, and a test that changes such a thing for itself has to put it back.
Rig* mainRig = nullptr;
Rig* oddRig = nullptr;
Rig* shortRig = nullptr;
Rig* cpuBiasRig = nullptr;

// The main board: module 0 with two chips, module 1 with a blank-fused chip and one more,
// module 2 with a data line stuck high (answers the clock test, counts eleven and more);
// a CPU; bias calibration in the flash; ADC readings.
Rig& main()
{
    if (mainRig)
        return *mainRig;
    mainRig = new Rig("Brennor Brennor TLWB X: 0101 A", "B");
    BrennorBoard& b = *mainRig->board;
    {
        // Held while the simulated board is changed and released at the end of the block, before
        // bringUp makes the device talk to that board.
        std::lock_guard<std::recursive_mutex> hold(b.lock());
        // The arguments return as the chip ID: 'C', 11 and 37 are read as "C11-W0037", here for
        // both chips of the module.
        b.setModule(0, 2, BrennorBoard::fusesFor('C', 11, 37, true));
        b.setModule(1, 2, BrennorBoard::fusesFor('D', 10, 1234, true));
        // Has to follow setModule, which gives both chips the same fuses. Blanking the first
        // leaves "000-W0000" beside "D10-W1234", so a chip without an ID is still counted.
        b.modules[1].chips[0].fuses = {{0, 0, 0}};
        b.setModule(2, 3);
        b.modules[2].stuckHigh = true;
        // Known raw readings for later tests: channel 14 serves the bias sense, channel 15 the
        // direct ADC read, and channel 0 answers the request for analog value 3.
        b.adc[14] = 3000;
        b.adc[15] = 0x7FF;
        b.adc[0] = 1234;
        // BiasMax gives the limit of 200 that setBias clamps to, and BiasCoeff is the factor 2.0
        // in the sensed bias voltage.
        b.flash().load(0, flashimage::block({{"BiasMin", DT_FLOAT, flashimage::bytesOf(0.0f)},
                                             {"BiasMax", DT_FLOAT, flashimage::bytesOf(200.0f)},
                                             {"BiasCoeff", DT_FLOAT, flashimage::bytesOf(2.0f)}}));
    }
    mainRig->bringUp();
    return *mainRig;
}

// Firmware of another version, a GUI, and no module that answers the clock test.
Rig& odd()
{
    if (oddRig)
        return *oddRig;
    oddRig = new Rig("Brennor Brennor TLWA X: 0202 A");
    {
        std::lock_guard<std::recursive_mutex> hold(oddRig->board->lock());
        oddRig->board->firmware = "Firmware 1.6 TLA (01.01.2015)";
        oddRig->board->modules[0].answersClockTest = false;
        oddRig->board->cpu.present = false;
    }
    // Set before bring-up, because the message box about the firmware appears during it.
    oddRig->core.withGui = true;
    oddRig->bringUp();
    return *oddRig;
}

// One chip whose DAC read-back comes back short; module 3 forced present by the settings.
Rig& shortReadBack()
{
    if (shortRig)
        return *shortRig;
    shortRig = new Rig("Brennor Brennor TLWA X: 0303 A");
    {
        std::lock_guard<std::recursive_mutex> hold(shortRig->board->lock());
        // One chip needs 33 bytes of DAC stream, so its read-back ends after 28.
        shortRig->board->dacReplyShortBy = 5;
        shortRig->board->modules[3].chips.assign(1, BrennorBoard::SimChip());
        shortRig->board->setModule(4, 1); // answers, but the settings keep it out
    }
    // Written after the device object exists but before bring-up, which is where the settings take
    // effect. Module3=1 forces a module in, Module4=0 keeps out one that answers.
    shortRig->core.writeIni("[Settings]\nModule3=1\nModule4=0\nReadParallel=false\n");
    shortRig->bringUp();
    return *shortRig;
}

// A board whose CPU sets and senses the bias (its version begins "BRN5x5").
Rig& cpuBias()
{
    if (cpuBiasRig)
        return *cpuBiasRig;
    cpuBiasRig = new Rig("Brennor Brennor TLWA X: 0505 A");
    {
        std::lock_guard<std::recursive_mutex> hold(cpuBiasRig->board->lock());
        cpuBiasRig->board->cpu.version = "BRN5x5 3.2";
        // The first two numbers are the voltage and the current that the bias sense test expects
        // back, -48.5 and 0.75.
        cpuBiasRig->board->cpu.values = {"-48.5;0.75;29.5;10.0"};
    }
    cpuBiasRig->bringUp();
    return *cpuBiasRig;
}

struct Cleanup : ::testing::Environment {
    void TearDown() override
    {
        // Boards that no test asked for are still null and are skipped. The others are closed
        // before they are deleted, and the bus is reset last, when no device is left that could
        // use a chip.
        for (Rig** rig : {&mainRig, &oddRig, &shortRig, &cpuBiasRig}) {
            if (*rig && (*rig)->dev)
                (*rig)->dev->closeDevice();
            delete *rig;
            *rig = nullptr;
        }
        ftdisim::reset();
    }
};
// Registering from an initializer makes GoogleTest know the environment before main runs the
// tests. GoogleTest takes over the object and deletes it; the variable exists just to make the
// call happen.
const auto* cleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

// Makes a repeatable frame of 14-bit values. The factor 7919 is odd, so 16,384 neighbouring pixels
// take each value once, and a shifted or swapped readout shows. The seed moves the whole frame:
// pixel 0 is 6425 for seed 1 and 12850 for seed 2, so a frame left over from another test is not
// taken for the new one.
std::vector<uint16_t> pattern(size_t count, unsigned seed)
{
    std::vector<uint16_t> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = uint16_t((i * 7919u + seed * 104729u) & 0x3FFF);
    return v;
}

// Gives the most significant byte first, the order of a command's value: 50000000 is 0x02FAF080
// and becomes 02 FA F0 80.
std::vector<uint8_t> value4(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Copies the four bytes into a vector, which EXPECT_EQ can compare with value4 and print on
// failure.
std::vector<uint8_t> d(const Packet& p)
{
    return {p.d[0], p.d[1], p.d[2], p.d[3]};
}

} // namespace

TEST(BrennorMpx2, BringUpFindsModulesChipsAndTheirIds)
{
    Rig& r = main();
    ASSERT_EQ(r.initResult, 0);
    Mpx2Dev& dev = *r.dev;
    EXPECT_TRUE(dev.isConnected());
    // Two chips each from modules 0 and 1; the three of module 2 do not count. The IDs below
    // follow the same order, module by module and chip by chip.
    EXPECT_EQ(dev.chipCount(), 4);
    EXPECT_EQ(dev.chipIDs(), std::vector<std::string>({"C11-W0037", "C11-W0037", "000-W0000", "D10-W1234"}));
    EXPECT_TRUE(dev.isTimepix());
    EXPECT_EQ(dev.dacCount(), 14);
    EXPECT_EQ(dev.moduleState(0), 1);
    EXPECT_EQ(dev.moduleState(1), 1);
    EXPECT_EQ(dev.moduleState(2), 0) << "a module whose count probe reads all ones is dropped";
    EXPECT_EQ(dev.moduleState(3), 0);
    EXPECT_EQ(dev.moduleCount(), 2);
    EXPECT_EQ(dev.firmware(), "Firmware 1.7 TLA (18.10.2016)");
    EXPECT_EQ(dev.serial(), "0101");
    EXPECT_TRUE(dev.hasCpu());

    zv::_DevInfo info{};
    dev.devInfo(&info);
    EXPECT_STREQ(info.name, "Brennor");
    EXPECT_EQ(info.type, 8);
    // The serial text "0101" is read as a decimal number here, so its leading zero is lost.
    EXPECT_EQ(info.serial, 101);
    EXPECT_EQ(dev.deviceType(), ZV_DEVTYPE_MPX2);
    zv::_devMpxInfo mpx{};
    dev.devMpxInfo(&mpx);
    EXPECT_EQ(mpx.chipCount, 4u);
    EXPECT_EQ(mpx.pixelCount, 4u * 65536);
    EXPECT_EQ(mpx.biasMax, 200.0) << "from the board flash";
    EXPECT_EQ(mpx.supportedAcqModes, 7u);
    zv::StrList ids;
    dev.chipIDList(&ids);
    EXPECT_EQ(ids.vect().size(), 4u);
    EXPECT_EQ(dev.matrixBackup().size, 4u * 65536) << "sized with zeros at bring-up";
    // One set of 14 DACs for each of the four counted chips, so a later recovery has something to
    // send even before a caller has set DACs.
    ASSERT_EQ(dev.dacBackup().size, 4u * 14);
    EXPECT_EQ(dev.dacBackup().data[6], 300) << "the identity DACs";
    EXPECT_EQ(dev.timepixClockMHz(), 10.0);

    const std::string log = r.log();
    EXPECT_TRUE(contains(log, "The settings file " + r.core.dir + "/brennor.ini does not exists !")) << log;
    EXPECT_TRUE(contains(log, "[MSG]: Firmware 1.7 TLA (18.10.2016)")) << log;
    EXPECT_TRUE(contains(log, "CPU is present on IB and supported.")) << log;
    EXPECT_TRUE(contains(log, "CPU Firmware version: CPU 2.1")) << log;
    // Module 2 is listed as active because it passes the clock test; it drops out one step later,
    // when its chip count comes out as 0. The log therefore names three modules and moduleCount
    // gives two.
    EXPECT_TRUE(contains(log, "Active modules: 0 1 2 ")) << log;
    EXPECT_TRUE(contains(log, "Module 0 chip count: 2")) << log;
    EXPECT_TRUE(contains(log, "Module 2 chip count: 0")) << log;
    EXPECT_TRUE(contains(log, "ChipCount is: 4")) << log;
    EXPECT_TRUE(contains(log, "Module 1, ChipID 0 is: 000-W0000")) << log;
    EXPECT_TRUE(contains(log, "Module 1, ChipID 1 is: D10-W1234")) << log;
    EXPECT_TRUE(contains(log, "\nDetect modules\n" + std::string(117, '-'))) << "log headings";
    EXPECT_TRUE(contains(log, "Param[BiasMax] = ")) << log;
    EXPECT_FALSE(contains(log, "Incompatible firmware"));
}

TEST(BrennorMpx2, ParametersFixedFromTheCpuAndFromTheFlash)
{
    Mpx2Dev& dev = *main().dev;
    zv::IParamMgr* params = dev.parameters();
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(dev.statusCE(), params);
    EXPECT_EQ(params->get("HwLibVer")->getString(), "Version 3.0 (Aug 31 2025)");
    EXPECT_EQ(params->get("Firmware")->getString(), "Firmware 1.7 TLA (18.10.2016)");
    EXPECT_EQ(params->get("PreShutterClockDivider")->getI32(), 1);
    EXPECT_EQ(params->get("PreShutterClockCount")->flags(), ZV_PAR_SAVETOSTG);
    // Counts beyond their register fields are refused with the reason and change nothing.
    EXPECT_EQ(params->get("PreShutterDelayClockCount")->setI32(0x10000), ZV_ERR_INVALID_ARG);
    // 0x10000 is the first value that no longer fits 16 bits. Cut down to the register field it
    // would turn into 0, which is why it is refused and not masked.
    EXPECT_EQ(std::string(dev.lastError()),
              "PreShutterDelayClockCount 65536 is out of range (0 to 65535); the value is not taken");
    EXPECT_EQ(params->get("PreShutterClockCount")->setI32(-1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(params->get("PreShutterDelayClockCount")->getI32(), 100);
    EXPECT_EQ(params->get("PreShutterClockCount")->getI32(), 100);
    EXPECT_EQ(params->get("BiasVolt")->flags(), ZV_PAR_READONLY);
    EXPECT_EQ(params->get("*BiasSet")->flags(), 0u);
    EXPECT_TRUE(dev.inDeviceConfigParameters()->hasParam("BiasCoeff"));

    // Reads within half a second of a refresh are served from the list.
    auto valueReads = [&] {
        // Takes the board's lock just for the read and returns a copy, so the count can be taken
        // between parameter reads without holding up the board.
        std::lock_guard<std::recursive_mutex> hold(main().board->lock());
        return main().board->cpu.valueReplies;
    };
    const int before = valueReads();
    // Two reads of different parameters cost one request, since a refresh brings the values of the
    // whole list.
    params->get("TempDet")->getString();
    params->get("BiasVolt")->getString();
    EXPECT_EQ(valueReads(), before + 1);
    // 600 ms is past the half second for which the list serves, so the next read has to ask the
    // CPU again.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    params->get("TempDet")->getString();
    EXPECT_EQ(valueReads(), before + 2);

    // A writable CPU value goes out as Set Value with its index; a text that is no number does not.
    {
        std::lock_guard<std::recursive_mutex> hold(main().board->lock());
        main().board->cpu.setRequests.clear();
    }
    // The last four bytes of the request are the value as a 32-bit float, high byte first: 12.5 is
    // 0x41480000. The text "high" must add no second request, hence the comparison with a list of
    // exactly one.
    params->get("*BiasSet")->setString("12.5");
    params->get("*BiasSet")->setString("high");
    {
        std::lock_guard<std::recursive_mutex> hold(main().board->lock());
        EXPECT_EQ(main().board->cpu.setRequests,
                  std::vector<std::vector<uint8_t>>({{0x80, 0x03, 0x41, 0x48, 0x00, 0x00}}));
    }

    params->get("DebugLog")->setBOOL(false);
    EXPECT_EQ(dev.deviceLog()->logLevel, 2);
    params->get("DebugLog")->setBOOL(true);
    EXPECT_EQ(dev.deviceLog()->logLevel, 3);
    // Leaves the debug log off for the tests that follow on this board.
    params->get("DebugLog")->setBOOL(false);
    EXPECT_TRUE(contains(main().log(), "Debug log enabled: 0")) << main().log();
}

TEST(BrennorMpx2, TimerClocksAndInterfaceDac)
{
    Rig& r = main();
    Mpx2Dev& dev = *r.dev;
    r.board->clearCommands();
    ASSERT_EQ(dev.setTimer(1.0), 0);
    ASSERT_EQ(dev.setTimer(100000), 0);
    // The time goes out as 64 bits in two commands, 3 for the low and 4 for the high half, at
    // 50,000,000 ticks a second. 1 s fits the low half. 100000 s is 5,000,000,000,000 ticks, that
    // is 1164 * 2^32 + 658067456. The high half is sent even when it is 0, otherwise an earlier
    // long time would stay in force.
    auto low = r.commands(5, 3), high = r.commands(5, 4);
    ASSERT_EQ(low.size(), 2u);
    EXPECT_EQ(d(low[0]), value4(50000000));
    EXPECT_EQ(d(high[0]), value4(0));
    EXPECT_EQ(d(low[1]), value4(658067456));
    EXPECT_EQ(d(high[1]), value4(1164));

    struct Case {
        double in;
        uint32_t divider;
        double out;
    } cases[] = {{10.0, 5, 10.0}, {40.0, 1, 50.0}, {12.0, 4, 12.5}};
    // The clock is 50 MHz over a whole divider, and the argument returns what was really set. 12
    // MHz asks for a divider of about 4.17, gets 4 and comes back as 12.5; 40 asks for 1.25, gets
    // 1 and comes back as 50.
    for (const Case& c : cases) {
        r.board->clearCommands();
        double clock = c.in;
        EXPECT_EQ(dev.setTimepixClock(&clock), 0);
        EXPECT_EQ(clock, c.out);
        ASSERT_EQ(r.commands(5, 19).size(), 1u);
        EXPECT_EQ(d(r.commands(5, 19)[0]), value4(c.divider));
    }
    r.board->clearCommands();
    // NaN needs care when the range check is changed, because it compares false with any limit and
    // slips through a check for "too small or too large".
    for (double bad : {0.0, -3.0, 100.5, double(NAN)}) {
        double clock = bad;
        EXPECT_EQ(dev.setTimepixClock(&clock), ZV_ERR_INVALID_ARG) << bad;
        EXPECT_TRUE(contains(dev.lastError(), "Invalid Timepix clock")) << dev.lastError();
    }
    EXPECT_EQ(dev.setTimepixClock(nullptr), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(r.commands().empty()) << "nothing sent";
    // 12.5 is what the last row of the table above left set, so a refused value must not touch the
    // stored clock either.
    EXPECT_EQ(dev.timepixClockMHz(), 12.5) << "the clock is kept";

    r.board->clearCommands();
    EXPECT_EQ(dev.setAcqClocks(), 0);
    // Pairs of command number and value. Comparing the count first and then the order means that
    // an added, missing or swapped clock command fails the test.
    const std::vector<std::pair<int, uint32_t>> expected = {{16, 100}, {17, 1}, {7, 100}, {20, 10}, {21, 100}};
    ASSERT_EQ(r.commands().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.commands()[i].command, expected[i].first);
        EXPECT_EQ(r.commands()[i].value(), expected[i].second);
    }

    EXPECT_EQ(dev.setInterfaceDac(4, 1.0), 1);
    EXPECT_EQ(std::string(dev.lastError()), "Invalid interface DAC (4). Range is only 0-3.");
    // A negative value returns 0 even for index 9, while index 4 with a positive value is refused
    // with a message.
    EXPECT_EQ(dev.setInterfaceDac(9, -1.0), 0);
    EXPECT_EQ(dev.setInterfaceDac(3, 1.0), 0);
    EXPECT_EQ(dev.adcCount(), 16u);
}

TEST(BrennorMpx2, DacsGoToEachModuleWithTheSelectionOnItsChip)
{
    Rig& r = main();
    Mpx2Dev& dev = *r.dev;
    // The values run from 10 to 65 without a repeat, so a DAC that lands on the wrong chip or in
    // the wrong place changes the stream.
    std::vector<uint16_t> dacs(4 * 14);
    for (size_t i = 0; i < dacs.size(); ++i)
        dacs[i] = uint16_t(10 + i);
    r.board->clearCommands();
    // Chip 3 counts over the whole device. With two chips per module it is the second chip of
    // module 1, so the selection has to reach that module as chip 1 and must not reach module 0.
    ASSERT_EQ(dev.setMpx2Dacs(dacs.data(), uint32_t(dacs.size()), -1, 3, 5, 1, 0), 0);
    // Module 0 without selection, module 1 with the sense on its second chip.
    std::vector<uint8_t> m0(2 * 33, 0xFF), m1(2 * 33, 0xFF);
    dacsToStreamMPX2(dacs.data(), m0.data(), 2, true, -1, 0, 0, 0);
    // Module 1 starts at value 28, after the 2 * 14 DACs of module 0.
    dacsToStreamMPX2(dacs.data() + 28, m1.data(), 2, true, 1, 5, 1, 0);
    std::vector<std::vector<uint8_t>> blocks;
    // Keeps the packets with flag bit 0 set, which carry the streams compared below. Their order
    // is flush and stream for module 0, then flush and stream for module 1.
    for (const Packet& p : r.commands(1, 0))
        if (p.flags & 1)
            blocks.push_back(p.block);
    ASSERT_EQ(blocks.size(), 4u) << "a flush and the stream for each module";
    EXPECT_EQ(blocks[0], std::vector<uint8_t>(66, 0xFF));
    EXPECT_EQ(blocks[1], m0);
    EXPECT_EQ(blocks[3], m1);
    EXPECT_EQ(r.commands(1, 0)[0].flags, 7);
    EXPECT_EQ(std::vector<uint16_t>(dev.dacBackup().data, dev.dacBackup().data + dev.dacBackup().size), dacs);

    r.board->clearCommands();
    // 55 is one short of 4 * 14 = 56. A count that does not match is refused as a whole, so no
    // chip gets part of a set.
    EXPECT_EQ(dev.setMpx2Dacs(dacs.data(), 55, -1, 0, 0, 0, 0), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(contains(dev.lastError(), "55")) << dev.lastError();
    EXPECT_EQ(dev.setDacs(nullptr, 56, -1), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(r.commands().empty());
}

TEST(BrennorMpx2, BiasOnTheBoardDacAndSensedThroughTheAdc)
{
    Rig& r = main();
    Mpx2Dev& dev = *r.dev;
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        r.board->biasCodes.clear();
    }
    EXPECT_EQ(dev.setBias(100), 0);
    EXPECT_EQ(dev.setBias(300), 0) << "clamped to the maximum";
    EXPECT_EQ(dev.setBias(-5), 0);
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        // The code falls as the bias rises. 0 V is 255, 100 V is 114 steps lower at 141, and 200 V
        // is 228 steps lower at 27. The request for 300 ends at the 200 V code, and -5 ends at the
        // minimum, 255.
        EXPECT_EQ(r.board->biasCodes, std::vector<uint8_t>({141, 27, 255}));
    }
    // A copy, taken because the next line changes the live parameters through the returned
    // reference. The board is shared, so they are put back right after the check.
    IBBiasParams saved = dev.biasParameters();
    dev.biasParameters().biasCoeff = 0;
    EXPECT_EQ(dev.setBias(50), -1) << "no coefficient and no calibration: no bias range";
    dev.biasParameters() = saved;

    r.board->clearCommands();
    // A raw reading is turned into volts as raw * 5 / 4096, so 2047 gives about 2.499.
    EXPECT_NEAR(dev.adcValue(15), 2047 * 5.0 / 4096, 1e-12);
    std::vector<std::vector<uint8_t>> sent;
    for (const Packet& p : r.commands(4, 0))
        sent.push_back(p.block);
    EXPECT_EQ(sent, std::vector<std::vector<uint8_t>>({{0x1F, 0xC0}, {0x17, 0xC0}, {0x17, 0xC0}}));
    double analog = 0;
    EXPECT_EQ(dev.analogValue(3, &analog), 0);
    EXPECT_NEAR(analog, 1234 * 5.0 / 4096, 1e-12);

    // The current starts at 7 so that the 0 expected below has to be written by the call; this
    // board senses no current through its ADC.
    double volts = 0, current = 7;
    EXPECT_EQ(dev.biasVoltageCurrentSense(&volts, &current), 0);
    // Worked through, raw 3000 is about 3.662 V. Less the 2.5 V offset that is 1.162, and times
    // 2.0 and 100 / 1.3 about 178.8 V.
    EXPECT_NEAR(volts, 2.0 * (3000 * 5.0 / 4096 - 2.5) * 100 / 1.3, 1e-9);
    EXPECT_EQ(current, 0.0);

    ftdisim::Faults f;
    // A reading takes three transfers of two bytes. With one reply lost 4 of 6 bytes arrive, and
    // the caller's variable has to keep its 99.
    f.dropReplies = 1;
    r.faults(f);
    uint16_t reading = 99;
    EXPECT_EQ(dev.getADC(15, &reading, true), -1);
    EXPECT_EQ(std::string(dev.lastError()), "Reading ADC failed - not enough data received (4 < 6)");
    EXPECT_EQ(reading, 99);
    r.faults(ftdisim::Faults());
}

TEST(BrennorMpx2, MatrixWrittenAndReadInBothReadouts)
{
    Rig& r = main();
    Mpx2Dev& dev = *r.dev;
    const std::vector<uint16_t> values = pattern(4 * 65536, 1);
    r.board->clearCommands();
    ASSERT_EQ(dev.writeMatrix(values.data(), values.size(), false), 0);
    std::vector<size_t> sizes;
    for (const Packet& p : r.commands(1, 0))
        sizes.push_back(p.block.size());
    // One block per module, holding the streams of its two chips at 114721 bytes each.
    EXPECT_EQ(sizes, std::vector<size_t>({2 * 114721, 2 * 114721}));

    std::vector<uint16_t> back(4 * 65536, 1);
    dev.setReadParallel(true);
    r.board->clearCommands();
    ASSERT_EQ(dev.readMatrix(back.data(), back.size(), false), 0) << dev.lastError();
    EXPECT_EQ(back, values);
    ASSERT_EQ(r.commands(1, 5).size(), 1u);
    // The full reply is 4 * 114721 - 4 + 9 = 458889 bytes, the length that the short-read message
    // in a later test names too. The command carries 10 less, 458879.
    EXPECT_EQ(r.commands(1, 5)[0].value(), 4u * 114721 - 4 + 9 - 10);
    // 917768 is 114721 * 8, the bits of one chip, so the clock count covers the two chips of a
    // module. It is the same in the parallel readout, where both modules shift at once.
    EXPECT_EQ(r.commands(1, 4)[0].value(), 2u * 917768 - 2);
    EXPECT_EQ(r.commands(1, 2)[0].d[3], 3) << "both present modules at once";

    dev.setReadParallel(false);
    r.board->clearCommands();
    // Overwrites the frame of the parallel readout; without this, a serial readout that stored
    // nothing would still compare equal.
    std::fill(back.begin(), back.end(), 1);
    ASSERT_EQ(dev.readMatrix(back.data(), back.size(), false), 0) << dev.lastError();
    EXPECT_EQ(back, values);
    ASSERT_EQ(r.commands(1, 5).size(), 2u);
    EXPECT_EQ(r.commands(1, 5)[1].value(), 2u * 114721 - 3);
    EXPECT_EQ(r.commands(1, 4)[1].value(), 2u * 917768 - 2);

    // Counts go out as counter codes and come back as counts.
    std::vector<uint16_t> counts(4 * 65536);
    // Covers the counts from 0 to 10999 and repeats them over the four chips, so writing has to
    // encode and reading has to decode with the same table.
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = uint16_t(i % 11000);
    ASSERT_EQ(dev.writeMatrix(counts.data(), counts.size(), true), 0);
    ASSERT_EQ(dev.readMatrix(back.data(), back.size(), true), 0);
    EXPECT_EQ(back, counts);

    // A Timepix pixel configuration of zeros is the value 0x2000 in every pixel.
    std::vector<uint8_t> cfg(4 * 65536, 0);
    ASSERT_EQ(dev.setPixelCfg(cfg.data(), cfg.size()), 0);
    ASSERT_EQ(dev.readMatrix(back.data(), back.size(), false), 0);
    EXPECT_EQ(back, std::vector<uint16_t>(4 * 65536, 0x2000));
    // The backup holds the configured value as well, so a recovery after setPixelCfg sends the
    // configuration again and not the matrix before it.
    EXPECT_EQ(dev.matrixBackup().data[5], 0x2000);

    r.board->clearCommands();
    EXPECT_EQ(dev.eraseMatrix(), 0);
    EXPECT_EQ(r.commands(1, 4).size(), 2u) << "a serial read of each module";
    // The tests after this one start with the parallel readout and rely on this line.
    dev.setReadParallel(true);
}

TEST(BrennorMpx2, MatrixSizesAreCheckedBeforeAnythingIsSent)
{
    Rig& r = main();
    Mpx2Dev& dev = *r.dev;
    // A copy and not a reference, since the point is to see afterwards that the refused calls left
    // the backup as it was. A changed backup would go to the chips at the next recovery.
    const std::vector<uint16_t> keep(dev.matrixBackup().data, dev.matrixBackup().data + dev.matrixBackup().size);
    std::vector<uint16_t> small(3 * 65536, 5);
    r.board->clearCommands();
    EXPECT_EQ(dev.writeMatrix(small.data(), small.size(), false), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(contains(dev.lastError(), "196608") && contains(dev.lastError(), "262144")) << dev.lastError();
    // The codes differ between the calls: a matrix too small gives 1 in readMatrix but
    // ZV_ERR_INVALID_ARG in writeMatrix and getConvertedMatrix, while getConvertedMatrix answers a
    // null matrix with 1. Callers should test for non-zero, not for one certain value.
    EXPECT_EQ(dev.readMatrix(small.data(), small.size(), false), 1);
    EXPECT_EQ(std::string(dev.lastError()), "Invalid size for matrix (196608 < 262144)");
    EXPECT_EQ(dev.setPixelCfg(nullptr, 10), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dev.getConvertedMatrix(nullptr, 0, false, false), 1);
    EXPECT_EQ(std::string(dev.lastError()), "Read matrix: matrix cannot be NULL.");
    EXPECT_EQ(dev.getConvertedMatrix(small.data(), small.size(), false, false), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(r.commands().empty());
    EXPECT_EQ(std::vector<uint16_t>(dev.matrixBackup().data, dev.matrixBackup().data + dev.matrixBackup().size), keep);
    EXPECT_EQ(dev.enableDataCompression(true), ZV_ERR_NOT_SUPPORTED);
}

TEST(BrennorMpx2, ShortFailedAndSurplusReadsAndAFailedModuleSwitch)
{
    Rig& r = main();
    Mpx2Dev& dev = *r.dev;
    const std::vector<uint16_t> values = pattern(4 * 65536, 2);
    ASSERT_EQ(dev.writeMatrix(values.data(), values.size(), false), 0);
    std::vector<uint16_t> back(values.size());

    ftdisim::Faults f;
    // The whole reply of the parallel readout is lost, so 0 of 458889 bytes arrive. That is a
    // short read and returns -1, unlike the link error below, which returns 1.
    f.dropReplies = 1;
    r.faults(f);
    EXPECT_EQ(dev.readMatrix(back.data(), back.size(), false), -1);
    EXPECT_EQ(std::string(dev.lastError()), "Reading matrix failed - not enough data received (0 < 458889)");

    f = ftdisim::Faults();
    f.readError = -11;
    f.readErrorCount = 1;
    r.faults(f);
    EXPECT_EQ(dev.readMatrix(back.data(), back.size(), false), 1);
    EXPECT_TRUE(contains(dev.lastError(), "Reading matrix failed -11 (")) << dev.lastError();
    r.faults(ftdisim::Faults());
    // Throws away what the failed read left waiting in the chip; the next readout would take it
    // for the start of its own data.
    r.chip->clearReplies();

    // Surplus after a serial module read is reported and drained; the data still count.
    dev.setReadParallel(false);
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        // The board sends 40 bytes more than the readout asked for. The call still returns 0, so a
        // message in lastError does not by itself mean that the frame is bad.
        r.board->readoutSurplus = 40;
    }
    EXPECT_EQ(dev.readMatrix(back.data(), back.size(), false), 0);
    EXPECT_EQ(std::string(dev.lastError()), "Reading more data");
    EXPECT_EQ(back, values);
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        r.board->readoutSurplus = 0;
    }
    EXPECT_EQ(dev.readMatrix(back.data(), back.size(), false), 0) << "nothing stale is left";
    EXPECT_EQ(back, values);

    // Another board's packet just before the readout shifts it: a failure, never a frame. So
    // does one behind a readout that ended cleanly (both readouts).
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "serial");
        dev.setReadParallel(parallel);
        for (const bool before : {true, false}) {
            f = ftdisim::Faults();
            // Exactly one of the two faults is active: a foreign packet ahead of the readout, or a
            // repeated one behind it. Each has its own message, so the test can tell which check
            // caught it.
            f.foreignReplies = before ? 1 : 0;
            f.duplicateReplies = before ? 0 : 1;
            r.faults(f);
            EXPECT_NE(dev.readMatrix(back.data(), back.size(), false), 0) << (before ? "before" : "behind");
            EXPECT_TRUE(contains(dev.lastError(), before ? "A packet that no command asked for came before the readout"
                                                         : "Matrix followed by bytes that no command asked for"))
                << dev.lastError();
            r.faults(ftdisim::Faults());
            // No clearReplies here, unlike after the link error above: the failed readout itself
            // has to leave nothing behind that could shift this one.
            EXPECT_EQ(dev.readMatrix(back.data(), back.size(), false), 0) << dev.lastError();
            EXPECT_EQ(back, values);
        }
    }
    dev.setReadParallel(true);

    // The module switch fails: the write ends with its code and nothing lands anywhere.
    f = ftdisim::Faults();
    f.writeError = -4;
    // One failing write is enough, because the switch to module 0 is the first thing writeMatrix
    // sends.
    f.writeErrorCount = 1;
    r.faults(f);
    r.board->clearCommands();
    const std::vector<uint16_t> other = pattern(4 * 65536, 3);
    EXPECT_EQ(dev.writeMatrix(other.data(), other.size(), false), -4);
    EXPECT_TRUE(contains(dev.lastError(), "Cannot switch to module #0")) << dev.lastError();
    EXPECT_TRUE(r.commands(1, 0).empty());
    r.faults(ftdisim::Faults());
}

TEST(BrennorMpx2, RawDataPassThrough)
{
    Rig& r = main();
    Mpx2Dev& dev = *r.dev;
    uint8_t cmd[6] = {3, 2, 0, 0, 0, 9};
    r.board->clearCommands();
    // Type 0 needs all six bytes and type 1 at least the two leading ones, so five and one are
    // just too short.
    EXPECT_EQ(dev.sendRawData(cmd, 5, 0, 0, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dev.sendRawData(cmd, 1, 1, 0, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dev.sendRawData(nullptr, 6, 0, 0, 0), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(r.commands().empty());
    // Of the flags 0x102 the packet carries 2, the low byte. The last four bytes of the command
    // form the value, 9.
    EXPECT_EQ(dev.sendRawData(cmd, 6, 0, 0x102, 0), 0);
    // The same six bytes sent as type 1: the first two stay the header and the other four become
    // the data block.
    EXPECT_EQ(dev.sendRawData(cmd, 6, 1, 0, 0), 0);
    EXPECT_EQ(dev.sendRawData(cmd, 6, 7, 0, 0), -1);
    const auto sent = r.commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].flags, 2);
    EXPECT_EQ(sent[0].value(), 9u);
    EXPECT_EQ(sent[1].block, std::vector<uint8_t>({0, 0, 0, 9}));
    r.chip->reply(std::vector<uint8_t>{1, 2, 3});
    uint8_t in[8] = {};
    // Eight bytes are asked for and three are waiting. The call returns the number it got, so a
    // short answer is no error here.
    EXPECT_EQ(dev.receiveRawData(in, 8, 0, 0, 0), 3);
    EXPECT_EQ(dev.receiveRawData(in, 8, 1, 0, 0), -1);
    EXPECT_EQ(dev.receiveRawData(nullptr, 8, 0, 0, 0), ZV_ERR_INVALID_ARG);
}

TEST(BrennorMpx2, RecoveryReplaysDacsAndMatrix)
{
    Rig& r = main();
    Mpx2Dev& dev = *r.dev;
    const std::vector<uint16_t> values = pattern(4 * 65536, 4);
    ASSERT_EQ(dev.writeMatrix(values.data(), values.size(), false), 0);
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        // Clears the simulated pixels behind the device's back, so the frame read later can come
        // from nowhere but the backup.
        for (auto& module : r.board->modules)
            for (auto& chip : module.chips)
                std::fill(chip.pixels.begin(), chip.pixels.end(), 0);
    }
    r.board->clearCommands();
    EXPECT_EQ(dev.recoverDevice(), 0) << dev.lastError();
    std::vector<uint16_t> back(values.size());
    ASSERT_EQ(dev.readMatrix(back.data(), back.size(), false), 0);
    EXPECT_EQ(back, values) << "the matrix backup went to the chips again";
    // The list still starts at the recovery, since it was cleared just before; the first entry is
    // therefore the first pin command that recovery sends, whatever the readout added later.
    EXPECT_EQ(r.commands(1, 1)[0].value(), 0x9ADu) << "default pins first";
    EXPECT_FALSE(r.commands(5, 19).empty()) << "the Timepix clock again";
}

TEST(BrennorMpx2, IncompatibleFirmwareAndSilentModules)
{
    Rig& r = odd();
    // Wrong firmware and a board without modules are reported but do not fail bring-up. Callers
    // have to look at chipCount, not just at the result or isConnected.
    ASSERT_EQ(r.initResult, 0);
    EXPECT_TRUE(r.dev->isConnected()) << "still up";
    EXPECT_EQ(r.dev->chipCount(), 0);
    EXPECT_FALSE(r.dev->hasCpu());
    EXPECT_EQ(std::string(r.dev->lastError()), "No modules detected.");
    ASSERT_EQ(r.core.guiObj.boxes.size(), 1u);
    EXPECT_EQ(r.core.guiObj.boxes[0], "Brennor Firmware|The Brennor device has incompatible firmware: Firmware 1.6 TLA "
                                      "(01.01.2015).\nPlease use Firmware 1.7 TLA (18.10.2016).|3");
    const std::string log = r.log();
    EXPECT_TRUE(contains(log, "[MSG]: Firmware 1.6 TLA (01.01.2015)")) << log;
    EXPECT_TRUE(contains(log, "Incompatible firmware (Firmware 1.6 TLA (01.01.2015)). Correct firmware is: Firmware "
                              "1.7 TLA (18.10.2016)"))
        << log;
    EXPECT_TRUE(contains(log, "CPU is not present on IB or invalid version of CPU !")) << log;
    EXPECT_TRUE(contains(log, "No parameters in IB Flash.")) << log;
    EXPECT_EQ(r.dev->parameters()->count(), 10u) << "the fixed parameters only";
    // Without a CPU there is nothing to ask, so the status is OK even though the board has no
    // chips.
    EXPECT_EQ(r.dev->deviceStatus(), ZV_DEVSTATUS_OK);
    std::vector<uint16_t> m(65536);
    EXPECT_EQ(r.dev->writeMatrix(m.data(), m.size(), false), 1);
    EXPECT_EQ(std::string(r.dev->lastError()), "Device not connected or no chip");
    // The null pointer and zero count give 1 here, the code for a board without chips; that state
    // is looked at before the arguments are.
    EXPECT_EQ(r.dev->setMpx2Dacs(nullptr, 0, -1, 0, 0, 0, 0), 1);
    EXPECT_EQ(r.dev->eraseMatrix(), 1);
}

TEST(BrennorMpx2, ShortReadBackLeavesTheBoardWithoutChips)
{
    Rig& r = shortReadBack();
    ASSERT_EQ(r.initResult, 0);
    EXPECT_TRUE(r.dev->isConnected());
    // Both counted chips are given up when the IDs cannot be read, although moduleChipCount still
    // shows one for module 3. The message "(0 = 2)" says the same: no ID for two chips.
    EXPECT_EQ(r.dev->chipCount(), 0);
    EXPECT_TRUE(r.dev->chipIDs().empty());
    EXPECT_EQ(r.dev->moduleState(3), 1) << "forced present by the settings; its chip counted";
    EXPECT_EQ(r.dev->moduleChipCount(3), 1);
    EXPECT_EQ(r.dev->moduleState(4), 0) << "absent by the settings although it answers";
    EXPECT_TRUE(contains(r.log(), "Active modules: 0 3 \n")) << r.log();
    EXPECT_FALSE(r.dev->readParallel());
    EXPECT_EQ(std::string(r.dev->lastError()), "Invalid Chip IDs count (0 = 2)");
    EXPECT_TRUE(contains(r.log(), "Cannot not set DACs (received 28 of 33 bytes)")) << r.log();
}

TEST(BrennorMpx2, StatusFromTheCpuWithTheOverTemperatureLatch)
{
    Rig& r = shortReadBack();
    Mpx2Dev& dev = *r.dev;
    // Changes status and text under one lock, so the device cannot read the new status with the
    // old text.
    auto setStatus = [&](uint8_t s) {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        r.board->cpu.status = s;
        r.board->cpu.statusText = "Hot";
    };
    EXPECT_EQ(dev.deviceStatus(), ZV_DEVSTATUS_OK);
    setStatus(1);
    EXPECT_EQ(dev.deviceStatus(), ZV_DEVSTATUS_WARNING);
    EXPECT_STREQ(dev.deviceStatusText(), "Hot");
    setStatus(2);
    EXPECT_EQ(dev.deviceStatus(), ZV_DEVSTATUS_ERROR);
    EXPECT_EQ(std::string(dev.lastError()), "Device error: Hot\n");
    EXPECT_FALSE(dev.overTemperatureReported());
    // Status 4 is the over-temperature one. It sets a latch that outlives the status itself: after
    // it setBias is refused with 1, which the steps below rely on.
    setStatus(4);
    EXPECT_EQ(dev.deviceStatus(), ZV_DEVSTATUS_ERROR);
    EXPECT_TRUE(contains(dev.lastError(), "Maximal allowed temperature exceeded !")) << dev.lastError();
    setStatus(2);
    dev.setBias(0); // any message would replace the last error, so mark it
    const std::string marked = dev.lastError();
    EXPECT_EQ(marked, "Device allowed temperature exceeded, chips turned off.");
    // The status is 2 again, which earlier wrote "Device error: Hot". With the latch set the error
    // is still returned, but lastError stays untouched.
    EXPECT_EQ(dev.deviceStatus(), ZV_DEVSTATUS_ERROR);
    EXPECT_EQ(std::string(dev.lastError()), marked) << "the over-temperature message comes once";
    EXPECT_TRUE(contains(r.log(), "Device error. Dumping values:")) << r.log();
    EXPECT_EQ(dev.setBias(10), 1);
    setStatus(0);
    EXPECT_EQ(dev.deviceStatus(), ZV_DEVSTATUS_OK);

    // A CPU that does not answer is no CPU that is fine.
    ftdisim::Faults f;
    f.stalled = true;
    r.faults(f);
    EXPECT_EQ(dev.deviceStatus(), ZV_DEVSTATUS_ERROR);
    EXPECT_TRUE(contains(dev.lastError(), "Cannot read the device status")) << dev.lastError();
    r.faults(ftdisim::Faults());
    // The stalled request may have left a reply behind, which would answer the next status
    // question in its place.
    r.chip->clearReplies();
    EXPECT_EQ(dev.deviceStatus(), ZV_DEVSTATUS_OK);
}

TEST(BrennorMpx2, RecoveryGivesUpWhenTheBoardCannotBeReopenedAndClosingEndsIt)
{
    Rig& r = shortReadBack();
    Mpx2Dev& dev = *r.dev;
    // The chip is not plugged in again and the device is closed at the end, so this has to stay
    // the last test that uses this board; GoogleTest runs the tests of a suite in the order they
    // are written.
    ftdisim::unplug(r.chip);
    EXPECT_EQ(dev.recoverDevice(), -1);
    EXPECT_EQ(std::string(dev.lastError()), "Could not recover device");
    const std::string log = r.log();
    size_t failures = 0;
    // Counts the log lines by searching on from one character past the last hit. Five failed
    // attempts are expected before recovery gives up with -1.
    for (size_t at = log.find("Cannot reconnect device"); at != std::string::npos;
         at = log.find("Cannot reconnect device", at + 1))
        ++failures;
    EXPECT_EQ(failures, 5u) << log;

    EXPECT_EQ(dev.closeDevice(), 0);
    EXPECT_FALSE(dev.isConnected());
    // Name and parameter list stay available after closing, so a caller may still ask for them,
    // while calls that need the board return 1.
    EXPECT_STREQ(dev.deviceName(), "Brennor Brennor TLWA X: 0303 A");
    EXPECT_NE(dev.parameters(), nullptr);
    EXPECT_EQ(dev.setBias(1), 1);
    EXPECT_EQ(dev.eraseMatrix(), 1);
    EXPECT_EQ(std::string(dev.lastError()), "Device not connected or no chip");
    EXPECT_EQ(dev.deviceStatus(), ZV_DEVSTATUS_OK) << "no CPU after closing";
}

TEST(BrennorMpx2, OpenFailureAndSerialTexts)
{
    brennortest::Core core;
    auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Brennor Brennor TLWA X: 0404 A");
    ftdisim::Faults f;
    f.openError = -3;
    chip->setFaults(f);
    ftdisim::plug(chip);
    Mpx2Dev dev("Brennor Brennor TLWA X: 0404 A", &core, core.dir.c_str(), "", "A", false);
    EXPECT_EQ(dev.initDevice(), -1);
    EXPECT_FALSE(dev.isConnected());
    EXPECT_TRUE(contains(dev.lastError(), "Cannot open device Brennor Brennor TLWA X: 0404 A, error=-1 ("))
        << dev.lastError();
    // The bus is shared with the other boards of this program, so the failing chip is taken off
    // again.
    ftdisim::unplug(chip);

    // The serial is what follows "X: ". "0123 A" loses its last two characters, the blank and the
    // channel letter; "0042 AB" also loses two and so keeps its blank, while "0123" and "12" stay
    // whole. Without such a text, or with nothing behind the colon, it is empty.
    struct Case {
        const char* name;
        const char* serial;
    } cases[] = {{"Model X: 0123 A", "0123"}, {"Model X: 0123", "0123"}, {"Model X", ""},
                 {"X: 12", "12"},            {"X: 0042 AB", "0042 "},  {":", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(Mpx2Dev::getDevSerNum(c.name), c.serial) << c.name;
    Mpx2Dev noSerial("Model X", &core, core.dir.c_str(), "", "C", false);
    zv::_DevInfo info{};
    noSerial.devInfo(&info);
    // Without a serial in the name the number falls back to 1. The 14 DACs per chip are known
    // before bring-up, the chips are not.
    EXPECT_EQ(info.serial, 1);
    EXPECT_EQ(noSerial.dacCount(), 14);
    EXPECT_EQ(noSerial.chipCount(), 0);
}

TEST(BrennorMpx2, BiasThroughTheBoardCpu)
{
    Rig& r = cpuBias();
    ASSERT_EQ(r.initResult, 0);
    Mpx2Dev& dev = *r.dev;
    EXPECT_TRUE(dev.biasInCpu());
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        // Bring-up may have set a bias already; clearing both lists leaves just what the next call
        // sends.
        r.board->cpu.setRequests.clear();
        r.board->biasCodes.clear();
    }
    EXPECT_EQ(dev.setBias(-50), 0);
    {
        std::lock_guard<std::recursive_mutex> hold(r.board->lock());
        // The last four bytes are 50.0 as a 32-bit float, 0x42480000. The sign of -50 is dropped
        // on the way out, yet the sensed voltage below comes back negative.
        EXPECT_EQ(r.board->cpu.setRequests, std::vector<std::vector<uint8_t>>({{0x80, 0x03, 0x42, 0x48, 0x00, 0x00}}))
            << "the magnitude, as Set Value of *BiasSet";
        EXPECT_TRUE(r.board->biasCodes.empty()) << "the board DAC is left alone";
    }
    double volts = 0, current = 0;
    EXPECT_EQ(dev.biasVoltageCurrentSense(&volts, &current), 0);
    EXPECT_EQ(volts, -48.5);
    EXPECT_EQ(current, 0.75);
}

TEST(BrennorMpx2, LateCorruptAndLostRepliesThenRecovery)
{
    Rig& r = main();
    Mpx2Dev& dev = *r.dev;
    const std::vector<uint16_t> values = pattern(4 * 65536, 5);
    ASSERT_EQ(dev.writeMatrix(values.data(), values.size(), false), 0);
    std::vector<uint16_t> back(values.size());

    // A reply that starts late but within the time-out is read whole.
    ftdisim::Faults f;
    // Together with the 900 ms further down this brackets the time-out: it has to be longer than
    // 250 ms and shorter than 900 ms.
    f.replyDelayMs = 250;
    r.faults(f);
    EXPECT_EQ(dev.readMatrix(back.data(), back.size(), false), 0) << dev.lastError();
    EXPECT_EQ(back, values);

    // A corrupt start byte of the end packet alone is no sign of surplus: the data count.
    f = ftdisim::Faults();
    // The offset works out as 458880, the first byte behind the matrix data and the start of the
    // nine bytes that end the reply. The pixels themselves are not touched.
    f.corruptOffset = long(4 * 114721 - 4 + 9 - 9);
    f.corruptMask = 0xFF;
    r.faults(f);
    EXPECT_EQ(dev.readMatrix(back.data(), back.size(), false), 0) << dev.lastError();
    EXPECT_EQ(back, values);

    // Too late: the read fails, and recovery drains what comes after and replays the board.
    f = ftdisim::Faults();
    f.replyDelayMs = 900;
    r.faults(f);
    EXPECT_EQ(dev.readMatrix(back.data(), back.size(), false), -1);
    // The fault ends before recovery starts, but the reply of the failed read can still arrive.
    // Nothing is cleared by hand, so draining it is up to recoverDevice.
    r.faults(ftdisim::Faults());
    EXPECT_EQ(dev.recoverDevice(), 0) << dev.lastError();
    ASSERT_EQ(dev.readMatrix(back.data(), back.size(), false), 0) << dev.lastError();
    EXPECT_EQ(back, values);
}

TEST(BrennorMpx2, DisconnectedBoardFailsItsReadsUntilRecovered)
{
    Rig& r = main();
    Mpx2Dev& dev = *r.dev;
    std::vector<uint16_t> back(4 * 65536);
    ftdisim::unplug(r.chip);
    EXPECT_NE(dev.readMatrix(back.data(), back.size(), false), 0);
    EXPECT_FALSE(std::string(dev.lastError()).empty());
    // Plugging the chip in again is not enough, as the device still holds its old connection.
    // recoverDevice opens it anew, which the check of isOpen confirms.
    ftdisim::plug(r.chip);
    EXPECT_EQ(dev.recoverDevice(), 0) << dev.lastError();
    EXPECT_TRUE(r.chip->isOpen()) << "opened again";
    EXPECT_EQ(dev.readMatrix(back.data(), back.size(), false), 0) << dev.lastError();
    // Compared with the backup and not with a fixed frame, because the content is whatever the
    // tests before this one wrote last.
    EXPECT_EQ(back, std::vector<uint16_t>(dev.matrixBackup().data, dev.matrixBackup().data + back.size()));
}
