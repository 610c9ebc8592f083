/*
 * Creates the plug-in's global object, registers it with the core for two device types and hands
 * it out through the exported entry function.
 */
#include "slowbeam.h"

#include "zv/IDev.h"

namespace PluginSlowbeam {

Slowbeam slowbeam;

int Slowbeam::initialize(zv::IZarvo* core)
{
    int deviceTypes[] = {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3};
    MultiDevPlugin<MainWindow>::initialize(core, deviceTypes, 2, nullptr, 0);
    return 0;
}

} // namespace PluginSlowbeam

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return static_cast<zv::IZvPlugin*>(&PluginSlowbeam::slowbeam);
}
