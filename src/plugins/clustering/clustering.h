// The clustering plug-in: a "Clustering" entry in the menu of every Timepix, Timepix3,
// Timepix2 and file device, one clustering window per device, and the command interface
// IClustering through which scripts and other plug-ins drive those windows.
#pragma once

#include "basemainwindow.h"
#include "iclustering.h"
#include "multidevplugin.h"

namespace PluginClustering {

class Clustering : public IClustering, public MultiDevPlugin<BaseMainWindow>
{
public:
    Clustering();
    virtual ~Clustering() = default;

    // zv::IObject
    uint32_t getObjectID() override { return OBJECT_ID; }
    const char* getObjectName() override { return "ClusteringInterface"; }

    // IClustering
    int start(zv::IDev* dev) override;
    int stop(zv::IDev* dev) override;
    bool isRunning(zv::IDev* dev) override;
    int replayData(zv::IDev* dev, const char* filePath) override;
    int clearData(zv::IDev* dev) override;
    int saveFrames(zv::IDev* dev, int frameType, const char* filePath, int flags) override;
    int setLogAllClusterLogFile(zv::IDev* dev, const char* filePath) override;
    int setLogOKClusterLogFile(zv::IDev* dev, const char* filePath) override;
    int setLogBadClusterLogFile(zv::IDev* dev, const char* filePath) override;

    // MultiDevPlugin
    int initialize(zv::IZarvo* core) override;
    int onStart() override { return 0; }
    int onClose() override { return MultiDevPlugin<BaseMainWindow>::onClose(); }
    zv::IObject* privateInterface() override { return static_cast<IClustering*>(this); }
    BaseMainWindow* createViewAndAdd(zv::IDev* device) override;

private:
    // The window's answer, or missing (-1) when the device has none. The window cannot be
    // deleted while fn runs.
    template <class Fn>
    int onWindow(zv::IDev* dev, Fn&& fn, int missing = -1)
    {
        int result = missing;
        withWindow(dev, [&](BaseMainWindow* window) { result = fn(window); });
        return result;
    }
};

extern Clustering clustering;

} // namespace PluginClustering
