// The X-ray box plug-in: the core-menu item "XRay Box" and its panel, made on the first
// choice of the item and then only hidden and shown.
#pragma once

#include "zv/IZvPlugin.h"

namespace zv {
class IZarvo;
}

namespace PluginBeamcab {

class MainWindow;

class Beamcab : public zv::IZvPlugin
{
public:
    ~Beamcab();
    int initialize(zv::IZarvo* core) override;
    int onStart() override { return 0; }
    // Ends the panel while the GUI still runs (its event filter sits on the application).
    int onClose() override;
    const char* name() const override { return "beamcab"; }
    const char* description() const override { return "Motor and Xray controll for XRay Box"; }
    zv::IObject* privateInterface() override { return nullptr; }

    static void onMenuItem(unsigned long long user);
    void menuItemFunc();
    // The panel, null before the first choice of the menu item.
    MainWindow* window() const { return mWindow; }

private:
    static void destroyWindow(unsigned long long user);

    zv::IZarvo* mCore = nullptr;
    MainWindow* mWindow = nullptr;
};

} // namespace PluginBeamcab
