// The Timepix3 data plug-in: the core-menu item "Timepix3 Data" and its conversion window.
#pragma once

#include "zv/IZvPlugin.h"

namespace zv {
class IZarvo;
}

namespace PluginT3feed {

class MainWindow;

class T3feed : public zv::IZvPlugin {
public:
    ~T3feed();
    int initialize(zv::IZarvo* core) override;
    int onStart() override { return 0; }
    int onClose() override;
    const char* name() const override { return "t3feed"; }
    const char* description() const override { return "Browsing of Timepix3 Data"; }
    zv::IObject* privateInterface() override { return nullptr; }

    // The window, made on first use on the GUI thread; null before.
    MainWindow* window() const { return mWindow; }

private:
    static void createWindow(unsigned long long self);
    static void onMenu(unsigned long long self);
    static void endJob(unsigned long long self);

    zv::IZarvo* mCore = nullptr;
    MainWindow* mWindow = nullptr;
};

} // namespace PluginT3feed
