#include "rateboard.h"

#include "zv/IDev.h"

namespace PluginRateboard {

namespace {
Rateboard rateboard;
} // namespace

Rateboard::Rateboard() : MultiDevPlugin<MainWindow>("rateboard", "Cluster Count Rates", "Cluster Count Rates") {}

int Rateboard::initialize(zv::IZarvo* core)
{
    int types[] = {ZV_DEVTYPE_MPX2};
    MultiDevPlugin<MainWindow>::initialize(core, types, 1, nullptr, 0);
    if (core)
        mRemovalListening = core->registerEvent(ZV_EVENT_DEVICE_REMOVED, &Rateboard::onDeviceRemovedWrapper,
                                                reinterpret_cast<long>(this)) > 0;
    return 0;
}

int Rateboard::onClose()
{
    if (mCore && mRemovalListening)
        mCore->unregisterEvent(ZV_EVENT_DEVICE_REMOVED, &Rateboard::onDeviceRemovedWrapper, reinterpret_cast<long>(this));
    mRemovalListening = false;
    return MultiDevPlugin<MainWindow>::onClose();
}

MainWindow* Rateboard::createViewAndAdd(zv::IDev* device)
{
    if (!device || device->deviceType() != ZV_DEVTYPE_MPX2)
        return nullptr;
    return MultiDevPlugin<MainWindow>::createViewAndAdd(device);
}

void Rateboard::onDeviceRemovedWrapper(long value, long user)
{
    if (user && value)
        reinterpret_cast<Rateboard*>(user)->onDeviceRemoved(reinterpret_cast<zv::IDev*>(value));
}

void Rateboard::onDeviceRemoved(zv::IDev* device)
{
    withWindow(device, [](MainWindow* window) { window->deviceRemoved(); });
}

} // namespace PluginRateboard

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return &PluginRateboard::rateboard;
}
