#include "pluginhuescan.h"

#include <QApplication>
#include <QThread>

#include <functional>
#include <string>

#include "scriptpaths.h"
#include "zv/IDev.h"
#include "zv/IGUI.h"

namespace PluginHuescan {

const char* const Huescan::PLUGIN_NAME = "huescan";
const char* const Huescan::PLUGIN_DESC = "Spectra Imaging";
const char* const Huescan::PLUGIN_MENU = "Spectra Imaging";
const char* const Huescan::PLUGIN_MENU_TAKEN = "Spectra Imaging (Standalone)";

Huescan huescan;

namespace {

struct GuiCall {
    std::function<void()> fn;
};

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

} // namespace

void guithreadfunc(unsigned long long user)
{
    auto* call = reinterpret_cast<GuiCall*>(user);
    if (call && call->fn)
        call->fn();
}

Huescan::Huescan() : MultiDevPlugin<MainWindow>(PLUGIN_NAME, PLUGIN_DESC, PLUGIN_MENU)
{
    // A device menu that holds the text already (the measurement plug-in's spectral-imaging
    // view) gets this window's item under another one.
    mMenuTextWhenTaken = PLUGIN_MENU_TAKEN;
}

void Huescan::onDestroyViews()
{
    MultiDevPlugin<MainWindow>::onDestroyViews();
    endRetiredEngines(zvwin::kExitDeleteWaitMs);
}

int Huescan::initialize(zv::IZarvo* core)
{
    int deviceTypes[] = {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3, ZV_DEVTYPE_DATADEV, ZV_DEVTYPE_TPX2};
    buildRetiredEngines();
    MultiDevPlugin<MainWindow>::initialize(core, deviceTypes, 4, nullptr, 0);
    return 0;
}

int Huescan::onGuiThread(const char* op, zv::IDev* dev, bool wait, std::function<int(MainWindow*)> fn)
{
    if (isRemoved(dev)) {
        if (mCore)
            mCore->logMsg(PLUGIN_NAME, 0, "%s: the device has been removed, it has no spectral-imaging window", op);
        return -1;
    }
    if (!getView(dev))
        return -1;
    // The window is looked up again on the GUI thread: it may have gone in between.
    if (wait) {
        int result = -1;
        GuiCall call{[this, dev, &fn, &result] {
            if (MainWindow* w = getView(dev))
                result = fn(w);
        }};
        if (mGui) {
            mGui->runInGuiThread(&guithreadfunc, reinterpret_cast<unsigned long long>(&call), true);
        } else {
            QCoreApplication* app = QCoreApplication::instance();
            if (app && QThread::currentThread() == app->thread())
                call.fn();
        }
        return result;
    }
    if (!mGui)
        return -1;
    auto* call = new GuiCall;
    call->fn = [this, dev, fn = std::move(fn), call] {
        if (MainWindow* w = getView(dev))
            fn(w);
        delete call;
    };
    mGui->runInGuiThread(&guithreadfunc, reinterpret_cast<unsigned long long>(call), false);
    return 0;
}

int Huescan::siStart(zv::IDev* dev, double acqTime, double measTime, const char* outputFilePath, bool processData)
{
    const QString out = QString::fromUtf8(text(outputFilePath));
    return onGuiThread("siStart", dev, true, [=](MainWindow* w) {
        w->show();
        return w->startMeasurement(acqTime, measTime, out, processData, false);
    });
}

int Huescan::siStop(zv::IDev* dev)
{
    return onGuiThread("siStop", dev, true, [](MainWindow* w) { return w->stopMeasurement(); });
}

bool Huescan::siIsRunning(zv::IDev* dev)
{
    bool running = false;
    withWindow(dev, [&](MainWindow* w) { running = w->isRunningOrReplaying(); });
    return running;
}

int Huescan::siReplayData(zv::IDev* dev, const char* filePath, const char* outputFilePath)
{
    const QList<QString> files = PluginAssaykit::splitPaths(text(filePath));
    const QString out = QString::fromUtf8(text(outputFilePath));
    return onGuiThread("siReplayData", dev, true, [=](MainWindow* w) { return w->replayData(files, out); });
}

int Huescan::siSaveFrames(zv::IDev* dev, const char* filePath, int flags)
{
    const std::string path = text(filePath);
    return onGuiThread("siSaveFrames", dev, true, [=](MainWindow* w) { return w->saveDataAsFramesToFile(path.c_str(), flags != 0); });
}

int Huescan::siSaveSumFrame(zv::IDev* dev, const char* filePath, int zoomFactor, bool correction)
{
    const std::string path = text(filePath);
    return onGuiThread("siSaveSumFrame", dev, false, [=](MainWindow* w) { return w->saveSumFrame(path.c_str(), zoomFactor, correction); });
}

int Huescan::siSaveSpectra(zv::IDev* dev, const char* filePath)
{
    const std::string path = text(filePath);
    return onGuiThread("siSaveSpectra", dev, false, [=](MainWindow* w) { return w->saveDataAsSpectrumToFile(path.c_str()); });
}

int Huescan::siSetParameters(zv::IDev* dev, double spectraFrom, double spectraTo, int binCount, int subPixFactor,
                             bool correction)
{
    return onGuiThread("siSetParameters", dev, false, [=](MainWindow* w) {
        w->setParameters(spectraFrom, spectraTo, binCount, subPixFactor, correction);
        return 0;
    });
}

int Huescan::siSetMaskNoisyPixels(zv::IDev* dev, bool mask)
{
    return onGuiThread("siSetMaskNoisyPixels", dev, false, [=](MainWindow* w) {
        w->setMaskNoisyPixels(mask);
        return 0;
    });
}

} // namespace PluginHuescan

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return static_cast<MultiDevPlugin<PluginHuescan::MainWindow>*>(&PluginHuescan::huescan);
}
