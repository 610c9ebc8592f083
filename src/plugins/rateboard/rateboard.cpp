/*
 * Ties the rate window to devices of one type through the MultiDevPlugin template and exports the
 * single static plug-in object.
 */
#include "rateboard.h"

#include "livewindows.h"
#include "zv/IDev.h"

namespace PluginRateboard {

namespace {
Rateboard rateboard;
} // namespace

Rateboard::Rateboard() : MultiDevPlugin<MainWindow>("rateboard", "Cluster Count Rates", "Cluster Count Rates") {}

int Rateboard::initialize(zv::IZarvo* core)
{
    int types[] = {ZV_DEVTYPE_MPX2};
    // Comes before the base class can make a window, since each window's constructor adds itself
    // there.
    LiveWindows<MainWindow>::build();
    MultiDevPlugin<MainWindow>::initialize(core, types, 1, nullptr, 0);
    return 0;
}

int Rateboard::onClose() { return MultiDevPlugin<MainWindow>::onClose(); }

MainWindow* Rateboard::createViewAndAdd(zv::IDev* device)
{
    // Null means that no window was made.
    if (!device || device->deviceType() != ZV_DEVTYPE_MPX2)
        return nullptr;
    return MultiDevPlugin<MainWindow>::createViewAndAdd(device);
}

} // namespace PluginRateboard

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return &PluginRateboard::rateboard;
}
