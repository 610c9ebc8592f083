// The firmware-flasher plug-in: a "FW Flasher" entry in the menu of every network Medipix3
// readout of hardware type 23 and one "Firmware Flasher" window per such device.
#pragma once

#include "mainwindow.h"
#include "multidevplugin.h"

namespace PluginRomwriter {

class Romwriter : public MultiDevPlugin<MainWindow>
{
public:
    static constexpr const char* PLUGIN_NAME = "romwriter";
    static constexpr const char* PLUGIN_DESC = "FW Flasher utilities";
    static constexpr const char* PLUGIN_MENU = "FW Flasher";

    Romwriter() : MultiDevPlugin<MainWindow>(PLUGIN_NAME, PLUGIN_DESC, PLUGIN_MENU) {}

    int initialize(zv::IZarvo* core) override;
    // No window for a device the flasher cannot serve, however it is asked for.
    MainWindow* createViewAndAdd(zv::IDev* device) override;
};

} // namespace PluginRomwriter
