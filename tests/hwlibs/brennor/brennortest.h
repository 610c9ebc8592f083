// What the Brennor library's tests share: a core object over a temporary folder (with a GUI
// that records message boxes when asked), and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datamgr.h"
#include "idlezarvo.h"
#include "params/parammgr.h"
#include "zv/IGUI.h"

namespace brennortest {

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

// A core over its own temporary folder (application, application-data and logs directory).
struct Core : IdleZarvo {
    Core()
    {
        char tmpl[] = "/tmp/zvbrennorXXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Core()
    {
        const std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
    }
    zv::IDataMgr* dataMgr() override { return &mgr; }
    zv::IParamMgr* createParamMgr() override { return new zv::ParamMgr(); }
    zv::IGUI* gui() const override { return withGui ? const_cast<Gui*>(&guiObj) : nullptr; }
    const char* appDir() override { return dir.c_str(); }
    const char* appDataDir() override { return dir.c_str(); }
    const char* logsDir() override { return dir.c_str(); }

    void writeIni(const std::string& text) const
    {
        std::ofstream out(dir + "/brennor.ini");
        out << text;
    }
    std::string read(const std::string& file) const
    {
        std::ifstream in(dir + "/" + file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    zv::DataMgr mgr;
    Gui guiObj;
    bool withGui = false;
    std::string dir;
};

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace brennortest
