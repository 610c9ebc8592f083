/*
 * Limits the DAC-scan windows to four kinds of pixel detector and hands the plug-in's one static
 * object to the program that loads the library. The base template does the window keeping; here
 * the type list is given to it at the start and checked again for each device.
 */
#include "biassweep.h"

#include "zv/IDev.h"

namespace PluginBiassweep {

Biassweep biassweep;

Biassweep::Biassweep()
    : MultiDevPlugin<MainWindow>("biassweep", "Plugin that does different DAC scans (dac scan, analog scan,...)",
                                 "DAC Scans")
{
}

int Biassweep::initialize(zv::IZarvo* core)
{
    int types[] = {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3, ZV_DEVTYPE_MPX3, ZV_DEVTYPE_TPX2};
    MultiDevPlugin<MainWindow>::initialize(core, types, 4, nullptr, 0);
    return 0;
}

int Biassweep::onClose() { return MultiDevPlugin<MainWindow>::onClose(); }

MainWindow* Biassweep::createViewAndAdd(zv::IDev* device)
{
    if (!device)
        return nullptr;
    const int type = device->deviceType();
    if (type != ZV_DEVTYPE_MPX2 && type != ZV_DEVTYPE_TPX3 && type != ZV_DEVTYPE_MPX3 && type != ZV_DEVTYPE_TPX2)
        return nullptr;
    return MultiDevPlugin<MainWindow>::createViewAndAdd(device);
}

} // namespace PluginBiassweep

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return &PluginBiassweep::biassweep;
}
