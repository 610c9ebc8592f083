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
};

} // namespace PluginHealthwatch
