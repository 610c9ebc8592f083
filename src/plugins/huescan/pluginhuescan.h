// The spectral-imaging plug-in: a "Spectra Imaging" entry in the menu of every Timepix,
// Timepix3, Timepix2 and file device, one spectral-imaging window per device, and the script
// interface IHuescan that drives those windows.
#pragma once


#include "ihuescan.h"
#include "mainwindow.h"
#include "multidevplugin.h"

namespace PluginHuescan {

// Runs and frees the callable handed over as user.
void guithreadfunc(unsigned long long user);

class Huescan : public IHuescan, public MultiDevPlugin<MainWindow>
{
public:
    static const char* const PLUGIN_NAME;
    static const char* const PLUGIN_DESC;
    static const char* const PLUGIN_MENU;
    // The menu text on a device whose menu already holds PLUGIN_MENU (the measurement
    // plug-in gives its spectral-imaging view another text while this plug-in is loaded, but
    // not when this one was added after it).
    static const char* const PLUGIN_MENU_TAKEN;

    Huescan();
    virtual ~Huescan() = default;

    // zv::IObject
    uint32_t getObjectID() override { return OBJECT_ID; }
    const char* getObjectName() override { return "HuescanInterface"; }

    // IHuescan
    int siStart(zv::IDev* dev, double acqTime, double measTime, const char* outputFilePath, bool processData) override;
    int siStop(zv::IDev* dev) override;
    bool siIsRunning(zv::IDev* dev) override;
    int siReplayData(zv::IDev* dev, const char* filePath, const char* outputFilePath) override;
    int siSaveFrames(zv::IDev* dev, const char* filePath, int flags) override;
    int siSaveSumFrame(zv::IDev* dev, const char* filePath, int zoomFactor, bool correction) override;
    int siSaveSpectra(zv::IDev* dev, const char* filePath) override;
    int siSetParameters(zv::IDev* dev, double spectraFrom, double spectraTo, int binCount, int subPixFactor,
                        bool correction) override;
    int siSetMaskNoisyPixels(zv::IDev* dev, bool mask) override;

    // MultiDevPlugin
    int initialize(zv::IZarvo* core) override;
    zv::IObject* privateInterface() override { return static_cast<IHuescan*>(this); }
    // Also frees the engines of windows that went before their threads had ended, before the
    // library can go.
    void onDestroyViews() override;

    MainWindow* getView(zv::IDev* dev) const { return dev ? findWindow(dev) : nullptr; }

private:
    // Runs fn with the device's window on the GUI thread. Waiting: fn's result, or -1 when
    // the device has no window (also when it went before the GUI thread got to it). Not
    // waiting: 0 once handed over, -1 without a window; fn then runs later, when the window
    // still exists.
    // A removed device (the template's record) gets -1 and a log line naming op.
    int onGuiThread(const char* op, zv::IDev* dev, bool wait, std::function<int(MainWindow*)> fn);
};

extern Huescan huescan;

} // namespace PluginHuescan
