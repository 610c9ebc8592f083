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

#include "datamgr.h"
#include "ftdidev.h"
#include "ftdisim.h"
#include "idlezarvo.h"
#include "params/parammgr.h"
#include "zv/IGUI.h"
#include "zv/IHwDevMpx2.h"
#include "zv/zvcapi.h"

namespace tammettest {

struct Gui : zv::IGUI {
    void showSplash(bool) override {}
    void setSplashMessage(const char*) override {}
    void setSplashVersion(const char*) override {}
    void setSplashBuild(const char*) override {}
    void showAboutBox(const char*, const char*, const char*, const char*, const char*) override {}
    void setMenu(zv::IMenuItem*) override {}
    void showMessageBox(const char* title, const char* message, int type) override
    {
        boxes.push_back(std::string(title) + "|" + message + "|" + std::to_string(type));
    }
    int showConfirmMessageBox(const char*, const char*, int, int) override { return 0; }
    int showInputDialog(const char*, const char*, const char*, char*) override { return 0; }
    int showProgressDialog(const char*, const char*, int, int, int, unsigned) override { return 0; }
    int showOptionDialog(const char*, const char*, const char*, unsigned) override { return 0; }
    int showOpenFileDialog(const char*, const char*, const char*, char*) override { return 0; }
    int showSaveFileDialog(const char*, const char*, const char*, char*) override { return 0; }
    void runInGuiThread(void (*)(unsigned long long), unsigned long long, bool) override {}
    bool isGuiThread() override { return true; }
    int showMultipleChoiceDialog(const char*, const char*, const char*, const char*, int*, unsigned,
                                 unsigned) override
    {
        return 0;
    }
    std::vector<std::string> boxes;
};

struct Core : IdleZarvo {
    zv::IDataMgr* dataMgr() override { return &mgr; }
    zv::IParamMgr* createParamMgr() override { return new zv::ParamMgr(); }
    zv::IGUI* gui() const override { return withGui ? const_cast<Gui*>(&guiObj) : nullptr; }
    const char* appDir() override { return dir.c_str(); }
    const char* appDataDir() override { return dir.c_str(); }
    const char* logsDir() override { return dir.c_str(); }
    zv::DataMgr mgr;
    Gui guiObj;
    bool withGui = false;
    std::string dir;
};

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
