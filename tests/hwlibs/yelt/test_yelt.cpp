// The Yelt library over a simulated unit behind the FTDI chip simulator: a tube controller
// and a bias source answering the text protocol with replies that end at ")", the monitor
// thread, switching and set points, and the faults of the links.
#include <gtest/gtest.h>

#include <chrono>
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

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The unit's replies by command; set commands answer "(0)".
struct UnitModel {
    std::mutex mutex;
    std::map<std::string, std::string> replies;
    std::string answer(const std::string& command)
    {
        std::lock_guard<std::mutex> hold(mutex);
        auto it = replies.find(command);
        if (it != replies.end())
            return it->second;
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
        tube.replies = {{"getMinMaxkVuA()", "(0A;05;32;C8;0)"}, {"printFW()", "(1.07;0)"},
                        {"printDevID()", "(Yelt XRC-50;0)"},     {"printShortCut()", "(YX50;0)"},
                        {"getStatus()", "(1;0)"},                {"getkVuA()", "(23;64;0)"}};
        bias.replies = {{"printFW()", "(2.0;0)"}, {"getMinMaxV()", "(FCE0;0000;0)"}, {"getVnA()", "(FE0C;01F4;0)"}};
    }
    void TearDown() override
    {
        if (lib)
            lib->close();
        lib.reset();
        ftdisim::reset();
    }

    std::shared_ptr<ftdisim::Chip> plug(const std::string& description, UnitModel& model,
                                        std::shared_ptr<TextInstrument>* handler = nullptr)
    {
        auto instrument = std::make_shared<TextInstrument>('\n');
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
        tubeChip = plug("Brennor Yelt XrayCtrl: 7", tube, &tubeSim);
        biasChip = plug("Brennor Yelt BiasSource: 7", bias, &biasSim);
    }
    void openLib()
    {
        lib = std::make_unique<HwLib>();
        lib->setLibEventFunc(&YeltTest::onLibEvent, this);
        ASSERT_EQ(lib->open(&core), 0);
    }
    static void onLibEvent(uint32_t event, long value, void* user)
    {
        auto* self = static_cast<YeltTest*>(user);
        std::lock_guard<std::mutex> hold(self->libEventsLock);
        self->libEvents.emplace_back(int(event), reinterpret_cast<zv::IHwDev*>(value));
    }
    std::vector<zv::IHwDev*> devices()
    {
        zv::PtrList<zv::IHwDev*> list;
        lib->deviceList(&list);
        return list.vect();
    }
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
    tubeSim->clearCommands();
    EXPECT_EQ(x->setVoltage(35.7), 0);
    EXPECT_EQ(x->setCurrent(120.9), 0);
    EXPECT_EQ(x->turnXrayOn(), 0);
    EXPECT_TRUE(x->isXrayOn());
    EXPECT_EQ(x->status(), 2);
    EXPECT_EQ(x->turnXrayOff(), 0);
    EXPECT_FALSE(x->isXrayOn());
    EXPECT_EQ(x->status(), 0);
    EXPECT_DOUBLE_EQ(x->voltage(), 35.7);
    EXPECT_DOUBLE_EQ(x->current(), 120.9);
    const std::vector<std::pair<int, std::string>> expected = {{4, "U"}, {5, "I"}, {2, "ON"}, {0, "OFF"}};
    EXPECT_EQ(events.events(), expected);
    std::vector<std::string> sent;
    for (const std::string& c : tubeSim->commands())
        if (c.rfind("get", 0) != 0)
            sent.push_back(c);
    EXPECT_EQ(sent, (std::vector<std::string>{"setkV(35)", "setuA(120)", "hvEnable(1)", "hvEnable(0)"}));
    // No value is sent that the tube cannot take.
    EXPECT_EQ(x->setVoltage(-1), ZV_ERR_INVALID_ARG);
    EXPECT_DOUBLE_EQ(x->voltage(), 35.7);
}

TEST_F(YeltTest, FailedSendsChangeNothing)
{
    plugUnit();
    openLib();
    XrayDev* x = tubeDev();
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->turnXrayOn(), 0);
    ASSERT_EQ(x->setVoltage(20), 0);
    EventLog events;
    x->setEventFunc(&EventLog::callback, &events);
    ftdisim::Faults f;
    f.writeError = -4;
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
    const Case cases[] = {{"getkVuA()", "(24;0)", -3},  {"getkVuA()", "(24;65;1)", -4}, {"getStatus()", "(0)", -1},
                          {"getStatus()", "(0;2)", -2}, {"getkVuA()", "", -3}};
    for (const Case& c : cases) {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_DOUBLE_EQ(x->voltageMonitor(), 35);
    EXPECT_TRUE(x->isInterlockOn());
    EXPECT_NE(x->turnXrayOn(), 0);
    EXPECT_FALSE(x->isXrayOn());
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
    tubeSim->clearCommands();
    ASSERT_TRUE(tubeSim->waitFor([](const std::string& c) { return c == "getStatus()"; }));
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
    EXPECT_TRUE(libEvents.empty());
    biasChip = plug("Brennor Yelt BiasSource: 7", bias, &biasSim);
    EXPECT_EQ(lib->refreshDevices(), 0);
    ASSERT_EQ(devices().size(), 2u);
    ASSERT_EQ(libEvents.size(), 1u);
    EXPECT_EQ(libEvents[0].first, ZV_HWLIBEVT_DEVICE_CONNECTED);
    EXPECT_EQ(libEvents[0].second, static_cast<zv::IHwDev*>(static_cast<zv::IHwDevKilovolt*>(biasDev())));
    EXPECT_TRUE(contains(libLog(), "Device #1 \"Brennor Yelt BiasSource: 7\""));
}

TEST_F(YeltTest, TubeThatDoesNotOpenIsNotOffered)
{
    plugUnit();
    ftdisim::Faults f;
    f.openError = -5;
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
    EXPECT_EQ(k->setVoltage(0, 100), 0); // no limit test: the source decides
    EXPECT_DOUBLE_EQ(k->voltage(0), 100);
    EXPECT_DOUBLE_EQ(k->voltageSense(0), -500);
    EXPECT_DOUBLE_EQ(k->currentSense(0), 0.5);
    EXPECT_EQ(k->setSensorRefresh("3,100"), 0);
    zv::String text;
    k->sensorRefreshString(&text);
    EXPECT_EQ(text.str(), "3,100");
    EXPECT_EQ(k->doSensorRefresh(), 0);
    EXPECT_EQ(k->setSensorRefresh("1)\nsetHV(-800"), ZV_ERR_INVALID_ARG);
    k->sensorRefreshString(&text);
    EXPECT_EQ(text.str(), "3,100");
    EXPECT_EQ(biasSim->commands(),
              (std::vector<std::string>{"setHV(-500)", "setHV(100)", "getVnA()", "getVnA()", "HVOscil(3,100)"}));
    EXPECT_TRUE(k->isSensorRefreshSupported());
    EXPECT_EQ(k->setVoltage(1, 5), ZV_ERR_INVALID_ARG);

    // Refusals and silence keep the applied voltage.
    bias.set("setHV(-200)", "(1)");
    EXPECT_EQ(k->setVoltage(0, -200), -2);
    bias.set("setHV(-300)", "(0;0)");
    EXPECT_EQ(k->setVoltage(0, -300), -1);
    bias.set("setHV(-400)", "");
    EXPECT_EQ(k->setVoltage(0, -400), -1);
    EXPECT_DOUBLE_EQ(k->voltage(0), 100);
    bias.set("HVOscil(3,100)", "(5)");
    EXPECT_EQ(k->doSensorRefresh(), -2);
    bias.set("getVnA()", "(FE0C;1)");
    EXPECT_DOUBLE_EQ(k->voltageSense(0), 0);
    EXPECT_EQ(k->getPolarity(), 0);
}

} // namespace
