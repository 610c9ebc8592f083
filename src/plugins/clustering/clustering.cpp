/*
 * Connects the core to the clustering windows, one per device. createViewAndAdd builds a window
 * with its settings and registers it through storeView; the commands then go through onWindow to
 * the matching cmd method of the device's window. The single static plug-in object is what
 * zvGetPlugin hands to the loader.
 */
#include "clustering.h"

#include "mainwindow.h"
#include "zv/IDev.h"

namespace PluginClustering {

Clustering clustering;

Clustering::Clustering()
    : MultiDevPlugin<BaseMainWindow>("clustering", "Plugin that analyze frames for clusters and their parameters",
                                     "Clustering")
{
}

int Clustering::initialize(zv::IZarvo* core)
{
    int deviceTypes[] = {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3, ZV_DEVTYPE_DATADEV, ZV_DEVTYPE_TPX2};
    // The 4 is the length of deviceTypes and must change with it.
    MultiDevPlugin<BaseMainWindow>::initialize(core, deviceTypes, 4, nullptr, 0);
    return 0;
}

BaseMainWindow* Clustering::createViewAndAdd(zv::IDev* device)
{
    if (!mCore || !device || isRemoved(device))
        return nullptr;
    zv::ISettings* store = mCore->createPluginSettings(mName, device, ZV_STGTYPE_INI);
    if (!store)
        return nullptr;
    auto* settings = new QISettings(store, true);
    // Loaded before the window is built, so the MainWindow constructor and the AutoStart test
    // below see the stored values.
    store->load();
    auto* window = new MainWindow(nullptr, mCore, device, settings);
    storeView(device, window, settings);
    // Without AutoStart the window is still created and registered, only not shown.
    if (store->getBool("Settings", "AutoStart", false))
        window->show();
    return window;
}

int Clustering::start(zv::IDev* dev)
{
    return onWindow(dev, [](BaseMainWindow* w) { return w->cmdStart(); });
}

int Clustering::stop(zv::IDev* dev)
{
    return onWindow(dev, [](BaseMainWindow* w) { return w->cmdStop(); });
}

bool Clustering::isRunning(zv::IDev* dev)
{
    // The answer travels as an int, so the bool is turned into 1 or 0 and back.
    return onWindow(dev, [](BaseMainWindow* w) { return w->cmdIsRunning() ? 1 : 0; }, 0) != 0;
}

int Clustering::replayData(zv::IDev* dev, const char* filePath)
{
    // The lambda refers to this call's own parameters, so it must not be run after replayData has
    // returned.
    return onWindow(dev, [&](BaseMainWindow* w) { return w->cmdReplayData(filePath); });
}

int Clustering::clearData(zv::IDev* dev)
{
    return onWindow(dev, [](BaseMainWindow* w) { return w->cmdClearData(); });
}

int Clustering::saveFrames(zv::IDev* dev, int frameType, const char* filePath, int flags)
{
    return onWindow(dev, [&](BaseMainWindow* w) { return w->cmdSaveFrames(frameType, filePath, flags); });
}

int Clustering::setLogAllClusterLogFile(zv::IDev* dev, const char* filePath)
{
    return onWindow(dev, [&](BaseMainWindow* w) { return w->cmdSetLogAllClusterLogFile(filePath); });
}

int Clustering::setLogOKClusterLogFile(zv::IDev* dev, const char* filePath)
{
    return onWindow(dev, [&](BaseMainWindow* w) { return w->cmdSetLogOKClusterLogFile(filePath); });
}

int Clustering::setLogBadClusterLogFile(zv::IDev* dev, const char* filePath)
{
    return onWindow(dev, [&](BaseMainWindow* w) { return w->cmdSetLogBadClusterLogFile(filePath); });
}

} // namespace PluginClustering

// C linkage and default visibility keep the name findable in the loaded library. The object has
// static storage, so the caller must not delete it.
extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return static_cast<MultiDevPlugin<PluginClustering::BaseMainWindow>*>(&PluginClustering::clustering);
}
