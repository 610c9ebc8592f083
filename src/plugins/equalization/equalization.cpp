#include "equalization.h"

#include "eqmpx2form.h"
#include "eqmpx3form.h"
#include "eqtpx2form.h"
#include "eqtpx3form.h"

#include <QCoreApplication>
#include <QTimer>

#include <string>

#include "zv/IDev.h"
#include "zv/containers.h"

namespace PluginEqualization {

namespace {

std::string copyText(const char* text) { return text ? std::string(text) : std::string(); }

// The one plug-in object, made when the library is loaded.
Equalization gPlugin;

} // namespace

Equalization::Equalization()
    : MultiDevPlugin<EqMpxForm>("equalization", "Plugin that equalize the detector", "Equalization")
{
}

Equalization& Equalization::instance() { return gPlugin; }

int Equalization::initialize(zv::IZarvo* core)
{
    int deviceTypes[] = {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3, ZV_DEVTYPE_MPX3, ZV_DEVTYPE_TPX2};
    mClosed = false;
    MultiDevPlugin<EqMpxForm>::initialize(core, deviceTypes, 4, nullptr, 0);
    return 0;
}

int Equalization::onClose()
{
    // Calls posted before the exit and run after it must not make windows again.
    mClosed = true;
    return MultiDevPlugin<EqMpxForm>::onClose();
}

EqMpxForm* Equalization::createViewAndAdd(zv::IDev* device)
{
    if (!mCore || !device || isRemoved(device))
        return nullptr;
    switch (device->deviceType()) {
    case ZV_DEVTYPE_MPX2:
    case ZV_DEVTYPE_MPX3:
    case ZV_DEVTYPE_TPX3:
    case ZV_DEVTYPE_TPX2:
        break;
    default:
        // No window and no store for any other kind of device.
        return nullptr;
    }
    zv::ISettings* store = mCore->createPluginSettings(mName, device, ZV_STGTYPE_INI);
    if (!store)
        return nullptr;
    auto* settings = new QISettings(store, true);
    store->load();
    // Each chip family has its own window; the types above are the only ones that get here.
    EqMpxForm* form;
    switch (device->deviceType()) {
    case ZV_DEVTYPE_MPX2: form = new EqMpx2Form(nullptr, mCore, device, settings); break;
    case ZV_DEVTYPE_MPX3: form = new EqMpx3Form(nullptr, mCore, device, settings); break;
    case ZV_DEVTYPE_TPX3: form = new EqTpx3Form(nullptr, mCore, device, settings); break;
    case ZV_DEVTYPE_TPX2: form = new EqTpx2Form(nullptr, mCore, device, settings); break;
    default: form = new EqMpxForm(nullptr, mCore, device, settings); break;
    }
    storeView(device, form, settings);
    if (store->getBool("Settings", "AutoStart", false))
        form->show();
    return form;
}

void Equalization::post(std::function<void()> fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || mClosed)
        return;
    QTimer::singleShot(0, app, [this, fn = std::move(fn)] {
        if (!mClosed)
            fn();
    });
}

void Equalization::showWindow(zv::IDev* dev, bool show)
{
    post([this, dev, show] {
        EqMpxForm* form = findWindow(dev);
        if (!form) {
            // A script may hand any pointer: only a device the core knows is asked its type.
            if (!dev || !mCore)
                return;
            zv::PtrList<zv::IDev*> devices;
            mCore->deviceList(&devices);
            bool known = false;
            for (uint32_t i = 0; i < devices.size() && !known; ++i)
                known = devices.get(i) == dev;
            if (!known)
                return;
            form = createViewAndAdd(dev);
        }
        if (!form)
            return;
        form->setVisible(show);
        if (show)
            form->raise();
    });
}

void Equalization::start(zv::IDev* dev)
{
    post([this, dev] {
        if (EqMpxForm* form = findWindow(dev))
            form->intfStart();
    });
}

void Equalization::abort(zv::IDev* dev)
{
    post([this, dev] {
        if (EqMpxForm* form = findWindow(dev))
            form->intfAbort();
    });
}

bool Equalization::isRunning(zv::IDev* dev)
{
    bool running = false;
    withWindow(dev, [&](EqMpxForm* form) { running = form->intfIsRunning(); });
    return running;
}

void Equalization::saveDistribToFile(zv::IDev* dev, const char* fileName)
{
    post([this, dev, name = copyText(fileName)] {
        if (EqMpxForm* form = findWindow(dev))
            form->intfSaveDistribToFile(name.c_str());
    });
}

void Equalization::setParameter(zv::IDev* dev, const char* paramName, const char* value)
{
    post([this, dev, name = copyText(paramName), text = copyText(value)] {
        if (EqMpxForm* form = findWindow(dev))
            form->intfSetParameter(name.c_str(), text.c_str());
    });
}

void Equalization::getResultStr(zv::IDev* dev, const char* resultName, zv::IString* result) const
{
    const std::string name = copyText(resultName);
    QByteArray text;
    if (!withWindow(dev, [&](EqMpxForm* form) { text = form->intfGetResult(name.c_str()).toUtf8(); }))
        return;
    if (result)
        result->set(text.constData());
}

} // namespace PluginEqualization

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return PluginEqualization::Equalization::instance().plugin();
}
