// The simulated pixel device's acquisition script, driven as a core pixel device would
// drive it: an event function installed on the hardware device, a start, and the events
// that come back from the device's own thread.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "simhwlib/simcontrol.h"
#include "simmpx2dev.h"
#include "zv/IData.h"
#include "zv/IHwDevKilovolt.h"
#include "zv/IHwDevMotor.h"
#include "zv/IHwDevXray.h"
#include "zv/containers.h"

namespace {

struct Events {
    std::mutex lock;
    std::vector<std::string> lines;
    pthread_t starter;
    bool onStarter = false;
    zv::IHwDev* device = nullptr;

    static void func(uint32_t event, long value, void* user)
    {
        auto* self = static_cast<Events*>(user);
        std::string line = std::to_string(event) + " " + std::to_string(value);
        if (event == ZV_HWEVT_DATA_READY) {
            zv::IData* data = self->device->lastData();
            line += data ? " data format " + std::to_string(data->dataFormat()) +
                               (data->asIMpxFrame(0) ? " frame" : " no frame")
                         : " no data";
            // What lastData() hands out is the taker's.
            if (data)
                data->destroy();
        }
        std::lock_guard<std::mutex> hold(self->lock);
        self->onStarter = self->onStarter || pthread_equal(pthread_self(), self->starter);
        self->lines.push_back(line);
    }
};

simhw::ISimHwLib* library()
{
    static void* handle = dlopen(ZV_SIMHW_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    auto factory = reinterpret_cast<zv::GetHwLibFunc>(dlsym(handle, "zvGetHwLib"));
    return factory ? simhw::control(factory()) : nullptr;
}

TEST(SimHw, PixelDeviceRunsItsScriptOnItsOwnThread)
{
    using Script = simhw::AcqScript;
    struct Case {
        const char* name;
        Script script;
        int start;
        std::vector<std::string> events;
    };
    auto script = [](uint32_t frames, Script::End end, Script::Data data, long failCode = -1008, int refuse = 0) {
        Script s;
        s.frames = frames;
        s.end = end;
        s.data = data;
        s.failCode = failCode;
        s.refuseStart = refuse;
        return s;
    };
    const Case cases[] = {
        {"finished", script(2, Script::End::Finished, Script::Data::Null), 0,
         {"1 0 no data", "1 1 no data", "2 0"}},
        {"failed", script(1, Script::End::Failed, Script::Data::Foreign, -5003), 0,
         {"1 0 data format 1 no frame", "4 -5003"}},
        {"aborted", script(0, Script::End::Aborted, Script::Data::Null), 0, {"6 0"}},
        {"refused", script(1, Script::End::Finished, Script::Data::Null, 0, -1030), -1030, {}},
        // Frames need the core's data manager, which only a library opened by a core reaches.
        {"frames", script(1, Script::End::Finished, Script::Data::Frame), -1026, {}},
    };
    simhw::ISimHwLib* lib = library();
    ASSERT_NE(lib, nullptr);
    uint32_t serial = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simhw::ISimDev* sim = lib->addDevice(ZV_DEVTYPE_TPX3, "Pix", serial++);
        Events events;
        events.starter = pthread_self();
        events.device = sim->hwDevice();
        sim->hwDevice()->setEventFunc(&Events::func, &events);
        sim->pixelSetup()->script = c.script;
        EXPECT_EQ(sim->startAcq(1, 0.1), c.start);
        sim->waitAcq();
        EXPECT_EQ(events.lines, c.events);
        EXPECT_FALSE(events.onStarter);
        EXPECT_FALSE(sim->hwDevice()->isBusy());
        if (c.start != 0) {
            EXPECT_STRNE(sim->hwDevice()->lastError(), "");
        }
    }
    // A stop ends a long acquisition as aborted.
    simhw::ISimDev* sim = lib->addDevice(ZV_DEVTYPE_MPX2, "Pix", serial++);
    Events events;
    events.device = sim->hwDevice();
    sim->hwDevice()->setEventFunc(&Events::func, &events);
    sim->pixelSetup()->script = script(1000, Script::End::Finished, Script::Data::Null);
    sim->pixelSetup()->script.frameDelayMs = 5;
    ASSERT_EQ(sim->startAcq(1, 0.1), 0);
    EXPECT_TRUE(sim->hwDevice()->isBusy());
    sim->stopAcq();
    sim->waitAcq();
    ASSERT_FALSE(events.lines.empty());
    EXPECT_EQ(events.lines.back(), "6 0");
    EXPECT_LT(events.lines.size(), 1000u);
    // Other kinds run no acquisition.
    EXPECT_EQ(lib->addDevice(ZV_DEVTYPE_MOTOR, "Stage", serial++)->startAcq(1, 1.0), -1026);
    lib->close();
}

// Runs every function on a thread of its own, over and over, for ms milliseconds.
void together(int ms, const std::vector<std::function<void()>>& work)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (const std::function<void()>& f : work)
        threads.emplace_back([&stop, f] {
            while (!stop)
                f();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop = true;
    for (std::thread& t : threads)
        t.join();
}

// A hardware library serialises its own state: the core passes an instrument's calls on from
// any thread without a lock, stops a run from any thread, and unplugs from the library's. In
// the ThreadSanitizer tree any report ends the test.
TEST(SimHw, CallsFromManyThreadsAtOnce)
{
    simhw::ISimHwLib* lib = library();
    ASSERT_NE(lib, nullptr);

    auto* kv = dynamic_cast<zv::IHwDevKilovolt*>(lib->addDevice(ZV_DEVTYPE_HVSOURCE, "Kv", 200)->hwDevice());
    ASSERT_NE(kv, nullptr);
    together(300, {[kv] { kv->setVoltage(1, 100.0); },
                   [kv] { EXPECT_GE(kv->voltage(1), 0.0); },
                   [kv] { kv->setSensorRefresh("1,2;3,4"); },
                   [kv] {
                       zv::String text;
                       kv->sensorRefreshString(&text);
                       EXPECT_TRUE(text.str() == "1,2;3,4" || text.str() == "0,0;5,1") << text.str();
                   }});

    auto* motor = dynamic_cast<zv::IHwDevMotor*>(lib->addDevice(ZV_DEVTYPE_MOTOR, "Stage", 201)->hwDevice());
    ASSERT_NE(motor, nullptr);
    together(300, {[motor] { motor->moveRelative(1.0, false); },
                   [motor] { motor->moveAbsoluteSteps(5, true); },
                   [motor] { motor->setZero(); },
                   [motor] { EXPECT_GE(motor->position() + motor->positionSteps(), 0.0); }});

    auto* xray = dynamic_cast<zv::IHwDevXray*>(lib->addDevice(ZV_DEVTYPE_XRAY, "Tube", 202)->hwDevice());
    ASSERT_NE(xray, nullptr);
    together(300, {[xray] { xray->turnXrayOn(); xray->turnXrayOff(); },
                   [xray] { xray->setVoltage(30.0); xray->setCurrent(50.0); },
                   [xray] { xray->isXrayOn(); EXPECT_GE(xray->voltage() + xray->current(), 0.0); }});

    // A pixel device started, stopped, asked and closed from several threads, its controls
    // read meanwhile.
    simhw::ISimDev* pixel = lib->addFamilyDevice("mpx3", "Pix", 203);
    ASSERT_NE(pixel, nullptr);
    pixel->pixelSetup()->script.data = simhw::AcqScript::Data::Null;
    zv::IHwDevMpx* mpx = pixel->pixelDevice();
    std::atomic<int> seen{0};
    struct Counter {
        static void func(uint32_t, long, void* user) { ++*static_cast<std::atomic<int>*>(user); }
    };
    mpx->setEventFunc(&Counter::func, &seen);
    together(500, {[mpx] { mpx->startAcquisition(2, 0.0001); },
                   [mpx] { mpx->startAcquisition(1, 0.0002); },
                   [mpx] { mpx->stopAcquisition(); },
                   [mpx] { mpx->closeDevice(); std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                   [mpx, &seen] { mpx->setEventFunc(&Counter::func, &seen); mpx->isBusy(); mpx->lastError(); },
                   [pixel] { pixel->setStatus(1, "one", false); pixel->hwDevice()->deviceStatusText(); },
                   [pixel] { pixel->setLastErrorText("two"); pixel->calls(); pixel->framesDelivered(); }});
    EXPECT_GT(seen.load(), 0);

    // Unplugs of running devices while others are plugged in and the record is read.
    uint32_t next = 300;
    together(300, {[lib, &next] {
                       const uint32_t serial = next++;
                       simhw::ISimDev* dev = lib->addFamilyDevice("mpx2", "Gone", serial);
                       dev->pixelSetup()->script.data = simhw::AcqScript::Data::Null;
                       dev->pixelDevice()->startAcquisition(3, 0.001);
                       lib->unplug(serial);
                   },
                   [lib] { lib->journal(); lib->device(203); }});
    lib->close();
}

// A record keeps the latest few hundred calls, so that a long run of the core does not grow
// the library; what a test caused last is all there, in order.
TEST(SimHw, RecordsKeepTheLatestCalls)
{
    simhw::ISimHwLib* lib = library();
    ASSERT_NE(lib, nullptr);
    constexpr int calls = 2000;
    auto* kv = dynamic_cast<zv::IHwDevKilovolt*>(lib->addDevice(ZV_DEVTYPE_HVSOURCE, "Kv", 400)->hwDevice());
    ASSERT_NE(kv, nullptr);
    for (int i = 0; i < calls; ++i) {
        kv->setVoltage(0, i);
        kv->executeCE(uint16_t(i), nullptr, nullptr);
    }
    simhw::ISimDev* sim = lib->device(400);
    const std::vector<std::string> record = sim->calls();
    ASSERT_EQ(record.size(), simhw::RECORD_LIMIT);
    for (size_t k = 0; k < record.size(); ++k)
        ASSERT_EQ(record[k], "setVoltage 0 " + std::to_string(calls - record.size() + k)) << k;
    const std::vector<uint16_t> commands = sim->commands();
    ASSERT_EQ(commands.size(), record.size());
    EXPECT_EQ(commands.back(), calls - 1);
    EXPECT_EQ(commands.front(), calls - commands.size());

    // The library's journal, and the records of a chip family's own device.
    for (int i = 0; i < calls; ++i)
        kv->initDevice();
    const std::vector<std::string> journal = lib->journal();
    ASSERT_EQ(journal.size(), simhw::RECORD_LIMIT);
    EXPECT_EQ(journal.front(), "400 initDevice");
    simhw::ISimDev* family = lib->addFamilyDevice("mpx2", "Pix", 401);
    auto* chips = dynamic_cast<simhw::SimMpx2Dev*>(family->hwDevice());
    ASSERT_NE(chips, nullptr);
    std::vector<uint16_t> dacs(14);
    for (int i = 0; i < calls; ++i) {
        dacs[0] = uint16_t(i);
        ASSERT_EQ(chips->setDacs(dacs.data(), uint32_t(dacs.size()), 0), 0);
    }
    ASSERT_GE(chips->dacWrites.size(), simhw::RECORD_LIMIT);
    ASSERT_LT(chips->dacWrites.size(), 2 * simhw::RECORD_LIMIT);
    EXPECT_EQ(chips->dacWrites.back().values[0], calls - 1);
    EXPECT_EQ(chips->dacWrites.front().values[0], calls - chips->dacWrites.size());
    ASSERT_LT(chips->calls.size(), 2 * simhw::RECORD_LIMIT);
    EXPECT_EQ(chips->calls.back(), "setDacs");
    lib->close();
}

} // namespace
