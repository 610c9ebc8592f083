#include "assaykit.h"

#include <QString>

#include <functional>
#include <string>

#include "h5filetype.h"
#include "mainwindow.h"
#include "measmodule.h"
#include "viewhuescan.h"
#include "windowend.h"
#include "windowretire.h"
#include "scriptpaths.h"
#include "zv/IDev.h"
#include "zv/IGUI.h"
#include "zv/IZarvo.h"

namespace PluginAssaykit {

const char* const Assaykit::PLUGIN_NAME = "assaykit";
const char* const Assaykit::PLUGIN_DESC = "Measurement utilities";

Assaykit assaykit;

namespace {

// GUI work of one script operation, with copies of everything it needs.
struct Task {
    std::function<void()> work;
};

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

} // namespace

void guithreadfunc(unsigned long long user)
{
    auto* task = reinterpret_cast<Task*>(user);
    if (!task)
        return;
    if (task->work)
        task->work();
    delete task;
}

int Assaykit::initialize(zv::IZarvo* zarvo)
{
    mZarvo = zarvo;
    if (!zarvo)
        return 0;
    buildRetiredWindows();
    zvwin::buildExitState();
    // Frames of the measurement views and the material decomposition's masks live in HDF5 files.
    registerH5FileType(zarvo);
    zarvo->addMenuItem(PLUGIN_NAME, "Measurement", "", 0, 0, &Assaykit::onMenuItemWrapper,
                       reinterpret_cast<unsigned long long>(this), nullptr);
    const long self = reinterpret_cast<long>(this);
    zarvo->registerEvent(ZV_EVENT_NEW_DEVICE, &Assaykit::onNewDeviceWrapper, self);
    zarvo->registerEvent(ZV_EVENT_DEVICE_REMOVED, &Assaykit::onDeviceRemovedWrapper, self);
    mListening = true;
    if (zv::IGUI* gui = zarvo->gui())
        gui->runInGuiThread(&Assaykit::createViewWrapper, reinterpret_cast<unsigned long long>(this), true);
    return 0;
}

void Assaykit::createView()
{
    {
        std::lock_guard<std::mutex> hold(mWindowLock);
        if (mMainWindow)
            return;
    }
    auto* window = new MainWindow(nullptr, mZarvo);
    {
        std::lock_guard<std::mutex> hold(mWindowLock);
        mMainWindow = window;
    }
    window->initialize();
}

int Assaykit::onClose()
{
    zvwin::closingForExit() = true;
    // Nothing may reach the window once it is going.
    if (mZarvo && mListening) {
        const long self = reinterpret_cast<long>(this);
        mZarvo->unregisterEvent(ZV_EVENT_NEW_DEVICE, &Assaykit::onNewDeviceWrapper, self);
        mZarvo->unregisterEvent(ZV_EVENT_DEVICE_REMOVED, &Assaykit::onDeviceRemovedWrapper, self);
        mListening = false;
    }
    MainWindow* window = nullptr;
    {
        std::lock_guard<std::mutex> hold(mWindowLock);
        window = mMainWindow;
        mMainWindow = nullptr;
    }
    if (window) {
        zv::IGUI* gui = mZarvo ? mZarvo->gui() : nullptr;
        if (gui) {
            // An exit request may come while a view's dialog or box is open: they are closed
            // and their loops return before the window and its views go.
            zvwin::closeModalLoopsFirst(gui);
            gui->runInGuiThread(&Assaykit::destroyViewWrapper, reinterpret_cast<unsigned long long>(window), true);
        } else {
            delete window;
        }
    }
    // The h5 type's code leaves with this module; the windows' workers, which may save through
    // it, have ended with the windows.
    unregisterH5FileType();
    return 0;
}

void Assaykit::onMenuItemWrapper(unsigned long long user)
{
    auto* self = reinterpret_cast<Assaykit*>(user);
    if (!self)
        return;
    MainWindow* window = nullptr;
    {
        std::lock_guard<std::mutex> hold(self->mWindowLock);
        window = self->mMainWindow;
    }
    if (!window)
        return;
    window->show();
    window->activateWindow();
    window->raise();
}

void Assaykit::onNewDeviceWrapper(long value, long user)
{
    auto* self = reinterpret_cast<Assaykit*>(user);
    if (!self)
        return;
    std::lock_guard<std::mutex> hold(self->mWindowLock);
    // A new device at the address of a removed one is a device of its own.
    self->mGone.erase(reinterpret_cast<zv::IDev*>(value));
    if (self->mMainWindow)
        self->mMainWindow->deviceAdded(reinterpret_cast<zv::IDev*>(value));
}

void Assaykit::onDeviceRemovedWrapper(long value, long user)
{
    auto* self = reinterpret_cast<Assaykit*>(user);
    if (!self)
        return;
    std::lock_guard<std::mutex> hold(self->mWindowLock);
    if (value)
        self->mGone.insert(reinterpret_cast<zv::IDev*>(value));
    if (self->mMainWindow)
        self->mMainWindow->deviceRemoved(reinterpret_cast<zv::IDev*>(value));
}

void Assaykit::createViewWrapper(unsigned long long user)
{
    if (auto* self = reinterpret_cast<Assaykit*>(user))
        self->createView();
}

void Assaykit::destroyViewWrapper(unsigned long long user)
{
    auto* window = reinterpret_cast<MainWindow*>(user);
    // Still inside a modal loop (an exit run on the GUI thread from within a dialog's loop):
    // the window goes once that loop has returned, not under the slot that opened it. Inside
    // exit() (the display went away) those loops never return, and deleting the window is what
    // saves its views' settings: the dialogs open in them were taken out of it first.
    const void* anchor = reinterpret_cast<const void*>(&Assaykit::destroyViewWrapper);
    if (zvwin::insideModalLoop() && !zvwin::endingInExit()) {
        zvwin::closeModalWindows();
        retireWindow(window);
        // Deleted later from this library's code, after its close.
        zvwin::keepLibraryLoaded(anchor);
        return;
    }
    delete window;
    // The views left to end their jobs go before the library can.
    endRetiredWindows(zvwin::kExitDeleteWaitMs, anchor);
}

// ---- Script operations

bool Assaykit::isGone(zv::IDev* device) const
{
    std::lock_guard<std::mutex> hold(mWindowLock);
    return device && mGone.count(device) != 0;
}

int Assaykit::onGuiThread(const char* op, zv::IDev* device, bool wait, std::function<void(ViewHuescan*)> fn)
{
    if (isGone(device)) {
        if (mZarvo)
            mZarvo->logMsg(PLUGIN_NAME, 0, "%s: the device has been removed, it has no spectral-imaging window", op);
        return -1;
    }
    MainWindow* window = nullptr;
    {
        std::lock_guard<std::mutex> hold(mWindowLock);
        window = mMainWindow;
        if (!window || !device)
            return -1;
        std::lock_guard<std::mutex> modules(window->modulesLock());
        if (!window->findView(MEAS_SPECTRA_IMAGING, device))
            return -1;
    }
    zv::IGUI* gui = mZarvo ? mZarvo->gui() : nullptr;
    if (!gui)
        return -1;
    auto* task = new Task;
    task->work = [this, device, fn = std::move(fn)] {
        MainWindow* current = nullptr;
        {
            std::lock_guard<std::mutex> hold(mWindowLock);
            current = mMainWindow;
        }
        if (!current)
            return;
        if (auto* view = qobject_cast<ViewHuescan*>(current->getView(MEAS_SPECTRA_IMAGING, device)))
            fn(view);
    };
    gui->runInGuiThread(&guithreadfunc, reinterpret_cast<unsigned long long>(task), wait);
    return 0;
}

int Assaykit::siStart(zv::IDev* device, double acqTime, double measTime, const char* outputFilePath, bool processData)
{
    const QString out = QString::fromStdString(text(outputFilePath));
    return onGuiThread("siStart", device, true, [=](ViewHuescan* view) {
        view->show();
        view->startMeasurement(acqTime, measTime, out, processData, true);
    });
}

int Assaykit::siStop(zv::IDev* device)
{
    return onGuiThread("siStop", device, true,
                       [](ViewHuescan* view) { view->stopMeasurement(); });
}

bool Assaykit::siIsRunning(zv::IDev* device)
{
    std::lock_guard<std::mutex> hold(mWindowLock);
    if (!mMainWindow || !device)
        return false;
    std::lock_guard<std::mutex> modules(mMainWindow->modulesLock());
    auto* view = static_cast<ViewHuescan*>(mMainWindow->findView(MEAS_SPECTRA_IMAGING, device));
    return view && (view->mRunning.load() || view->mReplaying.load());
}

int Assaykit::siReplayData(zv::IDev* device, const char* filePath, const char* outputFilePath)
{
    const QList<QString> files = splitPaths(text(filePath));
    const QString out = QString::fromStdString(text(outputFilePath));
    return onGuiThread("siReplayData", device, true,
                       [=](ViewHuescan* view) { view->replayData(files, out); });
}

int Assaykit::siSaveFrames(zv::IDev* device, const char* filePath, int flags)
{
    const std::string path = text(filePath);
    return onGuiThread("siSaveFrames", device, true,
                       [=](ViewHuescan* view) { view->saveDataAsFramesToFile(path.c_str(), flags != 0); });
}

int Assaykit::siSaveSumFrame(zv::IDev* device, const char* filePath, int zoomFactor, bool correction)
{
    const std::string path = text(filePath);
    return onGuiThread("siSaveSumFrame", device, false,
                       [=](ViewHuescan* view) { view->saveSumFrame(path.c_str(), zoomFactor, correction); });
}

int Assaykit::siSaveSpectra(zv::IDev* device, const char* filePath)
{
    const std::string path = text(filePath);
    return onGuiThread("siSaveSpectra", device, false,
                       [=](ViewHuescan* view) { view->saveDataAsSpectrumToFile(path.c_str()); });
}

int Assaykit::siSetParameters(zv::IDev* device, double spectraFrom, double spectraTo, int binCount, int subPixFactor,
                              bool correction)
{
    return onGuiThread("siSetParameters", device, false, [=](ViewHuescan* view) {
        view->setParameters(spectraFrom, spectraTo, binCount, subPixFactor, correction);
    });
}

int Assaykit::siSetMaskNoisyPixels(zv::IDev* device, bool mask)
{
    return onGuiThread("siSetMaskNoisyPixels", device, false,
                       [=](ViewHuescan* view) { view->setMaskNoisyPixels(mask); });
}

} // namespace PluginAssaykit

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return static_cast<zv::IZvPlugin*>(&PluginAssaykit::assaykit);
}
