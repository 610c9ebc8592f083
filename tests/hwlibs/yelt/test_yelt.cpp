// The Yelt library over a simulated unit behind the FTDI chip simulator: a tube controller
// and a bias source answering the text protocol with replies that end at ")", the monitor
// thread, switching and set points, and the faults of the links.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include "ftdisim.h"
#include "textinstrument.h"
#include "yelt.h"

using namespace HwYelt;
using instrsim::EventLog;
using instrsim::TestCore;
using instrsim::TextInstrument;

namespace {

// Runs the library against simulated chips for a tube and a bias source and compares its return
// values, events and log with the commands that arrived. A chip passes a command to a
// TextInstrument, which looks up the reply in a UnitModel; the tests change that table to provoke
// refusals, silence or other limits. The tube's monitor thread polls while the device is open, so
// the table is locked, poll results are awaited with eventually(), and setCommands() leaves the
// polls out. Chips plugged after openLib() are picked up by refreshDevices().
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The commands that change the tube or the source (the monitor's polls and the range
// queries left out).
std::vector<std::string> setCommands(TextInstrument& instrument)
{
    std::vector<std::string> sent;
    // rfind() with position 0 can match at the start only, so this is a test for a prefix. Print
    // queries are not left out; tests clear the start-up commands before they look here.
    for (const std::string& c : instrument.commands())
        if (c.rfind("get", 0) != 0)
            sent.push_back(c);
    return sent;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The unit's replies by command; set commands answer "(0)".
struct UnitModel {
    // Guards the replies: a test rewrites them through set() while the monitor's polls read them
    // through answer().
    std::mutex mutex;
    // The key is the whole command with its arguments, so setHV(-200) can be refused while
    // setHV(-100) still gets the default answer.
    std::map<std::string, std::string> replies;
    std::string answer(const std::string& command)
    {
        std::lock_guard<std::mutex> hold(mutex);
        auto it = replies.find(command);
        if (it != replies.end())
            return it->second;
        // For commands not in the table: setkV(35) or HVOscil(3,100) is acknowledged, while an
        // unlisted get or print query falls through to the empty answer.
        if (command.find('(') != std::string::npos && command.rfind("get", 0) != 0 && command.rfind("print", 0) != 0)
            return "(0)";
        return std::string();
    }
    void set(const std::string& command, const std::string& reply)
    {
        std::lock_guard<std::mutex> hold(mutex);
        replies[command] = reply;
    }
};

class YeltTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ftdisim::reset();
        // Numbers in the replies are hexadecimal and the last field is a status, 0 when all is
        // well. 0A;05;32;C8 stands for 10 kV, 5 uA, 50 kV and 200 uA, the lower limits before the
        // upper ones; 23;64 is 35 kV and 100 uA.
        tube.replies = {{"getMinMaxkVuA()", "(0A;05;32;C8;0)"}, {"printFW()", "(1.07;0)"},
                        {"printDevID()", "(Yelt XRC-50;0)"},     {"printShortCut()", "(YX50;0)"},
                        {"getStatus()", "(1;0)"},                {"getkVuA()", "(23;64;0)"}};
        // Voltages here are signed 16-bit numbers: FCE0 is 64736 - 65536 = -800 V and FE0C is -500
        // V. 01F4 is 500 nA, which currentSense() gives as 0.5.
        bias.replies = {{"printFW()", "(2.0;0)"}, {"getMinMaxV()", "(FCE0;0000;0)"}, {"getVnA()", "(FE0C;01F4;0)"}};
    }
    void TearDown() override
    {
        // The library goes first, so that no monitor thread is still polling when the simulator is
        // reset.
        if (lib)
            lib->close();
        lib.reset();
        ftdisim::reset();
    }

    // Tests that look at the commands pass a handler and get the instrument through it; without
    // one the chip answers just the same.
    std::shared_ptr<ftdisim::Chip> plug(const std::string& description, UnitModel& model,
                                        std::shared_ptr<TextInstrument>* handler = nullptr)
    {
        auto instrument = std::make_shared<TextInstrument>('\n');
        // The model is captured by reference, so it has to outlive the instrument. The fixture's
        // two models do.
        instrument->answer = [&model](const std::string& c) { return model.answer(c); };
        auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, description);
        chip->setHandler(instrument);
        ftdisim::plug(chip);
        if (handler)
            *handler = instrument;
        return chip;
    }
    void plugUnit()
    {
        // The number after the colon becomes the serial of the device, here 7 for both halves of
        // the unit.
        tubeChip = plug("Brennor Yelt XrayCtrl: 7", tube, &tubeSim);
        biasChip = plug("Brennor Yelt BiasSource: 7", bias, &biasSim);
    }
    // Returns void because ASSERT_EQ needs that. A failure ends this function but not the test
    // that called it, so the tests check the device pointers themselves.
    void openLib()
    {
        lib = std::make_unique<HwLib>();
        // Registered before open(), so an event raised during opening would be recorded too.
        lib->setLibEventFunc(&YeltTest::onLibEvent, this);
        ASSERT_EQ(lib->open(&core), 0);
    }
    static void onLibEvent(uint32_t event, long value, void* user)
    {
        auto* self = static_cast<YeltTest*>(user);
        std::lock_guard<std::mutex> hold(self->libEventsLock);
        // The event's value is the address of the device, carried in a long.
        self->libEvents.emplace_back(int(event), reinterpret_cast<zv::IHwDev*>(value));
    }
    std::vector<zv::IHwDev*> devices()
    {
        zv::PtrList<zv::IHwDev*> list;
        lib->deviceList(&list);
        return list.vect();
    }
    // Looks for the type and not a position, since either half of the unit can be absent. nullptr
    // means that the library offers no tube.
    XrayDev* tubeDev()
    {
        for (zv::IHwDev* d : devices())
            if (d->deviceType() == ZV_DEVTYPE_XRAY)
                return static_cast<XrayDev*>(static_cast<zv::IHwDevXray*>(d));
        return nullptr;
    }
    KilovoltDev* biasDev()
    {
        for (zv::IHwDev* d : devices())
            if (d->deviceType() == ZV_DEVTYPE_HVSOURCE)
                return static_cast<KilovoltDev*>(static_cast<zv::IHwDevKilovolt*>(d));
        return nullptr;
    }
    std::string libLog() { return instrsim::readFile(core.file("yelt.log")); }

    TestCore core;
    // Declared before the instruments and chips that refer to them, so they are destroyed later.
    UnitModel tube, bias;
    std::shared_ptr<TextInstrument> tubeSim, biasSim;
    std::shared_ptr<ftdisim::Chip> tubeChip, biasChip;
    std::unique_ptr<HwLib> lib;
    std::mutex libEventsLock;
    std::vector<std::pair<int, zv::IHwDev*>> libEvents;
};

TEST_F(YeltTest, UnitIsFoundAndIdentified)
{
    plugUnit();
    // Two chips that must not become devices. The first begins like the unit's names and is logged
    // as found, but names neither the tube nor the bias source; the second is merely listed in the
    // log.
    plug("Brennor Yeltx", tube);
    plug("Some other chip", tube);
    openLib();
    ASSERT_EQ(devices().size(), 2u);
    XrayDev* x = tubeDev();
    KilovoltDev* k = biasDev();
    ASSERT_NE(x, nullptr);
    ASSERT_NE(k, nullptr);
    zv::_DevInfo info{};
    x->devInfo(&info);
    EXPECT_EQ(info.serial, 7u);
    EXPECT_EQ(info.type, 9u);
    EXPECT_STREQ(info.name, "YX50");
    EXPECT_STREQ(x->deviceName(), "Yelt XRC-50");
    EXPECT_EQ(x->firmwareText(), "1.07");
    EXPECT_DOUBLE_EQ(x->minVoltage(), 10);
    EXPECT_DOUBLE_EQ(x->minCurrent(), 5);
    EXPECT_DOUBLE_EQ(x->maxVoltage(), 50);
    EXPECT_DOUBLE_EQ(x->maxCurrent(), 200);
    k->devInfo(&info);
    EXPECT_EQ(info.serial, 7u);
    EXPECT_EQ(info.type, 12u);
    EXPECT_STREQ(info.name, "Yelt HV");
    EXPECT_STREQ(k->deviceName(), "Yelt HV Src");
    EXPECT_EQ(k->firmwareText(), "2.0");
    EXPECT_DOUBLE_EQ(k->minVoltage(0), -800);
    EXPECT_DOUBLE_EQ(k->maxVoltage(0), 0);
    const std::string log = libLog();
    EXPECT_TRUE(contains(log, "Device  Found: Brennor Yeltx"));
    EXPECT_TRUE(contains(log, "FTDI Device: Some other chip"));
    EXPECT_FALSE(contains(log, "Device  Found: Some other chip"));
    // Without DebugLog the library log drops to messages after start-up.
    EXPECT_EQ(lib->log->logLevel, LL_MSG);
}

TEST_F(YeltTest, DebugLogKeepsDebugLines)
{
    // The setting is read in open(), so the file has to be there before openLib().
    instrsim::writeFile(core.file("yelt.ini"), "[Settings]\nDebugLog = true\n");
    plugUnit();
    openLib();
    EXPECT_EQ(lib->log->logLevel, LL_DBG);
    EXPECT_TRUE(contains(libLog(), "printShortCut()"));
}

TEST_F(YeltTest, TubeSwitchesAndSetsWithEvents)
{
    plugUnit();
    openLib();
    XrayDev* x = tubeDev();
    ASSERT_NE(x, nullptr);
    EventLog events;
    x->setEventFunc(&EventLog::callback, &events);
    // Drops the start-up traffic, whose print queries setCommands() would let through.
    tubeSim->clearCommands();
    EXPECT_EQ(x->setVoltage(35.7), 0);
    EXPECT_EQ(x->setCurrent(120.9), 0);
    EXPECT_EQ(x->turnXrayOn(), 0);
    EXPECT_TRUE(x->isXrayOn());
    EXPECT_EQ(x->status(), 2);
    EXPECT_EQ(x->turnXrayOff(), 0);
    EXPECT_FALSE(x->isXrayOn());
    EXPECT_EQ(x->status(), 0);
    // The tube is sent whole numbers, cut and not rounded: 35.7 goes out as setkV(35) and 120.9 as
    // setuA(120), while the getters keep the values asked for.
    EXPECT_DOUBLE_EQ(x->voltage(), 35.7);
    EXPECT_DOUBLE_EQ(x->current(), 120.9);
    // One event for each of the four calls, in their order. The numbers for on and off, 2 and 0,
    // are the ones status() gives.
    const std::vector<std::pair<int, std::string>> expected = {{4, "U"}, {5, "I"}, {2, "ON"}, {0, "OFF"}};
    EXPECT_EQ(events.events(), expected);
    EXPECT_EQ(setCommands(*tubeSim), (std::vector<std::string>{"setkV(35)", "setuA(120)", "hvEnable(1)", "hvEnable(0)"}));
}

TEST_F(YeltTest, TubeSetPointsOutsideItsLimitsAreNotSent)
{
    // The tube reports 10 to 50 kV and 5 to 200 uA.
    plugUnit();
    openLib();
    XrayDev* x = tubeDev();
    ASSERT_NE(x, nullptr);
    EventLog events;
    x->setEventFunc(&EventLog::callback, &events);
    struct Case {
        bool voltage;
        double value;
        const char* sent;    // null: refused
        const char* shown;   // the value as the refusal names it
    };
    // The limits apply to the value before it is cut to a whole number: 50.01 would go out as 50
    // and 200.5 as 200, both allowed, and yet they are refused.
    const Case cases[] = {
        {true, 10, "setkV(10)", nullptr},      {true, 50, "setkV(50)", nullptr},
        {true, 35.7, "setkV(35)", nullptr},    {true, 9.99, nullptr, "9.99"},
        {true, 50.01, nullptr, "50.01"},       {true, 1e6, nullptr, "1e+06"},
        {true, -5, nullptr, "-5"},             {true, 1e308, nullptr, "1e+308"},
        {true, kNaN, nullptr, "nan"},          {true, kInf, nullptr, "inf"},
        {true, -kInf, nullptr, "-inf"},        {false, 5, "setuA(5)", nullptr},
        {false, 200, "setuA(200)", nullptr},   {false, 120.9, "setuA(120)", nullptr},
        {false, 4.5, nullptr, "4.5"},          {false, 200.5, nullptr, "200.5"},
        {false, 1e6, nullptr, "1e+06"},        {false, kNaN, nullptr, "nan"},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.voltage ? "voltage " : "current ") + std::to_string(c.value);
        // Starts each case from the same state. The two set points send commands and raise events
        // themselves, so both lists are cleared after them. No case repeats 20 kV or 100 uA, so an
        // accepted value is a real change.
        ASSERT_EQ(x->setVoltage(20), 0);
        ASSERT_EQ(x->setCurrent(100), 0);
        tubeSim->clearCommands();
        events.clear();
        const int rc = c.voltage ? x->setVoltage(c.value) : x->setCurrent(c.value);
        if (c.sent) {
            EXPECT_EQ(rc, 0) << name;
            EXPECT_EQ(setCommands(*tubeSim), std::vector<std::string>{c.sent}) << name;
            EXPECT_DOUBLE_EQ(c.voltage ? x->voltage() : x->current(), c.value) << name;
            EXPECT_EQ(events.events().size(), 1u) << name;
            continue;
        }
        EXPECT_EQ(rc, ZV_ERR_INVALID_ARG) << name;
        EXPECT_TRUE(setCommands(*tubeSim).empty()) << name;
        EXPECT_DOUBLE_EQ(x->voltage(), 20) << name;
        EXPECT_DOUBLE_EQ(x->current(), 100) << name;
        EXPECT_TRUE(events.events().empty()) << name;
        const std::string error = x->lastError();
        // The blanks on both sides keep a value from matching inside another one, such as inf
        // inside -inf.
        EXPECT_TRUE(contains(error, std::string(" ") + c.shown + " ")) << name << ": " << error;
        EXPECT_TRUE(contains(error, c.voltage ? "10 to 50 kV" : "5 to 200 uA")) << name << ": " << error;
    }
    EXPECT_FALSE(x->isXrayOn());
}

TEST_F(YeltTest, FailedSendsChangeNothing)
{
    plugUnit();
    openLib();
    XrayDev* x = tubeDev();
    ASSERT_NE(x, nullptr);
    // Switched on and set to 20 kV first, so that the failing calls have a state to leave
    // unchanged. Events are recorded from after this point, so the list has to stay empty.
    ASSERT_EQ(x->turnXrayOn(), 0);
    ASSERT_EQ(x->setVoltage(20), 0);
    EventLog events;
    x->setEventFunc(&EventLog::callback, &events);
    ftdisim::Faults f;
    f.writeError = -4;
    // With -1 the fault stays for all the calls below. A count of 1 could be used up by a poll of
    // the monitor thread before the test's own command is sent.
    f.writeErrorCount = -1;
    tubeChip->setFaults(f);
    EXPECT_EQ(x->turnXrayOff(), -4);
    EXPECT_TRUE(x->isXrayOn());
    EXPECT_EQ(x->setVoltage(30), -4);
    EXPECT_EQ(x->setCurrent(30), -4);
    EXPECT_DOUBLE_EQ(x->voltage(), 20);
    EXPECT_EQ(x->turnXrayOn(), -4);
    EXPECT_TRUE(events.events().empty());
    EXPECT_TRUE(contains(x->lastError(), "Cannot send command: hvEnable(1)"));
}

TEST_F(YeltTest, MonitorFollowsTheTube)
{
    plugUnit();
    openLib();
    XrayDev* x = tubeDev();
    ASSERT_NE(x, nullptr);
    // The values arrive with a poll of the monitor thread, so they are awaited. Comparing with ==
    // is exact because the replies carry whole numbers, 0x23 and 0x64.
    EXPECT_TRUE(instrsim::eventually([&] { return x->voltageMonitor() == 35 && x->currentMonitor() == 100; }));
    EXPECT_TRUE(x->isInterlockOn());
    tube.set("getStatus()", "(0;0)");
    EXPECT_TRUE(instrsim::eventually([&] { return !x->isInterlockOn(); }));
    tube.set("getStatus()", "(1;0)");
    EXPECT_TRUE(instrsim::eventually([&] { return x->isInterlockOn(); }));

    // Direct polls report the failing step; the values keep their last good state.
    struct Case {
        const char* command;
        const char* reply;
        int code;
    };
    // -1 and -2 belong to getStatus(), -3 and -4 to getkVuA(): the first of each pair for a reply
    // that lacks a field or does not come, the second for a non-zero status. (24;65;1) would read
    // as 36 kV and 101 uA, but its status 1 keeps both from being stored.
    const Case cases[] = {{"getkVuA()", "(24;0)", -3},  {"getkVuA()", "(24;65;1)", -4}, {"getStatus()", "(0)", -1},
                          {"getStatus()", "(0;2)", -2}, {"getkVuA()", "", -3}};
    for (const Case& c : cases) {
        // Good replies and a direct poll bring back 35 kV and a closed interlock before each
        // fault, so that a change made by the previous case cannot hide.
        tube.set("getStatus()", "(1;0)");
        tube.set("getkVuA()", "(23;64;0)");
        ASSERT_EQ(x->getStatus(), 0);
        tube.set(c.command, c.reply);
        EXPECT_EQ(x->getStatus(), c.code) << c.command << " " << c.reply;
        EXPECT_DOUBLE_EQ(x->voltageMonitor(), 35) << c.reply;
        EXPECT_TRUE(x->isInterlockOn()) << c.reply;
    }
    // Replies that come in two parts are still whole.
    tube.set("getkVuA()", "(2A;6E;0)");
    // The reply has to be read up to its closing bracket and not just to the first pause. 2A;6E is
    // 42 and 110, so the earlier 35 and 100 cannot pass for it.
    tubeSim->splitMs = 40;
    EXPECT_EQ(x->getStatus(), 0);
    EXPECT_DOUBLE_EQ(x->voltageMonitor(), 42);
    EXPECT_DOUBLE_EQ(x->currentMonitor(), 110);
}

TEST_F(YeltTest, LinkLostDuringMonitoring)
{
    plugUnit();
    openLib();
    XrayDev* x = tubeDev();
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(instrsim::eventually([&] { return x->voltageMonitor() == 35; }));
    ASSERT_TRUE(x->monitorRunning());
    ftdisim::unplug(tubeChip);
    // Gives the monitor time to run into the lost link. There is nothing to wait for with
    // eventually(), because the values are expected to stay as they are.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_DOUBLE_EQ(x->voltageMonitor(), 35);
    EXPECT_TRUE(x->isInterlockOn());
    EXPECT_NE(x->turnXrayOn(), 0);
    EXPECT_FALSE(x->isXrayOn());
    // Closing has to end the monitor thread even with the chip gone; the time limit catches a
    // close that hangs on the dead link.
    const auto start = std::chrono::steady_clock::now();
    x->closeDevice();
    EXPECT_FALSE(x->monitorRunning());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(YeltTest, CloseWaitsForAPollInProgress)
{
    plugUnit();
    openLib();
    XrayDev* x = tubeDev();
    ASSERT_NE(x, nullptr);
    // The tube stops answering: each poll now waits for its reply.
    tube.set("getStatus()", "");
    tube.set("getkVuA()", "");
    // Cleared after both replies are gone, so the getStatus() awaited next is one that gets no
    // answer, and closeDevice() comes while that poll is still waiting.
    tubeSim->clearCommands();
    ASSERT_TRUE(tubeSim->waitFor([](const std::string& c) { return c == "getStatus()"; }));
    // The poll has to be over and the thread ended before the chip is closed, or the poll would go
    // on with a closed chip.
    EXPECT_EQ(x->closeDevice(), 0);
    EXPECT_FALSE(x->monitorRunning());
    EXPECT_FALSE(tubeChip->isOpen());
}

TEST_F(YeltTest, OpensAgainAfterClose)
{
    plugUnit();
    openLib();
    XrayDev* x = tubeDev();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->closeDevice(), 0);
    EXPECT_FALSE(x->monitorRunning());
    // The same object can be opened again: initDevice() starts the monitor that closeDevice()
    // ended.
    EXPECT_EQ(x->initDevice(), 0);
    EXPECT_TRUE(x->monitorRunning());
    // A second start while the monitor runs replaces it.
    EXPECT_EQ(x->initDevice(), 0);
    EXPECT_TRUE(x->monitorRunning());
    EXPECT_EQ(x->turnXrayOn(), 0);
    EXPECT_TRUE(tubeChip->isOpen());
}

TEST_F(YeltTest, RefreshAddsOnlyNewDevices)
{
    tubeChip = plug("Brennor Yelt XrayCtrl: 7", tube, &tubeSim);
    openLib();
    ASSERT_EQ(devices().size(), 1u);
    EXPECT_EQ(lib->refreshDevices(), 0);
    EXPECT_EQ(devices().size(), 1u);
    // Neither the devices found by open() nor a refresh that finds nothing new raises an event.
    EXPECT_TRUE(libEvents.empty());
    biasChip = plug("Brennor Yelt BiasSource: 7", bias, &biasSim);
    EXPECT_EQ(lib->refreshDevices(), 0);
    ASSERT_EQ(devices().size(), 2u);
    ASSERT_EQ(libEvents.size(), 1u);
    EXPECT_EQ(libEvents[0].first, ZV_HWLIBEVT_DEVICE_CONNECTED);
    // The pointer goes through the same interface classes as the library's own list. With several
    // base classes the address of a KilovoltDev can differ from that of its IHwDev part, so
    // comparing unconverted addresses could fail.
    EXPECT_EQ(libEvents[0].second, static_cast<zv::IHwDev*>(static_cast<zv::IHwDevKilovolt*>(biasDev())));
    EXPECT_TRUE(contains(libLog(), "Device #1 \"Brennor Yelt BiasSource: 7\""));
}

TEST_F(YeltTest, TubeThatDoesNotOpenIsNotOffered)
{
    plugUnit();
    ftdisim::Faults f;
    f.openError = -5;
    // Set before the library opens, so its first attempt on the tube fails. The bias source must
    // still be offered.
    tubeChip->setFaults(f);
    openLib();
    ASSERT_EQ(devices().size(), 1u);
    EXPECT_EQ(tubeDev(), nullptr);
    EXPECT_TRUE(contains(libLog(), "Cannot open device: Brennor Yelt XrayCtrl: 7"));
}

TEST_F(YeltTest, BiasSourceSetsSensesAndRefreshes)
{
    plugUnit();
    openLib();
    KilovoltDev* k = biasDev();
    ASSERT_NE(k, nullptr);
    biasSim->clearCommands();
    EXPECT_EQ(k->setVoltage(0, -500), 0);
    EXPECT_EQ(k->setVoltage(0, -100), 0);
    EXPECT_DOUBLE_EQ(k->voltage(0), -100);
    // The simulated reply is fixed at FE0C, so -500 next to an applied -100 shows that the sense
    // value is read from the source and not taken from the set point.
    EXPECT_DOUBLE_EQ(k->voltageSense(0), -500);
    EXPECT_DOUBLE_EQ(k->currentSense(0), 0.5);
    // Stores the text only; doSensorRefresh() puts it into the brackets of HVOscil() and sends it.
    EXPECT_EQ(k->setSensorRefresh("3,100"), 0);
    zv::String text;
    k->sensorRefreshString(&text);
    EXPECT_EQ(text.str(), "3,100");
    EXPECT_EQ(k->doSensorRefresh(), 0);
    // A newline ends a command. Placed into HVOscil(), this text would arrive as HVOscil(1) and
    // then setHV(-800), so it is refused and the stored text stays.
    EXPECT_EQ(k->setSensorRefresh("1)\nsetHV(-800"), ZV_ERR_INVALID_ARG);
    k->sensorRefreshString(&text);
    EXPECT_EQ(text.str(), "3,100");
    // Compared without a filter: no monitor polls show up on this side, and each sense getter asks
    // once, which gives the two getVnA() lines.
    EXPECT_EQ(biasSim->commands(),
              (std::vector<std::string>{"setHV(-500)", "setHV(-100)", "getVnA()", "getVnA()", "HVOscil(3,100)"}));
    EXPECT_TRUE(k->isSensorRefreshSupported());
    EXPECT_EQ(k->setVoltage(1, 5), ZV_ERR_INVALID_ARG);

    // Refusals and silence keep the applied voltage.
    bias.set("setHV(-200)", "(1)");
    // -2 stands for a reply with a non-zero status, -1 for one with the wrong number of fields or
    // none at all.
    EXPECT_EQ(k->setVoltage(0, -200), -2);
    bias.set("setHV(-300)", "(0;0)");
    EXPECT_EQ(k->setVoltage(0, -300), -1);
    bias.set("setHV(-400)", "");
    EXPECT_EQ(k->setVoltage(0, -400), -1);
    EXPECT_DOUBLE_EQ(k->voltage(0), -100);
    bias.set("HVOscil(3,100)", "(5)");
    EXPECT_EQ(k->doSensorRefresh(), -2);
    bias.set("getVnA()", "(FE0C;1)");
    // The reply has two fields where three belong. The sense value becomes 0 here, unlike the
    // tube's monitor, which keeps its last good reading.
    EXPECT_DOUBLE_EQ(k->voltageSense(0), 0);
    EXPECT_EQ(k->getPolarity(), 0);
}

TEST_F(YeltTest, BiasSetPointsOutsideTheReportedLimitsAreNotSent)
{
    // Limits of this source: -200 to 100 V (not the -800 to 0 V assumed before they are read).
    bias.set("getMinMaxV()", "(FF38;0064;0)");
    // The changed reply is in place before the library opens, because the limits are read then.
    // FF38 is 65336 - 65536 = -200 and 0064 is 100.
    plugUnit();
    openLib();
    KilovoltDev* k = biasDev();
    ASSERT_NE(k, nullptr);
    ASSERT_DOUBLE_EQ(k->minVoltage(0), -200);
    ASSERT_DOUBLE_EQ(k->maxVoltage(0), 100);
    struct Case {
        double volts;
        const char* sent;   // null: refused
        const char* shown;  // the value as the refusal names it
    };
    // As with the tube, the check comes before the cut to a whole number: 50.7 is sent as 50, but
    // -200.5 is refused although it would be cut to the allowed -200.
    const Case cases[] = {
        {-200, "setHV(-200)", nullptr}, {100, "setHV(100)", nullptr}, {0, "setHV(0)", nullptr},
        {50.7, "setHV(50)", nullptr},   {-200.5, nullptr, "-200.5"},  {100.1, nullptr, "100.1"},
        {-500, nullptr, "-500"},        {1e6, nullptr, "1e+06"},      {-1e308, nullptr, "-1e+308"},
        {kNaN, nullptr, "nan"},         {kInf, nullptr, "inf"},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.volts);
        // -10 V is within the limits and is none of the cases, so a refused value that was stored
        // after all would show.
        ASSERT_EQ(k->setVoltage(0, -10), 0);
        biasSim->clearCommands();
        const int rc = k->setVoltage(0, c.volts);
        if (c.sent) {
            EXPECT_EQ(rc, 0) << name;
            EXPECT_EQ(biasSim->commands(), std::vector<std::string>{c.sent}) << name;
            EXPECT_DOUBLE_EQ(k->voltage(0), c.volts) << name;
            continue;
        }
        EXPECT_EQ(rc, ZV_ERR_INVALID_ARG) << name;
        EXPECT_TRUE(biasSim->commands().empty()) << name;
        EXPECT_DOUBLE_EQ(k->voltage(0), -10) << name;
        const std::string error = k->lastError();
        EXPECT_TRUE(contains(error, std::string("Voltage ") + c.shown + " V refused")) << name << ": " << error;
        EXPECT_TRUE(contains(error, "-200 to 100 V")) << name << ": " << error;
    }
}

TEST_F(YeltTest, DevicesWhoseLimitsAreUnknownTakeNoSetPoint)
{
    // Neither device reports its limits at the start (status 1, 3).
    tube.set("getMinMaxkVuA()", "(0A;05;32;C8;1)");
    bias.set("getMinMaxV()", "(FCE0;0000;3)");
    plugUnit();
    openLib();
    XrayDev* x = tubeDev();
    KilovoltDev* k = biasDev();
    ASSERT_TRUE(x && k);
    // The limits were already asked for at the start. Clearing makes the query counted below the
    // one that the refused set point caused.
    tubeSim->clearCommands();
    biasSim->clearCommands();
    struct Refusal {
        int rc;
        std::string error;
        const char* named;
    };
    // A braced list is evaluated from left to right, so each lastError() belongs to the call just
    // before it. The text is copied into a std::string because the next call can replace it.
    const Refusal refusals[] = {{x->setVoltage(20), x->lastError(), "Voltage 20 kV refused"},
                                {x->setCurrent(50), x->lastError(), "Current 50 uA refused"},
                                {k->setVoltage(0, -100), k->lastError(), "Voltage -100 V refused"}};
    for (const Refusal& r : refusals) {
        EXPECT_EQ(r.rc, ZV_ERR_INVALID_ARG) << r.named;
        EXPECT_TRUE(contains(r.error, r.named)) << r.error;
        EXPECT_TRUE(contains(r.error, "limits of Brennor Yelt")) << r.error;
        EXPECT_TRUE(contains(r.error, "unknown")) << r.error;
    }
    EXPECT_TRUE(setCommands(*tubeSim).empty());
    // Instead of a setHV command the refused set point sent one query for the limits.
    EXPECT_TRUE(biasSim->commands().size() == 1 && biasSim->commands()[0] == "getMinMaxV()");
    EXPECT_DOUBLE_EQ(x->voltage(), 0);
    EXPECT_DOUBLE_EQ(k->voltage(0), 0);

    // Each refused set point asked again; once the devices answer, their limits hold.
    tube.set("getMinMaxkVuA()", "(0A;05;32;C8;0)");
    bias.set("getMinMaxV()", "(FCE0;0000;0)");
    // This call asks for the limits once more and now gets them, so 60 kV is refused for the range
    // itself and no longer because the limits are unknown.
    EXPECT_EQ(x->setVoltage(60), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(contains(x->lastError(), "10 to 50 kV")) << x->lastError();
    EXPECT_EQ(x->setVoltage(20), 0);
    EXPECT_EQ(k->setVoltage(0, -100), 0);
    EXPECT_EQ(k->setVoltage(0, 10), ZV_ERR_INVALID_ARG);
    // The values refused by the newly read limits, 60 kV and 10 V, must not show up next to the
    // accepted ones.
    EXPECT_EQ(setCommands(*tubeSim), std::vector<std::string>{"setkV(20)"});
    EXPECT_EQ(setCommands(*biasSim), std::vector<std::string>{"setHV(-100)"});
}

} // namespace
