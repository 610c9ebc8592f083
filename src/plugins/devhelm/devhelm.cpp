#include "devhelm.h"

#include <QMetaObject>
#include <QThread>

#include "devctrlmpx.h"
#include "mainwindow.h"
#include "windowend.h"
#include "zv/IDev.h"
#include "zv/IGUI.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

#ifndef ZV_DEVINFO_TYPE_KAVLO_EDU
#define ZV_DEVINFO_TYPE_KAVLO_EDU 22 // the education device, which has a window of its own
#endif

namespace PluginDevhelm {

namespace {

// Runs fn on the window's thread: directly there, else blocking until it has run.
template <typename Fn>
void onGuiThread(MainWindow* window, Fn fn)
{
    if (QThread::currentThread() == window->thread())
        fn();
    else
        QMetaObject::invokeMethod(window, fn, Qt::BlockingQueuedConnection);
}

} // namespace

Devhelm& Devhelm::instance()
{
    static Devhelm plugin;
    return plugin;
}

bool Devhelm::isEduDeviceConnected() const
{
    if (!core)
        return false;
    zv::PtrList<zv::IDev*> list;
    core->deviceList(&list);
    for (zv::IDev* dev : list.vect()) {
        zv::_DevInfo info{};
        if (dev && dev->deviceInfo(&info) == 0 && info.type == ZV_DEVINFO_TYPE_KAVLO_EDU)
            return true;
    }
    return false;
}

bool Devhelm::isMainUiSetting(std::string role)
{
    for (char& c : role)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return role == PLUGIN_NAME;
}

int Devhelm::initialize(zv::IZarvo* zarvo)
{
    core = zarvo;
    buildControllerJobState();
    zvwin::buildExitState();
    if (isEduDeviceConnected()) {
        mainUi = false;
    } else {
        zv::ISettings* settings = core ? core->zarvoSettings() : nullptr;
        mainUi = isMainUiSetting(settings ? settings->getString("Settings", "MainUi", PLUGIN_NAME) : PLUGIN_NAME);
    }
    if (zv::IGUI* gui = core ? core->gui() : nullptr)
        gui->runInGuiThread(&Devhelm::createViewWrapper, reinterpret_cast<unsigned long long>(this), true);
    return 0;
}

void Devhelm::createViewWrapper(unsigned long long user)
{
    reinterpret_cast<Devhelm*>(user)->createView();
}

void Devhelm::createView()
{
    mainWindow = new MainWindow(nullptr, core, mainUi);
}

int Devhelm::onStart()
{
    if (mainWindow) {
        emit mainWindow->sigInitialize();
        if (mainUi)
            emit mainWindow->sigShowView(true);
    }
    return 0;
}

int Devhelm::onClose()
{
    if (mainWindow) {
        MainWindow* window = mainWindow;
        onGuiThread(window, [window] {
            window->onExit();
            // Every road out waits for the loops that the windows turn, except an end inside
            // exit() (the display went away), where they stay below for good and the process
            // ends next: the window, whose slots turn them, is only hidden then.
            if (zvwin::insideModalLoop()) {
                window->hide();
                return;
            }
            delete window;
            // The controllers that outlived their views, and the runs and stops of all, end
            // before the library can go.
            endControllerJobs(zvwin::kExitDeleteWaitMs);
        });
        mainWindow = nullptr;
    }
    return 0;
}

int Devhelm::show(bool visible)
{
    MainWindow* window = mainWindow;
    if (!window)
        return -1;
    onGuiThread(window, [window, visible] {
        window->setVisible(visible);
        if (visible) {
            window->setFocus(Qt::ActiveWindowFocusReason);
            window->activateWindow();
        }
    });
    return 0;
}

void Devhelm::withView(zv::IDev* dev, const std::function<void(DevViewMpx*)>& op)
{
    MainWindow* window = mainWindow;
    if (!window || !dev)
        return;
    // The operation runs where the view was found: a view handed back to the calling thread
    // could be deleted (its device unplugged, the window closed) before it was used.
    onGuiThread(window, [window, dev, &op] {
        if (DevViewMpx* view = window->getView(dev))
            op(view);
    });
}

} // namespace PluginDevhelm
