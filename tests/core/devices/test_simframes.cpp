// Frames of the simulated pixel device: made through the core's data manager on the
// device's acquisition thread, handed over through lastData() at each data-ready event and
// released; and the endings of its acquisition script arriving at the core pixel device's
// event function. Each scenario starts the core linked into this program in a child process
// of its own, with the simulated library listed in its "zarvo.ini".
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "data/mpxframe.h"
#include "datamgr.h"
#include "devhost.h"
#include "devices/devmpx.h"
#include "zvcore.h"

using namespace coretest;
using namespace devtest;

namespace {

using Script = simhw::AcqScript;

constexpr uint32_t SERIAL = 1234;

// A core pixel device whose data-ready handling stands in for the acquisition engine's data
// path: each event reaches it through the event function the pixel-device base installs; at
// data-ready it takes the frame over, as the data path does, and releases it once it has
// looked at it (or, asked not to, leaves it to the library); every other event goes on to
// the pixel-device base.
class Catcher : public zv::DevMpxIface<zv::DevMpx, zv::IDevMpx> {
public:
    Catcher(zv::IHwDevMpx* hw, zv::DataMgr* manager, bool takeFrames)
        : DevMpxIface(hw, manager), manager(manager), takeFrames(takeFrames), starter(pthread_self())
    {
    }

    zv::IMpxPixCfg* pixCfg() override { return nullptr; }

    void onHwEventFunc(uint32_t event, long value) override
    {
        if (event != ZV_HWEVT_DATA_READY)
            DevMpx::onHwEventFunc(event, value);
        std::string line = std::to_string(event) + " " + std::to_string(value);
        if (pthread_equal(pthread_self(), starter))
            line += " on the starting thread";
        if (event == ZV_HWEVT_DATA_READY && takeFrames)
            line += " " + takeFrame();
        std::lock_guard<std::mutex> hold(lock);
        lines.push_back(line);
    }

    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> taken;
        taken.swap(lines);
        return taken;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return lines.size();
    }

private:
    // "id <n> <w>x<h> type <t> px <first>..<last> time <s> refs <r> registered <c> same <y/n>
    // gone <y/n>"; or what was wrong with the data.
    std::string takeFrame()
    {
        zv::IData* data = hwMpx->lastData();
        if (!data)
            return "no data";
        auto* frame = dynamic_cast<zv::MpxFrame*>(data);
        if (!frame)
            return "not the core's frame";
        const uint32_t id = data->dataID();
        char text[256];
        const uint32_t* pixels = frame->dataU32();
        const uint64_t size = frame->size();
        const bool uniform = pixels && size && std::all_of(pixels, pixels + size, [&](uint32_t v) { return v == pixels[0]; });
        // The registry knows it under its identifier.
        zv::IData* found = manager->dataLocked(id);
        if (found)
            found->unlock();
        snprintf(text, sizeof(text), "id %u %ux%u type %u px %s%u time %g refs %u registered %u found %s", id,
                 frame->width(), frame->height(), frame->frameType(), uniform ? "all " : "mixed ",
                 pixels ? pixels[0] : 0, frame->acqTime(), data->refCount(), manager->getDataCount(),
                 found == data ? "yes" : "no");
        std::string line = text;
        // Asked again during the same event, the library answers the frame it handed over.
        line += hwMpx->lastData() == data ? " same" : " other";
        // A second holder keeps it registered; the last release removes it.
        data->incRefCount();
        data->decRefCount();
        line += " held " + std::to_string(manager->getDataCount());
        data->destroy();
        zv::IData* after = manager->dataLocked(id);
        if (after)
            after->unlock();
        line += " released " + std::to_string(manager->getDataCount()) + (after ? " still found" : "");
        return line;
    }

    zv::DataMgr* manager;
    bool takeFrames;
    pthread_t starter;
    std::mutex lock;
    std::vector<std::string> lines;
};

struct Acq {
    Transcript& t;
    SimLib& lib;
    simhw::ISimDev* sim;
    Catcher* dev;
    zv::DataMgr* manager;

    // Starts the script, waits for its end and reports the events, then the count of
    // registered data objects.
    void acquire(const Script& script, double seconds)
    {
        sim->pixelSetup()->script = script;
        t.addf("start %d", sim->startAcq(1, seconds));
        sim->waitAcq();
        for (const std::string& line : dev->take())
            t.add(line);
        t.addf("registered %u", manager->getDataCount());
    }
};

std::vector<std::string> withCatcher(const TempAppDir& app, uint32_t chips, bool takeFrames,
                                     const std::function<void(Acq&)>& body)
{
    std::string libPath = copySimLib(app, "sim.so");
    app.writeFile("sim.ini", "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDeviceWhenNoDevs = false\n"
                             "AppDataDir = " + app.path() + "\nConfigsDir = " + (app / "configs") +
                                 "\nLogsDir = " + (app / "logs") + "\n[Hwlibs]\nHwlibs = " + libPath +
                                 "\n[Plugins]\n");
    return runInChild([&](Transcript& t) {
        SimLib lib(libPath);
        simhw::ISimDev* sim = lib->addDevice(ZV_DEVTYPE_TPX3, "Pix", SERIAL);
        sim->pixelSetup()->chipCount = chips;
        std::string ini = app / "sim.ini";
        char arg0[] = "zarvo";
        char arg1[] = "-i";
        char* argv[] = {arg0, arg1, ini.data(), nullptr};
        int started = zv::zvCore.initialize(3, argv);
        if (started != 0)
            t.addf("start %d", started);
        auto* manager = dynamic_cast<zv::DataMgr*>(zv::zvCore.dataMgr());
        if (!manager) {
            t.add("no data manager");
        } else {
            auto* dev = new Catcher(sim->pixelDevice(), manager, takeFrames);
            Acq run{t, lib, sim, dev, manager};
            body(run);
            if (run.dev)
                run.dev->destroy();
        }
        zv::zvCore.exit();
        zv::zvCore.freeManagers();
    });
}

Script frames(uint32_t count, Script::End end = Script::End::Finished, long failCode = -1008)
{
    Script script;
    script.frames = count;
    script.end = end;
    script.failCode = failCode;
    script.data = Script::Data::Frame;
    return script;
}

// "<event> <value> id <id> ..." as Catcher::takeFrame reports a frame of the given size that
// is the only data object while the core holds it.
std::string frameLine(uint32_t index, uint32_t id, uint32_t height, double seconds)
{
    char text[256];
    snprintf(text, sizeof(text),
             "1 %u id %u 256x%u type 5 px all %u time %g refs 1 registered 1 found yes same held 1 released 0", index,
             id, height, index + 1, seconds);
    return text;
}

TEST(SimFrames, FramesFromTheDataManagerArePassedOnAndReleased)
{
    struct Case {
        const char* name;
        uint32_t chips;
        Script script;
        std::vector<std::string> ending;
    };
    const Case cases[] = {
        {"finished", 1, frames(3), {"2 0"}},
        {"four chips, failed with the library's code", 4, frames(2, Script::End::Failed, -5123), {"4 -5123"}},
        {"aborted", 2, frames(1, Script::End::Aborted), {"6 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        auto out = withCatcher(app, c.chips, true, [&](Acq& r) {
            r.t.addf("registered %u", r.manager->getDataCount());
            r.acquire(c.script, 0.25);
            // A second run goes on with the next identifiers.
            r.acquire(c.script, 0.5);
        });
        std::vector<std::string> expected{"registered 0"};
        uint32_t id = 1000;
        for (double seconds : {0.25, 0.5}) {
            expected.push_back("start 0");
            for (uint32_t i = 0; i < c.script.frames; ++i)
                expected.push_back(frameLine(i, id++, 256 * c.chips, seconds));
            expected.insert(expected.end(), c.ending.begin(), c.ending.end());
            expected.push_back("registered 0");
        }
        EXPECT_EQ(out, expected);
    }
}

TEST(SimFrames, AStopEndsTheRunAsAbortedWithEveryFrameReleased)
{
    TempAppDir app;
    auto out = withCatcher(app, 1, true, [](Acq& r) {
        Script script = frames(100000);
        script.frameDelayMs = 2;
        r.sim->pixelSetup()->script = script;
        r.t.addf("start %d", r.sim->startAcq(1, 0.1));
        while (r.dev->count() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        r.sim->stopAcq();
        r.sim->waitAcq();
        std::vector<std::string> lines = r.dev->take();
        r.t.add(lines.back());
        lines.pop_back();
        // Every frame before the end came from the data manager in order and was released.
        for (uint32_t index = 0; index < lines.size(); ++index)
            if (lines[index] != frameLine(index, 1000 + index, 256, 0.1))
                r.t.add("unexpected " + lines[index]);
        r.t.add(lines.size() >= 2 && lines.size() < 100000 ? "frames before the stop" : "frame count wrong");
        r.t.addf("registered %u", r.manager->getDataCount());
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "6 0", "frames before the stop", "registered 0"}));
}

// A core that does not take the frames: the library releases each one when the next is read,
// and the last one when the device goes away.
TEST(SimFrames, FramesNobodyTookAreReleasedByTheLibrary)
{
    TempAppDir app;
    auto out = withCatcher(app, 1, false, [](Acq& r) {
        r.acquire(frames(3), 0.1);
        zv::IData* kept = r.manager->lastDataLocked();
        if (kept) {
            r.t.addf("kept id %u refs %u", kept->dataID(), kept->refCount());
            kept->unlock();
        }
        r.acquire(frames(2, Script::End::Failed, -1008), 0.1);
        r.dev->destroy();
        r.dev = nullptr;
        r.t.addf("unplug %d", r.lib->unplug(SERIAL));
        r.t.addf("registered %u", r.manager->getDataCount());
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "1 0", "1 1", "1 2", "2 0", "registered 1",
                                             "kept id 1002 refs 1", "start 0", "1 0", "1 1", "4 -1008",
                                             "registered 1", "unplug 0", "registered 0"}));
}

} // namespace
