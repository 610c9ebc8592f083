// Bias sources, motors, X-ray sources and auxiliary devices of a hardware library become
// core devices: their kinds and interfaces, their calls passed through unchanged, the
// events their hardware raises, the motor's serialised calls, their configuration names and
// how they are closed. Each scenario runs the built core in a child process with a copy of
// the simulated hardware library.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "devhost.h"
#include "zv/IDevKilovolt.h"
#include "zv/IDevMotor.h"
#include "zv/IDevXray.h"
#include "zv/IHwDevMotor.h"
#include "zv/IHwDevXray.h"

using namespace coretest;
using namespace devtest;

namespace {

struct Lab {
    Transcript& t;
    zv::IZarvo* zarvo;
    SimLib& lib;
    // The core devices by serial: 1 bias source "HV", 2 motor "Axis", 3 X-ray "Tube",
    // 4 auxiliary "Probe".
    zv::IDev* device(uint32_t serial)
    {
        simhw::ISimDev* sim = lib->device(serial);
        return sim ? sim->coreDevice() : nullptr;
    }
};

// One library with one instrument of each kind. after runs once the core has shut down and
// may read the library's journal.
std::vector<std::string> inLab(const TempAppDir& app, const std::function<void(Lab&)>& body,
                               const std::function<void(Lab&)>& after = nullptr)
{
    std::string path = copySimLib(app, "lab.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({path}));
    return runInChild([&](Transcript& t) {
        SimLib lib(path);
        lib->addDevice(ZV_DEVTYPE_HVSOURCE, "HV", 1);
        lib->addDevice(ZV_DEVTYPE_MOTOR, "Axis", 2);
        lib->addDevice(ZV_DEVTYPE_XRAY, "Tube", 3);
        lib->addDevice(ZV_DEVTYPE_AUX, "Probe", 4);
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        Lab lab{t, core.getZarvo(), lib};
        body(lab);
        core.exit(0);
        if (after)
            after(lab);
    });
}

TEST(Instruments, BecomeCoreDevicesOfTheirKind)
{
    TempAppDir app;
    auto out = inLab(app, [&](Lab& lab) {
        lab.t.addf("count %u", lab.zarvo->deviceCount());
        for (uint32_t serial = 1; serial <= 4; ++serial) {
            zv::IDev* dev = lab.device(serial);
            if (!dev) {
                lab.t.addf("%u none", serial);
                continue;
            }
            // The interfaces are told apart by a run-time test, as the C API does.
            lab.t.addf("%s type %d kv %d motor %d xray %d id %s cfg %s factory %d reconnect %d",
                       dev->fullName().c_str(), dev->deviceType(), dynamic_cast<zv::IDevKilovolt*>(dev) != nullptr,
                       dynamic_cast<zv::IDevMotor*>(dev) != nullptr, dynamic_cast<zv::IDevXray*>(dev) != nullptr,
                       dev->deviceID().c_str(), dev->defaultConfigFileName().c_str(), dev->loadFactoryConfig(),
                       dev->reconnect());
        }
        zv::PtrList<zv::IDev*> sources;
        lab.zarvo->deviceListByType(&sources, ZV_DEVTYPE_HVSOURCE);
        lab.t.addf("bias sources %u", sources.size());
    });
    std::string cfg = app / "configs/";
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0",
                       "count 4",
                       "HV 1 type 14 kv 1 motor 0 xray 0 id 1 cfg " + cfg + "HV1.xml factory -1027 reconnect 0",
                       "Axis 2 type 11 kv 0 motor 1 xray 0 id 2 cfg " + cfg + "Axis2.xml factory -1027 reconnect 0",
                       "Tube 3 type 12 kv 0 motor 0 xray 1 id 3 cfg " + cfg + "Tube3.xml factory -1027 reconnect 0",
                       "Probe 4 type 13 kv 0 motor 0 xray 0 id 4 cfg " + cfg + "Probe4.xml factory -1027 reconnect 0",
                       "bias sources 1",
                   }));
}

// Arguments reach the hardware unchanged (also channels the source does not have) and its
// answers come back unchanged.
TEST(Instruments, PassEveryCallThroughUnchanged)
{
    TempAppDir app;
    auto out = inLab(app, [&](Lab& lab) {
        auto* kv = dynamic_cast<zv::IDevKilovolt*>(lab.device(1));
        auto* motor = dynamic_cast<zv::IDevMotor*>(lab.device(2));
        auto* xray = dynamic_cast<zv::IDevXray*>(lab.device(3));
        if (!kv || !motor || !xray) {
            lab.t.add("missing interfaces");
            return;
        }
        lab.lib->device(1)->kilovoltSetup()->setResult = -3210;
        zv::String text;
        int inRange = kv->setVoltage(1, 150.0);
        int beyond = kv->setVoltage(7, -20.0);
        lab.t.addf("kv set %d %d", inRange, beyond);
        lab.t.addf("kv %.1f count %llu sense %.2f %.2f range %.0f..%.0f %.0f..%.0f", kv->voltage(1),
                   static_cast<unsigned long long>(kv->count()), kv->voltageSense(1), kv->currentSense(0),
                   kv->minVoltage(0), kv->maxVoltage(0), kv->minVoltage(9), kv->maxVoltage(9));
        int refreshed = kv->doSensorRefresh();
        int set = kv->setSensorRefresh("1,2");
        kv->sensorRefreshString(&text);
        lab.t.addf("kv refresh %d %d %d '%s' polarity %d", kv->isSensorRefreshSupported(), refreshed, set, text.get(),
                   kv->getPolarity());

        lab.lib->device(2)->motorSetup()->moveResult = -12;
        int moves[4] = {motor->moveAbsolute(2.5, true), 0, 0, 0};
        double at = motor->position();
        moves[1] = motor->moveRelative(-1.0, false);
        moves[2] = motor->moveAbsoluteSteps(40, false);
        moves[3] = motor->moveRelativeSteps(-5, true);
        lab.t.addf("motor %s moves %d %d %d %d, at %.1f then %.1f %d", motor->motorName().c_str(), moves[0],
                   moves[1], moves[2], moves[3], at, motor->position(), motor->positionSteps());
        int stopped = motor->stop();
        int zeroed = motor->setZero();
        lab.t.addf("motor %d %d at %.1f %d running %d", stopped, zeroed, motor->position(), motor->positionSteps(),
                   motor->isRunning());

        lab.lib->device(3)->xraySetup()->result = -77;
        int on = xray->turnXrayOn();
        bool wasOn = xray->isXrayOn();
        int voltage = xray->setVoltage(40.0);
        int current = xray->setCurrent(120.0);
        int off = xray->turnXrayOff();
        lab.t.addf("xray %d %d %d %d on %d then %d interlock %d", on, voltage, current, off, wasOn, xray->isXrayOn(),
                   xray->isInterlockOn());
        lab.t.addf("xray set %.1f %.1f monitor %.1f %.1f status %d temp %.1f limits %.0f %.0f %.0f %.0f",
                   xray->voltage(), xray->current(), xray->voltageMonitor(), xray->currentMonitor(), xray->status(),
                   xray->temperature(), xray->minVoltage(), xray->maxVoltage(), xray->minCurrent(),
                   xray->maxCurrent());
        for (uint32_t serial = 1; serial <= 3; ++serial)
            for (const std::string& call : lab.lib->device(serial)->calls())
                lab.t.addf("%u: %s", serial, call.c_str());
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0",
                       "kv set -3210 -3210",
                       "kv 150.0 count 2 sense 13.50 0.25 range -500..0 0..500",
                       "kv refresh 1 0 0 '1,2' polarity -1",
                       "motor Axis moves -12 -12 -12 -12, at 2.5 then 1.5 35",
                       "motor 0 0 at 0.0 0 running 0",
                       "xray -77 -77 -77 -77 on 1 then 0 interlock 1",
                       "xray set 40.0 120.0 monitor 39.5 99.0 status 3 temp 31.5 limits 10 50 1 200",
                       "1: setVoltage 1 150",
                       "1: setVoltage 7 -20",
                       "1: doSensorRefresh",
                       "1: setSensorRefresh 1,2",
                       "2: moveAbsolute 2.5 wait",
                       "2: moveRelative -1",
                       "2: moveAbsoluteSteps 40",
                       "2: moveRelativeSteps -5 wait",
                       "2: stop",
                       "2: setZero",
                       "3: turnXrayOn",
                       "3: setVoltage 40",
                       "3: setCurrent 120",
                       "3: turnXrayOff",
                   }));
}

// Events raised on the library's thread become named device events: the motor tells which
// motor changed, the X-ray source passes the library's value on, the bias source and codes
// no table lists give none of them; status events still reach the base.
TEST(Instruments, HardwareEventsBecomeNamedDeviceEvents)
{
    TempAppDir app;
    auto out = inLab(app, [&](Lab& lab) {
        Recorder events;
        std::vector<Recorder::Tagged> tags;
        tags.reserve(16);
        auto listen = [&](uint32_t serial, const char* name) {
            tags.push_back({&events, std::to_string(serial) + " " + name});
            return lab.device(serial)->registerEvent(name, Recorder::eventListener,
                                                     reinterpret_cast<long>(&tags.back()));
        };
        const char* xrayEvents[] = {ZV_EVENT_XRAY_STATUS_XRAYON, ZV_EVENT_XRAY_STATUS_READY,
                                    ZV_EVENT_XRAY_STATUS_VOLTSET, ZV_EVENT_XRAY_STATUS_CURRSET};
        bool registered = listen(2, ZV_EVENT_MOTOR_STATUS_CHANGED) >= 0;
        for (const char* name : xrayEvents)
            registered = listen(3, name) >= 0 && registered;
        for (uint32_t serial = 1; serial <= 4; ++serial)
            registered = listen(serial, ZV_EVENT_DEV_STATUS_CHANGED) >= 0 && registered;
        lab.t.addf("registered %d, bias source has no motor event %d", registered,
                   lab.device(1)->registerEvent(ZV_EVENT_MOTOR_STATUS_CHANGED, dropListener, 0));

        lab.t.addf("motor pointer %d", reinterpret_cast<long>(static_cast<zv::IDevMotor*>(
                                           dynamic_cast<zv::IDevMotor*>(lab.device(2)))) ==
                                           reinterpret_cast<long>(lab.zarvo->device(1)));
        for (uint32_t event : {101u, 0u, 100u})
            lab.lib->device(2)->raiseEvent(event, 5);
        for (uint32_t event : {0u, 1u, 2u, 3u, 4u, 5u})
            lab.lib->device(3)->raiseEvent(event, 10 + event);
        for (uint32_t event : {0u, 2u, 101u})
            lab.lib->device(1)->raiseEvent(event, 1);
        lab.lib->device(4)->raiseEvent(101, 1);
        for (uint32_t serial = 1; serial <= 4; ++serial)
            lab.lib->device(serial)->setStatus(1, "warm", true);
        for (std::string line : events.take()) {
            // The motor's value is its own address: shown as whether it matches.
            if (line.rfind("2 MotorStatusChanged ", 0) == 0)
                line = "2 MotorStatusChanged " +
                       std::string(std::stol(line.substr(21)) == reinterpret_cast<long>(lab.zarvo->device(1))
                                       ? "<the motor>"
                                       : line.substr(21));
            lab.t.add(line);
        }
        lab.t.addf("status %d %d %d %d", lab.device(1)->deviceStatus(), lab.device(2)->deviceStatus(),
                   lab.device(3)->deviceStatus(), lab.device(4)->deviceStatus());
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0",
                       "registered 1, bias source has no motor event -1002",
                       "motor pointer 1",
                       "2 MotorStatusChanged <the motor>",
                       "3 XRayStatusReady 10",
                       "3 XRayStatusXRayON 12",
                       "3 XRayStatusVoltageSet 14",
                       "3 XRayStatusCurrentSet 15",
                       // The bias source reacts to no event of its hardware.
                       "2 DeviceStatusChanged 1",
                       "3 DeviceStatusChanged 1",
                       "4 DeviceStatusChanged 1",
                       "status 0 1 1 1",
                   }));
}

// Two threads moving one motor: the second call reaches the hardware only after the first
// has returned; a thread inside a motor call may nest further motor calls.
TEST(Instruments, MotorCallsAreSerialisedPerMotor)
{
    TempAppDir app;
    auto out = inLab(app, [&](Lab& lab) {
        auto* motor = dynamic_cast<zv::IDevMotor*>(lab.device(2));
        simhw::ISimDev* sim = lab.lib->device(2);
        sim->motorSetup()->moveDelayMs = 100;
        std::thread first([&] { motor->moveAbsolute(1.0, true); });
        std::thread second([&] { motor->moveAbsolute(2.0, true); });
        first.join();
        second.join();
        lab.t.addf("most at once %d", sim->maxConcurrentCalls());
        // The base's busy lock does not wait for a motor call: it is taken and released while
        // a long move is still inside the hardware.
        sim->motorSetup()->moveDelayMs = 500;
        std::atomic<bool> moved{false};
        std::thread mover([&] {
            motor->moveRelative(1.0, true);
            moved = true;
        });
        while (sim->calls().size() < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int locked = motor->lockDevice();
        motor->unlockDevice(false);
        lab.t.addf("locked %d while moving %d", locked, !moved.load());
        mover.join();
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "most at once 1", "locked 0 while moving 1"}));
}

// The bias source, the X-ray source and the auxiliary device close their hardware with the
// core; the motor leaves it to its library, which closes it when the library closes.
TEST(Instruments, ClosingClosesTheHardwareExceptTheMotors)
{
    TempAppDir app;
    auto out = inLab(
        app, [](Lab&) {},
        [](Lab& lab) {
            std::vector<std::string> journal = lab.lib->journal();
            auto at = [&](const std::string& entry) {
                return std::find(journal.begin(), journal.end(), entry) - journal.begin();
            };
            long libraryClose = at("close");
            for (uint32_t serial = 1; serial <= 4; ++serial) {
                std::string entry = std::to_string(serial) + " closeDevice";
                long closes = std::count(journal.begin(), journal.end(), entry);
                lab.t.addf("%u closed by the core %d, closes %ld", serial, at(entry) < libraryClose, closes);
            }
        });
    // The core closes at shutdown and again when it destroys the device; the library closes
    // every device once more.
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "1 closed by the core 1, closes 3",
                                             "2 closed by the core 0, closes 1", "3 closed by the core 1, closes 3",
                                             "4 closed by the core 1, closes 3"}));
}

} // namespace
