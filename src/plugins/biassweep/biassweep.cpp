#include "biassweep.h"

#include <QCoreApplication>
#include <QThread>

#include "zv/IDev.h"

namespace PluginBiassweep {

Biassweep biassweep;

namespace {
// How long a removal waits for the scans of the device's window.
constexpr int kRemovalWaitMs = 30000;
} // namespace

Biassweep::Biassweep()
    : MultiDevPlugin<MainWindow>("biassweep", "Plugin that does different DAC scans (dac scan, analog scan,...)",
                                 "DAC Scans")
{
}

int Biassweep::initialize(zv::IZarvo* core)
{
    int types[] = {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3, ZV_DEVTYPE_MPX3, ZV_DEVTYPE_TPX2};
    MultiDevPlugin<MainWindow>::initialize(core, types, 4, nullptr, 0);
    if (core)
        mRemovalListening = core->registerEvent(ZV_EVENT_DEVICE_REMOVED, &Biassweep::onDeviceRemovedWrapper,
                                                reinterpret_cast<long>(this)) > 0;
    return 0;
}

int Biassweep::onClose()
{
    if (mCore && mRemovalListening)
        mCore->unregisterEvent(ZV_EVENT_DEVICE_REMOVED, &Biassweep::onDeviceRemovedWrapper,
                               reinterpret_cast<long>(this));
    mRemovalListening = false;
    return MultiDevPlugin<MainWindow>::onClose();
}

MainWindow* Biassweep::createViewAndAdd(zv::IDev* device)
{
    if (!device)
        return nullptr;
    const int type = device->deviceType();
    if (type != ZV_DEVTYPE_MPX2 && type != ZV_DEVTYPE_TPX3 && type != ZV_DEVTYPE_MPX3 && type != ZV_DEVTYPE_TPX2)
        return nullptr;
    return MultiDevPlugin<MainWindow>::createViewAndAdd(device);
}

void Biassweep::onDeviceRemovedWrapper(long value, long user)
{
    if (user && value)
        reinterpret_cast<Biassweep*>(user)->onDeviceRemoved(reinterpret_cast<zv::IDev*>(value));
}

void Biassweep::onDeviceRemoved(zv::IDev* device)
{
    std::lock_guard<std::mutex> removing(mRemovalLock);
    MainWindow* window = nullptr;
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        auto it = mWindows.find(device);
        if (it == mWindows.end())
            return;
        window = it->second;
        mWindows.erase(it);
        auto st = mSettings.find(device);
        if (st != mSettings.end()) {
            mRetiredSettings.push_back(st->second);
            mSettings.erase(st);
        }
        mRetiredWindows.push_back(window);
    }
    window->deviceRemoved(kRemovalWaitMs);
}

void Biassweep::onDestroyViews()
{
    // A removal on another thread may be stopping a window's scan, whose worker may wait for
    // this thread: events keep running until it is done.
    const bool onGui = QCoreApplication::instance() && QThread::currentThread() == qApp->thread();
    std::unique_lock<std::mutex> removing(mRemovalLock, std::defer_lock);
    while (!removing.try_lock()) {
        if (onGui)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        else
            QThread::msleep(5);
    }
    std::vector<MainWindow*> windows;
    std::vector<QISettings*> settings;
    {
        std::lock_guard<std::mutex> hold(mMapsLock);
        windows.swap(mRetiredWindows);
        settings.swap(mRetiredSettings);
    }
    for (MainWindow* window : windows)
        delete window;
    for (QISettings* s : settings) {
        if (s && s->settings)
            saveStore(s->settings);
        delete s;
    }
    MultiDevPlugin<MainWindow>::onDestroyViews();
}

} // namespace PluginBiassweep

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return &PluginBiassweep::biassweep;
}
