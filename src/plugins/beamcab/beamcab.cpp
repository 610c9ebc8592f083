/*
 * Hooks the X-ray box panel into the host: a menu item builds the window on demand, and the
 * plug-in's close deletes it on the GUI thread. The core calls back through static functions that
 * get the plug-in's address as an integer and cast it back. The window pointer is null whenever no
 * window exists, and both ways of deleting it rely on that.
 */
#include "beamcab.h"

#include <QCoreApplication>
#include <QThread>

#include "mainwindow.h"
#include "zv/IGUI.h"
#include "zv/IZarvo.h"

namespace PluginBeamcab {

namespace {
Beamcab plugin;
}

Beamcab::~Beamcab()
{
    // At the process end the application object may be gone before this static object; a
    // widget must not be deleted then.
    if (QCoreApplication::instance())
        delete mWindow;
}

int Beamcab::initialize(zv::IZarvo* core)
{
    mCore = core;
    if (core)
        core->addMenuItem("beamcab", "XRay Box", "", 0, 0, &Beamcab::onMenuItem, reinterpret_cast<unsigned long long>(this),
                          nullptr);
    return 0;
}

void Beamcab::onMenuItem(unsigned long long user)
{
    if (user)
        reinterpret_cast<Beamcab*>(user)->menuItemFunc();
}

void Beamcab::menuItemFunc()
{
    if (!mWindow)
        mWindow = new MainWindow(nullptr, mCore);
    mWindow->show();
    mWindow->raise();
}

void Beamcab::destroyWindow(unsigned long long user)
{
    auto* self = reinterpret_cast<Beamcab*>(user);
    delete self->mWindow;
    // Cleared so that the destructor's later delete does nothing and a new menu choice builds a
    // fresh window.
    self->mWindow = nullptr;
}

int Beamcab::onClose()
{
    if (!mWindow)
        return 0;
    zv::IGUI* gui = mCore ? mCore->gui() : nullptr;
    // Widgets may be deleted only on the GUI thread, so a close from another thread goes through
    // the core's GUI.
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread())
        destroyWindow(reinterpret_cast<unsigned long long>(this));
    else if (gui)
        gui->runInGuiThread(&Beamcab::destroyWindow, reinterpret_cast<unsigned long long>(this), true);
    return 0;
}

} // namespace PluginBeamcab

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return &PluginBeamcab::plugin;
}
