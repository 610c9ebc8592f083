// The measurement plug-in "assaykit": the core-menu entry "Measurement" that shows the
// "Measurements" window, the device listeners that keep that window in step with the attached
// devices, and the script interface IAssaykit over the spectral-imaging windows.
//
// Threads: initialize on the core's loading thread (it waits while the GUI thread builds the
// window), the menu callback and all window work on the GUI thread, the device listeners on
// the threads that fire "NewDevice" and "DeviceRemoved", the script operations on any thread.
#pragma once

#include <functional>
#include <mutex>
#include <set>

#include "iassaykit.h"
#include "zv/IZvPlugin.h"

namespace PluginAssaykit {

class MainWindow;
class ViewHuescan;

// Runs the task whose address is the user value on the GUI thread, then frees it.
void guithreadfunc(unsigned long long user);

class Assaykit : public IAssaykit, public zv::IZvPlugin
{
public:
    static const char* const PLUGIN_NAME;
    static const char* const PLUGIN_DESC;

    Assaykit() = default;

    uint32_t getObjectID() override { return OBJECT_ID; }
    const char* getObjectName() override { return "AssaykitInterface"; }
    int siStart(zv::IDev* device, double acqTime, double measTime, const char* outputFilePath,
                bool processData) override;
    int siStop(zv::IDev* device) override;
    bool siIsRunning(zv::IDev* device) override;
    int siReplayData(zv::IDev* device, const char* filePath, const char* outputFilePath) override;
    int siSaveFrames(zv::IDev* device, const char* filePath, int flags) override;
    int siSaveSumFrame(zv::IDev* device, const char* filePath, int zoomFactor, bool correction) override;
    int siSaveSpectra(zv::IDev* device, const char* filePath) override;
    int siSetParameters(zv::IDev* device, double spectraFrom, double spectraTo, int binCount, int subPixFactor,
                        bool correction) override;
    int siSetMaskNoisyPixels(zv::IDev* device, bool mask) override;
    ~Assaykit() override = default;

    int initialize(zv::IZarvo* zarvo) override;
    int onStart() override { return 0; }
    int onClose() override;
    const char* name() const override { return PLUGIN_NAME; }
    const char* description() const override { return PLUGIN_DESC; }
    zv::IObject* privateInterface() override { return static_cast<IAssaykit*>(this); }

    // GUI thread: makes the window once.
    virtual void createView();

    static void onMenuItemWrapper(unsigned long long user);
    static void onNewDeviceWrapper(long value, long user);
    static void onDeviceRemovedWrapper(long value, long user);
    static void createViewWrapper(unsigned long long user);
    static void destroyViewWrapper(unsigned long long user);

private:
    // Hands fn to the GUI thread when the device has a spectral-imaging view now; fn is given
    // the view as the GUI thread finds it then (a view gone meanwhile runs nothing). 0; -1
    // without a view, and for a removed device also a log line naming op.
    int onGuiThread(const char* op, zv::IDev* device, bool wait, std::function<void(ViewHuescan*)> fn);
    // Whether the device was announced as removed (the pointer is only compared).
    bool isGone(zv::IDev* device) const;

    zv::IZarvo* mZarvo = nullptr;
    MainWindow* mMainWindow = nullptr;
    // The window pointer against the listeners and script threads.
    mutable std::mutex mWindowLock;
    bool mListening = false;
    // Devices announced as removed (until a new device comes at the same address): script
    // calls for them are answered with -1 and a log line, and the pointer is never used.
    std::set<zv::IDev*> mGone;
};

extern Assaykit assaykit;

} // namespace PluginAssaykit
