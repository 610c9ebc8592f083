#include "slowbeam.h"

#include "zv/IDev.h"

namespace PluginSlowbeam {

Slowbeam slowbeam;

namespace {
// How long a removal waits for the window's measurement or replay threads.
constexpr int kRemovalWaitMs = 30000;
} // namespace

int Slowbeam::initialize(zv::IZarvo* core)
{
    int deviceTypes[] = {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3};
    MultiDevPlugin<MainWindow>::initialize(core, deviceTypes, 2, nullptr, 0);
    if (core)
        mRemovalListening = core->registerEvent(ZV_EVENT_DEVICE_REMOVED, &Slowbeam::onDeviceRemovedWrapper,
                                                reinterpret_cast<long>(this)) > 0;
    return 0;
}

int Slowbeam::onClose()
{
    if (mCore && mRemovalListening)
        mCore->unregisterEvent(ZV_EVENT_DEVICE_REMOVED, &Slowbeam::onDeviceRemovedWrapper, reinterpret_cast<long>(this));
    mRemovalListening = false;
    return MultiDevPlugin<MainWindow>::onClose();
}

void Slowbeam::onDeviceRemovedWrapper(long value, long user)
{
    if (user && value)
        reinterpret_cast<Slowbeam*>(user)->onDeviceRemoved(reinterpret_cast<zv::IDev*>(value));
}

void Slowbeam::onDeviceRemoved(zv::IDev* device)
{
    if (MainWindow* window = findWindow(device))
        window->stopForRemoval(kRemovalWaitMs);
}

} // namespace PluginSlowbeam

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return static_cast<zv::IZvPlugin*>(&PluginSlowbeam::slowbeam);
}
