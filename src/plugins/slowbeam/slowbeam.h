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
    zv::IObject* privateInterface() override { return nullptr; }
};

extern Slowbeam slowbeam;

} // namespace PluginSlowbeam
