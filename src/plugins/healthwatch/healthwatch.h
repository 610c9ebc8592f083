// The device monitor plug-in: a "Device monitor" entry in the menu of every device (pixel
// detectors, motors, X-ray sources and any other kind) and one monitor window per device.
#pragma once

#include "mainwindow.h"
#include "multidevplugin.h"

namespace PluginHealthwatch {

class Healthwatch : public MultiDevPlugin<MainWindow>
{
public:
    static constexpr const char* PLUGIN_NAME = "healthwatch";
    static constexpr const char* PLUGIN_DESC = "Device monitor";
    static constexpr const char* PLUGIN_MENU = "Device monitor";

    Healthwatch() : MultiDevPlugin<MainWindow>(PLUGIN_NAME, PLUGIN_DESC, PLUGIN_MENU) {}

    int initialize(zv::IZarvo* core) override;
    int onClose() override;
    // The device's window stops its timers and lets the device go (on the GUI thread, waited
    // for on the removing thread).
    void onDeviceRemoved(zv::IDev* device) override;

    static void onDeviceRemovedWrapper(long value, long user);

private:
    bool mRemovalListening = false;
};

} // namespace PluginHealthwatch
