// A core object for device tests that need a little more than IdleZarvo: a data manager, a
// fresh parameter list per request, a folder of the test as application, application-data
// and logs directory, and (with withGui) a GUI that records every message box and answers
// every question with 0.
#pragma once

#include <string>
#include <vector>

#include "datamgr.h"
#include "idlezarvo.h"
#include "params/parammgr.h"
#include "zv/IGUI.h"

namespace testsupport {

struct RecordingGui : zv::IGUI {
    void showSplash(bool) override {}
    void setSplashMessage(const char*) override {}
    void setSplashVersion(const char*) override {}
    void setSplashBuild(const char*) override {}
    void showAboutBox(const char*, const char*, const char*, const char*, const char*) override {}
    void setMenu(zv::IMenuItem*) override {}
    // "title|message|type", in order.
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

struct RecordingCore : IdleZarvo {
    zv::IDataMgr* dataMgr() override { return &mgr; }
    zv::IParamMgr* createParamMgr() override { return new zv::ParamMgr(); }
    zv::IGUI* gui() const override { return withGui ? const_cast<RecordingGui*>(&guiObj) : nullptr; }
    const char* appDir() override { return dir.c_str(); }
    const char* appDataDir() override { return dir.c_str(); }
    const char* logsDir() override { return dir.c_str(); }
    zv::DataMgr mgr;
    RecordingGui guiObj;
    bool withGui = false;
    std::string dir;
};

} // namespace testsupport
