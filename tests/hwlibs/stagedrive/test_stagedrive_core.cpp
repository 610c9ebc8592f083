// The motor-controller library loaded by the built core from a temporary "zarvo.ini", over a
// simulated controller box: its motors become core motor devices that move, and a motor
// plugged in or pulled out later appears or disappears among the core's devices.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "devhost.h"
#include "ftdisim.h"
#include "motorbus.h"
#include "zv/IDevMotor.h"

using namespace coretest;
using namespace devtest;
using motorsim::MotorBus;

namespace {

// Calls f about every 5 ms until it holds or ms have passed, then once more, so a condition that
// became true during the last sleep still counts. f may run many times, so it must bear repeating.
template <class F>
bool eventually(F f, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

// Asks the core for its motor list afresh on each call, which lets a polling caller see devices
// come and go.
std::vector<zv::IDev*> motors(zv::IZarvo* zarvo)
{
    zv::PtrList<zv::IDev*> list;
    zarvo->deviceListByType(&list, ZV_DEVTYPE_MOTOR);
    return list.vect();
}

} // namespace

TEST(StagedriveCore, MotorsBecomeCoreDevicesThatMove)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", iniWithHwlibs({ZV_STAGEDRIVE_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    // Results are recorded as transcript lines and compared in one go at the end, so a step that
    // goes wrong shows up as a differing or absent line.
    auto out = runInChild([&](Transcript& t) {
        ftdisim::reset();
        auto bus = std::make_shared<MotorBus>();
        bus->addBoard(12);
        {
            // The motor is filled in under the bus lock and before the chip is plugged in, so it
            // is complete when the core starts.
            std::lock_guard<std::mutex> hold(bus->lock());
            motorsim::SimMotor& m = bus->board(12).motor[0];
            m.id = "0123456789ABCDEF";
            m.coeff = 200;
            m.name = "Focus";
        }
        auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6001, "Brennor Stagedrive: 77");
        chip->setHandler(bus);
        ftdisim::plug(chip);

        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        auto list = motors(zarvo);
        t.addf("motors %zu", list.size());
        // With any other count the block is skipped instead of indexing a missing entry, and the
        // absent lines fail the comparison.
        if (list.size() == 1) {
            auto* motor = dynamic_cast<zv::IDevMotor*>(list[0]);
            t.addf("motor interface %d", motor != nullptr);
            if (motor) {
                zv::String name;
                motor->motorNameStr(&name);
                t.add("name " + name.str());
                // With coeff 200, a move to 0.5 is 0.5 * 200 = 100 steps. Steps and running state
                // are read straight afterwards without polling, so the expected lines need the
                // move to be over when this call returns.
                t.addf("move %d", motor->moveAbsolute(0.5, true));
                t.addf("steps %d running %d", motor->positionSteps(), motor->isRunning());
                t.addf("position %.3f", motor->position());
            }
        }
        {
            // The bus is in use by now, so the second motor is changed under its lock, which is
            // released before the line announcing it is sent.
            std::lock_guard<std::mutex> hold(bus->lock());
            bus->board(12).motor[1].id = "1111111111111111";
            bus->board(12).motor[1].name = "Tilt";
        }
        const std::string plugged = MotorBus::motorLine(12, 1, 26, "1111111111111111");
        chip->reply(plugged.data(), plugged.size());
        t.addf("plugged in %d", eventually([&] { return motors(zarvo).size() == 2; }));
        // Unplugging the chip takes the link from both motors, so the list must become empty, not
        // fall back to one.
        ftdisim::unplug(chip);
        t.addf("link lost %d", eventually([&] { return motors(zarvo).empty(); }));
        core.exit(0);
    });
    const std::vector<std::string> expected = {"start 0",        "motors 1",       "motor interface 1",
                                               "name Focus",     "move 0",         "steps 100 running 0",
                                               "position 0.500", "plugged in 1",   "link lost 1"};
    EXPECT_EQ(out, expected);
}
