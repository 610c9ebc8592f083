#include "romwriterplugin.h"

#include "zv/IDev.h"

namespace PluginRomwriter {

namespace {
Romwriter plugin;
} // namespace

int Romwriter::initialize(zv::IZarvo* core)
{
    int deviceTypes[] = {ZV_DEVTYPE_MPX3};
    unsigned hwTypes[] = {unsigned(kHwTypeMarloBrnMpx3PoeV2)};
    MultiDevPlugin<MainWindow>::initialize(core, deviceTypes, 1, hwTypes, 1);
    return 0;
}

MainWindow* Romwriter::createViewAndAdd(zv::IDev* device)
{
    if (!device || device->deviceType() != ZV_DEVTYPE_MPX3)
        return nullptr;
    zv::_DevInfo info{};
    device->deviceInfo(&info);
    if (int(info.type) != kHwTypeMarloBrnMpx3PoeV2)
        return nullptr;
    return MultiDevPlugin<MainWindow>::createViewAndAdd(device);
}

} // namespace PluginRomwriter

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return static_cast<zv::IZvPlugin*>(&PluginRomwriter::plugin);
}
