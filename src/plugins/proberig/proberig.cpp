/*
 * Provides one test window per Timepix3 device and lets other code show it, start its test or
 * abort it. Those requests go through post(), which queues them for the application's thread, so
 * they return before anything has happened. Only showWindow() builds a missing window; start() and
 * abort() do nothing without one. isRunning() differs in that it returns its answer directly.
 */
#include "proberig.h"

#include <QCoreApplication>
#include <QTimer>

#include <exception>

#include "proberigtpx3form.h"
#include "testlog.h"
#include "zv/IDev.h"
#include "zv/containers.h"

namespace PluginProberig {

namespace {

// The one plug-in object, made when the library is loaded.
ProberigPlugin gPlugin;

} // namespace

ProberigPlugin::ProberigPlugin()
    : MultiDevPlugin<ProberigDevForm>("Device tests", "Plugin that run tests on detector", "Device tests")
{
}

int ProberigPlugin::initialize(zv::IZarvo* core)
{
    // createViewAndAdd() tests the type again, because showWindow() can pass it any device the
    // core lists.
    int deviceTypes[] = {ZV_DEVTYPE_TPX3};
    MultiDevPlugin<ProberigDevForm>::initialize(core, deviceTypes, 1, nullptr, 0);
    return 0;
}

ProberigDevForm* ProberigPlugin::createViewAndAdd(zv::IDev* device)
{
    if (!mCore || !device || isRemoved(device) || device->deviceType() != ZV_DEVTYPE_TPX3)
        return nullptr;
    zv::ISettings* store = mCore->createPluginSettings(mName, device, ZV_STGTYPE_INI);
    if (!store)
        return nullptr;
    auto* settings = new QISettings(store, true);
    store->load();
    auto* window = new ProberigTpx3Form(nullptr, mCore);
    try {
        window->init(device);
    } catch (const std::exception&) {
        // Logged where it was raised; a window that could not be set up is not kept.
        delete window;
        delete settings;
        return nullptr;
    }
    // Handed over only after init() succeeded; until then window and settings belong to this
    // function, which deletes both on failure.
    storeView(device, window, settings);
    // "AutoStart" makes the window visible at creation; no test is started here.
    if (store->getBool("Settings", "AutoStart", false))
        window->show();
    return window;
}

void ProberigPlugin::post(std::function<void()> fn)
{
    // Nothing is queued without an application object or once the plug-in is closed.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || isClosed())
        return;
    // The application as context makes the call run in its thread, whichever thread asked. The
    // closed state is tested again because the plug-in may close while the call waits.
    QTimer::singleShot(0, app, [this, fn = std::move(fn)] {
        if (!isClosed())
            fn();
    });
}

void ProberigPlugin::showWindow(zv::IDev* device, bool show)
{
    post([this, device, show] {
        ProberigDevForm* window = findWindow(device);
        if (!window) {
            // A caller may hand any pointer: only a device the core knows is asked its type.
            if (!device || !mCore)
                return;
            zv::PtrList<zv::IDev*> devices;
            mCore->deviceList(&devices);
            bool known = false;
            for (uint32_t i = 0; i < devices.size() && !known; ++i)
                known = devices.get(i) == device;
            if (!known)
                return;
            window = createViewAndAdd(device);
        }
        if (!window)
            return;
        // Applies to a new window as well, so show == false hides one that "AutoStart" has just
        // shown.
        window->setVisible(show);
        if (show)
            window->raise();
    });
}

void ProberigPlugin::start(zv::IDev* device)
{
    post([this, device] {
        // The window is looked up when the queued call runs, not when it was requested, so one
        // that disappeared in between is not used.
        if (ProberigDevForm* window = findWindow(device))
            window->intfStart();
    });
}

void ProberigPlugin::abort(zv::IDev* device)
{
    post([this, device] {
        if (ProberigDevForm* window = findWindow(device))
            window->intfAbort();
    });
}

bool ProberigPlugin::isRunning(zv::IDev* device)
{
    // Stays false unless the lambda runs. The lambda writes to this local by reference, so it must
    // not be deferred past the return.
    bool running = false;
    withWindow(device, [&](ProberigDevForm* window) { running = window->intfIsRunning(); });
    return running;
}

void ProberigPlugin::setParameter(zv::IDev*, const char*, const char*) {}

} // namespace PluginProberig

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    // The cast goes through the MultiDevPlugin base so that the compiler adjusts the address to
    // the IZvPlugin part. The object is static, so the caller must not delete it.
    return static_cast<MultiDevPlugin<PluginProberig::ProberigDevForm>*>(&PluginProberig::gPlugin);
}
