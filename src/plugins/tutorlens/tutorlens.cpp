/*
 * Ties the education window to the life of the plug-in. initialize decides whether the window is
 * the main interface and, if so, creates it through the GUI thread; onStart then initializes and
 * shows it. Otherwise the window is created on the first click of the menu item. onClose ends it
 * through destroyView, after open dialogs have been closed. The static wrappers carry the object
 * through the core's callbacks as an integer.
 */
#include "tutorlens.h"

#include <QString>

#include "devctrlmpx.h"
#include "devviewmpx.h"
#include "livewindows.h"
#include "mainwindow.h"
#include "windowend.h"
#include "zv/IDev.h"
#include "zv/IGUI.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

#ifndef ZV_DEVINFO_TYPE_KAVLO_EDU
#define ZV_DEVINFO_TYPE_KAVLO_EDU 22 // the education device
#endif

namespace PluginTutorlens {

Tutorlens::~Tutorlens() = default;

bool Tutorlens::isEduDeviceConnected() const
{
    if (!mCore)
        return false;
    zv::PtrList<zv::IDev*> devices;
    mCore->deviceList(&devices);
    for (uint32_t i = 0; i < devices.size(); ++i) {
        // Cleared for each device, so a failed query can't leave the type of the previous one
        // behind.
        zv::_DevInfo info{};
        zv::IDev* dev = devices.get(i);
        if (dev && dev->deviceInfo(&info) == 0 && info.type == ZV_DEVINFO_TYPE_KAVLO_EDU)
            return true;
    }
    return false;
}

int Tutorlens::initialize(zv::IZarvo* core)
{
    mCore = core;
    buildControllerJobState();
    LiveWindows<DevViewMpx>::build();
    zvwin::buildExitState();
    // A connected education device takes precedence over the "MainUi" setting. Without one the
    // setting is compared in lower case, so "TutorLens" matches too, and missing settings count as
    // "devhelm".
    if (isEduDeviceConnected()) {
        mIsMainUi = true;
    } else {
        zv::ISettings* s = mCore->zarvoSettings();
        const std::string ui = s ? s->getString("Settings", "MainUi", "devhelm") : std::string("devhelm");
        mIsMainUi = QString::fromStdString(ui).toLower() == QStringLiteral("tutorlens");
    }
    if (mCore->gui() && mIsMainUi)
        mCore->gui()->runInGuiThread(&Tutorlens::createViewWrapper, reinterpret_cast<unsigned long long>(this), true);
    mCore->addMenuItem("tutorlens", "Zarvo Basic", "", 0, 0, &Tutorlens::onMenuItemWindow,
                       reinterpret_cast<unsigned long long>(this), nullptr);
    return 0;
}

int Tutorlens::onStart()
{
    // The window exists here only if initialize created it as the main interface; otherwise there
    // is nothing to start yet.
    if (mMainWindow) {
        mMainWindow->initialize();
        if (mIsMainUi)
            emit mMainWindow->sigShowView(true);
    }
    return 0;
}

int Tutorlens::onClose()
{
    zvwin::closingForExit() = true;
    if (!mMainWindow)
        return 0;
    zv::IGUI* gui = mCore ? mCore->gui() : nullptr;
    if (gui) {
        // An exit request may come while a dialog or box of the window is open: they are
        // closed and their loops return before the window goes, on the GUI thread.
        zvwin::closeModalLoopsFirst(gui);
        gui->runInGuiThread(&Tutorlens::destroyViewWrapper, reinterpret_cast<unsigned long long>(this), true);
    } else {
        destroyView();
    }
    return 0;
}

void Tutorlens::destroyView()
{
    if (!mMainWindow)
        return;
    // The window gets its exit call while it is still whole. The pointer is cleared right after
    // the deletion, so a second call returns at the check above.
    mMainWindow->onExit();
    delete mMainWindow;
    mMainWindow = nullptr;
    // The views' workers and the aborts they left aside end before the library can go.
    endControllerJobs(zvwin::kExitDeleteWaitMs);
}

void Tutorlens::destroyViewWrapper(unsigned long long user) { reinterpret_cast<Tutorlens*>(user)->destroyView(); }

void Tutorlens::createView() { mMainWindow = new MainWindow(nullptr, mCore, mIsMainUi); }

void Tutorlens::createViewWrapper(unsigned long long user) { reinterpret_cast<Tutorlens*>(user)->createView(); }

void Tutorlens::onMenuItemWindow(unsigned long long user) { reinterpret_cast<Tutorlens*>(user)->onMenuWindow(); }

void Tutorlens::onMenuWindow()
{
    // A window created this late has missed onStart, so it is initialized here. Later clicks only
    // show the existing one.
    if (!mMainWindow) {
        createView();
        mMainWindow->initialize();
    }
    emit mMainWindow->sigShowView(true);
}

} // namespace PluginTutorlens
