// What the Tammet device tests share: a core with a data manager, parameter lists and a GUI
// that records its message boxes; an event recorder that reads every frame it is told about
// (as the core does inside its data-ready handler); a temporary folder; and waits.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ftdidev.h"
#include "ftdisim.h"
#include "recordingcore.h"
#include "zv/IHwDevMpx2.h"
#include "zv/zvcapi.h"

namespace tammettest {

using Gui = testsupport::RecordingGui;
using Core = testsupport::RecordingCore;

using Events = std::vector<std::pair<int, long>>;

// Events in order; on data ready the matrix is read (65,536 counts per chip).
struct Recorder {
    std::mutex m;
    Events events;
    std::vector<std::vector<uint16_t>> frames;
    std::vector<int> readResults;
    zv::IHwDevMpx2* dev = nullptr;
    size_t values = 65536;
    bool readFrames = true;
    // Series of one frame of restartTime s started from the closing event's handler, on the
    // event's thread, as long as fewer than restartLimit were; each start's result.
    size_t restartLimit = 0;
    double restartTime = 0.12;
    std::vector<int> restarts;
    Events get()
    {
        std::lock_guard<std::mutex> l(m);
        return events;
    }
    Events acqEvents()
    {
        Events out;
        for (auto& e : get())
            if (e.first != ZV_HWEVT_BUSY_CHANGED)
                out.push_back(e);
        return out;
    }
    static void func(uint32_t event, long value, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        if (event == ZV_HWEVT_DATA_READY && r->readFrames && r->dev) {
            std::vector<uint16_t> v(r->values);
            const int rc = r->dev->readMatrix(v.data(), v.size(), false);
            std::lock_guard<std::mutex> l(r->m);
            r->frames.push_back(std::move(v));
            r->readResults.push_back(rc);
        }
        const bool closing = event == ZV_HWEVT_ACQ_FINISHED || event == ZV_HWEVT_ACQ_FAILED || event == ZV_HWEVT_ACQ_ABORTED;
        if (closing && r->dev && r->restarts.size() < r->restartLimit) {
            const int rc = r->dev->startAcquisition(1, r->restartTime);
            std::lock_guard<std::mutex> l(r->m);
            r->restarts.push_back(rc);
        }
        std::lock_guard<std::mutex> l(r->m);
        r->events.emplace_back(int(event), value);
    }
};

inline std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A temporary folder with the settings file, and a clean simulated bus.
class TammetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ftdisim::reset();
        FtdiDev::mNameToVidPid.clear();
        char tmpl[] = "/tmp/zv_tammetXXXXXX";
        dir = mkdtemp(tmpl);
        core.dir = dir;
        settings = dir + "/tammet.ini";
    }
    void TearDown() override
    {
        ftdisim::reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void writeSettings(const std::string& body)
    {
        std::ofstream(settings) << "[Settings]\n" << body;
    }
    // Polls until cond holds (bounded); its last value.
    static bool waitFor(const std::function<bool()>& cond, int ms = 15000)
    {
        for (int i = 0; i < ms; ++i) {
            if (cond())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return cond();
    }

    Core core;
    Recorder rec;
    std::string dir;
    std::string settings;
};

} // namespace tammettest
