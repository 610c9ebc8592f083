#include "healthwatch.h"

namespace PluginHealthwatch {

namespace {
// No device-class filter: the template's initialisation offers the window to every device.
Healthwatch plugin;
// How long a removal waits for the GUI thread to let the device go.
constexpr int kRemovalWaitMs = 5000;
} // namespace

int Healthwatch::initialize(zv::IZarvo* core)
{
    MultiDevPlugin<MainWindow>::initialize(core);
    if (core)
        mRemovalListening = core->registerEvent(ZV_EVENT_DEVICE_REMOVED, &Healthwatch::onDeviceRemovedWrapper,
                                                reinterpret_cast<long>(this)) > 0;
    return 0;
}

int Healthwatch::onClose()
{
    if (mCore && mRemovalListening)
        mCore->unregisterEvent(ZV_EVENT_DEVICE_REMOVED, &Healthwatch::onDeviceRemovedWrapper,
                               reinterpret_cast<long>(this));
    mRemovalListening = false;
    return MultiDevPlugin<MainWindow>::onClose();
}

void Healthwatch::onDeviceRemovedWrapper(long value, long user)
{
    if (user && value)
        reinterpret_cast<Healthwatch*>(user)->onDeviceRemoved(reinterpret_cast<zv::IDev*>(value));
}

void Healthwatch::onDeviceRemoved(zv::IDev* device)
{
    if (MainWindow* window = findWindow(device))
        window->stopForRemoval(kRemovalWaitMs);
}

} // namespace PluginHealthwatch

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return static_cast<zv::IZvPlugin*>(&PluginHealthwatch::plugin);
}
