// The simulated pixel device's acquisition script, driven as a core pixel device would
// drive it: an event function installed on the hardware device, a start, and the events
// that come back from the device's own thread.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>

#include "simhwlib/simcontrol.h"
#include "zv/IData.h"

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

} // namespace
