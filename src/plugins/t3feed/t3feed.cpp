#include "t3feed.h"

#include <QCoreApplication>

#include "mainwindow.h"
#include "zv/IGUI.h"
#include "zv/IZarvo.h"

#define T3FEED_EXPORT extern "C" __attribute__((visibility("default")))

namespace PluginT3feed {

namespace {
T3feed plugin;
}

T3feed::~T3feed()
{
    // At the process end the application object may be gone before this static object; a
    // widget must not be deleted then.
    if (QCoreApplication::instance())
        delete mWindow;
}

void T3feed::createWindow(unsigned long long self)
{
    auto* p = reinterpret_cast<T3feed*>(self);
    if (!p->mWindow)
        p->mWindow = new MainWindow(p->mCore);
}

void T3feed::onMenu(unsigned long long self)
{
    auto* p = reinterpret_cast<T3feed*>(self);
    createWindow(self);
    p->mWindow->show();
    p->mWindow->raise();
}

void T3feed::endJob(unsigned long long self)
{
    auto* p = reinterpret_cast<T3feed*>(self);
    if (p->mWindow)
        p->mWindow->endJob();
}

int T3feed::onClose()
{
    // Every road out of the program closes the plug-ins, and the library is unloaded right
    // after: a running conversion ends here at a whole record, not cut off where it stands.
    zv::IGUI* gui = mCore ? mCore->gui() : nullptr;
    if (gui && !gui->isGuiThread())
        gui->runInGuiThread(&T3feed::endJob, reinterpret_cast<unsigned long long>(this), true);
    else
        endJob(reinterpret_cast<unsigned long long>(this));
    return 0;
}

int T3feed::initialize(zv::IZarvo* core)
{
    mCore = core;
    if (!core)
        return 0;
    core->addMenuItem("t3feed", "Timepix3 Data", "", 0, 0, &T3feed::onMenu, reinterpret_cast<unsigned long long>(this),
                      nullptr);
    if (zv::IGUI* gui = core->gui())
        gui->runInGuiThread(&T3feed::createWindow, reinterpret_cast<unsigned long long>(this), true);
    return 0;
}

} // namespace PluginT3feed

T3FEED_EXPORT zv::IZvPlugin* zvGetPlugin()
{
    return &PluginT3feed::plugin;
}
