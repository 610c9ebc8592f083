#include "clickmeter.h"

#include <QCoreApplication>
#include <QThread>

#include "zv/IGUI.h"
#include "zv/IZarvo.h"

namespace PluginClickmeter {

namespace {
Clickmeter clickmeter;
} // namespace

int Clickmeter::initialize(zv::IZarvo* core)
{
    mCore = core;
    if (core && core->gui())
        core->gui()->runInGuiThread(&Clickmeter::createViewWrapper, reinterpret_cast<unsigned long long>(this), true);
    return 0;
}

void Clickmeter::createViewWrapper(unsigned long long user)
{
    auto* self = reinterpret_cast<Clickmeter*>(user);
    auto* window = new MainWindow(nullptr, self->mCore);
    self->mWindow = window;
    window->initialize();
    window->showView(true);
}

void Clickmeter::destroyViewWrapper(unsigned long long user)
{
    auto* self = reinterpret_cast<Clickmeter*>(user);
    QPointer<MainWindow> window = self->mWindow;
    self->mWindow = nullptr;
    if (!window)
        return;
    window->deleteLater();
    QCoreApplication::sendPostedEvents(window, QEvent::DeferredDelete);
}

int Clickmeter::onClose()
{
    if (!mWindow)
        return 0;
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread())
        destroyViewWrapper(reinterpret_cast<unsigned long long>(this));
    else if (mCore && mCore->gui())
        mCore->gui()->runInGuiThread(&Clickmeter::destroyViewWrapper, reinterpret_cast<unsigned long long>(this), true);
    return 0;
}

} // namespace PluginClickmeter

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return &PluginClickmeter::clickmeter;
}
