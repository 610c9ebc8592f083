// The neutron-imaging plug-in: a "Neutron Imaging" entry in the menu of every Medipix2/Timepix
// and Timepix3 device, and one neutron-imaging window per device.
#pragma once

#include "mainwindow.h"
#include "multidevplugin.h"

namespace PluginSlowbeam {

class Slowbeam : public MultiDevPlugin<MainWindow>
{
public:
    static constexpr const char* PLUGIN_NAME = "slowbeam";
    static constexpr const char* PLUGIN_DESC = "Neutron Imaging";
    static constexpr const char* PLUGIN_MENU = "Neutron Imaging";

    Slowbeam() : MultiDevPlugin<MainWindow>(PLUGIN_NAME, PLUGIN_DESC, PLUGIN_MENU) {}

    int initialize(zv::IZarvo* core) override;
    int onClose() override;
    zv::IObject* privateInterface() override { return nullptr; }
    // The device's window stops its run and lets the device go, on the removing thread.
    void onDeviceRemoved(zv::IDev* device) override;

    static void onDeviceRemovedWrapper(long value, long user);

private:
    bool mRemovalListening = false;
};

extern Slowbeam slowbeam;

} // namespace PluginSlowbeam
