// The motor-controller library over a simulated controller box: discovery, the commands a
// motor sends, the reports it follows, the parameter list, and the faults of the link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "ftdisim.h"
#include "idlezarvo.h"
#include "motor.h"
#include "motorbus.h"
#include "params/parammgr.h"
#include "stagedrive.h"
#include "hexascii.h"
#include "strutils.h"
#include "zverrors.h"

using namespace HwStagedrive;
using motorsim::MotorBus;

namespace {

struct TestCore : IdleZarvo {
    std::string dir;
    zv::IParamMgr* createParamMgr() override { return new zv::ParamMgr(); }
    const char* logsDir() override { return dir.c_str(); }
    const char* appDir() override { return dir.c_str(); }
    const char* appDataDir() override { return dir.c_str(); }
};

const char* kId = "0123456789ABCDEF";

template <class F>
bool eventually(F f, int ms = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Stagedrive : public ::testing::Test {
protected:
    void SetUp() override
    {
        ftdisim::reset();
        char tmpl[] = "/tmp/zvstageXXXXXX";
        core.dir = mkdtemp(tmpl);
        bus = std::make_shared<MotorBus>();
        bus->addBoard(12);
        plug(12, 0, kId);
        chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6001, "Brennor Stagedrive: 1234");
        chip->setHandler(bus);
        ftdisim::plug(chip);
    }
    void TearDown() override
    {
        if (lib)
            lib->close();
        lib.reset();
        ftdisim::reset();
        std::string cmd = "rm -rf " + core.dir;
        (void)system(cmd.c_str());
    }

    void plug(int twia, int channel, const std::string& id, double coeff = 200, int32_t absPos = 0)
    {
        std::lock_guard<std::mutex> hold(bus->lock());
        motorsim::SimMotor& m = bus->board(twia).motor[channel];
        m.id = id;
        m.coeff = coeff;
        m.par[1] = absPos;
        m.unitPos = coeff ? absPos / coeff : 0;
        m.par[3] = 0x48;
        m.par[4] = 40;
        m.par[5] = 10;
        m.par[6] = 20;
        m.par[7] = 120;
        m.par[8] = 2;
        m.name = "Axis" + std::to_string(channel);
    }

    static void onLibEvent(uint32_t event, long value, void* user)
    {
        auto* self = static_cast<Stagedrive*>(user);
        if (self->listener)
            self->listener(int(event), reinterpret_cast<zv::IHwDev*>(value));
        std::lock_guard<std::mutex> hold(self->eventsLock);
        self->events.push_back({int(event), reinterpret_cast<zv::IHwDev*>(value)});
    }
    static void onDevEvent(uint32_t event, long, void* user)
    {
        auto* self = static_cast<Stagedrive*>(user);
        std::lock_guard<std::mutex> hold(self->eventsLock);
        self->devEvents.push_back(int(event));
    }
    std::vector<std::pair<int, zv::IHwDev*>> libEvents()
    {
        std::lock_guard<std::mutex> hold(eventsLock);
        return events;
    }
    std::vector<int> deviceEvents()
    {
        std::lock_guard<std::mutex> hold(eventsLock);
        return devEvents;
    }

    void openLib()
    {
        lib = std::make_unique<HwLib>();
        lib->setLibEventFunc(&Stagedrive::onLibEvent, this);
        ASSERT_EQ(lib->open(&core), 0);
    }
    std::vector<zv::IHwDev*> devices()
    {
        zv::PtrList<zv::IHwDev*> list;
        lib->deviceList(&list);
        return list.vect();
    }
    Motor* firstMotor()
    {
        auto list = devices();
        return list.empty() ? nullptr : static_cast<Motor*>(static_cast<zv::IHwDevMotor*>(list[0]));
    }
    // Commands sent from now on, as the bus received them.
    std::vector<std::string> sentAfter(const std::function<void()>& f)
    {
        bus->clearCommands();
        f();
        return bus->commands();
    }
    void report(const std::string& line, double delayMs = 0) { chip->reply(line.data(), line.size(), delayMs); }

    TestCore core;
    std::shared_ptr<MotorBus> bus;
    std::shared_ptr<ftdisim::Chip> chip;
    std::unique_ptr<HwLib> lib;
    std::mutex eventsLock;
    // Called first with each library event, on the thread that raises it.
    std::function<void(int, zv::IHwDev*)> listener;
    std::vector<std::pair<int, zv::IHwDev*>> events;
    std::vector<int> devEvents;
};

} // namespace

// ---- line forms and value texts ----

TEST(StagedriveLines, ReplyAndReportForms)
{
    struct Case {
        const char* line;
        bool ok;
        int address, motor, number;
        const char* text;
    };
    const Case cases[] = {
        {"A0CM0P1V10", true, 12, 0, 1, "10"},
        {"A5M1P1AVFFFFFFFFFFFFFFFF", true, 5, 1, 26, "FFFFFFFFFFFFFFFF"},
        {"A5M0P1V10", true, 5, 0, 1, "10"}, // one-digit address: the M form first
        {"A12P0V0", true, 0x12, -1, 0, "0"},
        {"A05P7V3230313330313031", true, 5, -1, 7, "3230313330313031"},
        {"A0CM0P18V", true, 12, 0, 24, ""},
        {"OK", false, 0, 0, 0, ""},
        {"X123", false, 0, 0, 0, ""},
        {"A0CM0P1", false, 0, 0, 0, ""},
        {"AZZM0P1V1", false, 0, 0, 0, ""},
        {"A0CM0Q1V1", false, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        Response r;
        EXPECT_EQ(parseLine(c.line, &r), c.ok) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(r.address, c.address) << c.line;
        EXPECT_EQ(r.motor, c.motor) << c.line;
        EXPECT_EQ(r.number, c.number) << c.line;
        EXPECT_EQ(r.text, c.text) << c.line;
    }
    Response r;
    EXPECT_TRUE(parseLine("A0CM0P1V" + std::string(31, '1'), &r));
    EXPECT_FALSE(parseLine("A0CM0P1V" + std::string(32, '1'), &r)); // over the 32-byte field
}

TEST(StagedriveLines, ValueTexts)
{
    EXPECT_EQ(hexValue("FFFFFE0C", false), -500);
    EXPECT_EQ(hexValue("-1F4", true), -500);
    EXPECT_EQ(hexValue("-1F4", false), 0);
    EXPECT_EQ(hexValue("OK", false), 0);
    EXPECT_EQ(hexValue("", false), 0);
    EXPECT_EQ(hexValue("10", false), 16);

    EXPECT_EQ(doubleToHex(200.0), "0000000000006940");
    double v = 1.5;
    ASSERT_TRUE(hexToDouble("0000000000006940", &v));
    EXPECT_EQ(v, 200.0);
    v = 1.5;
    EXPECT_FALSE(hexToDouble("00000000000069400", &v)); // odd length keeps the value
    EXPECT_EQ(v, 1.5);
    ASSERT_TRUE(hexToDouble("000000000000ZZ40", &v)); // the bad pair's byte stays 0
    EXPECT_EQ(v, 2.0);
    ASSERT_TRUE(hexToDouble("00000000000069406940", &v)); // at most eight bytes
    EXPECT_EQ(v, 200.0);
    ASSERT_TRUE(hexToDouble("000000000000f03f", &v)); // lower case is not a hex pair here
    EXPECT_EQ(v, 0.0);

    EXPECT_EQ(str::hexToAscii("3230313330313031"), "20130101");
    EXPECT_EQ(str::hexToAscii("4c696e"), "Lin");
    EXPECT_EQ(str::hexToAscii("4C6"), "");
    EXPECT_EQ(str::hexToAscii("4CZZ69"), "Li");
    EXPECT_EQ(str::hexToAscii("4G"), "\x04");
    EXPECT_EQ(str::hexToAscii("4C0000"), "L");
}

TEST(StagedriveLines, ReplyMatching)
{
    EXPECT_FALSE(FtdiModule::isAsyncMessage("A5M0P1V10", 5, 0, 1));
    EXPECT_TRUE(FtdiModule::isAsyncMessage("A5M1P1V10", 5, 0, 1)); // the other channel
    EXPECT_TRUE(FtdiModule::isAsyncMessage("A6M0P1V10", 5, 0, 1));
    EXPECT_TRUE(FtdiModule::isAsyncMessage("A5M0P2V10", 5, 0, 1));
    EXPECT_FALSE(FtdiModule::isAsyncMessage("A5P7V3230", 5, -1, 7));
    EXPECT_FALSE(FtdiModule::isAsyncMessage("A5M1P7V3230", 5, -1, 7)); // board: channel not compared
    EXPECT_TRUE(FtdiModule::isAsyncMessage("OK", 5, 0, 1));
    EXPECT_TRUE(FtdiModule::isAsyncMessage("A5M0P1AVFFFF", 5, 0, -1));
    EXPECT_TRUE(FtdiModule::isAsyncMessage("A5M1P23V1", 5, 0, -1));
    EXPECT_FALSE(FtdiModule::isAsyncMessage("A5M0P0V1", 5, 0, -1));
}

// ---- discovery ----

TEST_F(Stagedrive, OpensLinksAndOffersPluggedMotors)
{
    auto old = std::make_shared<ftdisim::Chip>(0x0403, 0x6001, "Ostrel-KRV5", "K55");
    old->setHandler(std::make_shared<MotorBus>());
    ftdisim::plug(old);
    openLib();
    ASSERT_EQ(lib->links.size(), 1u); // the old controller is not listed by default
    EXPECT_EQ(lib->links[0]->serialNumber(), "1234");
    EXPECT_TRUE(readAll(core.dir + "/stagedrive_1234.log").find("Initialization finished") != std::string::npos);
    EXPECT_TRUE(readAll(core.dir + "/stagedrive.log").find("Found 1 devices:") != std::string::npos);
    EXPECT_EQ(chip->settings().baudRate, 115200);

    auto list = devices();
    ASSERT_EQ(list.size(), 1u); // channel 1 has no motor
    Motor* m = firstMotor();
    EXPECT_EQ(m->deviceType(), ZV_DEVTYPE_MOTOR);
    zv::_DevInfo info{};
    m->devInfo(&info);
    EXPECT_EQ(info.type, 6u);
    EXPECT_EQ(info.vendor, 1u);
    EXPECT_EQ(info.serial, 24u); // channel 0 + 2 x 12
    EXPECT_STREQ(info.name, "Axis0");
    EXPECT_EQ(m->oneWireId(), kId);
    EXPECT_EQ(m->coeff, 200.0);
    EXPECT_EQ(m->microSteps, 3);
    EXPECT_EQ(m->current(4), 200);
    EXPECT_TRUE(m->isConnected());
    EXPECT_STREQ(m->deviceStatusText(), "idle");
    EXPECT_TRUE(libEvents().empty()); // the motors of the first listing need no event

    zv::IParamMgr* p = m->parameters();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->get("Micro Steps")->getAliasValue(), "1/8"); // SRPar 0x48
    EXPECT_EQ(p->get("Current Active")->getU16(), 200);
    EXPECT_EQ(p->get("Acceleration")->getU16(), 50); // (120 - 20) / 2
    EXPECT_FLOAT_EQ(p->get("Max Step Time")->getFloat(), 12.0f);
    EXPECT_EQ(p->get("FlashWriteCount")->flags() & ZV_PAR_READONLY, ZV_PAR_READONLY);
    EXPECT_EQ(m->sendRawData(nullptr, 0, 0, 0, 0), ZV_ERR_NOT_SUPPORTED);
}

TEST_F(Stagedrive, LinkSerialAndLogNameFromTheDescription)
{
    ftdisim::reset();
    for (const char* description : {"Brennor Stagedrive", "Brennor Stagedrive: ../up"}) {
        auto c = std::make_shared<ftdisim::Chip>(0x0403, 0x6001, description);
        c->setHandler(bus);
        ftdisim::plug(c);
    }
    openLib();
    ASSERT_EQ(lib->links.size(), 2u);
    EXPECT_EQ(lib->links[0]->serialNumber(), "");
    EXPECT_EQ(lib->links[1]->serialNumber(), "../up"); // the text itself stays
    EXPECT_TRUE(std::ifstream(core.dir + "/stagedrive_.log").good());
    EXPECT_TRUE(std::ifstream(core.dir + "/stagedrive__._up.log").good());
}

TEST_F(Stagedrive, OldControllersOnlyWithTheSetting)
{
    std::ofstream(core.dir + "/stagedrive.ini") << "[Settings]\nListOldDevs = true\n";
    auto oldBus = std::make_shared<MotorBus>();
    oldBus->addBoard(3, "20130101");
    {
        std::lock_guard<std::mutex> hold(oldBus->lock());
        oldBus->board(3).motor[1].id = "AAAAAAAAAAAAAAAA";
    }
    auto old = std::make_shared<ftdisim::Chip>(0x0403, 0x6001, "Ostrel-KRV5", "K55");
    old->setHandler(oldBus);
    ftdisim::plug(old);
    openLib();
    ASSERT_EQ(lib->links.size(), 2u) << readAll(core.dir + "/stagedrive.log") << readAll(core.dir + "/stagedrive_K55.log");
    EXPECT_EQ(lib->links[1]->serialNumber(), "K55");
    auto list = devices();
    ASSERT_EQ(list.size(), 2u);
    auto* oldMotor = static_cast<Motor*>(static_cast<zv::IHwDevMotor*>(list[1]));
    EXPECT_EQ(oldMotor->channel(), 1);
    // Old firmware moves by magnitude and direction.
    oldBus->clearCommands();
    oldMotor->absPos = 50;
    EXPECT_EQ(oldMotor->moveRelativeSteps(-100, false), 0);
    EXPECT_EQ(oldBus->commands(), std::vector<std::string>{"*3A1m1d100c"});
}

// ---- bus texts of the motor operations ----

TEST_F(Stagedrive, CommandTexts)
{
    openLib();
    Motor* m = firstMotor();
    ASSERT_NE(m, nullptr);
    zv::IParamMgr* p = m->parameters();
    struct Case {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"move to 1.2345 mm", [&] { EXPECT_EQ(m->moveAbsolute(1.2345, false), 0); }, {"*12A0m247c"}},
        {"steps -100 at 50", [&] { m->absPos = 50; EXPECT_EQ(m->moveRelativeSteps(-100, false), 0); }, {"*12A0m-100c"}},
        {"current 253 mA", [&] { EXPECT_EQ(p->get("Current Active")->setU16(253), 0); },
         {"*12A0m[00000032]4S", "*12A0m1F"}},
        {"rename", [&] { EXPECT_EQ(p->get("Name")->setString("LinearStage12"), 0); }, {"*12A0m<LinearStag>14S", "*12A0m14P", "*12A0m1F"}},
        {"coefficient", [&] { m->coeff = 100; EXPECT_EQ(m->setCoeff(200), 0); }, {"*12A0m(0000000000006940)12S"}},
        {"same coefficient", [&] { EXPECT_EQ(m->setCoeff(200), 0); }, {}},
        {"acceleration 0", [&] { EXPECT_EQ(p->get("Acceleration")->setU16(0), 0); }, {"*12A0m[00000001]8S", "*12A0m1F"}},
        {"stop", [&] { EXPECT_EQ(m->stop(), 0); }, {"*12A0m9j"}},
        {"micro steps 1/2", [&] { EXPECT_EQ(p->get("Micro Steps")->setAliasValue("1/2"), 0); },
         {"*12A0m1u", "*12A0m3P", "*12A0m1F"}},
        {"min step time", [&] { EXPECT_EQ(p->get("Min Step Time")->setFloat(2.5f), 0); }, {"*12A0m[00000019]6S", "*12A0m1F"}},
    };
    for (const Case& c : cases) {
        auto sent = sentAfter(c.act);
        EXPECT_EQ(sent, c.sent) << c.what;
    }
    EXPECT_EQ(m->sDiff, 1);
    EXPECT_EQ(m->name(), "LinearStag");
    EXPECT_STREQ(m->deviceName(), "LinearStag");
}

TEST_F(Stagedrive, MicroStepCodeFromTheSettingsBits)
{
    openLib();
    Motor* m = firstMotor();
    zv::IParamMgr* p = m->parameters();
    const std::pair<uint8_t, int> cases[] = {{0x48, 3}, {0x08, 1}, {0x40, 2}, {0x00, 0}, {0xB7, 0}};
    for (const auto& [bits, code] : cases) {
        EXPECT_EQ(p->get("SR Params")->setByte(bits), 0);
        EXPECT_EQ(m->microSteps, code) << int(bits);
    }
    EXPECT_EQ(m->srPar, 0xB7);
}

TEST_F(Stagedrive, PositionInUnitsAndSteps)
{
    openLib();
    Motor* m = firstMotor();
    ASSERT_NE(m, nullptr);
    m->moveAbsolute(1.2345, false);
    EXPECT_DOUBLE_EQ(m->unitPos, 1.2345);
    ASSERT_TRUE(eventually([&] { return m->positionSteps() == 247 && !m->isRunning(); }));
    EXPECT_DOUBLE_EQ(m->position(), 1.2345);
    m->absPos = 300;
    EXPECT_DOUBLE_EQ(m->position(), 1.5);
    m->coeff = 0;
    EXPECT_EQ(m->position(), 0.0);
    EXPECT_EQ(m->toSteps(-0.5), 0);
    m->coeff = 2;
    EXPECT_EQ(m->toSteps(-0.25), -1); // halves away from zero
    EXPECT_EQ(m->toSteps(0.25), 1);

    auto sent = sentAfter([&] { EXPECT_EQ(m->setZero(), 0); });
    EXPECT_EQ(sent, std::vector<std::string>{"*12A0m[00000000]1S"});
    EXPECT_EQ(m->positionSteps(), 0);
}

TEST_F(Stagedrive, EndSwitchesRefuseMovesTowardsThem)
{
    openLib();
    Motor* m = firstMotor();
    m->lowLimit = -400;
    m->unitPos = 1;
    auto sent = sentAfter([&] { report(MotorBus::motorLine(12, 0, 35, "1")); });
    // The reader applies the report under the motor's lock.
    ASSERT_TRUE(eventually([&] {
        SyncHold hold(m->copiesLock());
        return m->auxMode == 1 && m->unitPos == -2.0;
    }));
    ASSERT_TRUE(eventually([&] { return !bus->commands().empty(); }));
    EXPECT_EQ(bus->commands()[0], "*12A0m[FFFFFE70]1S");
    bus->clearCommands();
    EXPECT_EQ(m->moveAbsolute(-3, false), -2);
    EXPECT_TRUE(bus->commands().empty());
    EXPECT_EQ(m->moveAbsolute(-1, false), 0);
    m->auxMode = 2;
    EXPECT_EQ(m->moveRelative(1, false), -1);
}

TEST_F(Stagedrive, BadSettingsAreRefusedWithoutCommands)
{
    openLib();
    Motor* m = firstMotor();
    zv::IParamMgr* p = m->parameters();
    auto sent = sentAfter([&] {
        EXPECT_EQ(p->get("Current Active")->setU16(2000), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(p->get("Current Passive")->setU16(1280), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(p->get("Min Step Time")->setFloat(7000.f), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(p->get("Max Step Time")->setFloat(-1.f), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(p->get("Name")->setString("X*1A0m5c"), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(p->get("Name")->setString("a>b"), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(p->get("Name")->setString("line\nbreak"), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(m->setCurrent(4, 5000), ZV_ERR_INVALID_ARG);
    });
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(p->get("Current Active")->getU16(), 200); // the previous value is back
    EXPECT_EQ(m->accur, 40);
    EXPECT_EQ(m->name(), "Axis0");
}

// ---- reports ----

TEST_F(Stagedrive, PlugAndUnplugRaiseLibraryEvents)
{
    openLib();
    ASSERT_EQ(devices().size(), 1u);
    {
        std::lock_guard<std::mutex> hold(bus->lock());
        bus->board(12).motor[1].id = "1111111111111111";
        bus->board(12).motor[1].coeff = 10;
    }
    report(MotorBus::motorLine(12, 1, 26, "1111111111111111"));
    // The device joins the list before its event reaches the listener: wait for both.
    ASSERT_TRUE(eventually([&] { return devices().size() == 2 && libEvents().size() >= 1; }));
    auto ev = libEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, ZV_HWLIBEVT_DEVICE_CONNECTED);
    auto* plugged = static_cast<Motor*>(static_cast<zv::IHwDevMotor*>(ev[0].second));
    EXPECT_EQ(plugged->channel(), 1);
    EXPECT_EQ(plugged->coeff, 10.0);

    report(MotorBus::motorLine(12, 0, 26, std::string(16, 'F')));
    ASSERT_TRUE(eventually([&] { return devices().size() == 1 && libEvents().size() >= 2; }));
    ev = libEvents();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].first, ZV_HWLIBEVT_DEVICE_REMOVED);
    auto* gone = static_cast<Motor*>(static_cast<zv::IHwDevMotor*>(ev[1].second));
    EXPECT_EQ(gone->channel(), 0);
    EXPECT_EQ(gone->mode(), -1);
    EXPECT_TRUE(readAll(core.dir + "/stagedrive_1234.log").find("Motor unplugged.") != std::string::npos);
}

// A motor plugged in or pulled out is announced with the motor's lock let go: a listener (the
// core's device events run from there) that waits for another thread's call of that motor
// does not wait in vain.
TEST_F(Stagedrive, PlugAndUnplugEventsComeWithTheMotorFree)
{
    openLib();
    {
        std::lock_guard<std::mutex> hold(bus->lock());
        bus->board(12).motor[1].id = "1111111111111111";
        bus->board(12).motor[1].coeff = 10;
    }
    // The other thread's call is joined here, after the event: it could wait for a lock the
    // reporting thread holds.
    std::vector<std::thread> callers;
    std::vector<int> answered;
    std::mutex answeredLock;
    listener = [&](int event, zv::IHwDev* dev) {
        auto* motor = static_cast<Motor*>(static_cast<zv::IHwDevMotor*>(dev));
        auto done = std::make_shared<std::atomic<bool>>(false);
        callers.emplace_back([motor, done] {
            motor->positionIn(true);
            *done = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!*done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> hold(answeredLock);
        answered.push_back(event * 10 + int(done->load()));
    };
    report(MotorBus::motorLine(12, 1, 26, "1111111111111111"));
    ASSERT_TRUE(eventually([&] { return libEvents().size() >= 1; }));
    report(MotorBus::motorLine(12, 1, 26, std::string(16, 'F')));
    ASSERT_TRUE(eventually([&] { return libEvents().size() >= 2; }));
    for (std::thread& t : callers)
        t.join();
    listener = nullptr;
    std::lock_guard<std::mutex> hold(answeredLock);
    EXPECT_EQ(answered, (std::vector<int>{ZV_HWLIBEVT_DEVICE_CONNECTED * 10 + 1, ZV_HWLIBEVT_DEVICE_REMOVED * 10 + 1}));
}

TEST_F(Stagedrive, ModeReportsRaiseStatusEventsAndEndBlockingMoves)
{
    openLib();
    Motor* m = firstMotor();
    m->setEventFunc(&Stagedrive::onDevEvent, this);
    bus->moveMs = 400;
    EXPECT_EQ(m->moveRelativeSteps(100, true), 0); // returns once the idle report came
    EXPECT_FALSE(m->isRunning());
    EXPECT_EQ(m->positionSteps(), 100);
    auto ev = deviceEvents();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), ZV_HWEVT_MOTOR_STATUS_CHANGED);
    report(MotorBus::motorLine(12, 0, 24, "5"));
    ASSERT_TRUE(eventually([&] { return deviceEvents().size() == ev.size() + 1; }));
    report(MotorBus::motorLine(12, 0, 24, "3"));
    ASSERT_TRUE(eventually([&] { return m->isRunning(); }));
    EXPECT_STREQ(m->deviceStatusText(), "running");
    EXPECT_EQ(deviceEvents().size(), ev.size() + 1);
}

TEST_F(Stagedrive, ReportsThatOvertakeRepliesAreQueuedAndApplied)
{
    openLib();
    Motor* m = firstMotor();
    // Every reply is preceded by a position report of the same motor.
    bus->interleave = MotorBus::motorLine(12, 0, 1, "FFFFFE0C");
    int32_t mode = 7;
    EXPECT_EQ(m->readBasicParam(24, &mode), 0);
    EXPECT_EQ(mode, 0);
    bus->interleave.clear();
    ASSERT_TRUE(eventually([&] { return m->positionSteps() == -500; }));
}

TEST_F(Stagedrive, LateBoardJoinsOnItsFirstReport)
{
    openLib();
    bus->addBoard(20);
    plug(20, 0, "2222222222222222");
    report(MotorBus::motorLine(20, 0, 24, "0"));
    ASSERT_TRUE(eventually([&] {
        for (FtdiModule* l : lib->links)
            return l->moduleExists(20);
        return false;
    }));
}

// ---- faults of the link ----

TEST_F(Stagedrive, LineSplitAcrossReadsIsKept)
{
    openLib();
    Motor* m = firstMotor();
    const std::string line = MotorBus::motorLine(12, 0, 1, "1F4");
    report(line.substr(0, 5));
    report(line.substr(5), 60); // well past the reader's 10 ms window
    ASSERT_TRUE(eventually([&] { return m->positionSteps() == 500; }));
    EXPECT_TRUE(lib->links[0]->isOpen());
    EXPECT_TRUE(readAll(core.dir + "/stagedrive_1234.log").find("Device disconnected.") == std::string::npos);

    ftdisim::Faults f = chip->faults();
    f.readLimit = 3; // every read brings at most three bytes
    chip->setFaults(f);
    report(MotorBus::motorLine(12, 0, 1, "2A"));
    ASSERT_TRUE(eventually([&] { return m->positionSteps() == 42; }));
    EXPECT_TRUE(lib->links[0]->isOpen());
}

TEST_F(Stagedrive, GarbageAndOverlongTextsChangeNothing)
{
    openLib();
    Motor* m = firstMotor();
    const int32_t before = m->positionSteps();
    for (const char* bad : {"OK\n", "X123\n", "\n", "A\n", "A0CM0P1V\x01\x02\n", "A0CM9P1V5\n", "AFFFFFFFFFFM0P1V5\n"})
        report(bad);
    report("A0CM0P1V" + std::string(40, '7') + "\n");
    report("A0CM0P1A" + std::string(200, 'Z') + "\n");
    report(MotorBus::motorLine(12, 0, 14, "ZZ4C"));
    report(MotorBus::motorLine(12, 0, 1, "10")); // a sound line after them all
    ASSERT_TRUE(eventually([&] { return m->positionSteps() == 16; }));
    (void)before;
    EXPECT_TRUE(lib->links[0]->isOpen());
    EXPECT_EQ(devices().size(), 1u);
}

TEST_F(Stagedrive, LostLinkRemovesItsMotorsAndRefreshReplacesIt)
{
    openLib();
    Motor* m = firstMotor();
    ASSERT_NE(m, nullptr);
    ftdisim::unplug(chip);
    ASSERT_TRUE(eventually([&] { return devices().empty(); }));
    auto ev = libEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, ZV_HWLIBEVT_DEVICE_REMOVED);
    EXPECT_TRUE(eventually([&] { return !lib->links[0]->isOpen(); }));
    EXPECT_TRUE(readAll(core.dir + "/stagedrive_1234.log").find("Device disconnected.") != std::string::npos);

    // The box comes back: refresh drops the dead link and opens the new one.
    auto again = std::make_shared<ftdisim::Chip>(0x0403, 0x6001, "Brennor Stagedrive: 1234");
    again->setHandler(bus);
    ftdisim::plug(again);
    EXPECT_EQ(lib->refreshDevices(), 0);
    ASSERT_EQ(lib->links.size(), 1u);
    EXPECT_TRUE(lib->links[0]->isOpen());
    ASSERT_EQ(devices().size(), 1u);
    ev = libEvents();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].first, ZV_HWLIBEVT_DEVICE_CONNECTED);
}

TEST_F(Stagedrive, BlockingMoveEndsWhenTheLinkCloses)
{
    openLib();
    Motor* m = firstMotor();
    ftdisim::Faults f = chip->faults();
    bus->moveMs = 60000; // the idle report never comes in time
    std::atomic<bool> done{false};
    std::thread mover([&] {
        m->moveRelativeSteps(10, true);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return m->isRunning(); }));
    ftdisim::unplug(chip);
    EXPECT_TRUE(eventually([&] { return done.load(); }, 5000));
    mover.join();
    (void)f;
}

TEST_F(Stagedrive, SendFailuresAreReported)
{
    openLib();
    Motor* m = firstMotor();
    ftdisim::Faults f = chip->faults();
    f.writeError = -1;
    f.writeErrorCount = -1;
    chip->setFaults(f);
    EXPECT_EQ(m->moveRelativeSteps(10, false), -1);
    EXPECT_EQ(m->setCoeff(5), -1);
    EXPECT_EQ(m->coeff, 200.0);
    EXPECT_NE(lib->links[0]->lastError().find("Cannot send data"), std::string::npos);
    EXPECT_NE(m->parameters()->get("Type")->setByte(2), 0);
}

TEST_F(Stagedrive, CloseStoresPositionsSilently)
{
    openLib();
    Motor* m = firstMotor();
    m->unitPos = 0.5;
    bus->clearCommands();
    lib->close();
    const std::vector<std::string> expected = {"*12A0m(000000000000E03F)13S", "*12A0mF", "*12A0m1F"};
    EXPECT_EQ(bus->commands(), expected);
    EXPECT_TRUE(libEvents().empty());
    EXPECT_TRUE(devices().empty());
}

TEST_F(Stagedrive, OpenFailureDropsTheLink)
{
    ftdisim::Faults f = chip->faults();
    f.openError = -3;
    chip->setFaults(f);
    openLib();
    EXPECT_TRUE(lib->links.empty());
    EXPECT_TRUE(devices().empty());
}
